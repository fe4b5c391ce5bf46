// Feature queries: isEnabled with and without an override against a relaxed load of a global
// word in the same run. The allocations counter must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "gl-host-common/FeatureControl.h"

namespace {

std::atomic<uint64_t> gAllocations{0};
std::atomic<uint32_t> gWord{0x5a5a5a5a};
std::atomic<uint32_t> gWords[32];

using tavoro::featurecontrol::Feature;

// Features walked in turn so that no answer can be hoisted out of the loop.
Feature nextFeature(unsigned& i) { return static_cast<Feature>(++i & 63); }

void BM_RelaxedLoad(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) {
        const unsigned f = nextFeature(i);
        benchmark::DoNotOptimize((gWord.load(std::memory_order_relaxed) >> (f & 31)) & 1u);
    }
}
BENCHMARK(BM_RelaxedLoad);

// The same load from the word that holds the feature's bit, as a plain bit set reads it.
void BM_RelaxedLoadOfFeatureWord(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) {
        const unsigned f = nextFeature(i);
        benchmark::DoNotOptimize((gWords[f >> 5].load(std::memory_order_relaxed) >> (f & 31)) &
                                 1u);
    }
}
BENCHMARK(BM_RelaxedLoadOfFeatureWord);

void BM_IsEnabled(benchmark::State& state) {
    tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
    unsigned i = 0;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavoro::featurecontrol::isEnabled(nextFeature(i)));
    }
    state.counters["allocations"] = static_cast<double>(gAllocations.load() - before);
}
BENCHMARK(BM_IsEnabled);

void BM_IsEnabledWithOverride(benchmark::State& state) {
    tavoro::featurecontrol::installEnabledOverride([](Feature f) { return (f & 1) != 0; });
    unsigned i = 0;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavoro::featurecontrol::isEnabled(nextFeature(i)));
    }
    state.counters["allocations"] = static_cast<double>(gAllocations.load() - before);
    tavoro::featurecontrol::installEnabledOverride({});
}
BENCHMARK(BM_IsEnabledWithOverride);

}  // namespace

// Counting replacements of the global allocation functions; GCC pairs its own built-in view of
// operator new with free() when it inlines them, which is what these are.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
