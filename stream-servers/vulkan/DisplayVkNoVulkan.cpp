// The Vulkan display's body while no Vulkan emulation exists: nothing is ever shown. Kept apart
// from the rest of the seam's body so that a double of either part can stand in alone.

#include "stream-servers/Compositor.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

DisplayVk::~DisplayVk() = default;

nimbrel::Display::PostResult DisplayVk::post(const nimbrel::BorrowedImageInfo*) {
    return {false, nimbrel::getCompletedFuture()};
}
