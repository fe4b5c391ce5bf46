// A window surface of the WGL back-end on an X11 window of the test's X server (Xvfb): the
// stand-in's DC of the window presents through EGL desktop GL on the X11 platform.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/wgl/WglStandin.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "tests/support/X11WindowPixel.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace {

TEST(WglWindowOnX11, ClearSwapAndScreenshot) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
    XInitThreads();
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    unsetenv("TAVORO_GL_LIB");
    egl::eglSelectOsEglBackend(0, 0);
    EGLDisplay dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(egl::eglInitialize(dpy, nullptr, nullptr));
    egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(dpy));
    const EGLint attribs[] = {
        EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    ASSERT_TRUE(egl::eglChooseConfig(dpy, attribs, &config, 1, &count));
    ASSERT_GE(count, 1);

    // Away from the windows of the other tests on the server, which may run meanwhile: a
    // covered window does not read back.
    Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 200, 100, 48, 40, 0, 0, 0);
    XMapWindow(x, window);
    XSync(x, False);
    EGLSurface surface = egl::eglCreateWindowSurface(dpy, config, window, nullptr);
    ASSERT_NE(surface, EGL_NO_SURFACE) << std::hex << egl::eglGetError();
    EGLint width = 0;
    EXPECT_TRUE(egl::eglQuerySurface(dpy, surface, EGL_WIDTH, &width));
    EXPECT_EQ(width, 48);
    EXPECT_EQ(egl::eglCreateWindowSurface(dpy, config, 0x7fffff0, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_NATIVE_WINDOW);

    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext context = egl::eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, surface, surface, context));
    gles2::glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    const int swaps = nimbrelWglCounters().swapBuffersCalls;
    ASSERT_TRUE(egl::eglSwapBuffers(dpy, surface));
    EXPECT_EQ(nimbrelWglCounters().swapBuffersCalls, swaps + 1);
    gles2::glFinish();

    // The driver presents through its own connection: wait (bounded) for the frame.
    const WindowPixel pixel = readWindowPixelUntil(x, window, 24, 20, isGreen);
    EXPECT_TRUE(isGreen(pixel)) << std::hex << pixel.pixel;

    EXPECT_EQ(nimbrelWglCounters().windowSurfacesLive, 1);

    // Once the surface is gone (destroyed, then swept by a make-current), the window gives up
    // its host surface, and a new surface on it presents again.
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(egl::eglDestroySurface(dpy, surface));
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    EGLSurface pbuffer = egl::eglCreatePbufferSurface(dpy, config, pbufferAttribs);
    EGLContext sweeper = egl::eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, pbuffer, pbuffer, sweeper));
    EXPECT_EQ(nimbrelWglCounters().windowSurfacesLive, 0);
    surface = egl::eglCreateWindowSurface(dpy, config, window, nullptr);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, surface, surface, context));
    gles2::glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(egl::eglSwapBuffers(dpy, surface));
    auto isRed = [](const WindowPixel& p) {
        return (p.pixel & p.redMask) == p.redMask && (p.pixel & (p.greenMask | p.blueMask)) == 0;
    };
    const WindowPixel red = readWindowPixelUntil(x, window, 24, 20, isRed);
    EXPECT_TRUE(isRed(red)) << std::hex << red.pixel;

    ASSERT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(egl::eglDestroyContext(dpy, context));
    EXPECT_TRUE(egl::eglDestroySurface(dpy, surface));
    EXPECT_TRUE(egl::eglDestroySurface(dpy, pbuffer));
    EXPECT_TRUE(egl::eglDestroyContext(dpy, sweeper));
    XDestroyWindow(x, window);
    XCloseDisplay(x);
}

}  // namespace
