#pragma once

// Device-memory allocation and free through the driver, described to the memory event consumer.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <optional>

#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

// Holds no lock and changes nothing after construction: allocate and free may run on any thread
// at once. From Vulkan 1.1 on, with a consumer, every call is described as an event (also a
// failed allocation, with its result); below 1.1 there are no events.
class MemoryAllocatorVk {
public:
    struct AllocationRequest {
        AllocationTag tag;
        const VkMemoryAllocateInfo* allocateInfo = nullptr;
        // What the guest asked before the host adjusted it; null: the same as allocateInfo.
        const VkMemoryAllocateInfo* intendedAllocateInfo = nullptr;
    };

    // The tables are not owned and must outlive the allocator, as must the consumer (may be
    // null). `memoryPropertiesOverride` is what the allocator's users see of the device's memory
    // (a guest device's filtered properties); absent, the device's own.
    MemoryAllocatorVk(VkDevice device, VkPhysicalDevice physicalDevice,
                      const VulkanDispatch* instanceDispatch, const VulkanDispatch* deviceDispatch,
                      uint32_t apiVersion, MemoryAllocationEventConsumerVk* consumer,
                      const std::optional<VkPhysicalDeviceMemoryProperties>& memoryPropertiesOverride,
                      bool trackMemoryBudget);

    MemoryAllocatorVk(const MemoryAllocatorVk&) = delete;
    MemoryAllocatorVk& operator=(const MemoryAllocatorVk&) = delete;

    // The result of vkAllocateMemory, unchanged.
    VkResult allocate(const AllocationRequest& request, const VkAllocationCallbacks* allocator,
                      VkDeviceMemory* memory) const;
    // Its event is handed over before the driver frees the memory (so before the handle can be
    // given out again) and carries the budgets as they were then.
    void free(VkDeviceMemory memory, const VkAllocationCallbacks* allocator) const;

    const DeviceUuid& deviceUuid() const { return mDeviceUuid; }
    const VkPhysicalDeviceMemoryProperties& memoryProperties() const { return mMemoryProperties; }
    const VkPhysicalDeviceMemoryProperties& filteredMemoryProperties() const {
        return mFilteredMemoryProperties;
    }

private:
    bool sendsEvents() const { return mApiVersion >= VK_API_VERSION_1_1 && mConsumer; }
    // Fills the event's budget lists, when it has them, and for a start-up event its memory
    // properties.
    void queryHeapBudgets(MemoryEvent& event) const;

    const VkDevice mDevice;
    const VkPhysicalDevice mPhysicalDevice;
    const VulkanDispatch* const mInstanceDispatch;
    const VulkanDispatch* const mDeviceDispatch;
    const uint32_t mApiVersion;
    MemoryAllocationEventConsumerVk* const mConsumer;
    const bool mTrackMemoryBudget;
    // Set from Vulkan 1.1 on.
    DeviceUuid mDeviceUuid{};
    VkPhysicalDeviceMemoryProperties mMemoryProperties{};
    VkPhysicalDeviceMemoryProperties mFilteredMemoryProperties{};
};

}  // namespace zandle_vk
