// Hand-written cases of mapped-memory flushes and invalidations.

#include "stream-servers/vulkan/VkDecoderCases.h"

namespace zandle_vk {

VkCommandOutcome decode_vkFlushMappedMemoryRanges(VkCommandFrame& f) {
    return decode_vkFlushMappedMemoryRanges_common(f);
}

VkCommandOutcome decode_vkInvalidateMappedMemoryRanges(VkCommandFrame& f) {
    return decode_vkInvalidateMappedMemoryRanges_common(f);
}

}  // namespace zandle_vk
