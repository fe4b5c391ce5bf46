#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Sizes of a guest's compressed image that is decoded on the CPU. Everything is formed in 64
// bits, and the dimensions are checked against the caller's maximum texture size before any
// size is derived from them, so no decode or allocation ever sees a size that wrapped.

struct DecodedImageSizes {
    uint64_t encodedBytes = 0;  // compressed bytes the image must have: blocks x bytes per block
    uint64_t stride = 0;        // bytes per decoded row, rounded up to a multiple of 4
    uint64_t decodedBytes = 0;  // stride x height
};

// Bytes of the blocks of a width x height image: ceil(width / blockWidth) x
// ceil(height / blockHeight) x blockBytes, in 64 bits, saturated at UINT64_MAX (so no size a guest
// can give ever matches a product that would have wrapped). 0 for a block size of 0.
uint64_t encodedImageBytes(uint32_t width, uint32_t height, uint32_t blockWidth,
                           uint32_t blockHeight, uint32_t blockBytes);

// True when width and height both lie in 0..maxSize; otherwise writes an error line naming
// `what` and returns false.
bool checkDecodeDimensions(const char* what, int width, int height, int maxSize);

// The sizes of a width x height image of blockWidth x blockHeight blocks of blockBytes bytes,
// decoded to pixelBytes bytes per pixel; none (after the error line) when the dimensions fail
// checkDecodeDimensions.
std::optional<DecodedImageSizes> blockImageSizes(const char* what, int width, int height,
                                                 int maxSize, uint32_t blockWidth,
                                                 uint32_t blockHeight, uint32_t blockBytes,
                                                 uint32_t pixelBytes);

// An ASTC image of the given block size decoded to RGBA8: 16 bytes per block, rows of
// width x 4 bytes.
std::optional<DecodedImageSizes> astcImageSizes(int width, int height, int maxSize,
                                                uint32_t blockWidth, uint32_t blockHeight);

// Writes the part of a decoded 4x4 block (pixels row-major, pixelBytes each) that lies inside a
// width x height image with rows of `stride` bytes; (x, y) is the block's top-left pixel.
void storeDecodedBlock(const uint8_t* block, int pixelBytes, uint32_t x, uint32_t y,
                       uint32_t width, uint32_t height, uint8_t* out, size_t stride);
