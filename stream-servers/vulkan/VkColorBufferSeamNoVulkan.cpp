// The body of the Vulkan seam's data-buffer storage while no Vulkan emulation keeps data buffers:
// set-ups, reads and updates fail and tear-downs do nothing. (Colour buffers are in
// VkColorBuffer*.cpp.)

#include "base/Log.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

bool setupVkBuffer(uint32_t, bool, uint32_t, bool*, VkDeviceSize*, uint32_t*) { return false; }

void teardownVkBuffer(uint32_t) {}

bool readBufferToBytes(uint32_t, uint64_t, uint64_t, void*) {
    ERR("VkEmulation not available.");
    return false;
}

bool updateBufferFromBytes(uint32_t, uint64_t, uint64_t, const void*) {
    ERR("VkEmulation not available.");
    return false;
}
