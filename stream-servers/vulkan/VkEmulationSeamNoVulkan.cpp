// The body of the Vulkan seam's decoder state while none exists.

#include <type_traits>

#include "stream-servers/vulkan/DecoderStateLock.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace zandle_vk {
static_assert(std::is_trivially_destructible_v<DecoderStateLock>);
constinit DecoderStateLock gDecoderStateLock;
}  // namespace zandle_vk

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

void VkDecoderGlobalState::lock() { zandle_vk::decoderStateLock().lock(); }

void VkDecoderGlobalState::unlock() { zandle_vk::decoderStateLock().unlock(); }

// Without the emulation the transforms' hooks change nothing.
#define NIMBREL_VK_NO_CHANGE_TRANSFORM_HOOKS(T)                                    \
    void VkDecoderGlobalState::transformImpl_##T##_tohost(T*, uint32_t) {}   \
    void VkDecoderGlobalState::transformImpl_##T##_fromhost(T*, uint32_t) {}
NIMBREL_VK_TRANSFORM_HOOKED_TYPES(NIMBREL_VK_NO_CHANGE_TRANSFORM_HOOKS)

void VkDecoderGlobalState::transformImpl_VkDeviceMemory_tohost(VkDeviceMemory*, uint32_t,
                                                               VkDeviceSize*, uint32_t,
                                                               VkDeviceSize*, uint32_t, uint32_t*,
                                                               uint32_t, uint32_t*, uint32_t) {}

void VkDecoderGlobalState::transformImpl_VkDeviceMemory_fromhost(VkDeviceMemory*, uint32_t,
                                                                 VkDeviceSize*, uint32_t,
                                                                 VkDeviceSize*, uint32_t,
                                                                 uint32_t*, uint32_t, uint32_t*,
                                                                 uint32_t) {}

// (DeviceLostHandler is with the device-lost report, in VkDeviceLost.cpp.)

// (The colour buffers' tear-down and borrows are in VkBorrowedImages.cpp.)
