#pragma once

// What a buffer-image copy reads or writes of its buffer: the texel block of the image's format
// in the copied aspect, and the byte range a region covers.

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace zandle_vk {

// A texel block as buffer copies lay it out: its bytes and its extent in texels.
struct CopyTexelBlock {
    uint32_t bytes = 0;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
};

// The block of `format` in the aspects a copy names: depth and stencil aspects take their own
// sizes, a plane aspect its plane's format. False for a format or aspect with no known block.
bool copyTexelBlock(VkFormat format, VkImageAspectFlags aspects, CopyTexelBlock* out);

// The blocks of `blockTexels` texels (never 0) that `texels` texels start in, and that cover
// them. Most formats have blocks of one texel, which take no division; the others divide in
// 32 bits.
[[gnu::always_inline]] inline uint32_t blocksBefore(uint32_t texels, uint32_t blockTexels) {
    if (blockTexels == 1) [[likely]]
        return texels;
    return texels / blockTexels;
}
[[gnu::always_inline]] inline uint32_t blocksCovering(uint32_t texels, uint32_t blockTexels) {
    if (blockTexels == 1) [[likely]]
        return texels;
    return texels / blockTexels + (texels % blockTexels != 0 ? 1u : 0u);
}

// The end of the bytes of a buffer a region touches (bufferOffset + the last texel block's end),
// with bufferRowLength and bufferImageHeight of 0 meaning tightly packed and `layers` the
// region's resolved layer count. False when the sum does not fit 64 bits. A region of no texels
// touches nothing past its offset.
inline bool copyRegionBufferEnd(const VkBufferImageCopy& region, uint32_t layers,
                                const CopyTexelBlock& block, uint64_t* end) {
    const VkExtent3D& e = region.imageExtent;
    if (e.width == 0 || e.height == 0 || e.depth == 0 || layers == 0) {
        *end = region.bufferOffset;
        return true;
    }
    const uint64_t rowBlocks =
        blocksCovering(region.bufferRowLength ? region.bufferRowLength : e.width, block.width);
    const uint64_t heightBlocks = blocksCovering(
        region.bufferImageHeight ? region.bufferImageHeight : e.height, block.height);
    const uint64_t widthBlocks = blocksCovering(e.width, block.width);
    const uint64_t rows = blocksCovering(e.height, block.height);
    // 3D images copy depth slices, array images layers; the guest may name both.
    const uint64_t slices = uint64_t{blocksCovering(e.depth, block.depth)} * layers;
    uint64_t sliceBlocks = 0, blocks = 0, bytes = 0;
    return !__builtin_mul_overflow(rowBlocks, heightBlocks, &sliceBlocks) &&
           !__builtin_mul_overflow(slices - 1, sliceBlocks, &blocks) &&
           !__builtin_add_overflow(blocks, (rows - 1) * rowBlocks, &blocks) &&
           !__builtin_add_overflow(blocks, widthBlocks, &blocks) &&
           !__builtin_mul_overflow(blocks, uint64_t{block.bytes}, &bytes) &&
           !__builtin_add_overflow(bytes, uint64_t{region.bufferOffset}, end);
}

}  // namespace zandle_vk
