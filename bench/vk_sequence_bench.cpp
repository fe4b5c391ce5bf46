// The sequence handoff of the Vulkan packet loop: two render threads of one guest process take
// turns, each decoding one packet per call whose command does nothing but take its sequence
// step, so that every packet waits for the other thread's last one. Beside it, in the same
// iteration, the blocking limit: a bare mutex + condition-variable ping-pong between two threads
// with the same number of handoffs. Both report ns per handoff and the loop's ratio to the
// ping-pong. Arg 1 attaches a health monitor, as the render thread does (two watchdogs per packet).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"

namespace {

using Clock = std::chrono::steady_clock;
using zandle_vk::VkCommandEntry;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;

constexpr uint32_t kOpcode = 20001;
constexpr uint32_t kPacketBytes = 12;  // header + sequence number
constexpr int kHandoffs = 20000;

VkCommandOutcome stepOnly(VkCommandFrame& frame) {
    frame.advanceSequence();
    return VkCommandOutcome::Done;
}

const VkCommandEntry kEntry{kOpcode, "vkBenchStep", stepOnly};

const VkCommandEntry* lookup(uint32_t opcode) { return opcode == kOpcode ? &kEntry : nullptr; }

// The packets of one thread: numbers first, first + 2, ...
std::vector<uint8_t> packets(uint32_t first, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kPacketBytes);
    for (int i = 0; i < count; ++i) {
        const uint32_t words[3] = {kOpcode, kPacketBytes, first + 2 * static_cast<uint32_t>(i)};
        std::memcpy(bytes.data() + static_cast<size_t>(i) * kPacketBytes, words, sizeof(words));
    }
    return bytes;
}

// Starts `partner` on a thread of its own, waits until it runs, then times `self` and the
// partner from one start signal to the end of both.
template <typename Self, typename Partner>
double timeTwoThreads(Self&& self, Partner&& partner) {
    std::atomic<int> state{0};  // 1: partner ready, 2: go
    Clock::time_point end;
    std::thread thread([&] {
        state.store(1, std::memory_order_release);
        while (state.load(std::memory_order_acquire) != 2) {
        }
        partner();
    });
    while (state.load(std::memory_order_acquire) != 1) {
    }
    const Clock::time_point start = Clock::now();
    state.store(2, std::memory_order_release);
    self();
    thread.join();
    end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

class LoopPair {
public:
    explicit LoopPair(cindra::HealthMonitor<>* monitor)
        : mOdd(packets(1, kHandoffs / 2)), mEven(packets(2, kHandoffs / 2)) {
        mContext.healthMonitor = monitor;
        mContext.metricsLogger = &mMetrics;
    }

    double run() {
        std::atomic<uint32_t> counter{0};
        auto side = [&](VulkanDecoder& decoder, std::vector<uint8_t>& bytes,
                        nimbrel::testing::MemoryIOStream& io) {
            for (size_t at = 0; at < bytes.size(); at += kPacketBytes) {
                if (decoder.decode(bytes.data() + at, kPacketBytes, &io, &counter, mContext) !=
                    kPacketBytes) {
                    return;
                }
            }
        };
        const double ns = timeTwoThreads([&] { side(mOddDecoder, mOdd, mOddIo); },
                                         [&] { side(mEvenDecoder, mEven, mEvenIo); });
        mOk = counter.load() == kHandoffs;
        return ns;
    }
    bool ok() const { return mOk; }

private:
    tavoro::base::MetricsLoggerImpl mMetrics;
    VkDecoderContext mContext;
    VulkanDecoder mOddDecoder{lookup};
    VulkanDecoder mEvenDecoder{lookup};
    nimbrel::testing::MemoryIOStream mOddIo;
    nimbrel::testing::MemoryIOStream mEvenIo;
    std::vector<uint8_t> mOdd;
    std::vector<uint8_t> mEven;
    bool mOk = false;
};

double pingPong() {
    std::mutex lock;
    std::condition_variable turned;
    int turn = 0;
    auto side = [&](int mine) {
        for (int i = 0; i < kHandoffs / 2; ++i) {
            std::unique_lock<std::mutex> hold(lock);
            turned.wait(hold, [&] { return turn == mine; });
            turn = 1 - mine;
            hold.unlock();
            turned.notify_one();
        }
    };
    return timeTwoThreads([&] { side(0); }, [&] { side(1); });
}

void BM_SequenceHandoff(benchmark::State& state) {
    tavoro::featurecontrol::installEnabledOverride([](tavoro::featurecontrol::Feature f) {
        return f == tavoro::featurecontrol::VulkanQueueSubmitWithCommands;
    });
    tavoro::base::MetricsLoggerImpl monitorMetrics;
    std::unique_ptr<cindra::HealthMonitor<>> monitor;
    if (state.range(0)) monitor = std::make_unique<cindra::HealthMonitor<>>(monitorMetrics, 1000);

    double loopNs = 0, pingPongNs = 0;
    int64_t runs = 0;
    bool alternate = false;
    for (auto _ : state) {
        LoopPair loop(monitor.get());
        double l = 0, p = 0;
        if (alternate) {
            p = pingPong();
            l = loop.run();
        } else {
            l = loop.run();
            p = pingPong();
        }
        alternate = !alternate;
        if (!loop.ok()) {
            state.SkipWithError("the loop did not take every packet in turn");
            break;
        }
        loopNs += l;
        pingPongNs += p;
        ++runs;
        state.SetIterationTime((l + p) / 1e9);
    }
    tavoro::featurecontrol::installEnabledOverride({});
    if (runs == 0) return;
    const double handoffs = static_cast<double>(runs) * kHandoffs;
    state.counters["loop_ns_per_handoff"] = loopNs / handoffs;
    state.counters["mutex_cv_ns_per_handoff"] = pingPongNs / handoffs;
    state.counters["loop_over_mutex_cv"] = loopNs / pingPongNs;
}

BENCHMARK(BM_SequenceHandoff)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
