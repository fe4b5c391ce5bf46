#pragma once

// glReadPixels rectangles for tests that read at any place, inside or outside the framebuffer:
// the bytes a reply of one holds, worked out from GL's packing rules and the framebuffer's
// size alone (pixels outside it are left as they were, zero here).

#include <cstdint>
#include <vector>

namespace nimbrel::testing {

struct ReadRect {
    int32_t x, y, width, height;
};

// The pack state of a read: the row length (0: the rectangle's width), the pixels and rows
// skipped, and the row alignment.
struct PackState {
    int32_t rowLength = 0, skipPixels = 0, skipRows = 0, alignment = 4;
};

inline uint64_t packedRowBytes(const ReadRect& r, uint32_t pixelBytes, const PackState& pack) {
    const uint64_t row = uint64_t(pack.rowLength ? pack.rowLength : r.width) * pixelBytes;
    const uint64_t a = uint64_t(pack.alignment);
    return (row + a - 1) / a * a;
}

// The bytes the caller holds for the rectangle (0 for an empty or refused one).
inline uint32_t readReplyBytes(const ReadRect& r, uint32_t pixelBytes, const PackState& pack) {
    if (r.width <= 0 || r.height <= 0) return 16;
    return uint32_t(packedRowBytes(r, pixelBytes, pack) * uint64_t(pack.skipRows + r.height - 1) +
                    uint64_t(pack.skipPixels + r.width) * pixelBytes);
}

// The caller's `bytes` after reading a framebuffer of `fbWidth` x `fbHeight` filled with
// `pixel`: each pixel of the rectangle that lies in the framebuffer where the pack state puts
// it, zeros elsewhere.
inline std::vector<uint8_t> expectedRead(const ReadRect& r, int fbWidth, int fbHeight,
                                         const std::vector<uint8_t>& pixel,
                                         const PackState& pack, uint32_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    const auto pixelBytes = uint32_t(pixel.size());
    const uint64_t stride = packedRowBytes(r, pixelBytes, pack);
    for (int64_t j = 0; j < r.height; ++j) {
        for (int64_t i = 0; i < r.width; ++i) {
            const int64_t x = int64_t(r.x) + i, y = int64_t(r.y) + j;
            if (x < 0 || y < 0 || x >= fbWidth || y >= fbHeight) continue;
            const uint64_t at = uint64_t(pack.skipRows + j) * stride +
                                uint64_t(pack.skipPixels + i) * pixelBytes;
            for (uint32_t k = 0; k < pixelBytes; ++k) out[at + k] = pixel[k];
        }
    }
    return out;
}

}  // namespace nimbrel::testing
