#include <cstring>
#include <mutex>

#include "gl-host-common/HostGpuVulkanQuery.h"
#include "stream-servers/vulkan/VkGpuSelection.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace {

std::mutex sVulkanQueryLock;
HostGpuVulkanQuery sVulkanQuery;

}  // namespace

std::optional<HostGpuVulkanInfo> defaultHostGpuVulkanQuery() {
    const zandle_vk::VulkanDispatch* loader = cindra::vkDispatch(false);
    if (!loader || !loader->vkGetInstanceProcAddr) return std::nullopt;

    HostGpuVulkanInfo info;
    info.instanceVersion = VK_API_VERSION_1_0;  // a 1.0 loader has no version query
    auto enumerateVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        loader->vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    uint32_t version = 0;
    if (enumerateVersion && enumerateVersion(&version) == VK_SUCCESS) {
        info.instanceVersion = version;
    }

    // The GPU selection's own short-lived instance lists the devices; it logs why when it
    // cannot, and the list is then empty.
    cindra::VkGpuSelection selection;
    for (const cindra::DeviceSupportInfo& device : selection.getRenderingDevices()) {
        const VkPhysicalDeviceProperties& p = device.physicalDeviceProperties;
        HostGpuVulkanDevice entry;
        entry.vendorId = p.vendorID;
        entry.deviceId = p.deviceID;
        entry.name.assign(p.deviceName, strnlen(p.deviceName, sizeof(p.deviceName)));
        entry.driverVersion = p.driverVersion;
        entry.apiVersion = p.apiVersion;
        info.devices.push_back(std::move(entry));
    }
    return info;
}

void setHostGpuVulkanQuery(HostGpuVulkanQuery query) {
    std::lock_guard<std::mutex> lock(sVulkanQueryLock);
    sVulkanQuery = std::move(query);
}

HostGpuVulkanQuery hostGpuVulkanQuery() {
    std::lock_guard<std::mutex> lock(sVulkanQueryLock);
    if (sVulkanQuery) return sVulkanQuery;
    return defaultHostGpuVulkanQuery;
}
