// The Vulkan snapshot on lavapipe, through a guest's encoder and the decoder in this process.
//
// BM_RecordingWithSnapshots: a command buffer's recording (viewport, scissor, draw, 1000 times)
// decoded by a decoder made with snapshots on and by one made with them off, side by side in
// each iteration: the commands that only record file nothing and take no lock, so the two cost
// the same. Reports each side's ns per command and on/off.
//
// BM_SaveAndLoad/N: N buffers on one device, saved, then loaded by replay into the live state
// (every object destroyed and made again under its value). Reports ms per save and per load.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "utils/GfxApiLogger.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::VkInProcessTransport;

// Wall time on the steady clock, in fractional nanoseconds, which callers sum and divide later.
double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// What the override installed by setUp answers for VulkanSnapshots. It lets each Guest choose its
// own answer while the override itself is installed just once.
std::atomic<bool> gSnapshots{true};

// The work sits in a static's initialiser, so it runs on the first call and later calls return the
// same result. The features are overridden before the emulation is asked for, so that whatever it
// reads on the way up already gets these answers.
bool setUp() {
    static const bool sLive = [] {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            if (f == fc::VulkanSnapshots) return gSnapshots.load();
            // A feature not named here answers false, whatever its default.
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
        return nimbrel::test::VkStateHarness::liveEmulation();
    }();
    return sLive;
}

// One guest connection: its decoder reads the snapshot feature when it is made.
struct Guest {
    // The flag must hold the wanted value before the transport and encoder are made, and it goes
    // back to true afterwards, so only what is made in between can see false.
    explicit Guest(bool snapshots) {
        gSnapshots = snapshots;
        transport = std::make_unique<VkInProcessTransport>(&counter);
        encoder = std::make_unique<VkGuestEncoder>(*transport, process, VkGuestEncoderOptions{true});
        gSnapshots = true;
    }
    // Declared first because the transport keeps its address: members are destroyed in reverse
    // order, so the encoder goes before the transport and process it was given, and the counter
    // outlives them.
    std::atomic<uint32_t> counter{0};
    VkGuestProcess process;
    std::unique_ptr<VkInProcessTransport> transport;
    std::unique_ptr<VkGuestEncoder> encoder;
};

// A command pool and a primary command buffer on the device.
struct Recording {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    bool make(const zandle_vk::VulkanDispatch& vk, VkDevice device) {
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // record() begins the same buffer in every iteration without an explicit reset. Vulkan
        // allows that implicit reset only for pools created with this flag.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        if (vk.vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        return vk.vkAllocateCommandBuffers(device, &info, &commandBuffer) == VK_SUCCESS;
    }
};

constexpr int kRecorded = 1000;

// Records the commands once; the time of the whole recording.
double record(const zandle_vk::VulkanDispatch& vk, VkCommandBuffer cb) {
    const Clock::time_point start = Clock::now();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vk.vkBeginCommandBuffer(cb, &begin);
    for (int i = 0; i < kRecorded; ++i) {
        // The width cycles through 64 to 70 (i = 6 gives 70, i = 7 gives 64 again), so consecutive
        // viewports differ.
        const VkViewport viewport{0, 0, static_cast<float>(64 + i % 7), 64, 0, 1};
        const VkRect2D scissor{{0, 0}, {64, 64}};
        vk.vkCmdSetViewport(cb, 0, 1, &viewport);
        vk.vkCmdSetScissor(cb, 0, 1, &scissor);
        vk.vkCmdDraw(cb, 3, 1, static_cast<uint32_t>(i), 0);
    }
    vk.vkEndCommandBuffer(cb);
    return nsSince(start);
}

// Both guests stay connected throughout, each with its own device, pool and command buffer, so a
// frame differs only in which connection records.
void BM_RecordingWithSnapshots(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    Guest on(true), off(false);
    nimbrel::testing::VkSceneDevice dOn, dOff;
    Recording rOn, rOff;
    {
        // The dispatch table is shared by both guests; the Current in scope decides whose encoder
        // takes the calls. The block ends it before the other guest's begins.
        VkGuestEncoder::Current c(*on.encoder);
        // The bring-up returns an error text, so an empty string means success.
        if (!nimbrel::testing::bringUpVkSceneDevice(vk, &dOn, "on", VK_API_VERSION_1_0).empty() ||
            !rOn.make(vk, dOn.device)) {
            state.SkipWithError("no device through the decoder");
            return;
        }
    }
    {
        VkGuestEncoder::Current c(*off.encoder);
        if (!nimbrel::testing::bringUpVkSceneDevice(vk, &dOff, "off", VK_API_VERSION_1_0).empty() ||
            !rOff.make(vk, dOff.device)) {
            state.SkipWithError("no device through the decoder");
            return;
        }
    }
    double onNs = 0, offNs = 0;
    int64_t runs = 0;
    bool alternate = false;
    for (auto _ : state) {
        double a = 0, b = 0;
        auto runOn = [&] {
            VkGuestEncoder::Current c(*on.encoder);
            a = record(vk, rOn.commandBuffer);
        };
        auto runOff = [&] {
            VkGuestEncoder::Current c(*off.encoder);
            b = record(vk, rOff.commandBuffer);
        };
        // The side that goes first swaps on every iteration, so warm caches or clock drift do not
        // favour one of them.
        if (alternate) {
            runOff();
            runOn();
        } else {
            runOn();
            runOff();
        }
        alternate = !alternate;
        onNs += a;
        offNs += b;
        ++runs;
        // Manual time is in seconds: 300000 ns on and 320000 ns off are reported as 0.00062 s.
        state.SetIterationTime((a + b) / 1e9);
    }
    // The vkCmd calls return nothing, so a connection that failed during recording is noticed
    // here.
    if (!on.encoder->ok() || !off.encoder->ok()) state.SkipWithError("a connection broke");
    // Each device is torn down through the encoder that made it. Destroying the pool frees its
    // command buffer too, and has to come before the device goes.
    for (auto* g : {&on, &off}) {
        VkGuestEncoder::Current c(*g->encoder);
        auto& d = g == &on ? dOn : dOff;
        auto& r = g == &on ? rOn : rOff;
        vk.vkDestroyCommandPool(d.device, r.pool, nullptr);
        nimbrel::testing::tearDownVkSceneDevice(vk, &d);
    }
    // Without a finished iteration the divisions below would be by zero.
    if (runs == 0) return;
    // Three commands per round plus begin and end: 3 * 1000 + 2 = 3002 per recording.
    const double commands = static_cast<double>(runs) * (3 * kRecorded + 2);
    state.counters["on_ns_per_command"] = onNs / commands;
    state.counters["off_ns_per_command"] = offNs / commands;
    state.counters["on_over_off"] = onNs / offNs;
}

// Save and load are timed apart within an iteration. The guest, its device and its buffers are
// made once, outside the clocks, and serve every iteration.
void BM_SaveAndLoad(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    Guest guest(true);
    // Held for the whole function, since creating the buffers, destroying them and the teardown
    // all go through this guest; declared after it, so it ends first.
    VkGuestEncoder::Current c(*guest.encoder);
    nimbrel::testing::VkSceneDevice d;
    if (!nimbrel::testing::bringUpVkSceneDevice(vk, &d, "snapshot", VK_API_VERSION_1_0).empty()) {
        state.SkipWithError("no device through the decoder");
        return;
    }
    const int64_t objects = state.range(0);
    std::vector<VkBuffer> buffers(static_cast<size_t>(objects));
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 256;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    for (VkBuffer& b : buffers) {
        if (vk.vkCreateBuffer(d.device, &info, nullptr, &b) != VK_SUCCESS) {
            state.SkipWithError("vkCreateBuffer failed");
            return;
        }
    }
    VkDecoderGlobalState* s = VkDecoderGlobalState::get();
    cindra::GfxApiLogger apiLogger(nullptr);
    cindra::ApiStreamLogger logger(apiLogger);
    double saveNs = 0, loadNs = 0;
    int64_t runs = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // A new stream each time, so a load reads just what this iteration saved.
        tavoro::base::MemStream stream;
        Clock::time_point start = Clock::now();
        s->save(&stream);
        const double saved = nsSince(start);
        // Taken between the two clocks, before the load reads from the stream.
        bytes = static_cast<size_t>(stream.bufferedBytes());
        start = Clock::now();
        const bool loaded = s->load(&stream, logger, nullptr);
        const double load = nsSince(start);
        // A refused load ends the run before its times are added, so the averages cover completed
        // pairs only.
        if (!loaded) {
            state.SkipWithError("the load was refused");
            break;
        }
        saveNs += saved;
        loadNs += load;
        ++runs;
        state.SetIterationTime((saved + load) / 1e9);
    }
    // The handles from before the loop still name the buffers, because a load makes each object
    // again under its old value.
    for (VkBuffer b : buffers) vk.vkDestroyBuffer(d.device, b, nullptr);
    nimbrel::testing::tearDownVkSceneDevice(vk, &d);
    if (runs == 0) return;
    // Nanoseconds over all runs to milliseconds per run: 60e6 ns over 3 runs gives 20. The byte
    // count below is that of the last save, not an average.
    state.counters["save_ms"] = saveNs / runs / 1e6;
    state.counters["load_ms"] = loadNs / runs / 1e6;
    state.counters["saved_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// Manual time makes the library use the values given to SetIterationTime instead of its own clock.
BENCHMARK(BM_RecordingWithSnapshots)->UseManualTime()->Unit(benchmark::kMicrosecond);
// Two sizes a factor of ten apart show how the cost grows with the object count; the fixed three
// iterations keep the library from choosing a number itself.
BENCHMARK(BM_SaveAndLoad)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
