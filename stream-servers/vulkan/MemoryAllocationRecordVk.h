#pragma once

// Running totals of live device memory per tag and per heap, kept by the memory event
// consumer's worker thread alone.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <string>
#include <optional>
#include <unordered_map>

#include "stream-servers/vulkan/MemoryAllocationEvents.h"

namespace zandle_vk {

class MemoryAllocationRecordVk {
public:
    // The tag's id; a tag not seen before gets the next one (ids start at 1; 0 is never given).
    uint32_t getTagId(const AllocationTag& tag);
    // Books a successful allocation under its tag and heap. A failed one made no memory and is
    // not booked, so the totals stay exact.
    void recordAllocation(const AllocationEvent& event, VkDeviceMemory memory, uint32_t heapIndex,
                          uint64_t size);
    // Takes back exactly what the allocation booked; an unknown handle warns and changes nothing.
    void recordFree(VkDeviceMemory memory);

    // VK_MAX_MEMORY_HEAPS for memory that is not live.
    uint32_t getHeapIndex(VkDeviceMemory memory) const;
    // 0 for memory that is not live.
    uint32_t getTagIdOfMemory(VkDeviceMemory memory) const;
    // "Unknown" for an id never given.
    std::string getTagName(uint32_t tagId) const;
    uint64_t getHeapBytes(uint32_t heapIndex) const;
    uint64_t getTagHeapBytes(uint32_t tagId, uint32_t heapIndex) const;
    uint64_t getTagHeapBytes(const AllocationTag& tag, uint32_t heapIndex);

private:
    struct Allocation {
        uint64_t size;
        uint32_t heapIndex;
        uint32_t tagId;
    };

    std::unordered_map<std::string, uint32_t> mTagIds;
    std::unordered_map<uint32_t, std::string> mTagNames;
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint64_t>> mTagHeapBytes;
    std::unordered_map<VkDeviceMemory, Allocation> mAllocations;
    std::unordered_map<uint32_t, uint64_t> mHeapBytes;
    uint32_t mNextTagId = 1;
    // The tag getTagId was asked for last, and its id.
    std::optional<AllocationTag> mLastTag;
    uint32_t mLastTagId = 0;
};

}  // namespace zandle_vk
