// A post of the frame buffer into its sub-window on the X server (Xvfb), against the least the
// host can do for the same frame: a blit of a texture of the same size and contents into a window
// surface of the same size made straight on the host's EGL, with the swap and a glFinish. Also
// against the host drawing that texture over the window as a quad (cleared first, swapped and
// finished the same way), which is the drawing a post does: on a software rasteriser the blit
// is the cheaper of the two, so the draw tells the post's own cost from the drawing's. All side
// by side in every iteration, at 1280x720 and 64x64: the post as its caller waits for it, the
// host's frames on a thread of its own whose context stays current over the iterations, each
// timed around its own work only. Without DISPLAY every benchmark is skipped.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "bench/HostJobThread.h"
#include "bench/HostQuad.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxWidth = 1280;
constexpr int kMaxHeight = 720;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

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

// The host's own EGL over the same X server, for the host thread.
struct HostEgl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLConfig config = nullptr;

    bool start(::Display* x) {
        display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                        EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) {
            return false;
        }
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
        return context != EGL_NO_CONTEXT;
    }
    void stop() {
        if (display == EGL_NO_DISPLAY) return;
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    }
};

struct HostScene {
    HostEgl egl;
    std::unique_ptr<nimbrel::bench::HostJobThread> thread;
};

HostScene& hostScene() {
    static HostScene* scene = [] {
        auto* s = new HostScene();
        ::Display* x = xDisplay();
        if (!x) return s;
        s->thread = std::make_unique<nimbrel::bench::HostJobThread>(
            [s, x] { return s->egl.start(x); }, [s] { s->egl.stop(); });
        return s;
    }();
    return *scene;
}

// On the host thread: a mapped window of the frame's size, its surface current with the host's
// context until destroy(), and a linear-filtered texture of the frame's bytes, attached for
// reading and drawn by a quad.
class HostFrames {
public:
    bool create(HostEgl& egl, int width, int height, const std::vector<uint8_t>& bytes) {
        m_egl = &egl;
        m_width = width;
        m_height = height;
        m_window = mappedWindow(xDisplay(), width, height);
        m_surface = eglCreateWindowSurface(egl.display, egl.config,
                                           static_cast<EGLNativeWindowType>(m_window), nullptr);
        if (m_surface == EGL_NO_SURFACE ||
            !eglMakeCurrent(egl.display, m_surface, m_surface, egl.context)) {
            return false;
        }
        glGenTextures(1, &m_texture);
        glBindTexture(GL_TEXTURE_2D, m_texture);
        for (const auto& [name, value] :
             {std::pair{GL_TEXTURE_MIN_FILTER, GL_LINEAR}, {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
              {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE}, {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}}) {
            glTexParameteri(GL_TEXTURE_2D, name, value);
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     bytes.data());
        glGenFramebuffers(1, &m_framebuffer);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               m_texture, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        m_quad.create();
        return true;
    }
    void blit() {
        glBlitFramebuffer(0, 0, m_width, m_height, 0, 0, m_width, m_height, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        present();
    }
    void draw() {
        glClear(GL_COLOR_BUFFER_BIT);
        m_quad.draw(m_texture, 1.0f);
        present();
    }
    void destroy() {
        if (m_quad.program) m_quad.destroy();
        if (m_framebuffer) glDeleteFramebuffers(1, &m_framebuffer);
        if (m_texture) glDeleteTextures(1, &m_texture);
        eglMakeCurrent(m_egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (m_surface != EGL_NO_SURFACE) eglDestroySurface(m_egl->display, m_surface);
        XDestroyWindow(xDisplay(), m_window);
        XSync(xDisplay(), False);
    }

private:
    void present() {
        eglSwapBuffers(m_egl->display, m_surface);
        glFinish();
    }

    HostEgl* m_egl = nullptr;
    int m_width = 0;
    int m_height = 0;
    Window m_window = 0;
    EGLSurface m_surface = EGL_NO_SURFACE;
    GLuint m_texture = 0;
    GLuint m_framebuffer = 0;
    nimbrel::bench::HostQuad m_quad;
};

void BM_PostAgainstHostBlit(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    FrameBufferScene& scene = frameBufferScene();
    HostScene& host = hostScene();
    if (!scene.fb || !host.thread || !host.thread->ok()) {
        state.SkipWithError("needs an X server (DISPLAY), the GL emulation and host EGL");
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
    HostFrames frames;
    bool hostReady = false;
    host.thread->run([&] { hostReady = frames.create(host.egl, width, height, bytes); });
    if (!hostReady) {
        host.thread->run([&] { frames.destroy(); });
        fb.closeColorBuffer(handle);
        state.SkipWithError("no host window surface");
        return;
    }
    // One frame each first: the first post starts the post thread and binds the surface.
    fb.post(handle, 0, true);
    host.thread->run([&] {
        frames.blit();
        frames.draw();
    });

    double postNs = 0, blitNs = 0, drawNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!fb.post(handle, 0, true)) state.SkipWithError("post refused");
        postNs += nsSince(start);
        host.thread->run([&] {
            auto hostStart = Clock::now();
            frames.blit();
            blitNs += nsSince(hostStart);
            hostStart = Clock::now();
            frames.draw();
            drawNs += nsSince(hostStart);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["post_us"] = postNs / n / 1000;
    state.counters["host_blit_us"] = blitNs / n / 1000;
    state.counters["post_over_host_blit"] = postNs / blitNs;
    state.counters["host_draw_us"] = drawNs / n / 1000;
    state.counters["post_over_host_draw"] = postNs / drawNs;
    host.thread->run([&] { frames.destroy(); });
    fb.closeColorBuffer(handle);
}

}  // namespace

BENCHMARK(BM_PostAgainstHostBlit)
    ->Args({kMaxWidth, kMaxHeight})
    ->Args({64, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
