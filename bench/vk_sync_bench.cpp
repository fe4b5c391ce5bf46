// The sync thread's wait on a guest fence that a submission named and the GPU has signaled,
// through the decoder state (the boxed value unboxed, the record's wait state, the host wait)
// against the same host vkWaitForFences made directly. Both sides are timed call by call in one
// loop, alternating, and the ratio counter compares them; the submission step that makes the
// fence waitable again before each wait is outside the timed call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "bench/HandlerPair.h"
#include "tests/support/VkStateHarness.h"

namespace {

struct Fixture {
    nimbrel::test::CommandHarness h;
    VkFence boxed = VK_NULL_HANDLE;
    VkFence host = VK_NULL_HANDLE;

    Fixture() {
        if (!h.emulation || !h.start()) return;
        VkExportFenceCreateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                           VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, &exportInfo, 0};
        if (h.state->on_vkCreateFence(&h.pool, h.device, &info, nullptr, &boxed) != VK_SUCCESS) {
            return;
        }
        const VkFence candidate = zandle_vk::try_unbox_VkFence(boxed);
        if (h.state->on_vkQueueSubmit(&h.pool, h.queue, 0, nullptr, candidate) != VK_SUCCESS ||
            h.vk->vkWaitForFences(h.hostDevice, 1, &candidate, VK_TRUE, 5'000'000'000ull) !=
                VK_SUCCESS) {
            return;
        }
        host = candidate;
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
};

constexpr uint64_t kTimeoutNs = 5'000'000'000ull;

void BM_WaitForSignaledFence(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.host) return state.SkipWithError("no Vulkan emulation on this host");
    using Clock = std::chrono::steady_clock;
    VkDecoderGlobalState::Impl* impl = f.h.state->impl();
    const uint64_t value = reinterpret_cast<uint64_t>(f.boxed);
    auto handler = [&] {
        impl->onFenceSubmitted(f.host);
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(f.h.state->waitForFence(value, kTimeoutNs));
        return Clock::now() - start;
    };
    auto direct = [&] {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(
            f.h.vk->vkWaitForFences(f.h.hostDevice, 1, &f.host, VK_FALSE, kTimeoutNs));
        return Clock::now() - start;
    };
    nimbrel::bench::timeHandlerPair(state, 1, handler, direct);
}
BENCHMARK(BM_WaitForSignaledFence);

}  // namespace

BENCHMARK_MAIN();
