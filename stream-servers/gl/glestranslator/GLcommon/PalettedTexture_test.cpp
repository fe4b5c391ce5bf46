/*
 * Decodes small paletted images built in memory and compares the result with pixels worked out by
 * hand. Single palette entries and the format table come first, then whole images, later mip
 * levels, refused arguments, sub-images and the level count. Most images come from palette4Image,
 * whose colours reveal their own index, so a wrong offset or nibble order shows up as a wrong
 * pixel. The decode helper turns the returned buffer into a vector that can be compared in one
 * step. Only enumerants are taken from the GL header, so no context is needed.
 */
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"

#include <GLES/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

namespace {

using Rgba = std::array<int, 4>;

// Two-byte entries are stored low byte first: {0x34, 0x12} is 0x1234, whose nibbles 1, 2, 3, 4 are
// each scaled by 17. Five- and six-bit channels are scaled to 255 and truncated, so 16 of 31 gives
// 131, not 132. In the RGB5_A1 rows bit 0 is alpha. Formats without alpha report 0 there, and a
// format that is not paletted reads as opaque white.
TEST(PaletteEntries, ReadAsRgba) {
    struct Case {
        uint32_t format;
        std::vector<uint8_t> entry;
        Rgba rgba;
    } cases[] = {
        {GL_PALETTE4_RGB8_OES, {1, 2, 3}, {1, 2, 3, 0}},
        {GL_PALETTE8_RGBA8_OES, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {GL_PALETTE4_R5_G6_B5_OES, {0x00, 0xF8}, {255, 0, 0, 0}},
        {GL_PALETTE4_R5_G6_B5_OES, {0x00, 0x80}, {131, 0, 0, 0}},  // 16 x 255 / 31
        {GL_PALETTE8_R5_G6_B5_OES, {0xE0, 0x07}, {0, 255, 0, 0}},
        {GL_PALETTE8_R5_G6_B5_OES, {0x20, 0x00}, {0, 4, 0, 0}},  // 1 x 255 / 63
        {GL_PALETTE4_RGBA4_OES, {0x34, 0x12}, {17, 34, 51, 68}},
        {GL_PALETTE8_RGB5_A1_OES, {0x01, 0xF8}, {255, 0, 0, 255}},
        {GL_PALETTE4_RGB5_A1_OES, {0xC0, 0x07}, {0, 255, 0, 0}},
        {GL_PALETTE4_RGB5_A1_OES, {0x3E, 0x00}, {0, 0, 255, 0}},
        {GL_RGBA, {1, 2, 3, 4}, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        uint8_t rgba[4];
        readPaletteColor(c.entry.data(), c.format, rgba);
        EXPECT_EQ((Rgba{rgba[0], rgba[1], rgba[2], rgba[3]}), c.rgba) << std::hex << c.format;
    }
}

TEST(PaletteInfo, Formats) {
    PaletteInfo info;
    getPaletteInfo(GL_PALETTE4_RGBA4_OES, &info);
    EXPECT_EQ(info.indexBits, 4);
    EXPECT_EQ(info.entryBytes, 2);
    EXPECT_EQ(info.decodedFormat, uint32_t{GL_RGBA});
    getPaletteInfo(GL_PALETTE8_RGB8_OES, &info);
    EXPECT_EQ(info.indexBits, 8);
    EXPECT_EQ(info.entryBytes, 3);
    EXPECT_EQ(info.decodedFormat, uint32_t{GL_RGB});
    // The starting values differ from what is expected back or from any paletted format: a 7 still
    // in place shows the index bits were left alone, while GL_RGBA turning into GL_RGB shows the
    // decoded format was written.
    PaletteInfo other{7, 9, GL_RGBA};
    getPaletteInfo(GL_RGBA, &other);
    EXPECT_EQ(other.indexBits, 7);
    EXPECT_EQ(other.decodedFormat, uint32_t{GL_RGB});
}

// A GL_PALETTE4_RGB8_OES image whose entry i is (16 i, 255 - i, 7), followed by `indexBytes`
// bytes of index data 0x01, 0x23, ... (texel i has index i, high nibble first).
std::vector<uint8_t> palette4Image(size_t indexBytes) {
    std::vector<uint8_t> data;
    for (int i = 0; i < 16; ++i) {
        data.insert(data.end(), {uint8_t(16 * i), uint8_t(255 - i), 7});
    }
    for (size_t i = 0; i < indexBytes; ++i) {
        // Byte i packs indices 2i and 2i + 1. The masks wrap the count after 15, so byte 7 is 0xEF
        // and byte 8 would be 0x01 again.
        data.push_back(uint8_t((((2 * i) & 0xF) << 4) | ((2 * i + 1) & 0xF)));
    }
    return data;
}

// Runs a decode that is expected to succeed and copies out its pixels. The returned pointer
// carries no length, so `bytes` must not exceed the size of the decoded level: its width x height
// x 3 for GL_RGB, or x 4 for GL_RGBA.
std::vector<uint8_t> decode(const std::vector<uint8_t>& data, uint32_t format, int width,
                            int height, int level, uint32_t expectedFormat, size_t bytes) {
    uint32_t decodedFormat = 0;
    auto pixels = decodePalettedTexture(format, &decodedFormat, width, height,
                                        static_cast<int>(data.size()), data.data(), level);
    EXPECT_TRUE(pixels);
    if (!pixels) return {};
    EXPECT_EQ(decodedFormat, expectedFormat);
    return {pixels.get(), pixels.get() + bytes};
}

TEST(PalettedDecode, WholeAndTruncatedImages) {
    // 16 texels need 8 index bytes and decode to 16 x 3 = 48 bytes. Texel i has index i, so it
    // must show entry i unchanged.
    const auto whole = decode(palette4Image(8), GL_PALETTE4_RGB8_OES, 4, 4, 0, GL_RGB, 48);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(whole[i * 3], 16 * i);
        EXPECT_EQ(whole[i * 3 + 1], 255 - i);
        EXPECT_EQ(whole[i * 3 + 2], 7);
    }
    // Cut to 48 + 4 bytes: 8 texels decoded, 8 left zero.
    const auto cut = decode(palette4Image(4), GL_PALETTE4_RGB8_OES, 4, 4, 0, GL_RGB, 48);
    EXPECT_EQ(std::vector<uint8_t>(cut.begin(), cut.begin() + 24),
              std::vector<uint8_t>(whole.begin(), whole.begin() + 24));
    EXPECT_EQ(std::vector<uint8_t>(cut.begin() + 24, cut.end()), std::vector<uint8_t>(24, 0));
    // Shorter than its palette: nothing is read past the data, every texel is zero.
    auto shortData = palette4Image(0);
    // Ten bytes still hold entries 0 to 2 in full, yet no texel gets a colour, because the indices
    // would only start at byte 48.
    shortData.resize(10);
    EXPECT_EQ(decode(shortData, GL_PALETTE4_RGB8_OES, 4, 4, 0, GL_RGB, 48),
              std::vector<uint8_t>(48, 0));
}

TEST(PalettedDecode, LaterLevelsSkipEarlierIndexData) {
    // 8 x 2 GL_PALETTE8_RGBA8_OES: entry i is (i, 255 - i, i / 2, 128); levels of 16, 4 and 2
    // indices; level 2 (2 x 1) has indices 5 and 9.
    std::vector<uint8_t> data;
    for (int i = 0; i < 256; ++i) data.insert(data.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 128});
    // Zeros fill levels 0 and 1, so a decoder that skipped too little would return entry 0, which
    // is (0, 255, 0, 128). Level 2 starts at byte 1024 + 16 + 4 = 1044.
    data.insert(data.end(), 16 + 4, 0);
    data.insert(data.end(), {5, 9});
    // The third channel is halved with truncation when the palette is built, so entry 5 carries 2
    // and entry 9 carries 4.
    EXPECT_EQ(decode(data, GL_PALETTE8_RGBA8_OES, 8, 2, 2, GL_RGBA, 8),
              (std::vector<uint8_t>{5, 250, 2, 128, 9, 246, 4, 128}));
    // Level 1 of a GL_PALETTE4_RGB8_OES 8 x 2 image: 4 x 1 texels after 8 bytes of level 0.
    auto image = palette4Image(8 + 2);
    // These two bytes hold indices 15, 0, 1 and 14, an order the running pattern would not give at
    // this place. The expected colours therefore prove that level 1 was read from byte 56, right
    // after the palette and level 0.
    image[48 + 8] = 0xF0;
    image[48 + 9] = 0x1E;
    EXPECT_EQ(decode(image, GL_PALETTE4_RGB8_OES, 8, 2, 1, GL_RGB, 12),
              (std::vector<uint8_t>{240, 240, 7, 0, 255, 7, 16, 254, 7, 224, 241, 7}));
    // A level whose indices lie beyond the data decodes to zero.
    EXPECT_EQ(decode(palette4Image(8), GL_PALETTE4_RGB8_OES, 4, 4, 2, GL_RGB, 3),
              std::vector<uint8_t>(3, 0));
}

TEST(PalettedDecode, RefusedInputs) {
    // A complete 4 x 4 image. Each call below spoils one argument only, so that argument alone
    // accounts for the refusal.
    const auto data = palette4Image(8);
    uint32_t format = 0;
    const int size = static_cast<int>(data.size());
    EXPECT_FALSE(decodePalettedTexture(GL_RGB, &format, 4, 4, size, data.data(), 0));
    EXPECT_FALSE(decodePalettedTexture(GL_PALETTE4_RGB8_OES, &format, 4, 4, size, nullptr, 0));
    EXPECT_FALSE(decodePalettedTexture(GL_PALETTE4_RGB8_OES, &format, -4, 4, size, data.data(), 0));
    EXPECT_FALSE(decodePalettedTexture(GL_PALETTE4_RGB8_OES, &format, 4, 4, -1, data.data(), 0));
}

// A sub-image's data holds one image of the sub-image's size, whatever level it is meant for.
TEST(PalettedDecode, SubImageIsOneImageOfItsSize) {
    auto data = palette4Image(2);  // 2 x 2 texels: indices 0, 1, 2, 3
    uint32_t format = 0;
    auto pixels = decodePalettedSubImage(GL_PALETTE4_RGB8_OES, &format, 2, 2, 16384,
                                         static_cast<int>(data.size()), data.data());
    ASSERT_TRUE(pixels);
    EXPECT_EQ(format, uint32_t{GL_RGB});
    EXPECT_EQ(std::vector<uint8_t>(pixels.get(), pixels.get() + 12),
              (std::vector<uint8_t>{0, 255, 7, 16, 254, 7, 32, 253, 7, 48, 252, 7}));
    // Height 3 is above the limit of 2, while width 2 equals it and is allowed. The data is also a
    // byte short for 2 x 3, but short data alone would give zero texels and not a refusal.
    EXPECT_FALSE(decodePalettedSubImage(GL_PALETTE4_RGB8_OES, &format, 2, 3, 2,
                                        static_cast<int>(data.size()), data.data()));
}

// The longer side sets the bound. For 8 x 2 it is floor(log2(8)) = 3, so -3 gives the four levels
// 8x2, 4x1, 2x1 and 1x1, and -4 is refused. The 4095 and 4096 rows sit on either side of a power
// of two, where the bound steps from 11 to 12. INT_MIN is there because its negation does not fit
// in an int.
TEST(PalettedLevels, NegativeLevelsAreBounded) {
    struct Case {
        int level, width, height;
        std::optional<int> levels;
    } cases[] = {
        {0, 8, 2, 1},          {-2, 8, 2, 3},        {-3, 8, 2, 4},
        {-4, 8, 2, std::nullopt}, {1, 8, 2, std::nullopt}, {INT_MIN, 8, 2, std::nullopt},
        {-1, 1, 1, std::nullopt}, {-10, 1024, 1, 11},  {-11, 1024, 1, std::nullopt},
        {-11, 1, 4095, 12},    {-12, 1, 4095, std::nullopt}, {-12, 1, 4096, 13}, {0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(palettedLevelCount(c.level, c.width, c.height), c.levels)
            << c.level << " " << c.width << "x" << c.height;
    }
}

}  // namespace
