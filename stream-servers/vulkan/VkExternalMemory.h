#pragma once

// Device memory of colour buffers, data buffers and the staging buffer: allocation (optionally
// exportable as an opaque file descriptor, host-mapped when host visible, at a host address that
// suits the guest's alignment), free, import of exported memory into a second allocation, and
// the choice of the staging memory type. Every allocation goes through the accounting allocator.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "stream-servers/vulkan/VkGpuSelection.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

// The memory of one colour buffer, data buffer or the staging buffer.
struct ExternalMemoryInfo {
    uint64_t size = 0;  // requested size, set by the caller before allocation
    uint32_t typeIndex = 0;  // set by the caller before allocation
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Plain memory: `size` up to whole pages plus one more page. Dedicated memory: `size`, which
    // must be the resource's requirement (such memory is bound at offset 0).
    uint64_t allocationSize = 0;
    void* mappedPointer = nullptr;
    uint64_t pageAlignedHva = 0;
    uint32_t pageOffset = 0;
    uint32_t bindOffset = 0;
    // While the memory is mapped into the guest: the mapping's size (else 0) and address.
    uint64_t sizeToPage = 0;
    uint64_t gpa = 0;
    int exportedHandle = -1;  // the exported descriptor, owned here; -1 none
    bool exported = false;
    bool dedicatedAllocation = false;
};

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

// The monitor's map and unmap operations for the emulation's memory, set with the monitor's VM
// operations; null until then.
using GuestMapFunction = void (*)(uint64_t gpa, void* hva, uint64_t size);
using GuestUnmapFunction = void (*)(uint64_t gpa, uint64_t size);
void setExternalMemoryGuestMap(GuestMapFunction mapGuestRange);
GuestMapFunction externalMemoryGuestMap();
void setExternalMemoryGuestUnmap(GuestUnmapFunction unmapGuestRange);
GuestUnmapFunction externalMemoryGuestUnmap();

// The host range a guest mapping of host-mapped memory shows: from the first page boundary at
// or after the memory's start (`mappedPointer` + `bindOffset`), the memory plus its page offset
// (or the `requested` bytes when fewer; 0: all) in whole pages, clipped to the pages that lie
// inside the allocation. `pages` 0: nothing of the allocation can be shown.
struct GuestWindow {
    uint64_t hva = 0;
    uint64_t pages = 0;  // bytes, a multiple of the page size
};
GuestWindow guestMappingWindow(const ExternalMemoryInfo& info, uint64_t requested);

// Allocates `info->size` bytes of type `info->typeIndex`, mapped when the type is host visible.
// With a device alignment the mapping's offset into its page must leave the rest of the page a
// multiple of it; up to 20 allocations that miss are set aside and freed. With a dedicated
// buffer or image the allocation is dedicated to it. With export wanted (and supported) the
// memory is exported as an opaque descriptor into `exportedHandle`; a failed export returns
// false with the memory still allocated, for the caller's free.
bool allocExternalMemory(const ExternalMemoryDevice& owner, const zandle_vk::VulkanDispatch* vk,
                         ExternalMemoryInfo* info, bool actuallyExternal,
                         std::optional<uint64_t> deviceAlignment = std::nullopt,
                         std::optional<VkBuffer> bufferForDedicatedAllocation = std::nullopt,
                         std::optional<VkImage> imageForDedicatedAllocation = std::nullopt);
// Undoes a guest mapping and the host mapping, frees the memory and closes the descriptor.
// Nothing happens for memory already freed.
void freeExternalMemoryLocked(const ExternalMemoryDevice& owner,
                              const zandle_vk::VulkanDispatch* vk, ExternalMemoryInfo* info);

// A second allocation of the memory `info` exported, through a duplicate of its descriptor (the
// import takes the duplicate; `info` keeps its own). The size is the exported allocation's.
bool importExternalMemory(const zandle_vk::VulkanDispatch* vk,
                          const zandle_vk::MemoryAllocatorVk& allocator,
                          const ExternalMemoryInfo* info, VkDeviceMemory* out);
// The same, dedicated to `image`.
bool importExternalMemoryDedicatedImage(const zandle_vk::VulkanDispatch* vk,
                                        const zandle_vk::MemoryAllocatorVk& allocator,
                                        const ExternalMemoryInfo* info, VkImage image,
                                        VkDeviceMemory* out);

// A new close-on-exec descriptor for the same memory, or -1.
int duplicateExternalMemoryHandle(int handle);

// The memory type for staging buffers on `device`: host visible and cached, else host visible
// (with a warning line). The memory types whose bits `typesToExclude` holds are taken as absent:
// the remaining types are numbered as if they did not exist. The answer is kept per device and
// given again without looking at the other arguments.
bool getStagingMemoryTypeIndex(const zandle_vk::VulkanDispatch* vk, VkDevice device,
                               const VkPhysicalDeviceMemoryProperties* memoryProperties,
                               const uint32_t* typesToExclude, uint32_t* typeIndex);
// `memoryTypeBits` with the types of `typesToExclude` taken out and the higher types moved down.
uint32_t excludeMemoryTypes(uint32_t memoryTypeBits, uint32_t typesToExclude);
