// The textured cube (render pass, pipeline, vertex and index buffers, uniform transform,
// sampled texture, depth; each frame submitted behind a semaphore, waited for with a fence and
// copied out) through a guest's encoder and the decoder in this process, against the same
// scene source on lavapipe directly.
//
// BM_CubeFrame: one frame at a time, side by side. Both scenes are brought up once before the
// timed frames and torn down after them; a frame is its recording, submission, wait and copy
// out (the guest's through its own map and invalidate). The guest's command buffers travel
// packet by packet (Arg 0) or recorded into their own streams and flushed (Arg 1, where the
// host offers deferred commands); the second Arg picks dynamic rendering. The decoder runs with
// the render thread's attachments (health monitor, metrics logger, API stream logger) and, with
// the third Arg 1 as in production, the guest rendering monitor's timestamp commands at the end
// of every primary command buffer; Arg 0 shows what they cost (on lavapipe each timestamp
// written is a rasterizer pass of its own). Every frame's pixels are compared with the direct
// frame's.
//
// BM_CubeMonitorFloor: what the monitor's commands alone cost on lavapipe, directly.
//
// BM_CubeDirect / BM_CubeThroughDecoder: whole scenes of Arg frames, bring-up and tear-down
// included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "bench/SideBySide.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/VkCubeScene.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "bench/shaders/CubeScene_frag.spv.h"
#include "bench/shaders/CubeScene_vert.spv.h"

namespace {

nimbrel::testing::VkCubeOptions options(int64_t frames, bool dynamic = false) {
    nimbrel::testing::VkCubeOptions o;
    o.frames = static_cast<uint32_t>(frames);
    o.dynamic = dynamic;
    o.vertexCode = CubeScene_vert;
    o.vertexBytes = sizeof(CubeScene_vert);
    o.fragmentCode = CubeScene_frag;
    o.fragmentBytes = sizeof(CubeScene_frag);
    return o;
}

// The decoder's features as the tests' guests find them; false without a live emulation.
bool emulationUp() {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    return nimbrel::test::VkStateHarness::liveEmulation() != nullptr;
}

constexpr nimbrel::bench::SideBySideCounters kFrame{"decoder_us", "direct_us", "decoder_over_direct",
                                                    1e3};
constexpr nimbrel::bench::SideBySideCounters kMonitorFloor{"stamped_us", "plain_us",
                                                           "stamped_over_plain", 1e3};

// One frame of each scene per iteration, side by side, each subject frame compared with its
// baseline frame.
void framesSideBySide(benchmark::State& state, nimbrel::testing::VkCubeScene& subject,
                      nimbrel::testing::VkCubeScene& baseline,
                      const nimbrel::bench::SideBySideCounters& counters, const char* differs) {
    nimbrel::bench::SideBySide sides;
    std::vector<uint8_t> seen, expected;
    uint32_t frame = 0;
    for (auto _ : state) {
        const bool ok = sides.frame([&] { return subject.drawFrame(frame, false, &seen); },
                                    [&] { baseline.drawFrame(frame, false, &expected); });
        ++frame;
        if (!ok || seen != expected) {
            state.SkipWithError(!ok ? subject.failure().c_str() : differs);
            break;
        }
    }
    sides.report(state, counters);
}

void BM_CubeFrame(benchmark::State& state) {
    const bool deferred = state.range(0) != 0;
    const bool dynamic = state.range(1) != 0;
    const bool monitored = state.range(2) != 0;
    if (!emulationUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    VkEmulation* emulation = nimbrel::test::VkStateHarness::liveEmulation();
    const bool offered = emulation->useDeferredCommands;
    emulation->useDeferredCommands = deferred;
    // Devices made while the pointer is null get no monitor resources and record no monitor
    // commands; it is put back once they are gone.
    VkDecoderGlobalState::Impl& records = *VkDecoderGlobalState::get()->impl();
    zandle_vk::GuestRenderingMonitor* const renderingMonitor = records.guestRenderingMonitor;
    if (!monitored) records.guestRenderingMonitor = nullptr;
    {
        tavoro::base::MetricsLoggerImpl metrics;
        cindra::HealthMonitor<> monitor(metrics, 1000);
        std::atomic<uint32_t> counter{0};
        nimbrel::testing::VkGuestProcess process;
        nimbrel::testing::VkInProcessTransport transport(&counter);
        transport.io.keepEvents = false;
        transport.context.metricsLogger = &metrics;
        transport.context.healthMonitor = &monitor;
        nimbrel::testing::VkGuestEncoderOptions encoding;
        encoding.sequenced = true;
        encoding.deferredRecording =
            deferred && VkDecoderGlobalState::get()->getHostFeatureSupport().useDeferredCommands;
        nimbrel::testing::VkGuestEncoder encoder(transport, process, encoding);
        nimbrel::testing::VkGuestEncoder::Current current(encoder);

        nimbrel::testing::VkCubeScene direct(*vkDispatch(false), options(0, dynamic));
        nimbrel::testing::VkCubeScene guest(nimbrel::testing::vkGuestDispatch(),
                                            options(0, dynamic));
        if (deferred && !encoding.deferredRecording) {
            state.SkipWithError("the host does not offer deferred commands");
        } else if (!direct.failure().empty() || !guest.failure().empty()) {
            state.SkipWithError((direct.failure() + " / " + guest.failure()).c_str());
        } else {
            framesSideBySide(state, guest, direct, kFrame, "a frame differs from the direct one");
        }
    }
    records.guestRenderingMonitor = renderingMonitor;
    emulation->useDeferredCommands = offered;
}
BENCHMARK(BM_CubeFrame)
    ->ArgNames({"deferred", "dynamic", "monitor"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// The floor the guest rendering monitor sets on this driver: the direct frame with the
// monitor's commands at the end of its command buffer (the previous timestamp copied into an
// 8-byte buffer, the query reset, a timestamp written at the bottom of the pipe, the barrier to
// the host, recorded by the decoder's own function) beside the same frame without them. The
// decoder records exactly these commands at the end of every primary command buffer.
void BM_CubeMonitorFloor(benchmark::State& state) {
    const bool dynamic = state.range(0) != 0;
    zandle_vk::VulkanDispatch* table = vkDispatch(false);
    const zandle_vk::VulkanDispatch& vk = *table;
    struct Stamp {
        VkQueryPool pool = VK_NULL_HANDLE;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        bool written = false;
    } stamp;
    nimbrel::testing::VkCubeOptions stampedOptions = options(0, dynamic);
    stampedOptions.beforeEnd = [table, &stamp](VkCommandBuffer cb) {
        zandle_vk::decoder_state::recordMonitorCommands(table, cb,
                                                        {stamp.pool, stamp.buffer, stamp.written});
        stamp.written = true;
    };
    nimbrel::testing::VkCubeScene plain(vk, options(0, dynamic));
    nimbrel::testing::VkCubeScene stamped(vk, stampedOptions);
    const VkDevice device = stamped.deviceHandle();
    bool made = false;
    if (device) {
        VkQueryPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        poolInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
        poolInfo.queryCount = 1;
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = sizeof(uint64_t);
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vk.vkCreateQueryPool(device, &poolInfo, nullptr, &stamp.pool) == VK_SUCCESS &&
            vk.vkCreateBuffer(device, &bufferInfo, nullptr, &stamp.buffer) == VK_SUCCESS) {
            VkMemoryRequirements req{};
            vk.vkGetBufferMemoryRequirements(device, stamp.buffer, &req);
            VkMemoryAllocateInfo allocation{};
            allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            allocation.allocationSize = req.size;
            allocation.memoryTypeIndex =
                stamped.memoryTypeOf(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
            made = allocation.memoryTypeIndex != UINT32_MAX &&
                   vk.vkAllocateMemory(device, &allocation, nullptr, &stamp.memory) == VK_SUCCESS &&
                   vk.vkBindBufferMemory(device, stamp.buffer, stamp.memory, 0) == VK_SUCCESS;
        }
    }
    if (!plain.failure().empty() || !stamped.failure().empty() || !made) {
        state.SkipWithError((plain.failure() + " / " + stamped.failure() +
                             (made ? "" : " / the timestamp's objects were not made"))
                                .c_str());
    } else {
        framesSideBySide(state, stamped, plain, kMonitorFloor,
                         "a frame differs from the plain one");
    }
    if (device) {
        vk.vkDeviceWaitIdle(device);
        vk.vkDestroyBuffer(device, stamp.buffer, nullptr);
        vk.vkFreeMemory(device, stamp.memory, nullptr);
        vk.vkDestroyQueryPool(device, stamp.pool, nullptr);
    }
}
BENCHMARK(BM_CubeMonitorFloor)
    ->ArgName("dynamic")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

void BM_CubeDirect(benchmark::State& state) {
    for (auto _ : state) {
        const auto seen = nimbrel::testing::runVkCubeScene(*vkDispatch(false), options(state.range(0)));
        if (!seen.failure.empty()) {
            state.SkipWithError(seen.failure.c_str());
            break;
        }
    }
}

void BM_CubeThroughDecoder(benchmark::State& state) {
    if (!emulationUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkInProcessTransport transport(&counter);
    nimbrel::testing::VkGuestEncoder encoder(transport, process,
                                             nimbrel::testing::VkGuestEncoderOptions{true});
    nimbrel::testing::VkGuestEncoder::Current current(encoder);
    nimbrel::testing::VkCubeOptions o = options(state.range(0));
    // The frames stay on the host: reading them back is the direct run's map, not the decoder's.
    o.readMemory = [](VkDevice, VkDeviceMemory, VkDeviceSize, void*) { return true; };
    for (auto _ : state) {
        const auto seen = nimbrel::testing::runVkCubeScene(nimbrel::testing::vkGuestDispatch(), o);
        if (!seen.failure.empty()) {
            state.SkipWithError(seen.failure.c_str());
            break;
        }
    }
}

BENCHMARK(BM_CubeDirect)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CubeThroughDecoder)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
