// Deferred command-buffer recording through the sub-decoder on lavapipe: 100 000 rounds of
// {vkCmdSetViewport, vkCmdBindVertexBuffers, vkCmdPushConstants, vkCmdDraw} with changing values,
// flushed in one stream into a begun command buffer by one vkQueueFlushCommandsBRONTEL packet
// through the packet loop with the production attachments (health monitor, metrics logger, API
// stream logger, sequence numbers; the debug markers follow the environment as in production),
// against the same calls recorded directly on lavapipe, side by side in one run (each side's
// recording is begun before its clock starts and ended after it stops). Beside it, the same
// commands as whole packets through the same packet loop, copied into a buffer of the render
// thread's read size and decoded a buffer at a time as the render thread does, and the
// sub-decoder's decode alone into a table whose entries do nothing, as a multiple of a memcpy of
// the stream. The packets and the flush also travel as a guest's do, through a render channel and
// its render thread, each ended by the guest's vkEndCommandBuffer, whose reply it waits for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "bench/HostJobThread.h"
#include "bench/SideBySide.h"
#include "bench/VkRenderThreadRoad.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"
#include "utils/GfxApiLogger.h"

namespace {

using nimbrel::bench::SideBySide;
using nimbrel::bench::SideBySideCounters;
using nimbrel::test::CommandHarness;

constexpr uint32_t kRounds = 100000;

struct Writer {
    std::vector<uint8_t> b;
    // The guest's sequence numbers, when its packets carry them (null: they do not).
    uint32_t* sequence = nullptr;
    // Grown and copied into: GCC's optimiser misreads an inlined insert's empty paths.
    void raw(const void* p, size_t n) {
        if (n == 0) return;
        const size_t at = b.size();
        b.resize(at + n);
        std::memcpy(b.data() + at, p, n);
    }
    template <class T>
    void put(const T& v) {
        raw(&v, sizeof(v));
    }
    // A packet: opcode, a length patched once the parameters are in, the next sequence number
    // when they are carried, the command buffer when `commandBuffer` is not 0 (packets), then
    // what `params` writes.
    template <class F>
    void packet(uint32_t opcode, uint64_t commandBuffer, F params) {
        const size_t start = b.size();
        put(opcode);
        put(uint32_t{0});
        if (sequence) put(++*sequence);
        if (commandBuffer) put(commandBuffer);
        params();
        const uint32_t length = static_cast<uint32_t>(b.size() - start);
        std::memcpy(b.data() + start + 4, &length, 4);
    }
};

struct Values {
    VkViewport viewport;
    VkDeviceSize offset;
    float constants[4];
    uint32_t vertexCount;
};
Values valuesOf(uint32_t i) {
    Values v{};
    v.viewport = {float(i % 64), 0, 64, 64, 0, 1};
    v.offset = (i % 16) * 4;
    for (int k = 0; k < 4; ++k) v.constants[k] = float(i + k);
    v.vertexCount = 3 + i % 5;
    return v;
}

struct Fixture {
    CommandHarness h;
    bool ok = false;
    VkCommandBuffer deferred = VK_NULL_HANDLE;  // boxed
    VkCommandBuffer direct = VK_NULL_HANDLE;    // host
    VkCommandBuffer packets = VK_NULL_HANDLE;   // boxed
    nimbrel::test::HostBuffer buffer;
    VkPipelineLayout layout = VK_NULL_HANDLE;   // host
    VkBuffer boxedBuffer = VK_NULL_HANDLE;
    VkPipelineLayout boxedLayout = VK_NULL_HANDLE;
    std::vector<uint8_t> stream, packetStream, flushPacket;
    // The same guest bytes for the render thread, each ending with a vkEndCommandBuffer of its
    // command buffer, whose reply tells the guest they were decoded: the packets (sequence
    // numbers 1 to 4 * kRounds + 2: the pipeline's bind, the rounds and the end), and the flush
    // (1) with the end (2).
    std::vector<uint8_t> endedPackets, endedFlush;
    cindra::GfxApiLogger gfxLogger{nullptr};
    cindra::ApiStreamLogger apiLogger{gfxLogger};

    Fixture() {
        // Guests order their packets across threads by sequence numbers.
        tavoro::featurecontrol::setFeatureBit(
            tavoro::featurecontrol::VulkanQueueSubmitWithCommands, true);
        if (!h.start()) return;
        h.context.gfxApiLogger = &apiLogger;
        const std::vector<VkCommandBuffer> cbs = h.allocate(h.createPool(), 3);
        if (cbs.size() != 3) return;
        deferred = cbs[0];
        direct = CommandHarness::host(cbs[1]);
        packets = cbs[2];
        buffer = h.hostBuffer(4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
        if (h.vk->vkCreatePipelineLayout(h.hostDevice, &info, nullptr, &layout) != VK_SUCCESS) {
            return;
        }
        boxedBuffer = zandle_vk::new_boxed_non_dispatchable_VkBuffer(buffer.buffer);
        boxedLayout = zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(layout);
        h.vk->vkCmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {};
        boxedPipeline = zandle_vk::new_boxed_non_dispatchable_VkPipeline(kStandInPipeline);
        stream = encode(0, false);
        packetStream = encode(reinterpret_cast<uint64_t>(packets), true);
        // The stream as the guest flushes it: one vkQueueFlushCommandsBRONTEL packet.
        uint32_t flushSequence = 0;
        Writer flush;
        flush.sequence = &flushSequence;
        flush.packet(zandle_vk::OP_vkQueueFlushCommandsBRONTEL, 0, [&] {
            flush.put(reinterpret_cast<uint64_t>(h.queue));
            flush.put(reinterpret_cast<uint64_t>(deferred));
            flush.put(static_cast<uint64_t>(stream.size()));
            flush.raw(stream.data(), stream.size());
        });
        flushPacket = std::move(flush.b);
        endedPackets = packetStream;
        uint32_t lastPacket = 4 * kRounds + 1;
        appendEnd(&endedPackets, &lastPacket, packets);
        endedFlush = flushPacket;
        appendEnd(&endedFlush, &flushSequence, deferred);
        ok = buffer.mapped != nullptr;
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }

    // A vkEndCommandBuffer packet of `commandBuffer` (boxed) after `bytes`, numbered after
    // `sequence`.
    static void appendEnd(std::vector<uint8_t>* bytes, uint32_t* sequence,
                          VkCommandBuffer commandBuffer) {
        Writer end;
        end.b = std::move(*bytes);
        end.sequence = sequence;
        end.packet(zandle_vk::OP_vkEndCommandBuffer, reinterpret_cast<uint64_t>(commandBuffer),
                   [] {});
        *bytes = std::move(end.b);
    }

    // The rounds as packets (sequenced: with the guest's numbers from 1) or as a command
    // buffer's stream.
    std::vector<uint8_t> encode(uint64_t commandBuffer, bool sequenced) const {
        uint32_t sequence = 0;
        Writer w;
        if (sequenced) w.sequence = &sequence;
        const uint64_t b = reinterpret_cast<uint64_t>(boxedBuffer);
        const uint64_t l = reinterpret_cast<uint64_t>(boxedLayout);
        w.packet(zandle_vk::OP_vkCmdBindPipeline, commandBuffer, [&] {
            w.put(uint32_t{VK_PIPELINE_BIND_POINT_GRAPHICS});
            w.put(reinterpret_cast<uint64_t>(boxedPipeline));
        });
        for (uint32_t i = 0; i < kRounds; ++i) {
            const Values v = valuesOf(i);
            w.packet(zandle_vk::OP_vkCmdSetViewport, commandBuffer, [&] {
                w.put(uint32_t{0});
                w.put(uint32_t{1});
                w.put(v.viewport);
            });
            w.packet(zandle_vk::OP_vkCmdBindVertexBuffers, commandBuffer, [&] {
                w.put(uint32_t{0});
                w.put(uint32_t{1});
                w.put(b);
                w.put(v.offset);
            });
            w.packet(zandle_vk::OP_vkCmdPushConstants, commandBuffer, [&] {
                w.put(l);
                w.put(uint32_t{VK_SHADER_STAGE_VERTEX_BIT});
                w.put(uint32_t{0});
                w.put(uint32_t{16});
                w.raw(v.constants, 16);
            });
            w.packet(zandle_vk::OP_vkCmdDraw, commandBuffer, [&] {
                w.put(v.vertexCount);
                w.put(uint32_t{1});
                w.put(uint32_t{0});
                w.put(uint32_t{0});
            });
        }
        return w.b;
    }

    void recordDirect() {
        for (uint32_t i = 0; i < kRounds; ++i) {
            const Values v = valuesOf(i);
            h.vk->vkCmdSetViewport(direct, 0, 1, &v.viewport);
            h.vk->vkCmdBindVertexBuffers(direct, 0, 1, &buffer.buffer, &v.offset);
            h.vk->vkCmdPushConstants(direct, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                                     v.constants);
            h.vk->vkCmdDraw(direct, v.vertexCount, 1, 0, 0);
        }
    }
    void beginDirect() {
        h.vk->vkResetCommandBuffer(direct, 0);
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        h.vk->vkBeginCommandBuffer(direct, &info);
    }
    void beginBoxed(VkCommandBuffer boxed) {
        h.state->on_vkResetCommandBuffer(&h.pool, boxed, 0);
        h.begin(boxed);
    }

    // The decoder records a draw only behind a bound graphics pipeline: each stream binds a
    // stand-in one first, whose driver bind is a no-op in this process (the direct side binds
    // nothing, and the draws are never run).
    static inline const VkPipeline kStandInPipeline =
        reinterpret_cast<VkPipeline>(uintptr_t{0x9e1e});
    VkPipeline boxedPipeline = VK_NULL_HANDLE;
};

// The resets before each frame free every command lavapipe recorded, and glibc keeps those small
// chunks on its fast lists until a large request consolidates them. That request is made here,
// before either clock starts: otherwise the first large allocation inside a timed side pays for
// both sides' frees, and the side that runs after it records into a tidier heap.
void settleHeap() {
    void* block = std::malloc(64 * 1024);
    benchmark::DoNotOptimize(block);
    std::free(block);
}

constexpr SideBySideCounters kDeferred{"deferred_ms", "direct_ms", "deferred_over_direct", 1e6};

// The packet loop with the render thread's attachments: health monitor (the watchdog), metrics
// logger, the fixture's API stream logger and the guest's sequence counter; the debug markers
// follow the environment as in production. The bytes are copied into a read buffer of `bytes`
// and decoded a buffer at a time, as the render thread reads them from its transport: what a
// decode leaves of a packet cut at the buffer's end moves to its front and the next bytes
// follow it.
struct ProductionDecoder {
    explicit ProductionDecoder(const Fixture& f, size_t bytes) : context(f.h.context), target(bytes) {
        context.metricsLogger = &metrics;
        context.healthMonitor = &monitor;
        io.keepReplies = false;
        io.keepEvents = false;
    }
    bool decode(const std::vector<uint8_t>& packets) {
        counter.store(0);
        size_t next = 0, held = 0;
        while (next < packets.size()) {
            const size_t n = std::min(target.size() - held, packets.size() - next);
            std::memcpy(target.data() + held, packets.data() + next, n);
            next += n;
            held += n;
            const uint64_t used = decoder->decode(target.data(), held, &io, &counter, context);
            if (used == 0) return false;
            std::memmove(target.data(), target.data() + used, held - used);
            held -= used;
        }
        return held == 0;
    }
    std::atomic<uint32_t> counter{0};
    tavoro::base::MetricsLoggerImpl metrics;
    cindra::HealthMonitor<> monitor{metrics, 1000};
    VkDecoderContext context;
    std::unique_ptr<VulkanDecoder> decoder = makeVulkanDecoder(zandle_vk::findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    std::vector<uint8_t> target;
};
constexpr SideBySideCounters kPackets{"packets_ms", "direct_ms", "packets_over_direct", 1e6};

void BM_DeferredRecordingAgainstDirect(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ok) {
        state.SkipWithError("no Vulkan emulation on this host");
        return;
    }
    ProductionDecoder road(f, f.flushPacket.size());
    SideBySide sides;
    for (auto _ : state) {
        f.beginBoxed(f.deferred);
        f.beginDirect();
        settleHeap();
        sides.frame([&] { return road.decode(f.flushPacket); }, [&] { f.recordDirect(); });
        f.h.end(f.deferred);
        f.h.vk->vkEndCommandBuffer(f.direct);
    }
    sides.report(state, kDeferred);
}
BENCHMARK(BM_DeferredRecordingAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PacketRecordingAgainstDirect(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ok) {
        state.SkipWithError("no Vulkan emulation on this host");
        return;
    }
    ProductionDecoder road(f, cindra::RenderThread::kReadBufferSize);
    SideBySide sides;
    for (auto _ : state) {
        f.beginBoxed(f.packets);
        f.beginDirect();
        settleHeap();
        sides.frame([&] { return road.decode(f.packetStream); }, [&] { f.recordDirect(); });
        f.h.end(f.packets);
        f.h.vk->vkEndCommandBuffer(f.direct);
    }
    sides.report(state, kPackets);
}
BENCHMARK(BM_PacketRecordingAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same guest bytes on the road every guest's take (VkRenderThreadRoad.h): written into a
// render channel as the guest's stream flushes them, read and decoded by its render thread, the
// command buffer ended by the guest's last packet, whose reply the guest waits for; against the
// same calls recorded and the command buffer ended directly. Before the clocks start, the guest's
// encoder resets and begins the command buffer through the same channel, so that the render
// thread frees what it recorded, as a guest's reset makes it do. The process's sequence counter is
// put back to 0 while the render thread waits for bytes, since every frame's packets are
// numbered from 1.
//
// The direct side records on a thread of its own, as the render thread records on its own:
// glibc gives each thread an arena of its own, and the main thread's (where the other rows
// record) is a different heap from the render thread's. That thread resets and begins its command
// buffer and settles its heap before its clock starts, as the render thread does before the
// subject's. The same calls recorded on the benchmark's main thread are timed beside them
// (direct_main_ms, and the row's ratio to them), so that what placement accounts for shows.
void recordThroughRenderThread(benchmark::State& state, VkCommandBuffer boxed,
                               const std::vector<uint8_t>& bytes, uint32_t lastSequence,
                               const SideBySideCounters& counters) {
    Fixture& f = Fixture::get();
    if (!f.ok) {
        state.SkipWithError("no Vulkan emulation on this host");
        return;
    }
    nimbrel::bench::VkChannelGuest guest;
    nimbrel::bench::BufferedVkTransport<nimbrel::bench::VkChannelGuest> transport(guest);
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkGuestEncoder encoder(transport, process,
                                             nimbrel::testing::VkGuestEncoderOptions{true});
    nimbrel::testing::VkGuestEncoder::Current current(encoder);
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    SideBySide sides;
    nimbrel::bench::HostJobThread directThread([] { return true; }, [] {});
    double mainThreadNs = 0;
    int64_t mainThreadFrames = 0;
    bool answered = guest.ok;
    for (auto _ : state) {
        if (!answered) break;
        // The same calls on the main thread, before the frame's other sides reset theirs.
        f.beginDirect();
        settleHeap();
        {
            const auto start = std::chrono::steady_clock::now();
            f.recordDirect();
            f.h.vk->vkEndCommandBuffer(f.direct);
            mainThreadNs += std::chrono::duration<double, std::nano>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            ++mainThreadFrames;
        }
        process.lastSequence.store(0);
        answered = vk.vkResetCommandBuffer(boxed, 0) == VK_SUCCESS &&
                   vk.vkBeginCommandBuffer(boxed, &begin) == VK_SUCCESS &&
                   guest.drain(process.lastSequence.load());
        guest.resources->sequenceNumber.store(0);
        if (!answered) break;
        directThread.run([&] {
            f.beginDirect();
            settleHeap();
        });
        sides.frame(
            [&] {
                VkResult result = VK_ERROR_UNKNOWN;
                const std::vector<uint8_t> reply =
                    guest.write(bytes.data(), bytes.size()) ? guest.read(sizeof(result))
                                                             : std::vector<uint8_t>();
                if (reply.size() == sizeof(result)) std::memcpy(&result, reply.data(), 4);
                answered = result == VK_SUCCESS;
                return answered;
            },
            [&] {
                directThread.run([&] {
                    f.recordDirect();
                    f.h.vk->vkEndCommandBuffer(f.direct);
                });
            });
        answered = answered && guest.drain(lastSequence);
        guest.resources->sequenceNumber.store(0);
    }
    if (!answered) state.SkipWithError("the render thread did not end the command buffer");
    sides.report(state, counters);
    if (sides.frames() && mainThreadFrames) {
        const double mainMs = mainThreadNs / double(mainThreadFrames) / 1e6;
        state.counters["direct_main_ms"] = mainMs;
        state.counters["over_direct_main"] = sides.subjectNs() / double(sides.frames()) / 1e6 / mainMs;
    }
}

constexpr SideBySideCounters kDeferredThread{"deferred_thread_ms", "direct_ms",
                                             "deferred_thread_over_direct", 1e6};
constexpr SideBySideCounters kPacketsThread{"packets_thread_ms", "direct_ms",
                                            "packets_thread_over_direct", 1e6};

void BM_DeferredRecordingThroughRenderThread(benchmark::State& state) {
    recordThroughRenderThread(state, Fixture::get().deferred, Fixture::get().endedFlush, 2,
                              kDeferredThread);
}
BENCHMARK(BM_DeferredRecordingThroughRenderThread)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_PacketRecordingThroughRenderThread(benchmark::State& state) {
    recordThroughRenderThread(state, Fixture::get().packets, Fixture::get().endedPackets,
                              4 * kRounds + 2, kPacketsThread);
}
BENCHMARK(BM_PacketRecordingThroughRenderThread)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

VKAPI_ATTR void VKAPI_CALL noViewport(VkCommandBuffer, uint32_t, uint32_t, const VkViewport*) {}
VKAPI_ATTR void VKAPI_CALL noBind(VkCommandBuffer, uint32_t, uint32_t, const VkBuffer*,
                                  const VkDeviceSize*) {}
VKAPI_ATTR void VKAPI_CALL noPush(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t,
                                  uint32_t, const void*) {}
VKAPI_ATTR void VKAPI_CALL noDraw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}

constexpr SideBySideCounters kDecode{"decode_ms", "memcpy_ms", "decode_over_memcpy", 1e6};

void BM_DecodeAloneAgainstMemcpy(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ok) {
        state.SkipWithError("no Vulkan emulation on this host");
        return;
    }
    zandle_vk::VulkanDispatch table{};
    table.vkCmdSetViewport = noViewport;
    table.vkCmdBindVertexBuffers = noBind;
    table.vkCmdPushConstants = noPush;
    table.vkCmdDraw = noDraw;
    zandle_vk::VulkanMemReadingStream readStream;
    std::vector<uint8_t> target(f.stream.size());
    const auto host = reinterpret_cast<VkCommandBuffer>(0xc0ffee);
    SideBySide sides;
    for (auto _ : state) {
        sides.frame(
            [&] {
                return f.h.state->impl()->subDecode(&readStream, &table, 0xb0c5, host,
                                                    f.stream.size(), f.stream.data(),
                                                    f.h.context) == f.stream.size();
            },
            [&] {
                std::memcpy(target.data(), f.stream.data(), target.size());
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            });
    }
    sides.report(state, kDecode, static_cast<int64_t>(f.stream.size()));
}
BENCHMARK(BM_DecodeAloneAgainstMemcpy)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
