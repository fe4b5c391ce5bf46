// Emulated fence syncs on the translators over headless Mesa: a fence create + wait + destroy
// through the emulated fence (store, ids, references) against the same calls made straight
// through the EGL table on the same context, side by side in one loop; and the cost of one
// timeline advance over a growing number of live native-fence syncs.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/HeadlessEmulationGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

using nimbrel::EmulatedEglFenceSync;
using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}
constexpr uint64_t kWaitNs = 5'000'000'000ull;

// The emulation with its pbuffer context current on the benchmark thread.
struct Scene {
    std::unique_ptr<nimbrel::EmulationGl> emulation;
    bool ok = false;
};

Scene& scene() {
    static Scene* s = [] {
        auto* sc = new Scene();
        sc->emulation = nimbrel::bench::createHeadlessEmulationGl(16, 16);  // real translator syncs
        sc->ok = sc->emulation && sc->emulation->getColorBufferContextHelper()->setupContext();
        return sc;
    }();
    return *s;
}

// Batches of the direct calls and of the emulated ones alternate inside one timed loop, so
// both see the same machine; the counters give each path's time per round trip and the ratio.
void BM_FenceRoundTrip(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no emulation");
    const EGLDisplay display = s.emulation->getEGLDisplay();
    constexpr int kBatch = 64;
    double directNs = 0;
    double emulatedNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            EGLSyncKHR sync = s_egl.eglCreateSyncKHR(display, EGL_SYNC_FENCE_KHR, nullptr);
            s_gles2.glFlush();
            benchmark::DoNotOptimize(s_egl.eglClientWaitSyncKHR(
                display, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, kWaitNs));
            s_egl.eglDestroySyncKHR(display, sync);
        }
        directNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // As the guest names it: by its handle, for the wait and for the destroy.
            const uint64_t handle = EmulatedEglFenceSync::create(display, false, false)->getHandle();
            if (auto ref = EmulatedEglFenceSync::getFromHandle(handle)) {
                benchmark::DoNotOptimize(ref->wait(kWaitNs));
            }
            if (auto ref = EmulatedEglFenceSync::getFromHandle(handle)) {
                ref->releaseGuestReference();
            }
        }
        emulatedNs += nsSince(start);
    }
    const double trips = static_cast<double>(state.iterations()) * kBatch;
    state.counters["direct_ns"] = directNs / trips;
    state.counters["emulated_ns"] = emulatedNs / trips;
    state.counters["ratio"] = emulatedNs / directNs;
}
BENCHMARK(BM_FenceRoundTrip);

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
// A fixed count: every fifteen advances the set is rebuilt, which costs far more than they do.
BENCHMARK(BM_TimelineAdvance)->Arg(1000)->Arg(10000)->Iterations(600);

}  // namespace
