// 8-byte allocations from a bump pool against malloc/free, measured side by side in each run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/BumpPool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 4096;  // allocations per command cycle

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Each iteration makes kBatch allocations from the pool and releases them at once, then makes
// kBatch allocations with malloc and frees them. The pool is reached through the Allocator
// interface, as the stream readers reach it.
void BM_EightByteAllocations(benchmark::State& state) {
    tavoro::base::BumpPool pool(4096);
    tavoro::base::Allocator* allocator = &pool;
    std::vector<void*> pointers(kBatch);
    double poolNs = 0;
    double mallocNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            void* p = allocator->alloc(8);
            benchmark::DoNotOptimize(p);
        }
        pool.releaseAll();
        benchmark::ClobberMemory();
        poolNs += nsSince(start);

        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            pointers[i] = std::malloc(8);
            benchmark::DoNotOptimize(pointers[i]);
        }
        for (int i = 0; i < kBatch; ++i) {
            std::free(pointers[i]);
        }
        benchmark::ClobberMemory();
        mallocNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["pool_ns_per_alloc"] = poolNs / count;
    state.counters["malloc_ns_per_alloc"] = mallocNs / count;
    state.counters["pool_over_malloc"] = poolNs / mallocNs;
    state.SetItemsProcessed(static_cast<int64_t>(count) * 2);
}
BENCHMARK(BM_EightByteAllocations);

}  // namespace
