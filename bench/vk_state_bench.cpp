// The decoder state's physical-device queries through the handlers (boxed target, records
// under the global lock) against the same query made directly on lavapipe with the host handle,
// and the cost of a refused query (an unknown target). Compare the pairs within one run; the
// Pair rows time both sides in one loop and give their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "bench/HandlerPair.h"
#include "tests/support/VkStateHarness.h"

namespace {

struct Fixture {
    nimbrel::test::VkStateHarness h;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDevice host = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch* vk = nullptr;

    Fixture() {
        if (!h.emulation) return;
        instance = h.createInstance();
        physicalDevice = h.physicalDevice(instance);
        host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
        vk = zandle_vk::dispatch_VkPhysicalDevice(physicalDevice);
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
    bool ready(benchmark::State& state) {
        if (host) return true;
        state.SkipWithError("no Vulkan emulation on this host");
        return false;
    }
};

// Times `query(fixture, out)`, the output reset to `initial` before each call.
template <class Out, class Query>
void run(benchmark::State& state, Out initial, Query query) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    Out out = initial;
    for (auto _ : state) {
        out = initial;
        query(f, &out);
        benchmark::DoNotOptimize(out);
    }
}

// The handler and the direct call in alternating batches of one loop (which goes first
// alternates too), so that the machine's drift falls on both alike; the counters give each
// side's time per call and their ratio.
template <class Out, class Handler, class Direct>
void runPair(benchmark::State& state, Out initial, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    Out out = initial;
    auto batch = [&](auto query) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            out = initial;
            query(f, &out);
            benchmark::DoNotOptimize(out);
        }
        return Clock::now() - start;
    };
    nimbrel::bench::timeHandlerPair(
        state, kBatch, [&] { return batch(handler); }, [&] { return batch(direct); });
}

VkPhysicalDeviceFeatures2 features2() {
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    return features;
}

void features2Handler(Fixture& f, VkPhysicalDeviceFeatures2* out) {
    f.h.state->on_vkGetPhysicalDeviceFeatures2(&f.h.pool, f.physicalDevice, out);
}
void features2Direct(Fixture& f, VkPhysicalDeviceFeatures2* out) {
    f.vk->vkGetPhysicalDeviceFeatures2(f.host, out);
}
void formatHandler(Fixture& f, VkFormatProperties* out) {
    f.h.state->on_vkGetPhysicalDeviceFormatProperties(&f.h.pool, f.physicalDevice,
                                                      VK_FORMAT_R8G8B8A8_UNORM, out);
}
void formatDirect(Fixture& f, VkFormatProperties* out) {
    f.vk->vkGetPhysicalDeviceFormatProperties(f.host, VK_FORMAT_R8G8B8A8_UNORM, out);
}
// An emulated format: the handler asks the host for the decoded image's format, which is the
// direct query above.
void etc2FormatHandler(Fixture& f, VkFormatProperties* out) {
    f.h.state->on_vkGetPhysicalDeviceFormatProperties(&f.h.pool, f.physicalDevice,
                                                      VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, out);
}

// ETC2 emulation on for the scope (the fixture's emulation leaves it off).
struct Etc2Emulation {
    Etc2Emulation() {
        if (Fixture::get().host) Fixture::get().h.emulation->enableEtc2Emulation = true;
    }
    ~Etc2Emulation() {
        if (Fixture::get().host) Fixture::get().h.emulation->enableEtc2Emulation = false;
    }
};

void BM_Features2Handler(benchmark::State& state) { run(state, features2(), features2Handler); }
BENCHMARK(BM_Features2Handler);
void BM_Features2Direct(benchmark::State& state) { run(state, features2(), features2Direct); }
BENCHMARK(BM_Features2Direct);
void BM_Features2Pair(benchmark::State& state) {
    runPair(state, features2(), features2Handler, features2Direct);
}
BENCHMARK(BM_Features2Pair);

void BM_FormatPropertiesHandler(benchmark::State& state) {
    run(state, VkFormatProperties{}, formatHandler);
}
BENCHMARK(BM_FormatPropertiesHandler);
void BM_FormatPropertiesDirect(benchmark::State& state) {
    run(state, VkFormatProperties{}, formatDirect);
}
BENCHMARK(BM_FormatPropertiesDirect);
void BM_FormatPropertiesPair(benchmark::State& state) {
    runPair(state, VkFormatProperties{}, formatHandler, formatDirect);
}
BENCHMARK(BM_FormatPropertiesPair);

void BM_FormatPropertiesEtc2Pair(benchmark::State& state) {
    Etc2Emulation emulated;
    runPair(state, VkFormatProperties{}, etc2FormatHandler, formatDirect);
}
BENCHMARK(BM_FormatPropertiesEtc2Pair);

// A refused query: an unknown target, its line rate-limited away after the first few.
void BM_RefusedQuery(benchmark::State& state) {
    run(state, VkFormatProperties{}, [](Fixture& f, VkFormatProperties* out) {
        const auto unknown = reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x123456789});
        f.h.state->on_vkGetPhysicalDeviceFormatProperties(&f.h.pool, unknown,
                                                          VK_FORMAT_R8G8B8A8_UNORM, out);
    });
}
BENCHMARK(BM_RefusedQuery);

}  // namespace
