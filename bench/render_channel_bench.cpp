// The channel road: a guest writer thread -> render channel -> render thread -> decoders that
// consume their packets, copying every packet's bytes out as the ring baseline's reader does. The
// render thread runs as in production, with the frame buffer's health monitor attached and a
// watchdog around every decode pass. Each figure is reported next to what it is held against,
// measured in the same run: bytes/s of 64 KiB writes against the two-thread SPSC ring every
// cross-thread transport is held to (the channel should reach half of it; memcpy of the same bytes
// is shown beside it); 16-byte packets, batched into 4 KiB writes as a guest encoder flushes them,
// against the same ring moving the same writes (half of it, too); and the reply round trip
// against its 20 us limit, shown beside a bare mutex + condition-variable ping-pong and the same
// round trip over two SPSC rings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/System.h"
#include "bench/SpscRingBaseline.h"
#include "stream-servers/RenderChannelImpl.h"
#include "bench/BenchRenderServices.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using Clock = std::chrono::steady_clock;
using cindra::ChannelBuffer;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using nimbrel::testing::FakeRenderThreadServices;
using nimbrel::testing::makePacket;

constexpr uint32_t kGles2Op = 2048;
constexpr double kRoundTripLimitNs = 20000;

FakeRenderThreadServices& services() { return nimbrel::bench::benchRenderServices(); }

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One connection, with its handshake sent.
std::unique_ptr<RenderChannelImpl> connect() {
    services();
    auto channel = std::make_unique<RenderChannelImpl>();
    ChannelBuffer handshake;
    handshake.resize(4);
    channel->tryWrite(std::move(handshake));
    return channel;
}

void close(std::unique_ptr<RenderChannelImpl>& channel) {
    channel->stopFromHost();
    channel.reset();
}

ChannelBuffer bufferOf(const std::vector<char>& bytes) {
    ChannelBuffer buffer;
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return buffer;
}

// Writes like the guest side does: a fresh buffer holding a copy of the guest's bytes, retried
// while the queue is full.
void guestWrite(RenderChannel& channel, const ChannelBuffer& guestBytes) {
    ChannelBuffer buffer(guestBytes);
    while (channel.tryWrite(std::move(buffer)) == RenderChannel::IoResult::TryAgain) {
        std::this_thread::yield();
    }
}

// Streams `count` writes of `packet` (each holding `packetsPerWrite` packets) through a channel;
// the seconds until all were decoded.
double streamPackets(const ChannelBuffer& packet, int64_t count, size_t packetsPerWrite = 1) {
    auto channel = connect();
    const uint64_t before = services().log.packetsConsumed();
    const auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        guestWrite(*channel, packet);
    }
    services().log.waitForPackets(before + static_cast<uint64_t>(count) * packetsPerWrite);
    const double seconds = secondsSince(start);
    close(channel);
    return seconds;
}

void BM_ChannelBytes64KiB(benchmark::State& state) {
    constexpr uint32_t kWrite = 64 * 1024;
    constexpr int64_t kWritesPerIteration = 256;
    const ChannelBuffer packet = bufferOf(makePacket(kGles2Op, kWrite));
    // Two baselines: every write copied into one block (cache-hot), and every write copied into
    // its own block, as the channel's writes are (the same memory footprint).
    std::vector<char> hot(kWrite);
    std::vector<char> spread(static_cast<size_t>(kWritesPerIteration) * kWrite, 1);
    double channelSeconds = 0;
    double hotSeconds = 0;
    double spreadSeconds = 0;
    double spscSeconds = 0;
    for (auto _ : state) {
        channelSeconds += streamPackets(packet, kWritesPerIteration);
        spscSeconds += nimbrel::bench::spscBaselineSeconds(kWrite, kWritesPerIteration);
        auto start = Clock::now();
        for (int64_t i = 0; i < kWritesPerIteration; ++i) {
            std::memcpy(hot.data(), packet.data(), kWrite);
            benchmark::ClobberMemory();
        }
        hotSeconds += secondsSince(start);
        start = Clock::now();
        for (int64_t i = 0; i < kWritesPerIteration; ++i) {
            std::memcpy(spread.data() + i * kWrite, packet.data(), kWrite);
            benchmark::ClobberMemory();
        }
        spreadSeconds += secondsSince(start);
    }
    const double bytes = static_cast<double>(state.iterations()) * kWritesPerIteration * kWrite;
    state.counters["channel_bytes_per_s"] = bytes / channelSeconds;
    state.counters["memcpy_hot_bytes_per_s"] = bytes / hotSeconds;
    state.counters["memcpy_spread_bytes_per_s"] = bytes / spreadSeconds;
    state.counters["ratio_to_memcpy_hot"] = hotSeconds / channelSeconds;
    state.counters["ratio_to_memcpy_spread"] = spreadSeconds / channelSeconds;
    state.counters["spsc_bytes_per_s"] = bytes / spscSeconds;
    state.counters["ratio_to_spsc"] = spscSeconds / channelSeconds;
    state.counters["ratio_to_spsc_limit"] = 0.5;
}
BENCHMARK(BM_ChannelBytes64KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ChannelPackets16(benchmark::State& state) {
    constexpr size_t kPacket = 16;
    constexpr size_t kPacketsPerWrite = 256;
    constexpr int64_t kWritesPerIteration = 200;
    const std::vector<char> one = makePacket(kGles2Op, kPacket);
    std::vector<char> batch;
    for (size_t i = 0; i < kPacketsPerWrite; ++i) batch.insert(batch.end(), one.begin(), one.end());
    const ChannelBuffer write = bufferOf(batch);
    double seconds = 0;
    double spscSeconds = 0;
    for (auto _ : state) {
        seconds += streamPackets(write, kWritesPerIteration, kPacketsPerWrite);
        spscSeconds += nimbrel::bench::spscBaselineSeconds(batch.size(), kWritesPerIteration,
                                                           batch.size(), 64);
    }
    const double packets =
        static_cast<double>(state.iterations()) * kWritesPerIteration * kPacketsPerWrite;
    state.counters["packets_per_s"] = packets / seconds;
    state.counters["spsc_packets_per_s"] = packets / spscSeconds;
    state.counters["ratio_to_spsc"] = spscSeconds / seconds;
    state.counters["ratio_to_spsc_limit"] = 0.5;
}
BENCHMARK(BM_ChannelPackets16)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A 16-byte request with an 8-byte reply, waited for by the guest side.
void BM_ReplyRoundTrip(benchmark::State& state) {
    auto channel = connect();
    const ChannelBuffer request = bufferOf(makePacket(kGles2Op, 16, 8));
    ChannelBuffer reply;
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        guestWrite(*channel, request);
        if (channel->readWithDeadline(&reply, tavoro::base::monotonicUs() + 5'000'000) !=
            RenderChannel::IoResult::Ok) {
            state.SkipWithError("no reply");
            break;
        }
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    close(channel);
    const double roundTripNs = totalNs / static_cast<double>(state.iterations());
    const double condVarNs = nimbrel::bench::condVarPingPongRoundTripNs(20000);
    state.counters["round_trip_ns"] = roundTripNs;
    state.counters["round_trip_limit_ns"] = kRoundTripLimitNs;
    state.counters["condvar_round_trip_ns"] = condVarNs;
    state.counters["ratio_to_condvar"] = roundTripNs / condVarNs;
    state.counters["spsc_round_trip_ns"] = nimbrel::bench::spscBaselineRoundTripNs(16, 8, 20000);
}
BENCHMARK(BM_ReplyRoundTrip)->MinTime(1.0);

}  // namespace
