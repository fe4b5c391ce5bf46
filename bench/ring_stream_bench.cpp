// The address-space-graphics road: a guest producer thread writes through the shared rings and a
// render thread reads them through its ring stream and decodes them with the decoder fakes, under
// its health monitor's watchdog as in production. Figures are held against a plain SPSC ring and
// against memcpy of the same bytes, measured in the same run:
//  - 4 KiB transfers as descriptors into the transfer buffer (transfer mode 1);
//  - 1 MiB transfers through the large-transfer ring (transfer mode 3), written in 64 KiB steps;
//  - the round trip of a 16-byte request with an 8-byte reply, against the same round trip over
//    two SPSC rings.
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
#include "bench/BenchRenderServices.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLargeStep = 65536;
constexpr uint32_t kGles2Op = 2048;
using nimbrel::testing::AsgGuestRings;
using nimbrel::testing::FakeRenderThreadServices;
using nimbrel::testing::makePacket;
using tavoro::emulation::asg::ConsumerCallbacks;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ConsumerCallbacks pollingCallbacks(std::atomic<bool>* exitNow = nullptr) {
    ConsumerCallbacks callbacks;
    callbacks.onUnavailableRead = [exitNow] { return exitNow && exitNow->load() ? -1 : 0; };
    return callbacks;
}

FakeRenderThreadServices& services() { return nimbrel::bench::benchRenderServices(); }

// A render thread consuming one guest instance's rings, with its handshake taken.
class RingRenderThread {
public:
    RingRenderThread() : mThread(guest.context, nullptr, pollingCallbacks(&mExit), 0, 0) {
        services();
        mThread.start();
        const uint32_t handshake = 0;
        guest.sendDescriptor(&handshake, 4);
        while (__atomic_load_n(&guest.config().host_consumed_pos, __ATOMIC_ACQUIRE) != 4) {
            std::this_thread::yield();
        }
    }
    ~RingRenderThread() {
        mExit = true;
        mThread.wait();
    }
    AsgGuestRings guest;

private:
    std::atomic<bool> mExit{false};
    cindra::RenderThread mThread;
};

// Seconds until a render thread has decoded `count` packets of `transfer` bytes that a guest
// thread sends through the rings. The guest thread is waiting before the clock starts, as the
// baseline's writer is.
double ringSeconds(size_t transfer, int64_t count, bool large) {
    RingRenderThread consumer;
    AsgGuestRings& guest = consumer.guest;
    const std::vector<char> packet = makePacket(kGles2Op, static_cast<uint32_t>(transfer));
    const uint64_t before = services().log.packetsConsumed();
    std::atomic<bool> go{false};
    std::thread producer([&] {
        while (!go.load(std::memory_order_acquire)) nimbrel::bench::SpscRingBaseline::pause();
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
                    if (shared_ring_view_write(ring.ring, &ring.view, packet.data() + done, step,
                                               1) == 1) {
                        done += step;
                    } else {
                        shared_ring_yield();
                    }
                }
            }
        } else {
            for (int64_t i = 0; i < count; ++i) {
                guest.sendDescriptor(packet.data(), static_cast<uint32_t>(transfer));
            }
        }
    });
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    // Polled, not waited on: a waiter would make every decode pass wake this thread.
    const uint64_t target = before + static_cast<uint64_t>(count);
    while (services().log.packetsConsumed() < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const double seconds = secondsSince(start);
    producer.join();
    return seconds;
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

// A cross-thread transport is held to the ring baseline only (the share it should reach); the
// memcpy of the same bytes is shown beside it, as a figure no cross-thread copy can reach.
void runThroughput(benchmark::State& state, size_t transfer, int64_t count, bool large,
                   double spscTarget) {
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
}

void BM_RingStream4KiBDescriptors(benchmark::State& state) {
    runThroughput(state, 4096, 20000, false, 0.8);
}
BENCHMARK(BM_RingStream4KiBDescriptors)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RingStream1MiBLarge(benchmark::State& state) {
    runThroughput(state, 1 << 20, 200, true, 0.8);
}
BENCHMARK(BM_RingStream1MiBLarge)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A guest ping through a render thread: 16-byte request, 8-byte reply.
void BM_RingPingRoundTrip(benchmark::State& state) {
    RingRenderThread consumer;
    AsgGuestRings& guest = consumer.guest;
    const auto request = nimbrel::testing::makePacket(2048, 16, 8);
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        guest.sendDescriptor(request.data(), 16);
        guest.readReply(8);
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["round_trip_ns"] = totalNs / iterations;
    const double baseline =
        nimbrel::bench::spscBaselineRoundTripNs(16, 8, static_cast<int64_t>(iterations));
    state.counters["spsc_round_trip_ns"] = baseline;
    state.counters["ratio_to_spsc"] = baseline / (totalNs / iterations);
}
BENCHMARK(BM_RingPingRoundTrip)->MinTime(1.0);

}  // namespace
