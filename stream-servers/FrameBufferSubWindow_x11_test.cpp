// The frame buffer's sub-windows on the test's X server (Xvfb), through a direct-mode render
// window over our EGL and GLES translators on Mesa: what each set-up, move, rotation, hide and
// removal does to the child window, and what the child shows.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderWindow.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/X11WindowPixel.h"

using namespace std::chrono_literals;

class FrameBufferSubWindowTestPeer {
public:
    static float zRot(FrameBuffer& fb) { return fb.m_zRot; }
    static float px(FrameBuffer& fb) { return fb.m_px; }
    static float py(FrameBuffer& fb) { return fb.m_py; }
};

namespace {

constexpr int kSize = 64;

bool isRed(const WindowPixel& p) {
    return (p.pixel & p.redMask) == p.redMask && (p.pixel & (p.greenMask | p.blueMask)) == 0;
}
bool isBlack(const WindowPixel& p) {
    return (p.pixel & (p.redMask | p.greenMask | p.blueMask)) == 0;
}

struct Rgba {
    uint8_t r, g, b, a;
};

class SubWindowOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        XInitThreads();
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        m_x = XOpenDisplay(nullptr);
        ASSERT_NE(m_x, nullptr);
        m_parent = createMappedWindow(m_x, 200, 160);
        m_window = std::make_unique<RenderWindow>(kSize, kSize, false, true, true);
        ASSERT_TRUE(m_window->isValid());
        m_fb = FrameBuffer::getFB();
        ASSERT_NE(m_fb, nullptr);
    }
    void TearDown() override {
        // As the renderer does: the window finalises the frame buffer, which then goes, so the
        // next case (in the same process when the binary runs whole) starts a new one.
        const bool madeFrameBuffer = m_window != nullptr;
        m_window.reset();
        if (madeFrameBuffer) FrameBuffer::destroy();
        if (m_x) {
            if (m_parent) destroyWindow(m_x, m_parent);
            XCloseDisplay(m_x);
        }
    }

    bool setUp(int x, int y, float zRot = 0, bool deleteExisting = false, bool hide = false) {
        return m_window->setupSubWindow(m_parent, 0, x, y, kSize, kSize, kSize, kSize, 1.0f, zRot,
                                        deleteExisting, hide);
    }

    std::vector<Window> children() {
        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(m_x, m_parent, &root, &parent, &list, &count)) {
            result.assign(list, list + count);
            if (list) XFree(list);
        }
        return result;
    }
    // The one child, or 0 (with a failure) when there is not exactly one.
    Window onlyChild() {
        std::vector<Window> list = children();
        EXPECT_EQ(list.size(), 1u);
        return list.size() == 1 ? list[0] : 0;
    }
    XWindowAttributes attributes(Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(m_x, window, &a);
        return a;
    }

    // A buffer of the frame's size: its left half `left`, its right half `right`.
    uint32_t makeBuffer(Rgba left, Rgba right) {
        const uint32_t handle =
            m_fb->createColorBuffer(kSize, kSize, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_NE(handle, 0u);
        fill(handle, left, right);
        return handle;
    }
    void fill(uint32_t handle, Rgba left, Rgba right) {
        std::vector<Rgba> pixels(kSize * kSize);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) pixels[y * kSize + x] = x < kSize / 2 ? left : right;
        }
        EXPECT_TRUE(m_fb->updateColorBuffer(handle, 0, 0, kSize, kSize, GL_RGBA,
                                            GL_UNSIGNED_BYTE, pixels.data(),
                                            pixels.size() * sizeof(Rgba)));
    }

    template <typename Done>
    WindowPixel pixelOf(Window window, int x, int y, Done done) {
        return readWindowPixelUntil(m_x, window, x, y, done);
    }

    ::Display* m_x = nullptr;
    Window m_parent = 0;
    std::unique_ptr<RenderWindow> m_window;
    FrameBuffer* m_fb = nullptr;
};

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};

TEST_F(SubWindowOnX11, EachChangeShowsInTheChildWindow) {
    ASSERT_TRUE(setUp(10, 20));
    Window child = onlyChild();
    ASSERT_NE(child, 0u);
    XWindowAttributes a = attributes(child);
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.y, 20);
    EXPECT_EQ(a.width, kSize);
    EXPECT_EQ(a.height, kSize);
    EXPECT_EQ(a.map_state, IsViewable);

    // Posted frames show: red, then green.
    const uint32_t handle = makeBuffer(kRed, kRed);
    ASSERT_TRUE(m_fb->post(handle, 0, true));
    EXPECT_TRUE(isRed(pixelOf(child, kSize / 2, kSize / 2, isRed)));
    fill(handle, kGreen, kGreen);
    ASSERT_TRUE(m_fb->post(handle, 0, true));
    EXPECT_TRUE(isGreen(pixelOf(child, kSize / 2, kSize / 2, isGreen)));

    // A quarter turn makes the left and right halves top and bottom ones.
    fill(handle, kRed, kGreen);
    ASSERT_TRUE(m_fb->post(handle, 0, true));
    EXPECT_TRUE(isRed(pixelOf(child, kSize / 4, kSize / 2, isRed)));
    EXPECT_TRUE(isGreen(pixelOf(child, 3 * kSize / 4, kSize / 2, isGreen)));
    ASSERT_TRUE(setUp(10, 20, 90));
    EXPECT_EQ(onlyChild(), child) << "a rotation does not re-create the window";
    // The frame before the turn shows until the turned one comes: both pixels are read again
    // until they are of one frame split into halves (the old one is green in both).
    WindowPixel top;
    const WindowPixel bottom =
        pixelOf(child, kSize / 2, 3 * kSize / 4, [&](const WindowPixel& p) {
            top = pixelOf(child, kSize / 2, kSize / 4, [](const WindowPixel&) { return true; });
            return (isRed(p) && isGreen(top)) || (isGreen(p) && isRed(top));
        });
    EXPECT_TRUE((isRed(top) && isGreen(bottom)) || (isGreen(top) && isRed(bottom)));
    ASSERT_TRUE(setUp(10, 20, 0));
    fill(handle, kGreen, kGreen);
    ASSERT_TRUE(m_fb->post(handle, 0, true));

    // A move keeps the window and shows the last frame at its new place.
    ASSERT_TRUE(setUp(30, 40));
    EXPECT_EQ(onlyChild(), child);
    a = attributes(child);
    EXPECT_EQ(a.x, 30);
    EXPECT_EQ(a.y, 40);
    EXPECT_TRUE(isGreen(pixelOf(child, kSize / 2, kSize / 2, isGreen)));

    // Hiding unmaps the window; removal destroys it.
    EXPECT_TRUE(m_window->hideSubWindow(0));
    EXPECT_EQ(attributes(child).map_state, IsUnmapped);
    EXPECT_TRUE(m_window->removeSubWindow());
    EXPECT_TRUE(children().empty());
    EXPECT_FALSE(m_window->hideSubWindow(0));

    // A new set-up of surface 0 still has its display: the last frame shows again.
    ASSERT_TRUE(setUp(5, 6));
    child = onlyChild();
    ASSERT_NE(child, 0u);
    EXPECT_EQ(attributes(child).map_state, IsViewable);
    EXPECT_TRUE(isGreen(pixelOf(child, kSize / 2, kSize / 2, isGreen)));
    fill(handle, kRed, kRed);
    ASSERT_TRUE(m_fb->post(handle, 0, true));
    EXPECT_TRUE(isRed(pixelOf(child, kSize / 2, kSize / 2, isRed)));

    // deleteExisting replaces the window in one call.
    ASSERT_TRUE(setUp(5, 6, 0, true));
    const Window replaced = onlyChild();
    ASSERT_NE(replaced, 0u);
    EXPECT_NE(replaced, child);
    EXPECT_TRUE(isRed(pixelOf(replaced, kSize / 2, kSize / 2, isRed)));
}

TEST_F(SubWindowOnX11, ExposeRepaintsTheLastFrame) {
    ASSERT_TRUE(setUp(0, 0));
    const Window child = onlyChild();
    ASSERT_NE(child, 0u);
    const uint32_t handle = makeBuffer(kGreen, kGreen);
    ASSERT_TRUE(m_fb->post(handle, 0, true));
    ASSERT_TRUE(isGreen(pixelOf(child, 8, 8, isGreen)));

    // Painted over by someone else, then exposed (the window has no background to clear). An
    // expose of the window's mapping may still be on its way and repaint the frame, so the
    // painting is made again until black shows.
    auto paintBlack = [&] {
        GC gc = XCreateGC(m_x, child, 0, nullptr);
        XSetForeground(m_x, gc, BlackPixel(m_x, DefaultScreen(m_x)));
        XFillRectangle(m_x, child, gc, 0, 0, kSize, kSize);
        XFreeGC(m_x, gc);
        XSync(m_x, False);
    };
    paintBlack();
    ASSERT_TRUE(isBlack(pixelOf(child, 8, 8, [&](const WindowPixel& p) {
        if (isBlack(p)) return true;
        paintBlack();
        return false;
    })));
    XClearArea(m_x, child, 0, 0, 0, 0, True);
    XSync(m_x, False);
    EXPECT_TRUE(isGreen(pixelOf(child, 8, 8, isGreen)));
}

TEST_F(SubWindowOnX11, IdenticalArgumentsTwiceHoldNothing) {
    ASSERT_TRUE(setUp(10, 10));
    // With the post thread held, a set-up that changes nothing still returns at once, while one
    // that changes something waits for the post thread.
    std::promise<void> release;
    ASSERT_EQ(m_fb->blockPostWorker(release.get_future().share()).wait_for(10s),
              std::future_status::ready);
    auto same = std::async(std::launch::async, [&] { return setUp(10, 10); });
    EXPECT_EQ(same.wait_for(5s), std::future_status::ready);
    auto moved = std::async(std::launch::async, [&] { return setUp(11, 10); });
    EXPECT_EQ(moved.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(same.get());
    EXPECT_TRUE(moved.get());
    EXPECT_EQ(attributes(onlyChild()).x, 11);
}

// Repaints (queued and by exposure), set-ups, removals and posts from several threads at once all
// end.
// Rotation and translation set on the caller's thread of a direct-mode window while another
// thread posts: the post thread draws each frame with them, and every change is stored.
TEST_F(SubWindowOnX11, RotationAndTranslationChangeWhileFramesArePosted) {
    ASSERT_TRUE(setUp(0, 0));
    const uint32_t handle = makeBuffer(kGreen, kRed);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop.load()) EXPECT_TRUE(m_fb->post(handle, 0, true));
    });
    for (int i = 1; i <= 40; ++i) {
        EXPECT_TRUE(m_window->setRotation(float(i % 4) * 90));
        EXPECT_TRUE(m_window->setTranslation(float(i % 3) / 2, float(i % 5) / 4));
    }
    stop.store(true);
    poster.join();
    EXPECT_EQ(FrameBufferSubWindowTestPeer::zRot(*m_fb), 0.0f);
    EXPECT_EQ(FrameBufferSubWindowTestPeer::px(*m_fb), 0.5f);
    EXPECT_EQ(FrameBufferSubWindowTestPeer::py(*m_fb), 0.0f);
}

TEST_F(SubWindowOnX11, RepaintsSetUpsAndPostsTogetherEndWithoutAHang) {
    ASSERT_TRUE(setUp(0, 0));
    const uint32_t handle = makeBuffer(kGreen, kRed);
    ASSERT_TRUE(m_fb->post(handle, 0, true));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) m_fb->post(handle, 0, true);
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            m_window->repaint();
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {
        // A window mapped over the parent and unmapped again exposes whatever child is there.
        ::Display* x = XOpenDisplay(nullptr);
        int rootX = 0, rootY = 0;
        Window unused = 0;
        XTranslateCoordinates(x, m_parent, DefaultRootWindow(x), 0, 0, &rootX, &rootY, &unused);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const Window cover = XCreateWindow(x, DefaultRootWindow(x), rootX, rootY, 80, 80, 0,
                                           CopyFromParent, InputOutput, CopyFromParent,
                                           CWOverrideRedirect, &attributes);
        while (!stop.load()) {
            XMapWindow(x, cover);
            XUnmapWindow(x, cover);
            XSync(x, False);
            std::this_thread::sleep_for(2ms);
        }
        XDestroyWindow(x, cover);
        XCloseDisplay(x);
    });
    // Moves, rotations, removals and re-creations in one call.
    for (int round = 0; round < 40; ++round) {
        if (round % 8 == 5) {
            EXPECT_TRUE(m_window->removeSubWindow());
        }
        EXPECT_TRUE(setUp(round % 7, round % 5, round % 2 ? 90.0f : 0.0f, round % 10 == 9));
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(children().size(), 1u);
}

}  // namespace
