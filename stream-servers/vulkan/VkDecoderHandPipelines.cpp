// Hand-written cases of pipeline-layout commands.

#include "stream-servers/vulkan/VkDecoderCases.h"

namespace zandle_vk {

VkCommandOutcome decode_vkCreatePipelineLayout(VkCommandFrame& f) {
    return decode_vkCreatePipelineLayout_common(f);
}

VkCommandOutcome decode_vkDestroyPipelineLayout(VkCommandFrame& f) {
    return decode_vkDestroyPipelineLayout_common(f);
}

}  // namespace zandle_vk
