#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the host GPU information takes from the host's Vulkan loader: the physical devices'
// identities and versions. The query is installed from outside (the Vulkan emulation's loader
// answers it); without one the loader counts as absent.

struct HostGpuVulkanDevice {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    std::string name;        // the device name
    uint32_t driverVersion = 0;  // in the driver's own encoding
    uint32_t apiVersion = 0;
    uint32_t driverId = 0;   // the driver's identifier (0 when the driver does not report one)
};

struct HostGpuVulkanInfo {
    uint32_t instanceVersion = 0;  // the loader's instance version (1.0 when it cannot tell)
    std::vector<HostGpuVulkanDevice> devices;
};

// Empty: no loader (or it failed); the probe then goes on without Vulkan.
using HostGpuVulkanQuery = std::function<std::optional<HostGpuVulkanInfo>()>;

// The query used when none is installed: the host's loader, or empty without one.
std::optional<HostGpuVulkanInfo> defaultHostGpuVulkanQuery();

// The query the process-wide probe uses; install it before the first reader of the host GPU
// information. An empty function restores the default, which answers "no loader".
void setHostGpuVulkanQuery(HostGpuVulkanQuery query);
HostGpuVulkanQuery hostGpuVulkanQuery();
