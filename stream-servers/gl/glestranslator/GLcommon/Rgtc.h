#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"

// CPU decoder for the one- and two-channel RGTC formats (BC4/BC5 blocks). Code = internal
// format - GL_COMPRESSED_RED_RGTC1: 0 red, 1 signed red, 2 red-green, 3 signed red-green.

// Bytes per decoded pixel: 1, 1, 2, 2 for codes 0..3; 0 otherwise.
int rgtcPixelSize(int code);
// Compressed bytes of a width x height image: 8, 8, 16, 16 bytes per 4x4 block for codes 0..3
// (0 otherwise). Formed in 64 bits.
uint64_t rgtcEncodedDataSize(int code, uint32_t width, uint32_t height);
// Encoded and decoded sizes after the dimensions are checked against maxSize (rows rounded up
// to 4 bytes); none for a code above 3 or refused dimensions.
std::optional<DecodedImageSizes> rgtcImageSizes(int code, int width, int height, int maxSize);

// Decodes a whole image into rows of `stride` bytes. The caller guarantees every block of the
// input and stride x height bytes of output. Returns 0.
int decodeRgtcImage(const uint8_t* in, int code, uint8_t* out, uint32_t width, uint32_t height,
                    size_t stride);

// One 8-byte block into 16 bytes, texel i (row-major) at out + i x step; value6 and value7 are
// entries 6 and 7 of the six-value palette.
void decodeBc4Block(const uint8_t* in, uint8_t* out, size_t step, int value6, int value7);
void decodeSignedBc4Block(const uint8_t* in, int8_t* out, size_t step, int value6, int value7);
