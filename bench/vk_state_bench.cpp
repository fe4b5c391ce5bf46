// The decoder state's physical-device queries through the handlers (boxed target, records
// under the global lock) against the same query made directly on lavapipe with the host handle,
// and the cost of a refused query (an unknown target). Compare the pairs within one run.
#include <benchmark/benchmark.h>

#include <cstdint>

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

VkPhysicalDeviceFeatures2 features2() {
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    return features;
}

void BM_Features2Handler(benchmark::State& state) {
    run(state, features2(), [](Fixture& f, VkPhysicalDeviceFeatures2* out) {
        f.h.state->on_vkGetPhysicalDeviceFeatures2(&f.h.pool, f.physicalDevice, out);
    });
}
BENCHMARK(BM_Features2Handler);

void BM_Features2Direct(benchmark::State& state) {
    run(state, features2(), [](Fixture& f, VkPhysicalDeviceFeatures2* out) {
        f.vk->vkGetPhysicalDeviceFeatures2(f.host, out);
    });
}
BENCHMARK(BM_Features2Direct);

void BM_FormatPropertiesHandler(benchmark::State& state) {
    run(state, VkFormatProperties{}, [](Fixture& f, VkFormatProperties* out) {
        f.h.state->on_vkGetPhysicalDeviceFormatProperties(&f.h.pool, f.physicalDevice,
                                                          VK_FORMAT_R8G8B8A8_UNORM, out);
    });
}
BENCHMARK(BM_FormatPropertiesHandler);

void BM_FormatPropertiesDirect(benchmark::State& state) {
    run(state, VkFormatProperties{}, [](Fixture& f, VkFormatProperties* out) {
        f.vk->vkGetPhysicalDeviceFormatProperties(f.host, VK_FORMAT_R8G8B8A8_UNORM, out);
    });
}
BENCHMARK(BM_FormatPropertiesDirect);

// An emulated format: the handler asks the host for the decoded image's format, the row to
// read it against is the direct query above.
void BM_FormatPropertiesEtc2Handler(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (f.host) f.h.emulation->enableEtc2Emulation = true;
    run(state, VkFormatProperties{}, [](Fixture& f, VkFormatProperties* out) {
        f.h.state->on_vkGetPhysicalDeviceFormatProperties(&f.h.pool, f.physicalDevice,
                                                          VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, out);
    });
    if (f.host) f.h.emulation->enableEtc2Emulation = false;
}
BENCHMARK(BM_FormatPropertiesEtc2Handler);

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
