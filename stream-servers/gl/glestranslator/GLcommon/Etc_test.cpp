// Golden blocks for the ETC decoder. Each block is packed by hand from the ETC2/EAC bit layouts,
// and each expected texel is worked out by hand from the format definition (base colours,
// modifier tables, distances, planar interpolation), not by running the decoder.
#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;
using Rgba = std::array<int, 4>;

struct Rgb8Case {
    const char* mode;
    uint8_t block[8];
    Rgb texels[4][4];  // [y][x]
};

// Pixel indices used by most blocks below: every pixel of row y has index y
// (most significant bits 0xCCCC, least significant 0xAAAA).
#define ROW_INDICES 0xCC, 0xCC, 0xAA, 0xAA
#define ROWS(a, b, c, d) {{a, a, a, a}, {b, b, b, b}, {c, c, c, c}, {d, d, d, d}}

const Rgb8Case kRgb8Cases[] = {
    // Individual, flip 0: left half (17, 136, 255) with table 0 (2, 8); right half (238, 136, 0)
    // with table 7 (47, 183). Column 0 and 2 run through indices 0..3, column 1 index 0,
    // column 3 index 3.
    {"individual",
     {0x1E, 0x88, 0xF0, 0x1C, 0xFC, 0x0C, 0xFA, 0x0A},
     {{{19, 138, 255}, {19, 138, 255}, {255, 183, 47}, {55, 0, 0}},
      {{25, 144, 255}, {19, 138, 255}, {255, 255, 183}, {55, 0, 0}},
      {{15, 134, 253}, {19, 138, 255}, {191, 89, 0}, {55, 0, 0}},
      {{9, 128, 247}, {19, 138, 255}, {55, 0, 0}, {55, 0, 0}}}},
    // Differential, flip 1: (10, 20, 31) and deltas (+3, -4, 0) give (82, 165, 255) on top with
    // table 2 (9, 29) and (107, 132, 255) below with table 4 (18, 60).
    {"differential",
     {0x53, 0xA4, 0xF8, 0x53, ROW_INDICES},
     ROWS(Rgb({91, 174, 255}), Rgb({111, 194, 255}), Rgb({89, 114, 237}), Rgb({47, 72, 195}))},
    // T: red 30 + 3 overflows. Colour 1 (11, 4, 9) -> (187, 68, 153), colour 2 (8, 15, 0) ->
    // (136, 255, 0), distance index 5 -> 32. Paint colours: c1, c2 + d, c2, c2 - d.
    {"T",
     {0xF3, 0x49, 0x8F, 0x0B, ROW_INDICES},
     ROWS(Rgb({187, 68, 153}), Rgb({168, 255, 32}), Rgb({136, 255, 0}), Rgb({104, 223, 0}))},
    // H: red 6 - 3 fits, green 0 - 3 underflows. Colour 1 (6, 10, 3) -> (102, 170, 51),
    // colour 2 (2, 2, 12) -> (34, 34, 204); colour 1 >= colour 2 makes the distance index
    // 0b011 -> 16. Paint colours: c1 + d, c1 - d, c2 + d, c2 - d.
    {"H",
     {0x35, 0x05, 0x91, 0x63, ROW_INDICES},
     ROWS(Rgb({118, 186, 67}), Rgb({86, 154, 35}), Rgb({50, 50, 220}), Rgb({18, 18, 188}))},
};

// Planar: blue 1 - 3 underflows. O = (32, 127, 10) -> (130, 255, 40), H = (63, 0, 10) ->
// (255, 0, 40), V = (63, 0, 63) -> (255, 0, 255). Red is (125 (x + y) + 522) >> 2, green
// (1022 - 255 (x + y)) >> 2 and blue (215 y + 162) >> 2, each clamped to 0..255.
const uint8_t kPlanarBlock[8] = {0x41, 0x7E, 0x0D, 0x7F, 0x00, 0x57, 0xE0, 0x3F};
const int kPlanarRed[7] = {130, 161, 193, 224, 255, 255, 255};  // by x + y
const int kPlanarGreen[7] = {255, 191, 128, 64, 0, 0, 0};      // by x + y
const int kPlanarBlue[4] = {40, 94, 148, 201};                 // by y

Rgb planarTexel(int x, int y) {
    return {kPlanarRed[x + y], kPlanarGreen[x + y], kPlanarBlue[y]};
}

std::vector<uint8_t> decodeImage(const std::vector<uint8_t>& blocks, EtcDecoderFormat code,
                                 uint32_t width, uint32_t height, size_t stride) {
    std::vector<uint8_t> out(stride * height, 0xEE);
    EXPECT_EQ(decodeEtc2Image(blocks.data(), code, out.data(), width, height, stride), 0);
    return out;
}

TEST(EtcDecode, Rgb8GoldenBlocks) {
    for (const auto& c : kRgb8Cases) {
        SCOPED_TRACE(c.mode);
        const auto out = decodeImage({c.block, c.block + 8}, EtcRGB8, 4, 4, 12);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const uint8_t* p = &out[y * 12 + x * 3];
                EXPECT_EQ((Rgb{p[0], p[1], p[2]}), c.texels[y][x]) << "x " << x << " y " << y;
            }
        }
    }
}

TEST(EtcDecode, PlanarBlockClampsBothWays) {
    uint8_t out[16 * 3];
    decodeEtc2Block(kPlanarBlock, false, out);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = out + (y * 4 + x) * 3;
            EXPECT_EQ((Rgb{p[0], p[1], p[2]}), planarTexel(x, y)) << "x " << x << " y " << y;
        }
    }
}

// Punch-through alpha: the differential bit is the opaque bit, there is no individual mode, and
// with the opaque bit clear index 2 is transparent (all four bytes 0) while indices 0 and 2 lose
// their modifier. Planar blocks are always opaque.
TEST(EtcDecode, PunchThroughGoldenBlocks) {
    constexpr Rgba kClear = {0, 0, 0, 0};
    struct Case {
        const char* mode;
        uint8_t block[8];
        Rgba rows[4];
    } cases[] = {
        {"differential, transparent",
         {0x53, 0xA4, 0xF8, 0x51, ROW_INDICES},
         {{82, 165, 255, 255}, {111, 194, 255, 255}, kClear, {47, 72, 195, 255}}},
        {"differential, opaque",
         {0x53, 0xA4, 0xF8, 0x53, ROW_INDICES},
         {{91, 174, 255, 255}, {111, 194, 255, 255}, {89, 114, 237, 255}, {47, 72, 195, 255}}},
        {"T, transparent",
         {0xF3, 0x49, 0x8F, 0x09, ROW_INDICES},
         {{187, 68, 153, 255}, {168, 255, 32, 255}, kClear, {104, 223, 0, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto out = decodeImage({c.block, c.block + 8}, EtcRGB8A1, 4, 4, 16);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const uint8_t* p = &out[y * 16 + x * 4];
                EXPECT_EQ((Rgba{p[0], p[1], p[2], p[3]}), c.rows[y]) << "x " << x << " y " << y;
            }
        }
    }

    // The planar block with its opaque bit clear stays opaque.
    uint8_t planar[8];
    std::memcpy(planar, kPlanarBlock, 8);
    planar[3] = 0x7D;
    uint8_t out[16 * 4];
    decodeEtc2Block(planar, true, out);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = out + (y * 4 + x) * 4;
            const Rgb rgb = planarTexel(x, y);
            EXPECT_EQ((Rgba{p[0], p[1], p[2], p[3]}), (Rgba{rgb[0], rgb[1], rgb[2], 255}));
        }
    }

    // Without punch-through the transparent differential block above is an individual block:
    // (5, 10, 15) -> (85, 170, 255) on top, (3, 4, 8) -> (51, 68, 136) below.
    const uint8_t block[8] = {0x53, 0xA4, 0xF8, 0x51, ROW_INDICES};
    uint8_t rgb[16 * 3];
    decodeEtc2Block(block, false, rgb);
    const Rgb rows[4] = {{94, 179, 255}, {114, 199, 255}, {33, 50, 118}, {0, 8, 76}};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ((Rgb{rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]}), rows[i / 4]) << i;
    }
}

// EAC blocks whose sixteen indices run 0..7, 0..7 down the columns, so that pixel (x, y) has
// index (4x + y) % 8.
#define EAC_INDICES 0x05, 0x39, 0x77, 0x05, 0x39, 0x77

int eacIndexAt(int x, int y) { return (4 * x + y) % 8; }

TEST(EtcDecode, Eac8BitAlphaGoldenBlocks) {
    struct Case {
        uint8_t block[8];
        int values[8];  // by index
    } cases[] = {
        // base 100, multiplier 3, table 13 (-1 -2 -3 -10 0 1 2 9)
        {{100, 0x3D, EAC_INDICES}, {97, 94, 91, 70, 100, 103, 106, 127}},
        // base 250, multiplier 10: clamped at 255
        {{250, 0xAD, EAC_INDICES}, {240, 230, 220, 150, 250, 255, 255, 255}},
        // base 5, multiplier 1: clamped at 0
        {{5, 0x1D, EAC_INDICES}, {4, 3, 2, 0, 5, 6, 7, 14}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        decodeEacBlock(c.block, 1, false, out);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                EXPECT_EQ(out[y * 4 + x], c.values[eacIndexAt(x, y)]) << "x " << x << " y " << y;
            }
        }
    }

    // RGBA8: the alpha block comes first, the colour block (the differential one) second.
    std::vector<uint8_t> blocks = {100, 0x3D, EAC_INDICES, 0x53, 0xA4, 0xF8, 0x53, ROW_INDICES};
    const auto out = decodeImage(blocks, EtcRGBA8, 4, 4, 16);
    const Rgb rows[4] = {{91, 174, 255}, {111, 194, 255}, {89, 114, 237}, {47, 72, 195}};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = &out[y * 16 + x * 4];
            EXPECT_EQ((Rgba{p[0], p[1], p[2], p[3]}),
                      (Rgba{rows[y][0], rows[y][1], rows[y][2], cases[0].values[eacIndexAt(x, y)]}));
        }
    }
}

// 11-bit EAC: unsigned values are (clamp(8 (base + m x mul), -4, 2043) + 4) / 2047, signed ones
// clamp(8 (base + m x mul), -1023, 1023) / 1023 with base -128 read as -127; with multiplier 0
// the bare modifier is added to 8 x base. Numerators below are worked out per index.
TEST(EtcDecode, Eac11BitGoldenBlocks) {
    struct Case {
        const char* what;
        bool isSigned;
        uint8_t block[8];
        int numerators[8];  // by index
    } cases[] = {
        {"unsigned, base 255, mul 15, table 0", false, {255, 0xF0, EAC_INDICES},
         {1684, 1324, 964, 244, 2047, 2047, 2047, 2047}},
        {"unsigned, mul 0", false, {100, 0x0D, EAC_INDICES},
         {803, 802, 801, 794, 804, 805, 806, 813}},
        {"unsigned, clamped at 0", false, {10, 0x2D, EAC_INDICES},
         {68, 52, 36, 0, 84, 100, 116, 228}},
        {"signed, base -128", true, {0x80, 0x1D, EAC_INDICES},
         {-1023, -1023, -1023, -1023, -1016, -1008, -1000, -944}},
        {"signed, clamped at 1023", true, {127, 0x20, EAC_INDICES},
         {968, 920, 872, 776, 1023, 1023, 1023, 1023}},
        {"signed, mul 0", true, {5, 0x0D, EAC_INDICES}, {39, 38, 37, 30, 40, 41, 42, 49}},
        {"signed, negative base", true, {0xF6, 0x3D, EAC_INDICES},
         {-104, -128, -152, -320, -80, -56, -32, 136}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = decodeImage({c.block, c.block + 8}, c.isSigned ? EtcSignedR11 : EtcR11,
                                     4, 4, 16);
        const float denominator = c.isSigned ? 1023.0f : 2047.0f;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                float f;
                std::memcpy(&f, &out[y * 16 + x * 4], 4);
                EXPECT_EQ(f, static_cast<float>(c.numerators[eacIndexAt(x, y)]) / denominator)
                    << "x " << x << " y " << y;
            }
        }
    }
}

// Every index 4 (modifier 0 in table 13) with multiplier 0: the block decodes to
// (8 x base + 4) / 2047 everywhere.
std::vector<uint8_t> flatEacBlock(uint8_t base) {
    return {base, 0x0D, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24};
}

TEST(EtcDecode, PartialEdgeBlocksAreDropped) {
    // 6 x 6 RG11: four 16-byte blocks (red block, then green block), 6 rows of 6 x 8 bytes.
    const uint8_t red[4] = {10, 20, 30, 40};
    const uint8_t green[4] = {50, 60, 70, 80};
    std::vector<uint8_t> blocks;
    for (int b = 0; b < 4; ++b) {
        for (uint8_t base : {red[b], green[b]}) {
            const auto block = flatEacBlock(base);
            blocks.insert(blocks.end(), block.begin(), block.end());
        }
    }
    ASSERT_EQ(etcEncodedDataSize(EtcRG11, 6, 6), blocks.size());
    const size_t stride = 6 * 8 + 4;  // a gap after every row that must stay untouched
    const auto out = decodeImage(blocks, EtcRG11, 6, 6, stride);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            const int b = (y / 4) * 2 + x / 4;
            float rg[2];
            std::memcpy(rg, &out[y * stride + x * 8], 8);
            EXPECT_EQ(rg[0], static_cast<float>(red[b] * 8 + 4) / 2047.0f);
            EXPECT_EQ(rg[1], static_cast<float>(green[b] * 8 + 4) / 2047.0f);
        }
        for (size_t i = 48; i < stride; ++i) EXPECT_EQ(out[y * stride + i], 0xEE);
    }

    // 1 x 1 RGB8: one block, only its top-left pixel reaches the output.
    const auto& individual = kRgb8Cases[0];
    const auto one = decodeImage({individual.block, individual.block + 8}, EtcRGB8, 1, 1, 4);
    EXPECT_EQ((Rgb{one[0], one[1], one[2]}), individual.texels[0][0]);
    EXPECT_EQ(one[3], 0xEE);
}

TEST(EtcSizes, EncodedAndDecodedSizes) {
    EXPECT_EQ(etcEncodedDataSize(EtcRGB8, 5, 5), 32u);
    EXPECT_EQ(etcEncodedDataSize(EtcRGBA8, 5, 5), 64u);
    EXPECT_EQ(etcEncodedDataSize(static_cast<EtcDecoderFormat>(7), 5, 5), 0u);
    EXPECT_EQ(etcPixelSize(static_cast<EtcDecoderFormat>(7)), 0);
    // 64-bit products: a size that would have wrapped in 32 bits.
    EXPECT_EQ(etcEncodedDataSize(EtcRGBA8, 65536, 65536), uint64_t{1} << 32);

    const auto sizes = etcImageSizes(EtcRGB8, 5, 5, 16384);
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->encodedBytes, 32u);
    EXPECT_EQ(sizes->stride, 16u);  // 3 x 5 = 15 rounded up to 16
    EXPECT_EQ(sizes->decodedBytes, 80u);

    // The dimensions are checked against the caller's maximum before anything is derived.
    EXPECT_FALSE(etcImageSizes(EtcRGB8, 16385, 4, 16384));
    EXPECT_FALSE(etcImageSizes(EtcRG11, 4, -1, 16384));
    EXPECT_FALSE(etcImageSizes(EtcRG11, 0x7FFFFFFF, 0x7FFFFFFF, 16384));
    EXPECT_FALSE(etcImageSizes(static_cast<EtcDecoderFormat>(9), 4, 4, 16384));
    const auto empty = etcImageSizes(EtcRGB8, 0, 0, 16384);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->encodedBytes, 0u);
}

TEST(EtcSizes, SaturatesInsteadOfWrapping) {
    EXPECT_EQ(encodedImageBytes(0xFFFFFFFF, 0xFFFFFFFF, 4, 4, 16), UINT64_MAX);
    EXPECT_EQ(encodedImageBytes(0xFFFFFFFF, 0xFFFFFFFF, 4, 4, 8), uint64_t{1} << 63);
    EXPECT_EQ(encodedImageBytes(7, 7, 0, 4, 16), 0u);
}

// A smooth image survives encode and decode closely.
TEST(Etc1Encode, RoundTripWithinBound) {
    constexpr uint32_t kWidth = 12, kHeight = 8;
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                rgb[(y * kWidth + x) * 3 + c] = static_cast<uint8_t>(40 + 10 * c + 6 * x + 4 * y);
            }
        }
    }
    const uint64_t encodedSize = etc1EncodedDataSize(kWidth, kHeight);
    ASSERT_EQ(encodedSize, 6u * 8u);
    std::vector<uint8_t> encoded(encodedSize);
    ASSERT_EQ(encodeEtc1Image(rgb.data(), kWidth, kHeight, 3, kWidth * 3, encoded.data()), 0);
    const auto decoded = decodeImage(encoded, EtcRGB8, kWidth, kHeight, kWidth * 3);
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        const int error = std::abs(int(decoded[i]) - int(rgb[i]));
        worst = std::max(worst, error);
        total += error;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LE(total / rgb.size(), 3.0);
}

// RGB565 input, partial edge blocks included, gives the blocks of its RGB888 widening.
TEST(Etc1Encode, Rgb565MatchesItsWidening) {
    constexpr uint32_t kWidth = 11, kHeight = 7;
    std::vector<uint8_t> rgb565(kWidth * kHeight * 2);
    std::vector<uint8_t> widened(kWidth * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t i = y * kWidth + x;
            const uint32_t r = x * 2, g = 10 + y * 5, b = 31 - x;
            const uint32_t v = (r << 11) | (g << 5) | b;
            rgb565[i * 2] = static_cast<uint8_t>(v);
            rgb565[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
            widened[i * 3] = static_cast<uint8_t>((r << 3) | (r >> 2));
            widened[i * 3 + 1] = static_cast<uint8_t>((g << 2) | (g >> 4));
            widened[i * 3 + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
        }
    }
    const uint64_t encodedSize = etc1EncodedDataSize(kWidth, kHeight);
    ASSERT_EQ(encodedSize, 12u * 8u / 2u);
    std::vector<uint8_t> from565(encodedSize), from888(encodedSize);
    ASSERT_EQ(encodeEtc1Image(rgb565.data(), kWidth, kHeight, 2, kWidth * 2, from565.data()), 0);
    ASSERT_EQ(encodeEtc1Image(widened.data(), kWidth, kHeight, 3, kWidth * 3, from888.data()),
              0);
    EXPECT_EQ(from565, from888);
}

TEST(Etc1Encode, OtherPixelSizesAreRefused) {
    std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
    std::vector<uint8_t> out(8, 0xEE);
    EXPECT_EQ(encodeEtc1Image(pixels.data(), 4, 4, 4, 16, out.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
}

TEST(Pkm, HeaderRoundTripAndChecks) {
    uint8_t header[kPkmHeaderSize];
    writePkmHeader(header, 13, 6);
    const uint8_t expected[kPkmHeaderSize] = {'P', 'K', 'M', ' ', '1', '0', 0, 0,
                                              0,   16,  0,   8,   0,   13,  0, 6};
    EXPECT_EQ(std::memcmp(header, expected, sizeof(header)), 0);
    EXPECT_TRUE(isValidPkmHeader(header));
    EXPECT_EQ(getPkmWidth(header), 13u);
    EXPECT_EQ(getPkmHeight(header), 6u);

    uint8_t wide[kPkmHeaderSize];
    std::memcpy(wide, header, sizeof(wide));
    wide[9] = 17;  // encoded width 17 for width 13: four above
    EXPECT_FALSE(isValidPkmHeader(wide));
    std::memcpy(wide, header, sizeof(wide));
    wide[9] = 12;  // encoded width below the width
    EXPECT_FALSE(isValidPkmHeader(wide));
    std::memcpy(wide, header, sizeof(wide));
    wide[7] = 1;  // a data format other than ETC1 RGB
    EXPECT_FALSE(isValidPkmHeader(wide));
    std::memcpy(wide, header, sizeof(wide));
    wide[5] = '2';
    EXPECT_FALSE(isValidPkmHeader(wide));
}

}  // namespace
