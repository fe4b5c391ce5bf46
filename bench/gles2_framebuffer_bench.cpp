// glBindFramebuffer + glClear of a 64x64 framebuffer object through the GLES 2/3 translator
// against the same calls made directly through the host function table on the same context,
// measured side by side in each run; the host's rendering is finished outside the timed regions.
// Argument 0 binds one framebuffer again and again: the host's own cost stays small, so the
// time the translator adds per bind shows. Argument 1 binds two framebuffers in turn, so every
// bind changes the host binding (and llvmpipe flushes its scene, which dominates).
#include <benchmark/benchmark.h>

#include "bench/Gles2BenchScene.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr int kSize = 64;

// Two guest framebuffers with a 64x64 colour renderbuffer each; the direct calls bind the very
// host framebuffers behind them.
struct FramebufferScene : nimbrel::bench::Gles2BenchContext {
    GLuint guest[2] = {};
    GLuint host[2] = {};
    bool ok = false;

    FramebufferScene() {
        if (!create()) return;
        for (int k = 0; k < 2; ++k) {
            GLuint rb = 0;
            gles2::glGenRenderbuffers(1, &rb);
            gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
            gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kSize, kSize);
            gles2::glGenFramebuffers(1, &guest[k]);
            gles2::glBindFramebuffer(GL_FRAMEBUFFER, guest[k]);
            gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_RENDERBUFFER, rb);
            host[k] = ctx->getFramebufferGlobalName(guest[k]);
        }
        gles2::glViewport(0, 0, kSize, kSize);
        ok = gles2::glGetError() == GL_NO_ERROR &&
             D::glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
};

FramebufferScene& scene() {
    static FramebufferScene s;
    return s;
}

void BM_BindFramebufferClearTranslatorVsDirect(benchmark::State& state) {
    FramebufferScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kBatch = 256;
    const int alternate = static_cast<int>(state.range(0));
    double translatorNs = 0;
    double directNs = 0;
    auto translatorRun = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            gles2::glBindFramebuffer(GL_FRAMEBUFFER, s.guest[i & alternate]);
            gles2::glClear(GL_COLOR_BUFFER_BIT);
        }
        translatorNs += nsSince(start);
        D::glFinish();
    };
    auto directRun = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            D::glBindFramebuffer(GL_FRAMEBUFFER, s.host[i & alternate]);
            D::glClear(GL_COLOR_BUFFER_BIT);
        }
        directNs += nsSince(start);
        D::glFinish();
    };
    // Which runs first changes every iteration: neither gains from the host's idle threads.
    bool translatorFirst = true;
    for (auto _ : state) {
        if (translatorFirst) {
            translatorRun();
            directRun();
        } else {
            directRun();
            translatorRun();
        }
        translatorFirst = !translatorFirst;
    }
    const double binds = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_ns_per_bind"] = translatorNs / binds;
    state.counters["direct_ns_per_bind"] = directNs / binds;
    state.counters["added_ns_per_bind"] = (translatorNs - directNs) / binds;
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
}
BENCHMARK(BM_BindFramebufferClearTranslatorVsDirect)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
