// Data buffers in Vulkan: a buffer with exportable memory per frame-buffer handle, byte ranges
// moved through the staging buffer, and tear-down.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkStagingCommands.h"

namespace {

// The page unit in which setupVkBuffer measures where a mapping starts. It is fixed here, not
// asked of the host.
constexpr uint64_t kPageSize = 4096;
// The same usage goes to each data buffer, because the setup call carries none. The two transfer
// bits are what copyThroughStaging relies on: the buffer is the copy's source in a read and its
// destination in an update.
constexpr VkBufferUsageFlags kDataBufferUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;

// `operation` is what tells callers apart in a report, since __FILE__ and __LINE__ expand inside
// this helper.
void check(VkResult result, const char* operation) {
    cindra::checkVkResult(result, __FILE__, operation, __LINE__);
}

// The largest buffer the device can back: its largest memory heap.
uint64_t largestHeap(const VkPhysicalDeviceMemoryProperties& properties) {
    // With no heaps reported this stays 0, and setupVkBuffer then refuses every size.
    uint64_t largest = 0;
    for (uint32_t i = 0; i < properties.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        largest = std::max<uint64_t>(largest, properties.memoryHeaps[i].size);
    }
    return largest;
}

// The highest allowed type that has one of the asked properties (device local, host visible),
// or the highest allowed type when none is asked; none when nothing allowed qualifies.
std::optional<uint32_t> chooseMemoryType(const VkPhysicalDeviceMemoryProperties& properties,
                                         uint32_t allowedTypes, uint32_t memoryProperty) {
    // Bits other than these two are dropped. A request of 6 (host visible 2, host coherent 4)
    // becomes 2, and a request of 4 alone becomes 0, which counts as nothing asked.
    const uint32_t wanted = memoryProperty & (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    // The cap of 32 types also keeps the shift below inside a 32-bit mask.
    const uint32_t count = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    // Tests before it decrements, so the unsigned index ends at 0 without wrapping. With 4 types
    // and an allowed mask of 0b1011 it considers 3, skips 2, then considers 1 and 0.
    for (uint32_t i = count; i-- > 0;) {
        if (!(allowedTypes & (1u << i))) continue;
        // One matching bit is enough: when both properties are asked, a type that is only device
        // local still qualifies.
        if (wanted == 0 || (properties.memoryTypes[i].propertyFlags & wanted)) return i;
    }
    return std::nullopt;
}

// Orders the staging buffer's and data buffers' earlier transfers before this command buffer's.
void recordTransferBarrier(const zandle_vk::VulkanDispatch* vk, VkCommandBuffer commandBuffer) {
    // A global memory barrier names no buffer, so one covers the staging buffer and the data
    // buffers alike.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Read and write are both needed because the copy that follows reads one of the two buffers
    // and writes the other.
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vk->vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
}

// The host-mapped staging range [0, size) as a flush or invalidate range: whole atoms of the
// device, or the whole memory where that passes its end.
VkMappedMemoryRange stagingRange(const VkEmulation& e, VkDeviceSize size) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = e.stagingMemory.memory;
    range.offset = 0;
    // A reported limit of 0 becomes 1, which keeps the division below defined.
    const VkDeviceSize atom =
        std::max<VkDeviceSize>(1, e.deviceInfo.physicalDeviceProperties.limits.nonCoherentAtomSize);
    // Rounds up to whole atoms: 100 bytes with an atom of 64 give (100 + 63) / 64 = 2 atoms, so
    // 128.
    const VkDeviceSize rounded = (size + atom - 1) / atom * atom;
    // Vulkan wants a range that is a multiple of the atom or that reaches the end of the memory.
    // With 1000 bytes allocated and an atom of 64, a size of 1000 rounds to 1024, past the end, so
    // the whole memory is named instead.
    range.size = rounded >= e.stagingMemory.allocationSize ? VK_WHOLE_SIZE : rounded;
    return range;
}

// Copies `size` bytes between a data buffer and the staging buffer on the emulation's queue and
// waits for the copy (5 s). Under the emulation lock.
void copyThroughStaging(VkEmulation& e, VkBuffer buffer, uint64_t offset, uint64_t size,
                        bool toStaging, const char* operation) {
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    cindra::beginStagingCommands(e, operation);
    // Recorded ahead of the copy, as a barrier orders only the commands that come after it.
    recordTransferBarrier(vk, e.commandBuffer);
    // Just the data buffer's side gets an offset below. The staging side stays at 0, so callers
    // find or place the bytes at the start of the mapping.
    VkBufferCopy region{};
    region.size = size;
    if (toStaging) {
        region.srcOffset = offset;
        vk->vkCmdCopyBuffer(e.commandBuffer, buffer, e.stagingBuffer, 1, &region);
        // Only a read needs a step towards the host after its copy. In an update the host writes
        // come before the submission, which itself makes them visible to the device.
        cindra::recordStagingToHostBarrier(e, size);
    } else {
        region.dstOffset = offset;
        vk->vkCmdCopyBuffer(e.commandBuffer, e.stagingBuffer, buffer, 1, &region);
    }
    // The wait lets a read take its bytes from the mapping straight afterwards, and lets the next
    // transfer reuse the one staging buffer and command buffer.
    cindra::submitStagingCommandsAndWait(e, operation);
}

// The record of a transfer's buffer when the range fits the buffer, the caller's memory and the
// staging buffer; otherwise none, after the refusal's line. Under the emulation lock.
VkEmulation::BufferInfo* transferBuffer(VkEmulation& e, const char* verb, uint32_t handle,
                                        uint64_t offset, uint64_t size, const void* bytes,
                                        uint64_t bytesSize) {
    auto it = e.buffers.find(handle);
    if (it == e.buffers.end()) {
        ERR("Failed to %s Buffer:%d, not found.", verb, handle);
        return nullptr;
    }
    VkEmulation::BufferInfo& info = it->second;
    // Compares by subtraction, since offset + size could wrap in 64 bits. In a buffer of 100
    // bytes, 20 bytes at 90 are refused because only 10 remain.
    if (offset > info.size || size > info.size - offset) {
        ERR("Failed to %s Buffer:%d, %" PRIu64 " bytes at %" PRIu64 " pass its %" PRIu64
            " bytes.",
            verb, handle, size, offset, info.size);
        return nullptr;
    }
    // The caller's memory is addressed with the same offset as the buffer, so bytesSize counts
    // from the buffer's start: 16 bytes at offset 64 need a bytesSize of at least 80. An empty
    // range may come with a null pointer.
    if (size != 0 && (!bytes || offset > bytesSize || size > bytesSize - offset)) {
        ERR("Failed to %s Buffer:%d, %" PRIu64 " bytes at %" PRIu64 " pass the caller's %" PRIu64
            " bytes.",
            verb, handle, size, offset, bytesSize);
        return nullptr;
    }
    // A range is moved in one copy and not split, so one larger than the staging buffer is refused
    // whole.
    if (size > e.stagingBufferSize) {
        ERR("Failed to %s Buffer:%d, staging buffer too small.", verb, handle);
        return nullptr;
    }
    // Points into the map's own entry, so it must not be kept once the lock is released or the
    // entry is erased.
    return &info;
}

// A transfer of a data buffer's range: the refusals, then (for a range of some bytes) `copy`
// under the emulation lock.
bool transfer(const char* verb, uint32_t handle, uint64_t offset, uint64_t size,
              const void* bytes, uint64_t bytesSize,
              const std::function<void(VkEmulation&, const VkEmulation::BufferInfo&)>& copy) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) {
        ERR("VkEmulation not available.");
        return false;
    }
    // Held until `copy` returns. It keeps the record from being torn down and keeps another
    // transfer from overwriting the shared staging bytes between the device copy and the memcpy.
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    const VkEmulation::BufferInfo* info =
        transferBuffer(*e, verb, handle, offset, size, bytes, bytesSize);
    if (!info) return false;
    // An empty range that passed the checks succeeds without recording anything, since Vulkan does
    // not allow a copy region of size 0.
    if (size != 0) copy(*e, *info);
    return true;
}

}  // namespace

// Works in a fixed order: size check, buffer, memory type, allocation, bind, and last the record
// in `buffers`. Each failure undoes just what the earlier steps made, and the map never holds a
// half-built buffer. The out pointers may be null.
bool setupVkBuffer(uint32_t bufferHandle, bool vulkanOnly, uint32_t memoryProperty,
                   bool* exported, VkDeviceSize* allocationSize, uint32_t* memoryTypeIndex) {
    if (!vulkanOnly) {
        fprintf(stderr, "Data buffers should be vulkanOnly. Setup failed.\n");
        return false;
    }
    VkEmulation* e = getGlobalVkEmulation();
    FrameBuffer* fb = FrameBuffer::getFB();
    int32_t frameBufferSize = 0;
    // The size comes from the frame buffer, so the handle must already be registered there. It is
    // asked before the emulation lock is taken.
    if (!e || !fb || !fb->getBufferInfo(bufferHandle, &frameBufferSize)) return false;

    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    // Setting up a handle again succeeds with the existing allocation's values. The properties
    // asked this time are not compared with those it was made with.
    if (auto it = e->buffers.find(bufferHandle); it != e->buffers.end()) {
        if (allocationSize) *allocationSize = it->second.memory.size;
        if (memoryTypeIndex) *memoryTypeIndex = it->second.memory.typeIndex;
        return true;
    }

    // The frame buffer's size is signed: widened with its sign, a negative one is refused here
    // rather than reaching the driver as an enormous size.
    const int64_t size = frameBufferSize;
    const uint64_t limit = largestHeap(e->deviceInfo.memoryProperties);
    if (size <= 0 || uint64_t(size) > limit) {
        ERR("setupVkBuffer: buffer %u of %" PRId64 " bytes refused (1 to %" PRIu64 ").",
            bufferHandle, size, limit);
        return false;
    }

    const zandle_vk::VulkanDispatch* vk = e->deviceDispatch;
    VkEmulation::BufferInfo info;
    info.handle = bufferHandle;
    info.size = uint64_t(size);
    info.usageFlags = kDataBufferUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

    VkExternalMemoryBufferCreateInfo externalInfo{};
    externalInfo.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    externalInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkBufferCreateInfo createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The buffer is declared for external memory only where the device supports it.
    createInfo.pNext = e->deviceInfo.supportsExternalMemory ? &externalInfo : nullptr;
    createInfo.flags = info.createFlags;
    createInfo.size = info.size;
    createInfo.usage = info.usageFlags;
    createInfo.sharingMode = info.sharingMode;
    if (vk->vkCreateBuffer(e->device, &createInfo, nullptr, &info.buffer) != VK_SUCCESS) {
        info.buffer = VK_NULL_HANDLE;
        return false;
    }

    VkMemoryDedicatedRequirements dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkBufferMemoryRequirementsInfo2 requirementsInfo{};
    requirementsInfo.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2;
    requirementsInfo.buffer = info.buffer;
    VkMemoryRequirements2 requirements{};
    requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    requirements.pNext = &dedicated;
    // Prefers the core entry point, then the KHR one. On the plain fallback nothing fills
    // `dedicated`, so it stays zeroed and no dedicated allocation is requested.
    auto getRequirements2 = vk->vkGetBufferMemoryRequirements2
                                ? vk->vkGetBufferMemoryRequirements2
                                : vk->vkGetBufferMemoryRequirements2KHR;
    if (getRequirements2) {
        getRequirements2(e->device, &requirementsInfo, &requirements);
    } else {
        vk->vkGetBufferMemoryRequirements(e->device, info.buffer,
                                          &requirements.memoryRequirements);
    }
    info.memoryRequirements = requirements.memoryRequirements;
    // The driver may require more than the bytes asked for. This larger figure is what
    // allocationSize starts from, while info.size remains the bound for transfers.
    info.memory.size = info.memoryRequirements.size;

    const std::optional<uint32_t> type = chooseMemoryType(
        e->deviceInfo.memoryProperties, info.memoryRequirements.memoryTypeBits, memoryProperty);
    if (!type) {
        ERR("setupVkBuffer: no memory type of the buffer's 0x%x has the properties 0x%x.",
            info.memoryRequirements.memoryTypeBits, memoryProperty);
        vk->vkDestroyBuffer(e->device, info.buffer, nullptr);
        return false;
    }
    info.memory.typeIndex = *type;

    const ExternalMemoryDevice owner = externalMemoryDevice(*e);
    const bool hostVisibleAsked = memoryProperty & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // The alignment is passed on only when host-visible memory was asked for.
    const std::optional<uint64_t> alignment =
        hostVisibleAsked ? std::optional<uint64_t>(info.memoryRequirements.alignment)
                         : std::nullopt;
    // A dedicated allocation names the buffer it belongs to, which is why the buffer is created
    // before its memory.
    const std::optional<VkBuffer> dedicatedBuffer =
        dedicated.prefersDedicatedAllocation ? std::optional<VkBuffer>(info.buffer)
                                             : std::nullopt;
    if (!allocExternalMemory(owner, vk, &info.memory, true, alignment, dedicatedBuffer)) {
        // A failed export leaves its memory allocated.
        freeExternalMemoryLocked(owner, vk, &info.memory);
        vk->vkDestroyBuffer(e->device, info.buffer, nullptr);
        return false;
    }
    // How far into a page the mapping starts: a pointer ending in 0x100 gives 256. Memory that is
    // not mapped has a null pointer and gives 0.
    info.memory.pageOffset =
        uint32_t(reinterpret_cast<uintptr_t>(info.memory.mappedPointer) % kPageSize);
    // The distance from there to the next page boundary: 4096 - 256 = 3840, or 0 when the mapping
    // already starts on one.
    info.memory.bindOffset = info.memory.pageOffset ? uint32_t(kPageSize - info.memory.pageOffset)
                                                    : 0;

    const VkResult bound = vk->vkBindBufferMemory(e->device, info.buffer, info.memory.memory, 0);
    if (bound != VK_SUCCESS) {
        fprintf(stderr, "%s: Failed to bind buffer memory. %d\n", "setupVkBuffer", bound);
        // No record exists yet, so teardownVkBuffer could not find these. Both the memory and the
        // buffer have to be released here.
        freeExternalMemoryLocked(owner, vk, &info.memory);
        vk->vkDestroyBuffer(e->device, info.buffer, nullptr);
        return false;
    }

    // The out values are written after the last step that can fail, so a refused setup leaves them
    // untouched.
    if (exported) *exported = false;
    if (allocationSize) *allocationSize = info.memory.size;
    if (memoryTypeIndex) *memoryTypeIndex = info.memory.typeIndex;
    e->buffers.emplace(bufferHandle, info);
    return true;
}

// Returns false for a handle with no record, which includes a second teardown of the same buffer.
bool teardownVkBuffer(uint32_t bufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return false;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->buffers.find(bufferHandle);
    if (it == e->buffers.end()) return false;
    const zandle_vk::VulkanDispatch* vk = e->deviceDispatch;
    {
        // Vulkan requires a queue to be used by one thread at a time, and waiting for idle counts
        // as use. The queue lock is taken inside the emulation lock; code that needs both must
        // keep that order or risk a deadlock.
        std::lock_guard<tavoro::base::Lock> queue(*e->queueLock);
        // A buffer must not be destroyed while submitted commands may still use it, so all work on
        // the queue finishes first.
        check(vk->vkQueueWaitIdle(e->queue), "teardownVkBuffer");
    }
    // The buffer goes before the memory bound to it, and the record goes last because both calls
    // read from it.
    vk->vkDestroyBuffer(e->device, it->second.buffer, nullptr);
    freeExternalMemoryLocked(externalMemoryDevice(*e), vk, &it->second.memory);
    e->buffers.erase(it);
    return true;
}

// Device copy into staging, then invalidate, then memcpy out. `bytes` stands for the buffer from
// its start, so the data lands at bytes + offset and whatever lies before it is left alone.
bool readBufferToBytes(uint32_t bufferHandle, uint64_t offset, uint64_t size, void* bytes,
                       uint64_t bytesSize) {
    // Capturing by reference is sound because transfer runs the callback before it returns.
    return transfer("read from", bufferHandle, offset, size, bytes, bytesSize,
                    [&](VkEmulation& e, const VkEmulation::BufferInfo& info) {
                        constexpr char kOperation[] = "readBufferToBytes";
                        copyThroughStaging(e, info.buffer, offset, size, /*toStaging=*/true,
                                           kOperation);
                        const VkMappedMemoryRange range = stagingRange(e, size);
                        // Must come after the finished copy and before the memcpy. On memory that
                        // is not host coherent, the CPU could otherwise read stale cached bytes.
                        check(e.deviceDispatch->vkInvalidateMappedMemoryRanges(e.device, 1, &range),
                              kOperation);
                        std::memcpy(static_cast<uint8_t*>(bytes) + offset,
                                    e.stagingMemory.mappedPointer, size);
                    });
}

// The reverse of readBufferToBytes: memcpy into staging, flush, then the device copy. The source
// is read at bytes + offset.
bool updateBufferFromBytes(uint32_t bufferHandle, uint64_t offset, uint64_t size,
                           const void* bytes, uint64_t bytesSize) {
    return transfer("update", bufferHandle, offset, size, bytes, bytesSize,
                    [&](VkEmulation& e, const VkEmulation::BufferInfo& info) {
                        constexpr char kOperation[] = "updateBufferFromBytes";
                        std::memcpy(e.stagingMemory.mappedPointer,
                                    static_cast<const uint8_t*>(bytes) + offset, size);
                        const VkMappedMemoryRange range = stagingRange(e, size);
                        // Must come before the copy is submitted. On memory that is not host
                        // coherent, the device could otherwise copy what staging held earlier.
                        check(e.deviceDispatch->vkFlushMappedMemoryRanges(e.device, 1, &range),
                              kOperation);
                        copyThroughStaging(e, info.buffer, offset, size, /*toStaging=*/false,
                                           kOperation);
                    });
}

// Returns a copy taken under the lock, so the caller holds nothing that points into the map. With
// no emulation or no such handle the record is a default one.
VkEmulation::BufferInfo getBufferInfo(uint32_t bufferHandle) {
    VkEmulation* e = getGlobalVkEmulationRecord();
    if (!e) return {};
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->buffers.find(bufferHandle);
    return it == e->buffers.end() ? VkEmulation::BufferInfo{} : it->second;
}

// The value is the one kept in the record, and no duplicate is made here. It is -1 both when there
// is no emulation and when the handle is unknown.
int getBufferExtMemoryHandle(uint32_t bufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return -1;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->buffers.find(bufferHandle);
    return it == e->buffers.end() ? -1 : it->second.memory.exportedHandle;
}
