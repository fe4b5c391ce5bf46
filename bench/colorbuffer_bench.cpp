// GL color buffers on headless Mesa: a whole-buffer subUpdate and readPixels of RGBA8 buffers
// (each with the context switch the buffer makes, as it makes it for a render thread whose
// guest context is current) against glTexSubImage2D / glReadPixels of a texture of the same
// size made straight on the host driver, side by side in each iteration; and the YUV update
// (plane uploads plus the conversion draw, finished) of 1080p NV12 and YV12 against a memcpy of
// the same bytes, for scale.
// Also the frame buffer's update and read of a 1080p RGBA8 colour buffer (handle look-up, lock
// and route included) against the same subUpdate and readPixels on a colour buffer used
// directly, side by side in each iteration.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/YUVConverter.h"
#include "tests/support/EglTestHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::ColorBufferGl;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The emulation supplies the context helper for the colour buffers under test, while host is a
// separate context for the direct GL calls. Benchmarks must check ok before using either.
struct Scene {
    std::unique_ptr<nimbrel::EmulationGl> emulation;
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    bool ok = false;
};

// Built on first use and shared by the benchmarks that call it. The object is deliberately left
// allocated, so no GL teardown runs at process exit. A failed set-up is remembered too: later
// calls get the same scene with ok still false.
Scene& scene() {
    static Scene* s = [] {
        auto* sc = new Scene();
        unsetenv("DISPLAY");
        // The final 0 keeps a value already set in the environment.
        setenv("TAVORO_NIMBREL_EGL", "1", 0);
        // Loading comes before the first call through s_egl, and the backend is selected before
        // the emulation is created.
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return sc;
        s_egl.eglSelectOsEglBackend(1, 0);
        sc->emulation = nimbrel::EmulationGl::create(16, 16, false);
        sc->host = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 16,
                                                         16);
        sc->ok = sc->emulation && sc->host;
        return sc;
    }();
    return *s;
}

// Callers vary only the size and the framework format: the GL-compatible one for RGBA transfers,
// NV12 or YV12 for planar uploads. The buffer uses the emulation's display and context helper, not
// the host context.
std::unique_ptr<ColorBufferGl> makeBuffer(Scene& sc, int w, int h, FrameworkFormat ff) {
    return ColorBufferGl::create(sc.emulation->getEGLDisplay(), w, h, GL_RGBA, ff, 1,
                                 sc.emulation->getColorBufferContextHelper(), nullptr, false,
                                 false);
}

// A host texture of the size, made in the host context (current afterwards).
GLuint hostTexture(Scene& sc, int w, int h, GLuint* fbo) {
    sc.host->makeCurrent();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Pixel-store settings belong to the context, so they still hold each time sideBySide makes
    // the host context current again.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGenFramebuffers(1, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    // glReadPixels reads from the bound framebuffer, not from a texture, so the read benchmark
    // needs this attachment.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    return texture;
}

// Turns summed nanoseconds into microseconds per iteration; 3,000,000 ns over 1000 iterations
// gives 3 us.
void report(benchmark::State& state, double subjectNs, double hostNs, size_t bytes) {
    const double n = static_cast<double>(state.iterations());
    state.counters["colorbuffer_us"] = subjectNs / n / 1000;
    state.counters["host_us"] = hostNs / n / 1000;
    state.counters["colorbuffer_over_host"] = subjectNs / hostNs;
    // Each iteration moves the bytes once per path, hence the factor 2: at 1920 x 1080 that is 2 x
    // 8,294,400 = 16,588,800 bytes. The resulting rate uses the library's own loop timing, which
    // also includes the memset and the host context switches.
    state.SetBytesProcessed(static_cast<int64_t>(n * 2 * bytes));
}

// Runs `subject` on a w x h RGBA8 buffer and `host` on a host texture of that size (bound, and
// attached to the bound framebuffer, in the host context), side by side.
template <typename Subject, typename Host>
void sideBySide(benchmark::State& state, Subject subject, Host host) {
    Scene& sc = scene();
    if (!sc.ok) {
        state.SkipWithError("no headless GL emulation");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // Widening w first makes the whole product size_t arithmetic rather than int.
    const size_t bytes = size_t(w) * h * 4;
    auto cb = makeBuffer(sc, w, h, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    GLuint fbo = 0;
    const GLuint texture = hostTexture(sc, w, h, &fbo);
    // hostTexture leaves its context current. Releasing it here gives the first iteration the same
    // starting state as later ones, which end with the same release.
    nimbrel::test::EglTestContext::releaseCurrent();
    std::vector<uint8_t> pixels(bytes);
    double subjectNs = 0, hostNs = 0;
    uint8_t value = 0;
    for (auto _ : state) {
        // Only the first 64 bytes change, which keeps this step cheap; value wraps from 255 to 0.
        std::memset(pixels.data(), ++value, 64);  // changing bytes
        auto start = Clock::now();
        subject(*cb, w, h, pixels.data(), bytes);
        subjectNs += nsSince(start);
        benchmark::DoNotOptimize(pixels.data());

        // The switch and the binds happen before the clock restarts, so hostNs holds the bare GL
        // call while subjectNs includes the buffer's own context handling.
        sc.host->makeCurrent();
        glBindTexture(GL_TEXTURE_2D, texture);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        start = Clock::now();
        host(w, h, pixels.data());
        hostNs += nsSince(start);
        benchmark::DoNotOptimize(pixels.data());
        nimbrel::test::EglTestContext::releaseCurrent();
    }
    report(state, subjectNs, hostNs, bytes);
    // The texture and framebuffer names belong to the host context, so it must be current for the
    // deletes to reach them.
    sc.host->makeCurrent();
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    nimbrel::test::EglTestContext::releaseCurrent();
}

// The host call is not followed by glFinish, so its figure is the time until the call returns, not
// until the driver has completed the upload.
void BM_SubUpdate(benchmark::State& state) {
    sideBySide(
        state,
        [](ColorBufferGl& cb, int w, int h, uint8_t* pixels, size_t bytes) {
            cb.subUpdate(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels, bytes);
        },
        [](int w, int h, uint8_t* pixels) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        });
}
// The pairs arrive as range(0) and range(1). The larger size carries about 32 times the bytes of
// the smaller (8,294,400 against 262,144), so fixed per-call costs weigh more in the smaller.
BENCHMARK(BM_SubUpdate)->Args({256, 256})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// With client memory as the destination, glReadPixels returns only when the pixels are there, so
// the host figure covers the complete transfer.
void BM_ReadPixels(benchmark::State& state) {
    sideBySide(
        state,
        [](ColorBufferGl& cb, int w, int h, uint8_t* pixels, size_t bytes) {
            cb.readPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels, bytes);
        },
        [](int w, int h, uint8_t* pixels) {
            glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        });
}
BENCHMARK(BM_ReadPixels)->Args({256, 256})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_YuvUpdate(benchmark::State& state) {
    Scene& sc = scene();
    if (!sc.ok) {
        state.SkipWithError("no headless GL emulation");
        return;
    }
    const auto format = static_cast<FrameworkFormat>(state.range(0));
    constexpr int w = 1920, h = 1080;
    auto cb = makeBuffer(sc, w, h, format);
    // The layout function sizes the planes for the chosen format, and the same count drives the
    // memcpy, so both paths handle equal bytes.
    const size_t bytes = nimbrel::getYUVLayoutSize(w, h, format);
    std::vector<uint8_t> planes(bytes, 128), copy(bytes);
    nimbrel::ContextHelper* helper = sc.emulation->getColorBufferContextHelper();
    double subjectNs = 0, copyNs = 0;
    for (auto _ : state) {
        planes[0]++;
        auto start = Clock::now();
        // The arguments look like an RGBA update; the planar format was fixed when cb was created.
        cb->subUpdate(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, planes.data(), bytes);
        {
            // glFinish acts on the current context, so the helper's context is bound around it.
            // Without the finish the clock could stop while the conversion draw was still pending.
            // The bind and its release are part of the measured time.
            nimbrel::ScopedContextBind bind(helper);
            s_gles2.glFinish();
        }
        subjectNs += nsSince(start);

        start = Clock::now();
        std::memcpy(copy.data(), planes.data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        copyNs += nsSince(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["draw_convert_us"] = subjectNs / n / 1000;
    state.counters["memcpy_us"] = copyNs / n / 1000;
    state.counters["draw_convert_over_memcpy"] = subjectNs / copyNs;
}
// Each Arg is a format value that the function casts back from range(0), giving one run per
// format.
BENCHMARK(BM_YuvUpdate)
    ->Arg(FRAMEWORK_FORMAT_NV12)
    ->Arg(FRAMEWORK_FORMAT_YV12)
    ->Unit(benchmark::kMicrosecond);

// The process's frame buffer, initialised once as start-up leaves it (headless).
FrameBuffer* frameBuffer() {
    // A null result is kept as well, so a failed initialisation is not tried again. The set-up
    // does not rely on scene(), so this benchmark also works when a filter selects it alone.
    static FrameBuffer* const sFrameBuffer = []() -> FrameBuffer* {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 0);
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return nullptr;
        s_egl.eglSelectOsEglBackend(1, 0);
        // The agents are installed before FrameBuffer::initialize runs.
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        return FrameBuffer::initialize(64, 64, false, true) ? FrameBuffer::getFB() : nullptr;
    }();
    return sFrameBuffer;
}

void BM_FrameBufferUpdateRead(benchmark::State& state) {
    FrameBuffer* fb = frameBuffer();
    if (!fb) {
        state.SkipWithError("no headless frame buffer");
        return;
    }
    constexpr int w = 1920, h = 1080;
    constexpr size_t bytes = size_t(w) * h * 4;
    const uint32_t handle = fb->createColorBuffer(w, h, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    // Shares the frame buffer's display and pbuffer context helper, so the two paths differ in how
    // the buffer is reached, not in the display or helper they use.
    auto direct = ColorBufferGl::create(fb->getDisplay(), w, h, GL_RGBA,
                                        FRAMEWORK_FORMAT_GL_COMPATIBLE, 0,
                                        fb->getPbufferSurfaceContextHelper(), nullptr, false,
                                        false);
    // A zero handle or a nonzero open result counts as failure; the handle is tested first, so a
    // zero one is never opened.
    if (!handle || fb->openColorBuffer(handle) != 0 || !direct) {
        state.SkipWithError("no colour buffers");
        return;
    }
    // Separate vectors keep the read from overwriting the data that the direct path uploads next.
    std::vector<uint8_t> pixels(bytes), read(bytes);
    double frameBufferNs = 0, directNs = 0;
    uint8_t value = 0;
    for (auto _ : state) {
        std::memset(pixels.data(), ++value, 64);  // changing bytes
        auto start = Clock::now();
        fb->updateColorBuffer(handle, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(),
                              bytes);
        // The read sits in the same clocked span as the update, so framebuffer_us and
        // colorbuffer_us are each the cost of an update and read pair.
        fb->readColorBuffer(handle, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, read.data(), bytes);
        frameBufferNs += nsSince(start);
        benchmark::DoNotOptimize(read.data());

        start = Clock::now();
        direct->subUpdate(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(), bytes);
        direct->readPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, read.data(), bytes);
        directNs += nsSince(start);
        benchmark::DoNotOptimize(read.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["framebuffer_us"] = frameBufferNs / n / 1000;
    state.counters["colorbuffer_us"] = directNs / n / 1000;
    state.counters["framebuffer_over_colorbuffer"] = frameBufferNs / directNs;
    state.SetBytesProcessed(static_cast<int64_t>(n * 2 * bytes));
    // Pairs with the openColorBuffer call made before the loop.
    fb->closeColorBuffer(handle);
}
BENCHMARK(BM_FrameBufferUpdateRead)->Unit(benchmark::kMicrosecond);

}  // namespace
