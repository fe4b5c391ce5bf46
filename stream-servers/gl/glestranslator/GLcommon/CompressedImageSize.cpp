/*
 * Works out how many bytes a block-compressed image must have and how large its decoded form is,
 * and copies decoded 4x4 blocks into the output. blockImageSizes checks the dimensions first and
 * only then derives sizes; astcImageSizes is the same with ASTC's fixed block and pixel bytes.
 */
#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Log.h"

uint64_t encodedImageBytes(uint32_t width, uint32_t height, uint32_t blockWidth,
                           uint32_t blockHeight, uint32_t blockBytes) {
    if (blockWidth == 0 || blockHeight == 0) return 0;
    // Rounds up to whole blocks: width 10 with blocks 4 wide gives (10 + 3) / 4 = 3. Widening
    // first keeps the sum from wrapping near the 32-bit maximum.
    const uint64_t columns = (uint64_t{width} + blockWidth - 1) / blockWidth;
    const uint64_t rows = (uint64_t{height} + blockHeight - 1) / blockHeight;
    const uint64_t blocks = columns * rows;  // below 2^64: each factor is below 2^32
    if (blockBytes != 0 && blocks > std::numeric_limits<uint64_t>::max() / blockBytes) {
        return std::numeric_limits<uint64_t>::max();
    }
    return blocks * blockBytes;
}

bool checkDecodeDimensions(const char* what, int width, int height, int maxSize) {
    if (width < 0 || height < 0 || width > maxSize || height > maxSize) {
        ERR("%s: image of %d x %d refused (maximum texture size %d)", what, width, height,
            maxSize);
        return false;
    }
    return true;
}

std::optional<DecodedImageSizes> blockImageSizes(const char* what, int width, int height,
                                                 int maxSize, uint32_t blockWidth,
                                                 uint32_t blockHeight, uint32_t blockBytes,
                                                 uint32_t pixelBytes) {
    // The dimension check must come first: it rejects negative values before the casts below would
    // turn them into huge ones.
    if (!checkDecodeDimensions(what, width, height, maxSize) || blockWidth == 0 ||
        blockHeight == 0) {
        return std::nullopt;
    }
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    DecodedImageSizes sizes;
    sizes.encodedBytes = encodedImageBytes(static_cast<uint32_t>(width),
                                           static_cast<uint32_t>(height), blockWidth, blockHeight,
                                           blockBytes);
    // 5 pixels of 3 bytes make 15, and (15 + 3) & ~3 gives rows of 16.
    sizes.stride = (w * pixelBytes + 3) & ~uint64_t{3};
    sizes.decodedBytes = sizes.stride * h;
    return sizes;
}

std::optional<DecodedImageSizes> astcImageSizes(int width, int height, int maxSize,
                                                uint32_t blockWidth, uint32_t blockHeight) {
    return blockImageSizes("ASTC", width, height, maxSize, blockWidth, blockHeight, 16, 4);
}

void storeDecodedBlock(const uint8_t* block, int pixelBytes, uint32_t x, uint32_t y,
                       uint32_t width, uint32_t height, uint8_t* out, size_t stride) {
    // Requires x < width and y < height, since the unsigned subtractions would wrap otherwise. In
    // an image 10 wide, the block at x = 8 keeps min(2, 4) = 2 columns.
    const uint32_t rows = std::min<uint32_t>(height - y, 4);
    const size_t rowBytes = size_t{std::min<uint32_t>(width - x, 4)} * pixelBytes;
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(out + (y + r) * stride + size_t{x} * pixelBytes, block + r * 4 * pixelBytes,
                    rowBytes);
    }
}
