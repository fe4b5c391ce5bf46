#pragma once

// The process-wide record of the renderer's Vulkan side: the host instance and device chosen at
// start-up, their function tables, the one queue with its lock, the host's own command buffer and
// staging buffer, which image formats the device can hold, the colour buffers and data buffers
// with Vulkan storage, the memory allocator and its event consumer, the debug markers, and the
// optional compositor and YUV converter.
//
// Lock order: the VkEmulation lock before the frame buffer's lock; the queue lock only inside
// the VkEmulation lock. Functions whose name ends in `Locked` or `_locked` expect the caller to
// hold the VkEmulation lock.

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkDisplayStandIns.h"
#include "stream-servers/vulkan/VkExternalMemory.h"
#include "stream-servers/vulkan/VkGpuSelection.h"
#include "stream-servers/vulkan/VkImageSupport.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "utils/RenderDoc.h"

namespace cindra {
class GfxApiLogger;
template <class Clock>
class HealthMonitor;
}  // namespace cindra
namespace tavoro::base {
class MetricsLogger;
}  // namespace tavoro::base

struct VkEmulation {
    // One entry of the image-support table, and the device memory of a colour buffer, a data
    // buffer or the staging buffer.
    using ImageSupportInfo = ::ImageSupportInfo;
    using ExternalMemoryInfo = ::ExternalMemoryInfo;

    // The Vulkan part of a colour buffer: its image, view and memory, and where the image
    // stands (layout, owning queue family). The default record is what an unknown handle reads.
    struct ColorBufferInfo {
        ExternalMemoryInfo memory;
        uint32_t handle = 0;
        int32_t frameworkFormat = 0;  // 0 GL compatible, 1 to 4 the YUV layouts
        VkImage image = VK_NULL_HANDLE;
        VkImageView imageView = VK_NULL_HANDLE;
        VkImageCreateInfo imageCreateInfo{};  // pNext null
        VkMemoryRequirements memoryRequirements{};
        VkImageLayout currentLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        uint32_t currentQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
        bool exportedToGl = false;  // GL imported this memory: the two share the pixels
        uint32_t vulkanMode = 0;    // 0 default, 1 Vulkan only
        void* metalTexture = nullptr;
    };
    // The Vulkan storage of a data buffer. The default record (of an unknown handle) is all
    // zero with no exported descriptor.
    struct BufferInfo {
        ExternalMemoryInfo memory;
        uint32_t handle = 0;
        uint64_t size = 0;
        VkBufferCreateFlags createFlags = 0;
        VkBufferUsageFlags usageFlags = 0;
        VkSharingMode sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkMemoryRequirements memoryRequirements{};
        bool exportedToGl = false;  // data buffers never share memory with GL
        uint32_t vulkanMode = 0;
        void* metalBuffer = nullptr;  // never set on this host
    };

    // A command buffer that hands colour buffers back to the guest, with its fence and debug
    // marker; entries are reused and stay until teardown.
    struct QueueTransferCommandBuffer {
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::unique_ptr<cindra::DebugMarkerHandle> debugMarker;
    };

    VkEmulation() = default;
    VkEmulation(const VkEmulation&) = delete;
    VkEmulation& operator=(const VkEmulation&) = delete;
    // Releases the members (in reverse order) and the two function tables creation allocated;
    // the Vulkan objects themselves are destroyed by teardownGlobalVkEmulation before.
    ~VkEmulation();

    // True from the end of a successful creation until teardown begins (read without the lock).
    std::atomic<bool> live{false};
    bool useDeferredCommands = false;
    bool createResourceWithRequirements = false;
    std::unique_ptr<MultiInstanceRenderDoc> guestRenderDoc;
    int32_t astcLdrEmulationMode = 0;  // 0 Disabled, 1 Cpu, 2 Gpu
    bool enableEtc2Emulation = false;
    bool enableYcbcrEmulation = false;
    bool guestUsesMorvel = false;
    bool useVulkanNativeSwapchain = false;
    cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor = nullptr;  // not owned

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;

    zandle_vk::VulkanDispatch* loaderDispatch = nullptr;    // process-wide, not owned
    zandle_vk::VulkanDispatch* instanceDispatch = nullptr;  // owned, filled from `instance`
    zandle_vk::VulkanDispatch* deviceDispatch = nullptr;    // owned, filled from `device`

    bool instanceSupportsExternalMemoryCapabilities = false;
    bool instanceSupportsExternalSemaphoreCapabilities = false;
    PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2Func = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 getPhysicalDeviceProperties2Func = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 getPhysicalDeviceFeatures2Func = nullptr;
    // Never set on this host: the Metal texture entry points do not exist here.
    bool instanceSupportsMoltenVK = false;
    PFN_vkVoidFunction setMTLTextureFunc = nullptr;
    PFN_vkVoidFunction getMTLTextureFunc = nullptr;

    VkQueue queue = VK_NULL_HANDLE;  // queue 0 of queueFamilyIndex
    // Guards every submission to `queue`; shared with the display, compositor and YUV converter.
    std::shared_ptr<tavoro::base::Lock> queueLock;
    uint32_t queueFamilyIndex = 0;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence commandBufferFence = VK_NULL_HANDLE;

    std::unique_ptr<zandle_vk::MemoryAllocationEventConsumerVk> memoryAllocationEventConsumer;
    std::unique_ptr<zandle_vk::MemoryAllocatorVk> memoryAllocator;

    std::vector<ImageSupportInfo> imageSupportInfo;  // 170 entries after creation
    cindra::DebugMarkerManager debugMarkerManager;
    zandle_vk::GuestDebugMarkerManager guestDebugMarkerManager;
    // The chosen device; creation adds its memory entry points, the features its GL interop.
    cindra::DeviceSupportInfo deviceInfo;
    uint32_t vulkanInstanceVersion = 0;  // VK_API_VERSION_1_0 or VK_API_VERSION_1_1
    std::vector<VkExtensionProperties> instanceExtensions;

    ExternalMemoryInfo stagingMemory;
    VkBuffer stagingBuffer = VK_NULL_HANDLE;
    uint64_t stagingBufferSize = 0x8000000;  // 128 MiB

    std::unordered_map<uint32_t, ColorBufferInfo> colorBuffers;
    std::unordered_map<uint32_t, BufferInfo> buffers;
    // Guest physical addresses at which a memory descriptor is mapped into the guest.
    std::unordered_set<uint64_t> occupiedGpas;
    std::vector<QueueTransferCommandBuffer> queueTransferCommandBuffers;

    std::unique_ptr<CompositorVk> compositorVk;  // made by initVkEmulationFeatures
    std::unique_ptr<YUVConverterVk> yuvConverter;
    cindra::GfxApiLogger* gfxApiLogger = nullptr;  // not owned
};

// The features the frame buffer decides on, handed over once creation succeeded.
struct VkEmulationFeatures {
    bool glInteropSupported = false;
    bool useDeferredCommands = false;
    bool createResourceWithRequirements = false;
    bool useVulkanComposition = false;
    bool useVulkanNativeSwapchain = false;
    std::unique_ptr<MultiInstanceRenderDoc> guestRenderDoc;
    int32_t astcLdrEmulationMode = 0;  // 0 Disabled, 1 Cpu, 2 Gpu
    bool enableEtc2Emulation = false;
    bool enableYcbcrEmulation = false;
    bool guestUsesMorvel = false;
    cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor = nullptr;  // not owned
};

// ---- The global record.

// The record while it is live, else null. Takes no lock.
VkEmulation* getGlobalVkEmulation();
// The global pointer, live or not: the record under construction while creation runs (the
// abort hook and the memory functions creation calls reach it so). Null without a record.
VkEmulation* getGlobalVkEmulationRecord();
// Sets the global pointer (creation, teardown and the tests' doubles).
void setGlobalVkEmulationRecord(VkEmulation* emulation);
// The VkEmulation lock: exclusive, not recursive.
tavoro::base::Lock& getGlobalVkEmulationLock();

// ---- Creation, features, displays and teardown.

// Brings the Vulkan side up once per process and returns the live record; a second call returns
// the existing record untouched. A failure of the host (loader, instance, device, queue, staging
// memory) logs its line and returns null with nothing left: the renderer goes on without Vulkan.
VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch* loaderDispatch,
                                     cindra::GfxApiLogger* gfxApiLogger,
                                     tavoro::base::MetricsLogger* metricsLogger);
// Copies the features into the live record and, with composition on, makes its compositor.
void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures> features);
// Destroys the record's Vulkan objects and the record; nothing without a live record.
void teardownGlobalVkEmulation();

// What the external-memory functions need of the record: its device, device description,
// allocator and guest mappings.
ExternalMemoryDevice externalMemoryDevice(VkEmulation& emulation);

// ---- Data buffers (their set-up, transfers and tear-down are in VkEmulationSeam.h).

// A copy of the buffer's record, or the default record for an unknown handle. Call it only
// while the record exists.
VkEmulation::BufferInfo getBufferInfo(uint32_t bufferHandle);
// The buffer memory's exported descriptor, still owned by the record; -1 without a live record
// or for an unknown handle.
int getBufferExtMemoryHandle(uint32_t bufferHandle);

// ---- Colour buffer image parameters over the record's table (the format map, the table and
// its probe are in VkImageSupport.h, the external memory in VkExternalMemory.h).

// Whether the device holds images of the colour buffer's format (any tiling, any usage).
bool isColorBufferVulkanCompatible(uint32_t colorBufferHandle);
// The create info of a colour buffer's image, or null when the format is not supported. The
// sharing mode and initial layout are placeholders the caller replaces. Takes the VkEmulation
// lock; without a live record the process ends ("Host Vulkan device lost").
std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo(VkFormat format,
                                                                        uint32_t width,
                                                                        uint32_t height,
                                                                        VkImageTiling tiling);
std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo_locked(
    VkFormat format, uint32_t width, uint32_t height, VkImageTiling tiling);

// The native-Vulkan blocklist, the abort-report path and its hook (requestVkMemoryReportOnAbort)
// and the device-lost report (onVkDeviceLost) are declared in VkHostSettings.h; the handle-type
// transforms in VkExternalMemoryTransforms.h.
