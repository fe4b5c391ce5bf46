// The "opengles" pipe road as a monitor drives it: guest sends through CindraPipe::handleGuestSend
// into a render channel, whose render thread (with the health monitor and a watchdog around every
// decode pass, as in production) hands them to decoders that only consume their packets; and the
// guest's synchronous round trip of a 16-byte request and an 8-byte reply through
// handleGuestSend / handleGuestRecv in each receive mode. Figures stand next to their limits
// measured in the same run: the two-thread SPSC ring for bytes/s (the pipe should reach half of
// it at 64 KiB, as the render channel underneath is held to), and a bare mutex + condition
// variable ping-pong for the round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchRenderServices.h"
#include "bench/SpscRingBaseline.h"
#include "host-common/TavoroPipe.h"
#include "stream-servers/CindraPipe.h"
#include "tests/support/FakePipeRenderer.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::testing::makePacket;
using tavoro::TavoroPipe;
using tavoro::TavoroPipeBuffer;

constexpr uint32_t kGles2Op = 2048;

struct PipeRoad {
    PipeRoad() {
        nimbrel::bench::benchRenderServices();
        tavoro::opengl::registerGraphicsPipeServices();
    }
    nimbrel::testing::TestPipeMonitor monitor;
    nimbrel::testing::FakePipeRenderer renderer;
};

PipeRoad& road() {
    static auto* instance = new PipeRoad();
    return *instance;
}

int send(TavoroPipe*& pipe, std::vector<char>& bytes) {
    TavoroPipeBuffer buffer{reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
    return pipe->handleGuestSend(&buffer, 1, &pipe);
}

// A connected "opengles" pipe with its handshake sent.
TavoroPipe* openGraphicsPipe() {
    TavoroPipe* pipe = tavoro::openPipeFromGuest(road().monitor.newHwPipe());
    std::vector<char> name{'p', 'i', 'p', 'e', ':', 'o', 'p', 'e', 'n', 'g', 'l', 'e', 's', 0};
    send(pipe, name);
    std::vector<char> handshake(4, 0);
    send(pipe, handshake);
    return pipe;
}

// Sends like the guest does: retried while the channel is full.
void sendAll(TavoroPipe*& pipe, std::vector<char>& bytes) {
    while (send(pipe, bytes) == tavoro::kPipeErrorAgain) {
        std::this_thread::yield();
    }
}

void BM_PipeSendBytes(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    // About 16 MiB per iteration, at least 256 sends.
    const int64_t sends = std::max<int64_t>(256, (int64_t{16} << 20) / size);
    std::vector<char> packet = makePacket(kGles2Op, size);
    auto& log = nimbrel::bench::benchRenderServices().log;
    TavoroPipe* pipe = openGraphicsPipe();
    const size_t slots = std::min<size_t>(4096, (size_t{1} << 20) / size);
    double pipeSeconds = 0;
    double spscSeconds = 0;
    for (auto _ : state) {
        const uint64_t before = log.packetsConsumed();
        const auto start = Clock::now();
        for (int64_t i = 0; i < sends; ++i) sendAll(pipe, packet);
        log.waitForPackets(before + uint64_t(sends));
        pipeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        spscSeconds += nimbrel::bench::spscBaselineSeconds(size, sends, size, slots);
    }
    tavoro::closePipeFromGuest(pipe, 0);
    const double bytes = double(state.iterations()) * double(sends) * size;
    state.counters["pipe_bytes_per_s"] = bytes / pipeSeconds;
    state.counters["spsc_bytes_per_s"] = bytes / spscSeconds;
    state.counters["ratio_to_spsc"] = spscSeconds / pipeSeconds;
    if (size == 65536) state.counters["ratio_to_spsc_limit"] = 0.5;
}
BENCHMARK(BM_PipeSendBytes)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_PipeRoundTrip(benchmark::State& state) {
    tavoro::opengl::setPipeRecvMode(static_cast<int32_t>(state.range(0)));
    TavoroPipe* pipe = openGraphicsPipe();
    std::vector<char> request = makePacket(kGles2Op, 16, 8);
    std::vector<char> reply(8);
    TavoroPipeBuffer out{reinterpret_cast<uint8_t*>(reply.data()), reply.size()};
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        sendAll(pipe, request);
        int got = 0;
        while (got < 8) {
            TavoroPipeBuffer rest{out.data + got, out.size - uint64_t(got)};
            const int result = pipe->handleGuestRecv(&rest, 1);
            if (result > 0) {
                got += result;
            } else if (result != tavoro::kPipeErrorAgain) {
                state.SkipWithError("receive failed");
                break;
            }
        }
        totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    tavoro::closePipeFromGuest(pipe, 0);
    const double roundTripNs = totalNs / double(state.iterations());
    const double condVarNs = nimbrel::bench::condVarPingPongRoundTripNs(20000);
    state.counters["round_trip_ns"] = roundTripNs;
    state.counters["condvar_round_trip_ns"] = condVarNs;
    state.counters["ratio_to_condvar"] = roundTripNs / condVarNs;
}
BENCHMARK(BM_PipeRoundTrip)->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);

}  // namespace
