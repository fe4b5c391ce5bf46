// A fence round trip (glFenceSync, glClientWaitSync, glDeleteSync) through the GLES 2/3
// translator against the same calls made directly through the host function table on the same
// context, measured side by side in each run; once alone, once with the fence and its wait timed
// apart from the deletion, and once while another thread of another share group sits in long
// waits on fences behind heavy fragment work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/Gles2BenchScene.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr GLuint64 kForever = 30'000'000'000;

nimbrel::bench::Gles2BenchContext* scene() {
    static nimbrel::bench::Gles2BenchContext* s = [] {
        auto* c = new nimbrel::bench::Gles2BenchContext();
        return c->create() ? c : nullptr;
    }();
    return s;
}

// Another thread, on a host context and a share group of its own, that keeps waiting on
// fences behind long fragment work until stopped.
class LongWaiter {
public:
    LongWaiter() : m_thread([this] { run(); }) {
        while (!m_waiting.load()) std::this_thread::yield();
    }
    ~LongWaiter() {
        m_stop = true;
        m_thread.join();
    }

private:
    void run() {
        nimbrel::bench::Gles2BenchContext own;
        if (!own.create()) {
            m_waiting = true;
            return;
        }
        static const char* const kSources[] = {
            "#version 300 es\nlayout(location = 0) in vec2 pos;\n"
            "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n",
            "#version 300 es\nprecision highp float;\nuniform int n;\nout vec4 color;\n"
            "void main() {\n  float c = gl_FragCoord.x;\n"
            "  for (int i = 0; i < n; ++i) c = fract(sin(c * 12.9898 + float(i)) * 43758.5);\n"
            "  color = vec4(c, 0.0, 0.0, 1.0);\n}\n"};
        const GLuint program = gles2::glCreateProgram();
        for (int i = 0; i < 2; ++i) {
            const GLuint s = gles2::glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
            gles2::glShaderSource(s, 1, &kSources[i], nullptr);
            gles2::glCompileShader(s);
            gles2::glAttachShader(program, s);
        }
        gles2::glLinkProgram(program);
        gles2::glUseProgram(program);
        // One pixel of long work: one rasteriser thread busy, the waits long.
        gles2::glViewport(0, 0, 1, 1);
        gles2::glUniform1i(gles2::glGetUniformLocation(program, "n"), 2000000);
        static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        gles2::glEnableVertexAttribArray(0);
        gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad,
                                                 sizeof(kQuad));
        while (!m_stop.load()) {
            gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            const GLsync s = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            m_waiting = true;
            gles2::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, kForever);
            gles2::glDeleteSync(s);
        }
        nimbrel::test::setTestCurrentGLESContext(nullptr);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_waiting{false};
    std::thread m_thread;
};

void roundTrips(benchmark::State& state) {
    if (!scene()) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kBatch = 64;
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const GLsync s = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            benchmark::DoNotOptimize(gles2::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, kForever));
            gles2::glDeleteSync(s);
        }
        translatorNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const GLsync s = D::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            benchmark::DoNotOptimize(D::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, kForever));
            D::glDeleteSync(s);
        }
        directNs += nsSince(start);
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_ns_per_trip"] = translatorNs / calls;
    state.counters["direct_ns_per_trip"] = directNs / calls;
    state.counters["added_ns_per_trip"] = (translatorNs - directNs) / calls;
    // A trip is three GL calls (fence, wait, delete); the limit is held per call.
    state.counters["added_ns_per_call"] = (translatorNs - directNs) / (calls * 3);
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
}

void BM_FenceRoundTripTranslatorVsDirect(benchmark::State& state) { roundTrips(state); }
BENCHMARK(BM_FenceRoundTripTranslatorVsDirect)->UseRealTime();

// The fence and its wait timed apart from the deletions, which follow each batch.
void BM_FenceAndWaitTranslatorVsDirect(benchmark::State& state) {
    if (!scene()) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kBatch = 64;
    GLsync syncs[kBatch];
    double translatorNs = 0, directNs = 0, translatorDeleteNs = 0, directDeleteNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            syncs[i] = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            benchmark::DoNotOptimize(
                gles2::glClientWaitSync(syncs[i], GL_SYNC_FLUSH_COMMANDS_BIT, kForever));
        }
        translatorNs += nsSince(start);
        start = Clock::now();
        for (GLsync s : syncs) gles2::glDeleteSync(s);
        translatorDeleteNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            syncs[i] = D::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            benchmark::DoNotOptimize(
                D::glClientWaitSync(syncs[i], GL_SYNC_FLUSH_COMMANDS_BIT, kForever));
        }
        directNs += nsSince(start);
        start = Clock::now();
        for (GLsync s : syncs) D::glDeleteSync(s);
        directDeleteNs += nsSince(start);
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["added_ns_per_fence_and_wait"] = (translatorNs - directNs) / calls;
    state.counters["direct_ns_per_fence_and_wait"] = directNs / calls;
    state.counters["added_ns_per_delete"] = (translatorDeleteNs - directDeleteNs) / calls;
}
BENCHMARK(BM_FenceAndWaitTranslatorVsDirect)->UseRealTime();

void BM_FenceRoundTripWhileAnotherThreadWaits(benchmark::State& state) {
    if (!scene()) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    LongWaiter waiter;
    nimbrel::test::setTestCurrentGLESContext(scene()->ctx);
    roundTrips(state);
}
BENCHMARK(BM_FenceRoundTripWhileAnotherThreadWaits)->UseRealTime();

}  // namespace
