// A post of the frame buffer into its sub-window on the X server (Xvfb), against the least the
// host can do for the same frame: a blit of a texture of the same size and contents into a window
// surface of the same size made straight on the host's EGL, with the swap and a glFinish. Both in
// one run, at 1280x720 and 64x64. Without DISPLAY every benchmark is skipped.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

constexpr int kMaxWidth = 1280;
constexpr int kMaxHeight = 720;

std::vector<uint8_t> frameBytes(int width, int height) {
    std::vector<uint8_t> bytes(size_t(width) * height * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    return bytes;
}

::Display* xDisplay() {
    static ::Display* display = [] {
        if (!getenv("DISPLAY")) return static_cast<::Display*>(nullptr);
        XInitThreads();
        return XOpenDisplay(nullptr);
    }();
    return display;
}

Window mappedWindow(::Display* x, int width, int height) {
    const Window window =
        XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, width, height, 0, 0, 0);
    XMapWindow(x, window);
    XSync(x, False);
    return window;
}

// The frame buffer with a sub-window in a parent of the largest size.
struct FrameBufferScene {
    FrameBuffer* fb = nullptr;
    Window parent = 0;
};

FrameBufferScene& frameBufferScene() {
    static FrameBufferScene* scene = [] {
        auto* s = new FrameBufferScene();
        ::Display* x = xDisplay();
        if (!x) return s;
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        if (!Gles2DispatchLoader::get()) return s;
        if (!FrameBuffer::initialize(kMaxWidth, kMaxHeight, true, true)) return s;
        s->parent = mappedWindow(x, kMaxWidth, kMaxHeight);
        s->fb = FrameBuffer::getFB();
        return s;
    }();
    return *scene;
}

void BM_FrameBufferPost(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    FrameBufferScene& scene = frameBufferScene();
    if (!scene.fb) {
        state.SkipWithError("needs an X server (DISPLAY) and the GL emulation");
        return;
    }
    FrameBuffer& fb = *scene.fb;
    if (!fb.setupSubWindow(scene.parent, 0, 0, 0, width, height, width, height, 1.0f, 0.0f,
                           false, false)) {
        state.SkipWithError("no sub-window");
        return;
    }
    const uint32_t handle =
        fb.createColorBuffer(width, height, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    const std::vector<uint8_t> bytes = frameBytes(width, height);
    if (!handle || !fb.updateColorBuffer(handle, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                                         bytes.data(), bytes.size())) {
        state.SkipWithError("no colour buffer");
        return;
    }
    fb.post(handle, 0, true);
    for (auto _ : state) {
        if (!fb.post(handle, 0, true)) state.SkipWithError("post refused");
    }
    fb.closeColorBuffer(handle);
}

// The host's own EGL over the same X server: a window surface, a context and a texture.
struct HostScene {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLConfig config = nullptr;
    bool ok = false;
};

HostScene& hostScene() {
    static HostScene* scene = [] {
        auto* s = new HostScene();
        ::Display* x = xDisplay();
        if (!x) return s;
        s->display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
        if (s->display == EGL_NO_DISPLAY || !eglInitialize(s->display, nullptr, nullptr)) return s;
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                        EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(s->display, configAttribs, &s->config, 1, &count) || count < 1) {
            return s;
        }
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        s->context = eglCreateContext(s->display, s->config, EGL_NO_CONTEXT, contextAttribs);
        s->ok = s->context != EGL_NO_CONTEXT;
        return s;
    }();
    return *scene;
}

void BM_HostBlitToWindow(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    HostScene& scene = hostScene();
    if (!scene.ok) {
        state.SkipWithError("needs an X server (DISPLAY) and host EGL");
        return;
    }
    ::Display* x = xDisplay();
    const Window window = mappedWindow(x, width, height);
    EGLSurface surface = eglCreateWindowSurface(scene.display, scene.config,
                                                static_cast<EGLNativeWindowType>(window), nullptr);
    if (surface == EGL_NO_SURFACE ||
        !eglMakeCurrent(scene.display, surface, surface, scene.context)) {
        state.SkipWithError("no window surface");
        return;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const std::vector<uint8_t> bytes = frameBytes(width, height);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 bytes.data());
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glViewport(0, 0, width, height);
    for (auto _ : state) {
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        eglSwapBuffers(scene.display, surface);
        glFinish();
    }
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    eglMakeCurrent(scene.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(scene.display, surface);
    XDestroyWindow(x, window);
    XSync(x, False);
}

}  // namespace

BENCHMARK(BM_FrameBufferPost)->Args({kMaxWidth, kMaxHeight})->Args({64, 64})->UseRealTime();
BENCHMARK(BM_HostBlitToWindow)->Args({kMaxWidth, kMaxHeight})->Args({64, 64})->UseRealTime();
