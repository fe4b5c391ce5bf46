// The Vulkan YUV converter on lavapipe, into Vulkan-only colour buffers of a real frame buffer:
// plane layouts, the conversion against a CPU reference, refusals and its own synchronisation.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/YUVConverterVk.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/YuvReference.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

namespace fc = tavoro::featurecontrol;
using Dispatch = zandle_vk::VulkanDispatch;
using nimbrel::test::VulkanDispatchOverrides;

// Dereferences without a check, so the global emulation must already exist; the fixture's SetUp
// asserts that before a test body gets here.
VkEmulation& emulation() { return *getGlobalVkEmulation(); }
using namespace nimbrel::testing::yuv_reference;

TEST(YuvFrameLayoutTest, StridesOffsetsAndRefusals) {
    // The bit can turn format 2 into interleaved chroma. The second case below expects planar
    // chroma, so the bit is cleared first.
    fc::setFeatureBit(fc::YUV420888toNV21, false);
    const struct {
        uint32_t w, h, align;
        int32_t format;
        uint32_t luma, chroma;
        uint64_t cr, cb, total;
        bool interleaved;
    } cases[] = {
        {101, 50, 32, 1, 128, 64, 6400, 8000, 9600, false},
        {101, 50, 1, 2, 101, 50, 6300, 5050, 7550, false},
        {63, 47, 1, 3, 63, 31, 2962, 2961, 2961 + 2 * 31 * 23, true},
    };
    // The first case traced: width 101 rounds up to 128 and half of that is 64, so luma takes 128
    // × 50 = 6400 bytes and one chroma plane 64 × 25 = 1600. Cr then starts at 6400, Cb at 8000,
    // and the frame ends at 9600. The second case has Cb ahead of Cr, and in the third the two are
    // interleaved, with Cb on the even byte and Cr one byte later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        YuvFrameLayout l;
        ASSERT_TRUE(YuvFrameLayout::compute(c.w, c.h, c.align, c.format, &l));
        EXPECT_EQ(l.lumaStride, c.luma);
        EXPECT_EQ(l.chromaStride, c.chroma);
        EXPECT_EQ(l.crOffset, c.cr);
        EXPECT_EQ(l.cbOffset, c.cb);
        EXPECT_EQ(l.totalBytes, c.total);
        EXPECT_EQ(l.interleaved, c.interleaved);
    }
    YuvFrameLayout l;
    EXPECT_FALSE(YuvFrameLayout::compute(64, 64, 1, 0, &l));  // not YUV
    EXPECT_FALSE(YuvFrameLayout::compute(64, 64, 1, 4, &l));  // 16-bit samples
    EXPECT_FALSE(YuvFrameLayout::compute(1, 64, 1, 3, &l));   // no chroma column
    EXPECT_FALSE(YuvFrameLayout::compute(64, 64, 3, 1, &l));  // alignment
    // Rounding 4294967295 up to a multiple of 32 gives 4294967296, which does not fit the 32-bit
    // stride, so the size must be refused and not wrap to 0.
    EXPECT_FALSE(YuvFrameLayout::compute(UINT32_MAX, 4, 32, 1, &l));
}

// Requires a converter that finished construction, because one that is not ready refuses each
// conversion and the tests would then fail far from the cause.
class YuvConverterVkTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    void SetUp() override {
        FrameBufferTest::SetUp();
        ASSERT_NE(getGlobalVkEmulation(), nullptr);
        ASSERT_TRUE(emulation().yuvConverter && emulation().yuvConverter->ready());
    }
    // The gradient test sets this bit for one of its layouts, and a failed ASSERT there leaves the
    // loop with it still set, so it is cleared here for whatever test runs next.
    void TearDown() override {
        fc::setFeatureBit(fc::YUV420888toNV21, false);
        FrameBufferTest::TearDown();
    }

    // A Vulkan-only colour buffer of the format, holding half-transparent magenta first.
    static uint32_t makeBuffer(uint32_t w, uint32_t h, int32_t format) {
        const uint32_t handle = fb().createColorBuffer(int(w), int(h), GL_RGBA,
                                                       FrameworkFormat(format));
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                       nullptr, nullptr, nullptr));
        std::vector<uint8_t> before(size_t(w) * h * 4);
        // Each pixel becomes 7F 00 7F 7F. The alpha is not 255, so a conversion that left alpha
        // untouched would fail the opacity checks.
        for (size_t i = 0; i < before.size(); ++i) before[i] = i % 4 == 1 ? 0 : 0x7F;
        EXPECT_TRUE(updateColorBufferFromBytes(handle, 0, 0, w, h, before.data(), before.size()));
        return handle;
    }
    static std::vector<uint8_t> read(uint32_t handle, uint32_t w, uint32_t h) {
        std::vector<uint8_t> out(size_t(w) * h * 4);
        EXPECT_TRUE(readColorBufferToBytes(handle, 0, 0, w, h, out.data(), out.size()));
        return out;
    }
    // Through the frame buffer's update as a Vulkan guest reaches it (the GL side held apart:
    // with Vulkan-only buffers nothing of it is used).
    static bool guestUpdate(uint32_t handle, uint32_t w, uint32_t h,
                            const std::vector<uint8_t>& bytes) {
        // Held by reference so that the object can go back into the same slot. Nothing returns
        // between the two moves: the result waits in ok until both the flag and the object are
        // restored, also when the update is refused.
        auto& gl = FrameBufferTestPeer::emulationGl(fb());
        auto saved = std::move(gl);
        FrameBufferTestPeer::setGuestUsesMorvel(fb(), true);
        const bool ok = fb().updateColorBuffer(handle, 0, 0, int(w), int(h), GL_RGBA,
                                               GL_UNSIGNED_BYTE, bytes.data(), bytes.size());
        FrameBufferTestPeer::setGuestUsesMorvel(fb(), false);
        gl = std::move(saved);
        return ok;
    }
};

// Limited-range black and white: chroma 128 sits just above the centre.
TEST_F(YuvConverterVkTest, FlatBlackAndWhiteAtAlignment32) {
    // Chroma 128 is half a step above the centre of 127.5. With the BT.601 factors that adds about
    // 0.8 to red and 1.0 to blue and takes about 0.6 from green, so black comes out as 1, 0, 1.
    // White starts near 255: red and blue clamp there and green drops to 254.
    const struct {
        uint8_t y;
        uint8_t rgb[3];
    } cases[] = {{16, {1, 0, 1}}, {235, {255, 254, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.y));
        const uint32_t handle = makeBuffer(101, 50, 1);
        ASSERT_TRUE(guestUpdate(handle, 101, 50,
                                guestBytes(flat(101, 50, c.y, 128, 128), Layout::Yv12)));
        {
            std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
            // drawConvert is given only the image, so the frame buffer's path has to record the
            // new layout itself. A stale value would make a later transition start from the wrong
            // layout.
            EXPECT_EQ(emulation().colorBuffers[handle].currentLayout,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        const auto got = read(handle, 101, 50);
        for (size_t i = 0; i < got.size(); i += 4) {
            ASSERT_EQ(got[i], c.rgb[0]) << i / 4;
            ASSERT_EQ(got[i + 1], c.rgb[1]) << i / 4;
            ASSERT_EQ(got[i + 2], c.rgb[2]) << i / 4;
            ASSERT_EQ(got[i + 3], 255) << i / 4;
        }
        fb().closeColorBuffer(handle);
    }
}

// Each layout's planes read where the guest put them: gradients, the first luma row on top,
// odd sizes dropping the last half column and row, opaque.
TEST_F(YuvConverterVkTest, GradientsMatchTheReferenceInEveryLayout) {
    const struct {
        Layout layout;
        bool nv21;
    } layouts[] = {{Layout::Yv12, false},
                   {Layout::Yuv420Planar, false},
                   {Layout::Yuv420Nv21, true},
                   {Layout::Nv12, false}};
    // The first size is even and a multiple of 32 wide, so no row is padded. Width 100 makes YV12
    // rows 128 bytes long, which shows up any stride mistaken for the width. The last is odd both
    // ways and has 31 × 23 chroma samples.
    const uint32_t sizes[][2] = {{64, 48}, {100, 30}, {63, 47}};
    for (const auto& l : layouts) {
        // Set before the buffer is made and updated, since the plane layout depends on it, and
        // written for each row so that the NV12 row after the NV21 one sees it off again.
        fc::setFeatureBit(fc::YUV420888toNV21, l.nv21);
        for (const auto& s : sizes) {
            SCOPED_TRACE(testing::Message() << int(l.layout) << " " << s[0] << "x" << s[1]);
            // One set of planes feeds both the guest bytes and the CPU reference, so a difference
            // can come only from the packing, the conversion or the reference's own arithmetic.
            const Planes planes = gradient(s[0], s[1]);
            const uint32_t handle = makeBuffer(s[0], s[1], formatOf(l.layout));
            ASSERT_TRUE(guestUpdate(handle, s[0], s[1], guestBytes(planes, l.layout)));
            EXPECT_EQ(firstDifference(read(handle, s[0], s[1]), reference(planes), s[0], 1), "");
            fb().closeColorBuffer(handle);
        }
    }
}

// The converter on a table of its own: what it calls, and what it refuses before calling.
class CountedConverter {
public:
    // Each override counts the call and passes it on to the underlying entry, so the converter
    // still does real work on the device. The lambdas capture this, so the object has to stay
    // where it was built.
    CountedConverter() : mOverrides(*emulation().deviceDispatch) {
        mOverrides.override<&Dispatch::vkCreateBuffer>(
            [this](VkDevice d, const VkBufferCreateInfo* i, const VkAllocationCallbacks* a,
                   VkBuffer* b) {
                ++buffers;
                return mOverrides.underlying().vkCreateBuffer(d, i, a, b);
            });
        mOverrides.override<&Dispatch::vkQueueSubmit>(
            [this](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
                ++submits;
                return mOverrides.underlying().vkQueueSubmit(q, n, s, f);
            });
        mOverrides.override<&Dispatch::vkWaitForFences>(
            [this](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
                ++fenceWaits;
                return mOverrides.underlying().vkWaitForFences(d, n, f, all, t);
            });
        mOverrides.override<&Dispatch::vkDeviceWaitIdle>([this](VkDevice d) {
            ++deviceWaits;
            return mOverrides.underlying().vkDeviceWaitIdle(d);
        });
        // Shares the counter of vkDeviceWaitIdle: either call would also wait for work that other
        // users put on the shared queue.
        mOverrides.override<&Dispatch::vkQueueWaitIdle>([this](VkQueue q) {
            ++deviceWaits;
            return mOverrides.underlying().vkQueueWaitIdle(q);
        });
        VkEmulation& e = emulation();
        converter = std::make_unique<YUVConverterVk>(
            mOverrides.table(), e.instanceDispatch, e.device, e.physicalDevice, e.queue,
            e.queueLock, e.queueFamilyIndex, &e.debugMarkerManager, e.memoryAllocator.get());
        // Calls made during construction are not under test, so these counters start again.
        // deviceWaits is left out, so the zero expected of it later covers construction as well.
        buffers = submits = fenceWaits = 0;
    }
    int buffers = 0, submits = 0, fenceWaits = 0, deviceWaits = 0;
    std::unique_ptr<YUVConverterVk> converter;

private:
    VulkanDispatchOverrides mOverrides;
};

TEST_F(YuvConverterVkTest, ShortInputIsRefusedBeforeAnyUploadAndOnlyItsFenceIsWaited) {
    const uint32_t handle = makeBuffer(101, 50, 1);
    const auto before = read(handle, 101, 50);
    const auto bytes = guestBytes(flat(101, 50, 235, 128, 128), Layout::Yv12);
    ASSERT_EQ(bytes.size(), 9600u);
    CountedConverter counted;
    ASSERT_TRUE(counted.converter->ready());
    VkImage image;
    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        image = emulation().colorBuffers[handle].image;
    }
    // One byte short of the layout, no bytes at all, and a null pointer with the right length:
    // each must be refused by itself.
    const struct {
        const void* pixels;
        uint64_t bytes;
    } refused[] = {{bytes.data(), 9599}, {bytes.data(), 0}, {nullptr, 9600}};
    for (const auto& r : refused) {
        EXPECT_FALSE(counted.converter->drawConvert(image, 101, 50, r.pixels, r.bytes, 32, 1));
    }
    // Zero buffers created shows that the refusal comes before any staging memory is made, not
    // merely before the submit.
    EXPECT_EQ(counted.buffers, 0);
    EXPECT_EQ(counted.submits, 0);
    EXPECT_EQ(read(handle, 101, 50), before);
    // The frame buffer's own path refuses the same short frame.
    EXPECT_FALSE(guestUpdate(handle, 101, 50, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)));
    EXPECT_EQ(read(handle, 101, 50), before);

    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        ASSERT_TRUE(counted.converter->drawConvert(image, 101, 50, bytes.data(), bytes.size(), 32,
                                                   1));
        // The direct call bypasses the frame buffer, which would otherwise record the layout, so
        // the test does it by hand under the same lock before read() relies on it.
        emulation().colorBuffers[handle].currentLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    EXPECT_EQ(counted.submits, 1);
    EXPECT_EQ(counted.fenceWaits, 1);
    EXPECT_EQ(counted.deviceWaits, 0);
    // Luma 235 gives red 255 where the buffer held 0x7F before, so the accepted frame really
    // reached the image.
    EXPECT_EQ(read(handle, 101, 50)[0], 255);
    fb().closeColorBuffer(handle);
}

}  // namespace
