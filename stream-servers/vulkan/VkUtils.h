#pragma once

#include <cstdint>
#include <optional>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace vk_util {

// The lowest memory type index whose bit is set in `typeBits` and whose property flags hold
// every flag of `wanted`; empty when there is none or the table cannot query memory.
std::optional<uint32_t> findMemoryType(const zandle_vk::VulkanDispatch* table,
                                       VkPhysicalDevice physicalDevice, uint32_t typeBits,
                                       VkMemoryPropertyFlags wanted);

}  // namespace vk_util
