// Hand-written cases of debug callbacks, messages and object names.

#include "stream-servers/vulkan/VkDecoderCases.h"

namespace zandle_vk {

VkCommandOutcome decode_vkCreateDebugReportCallbackEXT(VkCommandFrame& f) {
    return decode_vkCreateDebugReportCallbackEXT_common(f);
}

VkCommandOutcome decode_vkDebugReportMessageEXT(VkCommandFrame& f) {
    return decode_vkDebugReportMessageEXT_common(f);
}

VkCommandOutcome decode_vkDebugMarkerSetObjectTagEXT(VkCommandFrame& f) {
    return decode_vkDebugMarkerSetObjectTagEXT_common(f);
}

VkCommandOutcome decode_vkDebugMarkerSetObjectNameEXT(VkCommandFrame& f) {
    return decode_vkDebugMarkerSetObjectNameEXT_common(f);
}

VkCommandOutcome decode_vkSetDebugUtilsObjectNameEXT(VkCommandFrame& f) {
    return decode_vkSetDebugUtilsObjectNameEXT_common(f);
}

VkCommandOutcome decode_vkSetDebugUtilsObjectTagEXT(VkCommandFrame& f) {
    return decode_vkSetDebugUtilsObjectTagEXT_common(f);
}

VkCommandOutcome decode_vkCreateDebugUtilsMessengerEXT(VkCommandFrame& f) {
    return decode_vkCreateDebugUtilsMessengerEXT_common(f);
}

VkCommandOutcome decode_vkSubmitDebugUtilsMessageEXT(VkCommandFrame& f) {
    return decode_vkSubmitDebugUtilsMessageEXT_common(f);
}

}  // namespace zandle_vk
