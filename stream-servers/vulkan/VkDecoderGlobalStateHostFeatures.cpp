// What renderControl advertises of the host's Vulkan: read from the emulation alone.

#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

// Fills the answer in stages. Without an emulation record, its loader table or a live emulation,
// the struct goes back early with its other fields as they were constructed, so those fields tell
// something only when supportsVulkan is true.
VkDecoderGlobalState::HostFeatureSupport VkDecoderGlobalState::getHostFeatureSupport() {
    HostFeatureSupport support;
    VkEmulation* emulation = getGlobalVkEmulationRecord();
    if (!emulation || !emulation->loaderDispatch) return support;
    support.supportsVulkan = emulation->live.load();
    if (!support.supportsVulkan) return support;
    const VkPhysicalDeviceProperties& properties =
        emulation->deviceInfo.physicalDeviceProperties;
    // Packed versions compare as plain integers, with the major number above the minor and the
    // patch lowest: 1.3.0 passes, 1.0.200 does not.
    support.supportsVulkan1_1 = properties.apiVersion >= VK_API_VERSION_1_1;
    support.supportsExternalMemory = emulation->deviceInfo.supportsExternalMemory;
    // The command-buffer sub-decoder runs the streams deferred commands flush.
    support.useDeferredCommands = emulation->useDeferredCommands;
    support.createResourceWithRequirements = emulation->createResourceWithRequirements;
    support.apiVersion = properties.apiVersion;
    support.driverVersion = properties.driverVersion;
    support.deviceID = properties.deviceID;
    support.vendorID = properties.vendorID;
    return support;
}
