// Command submission and fences of the virtio-gpu object, over a recording frame-buffer table and
// a recording address-space device whose instances write into the memory they are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AddressSpaceService.h"
#include "stream-servers/VirtioGpuTimelines.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {
namespace {

using tavoro::emulation::AddressSpaceCreateInfo;
using tavoro::emulation::AddressSpaceDevicePingInfo;

constexpr uint64_t kInstanceBytes =
    tavoro::emulation::asg::AddressSpaceGraphicsContext::kRingStorageSize + 1048576;

// What the recording tables saw. One test runs at a time; the tables' entries are plain
// functions, so they reach it through a global.
struct Recorder {
    std::mutex mutex;
    // Frame buffer.
    std::vector<std::pair<std::string, VirtioGpuFenceCallback>> waits;
    std::vector<uint64_t> waitArgs;
    std::vector<VirtioGpuPostCallback> composes;
    std::vector<std::vector<uint8_t>> composeRequests;
    uint32_t composeResult = 0;
    bool dropCallbacks = false;
    // Address-space device.
    uint32_t nextHandle = 1;
    struct Instance {
        uint32_t handle;
        AddressSpaceCreateInfo info;
        std::string name;
    };
    std::vector<Instance> instances;
    std::vector<uint32_t> released;
    std::vector<std::pair<uint32_t, AddressSpaceDevicePingInfo>> pings;
    // Called while an instance is being made, before it touches its memory.
    std::function<void()> duringCreate;
    // Monitor.
    std::vector<VirtioGpuFenceRecord> fences;

    std::vector<uint64_t> fenceIds() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint64_t> ids;
        for (const auto& f : fences) ids.push_back(f.fence_id);
        return ids;
    }
    // Runs and forgets the recorded wait callbacks.
    void finishWaits() {
        std::vector<std::pair<std::string, VirtioGpuFenceCallback>> pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.swap(waits);
        }
        for (auto& [name, callback] : pending) callback();
        std::vector<VirtioGpuPostCallback> composed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            composed.swap(composes);
        }
        std::promise<void> gpu;
        gpu.set_value();
        const std::shared_future<void> done = gpu.get_future().share();
        for (auto& callback : composed) callback(done);
    }
};
Recorder* gRecorder = nullptr;

void recordWait(const char* name, std::initializer_list<uint64_t> args,
                VirtioGpuFenceCallback callback) {
    std::lock_guard<std::mutex> lock(gRecorder->mutex);
    gRecorder->waitArgs.insert(gRecorder->waitArgs.end(), args);
    if (!gRecorder->dropCallbacks) gRecorder->waits.emplace_back(name, std::move(callback));
}

VirtioGpuOpTable makeOps() {
    VirtioGpuOpTable ops = {};
    ops.asyncWaitForGpuFenceWithCallback = [](uint64_t sync, VirtioGpuFenceCallback callback) {
        recordWait("gl", {sync}, std::move(callback));
    };
    ops.asyncWaitForVkFenceWithCallback = [](uint64_t device, uint64_t fence,
                                             VirtioGpuFenceCallback callback) {
        recordWait("vk", {device, fence}, std::move(callback));
    };
    ops.asyncWaitForVkQsriWithCallback = [](uint64_t image, VirtioGpuFenceCallback callback) {
        recordWait("qsri", {image}, std::move(callback));
    };
    // As the frame buffer: the callback is kept only when the composition is scheduled.
    ops.composeWithCallback = [](uint32_t size, const void* request,
                                 VirtioGpuPostCallback callback) -> uint32_t {
        std::lock_guard<std::mutex> lock(gRecorder->mutex);
        const auto* bytes = static_cast<const uint8_t*>(request);
        gRecorder->composeRequests.emplace_back(bytes, bytes + size);
        if (gRecorder->composeResult == 0) gRecorder->composes.push_back(std::move(callback));
        return gRecorder->composeResult;
    };
    return ops;
}
const VirtioGpuOpTable kOps = makeOps();

address_space_device_control_ops makeAddressSpaceOps() {
    address_space_device_control_ops ops = {};
    ops.addressSpaceNewHandle = []() -> uint32_t {
        std::lock_guard<std::mutex> lock(gRecorder->mutex);
        return gRecorder->nextHandle++;
    };
    ops.addressSpaceReleaseHandle = [](uint32_t handle) {
        std::lock_guard<std::mutex> lock(gRecorder->mutex);
        // An instance uses its memory until it is released.
        for (const auto& instance : gRecorder->instances) {
            if (instance.handle == handle) {
                memset(instance.info.externalAddr, 0xA5, kInstanceBytes);
            }
        }
        gRecorder->released.push_back(handle);
    };
    ops.addressSpaceNewContextFromInfo = [](const AddressSpaceCreateInfo* info) {
        if (gRecorder->duringCreate) gRecorder->duringCreate();
        std::lock_guard<std::mutex> lock(gRecorder->mutex);
        // The rings and the transfer buffer fill the memory the instance is given.
        memset(info->externalAddr, 0, kInstanceBytes);
        gRecorder->instances.push_back(
            {info->handle, *info, std::string(info->contextName, info->contextNameSize)});
    };
    ops.addressSpacePingWithHostInfo = [](uint32_t handle, AddressSpaceDevicePingInfo* info) {
        std::lock_guard<std::mutex> lock(gRecorder->mutex);
        gRecorder->pings.emplace_back(handle, *info);
    };
    return ops;
}
const address_space_device_control_ops kAddressSpaceOps = makeAddressSpaceOps();

VirtioGpuHostPipe* fakePipe() {
    static char sPipe;
    return reinterpret_cast<VirtioGpuHostPipe*>(&sPipe);
}

VirtioGpuPipeOps makePipeOps() {
    VirtioGpuPipeOps ops = {};
    ops.guestOpenWithFlags = [](void*, uint32_t) { return fakePipe(); };
    ops.guestClose = [](VirtioGpuHostPipe*, int32_t) {};
    return ops;
}
const VirtioGpuPipeOps kPipeOps = makePipeOps();

class VirtioGpuCommandsTest : public testing::Test {
protected:
    void SetUp() override {
        gRecorder = &recorder;
        renderer.setPipeOps(&kPipeOps);
        ASSERT_EQ(renderer.init(&recorder, STREAM_RENDERER_FLAGS_ASYNC_FENCES, &onFence, &kOps,
                                &readPixels, &kAddressSpaceOps),
                  0);
        ASSERT_EQ(renderer.createContext(kCtx, 3, "app", 7), 0);
    }
    void TearDown() override {
        recorder.finishWaits();
        renderer.destroyContext(kCtx);
        renderer.stopServing();
    }

    static void onFence(void* cookie, const VirtioGpuFenceRecord* fence) {
        auto* r = static_cast<Recorder*>(cookie);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->fences.push_back(*fence);
    }
    static void readPixels(void*, uint32_t, uint32_t) {}

    int submit(std::vector<uint32_t> dwords, uint32_t ctx = kCtx) {
        return renderer.submitCmd(ctx, dwords.data(), int32_t(dwords.size()));
    }
    // A 64-bit field at byte 4 or 12 of a record.
    static void put64(std::vector<uint32_t>& dwords, size_t byteOffset, uint64_t value) {
        memcpy(reinterpret_cast<uint8_t*>(dwords.data()) + byteOffset, &value, 8);
    }
    void fence(uint64_t id, const VirtioGpuRing& ring) {
        VirtioGpuFenceRecord record = {};
        record.fence_id = id;
        record.flags = STREAM_RENDERER_FLAG_FENCE;
        if (const auto* r = std::get_if<VirtioGpuRingContextSpecific>(&ring)) {
            record.flags |= STREAM_RENDERER_FLAG_FENCE_RING_IDX;
            record.ctx_id = r->mCtxId;
            record.ring_idx = r->mRingIdx;
        }
        ASSERT_EQ(renderer.createFence(record), 0);
    }
    void createBlob(uint32_t resId, uint64_t size) {
        VirtioGpuBlobCreateArgs args = {};
        args.blob_mem = 1;
        args.blob_flags = STREAM_BLOB_FLAG_USE_MAPPABLE;
        args.size = size;
        ASSERT_EQ(renderer.createBlob(kCtx, resId, args), 0);
    }

    static constexpr uint32_t kCtx = 4;
    const VirtioGpuRing kGlobal = VirtioGpuRingGlobal{};
    const VirtioGpuRing kCtxRing0 = VirtioGpuRingContextSpecific{kCtx, 0};
    const VirtioGpuRing kCtxRing1 = VirtioGpuRingContextSpecific{kCtx, 1};
    Recorder recorder;
    PipeVirglRenderer renderer;
};

struct LengthCase {
    std::vector<uint32_t> dwords;
    int expected;
};

// Every command with the dwords its record needs, and one fewer; unknown codes.
TEST_F(VirtioGpuCommandsTest, SubmitChecksRecordLengths) {
    const std::vector<LengthCase> cases = {
        {{0x1001}, -1},
        {{0x1002}, -1},
        {{0x1003}, 0},
        {{0x1003, 9, 9}, 0},
        {{0x9000, 1}, -1},
        {{0x9000, 1, 0}, 0},
        {{0xA000, 1, 0, 2}, -1},
        {{0xA000, 1, 0, 2, 0}, 0},
        {{0xA001, 1, 0, 2}, -1},
        {{0xA001, 1, 0, 2, 0}, 0},
        {{0xA002, 1}, -1},
        {{0xA002, 1, 0}, 0},
        {{0xA003, 1, 0, 0}, 0},
        {{0xA004, 0, 0, 0, 0, 0}, -1},
        {{0, 0, 0}, -1},
    };
    for (const LengthCase& c : cases) {
        std::vector<uint32_t> dwords = c.dwords;
        EXPECT_EQ(renderer.submitCmd(kCtx, dwords.data(), int32_t(dwords.size())), c.expected)
            << "code 0x" << std::hex << c.dwords[0] << std::dec << ", " << c.dwords.size()
            << " dwords";
    }
    // Four waits and one composition were started, nothing else.
    EXPECT_EQ(recorder.waits.size(), 4u);
    EXPECT_EQ(recorder.composeRequests.size(), 1u);

    uint32_t code = 0x9000;
    EXPECT_EQ(renderer.submitCmd(kCtx, nullptr, 3), -1);
    EXPECT_EQ(renderer.submitCmd(kCtx, &code, 0), -1);
    EXPECT_EQ(renderer.submitCmd(kCtx, &code, -5), -1);
    EXPECT_EQ(recorder.waits.size(), 4u);
}

TEST_F(VirtioGpuCommandsTest, WaitsHoldBackLaterFencesOnTheirRing) {
    std::vector<uint32_t> glWait = {0x9000, 0, 0};
    put64(glWait, 4, 0x1122334455667788ull);
    ASSERT_EQ(submit(glWait), 0);
    std::vector<uint32_t> vkWait = {0xA000, 0, 0, 0, 0};
    put64(vkWait, 4, 0xD0D0D0D0D0ull);
    put64(vkWait, 12, 0xF0F0F0F0F0ull);
    ASSERT_EQ(submit(vkWait), 0);
    EXPECT_EQ(recorder.waitArgs,
              (std::vector<uint64_t>{0x1122334455667788ull, 0xD0D0D0D0D0ull, 0xF0F0F0F0F0ull}));

    fence(1, kGlobal);
    fence(2, kCtxRing0);  // not held back by the global ring's waits
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2}));

    // The image wait holds the context's ring 0, not the global ring or ring 1.
    ASSERT_EQ(submit({0xA002, 5, 0}), 0);
    fence(3, kCtxRing0);
    fence(4, kCtxRing1);
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2, 4}));

    ASSERT_EQ(recorder.waits.size(), 3u);
    recorder.waits[1].second();  // the Vulkan fence; the GL wait before it still holds fence 1
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2, 4}));
    recorder.waits[0].second();
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2, 4, 1}));
    recorder.waits[2].second();
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2, 4, 1, 3}));
    recorder.waits.clear();

    // The records the monitor got: flags 1 on the global ring, 3 with the ring named.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.fences[2].flags, 1u);
    EXPECT_EQ(recorder.fences[2].ctx_id, 0u);
    EXPECT_EQ(recorder.fences[1].flags, 3u);
    EXPECT_EQ(recorder.fences[1].ctx_id, kCtx);
    EXPECT_EQ(recorder.fences[1].ring_idx, 1u);
}

// A fence record selects its context ring by flag 2 only.
TEST_F(VirtioGpuCommandsTest, FenceRecordFlagsChooseTheRing) {
    ASSERT_EQ(submit({0x9000, 1, 0}), 0);  // holds the global ring
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
        VirtioGpuFenceRecord record = {};
        record.flags = flags;
        record.fence_id = 10 + flags;
        record.ctx_id = kCtx;
        record.ring_idx = 1;
        ASSERT_EQ(renderer.createFence(record), 0);
    }
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{12, 13}));
    recorder.finishWaits();
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{12, 13, 10, 11}));
}

TEST_F(VirtioGpuCommandsTest, CompositionCopiesItsRequestAndHoldsContextRing0) {
    ASSERT_EQ(submit({0xA003, 2, 0xAB, 0xCD}), 0);
    fence(1, kCtxRing0);
    fence(2, kGlobal);
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2}));
    ASSERT_EQ(recorder.composeRequests.size(), 1u);
    const std::vector<uint32_t> expected = {2, 0xAB, 0xCD};
    ASSERT_EQ(recorder.composeRequests[0].size(), 12u);
    EXPECT_EQ(memcmp(recorder.composeRequests[0].data(), expected.data(), 12), 0);

    std::promise<void> gpu;
    gpu.set_value();
    recorder.composes[0](gpu.get_future().share());
    recorder.composes.clear();
    fence(3, kCtxRing0);  // behind nothing now that the composition's callback ran
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{2, 1, 3}));
}

// Work the frame buffer refuses or drops still completes its task, so the ring moves on.
TEST_F(VirtioGpuCommandsTest, RefusedOrDroppedWorkStillReleasesLaterFences) {
    recorder.composeResult = 3;  // a refused record: no callback
    EXPECT_EQ(submit({0xA003, 99}), -1);
    recorder.composeResult = 1;  // nothing shows the display: no callback either
    EXPECT_EQ(submit({0xA003, 1, 0}), 0);
    fence(1, kCtxRing0);
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{1}));

    recorder.dropCallbacks = true;
    EXPECT_EQ(submit({0x9000, 1, 0}), 0);
    EXPECT_EQ(submit({0xA002, 1, 0}), 0);
    fence(2, kGlobal);
    fence(3, kCtxRing0);
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(VirtioGpuCommandsTest, InstancesOnBlobs) {
    createBlob(12, 2 * kInstanceBytes);
    createBlob(13, kInstanceBytes);
    ASSERT_EQ(submit({0x1001, 12}), 0);
    ASSERT_EQ(submit({0x1001, 13}), 0);
    ASSERT_EQ(recorder.instances.size(), 2u);
    const auto& first = recorder.instances[0];
    EXPECT_EQ(first.name, "app-12");
    EXPECT_EQ(first.info.type, 10u);
    EXPECT_EQ(first.info.physAddr, 0u);
    EXPECT_FALSE(first.info.fromSnapshot);
    EXPECT_TRUE(first.info.createRenderThread);
    EXPECT_EQ(first.info.externalAddrSize, 2 * kInstanceBytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.info.externalAddr) % 4096, 0u);
    EXPECT_EQ(first.info.virtioGpuContextId, kCtx);
    EXPECT_EQ(first.info.virtioGpuCapsetId, 7u);
    EXPECT_EQ(recorder.instances[1].name, "app-13");

    // Each blob's ping reaches its own instance, with the ping code 3 and nothing else.
    ASSERT_EQ(submit({0x1002, 13}), 0);
    ASSERT_EQ(submit({0x1002, 12}), 0);
    ASSERT_EQ(recorder.pings.size(), 2u);
    EXPECT_EQ(recorder.pings[0].first, recorder.instances[1].handle);
    EXPECT_EQ(recorder.pings[1].first, first.handle);
    EXPECT_EQ(recorder.pings[0].second.metadata, 3u);
    EXPECT_EQ(recorder.pings[0].second.phys_addr, 0u);
    EXPECT_EQ(recorder.pings[0].second.size, 0u);

    // Destroying the context ends both.
    renderer.destroyContext(kCtx);
    std::sort(recorder.released.begin(), recorder.released.end());
    EXPECT_EQ(recorder.released,
              (std::vector<uint32_t>{first.handle, recorder.instances[1].handle}));
    ASSERT_EQ(renderer.createContext(kCtx, 3, "app", 7), 0);
}

// Creates and pings that cannot be carried out are refused: nothing is made, nothing pinged.
TEST_F(VirtioGpuCommandsTest, RefusedCreatesAndPings) {
    createBlob(20, kInstanceBytes - 1);  // too small for the rings and the transfer buffer
    VirtioGpuResourceCreateArgs pipe = {};
    pipe.handle = 21;  // target 0: a pipe resource, no blob memory
    ASSERT_EQ(renderer.createResource(pipe, nullptr, 0), 0);
    createBlob(22, kInstanceBytes);

    EXPECT_EQ(submit({0x1001, 20}), -1);
    EXPECT_EQ(submit({0x1001, 21}), -1);
    EXPECT_EQ(submit({0x1001, 99}), -1);      // no such resource
    EXPECT_EQ(submit({0x1001, 22}, 77), -1);  // no such context
    EXPECT_EQ(submit({0x1002, 22}), -1);      // no instance on it yet
    EXPECT_EQ(submit({0x1002, 22}, 77), -1);
    EXPECT_TRUE(recorder.instances.empty());
    EXPECT_TRUE(recorder.pings.empty());

    ASSERT_EQ(submit({0x1001, 22}), 0);
    EXPECT_EQ(submit({0x1001, 22}), -1);  // a second instance on the same blob
    ASSERT_EQ(recorder.instances.size(), 1u);
    EXPECT_TRUE(recorder.released.empty());
}

// Removing a blob ends its instances in every context, also in one that never attached it,
// before the blob's memory goes (the released instance writes to it).
TEST_F(VirtioGpuCommandsTest, UnrefEndsInstancesInEveryContext) {
    ASSERT_EQ(renderer.createContext(kCtx + 1, 5, "other", 0), 0);
    createBlob(30, kInstanceBytes);
    renderer.attachResource(kCtx, 30);
    ASSERT_EQ(submit({0x1001, 30}), 0);
    ASSERT_EQ(submit({0x1001, 30}, kCtx + 1), 0);
    ASSERT_EQ(recorder.instances.size(), 2u);
    EXPECT_EQ(recorder.instances[1].name, "other-30");

    renderer.unrefResource(30);
    std::sort(recorder.released.begin(), recorder.released.end());
    EXPECT_EQ(recorder.released, (std::vector<uint32_t>{recorder.instances[0].handle,
                                                        recorder.instances[1].handle}));
    EXPECT_EQ(submit({0x1002, 30}), -1);
    EXPECT_EQ(submit({0x1002, 30}, kCtx + 1), -1);
    renderer.destroyContext(kCtx + 1);
    EXPECT_EQ(recorder.released.size(), 2u);
}

// A blob removed while an instance on it is being made: the instance's share keeps the memory
// it was given valid, and the instance ends because nothing would release it later.
TEST_F(VirtioGpuCommandsTest, InstanceHoldsItsBlobWhileBeingMade) {
    createBlob(50, kInstanceBytes);
    recorder.duringCreate = [this] { renderer.unrefResource(50); };
    EXPECT_EQ(submit({0x1001, 50}), -1);
    recorder.duringCreate = nullptr;
    ASSERT_EQ(recorder.instances.size(), 1u);
    EXPECT_EQ(recorder.released, (std::vector<uint32_t>{recorder.instances[0].handle}));
}

// Guest command buffers of any shape are refused or handled without touching memory past their
// dwords, and the fences after them still arrive.
TEST_F(VirtioGpuCommandsTest, HostileBuffers) {
    createBlob(40, kInstanceBytes);
    const std::vector<std::vector<uint32_t>> buffers = {
        {0x9000, 0xFFFFFFFF},
        {0xA000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x1001, 0xFFFFFFFF},
        {0x1001, 40, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x1002, 0},
        {0xA003, 1, 0xFFFFFFFF},  // a composition claiming more layers than it holds
        {0xA003},
        {0xFFFFFFFF, 0, 0, 0, 0, 0},
        {0x00009000},
    };
    for (const auto& buffer : buffers) {
        // Exactly the dwords given: anything read past them is an overrun.
        std::unique_ptr<uint32_t[]> exact(new uint32_t[buffer.size()]);
        memcpy(exact.get(), buffer.data(), buffer.size() * 4);
        renderer.submitCmd(kCtx, exact.get(), int32_t(buffer.size()));
    }
    recorder.finishWaits();
    fence(1, kGlobal);
    fence(2, kCtxRing0);
    EXPECT_EQ(recorder.fenceIds(), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace cindra
