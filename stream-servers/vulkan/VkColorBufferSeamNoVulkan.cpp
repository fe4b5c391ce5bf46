// The body of the Vulkan seam's colour-buffer storage while no Vulkan emulation exists: nothing
// is kept in Vulkan, so set-ups, reads and updates fail. A separate object from the decoder
// state's body, so that a test may replace either alone.

#include "base/Log.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

bool setupVkColorBuffer(uint32_t, bool, uint32_t, bool*, VkDeviceSize*, uint32_t*, void**) {
    return false;
}

bool readColorBufferToBytes(uint32_t, int32_t, int32_t, uint32_t, uint32_t, void*, uint64_t) {
    ERR("VkEmulation not available.");
    return false;
}

bool updateColorBufferFromBytes(uint32_t, int32_t, int32_t, uint32_t, uint32_t, const void*,
                                uint64_t) {
    ERR("VkEmulation not available.");
    return false;
}

bool subUpdateVkYuv(uint32_t, uint32_t, uint32_t, const void*, uint64_t, int32_t) {
    ERR("VkEmulation not available.");
    return false;
}
