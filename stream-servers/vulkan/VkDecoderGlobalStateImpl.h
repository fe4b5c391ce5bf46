#pragma once

// The decoder state's implementation object, as the boxed-handle registry meets it: the
// registration of every box (with the snapshot load's list of values to reuse), the clearing
// before a load, and the member box functions it holds itself.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <functional>
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "base/BumpPool.h"
#include "base/SharedMemory.h"
#include "stream-servers/vulkan/BoxedHandleLookup.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/ExternalFencePool.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkObjectShares.h"
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"
#include "stream-servers/vulkan/VkGuestRenderingMonitor.h"

namespace zandle_vk {

class VulkanMemReadingStream;
struct TavoroNativeBufferInfo;

// The shared steps of the box functions that create, delete and dispatch (the lookup's are in
// BoxedHandleLookup.h).
// The box's function table; null, the dispatch line and a mark when it does not resolve.
VulkanDispatch* dispatchOfHandle(uint64_t boxed, uint16_t typeTag, const char* function,
                                 const char* typeName);
// A dispatchable box: the table (a new zero-filled one when null) and a new ordering record.
uint64_t newBoxedDispatchable(uint64_t underlying, VulkanDispatch* dispatch, bool ownDispatch,
                              uint16_t typeTag);
uint64_t newBoxedNonDispatchable(uint64_t underlying, uint16_t typeTag);
// Drops the box when `boxed` resolves as a handle of the tag's type; otherwise nothing.
void deleteHandle(uint64_t boxed, uint16_t typeTag);

// The host-visible memory rules of the guest's view of a physical device (the decoder state's
// handlers): true for an NVIDIA device while BRONTEL_FUNHALL_NO_WHPX is set; and the mask row's
// rule, that restriction's removal of device-local host-visible types (marked in `removed`),
// then the kept types moved down in order (heaps unchanged).
bool shouldApplyNvidiaHostVisibleRestriction(uint32_t vendorId);
void maskHostVisibleMemory(std::optional<uint32_t> mask, bool nvidiaRestriction,
                           VkPhysicalDeviceMemoryProperties* props, uint32_t* removed);

// Destroys every instance the guests made, with everything under it (a snapshot load starts
// from no objects).
void destroyEveryInstance();

// This thread's list of the handles being boxed (null: none): the snapshot recorder's watch
// over one command (VkDecoderSnapshot.h).
std::vector<uint64_t>*& boxedHandleSink();

// Where the process clean-up reports the guest handles of what it destroyed (an instance, and
// the children it keeps outside the snapshot's handle tree), so that the snapshot recorder
// forgets them as it forgets what a guest destroys (VkDecoderSnapshot.cpp sets it; null: no
// recorder). Called with no lock held.
using DestroyedHandlesSink = void (*)(const uint64_t* handles, uint32_t count);
std::atomic<DestroyedHandlesSink>& destroyedHandlesSink();

}  // namespace zandle_vk

#define NIMBREL_VK_IMPL_BOX_DISPATCHABLE(T, tag) void delete_##T(T boxed);
#define NIMBREL_VK_IMPL_BOX_NON_DISPATCHABLE(T, tag) T unbox_##T(T boxed);

struct VkDecoderGlobalState::Impl {
    // Registers a box: under the next value of the snapshot load's list while one is left,
    // otherwise under a new value. 0 when the store refuses.
    uint64_t newGlobalHandle(const zandle_vk::BoxedHandleInfo& info, uint16_t typeTag);

    size_t setCreatedHandlesForSnapshotLoad(const uint8_t* buffer, size_t length);
    void clearCreatedHandlesForSnapshotLoad();
    // Before a snapshot load: the list's cursor goes back to its start and the registry forgets
    // every box.
    void clear();

    // The member unbox of non-dispatchable types (the line for 0 as well) and the member delete
    // of dispatchable ones.
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_IMPL_BOX_DISPATCHABLE)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_IMPL_BOX_NON_DISPATCHABLE)

    // ---- The records of the guest's objects, keyed by host handle, under the global lock.
    // The pages of a memory that is a host range, shared by the registry and the blobs over it:
    // memory the guest frees while a share is out is freed by the host (`release`) when the last
    // share goes, and a host block's storage stays until then.
    struct HostRangeOwner {
        HostRangeOwner() = default;
        HostRangeOwner(const HostRangeOwner&) = delete;
        HostRangeOwner& operator=(const HostRangeOwner&) = delete;
        ~HostRangeOwner();
        std::shared_ptr<void> pages;
        std::function<void()> release;
    };
    // A host instance or device the guest destroyed while memory of it is still a blob's: the
    // host destroys it (`destroy`, set when the guest did) when the last such memory is freed.
    // A device's share of its instance goes after the device.
    struct HostInstanceLife {
        ~HostInstanceLife();
        VkInstance instance = VK_NULL_HANDLE;
        PFN_vkDestroyInstance destroy = nullptr;
    };
    struct HostDeviceLife {
        ~HostDeviceLife();
        VkDevice device = VK_NULL_HANDLE;
        PFN_vkDestroyDevice destroy = nullptr;
        // The device record's allocator, under the global lock; null once the record goes (its
        // tables go with it), and memory is then freed by the driver's entry point alone.
        const zandle_vk::MemoryAllocatorVk* allocator = nullptr;
        std::shared_ptr<HostInstanceLife> instance;
    };
    // The lives of instances and devices (VkObjectShares.h). A user of a device's queues out of
    // the global lock holds a share of the device's life; a destroy that finds one out removes
    // the boxes of the device and its queues at once and leaves the rest (its objects, records
    // and host device) to the last share. A device's life holds a share of its instance's, and
    // the device's function table while it is out.
    struct InstanceLife : zandle_vk::ObjectLife {};
    struct DeviceLife : zandle_vk::ObjectLife {
        explicit DeviceLife(zandle_vk::VulkanDispatch* table) : vk(table) {
            zandle_vk::boxedHandleManager().retainDispatch(table);
        }
        ~DeviceLife() override { zandle_vk::boxedHandleManager().releaseDispatch(vk); }
        zandle_vk::VulkanDispatch* const vk;
        zandle_vk::Share<InstanceLife> instance;
    };
    struct InstanceInfo {
        std::vector<std::string> enabledExtensionNames;
        uint32_t apiVersion = 0;
        uint64_t boxedHandle = 0;
        bool isMorvel = false;
        std::string processName;
        bool msaaReported = false;
        // The guest process whose clean-up destroys the instance: the creating render
        // thread's, or the one a snapshot load restored; none when made on another thread.
        std::optional<uint64_t> ownerPuid;
        // Made when memory of one of its devices outlives its free.
        std::shared_ptr<HostInstanceLife> deferredLife;
        zandle_vk::Share<InstanceLife> life;
        // Destroyed by the guest, and going once its devices have: no device is made on it.
        bool retiring = false;
    };
    struct PhysicalDeviceInfo {
        VkPhysicalDeviceProperties properties{};
        VkPhysicalDeviceMemoryProperties memoryProperties{};
        VkPhysicalDeviceSubgroupSizeControlProperties subgroupSizeControlProperties{};
        VkPhysicalDeviceSubgroupProperties subgroupProperties{};
        uint32_t removedMemoryTypes = 0;
        std::vector<VkQueueFamilyProperties> queueFamilyProperties;
        // The host's own compressed formats (the emulation's rules read them).
        bool hostTextureCompressionETC2 = false;
        bool hostTextureCompressionASTC_LDR = false;
        // The box last handed out; it holds this record's address.
        uint64_t boxedHandle = 0;
        // The instance's host handle and record; the record goes with the instance's.
        VkInstance instance = VK_NULL_HANDLE;
        InstanceInfo* instanceRecord = nullptr;
    };
    struct DeviceInfo {
        std::map<uint32_t, std::vector<VkQueue>> queues;
        std::vector<std::string> enabledExtensionNames;
        bool emulateTextureEtc2 = false;
        bool emulateTextureAstc = false;
        bool useAstcCpuDecompression = false;
        bool transcodeAstcToBc3 = false;
        VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
        uint64_t boxedHandle = 0;
        std::unique_ptr<zandle_vk::MemoryAllocatorVk> memoryAllocator;
        std::unique_ptr<zandle_vk::GpuDecompressionPipelineManager> decompPipelineManager;
        // Exported host fences the guest reset or destroyed, until they signal.
        std::unique_ptr<zandle_vk::ExternalFencePool> externalFencePool;
        // The guest rendering monitor's timestamp query, buffer and mapping (all zero until
        // set up). The flag is read and set through atomic references, without the lock.
        VkQueryPool monitorQueryPool = VK_NULL_HANDLE;
        VkBuffer monitorBuffer = VK_NULL_HANDLE;
        VkDeviceMemory monitorMemory = VK_NULL_HANDLE;
        uint64_t* monitorTimestamp = nullptr;
        bool monitorTimestampWritten = false;
        // Made when memory of the device outlives its free.
        std::shared_ptr<HostDeviceLife> deferredLife;
        zandle_vk::Share<DeviceLife> life;
        // Destroyed by the guest; its boxes are gone and the rest goes with the last share.
        bool retiring = false;
    };
    struct QueueInfo {
        VkDevice device = VK_NULL_HANDLE;
        uint32_t queueFamilyIndex = 0;
        uint64_t boxedHandle = 0;
        // Held by whoever calls the host on this queue.
        std::unique_ptr<std::mutex> queueLock;
    };

    // Plain host memory standing in for device memory (memory type index 32): an aligned block
    // the record owns; `storage` owns `data` and is shared with the blobs over the memory.
    struct HostBlock {
        HostBlock() = default;
        HostBlock(const HostBlock&) = delete;
        HostBlock& operator=(const HostBlock&) = delete;
        std::shared_ptr<void> storage;
        void* data = nullptr;
        uint64_t length = 0;
    };
    // Counts memory records going away; the decoder's memory queries keep their last answer
    // per thread until it moves.
    static inline std::atomic<uint64_t> memoryRecordGeneration{0};
    struct MemoryRecordStamp {
        MemoryRecordStamp() = default;
        MemoryRecordStamp(const MemoryRecordStamp&) = default;
        MemoryRecordStamp(MemoryRecordStamp&&) = default;
        MemoryRecordStamp& operator=(const MemoryRecordStamp&) = default;
        MemoryRecordStamp& operator=(MemoryRecordStamp&&) = default;
        ~MemoryRecordStamp() { memoryRecordGeneration.fetch_add(1, std::memory_order_release); }
    };
    struct MemoryInfo {
        bool needUnmap = false;
        void* hostAddress = nullptr;
        uint64_t size = 0;
        bool directMapped = false;
        bool hostmemRegistered = false;
        uint32_t caching = 0;
        uint64_t guestPhysAddr = 0;
        uint64_t pageAlignedHva = 0;
        uint64_t sizeToPage = 0;
        uint64_t hostmemId = 0;
        VkDevice device = VK_NULL_HANDLE;
        uint32_t memoryIndex = 0;
        std::optional<tavoro::base::SharedMemory> sharedMemory;
        std::unique_ptr<HostBlock> hostBlock;
        // Set once the memory is a host range: shared with the registry and the blobs over it.
        std::shared_ptr<HostRangeOwner> hostRange;
        MemoryRecordStamp stamp;
    };
    struct BufferInfo {
        VkDevice device = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize memoryOffset = 0;
        VkDeviceSize size = 0;
        VkBufferUsageFlags usage = 0;
    };
    struct ImageInfo {
        VkDevice device = VK_NULL_HANDLE;
        // What the decoder's bounds checks read of the create info.
        VkImageType imageType = VK_IMAGE_TYPE_2D;
        VkFormat format = VK_FORMAT_UNDEFINED;
        VkExtent3D extent{};
        uint32_t mipLevels = 0;
        uint32_t arrayLayers = 0;
        VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
        VkImageCreateFlags flags = 0;
        // A swapchain image backed by a colour buffer; pending release work may hold it longer.
        std::shared_ptr<zandle_vk::TavoroNativeBufferInfo> nativeBufferInfo;
        // The emulation of a compressed format the device lacks; a default record otherwise.
        zandle_vk::CompressedImageInfo cmpInfo;
    };
    struct ImageViewInfo {
        VkDevice device = VK_NULL_HANDLE;
        bool needEmulatedAlpha = false;
    };
    struct SamplerInfo {
        VkDevice device = VK_NULL_HANDLE;
        bool needEmulatedAlpha = false;
        VkSamplerCreateInfo createInfo{};
        VkSampler emulatedBorderSampler = VK_NULL_HANDLE;
        // Owns the memory of createInfo's deep copy.
        std::unique_ptr<tavoro::base::BumpPool> pool;
    };

    std::unordered_map<VkInstance, InstanceInfo> instanceInfo;
    // While a snapshot load replays: the process each saved instance belonged to, by boxed
    // handle. An instance it does not list belongs to the loading thread's process.
    std::unordered_map<uint64_t, uint64_t> instanceOwnersForSnapshotLoad;
    std::unordered_map<VkPhysicalDevice, PhysicalDeviceInfo> physicalDeviceInfo;
    std::unordered_map<VkDevice, DeviceInfo> deviceInfo;
    std::unordered_map<VkDevice, VkPhysicalDevice> deviceToPhysicalDevice;
    std::unordered_map<VkPhysicalDevice, VkInstance> physicalDeviceToInstance;
    std::unordered_map<VkQueue, QueueInfo> queueInfo;
    std::unordered_map<VkImage, ImageInfo> imageInfo;
    std::unordered_map<VkImageView, ImageViewInfo> imageViewInfo;
    std::unordered_map<VkSampler, SamplerInfo> samplerInfo;
    std::unordered_map<VkBuffer, BufferInfo> bufferInfo;
    std::unordered_map<VkDeviceMemory, MemoryInfo> memoryInfo;

    // ---- Command pools and command buffers, queue work, and the guest rendering monitor.
    // The host objects of a pool and of its command buffers, as the users out of the lock (a
    // flush, a begin, an end, a submission) hold them: a user takes a share of the command
    // buffer's life with the record's lookup (VkObjectShares.h). A guest's free or destroy drops
    // the records and boxes at once; the host free of a command buffer runs with the last share
    // of its life, and the pool's destroy after the last of its command buffers' lives.
    struct CommandPoolLife : zandle_vk::ObjectLife {
        ~CommandPoolLife() override;
        VkDevice device = VK_NULL_HANDLE;
        VkCommandPool pool = VK_NULL_HANDLE;
        // The device's table, held (BoxedHandleManager::retainDispatch) as long as this.
        zandle_vk::VulkanDispatch* vk = nullptr;
        // A command buffer of the pool was submitted: a host free waits for the device's queues
        // to go idle first (the driver may still run it).
        std::atomic<bool> submitted{false};
    };
    struct CommandBufferLife : zandle_vk::ObjectLife {
        zandle_vk::Share<CommandPoolLife> pool;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    };
    struct CommandPoolInfo {
        VkDevice device = VK_NULL_HANDLE;
        uint64_t boxedHandle = 0;
        std::unordered_set<VkCommandBuffer> commandBuffers;  // allocated and not yet freed
        zandle_vk::Share<CommandPoolLife> life;
    };
    struct CommandBufferInfo {
        // Run in order whenever a submission names the command buffer.
        std::vector<std::function<void()>> preSubmitCallbacks;
        std::vector<VkCommandBuffer> executedCommandBuffers;
        // The recording stamp each of them had when executed (0 for one executed from two of its
        // recordings): a submission refuses a primary whose secondary was recorded again, or
        // freed, since (the host would run what it holds now). And how deep the executions nest
        // below this recording.
        std::unordered_map<VkCommandBuffer, uint64_t> executedStamps;
        uint32_t executionDepth = 0;
        // Every begin, reset and allocation gives the recording a new stamp.
        uint64_t recordingStamp = 0;
        VkDevice device = VK_NULL_HANDLE;
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBufferLevel level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        uint64_t boxedHandle = 0;
        VkPipeline boundComputePipeline = VK_NULL_HANDLE;
        bool graphicsPipelineBound = false;  // draws need one (the driver reads its state)
        uint32_t boundComputeFirstSet = 0;
        VkPipelineLayout boundComputeLayout = VK_NULL_HANDLE;
        std::vector<VkDescriptorSet> boundComputeSets;
        std::vector<uint32_t> boundComputeDynamicOffsets;
        // A command of this recording was refused: its end answers an error and no submission
        // takes it until begin or reset starts over.
        bool refused = false;
        // Where the recording is: outside a render pass, inside a render pass object's (with
        // the subpasses left after the current one) or inside dynamic rendering, and the colour
        // attachments of the current subpass or rendering. Begin and reset start outside.
        enum class Scope : uint8_t { Outside, RenderPass, Rendering };
        Scope scope = Scope::Outside;
        uint32_t subpassesLeft = 0;
        uint32_t colourCount = 0;
        VkRenderPass renderPass = VK_NULL_HANDLE;  // the render pass begun (host handle)
        // A secondary begun to continue a render pass: the colour attachments its inheritance
        // names, and the most its clears need of the render pass it runs in (checked where a
        // primary executes it).
        bool continuesPass = false;
        uint32_t inheritedColourCount = 0;
        uint32_t inheritedClearColours = 0;
        // Staging buffers of CPU-decoded uploads this recording copies from; released when the
        // command buffer is begun again, reset or freed.
        std::vector<std::unique_ptr<zandle_vk::AstcStagingBuffer>> astcStagingBuffers;
        // Empty for a record made without an allocation.
        zandle_vk::Share<CommandBufferLife> life;
    };
    // ---- Semaphores and fences, by host handle.
    // Made at a semaphore's first use out of the lock: its destroy leaves the host destroy to
    // the last such use. A destroy that leaves it so gives it a share of its device's life, so
    // that the device (its table and host device) goes after the semaphore's host destroy.
    struct SemaphoreLife : zandle_vk::ObjectLife {
        zandle_vk::Share<DeviceLife> device;
    };
    struct SemaphoreInfo {
        SemaphoreInfo() = default;
        SemaphoreInfo(const SemaphoreInfo&) = delete;
        SemaphoreInfo& operator=(const SemaphoreInfo&) = delete;
        ~SemaphoreInfo() {
            if (externalHandle >= 0) ::close(externalHandle);
        }
        VkDevice device = VK_NULL_HANDLE;
        // The fd of the latest export (-1 before the first); the record owns it.
        int externalHandle = -1;
        // The ids handed out for it, erased with the record.
        std::vector<uint32_t> ids;
        // A binary semaphore the decoder sees every signal of (made here, never exported or
        // imported): whether a signal may be pending, for the next wait to take. Waiting on
        // one with none pending would block the host's submission for good.
        bool tracked = false;
        bool pending = false;
        zandle_vk::Share<SemaphoreLife> life;
    };
    struct FenceInfo {
        // The sync thread's wait begins once a submission named the fence since its creation
        // or last reset. The wait state is shared with the waiters, so that a record erased
        // under a wait leaves them a live lock and condition variable; its lock is a leaf
        // (nothing else is taken under it) and guards every field of it.
        enum class State : uint32_t { Waitable = 0, NotWaitable = 1, Waiting = 2 };
        struct WaitState {
            std::mutex lock;
            std::condition_variable cv;
            State state = State::NotWaitable;
            // The record went: waiters stop without a host wait.
            bool gone = false;
            // Waiters inside the host's vkWaitForFences: the host fence is not destroyed
            // until they are out.
            uint32_t hostWaits = 0;
            // A submission named the fence since its creation or last reset: its host object
            // is not destroyed before it signals.
            bool submitted = false;
        };
        VkDevice device = VK_NULL_HANDLE;
        zandle_vk::VulkanDispatch* vk = nullptr;
        std::shared_ptr<WaitState> wait = std::make_shared<WaitState>();
        // Created for export as a sync file: recycled through the device's pool, never reset
        // or destroyed on the guest's behalf.
        bool external = false;
        // In the device's pool: no guest handle names it until the pool hands it out again.
        bool pooled = false;
    };
    std::unordered_map<VkSemaphore, SemaphoreInfo> semaphoreInfo;
    std::unordered_map<VkFence, FenceInfo> fenceInfo;
    // Export ids handed to the guest in place of fds: 1 .. 0xFFFFFFFE, then 1 again.
    uint32_t nextSemaphoreId = 1;
    std::unordered_map<uint32_t, VkSemaphore> externalSemaphoresById;

    std::unordered_map<VkCommandBuffer, CommandBufferInfo> commandBufferInfo;
    std::unordered_map<VkCommandPool, CommandPoolInfo> commandPoolInfo;
    // ---- Shader modules, pipeline caches, graphics pipelines, render passes and framebuffers.
    struct ShaderModuleInfo {
        VkDevice device = VK_NULL_HANDLE;
    };
    struct PipelineCacheInfo {
        VkDevice device = VK_NULL_HANDLE;
    };
    struct PipelineInfo {
        VkDevice device = VK_NULL_HANDLE;
    };
    struct RenderPassInfo {
        VkDevice device = VK_NULL_HANDLE;
        // What framebuffers and pipelines made with the render pass are checked against: the
        // attachment count, and per subpass whether it draws to colour and to depth/stencil.
        uint32_t attachmentCount = 0;
        struct Subpass {
            uint32_t colourCount = 0;
            bool depthStencil = false;
        };
        std::vector<Subpass> subpasses;
    };
    struct FramebufferInfo {
        VkDevice device = VK_NULL_HANDLE;
    };
    std::unordered_map<VkShaderModule, ShaderModuleInfo> shaderModuleInfo;
    std::unordered_map<VkPipelineCache, PipelineCacheInfo> pipelineCacheInfo;
    std::unordered_map<VkPipeline, PipelineInfo> pipelineInfo;
    // Pipeline layouts the decoder made for a device (host handles), torn down with it.
    std::unordered_map<VkPipelineLayout, VkDevice> pipelineLayoutDevice;
    std::unordered_map<VkRenderPass, RenderPassInfo> renderPassInfo;
    std::unordered_map<VkFramebuffer, FramebufferInfo> framebufferInfo;
    // The host instance of a device (through its physical device), or null; the lock held.
    VkInstance instanceOfDeviceLocked(VkDevice device) const;
    // The one line per instance for its first graphics pipeline drawing with more than one
    // sample; the lock held.
    void reportMsaaUsage(VkDevice device, const VkGraphicsPipelineCreateInfo& createInfo);

    // The process's monitor; null turns the monitor's commands off.
    zandle_vk::GuestRenderingMonitor* guestRenderingMonitor =
        zandle_vk::GuestRenderingMonitor::get();

    // The command-buffer sub-decoder: records the packets of one deferred command stream into
    // the command buffer (its boxed and host handles, and its table); the bytes consumed.
    size_t subDecode(zandle_vk::VulkanMemReadingStream* readStream, zandle_vk::VulkanDispatch* vk,
                     uint64_t boxedCommandBuffer, VkCommandBuffer commandBuffer,
                     VkDeviceSize dataSize, const void* pData, const VkDecoderContext& context);

    // The ordering of asynchronous streams on one boxed command buffer or queue: a stream with
    // sequence number n runs once n - 1 has run on that handle (or after 5 s, with a line and a
    // count in hostSyncTimeouts()).
    void hostSyncCommandBuffer(const char* tag, uint64_t boxedCommandBuffer, uint32_t needHostSync,
                               uint32_t sequenceNumber);
    void hostSyncQueue(const char* tag, uint64_t boxedQueue, uint32_t needHostSync,
                       uint32_t sequenceNumber);
    // The monotonic clock the host-sync deadline reads, in microseconds (tests replace it).
    std::atomic<uint64_t (*)()> hostSyncClockUs{nullptr};
    std::atomic<uint64_t> hostSyncTimeouts{0};

    // A share of the device's life for a use out of the lock (the lock held); empty when the
    // device has no record or is going.
    zandle_vk::Share<DeviceLife> deviceShareLocked(VkDevice device) const;
    // The destroys left to a last share (devices, instances, semaphores); a tear-down of every
    // record waits for them first.
    zandle_vk::PendingFinalSteps pendingFinalSteps;
    // Returns once every retired life's final step ran, and the host destroys they gave past the
    // direct driver calls. No lock held.
    void waitForFinalSteps();

    // For the decoder's own queue calls: the lock of a tracked host queue (null without a
    // record), and the step a submission naming a fence makes once the host call returned.
    std::mutex* queueLockOf(VkQueue queue);
    void onFenceSubmitted(VkFence fence);

    // The guest's part of a device-loss report (the caller holds the global lock): every tracked
    // device is waited idle, and for the lost ones the command buffers their queues' checkpoints
    // show in flight have their captures saved. Logs and annotates the crash report as it goes.
    enum class DeviceLossReport { NoDevices, NoneLost, NoQueues, Reported };
    DeviceLossReport reportGuestDeviceLossLocked();
    // The listed devices whose host vkDeviceWaitIdle answers VK_ERROR_DEVICE_LOST, in order.
    std::vector<VkDevice> collectLostDevicesLocked(const std::vector<VkDevice>& devices);
    // The command buffers the queues' checkpoints show begun and not finished.
    std::vector<uint64_t> collectQueueCheckpointsLocked(const std::vector<VkQueue>& queues);

    // The device's monitor resources (the device record exists; the Locked ones want the global
    // lock). The end of a primary command buffer records the monitor's commands under its share.
    void setupGuestRenderingMonitorLocked(VkDevice device);
    // The monitor's objects of the device, through the device's table `vk` (a deferred device's
    // box is gone by then; its life keeps the table).
    void teardownGuestRenderingMonitorLocked(VkDevice device, zandle_vk::VulkanDispatch* vk);

    // Lookups for the handlers of later objects (VkDecoderGlobalState.cpp); the Locked ones
    // want the global lock held. Exact, case-sensitive names; false without a record.
    bool isInstanceExtensionEnabledLocked(VkInstance instance, const char* name) const;
    bool isDeviceExtensionEnabledLocked(VkDevice device, const char* name) const;
    // Takes the lock itself: whether the device's instance was made for the MORVEL engine.
    bool isMorvelInstance(VkPhysicalDevice physicalDevice) const;
    // The device's first queue of family 0, else the first family's first queue, with its
    // family and lock; false without a record or a queue.
    bool getDefaultQueueForDeviceLocked(VkDevice device, VkQueue* queue,
                                        uint32_t* queueFamilyIndex, std::mutex** queueLock) const;

    // ---- Descriptor set layouts, pools, sets, buffer views and update templates
    // (VkDecoderGlobalStateDescriptors.cpp), under the global lock.
    // One binding of a layout as the write checks read it.
    struct DescriptorBindingShape {
        uint32_t binding = 0;
        VkDescriptorType type = VK_DESCRIPTOR_TYPE_SAMPLER;
        uint32_t count = 0;
        bool immutableSamplers = false;
    };
    // A layout's bindings: in create order (the pool accounting's) and sorted by binding number
    // (the write checks'). Sets share their layout's, which outlives the layout's record.
    struct DescriptorLayoutShape {
        std::vector<VkDescriptorSetLayoutBinding> bindings;  // pImmutableSamplers cleared
        std::vector<DescriptorBindingShape> sorted;
        // Binding number to its place in `sorted` plus one (0: none), for layouts whose
        // largest binding number is small; empty otherwise (then `sorted` is searched).
        std::vector<uint32_t> slotOfBinding;
    };
    struct DescriptorSetLayoutInfo {
        VkDevice device = VK_NULL_HANDLE;
        uint64_t boxedHandle = 0;
        std::shared_ptr<const DescriptorLayoutShape> shape;
    };
    struct DescriptorBudget {
        uint32_t type = 0;
        uint32_t capacity = 0;
        uint32_t used = 0;
    };
    struct DescriptorPoolInfo {
        VkDevice device = VK_NULL_HANDLE;
        uint64_t boxedHandle = 0;
        VkDescriptorPoolCreateFlags flags = 0;
        uint32_t maxSets = 0;
        uint32_t liveSets = 0;
        std::vector<DescriptorBudget> descriptorBudgets;
        std::unordered_map<VkDescriptorSet, uint64_t> setHandles;
        std::vector<uint64_t> poolIds;
        std::unordered_set<uint64_t> poolIdSet;
    };
    struct DescriptorSetInfo {
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        std::shared_ptr<const DescriptorLayoutShape> shape;
    };
    struct BufferViewInfo {
        VkDevice device = VK_NULL_HANDLE;
    };
    struct DescriptorUpdateTemplateInfo {
        VkDevice device = VK_NULL_HANDLE;
        VkDescriptorUpdateTemplateCreateInfo createInfo{};
        std::vector<VkDescriptorUpdateTemplateEntry> linearizedEntries;
        std::vector<uint8_t> payload;
        uint64_t imageInfosOffset = 0;
        uint64_t bufferInfosOffset = 0;
        uint64_t texelViewsOffset = 0;
        // Elements each area holds (the sized update's bounds).
        uint64_t imageInfoCapacity = 0;
        uint64_t bufferInfoCapacity = 0;
        uint64_t texelViewCapacity = 0;
        // The entries as writes over `payload` (their set left null; the checks take the set's
        // bindings apart), made at the first sized update; `writesPayload` is the payload's
        // address they point into.
        std::vector<VkWriteDescriptorSet> writes;
        const uint8_t* writesPayload = nullptr;
    };
    std::unordered_map<VkDescriptorSetLayout, DescriptorSetLayoutInfo> descriptorSetLayoutInfo;
    std::unordered_map<VkDescriptorPool, DescriptorPoolInfo> descriptorPoolInfo;
    std::unordered_map<VkDescriptorSet, DescriptorSetInfo> descriptorSetInfo;
    std::unordered_map<VkBufferView, BufferViewInfo> bufferViewInfo;
    std::unordered_map<VkDescriptorUpdateTemplate, DescriptorUpdateTemplateInfo>
        descriptorUpdateTemplateInfo;

private:
    std::mutex mSnapshotLock;
    std::vector<uint64_t> mCreatedHandlesForSnapshotLoad;
    size_t mCreatedHandlesForSnapshotLoadIndex = 0;
};
