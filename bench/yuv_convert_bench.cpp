// YUV conversion of a 1920x1080 guest frame (NV12 and YV12): upload of the planes and the
// conversion draw into an RGBA8 framebuffer through the translator on headless Mesa, finished
// each time, against a memcpy of the same bytes, side by side in one loop. The counters give
// each path's time per frame and the ratio.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/YUVConverter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The emulation's colour-buffer context current on the benchmark thread, with a 1080p RGBA8
// framebuffer bound.
struct Scene {
    std::unique_ptr<nimbrel::EmulationGl> emulation;
    GLuint texture = 0;
    GLuint framebuffer = 0;
    bool ok = false;
};

Scene& scene() {
    static Scene* s = [] {
        auto* sc = new Scene();
        unsetenv("DISPLAY");
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return sc;
        s_egl.eglSelectOsEglBackend(1, 0);
        sc->emulation = nimbrel::EmulationGl::create(16, 16, false);
        if (!sc->emulation || !sc->emulation->getColorBufferContextHelper()->setupContext()) {
            return sc;
        }
        s_gles2.glGenTextures(1, &sc->texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, sc->texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, nullptr);
        s_gles2.glGenFramebuffers(1, &sc->framebuffer);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, sc->framebuffer);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       sc->texture, 0);
        sc->ok = s_gles2.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        return sc;
    }();
    return *s;
}

void BM_DrawConvert1080p(benchmark::State& state, FrameworkFormat format) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no emulation");
    nimbrel::YUVConverter converter(kWidth, kHeight, format);
    const size_t size = converter.getDataSize();
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 31 + 7);
    std::vector<uint8_t> copy(size);
    if (!converter.drawConvert(0, 0, kWidth, kHeight, frame.data(), size)) {
        return state.SkipWithError("conversion failed");
    }
    s_gles2.glFinish();
    double convertNs = 0, memcpyNs = 0;
    uint8_t tick = 0;
    for (auto _ : state) {
        frame[tick * 4099 % size] = tick;  // new contents every frame
        ++tick;
        Clock::time_point start = Clock::now();
        std::memcpy(copy.data(), frame.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        memcpyNs += nsSince(start);
        start = Clock::now();
        converter.drawConvert(0, 0, kWidth, kHeight, frame.data(), size);
        s_gles2.glFinish();
        convertNs += nsSince(start);
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["convert_us_per_frame"] = convertNs / frames / 1000;
    state.counters["memcpy_us_per_frame"] = memcpyNs / frames / 1000;
    state.counters["convert_over_memcpy"] = memcpyNs > 0 ? convertNs / memcpyNs : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK_CAPTURE(BM_DrawConvert1080p, Nv12, FRAMEWORK_FORMAT_NV12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DrawConvert1080p, Yv12, FRAMEWORK_FORMAT_YV12)->Unit(benchmark::kMillisecond);

}  // namespace
