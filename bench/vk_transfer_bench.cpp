// Vulkan colour-buffer transfers on lavapipe, through a real frame buffer: the update and the
// read of a whole RGBA8 image (256x256, 1920x1080) through the emulation's staging buffer
// against the same staging copy made directly on the emulation's device (memcpy, copy command,
// submit, fence wait; the same barriers, an image like the colour buffer's with exportable
// memory, which lavapipe copies more slowly than plain memory, and a staging buffer of the
// emulation's size), with a memcpy of the bytes beside; and the GL <->
// Vulkan synchronisation of a colour buffer whose memory GL shares (interop on) and of one kept
// in step by copies (interop off); and the update and read of data-buffer ranges (4 KiB, 1 MiB,
// 64 MiB) against the same staging copy of a device buffer made directly. Each iteration times
// subject and baseline side by side, after one untimed transfer of each has mapped every page
// both touch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/VulkanFrameBufferBench.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
FrameBuffer* frameBuffer() { return nimbrel::bench::vulkanFrameBuffer(); }

// A colour buffer with a Vulkan image; with `interop` GL imports its memory (when the emulation
// decided on interop), without it the two are kept in step by copies.
uint32_t makeBuffer(int width, int height, bool vulkanOnly, bool interop) {
    FrameBuffer* fb = frameBuffer();
    VkEmulation* e = getGlobalVkEmulation();
    const uint32_t handle = fb->createColorBuffer(width, height, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    bool before = false;
    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        before = e->deviceInfo.glInteropSupported;
        e->deviceInfo.glInteropSupported = interop && before;
    }
    const bool ok = handle && setupVkColorBuffer(handle, vulkanOnly, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                                 nullptr, nullptr, nullptr, nullptr);
    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        e->deviceInfo.glInteropSupported = before;
    }
    return ok ? handle : 0;
}

// What the direct copies use of the emulation's device: its queue, and a command pool, command
// buffer and fence of their own.
class DirectDevice {
public:
    DirectDevice() {
        VkEmulation* e = getGlobalVkEmulation();
        mDevice = e->device;
        vk = e->deviceDispatch;
        mMemoryProperties = e->deviceInfo.memoryProperties;
        mQueue = e->queue;
        mQueueLock = e->queueLock;
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = e->queueFamilyIndex;
        vk->vkCreateCommandPool(mDevice, &pool, nullptr, &mPool);
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = mPool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        vk->vkAllocateCommandBuffers(mDevice, &allocate, &mCommandBuffer);
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vk->vkCreateFence(mDevice, &fence, nullptr, &mFence);
    }
    ~DirectDevice() {
        vk->vkDestroyFence(mDevice, mFence, nullptr);
        vk->vkDestroyCommandPool(mDevice, mPool, nullptr);
    }

protected:
    // Memory of the first allowed type with all the wanted properties.
    VkDeviceMemory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags wanted,
                            bool exportable = false) {
        uint32_t type = 0;
        for (uint32_t i = 0; i < mMemoryProperties.memoryTypeCount; ++i) {
            if ((needs.memoryTypeBits & (1u << i)) &&
                (mMemoryProperties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                type = i;
                break;
            }
        }
        VkExportMemoryAllocateInfo exportInfo{};
        exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.pNext = exportable ? &exportInfo : nullptr;
        info.allocationSize = needs.size;
        info.memoryTypeIndex = type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vk->vkAllocateMemory(mDevice, &info, nullptr, &memory);
        return memory;
    }
    // A host-visible transfer buffer of `bytes` with its memory, mapped.
    // `exportable`: with fd-exportable memory, as the emulation's data buffers have.
    VkBuffer makeBuffer(VkDeviceSize bytes, VkMemoryPropertyFlags wanted, VkDeviceMemory* memory,
                        void** mapped, bool exportable = false) {
        VkExternalMemoryBufferCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.pNext = exportable ? &external : nullptr;
        info.size = bytes;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        vk->vkCreateBuffer(mDevice, &info, nullptr, &buffer);
        VkMemoryRequirements needs{};
        vk->vkGetBufferMemoryRequirements(mDevice, buffer, &needs);
        *memory = allocate(needs, wanted, exportable);
        vk->vkBindBufferMemory(mDevice, buffer, *memory, 0);
        if (mapped) vk->vkMapMemory(mDevice, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
        return buffer;
    }
    void begin() {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk->vkBeginCommandBuffer(mCommandBuffer, &begin);
    }
    // Ends, submits and waits for the command buffer.
    void submitAndWait() {
        vk->vkEndCommandBuffer(mCommandBuffer);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &mCommandBuffer;
        {
            std::lock_guard<tavoro::base::Lock> guard(*mQueueLock);
            vk->vkQueueSubmit(mQueue, 1, &submit, mFence);
        }
        vk->vkWaitForFences(mDevice, 1, &mFence, VK_TRUE, UINT64_MAX);
        vk->vkResetFences(mDevice, 1, &mFence);
    }

    VkDevice mDevice = VK_NULL_HANDLE;
    const zandle_vk::VulkanDispatch* vk = nullptr;
    VkPhysicalDeviceMemoryProperties mMemoryProperties{};
    VkQueue mQueue = VK_NULL_HANDLE;
    std::shared_ptr<tavoro::base::Lock> mQueueLock;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCommandBuffer = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;
};

// The same whole-image staging copy, made straight on the emulation's device: its own image,
// host-visible staging buffer, command buffer and fence.
class DirectCopy : public DirectDevice {
public:
    // `like`: the create info of the colour buffer's own image, so that both copy the same
    // kind of image.
    DirectCopy(uint32_t width, uint32_t height, const VkImageCreateInfo& like)
        : mWidth(width), mHeight(height) {
        VkEmulation* e = getGlobalVkEmulation();
        mBytes = VkDeviceSize(width) * height * 4;
        // Exportable as the colour buffer's is (its memory can be shared with GL).
        VkExternalMemoryImageCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkImageCreateInfo image = like;
        image.pNext = e->deviceInfo.supportsExternalMemory ? &external : nullptr;
        vk->vkCreateImage(mDevice, &image, nullptr, &mImage);
        VkMemoryRequirements imageNeeds{};
        vk->vkGetImageMemoryRequirements(mDevice, mImage, &imageNeeds);
        mImageMemory = allocate(imageNeeds, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                e->deviceInfo.supportsExternalMemory);
        vk->vkBindImageMemory(mDevice, mImage, mImageMemory, 0);
        // A staging buffer like the emulation's.
        mBuffer = makeBuffer(e->stagingBufferSize, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                             &mBufferMemory, &mMapped);
    }
    ~DirectCopy() {
        vk->vkDestroyBuffer(mDevice, mBuffer, nullptr);
        vk->vkFreeMemory(mDevice, mBufferMemory, nullptr);
        vk->vkDestroyImage(mDevice, mImage, nullptr);
        vk->vkFreeMemory(mDevice, mImageMemory, nullptr);
    }
    bool ok() const { return mMapped && mImage && mFence; }

    void update(const void* pixels) {
        std::memcpy(mMapped, pixels, mBytes);
        record(/*toImage=*/true);
    }
    void read(void* pixels) {
        record(/*toImage=*/false);
        std::memcpy(pixels, mMapped, mBytes);
    }

private:
    void record(bool toImage) {
        begin();
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = toImage ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = mLayout;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = mImage;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk->vkCmdPipelineBarrier(mCommandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
        mLayout = VK_IMAGE_LAYOUT_GENERAL;
        VkBufferImageCopy region{};
        region.bufferRowLength = mWidth;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {mWidth, mHeight, 1};
        if (toImage) {
            vk->vkCmdCopyBufferToImage(mCommandBuffer, mBuffer, mImage, VK_IMAGE_LAYOUT_GENERAL, 1,
                                       &region);
        } else {
            vk->vkCmdCopyImageToBuffer(mCommandBuffer, mImage, VK_IMAGE_LAYOUT_GENERAL, mBuffer, 1,
                                       &region);
            // As any correct read: the copy's writes made visible to the host.
            VkBufferMemoryBarrier toHost{};
            toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
            toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            toHost.buffer = mBuffer;
            toHost.size = VK_WHOLE_SIZE;
            vk->vkCmdPipelineBarrier(mCommandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &toHost, 0,
                                     nullptr);
        }
        submitAndWait();
        if (!toImage) {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = mBufferMemory;
            range.size = VK_WHOLE_SIZE;
            vk->vkInvalidateMappedMemoryRanges(mDevice, 1, &range);
        }
    }

    uint32_t mWidth, mHeight;
    VkDeviceSize mBytes = 0;
    VkImage mImage = VK_NULL_HANDLE;
    VkDeviceMemory mImageMemory = VK_NULL_HANDLE;
    VkBuffer mBuffer = VK_NULL_HANDLE;
    VkDeviceMemory mBufferMemory = VK_NULL_HANDLE;
    void* mMapped = nullptr;
    VkImageLayout mLayout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// Times `transfer` (an update from its source or a read into its destination, as `read` says;
// false when refused) against the same copy made by `direct`, side by side, and a memcpy of the
// bytes moved after each pair.
template <typename Direct, typename Transfer>
void timeTransfers(benchmark::State& state, size_t bytes, bool read, Direct& direct,
                   Transfer&& transfer) {
    std::vector<uint8_t> source(bytes), destination(bytes), scratch(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = uint8_t(i * 7);
    double memcpyNs = 0;
    auto subject = [&] { return transfer(source.data(), destination.data()); };
    auto baseline = [&] {
        if (read) {
            direct.read(destination.data());
        } else {
            direct.update(source.data());
        }
    };
    // One untimed transfer of each side first: every page either side touches (its staging
    // memory, the device memory, the host bytes) is mapped before the clock starts, so neither
    // side pays first-touch faults the other does not.
    if (!subject()) {
        state.SkipWithError("transfer refused");
        return;
    }
    baseline();
    std::memcpy(scratch.data(), source.data(), bytes);
    nimbrel::bench::SideBySide run;
    for (auto _ : state) {
        source[size_t(run.frames()) % bytes] ^= 1;  // never the same bytes twice
        if (!run.frame(subject, baseline)) {
            state.SkipWithError("transfer refused");
            break;
        }
        Clock::time_point t = Clock::now();
        std::memcpy(scratch.data(), read ? destination.data() : source.data(), bytes);
        benchmark::DoNotOptimize(scratch.data());
        memcpyNs += nsSince(t);
    }
    run.report(state, {"transfer_us", "direct_us", "transfer_over_direct", 1e3}, int64_t(bytes));
    if (run.frames()) {
        state.counters["memcpy_us"] = memcpyNs / double(run.frames()) / 1000;
        state.counters["direct_over_memcpy"] = run.baselineNs() / memcpyNs;
    }
}

// Update (range(2) 0) or read (1) of a whole image, against the direct copy and memcpy.
void BM_VkColorBufferTransfer(benchmark::State& state) {
    const auto width = uint32_t(state.range(0));
    const auto height = uint32_t(state.range(1));
    const bool read = state.range(2) == 1;
    if (!frameBuffer()) {
        state.SkipWithError("no frame buffer with a Vulkan emulation");
        return;
    }
    const uint32_t handle = makeBuffer(int(width), int(height), /*vulkanOnly=*/true, false);
    DirectCopy direct(width, height, getColorBufferInfo(handle).imageCreateInfo);
    if (!handle || !direct.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const size_t bytes = size_t(width) * height * 4;
    timeTransfers(state, bytes, read, direct, [&](const uint8_t* source, uint8_t* destination) {
        return read ? readColorBufferToBytes(handle, 0, 0, width, height, destination, bytes)
                    : updateColorBufferFromBytes(handle, 0, 0, width, height, source, bytes);
    });
    frameBuffer()->closeColorBuffer(handle);
}
BENCHMARK(BM_VkColorBufferTransfer)
    ->ArgNames({"w", "h", "read"})
    ->Args({256, 256, 0})
    ->Args({256, 256, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// updateVkColorBufferFromGl then updateGlColorBufferFromVk of a 1080p RGBA8 buffer: interop on
// (shared memory: the GL work is waited for, nothing copied) and off (two whole-image copies).
void BM_GlVulkanSync(benchmark::State& state) {
    const bool interop = state.range(0) == 1;
    if (!frameBuffer()) {
        state.SkipWithError("no frame buffer with a Vulkan emulation");
        return;
    }
    const uint32_t handle = makeBuffer(1920, 1080, /*vulkanOnly=*/false, interop);
    if (!handle || getColorBufferInfo(handle).exportedToGl != interop) {
        state.SkipWithError(interop ? "GL did not import the memory" : "set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!updateVkColorBufferFromGl(handle) || !updateGlColorBufferFromVk(handle)) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    // Bytes move only through copies.
    if (!interop) state.SetBytesProcessed(int64_t(1920) * 1080 * 4 * 2 * state.iterations());
    frameBuffer()->closeColorBuffer(handle);
}
BENCHMARK(BM_GlVulkanSync)->ArgNames({"interop"})->Arg(1)->Arg(0)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// The same staging copy of a data buffer, made straight on the emulation's device: its own
// device buffer (with exportable memory, as a data buffer's), a host-visible staging buffer of
// the emulation's size, command buffer and fence, and the barriers the emulation records
// (earlier transfers before the copy, the copy before the host reads staging).
class DirectBufferCopy : public DirectDevice {
public:
    explicit DirectBufferCopy(VkDeviceSize bytes) : mBytes(bytes) {
        VkEmulation* e = getGlobalVkEmulation();
        mDeviceBuffer = makeBuffer(bytes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &mDeviceMemory,
                                   nullptr, e->deviceInfo.supportsExternalMemory);
        mStaging = makeBuffer(e->stagingBufferSize, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                              &mStagingMemory, &mMapped);
    }
    ~DirectBufferCopy() {
        vk->vkDestroyBuffer(mDevice, mStaging, nullptr);
        vk->vkFreeMemory(mDevice, mStagingMemory, nullptr);
        vk->vkDestroyBuffer(mDevice, mDeviceBuffer, nullptr);
        vk->vkFreeMemory(mDevice, mDeviceMemory, nullptr);
    }
    bool ok() const { return mMapped && mDeviceBuffer && mFence; }

    void update(const void* bytes) {
        std::memcpy(mMapped, bytes, mBytes);
        copy(/*toStaging=*/false);
    }
    void read(void* bytes) {
        copy(/*toStaging=*/true);
        std::memcpy(bytes, mMapped, mBytes);
    }

private:
    void barrier(VkAccessFlags dstAccess, VkPipelineStageFlags dstStage) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = dstAccess;
        vk->vkCmdPipelineBarrier(mCommandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, dstStage, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
    }
    void copy(bool toStaging) {
        begin();
        barrier(VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        const VkBufferCopy region{0, 0, mBytes};
        if (toStaging) {
            vk->vkCmdCopyBuffer(mCommandBuffer, mDeviceBuffer, mStaging, 1, &region);
            barrier(VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        } else {
            vk->vkCmdCopyBuffer(mCommandBuffer, mStaging, mDeviceBuffer, 1, &region);
        }
        submitAndWait();
    }

    VkDeviceSize mBytes = 0;
    VkBuffer mDeviceBuffer = VK_NULL_HANDLE;
    VkDeviceMemory mDeviceMemory = VK_NULL_HANDLE;
    VkBuffer mStaging = VK_NULL_HANDLE;
    VkDeviceMemory mStagingMemory = VK_NULL_HANDLE;
    void* mMapped = nullptr;
};

// Update (range(1) 0) or read (1) of a whole data buffer of range(0) bytes, against the direct
// copy and memcpy.
void BM_VkDataBufferTransfer(benchmark::State& state) {
    const auto bytes = size_t(state.range(0));
    const bool read = state.range(1) == 1;
    if (!frameBuffer()) {
        state.SkipWithError("no frame buffer with a Vulkan emulation");
        return;
    }
    const uint32_t handle = frameBuffer()->createBuffer(bytes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    DirectBufferCopy direct(bytes);
    if (!handle || !direct.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    timeTransfers(state, bytes, read, direct, [&](const uint8_t* source, uint8_t* destination) {
        return read ? readBufferToBytes(handle, 0, bytes, destination, bytes)
                    : updateBufferFromBytes(handle, 0, bytes, source, bytes);
    });
    frameBuffer()->closeBuffer(handle);
}
BENCHMARK(BM_VkDataBufferTransfer)
    ->ArgNames({"bytes", "read"})
    ->Args({4 << 10, 0})
    ->Args({4 << 10, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Args({64 << 20, 0})
    ->Args({64 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
