/*
 * Names the extensions behind each optional capability and tests an offered list against them.
 * Each predicate passes one of the name lists to extensionsSupported, which looks up every
 * required name through offers(). The lists are function-local statics returned by reference, so
 * they stay valid after the call.
 */
#include "stream-servers/vulkan/VkRequiredExtensions.h"

#include <algorithm>
#include <cstring>

namespace cindra {

const ExtensionNameList& kExternalMemoryInstanceExtensions() {
    // The list is built on the first call, which C++11 makes thread-safe, so it is complete even
    // for a caller that runs during static initialisation.
    static const ExtensionNameList names = {"VK_KHR_external_memory_capabilities",
                                            "VK_KHR_get_physical_device_properties2"};
    return names;
}

const ExtensionNameList& kExternalSemaphoreInstanceExtensions() {
    static const ExtensionNameList names = {"VK_KHR_external_semaphore_capabilities"};
    return names;
}

// This host shares memory through opaque file descriptors.
const ExtensionNameList& kExternalMemoryDeviceExtensions() {
    static const ExtensionNameList names = {"VK_KHR_dedicated_allocation",
                                            "VK_KHR_get_memory_requirements2",
                                            "VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
    return names;
}

const ExtensionNameList& kDriverPropertiesExtensions() {
    static const ExtensionNameList names = {"VK_KHR_driver_properties"};
    return names;
}

const ExtensionNameList& kNvDiagnosticCheckpointsExtensions() {
    static const ExtensionNameList names = {"VK_NV_device_diagnostic_checkpoints"};
    return names;
}

const ExtensionNameList& kAmdBufferMarkerExtensions() {
    static const ExtensionNameList names = {"VK_AMD_buffer_marker"};
    return names;
}

namespace {

bool offers(const std::vector<VkExtensionProperties>& extensions, const std::string& name) {
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& e) {
        // The bound keeps the comparison inside the fixed-size extensionName array. The terminator
        // is compared too, so VK_KHR_external_memory does not match VK_KHR_external_memory_fd. The
        // size check refuses a longer name that agrees only over the array's length.
        return strncmp(e.extensionName, name.c_str(), VK_MAX_EXTENSION_NAME_SIZE) == 0 &&
               name.size() < VK_MAX_EXTENSION_NAME_SIZE;
    });
}

}  // namespace

bool extensionsSupported(const std::vector<VkExtensionProperties>& extensions,
                         const ExtensionNameList& required) {
    // This test comes first so that an empty requirement holds even against an empty offer.
    if (required.empty()) return true;
    if (extensions.empty()) return false;
    return std::all_of(required.begin(), required.end(),
                       [&](const std::string& name) { return offers(extensions, name); });
}

bool hasExternalMemoryCapabilitiesExtensions(const std::vector<VkExtensionProperties>& extensions) {
    return extensionsSupported(extensions, kExternalMemoryInstanceExtensions());
}

bool hasExternalSemaphoreCapabilitiesExtensions(
    const std::vector<VkExtensionProperties>& extensions) {
    return extensionsSupported(extensions, kExternalSemaphoreInstanceExtensions());
}

bool hasExternalMemoryDeviceExtensions(const std::vector<VkExtensionProperties>& extensions) {
    return extensionsSupported(extensions, kExternalMemoryDeviceExtensions());
}

bool hasDriverPropertiesSupport(const std::vector<VkExtensionProperties>& extensions,
                                const VkPhysicalDeviceProperties& properties) {
    // Vulkan 1.2 took driver properties into core, so either condition is enough. Packed versions
    // compare by major, minor, then patch: 1.1.999 is below 1.2.0.
    return extensionsSupported(extensions, kDriverPropertiesExtensions()) ||
           properties.apiVersion >= VK_API_VERSION_1_2;
}

}  // namespace cindra
