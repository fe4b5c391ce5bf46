// One host GL call through the function table against a direct call of the same host
// function, measured side by side in each run, on a headless Mesa GLES context.
#include <benchmark/benchmark.h>

#include <GLES2/gl2.h>

#include <chrono>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1024;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// glGetError: the cheapest entry that still reaches the driver.
void BM_GetErrorThroughTable(benchmark::State& state) {
    static auto context = nimbrel::test::EglTestContext::create(
        nimbrel::test::GlContextKind::Gles3, 16, 16);
    if (!context || !context->makeCurrent()) {
        state.SkipWithError("no headless GLES context");
        return;
    }
    const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
    GLDispatch dispatch;
    if (!dispatch.loadFunctions(GLES_3_1, iface->getGlLibrary(),
                                iface->getProcAddressThroughEngine)) {
        state.SkipWithError("function table not loaded");
        return;
    }
    double tableNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(GLDispatch::glGetError());
        tableNs += nsSince(start);

        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(::glGetError());
        directNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["table_ns_per_call"] = tableNs / count;
    state.counters["direct_ns_per_call"] = directNs / count;
    state.counters["table_over_direct"] = tableNs / directNs;
    state.SetItemsProcessed(static_cast<int64_t>(count) * 2);
}
BENCHMARK(BM_GetErrorThroughTable);

}  // namespace
