// Boxed-handle lookups against a plain array load of the same indices, alone and with four
// threads adding and removing boxes meanwhile; and a 64-handle unwrap mapping against a loop
// of single unboxes. Compare the pairs within one run.
//
// The baseline a lookup is held against takes the same input: it reads the same boxed values in
// the same order and loads the host handle from a plain array of one 8-byte slot per fixed-range
// index, at the value's index. BM_PlainArrayLoadDirect loads from a dense array at the order's
// positions, skipping the read of the boxed value: a floor, not a like-for-like baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"

namespace {

using namespace zandle_vk;

constexpr size_t kLive = 8192;   // boxes looked up, all in the fixed range
constexpr size_t kOrder = 4096;  // lookups per pass, in a fixed random order

struct Fixture {
    std::vector<uint64_t> hosts;  // host handles at their box's index: the baseline's plain array
    std::vector<uint64_t> dense;  // the host handles in box order
    std::vector<uint64_t> boxed;
    std::vector<uint32_t> order;

    Fixture() {
        VkDecoderGlobalState::get()->impl()->clear();
        hosts.resize(kBoxedHandleFixedCount);
        for (size_t i = 0; i < kLive; ++i) {
            dense.push_back(0x10000 + i);
            boxed.push_back(handleToU64(
                new_boxed_non_dispatchable_VkBuffer(handleFromU64<VkBuffer>(dense.back()))));
            hosts.at(boxedHandleIndex(boxed.back())) = dense.back();
        }
        std::mt19937 rng(1);
        for (size_t i = 0; i < kOrder; ++i) order.push_back(rng() % kLive);
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Four writers adding and removing their own boxes while the benchmark runs.
class Churn {
public:
    explicit Churn(bool on) {
        if (!on) return;
        for (int w = 0; w < 4; ++w) {
            mThreads.emplace_back([this, w] {
                std::vector<VkImage> mine;
                uint64_t i = 0;
                while (!mStop.load(std::memory_order_relaxed)) {
                    mine.push_back(new_boxed_non_dispatchable_VkImage(
                        handleFromU64<VkImage>((uint64_t(w + 1) << 40) | ++i)));
                    if (mine.size() > 256) {
                        for (VkImage image : mine) delete_VkImage(image);
                        mine.clear();
                    }
                }
                for (VkImage image : mine) delete_VkImage(image);
            });
        }
    }
    ~Churn() {
        mStop.store(true);
        for (auto& t : mThreads) t.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

void BM_PlainArrayLoad(benchmark::State& state) {
    Fixture& f = fixture();
    Churn churn(state.range(0) != 0);
    for (auto _ : state) {
        uint64_t sum = 0;
        const uint64_t* boxed = f.boxed.data();
        for (uint32_t i : f.order) {
            const uint64_t* volatile table = f.hosts.data();
            sum += table[boxedHandleIndex(boxed[i])];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kOrder);
}
BENCHMARK(BM_PlainArrayLoad)->Arg(0)->Arg(1)->ArgName("churn")->UseRealTime();

void BM_PlainArrayLoadDirect(benchmark::State& state) {
    Fixture& f = fixture();
    Churn churn(state.range(0) != 0);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t i : f.order) {
            const uint64_t* volatile table = f.dense.data();
            sum += table[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kOrder);
}
BENCHMARK(BM_PlainArrayLoadDirect)->Arg(0)->Arg(1)->ArgName("churn")->UseRealTime();

void BM_FixedRangeUnbox(benchmark::State& state) {
    Fixture& f = fixture();
    Churn churn(state.range(0) != 0);
    for (auto _ : state) {
        uint64_t sum = 0;
        const uint64_t* boxed = f.boxed.data();
        for (uint32_t i : f.order) {
            sum += handleToU64(unbox_VkBuffer(handleFromU64<VkBuffer>(boxed[i])));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kOrder);
}
BENCHMARK(BM_FixedRangeUnbox)->Arg(0)->Arg(1)->ArgName("churn")->UseRealTime();

void BM_UnwrapMapping64(benchmark::State& state) {
    Fixture& f = fixture();
    BoxedHandleUnwrapMapping unwrap(VkDecoderGlobalState::get());
    VulkanHandleMapping& mapping = unwrap;
    std::vector<VkBuffer> in, out(64);
    for (size_t i = 0; i < 64; ++i) in.push_back(handleFromU64<VkBuffer>(f.boxed[f.order[i]]));
    for (auto _ : state) {
        std::vector<uint64_t> u64s(64);
        mapping.mapHandlesToU64_VkBuffer(in.data(), u64s.data(), 64);
        benchmark::DoNotOptimize(u64s.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_UnwrapMapping64);

void BM_UnboxLoop64(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<VkBuffer> in;
    for (size_t i = 0; i < 64; ++i) in.push_back(handleFromU64<VkBuffer>(f.boxed[f.order[i]]));
    for (auto _ : state) {
        std::vector<uint64_t> u64s(64);
        for (size_t i = 0; i < 64; ++i) u64s[i] = handleToU64(unbox_VkBuffer(in[i]));
        benchmark::DoNotOptimize(u64s.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_UnboxLoop64);

}  // namespace
