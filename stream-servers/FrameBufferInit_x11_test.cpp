// The EGL platform initialisation chooses with an X server at hand: X11 when sub-windows are
// wanted, surfaceless otherwise. The platform is chosen once per process.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>

#include "stream-servers/DisplaySurface.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EmulationGl.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/X11WindowPixel.h"

namespace {

// Whether the GL emulation of a frame buffer initialised with `useSubWindow` can show on a
// window of the test's X server.
void expectWindowSurfaces(bool useSubWindow) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
    XInitThreads();
    ::Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    FrameBufferTestPeer::prepareProcess(true);
    ASSERT_TRUE(FrameBuffer::initialize(48, 40, useSubWindow, true));
    const Window window = createMappedWindow(x, 48, 40);
    std::unique_ptr<nimbrel::DisplaySurface> surface =
        FrameBuffer::getFB()->getEmulationGl().createWindowSurface(48, 40, window);
    EXPECT_EQ(surface != nullptr, useSubWindow);
    surface.reset();
    destroyWindow(x, window);
    FrameBuffer::getFB()->finalize();
    XCloseDisplay(x);
}

TEST(FrameBufferInitOnX11, WithSubWindowsTheGlEmulationIsOnX11) { expectWindowSurfaces(true); }

TEST(FrameBufferInitOnX11, WithoutSubWindowsItStaysSurfaceless) { expectWindowSurfaces(false); }

}  // namespace
