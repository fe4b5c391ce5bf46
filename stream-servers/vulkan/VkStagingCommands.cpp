/*
 * Runs one batch of transfer commands at a time on the emulation's own command buffer. A caller
 * begins the batch, records its copies, adds the host barrier if it will read the staging buffer,
 * then submits and waits. The command buffer and the fence are reused, so a batch must be finished
 * before the next begins.
 */
#include "stream-servers/vulkan/VkStagingCommands.h"

#include <mutex>

#include "stream-servers/vulkan/VkCheckCallbacks.h"

namespace cindra {
namespace {

// When this runs out, vkWaitForFences returns VK_TIMEOUT, and that is the value checkVkResult
// receives.
constexpr uint64_t kFenceTimeoutNs = 5000000000ull;

}  // namespace

void beginStagingCommands(VkEmulation& e, const char* operation) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Each recording is submitted once and then recorded anew.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    checkVkResult(e.deviceDispatch->vkBeginCommandBuffer(e.commandBuffer, &begin), __FILE__,
                  operation, __LINE__);
}

void submitStagingCommandsAndWait(VkEmulation& e, const char* operation) {
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    checkVkResult(vk->vkEndCommandBuffer(e.commandBuffer), __FILE__, operation, __LINE__);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &e.commandBuffer;
    {
        // Vulkan requires submissions to a queue to be serialised by the caller. The lock is
        // released before the wait, so other users of the queue are not held up for as long as the
        // fence takes.
        std::lock_guard<tavoro::base::Lock> queueGuard(*e.queueLock);
        checkVkResult(vk->vkQueueSubmit(e.queue, 1, &submit, e.commandBufferFence), __FILE__,
                      operation, __LINE__);
    }
    checkVkResult(vk->vkWaitForFences(e.device, 1, &e.commandBufferFence, VK_TRUE,
                                      kFenceTimeoutNs),
                  __FILE__, operation, __LINE__);
    // The next submit needs an unsignalled fence, and a fence may be reset only once its
    // submission has finished.
    checkVkResult(vk->vkResetFences(e.device, 1, &e.commandBufferFence), __FILE__, operation,
                  __LINE__);
}

void recordStagingToHostBarrier(const VkEmulation& e, VkDeviceSize size) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Waiting on the fence does not by itself make device writes visible to host reads; this
    // dependency does.
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    // Ignoring both families means that no queue ownership is transferred.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = e.stagingBuffer;
    barrier.offset = 0;
    barrier.size = size;
    e.deviceDispatch->vkCmdPipelineBarrier(e.commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                                           &barrier, 0, nullptr);
}

}  // namespace cindra
