/*
 * Scans the device's memory types from index 0 upward and returns the first match.
 */
#include "stream-servers/vulkan/VkUtils.h"

#include <algorithm>

#include "base/Log.h"

namespace vk_util {

std::optional<uint32_t> findMemoryType(const zandle_vk::VulkanDispatch* table,
                                       VkPhysicalDevice physicalDevice, uint32_t typeBits,
                                       VkMemoryPropertyFlags wanted) {
    if (!table->vkGetPhysicalDeviceMemoryProperties) {
        ERR("findMemoryType: the table has no vkGetPhysicalDeviceMemoryProperties\n");
        return std::nullopt;
    }
    VkPhysicalDeviceMemoryProperties properties{};
    table->vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    // The cap of 32 keeps both the array index and the shift below in range.
    const uint32_t count = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (uint32_t i = 0; i < count; ++i) {
        // The second test leaves the wanted flags this type lacks: wanted 0x6 against flags 0x2
        // leaves 0x4, so it is skipped.
        if ((typeBits & (1u << i)) && (wanted & ~properties.memoryTypes[i].propertyFlags) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace vk_util
