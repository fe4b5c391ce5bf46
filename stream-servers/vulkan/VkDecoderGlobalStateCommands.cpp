// The decoder state's handlers of command pools and command buffers, the guest's debug markers
// around each recording, and the guest rendering monitor's commands and per-device resources.
//
// A pool or command buffer named by a command must have a record of the command's device; a
// command buffer executed by another must be a live secondary of the same device. Anything else
// is refused: no host call, outputs zeroed, a rate-limited line and a count. A refused command
// inside a recording marks the command buffer, so that its end answers an error and no
// submission takes it.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VkUtils.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "utils/GfxApiLogger.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::VulkanDispatch;

namespace zandle_vk::decoder_state {

namespace {

// What the draw and dispatch checks last found on this thread, for one command buffer: whether
// it has a graphics and a compute pipeline bound. It holds while the epoch is the one read with
// it under the lock; every change of a record's bound pipelines, and every new record, moves the
// epoch first. A thread records into one command buffer at a time, so a
// run of draws takes the lock once.
std::atomic<uint64_t> gBoundPipelinesEpoch{1};
struct BoundPipelines {
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    uint64_t epoch = 0;
    bool graphics = false;
    bool compute = false;
};
thread_local BoundPipelines tBoundPipelines;

std::atomic<uint64_t> gRecordingStamps{0};

// Follows the executions of `from`, and those of the secondaries it executed, meeting each
// command buffer once, and calls `visit` with each execution's command buffer, its record
// (null for one freed) and the recording stamp it had then. False once `visit` answers false or
// the executions followed pass the limit.
template <class Visit>
bool followExecutionsLocked(const Impl::CommandBufferInfo& from, Visit&& visit) {
    std::vector<const Impl::CommandBufferInfo*> todo{&from};
    std::unordered_set<VkCommandBuffer> seen;
    size_t followed = 0;
    while (!todo.empty()) {
        const Impl::CommandBufferInfo* record = todo.back();
        todo.pop_back();
        for (const auto& [executed, stamp] : record->executedStamps) {
            if (++followed > kMaxExecutionsFollowed) return false;
            auto it = records().commandBufferInfo.find(executed);
            const bool known = it != records().commandBufferInfo.end();
            if (!visit(executed, known ? &it->second : nullptr, stamp)) return false;
            if (known && seen.insert(executed).second) todo.push_back(&it->second);
        }
    }
    return true;
}

// Whether `from` (host handle) is `target` or executed it, itself or through the secondaries it
// executed; executions past the limit count as reaching it.
bool executesLocked(VkCommandBuffer from, VkCommandBuffer target) {
    if (from == target) return true;
    auto it = records().commandBufferInfo.find(from);
    if (it == records().commandBufferInfo.end()) return false;
    return !followExecutionsLocked(it->second, [target](VkCommandBuffer executed,
                                                        const Impl::CommandBufferInfo*,
                                                        uint64_t) { return executed != target; });
}

// The colour attachment count of subpass `index` of the render pass (host handle); 0 for one
// without a record.
uint32_t subpassColourCount(VkRenderPass renderPass, size_t index) {
    auto pass = records().renderPassInfo.find(renderPass);
    if (pass == records().renderPassInfo.end() || index >= pass->second.subpasses.size()) {
        return 0;
    }
    return pass->second.subpasses[index].colourCount;
}

}  // namespace

bool executedStillRecordedLocked(const Impl::CommandBufferInfo& primary) {
    return followExecutionsLocked(primary, [](VkCommandBuffer,
                                              const Impl::CommandBufferInfo* record,
                                              uint64_t stamp) {
        return record && stamp != 0 && record->recordingStamp == stamp && !record->refused;
    });
}

void noteBoundPipelinesChange() { gBoundPipelinesEpoch.fetch_add(1, std::memory_order_acq_rel); }

void resetCommandBufferRecord(Impl::CommandBufferInfo& record) {
    noteBoundPipelinesChange();
    record.preSubmitCallbacks.clear();
    record.executedCommandBuffers.clear();
    record.executedStamps.clear();
    record.executionDepth = 0;
    record.recordingStamp = gRecordingStamps.fetch_add(1, std::memory_order_relaxed) + 1;
    record.continuesPass = false;
    record.inheritedColourCount = 0;
    record.inheritedClearColours = 0;
    record.boundComputePipeline = VK_NULL_HANDLE;
    record.graphicsPipelineBound = false;
    record.boundComputeFirstSet = 0;
    record.boundComputeLayout = VK_NULL_HANDLE;
    record.boundComputeSets.clear();
    record.boundComputeDynamicOffsets.clear();
    record.refused = false;
    record.scope = Impl::CommandBufferInfo::Scope::Outside;
    record.subpassesLeft = 0;
    record.colourCount = 0;
    record.renderPass = VK_NULL_HANDLE;
    // The recording's CPU-decoded uploads are over: their staging buffers go.
    record.astcStagingBuffers.clear();
}

bool takeCommandBufferShareLocked(const Impl::CommandBufferInfo& record, const char* function,
                                  CommandBufferShare* out) {
    if (!record.life) return true;
    out->device = records().deviceShareLocked(record.device);
    if (!out->device) {
        refuse(function, "a command buffer whose device is being destroyed");
        return false;
    }
    out->commandBuffer = record.life.take();
    return true;
}

bool shareCommandBuffer(VkCommandBuffer boxed, const char* function, VkCommandBuffer* host,
                        VulkanDispatch** vk, CommandBufferShare* share) {
    StateLock hold;
    if (!resolveCommandBuffer(boxed, function, host, vk)) return false;
    const Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(boxed, *host);
    return !record || takeCommandBufferShareLocked(*record, function, share);
}

void markCommandBufferRefused(VkCommandBuffer commandBuffer) {
    StateLock hold;
    auto it = records().commandBufferInfo.find(commandBuffer);
    if (it != records().commandBufferInfo.end()) it->second.refused = true;
}

namespace {

// Before a host free of command buffers a submission named: the device's queues go idle, each
// under its own lock, taken inside the global one.
void waitQueuesIdleLocked(VkDevice device, VulkanDispatch* vk, bool submitted) {
    if (!submitted) return;
    for (auto& [queue, info] : records().queueInfo) {
        if (info.device != device || !info.queueLock) continue;
        std::lock_guard<std::mutex> hold(*info.queueLock);
        vk->vkQueueWaitIdle(queue);
    }
}
void waitQueuesIdleLocked(const Impl::CommandPoolLife& pool) {
    waitQueuesIdleLocked(pool.device, pool.vk, pool.submitted.load(std::memory_order_relaxed));
}

// A pool's host destroy, past the direct driver calls that may record into its command buffers
// (their boxes went before it is given); the device's table is held until it ran.
struct HostPoolDestroy {
    HostPoolDestroy(VkDevice device, VkCommandPool pool, VulkanDispatch* vk, bool submitted)
        : device(device), pool(pool), vk(vk), submitted(submitted) {
        zandle_vk::boxedHandleManager().retainDispatch(vk);
    }
    ~HostPoolDestroy() { zandle_vk::boxedHandleManager().releaseDispatch(vk); }
    HostPoolDestroy(const HostPoolDestroy&) = delete;
    HostPoolDestroy& operator=(const HostPoolDestroy&) = delete;

    void operator()() const {
        StateLock hold;
        waitQueuesIdleLocked(device, vk, submitted);
        // Its command buffers, the freed ones among them, go with it.
        vk->vkDestroyCommandPool(device, pool, nullptr);
    }

    const VkDevice device;
    const VkCommandPool pool;
    VulkanDispatch* const vk;
    const bool submitted;
};

void destroyHostPoolPastDriverCalls(VkDevice device, VkCommandPool pool, VulkanDispatch* vk,
                                    bool submitted) {
    auto destroy = std::make_shared<HostPoolDestroy>(device, pool, vk, submitted);
    zandle_vk::runPastDriverCalls([destroy] { (*destroy)(); });
}

// Begin and reset start the record over, making one for a box without it; nothing once the
// box went meanwhile (its pool destroyed, or its free).
void resetRecordWhileBoxedLocked(VkCommandBuffer boxed, VkCommandBuffer host) {
    if (zandle_vk::try_unbox_VkCommandBuffer(boxed) != host) return;
    resetCommandBufferRecord(commandBufferRecordLocked(boxed, host));
}

zandle_vk::GuestDebugMarkerManager* markerManager() {
    VkEmulation* emulation = getGlobalVkEmulation();
    return emulation ? &emulation->guestDebugMarkerManager : nullptr;
}

cindra::GfxApiLogger* apiLogger() {
    VkEmulation* emulation = getGlobalVkEmulation();
    return emulation ? emulation->gfxApiLogger : nullptr;
}

// The marker at the start (0) or end (1) of a recording, with markers on.
void addRecordingMarker(VkCommandBuffer commandBuffer, int32_t location, VulkanDispatch* vk,
                        cindra::ApiStreamLogger& streamLogger) {
    zandle_vk::GuestDebugMarkerManager* markers = markerManager();
    if (markers && markers->mode() != zandle_vk::GuestDebugMarkerManager::kModeOff) {
        markers->AddDebugMarker(commandBuffer, location, vk, &streamLogger);
    }
}

// With markers on, a command buffer's markers and its completed capture go; with markers off
// nothing was made, so nothing is touched or logged.
void dropMarkersAndCapture(VkCommandBuffer commandBuffer) {
    zandle_vk::GuestDebugMarkerManager* markers = markerManager();
    if (!markers || markers->mode() == zandle_vk::GuestDebugMarkerManager::kModeOff) return;
    {
        std::lock_guard<std::mutex> hold(markers->lock());
        const uint64_t id = reinterpret_cast<uint64_t>(commandBuffer);
        markers->RemoveDebugMarker_locked(id, 0);
        markers->RemoveDebugMarker_locked(id, 1);
    }
    if (cindra::GfxApiLogger* logger = apiLogger()) {
        logger->discardCapture(reinterpret_cast<uint64_t>(commandBuffer));
    }
}

// Whether a user out of the lock holds a share of one of the pool's command buffers.
bool poolInUseLocked(const Impl::CommandPoolInfo& info) {
    for (VkCommandBuffer commandBuffer : info.commandBuffers) {
        auto record = records().commandBufferInfo.find(commandBuffer);
        if (record != records().commandBufferInfo.end() && record->second.life &&
            record->second.life->shares() > 1) {
            return true;
        }
    }
    return false;
}

// The command buffer's life retires without a host free of its own (its pool's destroy, or a
// free the caller makes, frees it).
void retireCommandBufferLocked(Impl::CommandBufferInfo& record) { record.life.retire(); }

// The guest frees the command buffer: the host frees it with the last share, past the direct
// driver calls that may record into it (its box goes in the same hold of the lock). The lock
// held.
void freeCommandBufferLocked(Impl::CommandBufferInfo& record) {
    Impl::CommandBufferLife* life = record.life.get();
    record.life.retire([life] {
        // The step keeps the pool's life (its host pool stays) until it ran.
        auto pool =
            std::make_shared<zandle_vk::Share<Impl::CommandPoolLife>>(std::move(life->pool));
        zandle_vk::runPastDriverCalls([pool, commandBuffer = life->commandBuffer] {
            StateLock hold;
            Impl::CommandPoolLife& p = **pool;
            waitQueuesIdleLocked(p);
            p.vk->vkFreeCommandBuffers(p.device, p.pool, 1, &commandBuffer);
        });
    });
}

// Destroys the pool on the host now, or after the last user of its command buffers. The command
// buffers' lives are retired first. The lock held.
void destroyHostPoolLocked(Impl::CommandPoolInfo& info, VkCommandPool pool, VulkanDispatch* vk) {
    if (!info.life) {
        if (vk) destroyHostPoolPastDriverCalls(info.device, pool, vk, false);
        return;
    }
    // What its command buffers hold (the staging buffers of CPU-decoded uploads) goes with their
    // records, once the driver ran what was submitted.
    waitQueuesIdleLocked(*info.life);
    Impl& im = records();
    for (VkCommandBuffer commandBuffer : info.commandBuffers) {
        auto record = im.commandBufferInfo.find(commandBuffer);
        if (record != im.commandBufferInfo.end()) retireCommandBufferLocked(record->second);
    }
    // A user still out holds the device too (CommandBufferShare), past this step.
    Impl::CommandPoolLife* life = info.life.get();
    info.life.retire([life] {
        destroyHostPoolPastDriverCalls(life->device, life->pool, life->vk,
                                       life->submitted.load(std::memory_order_relaxed));
    });
}

// Drops a command buffer's box when it still names the host command buffer.
void deleteCommandBufferBoxLocked(const Impl::CommandBufferInfo& record, VkCommandBuffer host) {
    const auto boxed = reinterpret_cast<VkCommandBuffer>(record.boxedHandle);
    if (zandle_vk::try_unbox_VkCommandBuffer(boxed) == host) zandle_vk::delete_VkCommandBuffer(boxed);
}

// Erases a command buffer's record; a box still holding the record's address forgets it first.
void eraseCommandBufferRecordLocked(Impl& im, decltype(im.commandBufferInfo)::iterator record) {
    const uint64_t boxed = record->second.boxedHandle;
    uint64_t word = 0;
    if (zandle_vk::boxedHandleManager().store.getWords(boxed, 2, 1, &word) &&
        word == reinterpret_cast<uint64_t>(&record->second)) {
        setBoxStateRecord(boxed, nullptr);
    }
    im.commandBufferInfo.erase(record);
}

// The pool's record when it is one of the device's.
Impl::CommandPoolInfo* poolOfDevice(VkCommandPool pool, VkDevice device) {
    auto it = records().commandPoolInfo.find(pool);
    if (it == records().commandPoolInfo.end() || it->second.device != device) return nullptr;
    return &it->second;
}

// Erases the records and boxed handles of the pool's command buffers, then the pool's record.
void erasePoolLocked(VkCommandPool pool) {
    Impl& im = records();
    auto it = im.commandPoolInfo.find(pool);
    if (it == im.commandPoolInfo.end()) return;
    for (VkCommandBuffer commandBuffer : it->second.commandBuffers) {
        auto record = im.commandBufferInfo.find(commandBuffer);
        if (record == im.commandBufferInfo.end()) continue;
        dropMarkersAndCapture(commandBuffer);
        deleteCommandBufferBoxLocked(record->second, commandBuffer);
        eraseCommandBufferRecordLocked(im, record);
    }
    const auto boxedPool = reinterpret_cast<VkCommandPool>(it->second.boxedHandle);
    zandle_vk::delete_VkCommandPool(boxedPool);
    im.commandPoolInfo.erase(it);
}

}  // namespace

void deleteCommandBufferBoxesOfDeviceLocked(VkDevice device) {
    Impl& im = records();
    for (auto& [pool, info] : im.commandPoolInfo) {
        if (info.device != device) continue;
        for (VkCommandBuffer commandBuffer : info.commandBuffers) {
            auto record = im.commandBufferInfo.find(commandBuffer);
            if (record != im.commandBufferInfo.end()) {
                deleteCommandBufferBoxLocked(record->second, commandBuffer);
            }
        }
    }
}

void teardownCommandBuffersLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    for (auto& [pool, info] : im.commandPoolInfo) {
        if (info.device != device) continue;
        std::vector<VkCommandBuffer> buffers(info.commandBuffers.begin(),
                                             info.commandBuffers.end());
        // A pool in use frees its command buffers with its own destroy, after the last share.
        const bool inUse = poolInUseLocked(info);
        if (!buffers.empty() && vk->vkFreeCommandBuffers && !inUse) {
            vk->vkFreeCommandBuffers(device, pool, static_cast<uint32_t>(buffers.size()),
                                     buffers.data());
        }
        for (VkCommandBuffer commandBuffer : buffers) {
            auto record = im.commandBufferInfo.find(commandBuffer);
            if (record == im.commandBufferInfo.end()) continue;
            dropMarkersAndCapture(commandBuffer);
            deleteCommandBufferBoxLocked(record->second, commandBuffer);
            retireCommandBufferLocked(record->second);
            eraseCommandBufferRecordLocked(im, record);
        }
        info.commandBuffers.clear();
    }
}

void teardownCommandPoolsLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    std::vector<VkCommandPool> pools;
    for (const auto& [pool, info] : im.commandPoolInfo) {
        if (info.device == device) pools.push_back(pool);
    }
    for (VkCommandPool pool : pools) {
        destroyHostPoolLocked(im.commandPoolInfo.at(pool), pool, vk);
        erasePoolLocked(pool);
    }
}

}  // namespace zandle_vk::decoder_state

VkDecoderGlobalState::Impl::CommandPoolLife::~CommandPoolLife() {
    if (vk) zandle_vk::boxedHandleManager().releaseDispatch(vk);
}

namespace zandle_vk::decoder_state {
namespace {

// The caller holds the lock. False unless the command buffer is a primary of a device whose
// monitor resources are set up.
bool monitorCommandsLocked(Impl& im, const Impl::CommandBufferInfo& record, MonitorCommands* out) {
    if (!im.guestRenderingMonitor || record.level != VK_COMMAND_BUFFER_LEVEL_PRIMARY) return false;
    auto device = im.deviceInfo.find(record.device);
    if (device == im.deviceInfo.end() || !device->second.monitorTimestamp) return false;
    out->queryPool = device->second.monitorQueryPool;
    out->buffer = device->second.monitorBuffer;
    // Set before the commands are recorded; two command buffers ending at once may both skip
    // the copy, which only delays the monitor by one.
    out->copyPrevious = std::atomic_ref<bool>(device->second.monitorTimestampWritten)
                            .exchange(true, std::memory_order_acq_rel);
    return true;
}

}  // namespace

void recordMonitorCommands(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                           const MonitorCommands& c) {
    if (c.copyPrevious) {
        vk->vkCmdCopyQueryPoolResults(commandBuffer, c.queryPool, 0, 1, c.buffer, 0,
                                      sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    }
    vk->vkCmdResetQueryPool(commandBuffer, c.queryPool, 0, 1);
    vk->vkCmdWriteTimestamp(commandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c.queryPool, 0);
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.buffer = c.buffer;
    barrier.size = sizeof(uint64_t);
    vk->vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

}  // namespace zandle_vk::decoder_state

// ---- Command pools.

VkResult VkDecoderGlobalState::on_vkCreateCommandPool(Pool*, VkDevice device,
                                                      const VkCommandPoolCreateInfo* pCreateInfo,
                                                      const VkAllocationCallbacks*,
                                                      VkCommandPool* pCommandPool) {
    static const char* const kFunction = "on_vkCreateCommandPool";
    if (pCommandPool) *pCommandPool = VK_NULL_HANDLE;
    if (!pCreateInfo || !pCommandPool) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    ResolvedDevice d;
    {
        StateLock hold;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkCommandPool pool = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateCommandPool(d.host, pCreateInfo, nullptr, &pool);
    if (result != VK_SUCCESS) return result;

    StateLock hold;
    const VkCommandPool boxed = new_boxed_non_dispatchable_VkCommandPool(pool);
    if (!boxed) {
        d.vk->vkDestroyCommandPool(d.host, pool, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::CommandPoolInfo& record = records().commandPoolInfo[pool];
    record = {};
    record.device = d.host;
    record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
    record.life = zandle_vk::Share<Impl::CommandPoolLife>::make();
    record.life->device = d.host;
    record.life->pool = pool;
    record.life->vk = d.vk;
    zandle_vk::boxedHandleManager().retainDispatch(d.vk);
    *pCommandPool = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyCommandPool(Pool*, VkDevice device,
                                                   VkCommandPool commandPool,
                                                   const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyCommandPool";
    if (commandPool == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    Impl::CommandPoolInfo* pool = poolOfDevice(commandPool, d.host);
    if (!pool) return refuse(kFunction, "unknown command pool");
    // The boxes and records go now: a later use of them is refused as unknown.
    destroyHostPoolLocked(*pool, commandPool, d.vk);
    erasePoolLocked(commandPool);
}

VkResult VkDecoderGlobalState::on_vkResetCommandPool(Pool*, VkDevice device,
                                                     VkCommandPool commandPool,
                                                     VkCommandPoolResetFlags flags) {
    static const char* const kFunction = "on_vkResetCommandPool";
    // One hold over the host reset: no share of the pool can be taken meanwhile, and one out
    // (another connection recording into the pool) refuses the reset.
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    Impl::CommandPoolInfo* pool = poolOfDevice(commandPool, d.host);
    if (!pool) {
        refuse(kFunction, "unknown command pool");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (poolInUseLocked(*pool)) {
        refuse(kFunction, "a command pool another connection records into");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = d.vk->vkResetCommandPool(d.host, commandPool, flags);
    if (result != VK_SUCCESS) return result;
    Impl& im = records();
    for (VkCommandBuffer commandBuffer : pool->commandBuffers) {
        resetCommandBufferRecord(im.commandBufferInfo[commandBuffer]);
    }
    return VK_SUCCESS;
}

// ---- Command buffers.

VkResult VkDecoderGlobalState::on_vkAllocateCommandBuffers(
    Pool*, VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
    VkCommandBuffer* pCommandBuffers) {
    static const char* const kFunction = "on_vkAllocateCommandBuffers";
    const uint32_t count = pAllocateInfo ? pAllocateInfo->commandBufferCount : 0;
    if (pCommandBuffers && count) memset(pCommandBuffers, 0, sizeof(VkCommandBuffer) * count);
    if (!pAllocateInfo || (count && !pCommandBuffers)) {
        refuse(kFunction, "no allocate info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    ResolvedDevice d;
    {
        StateLock hold;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
        if (!poolOfDevice(pAllocateInfo->commandPool, d.host)) {
            refuse(kFunction, "unknown command pool");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (pAllocateInfo->level != VK_COMMAND_BUFFER_LEVEL_PRIMARY &&
            pAllocateInfo->level != VK_COMMAND_BUFFER_LEVEL_SECONDARY) {
            refuse(kFunction, "unknown command buffer level");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    std::vector<VkCommandBuffer> host(count);
    VkResult result = d.vk->vkAllocateCommandBuffers(d.host, pAllocateInfo, host.data());
    if (result != VK_SUCCESS) return result;

    StateLock hold;
    Impl& im = records();
    Impl::CommandPoolInfo* pool = poolOfDevice(pAllocateInfo->commandPool, d.host);
    for (uint32_t i = 0; i < count; ++i) {
        const VkCommandBuffer boxed =
            VkDecoderGlobalState::get()->new_boxed_VkCommandBuffer(host[i], d.vk, false);
        if (!boxed) {
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
            break;
        }
        noteBoundPipelinesChange();
        Impl::CommandBufferInfo& record = im.commandBufferInfo[host[i]];
        record.device = d.host;
        record.pool = pAllocateInfo->commandPool;
        record.level = pAllocateInfo->level;
        record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
        if (pool && pool->life) {
            record.life = zandle_vk::Share<Impl::CommandBufferLife>::make();
            record.life->pool = pool->life.take();
            record.life->commandBuffer = host[i];
        }
        setBoxStateRecord(record.boxedHandle, &record);
        if (pool) pool->commandBuffers.insert(host[i]);
        pCommandBuffers[i] = boxed;
    }
    if (result != VK_SUCCESS) {
        // No box left: nothing of this allocation stays.
        for (uint32_t i = 0; i < count; ++i) {
            if (pCommandBuffers[i]) zandle_vk::delete_VkCommandBuffer(pCommandBuffers[i]);
            im.commandBufferInfo.erase(host[i]);
            if (pool) pool->commandBuffers.erase(host[i]);
            pCommandBuffers[i] = VK_NULL_HANDLE;
        }
        d.vk->vkFreeCommandBuffers(d.host, pAllocateInfo->commandPool, count, host.data());
    }
    return result;
}

void VkDecoderGlobalState::on_vkFreeCommandBuffers(Pool*, VkDevice device,
                                                   VkCommandPool commandPool,
                                                   uint32_t commandBufferCount,
                                                   const VkCommandBuffer* pCommandBuffers) {
    static const char* const kFunction = "on_vkFreeCommandBuffers";
    if (commandBufferCount && !pCommandBuffers) return refuse(kFunction, "no command buffers");
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    Impl& im = records();
    Impl::CommandPoolInfo* pool = poolOfDevice(commandPool, d.host);
    if (!pool) return refuse(kFunction, "unknown command pool");
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        if (pCommandBuffers[i] && !pool->commandBuffers.count(pCommandBuffers[i])) {
            return refuse(kFunction, "a command buffer not of this pool");
        }
    }
    // Command buffers no user holds are freed at once in one host call; one another connection
    // still records into or submits is freed by the host after it.
    std::vector<VkCommandBuffer> now;
    now.reserve(commandBufferCount);
    // What they hold goes with their records, once the driver ran what was submitted.
    if (pool->life) waitQueuesIdleLocked(*pool->life);
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        if (!pCommandBuffers[i]) continue;
        auto record = im.commandBufferInfo.find(pCommandBuffers[i]);
        if (record != im.commandBufferInfo.end() && record->second.life &&
            record->second.life->shares() > 1) {
            freeCommandBufferLocked(record->second);
        } else {
            now.push_back(pCommandBuffers[i]);
            if (record != im.commandBufferInfo.end()) retireCommandBufferLocked(record->second);
        }
    }
    if (!now.empty()) {
        // Past the direct driver calls that may record into them (their boxes go below, in this
        // hold of the lock); the pool stays until then.
        auto keep = std::make_shared<zandle_vk::Share<Impl::CommandPoolLife>>(pool->life.take());
        zandle_vk::runPastDriverCalls(
            [keep, vk = d.vk, device = d.host, commandPool, now = std::move(now)] {
                vk->vkFreeCommandBuffers(device, commandPool, static_cast<uint32_t>(now.size()),
                                         now.data());
            });
    }
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        const VkCommandBuffer commandBuffer = pCommandBuffers[i];
        if (!commandBuffer) continue;
        dropMarkersAndCapture(commandBuffer);
        pool->commandBuffers.erase(commandBuffer);
        auto record = im.commandBufferInfo.find(commandBuffer);
        if (record == im.commandBufferInfo.end()) continue;
        // The box goes with the record, so that no lookup finds a box without its host object.
        deleteCommandBufferBoxLocked(record->second, commandBuffer);
        eraseCommandBufferRecordLocked(im, record);
    }
}

VkResult VkDecoderGlobalState::on_vkBeginCommandBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                       const VkCommandBufferBeginInfo* pBeginInfo,
                                                       cindra::ApiStreamLogger& streamLogger) {
    static const char* const kFunction = "on_vkBeginCommandBuffer";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    CommandBufferShare share;
    if (!shareCommandBuffer(commandBuffer, kFunction, &host, &vk, &share)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (!pBeginInfo) {
        markCommandBufferRefused(host);
        refuse(kFunction, "no begin info");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = vk->vkBeginCommandBuffer(host, pBeginInfo);
    addRecordingMarker(host, 0, vk, streamLogger);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    resetRecordWhileBoxedLocked(commandBuffer, host);
    Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(commandBuffer, host);
    const VkCommandBufferInheritanceInfo* inheritance = pBeginInfo->pInheritanceInfo;
    if (record && record->level == VK_COMMAND_BUFFER_LEVEL_SECONDARY && inheritance &&
        (pBeginInfo->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT)) {
        record->continuesPass = true;
        if (inheritance->renderPass != VK_NULL_HANDLE) {
            record->inheritedColourCount =
                subpassColourCount(inheritance->renderPass, inheritance->subpass);
        } else if (const auto* rendering =
                       findInChain<const VkCommandBufferInheritanceRenderingInfo>(
                           inheritance->pNext,
                           VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO)) {
            record->inheritedColourCount = rendering->colorAttachmentCount;
        }
    }
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkBeginCommandBufferAsyncBRONTEL(
    Pool* pool, VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* pBeginInfo,
    cindra::ApiStreamLogger& streamLogger) {
    on_vkBeginCommandBuffer(pool, commandBuffer, pBeginInfo, streamLogger);
}

VkResult VkDecoderGlobalState::on_vkEndCommandBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                     cindra::ApiStreamLogger& streamLogger) {
    static const char* const kFunction = "on_vkEndCommandBuffer";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    // The monitor's commands, looked up in the one hold that also reads the refusal mark and
    // takes the share, and recorded under it: the device's share keeps its table and monitor
    // query pool and buffer, the command buffer's its host command buffer.
    bool refused = false;
    bool monitored = false;
    MonitorCommands monitor;
    CommandBufferShare share;
    {
        StateLock hold;
        if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (const Impl::CommandBufferInfo* record =
                findCommandBufferRecordLocked(commandBuffer, host)) {
            if (!takeCommandBufferShareLocked(*record, kFunction, &share)) {
                return VK_ERROR_INITIALIZATION_FAILED;
            }
            refused = record->refused;
            monitored = monitorCommandsLocked(records(), *record, &monitor);
        }
    }
    if (monitored) recordMonitorCommands(vk, host, monitor);
    addRecordingMarker(host, 1, vk, streamLogger);
    const VkResult result = vk->vkEndCommandBuffer(host);
    if (refused) {
        refuse(kFunction, "a command of this recording was refused");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return result;
}

void VkDecoderGlobalState::on_vkEndCommandBufferAsyncBRONTEL(Pool* pool,
                                                             VkCommandBuffer commandBuffer,
                                                             cindra::ApiStreamLogger& streamLogger) {
    on_vkEndCommandBuffer(pool, commandBuffer, streamLogger);
}

VkResult VkDecoderGlobalState::on_vkResetCommandBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                       VkCommandBufferResetFlags flags) {
    static const char* const kFunction = "on_vkResetCommandBuffer";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    CommandBufferShare share;
    if (!shareCommandBuffer(commandBuffer, kFunction, &host, &vk, &share)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = vk->vkResetCommandBuffer(host, flags);
    dropMarkersAndCapture(host);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    resetRecordWhileBoxedLocked(commandBuffer, host);
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkCmdExecuteCommands(Pool*, VkCommandBuffer commandBuffer,
                                                   uint32_t commandBufferCount,
                                                   const VkCommandBuffer* pCommandBuffers) {
    static const char* const kFunction = "on_vkCmdExecuteCommands";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    // One hold for the lookup, the checks, the recording and the list: recording a command is
    // short, and no destroy runs meanwhile.
    StateLock hold;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    Impl& im = records();
    Impl::CommandBufferInfo& primary = commandBufferRecordLocked(commandBuffer, host);
    // Where the executing recording is: in a render pass of its own, or continuing one as a
    // secondary, and with how many colour attachments.
    using Scope = Impl::CommandBufferInfo::Scope;
    const bool ownPass = primary.scope != Scope::Outside;
    const bool inPass = ownPass || primary.continuesPass;
    const uint32_t colours = ownPass ? primary.colourCount : primary.inheritedColourCount;
    const char* why = commandBufferCount && !pCommandBuffers ? "no command buffers" : nullptr;
    for (uint32_t i = 0; !why && i < commandBufferCount; ++i) {
        auto secondary = im.commandBufferInfo.find(pCommandBuffers[i]);
        if (secondary == im.commandBufferInfo.end() ||
            secondary->second.level != VK_COMMAND_BUFFER_LEVEL_SECONDARY ||
            secondary->second.device != primary.device || !primary.device) {
            why = "a command buffer that is no secondary of this device";
        } else if (secondary->second.refused) {
            why = "a secondary whose recording was refused";
        } else if (executesLocked(pCommandBuffers[i], host)) {
            // The host would run the recordings within each other for good.
            why = "a secondary that executes the command buffer executing it";
        } else if (secondary->second.executionDepth + 1 > zandle_vk::kMaxExecutionDepth) {
            why = "secondaries executed within each other past the nesting limit";
        } else if (secondary->second.continuesPass && !inPass) {
            why = "a secondary that continues a render pass, executed outside one";
        } else if (secondary->second.inheritedClearColours > colours) {
            why = "a secondary whose clears pass the render pass's colour attachments";
        }
    }
    if (why) {
        primary.refused = true;
        return refuse(kFunction, why);
    }
    vk->vkCmdExecuteCommands(host, commandBufferCount, pCommandBuffers);
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        const Impl::CommandBufferInfo& secondary = im.commandBufferInfo.at(pCommandBuffers[i]);
        primary.executedCommandBuffers.push_back(pCommandBuffers[i]);
        // Executed again from another of its recordings, the secondary is stale either way.
        const auto [entry, fresh] =
            primary.executedStamps.try_emplace(pCommandBuffers[i], secondary.recordingStamp);
        if (!fresh && entry->second != secondary.recordingStamp) entry->second = 0;
        primary.executionDepth = std::max(primary.executionDepth, secondary.executionDepth + 1);
        // A secondary's clears need of the render pass what those it executes need.
        if (!ownPass) {
            primary.inheritedClearColours =
                std::max(primary.inheritedClearColours, secondary.inheritedClearColours);
        }
    }
}

void VkDecoderGlobalState::on_vkCmdCopyQueryPoolResults(Pool*, VkCommandBuffer commandBuffer,
                                                        VkQueryPool queryPool,
                                                        uint32_t firstQuery, uint32_t queryCount,
                                                        VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                                        VkDeviceSize stride,
                                                        VkQueryResultFlags flags) {
    static const char* const kFunction = "on_vkCmdCopyQueryPoolResults";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    CommandBufferShare share;
    if (!shareCommandBuffer(commandBuffer, kFunction, &host, &vk, &share)) return;
    if (queryCount == 1 && stride == 0) {
        // One query's stride is the room left in the buffer, when there is any.
        StateLock hold;
        const auto& buffers = records().bufferInfo;
        auto buffer = buffers.find(dstBuffer);
        if (buffer != buffers.end() && dstOffset < buffer->second.size) {
            stride = buffer->second.size - dstOffset;
        }
    }
    vk->vkCmdCopyQueryPoolResults(host, queryPool, firstQuery, queryCount, dstBuffer, dstOffset,
                                  stride, flags);
}

// ---- The guest rendering monitor.

void Impl::setupGuestRenderingMonitorLocked(VkDevice device) {
    if (!guestRenderingMonitor) return;
    auto it = deviceInfo.find(device);
    if (it == deviceInfo.end()) return;
    DeviceInfo& record = it->second;
    VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(reinterpret_cast<VkDevice>(record.boxedHandle));
    auto physical = physicalDeviceInfo.find(record.physicalDevice);
    if (!vk || physical == physicalDeviceInfo.end() || !record.memoryAllocator) return;

    VkQueryPoolCreateInfo queryInfo{};
    queryInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    queryInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
    queryInfo.queryCount = 1;
    if (vk->vkCreateQueryPool(device, &queryInfo, nullptr, &record.monitorQueryPool) !=
        VK_SUCCESS) {
        record.monitorQueryPool = VK_NULL_HANDLE;
        WARN("setupGuestRenderingMonitorLocked: vkCreateQueryPool failed");
        return;
    }
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = sizeof(uint64_t);
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vk->vkCreateBuffer(device, &bufferInfo, nullptr, &record.monitorBuffer) != VK_SUCCESS) {
        record.monitorBuffer = VK_NULL_HANDLE;
        WARN("setupGuestRenderingMonitorLocked: vkCreateBuffer failed");
        return;
    }
    VkMemoryRequirements requirements{};
    vk->vkGetBufferMemoryRequirements(device, record.monitorBuffer, &requirements);
    const VkPhysicalDeviceMemoryProperties& memory = record.memoryAllocator->memoryProperties();
    uint32_t type = VK_MAX_MEMORY_TYPES;
    constexpr VkMemoryPropertyFlags kWanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & kWanted) == kWanted) {
            type = i;
            break;
        }
    }
    if (type == VK_MAX_MEMORY_TYPES) {
        WARN("setupGuestRenderingMonitorLocked: could not find memory type");
        return;
    }
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = type;
    zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::plain("VkDecoderGlobalState: setupGuestRenderingMonitorLocked"),
        &allocateInfo, nullptr};
    if (record.memoryAllocator->allocate(request, nullptr, &record.monitorMemory) != VK_SUCCESS) {
        record.monitorMemory = VK_NULL_HANDLE;
        WARN("setupGuestRenderingMonitorLocked: vkAllocateMemory failed");
        return;
    }
    if (vk->vkBindBufferMemory(device, record.monitorBuffer, record.monitorMemory, 0) !=
        VK_SUCCESS) {
        WARN("setupGuestRenderingMonitorLocked: vkBindBufferMemory failed");
        return;
    }
    void* mapped = nullptr;
    if (vk->vkMapMemory(device, record.monitorMemory, 0, sizeof(uint64_t), 0, &mapped) !=
            VK_SUCCESS ||
        !mapped) {
        WARN("setupGuestRenderingMonitorLocked: vkMapMemory failed");
        return;
    }
    record.monitorTimestamp = static_cast<uint64_t*>(mapped);
    // Fresh memory holds whatever it held: the monitor takes 0 as "nothing written yet", so a
    // device that never submits must read 0, never a value that would look like a stall.
    std::atomic_ref<uint64_t>(*record.monitorTimestamp).store(0, std::memory_order_relaxed);
    guestRenderingMonitor->watchTimestamp(record.monitorTimestamp);
}

void Impl::teardownGuestRenderingMonitorLocked(VkDevice device, VulkanDispatch* vk) {
    if (!guestRenderingMonitor) return;
    auto it = deviceInfo.find(device);
    if (it == deviceInfo.end()) return;
    DeviceInfo& record = it->second;
    guestRenderingMonitor->unwatchTimestamp(record.monitorTimestamp);
    if (vk) {
        if (record.monitorTimestamp) vk->vkUnmapMemory(device, record.monitorMemory);
        if (record.monitorBuffer) vk->vkDestroyBuffer(device, record.monitorBuffer, nullptr);
        if (record.monitorMemory && record.memoryAllocator) {
            record.memoryAllocator->free(record.monitorMemory, nullptr);
        }
        if (record.monitorQueryPool) {
            vk->vkDestroyQueryPool(device, record.monitorQueryPool, nullptr);
        }
    }
    record.monitorQueryPool = VK_NULL_HANDLE;
    record.monitorBuffer = VK_NULL_HANDLE;
    record.monitorMemory = VK_NULL_HANDLE;
    record.monitorTimestamp = nullptr;
    record.monitorTimestampWritten = false;
}

namespace zandle_vk::vkdec {

bool renderPassStep(VkCommandBuffer commandBuffer, RenderPassStep step, VkRenderPass renderPass,
                    uint32_t count) {
    using Scope = Impl::CommandBufferInfo::Scope;
    const bool pipelineStep = step == RenderPassStep::Graphics || step == RenderPassStep::Compute;
    BoundPipelines& known = tBoundPipelines;
    if (pipelineStep && known.commandBuffer == commandBuffer && commandBuffer != VK_NULL_HANDLE &&
        known.epoch == gBoundPipelinesEpoch.load(std::memory_order_acquire)) {
        return step == RenderPassStep::Graphics ? known.graphics : known.compute;
    }
    StateLock hold;
    auto it = records().commandBufferInfo.find(commandBuffer);
    if (it == records().commandBufferInfo.end()) return true;
    Impl::CommandBufferInfo& record = it->second;
    const bool secondary = record.level == VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    if (pipelineStep) {
        known.commandBuffer = commandBuffer;
        known.epoch = gBoundPipelinesEpoch.load(std::memory_order_acquire);
        known.graphics = record.graphicsPipelineBound;
        known.compute = record.boundComputePipeline != VK_NULL_HANDLE;
    }
    switch (step) {
        case RenderPassStep::BeginPass: {
            if (record.scope != Scope::Outside) return false;
            auto pass = records().renderPassInfo.find(renderPass);
            const size_t subpasses =
                pass != records().renderPassInfo.end() ? pass->second.subpasses.size() : 0;
            record.scope = Scope::RenderPass;
            record.subpassesLeft = subpasses > 1 ? static_cast<uint32_t>(subpasses - 1) : 0;
            record.renderPass = renderPass;
            record.colourCount = subpassColourCount(renderPass, 0);
            return true;
        }
        case RenderPassStep::NextSubpass: {
            if (record.scope != Scope::RenderPass || record.subpassesLeft == 0) return false;
            --record.subpassesLeft;
            auto pass = records().renderPassInfo.find(record.renderPass);
            const size_t subpasses =
                pass != records().renderPassInfo.end() ? pass->second.subpasses.size() : 0;
            // A render pass destroyed under the recording leaves no colour attachment known.
            record.colourCount =
                subpasses > record.subpassesLeft
                    ? subpassColourCount(record.renderPass, subpasses - 1 - record.subpassesLeft)
                    : 0;
            return true;
        }
        case RenderPassStep::EndPass:
            if (record.scope != Scope::RenderPass) return false;
            record.scope = Scope::Outside;
            record.subpassesLeft = 0;
            record.colourCount = 0;
            record.renderPass = VK_NULL_HANDLE;
            return true;
        case RenderPassStep::BeginRendering:
            if (record.scope != Scope::Outside) return false;
            record.scope = Scope::Rendering;
            record.colourCount = count;
            return true;
        case RenderPassStep::EndRendering:
            if (record.scope != Scope::Rendering) return false;
            record.scope = Scope::Outside;
            record.colourCount = 0;
            return true;
        case RenderPassStep::Inside:
            if (record.scope != Scope::Outside) return count <= record.colourCount;
            // A secondary continuing a render pass: within what its inheritance names, and the
            // render pass it runs in must have as many (checked where it is executed).
            if (!secondary || !record.continuesPass || count > record.inheritedColourCount) {
                return false;
            }
            record.inheritedClearColours = std::max(record.inheritedClearColours, count);
            return true;
        // Secondaries inherit no pipeline: theirs must be bound in their own recording.
        case RenderPassStep::Compute:
            return record.boundComputePipeline != VK_NULL_HANDLE;
        case RenderPassStep::Graphics:
            return record.graphicsPipelineBound;
    }
    return false;
}

uint32_t clearedColourCount(uint32_t count, const VkClearAttachment* attachments) {
    uint32_t needed = 0;
    for (uint32_t i = 0; attachments && i < count; ++i) {
        if (!(attachments[i].aspectMask & VK_IMAGE_ASPECT_COLOR_BIT)) continue;
        const uint32_t index = attachments[i].colorAttachment;
        needed = std::max(needed, index == UINT32_MAX ? UINT32_MAX : index + 1);
    }
    return needed;
}

}  // namespace zandle_vk::vkdec
