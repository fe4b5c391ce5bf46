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

// The end of the bytes of a buffer a region touches (bufferOffset + the last texel block's end),
// with bufferRowLength and bufferImageHeight of 0 meaning tightly packed and `layers` the
// region's resolved layer count. False when the sum does not fit 64 bits. A region of no texels
// touches nothing past its offset.
bool copyRegionBufferEnd(const VkBufferImageCopy& region, uint32_t layers,
                         const CopyTexelBlock& block, uint64_t* end);

}  // namespace zandle_vk
