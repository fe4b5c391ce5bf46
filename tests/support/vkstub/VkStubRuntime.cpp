// The stub Vulkan library's services: call records, injected results, the touch and clear of
// pointed-at bytes, handle values, the C interface, and the finishers of the entries a caller
// works with (one physical device with one queue family and two memory types; device memory
// backed by host memory, so that it maps; buffers and images that need memory of either type, as
// much as their create info says).

#define NIMBREL_VK_STUB_BUILD
#include "tests/support/VkStubLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "tests/support/vkstub/VkStubRuntime.h"

namespace vkstub {
namespace {

// An injected result is held as its value with bit 32 set; 0: none.
constexpr uint64_t kInjected = 1ull << 32;
// Device memory is backed by host memory up to this size per allocation.
constexpr VkDeviceSize kMaxBackedAllocation = 256ull << 20;
// The size reported for each heap. It is larger than what one allocation may take, so a 300 MiB
// request fits the reported heap and still fails in finish_vkAllocateMemory.
constexpr VkDeviceSize kHeapSize = 1ull << 30;

// Per-entry slots, addressed by EntryInfo::index and not by position in the name-sorted kEntries.
// An index must stay below kMaxEntries, since recordCall does not check it.
std::atomic<uint64_t> gCalls[kMaxEntries];
std::atomic<uint64_t> gInjected[kMaxEntries];
std::atomic<uint64_t> gTotal{0};
std::atomic<uint32_t> gLast{0};   // index + 1; 0: no call yet
// Doubles as the limiter of the messages nullRequired prints.
std::atomic<uint64_t> gNullPointers{0};
// Starts above zero and is left alone by nimbrel_vk_stub_reset, so handles stay unique across
// resets and 0 can mean "no handle".
std::atomic<uint64_t> gNextHandle{0x10000};
// Takes the sums of touchBytes, so that its reads have a visible effect and the compiler cannot
// drop them.
std::atomic<uint64_t> gSink{0};

// The inverse of kEntries: position by table index, value the name. Built once, on first use,
// under the thread-safe initialisation of a local static. The array starts uninitialised, so the
// indices must cover 0 to kEntryCount - 1 without a gap.
const char* const* namesByIndex() {
    static const char* const* names = [] {
        auto* table = new const char*[kEntryCount];   // kept for the process
        for (uint32_t i = 0; i < kEntryCount; ++i) table[kEntries[i].index] = kEntries[i].name;
        return table;
    }();
    return names;
}

// A backing block from calloc, owned by its map entry until finish_vkFreeMemory. `size` is what
// the caller asked for, so it is 0 for an empty allocation although one byte is held.
struct Memory {
    unsigned char* bytes;
    VkDeviceSize size;
};
// Guards the three maps below. It is not recursive: a function that holds it must not call
// rememberSize, forgetSize, queueFor or fillRequirementsOf.
std::mutex gMutex;
std::map<uint64_t, Memory>* gMemories = new std::map<uint64_t, Memory>();   // kept for the process
// Key: device handle, queue family, queue index. Entries are never erased, so a queue keeps its
// value for the life of the process.
std::map<std::tuple<uint64_t, uint32_t, uint32_t>, uint64_t>* gQueues =
    new std::map<std::tuple<uint64_t, uint32_t, uint32_t>, uint64_t>();
// The memory each buffer and image needs, from its create info.
std::map<uint64_t, VkDeviceSize>* gResourceSizes = new std::map<uint64_t, VkDeviceSize>();

constexpr VkDeviceSize kResourceAlignment = 256;
// Bits 0 and 1, one for each type that fillMemoryProperties lists; a third type would need its bit
// here.
constexpr uint32_t kAllMemoryTypes = 0x3;
// The most bytes a texel of any format takes.
constexpr VkDeviceSize kMaxTexelBytes = 32;

template <typename T>
uint64_t handleValue(T handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// One handle for the whole process, made on first use, so repeated enumerations and different
// instances see the same device.
VkPhysicalDevice physicalDevice() {
    static const VkPhysicalDevice device = freshHandle<VkPhysicalDevice>();
    return device;
}

VkQueue queueFor(VkDevice device, uint32_t family, uint32_t index) {
    std::lock_guard<std::mutex> lock(gMutex);
    // operator[] inserts 0 for a new key, and nextHandleValue does not start at 0, so a zero here
    // means the queue was not asked for before.
    uint64_t& value = (*gQueues)[{handleValue(device), family, index}];
    if (!value) value = nextHandleValue();
    return reinterpret_cast<VkQueue>(static_cast<uintptr_t>(value));
}

// Sets only the fields named here; the others keep the zeros of the earlier clear. For the "2"
// form the caller passes the inner structure, so sType and pNext are not touched.
void fillProperties(VkPhysicalDeviceProperties* p) {
    p->apiVersion = VK_API_VERSION_1_3;
    p->driverVersion = 1;
    p->vendorID = 0x10000;
    p->deviceID = 1;
    p->deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
    snprintf(p->deviceName, sizeof(p->deviceName), "%s", "nimbrel stub device");
    VkPhysicalDeviceLimits& l = p->limits;
    l.maxImageDimension1D = l.maxImageDimension2D = l.maxImageDimension3D = 4096;
    l.maxImageDimensionCube = 4096;
    l.maxImageArrayLayers = 256;
    l.maxMemoryAllocationCount = 4096;
    l.maxSamplerAllocationCount = 4000;
    l.maxBoundDescriptorSets = 8;
    l.maxViewports = 16;
    l.maxViewportDimensions[0] = l.maxViewportDimensions[1] = 4096;
    l.maxDescriptorSetSamplers = l.maxDescriptorSetSampledImages = 1024;
    l.maxDescriptorSetStorageImages = l.maxDescriptorSetInputAttachments = 1024;
    l.maxDescriptorSetUniformBuffers = l.maxDescriptorSetStorageBuffers = 1024;
    l.maxDescriptorSetUniformBuffersDynamic = l.maxDescriptorSetStorageBuffersDynamic = 16;
    l.maxPushConstantsSize = 128;
    l.bufferImageGranularity = 1;
    l.minMemoryMapAlignment = 64;
    l.nonCoherentAtomSize = 64;
    l.minTexelBufferOffsetAlignment = 16;
    l.minUniformBufferOffsetAlignment = 16;
    l.minStorageBufferOffsetAlignment = 16;
    l.optimalBufferCopyOffsetAlignment = 1;
    l.optimalBufferCopyRowPitchAlignment = 1;
    l.timestampPeriod = 1.0f;
    l.framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    l.framebufferDepthSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    l.sampledImageColorSampleCounts = VK_SAMPLE_COUNT_1_BIT;
}

void fillQueueFamily(VkQueueFamilyProperties* p) {
    p->queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    p->queueCount = 1;
    p->timestampValidBits = 64;
    p->minImageTransferGranularity = {1, 1, 1};
}

void fillMemoryProperties(VkPhysicalDeviceMemoryProperties* p) {
    p->memoryTypeCount = 2;
    // The second value is the heap index: type 0 lies in the device-local heap 0, type 1 in heap
    // 1.
    p->memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    p->memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         1};
    p->memoryHeapCount = 2;
    p->memoryHeaps[0] = {kHeapSize, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    p->memoryHeaps[1] = {kHeapSize, 0};
}

// A count-and-array query answered with exactly one element.
template <typename T, typename Fill>
VkResult answerOne(uint32_t* count, T* array, VkResult result, Fill fill) {
    // Without a count there is neither a place for the answer nor a known capacity, so the array
    // is left alone too.
    if (!count) return result;
    // The size query: a null array asks only how many elements there are.
    if (!array) {
        *count = 1;
        return result;
    }
    // Room for none of the one element: incomplete, unless an injected error takes precedence.
    // With a capacity of 5, by contrast, one element is filled and the count comes back as 1.
    if (*count == 0) return result < 0 ? result : VK_INCOMPLETE;
    fill(&array[0]);
    *count = 1;
    return result;
}

VkDeviceSize bufferSize(const VkBufferCreateInfo* info) { return info ? info->size : 0; }

// A 64 x 64 image with one layer, level and sample gives 4096 texels, times 32 is 131072 bytes.
// Depth, layers, levels and samples of 0 count as 1; a zero width or height gives 0, which
// fillRequirements raises to the minimum.
VkDeviceSize imageSize(const VkImageCreateInfo* info) {
    if (!info) return 0;
    // An upper bound: every level as large as the first, at the widest texel.
    const VkDeviceSize texels = VkDeviceSize{info->extent.width} * info->extent.height *
                                std::max(info->extent.depth, 1u) *
                                std::max(info->arrayLayers, 1u) * std::max(info->mipLevels, 1u);
    // The sample count as the guest sent it: any 32-bit value, not only a count the
    // enumeration names.
    uint32_t samples = 0;
    // Copied as raw bits, because loading a value outside the enumeration's range through the enum
    // type is undefined.
    std::memcpy(&samples, &info->samples, sizeof(samples));
    return texels * kMaxTexelBytes * std::max<VkDeviceSize>(samples, 1);
}

void rememberSize(uint64_t handle, VkDeviceSize size) {
    std::lock_guard<std::mutex> lock(gMutex);
    (*gResourceSizes)[handle] = size;
}

void forgetSize(uint64_t handle) {
    std::lock_guard<std::mutex> lock(gMutex);
    gResourceSizes->erase(handle);
}

void fillRequirements(VkDeviceSize size, VkMemoryRequirements* r) {
    // Rounds up to a multiple of the alignment: 256 stays 256 and 257 becomes 512. The outer max
    // turns 0 into 256, so that no resource reports an empty requirement.
    r->size = std::max<VkDeviceSize>((size + kResourceAlignment - 1) / kResourceAlignment *
                                         kResourceAlignment,
                                     kResourceAlignment);
    r->alignment = kResourceAlignment;
    r->memoryTypeBits = kAllMemoryTypes;
}

// A handle without a recorded size is treated as size 0 and so gets the minimum of 256 bytes. The
// lock covers the lookup only; the output is written after it is released.
void fillRequirementsOf(uint64_t handle, VkMemoryRequirements* r) {
    VkDeviceSize size = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        const auto it = gResourceSizes->find(handle);
        if (it != gResourceSizes->end()) size = it->second;
    }
    fillRequirements(size, r);
}

}  // namespace

const EntryInfo* findEntry(const char* name) {
    const EntryInfo* end = kEntries + kEntryCount;
    // lower_bound finds the first name not less than the wanted one, which may be a different name
    // or the end, hence the check after it. The table must be sorted in strcmp order, and `name`
    // must not be null; the C interface checks that before calling.
    const EntryInfo* it = std::lower_bound(
        kEntries, end, name, [](const EntryInfo& e, const char* n) { return strcmp(e.name, n) < 0; });
    return it != end && strcmp(it->name, name) == 0 ? it : nullptr;
}

// The call is counted before the injected result is looked at, so calls made to fail count as
// well.
VkResult recordCall(uint32_t index) {
    gCalls[index].fetch_add(1);
    gTotal.fetch_add(1);
    gLast.store(index + 1);
    // Taking the value and clearing it is one atomic step: an injected result serves one call,
    // even when several threads call the same entry.
    const uint64_t injected = gInjected[index].exchange(0);
    // Bit 32 falls away in the cast to 32 bits. VK_ERROR_OUT_OF_HOST_MEMORY is -1, held as
    // 0x1ffffffff; the low half 0xffffffff turns back into -1.
    return injected ? static_cast<VkResult>(static_cast<int32_t>(static_cast<uint32_t>(injected)))
                    : VK_SUCCESS;
}

void touchBytes(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    uint64_t sum = 0;
    size_t i = 0;
    // Whole words first, then the rest byte by byte: for n = 19, words at 0 and 8, then bytes 16
    // to 18. No read goes past n, which would raise a false report.
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        // memcpy because the bytes may lie at any alignment.
        memcpy(&word, bytes + i, 8);
        sum += word;
    }
    for (; i < n; ++i) sum += bytes[i];
    // Relaxed is enough: nothing reads the sum to order other memory by it.
    gSink.fetch_add(sum, std::memory_order_relaxed);
}

void touchString(const char* s) { touchBytes(s, strlen(s) + 1); }

void clearBytes(void* p, size_t n) { memset(p, 0, n); }

void nullRequired(const char* entry, const char* param) {
    // fetch_add returns the count before this call, so the first 32 nulls are printed; later ones
    // are still counted. A reset starts the printing afresh.
    if (gNullPointers.fetch_add(1) < 32) {
        fprintf(stderr, "vulkan stub: %s got a null %s\n", entry, param);
    }
}

uint64_t nextHandleValue() { return gNextHandle.fetch_add(1); }

// ---- Finishers: the outputs are cleared already, and the result is the injected one.

VkResult finish_vkEnumerateInstanceVersion(uint32_t* pApiVersion, VkResult result) {
    if (pApiVersion && result >= 0) *pApiVersion = VK_API_VERSION_1_3;
    return result;
}

VkResult finish_vkEnumeratePhysicalDevices(VkInstance, uint32_t* pPhysicalDeviceCount,
                                           VkPhysicalDevice* pPhysicalDevices, VkResult result) {
    return answerOne(pPhysicalDeviceCount, pPhysicalDevices, result,
                     [](VkPhysicalDevice* d) { *d = physicalDevice(); });
}

void finish_vkGetPhysicalDeviceProperties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
    if (p) fillProperties(p);
}
void finish_vkGetPhysicalDeviceProperties2(VkPhysicalDevice, VkPhysicalDeviceProperties2* p) {
    if (p) fillProperties(&p->properties);
}
void finish_vkGetPhysicalDeviceProperties2KHR(VkPhysicalDevice d, VkPhysicalDeviceProperties2* p) {
    finish_vkGetPhysicalDeviceProperties2(d, p);
}

// Buffer accesses are bounds-checked, as every host device of the emulation must offer.
void finish_vkGetPhysicalDeviceFeatures(VkPhysicalDevice, VkPhysicalDeviceFeatures* p) {
    if (p) p->robustBufferAccess = VK_TRUE;
}
void finish_vkGetPhysicalDeviceFeatures2(VkPhysicalDevice, VkPhysicalDeviceFeatures2* p) {
    if (p) p->features.robustBufferAccess = VK_TRUE;
}
void finish_vkGetPhysicalDeviceFeatures2KHR(VkPhysicalDevice d, VkPhysicalDeviceFeatures2* p) {
    finish_vkGetPhysicalDeviceFeatures2(d, p);
}

void finish_vkGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice, uint32_t* pCount,
                                                     VkQueueFamilyProperties* pProperties) {
    // This command returns no VkResult, so the one from answerOne is dropped; a capacity of 0
    // shows only as a count still at 0.
    answerOne(pCount, pProperties, VK_SUCCESS, fillQueueFamily);
}
void finish_vkGetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice, uint32_t* pCount,
                                                      VkQueueFamilyProperties2* pProperties) {
    answerOne(pCount, pProperties, VK_SUCCESS,
              [](VkQueueFamilyProperties2* p) { fillQueueFamily(&p->queueFamilyProperties); });
}
void finish_vkGetPhysicalDeviceQueueFamilyProperties2KHR(VkPhysicalDevice d, uint32_t* pCount,
                                                         VkQueueFamilyProperties2* pProperties) {
    finish_vkGetPhysicalDeviceQueueFamilyProperties2(d, pCount, pProperties);
}

void finish_vkGetPhysicalDeviceMemoryProperties(VkPhysicalDevice,
                                                VkPhysicalDeviceMemoryProperties* p) {
    if (p) fillMemoryProperties(p);
}
void finish_vkGetPhysicalDeviceMemoryProperties2(VkPhysicalDevice,
                                                 VkPhysicalDeviceMemoryProperties2* p) {
    if (p) fillMemoryProperties(&p->memoryProperties);
}
void finish_vkGetPhysicalDeviceMemoryProperties2KHR(VkPhysicalDevice d,
                                                    VkPhysicalDeviceMemoryProperties2* p) {
    finish_vkGetPhysicalDeviceMemoryProperties2(d, p);
}

// The same queue for the same device, family and index.
void finish_vkGetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue* pQueue) {
    if (pQueue) *pQueue = queueFor(device, family, index);
}
void finish_vkGetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* info, VkQueue* pQueue) {
    // Without the info there is no key to look up, and the output keeps its cleared value. The
    // flags in the info play no part in the key.
    if (pQueue && info) *pQueue = queueFor(device, info->queueFamilyIndex, info->queueIndex);
}

VkResult finish_vkAllocateMemory(VkDevice, const VkMemoryAllocateInfo* info,
                                 const VkAllocationCallbacks*, VkDeviceMemory* pMemory,
                                 VkResult result) {
    // An injected error stops here, before any host memory is taken that nobody would free.
    if (result < 0 || !info || !pMemory) return result;
    // A request of exactly 256 MiB still passes. The failure paths null the handle, since *pMemory
    // already holds a value by now: the map insertion below uses it as its key.
    if (info->allocationSize > kMaxBackedAllocation) {
        *pMemory = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // At least one byte, because calloc may return null for a size of 0, and that would be taken
    // for exhausted memory. The block starts zeroed.
    auto* bytes = static_cast<unsigned char*>(calloc(std::max<VkDeviceSize>(info->allocationSize, 1), 1));
    if (!bytes) {
        *pMemory = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    (*gMemories)[handleValue(*pMemory)] = {bytes, info->allocationSize};
    return result;
}

VkResult finish_vkMapMemory(VkDevice, VkDeviceMemory memory, VkDeviceSize offset,
                            VkDeviceSize size, VkMemoryMapFlags, void** ppData, VkResult result) {
    if (result < 0 || !ppData) return result;
    std::lock_guard<std::mutex> lock(gMutex);
    const auto it = gMemories->find(handleValue(memory));
    // The offset is checked first, so the subtraction cannot wrap, as offset + size could. With
    // 100 bytes allocated and offset 60, a size of 40 maps and 50 fails. VK_WHOLE_SIZE skips the
    // second check, and an empty allocation never maps.
    if (it == gMemories->end() || offset >= it->second.size ||
        (size != VK_WHOLE_SIZE && size > it->second.size - offset)) {
        *ppData = nullptr;
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    *ppData = it->second.bytes + offset;
    // The pointer leads into the backing block itself, so it holds until finish_vkFreeMemory;
    // mapping again at the same offset gives the same address.
    return result;
}

void finish_vkFreeMemory(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    std::lock_guard<std::mutex> lock(gMutex);
    const auto it = gMemories->find(handleValue(memory));
    // VK_NULL_HANDLE, which Vulkan allows here, is not in the map and ends here.
    if (it == gMemories->end()) return;
    free(it->second.bytes);
    gMemories->erase(it);
}

VkResult finish_vkCreateBuffer(VkDevice, const VkBufferCreateInfo* info,
                               const VkAllocationCallbacks*, VkBuffer* pBuffer, VkResult result) {
    // The size must be kept now: the later requirements query passes only the handle. A failed
    // creation records nothing.
    if (result >= 0 && pBuffer) rememberSize(handleValue(*pBuffer), bufferSize(info));
    return result;
}
void finish_vkDestroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    // Erasing a key that is not there does nothing, so a null handle needs no check.
    forgetSize(handleValue(buffer));
}
VkResult finish_vkCreateImage(VkDevice, const VkImageCreateInfo* info, const VkAllocationCallbacks*,
                              VkImage* pImage, VkResult result) {
    if (result >= 0 && pImage) rememberSize(handleValue(*pImage), imageSize(info));
    return result;
}
void finish_vkDestroyImage(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    forgetSize(handleValue(image));
}

void finish_vkGetBufferMemoryRequirements(VkDevice, VkBuffer buffer, VkMemoryRequirements* r) {
    if (r) fillRequirementsOf(handleValue(buffer), r);
}
void finish_vkGetBufferMemoryRequirements2(VkDevice, const VkBufferMemoryRequirementsInfo2* info,
                                           VkMemoryRequirements2* r) {
    if (info && r) fillRequirementsOf(handleValue(info->buffer), &r->memoryRequirements);
}
void finish_vkGetBufferMemoryRequirements2KHR(VkDevice d, const VkBufferMemoryRequirementsInfo2* info,
                                              VkMemoryRequirements2* r) {
    finish_vkGetBufferMemoryRequirements2(d, info, r);
}
void finish_vkGetImageMemoryRequirements(VkDevice, VkImage image, VkMemoryRequirements* r) {
    if (r) fillRequirementsOf(handleValue(image), r);
}
void finish_vkGetImageMemoryRequirements2(VkDevice, const VkImageMemoryRequirementsInfo2* info,
                                          VkMemoryRequirements2* r) {
    if (info && r) fillRequirementsOf(handleValue(info->image), &r->memoryRequirements);
}
void finish_vkGetImageMemoryRequirements2KHR(VkDevice d, const VkImageMemoryRequirementsInfo2* info,
                                             VkMemoryRequirements2* r) {
    finish_vkGetImageMemoryRequirements2(d, info, r);
}
void finish_vkGetDeviceBufferMemoryRequirementsKHR(VkDevice, const VkDeviceBufferMemoryRequirements* info,
                                                   VkMemoryRequirements2* r) {
    // No object exists here, so the size comes straight from the create info. It takes the same
    // path as for a created buffer, so both queries agree.
    if (info && r) fillRequirements(bufferSize(info->pCreateInfo), &r->memoryRequirements);
}
void finish_vkGetDeviceImageMemoryRequirementsKHR(VkDevice, const VkDeviceImageMemoryRequirements* info,
                                                  VkMemoryRequirements2* r) {
    if (info && r) fillRequirements(imageSize(info->pCreateInfo), &r->memoryRequirements);
}

}  // namespace vkstub

// ---- The C interface.

using vkstub::kEntryCount;

extern "C" {

VKSTUB_EXPORT uint64_t nimbrel_vk_stub_calls(const char* name) {
    // A null or unknown name reads as 0, the same as an entry that was not called.
    const vkstub::EntryInfo* e = name ? vkstub::findEntry(name) : nullptr;
    return e ? vkstub::gCalls[e->index].load() : 0;
}

VKSTUB_EXPORT uint64_t nimbrel_vk_stub_total_calls(void) { return vkstub::gTotal.load(); }

VKSTUB_EXPORT const char* nimbrel_vk_stub_last_call(void) {
    const uint32_t last = vkstub::gLast.load();
    return last ? vkstub::namesByIndex()[last - 1] : "";
}

// Clears the records only. Handles, queues, memories and resource sizes stay, so objects made
// before a reset remain usable. The stores are separate, so a call running at the same time may be
// left partly counted.
VKSTUB_EXPORT void nimbrel_vk_stub_reset(void) {
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        vkstub::gCalls[i].store(0);
        vkstub::gInjected[i].store(0);
    }
    vkstub::gTotal.store(0);
    vkstub::gLast.store(0);
    vkstub::gNullPointers.store(0);
}

VKSTUB_EXPORT int nimbrel_vk_stub_inject_result(const char* name, VkResult result) {
    const vkstub::EntryInfo* e = name ? vkstub::findEntry(name) : nullptr;
    // Entries that return no VkResult have no way to deliver one, so they are refused with 0, as
    // are unknown names.
    if (!e || !e->hasResult) return 0;
    // Overwrites a result still waiting for this entry: of two injections without a call between
    // them, the later one counts.
    vkstub::gInjected[e->index].store(vkstub::kInjected |
                                      static_cast<uint32_t>(static_cast<int32_t>(result)));
    return 1;
}

VKSTUB_EXPORT uint32_t nimbrel_vk_stub_entry_count(void) { return kEntryCount; }

VKSTUB_EXPORT const char* nimbrel_vk_stub_entry_name(uint32_t index) {
    // `index` is the table index, the one recordCall takes, not the place in the sorted kEntries.
    // From kEntryCount on, the answer is null.
    return index < kEntryCount ? vkstub::namesByIndex()[index] : nullptr;
}

VKSTUB_EXPORT uint64_t nimbrel_vk_stub_null_pointers(void) { return vkstub::gNullPointers.load(); }

}  // extern "C"
