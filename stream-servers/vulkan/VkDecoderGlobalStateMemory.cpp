// The decoder state's device memory: allocation (plain, imported from a colour buffer or a data
// buffer, backed by a shared-memory block, exported for blobs, or plain host memory standing in
// for device memory), free, maps, guest physical mappings and host memory ids.
//
// A guest's memory handle reaches these handlers as the host handle; its record must exist and
// belong to the command's device, else the command is refused before any host call. Nothing a
// guest sends becomes a host descriptor or host pointer, and no host address goes back to it.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/Log.h"
#include "base/SharedMemory.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/GraphicsAgents.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkExternalMemory.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"

using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPageMask = kPageSize - 1;
constexpr uint64_t kHostBlockAlignment = 16384;
// Guest physical ranges mapped to host memory, keyed by their guest address. A leaf lock: the VM
// operations are called under it, the global lock is never taken inside it.
struct OccupiedRange {
    VkDevice device = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t gpa = 0;
    uint64_t size = 0;
};
std::shared_mutex gOccupiedLock;
std::unordered_map<uint64_t, OccupiedRange> gOccupied;

std::atomic<uint64_t> gSharedMemoryCounter{0};

const QTavoroVmOperations* vmOps() { return addressSpaceVmOps(); }

// Unmaps the range at `gpa` when one is there (and, with a memory given, only when it is that
// memory's).
void unmapGuestRange(uint64_t gpa, VkDeviceMemory onlyOf) {
    std::unique_lock<std::shared_mutex> hold(gOccupiedLock);
    auto it = gOccupied.find(gpa);
    if (it == gOccupied.end()) return;
    if (onlyOf != VK_NULL_HANDLE && it->second.memory != onlyOf) return;
    const QTavoroVmOperations* vm = vmOps();
    if (vm && vm->unmapGuestRange) vm->unmapGuestRange(it->second.gpa, it->second.size);
    gOccupied.erase(it);
}

void releaseGuestAddress(void*, uint64_t gpa) { unmapGuestRange(gpa, VK_NULL_HANDLE); }

// Set when the address-space device's region starts at guest address 0: then nothing releases
// a guest address through the device, and the free path alone removes mappings.
bool unmapGuestMemoryOnFree() {
    const AddressSpaceHardwareFunctions* hw = addressSpaceHardwareFuncs();
    return hw && hw->getPhysAddrStart && hw->getPhysAddrStart() == 0;
}

// The record of a memory of the resolved device; null (after a refusal) otherwise.
Impl::MemoryInfo* memoryOfDeviceLocked(VkDevice device, VkDeviceMemory memory,
                                       const char* function) {
    auto it = records().memoryInfo.find(memory);
    if (memory == VK_NULL_HANDLE || it == records().memoryInfo.end()) {
        refuse(function, "memory without a record");
        return nullptr;
    }
    if (it->second.device != device) {
        refuse(function, "memory of another device");
        return nullptr;
    }
    return &it->second;
}

// The guest's index among the host's types: the removed types below it are stepped over.
uint32_t hostMemoryTypeIndex(uint32_t guestIndex, uint32_t removed) {
    uint32_t index = guestIndex;
    for (uint32_t j = 0; j <= index && j < 32; ++j) {
        if (removed & (1u << j)) ++index;
    }
    return index;
}

// Descriptors duplicated for an import: an import that succeeds owns its fd, so each is closed
// only while the allocation has not taken it.
struct PendingImports {
    int fd = -1;
    ~PendingImports() {
        if (fd >= 0) ::close(fd);
    }
};

// "TAVORO_EMU_VK_LOG_CALLS" is exactly 1: the handlers log their steps.
bool logCalls() {
    static const bool sOn = envIsOne("TAVORO_EMU_VK_LOG_CALLS");
    return sOn;
}

// The device's share of its lasting host objects, made with the first memory that outlives its
// free.
std::shared_ptr<Impl::HostDeviceLife> deviceLifeLocked(VkDevice device, Impl::DeviceInfo& record) {
    Impl& im = records();
    if (record.deferredLife) return record.deferredLife;
    auto life = std::make_shared<Impl::HostDeviceLife>();
    life->device = device;
    life->allocator = record.memoryAllocator.get();
    auto link = im.physicalDeviceToInstance.find(record.physicalDevice);
    auto instance = link == im.physicalDeviceToInstance.end() ? im.instanceInfo.end()
                                                              : im.instanceInfo.find(link->second);
    if (instance != im.instanceInfo.end()) {
        if (!instance->second.deferredLife) {
            instance->second.deferredLife = std::make_shared<Impl::HostInstanceLife>();
            instance->second.deferredLife->instance = link->second;
        }
        life->instance = instance->second.deferredLife;
    }
    record.deferredLife = life;
    return life;
}

// A blob still maps the memory: the host unmaps and frees it when the last blob goes, holding
// its device (and the device its instance) until then.
void deferFreeToLastBlobLocked(VulkanDispatch* vk, VkDevice device, VkDeviceMemory memory,
                               Impl::DeviceInfo& deviceRecord, const Impl::MemoryInfo& record) {
    const PFN_vkUnmapMemory unmap =
        record.needUnmap && record.hostAddress ? vk->vkUnmapMemory : nullptr;
    record.hostRange->release = [life = deviceLifeLocked(device, deviceRecord), unmap,
                                 freeMemory = vk->vkFreeMemory, device, memory] {
        StateLock hold;
        if (unmap) unmap(device, memory);
        if (life->allocator) {
            life->allocator->free(memory, nullptr);
        } else if (freeMemory) {
            freeMemory(device, memory, nullptr);
        }
    };
}

}  // namespace

Impl::HostRangeOwner::~HostRangeOwner() {
    if (release) release();
}

Impl::HostDeviceLife::~HostDeviceLife() {
    if (destroy) destroy(device, nullptr);
}

Impl::HostInstanceLife::~HostInstanceLife() {
    if (destroy) destroy(instance, nullptr);
}

namespace zandle_vk::decoder_state {

VkResult trackNewDeviceMemoryLocked(const VkMemoryAllocateInfo& info, VkDevice device,
                                    VkDeviceMemory* pMemory) {
    static const char* const kFunction = "on_vkAllocateMemory";
    if (info.allocationSize == 0 ||
        info.allocationSize > VkDecoderGlobalState::kMaxHostBlockBytes) {
        refuse(kFunction, "host-block memory of a size past its cap");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    auto block = std::make_unique<Impl::HostBlock>();
    const uint64_t bytes = (info.allocationSize + 0x7fff) & ~uint64_t(0x3fff);
    block->storage.reset(std::aligned_alloc(kHostBlockAlignment, bytes), std::free);
    block->data = block->storage.get();
    if (!block->data) return VK_ERROR_OUT_OF_HOST_MEMORY;
    // The guest reads this memory: never earlier host bytes.
    memset(block->data, 0, bytes);
    block->length = info.allocationSize;
    const VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(block.get());
    Impl::MemoryInfo record;
    record.hostAddress = block->data;
    record.size = info.allocationSize;
    record.device = device;
    record.memoryIndex = VkDecoderGlobalState::kHostBlockMemoryTypeIndex;
    record.hostBlock = std::move(block);
    const VkDeviceMemory boxed =
        VkDecoderGlobalState::get()->new_boxed_non_dispatchable_VkDeviceMemory(memory);
    if (!boxed) return VK_ERROR_OUT_OF_HOST_MEMORY;
    records().memoryInfo[memory] = std::move(record);
    *pMemory = boxed;
    return VK_SUCCESS;
}

bool isHostBlockMemoryLocked(VkDeviceMemory memory) {
    auto it = records().memoryInfo.find(memory);
    return it != records().memoryInfo.end() && it->second.hostBlock != nullptr;
}

void freeMemoryLocked(VulkanDispatch* vk, VkDevice device, VkDeviceMemory memory,
                      const VkAllocationCallbacks* pAllocator) {
    Impl& im = records();
    auto it = im.memoryInfo.find(memory);
    if (it == im.memoryInfo.end()) return;
    Impl::MemoryInfo& record = it->second;
    // No thread's memory query answers for this memory from here on.
    Impl::memoryRecordGeneration.fetch_add(1, std::memory_order_release);
    // Host pages never stay in the guest's address space once freed, whichever way the guest
    // would have released the address.
    if (record.directMapped) unmapGuestRange(record.guestPhysAddr, memory);
    if (record.hostmemRegistered) {
        if (logCalls()) {
            INFO("%s: unmap hostmem %p id 0x%llx", "freeMemoryLocked", record.hostAddress,
                 static_cast<unsigned long long>(record.hostmemId));
        }
        const QTavoroVmOperations* vm = vmOps();
        if (vm && vm->hostmemUnregister) vm->hostmemUnregister(record.hostmemId);
    }
    const VkDeviceMemory boxed = VkDecoderGlobalState::get()->unboxed_to_boxed_VkDeviceMemory(memory);
    if (!record.hostBlock) {
        auto deviceRecord = im.deviceInfo.find(device);
        if (deviceRecord != im.deviceInfo.end() && vk && record.hostRange &&
            record.hostRange.use_count() > 1) {
            deferFreeToLastBlobLocked(vk, device, memory, deviceRecord->second, record);
        } else if (deviceRecord != im.deviceInfo.end() && vk) {
            // The driver's free runs past the direct driver calls that name the memory; the
            // allocator goes with the device, whose destroy waits behind this one. (The decoder
            // gives the host no allocation callbacks.)
            const bool unmap = record.needUnmap && record.hostAddress;
            const zandle_vk::MemoryAllocatorVk* allocator =
                deviceRecord->second.memoryAllocator.get();
            (void)pAllocator;
            zandle_vk::runPastDriverCalls([vk, device, memory, unmap, allocator] {
                if (unmap) vk->vkUnmapMemory(device, memory);
                if (allocator) {
                    allocator->free(memory, nullptr);
                } else {
                    vk->vkFreeMemory(device, memory, nullptr);
                }
            });
        }
        // Without its device the memory went with it: only the record is left to drop.
    }
    im.memoryInfo.erase(it);
    if (boxed) VkDecoderGlobalState::get()->delete_VkDeviceMemory(boxed);
}

void teardownDeviceMemoryLocked(VkDevice device, VulkanDispatch* vk) {
    std::vector<VkDeviceMemory> memories;
    for (const auto& [memory, record] : records().memoryInfo) {
        if (record.device == device) memories.push_back(memory);
    }
    for (VkDeviceMemory memory : memories) freeMemoryLocked(vk, device, memory, nullptr);
}

bool mapHostVisibleMemoryToGuestPhysicalAddressLocked(VulkanDispatch*, VkDevice device,
                                                      VkDeviceMemory memory, uint64_t physAddr) {
    static const char* const kFunction = "mapHostVisibleMemoryToGuestPhysicalAddressLocked";
    Impl& im = records();
    auto it = im.memoryInfo.find(memory);
    if (it == im.memoryInfo.end()) return false;
    Impl::MemoryInfo& record = it->second;
    if (!record.hostAddress) {
        refuse(kFunction, "memory without a host address");
        return false;
    }
    const uint64_t hva = reinterpret_cast<uint64_t>(record.hostAddress);
    const uint64_t offset = hva & kPageMask;
    if (record.size > UINT64_MAX - offset - kPageMask) {
        refuse(kFunction, "memory size past the address space");
        return false;
    }
    const uint64_t sizeToPage = (record.size + offset + kPageMask) & ~kPageMask;
    if ((physAddr & kPageMask) != 0 || physAddr > UINT64_MAX - sizeToPage) {
        refuse(kFunction, "guest address not page aligned or past the address space");
        return false;
    }
    const QTavoroVmOperations* vm = vmOps();
    if (!vm || !vm->mapGuestRange) {
        refuse(kFunction, "no VM operations to map with");
        return false;
    }
    // A memory has one guest range: an earlier one of this memory goes first.
    if (record.directMapped && record.guestPhysAddr != physAddr) {
        unmapGuestRange(record.guestPhysAddr, memory);
        record.directMapped = false;
    }
    {
        std::unique_lock<std::shared_mutex> hold(gOccupiedLock);
        for (const auto& [gpa, range] : gOccupied) {
            if (gpa != physAddr && gpa < physAddr + sizeToPage && physAddr < gpa + range.size) {
                refuse(kFunction, "guest range overlaps another memory's");
                return false;
            }
        }
        if (logCalls()) {
            INFO("%s: map: %p, %p -> [0x%llx 0x%llx]", kFunction, record.hostAddress,
                 reinterpret_cast<void*>(hva & ~kPageMask),
                 static_cast<unsigned long long>(physAddr),
                 static_cast<unsigned long long>(physAddr + sizeToPage));
        }
        auto occupied = gOccupied.find(physAddr);
        if (occupied != gOccupied.end()) {
            WARN("%s: WARNING: already mapped gpa 0x%llx, replacing", kFunction,
                 static_cast<unsigned long long>(physAddr));
            if (vm->unmapGuestRange) {
                vm->unmapGuestRange(occupied->second.gpa, occupied->second.size);
            }
            // The memory that had the address no longer has a guest range.
            auto previous = im.memoryInfo.find(occupied->second.memory);
            if (previous != im.memoryInfo.end() && previous->first != memory) {
                previous->second.directMapped = false;
            }
            gOccupied.erase(occupied);
        }
        vm->mapGuestRange(physAddr, reinterpret_cast<void*>(hva & ~kPageMask), sizeToPage);
        gOccupied[physAddr] = OccupiedRange{device, memory, physAddr, sizeToPage};
    }
    record.guestPhysAddr = physAddr;
    record.pageAlignedHva = hva & ~kPageMask;
    record.sizeToPage = sizeToPage;
    record.directMapped = true;
    // Outside the range lock: the device runs its callbacks under its own lock, which then
    // takes the range lock.
    if (!unmapGuestMemoryOnFree()) {
        const address_space_device_control_ops* ops = addressSpaceDeviceOps();
        if (ops && ops->addressSpaceAddFreeCallback) {
            ops->addressSpaceAddFreeCallback(&im, physAddr, releaseGuestAddress);
        }
    }
    return true;
}

void unmapGuestPhysicalAddress(uint64_t physAddr) { unmapGuestRange(physAddr, VK_NULL_HANDLE); }

size_t occupiedGuestRangeCount() {
    std::shared_lock<std::shared_mutex> hold(gOccupiedLock);
    return gOccupied.size();
}

}  // namespace zandle_vk::decoder_state

namespace {

// Step 11 and 12 of an allocation: the memory of a colour buffer or a data buffer. The local
// allocate info takes its size and type; an import of its exported fd goes on the chain.
VkResult prepareImport(tavoro::base::BumpPool* pool, const VkImportColorBufferInfoBRONTEL* colorBuffer,
                       const VkImportBufferInfoBRONTEL* buffer, VkMemoryPropertyFlags flags,
                       bool guestUsesMorvel, VkMemoryAllocateInfo* local, bool* keepDedicated,
                       void** pendingHostPointer, PendingImports* pending) {
    static const char* const kFunction = "on_vkAllocateMemory";
    VkEmulation* emulation = getGlobalVkEmulation();
    const bool importsByFd = emulation && emulation->instanceSupportsExternalMemoryCapabilities;
    VkDeviceSize size = 0;
    uint32_t typeIndex = 0;
    uint32_t handle = 0;
    if (colorBuffer) {
        handle = colorBuffer->colorBuffer;
        void* mapped = nullptr;
        if (!setupVkColorBuffer(handle, guestUsesMorvel, flags, nullptr, &size, &typeIndex,
                                &mapped)) {
            refuse(kFunction, "colour buffer without Vulkan storage");
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        *pendingHostPointer = mapped;
        *keepDedicated =
            *keepDedicated && getColorBufferInfo(handle).memory.dedicatedAllocation;
        if (!guestUsesMorvel) updateVkColorBufferFromGl(handle);
    } else {
        handle = buffer->buffer;
        if (!setupVkBuffer(handle, true, flags, nullptr, &size, &typeIndex)) {
            refuse(kFunction, "buffer without Vulkan storage");
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        *keepDedicated = *keepDedicated && getBufferInfo(handle).memory.dedicatedAllocation;
    }
    const int exported = !importsByFd ? -1
                         : colorBuffer ? getColorBufferExtMemoryHandle(handle)
                                       : getBufferExtMemoryHandle(handle);
    if (importsByFd && exported < 0) {
        WARN("%s: VK_ERROR_OUT_OF_DEVICE_MEMORY: %s 0x%x does not have Vulkan external memory "
             "backing",
             kFunction, colorBuffer ? "colorBuffer" : "buffer", handle);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    local->allocationSize = size;
    local->memoryTypeIndex = typeIndex;
    if (exported >= 0) {
        pending->fd = duplicateExternalMemoryHandle(exported);
        if (pending->fd < 0) {
            refuse(kFunction, "exported memory cannot be duplicated");
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        auto* import = poolNew<VkImportMemoryFdInfoKHR>(
            pool, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR);
        import->handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        import->fd = pending->fd;
        appendToChain(&local->pNext, import);
    }
    return VK_SUCCESS;
}

// A fresh shared-memory block of `size` bytes: a region left under the name by anybody else is
// removed first, and one that is still there is refused.
std::optional<tavoro::base::SharedMemory> createSystemBlob(uint64_t size) {
    const std::string name =
        "shared-memory-vk-" + std::to_string(gSharedMemoryCounter.fetch_add(1));
    tavoro::base::SharedMemory block(name, size);
    shm_unlink(("/" + block.name()).c_str());
    int err = block.create(0600);
    if (err == 0 && !block.createdHere()) {
        block.close();
        err = -EEXIST;
    }
    if (err != 0) {
        ERR("Failed to create system-blob host-visible memory, error: %d", err);
        return std::nullopt;
    }
    return block;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkAllocateMemory(Pool* pool, VkDevice device,
                                                   const VkMemoryAllocateInfo* pAllocateInfo,
                                                   const VkAllocationCallbacks* pAllocator,
                                                   VkDeviceMemory* pMemory,
                                                   const VkDecoderContext& context) {
    static const char* const kFunction = "on_vkAllocateMemory";
    if (pMemory) *pMemory = VK_NULL_HANDLE;
    if (!pool || !pAllocateInfo || !pMemory) {
        refuse(kFunction, "no allocate info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkMemoryAllocateInfo local{};
    local.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    local.allocationSize = pAllocateInfo->allocationSize;
    local.memoryTypeIndex = pAllocateInfo->memoryTypeIndex;

    // What the guest's chain may carry: a dedicated info and one of the system's imports. An
    // export is the guest's own business; fds and host pointers of the guest's process are never
    // the host's.
    const void* chain = pAllocateInfo->pNext;
    if (findInChain<VkExportMemoryAllocateInfo>(chain,
                                                VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO)) {
        refuse(kFunction, "export structure in the allocate chain");
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    if (findInChain<VkBaseInStructure>(chain, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR) ||
        findInChain<VkBaseInStructure>(chain,
                                       VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT)) {
        refuse(kFunction, "guest descriptor or host pointer import");
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    const auto* dedicated = findInChain<VkMemoryDedicatedAllocateInfo>(
        chain, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    const auto* colorBuffer = findInChain<VkImportColorBufferInfoBRONTEL>(
        chain, VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL);
    const auto* buffer = findInChain<VkImportBufferInfoBRONTEL>(
        chain, VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL);
    if (colorBuffer && buffer) {
        refuse(kFunction, "colour buffer and buffer imports in one chain");
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }

    VulkanDispatch* vk = nullptr;
    VkDevice hostDevice = VK_NULL_HANDLE;
    VkMemoryPropertyFlags flags = 0;
    bool emulatesAstcOnCpu = false;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
        vk = d.vk;
        hostDevice = d.host;
        emulatesAstcOnCpu = d.record->emulateTextureAstc && d.record->useAstcCpuDecompression;
        if (local.memoryTypeIndex == kHostBlockMemoryTypeIndex) {
            return trackNewDeviceMemoryLocked(local, hostDevice, pMemory);
        }
        auto physical = records().physicalDeviceInfo.find(d.record->physicalDevice);
        if (physical == records().physicalDeviceInfo.end()) {
            ERR("Error: Could not get memory properties for VkPhysicalDevice");
            return VK_ERROR_DEVICE_LOST;
        }
        const Impl::PhysicalDeviceInfo& p = physical->second;
        if (local.memoryTypeIndex >= p.memoryProperties.memoryTypeCount ||
            local.memoryTypeIndex >= VK_MAX_MEMORY_TYPES) {
            refuse(kFunction, "memory type index out of range");
            return VK_ERROR_INCOMPATIBLE_DRIVER;
        }
        flags = p.memoryProperties.memoryTypes[local.memoryTypeIndex].propertyFlags;
        VkEmulation* emulation = getGlobalVkEmulation();
        const bool masked =
            cindra::hostVisibleMemoryMaskFor(emulation->deviceInfo.idProperties.deviceUUID,
                                             emulation->deviceInfo.idProperties.driverUUID)
                .has_value() ||
            zandle_vk::shouldApplyNvidiaHostVisibleRestriction(p.properties.vendorID);
        if (masked) {
            local.memoryTypeIndex = hostMemoryTypeIndex(local.memoryTypeIndex, p.removedMemoryTypes);
        }
    }

    // Colour buffers and buffers are set up without the global lock.
    PendingImports pending;
    void* pendingHostPointer = nullptr;
    bool keepDedicated = dedicated != nullptr;
    VkEmulation* emulation = getGlobalVkEmulation();
    if (!emulation) {
        refuse(kFunction, "no Vulkan emulation");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (colorBuffer || buffer) {
        const VkResult r =
            prepareImport(pool, colorBuffer, buffer, flags, emulation->guestUsesMorvel, &local,
                          &keepDedicated, &pendingHostPointer, &pending);
        if (r != VK_SUCCESS) return r;
    }
    if (keepDedicated) {
        auto* copy = poolNew<VkMemoryDedicatedAllocateInfo>(
            pool, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
        copy->image = dedicated->image;
        copy->buffer = dedicated->buffer;
        appendToChain(&local.pNext, copy);
    }

    const bool hostVisible = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    std::optional<tavoro::base::SharedMemory> systemBlob;
    if (hostVisible && !colorBuffer && !buffer) {
        if (fc::isEnabled(fc::ExternalBlob)) {
            auto* exportInfo = poolNew<VkExportMemoryAllocateInfo>(
                pool, VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
            exportInfo->handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
            local.pNext = exportInfo;
        }
        if (fc::isEnabled(fc::SystemBlob)) {
            if (local.allocationSize == 0 || local.allocationSize > UINT64_MAX - kPageMask) {
                refuse(kFunction, "system-blob size past the address space");
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            const uint64_t aligned = (local.allocationSize + kPageMask) & ~kPageMask;
            if (aligned != local.allocationSize) {
                ERR("Warning: Aligning allocation size from %llu to %llu",
                    static_cast<unsigned long long>(local.allocationSize),
                    static_cast<unsigned long long>(aligned));
                local.allocationSize = aligned;
            }
            systemBlob = createSystemBlob(aligned);
            if (!systemBlob) return VK_ERROR_OUT_OF_HOST_MEMORY;
            const uint64_t address = reinterpret_cast<uint64_t>(systemBlob->get());
            if (address & kPageMask) {
                ERR("Warning: Mapped shared memory pointer is not aligned to page size, "
                    "alignment is: %d",
                    static_cast<int>(address & kPageMask));
            }
            auto* import = poolNew<VkImportMemoryHostPointerInfoEXT>(
                pool, VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
            import->handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
            import->pHostPointer = systemBlob->get();
            local.pNext = import;
            pendingHostPointer = systemBlob->get();
        } else if (!fc::isEnabled(fc::ExternalBlob)) {
            // The guest maps this memory by whole pages of its host range: the allocation is
            // whole pages, so the range holds no other allocation's bytes.
            if (local.allocationSize > UINT64_MAX - kPageMask) {
                refuse(kFunction, "host-visible size past the address space");
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            local.allocationSize = (local.allocationSize + kPageMask) & ~kPageMask;
        }
    }

    // The driver allocation stays under the lock: the device and its allocator cannot go while
    // it runs, whatever another thread of the guest sends.
    StateLock hold;
    auto deviceRecord = records().deviceInfo.find(hostDevice);
    if (deviceRecord == records().deviceInfo.end() || !deviceRecord->second.memoryAllocator) {
        refuse(kFunction, "device without a record");
        return VK_ERROR_DEVICE_LOST;
    }
    const zandle_vk::MemoryAllocatorVk* allocator = deviceRecord->second.memoryAllocator.get();
    VkDeviceMemory memory = VK_NULL_HANDLE;
    zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::guestProcess(context.processName ? context.processName : ""),
        &local, pAllocateInfo};
    const VkResult result = allocator->allocate(request, pAllocator, &memory);
    if (result != VK_SUCCESS) return result;
    // The import took its descriptor.
    pending.fd = -1;

    Impl& im = records();
    Impl::MemoryInfo record;
    record.size = local.allocationSize;
    record.device = hostDevice;
    record.memoryIndex = local.memoryTypeIndex;
    auto undo = [&](const char* why) {
        refuse(kFunction, why);
        if (record.needUnmap && record.hostAddress) vk->vkUnmapMemory(hostDevice, memory);
        allocator->free(memory, pAllocator);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    };
    if (hostVisible) {
        if (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) {
            record.caching = 1;
        } else if (flags & VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD) {
            record.caching = 2;
        } else if (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) {
            record.caching = 3;
        }
        const bool hostMaps = !fc::isEnabled(fc::ExternalBlob) || emulatesAstcOnCpu;
        if (hostMaps && !pendingHostPointer) {
            record.needUnmap = true;
            if (vk->vkMapMemory(hostDevice, memory, 0, record.size, 0, &record.hostAddress) !=
                VK_SUCCESS) {
                record.hostAddress = nullptr;
                record.needUnmap = false;
                return undo("host map of new memory failed");
            }
        } else {
            record.hostAddress = pendingHostPointer;
            record.sharedMemory = std::move(systemBlob);
        }
    }
    const VkDeviceMemory boxed = new_boxed_non_dispatchable_VkDeviceMemory(memory);
    if (!boxed) return undo("no boxed handle left");
    im.memoryInfo[memory] = std::move(record);
    *pMemory = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkFreeMemory(Pool*, VkDevice device, VkDeviceMemory memory,
                                           const VkAllocationCallbacks* pAllocator) {
    static const char* const kFunction = "on_vkFreeMemory";
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (memory == VK_NULL_HANDLE) return;  // freeing null is allowed and does nothing
    if (!memoryOfDeviceLocked(d.host, memory, kFunction)) return;
    freeMemoryLocked(d.vk, d.host, memory, pAllocator);
}

VkResult VkDecoderGlobalState::on_vkFreeMemorySyncBRONTEL(Pool* pool, VkDevice device,
                                                          VkDeviceMemory memory,
                                                          const VkAllocationCallbacks* pAllocator) {
    on_vkFreeMemory(pool, device, memory, pAllocator);
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkMapMemory(Pool*, VkDevice device, VkDeviceMemory memory,
                                              VkDeviceSize offset, VkDeviceSize size,
                                              VkMemoryMapFlags, void** ppData) {
    static const char* const kFunction = "on_vkMapMemory";
    if (ppData) *ppData = nullptr;
    if (!ppData) {
        refuse(kFunction, "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    Impl::MemoryInfo* record = memoryOfDeviceLocked(d.host, memory, kFunction);
    if (!record) return VK_ERROR_INITIALIZATION_FAILED;
    // The decoder copies whole ranges to and from this pointer: they stay inside the memory.
    const bool inside = offset < record->size &&
                        (size == VK_WHOLE_SIZE || (size != 0 && size <= record->size - offset));
    if (!inside) {
        refuse(kFunction, "range outside the memory");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (!record->hostAddress) return VK_ERROR_MEMORY_MAP_FAILED;
    *ppData = static_cast<uint8_t*>(record->hostAddress) + offset;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkUnmapMemory(Pool*, VkDevice, VkDeviceMemory) {}

VkResult VkDecoderGlobalState::on_vkMapMemoryIntoAddressSpaceBRONTEL(Pool*, VkDevice device,
                                                                     VkDeviceMemory memory,
                                                                     uint64_t* pAddress) {
    static const char* const kFunction = "on_vkMapMemoryIntoAddressSpaceBRONTEL";
    if (!pAddress) {
        refuse(kFunction, "no address");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // On failure the guest keeps the address it sent.
    const uint64_t physAddr = *pAddress;
    if (!fc::isEnabled(fc::GLDirectMem)) {
        ERR("FATAL: Tried to use direct mapping while GLDirectMem is not enabled!");
        refuse(kFunction, "direct mapping is off");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    if (logCalls()) {
        INFO("%s: deviceMemory: 0x%llx pAddress: 0x%llx", kFunction,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(memory)),
             static_cast<unsigned long long>(physAddr));
    }
    if (records().memoryInfo.find(memory) == records().memoryInfo.end()) {
        refuse(kFunction, "memory without a record");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (!memoryOfDeviceLocked(d.host, memory, kFunction)) return VK_ERROR_INITIALIZATION_FAILED;
    if (!mapHostVisibleMemoryToGuestPhysicalAddressLocked(d.vk, d.host, memory, physAddr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    auto it = records().memoryInfo.find(memory);
    if (it == records().memoryInfo.end()) return VK_ERROR_INITIALIZATION_FAILED;
    // The guest learns where its contents start in the first page, never the host address.
    *pAddress = reinterpret_cast<uint64_t>(it->second.hostAddress) & kPageMask;
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkGetMemoryHostAddressInfoBRONTEL(
    Pool*, VkDevice device, VkDeviceMemory memory, uint64_t* pAddress, uint64_t* pSize,
    uint64_t* pHostmemId) {
    static const char* const kFunction = "on_vkGetMemoryHostAddressInfoBRONTEL";
    if (pAddress) *pAddress = 0;
    if (pSize) *pSize = 0;
    if (pHostmemId) *pHostmemId = 0;
    if (!pAddress || !pSize || !pHostmemId) {
        refuse(kFunction, "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    auto found = records().memoryInfo.find(memory);
    if (found == records().memoryInfo.end()) {
        refuse(kFunction, "memory without a record");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::MemoryInfo* record = memoryOfDeviceLocked(d.host, memory, kFunction);
    if (!record) return VK_ERROR_INITIALIZATION_FAILED;
    HostmemIdRegistry& registry = HostmemIdRegistry::get();

    if (fc::isEnabled(fc::SystemBlob) && record->sharedMemory) {
        const int fd = record->sharedMemory->releaseHandle();
        if (fd < 0) {
            refuse(kFunction, "shared memory already handed out");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        *pHostmemId = registry.addDescriptorInfo(HostmemIdRegistry::Descriptor::own(fd),
                                                 HostmemIdRegistry::kHandleTypeSharedMemory,
                                                 record->caching, std::nullopt);
        *pSize = record->size;
        return VK_SUCCESS;
    }

    if (!fc::isEnabled(fc::ExternalBlob)) {
        if (!record->hostAddress) {
            refuse(kFunction, "memory without a host address");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // A range is whole pages: only pages that hold this memory alone are handed out, and
        // blobs over them share them so that freeing the memory leaves no blob over freed host
        // memory.
        const uint64_t hva = reinterpret_cast<uint64_t>(record->hostAddress);
        const uint64_t offset = hva & kPageMask;
        // Memory the host mapped itself is whole pages of the driver's; a host block has room
        // past its last page. Imported memory is another object's pages, never a range.
        const bool ownPages = record->hostBlock ? record->hostAddress == record->hostBlock->data
                                                : record->needUnmap && !record->sharedMemory &&
                                                      (record->size & kPageMask) == 0;
        if (!ownPages || offset != 0 || record->size == 0 ||
            record->size > UINT64_MAX - kPageMask) {
            refuse(kFunction, "memory whose host pages are not whole pages of its own");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        const uint64_t length = (record->size + kPageMask) & ~kPageMask;
        if (!record->hostmemRegistered) {
            if (!record->hostRange) {
                record->hostRange = std::make_shared<Impl::HostRangeOwner>();
                if (record->hostBlock) record->hostRange->pages = record->hostBlock->storage;
            }
            const QTavoroVmOperations* vm = vmOps();
            if (!vm || !vm->hostmemRegister) {
                refuse(kFunction, "no VM operations to register with");
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            AddressSpaceHostMemoryEntry entry{};
            entry.hva = record->hostAddress;
            entry.size = length;
            entry.caching = record->caching;
            const uint64_t id = vm->hostmemRegister(&entry);
            if (id == 0) return VK_ERROR_OUT_OF_HOST_MEMORY;
            // A monitor with a registry of its own keeps the range there; ours then has no
            // range under the id to hold.
            registry.holdRange(id, hva, length, record->hostRange);
            record->hostmemRegistered = true;
            record->hostmemId = id;
        }
        *pAddress = offset;
        *pSize = length;
        *pHostmemId = record->hostmemId;
        INFO("%s: hva, size, sizeToPage: %p 0x%llx 0x%llx id 0x%llx", kFunction,
             record->hostAddress, static_cast<unsigned long long>(record->size),
             static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(record->hostmemId));
        return VK_SUCCESS;
    }

    if (record->hostBlock) {
        refuse(kFunction, "host-block memory cannot be exported");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (!d.vk->vkGetMemoryFdKHR) {
        refuse(kFunction, "the host cannot export memory");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    VkMemoryGetFdInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    info.memory = memory;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    const VkResult result = d.vk->vkGetMemoryFdKHR(d.host, &info, &fd);
    if (result != VK_SUCCESS) return result;
    HostmemIdRegistry::VulkanInfo vulkanInfo;
    vulkanInfo.memoryIndex = record->memoryIndex;
    if (VkEmulation* emulation = getGlobalVkEmulation()) {
        memcpy(vulkanInfo.deviceUUID, emulation->deviceInfo.idProperties.deviceUUID,
               VK_UUID_SIZE);
        memcpy(vulkanInfo.driverUUID, emulation->deviceInfo.idProperties.driverUUID,
               VK_UUID_SIZE);
    }
    *pHostmemId = registry.addDescriptorInfo(HostmemIdRegistry::Descriptor::own(fd),
                                             HostmemIdRegistry::kHandleTypeOpaqueFd,
                                             record->caching, vulkanInfo);
    *pSize = record->size;
    return VK_SUCCESS;
}

namespace {

VkResult registerColorBuffer(VkDevice device, uint32_t colorBuffer, const char* function) {
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, function, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    }
    return setupVkColorBuffer(colorBuffer, false, 0, nullptr, nullptr, nullptr, nullptr)
               ? VK_SUCCESS
               : VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkRegisterImageColorBufferBRONTEL(Pool*, VkDevice device,
                                                                    VkImage,
                                                                    uint32_t colorBuffer) {
    return registerColorBuffer(device, colorBuffer, "on_vkRegisterImageColorBufferBRONTEL");
}

VkResult VkDecoderGlobalState::on_vkRegisterBufferColorBufferBRONTEL(Pool*, VkDevice device,
                                                                     VkBuffer,
                                                                     uint32_t colorBuffer) {
    return registerColorBuffer(device, colorBuffer, "on_vkRegisterBufferColorBufferBRONTEL");
}

namespace {

// The last memory each thread asked about: the decoder asks for one memory's pointer and size
// for every flush, and the answer holds until a memory record goes away.
struct MemoryQuery {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t generation = 0;
    void* hostAddress = nullptr;
    uint64_t size = 0;
};
thread_local MemoryQuery tLastQuery;

const MemoryQuery* queryMemory(VkDeviceMemory memory) {
    MemoryQuery& last = tLastQuery;
    if (memory != VK_NULL_HANDLE && last.memory == memory &&
        last.generation == Impl::memoryRecordGeneration.load(std::memory_order_acquire)) {
        return &last;
    }
    StateLock hold;
    const uint64_t generation = Impl::memoryRecordGeneration.load(std::memory_order_acquire);
    auto it = records().memoryInfo.find(memory);
    if (memory == VK_NULL_HANDLE || it == records().memoryInfo.end()) return nullptr;
    last = MemoryQuery{memory, generation, it->second.hostAddress, it->second.size};
    return &last;
}

}  // namespace

void* VkDecoderGlobalState::getMappedHostPointer(VkDeviceMemory memory) {
    const MemoryQuery* query = queryMemory(memory);
    return query ? query->hostAddress : nullptr;
}

VkDeviceSize VkDecoderGlobalState::getDeviceMemorySize(VkDeviceMemory memory) {
    const MemoryQuery* query = queryMemory(memory);
    return query ? query->size : 0;
}

namespace {

// A free meanwhile sees the range shared and leaves the unmap and free to its last holder; the
// range goes before the device's share.
struct MappedMemoryHold {
    zandle_vk::Share<Impl::DeviceLife> device;
    std::shared_ptr<Impl::HostRangeOwner> range;
};

}  // namespace

std::shared_ptr<void> VkDecoderGlobalState::holdMappedMemory(VkDeviceMemory memory,
                                                             uint8_t** hostAddress,
                                                             VkDeviceSize* size) {
    auto hold = std::make_shared<MappedMemoryHold>();
    StateLock lock;
    auto it = records().memoryInfo.find(memory);
    if (memory == VK_NULL_HANDLE || it == records().memoryInfo.end()) return nullptr;
    Impl::MemoryInfo& record = it->second;
    if (!(hold->device = records().deviceShareLocked(record.device))) return nullptr;
    if (!record.hostRange) {
        record.hostRange = std::make_shared<Impl::HostRangeOwner>();
        if (record.hostBlock) record.hostRange->pages = record.hostBlock->storage;
    }
    hold->range = record.hostRange;
    *hostAddress = static_cast<uint8_t*>(record.hostAddress);
    *size = record.size;
    return hold;
}

bool VkDecoderGlobalState::deviceAddressesAreHostAddresses(VkDevice device) {
    StateLock hold;
    auto found = records().deviceToPhysicalDevice.find(device);
    if (found == records().deviceToPhysicalDevice.end()) return true;
    auto physical = records().physicalDeviceInfo.find(found->second);
    return physical == records().physicalDeviceInfo.end() ||
           physical->second.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

bool VkDecoderGlobalState::usingDirectMapping() const {
    return fc::isEnabled(fc::GLDirectMem) || fc::isEnabled(fc::VirtioGpuNext);
}
