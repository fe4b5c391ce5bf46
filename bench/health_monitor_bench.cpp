// Cost of producing health monitor events, held against what one event is allowed to cost: one
// timestamp of the monitor's clock, one uncontended lock and one allocation-free append (a node
// taken from a pool and linked to a list), measured in the same run on the same thread.
//
// Every figure is per producer thread: ns_per_event is the time one producer spends per event it
// queues, budget_ns_per_event what that thread measured for the bare event before it started.
// A watched operation (begin and end) is allowed two budgets, with one thread or with four
// (producers never share a lock with each other).
//
// The monitor drains on its own thread while the producers run, as in production: nothing is
// paused and no producer waits for a pass. The monitor drains back to back while events wait;
// a helper thread polls it every millisecond besides, so a run that starts while the monitor
// sleeps out its heartbeat does not pile up a second of events first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/HealthWatchdog.h"

namespace {

class NullMetricsLogger : public tavoro::base::MetricsLogger {
public:
    void recordEvent(tavoro::base::MetricEventType) override {}
    void annotateCrash(const char*, const char*) override {}
};

// ns per bare event: stamp, lock, append a pooled node, unlock.
double budgetNsPerEvent() {
    struct Node {
        std::chrono::steady_clock::time_point stamp;
        uint64_t id = 0;
        Node* next = nullptr;
    };
    constexpr int kRounds = 200000;
    constexpr int kBatch = 1000;
    std::vector<Node> pool(kBatch);
    std::mutex lock;
    Node* head = nullptr;
    Node* tail = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        Node* node = &pool[static_cast<size_t>(i % kBatch)];
        node->stamp = std::chrono::steady_clock::now();
        node->id = static_cast<uint64_t>(i);
        node->next = nullptr;
        lock.lock();
        if (i % kBatch == 0) head = tail = nullptr;  // the monitor took the list
        (tail ? tail->next : head) = node;
        tail = node;
        lock.unlock();
        benchmark::DoNotOptimize(head);
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

// One monitor shared by all producer threads of every run (with the system's heartbeat), with
// one long-lived task for the touches to refresh (touching an unknown id would make the monitor
// log every event), and the thread that keeps the monitor from sleeping while events wait.
struct Shared {
    NullMetricsLogger logger;
    cindra::HealthMonitor<> monitor{logger, 1000};
    uint64_t touchedTask = monitor.beginTask(
        std::make_unique<cindra::HangEventMetadata>(__FILE__, "bench", "touched", __LINE__),
        std::nullopt, 3'600'000);
    std::atomic<bool> stop{false};
    std::thread waker{[this] {
        while (!stop.load(std::memory_order_relaxed)) {
            monitor.poll().wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }};

    ~Shared() {
        stop = true;
        waker.join();
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

// Runs `produce` (which queues `eventsPerIteration` events) per iteration and reports the cost
// per event of one producer next to the budget.
template <typename Produce>
void runProducer(benchmark::State& state, int eventsPerIteration, Produce produce) {
    auto& monitor = shared().monitor;
    const double budget = budgetNsPerEvent();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    for (auto _ : state) produce(monitor);
    const double events = static_cast<double>(state.iterations()) * eventsPerIteration;
    const double ownNs = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    // Summed over the threads, divided by the mean wall time and by the thread count: the rate
    // of one producer, inverted to seconds per event.
    state.counters["ns_per_event"] = benchmark::Counter(
        events, benchmark::Counter::kAvgThreadsRate | benchmark::Counter::kInvert);
    state.counters["budget_ns_per_event"] =
        benchmark::Counter(budget, benchmark::Counter::kAvgThreads);
    // This thread's cost per event over its own budget, averaged over the threads: at most 1
    // meets the budget.
    state.counters["over_budget"] =
        benchmark::Counter(ownNs / events / budget, benchmark::Counter::kAvgThreads);
}

// A touch is the bare event: stamp, take a pooled node, append under the lock.
void BM_TouchTask(benchmark::State& state) {
    const uint64_t id = shared().touchedTask;
    runProducer(state, 1, [id](cindra::HealthMonitor<>& monitor) { monitor.touchTask(id); });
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

// The render thread's decode-pass watchdog: metadata and a watchdog scope per pass, with the
// pass's hang annotations (guest process name, first opcode, buffered length) built only if the
// pass hangs, from values taken when it begins (the name a lasting text, as the render thread
// keeps it).
void BM_DecodePassWatchdog(benchmark::State& state) {
    const cindra::LastingHangText processName("com.example.guest.renderer");
    uint32_t opcode = 10000;
    size_t buffered = 4096;
    runProducer(state, 2, [&](cindra::HealthMonitor<>& monitor) {
        std::optional<uint32_t> firstOpcode = opcode++;
        auto annotations = [process = processName, firstOpcode, length = buffered] {
            auto annotations = std::make_unique<cindra::HangAnnotations>();
            if (process) (*annotations)["renderthread_guest_process"] = *process.get();
            if (firstOpcode) (*annotations)["first_opcode"] = std::to_string(*firstOpcode);
            (*annotations)["buffer_length"] = std::to_string(length);
            return annotations;
        };
        cindra::HealthWatchdog watchdog(
            &monitor,
            cindra::HangEventMetadata(__FILE__, "main", "RenderThread decode operation", __LINE__,
                                      cindra::kHangTypeRenderThread),
            cindra::OnHangCallback(std::move(annotations)),
            cindra::kDefaultHealthWatchdogTimeoutMs);
        benchmark::DoNotOptimize(watchdog);
    });
}
BENCHMARK(BM_DecodePassWatchdog)->Threads(1)->Threads(4)->UseRealTime();

// The same pass with the annotation map built up front on every pass.
void BM_DecodePassWatchdogEagerAnnotations(benchmark::State& state) {
    const std::string processName = "com.example.guest.renderer";
    uint32_t opcode = 10000;
    size_t buffered = 4096;
    runProducer(state, 2, [&](cindra::HealthMonitor<>& monitor) {
        auto annotations = std::make_unique<cindra::HangAnnotations>();
        annotations->emplace("renderthread_guest_process", processName);
        annotations->emplace("first_opcode", std::to_string(opcode++));
        annotations->emplace("buffer_length", std::to_string(buffered));
        cindra::HealthWatchdog watchdog(
            &monitor,
            cindra::HangEventMetadata(__FILE__, "main", "RenderThread decode operation", __LINE__,
                                      cindra::kHangTypeRenderThread, std::move(annotations)),
            std::nullopt, cindra::kDefaultHealthWatchdogTimeoutMs);
        benchmark::DoNotOptimize(watchdog);
    });
}
BENCHMARK(BM_DecodePassWatchdogEagerAnnotations)->Threads(1)->UseRealTime();

// The same pass watchdog without its annotation map: what the map adds.
void BM_DecodePassWatchdogNoAnnotations(benchmark::State& state) {
    runProducer(state, 2, [](cindra::HealthMonitor<>& monitor) {
        cindra::HealthWatchdog watchdog(
            &monitor,
            cindra::HangEventMetadata(__FILE__, "main", "RenderThread decode operation", __LINE__,
                                      cindra::kHangTypeRenderThread),
            std::nullopt, cindra::kDefaultHealthWatchdogTimeoutMs);
        benchmark::DoNotOptimize(watchdog);
    });
}
BENCHMARK(BM_DecodePassWatchdogNoAnnotations)->Threads(1)->UseRealTime();

}  // namespace
