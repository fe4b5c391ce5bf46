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
