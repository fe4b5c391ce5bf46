// The emulation's native-window display surfaces on an X11 window of the test's X server
// (Xvfb): a frame drawn in the surface's own context shows in the window.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <GLES2/gl2.h>

#include <cstdlib>

#include "stream-servers/DisplaySurface.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/GlEmulationX11Test.h"
#include "tests/support/X11WindowPixel.h"

namespace nimbrel {
namespace {

class EmulationGlOnX11 : public test::GlEmulationX11Test<48, 40> {
protected:
    void SetUp() override {
        GlEmulationX11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mWindow = createMappedWindow(s_x, 48, 40);
    }
    void TearDown() override {
        if (!mWindow) return;
        destroyWindow(s_x, mWindow);
    }

    Window mWindow = 0;
};

TEST_F(EmulationGlOnX11, WindowSurfaceShowsItsFrameInTheWindow) {
    std::unique_ptr<DisplaySurface> surface = s_emulation->createWindowSurface(48, 40, mWindow);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->getWidth(), 48u);
    EXPECT_EQ(surface->getHeight(), 40u);
    auto* gl = static_cast<DisplaySurfaceGl*>(surface->getImpl());
    {
        ScopedContextBind bind(gl->getContextHelper());
        ASSERT_TRUE(bind.isOk());
        // Its context shares with the emulation's: GLES of the emulation's level is served.
        EXPECT_EQ(s_egl.eglGetCurrentContext(), gl->getContext());
        s_gles2.glViewport(0, 0, 48, 40);
        s_gles2.glClearColor(0.f, 1.f, 0.f, 1.f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_TRUE(s_egl.eglSwapBuffers(gl->getDisplay(), gl->getSurface()));
    }
    const WindowPixel p = readWindowPixelUntil(s_x, mWindow, 24, 20, isGreen);
    EXPECT_TRUE(isGreen(p)) << std::hex << p.pixel;
}

TEST_F(EmulationGlOnX11, WindowSurfaceOnNoWindowIsRefused) {
    EXPECT_EQ(s_emulation->createWindowSurface(48, 40, 0x7fffff0), nullptr);
}

}  // namespace
}  // namespace nimbrel
