// Cost of producing health monitor events, held against what one event is allowed to cost: one
// small allocation and one short lock hold (malloc/free plus an uncontended mutex lock/unlock,
// measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/HealthMonitor.h"

namespace {

class NullMetricsLogger : public tavoro::base::MetricsLogger {
public:
    void recordEvent(tavoro::base::MetricEventType) override {}
    void annotateCrash(const char*, const char*) override {}
};

// ns per (allocation of a small block + one lock/unlock), the budget of one event.
double budgetNsPerEvent() {
    constexpr int kRounds = 200000;
    std::mutex lock;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        void* p = std::malloc(96);
        benchmark::DoNotOptimize(p);
        lock.lock();
        lock.unlock();
        std::free(p);
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

// One monitor shared by all producer threads of every run.
cindra::HealthMonitor<>& sharedMonitor() {
    static NullMetricsLogger logger;
    static cindra::HealthMonitor<> monitor(logger, 1000);
    return monitor;
}

// Runs `produce` (which queues `eventsPerIteration` events) per iteration and reports the cost
// per event next to the budget.
template <typename Produce>
void runProducer(benchmark::State& state, int eventsPerIteration, Produce produce) {
    auto& monitor = sharedMonitor();
    const double budget = budgetNsPerEvent();
    int64_t sinceDrain = 0;
    for (auto _ : state) {
        produce(monitor);
        // Producers never wake the monitor; drain now and then so the queue stays small.
        if (++sinceDrain == 10000) {
            state.PauseTiming();
            monitor.poll().wait();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * eventsPerIteration,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["budget_ns_per_event"] = budget;
}

// A touch is the bare event: stamp, allocate, append under the lock.
void BM_TouchTask(benchmark::State& state) {
    runProducer(state, 1, [](cindra::HealthMonitor<>& monitor) { monitor.touchTask(0); });
}
BENCHMARK(BM_TouchTask)->Threads(1)->Threads(4)->UseRealTime();

// A whole watched operation as a watchdog makes it: metadata, start and stop.
void BM_BeginAndEndTask(benchmark::State& state) {
    runProducer(state, 2, [](cindra::HealthMonitor<>& monitor) {
        auto id = monitor.beginTask(
            std::make_unique<cindra::HangEventMetadata>(__FILE__, "bench", "task", __LINE__),
            std::nullopt, 5000);
        monitor.endTask(id);
    });
}
BENCHMARK(BM_BeginAndEndTask)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
