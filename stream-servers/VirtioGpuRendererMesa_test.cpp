// Colour buffer resources of the virtio-gpu object on the renderer's operation table over a real
// frame buffer on Mesa: guest bytes go through both transfers and come back exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host-common/AddressSpaceDevice.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/FakeVirtioGpuHost.h"
#include "tests/support/RendererTest.h"

namespace {

using cindra::PipeVirglRenderer;
using nimbrel::testing::GuestMemory;

// The fence ids the monitor was told of, in order.
struct FenceLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> ids;

    // Static, so that it can be passed as a plain function pointer; the log comes back through the
    // cookie given to init. Reports may arrive on another thread, hence the lock around the push.
    static void report(void* cookie, const VirtioGpuFenceRecord* fence) {
        auto* log = static_cast<FenceLog*>(cookie);
        std::lock_guard<std::mutex> l(log->lock);
        log->ids.push_back(fence->fence_id);
        log->changed.notify_all();
    }
    // The predicate is tested before the first sleep, so reports that arrived earlier count too.
    // Returns false if fewer than count ids have come after 10 seconds.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return ids.size() >= count; });
    }
};

class VirtioGpuRendererMesaTest : public nimbrel::testing::RendererTest {
protected:
    void SetUp() override {
        // The base set-up comes first because init takes the operation table from its renderer.
        RendererTest::SetUp();
        ASSERT_EQ(0, PipeVirglRenderer::get()->init(
                         &fences, STREAM_RENDERER_FLAGS_ASYNC_FENCES, FenceLog::report,
                         renderer->getVirtioGpuOpTable(), FrameBuffer::getReadRecordedPixelsFn(),
                         addressSpaceDeviceOps()));
    }
    void TearDown() override {
        // Serving stops before the base class tears down, while the frame buffer and the fence log
        // used as the cookie still exist.
        PipeVirglRenderer::get()->stopServing();
        RendererTest::TearDown();
    }

    FenceLog fences;

    // A null memory passes no iovecs, so the transfer uses those attached when the resource was
    // created; otherwise it uses the given memory. The box is taken by value so that callers can
    // write it inline and its address can still be passed on.
    static int transfer(bool write, uint32_t id, VirtioGpuBox box, GuestMemory* memory) {
        return write ? stream_renderer_transfer_write_iov(id, 0, 0, 0, 0, &box, 0,
                                                          memory ? memory->iovs.data() : nullptr,
                                                          memory ? memory->count() : 0)
                     : stream_renderer_transfer_read_iov(id, 0, 0, 0, 0, &box, 0,
                                                         memory ? memory->iovs.data() : nullptr,
                                                         memory ? memory->count() : 0);
    }
};

TEST_F(VirtioGpuRendererMesaTest, ColorBufferBytesRoundTripExactly) {
    struct Case {
        uint32_t format;
        size_t size;  // of a 16x8 image in the linear layout
    };
    // The first two images take 512 bytes each, the third 128 + 64 = 192.
    const Case cases[] = {{1, 16 * 8 * 4}, {67, 16 * 8 * 4}, {166, 16 * 8 + 16 * 4}};
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        GuestMemory guest(c.size, {3, 101, 131});
        // The pattern starts 5, 18, 31. As 13 is odd, any 256 consecutive bytes are all different,
        // so a shifted or swapped row would show in the comparison.
        for (size_t i = 0; i < c.size; ++i) guest.bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        VirtioGpuResourceCreateArgs args = {};
        args.handle = ++id;
        args.target = 2;
        args.format = c.format;
        args.width = 16;
        args.height = 8;
        ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
        ASSERT_EQ(0, transfer(true, id, {0, 0, 0, 16, 8, 1}, nullptr));

        GuestMemory back(c.size, {1, 77, 190});
        ASSERT_EQ(0, transfer(false, id, {0, 0, 0, 16, 8, 1}, &back));
        EXPECT_EQ(guest.bytes, back.bytes);
        stream_renderer_resource_unref(id);
    }
}

TEST_F(VirtioGpuRendererMesaTest, AWriteBoxReplacesOnlyItsPixels) {
    GuestMemory guest(4 * 4 * 4, {7});
    std::memset(guest.bytes.data(), 0x11, guest.bytes.size());
    VirtioGpuResourceCreateArgs args = {};
    args.handle = 7;
    args.target = 2;
    args.format = 67;
    args.width = 4;
    args.height = 4;
    ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
    ASSERT_EQ(0, transfer(true, 7, {0, 0, 0, 4, 4, 1}, nullptr));
    // The guest changes every byte, but transfers only pixel (2, 1).
    std::memset(guest.bytes.data(), 0x77, guest.bytes.size());
    // All guest bytes are now equal, so the result depends on where the pixel lands, not on where
    // in guest memory it was read.
    ASSERT_EQ(0, transfer(true, 7, {2, 1, 0, 1, 1, 1}, nullptr));

    GuestMemory back(64, {});
    ASSERT_EQ(0, transfer(false, 7, {0, 0, 0, 4, 4, 1}, &back));
    for (size_t i = 0; i < back.bytes.size(); ++i) {
        // With four bytes per pixel and four pixels per row, pixel (2, 1) has index 1 * 4 + 2 = 6,
        // which is bytes 24 to 27. Those must be 0x77 and the rest still 0x11.
        const bool inBox = i / 4 == 1 * 4 + 2;
        EXPECT_EQ(inBox ? 0x77 : 0x11, back.bytes[i]) << "byte " << i;
    }
}

TEST_F(VirtioGpuRendererMesaTest, AFenceAfterAFlushWaitsForThePost) {
    GuestMemory guest(4 * 4 * 4, {});
    VirtioGpuResourceCreateArgs args = {};
    args.handle = 3;
    args.target = 2;
    args.format = 67;
    args.width = 4;
    args.height = 4;
    ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
    std::vector<uint8_t> frame(64);
    stream_renderer_flush_resource_and_readback(3, 0, 0, 4, 4, frame.data(), 64);
    VirtioGpuFenceRecord fence = {};
    // Without the ring index flag, createFence puts both fences on the global ring, so their
    // reports can be compared as one sequence.
    fence.flags = STREAM_RENDERER_FLAG_FENCE;
    fence.fence_id = 11;
    EXPECT_EQ(0, stream_renderer_create_fence(&fence));
    // A flush of something that is not a colour buffer holds no fence back.
    stream_renderer_flush_resource_and_readback(404, 0, 0, 4, 4, nullptr, 0);
    // The record can be reused at once, because createFence copies the id into its own report
    // before returning.
    fence.fence_id = 12;
    EXPECT_EQ(0, stream_renderer_create_fence(&fence));
    ASSERT_TRUE(fences.waitFor(2));
    // Checks order as well as arrival: the fence behind the flush must be reported before the
    // later one.
    EXPECT_EQ((std::vector<uint64_t>{11, 12}), fences.ids);
}

}  // namespace
