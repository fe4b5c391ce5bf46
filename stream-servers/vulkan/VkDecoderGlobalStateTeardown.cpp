// What an instance's tear-down destroys on each of its devices before the
// device itself. Each object family's handlers file gives the step that
// destroys its records of one device.

#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"

namespace zandle_vk::decoder_state {

void teardownDeviceObjectsLocked(VkDevice device, VulkanDispatch* vk) {
    if (!vk) return;
    if (vk->vkDeviceWaitIdle) vk->vkDeviceWaitIdle(device);
    // The families' steps, in the order above.
    teardownDeviceChildrenLocked(device, vk);
    teardownQueryPoolsLocked(device, vk);
    teardownSemaphoresLocked(device, vk);
    teardownSamplersLocked(device, vk);
    teardownBuffersLocked(device, vk);
    teardownImageViewsLocked(device, vk);
    teardownImagesLocked(device, vk);
    teardownDeviceMemoryLocked(device, vk);
    teardownCommandBuffersLocked(device, vk);
    teardownCommandPoolsLocked(device, vk);
    teardownDescriptorPoolsLocked(device, vk);
    teardownDescriptorSetLayoutsLocked(device, vk);
    teardownShaderModulesLocked(device, vk);
    teardownPipelinesLocked(device, vk);
    teardownPipelineLayoutsLocked(device, vk);
    teardownPipelineCachesLocked(device, vk);
    teardownFramebuffersLocked(device, vk);
    teardownRenderPassesLocked(device, vk);
}

}  // namespace zandle_vk::decoder_state
