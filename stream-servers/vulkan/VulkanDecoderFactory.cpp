// The render threads' Vulkan decoder: the packet loop over the generated command cases.

#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDecoder.h"

std::unique_ptr<VkDecoder> makeProductionVkDecoder() {
    return makeVulkanDecoder(zandle_vk::findVkCommand);
}

bool productionVkDecoderLinked() { return true; }
