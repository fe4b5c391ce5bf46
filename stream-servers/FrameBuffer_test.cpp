// The frame buffer's core on a frame buffer that was constructed but never initialised: handles,
// the last-reference drain, readiness, finalisation, the display wrappers and the usage report.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace {

using Peer = FrameBufferTestPeer;
using nimbrel::testing::RecordingVkEmulation;

constexpr uint32_t kMax = 0xffffffffu;

// The frame buffer, and m_lock held by the test for the "Locked" operations.
struct LockedFrameBuffer {
    std::unique_ptr<FrameBuffer> fb = Peer::makeUninitialized();
    uint32_t next() {
        tavoro::base::AutoLock lock(fb->m_lock);
        return fb->nextFreeHandleLocked();
    }
    // The drain is entered with the lock held, so when the teardown probe below finds the lock
    // free, the drain itself must have let go of it.
    void drain() {
        tavoro::base::AutoLock lock(fb->m_lock);
        fb->processPendingColorBufferDestroys();
    }
};

TEST(FrameBufferCore, HandlesStartAtOneSkipZeroAndKeysInUseAcrossTheWrap) {
    LockedFrameBuffer f;
    EXPECT_EQ(f.next(), 1u);
    EXPECT_EQ(f.next(), 2u);

    // Keys of each of the four tables in the way, on both sides of the wrap.
    Peer::buffers(*f.fb)[kMax - 1];
    Peer::contexts(*f.fb)[kMax];
    Peer::colorBuffers(*f.fb)[1];
    Peer::windowSurfaces(*f.fb)[2];
    // With kMax - 2 as the last handle, the search meets kMax - 1 (a buffer), kMax (a context), 0
    // (never handed out), 1 (a colour buffer) and 2 (a window surface), so the first free handle
    // is 3.
    Peer::setLastHandle(kMax - 2);
    EXPECT_EQ(f.next(), 3u);
    EXPECT_EQ(f.next(), 4u);

    // EGL image handles are not in the handle space.
    Peer::images(*f.fb)[kMax - 2];
    Peer::setLastHandle(kMax - 3);
    // kMax - 2 is a key in the image table only, and the search still returns it.
    EXPECT_EQ(f.next(), kMax - 2);
}

TEST(FrameBufferCore, DrainDropsOneReferencePerNoticeAndTearsDownWithTheLockFree) {
    RecordingVkEmulation::reset();
    LockedFrameBuffer f;
    struct Row {
        uint32_t handle;
        uint32_t count;    // before the notice
        uint32_t after;    // kept count, or 0 with the entry gone
        bool erased;
    };
    const Row rows[] = {
        {10, 1, 0, true},
        {11, 2, 1, false},
        {12, 0, 0, false},  // a notice at 0 logs and never wraps the count
    };
    for (const Row& row : rows) Peer::colorBuffers(*f.fb)[row.handle].refcount = row.count;
    for (const Row& row : rows) f.fb->onColorBufferLastReferenceDropped(row.handle);
    f.fb->onColorBufferLastReferenceDropped(99);  // not in the table

    std::vector<bool> lockFree;
    RecordingVkEmulation::setTeardownProbe([&](uint32_t) {
        // The lock is tried from a second thread, since a try on the draining thread would not
        // tell reliably whether that thread still holds it. It is given back at once, or the drain
        // could not take it again.
        auto probe = std::async(std::launch::async, [&] {
            if (!f.fb->m_lock.tryLock()) return false;
            f.fb->m_lock.unlock();
            return true;
        });
        lockFree.push_back(probe.get());
    });
    f.drain();
    RecordingVkEmulation::setTeardownProbe(nullptr);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.handle);
        auto& table = Peer::colorBuffers(*f.fb);
        ASSERT_EQ(table.count(row.handle) == 0, row.erased);
        if (!row.erased) {
            EXPECT_EQ(table[row.handle].refcount, row.after);
        }
    }
    // Only handle 10 went from one reference to none, so there is one teardown, and the probe ran
    // once.
    EXPECT_EQ(RecordingVkEmulation::colorBufferTeardowns(), std::vector<uint32_t>{10});
    EXPECT_EQ(lockFree, std::vector<bool>{true});
}

TEST(FrameBufferCore, NoticesPastTheChannelAreNotLost) {
    RecordingVkEmulation::reset();
    LockedFrameBuffer f;
    constexpr uint32_t kNotices = 2000;
    // Each handle has one reference, so each notice is a last one and has to end in an erased
    // entry and a teardown. A lost notice would leave its entry in the table.
    for (uint32_t h = 1; h <= kNotices; ++h) Peer::colorBuffers(*f.fb)[h].refcount = 1;

    // Half of them arrive from other threads while nothing drains.
    std::thread other([&] {
        for (uint32_t h = 2; h <= kNotices; h += 2) f.fb->onColorBufferLastReferenceDropped(h);
    });
    for (uint32_t h = 1; h <= kNotices; h += 2) f.fb->onColorBufferLastReferenceDropped(h);
    other.join();
    f.drain();

    EXPECT_TRUE(Peer::colorBuffers(*f.fb).empty());
    EXPECT_EQ(RecordingVkEmulation::colorBufferTeardowns().size(), kNotices);

    // The overflow list starts afresh: a later notice is drained by the next drain.
    Peer::colorBuffers(*f.fb)[5].refcount = 1;
    f.fb->onColorBufferLastReferenceDropped(5);
    f.drain();
    EXPECT_TRUE(Peer::colorBuffers(*f.fb).empty());
}

TEST(FrameBufferCore, FinalizeReleasesWaitersWithoutAnInitialisation) {
    auto fb = Peer::makeUninitialized();
    ASSERT_FALSE(Peer::initialized());
    auto waiter = std::async(std::launch::async, [] { FrameBuffer::waitUntilInitialized(); });
    // Until the waiter is counted it may not have started, and the timeout below would not show
    // that it is blocked.
    ASSERT_TRUE(Peer::waitForWaiters(1));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

    fb->finalize();
    // The bounded wait reports a stuck waiter as a failure before the future's destructor, which
    // waits for its thread without a limit.
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    FrameBuffer::waitUntilInitialized();  // returns at once now
}

TEST(FrameBufferCore, WaitersAsleepWhenAnUnpublishedFrameBufferGoesAreReleased) {
    // The destructor finalises (setting the flag) and clears the flag at once: a waiter that
    // had not run yet by then must still leave.
    for (int round = 0; round < 20; ++round) {
        auto fb = Peer::makeUninitialized();
        std::vector<std::future<void>> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.push_back(
                std::async(std::launch::async, [] { FrameBuffer::waitUntilInitialized(); }));
        }
        // All four are waiting before the frame buffer goes, so it is its destruction that has to
        // release them, not a flag they found already set.
        ASSERT_TRUE(Peer::waitForWaiters(4));
        fb.reset();
        // The flag is clear again by now, so a waiter that went by the flag alone after waking
        // would go back to sleep.
        EXPECT_FALSE(Peer::initialized());
        for (auto& waiter : waiters) {
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                << "round " << round;
        }
    }
}

TEST(FrameBufferCore, FinalizeClearsTheTablesUnlessShuttingDown) {
    // Without shutdown each container ends up empty; with it, the one entry put in each stays. The
    // initialised flag is set either way.
    for (bool shuttingDown : {false, true}) {
        SCOPED_TRACE(shuttingDown);
        auto fb = Peer::makeUninitialized();
        Peer::buffers(*fb)[7];
        Peer::colorBuffers(*fb)[8].refcount = 1;
        Peer::contexts(*fb)[9];
        Peer::delayedCloseList(*fb).push_back({1, 8});
        if (shuttingDown) fb->setShuttingDown();
        fb->finalize();
        EXPECT_TRUE(Peer::initialized());
        EXPECT_EQ(Peer::buffers(*fb).size(), shuttingDown ? 1u : 0u);
        EXPECT_EQ(Peer::colorBuffers(*fb).size(), shuttingDown ? 1u : 0u);
        EXPECT_EQ(Peer::contexts(*fb).size(), shuttingDown ? 1u : 0u);
        EXPECT_EQ(Peer::delayedCloseList(*fb).size(), shuttingDown ? 1u : 0u);
    }
}

TEST(FrameBufferCore, ImportIntoAnAbsentColorBufferFailsAndClosesTheFd) {
    auto fb = Peer::makeUninitialized();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    VkImageCreateInfo imageCi{};
    // The call owns the descriptor from here on, even though it fails because 0x42 is not in the
    // table.
    EXPECT_FALSE(fb->importMemoryToColorBuffer(nimbrel::ManagedExternalMemory{fds[0]}, 4096, false,
                                               false, 0x42, VK_NULL_HANDLE, imageCi));
    // F_GETFD on a closed descriptor gives -1 with EBADF. Nothing may open a file between the
    // import and this check, or the number could be in use again.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    fb->setColorBufferInUse(0x42, true);  // absent: logs only
}

// The headless multi-display table with the creation result replaced.
struct RecordingMultiDisplay : tavoro::emulation::GraphicsAgentFactory {
    // The members are static because the table's entries are lambdas without captures, and because
    // the factory passed to installGraphicsAgents is a temporary.
    static inline int createResult = 0;
    static inline std::vector<std::string> calls;
    static inline QTavoroMultiDisplayAgent table{};

    explicit RecordingMultiDisplay(int result) {
        createResult = result;
        calls.clear();
        table = *tavoro::emulation::NimbrelGraphicsAgentFactory().multiDisplayAgent();
        // The id is set to 3 even when the result is a failure, so the recorded pose call shows
        // whether the constructor goes on with the id it got.
        table.createDisplay = [](uint32_t* id) {
            calls.push_back("create " + std::to_string(*id));
            *id = 3;
            return createResult;
        };
        table.setDisplayPose = [](uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h,
                                  uint32_t dpi) {
            calls.push_back("pose " + std::to_string(id) + " " + std::to_string(x) + " " +
                            std::to_string(y) + " " + std::to_string(w) + "x" +
                            std::to_string(h) + " " + std::to_string(dpi));
            return 0;
        };
    }
    const QTavoroMultiDisplayAgent* multiDisplayAgent() const override { return &table; }
};

TEST(FrameBufferCore, ConstructionMakesTheDefaultDisplayEvenWhenCreationFails) {
    Peer::prepareProcess();
    const auto restore = [] {
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
    };
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        tavoro::emulation::installGraphicsAgents(RecordingMultiDisplay(result));
        ::testing::internal::CaptureStderr();
        auto fb = Peer::makeUninitialized(40, 30);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // For a 40x30 frame, creation is asked with id 0 and answers 3, then display 3 is placed
        // at 0,0 with the frame's size and dpi 0. A result of -1 leads to the same two calls and
        // adds the message on stderr.
        EXPECT_EQ(RecordingMultiDisplay::calls,
                  (std::vector<std::string>{"create 0", "pose 3 0 0 40x30 0"}));
        EXPECT_EQ(err.find("Failed to create default display\n") != std::string::npos,
                  result < 0);
        // The wrappers forward unchanged.
        uint32_t id = 5;
        EXPECT_EQ(fb->createDisplay(&id), result);
        EXPECT_EQ(id, 3u);
        EXPECT_EQ(fb->setDisplayPose(6, -1, 2, 3, 4, 5), 0);
        EXPECT_EQ(RecordingMultiDisplay::calls.back(), "pose 6 -1 2 3x4 5");
    }
    // The loop uses only EXPECTs, which do not return early, so the headless agents are put back
    // for the code and tests that follow.
    restore();

    // On the headless table, display 0 gets the frame's size.
    auto fb = Peer::makeUninitialized(48, 24);
    int32_t x = -1, y = -1;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(tavoro::emulation::currentGraphicsAgents()->multiDisplay->getDisplayPose(0, &x, &y,
                                                                                       &w, &h),
              0);
    EXPECT_EQ(std::vector<uint32_t>({uint32_t(x), uint32_t(y), w, h}),
              std::vector<uint32_t>({0, 0, 48, 24}));
}

TEST(FrameBufferCore, UsageReportGoesToTheTranslatorOnlyWhenItHasOne) {
    auto fb = Peer::makeUninitialized();
    // Static so that the lambda below can reach it without a capture and still serve as a plain
    // function pointer.
    static const void* sReported = nullptr;
    auto saved = s_egl.eglReportUsage;
    s_egl.eglReportUsage = nullptr;
    int record = 0;
    fb->collectGlesUsage(&record);  // nothing to call
    s_egl.eglReportUsage = [](const void* usage) { sReported = usage; };
    fb->collectGlesUsage(&record);
    s_egl.eglReportUsage = saved;
    // Only the address matters: the same pointer has to reach the translator, and the int behind
    // it is not read.
    EXPECT_EQ(sReported, &record);
}

TEST(FrameBufferCoreDeathTest, GlOnlyCallsEndTheProcessWithoutGlEmulation) {
    // The threadsafe style runs the test binary afresh for each death check, which does not depend
    // on forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fb = Peer::makeUninitialized();
    EXPECT_DEATH(fb->getDisplay(), "EGL emulation not enabled.");
    EXPECT_DEATH(fb->getPbufferSurfaceContextHelper(), "EGL emulation not enabled.");
}

}  // namespace
