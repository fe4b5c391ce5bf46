// Window surfaces on an X11 window of the test's X server (Xvfb): a clear through the
// translator, a swap, and a screenshot of the window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "tests/support/X11WindowPixel.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace {

class EglWindowOnX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("DISPLAY")) return;  // every test skips
        XInitThreads();
        s_x = XOpenDisplay(nullptr);
        ASSERT_NE(s_x, nullptr) << "no X server at DISPLAY";
        egl::eglSelectOsEglBackend(1, 0);
        s_dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_TRUE(egl::eglInitialize(s_dpy, nullptr, nullptr));
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(s_dpy));
        const EGLint attribs[] = {
            EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
            EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE,
        };
        EGLint count = 0;
        ASSERT_TRUE(egl::eglChooseConfig(s_dpy, attribs, &s_config, 1, &count));
        ASSERT_GE(count, 1);
    }
    static void TearDownTestSuite() {
        if (s_x) XCloseDisplay(s_x);
    }
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        ASSERT_NE(s_x, nullptr);
        window = createMappedWindow(s_x, 48, 40);
    }
    void TearDown() override {
        if (!window) return;
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        destroyWindow(s_x, window);
    }
    EGLSurface windowSurface() {
        return egl::eglCreateWindowSurface(s_dpy, s_config, window, nullptr);
    }
    static EGLContext gles3Context() {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        return egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, attribs);
    }

    static inline Display* s_x = nullptr;
    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    Window window = 0;
};

TEST_F(EglWindowOnX11, ClearSwapAndScreenshot) {
    EGLSurface surface = windowSurface();
    ASSERT_NE(surface, EGL_NO_SURFACE) << std::hex << egl::eglGetError();
    EGLint width = 0;
    ASSERT_TRUE(egl::eglQuerySurface(s_dpy, surface, EGL_WIDTH, &width));
    EXPECT_EQ(width, 48);
    EGLint untouched = 77;
    EXPECT_TRUE(egl::eglQuerySurface(s_dpy, surface, EGL_TEXTURE_FORMAT, &untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_FALSE(egl::eglQuerySurface(s_dpy, surface, EGL_RENDER_BUFFER, &untouched));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_ATTRIBUTE);

    // One window backs one surface.
    EXPECT_EQ(windowSurface(), EGL_NO_SURFACE);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_ALLOC);
    EXPECT_EQ(egl::eglCreateWindowSurface(s_dpy, s_config, 0x7fffff0, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_NATIVE_WINDOW);

    // Not bound on this thread: nothing is presented.
    EXPECT_FALSE(egl::eglSwapBuffers(s_dpy, surface));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);

    EGLContext context = gles3Context();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
    gles2::glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(egl::eglSwapBuffers(s_dpy, surface));
    gles2::glFinish();

    // The host presents through its own connection to the server: wait (bounded) until the
    // frame is on the window.
    const WindowPixel pixel = readWindowPixelUntil(s_x, window, 24, 20, isGreen);
    EXPECT_TRUE(isGreen(pixel)) << std::hex << pixel.pixel;

    // Bound on another thread only: refused here.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    std::thread([&] {
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
        EXPECT_TRUE(egl::eglSwapBuffers(s_dpy, surface));
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    }).join();
    EXPECT_FALSE(egl::eglSwapBuffers(s_dpy, surface));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);

    // Once destroyed and swept, the window takes a new surface.
    ASSERT_TRUE(egl::eglDestroySurface(s_dpy, surface));
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    EGLSurface pbuffer = egl::eglCreatePbufferSurface(s_dpy, s_config, pbufferAttribs);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, pbuffer, pbuffer, context));
    EGLSurface again = windowSurface();
    EXPECT_NE(again, EGL_NO_SURFACE);
    egl::eglDestroySurface(s_dpy, again);
    egl::eglDestroySurface(s_dpy, pbuffer);
    egl::eglDestroyContext(s_dpy, context);
}

// The window behind a surface is checked at every bind and swap: a live window passes, a pixmap
// is no window, and once the window is gone the bind and the swap are refused (never handed to
// the host, whose X errors would end the process).
TEST_F(EglWindowOnX11, ABindAndASwapCheckTheWindowIsStillThere) {
    auto* os = static_cast<EglDisplay*>(s_dpy)->nativeType();
    const Pixmap pixmap = XCreatePixmap(s_x, window, 4, 4, DefaultDepth(s_x, DefaultScreen(s_x)));
    XSync(s_x, False);
    EXPECT_TRUE(os->isValidNativeWindow(reinterpret_cast<void*>(window)));
    EXPECT_FALSE(os->isValidNativeWindow(reinterpret_cast<void*>(pixmap)));
    XFreePixmap(s_x, pixmap);

    EGLSurface surface = windowSurface();
    ASSERT_NE(surface, EGL_NO_SURFACE);
    EGLContext context = gles3Context();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
    EXPECT_TRUE(egl::eglSwapBuffers(s_dpy, surface));
    // Unbound and bound again: the same window, checked again.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));

    destroyWindow(s_x, window);
    EXPECT_FALSE(egl::eglSwapBuffers(s_dpy, surface));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    // As draw, read or both, beside a live pbuffer.
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    EGLSurface pbuffer = egl::eglCreatePbufferSurface(s_dpy, s_config, pbufferAttribs);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    for (const auto& [draw, read] : {std::pair{surface, surface}, {surface, pbuffer},
                                     {pbuffer, surface}}) {
        EXPECT_FALSE(egl::eglMakeCurrent(s_dpy, draw, read, context));
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_NATIVE_WINDOW);
    }
    EXPECT_TRUE(egl::eglMakeCurrent(s_dpy, pbuffer, pbuffer, context));
    EXPECT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_FALSE(os->isValidNativeWindow(reinterpret_cast<void*>(window)));
    window = 0;  // gone already
    egl::eglDestroySurface(s_dpy, pbuffer);
    egl::eglDestroySurface(s_dpy, surface);
    egl::eglDestroyContext(s_dpy, context);
}

// Checking a window traps only the check's own X errors: the errors another connection of the
// process raises meanwhile still reach the handler the process installed, which stays in place.
std::atomic<int> gForeignErrors{0};
int recordError(Display*, XErrorEvent* event) {
    if (event->error_code == BadWindow) ++gForeignErrors;
    return 0;
}

// Maps no window of its own, so that it can run beside a test that reads its window back.
class XErrorTrapOnX11 : public EglWindowOnX11 {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        ASSERT_NE(s_x, nullptr);
    }
    void TearDown() override {}
};

TEST_F(XErrorTrapOnX11, WindowChecksLeaveOtherXErrorsToTheProcessHandler) {
    const XErrorHandler before = XSetErrorHandler(recordError);
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    std::thread checker([&] {
        while (!done) {
            EXPECT_EQ(egl::eglCreateWindowSurface(s_dpy, s_config, 0x7fffff0, nullptr),
                      EGL_NO_SURFACE);
            EXPECT_EQ(egl::eglGetError(), EGL_BAD_NATIVE_WINDOW);
            ++checks;
        }
    });
    while (checks < 20) std::this_thread::yield();
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        XWindowAttributes attributes;
        EXPECT_EQ(XGetWindowAttributes(s_x, 0x7fffff0, &attributes), 0);
    }
    done = true;
    checker.join();
    EXPECT_GT(checks, 20);
    EXPECT_EQ(gForeignErrors, kRequests);
    EXPECT_EQ(XSetErrorHandler(before), recordError);
}

}  // namespace
