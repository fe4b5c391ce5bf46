// Sub-windows on the test's X server (Xvfb), checked through a connection of the test's own.

#include "stream-servers/NativeSubWindow.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/X11WindowPixel.h"

namespace {

// Runs on the event thread while the test thread reads the count, hence the atomic.
void countRepaint(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

// True once `done` holds, false after two seconds.
template <typename Done>
bool eventually(Done done) {
    // Repaints come from another thread with nothing to wait on, so the condition is polled, 200
    // times 10 ms apart.
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Keeps one connection for the whole suite and gives each test a fresh parent window. The
// connection is separate from the two the sub-window code opens, so the checks see what the server
// itself holds. Geometry and map state need no polling, because the calls under test sync with the
// server before they return.
class NativeSubWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("DISPLAY")) return;
        XInitThreads();
        s_x = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (s_x) XCloseDisplay(s_x);
        s_x = nullptr;
    }
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        ASSERT_NE(s_x, nullptr);
        // The parent has to be mapped: a child is viewable, and gets exposures, only while its
        // ancestors are mapped.
        mParent = createMappedWindow(s_x, 200, 150);
    }
    void TearDown() override {
        // mParent is still 0 when SetUp skipped the test, and TearDown runs even then.
        if (mParent) destroyWindow(s_x, mParent);
    }

    // For windows that still exist: the sub-window code's error trap covers its own two
    // connections, so an X error on s_x is not absorbed by it. Use isChildOfParent to ask about a
    // destroyed window.
    static XWindowAttributes attributesOf(FBNativeWindowType window) {
        XWindowAttributes a{};
        XSync(s_x, False);
        EXPECT_NE(XGetWindowAttributes(s_x, static_cast<Window>(window), &a), 0);
        return a;
    }
    // Looks through the parent's children instead of querying the window, so a destroyed window
    // simply is not found and raises no X error.
    bool isChildOfParent(FBNativeWindowType window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XSync(s_x, False);
        if (!XQueryTree(s_x, mParent, &root, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned i = 0; i < count; ++i) found |= children[i] == window;
        if (children) XFree(children);
        return found;
    }

    static inline ::Display* s_x = nullptr;
    Window mParent = 0;
};

TEST_F(NativeSubWindowTest, ChildIsPlacedMovedHiddenAndDestroyed) {
    std::atomic<int> repaints{0};
    const FBNativeWindowType child =
        createSubWindow(mParent, 10, 20, 64, 48, countRepaint, &repaints, false);
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(isChildOfParent(child));
    XWindowAttributes a = attributesOf(child);
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.y, 20);
    EXPECT_EQ(a.width, 64);
    EXPECT_EQ(a.height, 48);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_TRUE(eventually([&] { return repaints.load() >= 1; }))
        << "the first exposure of the mapped window is a repaint";

    // A move asks for a repaint of the moved window.
    const int before = repaints.load();
    EXPECT_TRUE(moveSubWindow(mParent, child, 5, 6, 30, 40));
    a = attributesOf(child);
    EXPECT_EQ(a.x, 5);
    EXPECT_EQ(a.y, 6);
    EXPECT_EQ(a.width, 30);
    EXPECT_EQ(a.height, 40);
    EXPECT_TRUE(eventually([&] { return repaints.load() > before; }));

    // Hidden, it stays hidden when moved.
    hideSubWindow(child);
    EXPECT_EQ(attributesOf(child).map_state, IsUnmapped);
    EXPECT_TRUE(moveSubWindow(mParent, child, 1, 2, 3, 4));
    a = attributesOf(child);
    EXPECT_EQ(a.map_state, IsUnmapped);
    EXPECT_EQ(a.width, 3);

    destroySubWindow(child);
    EXPECT_FALSE(isChildOfParent(child));
    // The window is gone: a move fails instead of ending the process.
    EXPECT_FALSE(moveSubWindow(mParent, child, 0, 0, 10, 10));
}

TEST_F(NativeSubWindowTest, HiddenChildIsNotMappedAndNotRepainted) {
    std::atomic<int> repaints{0};
    const FBNativeWindowType child =
        createSubWindow(mParent, 0, 0, 16, 16, countRepaint, &repaints, true);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(attributesOf(child).map_state, IsUnmapped);
    // That nothing happens cannot be polled for, so a stray exposure gets a fixed time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(repaints.load(), 0);
    destroySubWindow(child);
}

// A repaint still running when its window is destroyed: the wait for repaints returns only once
// it has ended, so that its argument may go then.
struct HeldRepaint {
    // Set by the callback, so the test knows that a repaint is running before it destroys the
    // window; `release` then lets the callback return.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};
void holdRepaint(void* argument) {
    auto* held = static_cast<HeldRepaint*>(argument);
    held->entered = true;
    while (!held->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(NativeSubWindowTest, AWaitForRepaintsEndsAfterTheRunningOne) {
    HeldRepaint held;
    const FBNativeWindowType window =
        createSubWindow(mParent, 0, 0, 32, 32, holdRepaint, &held, false);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(eventually([&] { return held.entered.load(); })) << "the first exposure repaints";
    // Erases the window's record and returns without waiting. The running callback is still
    // counted in repaintsRunning, and that count is what the waiter blocks on.
    destroySubWindow(window);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        waitForSubWindowRepaints();
        waited = true;
    });
    // Gives the waiter time to reach its wait; checked at once, a false `waited` could just mean
    // that the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load());
    // Has to come before the join, since the waiter cannot return while the callback is held.
    held.release = true;
    waiter.join();
    EXPECT_TRUE(waited.load());
}

TEST_F(NativeSubWindowTest, ExposeOfEachWindowCallsItsOwnCallback) {
    std::atomic<int> first{0}, second{0};
    const FBNativeWindowType a =
        createSubWindow(mParent, 0, 0, 50, 50, countRepaint, &first, false);
    const FBNativeWindowType b =
        createSubWindow(mParent, 100, 0, 50, 50, countRepaint, &second, false);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(eventually([&] { return first.load() >= 1 && second.load() >= 1; }));
    const int firstBefore = first.load(), secondBefore = second.load();

    // An exposure the server makes itself: part of `a` uncovered by a window of the test.
    const Window cover = XCreateSimpleWindow(s_x, mParent, 0, 0, 20, 20, 0, 0, 0);
    // A new window goes on top of its siblings, so the 20x20 cover hides a corner of `a` (x 0 to
    // 49) and does not reach `b`, which starts at x = 100. Destroying it exposes that corner
    // alone.
    XMapWindow(s_x, cover);
    XSync(s_x, False);
    XDestroyWindow(s_x, cover);
    XSync(s_x, False);
    EXPECT_TRUE(eventually([&] { return first.load() > firstBefore; }));
    EXPECT_EQ(second.load(), secondBefore);

    destroySubWindow(a);
    destroySubWindow(b);
}

TEST_F(NativeSubWindowTest, RefusedWindowsAreNoWindows) {
    std::atomic<int> repaints{0};
    // Not a window of the server: the X error is caught and the process lives.
    EXPECT_EQ(createSubWindow(0x7ffffff0u, 0, 0, 10, 10, countRepaint, &repaints, false), 0u);
    // This size and the next are refused before any request is sent. Cut to the protocol's 16
    // bits, 70000 would turn into 4464, a size the server could accept.
    EXPECT_EQ(createSubWindow(mParent, 0, 0, 0, 10, countRepaint, &repaints, false), 0u);
    EXPECT_EQ(createSubWindow(mParent, 0, 0, 10, 70000, countRepaint, &repaints, false), 0u);
    // A new trap clears the recorded error, so the earlier X error must not fail this creation.
    const FBNativeWindowType child =
        createSubWindow(mParent, 0, 0, 10, 10, countRepaint, &repaints, false);
    ASSERT_NE(child, 0u) << "a refused creation leaves the next one working";
    EXPECT_FALSE(moveSubWindow(mParent, child, 0, 0, -5, 10));
    destroySubWindow(child);
}

// Threads that create, move, hide and destroy their own sub-windows at once, while the event
// thread delivers repaints: every call succeeds and a window made afterwards still repaints.
TEST_F(NativeSubWindowTest, ThreadsShareTheConnections) {
    std::atomic<int> repaints{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const FBNativeWindowType w =
                    createSubWindow(mParent, t * 40, i, 30, 30, countRepaint, &repaints, false);
                if (!w || !moveSubWindow(mParent, w, t * 40 + 1, i + 1, 20, 20)) ++failures;
                // Odd rounds destroy an unmapped window, even rounds a mapped one whose exposures
                // may still be queued.
                if (i % 2) hideSubWindow(w);
                destroySubWindow(w);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // A counter of its own, so that late repaints of the threads' windows cannot pass for one of
    // this window.
    std::atomic<int> last{0};
    const FBNativeWindowType w = createSubWindow(mParent, 0, 0, 10, 10, countRepaint, &last, false);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(eventually([&] { return last.load() >= 1; }));
    destroySubWindow(w);
}

TEST(NativeSubWindowWithoutServerDeathTest, CreationFailsWithoutDisplay) {
    // The threadsafe style runs the binary again for the child process. A plain fork would inherit
    // the connections earlier tests opened, and openServer would return them without looking at
    // DISPLAY. With no server, hiding and destroying do nothing and moving returns false, which
    // gives exit code 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so that no connection is open yet.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            std::atomic<int> repaints{0};
            const FBNativeWindowType window =
                createSubWindow(1, 0, 0, 10, 10, countRepaint, &repaints, false);
            hideSubWindow(window);
            destroySubWindow(window);
            std::_Exit(window == 0 && !moveSubWindow(1, window, 0, 0, 1, 1) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "DISPLAY is not set");
}

}  // namespace
