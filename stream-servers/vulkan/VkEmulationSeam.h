#pragma once

// What the frame buffer, its initialisation and the sync thread use of the Vulkan emulation: the
// one place those callers meet it. Until the Vulkan emulation is built its body says "no Vulkan":
// fence waits on unknown objects answer VK_SUCCESS at once and callbacks on unknown images are
// refused, so every caller takes its no-Vulkan road. Tests link a recording double instead.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>

#include "stream-servers/BorrowedImage.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"

// The Vulkan decoder's process-wide state.
class VkDecoderGlobalState {
public:
    // Created on first use.
    static VkDecoderGlobalState* get();

    // Waits for the guest fence (its boxed handle) up to the timeout; VK_SUCCESS at once for a
    // fence the decoder does not know.
    VkResult waitForFence(uint64_t boxedFence, uint64_t timeoutNs);

    // Attaches the callback to the next queue-signal-release-image completion of the guest
    // image (its boxed handle). 0 or 2: the callback is kept and runs later; 3: the image is not
    // known and the callback is not kept.
    static constexpr int kQsriAttached = 0;
    static constexpr int kQsriUnknownImage = 3;
    int registerQsriCallback(uint64_t boxedImage, std::function<void()> callback);

private:
    VkDecoderGlobalState() = default;
};

// The Vulkan display of one display surface: shows borrowed images in the surface's swapchain.
// Without the Vulkan emulation nothing is ever shown; tests derive recording doubles from it.
class DisplayVk : public nimbrel::Display {
public:
    ~DisplayVk() override = default;

    // `success` false when nothing was shown (the swapchain has to be re-created first); the
    // completion is ready once the display is done with the image.
    virtual PostResult post(const nimbrel::BorrowedImageInfo* /*image*/) {
        return {false, nimbrel::getCompletedFuture()};
    }

protected:
    void onSurfaceBound(nimbrel::DisplaySurface*) override {}
    void onSurfaceUpdated(nimbrel::DisplaySurface*) override {}
    void onSurfaceUnbound() override {}
};
