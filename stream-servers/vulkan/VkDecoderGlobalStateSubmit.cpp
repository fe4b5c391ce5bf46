// The decoder state's queue commands: submission, wait-idle, sparse binding and presents on
// tracked queues (each host call under the queue's lock), the host-side ordering of asynchronous
// streams, and the two flushes that deliver a command buffer's recorded commands as one stream.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "base/System.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/ReadStreamPool.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::VulkanDispatch;

namespace {

constexpr uint64_t kHostSyncTimeoutUs = 5'000'000;
constexpr auto kHostSyncStep = std::chrono::milliseconds(10);

struct ResolvedQueue {
    VkQueue host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    Impl::QueueInfo* record = nullptr;
};

// The caller holds the lock.
bool resolveQueueLocked(VkQueue boxed, const char* function, ResolvedQueue* out) {
    if (!resolveTarget(boxed, kQueueTag, "VkQueue", function, "unknown queue", &out->host,
                       &out->vk)) {
        return false;
    }
    auto it = records().queueInfo.find(out->host);
    if (it == records().queueInfo.end() || !it->second.queueLock) {
        refuse(function, "queue without a record");
        return false;
    }
    out->record = &it->second;
    return true;
}

// The share of the queue's device that its host call out of the lock holds: the queue's record
// and lock and the device's table stay until it goes. The caller holds the lock.
bool shareQueueDeviceLocked(const ResolvedQueue& q, const char* function,
                            zandle_vk::Share<Impl::DeviceLife>* out) {
    *out = records().deviceShareLocked(q.record->device);
    if (*out) return true;
    refuse(function, "a queue whose device is being destroyed");
    return false;
}

// Every command buffer a submission names is a live primary of the queue's device whose
// recording had nothing refused, and whose executed secondaries hold what they held then.
bool submittedCommandBuffersValidLocked(VkDevice device, uint32_t submitCount,
                                        const VkSubmitInfo* pSubmits) {
    if (submitCount && !pSubmits) return false;
    Impl& im = records();
    for (uint32_t i = 0; i < submitCount; ++i) {
        const VkSubmitInfo& submit = pSubmits[i];
        if (submit.commandBufferCount && !submit.pCommandBuffers) return false;
        for (uint32_t j = 0; j < submit.commandBufferCount; ++j) {
            auto it = im.commandBufferInfo.find(submit.pCommandBuffers[j]);
            if (it == im.commandBufferInfo.end() || it->second.device != device ||
                it->second.level != VK_COMMAND_BUFFER_LEVEL_PRIMARY || it->second.refused ||
                !executedStillRecordedLocked(it->second)) {
                return false;
            }
        }
    }
    return true;
}

uint64_t hostSyncNow(const Impl& im) {
    uint64_t (*clock)() = im.hostSyncClockUs.load(std::memory_order_acquire);
    return clock ? clock() : tavoro::base::monotonicUs();
}

void hostSync(Impl& im, const char* tag, uint64_t boxed, uint16_t typeTag,
              uint32_t needHostSync, uint32_t sequenceNumber) {
    const uint64_t start = hostSyncNow(im);
    zandle_vk::OrderingRecord* record = nullptr;
    {
        // Under the registry's lock the box cannot go, so its record is referenced safely.
        zandle_vk::BoxedHandleManager& manager = zandle_vk::boxedHandleManager();
        std::lock_guard<std::mutex> hold(manager.registryLock());
        zandle_vk::BoxedHandleInfo item;
        if (zandle_vk::boxedHandleTypeTag(boxed) != typeTag || !manager.store.get(boxed, &item) ||
            !item.ordering) {
            return;
        }
        record = item.ordering;
        zandle_vk::acquireOrderingRecord(record);
    }
    {
        std::unique_lock<std::mutex> lock(record->lock);
        if (needHostSync) {
            while (sequenceNumber - record->sequence != 1) {
                record->cv.wait_for(lock, kHostSyncStep);
                if (sequenceNumber - record->sequence == 1) break;
                if (hostSyncNow(im) - start > kHostSyncTimeoutUs) {
                    im.hostSyncTimeouts.fetch_add(1, std::memory_order_relaxed);
                    ERR("%s: host sync of %#llx timed out waiting for sequence number %u "
                        "(at %u); going on",
                        tag, static_cast<unsigned long long>(boxed), sequenceNumber - 1,
                        record->sequence);
                    break;
                }
            }
        }
        record->sequence = sequenceNumber;
        // Every waiter looks again: the one whose turn it is goes on at once.
        record->cv.notify_all();
    }
    zandle_vk::releaseOrderingRecord(record);
}

// The command buffer's reading stream (from the pool on its first flush), taken off its box for
// the flush: a box deleted meanwhile hands no stream in use back to the pool, and a second flush
// of the same command buffer at once reads through a stream of its own. Null when the box went.
zandle_vk::VulkanMemReadingStream* takeReadStream(uint64_t boxed) {
    zandle_vk::ReadStreamPool& pool = zandle_vk::ReadStreamPool::get();
    zandle_vk::BoxedHandleManager& manager = zandle_vk::boxedHandleManager();
    std::lock_guard<std::mutex> hold(manager.registryLock());
    zandle_vk::BoxedHandleInfo item;
    if (!manager.store.get(boxed, &item)) return nullptr;
    zandle_vk::VulkanMemReadingStream* stream = item.readStream;
    item.readStream = nullptr;
    if (stream && !manager.store.update(boxed, item)) return nullptr;
    return stream ? stream : pool.pop();
}

// After the flush: back on the box while it lives and has none, otherwise to the pool.
void returnReadStream(uint64_t boxed, zandle_vk::VulkanMemReadingStream* stream) {
    zandle_vk::BoxedHandleManager& manager = zandle_vk::boxedHandleManager();
    {
        std::lock_guard<std::mutex> hold(manager.registryLock());
        zandle_vk::BoxedHandleInfo item;
        if (manager.store.get(boxed, &item) && !item.readStream) {
            item.readStream = stream;
            if (manager.store.update(boxed, item)) return;
        }
    }
    zandle_vk::ReadStreamPool::get().push(stream);
}

// One flush's decode: the stream off the box, the sub-decoder, the stream back.
void decodeFlushed(const char* function, uint64_t boxed, VulkanDispatch* vk, VkCommandBuffer host,
                   VkDeviceSize dataSize, const void* pData, const VkDecoderContext& context);

// A flush refused: the command buffer's recording is incomplete.
void refuseFlush(const char* function, VkCommandBuffer commandBuffer, const char* why) {
    markCommandBufferRefused(commandBuffer);
    refuse(function, why);
}

}  // namespace

// ---- Submission.

VkResult VkDecoderGlobalState::on_vkQueueSubmit(Pool*, VkQueue queue, uint32_t submitCount,
                                                const VkSubmitInfo* pSubmits, VkFence fence) {
    static const char* const kFunction = "on_vkQueueSubmit";
    ResolvedQueue q;
    std::mutex* queueLock = nullptr;
    zandle_vk::Share<Impl::DeviceLife> share;
    // The submitted command buffers' host objects, until the host call returns (the device's
    // share above outlives them).
    std::vector<zandle_vk::Share<Impl::CommandBufferLife>> shares;
    SubmittedFenceHold fenceHold;
    SemaphoreOps semaphoreOps;
    {
        StateLock hold;
        if (!resolveQueueLocked(queue, kFunction, &q)) return VK_ERROR_INITIALIZATION_FAILED;
        const VkDevice device = q.record->device;
        zandle_vk::boxedHandleManager().processDelayedRemovesForDevice(
            reinterpret_cast<uint64_t>(device));
        // The removals may have taken the queue's record with them.
        if (!resolveQueueLocked(queue, kFunction, &q)) return VK_ERROR_INITIALIZATION_FAILED;
        if (!submittedCommandBuffersValidLocked(device, submitCount, pSubmits)) {
            refuse(kFunction, "a command buffer that is no submittable primary of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!shareQueueDeviceLocked(q, kFunction, &share)) return VK_ERROR_INITIALIZATION_FAILED;
        if (!holdSubmittedFenceLocked(fence, device, &fenceHold)) {
            refuse(kFunction, "a fence without a record of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!semaphoreOps.take(kFunction, submitCount, pSubmits)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        Impl& im = records();
        for (uint32_t i = 0; i < submitCount; ++i) {
            for (uint32_t j = 0; j < pSubmits[i].commandBufferCount; ++j) {
                auto it = im.commandBufferInfo.find(pSubmits[i].pCommandBuffers[j]);
                if (it == im.commandBufferInfo.end()) continue;
                for (auto& callback : it->second.preSubmitCallbacks) callback();
                if (it->second.life) {
                    it->second.life->pool->submitted.store(true, std::memory_order_relaxed);
                    shares.push_back(it->second.life.take());
                }
            }
        }
        queueLock = q.record->queueLock.get();
    }
    VkResult result;
    {
        std::lock_guard<std::mutex> hold(*queueLock);
        result = q.vk->vkQueueSubmit(q.host, submitCount, pSubmits, fence);
    }
    semaphoreOps.settle(result);
    fenceHold.release(result == VK_SUCCESS);
    // Released past the queue's lock: the last share may take the global lock.
    shares.clear();
    impl()->onFenceSubmitted(fence);
    return result;
}

VkResult VkDecoderGlobalState::on_vkQueueWaitIdle(Pool*, VkQueue queue) {
    static const char* const kFunction = "on_vkQueueWaitIdle";
    ResolvedQueue q;
    std::mutex* queueLock = nullptr;
    zandle_vk::Share<Impl::DeviceLife> share;
    {
        StateLock hold;
        if (!resolveQueueLocked(queue, kFunction, &q) ||
            !shareQueueDeviceLocked(q, kFunction, &share)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        queueLock = q.record->queueLock.get();
    }
    std::lock_guard<std::mutex> hold(*queueLock);
    return q.vk->vkQueueWaitIdle(q.host);
}

namespace {

// The binds on the queue, its lock held: a bind with timeline semaphores goes as a submission of
// its waits, the bind and a submission of its signals; the fence with the last host call.
// *waited is the number of leading bind infos whose waits a host call that succeeded took,
// *signalled the number of those whose signals one made (a failed call leaves its semaphores as
// they were).
VkResult bindSparseOnQueue(VkDecoderGlobalState::Pool* pool, const ResolvedQueue& q,
                           uint32_t bindInfoCount, const VkBindSparseInfo* pBindInfo,
                           VkFence fence, uint32_t* waited, uint32_t* signalled) {
    *waited = 0;
    *signalled = 0;
    const auto timelineOf = [](const VkBindSparseInfo& info) {
        return findInChain<const VkTimelineSemaphoreSubmitInfo>(
            info.pNext, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    };
    bool anyTimeline = false;
    for (uint32_t i = 0; i < bindInfoCount && !anyTimeline; ++i) {
        anyTimeline = timelineOf(pBindInfo[i]) != nullptr;
    }
    if (!anyTimeline) {
        const VkResult result = q.vk->vkQueueBindSparse(q.host, bindInfoCount, pBindInfo, fence);
        if (result == VK_SUCCESS) *waited = *signalled = bindInfoCount;
        return result;
    }

    VkTimelineSemaphoreSubmitInfo timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.pNext = &timeline;
    std::vector<VkPipelineStageFlags> stages;
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        const VkBindSparseInfo& info = pBindInfo[i];
        const VkFence lastFence = i + 1 == bindInfoCount ? fence : VK_NULL_HANDLE;
        const VkTimelineSemaphoreSubmitInfo* t = timelineOf(info);
        if (!t) {
            const VkResult result = q.vk->vkQueueBindSparse(q.host, 1, &info, lastFence);
            if (result != VK_SUCCESS) return result;
            *waited = *signalled = i + 1;
            continue;
        }
        // The waits as a submission, the bind without semaphores, the signals as a submission.
        stages.assign(info.waitSemaphoreCount, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
        submit.waitSemaphoreCount = info.waitSemaphoreCount;
        submit.pWaitSemaphores = info.pWaitSemaphores;
        submit.pWaitDstStageMask = stages.data();
        submit.signalSemaphoreCount = 0;
        submit.pSignalSemaphores = nullptr;
        timeline.waitSemaphoreValueCount = t->waitSemaphoreValueCount;
        timeline.pWaitSemaphoreValues = t->pWaitSemaphoreValues;
        timeline.signalSemaphoreValueCount = 0;
        timeline.pSignalSemaphoreValues = nullptr;
        VkResult result = q.vk->vkQueueSubmit(q.host, 1, &submit, VK_NULL_HANDLE);
        if (result != VK_SUCCESS) return result;
        *waited = i + 1;

        VkBindSparseInfo bind = info;
        bind.pNext = zandle_vk::deepcopy_support::copyChain(
            pool, VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, info.pNext);
        for (auto** link = reinterpret_cast<VkBaseOutStructure**>(const_cast<void**>(&bind.pNext));
             *link; link = &(*link)->pNext) {
            if ((*link)->sType == VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO) {
                *link = (*link)->pNext;
                break;
            }
        }
        bind.waitSemaphoreCount = 0;
        bind.pWaitSemaphores = nullptr;
        bind.signalSemaphoreCount = 0;
        bind.pSignalSemaphores = nullptr;
        result = q.vk->vkQueueBindSparse(q.host, 1, &bind, VK_NULL_HANDLE);
        if (result != VK_SUCCESS) return result;

        submit.waitSemaphoreCount = 0;
        submit.pWaitSemaphores = nullptr;
        submit.pWaitDstStageMask = nullptr;
        submit.signalSemaphoreCount = info.signalSemaphoreCount;
        submit.pSignalSemaphores = info.pSignalSemaphores;
        timeline.waitSemaphoreValueCount = 0;
        timeline.pWaitSemaphoreValues = nullptr;
        timeline.signalSemaphoreValueCount = t->signalSemaphoreValueCount;
        timeline.pSignalSemaphoreValues = t->pSignalSemaphoreValues;
        result = q.vk->vkQueueSubmit(q.host, 1, &submit, lastFence);
        if (result != VK_SUCCESS) return result;
        *signalled = i + 1;
    }
    return VK_SUCCESS;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkQueueBindSparse(Pool* pool, VkQueue queue,
                                                    uint32_t bindInfoCount,
                                                    const VkBindSparseInfo* pBindInfo,
                                                    VkFence fence) {
    static const char* const kFunction = "on_vkQueueBindSparse";
    ResolvedQueue q;
    std::mutex* queueLock = nullptr;
    zandle_vk::Share<Impl::DeviceLife> share;
    SubmittedFenceHold fenceHold;
    SemaphoreOps semaphoreOps;
    {
        StateLock hold;
        if (!resolveQueueLocked(queue, kFunction, &q) ||
            !shareQueueDeviceLocked(q, kFunction, &share)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!holdSubmittedFenceLocked(fence, q.record->device, &fenceHold)) {
            refuse(kFunction, "a fence without a record of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        Impl& im = records();
        bool sparse = false;
        auto device = im.deviceInfo.find(q.record->device);
        if (device != im.deviceInfo.end()) {
            auto physical = im.physicalDeviceInfo.find(device->second.physicalDevice);
            if (physical != im.physicalDeviceInfo.end() &&
                q.record->queueFamilyIndex < physical->second.queueFamilyProperties.size()) {
                sparse = physical->second.queueFamilyProperties[q.record->queueFamilyIndex]
                             .queueFlags &
                         VK_QUEUE_SPARSE_BINDING_BIT;
            }
        }
        if (!sparse) {
            refuse(kFunction, "a queue whose family has no sparse binding");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (bindInfoCount && !pBindInfo) {
            refuse(kFunction, "no bind infos");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!semaphoreOps.take(kFunction, bindInfoCount, pBindInfo)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        queueLock = q.record->queueLock.get();
    }
    VkResult result;
    uint32_t waited = 0;
    uint32_t signalled = 0;
    {
        // Queues are externally synchronised: every host call on this one holds its lock.
        std::lock_guard<std::mutex> hold(*queueLock);
        result = bindSparseOnQueue(pool, q, bindInfoCount, pBindInfo, fence, &waited, &signalled);
    }
    if (result != VK_SUCCESS) semaphoreOps.giveBackFrom(waited, signalled);
    // The fence goes with the last host call only: a success submitted it.
    fenceHold.release(result == VK_SUCCESS);
    return result;
}

namespace {

// Whether a present's result leaves its waits taken: the window system took its queue
// operations unless it ran out of memory first (a present it then found out of date or on a
// lost surface still waits).
bool presentTookWaits(VkResult result) {
    return result != VK_ERROR_OUT_OF_HOST_MEMORY && result != VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkQueuePresentKHR(Pool*, VkQueue queue,
                                                    const VkPresentInfoKHR* pPresentInfo) {
    static const char* const kFunction = "on_vkQueuePresentKHR";
    ResolvedQueue q;
    std::mutex* queueLock = nullptr;
    zandle_vk::Share<Impl::DeviceLife> share;
    SemaphoreOps semaphoreOps;
    {
        StateLock hold;
        if (!resolveQueueLocked(queue, kFunction, &q) ||
            !shareQueueDeviceLocked(q, kFunction, &share)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!pPresentInfo || !q.vk->vkQueuePresentKHR) {
            refuse(kFunction, pPresentInfo ? "the host cannot present" : "no present info");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // The present waits on its semaphores on the queue, as a submission does.
        if (!semaphoreOps.takeWaits(kFunction, pPresentInfo->waitSemaphoreCount,
                                    pPresentInfo->pWaitSemaphores)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        queueLock = q.record->queueLock.get();
    }
    VkResult result;
    {
        std::lock_guard<std::mutex> hold(*queueLock);
        result = q.vk->vkQueuePresentKHR(q.host, pPresentInfo);
    }
    if (!presentTookWaits(result)) semaphoreOps.giveBackFrom(0, 0);
    return result;
}

std::mutex* Impl::queueLockOf(VkQueue queue) {
    StateLock hold;
    auto it = queueInfo.find(queue);
    return it == queueInfo.end() ? nullptr : it->second.queueLock.get();
}

// A submission naming the fence, whatever its host result, lets a sync-thread wait on it go on
// to the host wait. The wait state is found under the global lock and changed under its own,
// taken once the global lock is released.
void Impl::onFenceSubmitted(VkFence fence) {
    if (!fence) return;
    std::shared_ptr<FenceInfo::WaitState> wait;
    {
        StateLock hold;
        auto it = fenceInfo.find(fence);
        if (it == fenceInfo.end()) return;
        wait = it->second.wait;
    }
    {
        std::lock_guard<std::mutex> hold(wait->lock);
        wait->state = FenceInfo::State::Waitable;
    }
    wait->cv.notify_all();
}


// ---- Host-side ordering.

void Impl::hostSyncCommandBuffer(const char* tag, uint64_t boxedCommandBuffer,
                                 uint32_t needHostSync, uint32_t sequenceNumber) {
    hostSync(*this, tag, boxedCommandBuffer, kCommandBufferTag, needHostSync, sequenceNumber);
}

void Impl::hostSyncQueue(const char* tag, uint64_t boxedQueue, uint32_t needHostSync,
                         uint32_t sequenceNumber) {
    hostSync(*this, tag, boxedQueue, kQueueTag, needHostSync, sequenceNumber);
}

void VkDecoderGlobalState::on_vkCommandBufferHostSyncBRONTEL(Pool*, VkCommandBuffer commandBuffer,
                                                             uint32_t needHostSync,
                                                             uint32_t sequenceNumber) {
    impl()->hostSyncCommandBuffer("hostSync", reinterpret_cast<uint64_t>(commandBuffer),
                                  needHostSync, sequenceNumber);
}

void VkDecoderGlobalState::on_vkQueueHostSyncBRONTEL(Pool*, VkQueue queue, uint32_t needHostSync,
                                                     uint32_t sequenceNumber) {
    impl()->hostSyncQueue("hostSyncQueue", reinterpret_cast<uint64_t>(queue), needHostSync,
                          sequenceNumber);
}

// ---- Deferred command streams.

void VkDecoderGlobalState::on_vkQueueFlushCommandsBRONTEL(Pool*, VkQueue,
                                                          VkCommandBuffer commandBuffer,
                                                          VkDeviceSize dataSize,
                                                          const void* pData,
                                                          const VkDecoderContext& context) {
    static const char* const kFunction = "on_vkQueueFlushCommandsBRONTEL";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    // The guest's next command may run on another connection while this decodes: the share
    // keeps the command buffer's host objects until the decode is done.
    CommandBufferShare share;
    if (!shareCommandBuffer(commandBuffer, kFunction, &host, &vk, &share)) return;
    if (dataSize && !pData) return refuseFlush(kFunction, host, "no command bytes");
    decodeFlushed(kFunction, reinterpret_cast<uint64_t>(commandBuffer), vk, host, dataSize, pData,
                  context);
}

void VkDecoderGlobalState::on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(
    Pool*, VkQueue, VkCommandBuffer commandBuffer, VkDeviceMemory deviceMemory,
    VkDeviceSize dataOffset, VkDeviceSize dataSize, const VkDecoderContext& context) {
    static const char* const kFunction = "on_vkQueueFlushCommandsFromAuxMemoryBRONTEL";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    CommandBufferShare share;
    if (!shareCommandBuffer(commandBuffer, kFunction, &host, &vk, &share)) return;

    // The block's status word, found afresh under the lock each time it is read, so that a
    // memory freed meanwhile is never touched. Null when the block is not (or no longer) inside
    // a mapped memory of the command buffer's device.
    const char* why = nullptr;
    const auto statusWordLocked = [&]() -> uint32_t* {
        Impl& im = records();
        auto memory = im.memoryInfo.find(deviceMemory);
        if (memory == im.memoryInfo.end()) {
            why = "unknown device memory";
            return nullptr;
        }
        const Impl::MemoryInfo& info = memory->second;
        auto record = im.commandBufferInfo.find(host);
        if (record != im.commandBufferInfo.end() && record->second.device != info.device) {
            why = "device memory of another device";
            return nullptr;
        }
        if (!info.hostAddress) {
            why = "device memory that is not mapped";
            return nullptr;
        }
        constexpr uint64_t kHeader = 8;
        if (dataOffset % alignof(uint32_t) != 0 || dataOffset > info.size ||
            info.size - dataOffset < kHeader || dataSize > info.size - dataOffset - kHeader) {
            why = "a command block past the end of the memory";
            return nullptr;
        }
        return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(info.hostAddress) + dataOffset);
    };

    // The guest sets the word to 1 before it sends the command; it is read again after each
    // sleep, about 10 ms in all.
    std::vector<uint8_t> stream;
    bool pending = false;
    for (uint32_t sleepUs = 10;; sleepUs *= 2) {
        {
            StateLock hold;
            uint32_t* word = statusWordLocked();
            if (!word) return refuseFlush(kFunction, host, why);
            if (std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) == 1) {
                // Copied out, so that what the guest writes meanwhile changes nothing decoded.
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(word) + 8;
                stream.assign(bytes, bytes + dataSize);
                pending = true;
            }
        }
        if (pending || sleepUs > 5120) break;
        std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
    }
    if (!pending) {
        return refuseFlush(kFunction, host, "Command Buffer sync data not marked as pending read");
    }
    decodeFlushed(kFunction, reinterpret_cast<uint64_t>(commandBuffer), vk, host, dataSize,
                  stream.data(), context);
    StateLock hold;
    if (uint32_t* word = statusWordLocked()) {
        std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
    }
}

namespace {

void decodeFlushed(const char* function, uint64_t boxed, VulkanDispatch* vk, VkCommandBuffer host,
                   VkDeviceSize dataSize, const void* pData, const VkDecoderContext& context) {
    zandle_vk::VulkanMemReadingStream* stream = takeReadStream(boxed);
    if (!stream) return refuseFlush(function, host, "the command buffer went meanwhile");
    VkDecoderGlobalState::get()->impl()->subDecode(stream, vk, boxed, host, dataSize, pData,
                                                   context);
    returnReadStream(boxed, stream);
}

}  // namespace
