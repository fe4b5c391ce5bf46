// The body of the Vulkan seam while no Vulkan emulation exists.

#include "stream-servers/vulkan/VkEmulationSeam.h"

VkDecoderGlobalState* VkDecoderGlobalState::get() {
    static VkDecoderGlobalState* const sState = new VkDecoderGlobalState();
    return sState;
}

VkResult VkDecoderGlobalState::waitForFence(uint64_t, uint64_t) { return VK_SUCCESS; }

int VkDecoderGlobalState::registerQsriCallback(uint64_t, std::function<void()>) {
    return kQsriUnknownImage;
}

void VkDecoderGlobalState::save(tavoro::base::Stream*) {}

bool VkDecoderGlobalState::load(tavoro::base::Stream*, cindra::ApiStreamLogger&,
                                cindra::HealthMonitor<std::chrono::steady_clock>*) {
    return true;
}

zandle_vk::VulkanDispatch* vkDispatch(bool) { return nullptr; }

VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch*, cindra::GfxApiLogger*,
                                     tavoro::base::MetricsLogger*) {
    return nullptr;
}

VkEmulation* getGlobalVkEmulation() { return nullptr; }

void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures>) {}

void teardownGlobalVkEmulation() {}

std::unique_ptr<DisplayVk> createDisplayVk(VkEmulation&) { return nullptr; }

void teardownVkColorBuffer(uint32_t) {}

std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(uint32_t, bool) {
    return nullptr;
}

std::unique_ptr<nimbrel::DisplaySurface> createDisplaySurfaceVk(uint64_t, uint32_t, uint32_t) {
    return nullptr;
}

std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(uint32_t) {
    return nullptr;
}
