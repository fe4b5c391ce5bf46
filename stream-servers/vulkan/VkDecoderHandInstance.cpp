// Hand-written cases of instance, physical-device, device and queue commands.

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

}  // namespace zandle_vk
