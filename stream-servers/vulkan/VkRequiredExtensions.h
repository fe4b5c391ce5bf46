#pragma once

// The Vulkan extensions the renderer needs for each optional capability, and tests of an
// instance's or device's extension list against them.

#include <vulkan/vulkan_core.h>

#include <string>
#include <vector>

namespace cindra {

using ExtensionNameList = std::vector<std::string>;

const ExtensionNameList& kExternalMemoryInstanceExtensions();
const ExtensionNameList& kExternalSemaphoreInstanceExtensions();
const ExtensionNameList& kExternalMemoryDeviceExtensions();
const ExtensionNameList& kDriverPropertiesExtensions();
const ExtensionNameList& kNvDiagnosticCheckpointsExtensions();
const ExtensionNameList& kAmdBufferMarkerExtensions();

// True when `required` is empty, or `extensions` is non-empty and holds every required name
// (exact, case-sensitive).
bool extensionsSupported(const std::vector<VkExtensionProperties>& extensions,
                         const ExtensionNameList& required);
bool hasExternalMemoryCapabilitiesExtensions(const std::vector<VkExtensionProperties>& extensions);
bool hasExternalSemaphoreCapabilitiesExtensions(
    const std::vector<VkExtensionProperties>& extensions);
bool hasExternalMemoryDeviceExtensions(const std::vector<VkExtensionProperties>& extensions);
// Every driver-properties extension is offered, or the device reports API 1.2 or later.
bool hasDriverPropertiesSupport(const std::vector<VkExtensionProperties>& extensions,
                                const VkPhysicalDeviceProperties& properties);

}  // namespace cindra
