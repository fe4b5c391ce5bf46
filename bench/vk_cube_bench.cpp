// The textured cube (render pass, pipeline, vertex and index buffers, uniform transform,
// sampled texture, depth; each frame submitted behind a semaphore, waited for with a fence and
// copied out) through a guest's encoder and the decoder in this process, against the same
// scene source on lavapipe directly.
//
// BM_CubeFrame: one frame at a time, side by side. Both scenes are brought up once before the
// timed frames and torn down after them; a frame is its recording, submission, wait and copy
// out (the guest's through its own map and invalidate). The guest's command buffers travel
// packet by packet (Arg 0) or recorded into their own streams and flushed (Arg 1, where the
// host offers deferred commands), and submitted asynchronously, as the host offers that
// wherever it offers Vulkan; the second Arg picks dynamic rendering. The decoder runs with
// the render thread's attachments (health monitor, metrics logger, API stream logger) and, with
// the third Arg 1 as in production, the guest rendering monitor's timestamp commands at the end
// of every primary command buffer; Arg 0 shows what they cost (on lavapipe each timestamp
// written is a rasterizer pass of its own). Every frame's pixels are compared with the direct
// frame's.
//
// BM_CubeFrameThroughRenderThread: the same frames with the guest's bytes on the road every
// guest's take, a render channel and its render thread, in this process (same Args; a fourth
// adds the guest's waits for replies to the direct frame, as a floor).
//
// BM_CubeFrameThroughExports: the same frames through the backend library's exports and its
// render thread, as a monitor's guest sends them (encoded as the host's extension string lets a
// guest driver encode them), the monitor on as the library always runs, beside the direct
// frame, the monitor-floor row's stamped frame, and that frame with the guest's waits.
//
// BM_CubeMonitorFloor: what the monitor's commands alone cost on lavapipe, directly.
//
// BM_CubeDirect / BM_CubeThroughDecoder: whole scenes of Arg frames, bring-up and tear-down
// included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "bench/SideBySide.h"
#include "bench/StartedBackendLibrary.h"
#include "bench/VkRenderThreadRoad.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/VkCubeScene.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkPipeGuest.h"
#include "tests/support/VkStateHarness.h"
#include "tools/demo/GuestScene.h"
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
constexpr nimbrel::bench::SideBySideCounters kFrameWaits{"decoder_us", "direct_waits_us",
                                                         "decoder_over_direct_waits", 1e3};
constexpr nimbrel::bench::SideBySideCounters kMonitorFloor{"stamped_us", "plain_us",
                                                           "stamped_over_plain", 1e3};

// One frame of each scene per iteration, side by side, each subject frame compared with its
// baseline frame.
// With `roundTrips`, the guest's count of waits for a reply, its mean per frame is reported too.
// With `afterBaseline`, it runs after each baseline frame, inside its time, and is given how
// many waits for a reply the subject's last frame made (`roundTrips` must be given); those
// waits are not counted in round_trips_per_frame.
void framesSideBySide(benchmark::State& state, nimbrel::testing::VkCubeScene& subject,
                      nimbrel::testing::VkCubeScene& baseline,
                      const nimbrel::bench::SideBySideCounters& counters, const char* differs,
                      const uint64_t* roundTrips = nullptr,
                      const std::function<bool(uint64_t)>& afterBaseline = {}) {
    uint64_t subjectTrips = 0, lastTrips = 0;
    nimbrel::bench::SideBySide sides;
    std::vector<uint8_t> seen, expected;
    uint32_t frame = 0;
    bool afterOk = true;
    for (auto _ : state) {
        const bool ok = sides.frame(
            [&] {
                const uint64_t before = roundTrips ? *roundTrips : 0;
                const bool drawn = subject.drawFrame(frame, false, &seen);
                lastTrips = roundTrips ? *roundTrips - before : 0;
                subjectTrips += lastTrips;
                return drawn;
            },
            [&] {
                baseline.drawFrame(frame, false, &expected);
                if (afterBaseline) afterOk = afterBaseline(lastTrips) && afterOk;
            });
        ++frame;
        if (!ok || !afterOk || seen != expected) {
            state.SkipWithError(!ok      ? subject.failure().c_str()
                                : !afterOk ? "a round trip of the floor failed"
                                           : differs);
            break;
        }
    }
    sides.report(state, counters);
    if (roundTrips && sides.frames()) {
        state.counters["round_trips_per_frame"] = double(subjectTrips) / double(sides.frames());
    }
}

// The round trips of the floors that add a guest's waits for replies: the guest's
// vkGetFenceStatus of a fence of its device never submitted, whose driver call costs next to
// nothing, so that each is what a wait's hop costs on the guest's road.
class IdleFenceTrips {
public:
    explicit IdleFenceTrips(VkDevice device) : mDevice(device) {
        const VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        if (mVk.vkCreateFence(mDevice, &info, nullptr, &mFence) != VK_SUCCESS) {
            mFence = VK_NULL_HANDLE;
        }
    }
    ~IdleFenceTrips() {
        if (mFence) mVk.vkDestroyFence(mDevice, mFence, nullptr);
    }
    IdleFenceTrips(const IdleFenceTrips&) = delete;
    IdleFenceTrips& operator=(const IdleFenceTrips&) = delete;

    bool made() const { return mFence != VK_NULL_HANDLE; }
    bool operator()(uint64_t count) const {
        bool ok = true;
        for (uint64_t i = 0; i < count; ++i) {
            ok = mVk.vkGetFenceStatus(mDevice, mFence) == VK_NOT_READY && ok;
        }
        return ok;
    }

private:
    const zandle_vk::VulkanDispatch& mVk = nimbrel::testing::vkGuestDispatch();
    const VkDevice mDevice;
    VkFence mFence = VK_NULL_HANDLE;
};

// The guest rendering monitor's objects on a direct scene's device (a timestamp query and an
// 8-byte buffer in host-visible, coherent memory), and whether a timestamp was written yet.
struct MonitorStamp {
    VkQueryPool pool = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    bool written = false;
};

// The direct scene's options with the monitor's commands at the end of every command buffer,
// into `stamp`, recorded by the decoder's own function.
nimbrel::testing::VkCubeOptions stampedOptions(bool dynamic, MonitorStamp* stamp) {
    nimbrel::testing::VkCubeOptions o = options(0, dynamic);
    o.beforeEnd = [stamp](VkCommandBuffer cb) {
        zandle_vk::decoder_state::recordMonitorCommands(vkDispatch(false), cb,
                                                        {stamp->pool, stamp->buffer,
                                                         stamp->written});
        stamp->written = true;
    };
    return o;
}

// Makes the stamp's objects on the scene's device, and destroys them (the device idle) before
// the scene goes.
class MonitorStampObjects {
public:
    MonitorStampObjects(const nimbrel::testing::VkCubeScene& scene, MonitorStamp& stamp)
        : mDevice(scene.deviceHandle()), mStamp(stamp) {
        const zandle_vk::VulkanDispatch& vk = *vkDispatch(false);
        if (!mDevice) return;
        VkQueryPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        poolInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
        poolInfo.queryCount = 1;
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = sizeof(uint64_t);
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vk.vkCreateQueryPool(mDevice, &poolInfo, nullptr, &stamp.pool) != VK_SUCCESS ||
            vk.vkCreateBuffer(mDevice, &bufferInfo, nullptr, &stamp.buffer) != VK_SUCCESS) {
            return;
        }
        VkMemoryRequirements req{};
        vk.vkGetBufferMemoryRequirements(mDevice, stamp.buffer, &req);
        VkMemoryAllocateInfo allocation{};
        allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocation.allocationSize = req.size;
        allocation.memoryTypeIndex =
            scene.memoryTypeOf(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        made = allocation.memoryTypeIndex != UINT32_MAX &&
               vk.vkAllocateMemory(mDevice, &allocation, nullptr, &stamp.memory) == VK_SUCCESS &&
               vk.vkBindBufferMemory(mDevice, stamp.buffer, stamp.memory, 0) == VK_SUCCESS;
    }
    ~MonitorStampObjects() {
        if (!mDevice) return;
        const zandle_vk::VulkanDispatch& vk = *vkDispatch(false);
        vk.vkDeviceWaitIdle(mDevice);
        vk.vkDestroyBuffer(mDevice, mStamp.buffer, nullptr);
        vk.vkFreeMemory(mDevice, mStamp.memory, nullptr);
        vk.vkDestroyQueryPool(mDevice, mStamp.pool, nullptr);
    }
    MonitorStampObjects(const MonitorStampObjects&) = delete;
    MonitorStampObjects& operator=(const MonitorStampObjects&) = delete;

    bool made = false;

private:
    const VkDevice mDevice;
    MonitorStamp& mStamp;
};

// The decoder's settings of one row, put back when it ends: deferred commands offered or not,
// and the guest rendering monitor on or off. Devices made while the monitor's pointer is null get
// no monitor resources and record no monitor commands.
class CubeRowSettings {
public:
    CubeRowSettings(bool deferred, bool monitored)
        : mEmulation(*nimbrel::test::VkStateHarness::liveEmulation()),
          mRecords(*VkDecoderGlobalState::get()->impl()),
          mOffered(mEmulation.useDeferredCommands),
          mMonitor(mRecords.guestRenderingMonitor) {
        mEmulation.useDeferredCommands = deferred;
        if (!monitored) mRecords.guestRenderingMonitor = nullptr;
    }
    ~CubeRowSettings() {
        mRecords.guestRenderingMonitor = mMonitor;
        mEmulation.useDeferredCommands = mOffered;
    }
    CubeRowSettings(const CubeRowSettings&) = delete;
    CubeRowSettings& operator=(const CubeRowSettings&) = delete;

private:
    VkEmulation& mEmulation;
    VkDecoderGlobalState::Impl& mRecords;
    const bool mOffered;
    zandle_vk::GuestRenderingMonitor* const mMonitor;
};

// Brings up the guest's scene over an encoder on `transport` and the direct scene on lavapipe,
// runs their frames side by side and tears both down.
// With `waitsFloor` (and `roundTrips`), the direct frame is followed by as many of the guest's
// round trips (IdleFenceTrips) as the guest's frame waited for replies.
void cubeFramesOver(benchmark::State& state, nimbrel::testing::VkGuestTransport& transport,
                    nimbrel::testing::VkGuestProcess& process, bool deferred, bool dynamic,
                    const uint64_t* roundTrips = nullptr, bool waitsFloor = false) {
    nimbrel::testing::VkGuestEncoderOptions encoding;
    encoding.sequenced = true;
    encoding.deferredRecording =
        deferred && VkDecoderGlobalState::get()->getHostFeatureSupport().useDeferredCommands;
    // The host offers asynchronous submission wherever it offers Vulkan.
    encoding.asyncQueueSubmit = true;
    nimbrel::testing::VkGuestEncoder encoder(transport, process, encoding);
    nimbrel::testing::VkGuestEncoder::Current current(encoder);

    nimbrel::testing::VkCubeScene direct(*vkDispatch(false), options(0, dynamic));
    nimbrel::testing::VkCubeScene guest(nimbrel::testing::vkGuestDispatch(), options(0, dynamic));
    if (deferred && !encoding.deferredRecording) {
        state.SkipWithError("the host does not offer deferred commands");
    } else if (!direct.failure().empty() || !guest.failure().empty()) {
        state.SkipWithError((direct.failure() + " / " + guest.failure()).c_str());
    } else if (!waitsFloor) {
        framesSideBySide(state, guest, direct, kFrame, "a frame differs from the direct one",
                         roundTrips);
    } else if (IdleFenceTrips trips(guest.deviceHandle()); !trips.made()) {
        state.SkipWithError("the guest's fence was not made");
    } else {
        framesSideBySide(state, guest, direct, kFrameWaits, "a frame differs from the direct one",
                         roundTrips, std::ref(trips));
    }
}

void BM_CubeFrame(benchmark::State& state) {
    const bool deferred = state.range(0) != 0;
    if (!emulationUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    CubeRowSettings settings(deferred, state.range(2) != 0);
    tavoro::base::MetricsLoggerImpl metrics;
    cindra::HealthMonitor<> monitor(metrics, 1000);
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkInProcessTransport transport(&counter);
    transport.io.keepEvents = false;
    transport.context.metricsLogger = &metrics;
    transport.context.healthMonitor = &monitor;
    cubeFramesOver(state, transport, process, deferred, state.range(1) != 0);
}
BENCHMARK(BM_CubeFrame)
    ->ArgNames({"deferred", "dynamic", "monitor"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// The same frames on the road every guest's bytes take: a render channel, its render thread and
// the production decoder there (see VkRenderThreadRoad.h), the guest's packets buffered and
// written as its stream flushes them. With the fourth Arg 1, beside the direct frame followed by
// as many of the guest's round trips on the same road as the guest's frame waited for replies.
void BM_CubeFrameThroughRenderThread(benchmark::State& state) {
    const bool deferred = state.range(0) != 0;
    if (!emulationUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    CubeRowSettings settings(deferred, state.range(2) != 0);
    nimbrel::bench::VkChannelGuest channel;
    nimbrel::testing::VkGuestProcess process;
    if (!channel.ok) {
        state.SkipWithError("the render channel took no bytes");
        return;
    }
    {
        nimbrel::bench::BufferedVkTransport<nimbrel::bench::VkChannelGuest> transport(channel);
        cubeFramesOver(state, transport, process, deferred, state.range(1) != 0,
                       &transport.roundTrips, state.range(3) != 0);
    }
    if (!channel.drain(process.lastSequence.load())) {
        state.SkipWithError("the render thread did not finish the tear-down");
    }
}
BENCHMARK(BM_CubeFrameThroughRenderThread)
    ->ArgNames({"deferred", "dynamic", "monitor", "waits_floor"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {0}})
    ->Args({0, 0, 0, 1})
    ->Args({1, 0, 0, 1})
    ->Args({0, 1, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// A guest's host-visible memory read as a guest on a virtio-gpu host reads it: a blob over the
// memory's host memory id, made and mapped by the monitor at the first read and kept mapped; no
// bytes travel with the read. The blobs go with this.
class BlobReads {
public:
    BlobReads(nimbrel::demo::BackendLibrary& lib, uint32_t context, uint32_t firstResource)
        : mLib(lib), mContext(context), mNextResource(firstResource) {}
    ~BlobReads() {
        for (const auto& [memory, blob] : mBlobs) {
            mLib.stream_renderer_resource_unmap(blob.resource);
            mLib.stream_renderer_resource_unref(blob.resource);
        }
    }
    BlobReads(const BlobReads&) = delete;
    BlobReads& operator=(const BlobReads&) = delete;

    bool read(VkDevice device, VkDeviceMemory memory, VkDeviceSize size, void* out) {
        auto it = mBlobs.find(memory);
        if (it == mBlobs.end()) {
            Blob blob;
            uint64_t length = 0, id = 0;
            if (nimbrel::testing::vkGuestDispatch().vkGetMemoryHostAddressInfoBRONTEL(
                    device, memory, &blob.offset, &length, &id) != VK_SUCCESS ||
                id == 0 || blob.offset + size > length) {
                return false;
            }
            constexpr uint32_t kHost3d = 2;  // blob memory the host allocated
            const VirtioGpuBlobCreateArgs args{kHost3d, STREAM_BLOB_FLAG_USE_MAPPABLE, id, length};
            blob.resource = mNextResource++;
            void* hva = nullptr;
            uint64_t mapped = 0;
            if (mLib.stream_renderer_create_blob(mContext, blob.resource, &args, nullptr, 0,
                                                 nullptr) != 0) {
                return false;
            }
            if (mLib.stream_renderer_resource_map(blob.resource, &hva, &mapped) != 0 || !hva ||
                mapped != length) {
                mLib.stream_renderer_resource_unref(blob.resource);
                return false;
            }
            blob.bytes = static_cast<const uint8_t*>(hva);
            it = mBlobs.emplace(memory, blob).first;
        }
        std::memcpy(out, it->second.bytes + it->second.offset, size);
        return true;
    }

private:
    struct Blob {
        uint32_t resource = 0;
        uint64_t offset = 0;
        const uint8_t* bytes = nullptr;
    };
    nimbrel::demo::BackendLibrary& mLib;
    const uint32_t mContext;
    uint32_t mNextResource;
    std::map<VkDeviceMemory, Blob> mBlobs;
};

// The host's GL extension string as a guest reads it over its connection ("" when it cannot).
std::string hostExtensions(nimbrel::demo::GlesGuestConnection& connection) {
    constexpr uint32_t kExtensions = 0x1F03;  // GL_EXTENSIONS
    constexpr int32_t kBufferBytes = 8192;
    connection.rc.rcGetGLString(kExtensions, kBufferBytes, kBufferBytes);
    std::vector<std::vector<uint8_t>> outputs;
    const std::vector<int32_t> results = connection.exchange(&outputs);
    if (results.empty() || results.back() <= 0 || outputs.empty()) return {};
    const std::vector<uint8_t>& text = outputs.back();
    const size_t length = std::min<size_t>(size_t(results.back()) - 1, text.size());
    return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

// Whether the space-separated extension string names `name`.
bool offers(const std::string& extensions, const std::string& name) {
    return (" " + extensions + " ").find(" " + name + " ") != std::string::npos;
}

constexpr nimbrel::bench::SideBySideCounters kExportsDirect{"exports_us", "direct_us",
                                                            "exports_over_direct", 1e3};
constexpr nimbrel::bench::SideBySideCounters kExportsFloor{"exports_us", "stamped_us",
                                                           "exports_over_stamped", 1e3};
constexpr nimbrel::bench::SideBySideCounters kExportsRoadFloor{"exports_us", "stamped_waits_us",
                                                               "exports_over_stamped_waits", 1e3};

// The frames through the backend library's exports, as a monitor's guest sends them: the guest's
// process pipe and a rendering connection (a PIPE resource of a virtio-gpu context) whose bytes
// the library's host pipe hands to a render channel, decoded on its render thread; the frame
// read through a blob. The library runs as it always does, with the guest rendering monitor on:
// beside the direct frame (floor 0), beside the direct frame with the monitor's commands
// (floor 1, the monitor-floor row's stamped side), and beside that stamped frame followed by as
// many round trips through the same connection as the guest's frame waited for replies (floor 2:
// the guest's vkGetFenceStatus of a fence never submitted, whose driver call costs next to
// nothing, so that each round trip is what a wait's hop costs on this road). Every frame's
// pixels are compared with the direct frame's.
void BM_CubeFrameThroughExports(benchmark::State& state) {
    const bool dynamic = state.range(0) != 0;
    const int64_t floorStep = state.range(1);
    const bool floor = floorStep != 0;
    std::string error;
    nimbrel::demo::BackendLibrary* lib = nimbrel::bench::startedBackendLibrary(&error);
    if (!lib) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The library orders a guest's packets, puts optional strings behind markers, skips the
    // handles Vulkan ignores and carries the 16-bit float shader features: the guest's encoder
    // writes the same way.
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
               f == fc::VulkanIgnoredHandles || f == fc::VulkanShaderFloat16Int8;
    });
    // Every row a guest process of its own: new contexts and resources, since the library ends
    // a process's connections and its records after the row, in its own time.
    static uint32_t sRow = 0;
    ++sRow;
    const uint32_t kVkContext = 2 * sRow, kProcessContext = 2 * sRow + 1;
    const uint32_t kProcessPipe = 1000 * sRow, kVkPipe = kProcessPipe + 1,
                   kFirstBlob = kProcessPipe + 2;
    if (lib->stream_renderer_context_create(kVkContext, 2, "vk", 0) != 0 ||
        lib->stream_renderer_context_create(kProcessContext, 7, "process", 0) != 0) {
        state.SkipWithError("stream_renderer_context_create failed");
        return;
    }
    {
        nimbrel::demo::PipeGuestStream processPipe(*lib, kProcessContext, kProcessPipe);
        const uint64_t puid = nimbrel::testing::openGuestProcessPipe(processPipe);
        nimbrel::demo::PipeGuestStream stream(*lib, kVkContext, kVkPipe);
        nimbrel::demo::GlesGuestConnection connection(stream, "pipe:opengles");
        connection.rc.rcSetPuid(puid);
        connection.exchange();
        nimbrel::bench::BufferedVkTransport<nimbrel::demo::PipeGuestStream> transport(stream);
        nimbrel::testing::VkGuestProcess process;
        // The guest encodes as a guest driver does on this host: its command buffers recorded
        // into their own streams and its submissions asynchronous where the host's extension
        // string offers them.
        const std::string offered = hostExtensions(connection);
        nimbrel::testing::VkGuestEncoderOptions encoding;
        encoding.sequenced = true;
        encoding.deferredRecording = offers(offered, "TAVORO_EMU_deferred_vulkan_commands");
        encoding.asyncQueueSubmit = offers(offered, "TAVORO_EMU_vulkan_async_queue_submit");
        nimbrel::testing::VkGuestEncoder encoder(transport, process, encoding);
        nimbrel::testing::VkGuestEncoder::Current current(encoder);
        {
            BlobReads blobs(*lib, kVkContext, kFirstBlob);
            nimbrel::testing::VkCubeOptions guestOptions = options(0, dynamic);
            guestOptions.readMemory = [&blobs](VkDevice device, VkDeviceMemory memory,
                                               VkDeviceSize size, void* out) {
                return blobs.read(device, memory, size, out);
            };
            MonitorStamp stamp;
            nimbrel::testing::VkCubeScene direct(
                *vkDispatch(false), floor ? stampedOptions(dynamic, &stamp) : options(0, dynamic));
            std::unique_ptr<MonitorStampObjects> objects;
            if (floor) objects = std::make_unique<MonitorStampObjects>(direct, stamp);
            nimbrel::testing::VkCubeScene guest(nimbrel::testing::vkGuestDispatch(), guestOptions);
            if (puid == 0 || !connection.error.empty()) {
                state.SkipWithError(("no guest connection: " + connection.error).c_str());
            } else if (offered.empty()) {
                // Not a guest's encoding by guess.
                state.SkipWithError("the host's extension string could not be read");
            } else if (!direct.failure().empty() || !guest.failure().empty()) {
                state.SkipWithError((direct.failure() + " / " + guest.failure()).c_str());
            } else if (objects && !objects->made) {
                state.SkipWithError("the timestamp's objects were not made");
            } else if (floorStep < 2) {
                framesSideBySide(state, guest, direct, floor ? kExportsFloor : kExportsDirect,
                                 "a frame differs from the direct one", &transport.roundTrips);
            } else if (IdleFenceTrips trips(guest.deviceHandle()); !trips.made()) {
                state.SkipWithError("the guest's fence was not made");
            } else {
                framesSideBySide(state, guest, direct, kExportsRoadFloor,
                                 "a frame differs from the direct one", &transport.roundTrips,
                                 std::ref(trips));
            }
        }
        // A command with a reply: what the scenes' tear-down sent is decoded before the process's
        // pipe closes.
        uint32_t extensions = 0;
        nimbrel::testing::vkGuestDispatch().vkEnumerateInstanceExtensionProperties(
            nullptr, &extensions, nullptr);
    }
    lib->stream_renderer_resource_unref(kVkPipe);
    lib->stream_renderer_resource_unref(kProcessPipe);
    lib->stream_renderer_context_destroy(kVkContext);
    lib->stream_renderer_context_destroy(kProcessContext);
}
BENCHMARK(BM_CubeFrameThroughExports)
    ->ArgNames({"dynamic", "floor"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// The floor a guest's waits set: the direct frame followed by `waits` round trips to another
// thread and back, beside the direct frame alone. With road 0 each is a bare mutex and
// condition-variable handoff (the blocking limit; the other thread is started before the clocks);
// with road 1 a guest's command whose driver call costs next to nothing (vkGetFenceStatus of a
// fence never submitted) through a render channel to its render thread and back
// (VkRenderThreadRoad.h), which is what each of a guest's waits costs on that road. `waits` is
// what the rows above report as round_trips_per_frame.
class PingPong {
public:
    PingPong()
        : mThread([this] {
              std::unique_lock<std::mutex> hold(mLock);
              for (;;) {
                  mChanged.wait(hold, [this] { return mTurn != 0; });
                  if (mTurn < 0) return;
                  mTurn = 0;
                  mChanged.notify_all();
              }
          }) {}
    ~PingPong() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mTurn = -1;
        }
        mChanged.notify_all();
        mThread.join();
    }
    void roundTrip() {
        std::unique_lock<std::mutex> hold(mLock);
        mTurn = 1;
        mChanged.notify_all();
        mChanged.wait(hold, [this] { return mTurn == 0; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mTurn = 0;  // 1: the other thread's turn; -1: it ends
    std::thread mThread;
};

constexpr nimbrel::bench::SideBySideCounters kWaitFloor{"waits_us", "direct_us",
                                                        "waits_over_direct", 1e3};

void BM_CubeWaitFloor(benchmark::State& state) {
    const int64_t waits = state.range(0);
    const bool road = state.range(1) != 0;
    if (road && !emulationUp()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    nimbrel::testing::VkCubeScene plain(*vkDispatch(false), options(0));
    nimbrel::testing::VkCubeScene waited(*vkDispatch(false), options(0));
    if (!plain.failure().empty() || !waited.failure().empty()) {
        state.SkipWithError((plain.failure() + " / " + waited.failure()).c_str());
        return;
    }
    std::optional<PingPong> other;
    std::optional<nimbrel::bench::VkChannelGuest> channel;
    std::optional<nimbrel::bench::BufferedVkTransport<nimbrel::bench::VkChannelGuest>> transport;
    nimbrel::testing::VkGuestProcess process;
    std::optional<nimbrel::testing::VkGuestEncoder> encoder;
    std::optional<nimbrel::testing::VkGuestEncoder::Current> current;
    const zandle_vk::VulkanDispatch& guest = nimbrel::testing::vkGuestDispatch();
    nimbrel::testing::VkSceneDevice device;
    VkFence fence = VK_NULL_HANDLE;
    if (road) {
        channel.emplace();
        transport.emplace(*channel);
        encoder.emplace(*transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
        current.emplace(*encoder);
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        if (!nimbrel::testing::bringUpVkSceneDevice(guest, &device, "waits", VK_API_VERSION_1_1)
                 .empty() ||
            guest.vkCreateFence(device.device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) {
            state.SkipWithError("the guest's fence was not made");
        }
    } else {
        other.emplace();
    }
    const auto roundTrip = [&] {
        if (!road) {
            other->roundTrip();
            return true;
        }
        return guest.vkGetFenceStatus(device.device, fence) == VK_NOT_READY;
    };
    nimbrel::bench::SideBySide sides;
    std::vector<uint8_t> seen, expected;
    uint32_t frame = 0;
    for (auto _ : state) {
        const bool ok = sides.frame(
            [&] {
                bool done = waited.drawFrame(frame, false, &seen);
                for (int64_t i = 0; i < waits; ++i) done = roundTrip() && done;
                return done;
            },
            [&] { plain.drawFrame(frame, false, &expected); });
        ++frame;
        if (!ok) {
            state.SkipWithError("a frame or a round trip failed");
            break;
        }
    }
    sides.report(state, kWaitFloor);
    if (road) {
        if (fence) guest.vkDestroyFence(device.device, fence, nullptr);
        nimbrel::testing::tearDownVkSceneDevice(guest, &device);
        transport->flush();
        channel->drain(process.lastSequence.load());
    }
}
BENCHMARK(BM_CubeWaitFloor)
    ->ArgNames({"waits", "road"})
    ->ArgsProduct({{2, 4, 6}, {0, 1}})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// The floor the guest rendering monitor sets on this driver: the direct frame with the
// monitor's commands at the end of its command buffer (the previous timestamp copied into an
// 8-byte buffer, the query reset, a timestamp written at the bottom of the pipe, the barrier to
// the host, recorded by the decoder's own function) beside the same frame without them. The
// decoder records exactly these commands at the end of every primary command buffer.
void BM_CubeMonitorFloor(benchmark::State& state) {
    const bool dynamic = state.range(0) != 0;
    MonitorStamp stamp;
    nimbrel::testing::VkCubeScene plain(*vkDispatch(false), options(0, dynamic));
    nimbrel::testing::VkCubeScene stamped(*vkDispatch(false), stampedOptions(dynamic, &stamp));
    MonitorStampObjects objects(stamped, stamp);
    if (!plain.failure().empty() || !stamped.failure().empty() || !objects.made) {
        state.SkipWithError((plain.failure() + " / " + stamped.failure() +
                             (objects.made ? "" : " / the timestamp's objects were not made"))
                                .c_str());
    } else {
        framesSideBySide(state, stamped, plain, kMonitorFloor,
                         "a frame differs from the plain one");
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
