#pragma once

// Guest swapchain images backed by colour buffers: the native buffer record, its preparation
// with the image, the acquire that hands the buffer back to the guest and the queue-signal-release
// that moves the guest's rendering into the colour buffer.

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/VkQsriTimeline.h"

namespace cindra {
class ApiStreamLogger;
}  // namespace cindra
namespace tavoro::base {
class BumpPool;
}  // namespace tavoro::base
struct VkNativeBufferTAVORO;

namespace zandle_vk {

struct VulkanDispatch;
class MemoryAllocatorVk;
class GuestDebugMarkerManager;

// One guest swapchain image. Shared between its image record and the release work still
// pending on the sync thread; `vk` null: never prepared, or torn down.
struct TavoroNativeBufferInfo {
    TavoroNativeBufferInfo() = default;
    ~TavoroNativeBufferInfo();
    TavoroNativeBufferInfo(const TavoroNativeBufferInfo&) = delete;
    TavoroNativeBufferInfo& operator=(const TavoroNativeBufferInfo&) = delete;

    VulkanDispatch* vk = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkFormat vkFormat = VK_FORMAT_UNDEFINED;
    VkExtent3D extent{};
    VkImageUsageFlags usage = 0;
    std::vector<uint32_t> queueFamilyIndices;
    int32_t format = 0;
    int32_t stride = 0;
    uint32_t colorBuffer = 0;
    bool importsColorBufferMemory = false;
    bool directColorBufferAccess = false;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    VkBuffer stagingBuffer = VK_NULL_HANDLE;
    uint32_t imageMemoryTypeIndex = 0;
    uint32_t stagingMemoryTypeIndex = 0;
    void* mappedStagingAddress = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkMemoryRequirements memoryRequirements{};
    // The bytes a staging release hands to the colour buffer: width x height texels of the
    // format's size.
    uint64_t stagingCopyBytes = 0;
    const MemoryAllocatorVk* allocator = nullptr;

    // A command buffer with the fence that tells when its last submission finished: one is
    // recorded again only once that fence signalled.
    struct CommandBufferSlot {
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        bool submitted = false;
        // Its submission went out without the fence: it is never recorded again.
        bool lost = false;
    };
    // One per queue family that released the buffer; a null `queue` is not set up.
    struct QueueState {
        VkQueue queue = VK_NULL_HANDLE;
        VkCommandPool commandPool = VK_NULL_HANDLE;
        std::vector<CommandBufferSlot> releaseCommandBuffers;
        std::vector<CommandBufferSlot> acquireCommandBuffers;
        std::mutex* queueLock = nullptr;
        uint32_t queueFamilyIndex = 0;
    };
    // The most command buffers of one kind in flight on one queue; a release or acquire that
    // finds them all pending is refused.
    static constexpr size_t kMaxCommandBuffersInFlight = 8;
    std::vector<QueueState> queueStates;
    bool everReleased = false;
    uint32_t lastQueueFamilyIndex = 0;
    bool everAcquired = false;

    std::unique_ptr<QsriWaitFencePool> qsriWaitFencePool;
    std::unique_ptr<VkQsriTimeline> qsriTimeline;
};

// Gives `info` its host image: the colour buffer's own memory imported when the emulation holds
// it in Vulkan, else private memory with a host-visible staging buffer. `memoryProperties` is
// the physical device's guest view, `removedMemoryTypes` the host types it hides (null: none).
// A colour buffer that is unknown, or whose size, format or memory does not fit the image, is
// refused with VK_ERROR_INITIALIZATION_FAILED, as is a create info without the native buffer or
// with an external-memory structure of its own. On failure `info` holds no host object.
VkResult prepareTavoroNativeBufferImage(VulkanDispatch* vk, VkDevice device,
                                        tavoro::base::BumpPool* pool,
                                        const VkImageCreateInfo* pCreateInfo,
                                        const VkNativeBufferTAVORO* pNativeBufferInfo,
                                        const VkPhysicalDeviceMemoryProperties* memoryProperties,
                                        const uint32_t* removedMemoryTypes,
                                        const MemoryAllocatorVk* allocator,
                                        TavoroNativeBufferInfo* info);
// Destroys the host objects (the queues waited idle first) and closes the fence pool; the
// timeline stays until the record goes. Image destruction and device tear-down call it: the
// record's destructor makes no host call.
void teardownTavoroNativeBufferImage(TavoroNativeBufferInfo* info);

// For the decoder state's clearing, which drops the devices' tables without tear-down: release
// work still pending on the sync thread makes no host call afterwards (its wait passes, its
// timeline is still signalled). No host call; inline, as the tables' library is below this one.
inline void abandonTavoroNativeBufferImage(TavoroNativeBufferInfo* info) {
    if (info->qsriWaitFencePool) info->qsriWaitFencePool->abandon();
}

// The body of vkAcquireImageTAVORO: signals `semaphore` and `fence` (either may be null) once the
// buffer may be used, on the default queue until the first release, then on the last release's
// queue (with an ownership acquire for a directly accessed colour buffer).
VkResult setTavoroNativeImageSemaphoreSignaled(VulkanDispatch* vk, VkDevice device,
                                               VkQueue defaultQueue,
                                               uint32_t defaultQueueFamilyIndex,
                                               std::mutex* defaultQueueLock, VkSemaphore semaphore,
                                               VkFence fence, TavoroNativeBufferInfo* info,
                                               GuestDebugMarkerManager* debugMarkers,
                                               cindra::ApiStreamLogger* apiLogger);
// The body of vkQueueSignalReleaseImageTAVORO: after the guest's semaphores, moves the image's
// contents to the colour buffer and signals the timeline once the GPU finished (at once for a
// staging copy, on the sync thread for direct access). A failed submission is returned, and the
// timeline is still signalled.
VkResult syncImageToColorBuffer(VulkanDispatch* vk, uint32_t queueFamilyIndex, VkQueue queue,
                                std::mutex* queueLock, uint32_t waitSemaphoreCount,
                                const VkSemaphore* pWaitSemaphores, int* pNativeFenceFd,
                                std::shared_ptr<TavoroNativeBufferInfo> info,
                                GuestDebugMarkerManager* debugMarkers,
                                cindra::ApiStreamLogger* apiLogger);

}  // namespace zandle_vk
