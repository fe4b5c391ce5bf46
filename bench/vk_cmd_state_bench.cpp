// The decoder state's command-buffer and queue handlers on lavapipe (boxed targets, records under
// the global lock) against the same calls made directly with the host handles, side by side in
// one loop: execute-commands, copy-query-results, begin and end (with the rendering monitor off,
// and on for the report), and a submit of a small command buffer with a fence. The host-sync
// handoff between threads is held against a bare mutex and condition-variable handoff of the
// same turns, for 1 to 8 threads. The recorded commands and the submit also travel as a guest's
// do: from its encoder through a render channel and its render thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/VkRenderThreadRoad.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::bench::SideBySide;
using nimbrel::bench::SideBySideCounters;
using nimbrel::test::CommandHarness;

constexpr SideBySideCounters kCounters{"handler_ns", "direct_ns", "handler_over_direct", 1.0};
// Recordings are started over this often, outside the timed frames.
constexpr int64_t kCommandsPerRecording = 256;

struct Fixture {
    CommandHarness h;
    bool ok = false;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer primary = VK_NULL_HANDLE;       // boxed, recorded through the handlers
    VkCommandBuffer directPrimary = VK_NULL_HANDLE;  // host, recorded directly
    VkCommandBuffer secondary = VK_NULL_HANDLE;      // host, ended
    VkCommandBuffer small = VK_NULL_HANDLE;          // boxed, one fill, ended
    VkQueryPool queries = VK_NULL_HANDLE;
    nimbrel::test::HostBuffer buffer;
    VkFence fence = VK_NULL_HANDLE;
    VkQueue hostQueue = VK_NULL_HANDLE;
    // What the guest names them by.
    VkCommandBuffer boxedSecondary = VK_NULL_HANDLE;
    VkQueryPool boxedQueries = VK_NULL_HANDLE;
    VkBuffer boxedBuffer = VK_NULL_HANDLE;
    VkFence boxedFence = VK_NULL_HANDLE;

    Fixture() {
        // Guests order their packets across threads by sequence numbers.
        tavoro::featurecontrol::setFeatureBit(
            tavoro::featurecontrol::VulkanQueueSubmitWithCommands, true);
        if (!h.start()) return;
        pool = h.createPool();
        const std::vector<VkCommandBuffer> primaries = h.allocate(pool, 3);
        const std::vector<VkCommandBuffer> secondaries =
            h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
        if (primaries.size() != 3 || secondaries.size() != 1) return;
        primary = primaries[0];
        directPrimary = CommandHarness::host(primaries[1]);
        small = primaries[2];
        h.begin(secondaries[0], true);
        h.end(secondaries[0]);
        secondary = CommandHarness::host(secondaries[0]);
        buffer = h.hostBuffer(256);
        h.begin(small);
        h.vk->vkCmdFillBuffer(CommandHarness::host(small), buffer.buffer, 0, 256, 7);
        h.end(small);
        VkQueryPoolCreateInfo queryInfo{};
        queryInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        queryInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
        queryInfo.queryCount = 1;
        // Through the handlers, so that the guest's commands find their records.
        h.state->on_vkCreateQueryPool(&h.pool, h.device, &queryInfo, nullptr, &boxedQueries);
        queries = zandle_vk::try_unbox_VkQueryPool(boxedQueries);
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        h.state->on_vkCreateFence(&h.pool, h.device, &fenceInfo, nullptr, &boxedFence);
        fence = zandle_vk::try_unbox_VkFence(boxedFence);
        hostQueue = zandle_vk::try_unbox_VkQueue(h.queue);
        boxedSecondary = secondaries[0];
        boxedBuffer = zandle_vk::new_boxed_non_dispatchable_VkBuffer(buffer.buffer);
        ok = buffer.mapped && queries && fence && hostQueue;
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
    bool ready(benchmark::State& state) {
        if (ok) return true;
        state.SkipWithError("no Vulkan emulation on this host");
        return false;
    }
    void beginBoth() {
        h.begin(primary);
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        h.vk->vkBeginCommandBuffer(directPrimary, &info);
    }
    void endBoth() {
        h.end(primary);
        h.vk->vkEndCommandBuffer(directPrimary);
    }
};

// One recorded command per frame on each side, both recordings started over now and then.
template <class Handler, class Direct>
void recordSideBySide(benchmark::State& state, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    SideBySide sides;
    f.beginBoth();
    int64_t n = 0;
    for (auto _ : state) {
        sides.frame([&] { handler(f); }, [&] { direct(f); });
        if (++n % kCommandsPerRecording == 0) {
            state.PauseTiming();
            f.endBoth();
            f.beginBoth();
            state.ResumeTiming();
        }
    }
    f.endBoth();
    sides.report(state, kCounters);
}

void BM_ExecuteCommands(benchmark::State& state) {
    recordSideBySide(
        state,
        [](Fixture& f) { f.h.state->on_vkCmdExecuteCommands(&f.h.pool, f.primary, 1, &f.secondary); },
        [](Fixture& f) { f.h.vk->vkCmdExecuteCommands(f.directPrimary, 1, &f.secondary); });
}
BENCHMARK(BM_ExecuteCommands);

void BM_CopyQueryPoolResults(benchmark::State& state) {
    recordSideBySide(
        state,
        [](Fixture& f) {
            f.h.state->on_vkCmdCopyQueryPoolResults(&f.h.pool, f.primary, f.queries, 0, 1,
                                                    f.buffer.buffer, 64, 0,
                                                    VK_QUERY_RESULT_64_BIT);
        },
        [](Fixture& f) {
            f.h.vk->vkCmdCopyQueryPoolResults(f.directPrimary, f.queries, 0, 1, f.buffer.buffer,
                                              64, 192, VK_QUERY_RESULT_64_BIT);
        });
}
BENCHMARK(BM_CopyQueryPoolResults);

// Begin and end of an empty primary; the monitor's four commands at the end when it is on
// (arg 1), which the direct side does not record.
void BM_BeginEnd(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    VkDecoderGlobalState::Impl& im = f.h.records();
    zandle_vk::GuestRenderingMonitor* monitor = im.guestRenderingMonitor;
    if (state.range(0) == 0) im.guestRenderingMonitor = nullptr;
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    SideBySide sides;
    for (auto _ : state) {
        sides.frame(
            [&] {
                f.h.state->on_vkBeginCommandBuffer(&f.h.pool, f.primary, &info, f.h.streamLogger);
                f.h.state->on_vkEndCommandBuffer(&f.h.pool, f.primary, f.h.streamLogger);
            },
            [&] {
                f.h.vk->vkBeginCommandBuffer(f.directPrimary, &info);
                f.h.vk->vkEndCommandBuffer(f.directPrimary);
            });
    }
    im.guestRenderingMonitor = monitor;
    sides.report(state, kCounters);
}
BENCHMARK(BM_BeginEnd)->Arg(0)->Arg(1)->ArgName("monitor");

// A submission of one small command buffer with a fence, waited for and reset.
void BM_SubmitWithFence(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    const VkCommandBuffer hostSmall = CommandHarness::host(f.small);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &hostSmall;
    const auto finish = [&f] {
        f.h.vk->vkWaitForFences(f.h.hostDevice, 1, &f.fence, VK_TRUE, UINT64_MAX);
        f.h.vk->vkResetFences(f.h.hostDevice, 1, &f.fence);
    };
    SideBySide sides;
    for (auto _ : state) {
        sides.frame(
            [&] {
                f.h.state->on_vkQueueSubmit(&f.h.pool, f.h.queue, 1, &submit, f.fence);
                finish();
            },
            [&] {
                f.h.vk->vkQueueSubmit(f.hostQueue, 1, &submit, f.fence);
                finish();
            });
    }
    sides.report(state, kCounters);
}
BENCHMARK(BM_SubmitWithFence);

// ---- The same commands from a guest's encoder on the road every guest's bytes take
// (VkRenderThreadRoad.h): a render channel, its render thread and the production decoder there.

// A guest encoder over a render channel of its own, current on the calling thread.
struct ChannelEncoder {
    nimbrel::bench::VkChannelGuest channel;
    nimbrel::bench::BufferedVkTransport<nimbrel::bench::VkChannelGuest> transport{channel};
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkGuestEncoder encoder{transport, process,
                                             nimbrel::testing::VkGuestEncoderOptions{true}};
    nimbrel::testing::VkGuestEncoder::Current current{encoder};
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    ~ChannelEncoder() {
        transport.flush();
        channel.drain(process.lastSequence.load());
    }
};

constexpr SideBySideCounters kThreadCounters{"thread_us", "direct_us", "thread_over_direct", 1e3};

// kCommandsPerRecording commands and the end of the command buffer a frame, the guest waiting for
// the end's reply; both recordings are begun before the clocks start.
void BM_RecordingThroughRenderThread(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    const bool copies = state.range(0) != 0;
    ChannelEncoder guest;
    SideBySide sides;
    bool ended = guest.channel.ok;
    for (auto _ : state) {
        if (!ended) break;
        f.beginBoth();
        sides.frame(
            [&] {
                for (int64_t i = 0; i < kCommandsPerRecording; ++i) {
                    if (copies) {
                        guest.vk.vkCmdCopyQueryPoolResults(f.primary, f.boxedQueries, 0, 1,
                                                           f.boxedBuffer, 64, 0,
                                                           VK_QUERY_RESULT_64_BIT);
                    } else {
                        guest.vk.vkCmdExecuteCommands(f.primary, 1, &f.boxedSecondary);
                    }
                }
                ended = guest.vk.vkEndCommandBuffer(f.primary) == VK_SUCCESS;
                return ended;
            },
            [&] {
                for (int64_t i = 0; i < kCommandsPerRecording; ++i) {
                    if (copies) {
                        f.h.vk->vkCmdCopyQueryPoolResults(f.directPrimary, f.queries, 0, 1,
                                                          f.buffer.buffer, 64, 192,
                                                          VK_QUERY_RESULT_64_BIT);
                    } else {
                        f.h.vk->vkCmdExecuteCommands(f.directPrimary, 1, &f.secondary);
                    }
                }
                f.h.vk->vkEndCommandBuffer(f.directPrimary);
            });
    }
    if (!ended) state.SkipWithError("the render thread did not end the command buffer");
    sides.report(state, kThreadCounters);
}
BENCHMARK(BM_RecordingThroughRenderThread)->ArgName("copies")->Arg(0)->Arg(1)->UseRealTime();

// The submission of BM_SubmitWithFence from the guest: the submit, the fence wait and the reset,
// each answered through the channel.
void BM_SubmitWithFenceThroughRenderThread(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    ChannelEncoder guest;
    const VkCommandBuffer hostSmall = CommandHarness::host(f.small);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    VkSubmitInfo guestSubmit = submit;
    submit.pCommandBuffers = &hostSmall;
    guestSubmit.pCommandBuffers = &f.small;
    SideBySide sides;
    bool done = guest.channel.ok;
    for (auto _ : state) {
        if (!done) break;
        sides.frame(
            [&] {
                done = guest.vk.vkQueueSubmit(f.h.queue, 1, &guestSubmit, f.boxedFence) ==
                           VK_SUCCESS &&
                       guest.vk.vkWaitForFences(f.h.device, 1, &f.boxedFence, VK_TRUE,
                                                UINT64_MAX) == VK_SUCCESS &&
                       guest.vk.vkResetFences(f.h.device, 1, &f.boxedFence) == VK_SUCCESS;
                return done;
            },
            [&] {
                f.h.vk->vkQueueSubmit(f.hostQueue, 1, &submit, f.fence);
                f.h.vk->vkWaitForFences(f.h.hostDevice, 1, &f.fence, VK_TRUE, UINT64_MAX);
                f.h.vk->vkResetFences(f.h.hostDevice, 1, &f.fence);
            });
    }
    if (!done) state.SkipWithError("the guest's submission failed");
    sides.report(state, kThreadCounters);
}
BENCHMARK(BM_SubmitWithFenceThroughRenderThread)->UseRealTime();

// ---- The host-sync handoff: `threads` threads take turns in order, thread i running the
// numbers i + 1, i + 1 + threads, ...; the baseline hands the same turns over through one
// mutex and condition variable.

constexpr uint32_t kTurnsPerThread = 200;

double hostSyncHandoffNs(uint32_t threads) {
    static uint64_t sNextHandle = 0x5eed000;
    const VkCommandBuffer boxed = VkDecoderGlobalState::get()->new_boxed_VkCommandBuffer(
        reinterpret_cast<VkCommandBuffer>(++sNextHandle), nullptr, true);
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (uint32_t turn = 0; turn < kTurnsPerThread; ++turn) {
                state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1,
                                                         turn * threads + t + 1);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                               start)
                          .count();
    zandle_vk::delete_VkCommandBuffer(boxed);
    return ns / (threads * kTurnsPerThread);
}

double conditionVariableHandoffNs(uint32_t threads) {
    std::mutex lock;
    std::condition_variable cv;
    uint32_t sequence = 0;
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (uint32_t turn = 0; turn < kTurnsPerThread; ++turn) {
                const uint32_t mine = turn * threads + t + 1;
                std::unique_lock<std::mutex> hold(lock);
                cv.wait(hold, [&] { return mine - sequence == 1; });
                sequence = mine;
                cv.notify_all();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                               start)
                          .count();
    return ns / (threads * kTurnsPerThread);
}

void BM_HostSyncHandoff(benchmark::State& state) {
    const auto threads = static_cast<uint32_t>(state.range(0));
    double subject = 0, baseline = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        // Each side first every other round.
        if (rounds % 2) {
            baseline += conditionVariableHandoffNs(threads);
            subject += hostSyncHandoffNs(threads);
        } else {
            subject += hostSyncHandoffNs(threads);
            baseline += conditionVariableHandoffNs(threads);
        }
        ++rounds;
    }
    if (rounds) {
        state.counters["host_sync_ns_per_turn"] = subject / double(rounds);
        state.counters["condition_variable_ns_per_turn"] = baseline / double(rounds);
        state.counters["host_sync_over_condition_variable"] = baseline > 0 ? subject / baseline : 0;
    }
}
BENCHMARK(BM_HostSyncHandoff)->DenseRange(1, 8)->ArgName("threads")->UseRealTime();

}  // namespace
