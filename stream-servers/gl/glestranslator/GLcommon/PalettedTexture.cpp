/*
 * Expands palette-compressed textures into plain RGB or RGBA bytes. The data holds a colour table
 * followed by the packed indices of each mipmap level, largest first. decodePalettedTexture takes
 * the layout from getPaletteInfo, skips the table and the earlier levels, and turns each index
 * into a colour through readPaletteColor. Sub-images take the same path as level 0 after a check
 * of their dimensions. Data that ends early is no error: the pixels it does not cover stay zero.
 * No state is kept between calls.
 */
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"

#include <GLES/gl.h>

#include <algorithm>
#include <bit>
#include <new>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"

namespace {

// Relies on the ten palette formats having consecutive enum values, from the first 4-bit one to
// the last 8-bit one.
bool isPaletteFormat(uint32_t format) {
    return format >= GL_PALETTE4_RGB8_OES && format <= GL_PALETTE8_RGB5_A1_OES;
}

// Combines the bytes low first whatever the host's order or the alignment: 00 F8 gives 0xF800,
// which is full red in 5-6-5.
uint32_t read16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }

// Maps 0 to 0 and 31 to 255 and rounds down between them: 16 gives 4080 / 31 = 131.
uint8_t scale5(uint32_t v) { return static_cast<uint8_t>(v * 255 / 31); }
uint8_t scale6(uint32_t v) { return static_cast<uint8_t>(v * 255 / 63); }

// Halves the size once per level and never goes below 1, so 20 at level 3 is 2, and a size of 0
// also counts as 1. The test for 31 keeps the shift below the width of the type; a positive int
// has reached 1 by then anyway.
uint32_t levelSize(int size, int level) {
    return level >= 31 ? 1u : std::max(1u, static_cast<uint32_t>(size) >> level);
}

}  // namespace

// A format outside the ten cases sets only decodedFormat and leaves the other two fields as they
// were, so the decoder checks the format before it calls this.
void getPaletteInfo(uint32_t format, PaletteInfo* info) {
    info->decodedFormat = GL_RGB;
    switch (format) {
        case GL_PALETTE4_RGB8_OES:
            *info = {4, 3, GL_RGB};
            break;
        case GL_PALETTE4_RGBA8_OES:
            *info = {4, 4, GL_RGBA};
            break;
        case GL_PALETTE4_R5_G6_B5_OES:
            *info = {4, 2, GL_RGB};
            break;
        case GL_PALETTE4_RGBA4_OES:
        case GL_PALETTE4_RGB5_A1_OES:
            *info = {4, 2, GL_RGBA};
            break;
        case GL_PALETTE8_RGB8_OES:
            *info = {8, 3, GL_RGB};
            break;
        case GL_PALETTE8_RGBA8_OES:
            *info = {8, 4, GL_RGBA};
            break;
        case GL_PALETTE8_R5_G6_B5_OES:
            *info = {8, 2, GL_RGB};
            break;
        case GL_PALETTE8_RGBA4_OES:
        case GL_PALETTE8_RGB5_A1_OES:
            *info = {8, 2, GL_RGBA};
            break;
        default:
            break;
    }
}

// Reads two, three or four bytes depending on the format, so the entry must lie wholly inside the
// data. Formats without alpha give 0 there, which the decoder does not copy.
void readPaletteColor(const uint8_t* entry, uint32_t format, uint8_t rgba[4]) {
    switch (format) {
        case GL_PALETTE4_RGB8_OES:
        case GL_PALETTE8_RGB8_OES:
            rgba[0] = entry[0];
            rgba[1] = entry[1];
            rgba[2] = entry[2];
            rgba[3] = 0;
            return;
        case GL_PALETTE4_RGBA8_OES:
        case GL_PALETTE8_RGBA8_OES:
            std::copy(entry, entry + 4, rgba);
            return;
        case GL_PALETTE4_R5_G6_B5_OES:
        case GL_PALETTE8_R5_G6_B5_OES: {
            const uint32_t v = read16(entry);
            rgba[0] = scale5(v >> 11);
            rgba[1] = scale6((v >> 5) & 0x3F);
            rgba[2] = scale5(v & 0x1F);
            rgba[3] = 0;
            return;
        }
        case GL_PALETTE4_RGBA4_OES:
        case GL_PALETTE8_RGBA4_OES: {
            const uint32_t v = read16(entry);
            // Multiplying by 17 repeats the four bits in both halves of the byte: 0x8 becomes 0x88
            // and 0xF becomes 0xFF.
            rgba[0] = static_cast<uint8_t>((v >> 12) * 17);
            rgba[1] = static_cast<uint8_t>(((v >> 8) & 0xF) * 17);
            rgba[2] = static_cast<uint8_t>(((v >> 4) & 0xF) * 17);
            rgba[3] = static_cast<uint8_t>((v & 0xF) * 17);
            return;
        }
        case GL_PALETTE4_RGB5_A1_OES:
        case GL_PALETTE8_RGB5_A1_OES: {
            const uint32_t v = read16(entry);
            rgba[0] = scale5(v >> 11);
            rgba[1] = scale5((v >> 6) & 0x1F);
            rgba[2] = scale5((v >> 1) & 0x1F);
            rgba[3] = (v & 1) ? 255 : 0;
            return;
        }
        default:
            std::fill(rgba, rgba + 4, 255);
            return;
    }
}

// Returns null both for bad arguments and for lack of memory; only the optional outOfMemory flag
// tells them apart. decodedFormat must not be null, and it is left unwritten when the arguments
// are refused.
std::unique_ptr<uint8_t[]> decodePalettedTexture(uint32_t format, uint32_t* decodedFormat,
                                                 int width, int height, int imageSize,
                                                 const uint8_t* data, int level,
                                                 bool* outOfMemory) {
    if (outOfMemory) *outOfMemory = false;
    if (!data || !isPaletteFormat(format) || width < 0 || height < 0 || level < 0 ||
        imageSize < 0) {
        return nullptr;
    }
    PaletteInfo info;
    getPaletteInfo(format, &info);
    *decodedFormat = info.decodedFormat;
    // Offsets are kept as 64-bit numbers, never as pointers past the data.
    const uint64_t size = static_cast<uint64_t>(imageSize);
    // The table has one entry for each possible index: 3 bytes shifted by 4 bits is 48 bytes, 4
    // bytes shifted by 8 bits is 1024.
    uint64_t indexOffset = uint64_t{static_cast<uint32_t>(info.entryBytes)} << info.indexBits;
    // With 4-bit RGB and an 8 x 8 base, level 0 takes 32 bytes, so level 1 starts at 48 + 32 = 80.
    // The loop stops once the offset passes the data, which also bounds it for a huge level
    // number.
    for (int l = 0; l < level && indexOffset < size; ++l) {
        indexOffset += uint64_t{levelSize(width, l)} * levelSize(height, l) * info.indexBits / 8;
    }
    const uint64_t w = levelSize(width, level);
    const uint64_t h = levelSize(height, level);
    const int pixelBytes = info.decodedFormat == GL_RGBA ? 4 : 3;
    const uint64_t bytes = w * h * pixelBytes;
    // A level above the byte limit is not allocated and is reported in the same way as a failed
    // allocation.
    std::unique_ptr<uint8_t[]> pixels(bytes <= kMaxPalettedDecodeBytes
                                          ? new (std::nothrow) uint8_t[bytes]()  // zero-filled
                                          : nullptr);
    if (!pixels) {
        ERR("Paletted level of %llu x %llu: out of memory", static_cast<unsigned long long>(w),
            static_cast<unsigned long long>(h));
        if (outOfMemory) *outOfMemory = true;
        return nullptr;
    }
    // Counts the indices that are really there. With the offset at 80 and 84 bytes of data, a
    // 4-bit level has 8 of them, so a 4 x 4 level gets its first 8 pixels and the rest stay zero.
    const uint64_t present = indexOffset < size ? (size - indexOffset) * 8 / info.indexBits : 0;
    const uint64_t count = std::min(present, w * h);
    const uint8_t* indices = data + std::min(indexOffset, size);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t index = indices[info.indexBits == 8 ? i : i / 2];
        // The high half of a byte is the earlier pixel: 0xA3 gives index 10 and then index 3.
        if (info.indexBits == 4) index = (i & 1) ? index & 0xF : index >> 4;
        // The palette lies before the indices, so it is inside the data whenever an index is.
        uint8_t rgba[4];
        readPaletteColor(data + index * info.entryBytes, format, rgba);
        std::copy(rgba, rgba + pixelBytes, pixels.get() + i * pixelBytes);
    }
    return pixels;
}

std::unique_ptr<uint8_t[]> decodePalettedSubImage(uint32_t format, uint32_t* decodedFormat,
                                                  int width, int height, int maxSize,
                                                  int imageSize, const uint8_t* data,
                                                  bool* outOfMemory) {
    if (outOfMemory) *outOfMemory = false;
    if (!checkDecodeDimensions("paletted sub-image", width, height, maxSize)) return nullptr;
    return decodePalettedTexture(format, decodedFormat, width, height, imageSize, data, 0,
                                 outOfMemory);
}

// Level 0 means one level, and a negative level asks for that many more. An 8 x 8 texture allows
// three extra, so -3 gives 4 and -4 gives no value.
std::optional<int> palettedLevelCount(int level, int width, int height) {
    if (level > 0 || width < 0 || height < 0) return std::nullopt;
    // The 1 keeps a 0 x 0 texture from giving a bit width of 0 and so a limit of -1, which would
    // refuse even level 0.
    const uint32_t largest = static_cast<uint32_t>(std::max({width, height, 1}));
    const int64_t maxExtraLevels = std::bit_width(largest) - 1;  // floor(log2)
    // Widened before the sign change, because the negation of the smallest int does not fit in an
    // int.
    const int64_t extraLevels = -static_cast<int64_t>(level);
    if (extraLevels > maxExtraLevels) return std::nullopt;
    return static_cast<int>(extraLevels + 1);
}
