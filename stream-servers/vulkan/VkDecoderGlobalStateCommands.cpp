// The decoder state's handlers of command pools and command buffers, the guest's debug markers
// around each recording, and the guest rendering monitor's commands and per-device resources.
//
// A pool or command buffer named by a command must have a record of the command's device; a
// command buffer executed by another must be a live secondary of the same device. Anything else
// is refused: no host call, outputs zeroed, a rate-limited line and a count. A refused command
// inside a recording marks the command buffer, so that its end answers an error and no
// submission takes it.

#include <atomic>
#include <cstring>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkUtils.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "utils/GfxApiLogger.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::VulkanDispatch;

namespace zandle_vk::decoder_state {

void resetCommandBufferRecord(Impl::CommandBufferInfo& record) {
    record.preSubmitCallbacks.clear();
    record.executedCommandBuffers.clear();
    record.boundComputePipeline = VK_NULL_HANDLE;
    record.boundComputeFirstSet = 0;
    record.boundComputeLayout = VK_NULL_HANDLE;
    record.boundComputeSets.clear();
    record.boundComputeDynamicOffsets.clear();
    record.refused = false;
    // The recording's CPU-decoded uploads are over: their staging buffers go.
    record.astcStagingBuffers.clear();
}

void markCommandBufferRefused(VkCommandBuffer commandBuffer) {
    StateLock hold;
    auto it = records().commandBufferInfo.find(commandBuffer);
    if (it != records().commandBufferInfo.end()) it->second.refused = true;
}

namespace {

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
        const auto boxed = reinterpret_cast<VkCommandBuffer>(record->second.boxedHandle);
        if (zandle_vk::try_unbox_VkCommandBuffer(boxed) == commandBuffer) {
            zandle_vk::delete_VkCommandBuffer(boxed);
        }
        eraseCommandBufferRecordLocked(im, record);
    }
    const auto boxedPool = reinterpret_cast<VkCommandPool>(it->second.boxedHandle);
    zandle_vk::delete_VkCommandPool(boxedPool);
    im.commandPoolInfo.erase(it);
}

}  // namespace

void teardownCommandBuffersLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    for (auto& [pool, info] : im.commandPoolInfo) {
        if (info.device != device) continue;
        std::vector<VkCommandBuffer> buffers(info.commandBuffers.begin(),
                                             info.commandBuffers.end());
        if (!buffers.empty() && vk->vkFreeCommandBuffers) {
            vk->vkFreeCommandBuffers(device, pool, static_cast<uint32_t>(buffers.size()),
                                     buffers.data());
        }
        for (VkCommandBuffer commandBuffer : buffers) {
            auto record = im.commandBufferInfo.find(commandBuffer);
            if (record == im.commandBufferInfo.end()) continue;
            dropMarkersAndCapture(commandBuffer);
            const auto boxed = reinterpret_cast<VkCommandBuffer>(record->second.boxedHandle);
            if (zandle_vk::try_unbox_VkCommandBuffer(boxed) == commandBuffer) {
                zandle_vk::delete_VkCommandBuffer(boxed);
            }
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
        if (vk->vkDestroyCommandPool) vk->vkDestroyCommandPool(device, pool, nullptr);
        erasePoolLocked(pool);
    }
}

}  // namespace zandle_vk::decoder_state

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
    *pCommandPool = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyCommandPool(Pool*, VkDevice device,
                                                   VkCommandPool commandPool,
                                                   const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyCommandPool";
    if (commandPool == VK_NULL_HANDLE) return;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!poolOfDevice(commandPool, d.host)) return refuse(kFunction, "unknown command pool");
    d.vk->vkDestroyCommandPool(d.host, commandPool, nullptr);
    erasePoolLocked(commandPool);
}

VkResult VkDecoderGlobalState::on_vkResetCommandPool(Pool*, VkDevice device,
                                                     VkCommandPool commandPool,
                                                     VkCommandPoolResetFlags flags) {
    static const char* const kFunction = "on_vkResetCommandPool";
    ResolvedDevice d;
    {
        StateLock hold;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
        if (!poolOfDevice(commandPool, d.host)) {
            refuse(kFunction, "unknown command pool");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    const VkResult result = d.vk->vkResetCommandPool(d.host, commandPool, flags);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    Impl& im = records();
    if (Impl::CommandPoolInfo* pool = poolOfDevice(commandPool, d.host)) {
        for (VkCommandBuffer commandBuffer : pool->commandBuffers) {
            resetCommandBufferRecord(im.commandBufferInfo[commandBuffer]);
        }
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
        Impl::CommandBufferInfo& record = im.commandBufferInfo[host[i]];
        record.device = d.host;
        record.pool = pAllocateInfo->commandPool;
        record.level = pAllocateInfo->level;
        record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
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
    d.vk->vkFreeCommandBuffers(d.host, commandPool, commandBufferCount, pCommandBuffers);
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        const VkCommandBuffer commandBuffer = pCommandBuffers[i];
        if (!commandBuffer) continue;
        dropMarkersAndCapture(commandBuffer);
        pool->commandBuffers.erase(commandBuffer);
        auto record = im.commandBufferInfo.find(commandBuffer);
        if (record != im.commandBufferInfo.end()) eraseCommandBufferRecordLocked(im, record);
    }
}

VkResult VkDecoderGlobalState::on_vkBeginCommandBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                       const VkCommandBufferBeginInfo* pBeginInfo,
                                                       cindra::ApiStreamLogger& streamLogger) {
    static const char* const kFunction = "on_vkBeginCommandBuffer";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) {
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
    resetCommandBufferRecord(commandBufferRecordLocked(commandBuffer, host));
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
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The monitor's commands (the same as appendGuestRenderingMonitorCommands), looked up in
    // the one hold that also reads the refusal mark.
    bool refused = false;
    bool monitored = false;
    MonitorCommands monitor;
    {
        StateLock hold;
        if (const Impl::CommandBufferInfo* record =
                findCommandBufferRecordLocked(commandBuffer, host)) {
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
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = vk->vkResetCommandBuffer(host, flags);
    dropMarkersAndCapture(host);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    resetCommandBufferRecord(commandBufferRecordLocked(commandBuffer, host));
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkCmdExecuteCommands(Pool*, VkCommandBuffer commandBuffer,
                                                   uint32_t commandBufferCount,
                                                   const VkCommandBuffer* pCommandBuffers) {
    static const char* const kFunction = "on_vkCmdExecuteCommands";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    // One hold for the checks, the recording and the list: recording a command is short.
    StateLock hold;
    Impl& im = records();
    Impl::CommandBufferInfo& primary = commandBufferRecordLocked(commandBuffer, host);
    bool valid = commandBufferCount == 0 || pCommandBuffers;
    for (uint32_t i = 0; valid && i < commandBufferCount; ++i) {
        auto secondary = im.commandBufferInfo.find(pCommandBuffers[i]);
        valid = secondary != im.commandBufferInfo.end() &&
                secondary->second.level == VK_COMMAND_BUFFER_LEVEL_SECONDARY &&
                secondary->second.device == primary.device && primary.device;
    }
    if (!valid) {
        primary.refused = true;
        return refuse(kFunction, "a command buffer that is no secondary of this device");
    }
    vk->vkCmdExecuteCommands(host, commandBufferCount, pCommandBuffers);
    primary.executedCommandBuffers.insert(primary.executedCommandBuffers.end(), pCommandBuffers,
                                          pCommandBuffers + commandBufferCount);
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
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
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

void Impl::appendGuestRenderingMonitorCommands(VkCommandBuffer commandBuffer) {
    if (!guestRenderingMonitor) return;
    VulkanDispatch* vk = nullptr;
    MonitorCommands commands;
    {
        StateLock hold;
        auto cb = commandBufferInfo.find(commandBuffer);
        if (cb == commandBufferInfo.end() || !monitorCommandsLocked(*this, cb->second, &commands)) {
            return;
        }
        vk = zandle_vk::dispatch_VkCommandBuffer(
            reinterpret_cast<VkCommandBuffer>(cb->second.boxedHandle));
    }
    if (vk) recordMonitorCommands(vk, commandBuffer, commands);
}

void Impl::teardownGuestRenderingMonitorLocked(VkDevice device) {
    if (!guestRenderingMonitor) return;
    auto it = deviceInfo.find(device);
    if (it == deviceInfo.end()) return;
    DeviceInfo& record = it->second;
    guestRenderingMonitor->unwatchTimestamp(record.monitorTimestamp);
    VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(reinterpret_cast<VkDevice>(record.boxedHandle));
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
