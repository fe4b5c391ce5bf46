/*
 * Allocates, maps, exports, imports and frees device memory, and picks the memory type for staging
 * buffers. A caller sets the size and type in an ExternalMemoryInfo, allocExternalMemory adds the
 * memory, its host mapping and its descriptor, and freeExternalMemoryLocked takes the same record
 * apart, also after a failed export. The descriptor stays with the record, and imports consume
 * duplicates of it. guestMappingWindow turns a mapped record into the page range that a guest
 * mapping can show. State shared between calls is limited to the two atomic guest callbacks and
 * the mutex-guarded staging type per device.
 */
#include "stream-servers/vulkan/VkExternalMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Log.h"
#include "base/StringFormat.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"

namespace {

// Must stay a power of two: the roundings below mask with ~(kPageSize - 1).
constexpr uint64_t kPageSize = 4096;
// Allocations whose mapping misses the device alignment, set aside before giving up.
constexpr size_t kMaxMisalignedAllocations = 20;

// An index outside the table counts as not host visible, so the array is not read past its end.
// Allocation and free both ask this function, which keeps mapping and unmapping in step for a
// given type.
bool isHostVisible(const cindra::DeviceSupportInfo& deviceInfo, uint32_t typeIndex) {
    const VkPhysicalDeviceMemoryProperties& props = deviceInfo.memoryProperties;
    return typeIndex < props.memoryTypeCount && typeIndex < VK_MAX_MEMORY_TYPES &&
           (props.memoryTypes[typeIndex].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

// The mapping suits the guest when the rest of its page is a multiple of the alignment.
bool mappingSuitsAlignment(const void* mapped, std::optional<uint64_t> alignment) {
    // For an alignment of 256, a page offset of 0x100 leaves 0xF00 bytes, 15 times 256, and suits;
    // 0x180 leaves 0xE80, which is 14.5 times 256, and does not.
    const uint64_t pageOffset = reinterpret_cast<uintptr_t>(mapped) % kPageSize;
    // A zero alignment has to leave here, before it becomes the divisor below. A null `mapped`,
    // meaning memory that was not mapped, has page offset 0 and is accepted too.
    if (!alignment || *alignment == 0 || pageOffset == 0) return true;
    return (kPageSize - pageOffset) % *alignment == 0;
}

// The release stores pair with the acquire loads, so a thread that sees a callback also sees
// whatever the setting thread wrote before installing it.
std::atomic<GuestMapFunction> sMapGuestRange{nullptr};
std::atomic<GuestUnmapFunction> sUnmapGuestRange{nullptr};

}  // namespace

void setExternalMemoryGuestMap(GuestMapFunction mapGuestRange) {
    sMapGuestRange.store(mapGuestRange, std::memory_order_release);
}

GuestMapFunction externalMemoryGuestMap() {
    return sMapGuestRange.load(std::memory_order_acquire);
}

void setExternalMemoryGuestUnmap(GuestUnmapFunction unmapGuestRange) {
    sUnmapGuestRange.store(unmapGuestRange, std::memory_order_release);
}

GuestUnmapFunction externalMemoryGuestUnmap() {
    return sUnmapGuestRange.load(std::memory_order_acquire);
}

GuestWindow guestMappingWindow(const ExternalMemoryInfo& info, uint64_t requested) {
    GuestWindow window;
    // The bindOffset test also protects the subtraction further down, which would wrap if the
    // offset lay beyond the allocation. The returned window has `pages` 0, which callers must take
    // as nothing to map.
    if (!info.mappedPointer || info.bindOffset >= info.allocationSize) return window;
    window.hva = reinterpret_cast<uintptr_t>(info.mappedPointer) + info.bindOffset;
    // A size of 0x2800 with page offset 0x100 gives 0x2900 bytes, rounded up to 0x3000 below. A
    // request can only shrink this amount, never enlarge it.
    uint64_t raw = info.size + info.pageOffset;
    if (requested != 0 && requested < raw) raw = requested;
    const uint64_t wanted = (raw + kPageSize - 1) & ~(kPageSize - 1);
    // Whole pages from the window's start up to the allocation's end.
    const uint64_t inside = (info.allocationSize - info.bindOffset) & ~(kPageSize - 1);
    // Memory without a spare page is where the clip matters: an allocation of 0x2000 bound at
    // 0xF00 has 0x1100 bytes left, so one page is shown even if three are wanted.
    window.pages = std::min(wanted, inside);
    return window;
}

// Works in three stages: settle the allocation size, allocate and map until an address suits the
// alignment, then export. A failure in the first two leaves no memory in `info`; a failure in the
// last leaves it allocated and mapped.
bool allocExternalMemory(const ExternalMemoryDevice& owner, const zandle_vk::VulkanDispatch* vk,
                         ExternalMemoryInfo* info, bool actuallyExternal,
                         std::optional<uint64_t> deviceAlignment,
                         std::optional<VkBuffer> bufferForDedicatedAllocation,
                         std::optional<VkImage> imageForDedicatedAllocation) {
    const cindra::DeviceSupportInfo& deviceInfo = *owner.deviceInfo;
    const bool dedicated = bufferForDedicatedAllocation || imageForDedicatedAllocation;
    // Dedicated memory must be exactly the resource's size; plain memory gets a spare page so
    // that a guest mapping shifted to a page boundary stays inside it.
    if (dedicated) {
        info->allocationSize = info->size;
    } else {
        // The rounding below adds 8191, so a size closer than that to UINT64_MAX would wrap round
        // to a tiny allocation.
        if (info->size > UINT64_MAX - (2 * kPageSize - 1)) {
            ERR("allocExternalMemory: size 0x%llx is too large",
                static_cast<unsigned long long>(info->size));
            return false;
        }
        // Size 0 becomes 4096, 1 and 4096 both become 8192, and 4097 becomes 12288.
        info->allocationSize = (info->size + 2 * kPageSize - 1) & ~(kPageSize - 1);
    }
    // Only a dedicated request can get here with zero, since the plain rounding yields at least
    // one page.
    if (info->allocationSize == 0) {
        ERR("allocExternalMemory: a dedicated allocation needs a size");
        return false;
    }

    const bool exportable = actuallyExternal && deviceInfo.supportsExternalMemory;
    VkExportMemoryAllocateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkMemoryDedicatedAllocateInfo dedicatedInfo{};
    dedicatedInfo.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    // Vulkan lets a dedicated allocation name a buffer or an image but not both, so a caller
    // passes at most one of the two.
    dedicatedInfo.buffer = bufferForDedicatedAllocation.value_or(VK_NULL_HANDLE);
    dedicatedInfo.image = imageForDedicatedAllocation.value_or(VK_NULL_HANDLE);

    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.allocationSize = info->allocationSize;
    allocateInfo.memoryTypeIndex = info->typeIndex;
    // `tail` points at the pNext slot to fill next, so either structure can be absent. With both,
    // the chain runs allocateInfo, exportInfo, dedicatedInfo; all three are locals that outlive
    // each allocate call in the loop.
    const void** tail = &allocateInfo.pNext;
    if (exportable) {
        *tail = &exportInfo;
        tail = &exportInfo.pNext;
    }
    if (dedicated) {
        *tail = &dedicatedInfo;
        info->dedicatedAllocation = true;
    }

    const zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::plain("VkCommonOperations: allocExternalMemory"), &allocateInfo,
        nullptr};
    const bool hostVisible = isHostVisible(deviceInfo, info->typeIndex);
    // Misses stay allocated and mapped while the loop runs, so their address ranges remain taken
    // and the next mapping has to land elsewhere. Freeing each one at once could bring the same
    // address back.
    std::vector<VkDeviceMemory> setAside;
    bool accepted = false;
    // Ends on the first suitable mapping, after 20 misses, or at once when an allocation or a map
    // call fails; those failures are not retried.
    while (!accepted && setAside.size() < kMaxMisalignedAllocations) {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (owner.allocator->allocate(request, nullptr, &memory) != VK_SUCCESS) break;
        void* mapped = nullptr;
        if (hostVisible &&
            vk->vkMapMemory(owner.device, memory, 0, info->allocationSize, 0, &mapped) !=
                VK_SUCCESS) {
            // This allocation is not in `setAside` yet, so the clean-up after the loop would not
            // reach it.
            owner.allocator->free(memory, nullptr);
            break;
        }
        if (mappingSuitsAlignment(mapped, deviceAlignment)) {
            info->memory = memory;
            info->mappedPointer = mapped;
            accepted = true;
        } else {
            setAside.push_back(memory);  // freeing it also ends its mapping
        }
    }
    // Runs on success as well: the misses that came before an accepted allocation are released
    // here.
    for (VkDeviceMemory memory : setAside) owner.allocator->free(memory, nullptr);
    if (!accepted) {
        info->memory = VK_NULL_HANDLE;
        info->mappedPointer = nullptr;
        return false;
    }

    if (!exportable) return true;
    VkMemoryGetFdInfoKHR getFdInfo{};
    getFdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    getFdInfo.memory = info->memory;
    getFdInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    // Despite its name, the entry point is called with a descriptor request and writes an int.
    // `fd` starts at -1, so a call that reports success without writing a descriptor still counts
    // as a failed export.
    if (!deviceInfo.getMemoryWin32HandleFunc ||
        deviceInfo.getMemoryWin32HandleFunc(owner.device, &getFdInfo, &fd) != VK_SUCCESS ||
        fd < 0) {
        return false;
    }
    info->exportedHandle = fd;
    info->exported = true;
    return true;
}

// Takes no lock itself although it changes the shared occupiedGpas set, so calls that share the
// set must not overlap.
void freeExternalMemoryLocked(const ExternalMemoryDevice& owner,
                              const zandle_vk::VulkanDispatch* vk, ExternalMemoryInfo* info) {
    if (!info->memory) return;
    if (isHostVisible(*owner.deviceInfo, info->typeIndex)) {
        // Only memory mapped into the guest gives its address back: another descriptor may be
        // mapped at the address an unmapped one holds.
        if (info->sizeToPage != 0 && owner.occupiedGpas &&
            owner.occupiedGpas->erase(info->gpa)) {
            // The guest range is removed while the host pages behind it are still mapped;
            // vkUnmapMemory follows below. Erasing the address first means that a range which is
            // no longer registered is not unmapped again.
            if (owner.unmapGuestRange) owner.unmapGuestRange(info->gpa, info->sizeToPage);
        }
        info->gpa = 0;
        info->sizeToPage = 0;
        if (info->mappedPointer) vk->vkUnmapMemory(owner.device, info->memory);
        info->mappedPointer = nullptr;
        info->pageAlignedHva = 0;
    }
    owner.allocator->free(info->memory, nullptr);
    info->memory = VK_NULL_HANDLE;
    // Resetting the field to -1 keeps a reused descriptor number from being closed through this
    // record later.
    if (info->exportedHandle != -1) {
        close(info->exportedHandle);
        info->exportedHandle = -1;
    }
}

namespace {

// Imports a duplicate of the exported descriptor; the driver owns the duplicate once the import
// succeeds, so it is closed here only when the import fails.
bool importDuplicate(const zandle_vk::MemoryAllocatorVk& allocator, const ExternalMemoryInfo* info,
                     const void* importNext, const char* tag, VkDeviceMemory* out) {
    if (info->exportedHandle < 0) return false;
    // The import consumes a descriptor, so handing over the record's own would leave the record
    // closing a number it no longer owns.
    const int fd = duplicateExternalMemoryHandle(info->exportedHandle);
    if (fd < 0) return false;
    VkImportMemoryFdInfoKHR importInfo{};
    importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    // Extends the chain to allocateInfo, importInfo, then the caller's structure, which is null
    // for a plain import.
    importInfo.pNext = importNext;
    importInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    importInfo.fd = fd;
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = &importInfo;
    // An opaque import must have the exported allocation's size.
    allocateInfo.allocationSize = info->allocationSize;
    // Vulkan requires an opaque descriptor import to repeat the exporter's memory type as well as
    // its size.
    allocateInfo.memoryTypeIndex = info->typeIndex;
    const zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::plain(tag), &allocateInfo, nullptr};
    if (allocator.allocate(request, nullptr, out) != VK_SUCCESS) {
        close(fd);
        return false;
    }
    return true;
}

}  // namespace

bool importExternalMemory(const zandle_vk::VulkanDispatch*,
                          const zandle_vk::MemoryAllocatorVk& allocator,
                          const ExternalMemoryInfo* info, VkDeviceMemory* out) {
    return importDuplicate(allocator, info, nullptr, "VkCommonOperations: importExternalMemory",
                           out);
}

bool importExternalMemoryDedicatedImage(const zandle_vk::VulkanDispatch*,
                                        const zandle_vk::MemoryAllocatorVk& allocator,
                                        const ExternalMemoryInfo* info, VkImage image,
                                        VkDeviceMemory* out) {
    VkMemoryDedicatedAllocateInfo dedicatedInfo{};
    dedicatedInfo.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicatedInfo.image = image;
    return importDuplicate(allocator, info, &dedicatedInfo,
                           "VkCommonOperations: importExternalMemoryDedicatedImage", out);
}

int duplicateExternalMemoryHandle(int handle) {
    if (handle < 0) return -1;
    // The flag is set in the same call that duplicates, so a process started by another thread
    // cannot inherit the descriptor in between.
    return fcntl(handle, F_DUPFD_CLOEXEC, 0);
}

// Closes the gap of one excluded type after another. For bits 0b1101 without 0b0110, removing type
// 1 gives 0b111; type 2 now sits at place 1, and removing it gives 0b11. Excluded types take up a
// place even if their bit in memoryTypeBits is clear.
uint32_t excludeMemoryTypes(uint32_t memoryTypeBits, uint32_t typesToExclude) {
    // Held in 64 bits because excluding type 31 at place 31 shifts by 32, which is undefined for a
    // 32-bit value.
    uint64_t bits = memoryTypeBits;
    uint32_t removed = 0;
    for (uint32_t type = 0; type < 32; ++type) {
        if (!(typesToExclude & (1u << type))) continue;
        // The type's place once the types excluded before it are gone.
        const uint32_t place = type - removed;
        const uint64_t below = bits & ((uint64_t{1} << place) - 1);
        bits = below | ((bits >> (place + 1)) << place);
        ++removed;
    }
    return static_cast<uint32_t>(bits);
}

namespace {

std::mutex sStagingTypeLock;
std::unordered_map<VkDevice, uint32_t> sStagingTypes;

}  // namespace

bool getStagingMemoryTypeIndex(const zandle_vk::VulkanDispatch* vk, VkDevice device,
                               const VkPhysicalDeviceMemoryProperties* memoryProperties,
                               const uint32_t* typesToExclude, uint32_t* typeIndex) {
    {
        // The lock covers the lookup only and is not held during the Vulkan calls, so two threads
        // may both work out the type for a new device.
        std::lock_guard<std::mutex> hold(sStagingTypeLock);
        const auto it = sStagingTypes.find(device);
        if (it != sStagingTypes.end()) {
            *typeIndex = it->second;
            return true;
        }
    }

    // This buffer never gets memory; it exists to ask the driver which memory types a transfer
    // buffer may use.
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 4096;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer testBuffer = VK_NULL_HANDLE;
    const VkResult created = vk->vkCreateBuffer(device, &bufferInfo, nullptr, &testBuffer);
    if (created != VK_SUCCESS) {
        ERR("Could not create test buffer for staging buffer query. VkResult: 0x%llx",
            static_cast<unsigned long long>(created));
        return false;
    }
    VkMemoryRequirements requirements{};
    vk->vkGetBufferMemoryRequirements(device, testBuffer, &requirements);
    uint32_t allowed = requirements.memoryTypeBits;
    // The driver numbers its bits with all types present, while `memoryProperties` is indexed
    // without the excluded ones. Bits 0x6 without type 0 become 0x3, which fits the shorter table.
    if (typesToExclude && *typesToExclude) allowed = excludeMemoryTypes(allowed, *typesToExclude);

    const uint32_t typeCount = std::min<uint32_t>(memoryProperties->memoryTypeCount,
                                                  VK_MAX_MEMORY_TYPES);
    // Returns the lowest index that the buffer may use and that has all of `flags`, not just one
    // of them.
    auto firstWith = [&](VkMemoryPropertyFlags flags) -> std::optional<uint32_t> {
        for (uint32_t i = 0; i < typeCount; ++i) {
            if ((allowed & (1u << i)) &&
                (memoryProperties->memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return std::nullopt;
    };
    std::optional<uint32_t> chosen =
        firstWith(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (!chosen) {
        chosen = firstWith(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        if (chosen) ERR("Warning: using non-cached HOST_VISIBLE type for staging memory");
    }
    // Destroyed before the result is examined, so the failure return below does not leave the
    // buffer behind.
    vk->vkDestroyBuffer(device, testBuffer, nullptr);

    if (!chosen) {
        std::string text = tavoro::base::formatString(
            "Could not find suitable memory type index for staging buffer. Memory type bits: "
            "%x\nAvailable host visible memory type indices:\n",
            allowed);
        // Lists types without regard to `allowed`, so the message shows host visible types that
        // exist but that the buffer may not use.
        for (uint32_t i = 0; i < VK_MAX_MEMORY_TYPES; ++i) {
            const VkMemoryPropertyFlags flags = memoryProperties->memoryTypes[i].propertyFlags;
            if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
                tavoro::base::appendFormat(&text, "Host visible memory type index: %x\n", i);
            }
            if (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) {
                tavoro::base::appendFormat(&text, "Host cached memory type index: %x\n", i);
            }
        }
        ERR("Error: %s", text.c_str());
        return false;
    }
    *typeIndex = *chosen;
    std::lock_guard<std::mutex> hold(sStagingTypeLock);
    // emplace keeps an entry that another thread added meanwhile. Failures return before this
    // point and are not remembered, so a later call tries again.
    sStagingTypes.emplace(device, *chosen);
    return true;
}
