// The Vulkan emulation's creation, features, display hooks and teardown.

#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanLoader.h"

zandle_vk::VulkanDispatch* vkDispatch(bool forTesting) { return cindra::vkDispatch(forTesting); }

VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch*, cindra::GfxApiLogger*,
                                     tavoro::base::MetricsLogger*) {
    return nullptr;
}

void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures>) {}

void teardownGlobalVkEmulation() {}

std::unique_ptr<DisplayVk> createDisplayVk(VkEmulation&) { return nullptr; }

std::unique_ptr<nimbrel::DisplaySurface> createDisplaySurfaceVk(uint64_t, uint32_t, uint32_t) {
    return nullptr;
}

