// A guest's frame drawn through the frame buffer alone shows in the sub-window, and a snapshot
// load shows that frame again after another one was posted (Xvfb, a direct-mode render window
// over our translators on Mesa).

#include <gtest/gtest.h>

#include <GLES3/gl3.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderWindow.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/EglDispatch.h"
#include "tests/support/FrameBufferGuestThread.h"
#include "tests/support/MemTextureSnapshotIo.h"
#include "tests/support/X11WindowPixel.h"

namespace {

// Takes one red frame from a guest's GLES 3 context to an X11 window and through a snapshot. The
// render window puts a sub-window inside a parent that the test creates; the guest thread draws
// into a color buffer, and posting that buffer must turn the sub-window red. The test then saves,
// posts a green buffer over the frame and loads, and red must come back without another post.
// Pixels are read over the test's own X connection, which stays open until the render window is
// gone.
constexpr int kSize = 64;

// Tests through the channel masks, so the layout of the window's pixels doesn't matter: with a red
// mask of 0xff0000, 0xff0000 passes and 0xffff00 fails on its green bits.
bool isRed(const WindowPixel& p) {
    return (p.pixel & p.redMask) == p.redMask && (p.pixel & (p.greenMask | p.blueMask)) == 0;
}

TEST(FrameBufferOnX11, AGuestFrameShowsAndALoadShowsItAgain) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
    setenv("TAVORO_NIMBREL_EGL", "1", 1);
    tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
    // Xlib wants this before other Xlib calls when several threads use it.
    XInitThreads();
    ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
    ::Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window parent = createMappedWindow(x, 100, 100);
    auto window = std::make_unique<RenderWindow>(kSize, kSize, false, true, true);
    ASSERT_TRUE(window->isValid());
    FrameBuffer* fb = FrameBuffer::getFB();
    ASSERT_NE(fb, nullptr);
    ASSERT_TRUE(window->setupSubWindow(parent, 0, 0, 0, kSize, kSize, kSize, kSize, 1.0f, 0,
                                       false, false));
    Window root = 0, up = 0, *list = nullptr;
    unsigned count = 0;
    // The parent is the test's own, so its one child is the sub-window; the count also guards the
    // read of list[0].
    ASSERT_TRUE(XQueryTree(x, parent, &root, &up, &list, &count) && count == 1);
    const Window child = list[0];
    XFree(list);

    auto solidBuffer = [&](uint8_t r, uint8_t g) {
        const uint32_t handle =
            fb->createColorBuffer(kSize, kSize, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        std::vector<uint8_t> pixels;
        for (int i = 0; i < kSize * kSize; ++i) pixels.insert(pixels.end(), {r, g, 0, 255});
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns
        // the handle.
        EXPECT_TRUE(fb->updateColorBuffer(handle, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE,
                                          pixels.data(), pixels.size()));
        return handle;
    };
    // The guest's frame: a GLES 3 context and a window surface drawing red into a buffer.
    const uint32_t drawn =
        fb->createColorBuffer(kSize, kSize, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    {
        nimbrel::testing::GuestThread guest(5);
        // A failed ASSERT in here leaves the lambda only; the checks after the block still run.
        guest.run([&] {
            const uint32_t config = nimbrel::testing::pbufferConfig();
            const uint32_t context =
                fb->createEmulatedEglContext(config, 0, nimbrel::GLES_API_LEVEL_3_0);
            const uint32_t surface = fb->createEmulatedEglWindowSurface(config, kSize, kSize);
            ASSERT_EQ(fb->openColorBuffer(drawn), 0);
            ASSERT_TRUE(fb->setEmulatedEglWindowSurfaceColorBuffer(surface, drawn));
            ASSERT_TRUE(fb->bindContext(context, surface, surface));
            s_gles2.glViewport(0, 0, kSize, kSize);
            s_gles2.glClearColor(1.f, 0.f, 0.f, 1.f);
            s_gles2.glClear(GL_COLOR_BUFFER_BIT);
            EXPECT_TRUE(fb->flushEmulatedEglWindowSurfaceColorBuffer(surface));
            ASSERT_TRUE(fb->bindContext(0, 0, 0));
        });
    }
    ASSERT_TRUE(fb->post(drawn, 0, true));
    ASSERT_TRUE(isRed(readWindowPixelUntil(x, child, kSize / 2, kSize / 2, isRed)));

    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    tavoro::base::MemStream stream;
    fb->onSave(&stream, std::make_shared<nimbrel::test::MemTextureSaver>(files));
    // Posted after the save, so red in the last check can't be left over from the first post.
    ASSERT_TRUE(fb->post(solidBuffer(0, 255), 0, true));
    ASSERT_TRUE(isGreen(readWindowPixelUntil(x, child, kSize / 2, kSize / 2, isGreen)));

    ASSERT_TRUE(fb->onLoad(&stream, std::make_shared<nimbrel::test::MemTextureLoader>(files)));
    EXPECT_TRUE(isRed(readWindowPixelUntil(x, child, kSize / 2, kSize / 2, isRed)));

    // The sub-window lives inside the parent, so its owner goes first, then the parent, then the
    // connection.
    window.reset();
    destroyWindow(x, parent);
    XCloseDisplay(x);
}

}  // namespace
