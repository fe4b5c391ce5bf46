// The render window over a headless frame buffer on Mesa (no sub-windows): its messages, the
// direct mode's repaint worker with its queue, flush and pause, and the threaded mode's
// exchanges.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/RenderWindow.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferTest.h"

using namespace std::chrono_literals;

class FrameBufferSubWindowTestPeer {
public:
    static float px(FrameBuffer& fb) { return fb.m_px; }
    static float py(FrameBuffer& fb) { return fb.m_py; }
    static float zRot(FrameBuffer& fb) { return fb.m_zRot; }
};

namespace {

constexpr int kSize = 32;

// Counts the frames display 0 records: each post and repost of the frame buffer makes one.
std::atomic<int> sFrames{0};
std::atomic<bool> sSlowFrames{false};  // each frame takes a while, as a real swap does
void countFrame(void*, uint32_t, int, int, int, int, int, unsigned char*) {
    ++sFrames;
    if (sSlowFrames.load()) std::this_thread::sleep_for(2ms);
}

bool runAlone(RenderWindowCmd cmd) {
    RenderWindowMessage message;
    message.cmd = cmd;
    return message.process();
}

class RenderWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        FrameBufferTestPeer::prepareProcess();
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
    }

    // A window in the given mode whose display 0 is recorded, with one buffer posted.
    void start(bool threaded) {
        m_window = std::make_unique<RenderWindow>(kSize, kSize, threaded, false, true);
        ASSERT_TRUE(m_window->isValid());
        m_fb = FrameBuffer::getFB();
        ASSERT_TRUE(m_window->setOnPostCallback(countFrame, nullptr, 0, false));
        const uint32_t handle =
            m_fb->createColorBuffer(kSize, kSize, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        ASSERT_NE(handle, 0u);
        // Recording with asynchronous readback calls back from the fourth frame on.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(m_fb->post(handle, 0, true));
        sFrames = 0;
    }
    // Waits until every queued repaint has run (a hide flushes the queue first).
    void flush() { m_window->hideSubWindow(0); }

    std::unique_ptr<RenderWindow> m_window;
    FrameBuffer* m_fb = nullptr;
};

TEST_F(RenderWindowTest, WithoutAFrameBufferOnlyFinalizeSucceeds) {
    ASSERT_EQ(FrameBuffer::getFB(), nullptr);
    for (RenderWindowCmd cmd :
         {RenderWindowCmd::SetRotation, RenderWindowCmd::SetTranslation, RenderWindowCmd::Repaint,
          RenderWindowCmd::GetGuestPostedFlag, RenderWindowCmd::ClearGuestPostedFlag}) {
        EXPECT_FALSE(runAlone(cmd)) << uint32_t(cmd);
    }
    EXPECT_TRUE(runAlone(RenderWindowCmd::Finalize));
    EXPECT_FALSE(runAlone(RenderWindowCmd(11)));
}

TEST_F(RenderWindowTest, RotationAndTranslationRepostOnlyWhenTheyChange) {
    start(false);
    EXPECT_TRUE(m_window->setRotation(90));
    EXPECT_TRUE(m_window->setRotation(90));
    EXPECT_EQ(sFrames.load(), 1);
    EXPECT_EQ(FrameBufferSubWindowTestPeer::zRot(*m_fb), 90);

    EXPECT_TRUE(m_window->setTranslation(1.5f, -0.2f));
    EXPECT_EQ(FrameBufferSubWindowTestPeer::px(*m_fb), 1.0f);
    EXPECT_EQ(FrameBufferSubWindowTestPeer::py(*m_fb), 0.0f);
    EXPECT_TRUE(m_window->setTranslation(1.0f, 0.0f));
    EXPECT_EQ(sFrames.load(), 2);

    EXPECT_TRUE(m_window->getGuestPostedFrameFlag());
    EXPECT_TRUE(m_window->clearGuestPostedFrameFlag());
    EXPECT_FALSE(m_window->getGuestPostedFrameFlag());
    EXPECT_FALSE(runAlone(RenderWindowCmd(11)));
}

TEST_F(RenderWindowTest, DirectRepaintsQueueTenAndBlockTheEleventh) {
    start(false);
    std::future<void> queued;
    {
        // The worker's repaint waits for the main lock: the first request is taken, ten wait.
        std::unique_lock<tavoro::base::Lock> lock(m_fb->m_lock);
        auto first = std::async(std::launch::async, [&] { return m_window->repaint(); });
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(first.get());
        std::this_thread::sleep_for(100ms);  // the worker takes it and stops at the lock
        queued = std::async(std::launch::async, [&] {
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(m_window->repaint());
        });
        ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
        auto eleventh = std::async(std::launch::async, [&] { return m_window->repaint(); });
        EXPECT_EQ(eleventh.wait_for(200ms), std::future_status::timeout);
        lock.unlock();
        ASSERT_EQ(eleventh.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(eleventh.get());
    }
    flush();
    EXPECT_EQ(sFrames.load(), 12);
}

TEST_F(RenderWindowTest, PausedRepaintsAreDropped) {
    start(false);
    m_window->setPaused(true);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m_window->repaint());
    flush();
    EXPECT_EQ(sFrames.load(), 0);
    m_window->setPaused(true);  // already paused: no flush, nothing changes
    m_window->setPaused(false);
    EXPECT_TRUE(m_window->repaint());
    flush();
    EXPECT_EQ(sFrames.load(), 1);
}

// A flush (before a hide, a removal or a pause) waits for the repaints queued before it, not for
// an empty queue, which another thread that keeps repainting never lets happen.
TEST_F(RenderWindowTest, FlushesEndWhileAnotherThreadKeepsRepainting) {
    start(false);
    sSlowFrames = true;
    std::atomic<bool> stop{false};
    std::thread repainter([&] {
        while (!stop.load()) m_window->repaint();
    });
    auto flushes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            m_window->hideSubWindow(0);
            m_window->removeSubWindow();
            m_window->setPaused(true);
            m_window->setPaused(false);
        }
    });
    EXPECT_EQ(flushes.wait_for(20s), std::future_status::ready);
    stop.store(true);
    repainter.join();
    flushes.wait();
    sSlowFrames = false;
}

// Callers of a threaded window each get the reply to their own message.
TEST_F(RenderWindowTest, ThreadedCallersGetTheirOwnReplies) {
    start(true);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            RenderWindowMessage message;
            message.cmd = t % 2 ? RenderWindowCmd::ClearGuestPostedFlag : RenderWindowCmd(11);
            for (int i = 0; i < 300; ++i) {
                if (m_window->processMessage(message) != (t % 2 == 1)) ++wrong;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(m_window->setRotation(180));
    EXPECT_EQ(sFrames.load(), 1);
}

}  // namespace
