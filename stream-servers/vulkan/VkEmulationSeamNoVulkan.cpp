// The body of the Vulkan seam's decoder state while none exists.

#include <atomic>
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

// Fence waits and status without the decoder state's records; the decoder state's own bodies
// (VkDecoderGlobalStateSync.cpp) take their place wherever its handlers are linked.
[[gnu::weak]] VkResult VkDecoderGlobalState::waitForFence(uint64_t, uint64_t) {
    return VK_SUCCESS;
}

[[gnu::weak]] VkResult VkDecoderGlobalState::getFenceStatus(uint64_t) { return VK_SUCCESS; }

namespace {
std::atomic<QsriRegistrationFunction> gQsriRegistration{nullptr};
}  // namespace

void setQsriRegistrationFunction(QsriRegistrationFunction function) {
    gQsriRegistration.store(function, std::memory_order_release);
}

int VkDecoderGlobalState::registerQsriCallback(uint64_t boxedImage,
                                               std::function<void()> callback) {
    if (QsriRegistrationFunction f = gQsriRegistration.load(std::memory_order_acquire)) {
        return f(boxedImage, &callback);
    }
    return kQsriUnknownImage;
}

// Nothing to save or load without the decoder; its snapshot (VkDecoderSnapshot.cpp) takes
// their place wherever it is linked.
[[gnu::weak]] void VkDecoderGlobalState::save(tavoro::base::Stream*) {}

[[gnu::weak]] bool VkDecoderGlobalState::load(tavoro::base::Stream*, cindra::ApiStreamLogger&,
                                cindra::HealthMonitor<std::chrono::steady_clock>*) {
    return true;
}

void VkDecoderGlobalState::lock() { zandle_vk::decoderStateLock().lock(); }

void VkDecoderGlobalState::unlock() { zandle_vk::decoderStateLock().unlock(); }

// (The structure transforms' hooks are in VkDecoderGlobalStateTransforms.cpp, the host feature
// record in VkDecoderGlobalStateHostFeatures.cpp.)

// (DeviceLostHandler is with the device-lost report, in VkDeviceLost.cpp.)

// (The colour buffers' tear-down and borrows are in VkBorrowedImages.cpp.)
