/*
 * Keeps a fixed pool of text labels whose addresses the GPU records as it passes the start and end
 * of a command buffer, so that a lost device can be asked how far it got. A handle takes a marker
 * from the pool, its user labels it and records the begin and end writes, and the handle's
 * destructor queues it for reuse. After a loss, the collector reads back the buffer slots or queue
 * checkpoints and turns addresses into text only if they match a label in the pool. Only addresses
 * reach the GPU, so the pool must stay in place while they may be read.
 */
#include "stream-servers/vulkan/DebugMarkerManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkEnumNames.h"

namespace cindra {

namespace {

constexpr const char kAllocateBufferTag[] = "DebugMarkerManager: AllocateBuffer";

// Buffer markers are 32 bits wide, so an address takes two. For 0x00007F1234567890 this gives
// 0x00007F12 and lowHalf gives 0x34567890.
uint32_t highHalf(const char* label) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(label) >> 32);
}
uint32_t lowHalf(const char* label) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(label));
}

}  // namespace

// The trailing parentheses zero the whole pool, so labels start as empty strings. The array never
// moves or grows, which keeps label addresses valid for the manager's lifetime.
DebugMarkerManager::DebugMarkerManager() : mMarkers(new Marker[kMaxMarkers]()) {}

DebugMarkerManager::~DebugMarkerManager() = default;

// Each failure path releases what was created so far and leaves the members unset, so a failed
// call can be repeated; a second call after success is refused.
bool DebugMarkerManager::AllocateBuffer(const zandle_vk::VulkanDispatch* dispatch,
                                        const VkDevice* device,
                                        const VkPhysicalDeviceMemoryProperties& memoryProperties,
                                        const MarkerMemoryAllocator& allocator) {
    if (mMarkerBuffer != VK_NULL_HANDLE) {
        ERR("DebugMarkerManager: the marker buffer is set up already\n");
        return false;
    }
    const VkDevice dev = *device;
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = kMarkerBufferSize;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (dispatch->vkCreateBuffer(dev, &bufferInfo, nullptr, &buffer) != VK_SUCCESS) return false;

    VkMemoryRequirements requirements{};
    dispatch->vkGetBufferMemoryRequirements(dev, buffer, &requirements);
    constexpr VkMemoryPropertyFlags kWanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // VK_MAX_MEMORY_TYPES doubles as "not found", since real indices are below it. The first type
    // allowed by memoryTypeBits with both wanted flags wins; with memoryTypeBits 0b1010, types 1
    // and 3 are candidates.
    uint32_t typeIndex = VK_MAX_MEMORY_TYPES;
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memoryProperties.memoryTypes[i].propertyFlags & kWanted) == kWanted) {
            typeIndex = i;
            break;
        }
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (typeIndex != VK_MAX_MEMORY_TYPES) {
        VkMemoryAllocateInfo allocateInfo{};
        allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocateInfo.allocationSize = requirements.size;
        allocateInfo.memoryTypeIndex = typeIndex;
        if (allocator.allocate(allocateInfo, kAllocateBufferTag, &memory) != VK_SUCCESS) {
            memory = VK_NULL_HANDLE;
        }
    }
    // Covers both the lack of a suitable type and a failed allocation; only the buffer exists at
    // this point.
    if (memory == VK_NULL_HANDLE) {
        dispatch->vkDestroyBuffer(dev, buffer, nullptr);
        return false;
    }
    void* mapping = nullptr;
    if (dispatch->vkBindBufferMemory(dev, buffer, memory, 0) != VK_SUCCESS ||
        dispatch->vkMapMemory(dev, memory, 0, kMarkerBufferSize, 0, &mapping) != VK_SUCCESS ||
        !mapping) {
        // The buffer goes before the memory it may be bound to. Freeing the memory also ends a
        // mapping, so no separate unmap is needed.
        dispatch->vkDestroyBuffer(dev, buffer, nullptr);
        allocator.free(memory);
        return false;
    }
    // Zero means "nothing written" to the collector, so stale memory contents must not remain.
    std::memset(mapping, 0, kMarkerBufferSize);
    mMarkerBuffer = buffer;
    mMarkerMemory = memory;
    // Published last with release order: a thread that loads a non-null mapping with acquire also
    // sees the zeroed bytes and the buffer handle.
    mMarkerMapping.store(static_cast<uint8_t*>(mapping), std::memory_order_release);
    return true;
}

bool DebugMarkerManager::AllocateBuffer(const zandle_vk::VulkanDispatch* dispatch,
                                        const VkDevice* device,
                                        const VkPhysicalDeviceMemoryProperties& memoryProperties,
                                        const zandle_vk::MemoryAllocatorVk& allocator) {
    // The lambdas hold the allocator by reference, which is enough because the adapter is used
    // only during the call below.
    const MarkerMemoryAllocator adapter{
        [&allocator](const VkMemoryAllocateInfo& info, const char* tag, VkDeviceMemory* memory) {
            zandle_vk::MemoryAllocatorVk::AllocationRequest request{
                zandle_vk::AllocationTag::plain(tag), &info, nullptr};
            return allocator.allocate(request, nullptr, memory);
        },
        [&allocator](VkDeviceMemory memory) { allocator.free(memory, nullptr); }};
    return AllocateBuffer(dispatch, device, memoryProperties, adapter);
}

DebugMarkerManager::Marker* DebugMarkerManager::allocateMarker() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        // A reused marker comes back unchanged: its index, offset and slot were fixed when it was
        // first handed out, and its old labels stay until labelMarker runs.
        if (!mFreeMarkers.empty()) {
            Marker* marker = mFreeMarkers.front();
            mFreeMarkers.pop_front();
            return marker;
        }
    }
    // The count never passes the pool size, however often an exhausted pool is asked.
    int32_t index = mAllocatedCount.load(std::memory_order_relaxed);
    // A failed exchange reloads index, so the limit is checked again before each try. Relaxed
    // order suffices because the counter only has to give each thread a different index.
    do {
        if (index >= kMaxMarkers) {
            // Reached by leaks only; a guest that keeps asking gets one line per 256 asks.
            if (mExhaustedCount.fetch_add(1, std::memory_order_relaxed) % kMaxMarkers == 0) {
                ERR("Too many markers allocated. We are probably leaking them somewhere...\n");
            }
            return nullptr;
        }
    } while (!mAllocatedCount.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));

    Marker* marker = &mMarkers[index];
    marker->sequence = 0;
    marker->index = static_cast<uint32_t>(index);
    // Slots lie back to back: index 3 starts at byte 48, and index 255 ends exactly at 4096.
    marker->bufferOffset = static_cast<uint64_t>(index) * kSlotSize;
    uint8_t* mapping = mMarkerMapping.load(std::memory_order_acquire);
    marker->slot = mapping ? mapping + marker->bufferOffset : nullptr;
    return marker;
}

void DebugMarkerManager::returnMarker(Marker* marker) {
    std::lock_guard<std::mutex> hold(mLock);
    // The slot and labels are left alone, so a loss after the return can still report the last
    // user. Queuing at the back delays their being overwritten.
    mFreeMarkers.push_back(marker);
}

void DebugMarkerManager::labelMarker(Marker* marker, const char* work, uint32_t n) {
    // Clears the previous recording's trace, which would otherwise read as progress of the new
    // one. A long work name is cut to fit 255 characters, losing the number at its end.
    if (marker->slot) std::memset(marker->slot, 0, kSlotSize);
    std::snprintf(marker->beginLabel, sizeof(marker->beginLabel), "%s vkBeginCommandBuffer: %u",
                  work, n);
    std::snprintf(marker->endLabel, sizeof(marker->endLabel), "%s vkEndCommandBuffer: %u", work,
                  n);
}

void DebugMarkerManager::writeMarker(const zandle_vk::VulkanDispatch& dispatch,
                                     VkCommandBuffer commandBuffer, const Marker& marker,
                                     const char* label, uint64_t offset) const {
    // A mode is chosen only for a device that offers its command; a table without it writes
    // nothing rather than call through null.
    switch (mode()) {
        case DebugMarkerMode::AmdBufferMarkers:
            if (!dispatch.vkCmdWriteBufferMarkerAMD || mMarkerBuffer == VK_NULL_HANDLE) break;
            // The high half goes first and the low half 4 bytes later, the order the collector
            // reassembles. For index 3 the begin label fills bytes 48 to 55 and the end label 56
            // to 63.
            dispatch.vkCmdWriteBufferMarkerAMD(commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                               mMarkerBuffer, marker.bufferOffset + offset,
                                               highHalf(label));
            dispatch.vkCmdWriteBufferMarkerAMD(commandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                               mMarkerBuffer, marker.bufferOffset + offset + 4,
                                               lowHalf(label));
            break;
        case DebugMarkerMode::NvCheckpoints:
            if (!dispatch.vkCmdSetCheckpointNV) break;
            // The driver keeps just the pointer, so a later report shows whatever text the label
            // holds by then.
            dispatch.vkCmdSetCheckpointNV(commandBuffer, label);
            break;
        case DebugMarkerMode::None:
            break;
    }
}

void DebugMarkerManager::writeBeginMarker(const zandle_vk::VulkanDispatch& dispatch,
                                          VkCommandBuffer commandBuffer,
                                          const Marker& marker) const {
    writeMarker(dispatch, commandBuffer, marker, marker.beginLabel, 0);
}

void DebugMarkerManager::writeEndMarker(const zandle_vk::VulkanDispatch& dispatch,
                                        VkCommandBuffer commandBuffer,
                                        const Marker& marker) const {
    writeMarker(dispatch, commandBuffer, marker, marker.endLabel, 8);
}

// Accepts only the exact start of a label. With a 536-byte Marker, base + 1328 gives marker 2 and
// remainder 256, its endLabel; base + 1329 gives null.
const char* DebugMarkerManager::labelAt(uint64_t address) const {
    const auto base = reinterpret_cast<uintptr_t>(&mMarkers[0]);
    if (address < base) return nullptr;
    const uint64_t distance = address - base;
    if (distance >= sizeof(Marker) * kMaxMarkers) return nullptr;
    const Marker& marker = mMarkers[distance / sizeof(Marker)];
    const uint64_t within = distance % sizeof(Marker);
    if (within == offsetof(Marker, beginLabel)) return marker.beginLabel;
    if (within == offsetof(Marker, endLabel)) return marker.endLabel;
    return nullptr;
}

std::vector<ExecutedMarker> DebugMarkerManager::collectExecutedMarkers(
    const zandle_vk::VulkanDispatch* dispatch, const VkQueue* queue) {
    std::vector<ExecutedMarker> found;
    size_t reported = 0;
    switch (mode()) {
        case DebugMarkerMode::None:
            break;
        case DebugMarkerMode::AmdBufferMarkers: {
            const uint8_t* mapping = markerMapping();
            if (!mapping) break;
            found.reserve(static_cast<size_t>(mAllocatedCount.load(std::memory_order_relaxed)));
            for (int32_t i = 0; i < kMaxMarkers; ++i) {
                uint32_t w[4];
                // Copies the slot to locals, so both checks below work on one reading of it.
                std::memcpy(w, mapping + static_cast<size_t>(i) * kSlotSize, sizeof(w));
                const uint64_t begin = (uint64_t{w[0]} << 32) | w[1];
                const uint64_t end = (uint64_t{w[2]} << 32) | w[3];
                // Each label is written in two halves: a slot the GPU left half-written, or
                // holding anything but a label of the pool, is dropped.
                if (const char* label = begin ? labelAt(begin) : nullptr) {
                    found.push_back({VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, label});
                }
                if (const char* label = end ? labelAt(end) : nullptr) {
                    found.push_back({VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, label});
                }
            }
            reported = found.size();
            break;
        }
        case DebugMarkerMode::NvCheckpoints: {
            if (!dispatch->vkGetQueueCheckpointDataNV) break;
            uint32_t count = 0;
            // The first call only asks for the count; the second fills the array, whose elements
            // must already carry their sType.
            dispatch->vkGetQueueCheckpointDataNV(*queue, &count, nullptr);
            if (count == 0) break;
            std::vector<VkCheckpointDataNV> data(count);
            for (VkCheckpointDataNV& d : data) {
                d = {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, VkPipelineStageFlagBits{},
                     nullptr};
            }
            dispatch->vkGetQueueCheckpointDataNV(*queue, &count, data.data());
            // Keeps the loop within the array whatever count the second call leaves.
            count = std::min<uint32_t>(count, static_cast<uint32_t>(data.size()));
            for (uint32_t i = 0; i < count; ++i) {
                // Only the emulation's own labels are read as text.
                found.push_back({static_cast<uint32_t>(data[i].stage),
                                 labelAt(reinterpret_cast<uintptr_t>(data[i].pCheckpointMarker))});
            }
            reported = count;
            break;
        }
    }
    // Printed in every mode, with 0 when nothing could be read.
    std::fprintf(stderr, "VK_ERROR_DEVICE_LOST: %zu markers found.\n", reported);
    for (const ExecutedMarker& m : found) {
        std::fprintf(stderr, "\tDebug marker executed on GPU : %.255s on stage %s\n",
                     m.label ? m.label : "NULL",
                     zandle_vk::vkEnumText(static_cast<VkPipelineStageFlagBits>(m.stage)));
    }
    return found;
}

// The handle's constructor is private, hence the plain new instead of make_unique.
std::unique_ptr<DebugMarkerHandle> DebugMarkerHandle::take(DebugMarkerManager* manager) {
    DebugMarkerManager::Marker* marker = manager->allocateMarker();
    if (!marker) return nullptr;
    return std::unique_ptr<DebugMarkerHandle>(new DebugMarkerHandle(marker, manager));
}

// The manager is held by raw pointer and must outlive its handles.
DebugMarkerHandle::~DebugMarkerHandle() { mManager->returnMarker(mMarker); }

}  // namespace cindra
