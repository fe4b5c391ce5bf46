/*
 * Decodes ETC2 and EAC texture images into plain pixels, encodes RGB images as ETC1, and writes
 * and checks the 16-byte PKM header. Decoding walks the image in 4x4 blocks: decodeEtc2Image turns
 * each compressed block into a small local buffer through decodeEtc2Block, decodeEacBlock or both,
 * then passes that buffer to storeDecodedBlock. Encoding goes the other way: encodeEtc1Image
 * gathers up to 16 pixels with a mask of the valid ones, and encodeEtc1Block searches for the
 * modes and tables with the smallest error. Both directions share the modifier table, the
 * bit-extension helpers and the column-wise pixel index layout, so these must stay in step. The
 * functions keep no state between calls.
 */
#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Intensity modifier pairs of the ETC1/ETC2 individual and differential modes; a pixel index
// 0, 1, 2, 3 selects +small, +large, -small, -large.
constexpr int kModifiers[8][2] = {{2, 8},   {5, 17},  {9, 29},  {13, 42},
                                  {18, 60}, {24, 80}, {33, 106}, {47, 183}};

// Distances of the T and H modes.
constexpr int kDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// EAC modifier tables.
constexpr int kEacModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12},
    {-2, -5, -8, -13, 1, 4, 7, 12}, {-2, -4, -6, -13, 1, 3, 5, 12},
    {-3, -6, -8, -12, 2, 5, 7, 11}, {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},
    {-2, -6, -8, -10, 1, 5, 7, 9},  {-2, -5, -8, -10, 1, 4, 7, 9},
    {-2, -4, -8, -10, 1, 3, 7, 9},  {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},
    {-4, -6, -8, -9, 3, 5, 7, 8},   {-3, -5, -7, -9, 2, 4, 6, 8},
};

// Compressed blocks are big-endian. Assembling the word byte by byte gives the same result on
// every host and puts no alignment demand on p.
uint32_t readBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint8_t clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// These widen a 4, 5, 6 or 7 bit channel to 8 bits by repeating its top bits at the bottom, so
// zero stays 0 and the largest value becomes exactly 255. For 5 bits, 31 gives 248 | 7 = 255 and
// 16 gives 128 | 4 = 132.
int extend4(uint32_t v) { return static_cast<int>(v * 17); }
int extend5(uint32_t v) { return static_cast<int>((v << 3) | (v >> 2)); }
int extend6(uint32_t v) { return static_cast<int>((v << 2) | (v >> 4)); }
int extend7(uint32_t v) { return static_cast<int>((v << 1) | (v >> 6)); }

// Three-bit two's complement delta of the differential mode.
int signed3(uint32_t v) { return v >= 4 ? static_cast<int>(v) - 8 : static_cast<int>(v); }

// 2-bit pixel index of pixel k = x x 4 + y: most significant bit at k + 16, least at k.
uint32_t pixelIndex(uint32_t indices, int k) {
    return (((indices >> (k + 16)) & 1) << 1) | ((indices >> k) & 1);
}

// Modifiers may push a channel outside 0..255, so callers pass plain ints and the clamping happens
// here. Four-byte pixels get full alpha; transparent ones go through writeTransparent instead.
void writePixel(uint8_t* out, int pixelBytes, int r, int g, int b) {
    out[0] = clamp255(r);
    out[1] = clamp255(g);
    out[2] = clamp255(b);
    if (pixelBytes == 4) out[3] = 255;
}

void writeTransparent(uint8_t* out) { std::memset(out, 0, 4); }

struct Colour {
    int r, g, b;
};

// Individual and differential modes: two base colours, one per half of the block.
void decodeHalves(uint32_t high, uint32_t low, Colour base1, Colour base2, bool punchThrough,
                  bool opaque, uint8_t* out) {
    // The flip bit selects how the block is split: set means top and bottom halves, clear means
    // left and right halves. Each half has its own base colour and its own modifier table.
    const bool flip = high & 1;
    const int table1 = (high >> 5) & 7;
    const int table2 = (high >> 2) & 7;
    const int pixelBytes = punchThrough ? 4 : 3;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool second = flip ? y >= 2 : x >= 2;
            const Colour& base = second ? base2 : base1;
            const int* pair = kModifiers[second ? table2 : table1];
            // Indices are numbered down the columns while the output is stored along the rows,
            // hence x * 4 + y here and y * 4 + x in the line below.
            const uint32_t index = pixelIndex(low, x * 4 + y);
            uint8_t* pixel = out + (y * 4 + x) * pixelBytes;
            // Opaque can be false only for punch-through blocks, whose pixels are four bytes wide,
            // so writeTransparent stays inside the pixel.
            if (!opaque && index == 2) {
                writeTransparent(pixel);
                continue;
            }
            // The low index bit picks the large modifier and the high bit negates it. With table
            // 0, index 3 gives -8. In a non-opaque block index 0 means the unmodified base colour,
            // so just the two large modifiers remain in use there.
            int modifier = (index & 1) ? pair[1] : pair[0];
            if (index & 2) modifier = -modifier;
            if (!opaque && index == 0) modifier = 0;
            writePixel(pixel, pixelBytes, base.r + modifier, base.g + modifier,
                       base.b + modifier);
        }
    }
}

// Paints a T- or H-mode block from its paint colours, each channel clamped to 0..255.
void paintClamped(const int paint[4][3], uint32_t low, bool punchThrough, bool opaque,
                  uint8_t* out) {
    uint8_t colours[4][3];
    for (int i = 0; i < 4; ++i) {
        for (int c = 0; c < 3; ++c) colours[i][c] = clamp255(paint[i][c]);
    }
    paintEtc2TOrHBlock(colours, low, punchThrough, opaque, out);
}

void decodeTMode(uint32_t high, uint32_t low, bool punchThrough, bool opaque, uint8_t* out) {
    // The red bits are split because bits 29 to 31 and bit 26 are what decodeEtc2Block needs to
    // make the red sum overflow and so select this mode; they carry no colour.
    const int r1 = extend4((((high >> 27) & 3) << 2) | ((high >> 24) & 3));
    const int g1 = extend4((high >> 20) & 0xF);
    const int b1 = extend4((high >> 16) & 0xF);
    const int r2 = extend4((high >> 12) & 0xF);
    const int g2 = extend4((high >> 8) & 0xF);
    const int b2 = extend4((high >> 4) & 0xF);
    // The distance index skips bit 1, which is the differential or opaque bit. Bits 3 and 2
    // holding 2 with bit 0 set give index 5, a distance of 32.
    const int d = kDistances[(((high >> 2) & 3) << 1) | (high & 1)];
    // The pixel index selects straight from this array, so the order of the rows is part of the
    // format. The first colour is used as it is; the second appears with +d, plain and with -d.
    const int paint[4][3] = {{r1, g1, b1},
                             {r2 + d, g2 + d, b2 + d},
                             {r2, g2, b2},
                             {r2 - d, g2 - d, b2 - d}};
    paintClamped(paint, low, punchThrough, opaque, out);
}

void decodeHMode(uint32_t high, uint32_t low, bool punchThrough, bool opaque, uint8_t* out) {
    const int r1 = extend4((high >> 27) & 0xF);
    // Green and blue are gathered around bits 18 and 21 to 23, which are spent on making the green
    // sum overflow. Bit 31 is likewise left out, as it is needed to keep the red sum in range.
    const int g1 = extend4((((high >> 24) & 7) << 1) | ((high >> 20) & 1));
    const int b1 = extend4((((high >> 19) & 1) << 3) | ((high >> 15) & 7));
    const int r2 = extend4((high >> 11) & 0xF);
    const int g2 = extend4((high >> 7) & 0xF);
    const int b2 = extend4((high >> 3) & 0xF);
    const int first = (r1 << 16) | (g1 << 8) | b1;
    const int second = (r2 << 16) | (g2 << 8) | b2;
    // The lowest bit of the distance index is not stored but follows from the order of the two
    // base colours, compared as packed 24-bit numbers. A block with bit 2 set, bit 0 clear and the
    // first colour not smaller gets index 5, a distance of 32. The comparison has to use the
    // extended colours before the distance is applied.
    const int index = (((high >> 2) & 1) << 2) | ((high & 1) << 1) | (first >= second ? 1 : 0);
    const int d = kDistances[index];
    const int paint[4][3] = {{r1 + d, g1 + d, b1 + d},
                             {r1 - d, g1 - d, b1 - d},
                             {r2 + d, g2 + d, b2 + d},
                             {r2 - d, g2 - d, b2 - d}};
    paintClamped(paint, low, punchThrough, opaque, out);
}

// A planar block spends the whole low word on colours and so has no pixel indices. No pixel can be
// transparent, which is why the opaque flag is not a parameter.
void decodePlanarMode(uint32_t high, uint32_t low, bool punchThrough, uint8_t* out) {
    const Colour o = {extend6((high >> 25) & 0x3F),
                      extend7((((high >> 24) & 1) << 6) | ((high >> 17) & 0x3F)),
                      extend6((((high >> 16) & 1) << 5) | (((high >> 11) & 3) << 3) |
                              ((high >> 7) & 7))};
    const Colour h = {extend6((((high >> 2) & 0x1F) << 1) | (high & 1)),
                      extend7((low >> 25) & 0x7F), extend6((low >> 19) & 0x3F)};
    const Colour v = {extend6((low >> 13) & 0x3F), extend7((low >> 6) & 0x7F),
                      extend6(low & 0x3F)};
    const int pixelBytes = punchThrough ? 4 : 3;
    auto channel = [](int x, int y, int origin, int horizontal, int vertical) {
        // The colour is extrapolated from the origin, with the horizontal and vertical colours
        // lying four pixels away; adding 2 rounds the division by 4. With origin 0, horizontal 255
        // and vertical 0, pixel x = 3, y = 0 gets (765 + 2) >> 2 = 191. Far corners can leave
        // 0..255 and rely on the clamp in writePixel.
        return (x * (horizontal - origin) + y * (vertical - origin) + 4 * origin + 2) >> 2;
    };
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            writePixel(out + (y * 4 + x) * pixelBytes, pixelBytes, channel(x, y, o.r, h.r, v.r),
                       channel(x, y, o.g, h.g, v.g), channel(x, y, o.b, h.b, v.b));
        }
    }
}

uint32_t encodedBlockBytes(EtcDecoderFormat code) {
    switch (code) {
        case EtcRGB8:
        case EtcR11:
        case EtcSignedR11:
        case EtcRGB8A1:
            return 8;
        case EtcRGBA8:
        case EtcRG11:
        case EtcSignedRG11:
            return 16;
    }
    return 0;
}

}  // namespace

// Bytes per decoded pixel, not per compressed one. The R11 formats decode to one float and the
// RG11 formats to two. Zero marks a code outside the list, and the callers here test for it.
int etcPixelSize(EtcDecoderFormat code) {
    switch (code) {
        case EtcRGB8:
            return 3;
        case EtcRGBA8:
        case EtcR11:
        case EtcSignedR11:
        case EtcRGB8A1:
            return 4;
        case EtcRG11:
        case EtcSignedRG11:
            return 8;
    }
    return 0;
}

uint64_t etcEncodedDataSize(EtcDecoderFormat code, uint32_t width, uint32_t height) {
    return encodedImageBytes(width, height, 4, 4, encodedBlockBytes(code));
}

std::optional<DecodedImageSizes> etcImageSizes(EtcDecoderFormat code, int width, int height,
                                               int maxSize) {
    // An unlisted code has a pixel size and a block size of zero, so it is turned away before
    // either enters the size calculation.
    if (etcPixelSize(code) == 0) return std::nullopt;
    return blockImageSizes("ETC", width, height, maxSize, 4, 4, encodedBlockBytes(code),
                           static_cast<uint32_t>(etcPixelSize(code)));
}

// Takes colours that are already final: the pixel index picks one of the four directly and no
// modifier is added. In a non-opaque punch-through block index 2 gives a transparent pixel, so the
// third colour goes unused.
void paintEtc2TOrHBlock(const uint8_t paintColors[4][3], uint32_t pixelIndices,
                        bool punchThrough, bool opaque, uint8_t* out) {
    const int pixelBytes = punchThrough ? 4 : 3;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint32_t index = pixelIndex(pixelIndices, x * 4 + y);
            uint8_t* pixel = out + (y * 4 + x) * pixelBytes;
            if (punchThrough && !opaque && index == 2) {
                writeTransparent(pixel);
                continue;
            }
            writePixel(pixel, pixelBytes, paintColors[index][0], paintColors[index][1],
                       paintColors[index][2]);
        }
    }
}

void decodeEtc2Block(const uint8_t* in, bool punchThrough, uint8_t* out) {
    const uint32_t high = readBe32(in);
    const uint32_t low = readBe32(in + 4);
    const bool diffBit = high & 2;
    // With punch-through alpha the differential bit is the opaque bit and there is no
    // individual mode.
    const bool opaque = !punchThrough || diffBit;
    if (!punchThrough && !diffBit) {
        decodeHalves(high, low,
                     {extend4((high >> 28) & 0xF), extend4((high >> 20) & 0xF),
                      extend4((high >> 12) & 0xF)},
                     {extend4((high >> 24) & 0xF), extend4((high >> 16) & 0xF),
                      extend4((high >> 8) & 0xF)},
                     punchThrough, opaque, out);
        return;
    }
    const int r = (high >> 27) & 0x1F;
    const int g = (high >> 19) & 0x1F;
    const int b = (high >> 11) & 0x1F;
    // The second colour is the first plus a signed delta. A sum outside 0..31 is no valid colour,
    // and ETC2 uses that to mark its extra modes: red 31 with delta 1 gives 32 and selects T mode.
    // The tests must run in the order red, green, blue, since a block meant for T mode may
    // overflow in green or blue as well.
    const int r2 = r + signed3((high >> 24) & 7);
    const int g2 = g + signed3((high >> 16) & 7);
    const int b2 = b + signed3((high >> 8) & 7);
    if (r2 < 0 || r2 > 31) {
        decodeTMode(high, low, punchThrough, opaque, out);
    } else if (g2 < 0 || g2 > 31) {
        decodeHMode(high, low, punchThrough, opaque, out);
    } else if (b2 < 0 || b2 > 31) {
        decodePlanarMode(high, low, punchThrough, out);
    } else {
        decodeHalves(high, low, {extend5(r), extend5(g), extend5(b)},
                     {extend5(r2), extend5(g2), extend5(b2)}, punchThrough, opaque, out);
    }
}

// Writes 16 values spaced elementStride bytes apart. A stride of 1 selects 8-bit alpha; a larger
// one selects 11-bit values written as floats, and must then be at least 4.
void decodeEacBlock(const uint8_t* in, size_t elementStride, bool isSigned, uint8_t* out) {
    const int multiplier = in[1] >> 4;
    const int* modifiers = kEacModifiers[in[1] & 0xF];
    uint64_t indices = 0;
    // The six index bytes form a 48-bit number whose top three bits belong to pixel 0, so pixel k
    // sits at shift 45 - 3k, ending at 0 for pixel 15.
    for (int i = 2; i < 8; ++i) indices = (indices << 8) | in[i];
    int base = in[0];
    // A signed base of -128 is read as -127, which keeps the range symmetric around zero.
    if (elementStride != 1 && isSigned) base = std::max(static_cast<int>(int8_t(in[0])), -127);
    for (int k = 0; k < 16; ++k) {
        const int m = modifiers[(indices >> (45 - 3 * k)) & 7];
        // Index k runs down the columns: pixel x = k / 4, y = k % 4.
        uint8_t* value = out + static_cast<size_t>((k % 4) * 4 + k / 4) * elementStride;
        if (elementStride == 1) {
            *value = clamp255(base + m * multiplier);
            continue;
        }
        // The 11-bit modes work in eighths of the 8-bit base. A zero multiplier would cancel the
        // modifier, so it is then added once unscaled, giving the finest steps.
        int v = (base + m * multiplier) * 8;
        if (multiplier == 0) v += m;
        float f;
        if (isSigned) {
            f = static_cast<float>(std::clamp(v, -1023, 1023)) / 1023.0f;
        } else {
            // The offset of 4 is added after clamping, so the result spans 0..2047 before the
            // division. Base 128, multiplier 1 and modifier 2 give v = 1040 and then 1044 / 2047,
            // about 0.51.
            f = static_cast<float>(std::clamp(v, -4, 2043) + 4) / 2047.0f;
        }
        // The output is a byte buffer, so the float is copied in as bytes rather than stored
        // through a cast pointer.
        std::memcpy(value, &f, sizeof(f));
    }
}

// Reads blocks from left to right and top to bottom, with partial blocks at the edges stored in
// full. No input length is passed, so `in` must hold as many bytes as etcEncodedDataSize gives.
int decodeEtc2Image(const uint8_t* in, EtcDecoderFormat code, uint8_t* out, uint32_t width,
                    uint32_t height, size_t stride) {
    const int pixelBytes = etcPixelSize(code);
    if (pixelBytes == 0) return 0;
    const bool isSigned = code == EtcSignedR11 || code == EtcSignedRG11;
    // One decoded block in the output's pixel layout.
    alignas(8) uint8_t block[16 * 8];
    for (uint32_t y = 0; y < height; y += 4) {
        for (uint32_t x = 0; x < width; x += 4) {
            switch (code) {
                case EtcRGB8:
                    decodeEtc2Block(in, false, block);
                    in += 8;
                    break;
                case EtcRGBA8: {
                    uint8_t alpha[16];
                    uint8_t colour[16 * 3];
                    // The alpha block comes first and the colour block follows 8 bytes later. They
                    // are decoded apart and then interleaved into RGBA.
                    decodeEacBlock(in, 1, false, alpha);
                    decodeEtc2Block(in + 8, false, colour);
                    for (int i = 0; i < 16; ++i) {
                        std::memcpy(block + i * 4, colour + i * 3, 3);
                        block[i * 4 + 3] = alpha[i];
                    }
                    in += 16;
                    break;
                }
                case EtcR11:
                case EtcSignedR11:
                    decodeEacBlock(in, 4, isSigned, block);
                    in += 8;
                    break;
                case EtcRG11:
                case EtcSignedRG11:
                    decodeEacBlock(in, 8, isSigned, block);
                    // The green block starts 4 bytes in with the same stride of 8, so its floats
                    // fall between the red ones.
                    decodeEacBlock(in + 8, 8, isSigned, block + 4);
                    in += 16;
                    break;
                case EtcRGB8A1:
                    decodeEtc2Block(in, true, block);
                    in += 8;
                    break;
            }
            storeDecodedBlock(block, pixelBytes, x, y, width, height, out, stride);
        }
    }
    return 0;
}

// ETC1 encoder ---------------------------------------------------------------------------------

namespace {

// Valid pixels of a partial block: bit y x 4 + x.
constexpr uint32_t kRowMasks[5] = {0x0000, 0x000F, 0x00FF, 0x0FFF, 0xFFFF};
// ANDing a row mask with a column mask leaves the valid pixels: 2 rows and 3 columns give 0x00FF &
// 0x7777 = 0x0077.
constexpr uint32_t kColumnMasks[5] = {0x0000, 0x1111, 0x3333, 0x7777, 0xFFFF};

struct Etc1Result {
    uint32_t high = 0;
    uint32_t low = 0;
    // Starting at the maximum lets the first trial always replace it, because the error of 16
    // pixels is at most 16 * 10 * 255 * 255, about 10.4 million.
    uint32_t error = std::numeric_limits<uint32_t>::max();
};

bool inHalf(bool flip, int half, int x, int y) {
    return flip ? (y >> 1) == half : (x >> 1) == half;
}

void averageEtc1HalfBlock(const uint8_t* block, uint32_t mask, bool flip, int half,
                          uint8_t* average) {
    int sum[3] = {0, 0, 0};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (!inHalf(flip, half, x, y) || !(mask & (1u << (y * 4 + x)))) continue;
            for (int c = 0; c < 3; ++c) sum[c] += block[(y * 4 + x) * 3 + c];
        }
    }
    // Divided by 8 whatever the number of valid pixels.
    for (int c = 0; c < 3; ++c) average[c] = static_cast<uint8_t>((sum[c] + 4) >> 3);
}

// Tries the four modifiers on one pixel, clamping as the decoder does, and weights the squared
// errors 3, 6 and 1 for red, green and blue. A tie keeps the lower index. The index is ORed into
// `low`, so both bits of pixel k must still be zero.
uint32_t chooseEtc1Modifier(const int* base, const uint8_t* pixel, uint32_t* low, int k,
                            const int modifiers[4]) {
    uint32_t bestError = std::numeric_limits<uint32_t>::max();
    int best = 0;
    for (int i = 0; i < 4; ++i) {
        const int dr = clamp255(base[0] + modifiers[i]) - pixel[0];
        const int dg = clamp255(base[1] + modifiers[i]) - pixel[1];
        const int db = clamp255(base[2] + modifiers[i]) - pixel[2];
        const uint32_t error = static_cast<uint32_t>(3 * dr * dr + 6 * dg * dg + db * db);
        if (error < bestError) {
            bestError = error;
            best = i;
        }
    }
    *low |= (static_cast<uint32_t>(best >> 1) << (k + 16)) | (static_cast<uint32_t>(best & 1) << k);
    return bestError;
}

void scoreEtc1HalfBlock(const uint8_t* block, uint32_t mask, const int* base, bool flip,
                        int half, int table, Etc1Result* result) {
    const int modifiers[4] = {kModifiers[table][0], kModifiers[table][1], -kModifiers[table][0],
                              -kModifiers[table][1]};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (!inHalf(flip, half, x, y) || !(mask & (1u << (y * 4 + x)))) continue;
            // The error is added to what the result already holds, which lets the second half
            // build on the first. Pixels outside the mask cost nothing and keep index 0.
            result->error += chooseEtc1Modifier(base, block + (y * 4 + x) * 3, &result->low,
                                                x * 4 + y, modifiers);
        }
    }
}

// Rounds c * 31 / 255 to the nearest integer without dividing: c = 128 gives (3968 + 15 + 128) >>
// 8 = 16, and 255 gives 31. The 4-bit version does the same with 15.
int quantise5(int c) { return (c * 31 + ((c * 31) >> 8) + 128) >> 8; }
int quantise4(int c) { return (c * 15 + ((c * 15) >> 8) + 128) >> 8; }

Etc1Result encodeEtc1HalfBlockPair(const uint8_t* block, uint32_t mask, const uint8_t* a,
                                   const uint8_t* b, bool flip) {
    uint32_t high = flip ? 1 : 0;
    int base1[3];
    int base2[3];
    int qa[3];
    int qb[3];
    bool differential = true;
    for (int c = 0; c < 3; ++c) {
        qa[c] = quantise5(a[c]);
        qb[c] = quantise5(b[c]);
        const int d = qb[c] - qa[c];
        // Differential mode stores the second colour as a 3-bit delta, so all three channels must
        // fit -4..3. One that does not sends the whole block to individual mode with 4-bit
        // colours.
        if (d < -4 || d > 3) differential = false;
    }
    if (differential) {
        for (int c = 0; c < 3; ++c) {
            // The mask keeps the two's complement form, so -2 is stored as 6. The sum of colour
            // and delta is the quantised second colour and thus within 0..31, so decodeEtc2Block
            // never takes the block for a T, H or planar one.
            const uint32_t d = static_cast<uint32_t>(qb[c] - qa[c]) & 7;
            high |= (static_cast<uint32_t>(qa[c]) << (27 - 8 * c)) | (d << (24 - 8 * c));
            base1[c] = extend5(static_cast<uint32_t>(qa[c]));
            base2[c] = extend5(static_cast<uint32_t>(qb[c]));
        }
        high |= 2;
    } else {
        for (int c = 0; c < 3; ++c) {
            const int q1 = quantise4(a[c]);
            const int q2 = quantise4(b[c]);
            high |= (static_cast<uint32_t>(q1) << (28 - 8 * c)) |
                    (static_cast<uint32_t>(q2) << (24 - 8 * c));
            base1[c] = q1 * 17;
            base2[c] = q2 * 17;
        }
    }
    Etc1Result first;
    // The halves share no pixels and their base colours are already fixed, so each table can be
    // chosen alone: 8 + 8 trials find the same minimum as all 64 pairs.
    for (int table = 0; table < 8; ++table) {
        Etc1Result trial{high | (static_cast<uint32_t>(table) << 5), 0, 0};
        scoreEtc1HalfBlock(block, mask, base1, flip, 0, table, &trial);
        if (trial.error < first.error) first = trial;
    }
    Etc1Result best;
    for (int table = 0; table < 8; ++table) {
        // Each trial starts from the winner of the first half, carrying over its header bits,
        // pixel indices and error, so the final error covers the whole block.
        Etc1Result trial{first.high | (static_cast<uint32_t>(table) << 2), first.low,
                         first.error};
        scoreEtc1HalfBlock(block, mask, base2, flip, 1, table, &trial);
        if (trial.error < best.error) best = trial;
    }
    return best;
}

void encodeEtc1Block(const uint8_t* block, uint32_t mask, uint8_t* out) {
    Etc1Result results[2];
    for (int flip = 0; flip < 2; ++flip) {
        uint8_t a[3];
        uint8_t b[3];
        averageEtc1HalfBlock(block, mask, flip, 0, a);
        averageEtc1HalfBlock(block, mask, flip, 1, b);
        results[flip] = encodeEtc1HalfBlockPair(block, mask, a, b, flip);
    }
    // Both splits are encoded in full and compared by error; on a tie the left and right split
    // wins.
    const Etc1Result& chosen = results[1].error < results[0].error ? results[1] : results[0];
    writeBe32(out, chosen.high);
    writeBe32(out + 4, chosen.low);
}

}  // namespace

int encodeEtc1Image(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pixelSize,
                    size_t stride, uint8_t* out) {
    // Two bytes per pixel means RGB565 and three means RGB888. Any other size returns -1 before
    // anything is written.
    if (pixelSize != 2 && pixelSize != 3) return -1;
    for (uint32_t y = 0; y < height; y += 4) {
        const uint32_t rows = std::min<uint32_t>(height - y, 4);
        for (uint32_t x = 0; x < width; x += 4) {
            const uint32_t columns = std::min<uint32_t>(width - x, 4);
            const uint32_t mask = kRowMasks[rows] & kColumnMasks[columns];
            // Positions outside the image stay zero, and the mask keeps them out of both the
            // averages and the error.
            uint8_t block[16 * 3] = {};
            for (uint32_t cy = 0; cy < rows; ++cy) {
                const uint8_t* row = pixels + (y + cy) * stride + size_t{x} * pixelSize;
                for (uint32_t cx = 0; cx < columns; ++cx) {
                    uint8_t* q = block + (cy * 4 + cx) * 3;
                    const uint8_t* p = row + cx * pixelSize;
                    if (pixelSize == 3) {
                        std::memcpy(q, p, 3);
                    } else {
                        // The 565 value is read low byte first, whatever the host order. Red 31
                        // widens to 255 by the same bit repetition as in extend5.
                        const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
                        const uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
                        q[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
                        q[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
                        q[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
                    }
                }
            }
            encodeEtc1Block(block, mask, out);
            out += 8;
        }
    }
    return 0;
}

uint64_t etc1EncodedDataSize(uint32_t width, uint32_t height) {
    // Four bits per pixel after rounding both sides up to a multiple of 4: 5 x 5 becomes 8 * 8 / 2
    // = 32 bytes, four blocks. Widening first keeps the + 3 from wrapping at 32 bits.
    return ((uint64_t{width} + 3) & ~uint64_t{3}) * ((uint64_t{height} + 3) & ~uint64_t{3}) / 2;
}

// PKM header -----------------------------------------------------------------------------------

namespace {

constexpr uint8_t kPkmMagic[6] = {'P', 'K', 'M', ' ', '1', '0'};

void writeBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t readBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

// Fills 16 bytes: the magic, a zero type field, the sizes rounded up to whole blocks, then the
// true sizes, all big-endian. A width of 5 is stored as 8 and 5. Each field keeps 16 bits, so
// dimensions must not exceed 65532 for the rounded ones to fit.
void writePkmHeader(uint8_t* header, uint32_t width, uint32_t height) {
    std::memcpy(header, kPkmMagic, sizeof(kPkmMagic));
    writeBe16(header + 6, 0);
    writeBe16(header + 8, (width + 3) & ~3u);
    writeBe16(header + 10, (height + 3) & ~3u);
    writeBe16(header + 12, width);
    writeBe16(header + 14, height);
}

bool isValidPkmHeader(const uint8_t* header) {
    if (std::memcmp(header, kPkmMagic, sizeof(kPkmMagic)) != 0) return false;
    if (readBe16(header + 6) != 0) return false;
    const uint32_t encodedWidth = readBe16(header + 8);
    const uint32_t encodedHeight = readBe16(header + 10);
    const uint32_t width = getPkmWidth(header);
    const uint32_t height = getPkmHeight(header);
    // Testing >= first keeps the unsigned subtraction from wrapping. The padding may be 0 to 3
    // pixels: 8 against 5 passes, 8 against 4 does not.
    return encodedWidth >= width && encodedWidth - width < 4 && encodedHeight >= height &&
           encodedHeight - height < 4;
}

uint32_t getPkmWidth(const uint8_t* header) { return readBe16(header + 12); }
uint32_t getPkmHeight(const uint8_t* header) { return readBe16(header + 14); }
