// The copy of a virtio-gpu transfer between guest iovecs and the linear copy, against memcpy of
// the same bytes: 4 MiB in 16 iovecs, both directions. Read the two figures side by side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace {

constexpr uint32_t kBytes = 4u << 20;
constexpr uint32_t kIovecs = 16;

void BM_Memcpy4MiB(benchmark::State& state) {
    std::vector<uint8_t> from(kBytes, 1);
    std::vector<uint8_t> to(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t{kBytes} * state.iterations());
}
BENCHMARK(BM_Memcpy4MiB);

void BM_SyncIov4MiB16Iovecs(benchmark::State& state) {
    const auto dir = static_cast<cindra::VirtioGpuSyncDirection>(state.range(0));
    std::vector<uint8_t> guest(kBytes, 1);
    std::vector<VirtioGpuIovec> iovs;
    for (uint32_t i = 0; i < kIovecs; ++i) {
        iovs.push_back({reinterpret_cast<uint64_t>(guest.data()) + i * (kBytes / kIovecs),
                        kBytes / kIovecs});
    }
    auto linear = cindra::VirtioGpuLinearCopy::create(kBytes);
    VirtioGpuResourceCreateArgs args = {};
    args.target = 2;
    args.format = 64;  // one byte per pixel: a 4 MiB row
    args.width = kBytes;
    args.height = 1;
    const VirtioGpuBox box = {0, 0, 0, kBytes, 1, 1};
    for (auto _ : state) {
        if (cindra::sync_iov(args, iovs.data(), kIovecs, linear.get(), box, dir) != 0) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t{kBytes} * state.iterations());
}
BENCHMARK(BM_SyncIov4MiB16Iovecs)->Arg(0)->Arg(1)->ArgName("toGuest");

}  // namespace
