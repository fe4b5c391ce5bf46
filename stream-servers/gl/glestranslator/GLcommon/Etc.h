#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"

// CPU decoder for ETC1 and the ETC2/EAC formats, an ETC1 encoder and the 16-byte PKM header of
// ETC1 files. Stateless: no GL calls, no allocation.

// Format code of every function here.
enum EtcDecoderFormat : int {
    EtcRGB8 = 0,        // ETC1, ETC2 RGB8 and its sRGB twin: 3 bytes per pixel
    EtcRGBA8 = 1,       // EAC alpha block then ETC2 colour block: 4 bytes per pixel
    EtcR11 = 2,         // one 32-bit float per pixel
    EtcSignedR11 = 3,   // one 32-bit float per pixel
    EtcRG11 = 4,        // red EAC block then green EAC block: two floats per pixel
    EtcSignedRG11 = 5,  // two floats per pixel
    EtcRGB8A1 = 6,      // ETC2 with punch-through alpha: 4 bytes per pixel
};

// Bytes per decoded pixel: 3, 4, 4, 4, 8, 8, 4 for codes 0..6; 0 for any other code.
int etcPixelSize(EtcDecoderFormat code);
// Compressed bytes of a width x height image: 8 bytes per 4x4 block for codes 0, 2, 3, 6 and 16
// for codes 1, 4, 5; 0 for any other code. Formed in 64 bits.
uint64_t etcEncodedDataSize(EtcDecoderFormat code, uint32_t width, uint32_t height);
// Encoded and decoded sizes of an image after its dimensions are checked against maxSize (rows
// rounded up to 4 bytes); none for a code above 6 or refused dimensions.
std::optional<DecodedImageSizes> etcImageSizes(EtcDecoderFormat code, int width, int height,
                                               int maxSize);

// Decodes a whole image into rows of `stride` bytes. The caller guarantees
// ((width + 3) / 4) x ((height + 3) / 4) blocks of input and stride x height bytes of output.
// Pixels of blocks that reach past the right or bottom edge are dropped. Returns 0.
int decodeEtc2Image(const uint8_t* in, EtcDecoderFormat code, uint8_t* out, uint32_t width,
                    uint32_t height, size_t stride);

// One 8-byte colour block into 16 pixels, row-major: 3 bytes each, or 4 with punch-through
// alpha (a transparent pixel is four zero bytes).
void decodeEtc2Block(const uint8_t* in, bool punchThrough, uint8_t* out);

// The 16 pixels of a T- or H-mode block from its four paint colours (R, G, B each) and the
// block's pixel index word.
void paintEtc2TOrHBlock(const uint8_t paintColors[4][3], uint32_t pixelIndices,
                        bool punchThrough, bool opaque, uint8_t* out);

// One 8-byte EAC block into 16 values, row-major, value i at out + i x elementStride: the 8-bit
// alpha form as bytes when elementStride is 1, else the 11-bit form as 32-bit floats.
void decodeEacBlock(const uint8_t* in, size_t elementStride, bool isSigned, uint8_t* out);

// Encodes 3-byte RGB888 or 2-byte little-endian RGB565 pixels (rows of `stride` bytes) into 8
// bytes per 4x4 block. Returns 0, or -1 for another pixel size (nothing written).
int encodeEtc1Image(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pixelSize,
                    size_t stride, uint8_t* out);
// Bytes encodeEtc1Image writes for a width x height image.
uint64_t etc1EncodedDataSize(uint32_t width, uint32_t height);

// PKM header of an ETC1 file: "PKM ", "10", format 0, encoded width and height (rounded up to 4),
// width, height; 16-bit fields big-endian.
constexpr size_t kPkmHeaderSize = 16;
void writePkmHeader(uint8_t* header, uint32_t width, uint32_t height);
bool isValidPkmHeader(const uint8_t* header);
uint32_t getPkmWidth(const uint8_t* header);
uint32_t getPkmHeight(const uint8_t* header);
