// glBufferSubData through the GLES 2/3 translator against the same calls made directly through
// the host function table on the same context, measured side by side in each run: small
// updates of one buffer, and many disjoint one-byte updates, the case whose pending-conversion
// ranges must stay bounded.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/Gles2BenchScene.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr int kBufferBytes = 16384;

// A translator context on a headless Mesa GLES context with one guest buffer, and a host buffer
// of the same size for the direct calls.
struct BufferScene : nimbrel::bench::Gles2BenchContext {
    GLuint guestBuffer = 0;
    GLuint hostBuffer = 0;
    bool ok = false;

    BufferScene() {
        if (!create()) return;
        gles2::glGenBuffers(1, &guestBuffer);
        gles2::glBindBuffer(GL_ARRAY_BUFFER, guestBuffer);
        gles2::glBufferData(GL_ARRAY_BUFFER, kBufferBytes, nullptr, GL_DYNAMIC_DRAW);
        D::glGenBuffers(1, &hostBuffer);
        D::glBindBuffer(GL_ARRAY_BUFFER, hostBuffer);
        D::glBufferData(GL_ARRAY_BUFFER, kBufferBytes, nullptr, GL_DYNAMIC_DRAW);
        ok = gles2::glGetError() == GL_NO_ERROR;
    }

    // Nothing pending, as after a conversion claimed everything.
    void claimAll() {
        RangeList all;
        all.add(Range(0, kBufferBytes));
        RangeList claimed;
        ctx->getBufferObj(guestBuffer)->claimConversions(all, claimed);
    }
};

BufferScene& scene() {
    static BufferScene s;
    return s;
}

// `steps`: the timed steps (a bind and a write, or a write), each `callsPerStep` GL calls; the
// limit is held per GL call.
void report(benchmark::State& state, double translatorNs, double directNs, double steps,
            int callsPerStep) {
    state.counters["translator_ns_per_step"] = translatorNs / steps;
    state.counters["direct_ns_per_step"] = directNs / steps;
    state.counters["added_ns_per_call"] = (translatorNs - directNs) / (steps * callsPerStep);
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
}

// glBindBuffer + glBufferSubData of 64 bytes at changing offsets.
void BM_BufferSubDataTranslatorVsDirect(benchmark::State& state) {
    BufferScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kBatch = 256;
    constexpr int kBytes = 64;
    std::vector<uint8_t> data(kBytes, 0x5A);
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            gles2::glBindBuffer(GL_ARRAY_BUFFER, s.guestBuffer);
            gles2::glBufferSubData(GL_ARRAY_BUFFER, (i % 64) * kBytes, kBytes, data.data());
        }
        translatorNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            D::glBindBuffer(GL_ARRAY_BUFFER, s.hostBuffer);
            D::glBufferSubData(GL_ARRAY_BUFFER, (i % 64) * kBytes, kBytes, data.data());
        }
        directNs += nsSince(start);
    }
    report(state, translatorNs, directNs, static_cast<double>(state.iterations()) * kBatch, 2);
}
BENCHMARK(BM_BufferSubDataTranslatorVsDirect)->UseRealTime();

// 8000 disjoint one-byte writes from nothing pending, each a range of its own.
void BM_BufferSubDataManyDisjointTranslatorVsDirect(benchmark::State& state) {
    BufferScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kWrites = 8000;
    const uint8_t byte = 1;
    gles2::glBindBuffer(GL_ARRAY_BUFFER, s.guestBuffer);
    D::glBindBuffer(GL_ARRAY_BUFFER, s.hostBuffer);
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        s.claimAll();
        gles2::glBindBuffer(GL_ARRAY_BUFFER, s.guestBuffer);
        auto start = Clock::now();
        for (int i = 0; i < kWrites; ++i) gles2::glBufferSubData(GL_ARRAY_BUFFER, 2 * i, 1, &byte);
        translatorNs += nsSince(start);
        D::glBindBuffer(GL_ARRAY_BUFFER, s.hostBuffer);
        start = Clock::now();
        for (int i = 0; i < kWrites; ++i) D::glBufferSubData(GL_ARRAY_BUFFER, 2 * i, 1, &byte);
        directNs += nsSince(start);
    }
    report(state, translatorNs, directNs, static_cast<double>(state.iterations()) * kWrites, 1);
    state.counters["pending_ranges"] =
        static_cast<double>(s.ctx->getBufferObj(s.guestBuffer)->pendingRangeCount());
}
BENCHMARK(BM_BufferSubDataManyDisjointTranslatorVsDirect)->UseRealTime();

}  // namespace
