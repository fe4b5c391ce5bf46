// The EGL road with the WGL back-end chosen, on the host's Mesa through the stand-in (EGL
// desktop GL, headless), through the translator's own EGL and GLES entry points only. The host
// function table is process-wide, so this back-end has an executable of its own.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"
#include "stream-servers/gl/glestranslator/EGL/wgl/WglStandin.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace {

// Display and config are set up once and shared by all tests of the suite. Each test makes its own
// surfaces and contexts, and TearDown leaves the main thread with no current context, even when an
// assertion ended the test early.
class WglOnMesa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");  // headless: the stand-in's surfaceless display
        unsetenv("TAVORO_GL_LIB");
        // The back-end has to be chosen before the display is fetched and initialised, and the
        // environment is cleared before that.
        egl::eglSelectOsEglBackend(0, 0);
        s_dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(s_dpy, EGL_NO_DISPLAY);
        ASSERT_TRUE(egl::eglInitialize(s_dpy, nullptr, nullptr));
        // Asked only after eglInitialize; the limit is what the display itself reports.
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(s_dpy));
        const EGLint attribs[] = {
            EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
            EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE,
        };
        EGLint count = 0;
        // Room for one config only, so the first match is used by every test. The sizes asked for
        // are minimums under EGL's matching rules.
        ASSERT_TRUE(egl::eglChooseConfig(s_dpy, attribs, &s_config, 1, &count));
        ASSERT_GE(count, 1);
    }
    void TearDown() override {
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }

    // Does not check the result; a caller that depends on the surface must compare it with
    // EGL_NO_SURFACE.
    static EGLSurface pbuffer(EGLint width, EGLint height) {
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        return egl::eglCreatePbufferSurface(s_dpy, s_config, attribs);
    }
    // Passing a context as share puts the new one into its share group; the default shares
    // nothing.
    static EGLContext gles3Context(EGLContext share = EGL_NO_CONTEXT) {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        return egl::eglCreateContext(s_dpy, s_config, share, attribs);
    }
    // Reads from the current context, with y counted from the bottom. The buffer starts as zeros,
    // so a read that fails shows up as 0, 0, 0, 0 and not as leftover memory.
    static std::vector<uint8_t> readPixel(int x, int y) {
        std::vector<uint8_t> pixel(4, 0);
        gles2::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        return pixel;
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
};

TEST_F(WglOnMesa, ConfigsComeFromTheStandinsFormats) {
    EXPECT_FALSE(isGles2Gles());
    // Mesa grants desktop GL 4.5 core: GLES 3.1.
    EXPECT_EQ(egl::eglGetMaxGLESVersion(s_dpy), GLES_DISPATCH_MAX_VERSION_3_1);
    EGLint count = 0;
    // The first call, without an array, only gets the count; the second fills an array of that
    // size.
    ASSERT_TRUE(egl::eglGetConfigs(s_dpy, nullptr, 0, &count));
    ASSERT_GT(count, 0);
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    ASSERT_TRUE(egl::eglGetConfigs(s_dpy, configs.data(), count, &count));
    for (EGLConfig config : configs) {
        // What this back-end reports for every format, whatever the driver's configs say.
        EGLint value = 0;
        EXPECT_TRUE(egl::eglGetConfigAttrib(s_dpy, config, EGL_MAX_PBUFFER_WIDTH, &value));
        EXPECT_EQ(value, 32767);
        EXPECT_TRUE(egl::eglGetConfigAttrib(s_dpy, config, EGL_SAMPLES, &value));
        EXPECT_EQ(value, 0);
        EXPECT_TRUE(egl::eglGetConfigAttrib(s_dpy, config, EGL_SURFACE_TYPE, &value));
        // Headless, the driver has pbuffers only; the GDI path asks for window support.
        EXPECT_EQ(value & EGL_WINDOW_BIT, 0);
    }
}

TEST_F(WglOnMesa, Gles3ContextOnAPbufferClearsAndReadsBack) {
    EGLSurface surface = pbuffer(16, 8);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    const NimbrelWglCounters pooled = nimbrelWglCounters();
    // A lower bound, since the counters belong to the process and earlier tests may have added to
    // them.
    EXPECT_GE(pooled.pbuffersCreated, 8);  // a batch of 1x1 pbuffers
    EGLContext context = gles3Context();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
    gles2::glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    // The clear colour times 255: 0.25 gives 63.75, so 64; 0.5 gives 127.5, so 128; 0.75 gives
    // 191.25, so 191. The tolerance of 1 below allows for a host that rounds 127.5 down.
    const std::vector<uint8_t> expected = {64, 128, 191, 255};
    // The far corner of the 16x8 surface, so the clear must have covered the full size asked for.
    std::vector<uint8_t> pixel = readPixel(15, 7);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(pixel[i], expected[i], 1) << i;
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // GLES shaders do not compile on a desktop host.
    GLuint shader = gles2::glCreateShader(GL_VERTEX_SHADER);
    ASSERT_NE(shader, 0u);
    const char* source = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
    gles2::glShaderSource(shader, 1, &source, nullptr);
    gles2::glCompileShader(shader);
    // Starts as GL_TRUE, so the check passes only if the query really writes GL_FALSE.
    GLint compiled = GL_TRUE;
    gles2::glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    EXPECT_EQ(compiled, GL_FALSE);
    gles2::glDeleteShader(shader);

    // Released first, because EGL puts off destroying a context or surface while it is current.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(egl::eglDestroyContext(s_dpy, context));
    EXPECT_TRUE(egl::eglDestroySurface(s_dpy, surface));
}

TEST_F(WglOnMesa, ContextsOnTwoThreadsHaveTheirOwnHiddenWindows) {
    // The counters cover the whole process, so the checks below compare differences from this
    // point and not totals.
    const NimbrelWglCounters before = nimbrelWglCounters();
    // A failed ASSERT returns from the lambda only: that thread ends early, and the test still
    // joins both and goes on to the counters.
    auto work = [] {
        EGLSurface surface = pbuffer(4, 4);
        EGLContext context = gles3Context();
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
        gles2::glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(readPixel(0, 0)[0], 255);
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        egl::eglDestroyContext(s_dpy, context);
        egl::eglDestroySurface(s_dpy, surface);
        // Gives up the thread's EGL state before the thread ends, so nothing of it should be left
        // when the counters are read.
        egl::eglReleaseThread();
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    // Read after both joins, so no worker is still making or destroying windows.
    const NimbrelWglCounters after = nimbrelWglCounters();
    // At least one hidden window per thread. With 3 created before and 5 after, the difference is
    // 2, and the destroyed count must have grown by 2 as well.
    EXPECT_GE(after.windowsCreated - before.windowsCreated, 2);
    EXPECT_EQ(after.windowsDestroyed - before.windowsDestroyed,
              after.windowsCreated - before.windowsCreated);
    EXPECT_EQ(after.windowsLive, before.windowsLive);
}

TEST_F(WglOnMesa, SharedObjectsAreSeenByBothContexts) {
    EGLSurface surface = pbuffer(4, 4);
    EGLContext first = gles3Context();
    ASSERT_NE(first, EGL_NO_CONTEXT);
    EGLContext second = gles3Context(first);
    ASSERT_NE(second, EGL_NO_CONTEXT);
    // Creating the second context with a share partner must have reached the WGL call that shares
    // objects.
    EXPECT_GT(nimbrelWglCounters().shareListsCalls, 0);

    // A buffer filled in the first context...
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, first));
    GLuint buffer = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(bytes), bytes, GL_STATIC_DRAW);
    // The fill has to be complete in the first context before another context can count on seeing
    // it.
    gles2::glFinish();

    // ...is the host's same buffer in the second.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, second));
    // Bindings belong to each context, so the buffer is bound again here; GL also promises the
    // other context's changes only after such a new bind.
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const auto* mapped = static_cast<const uint8_t*>(
        gles2::glMapBufferRange(GL_ARRAY_BUFFER, 0, sizeof(bytes), GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    // The bytes are copied and compared before the unmap, after which the mapped pointer is no
    // longer valid.
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 4), std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_TRUE(gles2::glUnmapBuffer(GL_ARRAY_BUFFER));
    gles2::glDeleteBuffers(1, &buffer);

    // Neither context is current any more, so both can be destroyed at once, followed by the
    // surface they shared.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    egl::eglDestroyContext(s_dpy, second);
    egl::eglDestroyContext(s_dpy, first);
    egl::eglDestroySurface(s_dpy, surface);
}

}  // namespace
