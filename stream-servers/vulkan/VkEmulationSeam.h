#pragma once

// What the frame buffer, its initialisation and the sync thread use of the Vulkan emulation: the
// one place those callers meet it. Until the Vulkan emulation is built its body says "no Vulkan":
// fence waits on unknown objects answer VK_SUCCESS at once and callbacks on unknown images are
// refused, so every caller takes its no-Vulkan road. Tests link a recording double instead.

#include <vulkan/vulkan_core.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream-servers/BorrowedImage.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/DisplayVk.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkHandleTypes.h"

namespace cindra {
class ApiStreamLogger;
template <class Clock>
class HealthMonitor;
}  // namespace cindra
namespace tavoro::base {
class BumpPool;
class Stream;
}  // namespace tavoro::base
struct VkDecoderContext;
#include "utils/RenderDoc.h"

// Colour buffers and data buffers in Vulkan, kept by the Vulkan emulation under the frame
// buffer's handles. Without the emulation nothing exists there: set-ups, reads and updates
// answer false and tear-downs do nothing. (A separate object of the no-Vulkan body, replaced by
// its own double.)

// Creates the Vulkan image of a colour buffer, reading its size and formats back through the
// frame buffer's getColorBufferInfo (so the caller must not hold the frame buffer's lock); true
// when the image exists afterwards. The outputs may be null.
bool setupVkColorBuffer(uint32_t colorBufferHandle, bool vulkanOnly, uint32_t memoryProperty,
                        bool* exported, VkDeviceSize* allocationSize, uint32_t* memoryTypeIndex,
                        void** mappedPointer);
// (Its tear-down, teardownVkColorBuffer, is declared with the emulation below.)
// Stores the guest's Vulkan mode (1: Vulkan only) of a colour buffer with Vulkan storage; false
// for one without, true without an emulation.
bool setColorBufferVulkanMode(uint32_t colorBufferHandle, uint32_t mode);
// Brings the GL copy in step with the Vulkan image (before GL work on the buffer) and the
// Vulkan image with the GL copy (after GL writes). True when the other side holds the same
// pixels afterwards, or needs no copy (Vulkan only, or the two share memory: then the buffer's
// pending GL work is waited for before Vulkan reads it). False without an emulation or storage.
bool updateGlColorBufferFromVk(uint32_t colorBufferHandle);
bool updateVkColorBufferFromGl(uint32_t colorBufferHandle);
// Whole-image copies in the image's own layout; `bytes` is how many the caller's memory holds,
// and a copy that does not fit in it is refused.
bool readColorBufferToBytes(uint32_t colorBufferHandle, int32_t x, int32_t y, uint32_t width,
                            uint32_t height, void* pixels, uint64_t bytes);
bool updateColorBufferFromBytes(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                uint32_t width, uint32_t height, const void* pixels,
                                uint64_t bytes);
// Converts a whole YUV frame of width x height (`bytes` of caller memory) into the image.
bool subUpdateVkYuv(uint32_t colorBufferHandle, uint32_t width, uint32_t height,
                    const void* pixels, uint64_t bytes, int32_t frameworkFormat);

// The Vulkan storage of a data buffer; its size is read back through the frame buffer's
// getBufferInfo (so the caller must not hold the frame buffer's lock). Only Vulkan-only buffers
// of 1 byte up to the device's limit are set up; a second set-up of a handle reports the first
// one's memory. The outputs may be null.
bool setupVkBuffer(uint32_t bufferHandle, bool vulkanOnly, uint32_t memoryProperty,
                   bool* exported, VkDeviceSize* allocationSize, uint32_t* memoryTypeIndex);
// True when a buffer's storage was destroyed (its guest mapping undone first).
bool teardownVkBuffer(uint32_t bufferHandle);
// Buffer bytes [offset, offset + size) to and from `bytes` + offset: the caller's pointer
// stands for the start of the whole buffer and holds `bytesSize` bytes from there. A range
// outside the buffer, the caller's memory or the staging buffer is refused.
bool readBufferToBytes(uint32_t bufferHandle, uint64_t offset, uint64_t size, void* bytes,
                       uint64_t bytesSize);
bool updateBufferFromBytes(uint32_t bufferHandle, uint64_t offset, uint64_t size,
                           const void* bytes, uint64_t bytesSize);

// Maps the host memory of the data buffer with this handle (else of the colour buffer with it)
// at the guest physical address `gpa`, `size` bytes of it (0: all), through the monitor's VM
// operations. The memory's offset into its page (0 to 4095) on success, else a negative
// VkResult: VK_ERROR_DEVICE_LOST without the emulation, VK_ERROR_INVALID_EXTERNAL_HANDLE for an
// unknown handle, VK_ERROR_MEMORY_MAP_FAILED when the memory is not host mapped, already mapped
// into the guest, or `gpa` is not page aligned or already taken.
int32_t mapGpaToBufferHandle(uint32_t bufferHandle, uint64_t gpa, uint64_t size);

namespace zandle_vk {
struct VulkanDispatch;
}  // namespace zandle_vk

// The member box functions, per handle type (see VkBoxFunctions.h for the free ones):
//  - new_boxed_<T> (dispatchable types): boxes a host handle with its function table (null: a
//    new zero-filled one, filled afterwards through dispatch_<T>) and a new ordering record.
//    With `ownDispatch` the registry owns the table and frees it once no box names it (so it
//    must come from `new`). 0 when no boxed value is left (VK_ERROR_OUT_OF_HOST_MEMORY).
//  - new_boxed_non_dispatchable_<T>: boxes a host handle; 0 when no boxed value is left.
//  - delete_<T>: drops a box; 0, unknown or already deleted values are ignored.
//  - unbox_<T>: the host handle, or null; a value that does not resolve as a <T> marks the
//    decoding thread's sink. Non-dispatchable types other than VkFence also write the line
//    "unbox_<T>: Unbox <value> failed, not found." (for 0 too, which marks nothing); the fence's
//    is silent.
//  - unboxed_to_boxed_<T>: the boxed handle registered for a host handle, or null.
//  - dispatch_<T> (dispatchable types): the box's table; null, the line
//    "dispatch_<T>: err not found boxed <value>" and a mark when it does not resolve.
#define NIMBREL_VK_MEMBER_BOX_DISPATCHABLE(T, tag)                                      \
    T new_boxed_##T(T underlying, zandle_vk::VulkanDispatch* dispatch, bool ownDispatch); \
    void delete_##T(T boxed);                                                           \
    T unbox_##T(T boxed);                                                               \
    T unboxed_to_boxed_##T(T underlying);                                               \
    zandle_vk::VulkanDispatch* dispatch_##T(T boxed);
#define NIMBREL_VK_MEMBER_BOX_NON_DISPATCHABLE(T, tag) \
    T new_boxed_non_dispatchable_##T(T underlying);    \
    void delete_##T(T boxed);                          \
    T unbox_##T(T boxed);                              \
    T unboxed_to_boxed_##T(T underlying);

// The structure types whose structures the decoder state converts between guest and host terms
// for the structure transforms (codegen/data/vk_transform_hooks.txt says who calls each).
#define NIMBREL_VK_TRANSFORM_HOOKED_TYPES(X) \
    X(VkImageCreateInfo)                     \
    X(VkPhysicalDeviceExternalImageFormatInfo) \
    X(VkPhysicalDeviceExternalBufferInfo)    \
    X(VkExternalMemoryImageCreateInfo)       \
    X(VkExternalMemoryBufferCreateInfo)      \
    X(VkExportMemoryAllocateInfo)            \
    X(VkExternalImageFormatProperties)       \
    X(VkExternalBufferProperties)            \
    X(VkExternalMemoryProperties)
#define NIMBREL_VK_MEMBER_TRANSFORM_HOOKS(T)                   \
    void transformImpl_##T##_tohost(T* structures, uint32_t count); \
    void transformImpl_##T##_fromhost(T* structures, uint32_t count);

// The Vulkan decoder's process-wide state.
class VkDecoderGlobalState {
public:
    // Created on first use.
    static VkDecoderGlobalState* get();

    // The implementation object (VkDecoderGlobalStateImpl.h), made on first use; it lives as
    // long as the process.
    struct Impl;
    Impl* impl();

    // The boxed handle values a snapshot load replays its objects under: `buffer` holds a
    // 32-bit byte length L, then L / 8 64-bit values, and `length` is how many bytes it has.
    // Replaces the list and returns the bytes consumed (4 + 8 x (L / 8)); 0, with a line and
    // an empty list, when the buffer is shorter than 4 + L (the load then fails).
    size_t setCreatedHandlesForSnapshotLoad(const uint8_t* buffer, size_t length);
    void clearCreatedHandlesForSnapshotLoad();

    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_MEMBER_BOX_DISPATCHABLE)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_MEMBER_BOX_NON_DISPATCHABLE)

    // The structure transforms' hooks. Each converts `count` consecutive structures in place
    // (the transforms pass one): to host, the guest's external-memory handle types and
    // image-create parameters become the host's; from host, the host's become the guest's.
    NIMBREL_VK_TRANSFORM_HOOKED_TYPES(NIMBREL_VK_MEMBER_TRANSFORM_HOOKS)
    // The device-memory terms of one structure: memory handles, offsets, sizes, memory type
    // indices and memory type masks, each with its count (null and 0 where it has none).
    void transformImpl_VkDeviceMemory_tohost(VkDeviceMemory* memory, uint32_t memoryCount,
                                             VkDeviceSize* offset, uint32_t offsetCount,
                                             VkDeviceSize* size, uint32_t sizeCount,
                                             uint32_t* typeIndex, uint32_t typeIndexCount,
                                             uint32_t* typeBits, uint32_t typeBitsCount);
    void transformImpl_VkDeviceMemory_fromhost(VkDeviceMemory* memory, uint32_t memoryCount,
                                               VkDeviceSize* offset, uint32_t offsetCount,
                                               VkDeviceSize* size, uint32_t sizeCount,
                                               uint32_t* typeIndex, uint32_t typeIndexCount,
                                               uint32_t* typeBits, uint32_t typeBitsCount);

    // Waits for the guest fence (its boxed handle) up to the timeout, first for a submission to
    // name it, then on the host: VK_TIMEOUT past the timeout; VK_SUCCESS at once for a fence the
    // decoder does not know, and when the fence is destroyed before its host wait.
    VkResult waitForFence(uint64_t boxedFence, uint64_t timeoutNs);

    // Attaches the callback to the next queue-signal-release-image completion of the guest
    // image (its boxed handle). 0 or 2: the callback is kept and runs later; 3: the image is not
    // known and the callback is not kept.
    static constexpr int kQsriAttached = 0;
    static constexpr int kQsriUnknownImage = 3;
    int registerQsriCallback(uint64_t boxedImage, std::function<void()> callback);

    // The decoder state's snapshot record (none without Vulkan). The load reads the record the
    // save wrote, false when it is refused; the caller holds no frame buffer lock.
    void save(tavoro::base::Stream* stream);
    bool load(tavoro::base::Stream* stream, cindra::ApiStreamLogger& gfxLogger,
              cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor);

    // The state's mutex, recursive: the holder may take it again.
    void lock();
    void unlock();
    // The guest side of a device-lost report; with no device tracked it ends the process.
    void DeviceLostHandler();

    // ---- The handlers of the state-tracked commands (VkDecoderGlobalState.cpp). Each takes the
    // command's pool, then its parameters as decoded: the target (instance, physical device,
    // device, queue) still boxed, every other handle already the host's. A handler refuses a
    // command whose handles do not resolve to records of the right type (or of the command's
    // device), or whose indices the host lacks: no host call, outputs zeroed, counts 0,
    // VK_ERROR_INITIALIZATION_FAILED (or the query's own refusal), a rate-limited line and one
    // more in refusedCommands(). Without the emulation every handler refuses.
    using Pool = tavoro::base::BumpPool;
    VkResult on_vkEnumerateInstanceVersion(Pool* pool, uint32_t* pApiVersion);
    VkResult on_vkCreateInstance(Pool* pool, const VkInstanceCreateInfo* pCreateInfo,
                                 const VkAllocationCallbacks* pAllocator, VkInstance* pInstance,
                                 const VkDecoderContext& context);
    void on_vkDestroyInstance(Pool* pool, VkInstance instance,
                              const VkAllocationCallbacks* pAllocator);
    VkResult on_vkEnumeratePhysicalDevices(Pool* pool, VkInstance instance,
                                           uint32_t* pPhysicalDeviceCount,
                                           VkPhysicalDevice* pPhysicalDevices);
    void on_vkGetPhysicalDeviceFeatures(Pool* pool, VkPhysicalDevice physicalDevice,
                                        VkPhysicalDeviceFeatures* pFeatures);
    void on_vkGetPhysicalDeviceFeatures2(Pool* pool, VkPhysicalDevice physicalDevice,
                                         VkPhysicalDeviceFeatures2* pFeatures);
    void on_vkGetPhysicalDeviceFeatures2KHR(Pool* pool, VkPhysicalDevice physicalDevice,
                                            VkPhysicalDeviceFeatures2* pFeatures);
    void on_vkGetPhysicalDeviceProperties(Pool* pool, VkPhysicalDevice physicalDevice,
                                          VkPhysicalDeviceProperties* pProperties);
    void on_vkGetPhysicalDeviceProperties2(Pool* pool, VkPhysicalDevice physicalDevice,
                                           VkPhysicalDeviceProperties2* pProperties);
    void on_vkGetPhysicalDeviceProperties2KHR(Pool* pool, VkPhysicalDevice physicalDevice,
                                              VkPhysicalDeviceProperties2* pProperties);
    void on_vkGetPhysicalDeviceFormatProperties(Pool* pool, VkPhysicalDevice physicalDevice,
                                                VkFormat format,
                                                VkFormatProperties* pFormatProperties);
    void on_vkGetPhysicalDeviceFormatProperties2(Pool* pool, VkPhysicalDevice physicalDevice,
                                                 VkFormat format,
                                                 VkFormatProperties2* pFormatProperties);
    void on_vkGetPhysicalDeviceFormatProperties2KHR(Pool* pool, VkPhysicalDevice physicalDevice,
                                                    VkFormat format,
                                                    VkFormatProperties2* pFormatProperties);
    VkResult on_vkGetPhysicalDeviceImageFormatProperties(
        Pool* pool, VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type,
        VkImageTiling tiling, VkImageUsageFlags usage, VkImageCreateFlags flags,
        VkImageFormatProperties* pImageFormatProperties);
    VkResult on_vkGetPhysicalDeviceImageFormatProperties2(
        Pool* pool, VkPhysicalDevice physicalDevice,
        const VkPhysicalDeviceImageFormatInfo2* pImageFormatInfo,
        VkImageFormatProperties2* pImageFormatProperties);
    VkResult on_vkGetPhysicalDeviceImageFormatProperties2KHR(
        Pool* pool, VkPhysicalDevice physicalDevice,
        const VkPhysicalDeviceImageFormatInfo2* pImageFormatInfo,
        VkImageFormatProperties2* pImageFormatProperties);
    void on_vkGetPhysicalDeviceMemoryProperties(Pool* pool, VkPhysicalDevice physicalDevice,
                                                VkPhysicalDeviceMemoryProperties* pMemoryProperties);
    void on_vkGetPhysicalDeviceMemoryProperties2(
        Pool* pool, VkPhysicalDevice physicalDevice,
        VkPhysicalDeviceMemoryProperties2* pMemoryProperties);
    void on_vkGetPhysicalDeviceMemoryProperties2KHR(
        Pool* pool, VkPhysicalDevice physicalDevice,
        VkPhysicalDeviceMemoryProperties2* pMemoryProperties);
    VkResult on_vkEnumerateDeviceExtensionProperties(Pool* pool, VkPhysicalDevice physicalDevice,
                                                     const char* pLayerName,
                                                     uint32_t* pPropertyCount,
                                                     VkExtensionProperties* pProperties);
    VkResult on_vkCreateDevice(Pool* pool, VkPhysicalDevice physicalDevice,
                               const VkDeviceCreateInfo* pCreateInfo,
                               const VkAllocationCallbacks* pAllocator, VkDevice* pDevice);
    void on_vkGetDeviceQueue(Pool* pool, VkDevice device, uint32_t queueFamilyIndex,
                             uint32_t queueIndex, VkQueue* pQueue);
    void on_vkDestroyDevice(Pool* pool, VkDevice device, const VkAllocationCallbacks* pAllocator);

    // ---- Buffers, images, views, samplers and linear layouts (VkDecoderGlobalStateImages.cpp).
    // Binds are refused unless the memory is device memory of the command's device that holds
    // the object at the offset; images of formats the device decodes itself and native-buffer
    // images are refused. The guest's allocator is never passed on.
    VkResult on_vkCreateBuffer(Pool* pool, VkDevice device, const VkBufferCreateInfo* pCreateInfo,
                               const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer);
    void on_vkDestroyBuffer(Pool* pool, VkDevice device, VkBuffer buffer,
                            const VkAllocationCallbacks* pAllocator);
    VkResult on_vkBindBufferMemory(Pool* pool, VkDevice device, VkBuffer buffer,
                                   VkDeviceMemory memory, VkDeviceSize memoryOffset);
    VkResult on_vkBindBufferMemory2(Pool* pool, VkDevice device, uint32_t bindInfoCount,
                                    const VkBindBufferMemoryInfo* pBindInfos);
    VkResult on_vkBindBufferMemory2KHR(Pool* pool, VkDevice device, uint32_t bindInfoCount,
                                       const VkBindBufferMemoryInfo* pBindInfos);
    // Memory type bits in the guest's numbering of the memory types.
    void on_vkGetBufferMemoryRequirements(Pool* pool, VkDevice device, VkBuffer buffer,
                                          VkMemoryRequirements* pMemoryRequirements);
    VkResult on_vkCreateImage(Pool* pool, VkDevice device, const VkImageCreateInfo* pCreateInfo,
                              const VkAllocationCallbacks* pAllocator, VkImage* pImage);
    void on_vkDestroyImage(Pool* pool, VkDevice device, VkImage image,
                           const VkAllocationCallbacks* pAllocator);
    VkResult on_vkBindImageMemory(Pool* pool, VkDevice device, VkImage image,
                                  VkDeviceMemory memory, VkDeviceSize memoryOffset);
    VkResult on_vkBindImageMemory2(Pool* pool, VkDevice device, uint32_t bindInfoCount,
                                   const VkBindImageMemoryInfo* pBindInfos);
    VkResult on_vkBindImageMemory2KHR(Pool* pool, VkDevice device, uint32_t bindInfoCount,
                                      const VkBindImageMemoryInfo* pBindInfos);
    void on_vkGetImageMemoryRequirements(Pool* pool, VkDevice device, VkImage image,
                                         VkMemoryRequirements* pMemoryRequirements);
    void on_vkGetImageMemoryRequirements2(Pool* pool, VkDevice device,
                                          const VkImageMemoryRequirementsInfo2* pInfo,
                                          VkMemoryRequirements2* pMemoryRequirements);
    void on_vkGetImageMemoryRequirements2KHR(Pool* pool, VkDevice device,
                                             const VkImageMemoryRequirementsInfo2* pInfo,
                                             VkMemoryRequirements2* pMemoryRequirements);
    // Both zero the requirements first; they stay zero when the create fails.
    VkResult on_vkCreateImageWithRequirementsBRONTEL(Pool* pool, VkDevice device,
                                                     const VkImageCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator,
                                                     VkImage* pImage,
                                                     VkMemoryRequirements* pMemoryRequirements);
    VkResult on_vkCreateBufferWithRequirementsBRONTEL(Pool* pool, VkDevice device,
                                                      const VkBufferCreateInfo* pCreateInfo,
                                                      const VkAllocationCallbacks* pAllocator,
                                                      VkBuffer* pBuffer,
                                                      VkMemoryRequirements* pMemoryRequirements);
    // Where the first texel of a linear image lies and to what its row pitch is aligned, from
    // caches every device shares: per format (over widths 64 to 256 at height 64; 0 and
    // 0xFFFFFFFF for a format the host cannot make linear images of), and per extent, format
    // and usage (a 2D extent within the device's limits, depth 1). The outputs may be null.
    void on_vkGetLinearImageLayoutBRONTEL(Pool* pool, VkDevice device, VkFormat format,
                                          VkDeviceSize* pOffset,
                                          VkDeviceSize* pRowPitchAlignment);
    void on_vkGetLinearImageLayout2BRONTEL(Pool* pool, VkDevice device,
                                           const VkImageCreateInfo* pCreateInfo,
                                           VkDeviceSize* pOffset,
                                           VkDeviceSize* pRowPitchAlignment);
    // Y'CbCr conversion infos never reach the host in view or sampler chains.
    VkResult on_vkCreateImageView(Pool* pool, VkDevice device,
                                  const VkImageViewCreateInfo* pCreateInfo,
                                  const VkAllocationCallbacks* pAllocator, VkImageView* pView);
    void on_vkDestroyImageView(Pool* pool, VkDevice device, VkImageView imageView,
                               const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateSampler(Pool* pool, VkDevice device, const VkSamplerCreateInfo* pCreateInfo,
                                const VkAllocationCallbacks* pAllocator, VkSampler* pSampler);
    void on_vkDestroySampler(Pool* pool, VkDevice device, VkSampler sampler,
                             const VkAllocationCallbacks* pAllocator);
    // While the emulation handles Y'CbCr itself, conversions are boxes of 0xFFFF0000 with no
    // host object.
    VkResult on_vkCreateSamplerYcbcrConversion(
        Pool* pool, VkDevice device, const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
        const VkAllocationCallbacks* pAllocator, VkSamplerYcbcrConversion* pYcbcrConversion);
    VkResult on_vkCreateSamplerYcbcrConversionKHR(
        Pool* pool, VkDevice device, const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
        const VkAllocationCallbacks* pAllocator, VkSamplerYcbcrConversion* pYcbcrConversion);
    void on_vkDestroySamplerYcbcrConversion(Pool* pool, VkDevice device,
                                            VkSamplerYcbcrConversion ycbcrConversion,
                                            const VkAllocationCallbacks* pAllocator);
    void on_vkDestroySamplerYcbcrConversionKHR(Pool* pool, VkDevice device,
                                               VkSamplerYcbcrConversion ycbcrConversion,
                                               const VkAllocationCallbacks* pAllocator);
    // What the host can export of an opaque-fd or sync-fd semaphore; nothing for other types.
    void on_vkGetPhysicalDeviceExternalSemaphoreProperties(
        Pool* pool, VkPhysicalDevice physicalDevice,
        const VkPhysicalDeviceExternalSemaphoreInfo* pExternalSemaphoreInfo,
        VkExternalSemaphoreProperties* pExternalSemaphoreProperties);
    void on_vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(
        Pool* pool, VkPhysicalDevice physicalDevice,
        const VkPhysicalDeviceExternalSemaphoreInfo* pExternalSemaphoreInfo,
        VkExternalSemaphoreProperties* pExternalSemaphoreProperties);
    // ---- Command pools and command buffers, queue work, host sync and deferred command streams
    // (VkDecoderGlobalStateCommands.cpp, VkDecoderGlobalStateSubmit.cpp). A command buffer
    // whose recording had a command refused answers an error at its end, and a submission
    // naming it is refused. A pool's destroy deletes the boxed handles of its command buffers.
    VkResult on_vkCreateCommandPool(Pool* pool, VkDevice device,
                                    const VkCommandPoolCreateInfo* pCreateInfo,
                                    const VkAllocationCallbacks* pAllocator,
                                    VkCommandPool* pCommandPool);
    void on_vkDestroyCommandPool(Pool* pool, VkDevice device, VkCommandPool commandPool,
                                 const VkAllocationCallbacks* pAllocator);
    VkResult on_vkResetCommandPool(Pool* pool, VkDevice device, VkCommandPool commandPool,
                                   VkCommandPoolResetFlags flags);
    VkResult on_vkAllocateCommandBuffers(Pool* pool, VkDevice device,
                                         const VkCommandBufferAllocateInfo* pAllocateInfo,
                                         VkCommandBuffer* pCommandBuffers);
    void on_vkFreeCommandBuffers(Pool* pool, VkDevice device, VkCommandPool commandPool,
                                 uint32_t commandBufferCount, const VkCommandBuffer* pCommandBuffers);
    VkResult on_vkBeginCommandBuffer(Pool* pool, VkCommandBuffer commandBuffer,
                                     const VkCommandBufferBeginInfo* pBeginInfo,
                                     cindra::ApiStreamLogger& streamLogger);
    void on_vkBeginCommandBufferAsyncBRONTEL(Pool* pool, VkCommandBuffer commandBuffer,
                                             const VkCommandBufferBeginInfo* pBeginInfo,
                                             cindra::ApiStreamLogger& streamLogger);
    VkResult on_vkEndCommandBuffer(Pool* pool, VkCommandBuffer commandBuffer,
                                   cindra::ApiStreamLogger& streamLogger);
    void on_vkEndCommandBufferAsyncBRONTEL(Pool* pool, VkCommandBuffer commandBuffer,
                                           cindra::ApiStreamLogger& streamLogger);
    VkResult on_vkResetCommandBuffer(Pool* pool, VkCommandBuffer commandBuffer,
                                     VkCommandBufferResetFlags flags);
    void on_vkResetCommandBufferAsyncBRONTEL(Pool* pool, VkCommandBuffer commandBuffer,
                                             VkCommandBufferResetFlags flags);
    void on_vkCmdExecuteCommands(Pool* pool, VkCommandBuffer commandBuffer,
                                 uint32_t commandBufferCount, const VkCommandBuffer* pCommandBuffers);
    void on_vkCmdCopyQueryPoolResults(Pool* pool, VkCommandBuffer commandBuffer,
                                      VkQueryPool queryPool, uint32_t firstQuery,
                                      uint32_t queryCount, VkBuffer dstBuffer,
                                      VkDeviceSize dstOffset, VkDeviceSize stride,
                                      VkQueryResultFlags flags);
    VkResult on_vkQueueSubmit(Pool* pool, VkQueue queue, uint32_t submitCount,
                              const VkSubmitInfo* pSubmits, VkFence fence);
    void on_vkQueueSubmitAsyncBRONTEL(Pool* pool, VkQueue queue, uint32_t submitCount,
                                      const VkSubmitInfo* pSubmits, VkFence fence);
    VkResult on_vkQueueWaitIdle(Pool* pool, VkQueue queue);
    void on_vkQueueWaitIdleAsyncBRONTEL(Pool* pool, VkQueue queue);
    VkResult on_vkQueueBindSparse(Pool* pool, VkQueue queue, uint32_t bindInfoCount,
                                  const VkBindSparseInfo* pBindInfo, VkFence fence);
    void on_vkQueueBindSparseAsyncBRONTEL(Pool* pool, VkQueue queue, uint32_t bindInfoCount,
                                          const VkBindSparseInfo* pBindInfo, VkFence fence);
    VkResult on_vkQueuePresentKHR(Pool* pool, VkQueue queue, const VkPresentInfoKHR* pPresentInfo);
    void on_vkCommandBufferHostSyncBRONTEL(Pool* pool, VkCommandBuffer commandBuffer,
                                           uint32_t needHostSync, uint32_t sequenceNumber);
    void on_vkQueueHostSyncBRONTEL(Pool* pool, VkQueue queue, uint32_t needHostSync,
                                   uint32_t sequenceNumber);
    void on_vkQueueFlushCommandsBRONTEL(Pool* pool, VkQueue queue, VkCommandBuffer commandBuffer,
                                        VkDeviceSize dataSize, const void* pData,
                                        const VkDecoderContext& context);
    // The stream sits in the device memory at dataOffset: a u32 status word (1 once the guest
    // wrote the block), 4 bytes, then dataSize bytes of commands. The block is refused unless it
    // lies inside the memory and the word reads 1 within about 10 ms; the commands are copied
    // out before they are decoded, and the word is cleared after.
    void on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(Pool* pool, VkQueue queue,
                                                     VkCommandBuffer commandBuffer,
                                                     VkDeviceMemory deviceMemory,
                                                     VkDeviceSize dataOffset,
                                                     VkDeviceSize dataSize,
                                                     const VkDecoderContext& context);

    // ---- Descriptor set layouts, pools and sets, buffer views, update templates and batched
    // descriptor updates (VkDecoderGlobalStateDescriptors.cpp, ...Templates.cpp). Writes,
    // copies, sized updates and commits are checked whole before the host sees them: sets,
    // views, samplers, buffers and buffer views live on the command's device, bindings and
    // array ranges within the set's layout, types matching. A failing command is refused.
    VkResult on_vkCreateBufferView(Pool* pool, VkDevice device,
                                   const VkBufferViewCreateInfo* pCreateInfo,
                                   const VkAllocationCallbacks* pAllocator, VkBufferView* pView);
    void on_vkDestroyBufferView(Pool* pool, VkDevice device, VkBufferView bufferView,
                                const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateDescriptorSetLayout(Pool* pool, VkDevice device,
                                            const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks* pAllocator,
                                            VkDescriptorSetLayout* pSetLayout);
    void on_vkDestroyDescriptorSetLayout(Pool* pool, VkDevice device,
                                         VkDescriptorSetLayout descriptorSetLayout,
                                         const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateDescriptorPool(Pool* pool, VkDevice device,
                                       const VkDescriptorPoolCreateInfo* pCreateInfo,
                                       const VkAllocationCallbacks* pAllocator,
                                       VkDescriptorPool* pDescriptorPool);
    void on_vkDestroyDescriptorPool(Pool* pool, VkDevice device, VkDescriptorPool descriptorPool,
                                    const VkAllocationCallbacks* pAllocator);
    VkResult on_vkResetDescriptorPool(Pool* pool, VkDevice device, VkDescriptorPool descriptorPool,
                                      VkDescriptorPoolResetFlags flags);
    VkResult on_vkAllocateDescriptorSets(Pool* pool, VkDevice device,
                                         const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                         VkDescriptorSet* pDescriptorSets);
    VkResult on_vkFreeDescriptorSets(Pool* pool, VkDevice device, VkDescriptorPool descriptorPool,
                                     uint32_t descriptorSetCount,
                                     const VkDescriptorSet* pDescriptorSets);
    void on_vkUpdateDescriptorSets(Pool* pool, VkDevice device, uint32_t descriptorWriteCount,
                                   const VkWriteDescriptorSet* pDescriptorWrites,
                                   uint32_t descriptorCopyCount,
                                   const VkCopyDescriptorSet* pDescriptorCopies);
    VkResult on_vkCreateDescriptorUpdateTemplate(
        Pool* pool, VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
        const VkAllocationCallbacks* pAllocator,
        VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate);
    VkResult on_vkCreateDescriptorUpdateTemplateKHR(
        Pool* pool, VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
        const VkAllocationCallbacks* pAllocator,
        VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate);
    void on_vkDestroyDescriptorUpdateTemplate(Pool* pool, VkDevice device,
                                              VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                              const VkAllocationCallbacks* pAllocator);
    void on_vkDestroyDescriptorUpdateTemplateKHR(
        Pool* pool, VkDevice device, VkDescriptorUpdateTemplate descriptorUpdateTemplate,
        const VkAllocationCallbacks* pAllocator);
    void on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
        Pool* pool, VkDevice device, VkDescriptorSet descriptorSet,
        VkDescriptorUpdateTemplate descriptorUpdateTemplate, uint32_t imageInfoCount,
        uint32_t bufferInfoCount, uint32_t bufferViewCount,
        const uint32_t* pImageInfoEntryIndices, const uint32_t* pBufferInfoEntryIndices,
        const uint32_t* pBufferViewEntryIndices, const VkDescriptorImageInfo* pImageInfos,
        const VkDescriptorBufferInfo* pBufferInfos, const VkBufferView* pBufferViews);
    // Writes at most the guest's count of ids when an array is given; *pPoolIdCount is then the
    // number written, otherwise the pool's number of ids.
    void on_vkCollectDescriptorPoolIdsBRONTEL(Pool* pool, VkDevice device,
                                              VkDescriptorPool descriptorPool,
                                              uint32_t* pPoolIdCount, uint64_t* pPoolIds);
    // Has no reply: a commit that fails a check is dropped whole, with a line and a count in
    // droppedDescriptorCommits().
    void on_vkQueueCommitDescriptorSetUpdatesBRONTEL(
        Pool* pool, VkQueue queue, uint32_t descriptorPoolCount,
        const VkDescriptorPool* pDescriptorPools, uint32_t descriptorSetCount,
        const VkDescriptorSetLayout* pSetLayouts, const uint64_t* pDescriptorSetPoolIds,
        const uint32_t* pDescriptorSetWhichPool, const uint32_t* pDescriptorSetPendingAllocation,
        const uint32_t* pDescriptorWriteStartingIndices, uint32_t pendingDescriptorWriteCount,
        const VkWriteDescriptorSet* pPendingDescriptorWrites);
    static uint64_t droppedDescriptorCommits();
    // The most pool ids one pool makes; a pool asking for more is refused.
    static constexpr uint32_t kMaxDescriptorPoolIds = 65536;
    // ---- Shader modules, pipeline caches, graphics pipelines, render passes and framebuffers
    // (VkDecoderGlobalStatePipelines.cpp). The objects a create names (modules, cache, render
    // pass, attachments) must be live on the device; a graphics pipeline missing a state its
    // drawing reads, or a render pass whose references leave its attachments or subpasses, is
    // refused. Whatever pipelines the host made are boxed, whatever the result. A render pass's
    // presentation layouts reach the host as shader-read layouts.
    VkResult on_vkCreateShaderModule(Pool* pool, VkDevice device,
                                     const VkShaderModuleCreateInfo* pCreateInfo,
                                     const VkAllocationCallbacks* pAllocator,
                                     VkShaderModule* pShaderModule);
    void on_vkDestroyShaderModule(Pool* pool, VkDevice device, VkShaderModule shaderModule,
                                  const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreatePipelineCache(Pool* pool, VkDevice device,
                                      const VkPipelineCacheCreateInfo* pCreateInfo,
                                      const VkAllocationCallbacks* pAllocator,
                                      VkPipelineCache* pPipelineCache);
    void on_vkDestroyPipelineCache(Pool* pool, VkDevice device, VkPipelineCache pipelineCache,
                                   const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateGraphicsPipelines(Pool* pool, VkDevice device,
                                          VkPipelineCache pipelineCache, uint32_t createInfoCount,
                                          const VkGraphicsPipelineCreateInfo* pCreateInfos,
                                          const VkAllocationCallbacks* pAllocator,
                                          VkPipeline* pPipelines);
    void on_vkDestroyPipeline(Pool* pool, VkDevice device, VkPipeline pipeline,
                              const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateRenderPass(Pool* pool, VkDevice device,
                                   const VkRenderPassCreateInfo* pCreateInfo,
                                   const VkAllocationCallbacks* pAllocator,
                                   VkRenderPass* pRenderPass);
    // Both forms reach the host's core entry point.
    VkResult on_vkCreateRenderPass2(Pool* pool, VkDevice device,
                                    const VkRenderPassCreateInfo2* pCreateInfo,
                                    const VkAllocationCallbacks* pAllocator,
                                    VkRenderPass* pRenderPass);
    VkResult on_vkCreateRenderPass2KHR(Pool* pool, VkDevice device,
                                       const VkRenderPassCreateInfo2* pCreateInfo,
                                       const VkAllocationCallbacks* pAllocator,
                                       VkRenderPass* pRenderPass);
    void on_vkDestroyRenderPass(Pool* pool, VkDevice device, VkRenderPass renderPass,
                                const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateFramebuffer(Pool* pool, VkDevice device,
                                    const VkFramebufferCreateInfo* pCreateInfo,
                                    const VkAllocationCallbacks* pAllocator,
                                    VkFramebuffer* pFramebuffer);
    void on_vkDestroyFramebuffer(Pool* pool, VkDevice device, VkFramebuffer framebuffer,
                                 const VkAllocationCallbacks* pAllocator);
    // A compute bind is kept in the command buffer's record.
    void on_vkCmdBindPipeline(Pool* pool, VkCommandBuffer commandBuffer,
                              VkPipelineBindPoint pipelineBindPoint, VkPipeline pipeline);
    // Compute binds are kept in the record; sets of another device refuse the whole bind.
    void on_vkCmdBindDescriptorSets(Pool* pool, VkCommandBuffer commandBuffer,
                                    VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
                                    uint32_t firstSet, uint32_t descriptorSetCount,
                                    const VkDescriptorSet* pDescriptorSets,
                                    uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets);

    // ---- Copies and barriers of images, emulated compressed ones included
    // (VkDecoderGlobalStateEmulatedImages.cpp). Copies of an emulated image go to its mip images
    // block for block, one command per region; a barrier into a readable layout decodes it. A
    // buffer or image of no record of the command buffer's device, or a region naming a level
    // or layer the image lacks, refuses the command (nothing recorded, its end answers an
    // error).
    void on_vkCmdCopyBufferToImage(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                   VkImage dstImage, VkImageLayout dstImageLayout,
                                   uint32_t regionCount, const VkBufferImageCopy* pRegions,
                                   const VkDecoderContext& context);
    void on_vkCmdCopyImage(Pool* pool, VkCommandBuffer commandBuffer, VkImage srcImage,
                           VkImageLayout srcImageLayout, VkImage dstImage,
                           VkImageLayout dstImageLayout, uint32_t regionCount,
                           const VkImageCopy* pRegions);
    void on_vkCmdCopyImageToBuffer(Pool* pool, VkCommandBuffer commandBuffer, VkImage srcImage,
                                   VkImageLayout srcImageLayout, VkBuffer dstBuffer,
                                   uint32_t regionCount, const VkBufferImageCopy* pRegions);
    void on_vkCmdPipelineBarrier(Pool* pool, VkCommandBuffer commandBuffer,
                                 VkPipelineStageFlags srcStageMask,
                                 VkPipelineStageFlags dstStageMask,
                                 VkDependencyFlags dependencyFlags, uint32_t memoryBarrierCount,
                                 const VkMemoryBarrier* pMemoryBarriers,
                                 uint32_t bufferMemoryBarrierCount,
                                 const VkBufferMemoryBarrier* pBufferMemoryBarriers,
                                 uint32_t imageMemoryBarrierCount,
                                 const VkImageMemoryBarrier* pImageMemoryBarriers);

    // ---- Recording commands the driver does not bound, queue work that needs the queue's lock
    // (VkDecoderGlobalStateRecording.cpp). A transfer, clear, blit, resolve or indirect read
    // outside the buffers and images the decoder state tracks for the command buffer's device is
    // refused: nothing is recorded and the recording ends in an error. The version-2 copies and
    // barriers are refused on images whose compressed format the device emulates.
    // Marks the boxed command buffer's recording refused; nothing for an unknown value.
    void markRecordingRefused(VkCommandBuffer commandBuffer);
    void on_vkCmdCopyBuffer(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                            VkBuffer dstBuffer, uint32_t regionCount, const VkBufferCopy* pRegions);
    void on_vkCmdUpdateBuffer(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                              VkDeviceSize dstOffset, VkDeviceSize dataSize, const void* pData);
    void on_vkCmdFillBuffer(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                            VkDeviceSize dstOffset, VkDeviceSize size, uint32_t data);
    void on_vkCmdDrawIndirect(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
                              VkDeviceSize offset, uint32_t drawCount, uint32_t stride);
    void on_vkCmdDrawIndexedIndirect(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
                                     VkDeviceSize offset, uint32_t drawCount, uint32_t stride);
    void on_vkCmdDispatchIndirect(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
                                  VkDeviceSize offset);
    // The draws read at most maxDrawCount records and one count: both within their buffers.
    void on_vkCmdDrawIndirectCountKHR(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdDrawIndexedIndirectCountKHR(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdDrawIndirectCountAMD(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdDrawIndexedIndirectCountAMD(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdDrawIndirectCount(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdDrawIndexedIndirectCount(Pool* pool, VkCommandBuffer commandBuffer, VkBuffer buffer,
              VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
              uint32_t maxDrawCount, uint32_t stride);
    void on_vkCmdClearColorImage(Pool* pool, VkCommandBuffer commandBuffer, VkImage image,
                                 VkImageLayout imageLayout, const VkClearColorValue* pColor,
                                 uint32_t rangeCount, const VkImageSubresourceRange* pRanges);
    void on_vkCmdClearDepthStencilImage(Pool* pool, VkCommandBuffer commandBuffer, VkImage image,
                                        VkImageLayout imageLayout,
                                        const VkClearDepthStencilValue* pDepthStencil,
                                        uint32_t rangeCount,
                                        const VkImageSubresourceRange* pRanges);
    void on_vkCmdBlitImage(Pool* pool, VkCommandBuffer commandBuffer, VkImage srcImage,
                           VkImageLayout srcImageLayout, VkImage dstImage,
                           VkImageLayout dstImageLayout, uint32_t regionCount,
                           const VkImageBlit* pRegions, VkFilter filter);
    void on_vkCmdResolveImage(Pool* pool, VkCommandBuffer commandBuffer, VkImage srcImage,
                              VkImageLayout srcImageLayout, VkImage dstImage,
                              VkImageLayout dstImageLayout, uint32_t regionCount,
                              const VkImageResolve* pRegions);
    void on_vkCmdCopyImage2KHR(Pool* pool, VkCommandBuffer commandBuffer,
                               const VkCopyImageInfo2KHR* pCopyImageInfo);
    void on_vkCmdCopyBufferToImage2KHR(Pool* pool, VkCommandBuffer commandBuffer,
                                       const VkCopyBufferToImageInfo2KHR* pCopyBufferToImageInfo);
    void on_vkCmdCopyImageToBuffer2KHR(Pool* pool, VkCommandBuffer commandBuffer,
                                       const VkCopyImageToBufferInfo2KHR* pCopyImageToBufferInfo);
    void on_vkCmdPipelineBarrier2KHR(Pool* pool, VkCommandBuffer commandBuffer,
                                     const VkDependencyInfoKHR* pDependencyInfo);
    // The driver keeps the marker as an opaque value made from the guest's byte, never an
    // address (null stays null).
    void on_vkCmdSetCheckpointNV(Pool* pool, VkCommandBuffer commandBuffer,
                                 const void* pCheckpointMarker);
    // Queues are externally synchronised: these hold the queue's lock around the host call (every
    // queue of the device to idle it); the submission keeps vkQueueSubmit's checks and fence step.
    VkResult on_vkQueueSubmit2KHR(Pool* pool, VkQueue queue, uint32_t submitCount,
                                  const VkSubmitInfo2KHR* pSubmits, VkFence fence);
    VkResult on_vkDeviceWaitIdle(Pool* pool, VkDevice device);

    // ---- Device loss and out-of-memory results (VkDeviceLost.cpp).
    // After a decoded command's host call answered VK_ERROR_DEVICE_LOST: runs the device-lost
    // report, and ends the process once a device is confirmed lost; otherwise logs and returns.
    void on_DeviceLost();
    // Records one out-of-memory metric event through the context's logger for
    // VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY and VK_ERROR_OUT_OF_POOL_MEMORY.
    void checkOutOfMemoryResult(VkResult result, uint32_t opcode, const VkDecoderContext& context,
                                std::optional<uint64_t> allocationSize = std::nullopt);

    // How many commands the handlers refused since the process started.
    static uint64_t refusedCommands();

    // ---- Device memory (VkDecoderGlobalStateMemory.cpp). Memory handles arrive as the host's;
    // one without a record, or of another device, is refused as above. Memory type index 32 is
    // plain host memory the driver never sees (zero-filled, at most kMaxHostBlockBytes): maps
    // give its address and every command that would hand it to the driver refuses it.
    static constexpr uint32_t kHostBlockMemoryTypeIndex = 32;
    static constexpr uint64_t kMaxHostBlockBytes = 64ull << 20;
    // A guest export structure, fd or host-pointer import, or two imports in one chain answer
    // VK_ERROR_INVALID_EXTERNAL_HANDLE; a colour buffer or buffer that cannot be set up or has
    // no exported memory VK_ERROR_OUT_OF_DEVICE_MEMORY. Host-visible memory is mapped by the
    // host for the record's life (or backed by a shared-memory block with SystemBlob).
    VkResult on_vkAllocateMemory(Pool* pool, VkDevice device,
                                 const VkMemoryAllocateInfo* pAllocateInfo,
                                 const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory,
                                 const VkDecoderContext& context);
    // Undoes the memory's guest mapping and host memory registration first.
    void on_vkFreeMemory(Pool* pool, VkDevice device, VkDeviceMemory memory,
                         const VkAllocationCallbacks* pAllocator);
    VkResult on_vkFreeMemorySyncBRONTEL(Pool* pool, VkDevice device, VkDeviceMemory memory,
                                        const VkAllocationCallbacks* pAllocator);
    // The host pointer at `offset`, for the decoder's own copies; a range outside the memory is
    // refused, memory without a host pointer answers VK_ERROR_MEMORY_MAP_FAILED.
    VkResult on_vkMapMemory(Pool* pool, VkDevice device, VkDeviceMemory memory,
                            VkDeviceSize offset, VkDeviceSize size, VkMemoryMapFlags flags,
                            void** ppData);
    // Nothing: host mappings stay for the record's life.
    void on_vkUnmapMemory(Pool* pool, VkDevice device, VkDeviceMemory memory);
    // Maps the memory's host pages at the page-aligned guest physical address in *pAddress
    // (GLDirectMem on; a range overlapping another memory's is refused; one at the same
    // address is replaced). *pAddress then holds the contents' offset in their first page.
    VkResult on_vkMapMemoryIntoAddressSpaceBRONTEL(Pool* pool, VkDevice device,
                                                   VkDeviceMemory memory, uint64_t* pAddress);
    // The id under which the blob side finds the memory: its shared-memory descriptor
    // (SystemBlob), its host range (ExternalBlob off: the pages holding the contents; *pAddress
    // their offset in the first page, *pSize the pages' length) or its exported fd.
    VkResult on_vkGetMemoryHostAddressInfoBRONTEL(Pool* pool, VkDevice device,
                                                  VkDeviceMemory memory, uint64_t* pAddress,
                                                  uint64_t* pSize, uint64_t* pHostmemId);
    // Sets up the colour buffer's Vulkan side: VK_SUCCESS, else VK_ERROR_OUT_OF_DEVICE_MEMORY.
    VkResult on_vkRegisterImageColorBufferBRONTEL(Pool* pool, VkDevice device, VkImage image,
                                                  uint32_t colorBuffer);
    VkResult on_vkRegisterBufferColorBufferBRONTEL(Pool* pool, VkDevice device, VkBuffer buffer,
                                                   uint32_t colorBuffer);

    // The decoder's queries on host memory handles: the host address of the contents (null
    // without a record or host address) and the record's size (0 without one).
    void* getMappedHostPointer(VkDeviceMemory memory);
    // A host mapping that the decoder copies to or from out of the lock, and the host call that
    // goes with it: its address (null when not mapped) and size, with a hold that keeps the
    // memory allocated and mapped, its device and the device's table, past a free or a device
    // destroy meanwhile, until it goes. Null, and nothing set, without a record.
    std::shared_ptr<void> holdMappedMemory(VkDeviceMemory memory, uint8_t** hostAddress,
                                           VkDeviceSize* size);
    VkDeviceSize getDeviceMemorySize(VkDeviceMemory memory);
    // GLDirectMem or VirtioGpuNext: mapped-memory flushes and invalidations carry no data.
    bool usingDirectMapping() const;
    // Whether a device address of the host device is a host address (a CPU device, or a device
    // the state does not know): the decoder answers no device or capture address there.
    bool deviceAddressesAreHostAddresses(VkDevice device);

    // What renderControl advertises of the host's Vulkan (VkDecoderGlobalStateHostFeatures.cpp):
    // all zero without the emulation, the device fields zero while it is not live.
    struct HostFeatureSupport {
        bool supportsVulkan = false;
        bool supportsVulkan1_1 = false;
        bool supportsExternalMemory = false;
        bool useDeferredCommands = false;
        bool createResourceWithRequirements = false;
        uint32_t apiVersion = 0;
        uint32_t driverVersion = 0;
        uint32_t deviceID = 0;
        uint32_t vendorID = 0;
    };
    HostFeatureSupport getHostFeatureSupport();

    // ---- Semaphores and fences (VkDecoderGlobalStateSync.cpp). Semaphore and fence handles
    // arrive as the host's. An exported semaphore's fd stays on the host: the guest gets an id
    // (1 .. 0xFFFFFFFE, then 1 again) that an import names. Fences created for export as sync
    // files are recycled through the device's pool, never reset or destroyed under a wait.
    VkResult on_vkCreateSemaphore(Pool* pool, VkDevice device,
                                  const VkSemaphoreCreateInfo* pCreateInfo,
                                  const VkAllocationCallbacks* pAllocator,
                                  VkSemaphore* pSemaphore);
    VkResult on_vkGetSemaphoreFdKHR(Pool* pool, VkDevice device,
                                    const VkSemaphoreGetFdInfoKHR* pGetFdInfo, int* pFd);
    VkResult on_vkImportSemaphoreFdKHR(Pool* pool, VkDevice device,
                                       const VkImportSemaphoreFdInfoKHR* pImportSemaphoreFdInfo);
    void on_vkDestroySemaphore(Pool* pool, VkDevice device, VkSemaphore semaphore,
                               const VkAllocationCallbacks* pAllocator);
    VkResult on_vkCreateFence(Pool* pool, VkDevice device, const VkFenceCreateInfo* pCreateInfo,
                              const VkAllocationCallbacks* pAllocator, VkFence* pFence);
    VkResult on_vkResetFences(Pool* pool, VkDevice device, uint32_t fenceCount,
                              const VkFence* pFences);
    void on_vkDestroyFence(Pool* pool, VkDevice device, VkFence fence,
                           const VkAllocationCallbacks* pAllocator);
    // The host status of the guest fence (its boxed handle); VK_SUCCESS for one the decoder does
    // not know.
    VkResult getFenceStatus(uint64_t boxedFence);
    // What a host call the decoder makes out of the lock on fences or semaphores holds while it
    // runs (host handles): a share of their device (its table and host device stay), the fences
    // counted as in a host call (a destroy waits for the call, at most one slice of a wait), the
    // semaphores' host objects past a destroy meanwhile. `device` is the device the call names:
    // what it holds must all be of that device. Null, nothing held, when one of them has no
    // record, is of another device, or their device is going.
    std::shared_ptr<void> holdFences(VkDevice device, uint32_t fenceCount, const VkFence* pFences);
    std::shared_ptr<void> holdFence(VkDevice device, VkFence fence);
    std::shared_ptr<void> holdSemaphore(VkDevice device, VkSemaphore semaphore);
    std::shared_ptr<void> holdSemaphoreWait(VkDevice device, const VkSemaphoreWaitInfo* pWaitInfo);
    std::shared_ptr<void> holdSemaphoreSignal(VkDevice device,
                                              const VkSemaphoreSignalInfo* pSignalInfo);
    // A host semaphore that a window-system acquire the decoder ran signals: the guest's next
    // wait on it takes that signal.
    void onSemaphoreSignaled(VkSemaphore semaphore);
    // ---- Query pools (VkDecoderGlobalStateQueries.cpp). A pool's query count, type and
    // statistics are kept with its host handle, so that the commands naming a range of its
    // queries can be held to it.
    VkResult on_vkCreateQueryPool(Pool* pool, VkDevice device,
                                  const VkQueryPoolCreateInfo* pCreateInfo,
                                  const VkAllocationCallbacks* pAllocator, VkQueryPool* pQueryPool);
    void on_vkDestroyQueryPool(Pool* pool, VkDevice device, VkQueryPool queryPool,
                               const VkAllocationCallbacks* pAllocator);
    // True when [firstQuery, firstQuery + queryCount) lies within the host pool's queries.
    bool queryRangeFits(VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount);
    // The range fits, and dataSize holds (queryCount - 1) x stride + one query's results as
    // `flags` lay them out, with a stride that is a multiple of the result size.
    bool queryResultsFit(VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount,
                         size_t dataSize, VkDeviceSize stride, VkQueryResultFlags flags);
    // ---- Children destroyed with their parent (VkDecoderGlobalStateWsi.cpp). What the driver
    // made for the guest is kept by host handle under its parent, which destroys what the guest
    // left of it: surfaces, display modes, debug-report callbacks and debug-utils messengers
    // with their instance; swapchains, events, validation caches, acceleration structures,
    // indirect-commands layouts and event fences with their device (an event fence gets a
    // fence record, which vkDestroyFence takes). Called by the decoder with host handles once a
    // create succeeded, and once a destroy ran.
    template <class Handle>
    static void keepChildren(VkInstance instance, const Handle* handles, uint64_t count);
    template <class Handle>
    static void keepChildren(VkDevice device, const Handle* handles, uint64_t count);
    static void keepChildren(VkPhysicalDevice physicalDevice, const VkDisplayModeKHR* modes,
                             uint64_t count);
    static void keepChildren(VkDevice device, const VkFence* fences, uint64_t count);
    template <class Handle>
    static void forgetChild(Handle handle);
    // ---- Native buffers: swapchain images backed by colour buffers
    // (VkDecoderGlobalStateNativeBuffers.cpp). Acquire and release take only an image prepared
    // as a native buffer, semaphores and fences with records of the same device, and a
    // semaphore array whenever the count is not 0; the native fence fd written is -1.
    VkResult on_vkAcquireImageTAVORO(Pool* pool, VkDevice device, VkImage image,
                                     int nativeFenceFd, VkSemaphore semaphore, VkFence fence,
                                     cindra::ApiStreamLogger* apiLogger);
    VkResult on_vkQueueSignalReleaseImageTAVORO(Pool* pool, VkQueue queue,
                                                uint32_t waitSemaphoreCount,
                                                const VkSemaphore* pWaitSemaphores, VkImage image,
                                                int* pNativeFenceFd,
                                                cindra::ApiStreamLogger* apiLogger);
    void on_vkQueueSignalReleaseImageTAVOROAsyncBRONTEL(Pool* pool, VkQueue queue,
                                                        uint32_t waitSemaphoreCount,
                                                        const VkSemaphore* pWaitSemaphores,
                                                        VkImage image,
                                                        cindra::ApiStreamLogger* apiLogger);
    // 0x333 whatever is asked.
    VkResult on_vkGetSwapchainPalloxUsageTAVORO(Pool* pool, VkDevice device, VkFormat format,
                                                VkImageUsageFlags imageUsage, int* pPalloxUsage);
    // Consumer 0x106, producer 0x266.
    VkResult on_vkGetSwapchainPalloxUsage2TAVORO(Pool* pool, VkDevice device, VkFormat format,
                                                 VkImageUsageFlags imageUsage,
                                                 uint32_t swapchainImageUsage,
                                                 uint64_t* pConsumerUsage,
                                                 uint64_t* pProducerUsage);

private:
    VkDecoderGlobalState() = default;
};

// ---- Native buffers: registerQsriCallback answers through the decoder state's function once
// the state prepared its first native-buffer image (no image can take a callback before).
using QsriRegistrationFunction = int (*)(uint64_t boxedImage, std::function<void()>* callback);
void setQsriRegistrationFunction(QsriRegistrationFunction function);

namespace zandle_vk {
using ::VkDecoderGlobalState;
}  // namespace zandle_vk

// ---- The global Vulkan emulation, as frame buffer initialisation and tear-down meet it.

namespace cindra {
class GfxApiLogger;
template <class Clock>
class HealthMonitor;
}  // namespace cindra
namespace tavoro::base {
class MetricsLogger;
}  // namespace tavoro::base
namespace nimbrel {
class Compositor;
}  // namespace nimbrel

// The record (VkEmulation) and the features (VkEmulationFeatures) are in VkEmulation.h.

// The Vulkan display of one display surface (DisplayVk) is in DisplayVk.h; tests derive
// recording doubles from it.

// The process-wide loader-level dispatch (the frame buffer passes false).
zandle_vk::VulkanDispatch* vkDispatch(bool forTesting);
// The process-wide emulation, or none on failure.
VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch* dispatch,
                                     cindra::GfxApiLogger* gfxApiLogger,
                                     tavoro::base::MetricsLogger* metricsLogger);
// The live emulation, or null.
VkEmulation* getGlobalVkEmulation();
void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures> features);
// No effect without an emulation.
void teardownGlobalVkEmulation();
std::unique_ptr<DisplayVk> createDisplayVk(VkEmulation& emulation);
// The table a display of the emulation calls through: the device table, with the instance's
// entries where the device has none (the surface and format queries are instance-level).
std::unique_ptr<zandle_vk::VulkanDispatch> makeDisplayDispatch(const VkEmulation& emulation);
// A display surface over a Vulkan surface of the native window; none without the emulation.
std::unique_ptr<nimbrel::DisplaySurface> createDisplaySurfaceVk(uint64_t nativeWindow,
                                                                uint32_t width, uint32_t height);
// Releases the Vulkan storage of a color buffer; nothing without the emulation or storage.
void teardownVkColorBuffer(uint32_t colorBufferHandle);
// A color buffer's Vulkan image lent for one composition or one display; none without the
// emulation or Vulkan storage.
std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(
    uint32_t colorBufferHandle, bool isCompositionTarget);
std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(
    uint32_t colorBufferHandle);
