/*
 * Builds a swapchain and one set of reusable Vulkan objects for an X window, then pushes frames
 * through them one at a time. A caller maps a window, constructs the presenter, checks ok() and
 * then calls present() per frame. Inside present(), mAcquired makes the blit wait for the acquired
 * image and mBlitted makes the presentation wait for the blit. The closing fence wait lets the
 * next frame reuse the same command buffer. Queue calls are made under the emulation's queue lock,
 * and the emulation must outlive the presenter.
 */
#pragma once

// What the Vulkan presentation benchmarks share: a mapped X window and the direct form of a post,
// a lent colour buffer's barriers, the swapchain image's barriers, a blit and a present recorded
// by hand in one command buffer with one fence wait per frame. Include it last: Xlib's macros
// clash with names of the other headers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include <X11/Xlib.h>

namespace nimbrel::bench {

// XSync waits until the server has processed the create and map requests, so the window exists
// there before a surface is made from it. Passing False keeps queued events. The caller owns the
// window, and the presenter does not destroy it.
inline Window mappedWindow(::Display* x, uint32_t width, uint32_t height) {
    const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, width, height, 0, 0, 0);
    XMapWindow(x, w);
    XSync(x, False);
    return w;
}

class DirectBlitPresent {
public:
    DirectBlitPresent(VkEmulation& e, Window window, uint32_t width, uint32_t height)
        : mE(e), mVkTable(makeDisplayDispatch(e)), mWidth(width), mHeight(height) {
        const zandle_vk::VulkanDispatch& vk = *mVkTable;
        mSurface = DisplaySurfaceVk::create(e.instanceDispatch, e.instance, window);
        if (!mSurface) return;
        // An empty result leaves mSwapChain null, so ok() returns false and the later handles stay
        // null.
        auto ci = SwapChainStateVk::createSwapChainCi(&vk, mSurface->getSurface(),
                                                      e.physicalDevice, width, height,
                                                      {e.queueFamilyIndex});
        if (!ci) return;
        mSwapChain =
            SwapChainStateVk::createSwapChainVk(&vk, e.device, ci->toVkSwapchainCreateInfoKHR());
        // The reset flag is what permits present() to reset its single command buffer on its own
        // instead of resetting the whole pool.
        const VkCommandPoolCreateInfo poolInfo = {
            VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
            VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, e.queueFamilyIndex};
        vk.vkCreateCommandPool(e.device, &poolInfo, nullptr, &mPool);
        const VkCommandBufferAllocateInfo cbInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                    nullptr, mPool,
                                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        vk.vkAllocateCommandBuffers(e.device, &cbInfo, &mCb);
        // The fence starts unsignalled because the first present() submits with it straight away;
        // each later frame finds it reset by the frame before.
        const VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        vk.vkCreateFence(e.device, &fenceInfo, nullptr, &mFence);
        const VkSemaphoreCreateInfo semInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr,
                                               0};
        vk.vkCreateSemaphore(e.device, &semInfo, nullptr, &mAcquired);
        vk.vkCreateSemaphore(e.device, &semInfo, nullptr, &mBlitted);
    }
    DirectBlitPresent(const DirectBlitPresent&) = delete;
    // Must be true before present() is called, since that dereferences mSwapChain unchecked.
    bool ok() const { return mSwapChain != nullptr; }
    DirectBlitPresent& operator=(const DirectBlitPresent&) = delete;
    ~DirectBlitPresent() {
        const zandle_vk::VulkanDispatch& vk = *mVkTable;
        {
            // The fence wait in present() covers the blit but not the presentation that waits on
            // mBlitted, so the queue is drained before the semaphores go. The lock is needed
            // because Vulkan requires access to a queue to be externally synchronised.
            std::lock_guard<tavoro::base::Lock> hold(*mE.queueLock);
            vk.vkQueueWaitIdle(mE.queue);
        }
        vk.vkDestroySemaphore(mE.device, mAcquired, nullptr);
        vk.vkDestroySemaphore(mE.device, mBlitted, nullptr);
        vk.vkDestroyFence(mE.device, mFence, nullptr);
        // Destroying the pool also frees mCb, so the command buffer needs no call of its own.
        vk.vkDestroyCommandPool(mE.device, mPool, nullptr);
        // Vulkan requires a swapchain to be destroyed before the surface it was made for.
        mSwapChain.reset();
        mSurface.reset();
    }

    // Blits the lent image onto the next swapchain image, presents it and waits for the blit.
    void present(const BorrowedImageInfoVk& image) {
        const zandle_vk::VulkanDispatch& vk = *mVkTable;
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        std::vector<VkImageMemoryBarrier> preTransfer, preTransition, postTransition, postTransfer;
        // The first two lists are recorded before the blit and the last two after it. Both layout
        // arguments match the source layout named in vkCmdBlitImage.
        addBorrowedImageBarriers(image, mE.queueFamilyIndex, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                                 &preTransfer, &preTransition, &postTransition, &postTransfer);
        uint32_t index = 0;
        // Blocks until an image index is available. The image itself may be written only once
        // mAcquired has signalled, which the submit below waits for.
        vk.vkAcquireNextImageKHR(mE.device, mSwapChain->getSwapChain(), UINT64_MAX, mAcquired,
                                 VK_NULL_HANDLE, &index);
        const VkImage target = mSwapChain->getVkImages()[index];
        vk.vkResetCommandBuffer(mCb, 0);
        const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                                nullptr,
                                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                                                nullptr};
        vk.vkBeginCommandBuffer(mCb, &begin);
        std::vector<VkImageMemoryBarrier> before = preTransfer;
        before.insert(before.end(), preTransition.begin(), preTransition.end());
        // UNDEFINED as the old layout discards the previous contents, so the same barrier serves
        // an image on its first use and one that was presented before.
        VkImageMemoryBarrier toDst = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                      nullptr,
                                      VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_IMAGE_LAYOUT_UNDEFINED,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_QUEUE_FAMILY_IGNORED,
                                      VK_QUEUE_FAMILY_IGNORED,
                                      target,
                                      range};
        before.push_back(toDst);
        vk.vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                                uint32_t(before.size()), before.data());
        // Zeroing puts both first offsets at the origin. For 1280 x 720, source and destination
        // both span (0,0,0) to (1280,720,1), so nothing is scaled; the depth of 1 is required for
        // a 2D image.
        VkImageBlit region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.srcOffsets[1] = {int32_t(mWidth), int32_t(mHeight), 1};
        region.dstSubresource = region.srcSubresource;
        region.dstOffsets[1] = region.srcOffsets[1];
        vk.vkCmdBlitImage(mCb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
        std::vector<VkImageMemoryBarrier> after = postTransition;
        after.insert(after.end(), postTransfer.begin(), postTransfer.end());
        // The copy keeps the transfer-write source access, the image and the range; the old layout
        // must equal the one the blit used.
        VkImageMemoryBarrier toPresent = toDst;
        toPresent.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        toPresent.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        toPresent.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        after.push_back(toPresent);
        vk.vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                                uint32_t(after.size()), after.data());
        vk.vkEndCommandBuffer(mCb);
        // This must match the source stage of the first barrier. The layout change is then ordered
        // after the acquire; with a different stage it could start before the image was released.
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &mAcquired,
                                     &waitStage, 1, &mCb, 1, &mBlitted};
        const VkSwapchainKHR sc = mSwapChain->getSwapChain();
        const VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1,
                                          &mBlitted, 1, &sc, &index, nullptr};
        {
            // One hold covers both calls, so no other holder of the lock can get in between. The
            // submit comes first because the presentation waits on the semaphore it signals.
            std::lock_guard<tavoro::base::Lock> hold(*mE.queueLock);
            vk.vkQueueSubmit(mE.queue, 1, &submit, mFence);
            vk.vkQueuePresentKHR(mE.queue, &present);
        }
        // Waits outside the lock, leaving the queue usable by others. Afterwards mCb has finished
        // executing and mAcquired has been consumed, so both can be used again.
        vk.vkWaitForFences(mE.device, 1, &mFence, VK_TRUE, UINT64_MAX);
        vk.vkResetFences(mE.device, 1, &mFence);
    }

private:
    VkEmulation& mE;
    std::unique_ptr<zandle_vk::VulkanDispatch> mVkTable;
    const uint32_t mWidth, mHeight;
    std::unique_ptr<DisplaySurfaceVk> mSurface;
    std::unique_ptr<SwapChainStateVk> mSwapChain;
    // Null defaults let the destructor run after an early return in the constructor, since
    // Vulkan's destroy calls ignore null handles.
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCb = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;
    VkSemaphore mAcquired = VK_NULL_HANDLE, mBlitted = VK_NULL_HANDLE;
};

}  // namespace nimbrel::bench
