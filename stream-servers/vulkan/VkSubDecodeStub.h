#pragma once

// A hook tests put in place of the command-buffer sub-decoder: while one is set, the decoder
// state's subDecode hands each deferred stream to it instead of decoding it.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct VkDecoderContext;

namespace zandle_vk {

class VulkanMemReadingStream;
struct VulkanDispatch;

struct SubDecodeCall {
    VulkanMemReadingStream* readStream;
    VulkanDispatch* vk;
    uint64_t boxedCommandBuffer;
    VkCommandBuffer commandBuffer;
    VkDeviceSize dataSize;
    const void* data;
    const VkDecoderContext* context;
};
using SubDecodeHook = std::function<size_t(const SubDecodeCall& call)>;

// Replaces the hook (empty: none) and returns the one it replaced.
SubDecodeHook setSubDecodeHook(SubDecodeHook hook);
// The hook in place, or an empty one.
SubDecodeHook currentSubDecodeHook();

}  // namespace zandle_vk
