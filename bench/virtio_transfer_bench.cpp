// The copy of a virtio-gpu transfer between guest iovecs and the linear copy, both directions,
// against memcpy of the same bytes between the same placements (one memcpy per iovec, between
// the iovec and its part of the linear copy, in the transfer's direction), side by side in each
// iteration (the target is at least half of memcpy): a 4 MiB row of a one-byte format in 16
// iovecs, and the whole box of a 1024x1024 RGBA image in 16 iovecs. One memcpy of 4 MiB
// between two blocks of their own is given beside it, as the aligned figure: towards the linear
// copy, memcpy between those placements can be several times slower than between aligned blocks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kIovecs = 16;

// Arguments: direction (1: to the guest), shape (0: one row of bytes, 1: an RGBA image).
void BM_SyncIov4MiB16Iovecs(benchmark::State& state) {
    const auto dir = static_cast<cindra::VirtioGpuSyncDirection>(state.range(0));
    const bool image = state.range(1) != 0;
    constexpr uint32_t kBytes = 4u << 20;
    VirtioGpuResourceCreateArgs args = {};
    args.target = 2;
    if (image) {
        args.format = 67;  // R8G8B8A8
        args.width = 1024;
        args.height = 1024;
    } else {
        args.format = 64;  // one byte per pixel: a 4 MiB row
        args.width = kBytes;
        args.height = 1;
    }
    const VirtioGpuBox box = {0, 0, 0, args.width, args.height, 1};
    std::vector<uint8_t> guest(kBytes, 1);
    std::vector<VirtioGpuIovec> iovs;
    for (uint32_t i = 0; i < kIovecs; ++i) {
        iovs.push_back({reinterpret_cast<uint64_t>(guest.data()) + i * (kBytes / kIovecs),
                        kBytes / kIovecs});
    }
    auto linear = cindra::VirtioGpuLinearCopy::create(kBytes);
    std::vector<uint8_t> from(kBytes, 1);
    std::vector<uint8_t> to(kBytes, 0);
    const bool toGuest = dir == cindra::VirtioGpuSyncDirection::ToGuest;
    double syncSeconds = 0, memcpySeconds = 0, alignedSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (cindra::sync_iov(args, iovs.data(), kIovecs, linear.get(), box, dir) != 0) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::ClobberMemory();
        syncSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (uint32_t i = 0; i < kIovecs; ++i) {
            auto* iov = reinterpret_cast<uint8_t*>(iovs[i].address);
            uint8_t* part = linear->bytes + i * (kBytes / kIovecs);
            if (toGuest) {
                std::memcpy(iov, part, iovs[i].length);
            } else {
                std::memcpy(part, iov, iovs[i].length);
            }
        }
        benchmark::ClobberMemory();
        memcpySeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        alignedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double bytes = double(kBytes) * double(state.iterations());
    state.counters["sync_bytes_per_s"] = bytes / syncSeconds;
    state.counters["memcpy_bytes_per_s"] = bytes / memcpySeconds;
    state.counters["aligned_memcpy_bytes_per_s"] = bytes / alignedSeconds;
    state.counters["ratio_to_memcpy"] = memcpySeconds / syncSeconds;
    state.counters["ratio_to_aligned_memcpy"] = alignedSeconds / syncSeconds;
    state.counters["target_ratio"] = 0.5;
}
BENCHMARK(BM_SyncIov4MiB16Iovecs)->ArgNames({"toGuest", "image"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
