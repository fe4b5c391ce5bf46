// The whole EGL road on the host's Mesa, headless, through the translator's own entry points
// only: configs, a pbuffer, a GLES 3 context, make-current, then rendering into the context's
// own default framebuffer.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

class EglOnMesa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");  // headless: the surfaceless platform
        egl::eglSelectOsEglBackend(1, 0);
        s_dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(s_dpy, EGL_NO_DISPLAY);
        ASSERT_TRUE(egl::eglInitialize(s_dpy, nullptr, nullptr));
        // As the frame buffer does: offer what the host can make.
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(s_dpy));
        const EGLint attribs[] = {
            EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
            EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE,
        };
        EGLint count = 0;
        ASSERT_TRUE(egl::eglChooseConfig(s_dpy, attribs, &s_config, 1, &count));
        ASSERT_EQ(count >= 1, true);
    }
    void TearDown() override {
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    }

    static EGLSurface pbuffer(EGLint width, EGLint height) {
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        return egl::eglCreatePbufferSurface(s_dpy, s_config, attribs);
    }
    static EGLContext gles3Context() {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        return egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, attribs);
    }
    // Clears the current framebuffer through the translator and reads one pixel back.
    static std::vector<uint8_t> clearAndRead(float r, float g, float b, int x, int y) {
        gles2::glClearColor(r, g, b, 1.0f);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
        std::vector<uint8_t> pixel(4, 0);
        gles2::glReadPixelsWithDataSize(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data(), 4);
        return pixel;
    }
    static SurfacePtr surfaceObject(EGLSurface s) {
        return static_cast<EglDisplay*>(s_dpy)->getSurface(reinterpret_cast<uintptr_t>(s));
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
};

const std::vector<uint8_t> kBlueish = {64, 128, 191, 255};

TEST_F(EglOnMesa, ClearReadsBackFromTheContextsDefaultFramebuffer) {
    EGLSurface surface = pbuffer(64, 32);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    EGLContext context = gles3Context();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
    EXPECT_EQ(egl::eglGetCurrentContext(), context);
    EXPECT_NE(egl::eglGetNativeContextTAVORO(s_dpy, context), nullptr);

    // The host draws into the translator's own framebuffer object, complete and 64 x 32.
    GLint fbo = 0;
    D::glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    EXPECT_NE(fbo, 0);
    EXPECT_EQ(D::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_NE(*surfaceObject(surface)->colorRenderbuffer(), 0u);
    EXPECT_EQ(clearAndRead(0.25f, 0.5f, 0.75f, 63, 31), kBlueish);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    EXPECT_TRUE(egl::eglDestroyContext(s_dpy, context));
    EXPECT_TRUE(egl::eglDestroySurface(s_dpy, surface));
}

TEST_F(EglOnMesa, DestroyedSurfaceLosesItsRenderbuffersAtTheNextMakeCurrent) {
    EGLContext context = gles3Context();
    EGLSurface first = pbuffer(16, 16);
    EGLSurface second = pbuffer(16, 16);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, first, first, context));
    const GLuint color = *surfaceObject(first)->colorRenderbuffer();
    const GLuint depth = *surfaceObject(first)->depthStencilRenderbuffer();
    ASSERT_TRUE(D::glIsRenderbuffer(color));
    ASSERT_TRUE(D::glIsRenderbuffer(depth));

    ASSERT_TRUE(egl::eglDestroySurface(s_dpy, first));
    EXPECT_TRUE(D::glIsRenderbuffer(color));  // until the sweep
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, second, second, context));
    EXPECT_FALSE(D::glIsRenderbuffer(color));
    EXPECT_FALSE(D::glIsRenderbuffer(depth));
    EXPECT_EQ(clearAndRead(0.25f, 0.5f, 0.75f, 8, 8), kBlueish);
    egl::eglDestroyContext(s_dpy, context);
}

TEST_F(EglOnMesa, DestroyingAnotherContextKeepsTheThreadsBinding) {
    EGLContext mine = gles3Context();
    EGLSurface surface = pbuffer(16, 16);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, mine));
    EXPECT_EQ(clearAndRead(0.25f, 0.5f, 0.75f, 0, 0), kBlueish);

    // A context initialised on another thread dies here, on this one.
    EGLContext other = gles3Context();
    std::thread([&] {
        EGLSurface s = pbuffer(8, 8);
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, s, s, other));
        EXPECT_EQ(clearAndRead(1.0f, 0.0f, 0.0f, 0, 0), (std::vector<uint8_t>{255, 0, 0, 255}));
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        egl::eglDestroySurface(s_dpy, s);
    }).join();
    ASSERT_TRUE(egl::eglDestroyContext(s_dpy, other));

    // Still this thread's context, on the host too, drawing into its own framebuffer.
    EXPECT_EQ(egl::eglGetCurrentContext(), mine);
    EXPECT_EQ(eglGetCurrentContext(), egl::eglGetNativeContextTAVORO(s_dpy, mine));
    EXPECT_EQ(clearAndRead(0.0f, 1.0f, 0.0f, 15, 15), (std::vector<uint8_t>{0, 255, 0, 255}));

    // The current context itself lives on until it is released.
    ASSERT_TRUE(egl::eglDestroyContext(s_dpy, mine));
    EXPECT_EQ(egl::eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(clearAndRead(0.25f, 0.5f, 0.75f, 0, 0), kBlueish);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    egl::eglDestroySurface(s_dpy, surface);
}

// A thread that ends with a context current lets go of it on the host too: another thread
// can then bind it and render with it.
TEST_F(EglOnMesa, ContextLeftCurrentByAnEndedThreadBindsOnAnother) {
    EGLSurface surface = pbuffer(16, 16);
    EGLContext context = gles3Context();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    std::thread([&] {
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
        EXPECT_EQ(clearAndRead(0.0f, 0.0f, 1.0f, 0, 0), std::vector<uint8_t>({0, 0, 255, 255}));
    }).join();
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context))
        << std::hex << egl::eglGetError();
    EXPECT_EQ(clearAndRead(0.25f, 0.5f, 0.75f, 8, 8), kBlueish);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    egl::eglDestroyContext(s_dpy, context);
    egl::eglDestroySurface(s_dpy, surface);
}

// The translator's entries act on the context current on the calling thread as it changes:
// switched, released, and current on another thread at the same time.
TEST_F(EglOnMesa, EntriesFollowTheThreadsCurrentContext) {
    EGLSurface surface = pbuffer(8, 8);
    EGLContext first = gles3Context();
    EGLContext second = gles3Context();
    ASSERT_NE(first, EGL_NO_CONTEXT);
    ASSERT_NE(second, EGL_NO_CONTEXT);
    auto clearRed = [] {
        GLfloat value[4] = {-1, -1, -1, -1};
        gles2::glGetFloatv(GL_COLOR_CLEAR_VALUE, value);
        return value[0];
    };
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, first));
    gles2::glClearColor(0.25f, 0, 0, 1);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, second));
    EXPECT_EQ(clearRed(), 0.0f);
    gles2::glClearColor(0.5f, 0, 0, 1);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, first));
    EXPECT_EQ(clearRed(), 0.25f);

    // Released: the entries find no context and change none.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    gles2::glClearColor(1, 0, 0, 1);
    EXPECT_EQ(clearRed(), -1.0f);

    // Another thread with the second context current while this one has the first.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, first));
    std::thread([&] {
        EGLSurface s = pbuffer(8, 8);
        EXPECT_EQ(clearRed(), -1.0f);  // nothing current here yet
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, s, s, second));
        EXPECT_EQ(clearRed(), 0.5f);
        gles2::glClearColor(0.75f, 0, 0, 1);
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        egl::eglDestroySurface(s_dpy, s);
    }).join();
    EXPECT_EQ(clearRed(), 0.25f);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, second));
    EXPECT_EQ(clearRed(), 0.75f);

    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    egl::eglDestroyContext(s_dpy, first);
    egl::eglDestroyContext(s_dpy, second);
    egl::eglDestroySurface(s_dpy, surface);
}

// The caller's debug function never reaches the host: host messages go to the log, at a
// bounded rate, and the caller's function is never called.
std::atomic<int> gCallerDebugCalls{0};
void EGLAPIENTRY callerDebugFunction(EGLenum, const char*, EGLint, EGLLabelKHR, EGLLabelKHR,
                                     const char*) {
    ++gCallerDebugCalls;
}

TEST_F(EglOnMesa, HostDebugMessagesAreLoggedNotPassedToTheCaller) {
    const EGLAttrib refused[][3] = {
        {EGL_DEBUG_MSG_ERROR_KHR, 2, EGL_NONE},
        {0x3333, EGL_TRUE, EGL_NONE},
        {EGL_DEBUG_MSG_ERROR_KHR, EGL_NONE, EGL_NONE},
    };
    for (const auto& attribs : refused) {
        EXPECT_EQ(egl::eglDebugMessageControlKHR(callerDebugFunction, attribs),
                  EGL_BAD_ATTRIBUTE);
    }
    const EGLAttrib attribs[] = {EGL_DEBUG_MSG_ERROR_KHR, EGL_TRUE, EGL_NONE};
    ASSERT_EQ(egl::eglDebugMessageControlKHR(callerDebugFunction, attribs), EGL_SUCCESS);

    // Errors raised in the host library: 50 of them, far more than the log lets through.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(::eglQueryString(reinterpret_cast<EGLDisplay>(0x10), EGL_VENDOR), nullptr);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gCallerDebugCalls, 0);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("host EGL debug message", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 25u) << log;  // the limit and its one threshold line

    // No callback: the host reports nothing.
    ASSERT_EQ(egl::eglDebugMessageControlKHR(nullptr, nullptr), EGL_SUCCESS);
    testing::internal::CaptureStderr();
    ::eglQueryString(reinterpret_cast<EGLDisplay>(0x10), EGL_VENDOR);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("host EGL debug message"),
              std::string::npos);
    EXPECT_EQ(gCallerDebugCalls, 0);
}

TEST_F(EglOnMesa, AuxiliaryContextOnASecondThread) {
    const EGLiface* iface = egl::eglIface();
    std::thread([iface] {
        void* context = nullptr;
        void* surface = nullptr;
        ASSERT_TRUE(iface->createAndBindAuxiliaryContext(&context, &surface));
        EXPECT_NE(iface->getGLESContext(), nullptr);
        EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
        // The first config of the request is RGB565: compare within its steps.
        const std::vector<uint8_t> pixel = clearAndRead(0.25f, 0.5f, 0.75f, 0, 0);
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(pixel[i], kBlueish[i], 4) << i;
        EXPECT_TRUE(iface->unbindAuxiliaryContext());
        EXPECT_EQ(iface->getGLESContext(), nullptr);
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
        EXPECT_TRUE(iface->bindAuxiliaryContext(context, surface));
        EXPECT_TRUE(iface->unbindAndDestroyAuxiliaryContext(context, surface));
        EXPECT_EQ(iface->getGLESContext(), nullptr);
    }).join();
}

}  // namespace
