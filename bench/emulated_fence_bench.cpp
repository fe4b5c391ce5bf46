// Emulated fence syncs on the translators over headless Mesa: a fence create + wait + destroy
// through the emulated fence (store, ids, references) against the same calls made straight
// through the EGL table on the same context, side by side in each run; and the cost of one
// timeline advance over a growing number of live native-fence syncs.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

using nimbrel::EmulatedEglFenceSync;
constexpr uint64_t kWaitNs = 5'000'000'000ull;

// The emulation with its pbuffer context current on the benchmark thread.
struct Scene {
    std::unique_ptr<nimbrel::EmulationGl> emulation;
    bool ok = false;
};

Scene& scene() {
    static Scene* s = [] {
        auto* sc = new Scene();
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 0);  // real translator syncs
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return sc;
        s_egl.eglSelectOsEglBackend(1, 0);
        sc->emulation = nimbrel::EmulationGl::create(16, 16, false);
        sc->ok = sc->emulation && sc->emulation->getColorBufferContextHelper()->setupContext();
        return sc;
    }();
    return *s;
}

void BM_FenceDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no emulation");
    const EGLDisplay display = s.emulation->getEGLDisplay();
    for (auto _ : state) {
        EGLSyncKHR sync = s_egl.eglCreateSyncKHR(display, EGL_SYNC_FENCE_KHR, nullptr);
        s_gles2.glFlush();
        benchmark::DoNotOptimize(
            s_egl.eglClientWaitSyncKHR(display, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, kWaitNs));
        s_egl.eglDestroySyncKHR(display, sync);
    }
}
BENCHMARK(BM_FenceDirect);

void BM_FenceEmulated(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no emulation");
    const EGLDisplay display = s.emulation->getEGLDisplay();
    for (auto _ : state) {
        EmulatedEglFenceSync* fence = EmulatedEglFenceSync::create(display, false, false);
        // As the guest names it: by its handle.
        if (auto ref = EmulatedEglFenceSync::getFromHandle(fence->getHandle())) {
            benchmark::DoNotOptimize(ref->wait(kWaitNs));
        }
        EmulatedEglFenceSync::getFromHandle(fence->getHandle())->releaseGuestReference();
    }
}
BENCHMARK(BM_FenceEmulated);

// One advance over N live native-fence syncs, none of them due: the set is rebuilt (outside the
// clock) before the timeline could release it.
void BM_TimelineAdvance(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no emulation");
    const EGLDisplay display = s.emulation->getEGLDisplay();
    const int64_t count = state.range(0);
    std::vector<EmulatedEglFenceSync*> fences;
    auto rebuild = [&] {
        for (int i = 0; i < EmulatedEglFenceSync::kTimelineReleaseDistance; ++i) {
            EmulatedEglFenceSync::advanceTimeline();  // release the previous set
        }
        for (EmulatedEglFenceSync* f : fences) f->releaseGuestReference();
        fences.clear();
        for (int64_t i = 0; i < count; ++i) {
            fences.push_back(EmulatedEglFenceSync::create(display, true, false));
        }
    };
    int sinceRebuild = EmulatedEglFenceSync::kTimelineReleaseDistance;
    for (auto _ : state) {
        if (sinceRebuild + 1 >= EmulatedEglFenceSync::kTimelineReleaseDistance) {
            state.PauseTiming();
            rebuild();
            sinceRebuild = 0;
            state.ResumeTiming();
        }
        EmulatedEglFenceSync::advanceTimeline();
        ++sinceRebuild;
    }
    for (int i = 0; i < EmulatedEglFenceSync::kTimelineReleaseDistance; ++i) {
        EmulatedEglFenceSync::advanceTimeline();
    }
    for (EmulatedEglFenceSync* f : fences) f->releaseGuestReference();
    state.counters["per_fence_ns"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_TimelineAdvance)->Arg(1000)->Arg(10000);

}  // namespace
