// Swapchain images backed by colour buffers on a real frame buffer (our GL translator over
// llvmpipe, the Vulkan emulation on lavapipe): a clear rendered into the image reaches the colour
// buffer through queue-signal-release, by a staging copy or through memory shared with GL, and
// the frame buffer's QSRI waits complete through the sync thread.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream-servers/SyncThread.h"
#include "stream-servers/vulkan/VkNativeBuffer.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkLifetimeRace.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;

// Channels of exactly 0 or 1 have exact values in the formats tested, so the comparisons need no
// tolerance.
constexpr VkClearColorValue kRed = {{1.f, 0.f, 0.f, 1.f}};

// Pairs the frame buffer, which owns the colour buffers and the sync thread, with a command
// harness that calls the decoder state's handlers directly. Tests choose between staging copy and
// direct access by changing glInteropSupported in the global emulation, which is why its value is
// saved in SetUp.
class NativeBufferTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    void SetUp() override {
        VulkanFrameBufferTest::SetUp();
        if (!h.start()) GTEST_SKIP() << "no lavapipe";
        emulation = getGlobalVkEmulation();
        ASSERT_NE(nullptr, emulation);
        savedInterop = emulation->deviceInfo.glInteropSupported;
    }
    void TearDown() override {
        // The emulation is still null when SetUp skipped for want of lavapipe, and TearDown runs
        // even then. Without the restore, one test's choice of path would carry over to the next.
        if (emulation) emulation->deviceInfo.glInteropSupported = savedInterop;
        for (uint32_t handle : colorBuffers) fb().closeColorBuffer(handle);
    }

    uint32_t colorBuffer(int width, int height, GLenum format) {
        const uint32_t handle =
            fb().createColorBuffer(width, height, format, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        // Only handles whose open returned 0 are listed, so each close in TearDown answers an
        // open.
        if (handle && fb().openColorBuffer(handle) == 0) colorBuffers.push_back(handle);
        return handle;
    }

    // A native-buffer image of the colour buffer (on the harness's device unless another is
    // given); the boxed handle, or null with *result set.
    VkImage nativeImage(const uint32_t* handle, VkFormat format, uint32_t width, uint32_t height,
                        VkResult* result = nullptr, const void* chain = nullptr,
                        VkDevice device = VK_NULL_HANDLE) {
        nativeBuffer = {};
        nativeBuffer.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
        nativeBuffer.pNext = chain;
        nativeBuffer.handle = handle;
        nativeBuffer.stride = int32_t(width);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        // The native-buffer structure heads the chain, which is what makes this more than a plain
        // image; the caller's own chain hangs behind it.
        info.pNext = &nativeBuffer;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // clear() needs the transfer-destination usage for vkCmdClearColorImage, and the sampled
        // usage allows the shader-read layout it leaves the image in.
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImage image = VK_NULL_HANDLE;
        // The create handler takes a boxed device and returns a boxed image. Acquire, release and
        // destroy take the unboxed image, hence the try_unbox_VkImage at their calls.
        const VkResult r = h.state->on_vkCreateImage(&h.pool, device ? device : h.device, &info,
                                                     nullptr, &image);
        if (result) *result = r;
        return image;
    }

    // Takes the boxed handle, while the records are keyed by the host's. at() throws for an image
    // without a record, so call this before the destroy; the pointer it returns may be kept for
    // longer.
    std::shared_ptr<zandle_vk::TavoroNativeBufferInfo> infoOf(VkImage boxed) {
        return h.records().imageInfo.at(zandle_vk::try_unbox_VkImage(boxed)).nativeBufferInfo;
    }

    // The guest's rendering: the whole image cleared, left in the layout a release expects.
    bool clear(VkImage boxed, const VkClearColorValue& colour) {
        const VkImage image = zandle_vk::try_unbox_VkImage(boxed);
        return nimbrel::test::submitOnce(h.state, h.hostDevice, h.vk, [&](VkCommandBuffer cb) {
            VkImageMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // An undefined old layout discards the contents, which does no harm before a full
            // clear and lets this run whatever layout the image was in.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            h.vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                                       1, &barrier);
            h.vk->vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                                       &barrier.subresourceRange);
            // The same structure now describes the way out: the clear's write is the source
            // access, so it is finished before the layout changes.
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            h.vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                       nullptr, 1, &barrier);
        });
    }

    VkResult release(VkImage boxed, uint32_t count = 0, const VkSemaphore* semaphores = nullptr) {
        // Any value but -1 would do. It shows that the handler itself wrote the -1 expected below,
        // after a success as after a failure.
        int fd = 7;
        const VkResult r = h.state->on_vkQueueSignalReleaseImageTAVORO(
            &h.pool, h.queue, count, semaphores, zandle_vk::try_unbox_VkImage(boxed), &fd,
            &h.streamLogger);
        EXPECT_EQ(-1, fd);
        return r;
    }

    // Registers through the frame buffer's QSRI wait; the future is ready once the callback ran.
    std::shared_future<void> waitQsri(VkImage boxed) {
        // std::function wants a copyable callable and a promise can only be moved, so the lambda
        // holds it through a shared pointer.
        auto done = std::make_shared<std::promise<void>>();
        std::shared_future<void> future = done->get_future().share();
        fb().asyncWaitForVkQsriWithCallback(reinterpret_cast<uint64_t>(boxed),
                                            [done] { done->set_value(); });
        // Every worker has taken its queued jobs, the registration among them.
        for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) fb().blockOnSyncThread();
        return future;
    }
    // With no seconds given this only polls, which is how the tests show that a callback has not
    // run yet.
    static bool ready(const std::shared_future<void>& f, int seconds = 0) {
        return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    // Makes the fence on the host and enters its record by hand, with the device that the
    // acquire's check compares. The result is a host handle, not a boxed one, so it goes unchanged
    // both to the acquire handler and to vkWaitForFences.
    VkFence guestFence() {
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        VkFence fence = VK_NULL_HANDLE;
        if (h.vk->vkCreateFence(h.hostDevice, &info, nullptr, &fence) != VK_SUCCESS) return fence;
        auto& record = h.records().fenceInfo[fence];
        record.device = h.hostDevice;
        record.vk = h.vk;
        fences.push_back(fence);
        return fence;
    }

    CommandHarness h;
    VkEmulation* emulation = nullptr;
    bool savedInterop = false;
    VkNativeBufferTAVORO nativeBuffer{};
    std::vector<uint32_t> colorBuffers;
    std::vector<VkFence> fences;
};

// Staging copy (no memory shared with GL) and direct access (GL shares the memory).
class NativeBufferPathTest : public NativeBufferTest, public testing::WithParamInterface<bool> {};

// Follows one frame from acquire to the frame buffer's readback. The QSRI wait is registered
// before the release because a callback belongs to a coming release; once it has run, the host is
// done with the frame and the pixels can be read.
TEST_P(NativeBufferPathTest, AClearRenderedIntoTheImageReachesTheColorBufferAfterRelease) {
    const bool direct = GetParam();
    constexpr int kW = 32, kH = 16;
    // The flag can only be lowered here, never raised above what the emulation found at start.
    // Where GL cannot share memory, the direct case therefore ends in the skip below and does not
    // test the staging copy twice.
    emulation->deviceInfo.glInteropSupported = direct && savedInterop;
    const uint32_t handle = colorBuffer(kW, kH, GL_RGBA);
    ASSERT_NE(0u, handle);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, kW, kH);
    ASSERT_NE(VK_NULL_HANDLE, image);
    const auto info = infoOf(image);
    ASSERT_TRUE(info);
    if (direct && !info->directColorBufferAccess) GTEST_SKIP() << "GL does not share the memory";
    EXPECT_EQ(direct, info->directColorBufferAccess);
    // Expected on both paths: importing the colour buffer's memory does not by itself mean that GL
    // sees it without a copy.
    EXPECT_TRUE(info->importsColorBufferMemory);

    // The guest takes the buffer, renders, and hands it over.
    const VkFence acquired = guestFence();
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkAcquireImageTAVORO(&h.pool, h.device,
                                                           zandle_vk::try_unbox_VkImage(image), -1,
                                                           VK_NULL_HANDLE, acquired,
                                                           &h.streamLogger));
    // The timeout is in nanoseconds, here ten seconds, so a signal that never comes fails the test
    // and does not hang it.
    ASSERT_EQ(VK_SUCCESS, h.vk->vkWaitForFences(h.hostDevice, 1, &acquired, VK_TRUE, 10000000000ull));
    ASSERT_TRUE(clear(image, kRed));
    const std::shared_future<void> presented = waitQsri(image);
    ASSERT_EQ(VK_SUCCESS, release(image));
    ASSERT_TRUE(ready(presented, 30));

    // 0x55 is 85, neither of the two values a red texel holds, so a byte the readback did not
    // write fails the comparison. The buffer is 32 * 16 * 4 = 2048 bytes.
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4, 0x55);
    ASSERT_TRUE(fb().readColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                     pixels.data(), pixels.size()));
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(255, pixels[i]) << i;
        ASSERT_EQ(0, pixels[i + 1]) << i;
        ASSERT_EQ(0, pixels[i + 2]) << i;
        ASSERT_EQ(255, pixels[i + 3]) << i;
    }
    // A second frame goes through the same command buffers once the first finished.
    ASSERT_EQ(VK_SUCCESS, release(image));
    h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(image), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paths, NativeBufferPathTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Direct" : "Staging";
                         });

// The image has 64 * 32 = 2048 texels, so the staging copy must be 4096 bytes at two bytes a texel
// and 16384 at eight. A size that assumed four bytes a texel would come to 8192 and fail both
// cases.
TEST_F(NativeBufferTest, AStagingCopyHandsOverTheFormatsTexelSize) {
    emulation->deviceInfo.glInteropSupported = false;
    // Red, as one texel of each format stores it.
    const std::vector<uint8_t> red565 = {0x00, 0xf8};
    // In little-endian order: 565 red is 0xf800, the top five bits set, and 1.0 as a half float is
    // 0x3c00, here in the red and alpha channels.
    const std::vector<uint8_t> redHalf = {0x00, 0x3c, 0, 0, 0, 0, 0x00, 0x3c};
    struct Case {
        GLenum glFormat;
        VkFormat format;
        uint64_t bytes;
        const std::vector<uint8_t>& texel;
    } cases[] = {
        {GL_RGB565, VK_FORMAT_R5G6B5_UNORM_PACK16, 64 * 32 * 2, red565},
        {GL_RGBA16F, VK_FORMAT_R16G16B16A16_SFLOAT, 64 * 32 * 8, redHalf},
    };
    for (const Case& c : cases) {
        const uint32_t handle = colorBuffer(64, 32, c.glFormat);
        ASSERT_NE(0u, handle);
        const VkImage image = nativeImage(&handle, c.format, 64, 32);
        ASSERT_NE(VK_NULL_HANDLE, image) << c.format;
        EXPECT_EQ(c.bytes, infoOf(image)->stagingCopyBytes);
        ASSERT_TRUE(clear(image, kRed));
        // No QSRI wait stands between this and the readback, so the staging release must have put
        // the pixels in place for the reads that follow.
        ASSERT_EQ(VK_SUCCESS, release(image));
        // The colour buffer's whole storage, in its own format, holds the clear.
        size_t size = 0;
        // Called with no destination, this reports the size alone; the second call fills a vector
        // of that size.
        ASSERT_TRUE(fb().readColorBufferContents(handle, &size, nullptr));
        ASSERT_EQ(c.bytes, size);
        std::vector<uint8_t> contents(size);
        ASSERT_TRUE(fb().readColorBufferContents(handle, &size, contents.data()));
        for (size_t i = 0; i < size; i += c.texel.size()) {
            ASSERT_TRUE(std::equal(c.texel.begin(), c.texel.end(), contents.begin() + i))
                << c.format << " at " << i;
        }
        h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(image),
                                   nullptr);
    }
}

// Each row departs in one respect from a 32 by 16 RGBA image that would fit: height, width,
// format, an unknown handle, no handle, and a further structure in the chain. Each must give a
// null image, the error and exactly one counted refusal.
TEST_F(NativeBufferTest, AColorBufferThatDoesNotFitTheImageIsRefused) {
    const uint32_t handle = colorBuffer(32, 16, GL_RGBA);
    ASSERT_NE(0u, handle);
    const uint32_t unknown = 0x7fff0001;
    // The guest's own external-memory structure has no place beside the colour buffer's.
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    struct Case {
        const uint32_t* handle;
        VkFormat format;
        uint32_t width, height;
        const void* chain;
    } cases[] = {
        {&handle, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, nullptr},
        {&handle, VK_FORMAT_R8G8B8A8_UNORM, 64, 16, nullptr},
        {&handle, VK_FORMAT_R5G6B5_UNORM_PACK16, 32, 16, nullptr},
        {&unknown, VK_FORMAT_R8G8B8A8_UNORM, 32, 16, nullptr},
        {nullptr, VK_FORMAT_R8G8B8A8_UNORM, 32, 16, nullptr},
        {&handle, VK_FORMAT_R8G8B8A8_UNORM, 32, 16, &external},
    };
    // Compared again after the loop, since a refused creation must leave no image record behind.
    const size_t images = h.records().imageInfo.size();
    for (const Case& c : cases) {
        const uint64_t refused = h.refusals();
        // Starts as success, so a result that was never written would not pass for the expected
        // error.
        VkResult result = VK_SUCCESS;
        EXPECT_EQ(VK_NULL_HANDLE,
                  nativeImage(c.handle, c.format, c.width, c.height, &result, c.chain));
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result) << c.format << " " << c.width;
        EXPECT_EQ(refused + 1, h.refusals());
    }
    EXPECT_EQ(images, h.records().imageInfo.size());
}

// Before the first release there is no earlier work for an acquire to follow, so each one is a
// bare submission that signals and carries no command buffers. Two acquires make two submissions.
TEST_F(NativeBufferTest, AcquiresBeforeTheFirstReleaseSignalOnTheDefaultQueue) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    int submits = 0;
    // The overrides change the dispatch table the handlers themselves use. The real functions are
    // reached through calls.saved; going through h.vk inside an override would call the override
    // again.
    InPlaceOverrides calls(h.vk);
    calls.o.override<&zandle_vk::VulkanDispatch::vkQueueSubmit>(
        [&](VkQueue queue, uint32_t count, const VkSubmitInfo* submits_, VkFence fence) {
            ++submits;
            // The acquire names no queue, and this shows that the one it falls back on is the
            // harness's.
            EXPECT_EQ(zandle_vk::try_unbox_VkQueue(h.queue), queue);
            EXPECT_EQ(1u, count);
            EXPECT_EQ(0u, submits_[0].commandBufferCount);
            return calls.saved.vkQueueSubmit(queue, count, submits_, fence);
        });
    calls.apply();
    const VkFence fences_[2] = {guestFence(), guestFence()};
    for (VkFence fence : fences_) {
        ASSERT_EQ(VK_SUCCESS, h.state->on_vkAcquireImageTAVORO(
                                  &h.pool, h.device, zandle_vk::try_unbox_VkImage(image), -1,
                                  VK_NULL_HANDLE, fence, nullptr));
    }
    EXPECT_EQ(2, submits);
    // The override passed the submissions on to the host, so both fences have to signal for real.
    EXPECT_EQ(VK_SUCCESS,
              h.vk->vkWaitForFences(h.hostDevice, 2, fences_, VK_TRUE, 10000000000ull));
    // Acquires alone leave no per-queue state on the image.
    EXPECT_TRUE(infoOf(image)->queueStates.empty());
}

// Covers the two ways an image can be wrong: a plain image has a record but no native buffer, and
// a made-up handle has no record at all. Unknown semaphores and fences, and a count without an
// array, are tried on an image that is otherwise good.
TEST_F(NativeBufferTest, AcquireAndReleaseRefuseWhatIsNoNativeBufferOfTheDevice) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    const VkImage host = zandle_vk::try_unbox_VkImage(image);
    VkImageCreateInfo plainInfo{};
    plainInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    plainInfo.imageType = VK_IMAGE_TYPE_2D;
    plainInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    plainInfo.extent = {16, 16, 1};
    plainInfo.mipLevels = plainInfo.arrayLayers = 1;
    plainInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    plainInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage plain = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateImage(&h.pool, h.device, &plainInfo, nullptr, &plain));
    const VkImage hostPlain = zandle_vk::try_unbox_VkImage(plain);
    // Made-up values will do for handles because they are only looked up in the records; the
    // refusal comes before the host could be given them.
    const auto unknownSemaphore = reinterpret_cast<VkSemaphore>(uintptr_t(0xdead0));
    const auto unknownFence = reinterpret_cast<VkFence>(uintptr_t(0xdead8));

    struct AcquireCase {
        VkImage image;
        VkSemaphore semaphore;
        VkFence fence;
    } acquires[] = {
        {hostPlain, VK_NULL_HANDLE, VK_NULL_HANDLE},
        {reinterpret_cast<VkImage>(uintptr_t(0xbeef0)), VK_NULL_HANDLE, VK_NULL_HANDLE},
        {host, unknownSemaphore, VK_NULL_HANDLE},
        {host, VK_NULL_HANDLE, unknownFence},
    };
    for (const AcquireCase& c : acquires) {
        // Read afresh for each case, because the counter keeps running; the check below wants
        // exactly one more.
        const uint64_t refused = h.refusals();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkAcquireImageTAVORO(&h.pool, h.device, c.image, -1, c.semaphore,
                                                   c.fence, nullptr));
        EXPECT_EQ(refused + 1, h.refusals());
    }
    struct ReleaseCase {
        VkImage image;
        uint32_t count;
        const VkSemaphore* semaphores;
    } releases[] = {
        {hostPlain, 0, nullptr},
        {host, 1, nullptr},
        {host, 1, &unknownSemaphore},
    };
    for (const ReleaseCase& c : releases) {
        const uint64_t refused = h.refusals();
        // A refused release must still overwrite this with -1.
        int fd = 3;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkQueueSignalReleaseImageTAVORO(&h.pool, h.queue, c.count,
                                                              c.semaphores, c.image, &fd,
                                                              nullptr));
        EXPECT_EQ(refused + 1, h.refusals());
        EXPECT_EQ(-1, fd);
    }
    // A refused release must not leave the image marked as released.
    EXPECT_FALSE(infoOf(image)->everReleased);
    int usage = 0;
    // Format and usage are arbitrary here, since the answer does not depend on them.
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkGetSwapchainPalloxUsageTAVORO(
                              &h.pool, h.device, VK_FORMAT_B8G8R8A8_UNORM, 0x1f, &usage));
    EXPECT_EQ(0x333, usage);
}

// The submit override accepts work and does nothing with it, so no release ever finishes and no
// command buffer becomes free again. Each release then has to begin a new one until
// kMaxCommandBuffersInFlight is reached, and the next has to fail rather than record over a
// pending one.
TEST_F(NativeBufferTest, AReleaseNeverRecordsACommandBufferStillInFlight) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    if (!infoOf(image)->directColorBufferAccess) GTEST_SKIP() << "GL does not share the memory";
    // Runs before the overrides go in, because the clear needs a queue that really executes.
    ASSERT_TRUE(clear(image, kRed));
    std::vector<VkCommandBuffer> begun;
    {
        // The queue takes the work and never finishes it: every command buffer stays pending.
        InPlaceOverrides calls(h.vk);
        calls.o.override<&zandle_vk::VulkanDispatch::vkQueueSubmit>(
            [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return VK_SUCCESS; });
        calls.o.override<&zandle_vk::VulkanDispatch::vkBeginCommandBuffer>(
            [&](VkCommandBuffer cb, const VkCommandBufferBeginInfo* info) {
                // Notes each command buffer as it is begun and still begins it, so recording goes
                // on as usual and only the submission is a pretence.
                begun.push_back(cb);
                return calls.saved.vkBeginCommandBuffer(cb, info);
            });
        calls.apply();
        const size_t cap = zandle_vk::TavoroNativeBufferInfo::kMaxCommandBuffersInFlight;
        for (size_t i = 0; i < cap; ++i) ASSERT_EQ(VK_SUCCESS, release(image));
        // With all of them pending the next release is refused, and still completes.
        const auto refused = waitQsri(image);
        EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, release(image));
        EXPECT_TRUE(ready(refused, 30));
        // A late QSRI wait of the sync thread is not waited for here.
        h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(image),
                                   nullptr);
    }
    // Sorting brings equal handles together, so adjacent_find finds a command buffer begun twice.
    // The count then shows that the refused release began none.
    std::sort(begun.begin(), begun.end());
    EXPECT_EQ(begun.end(), std::adjacent_find(begun.begin(), begun.end()));
    EXPECT_EQ(zandle_vk::TavoroNativeBufferInfo::kMaxCommandBuffersInFlight, begun.size());
}

// A device destroyed while another connection releases a native-buffer image on its queue (and
// the sync thread waits for that release): the host stays sound, and a release after the
// destroy is refused.
TEST_F(NativeBufferTest, ADeviceDestroyedUnderAReleaseOnItsQueue) {
    using nimbrel::test::LifetimeRaceObjects;
    emulation->deviceInfo.glInteropSupported = false;
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    ASSERT_NE(0u, handle);
    // The row gives the set-up, the call that races, the destroy it races with, and the result a
    // release must get once the device is gone.
    const nimbrel::test::LifetimeRaceRow row(
        "DeviceDestroyVsQueueSignalRelease",
        [&](CommandHarness& harness, LifetimeRaceObjects& o) {
            // The race has a device of its own, so the harness's device is not the one destroyed.
            o.device = harness.createDevice(harness.physicalDevice(harness.instance));
            if (!o.device) return false;
            harness.state->on_vkGetDeviceQueue(&harness.pool, o.device, 0, 0, &o.queue);
            const VkImage image =
                nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, nullptr, nullptr, o.device);
            // The image is unboxed now and kept as a number, so the racing call need not unbox a
            // handle that may already be gone.
            o.host = reinterpret_cast<uint64_t>(zandle_vk::try_unbox_VkImage(image));
            return o.queue && image;
        },
        [](nimbrel::test::LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
            // The loggers are made for each call, so the racing user does not share the harness's
            // stream logger.
            cindra::GfxApiLogger apiLogger{nullptr};
            cindra::ApiStreamLogger streamLogger{apiLogger};
            int fd = 7;
            return u.state->on_vkQueueSignalReleaseImageTAVORO(
                &u.pool, o.queue, 0, nullptr, reinterpret_cast<VkImage>(o.host), &fd,
                &streamLogger);
        },
        [](CommandHarness& harness, LifetimeRaceObjects& o) {
            // The device goes while its image still exists; nothing here destroys the image first.
            harness.state->on_vkDestroyDevice(&harness.pool, o.device, nullptr);
        },
        VK_ERROR_INITIALIZATION_FAILED, {}, 50);
    nimbrel::test::runLifetimeRace(h, row);
}

// One release runs one callback, in the order of registration. A failed release still runs its
// callback, and destroying the image runs whatever is left, so a waiter is not stranded.
TEST_F(NativeBufferTest, QsriCallbacksRunAtTheirReleaseAndWhenTheImageGoes) {
    emulation->deviceInfo.glInteropSupported = false;
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    ASSERT_TRUE(clear(image, kRed));

    // Two registrations, then one release: the first only.
    const auto first = waitQsri(image);
    // waitQsri returns only after the workers have taken the registration, so the first is surely
    // ahead of the second.
    const auto second = waitQsri(image);
    ASSERT_EQ(VK_SUCCESS, release(image));
    EXPECT_TRUE(ready(first, 30));
    // A poll is enough: the second callback waits for a release that has not been made yet.
    EXPECT_FALSE(ready(second));
    ASSERT_EQ(VK_SUCCESS, release(image));
    EXPECT_TRUE(ready(second, 30));
    // A failed release submission is returned at once, and its callback still runs.
    const auto failed = waitQsri(image);
    {
        InPlaceOverrides calls(h.vk);
        // Fails the submission without reaching the host, so no fence will ever signal for this
        // release and its callback has to be run some other way.
        calls.o.fail<&zandle_vk::VulkanDispatch::vkQueueSubmit>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        calls.apply();
        EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, release(image));
    }
    EXPECT_TRUE(ready(failed, 30));
    // No wait fence is left out of the pool, neither from the finished releases nor from the one
    // that failed.
    EXPECT_EQ(0u, infoOf(image)->qsriWaitFencePool->inUseCount());

    // Destroying the image runs what is still registered.
    const auto pendingA = waitQsri(image);
    const auto pendingB = waitQsri(image);
    // No release has come since this registration, so only the destroy below can set the callback
    // off.
    EXPECT_FALSE(ready(pendingA));
    h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(image), nullptr);
    EXPECT_TRUE(ready(pendingA, 30));
    EXPECT_TRUE(ready(pendingB, 30));
    // An image that is gone is not known: the frame buffer's wait still completes.
    EXPECT_TRUE(ready(waitQsri(image), 30));

    // Two releases, then a registration: it runs at once.
    const VkImage other = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, other);
    ASSERT_TRUE(clear(other, kRed));
    ASSERT_EQ(VK_SUCCESS, release(other));
    ASSERT_EQ(VK_SUCCESS, release(other));
    EXPECT_TRUE(ready(waitQsri(other), 30));
    h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(other), nullptr);
}

// Clears the records as loading a snapshot does, with a native-buffer image alive and a callback
// registered on it that no release has served.
TEST_F(NativeBufferTest, ASnapshotLoadsClearingDropsANativeBufferWithoutHostCalls) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    const auto registered = waitQsri(image);
    // The clearing works on the global records, so the lock is taken by hand, as a handler would
    // hold it.
    h.state->lock();
    h.records().clear();
    h.state->unlock();
    // The callback still ran, and the devices' tables and allocators went first.
    EXPECT_TRUE(ready(registered, 30));
    // The instance's record went with the clearing, so the harness must not try to destroy the
    // instance at its own tear-down.
    h.instance = VK_NULL_HANDLE;
}

// Here a release is already submitted when the records go, and its fence wait has not started. The
// order is what matters: hold the workers, release, swap in counting functions, clear, and only
// then let the workers go.
TEST_F(NativeBufferTest, ASnapshotLoadsClearingLeavesAPendingDirectReleaseWithoutHostCalls) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    if (!infoOf(image)->directColorBufferAccess) GTEST_SKIP() << "GL does not share the memory";
    ASSERT_TRUE(clear(image, kRed));
    // Must come before the workers are held: waitQsri blocks until they have taken its
    // registration, and with all of them at the gate it would not return.
    const auto registered = waitQsri(image);
    // Every worker held, so the release's fence wait is still queued when the tables go.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) {
        // One blocking job for each worker. The counter tells when all of them have reached the
        // gate; until then one could still be free to take the release's wait.
        SyncThread::get()->triggerGeneral([&held, gate] { ++held; gate.wait(); }, "hold");
    }
    while (held.load() < SyncThread::kNumWorkerThreads) std::this_thread::yield();
    ASSERT_EQ(VK_SUCCESS, release(image));
    // Host calls through the device's table are counted. The table goes with its box at the
    // clearing: the test does not touch it afterwards, and neither may the pending wait.
    std::atomic<int> hostCalls{0};
    // A copy, because *h.vk is overwritten below and then goes with its box. The counting
    // functions call through this copy, which lives to the end of the test.
    zandle_vk::VulkanDispatch real = *h.vk;
    nimbrel::test::VulkanDispatchOverrides counted(real);
    counted.override<&zandle_vk::VulkanDispatch::vkWaitForFences>(
        [&](VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all, uint64_t ns) {
            ++hostCalls;
            return real.vkWaitForFences(device, count, fences, all, ns);
        });
    counted.override<&zandle_vk::VulkanDispatch::vkResetFences>(
        [&](VkDevice device, uint32_t count, const VkFence* fences) {
            ++hostCalls;
            return real.vkResetFences(device, count, fences);
        });
    *h.vk = *counted.table();
    h.state->lock();
    h.records().clear();
    h.state->unlock();
    // Only now can the pending fence wait start, with the device's table already gone.
    go.set_value();
    EXPECT_TRUE(ready(registered, 30));
    // Drains the workers before the count is read. A wait still running could otherwise be missed,
    // or reach the counter and tables after these locals are gone.
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) fb().blockOnSyncThread();
    EXPECT_EQ(0, hostCalls.load());
    h.instance = VK_NULL_HANDLE;
}

// Shows why the acquire reports its fence as submitted even when the host returned an error: a
// waiter then asks the host, which knows whether the fence signalled.
TEST_F(NativeBufferTest, AFailedAcquireSubmissionStillLetsTheFenceWaitGoToTheHost) {
    const uint32_t handle = colorBuffer(16, 16, GL_RGBA);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_NE(VK_NULL_HANDLE, image);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence boxed = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateFence(&h.pool, h.device, &fenceInfo, nullptr, &boxed));
    // Both forms are needed: acquire and destroy take the host's fence, while waitForFence takes
    // the boxed handle as a number.
    const VkFence fence = zandle_vk::try_unbox_VkFence(boxed);
    {
        // The host took the submission (the fence signals) and still reported an error.
        InPlaceOverrides calls(h.vk);
        calls.o.override<&zandle_vk::VulkanDispatch::vkQueueSubmit>(
            [&](VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence f) {
                // The real submission is made and its result dropped, so the fence signals
                // although the caller is told of a failure.
                calls.saved.vkQueueSubmit(queue, count, submits, f);
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            });
        calls.apply();
        EXPECT_EQ(VK_ERROR_OUT_OF_HOST_MEMORY,
                  h.state->on_vkAcquireImageTAVORO(&h.pool, h.device,
                                                   zandle_vk::try_unbox_VkImage(image), -1,
                                                   VK_NULL_HANDLE, fence, &h.streamLogger));
    }
    // The waiter gets the host's answer, not a timeout for a fence never submitted.
    EXPECT_EQ(VK_SUCCESS,
              h.state->waitForFence(reinterpret_cast<uint64_t>(boxed), 5'000'000'000ull));
    h.state->on_vkDestroyFence(&h.pool, h.device, fence, nullptr);
}

}  // namespace

namespace {

using nimbrel::testing::VkDecoderConnection;
using Bytes = nimbrel::testing::VkWireBytes;

// Acquire and release as a guest sends them, through the packet loop: the acquire signals its
// semaphore and fence, the release with a count but no semaphore array waits on none and hands
// the image's pixels to the colour buffer, and the asynchronous release writes no reply.
TEST_F(NativeBufferTest, AcquireAndReleaseThroughTheDecoderReachTheColorBuffer) {
    constexpr int kW = 16, kH = 8;
    const uint32_t handle = colorBuffer(kW, kH, GL_RGBA);
    ASSERT_NE(0u, handle);
    const VkImage image = nativeImage(&handle, VK_FORMAT_R8G8B8A8_UNORM, kW, kH);
    ASSERT_NE(VK_NULL_HANDLE, image);
    // Fence and semaphore are made through the handlers this time, because the packets carry boxed
    // handles and guestFence() yields a host one.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateFence(&h.pool, h.device, &fenceInfo, nullptr, &fence));
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateSemaphore(&h.pool, h.device, &semaphoreInfo, nullptr,
                                                        &semaphore));
    VkDecoderConnection c;
    c.sequenced = false;

    Bytes acquire;
    // The fields follow the command's parameters: device, image, the native fence descriptor (-1
    // for none), semaphore, fence.
    acquire.handle(h.device).handle(image).u32(uint32_t(-1)).handle(semaphore).handle(fence);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkAcquireImageTAVORO, acquire));
    EXPECT_EQ(c.reply(), VkDecoderConnection::resultOnly(VK_SUCCESS));
    const VkFence hostFence = zandle_vk::try_unbox_VkFence(fence);
    ASSERT_EQ(VK_SUCCESS, h.vk->vkWaitForFences(h.hostDevice, 1, &hostFence, VK_TRUE, 10000000000ull));
    // The semaphore was signalled: a submission that waits on it completes.
    const VkSemaphore hostSemaphore = zandle_vk::try_unbox_VkSemaphore(semaphore);
    {
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t family = 0;
        std::mutex* queueLock = nullptr;
        h.state->lock();
        // Fetches the same default queue the acquire signalled on. The lookup needs the global
        // lock, which is released before the submission.
        const bool found = h.state->impl()->getDefaultQueueForDeviceLocked(h.hostDevice, &queue,
                                                                           &family, &queueLock);
        h.state->unlock();
        ASSERT_TRUE(found);
        VkFence waited = VK_NULL_HANDLE;
        ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateFence(h.hostDevice, &fenceInfo, nullptr, &waited));
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        // This wait goes straight to the host, past the state, whose records still show the
        // semaphore's signal as pending. The test does not use the semaphore for another wait.
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &hostSemaphore;
        submit.pWaitDstStageMask = &stage;
        {
            // The queue's own lock guards the submission now that the global one is released,
            // since Vulkan forbids overlapping submissions to one queue.
            std::lock_guard<std::mutex> hold(*queueLock);
            ASSERT_EQ(VK_SUCCESS, h.vk->vkQueueSubmit(queue, 1, &submit, waited));
        }
        EXPECT_EQ(VK_SUCCESS,
                  h.vk->vkWaitForFences(h.hostDevice, 1, &waited, VK_TRUE, 10000000000ull));
        // Made directly on the host and without a record, so it is destroyed there and not through
        // the handler.
        h.vk->vkDestroyFence(h.hostDevice, waited, nullptr);
    }
    ASSERT_TRUE(clear(image, kRed));

    const std::shared_future<void> presented = waitQsri(image);
    Bytes release;
    // A count of 2 with a null array. Called directly, the handler refuses that pair, as the
    // refusal test shows; sent as a packet, the command has to succeed and wait on nothing.
    release.handle(h.queue).u32(2).be64(0).handle(image).u32(7);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkQueueSignalReleaseImageTAVORO, release));
    const std::vector<uint8_t> reply = c.reply();
    // Four bytes of descriptor and four of result; the result comes last, which is where
    // resultAtEnd reads it.
    ASSERT_EQ(8u, reply.size());
    EXPECT_EQ(VK_SUCCESS, VkDecoderConnection::resultAtEnd(reply));
    ASSERT_TRUE(ready(presented, 30));
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4, 0x55);
    ASSERT_TRUE(fb().readColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                     pixels.data(), pixels.size()));
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ((std::vector<uint8_t>{255, 0, 0, 255}),
                  std::vector<uint8_t>(pixels.begin() + i, pixels.begin() + i + 4))
            << i;
    }

    Bytes async;
    // Like the synchronous packet but without the descriptor at the end, as this command returns
    // none.
    async.handle(h.queue).u32(3).be64(0).handle(image);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkQueueSignalReleaseImageTAVOROAsyncBRONTEL, async));
    EXPECT_TRUE(c.reply().empty());
    // An empty reply could also come from a decoder that gave up on the packet, so the fault state
    // is checked as well.
    EXPECT_FALSE(c.decoder->faulted());
    // The destroy handlers take host handles, hence the unboxed fence, semaphore and image.
    h.state->on_vkDestroyFence(&h.pool, h.device, hostFence, nullptr);
    h.state->on_vkDestroySemaphore(&h.pool, h.device, hostSemaphore, nullptr);
    h.state->on_vkDestroyImage(&h.pool, h.device, zandle_vk::try_unbox_VkImage(image), nullptr);
}

}  // namespace
