#pragma once

#include <cstdint>
#include <memory>
#include <optional>

// CPU decoder for the ten paletted formats of GLES 1.x (GL_PALETTE4_RGB8_OES ..
// GL_PALETTE8_RGB5_A1_OES). A paletted image is its palette followed by the index data of
// level 0, level 1, ...; each level occupies width_l x height_l x bits / 8 bytes. Stateless: no
// GL calls. Formats are GL enumerants.

// Largest decoded level the decoder allocates (2 GiB).
constexpr uint64_t kMaxPalettedDecodeBytes = uint64_t{1} << 31;

struct PaletteInfo {
    int indexBits = 0;           // 4 or 8
    int entryBytes = 0;          // bytes per palette entry: 2, 3 or 4
    uint32_t decodedFormat = 0;  // GL_RGB or GL_RGBA
};

// Index bits, entry bytes and decoded format of a paletted format; for any other value the
// decoded format is GL_RGB and the other fields are left as given.
void getPaletteInfo(uint32_t format, PaletteInfo* info);

// One palette entry as R, G, B, A.
void readPaletteColor(const uint8_t* entry, uint32_t format, uint8_t rgba[4]);

// Decodes mip level `level` of a paletted image whose level 0 is width x height; data is the
// whole image including the palette and imageSize its length in bytes. Nothing at or beyond
// data + imageSize is read: texels whose indices lie there stay zero. Sets the decoded format
// (GL_RGB or GL_RGBA). Returns none when data is none, the format is not paletted, or width,
// height, level or imageSize is negative; none with *outOfMemory set (when given) when the
// decoded level is above kMaxPalettedDecodeBytes or there is no memory for it.
std::unique_ptr<uint8_t[]> decodePalettedTexture(uint32_t format, uint32_t* decodedFormat,
                                                 int width, int height, int imageSize,
                                                 const uint8_t* data, int level,
                                                 bool* outOfMemory = nullptr);

// A paletted sub-image: its data holds one image of width x height whatever mip level it goes
// to, so it is decoded as level 0 of that size. Refused (none, after an error line) when width
// or height exceeds maxSize.
std::unique_ptr<uint8_t[]> decodePalettedSubImage(uint32_t format, uint32_t* decodedFormat,
                                                  int width, int height, int maxSize,
                                                  int imageSize, const uint8_t* data,
                                                  bool* outOfMemory = nullptr);

// The number of mip levels a paletted glCompressedTexImage2D call carries: level 0 is one
// level, a negative level -n is n + 1 levels. None for a positive level and for -level above
// floor(log2(max(width, height))), where the levels would have run out.
std::optional<int> palettedLevelCount(int level, int width, int height);
