// Colour-buffer images lent to displays and the compositor, their hand-back to the guest, and
// the tear-down of a colour buffer's Vulkan side.

#include <mutex>
#include <unordered_map>

#include "base/Log.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

constexpr uint64_t kFenceTimeoutNs = 5000000000ull;
constexpr char kAllocate[] = "allocateQueueTransferCommandBuffer_locked";
constexpr char kRelease[] = "releaseColorBufferForGuestUse";

void check(VkResult result, const char* operation, int32_t line) {
    cindra::checkVkResult(result, __FILE__, operation, line);
}

// Numbers the hand-backs; used under the VkEmulation lock only.
uint32_t sHandBackSequence = 0;

// The lives of the colour buffers lent so far, by handle; under the VkEmulation lock. A
// teardown ends the handle's entry.
std::unordered_map<uint32_t, zandle_vk::Share<ColorBufferImageLife>>& lentLives() {
    static auto* lives = new std::unordered_map<uint32_t, zandle_vk::Share<ColorBufferImageLife>>;
    return *lives;
}

// Set while this thread's teardown holds the VkEmulation lock over a retire: a destroy step that
// runs in it does not take the lock again.
thread_local bool tTearingDown = false;

void destroyImageLocked(VkEmulation& e, VkImage image, VkImageView view,
                        ExternalMemoryInfo* memory) {
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    {
        std::lock_guard<tavoro::base::Lock> queueGuard(*e.queueLock);
        check(vk->vkQueueWaitIdle(e.queue), "teardownVkColorBuffer", __LINE__);
    }
    vk->vkDestroyImageView(e.device, view, nullptr);
    vk->vkDestroyImage(e.device, image, nullptr);
    freeExternalMemoryLocked(externalMemoryDevice(e), vk, memory);
}

std::unique_ptr<BorrowedImageInfoVk> lend(const VkEmulation::ColorBufferInfo& info) {
    auto borrowed = std::make_unique<BorrowedImageInfoVk>();
    zandle_vk::Share<ColorBufferImageLife>& life = lentLives()[info.handle];
    if (!life) life = zandle_vk::Share<ColorBufferImageLife>::make();
    borrowed->life = life.take();
    borrowed->id = info.handle;
    borrowed->width = info.imageCreateInfo.extent.width;
    borrowed->height = info.imageCreateInfo.extent.height;
    borrowed->image = info.image;
    borrowed->imageView = info.imageView;
    borrowed->imageCreateInfo = info.imageCreateInfo;
    borrowed->preBorrowLayout = info.currentLayout;
    return borrowed;
}

// A free entry of the pool (its fence signalled), reset; else a new one.
VkEmulation::QueueTransferCommandBuffer& allocateQueueTransferCommandBufferLocked(VkEmulation& e) {
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    for (VkEmulation::QueueTransferCommandBuffer& entry : e.queueTransferCommandBuffers) {
        const VkResult status = vk->vkGetFenceStatus(e.device, entry.fence);
        if (status == VK_NOT_READY) continue;
        check(status, kAllocate, __LINE__);
        check(vk->vkResetFences(e.device, 1, &entry.fence), kAllocate, __LINE__);
        check(vk->vkResetCommandBuffer(entry.commandBuffer,
                                       VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT),
              kAllocate, __LINE__);
        return entry;
    }
    VkEmulation::QueueTransferCommandBuffer entry;
    VkCommandBufferAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = e.commandPool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    check(vk->vkAllocateCommandBuffers(e.device, &allocateInfo, &entry.commandBuffer), kAllocate,
          __LINE__);
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(vk->vkCreateFence(e.device, &fenceInfo, nullptr, &entry.fence), kAllocate, __LINE__);
    entry.debugMarker = cindra::DebugMarkerHandle::take(&e.debugMarkerManager);
    e.queueTransferCommandBuffers.push_back(std::move(entry));
    return e.queueTransferCommandBuffers.back();
}

}  // namespace

void teardownVkColorBuffer(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) return;
    VkEmulation::ColorBufferInfo& info = it->second;
    auto lent = lentLives().find(colorBufferHandle);
    if (lent != lentLives().end() && lent->second->shares() > 1) {
        // A display or the compositor still holds the image: the last of them destroys it.
        ColorBufferImageLife* life = lent->second.get();
        life->image = info.image;
        life->imageView = info.imageView;
        life->memory = info.memory;
        tTearingDown = true;
        lent->second.retire([life] {
            VkEmulation* emulation = getGlobalVkEmulation();
            if (!emulation) return;
            std::unique_lock<tavoro::base::Lock> guard(getGlobalVkEmulationLock(),
                                                       std::defer_lock);
            if (!tTearingDown) guard.lock();
            destroyImageLocked(*emulation, life->image, life->imageView, &life->memory);
        });
        tTearingDown = false;
    } else {
        destroyImageLocked(*e, info.image, info.imageView, &info.memory);
    }
    if (lent != lentLives().end()) lentLives().erase(lent);
    e->colorBuffers.erase(it);
    // The id may name another image from now on: the compositor drops what it cached for it.
    if (e->compositorVk) e->compositorVk->onImageDestroyed(colorBufferHandle);
}

std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(
    uint32_t colorBufferHandle, bool isCompositionTarget) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return nullptr;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) {
        ERR("Invalid ColorBuffer handle %d.", colorBufferHandle);
        return nullptr;
    }
    VkEmulation::ColorBufferInfo& info = it->second;
    std::unique_ptr<BorrowedImageInfoVk> borrowed = lend(info);
    borrowed->preBorrowQueueFamilyIndex = info.currentQueueFamilyIndex;
    if (isCompositionTarget && e->useVulkanNativeSwapchain) {
        // Stays on the host queue for the display's copy.
        borrowed->postBorrowLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        borrowed->postBorrowQueueFamilyIndex = e->queueFamilyIndex;
    } else {
        borrowed->postBorrowLayout = info.currentLayout == VK_IMAGE_LAYOUT_UNDEFINED
                                         ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                         : info.currentLayout;
        borrowed->postBorrowQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    }
    info.currentLayout = borrowed->postBorrowLayout;
    info.currentQueueFamilyIndex = borrowed->postBorrowQueueFamilyIndex;
    return borrowed;
}

std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(
    uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return nullptr;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) {
        ERR("Invalid ColorBuffer handle %d.", colorBufferHandle);
        return nullptr;
    }
    VkEmulation::ColorBufferInfo& info = it->second;
    std::unique_ptr<BorrowedImageInfoVk> borrowed = lend(info);
    borrowed->preBorrowQueueFamilyIndex = e->queueFamilyIndex;
    borrowed->postBorrowLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    borrowed->postBorrowQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    info.currentLayout = borrowed->postBorrowLayout;
    info.currentQueueFamilyIndex = borrowed->postBorrowQueueFamilyIndex;
    return borrowed;
}

void releaseColorBufferForGuestUse(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) NIMBREL_FATAL_GENERIC() << "Host Vulkan device lost";
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) {
        ERR("Failed to find ColorBuffer handle %d.", colorBufferHandle);
        return;
    }
    VkEmulation::ColorBufferInfo& info = it->second;
    constexpr VkAccessFlags kAll = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    std::vector<VkImageMemoryBarrier> barriers;
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = kAll;
    barrier.dstAccessMask = kAll;
    barrier.image = info.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (info.currentLayout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
        barrier.oldLayout = info.currentLayout;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers.push_back(barrier);
        info.currentLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    if (info.currentQueueFamilyIndex != VK_QUEUE_FAMILY_EXTERNAL) {
        barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.srcQueueFamilyIndex = info.currentQueueFamilyIndex;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
        barriers.push_back(barrier);
        info.currentQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    }
    if (barriers.empty()) return;

    VkEmulation::QueueTransferCommandBuffer& entry = allocateQueueTransferCommandBufferLocked(*e);
    const zandle_vk::VulkanDispatch* vk = e->deviceDispatch;
    cindra::DebugMarkerManager::Marker* marker =
        entry.debugMarker ? entry.debugMarker->marker() : nullptr;
    const uint32_t sequence = sHandBackSequence++;
    if (marker) {
        cindra::DebugMarkerManager::labelMarker(marker, "acquireColorBuffersForHostComposing",
                                                sequence);
        marker->sequence = sequence;
    }
    check(vk->vkResetCommandBuffer(entry.commandBuffer, 0), kRelease, __LINE__);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vk->vkBeginCommandBuffer(entry.commandBuffer, &begin), kRelease, __LINE__);
    if (marker) e->debugMarkerManager.writeBeginMarker(*vk, entry.commandBuffer, *marker);
    for (const VkImageMemoryBarrier& each : barriers) {
        vk->vkCmdPipelineBarrier(entry.commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &each);
    }
    if (marker) e->debugMarkerManager.writeEndMarker(*vk, entry.commandBuffer, *marker);
    check(vk->vkEndCommandBuffer(entry.commandBuffer), kRelease, __LINE__);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &entry.commandBuffer;
    {
        std::lock_guard<tavoro::base::Lock> queueGuard(*e->queueLock);
        check(vk->vkQueueSubmit(e->queue, 1, &submit, entry.fence), kRelease, __LINE__);
    }
    check(vk->vkWaitForFences(e->device, 1, &entry.fence, VK_TRUE, kFenceTimeoutNs), kRelease,
          __LINE__);
}
