// Hand-written cases of the window-system commands that wait on the host: the two acquires and
// the wait for a present. The guest's timeout may be endless; the host call is made in the
// decoder's wait slices, and between slices the case stops when the render thread is asked to
// end, so that no guest can hold its thread (and the renderer's teardown) in the driver for good.

#include <cstring>

#include "base/Stream.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"

namespace zandle_vk {

namespace {

// An acquire that gave an image signals its semaphore.
bool acquired(VkResult result) { return result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR; }

// Writes the reply in wire order: the index first when there is one, then the result. An acquire
// therefore sends two 32-bit values, and the present wait, which passes null, sends the result
// alone. The host-call path and the refusal path both end here, so the guest reads the same layout
// either way.
VkCommandOutcome reply(VkCommandFrame& f, const uint32_t* index, VkResult result) {
    VkCommandOutcome outcome;
    {
        // The block ends the Reply before the pool is cleared; outcome is declared outside it so
        // that what commit returned outlives the writer.
        vkdec::Reply out(f);
        if (index) out.value(*index);
        out.value(result);
        outcome = out.commit();
    }
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

}  // namespace

VkCommandOutcome decode_vkAcquireNextImageKHR(VkCommandFrame& f) {
    static constexpr const char* kName = "vkAcquireNextImageKHR";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    VkDevice device = in.value<VkDevice>();
    // Both forms of the device are kept: the dispatch lookup and the log take the guest's handle,
    // the driver call takes the unboxed one.
    VkDevice deviceHost = unbox_VkDevice(device);
    VkSwapchainKHR swapchain = unbox_required_VkSwapchainKHR(in.value<VkSwapchainKHR>());
    const uint64_t timeout = in.value<uint64_t>();
    VkSemaphore semaphore = unbox_VkSemaphore(in.value<VkSemaphore>());
    VkFence fence = unbox_VkFence(in.value<VkFence>());
    uint32_t* index = in.copy<uint32_t>(1);
    in.finish();
    // A packet that did not decode leaves here, before the log, the driver call or any use of
    // *index; the code below relies on this and does not test index for null.
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(swapchain),
                                   vkdec::logValue(timeout), vkdec::logValue(semaphore),
                                   vkdec::logValue(fence), vkdec::logValue(index)};
        vkdec::logCall(f, kName, values, 6);
    }
    // The table is looked up only for a non-null device in a packet with nothing unresolved.
    // Otherwise vk stays null and goes as such to hostCallRefusal; the lambda that dereferences it
    // runs only on Refusal::None.
    VulkanDispatch* vk = !in.unresolved() && device ? dispatch_VkDevice(device) : nullptr;
    const vkdec::Refusal refusal =
        vkdec::hostCallRefusal(in, vk, &VulkanDispatch::vkAcquireNextImageKHR);
    VkResult result;
    if (refusal == vkdec::Refusal::None) {
        // Only the timeout differs from slice to slice. An acquire that times out leaves its
        // semaphore and fence unaffected, so the same two can be handed to the next call.
        result = vkdec::waitInSlices(f, timeout, [&](uint64_t slice) {
            return vk->vkAcquireNextImageKHR(deviceHost, swapchain, slice, semaphore, fence,
                                             index);
        });
        // VK_TIMEOUT, VK_NOT_READY and errors such as VK_ERROR_OUT_OF_DATE_KHR signal nothing, so
        // the state is not told of them.
        if (acquired(result) && f.globalState) f.globalState->onSemaphoreSignaled(semaphore);
        vkdec::checkResult(f, result, OP_vkAcquireNextImageKHR);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        // A refused acquire still answers in full, with index 0 beside the refusal's result.
        result = vkdec::refusalResult(refusal);
        *index = 0;
    }
    return reply(f, index, result);
}

VkCommandOutcome decode_vkAcquireNextImage2KHR(VkCommandFrame& f) {
    static constexpr const char* kName = "vkAcquireNextImage2KHR";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    VkDevice device = in.value<VkDevice>();
    VkDevice deviceHost = unbox_VkDevice(device);
    auto* info = in.storage<VkAcquireNextImageInfoKHR>(1);
    if (info && !in.failed()) {
        reservedunmarshal_VkAcquireNextImageInfoKHR(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info,
                                                    in.cursor());
    }
    uint32_t* index = in.copy<uint32_t>(1);
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    // Runs after the fault check, so it works on a structure that was read whole, and before the
    // log and the driver call, which both take info as this leaves it.
    transform_tohost_VkAcquireNextImageInfoKHR(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info),
                                   vkdec::logValue(index)};
        vkdec::logCall(f, kName, values, 3);
    }
    VulkanDispatch* vk = !in.unresolved() && device ? dispatch_VkDevice(device) : nullptr;
    const vkdec::Refusal refusal =
        vkdec::hostCallRefusal(in, vk, &VulkanDispatch::vkAcquireNextImage2KHR);
    VkResult result;
    if (refusal == vkdec::Refusal::None) {
        // Copied out first because the lambda writes each slice into info->timeout; once the wait
        // starts, the structure no longer holds the guest's value.
        const uint64_t timeout = info->timeout;
        result = vkdec::waitInSlices(f, timeout, [&](uint64_t slice) {
            info->timeout = slice;
            return vk->vkAcquireNextImage2KHR(deviceHost, info, index);
        });
        if (acquired(result) && f.globalState) f.globalState->onSemaphoreSignaled(info->semaphore);
        vkdec::checkResult(f, result, OP_vkAcquireNextImage2KHR);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
        *index = 0;
    }
    return reply(f, index, result);
}

// Same order of steps as the acquires, without an index or a semaphore: nothing is reported to the
// global state, and a refusal has only its result to set.
VkCommandOutcome decode_vkWaitForPresentKHR(VkCommandFrame& f) {
    static constexpr const char* kName = "vkWaitForPresentKHR";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    VkDevice device = in.value<VkDevice>();
    VkDevice deviceHost = unbox_VkDevice(device);
    VkSwapchainKHR swapchain = unbox_required_VkSwapchainKHR(in.value<VkSwapchainKHR>());
    const uint64_t presentId = in.value<uint64_t>();
    const uint64_t timeout = in.value<uint64_t>();
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(swapchain),
                                   vkdec::logValue(presentId), vkdec::logValue(timeout)};
        vkdec::logCall(f, kName, values, 4);
    }
    VulkanDispatch* vk = !in.unresolved() && device ? dispatch_VkDevice(device) : nullptr;
    const vkdec::Refusal refusal =
        vkdec::hostCallRefusal(in, vk, &VulkanDispatch::vkWaitForPresentKHR);
    VkResult result;
    if (refusal == vkdec::Refusal::None) {
        result = vkdec::waitInSlices(f, timeout, [&](uint64_t slice) {
            return vk->vkWaitForPresentKHR(deviceHost, swapchain, presentId, slice);
        });
        vkdec::checkResult(f, result, OP_vkWaitForPresentKHR);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
    }
    return reply(f, nullptr, result);
}

}  // namespace zandle_vk
