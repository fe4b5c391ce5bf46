#pragma once

// The emulation's one-shot transfer commands: its own command buffer begun, ended, submitted
// alone and waited for (5 s), and the barrier that makes the staging buffer's copied bytes
// visible to the host. Called under the emulation lock; a failing call ends the process through
// the Vulkan result check, as every emulation call does.

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VkEmulation.h"

namespace cindra {

void beginStagingCommands(VkEmulation& e, const char* operation);
void submitStagingCommandsAndWait(VkEmulation& e, const char* operation);
// After a copy into the staging buffer: its first `size` bytes, then the host's read.
void recordStagingToHostBarrier(const VkEmulation& e, VkDeviceSize size);

}  // namespace cindra
