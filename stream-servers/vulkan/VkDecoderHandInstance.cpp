// Hand-written cases of instance, device, queue and mapped-memory commands.

#include "stream-servers/vulkan/VkDecoderCases.h"

namespace zandle_vk {

VkCommandOutcome decode_vkGetInstanceProcAddr(VkCommandFrame& f) {
    return decode_vkGetInstanceProcAddr_common(f);
}

VkCommandOutcome decode_vkEnumeratePhysicalDeviceGroups(VkCommandFrame& f) {
    return decode_vkEnumeratePhysicalDeviceGroups_common(f);
}

VkCommandOutcome decode_vkEnumeratePhysicalDeviceGroupsKHR(VkCommandFrame& f) {
    return decode_vkEnumeratePhysicalDeviceGroupsKHR_common(f);
}

VkCommandOutcome decode_vkGetDeviceProcAddr(VkCommandFrame& f) {
    return decode_vkGetDeviceProcAddr_common(f);
}

VkCommandOutcome decode_vkGetDeviceQueue2(VkCommandFrame& f) {
    return decode_vkGetDeviceQueue2_common(f);
}

VkCommandOutcome decode_vkFlushMappedMemoryRanges(VkCommandFrame& f) {
    return decode_vkFlushMappedMemoryRanges_common(f);
}

VkCommandOutcome decode_vkInvalidateMappedMemoryRanges(VkCommandFrame& f) {
    return decode_vkInvalidateMappedMemoryRanges_common(f);
}

}  // namespace zandle_vk
