#pragma once

// Host GPU enumeration and ranking.

#include <vulkan/vulkan_core.h>

#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {

// What one physical device can do for the renderer.
struct DeviceSupportInfo {
    bool hasGraphicsQueueFamily = false;
    bool hasComputeQueueFamily = false;
    bool supportsExternalMemory = false;
    bool supportsIdProperties = false;
    bool supportsDriverProperties = false;
    bool hasSamplerYcbcrConversionExtension = false;
    bool supportsSamplerYcbcrConversion = false;
    bool glInteropSupported = false;
    std::vector<VkExtensionProperties> extensions;
    std::vector<uint32_t> graphicsQueueFamilyIndices;
    std::vector<uint32_t> computeQueueFamilyIndices;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties physicalDeviceProperties{};
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    VkPhysicalDeviceIDProperties idProperties{};
    std::string driverVendor;
    std::string driverVersion;
    PFN_vkGetImageMemoryRequirements2KHR getImageMemoryRequirements2Func = nullptr;
    PFN_vkGetBufferMemoryRequirements2KHR getBufferMemoryRequirements2Func = nullptr;
    bool supportsNvidiaDiagnosticCheckpoints = false;
    bool supportsAmdBufferMarker = false;
    bool supportsMemoryBudget = false;
    // Filled by the emulation's creation: the device's memory export entry point.
    PFN_vkGetMemoryFdKHR getMemoryWin32HandleFunc = nullptr;
};

// One record per physical device of `instance`, in the driver's order. The loader table serves
// the instance extension list and the second entry-point resolver, the instance table every
// physical-device query. Empty, with an error line, when the tables lack a query this needs, a
// query fails or there is no device.
std::vector<DeviceSupportInfo> getRenderingDevices(const zandle_vk::VulkanDispatch& loader,
                                                   const zandle_vk::VulkanDispatch& instanceTable,
                                                   VkInstance instance);
// The ranking score: graphics 10000, external memory 1000, discrete or virtual 100, integrated 50.
int renderingDeviceScore(const DeviceSupportInfo& device);
// The first record with the highest score, or null when the list is empty or every score is 0.
const DeviceSupportInfo* pickBestRenderingDevice(const std::vector<DeviceSupportInfo>& devices,
                                                 bool instanceSupportsExternalMemory);
// The device name, then with ID properties " deviceUUID: <16 bytes> driverUuid: <16 bytes>",
// each byte in decimal followed by a blank.
std::string describeRenderingDevice(const DeviceSupportInfo& device);

// The text parts of a record, exposed for their tests.
std::string decodeDriverVersion(uint32_t vendorId, uint32_t driverVersion);
const char* driverIdName(VkDriverId id);
std::string pipelineStageNames(VkPipelineStageFlags stages);

// A short-lived instance of its own over which the exported GPU queries list and rank devices.
// Without a loader or an instance every list is empty (one error line), never fatal.
class VkGpuSelection {
public:
    VkGpuSelection();
    ~VkGpuSelection();
    VkGpuSelection(const VkGpuSelection&) = delete;
    VkGpuSelection& operator=(const VkGpuSelection&) = delete;

    std::vector<DeviceSupportInfo> getRenderingDevices();
    const DeviceSupportInfo* getBestRenderingDevice(const std::vector<DeviceSupportInfo>& devices);

private:
    zandle_vk::VulkanDispatch mLoader;
    zandle_vk::VulkanDispatch mInstanceTable{};
    VkInstance mInstance = VK_NULL_HANDLE;
};

}  // namespace cindra
