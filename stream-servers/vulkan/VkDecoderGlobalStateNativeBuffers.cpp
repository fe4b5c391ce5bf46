// The decoder state's handlers of native buffers: swapchain images backed by colour buffers,
// their acquire and queue-signal-release, the swapchain usage queries, and the registration of
// callbacks on an image's next finished release.
//
// Acquire and release name only objects of their own device: an image prepared as a native
// buffer, semaphores and fences with records. Anything else is refused: no host call, a
// rate-limited line, a count in refusedCommands() and VK_ERROR_INITIALIZATION_FAILED.

#include <memory>
#include <mutex>

#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkNativeBuffer.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "utils/RenderDoc.h"

using zandle_vk::TavoroNativeBufferInfo;
using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;

namespace {

// The most semaphores one release waits for.
constexpr uint32_t kMaxReleaseWaitSemaphores = 64;

// Declared ahead because createNativeBufferImageLocked installs its address, while the body comes
// after the class's handlers.
int registerQsriCallbackOfState(uint64_t boxedImage, std::function<void()>* callback);

// Finds the native buffer behind a host image; the caller holds the global lock. A plain image, an
// image of another device, a record without its dispatch table and one naming a different image
// all give null, which the callers turn into a refusal. The shared pointer keeps the info alive
// apart from the image's record.
std::shared_ptr<TavoroNativeBufferInfo> nativeBufferOfLocked(VkImage image, VkDevice device) {
    const Impl::ImageInfo* record = recordOfDevice(records().imageInfo, image, device);
    if (!record || !record->nativeBufferInfo || !record->nativeBufferInfo->vk ||
        record->nativeBufferInfo->image != image) {
        return nullptr;
    }
    return record->nativeBufferInfo;
}

// Null passes, because an acquire may come without a semaphore. The release has no use for a null
// entry in its wait list and tests for it before calling this.
bool semaphoreOfDevice(VkSemaphore semaphore, VkDevice device) {
    return semaphore == VK_NULL_HANDLE || recordOfDevice(records().semaphoreInfo, semaphore, device);
}

zandle_vk::GuestDebugMarkerManager* debugMarkers() {
    VkEmulation* emulation = getGlobalVkEmulation();
    return emulation ? &emulation->guestDebugMarkerManager : nullptr;
}

}  // namespace

namespace zandle_vk::decoder_state {

// Prepares the host image into a fresh info and moves it to *out on success alone: after a failure
// *out is as the caller left it, and the partly filled info goes with this function's reference.
VkResult createNativeBufferImageLocked(tavoro::base::BumpPool* pool, const ResolvedDevice& d,
                                       const Impl::PhysicalDeviceInfo& p,
                                       const VkImageCreateInfo& createInfo,
                                       const VkNativeBufferTAVORO& nativeBuffer,
                                       std::shared_ptr<TavoroNativeBufferInfo>* out) {
    static const char* const kFunction = "on_vkCreateImage";
    // The preparation below gets the allocator as a bare pointer, so a device without one is
    // turned away before the host is asked for anything.
    if (!d.record->memoryAllocator) {
        refuse(kFunction, "a device without a memory allocator");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Only images of the state's own preparation take callbacks, so the seam asks the state
    // from the first one on.
    static const bool sInstalled = [] {
        // The initializer of a function-local static runs once per process, even when several
        // threads arrive together, so later images pass straight over it.
        setQsriRegistrationFunction(&registerQsriCallbackOfState);
        return true;
    }();
    (void)sInstalled;
    auto info = std::make_shared<TavoroNativeBufferInfo>();
    // A zero removedMemoryTypes goes down as a null pointer; the preparation sees a mask only when
    // there is something in it.
    const VkResult result = zandle_vk::prepareTavoroNativeBufferImage(
        d.vk, d.host, pool, &createInfo, &nativeBuffer, &p.memoryProperties,
        p.removedMemoryTypes ? &p.removedMemoryTypes : nullptr, d.record->memoryAllocator.get(),
        info.get());
    // This one result counts as a refused command. Other errors, such as running out of memory, go
    // back to the caller without a refusal here.
    if (result == VK_ERROR_INITIALIZATION_FAILED) {
        refuse(kFunction, "a native buffer its colour buffer cannot back");
    }
    if (result != VK_SUCCESS) return result;
    *out = std::move(info);
    return VK_SUCCESS;
}

// Returns false and changes nothing for a plain image, true once a native buffer's host objects
// are torn down.
bool destroyNativeBufferImageLocked(Impl::ImageInfo& record) {
    if (!record.nativeBufferInfo) return false;
    // The host objects go now, while the device lives; pending release work keeps the record,
    // whose timeline runs what is still registered when the last holder lets go.
    zandle_vk::teardownTavoroNativeBufferImage(record.nativeBufferInfo.get());
    // Drops the record's reference only after the tear-down, which works through that pointer. A
    // second call then finds nothing and returns false.
    record.nativeBufferInfo.reset();
    return true;
}

}  // namespace zandle_vk::decoder_state

// Checks device, image, semaphore and fence under the global lock, then has the semaphore and
// fence signalled by a submission on the device's default queue. The unnamed int is ignored,
// whatever the guest passes.
VkResult VkDecoderGlobalState::on_vkAcquireImageTAVORO(Pool*, VkDevice device, VkImage image,
                                                       int, VkSemaphore semaphore, VkFence fence,
                                                       cindra::ApiStreamLogger* apiLogger) {
    static const char* const kFunction = "on_vkAcquireImageTAVORO";
    VkResult result;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
        std::shared_ptr<TavoroNativeBufferInfo> info = nativeBufferOfLocked(image, d.host);
        if (!info) {
            refuse(kFunction, "no native buffer image of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!semaphoreOfDevice(semaphore, d.host) ||
            (fence && !recordOfDevice(records().fenceInfo, fence, d.host))) {
            refuse(kFunction, "a semaphore or fence without a record of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t family = 0;
        std::mutex* queueLock = nullptr;
        // The command names no queue, so the default one stands in. Its lock comes along because
        // Vulkan wants submissions to one queue kept from overlapping.
        if (!records().getDefaultQueueForDeviceLocked(d.host, &queue, &family, &queueLock)) {
            WARN("%s: cant get the default q", kFunction);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        result = zandle_vk::setTavoroNativeImageSemaphoreSignaled(
            d.vk, d.host, queue, family, queueLock, semaphore, fence, info.get(), debugMarkers(),
            apiLogger);
        // Notes the pending signal that a later takeWaits on this semaphore will take. After a
        // failed submission the records promise no signal.
        if (result == VK_SUCCESS) SemaphoreOps().signal(semaphore);
    }
    // Outside the global lock, as every submission naming a fence, whatever the host's result:
    // a waiter goes on to the host's wait and gets its answer.
    if (fence) impl()->onFenceSubmitted(fence);
    return result;
}

// Checks everything the guest named before the first change of state, then takes the waits and
// submits. The global lock is held until the return, so the queue's record, reached through an
// iterator, stays valid during the submission.
VkResult VkDecoderGlobalState::on_vkQueueSignalReleaseImageTAVORO(
    Pool*, VkQueue queue, uint32_t waitSemaphoreCount, const VkSemaphore* pWaitSemaphores,
    VkImage image, int* pNativeFenceFd, cindra::ApiStreamLogger* apiLogger) {
    static const char* const kFunction = "on_vkQueueSignalReleaseImageTAVORO";
    // Written before the first check, so that refusals too leave -1 and not the value the caller
    // had there.
    if (pNativeFenceFd) *pNativeFenceFd = -1;
    StateLock hold;
    VkQueue host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveTarget(queue, kQueueTag, "VkQueue", kFunction, "unknown queue", &host, &vk)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto q = records().queueInfo.find(host);
    if (q == records().queueInfo.end() || !q->second.queueLock) {
        refuse(kFunction, "queue without a record");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The device comes from the queue's record, as the command names none; image and semaphores
    // are then held against it.
    const VkDevice device = q->second.device;
    std::shared_ptr<TavoroNativeBufferInfo> info = nativeBufferOfLocked(image, device);
    if (!info) {
        refuse(kFunction, "no native buffer image of the queue's device");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A count of 64 passes and 65 does not. With a count of zero the pointer does not matter.
    if ((waitSemaphoreCount && !pWaitSemaphores) ||
        waitSemaphoreCount > kMaxReleaseWaitSemaphores) {
        refuse(kFunction, "a semaphore count without its semaphores");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    for (uint32_t i = 0; i < waitSemaphoreCount; ++i) {
        // The whole list is checked before takeWaits runs, so a bad last entry leaves the earlier
        // semaphores' pending signals alone.
        if (!pWaitSemaphores[i] || !semaphoreOfDevice(pWaitSemaphores[i], device)) {
            refuse(kFunction, "a semaphore without a record of the queue's device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    // The release's host submission waits on them: as a guest submission's waits, each takes
    // a pending signal.
    SemaphoreOps semaphoreOps;
    if (!semaphoreOps.takeWaits(kFunction, waitSemaphoreCount, pWaitSemaphores)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkEmulation* emulation = getGlobalVkEmulation();
    // A release hands over a finished frame, so it marks the frame's boundary for a RenderDoc
    // capture, ahead of its own submission.
    if (emulation && emulation->guestRenderDoc) {
        emulation->guestRenderDoc->onFrameDelimiter(records().instanceOfDeviceLocked(device));
    }
    if (info->directColorBufferAccess) {
        setColorBufferCurrentLayout(info->colorBuffer, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    // The info is moved into the call and must not be read after it.
    const VkResult result = zandle_vk::syncImageToColorBuffer(
        vk, q->second.queueFamilyIndex, host, q->second.queueLock.get(), waitSemaphoreCount,
        pWaitSemaphores, pNativeFenceFd, std::move(info), debugMarkers(), apiLogger);
    // The submission failed, so the signals taken above go back for a later wait. This needs the
    // global lock, which is still held.
    if (result != VK_SUCCESS) semaphoreOps.putBackLocked();
    return result;
}

// Takes the same path as the synchronous release. The descriptor and the result end here, since
// the command has no reply to carry them.
void VkDecoderGlobalState::on_vkQueueSignalReleaseImageTAVOROAsyncBRONTEL(
    Pool* pool, VkQueue queue, uint32_t waitSemaphoreCount, const VkSemaphore* pWaitSemaphores,
    VkImage image, cindra::ApiStreamLogger* apiLogger) {
    int fd = -1;
    on_vkQueueSignalReleaseImageTAVORO(pool, queue, waitSemaphoreCount, pWaitSemaphores, image,
                                       &fd, apiLogger);
}

// The answer is a constant: device, format and usage have no influence and are not checked.
VkResult VkDecoderGlobalState::on_vkGetSwapchainPalloxUsageTAVORO(Pool*, VkDevice, VkFormat,
                                                                  VkImageUsageFlags,
                                                                  int* pPalloxUsage) {
    if (!pPalloxUsage) {
        refuse("on_vkGetSwapchainPalloxUsageTAVORO", "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pPalloxUsage = 0x333;
    return VK_SUCCESS;
}

// Both outputs are required; if one is missing, the other is not written either.
VkResult VkDecoderGlobalState::on_vkGetSwapchainPalloxUsage2TAVORO(
    Pool*, VkDevice, VkFormat, VkImageUsageFlags, uint32_t,
    uint64_t* pConsumerUsage, uint64_t* pProducerUsage) {
    if (!pConsumerUsage || !pProducerUsage) {
        refuse("on_vkGetSwapchainPalloxUsage2TAVORO", "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pConsumerUsage = 0x106;
    *pProducerUsage = 0x266;
    return VK_SUCCESS;
}

namespace {

// Hands the callback to the timeline of the image's native buffer. The callback is moved from only
// on the way to kQsriAttached; with kQsriUnknownImage it is still whole, and the caller may run
// it.
int registerQsriCallbackOfState(uint64_t boxedImage, std::function<void()>* callback) {
    static const char* const kFunction = "registerQsriCallback";
    Impl& im = records();
    std::shared_ptr<TavoroNativeBufferInfo> info;
    VkImage image = VK_NULL_HANDLE;
    {
        StateLock hold;
        // Unboxing and lookup share one hold of the lock, so the image cannot be torn down between
        // them.
        image = zandle_vk::try_unbox_VkImage(reinterpret_cast<VkImage>(boxedImage));
        if (envIsOne("TAVORO_EMU_VK_LOG_CALLS")) {
            INFO("%s: for boxed image 0x%llx image %p", kFunction,
                 static_cast<unsigned long long>(boxedImage), image);
        }
        auto it = image ? im.imageInfo.find(image) : im.imageInfo.end();
        if (it == im.imageInfo.end()) return VkDecoderGlobalState::kQsriUnknownImage;
        // This copy keeps the info alive after the lock is dropped, even if the image is destroyed
        // before the registration below.
        info = it->second.nativeBufferInfo;
        // Tear-down changes the record under the global lock only.
        if (!info) {
            WARN("%s: warning: image %p doesn't have anb info", kFunction, image);
            return VkDecoderGlobalState::kQsriUnknownImage;
        }
        if (!info->vk) {
            WARN("%s:%p warning: image %p anb info not initialized", kFunction, info.get(),
                 image);
            return VkDecoderGlobalState::kQsriUnknownImage;
        }
        if (info->image != image) {
            WARN("%s:%p warning: image %p anb info has wrong image: %p", kFunction, info.get(),
                 image, info->image);
            return VkDecoderGlobalState::kQsriUnknownImage;
        }
    }
    // The timeline lives as long as the record this holds.
    info->qsriTimeline->registerCallbackForNextPresent(std::move(*callback));
    if (envIsOne("TAVORO_EMU_VK_LOG_CALLS")) INFO("%s:%p Done registering", kFunction, info.get());
    return VkDecoderGlobalState::kQsriAttached;
}

}  // namespace
