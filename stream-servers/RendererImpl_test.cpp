// The renderer on the real frame buffer (headless Mesa): channels whose render threads serve
// renderControl, the stop and finish orders, the snapshot stage, consumers over guest rings,
// process clean-ups, displays and the virtio-gpu operation table.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/System.h"
#include "decoders/renderControl_enc.h"
#include "stream-servers/FrameworkFormats.h"
#include "stream-servers/RenderThreadServicesImpl.h"
#include "tests/support/AsgGuestRings.h"
#include "tests/support/RendererTest.h"

namespace {

using cindra::ChannelBuffer;
using nimbrel::testing::renderControlEncoder;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using nimbrel::testing::RendererTest;
using Peer = FrameBufferTestPeer;
using ChannelPtr = std::shared_ptr<RenderChannelImpl>;

// The connection asks for the renderer version; true once the whole reply came back, which
// takes a render thread running the real renderControl decoder.
bool serves(RenderChannelImpl& channel, bool fresh = true) {
    renderControlEncoder rc;
    rc.rcGetRendererVersion();
    std::vector<unsigned char> bytes(fresh ? 4 : 0, 0);  // a connection's first word
    bytes.insert(bytes.end(), rc.bytes.begin(), rc.bytes.end());
    ChannelBuffer buffer;
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    if (channel.tryWrite(std::move(buffer)) != RenderChannel::IoResult::Ok) return false;
    size_t got = 0;
    while (got < rc.replies.at(0).size()) {
        ChannelBuffer reply;
        if (channel.readWithDeadline(&reply, tavoro::base::monotonicUs() + 30'000'000) !=
            RenderChannel::IoResult::Ok) {
            return false;
        }
        got += reply.size();
    }
    return got == rc.replies.at(0).size();
}

bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 30000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The renderer no longer references the channel and its render thread has been joined.
void expectReleasedAndJoined(const ChannelPtr& channel) {
    EXPECT_EQ(channel.use_count(), 1);
    EXPECT_TRUE(channel->renderThread()->waitNoBlock());
}

TEST(Renderer, InitialisesOnceOverTheRealFrameBuffer) {
    Peer::prepareProcess();
    auto impl = std::make_shared<cindra::RendererImpl>();
    ASSERT_TRUE(impl->initialize(64, 64, false, true));
    FrameBuffer* const fb = FrameBuffer::getFB();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(&cindra::renderThreadServices(), &cindra::productionRenderThreadServices());

    EXPECT_FALSE(impl->initialize(64, 64, false, true));
    EXPECT_EQ(FrameBuffer::getFB(), fb);

    const cindra::RendererGlStrings strings = impl->getGlStrings();
    EXPECT_EQ(strings.vendor, fb->graphicsAdapterVendor());
    EXPECT_EQ(strings.renderer, fb->graphicsAdapterName());
    EXPECT_EQ(strings.version, fb->graphicsApiVersion());
    EXPECT_FALSE(strings.renderer.empty());

    // The last share, held through the interface, destroys the renderer.
    cindra::RendererPtr renderer = std::move(impl);
    renderer.reset();
}

TEST_F(RendererTest, StopWithoutWaitThenWithWaitJoinsEveryChannelThread) {
    std::vector<ChannelPtr> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(renderer->createRenderChannel());
        ASSERT_NE(channels.back(), nullptr);
        ASSERT_TRUE(serves(*channels.back()));
    }
    renderer->stop(false);
    for (const ChannelPtr& channel : channels) {
        EXPECT_EQ(channel.use_count(), 2);  // kept until its thread has been joined
        EXPECT_TRUE(channel->isStopped());
    }
    EXPECT_EQ(renderer->createRenderChannel(), nullptr);

    renderer->stop(true);
    for (const ChannelPtr& channel : channels) expectReleasedAndJoined(channel);
    EXPECT_EQ(renderer->createRenderChannel(), nullptr);
}

TEST_F(RendererTest, ChannelCreationDropsChannelsWhoseThreadsFinished) {
    ChannelPtr ended = renderer->createRenderChannel();
    ChannelPtr live = renderer->createRenderChannel();
    ASSERT_TRUE(ended && live);
    ended->stopFromHost();
    ASSERT_TRUE(waitUntil([&] { return ended->renderThread()->isFinished(); }));

    ChannelPtr next = renderer->createRenderChannel();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(ended.use_count(), 1);
    EXPECT_EQ(live.use_count(), 2);
    EXPECT_TRUE(serves(*next));
}

TEST_F(RendererTest, FinishJoinsTheChannelsAndNewOnesServe) {
    ChannelPtr old = renderer->createRenderChannel();
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(serves(*old));
    renderer->finish();
    expectReleasedAndJoined(old);

    ChannelPtr fresh = renderer->createRenderChannel();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(serves(*fresh));
}

TEST_F(RendererTest, OnlyTheBeginningOfTheReloadStepEndsTheChannels) {
    ChannelPtr channel = renderer->createRenderChannel();
    ASSERT_NE(channel, nullptr);
    const std::pair<int, int> ignored[] = {{0, 0}, {2, 0}, {1, 2}, {1, -1}, {-1, 1}};
    for (const auto& [operation, stage] : ignored) {
        renderer->onSnapshotStage(operation, stage);
        EXPECT_EQ(channel.use_count(), 2) << operation << "/" << stage;
    }
    renderer->onSnapshotStage(cindra::RendererImpl::kSnapshotOperationReload,
                              cindra::RendererImpl::kSnapshotStageBegin);
    expectReleasedAndJoined(channel);
    renderer->onSnapshotStage(cindra::RendererImpl::kSnapshotOperationReload,
                              cindra::RendererImpl::kSnapshotStageEnd);
    ChannelPtr next = renderer->createRenderChannel();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(serves(*next));
}

// A consumer over guest rings whose address-space context answers "exit" to its next
// unavailable read once released, and records that it did.
struct GatedConsumer {
    explicit GatedConsumer(cindra::RendererImpl& renderer) {
        tavoro::emulation::asg::ConsumerCallbacks callbacks;
        std::shared_future<void> released = release.get_future().share();
        callbacks.onUnavailableRead = [this, released] {
            released.wait();
            exited = true;
            return -1;
        };
        callbacks.getHostPointer = [](uint64_t) -> char* { return nullptr; };
        handle = renderer.createAsgConsumer(rings.context, nullptr, callbacks, 7, 3, "consumer");
    }

    nimbrel::testing::AsgGuestRings rings;
    std::promise<void> release;
    std::atomic<bool> exited{false};
    cindra::Renderer::AsgConsumerHandle handle = nullptr;
};

TEST_F(RendererTest, DestroyingAConsumerJoinsIt) {
    GatedConsumer consumer(*renderer);
    ASSERT_NE(consumer.handle, nullptr);
    EXPECT_EQ(renderer->asgConsumerCountForTesting(), 1u);
    consumer.release.set_value();
    renderer->destroyAsgConsumer(consumer.handle);
    EXPECT_TRUE(consumer.exited);
    EXPECT_EQ(renderer->asgConsumerCountForTesting(), 0u);
}

TEST_F(RendererTest, StopWithWaitJoinsAConsumerItsDeviceLetGoOf) {
    GatedConsumer consumer(*renderer);
    ASSERT_NE(consumer.handle, nullptr);
    // The device tells the consumer to exit shortly after the stop has begun, without
    // destroying it through the renderer.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        consumer.release.set_value();
    });
    renderer->stop(true);
    EXPECT_TRUE(consumer.exited);
    EXPECT_EQ(renderer->asgConsumerCountForTesting(), 0u);
    device.join();
    renderer->destroyAsgConsumer(consumer.handle);  // a late release finds nothing to do
}

TEST_F(RendererTest, PostLoadRegistrationsAndResumesMayOverlap) {
    GatedConsumer consumer(*renderer);
    ASSERT_NE(consumer.handle, nullptr);
    constexpr int kRounds = 10000;
    std::thread registrar([&] {
        for (int i = 0; i < kRounds; ++i) renderer->asgConsumerRegisterPostLoad(consumer.handle);
    });
    for (int i = 0; i < kRounds; ++i) renderer->resumeAll();
    registrar.join();
    renderer->resumeAll();
    consumer.release.set_value();
    renderer->destroyAsgConsumer(consumer.handle);
    // A registration of a consumer destroyed since is forgotten, not resumed.
    renderer->asgConsumerRegisterPostLoad(consumer.handle);
    renderer->resumeAll();
}

TEST_F(RendererTest, QueuedCleanupsRunInOrderBeforeTheWaitReturns) {
    constexpr uint64_t kProcesses[] = {11, 12, 13};
    std::mutex orderLock;
    std::vector<uint64_t> order;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    fb().lock();
    for (uint64_t puid : kProcesses) {
        Peer::procOwnedCleanupCallbacks(fb())[puid][&order] = [&, puid, opened] {
            if (puid == kProcesses[0]) opened.wait();
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(puid);
        };
    }
    fb().unlock();

    for (uint64_t puid : kProcesses) renderer->createProcessResources(puid);
    // Each call returns at once, although the first clean-up cannot finish yet.
    for (uint64_t puid : kProcesses) renderer->cleanupProcGLObjects(puid);
    for (uint64_t puid : kProcesses) {
        EXPECT_EQ(Peer::procOwnedResources(fb()).take(puid), nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(orderLock);
        EXPECT_TRUE(order.empty());
    }
    gate.set_value();
    renderer->waitForPendingCleanups();
    std::lock_guard<std::mutex> lock(orderLock);
    EXPECT_EQ(order, (std::vector<uint64_t>{11, 12, 13}));
}

TEST_F(RendererTest, PauseWaitsForQueuedCleanupsAndResumeLetsChannelsGoOn) {
    ChannelPtr channel = renderer->createRenderChannel();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(serves(*channel));
    constexpr uint64_t kProcess = 31;
    std::atomic<bool> cleaned{false};
    fb().lock();
    Peer::procOwnedCleanupCallbacks(fb())[kProcess][&cleaned] = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cleaned = true;
    };
    fb().unlock();
    renderer->createProcessResources(kProcess);
    renderer->cleanupProcGLObjects(kProcess);

    renderer->pauseAllForSnapshot();
    EXPECT_TRUE(cleaned);
    renderer->resumeAll();
    EXPECT_TRUE(serves(*channel, false));
}

size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST_F(RendererTest, DestructionWithLiveWorkLeavesNoThreadBehind) {
    const size_t before = threadCount();
    std::vector<ChannelPtr> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(renderer->createRenderChannel());
        ASSERT_NE(channels.back(), nullptr);
        ASSERT_TRUE(serves(*channels.back()));
    }
    GatedConsumer consumer(*renderer);
    ASSERT_NE(consumer.handle, nullptr);
    for (uint64_t puid : {21, 22, 23}) {
        renderer->createProcessResources(puid);
        renderer->cleanupProcGLObjects(puid);
    }
    EXPECT_GT(threadCount(), before);
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        consumer.release.set_value();
    });
    renderer.reset();
    device.join();
    EXPECT_TRUE(consumer.exited);
    for (const ChannelPtr& channel : channels) expectReleasedAndJoined(channel);
    // The render window's repaint worker and the clean-up worker went as well.
    EXPECT_LE(threadCount(), before);
}

TEST_F(RendererTest, UpdateMultiDisplayAddsAndRemovesADisplay) {
    constexpr uint32_t kDisplay = 5;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    EXPECT_EQ(fb().getDisplayPose(kDisplay, &x, &y, &width, &height), -1);

    renderer->updateMultiDisplay(kDisplay, 10, 20, 320, 240, 160, true);
    ASSERT_EQ(fb().getDisplayPose(kDisplay, &x, &y, &width, &height), 0);
    EXPECT_EQ((std::vector<int64_t>{x, y, width, height}),
              (std::vector<int64_t>{10, 20, 320, 240}));

    renderer->setMultiDisplayColorBuffer(kDisplay, 42);
    uint32_t colorBuffer = 0;
    EXPECT_EQ(fb().getDisplayColorBuffer(kDisplay, &colorBuffer), 0);
    EXPECT_EQ(colorBuffer, 42u);

    renderer->updateMultiDisplay(kDisplay, 0, 0, 0, 0, 0, false);
    EXPECT_EQ(fb().getDisplayPose(kDisplay, &x, &y, &width, &height), -1);
}

TEST_F(RendererTest, OperationTableLeavesPosition29EmptyAndForwardsTheRest) {
    const cindra::VirtioGpuOpTable* ops = renderer->getVirtioGpuOpTable();
    ASSERT_NE(ops, nullptr);
    for (size_t i = 0; i < sizeof(*ops) / sizeof(void*); ++i) {
        uintptr_t slot = 0;
        std::memcpy(&slot, reinterpret_cast<const char*>(ops) + i * sizeof(void*), sizeof(slot));
        EXPECT_EQ(slot == 0, i == 29) << "position " << i;
    }

    // Colour buffers: create, describe, update, read, open, post, close.
    constexpr uint32_t kHandle = 0x1234;
    ASSERT_EQ(ops->createColorBufferWithHandle(4, 4, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE,
                                               kHandle),
              kHandle);
    int width = 0, height = 0, internalFormat = 0;
    EXPECT_EQ(ops->getColorBufferInfo(kHandle, &width, &height, &internalFormat), 1);
    EXPECT_EQ((std::vector<int>{width, height, internalFormat}),
              (std::vector<int>{4, 4, GL_RGBA}));
    std::vector<uint8_t> pixels(4 * 4 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(ops->updateColorBuffer(kHandle, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                       pixels.data(), pixels.size()));
    std::vector<uint8_t> back(pixels.size());
    ops->readColorBuffer(kHandle, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, back.data(),
                         back.size());
    EXPECT_EQ(back, pixels);
    EXPECT_EQ(ops->openColorBuffer(kHandle), 0);
    EXPECT_EQ(ops->openColorBuffer(kHandle + 1), -1);
    EXPECT_TRUE(ops->postColorBuffer(kHandle, 0));
    EXPECT_EQ(ops->getLastPostedColorBufferHandle(), kHandle);
    EXPECT_TRUE(ops->postLastColorBuffer());
    ops->closeColorBuffer(kHandle);

    // A compose record too short for its header is refused; no callback is made.
    const uint8_t shortRecord[3] = {1, 0, 0};
    bool called = false;
    EXPECT_EQ(ops->composeWithCallback(sizeof(shortRecord), shortRecord,
                                       [&](std::shared_future<void>) { called = true; }),
              static_cast<uint32_t>(FrameBuffer::PostResult::Failed));
    EXPECT_FALSE(called);
    EXPECT_FALSE(ops->compose(sizeof(shortRecord), shortRecord));

    // Fence waits: a wait on an unknown fence still completes.
    std::promise<void> waited;
    ops->asyncWaitForGpuFenceWithCallback(0xdead, [&] { waited.set_value(); });
    EXPECT_EQ(waited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ops->waitForGpuFence(0xdead);
    ops->blockOnSyncThread(0);

    // EGL contexts for outside callers.
    EXPECT_NE(ops->getGlobalEGLContext(), nullptr);
    void* shared = ops->platformCreateSharedEglContext();
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(ops->platformDestroySharedEglContext(shared));
    EXPECT_FALSE(ops->platformDestroySharedEglContext(shared));
}

}  // namespace
