// Hand-written cases of command-buffer flushes and strided multi-draws.

#include "stream-servers/vulkan/VkDecoderCases.h"

namespace zandle_vk {

// Like the three cases after it, this one keeps no logic here: the frame goes by reference to the
// matching _common function, and the outcome that function gives is returned unchanged.
VkCommandOutcome decode_vkQueueFlushCommandsBRONTEL(VkCommandFrame& f) {
    return decode_vkQueueFlushCommandsBRONTEL_common(f);
}

VkCommandOutcome decode_vkQueueFlushCommandsFromAuxMemoryBRONTEL(VkCommandFrame& f) {
    return decode_vkQueueFlushCommandsFromAuxMemoryBRONTEL_common(f);
}

VkCommandOutcome decode_vkCmdDrawMultiEXT(VkCommandFrame& f) {
    return decode_vkCmdDrawMultiEXT_common(f);
}

VkCommandOutcome decode_vkCmdDrawMultiIndexedEXT(VkCommandFrame& f) {
    return decode_vkCmdDrawMultiIndexedEXT_common(f);
}

}  // namespace zandle_vk
