#pragma once

// What every file of the decoder state's handlers shares: the refusal, the
// global lock's holder, the records, chain helpers, and the resolution of a
// boxed dispatchable target into its host handle, table and record. Only the
// handler sources include it.

#include <algorithm>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/BumpPool.h"
#include "base/System.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/DecoderStateLock.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VkNativeBuffer.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"

namespace zandle_vk::decoder_state {

using Impl = VkDecoderGlobalState::Impl;
namespace fc = tavoro::featurecontrol;

constexpr uint32_t kVersion11 = VK_API_VERSION_1_1;
constexpr uint32_t kVersion10 = VK_API_VERSION_1_0;

// One line per refusal, at most 20 a second; every refusal is counted
// (refusedCount()).
void refuse(const char* function, const char* why);
uint64_t refusedCount();

struct StateLock {
    StateLock() { zandle_vk::decoderStateLock().lock(); }
    ~StateLock() { zandle_vk::decoderStateLock().unlock(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

inline Impl& records() { return *VkDecoderGlobalState::get()->impl(); }

inline bool envIsOne(const char* name) { return tavoro::base::getEnvironmentVariable(name) == "1"; }

// The structures whose members hold function pointers, of every chain vk.xml
// lets a guest send to the host with a create info: they never reach the host.
inline bool holdsFunctionPointer(VkStructureType type) {
    switch (type) {
        case VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT:
        case VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT:
        case VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT:
        case VK_STRUCTURE_TYPE_DIRECT_DRIVER_LOADING_LIST_LUNARG:
            return true;
        default:
            return false;
    }
}

// The pool's copy of a guest chain under the root type, without the structures
// holding function pointers. The guest's structures are not changed.
inline const void* hostChain(tavoro::base::BumpPool* pool, VkStructureType root,
                             const void* guest) {
    void* head = zandle_vk::deepcopy_support::copyChain(pool, root, guest);
    VkBaseOutStructure** link = reinterpret_cast<VkBaseOutStructure**>(&head);
    while (*link) {
        if (holdsFunctionPointer((*link)->sType)) {
            *link = (*link)->pNext;
        } else {
            link = &(*link)->pNext;
        }
    }
    return head;
}

template <class T>
T* findInChain(const void* chain, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseOutStructure*>(chain); s; s = s->pNext) {
        if (s->sType == type) return reinterpret_cast<T*>(const_cast<VkBaseOutStructure*>(s));
    }
    return nullptr;
}

// Appends `s` at the end of the chain that starts at *head.
inline void appendToChain(const void** head, void* s) {
    auto** link = reinterpret_cast<VkBaseOutStructure**>(const_cast<void**>(head));
    while (*link) link = &(*link)->pNext;
    *link = static_cast<VkBaseOutStructure*>(s);
}

template <class T>
T* poolNew(tavoro::base::BumpPool* pool, VkStructureType type) {
    T* s = static_cast<T*>(zandle_vk::deepcopy_support::allocate(pool, sizeof(T)));
    memset(static_cast<void*>(s), 0, sizeof(T));
    s->sType = type;
    return s;
}

inline bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

inline void addOnce(std::vector<std::string>* names, const std::string& name) {
    if (!contains(*names, name)) names->push_back(name);
}

inline bool isEtc2Format(VkFormat f) { return f >= 147 && f <= 156; }
inline bool isAstcLdrFormat(VkFormat f) { return f >= 157 && f <= 184; }

// The format an emulated image's output image has.
inline VkFormat emulatedOutputFormat(VkFormat f, bool transcodeToBc3) {
    return zandle_vk::CompressedImageInfo::getOutputFormat(f, transcodeToBc3);
}

// The format of an emulated image's compressed mip images: one texel per block
// of the same size.
inline VkFormat compressedMipmapsFormat(VkFormat f) {
    return zandle_vk::CompressedImageInfo::getCompressedMipmapsFormat(f);
}

// ---- Resolving the targets.

struct ResolvedInstance {
    VkInstance host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    Impl::InstanceInfo* record = nullptr;
};

struct ResolvedPhysicalDevice {
    VkPhysicalDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;  // the instance's table
    Impl::PhysicalDeviceInfo* record = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    Impl::InstanceInfo* instanceRecord = nullptr;
    VkEmulation* emulation = nullptr;
};

struct ResolvedDevice {
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    Impl::DeviceInfo* record = nullptr;
};

// The core limits of the device's physical device, or null without its record. Under the lock.
const VkPhysicalDeviceLimits* deviceLimitsOf(const ResolvedDevice& d);

// The emulation and the boxed target, resolved through its type-tagged lookup:
// the tag compare, then one read of the box's first N words (the host handle,
// the table, the state's record): false when it does not resolve or lacks the
// handle or the table. The lookup's own line would be written for every refused
// call: the refusal's is rate-limited, and the mark still tells the decoder.
// A target that does not resolve, off the handlers' path: the mark (for a
// non-null value of a type) and the refusal; false.
[[gnu::noinline, gnu::cold]] inline bool refuseTarget(uint64_t value, const char* typeName,
                                                      const char* function, const char* why) {
    if (value && typeName) zandle_vk::markUnresolvedHandle(typeName, value);
    refuse(function, why);
    return false;
}

template <size_t N>
[[gnu::always_inline]] inline bool resolveBox(uint64_t value, uint16_t typeTag,
                                              const char* typeName, const char* function,
                                              const char* unknown, uint64_t (&words)[N],
                                              VkEmulation** emulation = nullptr) {
    static_assert(N >= 2);
    static_assert(offsetof(zandle_vk::BoxedHandleInfo, underlying) == 0 &&
                  offsetof(zandle_vk::BoxedHandleInfo, dispatch) == 8 &&
                  offsetof(zandle_vk::BoxedHandleInfo, stateRecord) == 16);
    VkEmulation* live = getGlobalVkEmulation();
    if (emulation) *emulation = live;
    if (!live) [[unlikely]]
        return refuseTarget(0, nullptr, function, "no Vulkan emulation");
    if (zandle_vk::boxedHandleTypeTag(value) == typeTag &&
        zandle_vk::boxedHandleManager().store.getWords(value, 0, N, words) && words[0] && words[1])
        [[likely]] {
        return true;
    }
    return refuseTarget(value, typeName, function, unknown);
}

template <class T>
inline bool resolveTarget(T boxed, uint16_t typeTag, const char* typeName, const char* function,
                          const char* unknown, T* host, VulkanDispatch** vk) {
    uint64_t words[2] = {};
    const bool found =
        resolveBox(reinterpret_cast<uint64_t>(boxed), typeTag, typeName, function, unknown, words);
    *host = found ? reinterpret_cast<T>(static_cast<uintptr_t>(words[0])) : nullptr;
    *vk = found ? reinterpret_cast<VulkanDispatch*>(static_cast<uintptr_t>(words[1])) : nullptr;
    return found;
}

constexpr uint16_t kInstanceTag = 1;
constexpr uint16_t kPhysicalDeviceTag = 2;
constexpr uint16_t kDeviceTag = 3;

// All take the global lock's holder; false after a refusal.
inline bool resolveInstance(VkInstance boxed, const char* function, ResolvedInstance* out) {
    if (!resolveTarget(boxed, kInstanceTag, "VkInstance", function, "unknown instance", &out->host,
                       &out->vk)) {
        return false;
    }
    auto it = records().instanceInfo.find(out->host);
    if (it == records().instanceInfo.end()) {
        refuse(function, "instance without a record");
        return false;
    }
    out->record = &it->second;
    return true;
}

// The record of a physical device whose box does not hold it (a box of the
// device left for another instance's table): through the table of records.
[[gnu::noinline]] inline bool findPhysicalDeviceRecord(const char* function,
                                                       ResolvedPhysicalDevice* out) {
    Impl& im = records();
    auto it = im.physicalDeviceInfo.find(out->host);
    Impl::PhysicalDeviceInfo* record = it == im.physicalDeviceInfo.end() ? nullptr : &it->second;
    if (!record) {
        ERR("%s called on non-enumerated device.", function);
        refuse(function, "physical device without a record");
        return false;
    }
    if (!record->instanceRecord) {
        ERR("%s called on non-existing instance.", function);
        refuse(function, "physical device of a destroyed instance");
        return false;
    }
    out->record = record;
    out->instance = record->instance;
    out->instanceRecord = record->instanceRecord;
    return true;
}

// The physical device's record names its instance's record, which lives as long
// as the instance. The box enumeration handed out holds the record's address
// (the record drops its box before it goes, and names it back); any other box
// of the device finds the record through the table.
[[gnu::always_inline]] inline bool resolvePhysicalDevice(VkPhysicalDevice boxed,
                                                         const char* function,
                                                         ResolvedPhysicalDevice* out) {
    const uint64_t value = reinterpret_cast<uint64_t>(boxed);
    uint64_t words[3] = {};
    if (!resolveBox(value, kPhysicalDeviceTag, "VkPhysicalDevice", function,
                    "unknown physical device", words, &out->emulation)) {
        return false;
    }
    out->host = reinterpret_cast<VkPhysicalDevice>(static_cast<uintptr_t>(words[0]));
    out->vk = reinterpret_cast<VulkanDispatch*>(static_cast<uintptr_t>(words[1]));
    auto* record = reinterpret_cast<Impl::PhysicalDeviceInfo*>(static_cast<uintptr_t>(words[2]));
    if (!record || record->boxedHandle != value || !record->instanceRecord) [[unlikely]] {
        return findPhysicalDeviceRecord(function, out);
    }
    out->record = record;
    out->instance = record->instance;
    out->instanceRecord = record->instanceRecord;
    return true;
}

// The device's box holds its record's address (the box goes before the record); a box without
// it finds the record through the table.
[[gnu::always_inline]] inline bool resolveDevice(VkDevice boxed, const char* function,
                                                 ResolvedDevice* out) {
    const uint64_t value = reinterpret_cast<uint64_t>(boxed);
    uint64_t words[3] = {};
    if (!resolveBox(value, kDeviceTag, "VkDevice", function, "unknown device", words)) {
        out->host = VK_NULL_HANDLE;
        out->vk = nullptr;
        return false;
    }
    out->host = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(words[0]));
    out->vk = reinterpret_cast<VulkanDispatch*>(static_cast<uintptr_t>(words[1]));
    auto* record = reinterpret_cast<Impl::DeviceInfo*>(static_cast<uintptr_t>(words[2]));
    if (record && record->boxedHandle == value) [[likely]] {
        out->record = record;
        return true;
    }
    auto it = records().deviceInfo.find(out->host);
    if (it == records().deviceInfo.end()) {
        refuse(function, "device without a record");
        return false;
    }
    out->record = &it->second;
    return true;
}

inline bool isMorvel(const ResolvedPhysicalDevice& p) { return p.instanceRecord->isMorvel; }

inline bool etc2Emulated(const ResolvedPhysicalDevice& p) {
    return p.emulation->enableEtc2Emulation && !isMorvel(p);
}

inline bool astcEmulated(const ResolvedPhysicalDevice& p) {
    return p.emulation->astcLdrEmulationMode != 0 &&
           (!isMorvel(p) || fc::isEnabled(fc::VulkanAstcLdrEmulationInMORVEL));
}

// The host's compressed-format support is the device's, fixed: enumeration
// reads it once into the record.
inline bool needsCompressedTextureEmulation(const ResolvedPhysicalDevice& p, VkFormat format) {
    if (isEtc2Format(format)) return etc2Emulated(p) && !p.record->hostTextureCompressionETC2;
    if (isAstcLdrFormat(format))
        return astcEmulated(p) && !p.record->hostTextureCompressionASTC_LDR;
    return false;
}

inline bool transcodeAstcToBc3(const Impl::PhysicalDeviceInfo& record) {
    const VkSubgroupFeatureFlags needed =
        VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_CLUSTERED_BIT;
    return fc::isEnabled(fc::VulkanAstcTranscoding) && record.properties.vendorID != 0x10DE &&
           record.subgroupProperties.subgroupSize >= 16 &&
           (record.subgroupProperties.supportedOperations & needed) == needed;
}

inline bool instanceExtensionEnabled(const Impl::InstanceInfo& record, const char* name) {
    return contains(record.enabledExtensionNames, name);
}

enum class Gate { Core, Khr, Fallback };

// Which entry point a properties-2 query of the physical device uses.
inline Gate versionGate(const ResolvedPhysicalDevice& p) {
    if (p.instanceRecord->apiVersion >= kVersion11 &&
        p.record->properties.apiVersion >= kVersion11) {
        return Gate::Core;
    }
    return instanceExtensionEnabled(*p.instanceRecord, "VK_KHR_get_physical_device_properties2")
               ? Gate::Khr
               : Gate::Fallback;
}

// The chosen gate's entry, or null (then the command answers that the entry is
// missing).
template <class Pfn>
Pfn gatedEntry(Gate gate, Pfn core, Pfn khr) {
    return gate == Gate::Core ? core : gate == Gate::Khr ? khr : nullptr;
}

template <class T>
inline void zeroKeepingChain(T* s) {
    const VkStructureType type = s->sType;
    void* next = s->pNext;
    memset(static_cast<void*>(s), 0, sizeof(T));
    s->sType = type;
    s->pNext = next;
}

// The guest's view of memory: heaps at most 2 GiB, host-coherent gone unless
// the guest maps memory directly.
inline void adjustMemoryPropertiesForGuest(VkPhysicalDeviceMemoryProperties* props) {
    const bool keepCoherent = fc::isEnabled(fc::GLDirectMem) || fc::isEnabled(fc::VirtioGpuNext);
    for (uint32_t i = 0; i < props->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        const uint32_t heap = props->memoryTypes[i].heapIndex;
        if (heap < VK_MAX_MEMORY_HEAPS) {
            props->memoryHeaps[heap].size =
                std::min<VkDeviceSize>(props->memoryHeaps[heap].size, 0x80000000ull);
        }
        if (!keepCoherent) {
            props->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        }
    }
}

// ---- Records of objects keyed by host handle.
template <class T>
uint64_t u64(T handle) {
    return reinterpret_cast<uint64_t>(handle);
}

// The record of `handle` in `map` when it belongs to `device`, else null.
template <class Map, class Handle>
auto* recordOfDevice(Map& map, Handle handle, VkDevice device) {
    auto it = map.find(handle);
    return it != map.end() && it->second.device == device ? &it->second : nullptr;
}

// The host destroy of an object of the device that a direct driver call may name, past every
// such call that may have found its box (VkDriverCallWindows.h). Its box is gone by now (the
// decoder drops a destroy's boxes before the handler runs); its record goes now, and a later
// use is refused as an unknown handle. Steps given with the lock held run in order, before the
// device's own destroy, which waits in the same list.
template <class Handle>
void destroyPastDriverCalls(void (*destroy)(VkDevice, Handle, const VkAllocationCallbacks*),
                            VkDevice device, Handle handle) {
    if (!destroy || handle == VK_NULL_HANDLE) return;
    zandle_vk::runPastDriverCalls([destroy, device, handle] { destroy(device, handle, nullptr); });
}

// Drops the box the registry holds for the host handle when it is of the tag's type.
inline void deleteBox(uint64_t host, uint16_t tag) {
    zandle_vk::deleteHandle(zandle_vk::boxedHandleManager().getBoxedFromUnboxed(host), tag);
}

// Destroys the device's objects of one table on the host, with their boxes and records.
template <class Table, class Destroy>
void destroyRecordsOfDevice(Table& table, VkDevice device, uint16_t tag, Destroy destroy) {
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        destroy(it->first);
        deleteBox(u64(it->first), tag);
        it = table.erase(it);
    }
}

// Before an instance goes, each of its devices loses the objects the guest left
// on it, in this order: the host idles the device; then its kept children (swapchains,
// events, validation caches, acceleration structures, indirect-commands layouts), query
// pools, semaphores, samplers, buffers, image views, images, device memory, command buffers, command pools,
// descriptor pools, descriptor set layouts, shader modules, pipelines, pipeline
// caches, framebuffers and render passes, each destroyed on the host and its
// record erased (VkDecoderGlobalStateTeardown.cpp). The caller holds the lock.
void teardownDeviceObjectsLocked(VkDevice device, VulkanDispatch* vk);

// ---- Device memory (VkDecoderGlobalStateMemory.cpp); the caller holds the lock.
// Host-block memory (type index 32) of `info.allocationSize` bytes, boxed into *pMemory.
VkResult trackNewDeviceMemoryLocked(const VkMemoryAllocateInfo& info, VkDevice device,
                                    VkDeviceMemory* pMemory);
// Host-block memory: the driver never sees it (binds and exports refuse it).
bool isHostBlockMemoryLocked(VkDeviceMemory memory);
// Frees one memory and its record and box (nothing without a record): its guest
// range and host memory registration first, no driver call for host-block
// memory or when the device has gone.
void freeMemoryLocked(VulkanDispatch* vk, VkDevice device, VkDeviceMemory memory,
                      const VkAllocationCallbacks* pAllocator);
// The tear-down's step: every memory of the device.
void teardownDeviceMemoryLocked(VkDevice device, VulkanDispatch* vk);
// Maps the memory's host pages at the guest physical address; false (after a
// refusal line) without a record or host address, for an unaligned address or
// one whose range overlaps another memory's.
bool mapHostVisibleMemoryToGuestPhysicalAddressLocked(VulkanDispatch* vk, VkDevice device,
                                                      VkDeviceMemory memory, uint64_t physAddr);
// Takes no lock but the guest ranges' own.
void unmapGuestPhysicalAddress(uint64_t physAddr);
size_t occupiedGuestRangeCount();
// ---- Buffers, images, views and samplers (VkDecoderGlobalStateImages.cpp).
// The tear-down steps of one device's samplers (with its Y'CbCr conversions),
// buffers, image views and images: each destroyed on the host, its box and
// record gone.
void teardownSamplersLocked(VkDevice device, VulkanDispatch* vk);
void teardownBuffersLocked(VkDevice device, VulkanDispatch* vk);
void teardownImageViewsLocked(VkDevice device, VulkanDispatch* vk);
void teardownImagesLocked(VkDevice device, VulkanDispatch* vk);
// ---- Command pools, command buffers and queues.
constexpr uint16_t kQueueTag = 4;
constexpr uint16_t kCommandBufferTag = 34;

// The boxed command buffer's host handle and table; false after a refusal.
[[gnu::always_inline]] inline bool resolveCommandBuffer(VkCommandBuffer boxed,
                                                        const char* function,
                                                        VkCommandBuffer* host,
                                                        VulkanDispatch** vk) {
    return resolveTarget(boxed, kCommandBufferTag, "VkCommandBuffer", function,
                         "unknown command buffer", host, vk);
}
// Points a live box at the decoder state's record of its object (or at none); nothing for a
// value that does not resolve.
inline void setBoxStateRecord(uint64_t boxed, void* record) {
    auto& store = zandle_vk::boxedHandleManager().store;
    zandle_vk::BoxedHandleInfo info;
    if (!store.get(boxed, &info)) return;
    info.stateRecord = record;
    store.update(boxed, info);
}
// The caller holds the lock. The record of a command buffer, found through the address its
// box holds: allocation puts it there, and every erasure of a record clears it first (under
// the lock), so a non-null address names a live record. A box without one (made outside
// allocation) finds the record through the table; null when there is none.
[[gnu::always_inline]] inline Impl::CommandBufferInfo* findCommandBufferRecordLocked(
    VkCommandBuffer boxed, VkCommandBuffer host) {
    const uint64_t value = reinterpret_cast<uint64_t>(boxed);
    uint64_t word = 0;
    if (zandle_vk::boxedHandleManager().store.getWords(value, 2, 1, &word) && word) [[likely]] {
        auto* record = reinterpret_cast<Impl::CommandBufferInfo*>(static_cast<uintptr_t>(word));
        if (record->boxedHandle == value) [[likely]]
            return record;
    }
    auto& table = records().commandBufferInfo;
    auto it = table.find(host);
    return it == table.end() ? nullptr : &it->second;
}
// As above, but a command buffer without a record gets an empty one (begin and reset).
inline Impl::CommandBufferInfo& commandBufferRecordLocked(VkCommandBuffer boxed,
                                                          VkCommandBuffer host) {
    if (Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(boxed, host)) {
        return *record;
    }
    return records().commandBufferInfo[host];
}
// Shares of a command buffer's host objects (Impl::CommandBufferLife) and of its device's life,
// held over the host calls made without the lock; the command buffer's goes first, so that a
// free or a pool's destroy it leaves behind runs while the device is there. Empty for a record
// made without an allocation.
struct CommandBufferShare {
    zandle_vk::Share<Impl::DeviceLife> device;
    zandle_vk::Share<Impl::CommandBufferLife> commandBuffer;
};
// The caller holds the lock. False (after a refusal) when the record's device is being destroyed.
bool takeCommandBufferShareLocked(const Impl::CommandBufferInfo& record, const char* function,
                                  CommandBufferShare* out);
// The boxed command buffer resolved under the lock (its host handle and table) with a share of
// it; false after a refusal.
bool shareCommandBuffer(VkCommandBuffer boxed, const char* function, VkCommandBuffer* host,
                        VulkanDispatch** vk, CommandBufferShare* share);
// What begin, reset and a pool's reset start a recording from: no callbacks,
// executed command buffers or compute binds, and no refusal mark.
void resetCommandBufferRecord(Impl::CommandBufferInfo& record);
// Whether every secondary the primary executed (and each that one executed) still holds the
// recording it had then; the caller holds the lock.
bool executedStillRecordedLocked(const Impl::CommandBufferInfo& primary);
// Called, under the lock, before a command buffer record's bound pipelines change or a record
// is made: the draw and dispatch checks' per-thread answers are then looked up again.
void noteBoundPipelinesChange();
// Takes the lock itself; nothing for a command buffer without a record.
void markCommandBufferRefused(VkCommandBuffer commandBuffer);
// The tear-down steps of a device's command buffers, then its command pools.
// Deletes the boxes of the device's command buffers (their records stay), so that no direct
// driver call reaches them once the device is destroyed.
void deleteCommandBufferBoxesOfDeviceLocked(VkDevice device);
void teardownCommandBuffersLocked(VkDevice device, VulkanDispatch* vk);
void teardownCommandPoolsLocked(VkDevice device, VulkanDispatch* vk);
// ---- Shader modules, pipelines, pipeline caches, framebuffers and render passes
// (VkDecoderGlobalStatePipelines.cpp): the tear-down steps of one device's objects of each.
void teardownShaderModulesLocked(VkDevice device, VulkanDispatch* vk);
void teardownPipelinesLocked(VkDevice device, VulkanDispatch* vk);
void teardownPipelineLayoutsLocked(VkDevice device, VulkanDispatch* vk);
void teardownPipelineCachesLocked(VkDevice device, VulkanDispatch* vk);
void teardownFramebuffersLocked(VkDevice device, VulkanDispatch* vk);
void teardownRenderPassesLocked(VkDevice device, VulkanDispatch* vk);

// ---- Descriptor layouts, pools, sets, buffer views and update templates
// (VkDecoderGlobalStateDescriptors.cpp, ...Templates.cpp); the caller holds the lock.
// Why the write would be refused against a set of this shape, or null.
const char* checkDescriptorWriteLocked(VkDevice device, const Impl::DescriptorLayoutShape& shape,
                                       const VkWriteDescriptorSet& write);
// Why the writes would be refused, each against `shape` or (null) its own set's, or null.
// When they pass, *emulatedAlphaView (if given) tells whether a combined image sampler of them
// names a view that needs emulated alpha (the update's opaque-border search is needed).
const char* checkDescriptorWritesLocked(VkDevice device, const Impl::DescriptorLayoutShape* shape,
                                        uint32_t count, const VkWriteDescriptorSet* writes,
                                        bool* emulatedAlphaView = nullptr);
// The host update of checked writes and copies, with the opaque-border sampler
// standing in where an emulated-alpha view meets a sampler that could show a
// transparent border. Writes whose checks found no such view (`emulatedAlphaView`
// false) go to the host as they are, without the search.
void updateDescriptorSetsLocked(tavoro::base::BumpPool* pool, VulkanDispatch* vk, VkDevice device,
                                uint32_t writeCount, const VkWriteDescriptorSet* writes,
                                uint32_t copyCount, const VkCopyDescriptorSet* copies,
                                bool emulatedAlphaView = true);
// The allocation check: VK_ERROR_INITIALIZATION_FAILED for a pool or layout
// without a record of the device, VK_ERROR_OUT_OF_POOL_MEMORY past the pool's
// sets or descriptors.
VkResult validateDescriptorSetAllocLocked(const VkDescriptorSetAllocateInfo& info, VkDevice device);
// Records a set the host allocated from the pool with the layout (both have
// records), and charges it to the pool.
void recordDescriptorSetLocked(VkDescriptorPool pool, VkDescriptorSetLayout layout,
                               uint64_t boxedSet, VkDescriptorSet hostSet);
// Forgets every set of the pool: at a reset the pool ids stay, emptied; at
// destruction they go.
void forgetDescriptorPoolSetsLocked(VkDescriptorPool pool, bool destroying);
uint64_t hostOfDescriptorSetBox(uint64_t boxed);
// The template with its entries rewritten to address one payload of three areas
// (image infos, buffer infos, texel views), or why it cannot be made.
const char* linearizeDescriptorUpdateTemplate(const VkDescriptorUpdateTemplateCreateInfo& info,
                                              Impl::DescriptorUpdateTemplateInfo* out);
void setDescriptorPoolIdLocked(uint64_t poolId, VkDescriptorSet host);
// The tear-down steps: a device's descriptor pools (with their sets), then its
// layouts, buffer views and update templates.
void teardownDescriptorPoolsLocked(VkDevice device, VulkanDispatch* vk);
void teardownDescriptorSetLayoutsLocked(VkDevice device, VulkanDispatch* vk);

// ---- CPU decoding of ASTC uploads.
// ASTC uploads of the physical device's devices are decoded on the CPU: the emulation's ASTC
// mode is Cpu and the process's CPU decoder is available.
bool astcDecodedOnCpu(const ResolvedPhysicalDevice& p);
// ---- Semaphores and fences (VkDecoderGlobalStateSync.cpp); the caller holds the lock.
// The tear-down step of a device's semaphores (their fds closed, their ids erased), and the
// device destruction's of its fences: the pooled ones, then every other record, each host
// fence destroyed once no host wait is inside it.
void teardownSemaphoresLocked(VkDevice device, VulkanDispatch* vk);
void teardownFencesLocked(VkDevice device, VulkanDispatch* vk);
// A fence record for a host fence the driver made outside vkCreateFence (the window system's
// event fences), so that the fence's destroy, waits and its device's tear-down take it.
void recordHostFenceLocked(VkFence fence, VkDevice device, VulkanDispatch* vk);
// The binary semaphores one queue command waits on and signals, taken in the order the queue
// runs them: a wait takes a pending signal, a signal leaves one. A wait on a tracked semaphore
// with no signal pending is refused, since the host would block on it for good; semaphores the
// decoder cannot follow (timeline, external, without a record) always pass.
class SemaphoreOps {
public:
    // Each takes the command's semaphores; false, with a line and every record put back as it
    // was, when the command is refused.
    bool take(const char* function, uint32_t count, const VkSubmitInfo* submits);
    bool take(const char* function, uint32_t count, const VkSubmitInfo2* submits);
    bool take(const char* function, uint32_t count, const VkBindSparseInfo* infos);
    bool takeWaits(const char* function, uint32_t count, const VkSemaphore* semaphores);
    // A signal the decoder's own host call made (a native buffer's acquire).
    void signal(VkSemaphore semaphore);
    // After the host call: one that failed leaves every semaphore as it was, those it would
    // have waited on pending and those it would have signalled not. The first takes the lock;
    // the second is for a caller that holds it.
    void settle(VkResult result);
    void putBackLocked(uint32_t waitsTaken = 0, uint32_t signalsMade = 0);
    // After host calls that took the waits of the first `waitsTaken` batches and made the
    // signals of the first `signalsMade` (the rest failed or never ran): the later batches'
    // semaphores are as they were. Takes the lock.
    void giveBackFrom(uint32_t waitsTaken, uint32_t signalsMade);

private:
    template <class Info>
    const char* batches(uint32_t count, const Info* infos);
    const char* waits(uint32_t count, const VkSemaphore* semaphores);
    bool wait(VkSemaphore semaphore);
    bool done(const char* function, const char* why);

    struct Change {
        VkSemaphore semaphore;
        bool wasPending;
        bool waited;
        uint32_t batch;
    };
    std::vector<Change> changes_;
    uint32_t batch_ = 0;  // the batch being taken
};
// ---- Children destroyed with their parent (VkDecoderGlobalStateWsi.cpp); the caller holds
// the lock. The tear-down step of a device's kept children (swapchains, events, validation
// caches, acceleration structures, indirect-commands layouts), and the instance destruction's
// of its own (surfaces, display modes, debug callbacks and messengers, after its devices went):
// each host object the guest left is destroyed (display modes have no destroy) and its box
// dropped.
void teardownDeviceChildrenLocked(VkDevice device, VulkanDispatch* vk);
void teardownInstanceChildrenLocked(VkInstance instance, VulkanDispatch* vk);
// The guest handles of the children kept under the instance (those the teardown above takes).
std::vector<uint64_t> instanceChildBoxesLocked(VkInstance instance);
// ---- Query pools (VkDecoderGlobalStateQueries.cpp); the caller holds the lock. The tear-down
// step of a device's query pools, with their records and boxes.
void teardownQueryPoolsLocked(VkDevice device, VulkanDispatch* vk);
// ---- Native buffers (VkDecoderGlobalStateNativeBuffers.cpp); the caller holds the lock.
// Prepares the image of a native-buffer create info into *out (its host image made).
VkResult createNativeBufferImageLocked(tavoro::base::BumpPool* pool, const ResolvedDevice& d,
                                       const Impl::PhysicalDeviceInfo& p,
                                       const VkImageCreateInfo& createInfo,
                                       const VkNativeBufferTAVORO& nativeBuffer,
                                       std::shared_ptr<zandle_vk::TavoroNativeBufferInfo>* out);
// For a native-buffer image: its host objects destroyed, the record's reference dropped; true.
// False for any other image.
bool destroyNativeBufferImageLocked(Impl::ImageInfo& record);

// What the guest rendering monitor records at the end of one primary command buffer: the
// previous timestamp copied out (when one was written), the query reset, a timestamp at the
// bottom of the pipe and the barrier to the host.
struct MonitorCommands {
    VkQueryPool queryPool = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    bool copyPrevious = false;
};
void recordMonitorCommands(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                           const MonitorCommands& c);

// A submission's hold on the fence it names, from under the global lock until its host call
// returns: a destroy of the fence meanwhile waits for the call (as for a host wait on the fence),
// and a fence the call submitted is left to signal before its host object goes.
class SubmittedFenceHold {
public:
    SubmittedFenceHold() = default;
    SubmittedFenceHold(const SubmittedFenceHold&) = delete;
    SubmittedFenceHold& operator=(const SubmittedFenceHold&) = delete;
    ~SubmittedFenceHold() { release(false); }
    // Lets the fence go; `submitted` when the host took the submission.
    void release(bool submitted);

private:
    friend bool holdSubmittedFenceLocked(VkFence, VkDevice, SubmittedFenceHold*);
    std::shared_ptr<void> mWait;  // the fence record's wait state
};
// Under the global lock: holds `fence` (nothing for a null one, or one the state never
// recorded). False when the fence is another device's or in its device's pool.
bool holdSubmittedFenceLocked(VkFence fence, VkDevice device, SubmittedFenceHold* hold);

}  // namespace zandle_vk::decoder_state
