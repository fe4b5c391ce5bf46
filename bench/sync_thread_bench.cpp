// The sync thread's round trip: caller -> triggerGeneral -> a pool worker runs the callback ->
// the caller wakes, without and with a health monitor attached, against a bare two-thread
// mutex + condition-variable handoff doing the same two wake-ups, in alternating batches of one
// timed loop. Also a blocked wait on an already signalled fence on headless Mesa.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

class NullMetricsLogger : public tavoro::base::MetricsLogger {
public:
    void recordEvent(tavoro::base::MetricEventType) override {}
    void annotateCrash(const char*, const char*) override {}
};

// The caller's side of a round trip: set by the other thread, waited for by the caller.
class Latch {
public:
    void set() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mSet = true;
        }
        mCond.notify_one();
    }
    void waitAndReset() {
        std::unique_lock<std::mutex> guard(mLock);
        mCond.wait(guard, [this] { return mSet; });
        mSet = false;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    bool mSet = false;
};

// The baseline: one thread that waits for a request and answers it, started before the clock.
class Handoff {
public:
    Handoff() : mThread([this] { main(); }) {}
    ~Handoff() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mExit = true;
        }
        mCond.notify_one();
        mThread.join();
    }
    void roundTrip() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mRequest = true;
        }
        mCond.notify_one();
        mDone.waitAndReset();
    }

private:
    void main() {
        std::unique_lock<std::mutex> guard(mLock);
        for (;;) {
            mCond.wait(guard, [this] { return mRequest || mExit; });
            if (mExit) return;
            mRequest = false;
            guard.unlock();
            mDone.set();
            guard.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mCond;
    bool mRequest = false;
    bool mExit = false;
    Latch mDone;
    std::thread mThread;
};

// Alternates batches of handoff round trips and of `subject` in one timed loop; the counters give
// the time per round trip of each and their ratio.
template <class Subject>
void alternateWithHandoff(benchmark::State& state, const char* name, Subject&& subject) {
    Handoff handoff;
    constexpr int kBatch = 32;
    double handoffNs = 0;
    double subjectNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) handoff.roundTrip();
        handoffNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) subject();
        subjectNs += nsSince(start);
    }
    const double trips = static_cast<double>(state.iterations()) * kBatch;
    state.counters["handoff_ns"] = handoffNs / trips;
    state.counters[name] = subjectNs / trips;
    state.counters["ratio"] = subjectNs / handoffNs;
}

void BM_TriggerGeneralRoundTrip(benchmark::State& state) {
    const bool withMonitor = state.range(0) != 0;
    NullMetricsLogger logger;
    std::unique_ptr<cindra::HealthMonitor<>> monitor;
    if (withMonitor) monitor = std::make_unique<cindra::HealthMonitor<>>(logger, 1000);
    SyncThread sync(true, monitor.get());
    Latch done;
    alternateWithHandoff(state, "sync_ns", [&] {
        sync.triggerGeneral([&done] { done.set(); }, "Wait for post");
        done.waitAndReset();
    });
}
BENCHMARK(BM_TriggerGeneralRoundTrip)->ArgName("monitor")->Arg(0)->Arg(1)->UseRealTime();

// triggerBlockedWaitNoTimeline on a fence that has signalled: the worker's client wait through
// the translator, the store look-up and the round trip; the handoff alongside.
void BM_BlockedWaitOnSignalledFence(benchmark::State& state) {
    unsetenv("DISPLAY");
    setenv("TAVORO_NIMBREL_EGL", "1", 0);
    if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) {
        return state.SkipWithError("no EGL");
    }
    s_egl.eglSelectOsEglBackend(1, 0);
    auto emulation = nimbrel::EmulationGl::create(16, 16, false);
    if (!emulation) return state.SkipWithError("no emulation");
    const EGLDisplay display = emulation->getEGLDisplay();
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLSurface surface =
        s_egl.eglCreatePbufferSurface(display, emulation->getEGLConfig(), pbufferAttribs);
    EGLContext context =
        s_egl.eglCreateContext(display, emulation->getEGLConfig(), EGL_NO_CONTEXT, contextAttribs);
    if (!s_egl.eglMakeCurrent(display, surface, surface, context)) {
        return state.SkipWithError("no context");
    }
    nimbrel::EmulatedEglFenceSync* fence = emulation->createEmulatedEglFenceSync(0, 0);
    const uint64_t handle = fence ? fence->getHandle() : 0;
    s_gles2.glFinish();
    {
        SyncThread sync(false, nullptr);
        alternateWithHandoff(state, "wait_ns", [&] { sync.triggerBlockedWaitNoTimeline(handle); });
    }
    if (fence) fence->releaseGuestReference();
    s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    s_egl.eglDestroyContext(display, context);
    s_egl.eglDestroySurface(display, surface);
}
BENCHMARK(BM_BlockedWaitOnSignalledFence)->UseRealTime();

}  // namespace
