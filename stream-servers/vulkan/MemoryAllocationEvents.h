#pragma once

// What device-memory allocators tell the memory event consumer: one event per allocation, per
// free and per allocator start, and the interface through which they hand the events over.

#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandle_vk {

using DeviceUuid = std::array<uint8_t, VK_UUID_SIZE>;

// A host component ("VkCommonOperations: allocExternalMemory") ...
struct PlainAllocationTag {
    std::string text;
};
// ... or the guest process that asked.
struct GuestProcessAllocationTag {
    std::string processName;
};

struct AllocationTag {
    std::variant<PlainAllocationTag, GuestProcessAllocationTag> value;

    static AllocationTag plain(std::string text) {
        return AllocationTag{PlainAllocationTag{std::move(text)}};
    }
    static AllocationTag guestProcess(std::string processName) {
        return AllocationTag{GuestProcessAllocationTag{std::move(processName)}};
    }
    // The text the totals are kept under: a plain tag's own text, or "(Guest Process) " and the
    // process name.
    std::string text() const;
};

// One value per memory heap, kept inline (a device has at most VK_MAX_MEMORY_HEAPS heaps), so
// that an event's lists cost no allocation of their own. Values past the capacity are dropped.
class HeapBytes {
public:
    static constexpr size_t kCapacity = VK_MAX_MEMORY_HEAPS;

    HeapBytes() = default;
    HeapBytes(std::initializer_list<uint64_t> values) { assign(values.begin(), values.end()); }
    HeapBytes(const std::vector<uint64_t>& values) {  // NOLINT: implicit by design
        assign(values.begin(), values.end());
    }

    void push_back(uint64_t value) {
        if (mSize < kCapacity) mValues[mSize++] = value;
    }
    void clear() { mSize = 0; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    uint64_t operator[](size_t i) const { return mValues[i]; }
    uint64_t& operator[](size_t i) { return mValues[i]; }
    const uint64_t* begin() const { return mValues.data(); }
    const uint64_t* end() const { return mValues.data() + mSize; }

    friend bool operator==(const HeapBytes& a, const HeapBytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    template <class It>
    void assign(It first, It last) {
        for (; first != last; ++first) push_back(*first);
    }

    // The count first, beside the first values: a list of a few heaps is one cache line.
    size_t mSize = 0;
    std::array<uint64_t, kCapacity> mValues{};
};

// One entry per memory heap, as the driver reported them right after the call: both present when
// the allocator tracks budgets, both absent otherwise.
using HeapByteList = std::optional<HeapBytes>;

struct AllocationEvent {
    AllocationTag tag;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // what the driver left in the output, whatever the result
    VkResult result = VK_SUCCESS;
    DeviceUuid deviceUuid{};
    uint64_t intendedAllocationSize = 0;
    uint64_t allocationSize = 0;
    uint32_t intendedMemoryTypeIndex = 0;
    uint32_t memoryTypeIndex = 0;
    uint32_t intendedMemoryPropertyFlags = 0;  // in the memory properties the allocator presents
    uint32_t memoryPropertyFlags = 0;          // in the device's own
    uint32_t intendedHeapIndex = 0;
    uint32_t heapIndex = 0;
    uint32_t intendedHeapFlags = 0;
    uint32_t heapFlags = 0;
    HeapByteList heapBudgets;
    HeapByteList heapUsages;
};

struct FreeEvent {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    DeviceUuid deviceUuid{};
    HeapByteList heapBudgets;
    HeapByteList heapUsages;
    uint32_t tagId = 0;  // the freed memory's tag, filled in by the consumer
};

struct StartupEvent {
    DeviceUuid deviceUuid{};
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    VkPhysicalDeviceMemoryProperties filteredMemoryProperties{};
    HeapByteList heapBudgets;
    HeapByteList heapUsages;
};

using MemoryEvent = std::variant<AllocationEvent, FreeEvent, StartupEvent>;

// Takes the events of every allocator off the allocating threads.
class MemoryAllocationEventConsumerVk {
public:
    // Returns at once; the event is worked off later.
    virtual void consumeEvent(std::unique_ptr<MemoryEvent> event) = 0;
    // The same for an event the caller keeps (an allocator reuses one per thread): the consumer
    // copies what it needs before it returns. This one, unless overridden, copies it whole.
    virtual void consumeEventCopy(const MemoryEvent& event) {
        consumeEvent(std::make_unique<MemoryEvent>(event));
    }
    // Asks for the report to be written to the path set now. Returns at once; no event is
    // worked off after it.
    virtual void requestReport() = 0;
    virtual void setReportPath(std::string path) = 0;
    virtual ~MemoryAllocationEventConsumerVk() = default;
};

// An event's budget and usage lists, whatever its kind.
inline std::pair<const HeapByteList*, const HeapByteList*> heapLists(const MemoryEvent& event) {
    return std::visit(
        [](const auto& e) { return std::pair{&e.heapBudgets, &e.heapUsages}; }, event);
}

// The budget and usage of heap i of an event, when it carries both.
inline bool heapBudgetAt(const HeapByteList& budgets, const HeapByteList& usages, size_t i,
                         uint64_t* budget, uint64_t* usage) {
    if (!budgets || !usages || i >= budgets->size() || i >= usages->size()) return false;
    *budget = (*budgets)[i];
    *usage = (*usages)[i];
    return true;
}

// Lookups that stay inside the properties record for any index an event may carry.
inline uint32_t memoryTypeFlags(const VkPhysicalDeviceMemoryProperties& p, uint32_t type) {
    return type < p.memoryTypeCount && type < VK_MAX_MEMORY_TYPES ? p.memoryTypes[type].propertyFlags
                                                                  : 0;
}
// VK_MAX_MEMORY_HEAPS for a type the record does not have.
inline uint32_t memoryTypeHeap(const VkPhysicalDeviceMemoryProperties& p, uint32_t type) {
    return type < p.memoryTypeCount && type < VK_MAX_MEMORY_TYPES ? p.memoryTypes[type].heapIndex
                                                                  : VK_MAX_MEMORY_HEAPS;
}
inline uint32_t memoryHeapFlags(const VkPhysicalDeviceMemoryProperties& p, uint32_t heap) {
    return heap < p.memoryHeapCount && heap < VK_MAX_MEMORY_HEAPS ? p.memoryHeaps[heap].flags : 0;
}

}  // namespace zandle_vk
