#include <mutex>

#include "gl-host-common/HostGpuVulkanQuery.h"

namespace {

std::mutex sVulkanQueryLock;
HostGpuVulkanQuery sVulkanQuery;

}  // namespace

std::optional<HostGpuVulkanInfo> defaultHostGpuVulkanQuery() {
    // No Vulkan loader is reachable from here yet.
    return std::nullopt;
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
