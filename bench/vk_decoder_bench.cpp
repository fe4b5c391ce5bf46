// The Vulkan packet loop and its generated command cases over a recording-heavy stream, on the
// stub Vulkan library's entries (which do nothing but read what their pointers carry): viewport
// and scissor sets, vertex buffer and descriptor set binds, push constants and draws into a
// command buffer of the stub device that recording has begun on. The subject copies the stream
// into its decode buffer, as the render thread copies what the transport holds into its read
// buffer, and decodes it there; the baseline is the same copy alone (same source, same
// destination). Each reports ns per packet; the subject's time is also given as a multiple of
// the copy's.
//
// Args: {sequence numbers, health monitor, API stream logger}. With sequence numbers each packet
// carries the next number and the guest's counter is passed; the health monitor and the logger
// are attached as the render thread attaches them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/HealthWatchdog.h"
#include "base/Metrics.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"
#include "utils/GfxApiLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

// Six packets per draw.
constexpr int kDraws = 683;
constexpr int kPackets = 6 * kDraws;

// A command buffer in recording on the stub device, a vertex buffer and a descriptor set.
struct Recording : nimbrel::test::CommandHarness {
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;   // boxed, as the guest names them
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // A box of a made-up host layout: the stub never reads it, and the decoder refuses a null one.
    VkPipelineLayout layout = zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(
        reinterpret_cast<VkPipelineLayout>(uintptr_t{0x7150}));

    bool make() {
        if (!start()) return false;
        const std::vector<VkCommandBuffer> cbs = allocate(createPool(), 1);
        if (cbs.size() != 1 || begin(cbs[0]) != VK_SUCCESS) return false;
        commandBuffer = cbs[0];
        // The stream's draws need a graphics pipeline bound (the stub takes any handle).
        state->on_vkCmdBindPipeline(&pool, commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                    reinterpret_cast<VkPipeline>(uintptr_t{0x90001}));

        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = 65536;
        bufferInfo.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        if (state->on_vkCreateBuffer(&pool, device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS) {
            return false;
        }

        VkDescriptorSetLayoutBinding binding{};
        binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
        VkDescriptorSetLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
        if (state->on_vkCreateDescriptorSetLayout(&pool, device, &layoutInfo, nullptr,
                                                  &setLayout) ||
            state->on_vkCreateDescriptorPool(&pool, device, &poolInfo, nullptr,
                                             &descriptorPool)) {
            return false;
        }
        const VkDescriptorSetLayout hostLayout =
            zandle_vk::try_unbox_VkDescriptorSetLayout(setLayout);
        VkDescriptorSetAllocateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setInfo.descriptorPool = zandle_vk::try_unbox_VkDescriptorPool(descriptorPool);
        setInfo.descriptorSetCount = 1;
        setInfo.pSetLayouts = &hostLayout;
        return state->on_vkAllocateDescriptorSets(&pool, device, &setInfo, &set) == VK_SUCCESS;
    }

    // The stub's calls of the commands the stream records.
    static uint64_t recordedCalls() {
        const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
        uint64_t calls = 0;
        for (const char* name : {"vkCmdSetViewport", "vkCmdSetScissor", "vkCmdBindVertexBuffers",
                                 "vkCmdBindDescriptorSets", "vkCmdPushConstants", "vkCmdDraw"}) {
            calls += stub.calls(name);
        }
        return calls;
    }
};

// Packet bytes as a guest encoder writes them.
class Packets {
public:
    explicit Packets(bool sequenced) : mSequenced(sequenced) {}

    void begin(uint32_t opcode) {
        mStart = mBytes.size();
        u32(opcode).u32(0);
        if (mSequenced) u32(++mNumber);
    }
    void end() {
        const uint32_t length = static_cast<uint32_t>(mBytes.size() - mStart);
        std::memcpy(mBytes.data() + mStart + 4, &length, 4);
    }
    Packets& u32(uint32_t v) { return raw(&v, 4); }
    Packets& u64(uint64_t v) { return raw(&v, 8); }
    Packets& f32(float v) { return raw(&v, 4); }
    template <class T>
    Packets& handle(T h) {
        return u64(zandle_vk::handleToU64(h));
    }
    Packets& raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        mBytes.insert(mBytes.end(), b, b + n);
        return *this;
    }

    std::vector<uint8_t>& bytes() { return mBytes; }

private:
    const bool mSequenced;
    std::vector<uint8_t> mBytes;
    size_t mStart = 0;
    uint32_t mNumber = 0;
};

// A draw's worth of state per six packets, with values that change from draw to draw.
std::vector<uint8_t> recordingStream(const Recording& r, bool sequenced) {
    Packets p(sequenced);
    for (int i = 0; i < kDraws; ++i) {
        const float shift = static_cast<float>(i % 64);
        p.begin(zandle_vk::OP_vkCmdSetViewport);
        p.handle(r.commandBuffer).u32(0).u32(1);
        p.f32(shift).f32(0).f32(640).f32(480).f32(0).f32(1);
        p.end();
        p.begin(zandle_vk::OP_vkCmdSetScissor);
        p.handle(r.commandBuffer).u32(0).u32(1).u32(i % 64).u32(0).u32(640).u32(480);
        p.end();
        p.begin(zandle_vk::OP_vkCmdBindVertexBuffers);
        p.handle(r.commandBuffer).u32(0).u32(2).handle(r.buffer).handle(r.buffer);
        p.u64(0).u64(256 * static_cast<uint64_t>(i % 64));
        p.end();
        p.begin(zandle_vk::OP_vkCmdBindDescriptorSets);
        p.handle(r.commandBuffer).u32(VK_PIPELINE_BIND_POINT_GRAPHICS).handle(r.layout);
        p.u32(0).u32(1);
        p.handle(r.set).u32(1).u32(256 * (i % 16));
        p.end();
        p.begin(zandle_vk::OP_vkCmdPushConstants);
        p.handle(r.commandBuffer).handle(r.layout).u32(VK_SHADER_STAGE_VERTEX_BIT);
        p.u32(0).u32(16);
        for (int k = 0; k < 4; ++k) p.f32(shift + static_cast<float>(k));
        p.end();
        p.begin(zandle_vk::OP_vkCmdDraw);
        p.handle(r.commandBuffer).u32(3).u32(1).u32(3 * (i % 64)).u32(0);
        p.end();
    }
    return std::move(p.bytes());
}

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The stub device with a command buffer in recording, sequence numbers on as asked (the
// override stays until the benchmark removes it); null, with the benchmark skipped, without it.
std::unique_ptr<Recording> startRecording(benchmark::State& state, bool sequenced) {
    if (!nimbrel::test::useVkStub().loaded()) {
        state.SkipWithError("the stub Vulkan library did not load");
        return nullptr;
    }
    tavoro::featurecontrol::installEnabledOverride([sequenced](tavoro::featurecontrol::Feature f) {
        return f == tavoro::featurecontrol::VulkanQueueSubmitWithCommands && sequenced;
    });
    auto recording = std::make_unique<Recording>();
    if (!recording->emulation || !recording->make()) {
        tavoro::featurecontrol::installEnabledOverride({});
        state.SkipWithError("no command buffer in recording on the stub device");
        return nullptr;
    }
    return recording;
}

void BM_RecordingStream(benchmark::State& state) {
    const bool sequenced = state.range(0) != 0;
    std::unique_ptr<Recording> recording = startRecording(state, sequenced);
    if (!recording) return;
    std::vector<uint8_t> source = recordingStream(*recording, sequenced);
    std::vector<uint8_t> target(source.size());

    tavoro::base::MetricsLoggerImpl metrics;
    std::unique_ptr<cindra::HealthMonitor<>> monitor;
    if (state.range(1)) monitor = std::make_unique<cindra::HealthMonitor<>>(metrics, 1000);
    cindra::GfxApiLogger gfxLogger(nullptr);
    cindra::ApiStreamLogger apiLogger(gfxLogger);
    VkDecoderContext context;
    context.processName = "bench";
    context.metricsLogger = &metrics;
    context.healthMonitor = monitor.get();
    if (state.range(2)) context.gfxApiLogger = &apiLogger;

    std::unique_ptr<VulkanDecoder> decoder = makeVulkanDecoder(zandle_vk::findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    io.keepReplies = false;
    io.keepEvents = false;
    std::atomic<uint32_t> counter{0};

    double subjectNs = 0, copyNs = 0;
    int64_t runs = 0;
    bool alternate = false;
    const uint64_t callsBefore = Recording::recordedCalls();
    for (auto _ : state) {
        double subject = 0, copy = 0;
        bool ok = true;
        auto runSubject = [&] {
            counter.store(0);
            const Clock::time_point start = Clock::now();
            std::memcpy(target.data(), source.data(), source.size());
            ok = decoder->decode(target.data(), target.size(), &io,
                                 sequenced ? &counter : nullptr, context) == target.size();
            subject = nsSince(start);
        };
        auto runCopy = [&] {
            const Clock::time_point start = Clock::now();
            std::memcpy(target.data(), source.data(), source.size());
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
            copy = nsSince(start);
        };
        if (alternate) {
            runCopy();
            runSubject();
        } else {
            runSubject();
            runCopy();
        }
        alternate = !alternate;
        if (!ok || (sequenced && counter.load() != kPackets)) {
            state.SkipWithError("the decoder did not take the whole stream");
            break;
        }
        subjectNs += subject;
        copyNs += copy;
        ++runs;
        state.SetIterationTime((subject + copy) / 1e9);
    }
    // Every packet reached its stub entry: nothing was refused along the way.
    const uint64_t recorded = Recording::recordedCalls() - callsBefore;
    if (runs > 0 && recorded != static_cast<uint64_t>(runs) * kPackets) {
        state.SkipWithError("a recorded command did not reach the stub");
    }
    decoder.reset();
    recording.reset();
    tavoro::featurecontrol::installEnabledOverride({});
    if (runs == 0) return;
    const double packets = static_cast<double>(runs) * kPackets;
    state.counters["decode_ns_per_packet"] = subjectNs / packets;
    state.counters["memcpy_ns_per_packet"] = copyNs / packets;
    state.counters["decode_over_memcpy"] = subjectNs / copyNs;
    state.counters["stream_bytes"] = static_cast<double>(source.size());
}

BENCHMARK(BM_RecordingStream)
    ->ArgNames({"seq", "monitor", "logger"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What the render thread's attachments add a packet, bare and attached decoders side by side in
// one run over the same stream (each copies it into its buffer first): the subject has the
// health monitor, with the decode pass's watchdog around each call as the render thread arms
// it, the metrics logger and the API stream logger; the baseline none of them. Both take
// sequence numbers when `seq` is set. attached_ns_per_packet is the difference.
void BM_AttachedCost(benchmark::State& state) {
    const bool sequenced = state.range(0) != 0;
    std::unique_ptr<Recording> recording = startRecording(state, sequenced);
    if (!recording) return;
    const std::vector<uint8_t> source = recordingStream(*recording, sequenced);
    std::vector<uint8_t> target(source.size());

    tavoro::base::MetricsLoggerImpl metrics;
    cindra::HealthMonitor<> monitor(metrics, 1000);
    cindra::GfxApiLogger gfxLogger(nullptr);
    cindra::ApiStreamLogger apiLogger(gfxLogger);
    VkDecoderContext attached;
    attached.processName = "bench";
    attached.metricsLogger = &metrics;
    attached.healthMonitor = &monitor;
    attached.gfxApiLogger = &apiLogger;
    VkDecoderContext bare;
    bare.processName = "bench";

    std::unique_ptr<VulkanDecoder> subjectDecoder = makeVulkanDecoder(zandle_vk::findVkCommand);
    std::unique_ptr<VulkanDecoder> bareDecoder = makeVulkanDecoder(zandle_vk::findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    io.keepReplies = false;
    io.keepEvents = false;
    std::atomic<uint32_t> counter{0};

    double subjectNs = 0, bareNs = 0;
    int64_t runs = 0;
    bool ok = true;
    auto decodeWith = [&](VulkanDecoder& decoder, const VkDecoderContext& context) {
        counter.store(0);
        const Clock::time_point start = Clock::now();
        std::memcpy(target.data(), source.data(), source.size());
        std::optional<cindra::HealthWatchdog> pass;
        if (context.healthMonitor) {
            pass.emplace(context.healthMonitor,
                         cindra::HangEventMetadata(__FILE__, "main",
                                                   "RenderThread decode operation", __LINE__,
                                                   cindra::kHangTypeRenderThread),
                         cindra::OnHangCallback(), cindra::kDefaultHealthWatchdogTimeoutMs);
        }
        ok = decoder.decode(target.data(), target.size(), &io, sequenced ? &counter : nullptr,
                            context) == target.size() &&
             ok;
        pass.reset();
        const double ns = nsSince(start);
        if (sequenced && counter.load() != kPackets) ok = false;
        return ns;
    };
    for (auto _ : state) {
        double subject, baseline;
        if (runs % 2 == 0) {
            subject = decodeWith(*subjectDecoder, attached);
            baseline = decodeWith(*bareDecoder, bare);
        } else {
            baseline = decodeWith(*bareDecoder, bare);
            subject = decodeWith(*subjectDecoder, attached);
        }
        if (!ok) {
            state.SkipWithError("a decoder did not take the whole stream");
            break;
        }
        subjectNs += subject;
        bareNs += baseline;
        ++runs;
        state.SetIterationTime((subject + baseline) / 1e9);
    }
    subjectDecoder.reset();
    bareDecoder.reset();
    recording.reset();
    tavoro::featurecontrol::installEnabledOverride({});
    if (runs == 0) return;
    const double packets = static_cast<double>(runs) * kPackets;
    state.counters["attached_ns_per_packet"] = (subjectNs - bareNs) / packets;
    state.counters["subject_ns_per_packet"] = subjectNs / packets;
    state.counters["bare_ns_per_packet"] = bareNs / packets;
    state.counters["subject_over_bare"] = subjectNs / bareNs;
}

BENCHMARK(BM_AttachedCost)->ArgNames({"seq"})->Arg(0)->Arg(1)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace
