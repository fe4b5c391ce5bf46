#pragma once

// What the hand-written debug cases share with their tests: the one host callback that debug
// report callbacks and messengers made for guests carry, and the translation of the object
// values inside debug structures.

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace zandle_vk::vkdebug {

// The host callbacks every guest's report callback and messenger get in place of the guest's
// function: they log the driver's message (rate-limited) and return VK_FALSE. Nothing reaches
// the guest.
VKAPI_ATTR VkBool32 VKAPI_CALL hostMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData);
VKAPI_ATTR VkBool32 VKAPI_CALL hostReportCallback(VkDebugReportFlagsEXT flags,
                                                  VkDebugReportObjectTypeEXT objectType,
                                                  uint64_t object, size_t location,
                                                  int32_t messageCode, const char* layerPrefix,
                                                  const char* message, void* userData);
// The messages the two host callbacks received, process-wide.
uint64_t hostMessageCount();

// The host handle of the guest's object value `boxed` of the given type: 0 stays 0; a nonzero
// value of a type the registry does not keep, or one it does not hold, gives false.
bool hostObject(VkObjectType type, uint64_t boxed, uint64_t* host);
bool hostObject(VkDebugReportObjectTypeEXT type, uint64_t boxed, uint64_t* host);

}  // namespace zandle_vk::vkdebug
