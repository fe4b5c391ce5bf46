// The address-space-graphics road: a guest producer thread writes through the shared rings and a
// ring stream reads on the calling thread. Figures are held against a plain SPSC ring and against
// memcpy of the same bytes, measured in the same run:
//  - 4 KiB transfers as descriptors into the transfer buffer (transfer mode 1);
//  - 1 MiB transfers through the large-transfer ring (transfer mode 3), written in 64 KiB steps;
//  - the round trip of a 16-byte request with an 8-byte reply through a render thread and the
//    fake decoders, against the same round trip over two SPSC rings.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/SpscRingBaseline.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/RingStream.h"
#include "tests/support/AsgGuestRings.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLargeStep = 65536;
using nimbrel::testing::AsgGuestRings;
using tavoro::emulation::asg::ConsumerCallbacks;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ConsumerCallbacks pollingCallbacks(std::atomic<bool>* exitNow = nullptr) {
    ConsumerCallbacks callbacks;
    callbacks.onUnavailableRead = [exitNow] { return exitNow && exitNow->load() ? -1 : 0; };
    return callbacks;
}

// Seconds to move `count` transfers of `transfer` bytes through a ring stream.
double ringSeconds(size_t transfer, int64_t count, bool large) {
    AsgGuestRings guest;
    cindra::RingStream stream(guest.context, pollingCallbacks(), 131072);
    std::vector<char> source(transfer, 3);
    std::vector<char> sink(transfer);
    const auto start = Clock::now();
    std::thread producer([&] {
        if (large) {
            asg_ring_with_view& ring = guest.context.to_host_large_xfer;
            __atomic_store_n(&guest.config().transfer_mode, kAsgTransferModeLarge,
                             __ATOMIC_RELEASE);
            for (int64_t i = 0; i < count; ++i) {
                __atomic_fetch_add(&guest.config().transfer_size, static_cast<uint32_t>(transfer),
                                   __ATOMIC_SEQ_CST);
                // In 64 KiB steps, the slot size of the baseline ring.
                for (size_t done = 0; done < transfer;) {
                    const uint32_t step =
                        static_cast<uint32_t>(std::min<size_t>(kLargeStep, transfer - done));
                    if (shared_ring_view_write(ring.ring, &ring.view, source.data() + done, step,
                                               1) == 1) {
                        done += step;
                    } else {
                        shared_ring_yield();
                    }
                }
            }
        } else {
            for (int64_t i = 0; i < count; ++i) {
                guest.sendDescriptor(source.data(), static_cast<uint32_t>(transfer));
            }
        }
    });
    for (int64_t i = 0; i < count; ++i) {
        size_t done = 0;
        while (done < transfer) {
            size_t length = transfer - done;
            if (!stream.readRaw(sink.data() + done, &length)) break;
            done += length;
        }
    }
    producer.join();
    return secondsSince(start);
}

double memcpySeconds(size_t transfer, int64_t count) {
    std::vector<char> source(transfer, 3);
    std::vector<char> sink(transfer);
    const auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        std::memcpy(sink.data(), source.data(), transfer);
        benchmark::ClobberMemory();
    }
    return secondsSince(start);
}

void runThroughput(benchmark::State& state, size_t transfer, int64_t count, bool large,
                   double spscTarget, double memcpyTarget) {
    double ring = 0, spsc = 0, copy = 0;
    for (auto _ : state) {
        ring += ringSeconds(transfer, count, large);
        spsc += nimbrel::bench::spscBaselineSeconds(transfer, count);
        copy += memcpySeconds(transfer, count);
    }
    const double bytes = static_cast<double>(state.iterations()) * count * transfer;
    state.counters["ring_bytes_per_s"] = bytes / ring;
    state.counters["spsc_bytes_per_s"] = bytes / spsc;
    state.counters["memcpy_bytes_per_s"] = bytes / copy;
    state.counters["ratio_to_spsc"] = spsc / ring;
    state.counters["ratio_to_memcpy"] = copy / ring;
    state.counters["target_ratio_to_spsc"] = spscTarget;
    state.counters["target_ratio_to_memcpy"] = memcpyTarget;
}

void BM_RingStream4KiBDescriptors(benchmark::State& state) {
    runThroughput(state, 4096, 20000, false, 0.8, 0);
}
BENCHMARK(BM_RingStream4KiBDescriptors)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RingStream1MiBLarge(benchmark::State& state) {
    runThroughput(state, 1 << 20, 200, true, 0.8, 0.5);
}
BENCHMARK(BM_RingStream1MiBLarge)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A guest ping through a render thread: 16-byte request, 8-byte reply.
void BM_RingPingRoundTrip(benchmark::State& state) {
    static auto* services = [] {
        auto* created = new nimbrel::testing::FakeRenderThreadServices();
        created->log.setKeepCalls(false);
        return created;
    }();
    (void)services;
    AsgGuestRings guest;
    std::atomic<bool> exitNow{false};
    cindra::RenderThread thread(guest.context, nullptr, pollingCallbacks(&exitNow), 0, 0);
    thread.start();
    const uint32_t handshake = 0;
    guest.sendDescriptor(&handshake, 4);
    const auto request = nimbrel::testing::makePacket(2048, 16, 8);
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        guest.sendDescriptor(request.data(), 16);
        guest.readReply(8);
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    exitNow = true;
    thread.wait();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["round_trip_ns"] = totalNs / iterations;
    const double baseline =
        nimbrel::bench::spscBaselineRoundTripNs(16, 8, static_cast<int64_t>(iterations));
    state.counters["spsc_round_trip_ns"] = baseline;
    state.counters["ratio_to_spsc"] = baseline / (totalNs / iterations);
}
BENCHMARK(BM_RingPingRoundTrip)->MinTime(1.0);

}  // namespace
