/*
 * Passes device memory allocations and frees on to the driver and reports them as events to a
 * consumer. The constructor queries the device UUID and memory properties once, keeps them for
 * filling later events, and sends the startup event. An allocation is reported after the driver
 * call, because the event carries its outcome, while a free is reported before it. Both fill an
 * event reused by the calling thread and hand it over by reference, whereas the startup event is
 * given away. One query routine fills the heap lists for these event kinds.
 */
#include "stream-servers/vulkan/MemoryAllocatorVk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Log.h"

namespace zandle_vk {

std::string AllocationTag::text() const {
    if (const auto* guest = std::get_if<GuestProcessAllocationTag>(&value)) {
        return "(Guest Process) " + guest->processName;
    }
    return std::get<PlainAllocationTag>(value).text;
}

namespace {

// A present but empty list is how queryHeapBudgets is told that budgets are wanted; an absent one
// tells it to leave them out.
HeapByteList budgetList(bool track) {
    return track ? HeapByteList(std::in_place) : HeapByteList();
}

// Makes a (reused) event's list empty when budgets are tracked, absent otherwise, writing only
// its count: the values the query fills are the ones a reader looks at.
void resetBudgetList(HeapByteList& list, bool track) {
    if (!track) {
        list.reset();
    } else if (list) {
        // The query appends, so without this a second event on a device with 3 heaps would hold 6
        // values, the first 3 of them stale.
        list->clear();
    } else {
        list.emplace();
    }
}

// The event each thread fills for its calls of one kind and hands over by reference: its lines
// stay in that thread's cache, and its tag keeps its text's room from one call to the next.
template <class Kind>
MemoryEvent& threadEvent() {
    // There is one event per thread and kind, so a free does not overwrite the thread's allocation
    // event. The kind is fixed here, which lets callers use std::get without a check. Values
    // survive from call to call, so callers must set each field again.
    thread_local MemoryEvent event{std::in_place_type<Kind>};
    return event;
}

}  // namespace

MemoryAllocatorVk::MemoryAllocatorVk(
    VkDevice device, VkPhysicalDevice physicalDevice, const VulkanDispatch* instanceDispatch,
    const VulkanDispatch* deviceDispatch, uint32_t apiVersion,
    MemoryAllocationEventConsumerVk* consumer,
    const std::optional<VkPhysicalDeviceMemoryProperties>& memoryPropertiesOverride,
    bool trackMemoryBudget)
    : mDevice(device),
      mPhysicalDevice(physicalDevice),
      mInstanceDispatch(instanceDispatch),
      mDeviceDispatch(deviceDispatch),
      mApiVersion(apiVersion),
      mConsumer(consumer),
      mTrackMemoryBudget(trackMemoryBudget) {
    // Returning here skips the queries as well as the startup event, so the UUID and both property
    // records are not filled in.
    if (apiVersion < VK_API_VERSION_1_1) {
        INFO("Memory Allocation events not supported below Vulkan 1.1");
        return;
    }
    auto event = std::make_unique<MemoryEvent>(std::in_place_type<StartupEvent>);
    StartupEvent& startup = std::get<StartupEvent>(*event);
    // The lists must exist before queryHeapBudgets runs, since it fills only lists that are
    // present.
    startup.heapBudgets = budgetList(trackMemoryBudget);
    startup.heapUsages = budgetList(trackMemoryBudget);

    VkPhysicalDeviceIDProperties idProperties{};
    idProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The driver writes the UUID into the chained struct, not into properties itself.
    properties.pNext = &idProperties;
    PFN_vkGetPhysicalDeviceProperties2 getProperties2 =
        mInstanceDispatch->vkGetPhysicalDeviceProperties2
            ? mInstanceDispatch->vkGetPhysicalDeviceProperties2
            : mInstanceDispatch->vkGetPhysicalDeviceProperties2KHR;
    if (getProperties2) {
        getProperties2(physicalDevice, &properties);
    } else {
        ERR("No vkGetPhysicalDeviceProperties2: memory events carry no device UUID");
    }
    // Without a query function the struct is still zeroed, so the UUID becomes all zeros.
    std::memcpy(mDeviceUuid.data(), idProperties.deviceUUID, VK_UUID_SIZE);
    startup.deviceUuid = mDeviceUuid;

    queryHeapBudgets(*event);
    // Valid only after queryHeapBudgets, which writes the startup event's memory properties.
    mMemoryProperties = startup.memoryProperties;
    // Without an override both records are equal, so the same type index gives the same flags and
    // heap in the intended and the actual fields.
    mFilteredMemoryProperties = memoryPropertiesOverride.value_or(mMemoryProperties);
    startup.filteredMemoryProperties = mFilteredMemoryProperties;

    // The startup reference points into the event, so it must not be used after this move.
    if (mConsumer) mConsumer->consumeEvent(std::move(event));
}

void MemoryAllocatorVk::queryHeapBudgets(MemoryEvent& event) const {
    HeapByteList* budgets = nullptr;
    HeapByteList* usages = nullptr;
    std::visit(
        [&](auto& e) {
            budgets = &e.heapBudgets;
            usages = &e.heapUsages;
        },
        event);
    auto* startup = std::get_if<StartupEvent>(&event);
    const bool withBudgets = budgets->has_value() && usages->has_value();
    // An allocation or free event without lists needs nothing from the driver, so the query is
    // skipped. A startup event goes on regardless, for its memory properties.
    if (!withBudgets && !startup) return;

    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    // The budget struct belongs to VK_EXT_memory_budget, so it is chained only when the lists ask
    // for it.
    if (withBudgets) properties.pNext = &budget;
    PFN_vkGetPhysicalDeviceMemoryProperties2 getMemoryProperties2 =
        mInstanceDispatch->vkGetPhysicalDeviceMemoryProperties2
            ? mInstanceDispatch->vkGetPhysicalDeviceMemoryProperties2
            : mInstanceDispatch->vkGetPhysicalDeviceMemoryProperties2KHR;
    if (getMemoryProperties2) {
        getMemoryProperties2(mPhysicalDevice, &properties);
    } else if (startup && mInstanceDispatch->vkGetPhysicalDeviceMemoryProperties) {
        // This older query takes no pNext chain, so it can deliver the memory properties but no
        // budgets.
        mInstanceDispatch->vkGetPhysicalDeviceMemoryProperties(mPhysicalDevice,
                                                               &properties.memoryProperties);
        if (withBudgets) {
            ERR("No vkGetPhysicalDeviceMemoryProperties2: memory events carry no heap budgets");
        }
    }
    // After the older query the budget struct still holds its zeros; pushing them would pass off 0
    // as a real budget for the heaps. The lists stay present but empty instead.
    if (withBudgets && getMemoryProperties2) {
        const uint32_t heaps = std::min<uint32_t>(properties.memoryProperties.memoryHeapCount,
                                                  VK_MAX_MEMORY_HEAPS);
        for (uint32_t i = 0; i < heaps; ++i) {
            (*budgets)->push_back(budget.heapBudget[i]);
            (*usages)->push_back(budget.heapUsage[i]);
        }
    }
    // If no query function was found, the counts here are 0, and later lookups find no type or
    // heap.
    if (startup) startup->memoryProperties = properties.memoryProperties;
}

VkResult MemoryAllocatorVk::allocate(const AllocationRequest& request,
                                     const VkAllocationCallbacks* allocator,
                                     VkDeviceMemory* memory) const {
    const VkResult result =
        mDeviceDispatch->vkAllocateMemory(mDevice, request.allocateInfo, allocator, memory);
    if (!sendsEvents()) return result;

    const VkMemoryAllocateInfo& used = *request.allocateInfo;
    // Without a separate intended request the two are the same struct, so sizes and type indices
    // match in the event.
    const VkMemoryAllocateInfo& intended =
        request.intendedAllocateInfo ? *request.intendedAllocateInfo : used;
    MemoryEvent& event = threadEvent<AllocationEvent>();
    AllocationEvent& e = std::get<AllocationEvent>(event);
    e.tag = request.tag;
    e.memory = *memory;
    e.result = result;
    e.deviceUuid = mDeviceUuid;
    e.intendedAllocationSize = intended.allocationSize;
    e.allocationSize = used.allocationSize;
    e.intendedMemoryTypeIndex = intended.memoryTypeIndex;
    e.memoryTypeIndex = used.memoryTypeIndex;
    // A type index past the properties (a guest may ask for one) looks up nothing.
    e.intendedMemoryPropertyFlags =
        memoryTypeFlags(mFilteredMemoryProperties, intended.memoryTypeIndex);
    e.memoryPropertyFlags = memoryTypeFlags(mMemoryProperties, used.memoryTypeIndex);
    e.intendedHeapIndex = memoryTypeHeap(mFilteredMemoryProperties, intended.memoryTypeIndex);
    e.heapIndex = memoryTypeHeap(mMemoryProperties, used.memoryTypeIndex);
    // Follows from the heap index just looked up. For type index 40, past the 32 types a record
    // can hold, the property flags are 0, the heap index is VK_MAX_MEMORY_HEAPS (16), and the heap
    // flags are again 0.
    e.intendedHeapFlags = memoryHeapFlags(mFilteredMemoryProperties, e.intendedHeapIndex);
    e.heapFlags = memoryHeapFlags(mMemoryProperties, e.heapIndex);
    resetBudgetList(e.heapBudgets, mTrackMemoryBudget);
    resetBudgetList(e.heapUsages, mTrackMemoryBudget);
    // Must follow the two resets, and runs after vkAllocateMemory so that the figures are read
    // with this allocation already made.
    queryHeapBudgets(event);
    mConsumer->consumeEventCopy(event);
    return result;
}

void MemoryAllocatorVk::free(VkDeviceMemory memory, const VkAllocationCallbacks* allocator) const {
    // The event is handed over before the driver call: once the memory is freed the driver may
    // give its handle to an allocation on another thread, whose event must not come first. The
    // budgets are therefore those the free starts from.
    if (sendsEvents()) {
        MemoryEvent& event = threadEvent<FreeEvent>();
        FreeEvent& e = std::get<FreeEvent>(event);
        e.memory = memory;
        e.deviceUuid = mDeviceUuid;
        resetBudgetList(e.heapBudgets, mTrackMemoryBudget);
        resetBudgetList(e.heapUsages, mTrackMemoryBudget);
        // The reused event is set back to 0, which is no tag's id; the consumer looks up the real
        // one.
        e.tagId = 0;
        queryHeapBudgets(event);
        mConsumer->consumeEventCopy(event);
    }
    // Runs whether or not events are sent.
    mDeviceDispatch->vkFreeMemory(mDevice, memory, allocator);
}

}  // namespace zandle_vk
