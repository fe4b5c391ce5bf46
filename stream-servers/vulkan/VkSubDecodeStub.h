#pragma once

// Until the command-buffer sub-decoder is built, the decoder state's subDecode is a stub that
// hands each deferred stream to a hook (tests record or act on it) and consumes nothing without
// one.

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

}  // namespace zandle_vk
