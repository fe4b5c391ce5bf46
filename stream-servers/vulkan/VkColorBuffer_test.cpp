// Colour buffers' Vulkan side on a real frame buffer (our GL translator over llvmpipe, the
// Vulkan emulation on lavapipe, interop decided at start): memory shared with GL, copies when it
// is not, whole-image transfers, lent images and the hand-back to the guest. Each case runs in a
// process of its own.

#include <dirent.h>

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::VulkanDispatchOverrides;
using Dispatch = zandle_vk::VulkanDispatch;

// Byte i is i * 31 + seed + i / 256, modulo 256. With seed 1, bytes 0 and 1 are 1 and 32, and byte
// 256 is 2, not 1 again: the extra term keeps neighbouring 256-byte blocks different, so rows
// copied to the wrong place show up. Different seeds tell one upload from the next.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(i * 31 + seed + (i >> 8));
    return out;
}

// The count takes in the "." and ".." entries and the descriptor opendir itself uses, so it is
// good for comparing two moments and not as an exact number. It gives 0 if the directory cannot be
// opened.
int openFds() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Dereferences without a check; the fixture's SetUp asserts that the emulation exists before a
// test body gets here.
VkEmulation& emulation() { return *getGlobalVkEmulation(); }

// The emulation's device table replaced by one whose members a test overrides, for the test's
// length; records submissions and barriers.
class RecordedDevice {
public:
    // The overrides wrap the table in use at construction and pass each call on to it, so the work
    // still reaches the device. The lambdas capture this, so the object has to stay where it was
    // built.
    RecordedDevice() : mOverrides(*emulation().deviceDispatch) {
        mOverrides.override<&Dispatch::vkQueueSubmit>(
            [this](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
                ++submits;
                return mOverrides.underlying().vkQueueSubmit(q, n, s, f);
            });
        mOverrides.override<&Dispatch::vkCmdPipelineBarrier>(
            [this](VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                   VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                   uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                   uint32_t imageCount, const VkImageMemoryBarrier* images) {
                // The barrier structures are copied, because the caller's arrays need not outlive
                // the call.
                for (uint32_t i = 0; i < imageCount; ++i) imageBarriers.push_back({src, dst, images[i]});
                for (uint32_t i = 0; i < bufferCount; ++i) {
                    bufferBarriers.push_back({src, dst, buffers[i]});
                }
                mOverrides.underlying().vkCmdPipelineBarrier(cb, src, dst, flags, memoryCount,
                                                             memory, bufferCount, buffers,
                                                             imageCount, images);
            });
        // Installed last, once both recorders are in place.
        swap(mOverrides.table());
    }
    // Runs before the members are destroyed, so the emulation has its own table back by the time
    // the overriding one goes away.
    ~RecordedDevice() { swap(mSaved); }
    VulkanDispatchOverrides& overrides() { return mOverrides; }

    // Stage masks are arguments of the call and not fields of the barrier, so they are stored
    // beside it for the tests to check.
    template <class Barrier>
    struct Recorded {
        VkPipelineStageFlags src, dst;
        Barrier barrier;
    };
    int submits = 0;
    std::vector<Recorded<VkImageMemoryBarrier>> imageBarriers;
    std::vector<Recorded<VkBufferMemoryBarrier>> bufferBarriers;

private:
    // Changed under the emulation lock, which the transfers hold while they use the table.
    void swap(Dispatch* table) {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        // Only the first swap saves. The destructor's swap finds mSaved set and so does not
        // overwrite it with the table being removed.
        if (!mSaved) mSaved = emulation().deviceDispatch;
        emulation().deviceDispatch = table;
    }
    VulkanDispatchOverrides mOverrides;
    Dispatch* mSaved = nullptr;
};

// GL interop as the emulation decided it, or off for the test's length.
class InteropOff {
public:
    // Affects set-ups made while the object lives. A buffer set up in that time keeps its unshared
    // memory after interop is back on.
    InteropOff() { set(false, &mSaved); }
    ~InteropOff() { set(mSaved, nullptr); }

private:
    // The constructor passes a place to save the old flag; the destructor passes null, since the
    // saved value is then the one being written.
    static void set(bool on, bool* saved) {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        if (saved) *saved = emulation().deviceInfo.glInteropSupported;
        emulation().deviceInfo.glInteropSupported = on;
    }
    bool mSaved = false;
};

// Gives each test a real frame buffer with a Vulkan emulation, and helpers that read one buffer's
// pixels through either side so the two views can be compared.
class VkColorBufferTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    void SetUp() override {
        FrameBufferTest::SetUp();
        ASSERT_NE(getGlobalVkEmulation(), nullptr);
        // The shared-memory tests expect exported buffers, so a machine without interop fails here
        // with a clear message and not later on a pixel comparison.
        ASSERT_TRUE(emulation().deviceInfo.glInteropSupported) << "interop was not decided";
    }

    static uint32_t makeBuffer(int width, int height,
                               FrameworkFormat format = FRAMEWORK_FORMAT_GL_COMPATIBLE) {
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
        // void. A zero handle is still returned, and the test's own set-up assertion then meets
        // it.
        const uint32_t handle = fb().createColorBuffer(width, height, GL_RGBA, format);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    // Drops the four optional results; tests that look at them call setupVkColorBuffer directly.
    static bool setup(uint32_t handle, bool vulkanOnly,
                      uint32_t memory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
        return setupVkColorBuffer(handle, vulkanOnly, memory, nullptr, nullptr, nullptr, nullptr);
    }
    // Reads through the frame buffer's GL path, four bytes per RGBA pixel.
    static std::vector<uint8_t> glRead(uint32_t handle, int width, int height) {
        std::vector<uint8_t> out(size_t(width) * height * 4);
        EXPECT_TRUE(fb().readColorBuffer(handle, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                                         out.data(), out.size()));
        return out;
    }
    // Reads through the staging path, which adds one submission to a RecordedDevice's count and
    // leaves the image in the transfer source layout. Tests that count submissions or check
    // layouts have to allow for that.
    static std::vector<uint8_t> vkRead(uint32_t handle, int width, int height) {
        std::vector<uint8_t> out(size_t(width) * height * 4);
        EXPECT_TRUE(readColorBufferToBytes(handle, 0, 0, uint32_t(width), uint32_t(height),
                                           out.data(), out.size()));
        return out;
    }
};

// Shared memory: a Vulkan update is seen by GL and a GL update by Vulkan without any copy, in
// both tilings; close tears the twin down and leaves no descriptor behind.
TEST_F(VkColorBufferTest, GlAndVulkanShareThePixelsInBothTilings) {
    // Device-local memory is expected to give optimal tiling and host-visible memory linear
    // tiling, so these two values cover both ways of sharing.
    for (uint32_t memory : {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT}) {
        SCOPED_TRACE(memory);
        constexpr int kW = 64, kH = 32;
        // Taken before the buffer exists, so that a descriptor opened for the exported memory and
        // not closed shows up at the end of the pass.
        const int fdsBefore = openFds();
        const uint32_t handle = makeBuffer(kW, kH);
        ASSERT_EQ(fb().openColorBuffer(handle), 0);
        bool exported = false;
        void* mapped = nullptr;
        ASSERT_TRUE(setupVkColorBuffer(handle, false, memory, &exported, nullptr, nullptr, &mapped));
        const VkEmulation::ColorBufferInfo info = getColorBufferInfo(handle);
        EXPECT_TRUE(exported);
        EXPECT_TRUE(info.exportedToGl);
        EXPECT_FALSE(needsGlVulkanCopy(info));
        EXPECT_EQ(info.imageCreateInfo.tiling, memory == VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
                                                   ? VK_IMAGE_TILING_LINEAR
                                                   : VK_IMAGE_TILING_OPTIMAL);
        // A mapping is required just for host-visible memory; the device-local pass makes no claim
        // about the pointer.
        if (memory == VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            EXPECT_NE(mapped, nullptr);
        }

        // Started after the set-up, so the submissions counted below are those of transfers alone.
        RecordedDevice device;
        const std::vector<uint8_t> fromVulkan = pattern(size_t(kW) * kH * 4, 1);
        ASSERT_TRUE(updateColorBufferFromBytes(handle, 0, 0, kW, kH, fromVulkan.data(),
                                               fromVulkan.size()));
        // The upload itself is the one submission. It stays the only one through both sync calls
        // below, which is the proof that they copied nothing.
        EXPECT_EQ(device.submits, 1);
        EXPECT_TRUE(updateGlColorBufferFromVk(handle));
        EXPECT_EQ(device.submits, 1);  // nothing copied
        EXPECT_EQ(glRead(handle, kW, kH), fromVulkan);

        const std::vector<uint8_t> fromGl = pattern(fromVulkan.size(), 2);
        ASSERT_TRUE(fb().updateColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                           fromGl.data(), fromGl.size()));
        // With shared memory this call waits for GL's pending writes and returns true without a
        // submission.
        EXPECT_TRUE(updateVkColorBufferFromGl(handle));
        EXPECT_EQ(device.submits, 1);
        // Checked after the count, because this read submits work of its own.
        EXPECT_EQ(vkRead(handle, kW, kH), fromGl);

        fb().closeColorBuffer(handle);
        // Once closed, the handle reads as a record with no image.
        EXPECT_EQ(getColorBufferInfo(handle).image, VkImage(VK_NULL_HANDLE));
        EXPECT_EQ(openFds(), fdsBefore);
    }
}

// A GL draw still in flight when Vulkan reads shared memory is waited for.
TEST_F(VkColorBufferTest, AGlDrawIsReadThroughSharedMemory) {
    // Large enough to keep GL busy for a while, yet 2048 * 2048 * 4 bytes is 16 MiB, well inside
    // the 128 MiB staging buffer the final read goes through.
    constexpr int kW = 2048, kH = 2048;
    const uint32_t handle = makeBuffer(kW, kH);
    ASSERT_TRUE(setup(handle, false));
    ASSERT_TRUE(getColorBufferInfo(handle).exportedToGl);
    std::shared_ptr<nimbrel::ColorBufferGl> cb = fb().findColorBuffer(handle);
    ASSERT_TRUE(cb);
    {
        // The context is bound just for this block, so GL is no longer current on this thread when
        // the Vulkan side reads.
        nimbrel::ScopedContextBind bind(fb().getPbufferSurfaceContextHelper());
        ASSERT_TRUE(bind.isOk());
        GLuint fbo = 0;
        s_gles2.glGenFramebuffers(1, &fbo);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       cb->getTexture(), 0);
        s_gles2.glViewport(0, 0, kW, kH);
        // Enough queued work that it is still running when Vulkan reads; magenta last.
        for (int i = 0; i < 16; ++i) {
            // The clears alternate between yellow and green. Both have full green and the final
            // magenta has none, so a read that came too early is caught by the green channel.
            s_gles2.glClearColor(i % 2 ? 0.0f : 1.0f, 1.0f, 0.0f, 1.0f);
            s_gles2.glClear(GL_COLOR_BUFFER_BIT);
            s_gles2.glFlush();
        }
        s_gles2.glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        cb->setSync();  // what a guest's flush leaves: a fence, flushed, not waited for
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glDeleteFramebuffers(1, &fbo);
    }
    // Succeeds only after the wait for the buffer's GL work, since this buffer shares its memory
    // and is not Vulkan only.
    ASSERT_TRUE(updateVkColorBufferFromGl(handle));
    const std::vector<uint8_t> pixels = vkRead(handle, kW, kH);
    // Stops at the first wrong pixel and prints its byte offset. Alpha is left out, being 1 in
    // each of the clears.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 0], 255) << i;
        ASSERT_EQ(pixels[i + 1], 0) << i;
        ASSERT_EQ(pixels[i + 2], 255) << i;
    }
}

// Without shared memory the two sides are kept in step by whole-image copies.
TEST_F(VkColorBufferTest, WithoutInteropTheSidesAreCopied) {
    constexpr int kW = 48, kH = 20;
    const uint32_t handle = makeBuffer(kW, kH);
    {
        // Needed around the set-up alone, where sharing is decided; the transfers below run with
        // the flag restored.
        InteropOff off;
        ASSERT_TRUE(setup(handle, false));
    }
    ASSERT_FALSE(getColorBufferInfo(handle).exportedToGl);
    RecordedDevice device;
    // 48 * 20 * 4 = 3840 bytes, with a seed different from the later GL upload so that leftovers
    // of one cannot pass for the other.
    const std::vector<uint8_t> fromVulkan = pattern(size_t(kW) * kH * 4, 3);
    ASSERT_TRUE(updateColorBufferFromBytes(handle, 0, 0, kW, kH, fromVulkan.data(),
                                           fromVulkan.size()));
    EXPECT_TRUE(updateGlColorBufferFromVk(handle));
    EXPECT_EQ(device.submits, 2);  // the update and the copy's read
    EXPECT_EQ(glRead(handle, kW, kH), fromVulkan);

    const std::vector<uint8_t> fromGl = pattern(fromVulkan.size(), 4);
    ASSERT_TRUE(fb().updateColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                       fromGl.data(), fromGl.size()));
    // Here the same call really copies: GL's contents go to a host block and from there into the
    // image.
    EXPECT_TRUE(updateVkColorBufferFromGl(handle));
    EXPECT_EQ(vkRead(handle, kW, kH), fromGl);

    // Vulkan only: nothing is copied either way.
    ASSERT_TRUE(setColorBufferVulkanMode(handle, 1));
    // Read again at this point because the copy from GL and the read after it added submissions of
    // their own.
    const int submits = device.submits;
    EXPECT_TRUE(updateGlColorBufferFromVk(handle));
    EXPECT_TRUE(updateVkColorBufferFromGl(handle));
    EXPECT_EQ(device.submits, submits);
    // Setting the mode of an unknown handle is refused.
    EXPECT_FALSE(setColorBufferVulkanMode(999999, 1));
}

// A plain test without the fixture: the rule looks at three fields of a record and needs no
// device.
TEST(VkColorBufferRules, NeedsGlVulkanCopy) {
    struct Case {
        uint32_t vulkanMode;
        int32_t frameworkFormat;
        bool exportedToGl;
        bool copy;
    };
    // Three rows carry the less obvious parts. Mode 0, format 1, exported still copies, because
    // the format outweighs the sharing. Mode 1, format 2 does not, because the mode outweighs the
    // format. Mode 7 copies like mode 0, which shows that 1 is the one special value.
    for (const Case& c : std::vector<Case>{{0, 0, false, true},
                                           {0, 0, true, false},
                                           {0, 1, true, true},
                                           {0, 3, false, true},
                                           {1, 0, false, false},
                                           {1, 2, true, false},
                                           {7, 0, false, true}}) {
        // The rest of the record keeps its defaults, which the rule does not read.
        VkEmulation::ColorBufferInfo info;
        info.vulkanMode = c.vulkanMode;
        info.frameworkFormat = c.frameworkFormat;
        info.exportedToGl = c.exportedToGl;
        EXPECT_EQ(needsGlVulkanCopy(info), c.copy)
            << c.vulkanMode << " " << c.frameworkFormat << " " << c.exportedToGl;
    }
}

// An update then a read, byte-exact, with the layouts and barriers they leave.
TEST_F(VkColorBufferTest, TransfersRoundTripThroughStagingWithTransferBarriers) {
    // 64 * 32 * 4 gives the 8192 bytes used below.
    constexpr int kW = 64, kH = 32;
    const uint32_t handle = makeBuffer(kW, kH);
    ASSERT_TRUE(setup(handle, true));
    RecordedDevice device;
    const std::vector<uint8_t> bytes = pattern(8192, 5);
    ASSERT_TRUE(updateColorBufferFromBytes(handle, 0, 0, kW, kH, bytes.data(), bytes.size()));
    // Has to be looked at before vkRead, which moves the image on to the source layout.
    EXPECT_EQ(getColorBufferInfo(handle).currentLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(vkRead(handle, kW, kH), bytes);
    EXPECT_EQ(getColorBufferInfo(handle).currentLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Transfers ignore queue families in their barriers, so the image still belongs to the
    // emulation's queue.
    EXPECT_EQ(getColorBufferInfo(handle).currentQueueFamilyIndex, emulation().queueFamilyIndex);

    // One barrier from the update and one from the read, in that order. No further transfer
    // follows, so the references taken below stay valid.
    ASSERT_EQ(device.imageBarriers.size(), 2u);
    const auto& toDst = device.imageBarriers[0];
    EXPECT_EQ(toDst.barrier.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);  // a fresh image
    EXPECT_EQ(toDst.barrier.newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(toDst.dst, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(toDst.barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
    const auto& toSrc = device.imageBarriers[1];
    // The read's barrier starts where the update's ended: the tracked layout was carried from one
    // call to the other.
    EXPECT_EQ(toSrc.barrier.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(toSrc.barrier.newLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(toSrc.dst, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(toSrc.barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_READ_BIT));
    // The copy's writes reach the host's read of the staging memory.
    ASSERT_EQ(device.bufferBarriers.size(), 1u);
    // An update records no buffer barrier, so this one must come from the read.
    const auto& toHost = device.bufferBarriers[0];
    EXPECT_EQ(toHost.barrier.buffer, emulation().stagingBuffer);
    EXPECT_EQ(toHost.src, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(toHost.dst, VkPipelineStageFlags(VK_PIPELINE_STAGE_HOST_BIT));
    EXPECT_EQ(toHost.barrier.srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
    EXPECT_EQ(toHost.barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_HOST_READ_BIT));
}

// Partial regions, short caller memory and unknown handles are refused before anything is
// recorded.
TEST_F(VkColorBufferTest, RefusedTransfersSubmitNothing) {
    constexpr int kW = 64, kH = 32;
    const uint32_t handle = makeBuffer(kW, kH);
    ASSERT_TRUE(setup(handle, true));
    // Exactly what the image needs, so the cases that pass 8192 fail for their region or handle
    // and not for their size.
    std::vector<uint8_t> bytes(8192);
    RecordedDevice device;
    // One set of arguments goes to both calls, with the log line expected from each. Refusals over
    // the handle or region say "read from", while the one over size says just "read", hence two
    // strings per case.
    struct Case {
        uint32_t handle;
        int32_t x, y;
        uint32_t w, h;
        uint64_t bytes;
        std::string readLine, updateLine;
    };
    const std::string h = std::to_string(handle);
    // Each row breaks a single condition: x, then width, then y, then one byte too few, and last a
    // handle that does not exist. The 8191-byte row has a valid region, since the size is checked
    // last.
    const std::vector<Case> cases = {
        {handle, 1, 0, kW, kH, 8192, "Failed to read from ColorBuffer:" + h + ", unhandled subrect.",
         "Failed to update ColorBuffer:" + h + ", unhandled subrect."},
        {handle, 0, 0, kW - 1, kH, 8192, "Failed to read from ColorBuffer:" + h + ", unhandled subrect.",
         "Failed to update ColorBuffer:" + h + ", unhandled subrect."},
        {handle, 0, 1, kW, kH, 8192, "unhandled subrect.", "unhandled subrect."},
        {handle, 0, 0, kW, kH, 8191, "Failed to read ColorBuffer:" + h + ", 8191 bytes cannot hold its 8192.",
         "Failed to update ColorBuffer:" + h + ", 8191 bytes cannot hold its 8192."},
        {777777, 0, 0, kW, kH, 8192, "Failed to read from ColorBuffer:777777, not found.",
         "Failed to update ColorBuffer:777777, not found."},
    };
    // Standard error is captured around each call separately, so a line logged by the read cannot
    // satisfy the check on the update.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readLine);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(readColorBufferToBytes(c.handle, c.x, c.y, c.w, c.h, bytes.data(), c.bytes));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.readLine), std::string::npos) << log;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(updateColorBufferFromBytes(c.handle, c.x, c.y, c.w, c.h, bytes.data(), c.bytes));
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.updateLine), std::string::npos) << log;
    }
    EXPECT_EQ(device.submits, 0);
    EXPECT_TRUE(device.imageBarriers.empty());
    // The refusals come before the point where a transfer notes a new layout, so the record still
    // describes a fresh image.
    EXPECT_EQ(getColorBufferInfo(handle).currentLayout, VK_IMAGE_LAYOUT_UNDEFINED);
}

// The staging buffer bounds reads as it bounds updates: exactly 128 MiB passes both ways, an
// image larger than it is refused both ways.
TEST_F(VkColorBufferTest, TheStagingBufferBoundsBothDirections) {
    {
        // 4096 * 8192 * 4 = 134217728 bytes, exactly 128 MiB. The limit is inclusive: a transfer
        // is refused only when its size is greater than the staging buffer.
        const uint32_t handle = makeBuffer(4096, 8192);
        ASSERT_TRUE(setup(handle, true));
        std::vector<uint8_t> bytes = pattern(size_t(128) << 20, 6);
        ASSERT_TRUE(updateColorBufferFromBytes(handle, 0, 0, 4096, 8192, bytes.data(), bytes.size()));
        std::vector<uint8_t> back(bytes.size());
        ASSERT_TRUE(readColorBufferToBytes(handle, 0, 0, 4096, 8192, back.data(), back.size()));
        EXPECT_TRUE(back == bytes);
        fb().closeColorBuffer(handle);
    }
    // 8192 * 8192 * 4 = 268435456 bytes, twice the staging buffer. The set-up still succeeds, as
    // the bound applies to transfers and not to the image.
    const uint32_t handle = makeBuffer(8192, 8192);
    ASSERT_TRUE(setup(handle, true));
    // The caller's memory is big enough for the whole image, which leaves the staging buffer as
    // the one reason to refuse.
    std::vector<uint8_t> bytes(size_t(256) << 20);
    RecordedDevice device;
    const std::string line = ", transfer size 268435456 too large for staging buffer size:134217728.";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(readColorBufferToBytes(handle, 0, 0, 8192, 8192, bytes.data(), bytes.size()));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to read ColorBuffer:" + std::to_string(handle) + line),
              std::string::npos)
        << log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(updateColorBufferFromBytes(handle, 0, 0, 8192, 8192, bytes.data(), bytes.size()));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to update ColorBuffer:" + std::to_string(handle) + line),
              std::string::npos)
        << log;
    EXPECT_EQ(device.submits, 0);
}

// A set-up that cannot finish leaves no image, view or memory behind; one that finished is
// reported again by a second call.
TEST_F(VkColorBufferTest, AFailedSetupDestroysWhatItMade) {
    const uint32_t handle = makeBuffer(32, 32);
    RecordedDevice device;
    // Images alive at the moment: creation adds one and destruction takes one off, so 0 after a
    // failed set-up means that whatever it made was destroyed.
    int images = 0;
    device.overrides().override<&Dispatch::vkCreateImage>(
        [&](VkDevice d, const VkImageCreateInfo* info, const VkAllocationCallbacks* a, VkImage* out) {
            ++images;
            return device.overrides().underlying().vkCreateImage(d, info, a, out);
        });
    device.overrides().override<&Dispatch::vkDestroyImage>(
        [&](VkDevice d, VkImage image, const VkAllocationCallbacks* a) {
            // Destroying a null handle is a legal no-op in Vulkan and must not lower the count.
            if (image != VK_NULL_HANDLE) --images;
            device.overrides().underlying().vkDestroyImage(d, image, a);
        });
    // A copy of the whole structure, so the flags cleared below can be put back in one assignment.
    const VkPhysicalDeviceMemoryProperties saved = emulation().deviceInfo.memoryProperties;
    {
        // No memory type of the device has the wanted property.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        VkPhysicalDeviceMemoryProperties& props = emulation().deviceInfo.memoryProperties;
        // Clearing the device-local bit from each type leaves none that matches what setup asks
        // for by default. The heaps and the number of types stay as they were.
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            props.memoryTypes[i].propertyFlags &= ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
    }
    EXPECT_FALSE(setup(handle, true));
    EXPECT_EQ(images, 0);
    EXPECT_EQ(getColorBufferInfo(handle).image, VkImage(VK_NULL_HANDLE));
    {
        // Put back before the next part, so that there the view is the thing that fails.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        emulation().deviceInfo.memoryProperties = saved;
    }
    // The view fails after the image and its memory were made.
    const int fds = openFds();
    // From here until restore, creating a view reports out of host memory.
    device.overrides().fail<&Dispatch::vkCreateImageView>(VK_ERROR_OUT_OF_HOST_MEMORY);
    // Not Vulkan only this time, so memory may be exported to GL; the descriptor count below
    // checks that no exported descriptor outlives the failure.
    EXPECT_FALSE(setup(handle, false));
    EXPECT_EQ(images, 0);
    EXPECT_EQ(openFds(), fds);
    device.overrides().restore<&Dispatch::vkCreateImageView>();

    bool exported = false;
    VkDeviceSize size = 0, again = 0;
    // Different starting values, so the comparison of the two types below cannot pass if neither
    // call writes its result.
    uint32_t type = 99, typeAgain = 98;
    ASSERT_TRUE(setupVkColorBuffer(handle, false, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &exported,
                                   &size, &type, nullptr));
    // Asks for another mode and another kind of memory on purpose. The buffer is already set up,
    // so the call succeeds with the first set-up's size and type, and the new wishes change
    // nothing.
    ASSERT_TRUE(setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, nullptr,
                                   &again, &typeAgain, nullptr));
    EXPECT_EQ(again, size);
    EXPECT_EQ(typeAgain, type);
    // Still the mode of the first call, although the second asked for Vulkan only.
    EXPECT_EQ(getColorBufferInfo(handle).vulkanMode, 0u);
    // The two successful calls made a single image between them.
    EXPECT_EQ(images, 1);
}

// A YUV buffer's GL contents (its planes) are not the RGBA image Vulkan keeps: refused, never
// read past.
TEST_F(VkColorBufferTest, YuvGlContentsOfAnotherSizeAreNotCopiedIntoTheImage) {
    // The GL side holds YV12 planes while the image is RGBA, 64 * 64 * 4 = 16384 bytes, so the two
    // lengths differ.
    const uint32_t handle = makeBuffer(64, 64, FRAMEWORK_FORMAT_YV12);
    ASSERT_TRUE(setup(handle, false));
    const VkEmulation::ColorBufferInfo info = getColorBufferInfo(handle);
    EXPECT_EQ(info.imageCreateInfo.format, VK_FORMAT_R8G8B8A8_UNORM);
    // Not shared even with interop on, so the sync call takes the copying path and reaches the
    // size comparison.
    EXPECT_FALSE(info.exportedToGl);
    RecordedDevice device;
    ::testing::internal::CaptureStderr();
    // Refused before the contents are read or anything is recorded, which is why no submission is
    // counted.
    EXPECT_FALSE(updateVkColorBufferFromGl(handle));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("are not the image's 16384"), std::string::npos) << log;
    EXPECT_EQ(device.submits, 0);
}

TEST_F(VkColorBufferTest, UnknownHandlesReadTheDefaultRecord) {
    // An unknown handle yields a record that belongs to the external queue family and has no
    // exported descriptor; -1 marks its absence, as 0 is a valid descriptor.
    const VkEmulation::ColorBufferInfo info = getColorBufferInfo(424242);
    EXPECT_EQ(info.currentQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);
    EXPECT_EQ(info.memory.exportedHandle, -1);
    EXPECT_EQ(getColorBufferExtMemoryHandle(424242), -1);
    // The sync calls and the set-up report false for such a handle and do not create an entry's
    // worth of state to work on.
    EXPECT_FALSE(updateGlColorBufferFromVk(424242));
    EXPECT_FALSE(updateVkColorBufferFromGl(424242));
    EXPECT_FALSE(setupVkColorBuffer(424242, false, 1, nullptr, nullptr, nullptr, nullptr));
}

// ---- Lending and hand-back.

BorrowedImageInfoVk* asVk(const std::unique_ptr<nimbrel::BorrowedImageInfo>& info) {
    // Gives null when the borrowed image is of another kind, which the caller asserts against. The
    // pointer is not owned and lasts as long as the unique_ptr.
    return dynamic_cast<BorrowedImageInfoVk*>(info.get());
}

TEST_F(VkColorBufferTest, BorrowsStateWhereTheImageIsAndWhereItMustBeLeft) {
    const uint32_t host = emulation().queueFamilyIndex;
    constexpr uint32_t kExternal = VK_QUEUE_FAMILY_EXTERNAL;
    // The before fields are written into the record. The pre fields are what the borrower is told
    // to find, and the post fields what it must leave behind. There is no separate pre layout
    // because it equals the one before in each case.
    struct Case {
        const char* name;
        bool display, target, nativeSwapchain;
        VkImageLayout before;
        uint32_t beforeFamily;
        uint32_t preFamily;
        VkImageLayout post;
        uint32_t postFamily;
    };
    // Undefined layouts end as shader read-only and external, except for a target on the native
    // swapchain, which ends as transfer source and stays with the host. A composition borrow keeps
    // a layout that is already defined. The last row differs in its first family: a released image
    // is recorded as external, yet a display borrower is told the host family.
    const std::vector<Case> cases = {
        {"composition layer", false, false, false, VK_IMAGE_LAYOUT_UNDEFINED, host, host,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal},
        {"composition keeps a defined layout", false, false, false, VK_IMAGE_LAYOUT_GENERAL,
         kExternal, kExternal, VK_IMAGE_LAYOUT_GENERAL, kExternal},
        {"target without native swapchain", false, true, false, VK_IMAGE_LAYOUT_UNDEFINED, host,
         host, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal},
        {"target on the native swapchain", false, true, true, VK_IMAGE_LAYOUT_UNDEFINED, host,
         host, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host},
        {"layer on the native swapchain", false, false, true, VK_IMAGE_LAYOUT_UNDEFINED, host,
         host, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal},
        {"display", true, false, false, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host, host,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal},
        {"display of a released image", true, false, false,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal, host,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kExternal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t handle = makeBuffer(40, 24);
        ASSERT_TRUE(setup(handle, true));
        {
            std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
            // Set afresh in each case, so one case's choice does not carry over into the next.
            emulation().useVulkanNativeSwapchain = c.nativeSwapchain;
            // Only the record is changed; the image itself is not transitioned. That is enough,
            // because the checks below compare what is recorded and what is handed out.
            emulation().colorBuffers[handle].currentLayout = c.before;
            emulation().colorBuffers[handle].currentQueueFamilyIndex = c.beforeFamily;
        }
        // The display form has no target flag, so that column has no effect in the display rows.
        std::unique_ptr<nimbrel::BorrowedImageInfo> borrowed =
            c.display ? borrowColorBufferForDisplay(handle)
                      : borrowColorBufferForComposition(handle, c.target);
        BorrowedImageInfoVk* vk = asVk(borrowed);
        ASSERT_NE(vk, nullptr);
        EXPECT_EQ(vk->id, handle);
        EXPECT_EQ(vk->width, 40u);
        EXPECT_EQ(vk->height, 24u);
        // The borrower gets the buffer's own image and view, not copies, so the buffer has to
        // outlive the borrow.
        EXPECT_EQ(vk->image, getColorBufferInfo(handle).image);
        EXPECT_EQ(vk->imageView, getColorBufferInfo(handle).imageView);
        EXPECT_EQ(vk->imageCreateInfo.format, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(vk->preBorrowLayout, c.before);
        EXPECT_EQ(vk->preBorrowQueueFamilyIndex, c.preFamily);
        EXPECT_EQ(vk->postBorrowLayout, c.post);
        EXPECT_EQ(vk->postBorrowQueueFamilyIndex, c.postFamily);
        // The record moves to the state after the borrow as soon as the image is lent. The
        // borrower is therefore bound to leave the image that way, or the next barrier would start
        // from a wrong layout.
        EXPECT_EQ(getColorBufferInfo(handle).currentLayout, c.post);
        EXPECT_EQ(getColorBufferInfo(handle).currentQueueFamilyIndex, c.postFamily);
        fb().closeColorBuffer(handle);
    }
    ::testing::internal::CaptureStderr();
    // Both forms answer an unknown handle with null and a log line.
    EXPECT_EQ(borrowColorBufferForDisplay(515151), nullptr);
    EXPECT_EQ(borrowColorBufferForComposition(515151, false), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Invalid ColorBuffer handle 515151."), std::string::npos) << log;
}

// A fresh buffer's hand-back records the layout barrier and the release to the external queue
// family; the next one reuses the pool entry under the next number; one already released
// submits nothing.
TEST_F(VkColorBufferTest, HandBackReleasesTheImageToTheGuest) {
    const uint32_t handle = makeBuffer(16, 16);
    ASSERT_TRUE(setup(handle, true));
    RecordedDevice device;
    releaseColorBufferForGuestUse(handle);
    // A fresh image needs both steps: first the change to shader read-only, then the release,
    // which keeps that layout and changes just the owner.
    ASSERT_EQ(device.imageBarriers.size(), 2u);
    // These references point into the recorder's vector, which later hand-backs append to and may
    // move, so they are not used beyond this group of checks.
    const VkImageMemoryBarrier& layout = device.imageBarriers[0].barrier;
    EXPECT_EQ(layout.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(layout.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(layout.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(layout.srcAccessMask, VkAccessFlags(VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT));
    const VkImageMemoryBarrier& release = device.imageBarriers[1].barrier;
    EXPECT_EQ(release.oldLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(release.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The release names two real families, unlike the layout barrier before it, and that is what
    // makes it an ownership transfer.
    EXPECT_EQ(release.srcQueueFamilyIndex, emulation().queueFamilyIndex);
    EXPECT_EQ(release.dstQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);
    EXPECT_EQ(device.submits, 1);
    ASSERT_EQ(emulation().queueTransferCommandBuffers.size(), 1u);
    // Kept as a pointer so that the check after the next hand-back sees whether this same marker
    // was renumbered in place.
    const cindra::DebugMarkerManager::Marker* marker =
        emulation().queueTransferCommandBuffers[0].debugMarker->marker();
    // Copied out now, since reusing the entry changes the number in the marker.
    const uint32_t first = marker->sequence;
    EXPECT_EQ(std::string(marker->beginLabel),
              "acquireColorBuffersForHostComposing vkBeginCommandBuffer: " + std::to_string(first));
    EXPECT_EQ(getColorBufferInfo(handle).currentLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(getColorBufferInfo(handle).currentQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);

    // Released already: nothing to do.
    releaseColorBufferForGuestUse(handle);
    EXPECT_EQ(device.submits, 1);

    // A display borrow takes it to the host queue's family for the borrower; the next hand-back
    // reuses the entry.
    {
        // Written straight into the record in place of a real borrow. The layout stays shader
        // read-only, so the next hand-back has just the ownership to change.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        emulation().colorBuffers[handle].currentQueueFamilyIndex = emulation().queueFamilyIndex;
    }
    releaseColorBufferForGuestUse(handle);
    EXPECT_EQ(device.submits, 2);
    // Two barriers from the first hand-back and one from this one, as no layout change was needed.
    EXPECT_EQ(device.imageBarriers.size(), 3u);  // the release alone
    // Still one entry: the earlier command buffer was free again and was reused, not joined by a
    // second.
    EXPECT_EQ(emulation().queueTransferCommandBuffers.size(), 1u);
    EXPECT_EQ(marker->sequence, first + 1);

    ::testing::internal::CaptureStderr();
    // The call returns nothing, so for an unknown handle the log line and the unchanged submission
    // count are the evidence.
    releaseColorBufferForGuestUse(616161);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to find ColorBuffer handle 616161."), std::string::npos);
    EXPECT_EQ(device.submits, 2);
}

}  // namespace
