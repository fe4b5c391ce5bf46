/*
 * Keeps running byte totals of live device memory, per heap and per tag within a heap. An
 * allocation is stored under its handle with its size, heap and tag id, so a free needs only the
 * handle to find what to subtract. Tags are turned into small ids by way of their text, and the
 * per-tag totals are keyed by those ids. Nothing here locks, so calls on one record must not
 * overlap.
 */
#include "stream-servers/vulkan/MemoryAllocationRecordVk.h"

#include <limits>

#include "base/Log.h"

namespace zandle_vk {

namespace {

// Compares kind and string without building the text, so it is stricter than the id map: guest
// process "x" and plain "(Guest Process) x" differ here, yet the map gives them one id.
bool sameTag(const AllocationTag& a, const AllocationTag& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* plain = std::get_if<PlainAllocationTag>(&a.value)) {
        return plain->text == std::get<PlainAllocationTag>(b.value).text;
    }
    return std::get<GuestProcessAllocationTag>(a.value).processName ==
           std::get<GuestProcessAllocationTag>(b.value).processName;
}

}  // namespace

uint32_t MemoryAllocationRecordVk::getTagId(const AllocationTag& tag) {
    // A tag's id never changes: the one asked for last is answered without making its text.
    if (mLastTag && sameTag(*mLastTag, tag)) return mLastTagId;
    std::string text = tag.text();
    auto found = mTagIds.find(text);
    uint32_t id;
    if (found != mTagIds.end()) {
        id = found->second;
    } else {
        id = mNextTagId;
        // The wrap goes to 1 because 0 is the answer for memory that is not live.
        mNextTagId = id == std::numeric_limits<uint32_t>::max() ? 1 : id + 1;
        // The name is copied first, since the next line moves the text away.
        mTagNames[id] = text;
        mTagIds.emplace(std::move(text), id);
    }
    mLastTag = tag;
    mLastTagId = id;
    return id;
}

void MemoryAllocationRecordVk::recordAllocation(const AllocationEvent& event, VkDeviceMemory memory,
                                                uint32_t heapIndex, uint64_t size) {
    if (event.result != VK_SUCCESS) return;
    // Checked before getTagId, so a repeated handle neither alters the totals nor uses up an id
    // for its tag.
    if (mAllocations.count(memory)) {
        WARN("Attempted to allocate the same memory multiple times.");
        return;
    }
    const uint32_t id = getTagId(event.tag);
    mAllocations.emplace(memory, Allocation{size, heapIndex, id});
    mTagHeapBytes[id][heapIndex] += size;
    mHeapBytes[heapIndex] += size;
}

void MemoryAllocationRecordVk::recordFree(VkDeviceMemory memory) {
    auto found = mAllocations.find(memory);
    if (found == mAllocations.end()) {
        WARN("Attempted to free memory not allocated");
        return;
    }
    const Allocation& a = found->second;
    // The reference points into the map entry, so the erase has to come last.
    mTagHeapBytes[a.tagId][a.heapIndex] -= a.size;
    mHeapBytes[a.heapIndex] -= a.size;
    mAllocations.erase(found);
}

uint32_t MemoryAllocationRecordVk::getHeapIndex(VkDeviceMemory memory) const {
    auto found = mAllocations.find(memory);
    if (found == mAllocations.end()) {
        WARN("No matching memory found. Returning VK_MAX_MEMORY_HEAPS (%u)", VK_MAX_MEMORY_HEAPS);
        return VK_MAX_MEMORY_HEAPS;
    }
    return found->second.heapIndex;
}

uint32_t MemoryAllocationRecordVk::getTagIdOfMemory(VkDeviceMemory memory) const {
    auto found = mAllocations.find(memory);
    if (found == mAllocations.end()) {
        WARN("Attempted to retrieve tag id of freed or non allocated memory.");
        return 0;
    }
    return found->second.tagId;
}

std::string MemoryAllocationRecordVk::getTagName(uint32_t tagId) const {
    auto found = mTagNames.find(tagId);
    return found == mTagNames.end() ? std::string("Unknown") : found->second;
}

uint64_t MemoryAllocationRecordVk::getHeapBytes(uint32_t heapIndex) const {
    auto found = mHeapBytes.find(heapIndex);
    return found == mHeapBytes.end() ? 0 : found->second;
}

uint64_t MemoryAllocationRecordVk::getTagHeapBytes(uint32_t tagId, uint32_t heapIndex) const {
    auto tag = mTagHeapBytes.find(tagId);
    if (tag == mTagHeapBytes.end()) return 0;
    auto heap = tag->second.find(heapIndex);
    return heap == tag->second.end() ? 0 : heap->second;
}

// Not const, because asking about a new tag gives it an id; its total is then 0.
uint64_t MemoryAllocationRecordVk::getTagHeapBytes(const AllocationTag& tag, uint32_t heapIndex) {
    return getTagHeapBytes(getTagId(tag), heapIndex);
}

}  // namespace zandle_vk
