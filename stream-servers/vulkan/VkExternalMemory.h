#pragma once

// Device memory of colour buffers, data buffers and the staging buffer, on a given device: the
// forms VkEmulation.h declares work on the global record's. Plain memory gets its size brought
// up to whole pages plus one more page; dedicated memory is exactly `size`, which must be the
// resource's requirement (such memory is bound at offset 0). Every allocation goes through the
// accounting allocator.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "stream-servers/vulkan/VkEmulation.h"

// What allocation and free need of the emulation: its device, the device's description (memory
// properties, external memory support and the export entry point), the accounting allocator and
// the guest addresses at which memory is mapped and the monitor's operation that undoes such a
// mapping.
struct ExternalMemoryDevice {
    VkDevice device = VK_NULL_HANDLE;
    const cindra::DeviceSupportInfo* deviceInfo = nullptr;
    const zandle_vk::MemoryAllocatorVk* allocator = nullptr;
    std::unordered_set<uint64_t>* occupiedGpas = nullptr;
    void (*unmapGuestRange)(uint64_t gpa, uint64_t size) = nullptr;
};

// Allocates `info->size` bytes of type `info->typeIndex`, mapped when the type is host visible.
// With a device alignment the mapping's offset into its page must leave the rest of the page a
// multiple of it; up to 20 allocations that miss are set aside and freed. With a dedicated
// buffer or image the allocation is dedicated to it. With export wanted (and supported) the
// memory is exported as an opaque descriptor into `exportedHandle`; a failed export returns
// false with the memory still allocated, for the caller's free.
bool allocExternalMemory(const ExternalMemoryDevice& owner, const zandle_vk::VulkanDispatch* vk,
                         VkEmulation::ExternalMemoryInfo* info, bool actuallyExternal,
                         std::optional<uint64_t> deviceAlignment = std::nullopt,
                         std::optional<VkBuffer> bufferForDedicatedAllocation = std::nullopt,
                         std::optional<VkImage> imageForDedicatedAllocation = std::nullopt);
// Undoes a guest mapping and the host mapping, frees the memory and closes the descriptor.
// Nothing happens for memory already freed.
void freeExternalMemoryLocked(const ExternalMemoryDevice& owner,
                              const zandle_vk::VulkanDispatch* vk, VkEmulation::ExternalMemoryInfo* info);

// The monitor's operation that takes a host range out of guest physical memory, for the forms
// that work on the global record (set with the monitor's VM operations; null: none).
void setExternalMemoryGuestUnmap(void (*unmapGuestRange)(uint64_t gpa, uint64_t size));

// (The imports, the descriptor duplicate and the staging memory type are declared in
// VkEmulation.h.)

// `memoryTypeBits` with the types of `typesToExclude` taken out and the higher types moved down.
uint32_t excludeMemoryTypes(uint32_t memoryTypeBits, uint32_t typesToExclude);
