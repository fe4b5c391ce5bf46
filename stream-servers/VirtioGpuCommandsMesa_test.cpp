// Waits and compositions of virtio-gpu command submission on the renderer's operation table over a
// real frame buffer on Mesa: work on objects the frame buffer cannot find, or records it refuses,
// still lets later fences come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host-common/AddressSpaceDevice.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/RendererTest.h"

namespace {

using cindra::PipeVirglRenderer;

class VirtioGpuCommandsMesaTest : public nimbrel::testing::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        ASSERT_EQ(0, PipeVirglRenderer::get()->init(
                         this, STREAM_RENDERER_FLAGS_ASYNC_FENCES, &onFence,
                         renderer->getVirtioGpuOpTable(), FrameBuffer::getReadRecordedPixelsFn(),
                         addressSpaceDeviceOps()));
    }
    void TearDown() override {
        PipeVirglRenderer::get()->stopServing();
        RendererTest::TearDown();
    }

    static void onFence(void* cookie, const VirtioGpuFenceRecord* fence) {
        auto* self = static_cast<VirtioGpuCommandsMesaTest*>(cookie);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->fences.push_back(fence->fence_id);
        self->changed.notify_all();
    }
    // Fences on the global ring (ring 0 of context 3 with `contextRing`).
    static void fence(uint64_t id, bool contextRing) {
        VirtioGpuFenceRecord record = {};
        record.flags = contextRing ? 3 : 1;
        record.fence_id = id;
        record.ctx_id = 3;
        ASSERT_EQ(stream_renderer_create_fence(&record), 0);
    }
    bool waitForFences(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return fences.size() >= count; });
    }
    static int submit(std::vector<uint32_t> dwords) {
        return stream_renderer_submit_cmd(dwords.data(), 3, static_cast<int32_t>(dwords.size()));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> fences;
};

TEST_F(VirtioGpuCommandsMesaTest, WaitsOnUnknownObjectsStillComplete) {
    ASSERT_EQ(submit({0x9000, 0xDEAD, 0xBEEF}), 0);  // no such fence sync
    ASSERT_EQ(submit({0xA000, 1, 0, 0xDEAD, 0}), 0);  // no such Vulkan fence
    fence(1, false);
    ASSERT_EQ(submit({0xA002, 0xDEAD, 0}), 0);  // no such image
    fence(2, true);
    ASSERT_TRUE(waitForFences(2));
    std::lock_guard<std::mutex> lock(mutex);
    std::sort(fences.begin(), fences.end());
    EXPECT_EQ(fences, (std::vector<uint64_t>{1, 2}));
}

TEST_F(VirtioGpuCommandsMesaTest, RefusedCompositionStillReleasesItsRing) {
    EXPECT_EQ(submit({0xA003, 7, 0, 0}), -1);  // a record version the frame buffer refuses
    EXPECT_EQ(submit({0xA003}), -1);           // no record at all
    fence(1, true);
    ASSERT_TRUE(waitForFences(1));
}

}  // namespace
