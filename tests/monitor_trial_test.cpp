// The backend library driven the way a monitor's life drives it, through its exports only
// (loaded with dlopen, on headless Mesa): restarts with everything left alive, hostile transfer
// boxes, exports called when no renderer runs, one guest's context torn down while another
// draws, a guest that stops reading its replies. Every case starts the library in a process of
// its own.

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AsgGuestStream.h"
#include "tests/support/MonitorHarness.h"
#include "tools/demo/GuestScene.h"
#include "tools/demo/TriangleScene.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::demo::GlesGuestConnection;
using nimbrel::demo::GuestMemory;
using nimbrel::demo::kSceneSize;
using nimbrel::demo::PipeGuestStream;
using nimbrel::testing::AsgGuestStream;
using nimbrel::testing::MonitorHarness;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;
constexpr uint32_t kR8 = 64;
constexpr uint32_t kRgba = 67;
constexpr uint32_t kBufferBind = 0x400000;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 29 + seed + (i >> 9));
    return out;
}

int createResource(MonitorHarness& m, uint32_t handle, uint32_t format, uint32_t bind,
                   uint32_t width, uint32_t height, GuestMemory* memory) {
    VirtioGpuResourceCreateArgs args{};
    args.handle = handle;
    args.target = 2;
    args.format = format;
    args.bind = bind;
    args.width = width;
    args.height = height;
    args.depth = 1;
    args.array_size = 1;
    return m.lib.stream_renderer_resource_create(&args, memory ? memory->iovecs.data() : nullptr,
                                                 memory ? memory->count() : 0);
}

// An instance on blob `blob` of `context`; the blob's memory, or null.
uint8_t* makeInstance(MonitorHarness& m, uint32_t context, uint32_t blob) {
    const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 8 << 20};
    if (m.lib.stream_renderer_create_blob(context, blob, &args, nullptr, 0, nullptr) != 0) {
        return nullptr;
    }
    m.lib.stream_renderer_ctx_attach_resource(context, blob);
    void* hva = nullptr;
    uint64_t size = 0;
    if (m.lib.stream_renderer_resource_map(blob, &hva, &size) != 0) return nullptr;
    uint32_t create[2] = {0x1001, blob};
    if (m.lib.stream_renderer_submit_cmd(create, context, 2) != 0) return nullptr;
    return static_cast<uint8_t*>(hva);
}

Bytes readBack(MonitorHarness& m, uint32_t resource, GuestMemory& memory, uint32_t width,
               uint32_t height) {
    std::fill(memory.bytes.begin(), memory.bytes.end(), 0xEE);
    VirtioGpuBox box{0, 0, 0, width, height, 1};
    if (m.lib.stream_renderer_transfer_read_iov(resource, 0, 0, 0, 0, &box, 0, nullptr, 0) != 0) {
        return {};
    }
    return memory.bytes;
}

// Guest "physical memory" for the DMA callbacks.
Bytes gRam(4096);
constexpr uint64_t kRamBase = 0x40000000;
void* hostAddress(uint64_t physical) {
    return physical >= kRamBase && physical < kRamBase + gRam.size()
               ? gRam.data() + (physical - kRamBase)
               : nullptr;
}
void* hostRegion(uint64_t physical, uint64_t* size) {
    void* host = hostAddress(physical);
    if (host) *size = kRamBase + gRam.size() - physical;
    return host;
}

class MonitorTrialTest : public nimbrel::testing::MonitorTest {
protected:
    void start(uint32_t flags = kFlags) { startWith(flags); }
};

// A monitor that tears the library down with everything still alive (two contexts, one with an
// instance on a blob, colour buffers, a data buffer, the DMA callbacks set once) and starts it
// again gets a renderer that serves the same ids as new, draws the same frames and still reaches
// the DMA callbacks.
TEST_F(MonitorTrialTest, RestartsWithEverythingLeftAliveServeTheSameIdsAfresh) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");
    using AddressSetter = void (*)(void* (*)(uint64_t));
    using RegionSetter = void (*)(void* (*)(uint64_t, uint64_t*));
    bool callbacksSet = false;

    std::vector<std::unique_ptr<GuestMemory>> memories;  // the monitor's memory outlives rounds
    auto memory = [&](size_t size) -> GuestMemory& {
        memories.push_back(std::make_unique<GuestMemory>(size, std::vector<size_t>{3}));
        return *memories.back();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        if (!callbacksSet) {
            auto setAddress =
                m.symbol<void(void* (*)(uint64_t))>("_ZN6cindra28set_cindra_dma_get_host_addrEPFPvmE");
            auto setRegion = m.symbol<void(void* (*)(uint64_t, uint64_t*))>(
                "_ZN6cindra30set_cindra_dma_get_host_regionEPFPvmPmE");
            ASSERT_NE(setAddress, nullptr);
            ASSERT_NE(setRegion, nullptr);
            setAddress(&hostAddress);
            setRegion(&hostRegion);
            callbacksSet = true;
        }
        (void)sizeof(AddressSetter);
        (void)sizeof(RegionSetter);

        const size_t frameBytes = kSceneSize * kSceneSize * 4;
        GuestMemory& first = memory(frameBytes);
        GuestMemory& second = memory(frameBytes);
        GuestMemory& data = memory(256);
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "asg", 0), 0);
        ASSERT_EQ(m.lib.stream_renderer_context_create(2, 4, "pipe", 0), 0);
        ASSERT_EQ(createResource(m, 101, kRgba, 0x2, kSceneSize, kSceneSize, &first), 0);
        ASSERT_EQ(createResource(m, 103, kRgba, 0x2, kSceneSize, kSceneSize, &second), 0);
        ASSERT_EQ(createResource(m, 105, kR8, kBufferBind, 256, 1, &data), 0);
        m.lib.stream_renderer_ctx_attach_resource(1, 101);
        m.lib.stream_renderer_ctx_attach_resource(2, 103);

        // The data buffer starts empty in every round, then keeps what is written.
        EXPECT_EQ(readBack(m, 105, data, 256, 1), Bytes(256, 0));
        const Bytes bytes = pattern(256, static_cast<uint8_t>(round));
        std::copy(bytes.begin(), bytes.end(), data.bytes.begin());  // keeps the iovecs
        VirtioGpuBox whole{0, 0, 0, 256, 1, 1};
        ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(105, 0, 0, 0, 0, &whole, 0, nullptr, 0),
                  0);
        EXPECT_EQ(readBack(m, 105, data, 256, 1), pattern(256, static_cast<uint8_t>(round)));

        uint8_t* blob = makeInstance(m, 1, 102);
        ASSERT_NE(blob, nullptr);
        AsgGuestStream asg(m, 1, 102, blob);
        GlesGuestConnection viaInstance(asg, nullptr);
        ASSERT_EQ(nimbrel::demo::drawTriangleScene(viaInstance, 101), "");
        ASSERT_EQ(nimbrel::demo::streamTriangleScene(m.lib, 2, 104, 103), "");
        EXPECT_EQ(readBack(m, 101, first, kSceneSize, kSceneSize), scene.pixels);
        EXPECT_EQ(readBack(m, 103, second, kSceneSize, kSceneSize), scene.pixels);

        // A DMA update into the second colour buffer, over a connection left open.
        ASSERT_EQ(m.lib.stream_renderer_context_create(3, 3, "dma", 0), 0);
        PipeGuestStream pipe(m.lib, 3, 106);
        GlesGuestConnection c(pipe, "pipe:opengles");
        const Bytes pixels = pattern(frameBytes, static_cast<uint8_t>(40 + round));
        std::copy_n(pixels.begin(), 16 * 4, gRam.begin());
        c.rc.rcUpdateColorBufferDMA(103, 0, 0, 16, 1, GL_RGBA, GL_UNSIGNED_BYTE, kRamBase, 64);
        const std::vector<int32_t> r = c.exchange();
        ASSERT_EQ(r.size(), 1u) << c.error;
        EXPECT_EQ(r[0], 0);
        const Bytes updated = readBack(m, 103, second, kSceneSize, kSceneSize);
        ASSERT_EQ(updated.size(), frameBytes);
        EXPECT_EQ(Bytes(updated.begin(), updated.begin() + 64),
                  Bytes(pixels.begin(), pixels.begin() + 64));

        const auto begin = std::chrono::steady_clock::now();
        m.lib.stream_renderer_teardown();
        started = false;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    }
}

// Transfers on a data buffer whose box reaches past it, wraps, or names rows a buffer does not
// have, are refused; the buffer keeps its bytes and the guest memory is never written.
TEST_F(MonitorTrialTest, ADataBufferRefusesHostileBoxesAndKeepsItsBytes) {
    start();
    constexpr uint32_t kWidth = 100;
    GuestMemory memory(kWidth, {1, 50});
    ASSERT_EQ(createResource(m, 7, kR8, kBufferBind, kWidth, 1, &memory), 0);
    const Bytes written = pattern(kWidth, 5);
    std::copy(written.begin(), written.end(), memory.bytes.begin());
    VirtioGpuBox whole{0, 0, 0, kWidth, 1, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &whole, 0, nullptr, 0), 0);

    struct Case {
        const char* label;
        VirtioGpuBox box;
    };
    const Case cases[] = {
        {"x + w wraps", {0xFFFFFFF0u, 0, 0, 0x20, 1, 1}},
        {"x past the end", {kWidth, 0, 0, 1, 1, 1}},
        {"w past the end", {1, 0, 0, kWidth, 1, 1}},
        {"huge width", {0, 0, 0, 0xFFFFFFFFu, 1, 1}},
        {"a second row", {0, 1, 0, 1, 1, 1}},
        {"two rows", {0, 0, 0, 1, 2, 1}},
        {"y wraps", {0, 0xFFFFFFFFu, 0, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VirtioGpuBox box = c.box;
        std::fill(memory.bytes.begin(), memory.bytes.end(), 0x77);
        EXPECT_NE(m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &box, 0, nullptr,
                                                           0),
                  0);
        EXPECT_NE(m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &box, 0, nullptr,
                                                          0),
                  0);
        EXPECT_EQ(memory.bytes, Bytes(kWidth, 0x77));
    }
    // Empty boxes move nothing, whatever they answer.
    for (VirtioGpuBox box : {VirtioGpuBox{0, 0, 0, 0, 1, 1}, VirtioGpuBox{0, 0, 0, 1, 0, 1}}) {
        std::fill(memory.bytes.begin(), memory.bytes.end(), 0x66);
        m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &box, 0, nullptr, 0);
        m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &box, 0, nullptr, 0);
        EXPECT_EQ(memory.bytes, Bytes(kWidth, 0x66));
    }
    // Guest memory shorter than the box: the transfer stops at the memory's end (or is refused).
    GuestMemory shortMemory(10, {4});
    const Bytes shortBytes = shortMemory.bytes;
    m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &whole, 0, shortMemory.iovecs.data(),
                                            shortMemory.count());
    m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &whole, 0, shortMemory.iovecs.data(),
                                             shortMemory.count());

    std::fill(memory.bytes.begin(), memory.bytes.end(), 0);
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &whole, 0, nullptr, 0), 0);
    EXPECT_EQ(Bytes(memory.bytes.begin() + 10, memory.bytes.end()),
              Bytes(written.begin() + 10, written.end()));

    // Buffers the host cannot or must not make are refused, and their ids stay free.
    struct Create {
        const char* label;
        uint32_t width, height;
    };
    const Create creates[] = {
        {"2^64 bytes", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4 GiB", 0xFFFFFFFFu, 1},
        {"a 32-bit product that wraps to 0", 0x10000, 0x10000},
    };
    for (const Create& c : creates) {
        SCOPED_TRACE(c.label);
        EXPECT_NE(createResource(m, 8, kR8, kBufferBind, c.width, c.height, nullptr), 0);
        GuestMemory small(16, {});
        EXPECT_EQ(createResource(m, 8, kR8, kBufferBind, 16, 1, &small), 0);
        m.lib.stream_renderer_resource_unref(8);
    }
    m.lib.stream_renderer_resource_unref(7);
}

// With no renderer running (before the first start, after a tear-down, after a second tear-down)
// every export answers an error or does nothing, and a second start while one runs is refused
// without harming the first.
TEST_F(MonitorTrialTest, ExportsWithoutARunningRendererAnswerErrors) {
    ASSERT_TRUE(m.lib.load(NIMBREL_BACKEND_LIBRARY)) << m.lib.error();
    auto probe = [&](const char* when) {
        SCOPED_TRACE(when);
        GuestMemory memory(64, {});
        EXPECT_NE(createResource(m, 9, kR8, kBufferBind, 64, 1, &memory), 0);
        m.lib.stream_renderer_resource_unref(9);
        EXPECT_NE(m.lib.stream_renderer_resource_attach_iov(9, memory.iovecs.data(), 1), 0);
        VirtioGpuIovec* iov = nullptr;
        int32_t count = 0;
        m.lib.stream_renderer_resource_detach_iov(9, &iov, &count);
        VirtioGpuResourceInfo info{};
        EXPECT_NE(m.lib.stream_renderer_resource_get_info(9, &info), 0);
        EXPECT_NE(m.lib.stream_renderer_context_create(1, 1, "t", 0), 0);
        m.lib.stream_renderer_context_destroy(1);
        m.lib.stream_renderer_ctx_attach_resource(1, 9);
        m.lib.stream_renderer_ctx_detach_resource(1, 9);
        VirtioGpuBox box{0, 0, 0, 64, 1, 1};
        EXPECT_NE(m.lib.stream_renderer_transfer_write_iov(9, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
        EXPECT_NE(m.lib.stream_renderer_transfer_read_iov(9, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
        m.lib.stream_renderer_flush_resource_and_readback(9, 0, 0, 64, 1, nullptr, 0);
        const VirtioGpuBlobCreateArgs blob{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 4096};
        EXPECT_NE(m.lib.stream_renderer_create_blob(1, 9, &blob, nullptr, 0, nullptr), 0);
        VirtioGpuExportHandle handle{-1, 0};
        EXPECT_NE(m.lib.stream_renderer_export_blob(9, &handle), 0);
        void* hva = nullptr;
        uint64_t size = 0;
        EXPECT_NE(m.lib.stream_renderer_resource_map(9, &hva, &size), 0);
        EXPECT_NE(m.lib.stream_renderer_resource_unmap(9), 0);
        uint32_t mapInfo = 0;
        EXPECT_NE(m.lib.stream_renderer_resource_map_info(9, &mapInfo), 0);
        uint32_t command[2] = {0x1001, 9};
        EXPECT_NE(m.lib.stream_renderer_submit_cmd(command, 1, 2), 0);
        const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
        m.lib.stream_renderer_create_fence(&fence);
        char name[64] = {};
        size_t length = 0;
        m.lib.nimbrel_backend_getrender(name, sizeof(name), &length);
        m.lib.nimbrel_backend_setup_window(0, 0, 0, 16, 16, 16, 16);
        using CapSet = void(uint32_t, uint32_t*, uint32_t*);
        if (auto* getCapSet = m.symbol<CapSet>("stream_renderer_get_cap_set")) {
            uint32_t version = 0, capsSize = 0;
            getCapSet(3, &version, &capsSize);
        }
        if (auto* getPixels = m.symbol<void(void*, uint32_t)>("get_pixels")) {
            Bytes pixels(64);
            getPixels(pixels.data(), 64);
        }
        EXPECT_EQ(m.fenceCount(), 0u);
    };
    probe("before any start");
    start();
    // A second start while one runs is refused; the first serves on.
    EXPECT_NE(m.start(kFlags), 0);
    GuestMemory memory(64, {});
    EXPECT_EQ(createResource(m, 9, kR8, kBufferBind, 64, 1, &memory), 0);
    m.lib.stream_renderer_teardown();
    started = false;
    probe("after a tear-down");
    m.lib.stream_renderer_teardown();
    probe("after a second tear-down");
    start();
    EXPECT_EQ(createResource(m, 9, kR8, kBufferBind, 64, 1, &memory), 0);
}

// One guest draws the scene over and over while another guest's virtio-gpu context, with its
// own pipe and GL objects, comes and goes beside it: the first's frames stay right.
TEST_F(MonitorTrialTest, AContextDestroyedWhileAnotherDrawsLeavesItsFramesAlone) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");
    start();
    GuestMemory frame(kSceneSize * kSceneSize * 4, {11});
    ASSERT_EQ(createResource(m, 101, kRgba, 0x2, kSceneSize, kSceneSize, &frame), 0);

    std::atomic<bool> done{false};
    std::vector<std::string> otherErrors;
    std::thread other([&] {
        for (uint32_t i = 0; !done.load() && i < 40; ++i) {
            const uint32_t context = 10 + i;
            GuestMemory otherFrame(kSceneSize * kSceneSize * 4, {});
            if (m.lib.stream_renderer_context_create(context, 5, "other", 0) != 0 ||
                createResource(m, 1000 + i, kRgba, 0x2, kSceneSize, kSceneSize, &otherFrame) !=
                    0) {
                otherErrors.push_back("setup " + std::to_string(i));
                continue;
            }
            m.lib.stream_renderer_ctx_attach_resource(context, 1000 + i);
            // Half the rounds leave their pipe and colour buffer for the context's destruction.
            const std::string drawn =
                nimbrel::demo::streamTriangleScene(m.lib, context, 2000 + i, 1000 + i);
            if (!drawn.empty()) otherErrors.push_back(drawn);
            m.lib.stream_renderer_context_destroy(context);
            m.lib.stream_renderer_resource_unref(1000 + i);
        }
    });
    // A connection per frame: each context's pipe carries one guest connection.
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(m.lib.stream_renderer_context_create(1 + i, 5, "first", 0), 0);
        m.lib.stream_renderer_ctx_attach_resource(1 + i, 101);
        EXPECT_EQ(nimbrel::demo::streamTriangleScene(m.lib, 1 + i, 200 + i, 101), "");
        EXPECT_EQ(readBack(m, 101, frame, kSceneSize, kSceneSize), scene.pixels);
    }
    done = true;
    other.join();
    EXPECT_TRUE(otherErrors.empty()) << otherErrors.front();
}

// A guest that sends commands with replies and never reads them does not hold up tear-down,
// on a pipe and on an instance.
TEST_F(MonitorTrialTest, TearDownFinishesWhileAGuestLeavesItsRepliesUnread) {
    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "pipe", 0), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(2, 3, "asg", 0), 0);
    PipeGuestStream pipe(m.lib, 1, 50);
    GlesGuestConnection viaPipe(pipe, "pipe:opengles");
    for (int i = 0; i < 20000; ++i) viaPipe.rc.rcGetRendererVersion();
    ASSERT_TRUE(pipe.write(viaPipe.rc.bytes.data(), viaPipe.rc.bytes.size())) << pipe.error;

    uint8_t* blob = makeInstance(m, 2, 60);
    ASSERT_NE(blob, nullptr);
    AsgGuestStream asg(m, 2, 60, blob);
    GlesGuestConnection viaInstance(asg, nullptr);
    // Fewer replies than the from-host ring holds would not hold the consumer: send more
    // (the to-host side still fits in the transfer buffer).
    for (int i = 0; i < 40000; ++i) viaInstance.rc.rcGetRendererVersion();
    ASSERT_TRUE(asg.write(viaInstance.rc.bytes.data(), viaInstance.rc.bytes.size()));
    std::this_thread::sleep_for(200ms);

    const auto begin = std::chrono::steady_clock::now();
    m.lib.stream_renderer_teardown();
    started = false;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

}  // namespace

namespace {

// An instance ends with whatever goes first, its blob or its context, promptly even while its
// consumer waits for a guest that stopped reading; an instance a second context makes on the
// same blob, a detached and re-attached blob, and pings to ended instances harm nothing.
TEST_F(MonitorTrialTest, InstancesEndWithTheirBlobOrContextInAnyOrder) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");
    start();
    GuestMemory frame(kSceneSize * kSceneSize * 4, {9});
    ASSERT_EQ(createResource(m, 101, kRgba, 0x2, kSceneSize, kSceneSize, &frame), 0);
    auto elapsed = [](auto begin) { return std::chrono::steady_clock::now() - begin; };

    // The blob removed first, while the consumer waits on unread replies; the context after.
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "asg", 0), 0);
    uint8_t* blob = makeInstance(m, 1, 102);
    ASSERT_NE(blob, nullptr);
    {
        AsgGuestStream asg(m, 1, 102, blob);
        GlesGuestConnection c(asg, nullptr);
        for (int i = 0; i < 40000; ++i) c.rc.rcGetRendererVersion();
        ASSERT_TRUE(asg.write(c.rc.bytes.data(), c.rc.bytes.size()));
    }
    std::this_thread::sleep_for(100ms);
    auto begin = std::chrono::steady_clock::now();
    m.lib.stream_renderer_resource_unref(102);
    m.lib.stream_renderer_context_destroy(1);
    EXPECT_LT(elapsed(begin), 3s);
    uint32_t ping[2] = {0x1002, 102};
    EXPECT_NE(m.lib.stream_renderer_submit_cmd(ping, 1, 2), 0);

    // The context destroyed first, with its blob still attached and mapped.
    ASSERT_EQ(m.lib.stream_renderer_context_create(2, 3, "asg", 0), 0);
    blob = makeInstance(m, 2, 103);
    ASSERT_NE(blob, nullptr);
    m.lib.stream_renderer_ctx_attach_resource(2, 101);
    {
        AsgGuestStream asg(m, 2, 103, blob);
        GlesGuestConnection c(asg, nullptr);
        ASSERT_EQ(nimbrel::demo::drawTriangleScene(c, 101), "");
    }
    EXPECT_EQ(readBack(m, 101, frame, kSceneSize, kSceneSize), scene.pixels);
    begin = std::chrono::steady_clock::now();
    m.lib.stream_renderer_context_destroy(2);
    EXPECT_LT(elapsed(begin), 3s);
    ping[1] = 103;
    EXPECT_NE(m.lib.stream_renderer_submit_cmd(ping, 2, 2), 0);
    EXPECT_EQ(m.lib.stream_renderer_resource_unmap(103), 0);
    m.lib.stream_renderer_resource_unref(103);

    // Two contexts' instances on one blob, and a blob detached from the second and attached
    // again; then a fresh instance draws.
    ASSERT_EQ(m.lib.stream_renderer_context_create(3, 3, "asg", 0), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(4, 3, "asg", 0), 0);
    blob = makeInstance(m, 3, 104);
    ASSERT_NE(blob, nullptr);
    m.lib.stream_renderer_ctx_attach_resource(4, 104);
    uint32_t create[2] = {0x1001, 104};
    m.lib.stream_renderer_submit_cmd(create, 4, 2);
    m.lib.stream_renderer_ctx_detach_resource(4, 104);
    m.lib.stream_renderer_ctx_attach_resource(4, 104);
    ping[1] = 104;
    m.lib.stream_renderer_submit_cmd(ping, 4, 2);
    m.lib.stream_renderer_context_destroy(4);
    m.lib.stream_renderer_resource_unref(104);
    m.lib.stream_renderer_context_destroy(3);

    ASSERT_EQ(m.lib.stream_renderer_context_create(5, 3, "asg", 0), 0);
    m.lib.stream_renderer_ctx_attach_resource(5, 101);
    blob = makeInstance(m, 5, 105);
    ASSERT_NE(blob, nullptr);
    {
        AsgGuestStream asg(m, 5, 105, blob);
        GlesGuestConnection c(asg, nullptr);
        ASSERT_EQ(nimbrel::demo::drawTriangleScene(c, 101), "");
    }
    EXPECT_EQ(readBack(m, 101, frame, kSceneSize, kSceneSize), scene.pixels);
}

}  // namespace

namespace {

// A guest process's pipe on a context: the process id it hands out (the context's id), or 0.
uint64_t openProcessPipe(MonitorHarness& m, uint32_t context, uint32_t resource,
                         std::unique_ptr<PipeGuestStream>& pipe) {
    pipe = std::make_unique<PipeGuestStream>(m.lib, context, resource);
    const char kProcessPipe[] = "pipe:GLProcessPipe";
    const uint32_t ask = 0;
    if (!pipe->write(kProcessPipe, sizeof(kProcessPipe)) || !pipe->write(&ask, sizeof(ask))) {
        return 0;
    }
    const Bytes id = pipe->read(8);
    uint64_t puid = 0;
    if (id.size() == 8) std::memcpy(&puid, id.data(), 8);
    return puid;
}

// Guest processes across their pipes' ends and the renderer's restarts: a new process pipe on a
// context of the same id serves that id again, and a restart with process pipes and their
// colour buffers left open starts from nothing.
TEST_F(MonitorTrialTest, GuestProcessesEndWithTheirPipesAndWithTearDown) {
    std::vector<std::unique_ptr<PipeGuestStream>> kept;  // left open for the tear-down
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 2, "gl", 0), 0);
        ASSERT_EQ(m.lib.stream_renderer_context_create(3, 7, "process", 0), 0);
        std::unique_ptr<PipeGuestStream> process;
        ASSERT_EQ(openProcessPipe(m, 3, 300, process), 3u);

        PipeGuestStream glPipe(m.lib, 1, 100);
        GlesGuestConnection gl(glPipe, "pipe:opengles");
        gl.rc.rcSetPuid(3);
        gl.rc.rcCreateColorBuffer(16, 16, GL_RGBA);
        std::vector<int32_t> r = gl.exchange();
        ASSERT_EQ(r.size(), 1u) << gl.error;
        const uint32_t made = static_cast<uint32_t>(r[0]);
        ASSERT_NE(made, 0u);
        gl.rc.rcOpenColorBuffer2(made);
        r = gl.exchange();
        ASSERT_EQ(r.size(), 1u) << gl.error;
        EXPECT_EQ(r[0], 0);

        // The process pipe goes with its context, and a new process pipe on a new context of the
        // same id serves that id again.
        process.reset();
        m.lib.stream_renderer_resource_unref(300);
        m.lib.stream_renderer_context_destroy(3);
        ASSERT_EQ(m.lib.stream_renderer_context_create(3, 7, "process", 0), 0);
        std::unique_ptr<PipeGuestStream> again;
        EXPECT_EQ(openProcessPipe(m, 3, 301, again), 3u);

        // A second process pipe on a context whose pipe is a process pipe already is refused
        // or answers the same id; never another context's id.
        ASSERT_EQ(m.lib.stream_renderer_context_create(4, 7, "process", 0), 0);
        std::unique_ptr<PipeGuestStream> fourth;
        EXPECT_EQ(openProcessPipe(m, 4, 400, fourth), 4u);
        kept.push_back(std::move(again));
        kept.push_back(std::move(fourth));
        m.lib.stream_renderer_teardown();
        started = false;
    }
}

}  // namespace

namespace {

// Null pointers, negative counts and short output areas from a monitor are refused or bounded:
// nothing is written past what the monitor gave, and the renderer goes on.
TEST_F(MonitorTrialTest, NullAndShortMonitorArgumentsAreRefusedOrBounded) {
    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 1, "a", 0), 0);
    VirtioGpuResourceCreateArgs args{};
    args.handle = 5;
    args.target = 2;
    args.format = kRgba;
    args.bind = 0x2;
    args.width = 32;
    args.height = 32;
    args.depth = 1;
    args.array_size = 1;
    // Iovecs: a null array with a count, a negative count; both leave the id free.
    m.lib.stream_renderer_resource_create(&args, nullptr, 3);
    m.lib.stream_renderer_resource_unref(5);
    m.lib.stream_renderer_resource_create(&args, nullptr, -1);
    m.lib.stream_renderer_resource_unref(5);
    EXPECT_NE(m.lib.stream_renderer_resource_create(nullptr, nullptr, 0), 0);
    GuestMemory frame(32 * 32 * 4, {100});
    ASSERT_EQ(m.lib.stream_renderer_resource_create(&args, frame.iovecs.data(), frame.count()), 0);

    EXPECT_NE(m.lib.stream_renderer_resource_attach_iov(5, nullptr, 2), 0);
    VirtioGpuIovec wrapping[2] = {{reinterpret_cast<uint64_t>(frame.bytes.data()), ~0ull},
                                  {reinterpret_cast<uint64_t>(frame.bytes.data()), 16}};
    EXPECT_NE(m.lib.stream_renderer_resource_attach_iov(5, wrapping, 2), 0);
    m.lib.stream_renderer_resource_detach_iov(5, nullptr, nullptr);
    ASSERT_EQ(m.lib.stream_renderer_resource_attach_iov(5, frame.iovecs.data(), frame.count()), 0);
    EXPECT_NE(m.lib.stream_renderer_resource_get_info(5, nullptr), 0);
    EXPECT_NE(m.lib.stream_renderer_transfer_read_iov(5, 0, 0, 0, 0, nullptr, 0, nullptr, 0), 0);
    VirtioGpuBox box{0, 0, 0, 32, 32, 1};
    EXPECT_NE(m.lib.stream_renderer_transfer_read_iov(5, 0, 0, 0, 0, &box, 0, nullptr, -4), 0);
    EXPECT_NE(m.lib.stream_renderer_transfer_write_iov(5, 0, 0, 0, 0, &box, 0, wrapping, 2), 0);

    // Readbacks into short areas: the flush's and the last frame's.
    Bytes area(64, 0xAB);
    m.lib.stream_renderer_flush_resource_and_readback(5, 0, 0, 32, 32, area.data(), 16);
    if (auto* getPixels = m.symbol<void(void*, uint32_t)>("get_pixels")) {
        getPixels(area.data(), 16);
        getPixels(nullptr, 4096);
    }
    EXPECT_EQ(Bytes(area.begin() + 16, area.end()), Bytes(48, 0xAB));

    // Null records and outputs.
    EXPECT_NE(m.lib.stream_renderer_create_blob(1, 6, nullptr, nullptr, 0, nullptr), 0);
    const VirtioGpuBlobCreateArgs blob{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 4096};
    ASSERT_EQ(m.lib.stream_renderer_create_blob(1, 6, &blob, nullptr, 0, nullptr), 0);
    EXPECT_NE(m.lib.stream_renderer_export_blob(6, nullptr), 0);
    m.lib.stream_renderer_resource_map(6, nullptr, nullptr);
    EXPECT_NE(m.lib.stream_renderer_resource_map_info(6, nullptr), 0);
    EXPECT_NE(m.lib.stream_renderer_submit_cmd(nullptr, 1, 2), 0);
    m.lib.stream_renderer_create_fence(nullptr);
    m.lib.nimbrel_backend_getrender(nullptr, 0, nullptr);
    char name[4] = {'x', 'x', 'x', 'x'};
    m.lib.nimbrel_backend_getrender(name, 1, nullptr);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(name[1], 'x');

    // The renderer goes on.
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
    EXPECT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
    EXPECT_EQ(m.fences(1).size(), 1u);
}

}  // namespace

namespace {

// Every colour-buffer format a resource can be made in keeps the bytes a transfer writes: half
// floats and 10-bit channels included, not only 8-bit ones.
TEST_F(MonitorTrialTest, EveryColorBufferFormatKeepsTheBytesATransferWrites) {
    start();
    struct Case {
        const char* label;
        uint32_t format, bytesPerPixel;
    };
    const Case cases[] = {
        {"B8G8R8A8", 1, 4}, {"B8G8R8X8", 2, 4},     {"B5G6R5", 7, 2},
        {"R10G10B10A2", 8, 4}, {"R8", 64, 1},        {"R8G8", 65, 2},
        {"R8G8B8A8", 67, 4}, {"R16G16B16A16 float", 94, 8}, {"R8G8B8X8", 134, 4},
    };
    constexpr uint32_t kWidth = 8, kHeight = 4;
    uint32_t handle = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t bytes = size_t{kWidth} * kHeight * c.bytesPerPixel;
        GuestMemory memory(bytes, {3});
        ASSERT_EQ(createResource(m, ++handle, c.format, 0x2, kWidth, kHeight, &memory), 0);
        Bytes written = pattern(bytes, static_cast<uint8_t>(handle));
        if (c.format == 94) {
            // Half floats a float round trip keeps: 1, 0.5, 0.25, 0.
            const uint16_t halfs[4] = {0x3C00, 0x3800, 0x3400, 0x0000};
            for (size_t i = 0; i < bytes / 2; ++i) std::memcpy(&written[i * 2], &halfs[i % 4], 2);
        }
        std::copy(written.begin(), written.end(), memory.bytes.begin());
        VirtioGpuBox box{0, 0, 0, kWidth, kHeight, 1};
        ASSERT_EQ(
            m.lib.stream_renderer_transfer_write_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
        EXPECT_EQ(readBack(m, handle, memory, kWidth, kHeight), written);
        m.lib.stream_renderer_resource_unref(handle);
    }
}

}  // namespace

namespace {

// Fences still waiting behind posts at tear-down are never reported afterwards, and a start
// after tear-down reports its fences to its own cookie and callback only.
TEST_F(MonitorTrialTest, FencesGoToTheRunningStartsCallbackOnly) {
    start();
    constexpr uint32_t kSide = 1024;
    GuestMemory frame(size_t{kSide} * kSide * 4, {});
    ASSERT_EQ(createResource(m, 5, kRgba, 0x2, kSide, kSide, &frame), 0);
    for (uint64_t i = 1; i <= 50; ++i) {
        m.lib.stream_renderer_flush_resource_and_readback(5, 0, 0, kSide, kSide, nullptr, 0);
        const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, i, 0, 0, {}};
        EXPECT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
    }
    m.lib.stream_renderer_teardown();
    started = false;
    const size_t atTearDown = m.fenceCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m.fenceCount(), atTearDown);

    MonitorHarness second;
    ASSERT_EQ(second.start(kFlags), 0);
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 77, 0, 0, {}};
    EXPECT_EQ(second.lib.stream_renderer_create_fence(&fence), 0);
    const std::vector<VirtioGpuFenceRecord> got = second.fences(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fence_id, 77u);
    EXPECT_EQ(m.fenceCount(), atTearDown);
    second.lib.stream_renderer_teardown();
}

}  // namespace

namespace {

// Monitor threads serving several guests' queues at once: resources made, written, read,
// flushed and removed on four threads side by side keep their own bytes.
TEST_F(MonitorTrialTest, ResourcesServedOnSeveralMonitorThreadsKeepTheirBytes) {
    start();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 30; ++i) {
                const uint32_t handle = 1000 * (t + 1) + i;
                const bool buffer = (i + t) % 2 == 0;
                const uint32_t width = 16 + t, height = buffer ? 1 : 8;
                const size_t bytes = size_t{width} * height * (buffer ? 1 : 4);
                GuestMemory memory(bytes, {1});
                if (createResource(m, handle, buffer ? kR8 : kRgba, buffer ? kBufferBind : 0x2,
                                   width, height, &memory) != 0) {
                    ++mismatches;
                    continue;
                }
                const Bytes written = pattern(bytes, static_cast<uint8_t>(handle));
                std::copy(written.begin(), written.end(), memory.bytes.begin());
                VirtioGpuBox box{0, 0, 0, width, height, 1};
                m.lib.stream_renderer_transfer_write_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0);
                if (!buffer) {
                    m.lib.stream_renderer_flush_resource_and_readback(handle, 0, 0, width, height,
                                                                      nullptr, 0);
                }
                if (readBack(m, handle, memory, width, height) != written) ++mismatches;
                m.lib.stream_renderer_resource_unref(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

namespace {

// A guest's composition through the command export: two layers into a target colour buffer,
// right when waited for; the target and the sources removed while compositions run harm
// nothing, and the context's fence still comes.
TEST_F(MonitorTrialTest, CompositionsSurviveTheirColorBuffersGoingMidway) {
    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "comp", 0), 0);
    constexpr uint32_t kSide = 32;
    const size_t frameBytes = size_t{kSide} * kSide * 4;
    auto solid = [&](uint8_t r, uint8_t g) {
        Bytes out;
        for (uint32_t i = 0; i < kSide * kSide; ++i) out.insert(out.end(), {r, g, 0, 255});
        return out;
    };
    auto layer = [&](uint32_t handle, int32_t left) {
        struct {
            uint32_t cbHandle;
            int32_t composeMode;
            int32_t frame[4];
            float crop[4];
            int32_t blendMode;
            float alpha;
            uint8_t color[4];
            int32_t transform;
        } l{handle, 2, {left, 0, int32_t(kSide), int32_t(kSide)},
            {float(left), 0, float(kSide), float(kSide)}, 1, 1.f, {0, 0, 0, 0}, 0};
        static_assert(sizeof(l) == 56);
        Bytes out(56);
        std::memcpy(out.data(), &l, 56);
        return out;
    };
    uint64_t fenceId = 0;
    for (uint32_t round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t target = 100 + 3 * round, red = target + 1, green = target + 2;
        GuestMemory t(frameBytes, {}), r(frameBytes, {}), g(frameBytes, {});
        ASSERT_EQ(createResource(m, target, kRgba, 0x2, kSide, kSide, &t), 0);
        ASSERT_EQ(createResource(m, red, kRgba, 0x2, kSide, kSide, &r), 0);
        ASSERT_EQ(createResource(m, green, kRgba, 0x2, kSide, kSide, &g), 0);
        VirtioGpuBox box{0, 0, 0, kSide, kSide, 1};
        const Bytes redPixels = solid(255, 0), greenPixels = solid(0, 255);
        std::copy(redPixels.begin(), redPixels.end(), r.bytes.begin());
        std::copy(greenPixels.begin(), greenPixels.end(), g.bytes.begin());
        ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(red, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
        ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(green, 0, 0, 0, 0, &box, 0, nullptr, 0),
                  0);

        Bytes record(12);
        const uint32_t header[3] = {1, target, 2};
        std::memcpy(record.data(), header, 12);
        for (const Bytes& l : {layer(red, 0), layer(green, int32_t(kSide / 2))}) {
            record.insert(record.end(), l.begin(), l.end());
        }
        std::vector<uint32_t> command(1 + record.size() / 4);
        command[0] = 0xA003;
        std::memcpy(command.data() + 1, record.data(), record.size());
        const bool removeMidway = round % 2 == 1;
        std::thread remover;
        if (removeMidway) {
            remover = std::thread([&] {
                for (uint32_t handle : {red, target, green}) {
                    m.lib.stream_renderer_resource_unref(handle);
                }
            });
        }
        EXPECT_EQ(m.lib.stream_renderer_submit_cmd(command.data(), 1, int32_t(command.size())), 0);
        const VirtioGpuFenceRecord fence{
            STREAM_RENDERER_FLAG_FENCE | STREAM_RENDERER_FLAG_FENCE_RING_IDX, 0, ++fenceId, 1, 0,
            {}};
        EXPECT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
        EXPECT_EQ(m.fences(fenceId).size(), fenceId);
        if (remover.joinable()) remover.join();
        if (removeMidway) continue;
        const Bytes composed = readBack(m, target, t, kSide, kSide);
        ASSERT_EQ(composed.size(), frameBytes);
        EXPECT_EQ(Bytes(composed.begin(), composed.begin() + 4), Bytes({255, 0, 0, 255}));
        EXPECT_EQ(Bytes(composed.end() - 4, composed.end()), Bytes({0, 255, 0, 255}));
        for (uint32_t handle : {target, red, green}) m.lib.stream_renderer_resource_unref(handle);
    }
}

}  // namespace

namespace {

// renderControl's DMA pair with guest addresses and sizes that reach past the region the
// monitor's callback gives, or name no region at all: refused or bounded by the region, and no
// byte outside it is read or written.
TEST_F(MonitorTrialTest, RenderControlDmaStaysInsideTheMonitorsRegions) {
    start();
    auto setAddress =
        m.symbol<void(void* (*)(uint64_t))>("_ZN6cindra28set_cindra_dma_get_host_addrEPFPvmE");
    auto setRegion = m.symbol<void(void* (*)(uint64_t, uint64_t*))>(
        "_ZN6cindra30set_cindra_dma_get_host_regionEPFPvmPmE");
    ASSERT_NE(setAddress, nullptr);
    ASSERT_NE(setRegion, nullptr);
    setAddress(&hostAddress);
    setRegion(&hostRegion);

    constexpr uint32_t kSide = 16;
    GuestMemory frame(kSide * kSide * 4, {});
    ASSERT_EQ(createResource(m, 5, kRgba, 0x2, kSide, kSide, &frame), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "dma", 0), 0);
    PipeGuestStream pipe(m.lib, 1, 6);
    GlesGuestConnection c(pipe, "pipe:opengles");
    struct Case {
        const char* label;
        int32_t x, y, width, height;
        uint64_t address;
        uint32_t size;
        bool readZeroesTheGivenBytes;  // a read the colour buffer refuses clears what it got
    };
    const uint64_t end = kRamBase + gRam.size();
    const Case cases[] = {
        {"no region behind the address", 0, 0, 4, 4, 0x10, 64, false},
        {"a size past the region", 0, 0, 4, 4, end - 32, 64, false},
        {"a rectangle larger than the size", 0, 0, 16, 16, kRamBase, 64, false},
        {"a huge rectangle", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, kRamBase, 4096, false},
        {"a negative rectangle", -4, 0, 8, 8, kRamBase + 1024, 256, true},
        {"a rectangle past the colour buffer", 12, 12, 8, 8, kRamBase + 1024, 256, true},
        {"the address wraps", 0, 0, 4, 4, ~0ull - 8, 64, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::fill(gRam.begin(), gRam.end(), 0x5C);
        c.rc.rcUpdateColorBufferDMA(5, k.x, k.y, k.width, k.height, GL_RGBA, GL_UNSIGNED_BYTE,
                                    k.address, k.size);
        c.rc.rcReadColorBufferDMA(5, k.x, k.y, k.width, k.height, GL_RGBA, GL_UNSIGNED_BYTE,
                                  k.address, k.size);
        const std::vector<int32_t> r = c.exchange();
        ASSERT_EQ(r.size(), 2u) << c.error;
        EXPECT_NE(r[0], 0);
        EXPECT_NE(r[1], 0);
        Bytes expected(4096, 0x5C);
        if (k.readZeroesTheGivenBytes) std::fill_n(expected.begin() + 1024, k.size, 0);
        EXPECT_EQ(gRam, expected);
    }
    // The region's last bytes exactly: served.
    std::fill(gRam.begin(), gRam.end(), 0x11);
    c.rc.rcUpdateColorBufferDMA(5, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, end - 64, 64);
    const std::vector<int32_t> r = c.exchange();
    ASSERT_EQ(r.size(), 1u) << c.error;
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(c.error, "");
}

}  // namespace

namespace {

// A guest that stops in the middle of a packet, on a pipe and on an instance, holds up neither
// its context's destruction nor the tear-down.
TEST_F(MonitorTrialTest, AGuestStoppedMidPacketHoldsUpNoDestruction) {
    start();
    auto elapsed = [](auto begin) { return std::chrono::steady_clock::now() - begin; };
    // A GLES packet header claiming 1 MiB, then a few bytes of it.
    uint32_t header[2] = {2063, 1 << 20};
    Bytes partial(8 + 100, 0);
    std::memcpy(partial.data(), header, 8);

    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "pipe", 0), 0);
    auto pipe = std::make_unique<PipeGuestStream>(m.lib, 1, 10);
    const char kService[] = "pipe:opengles";
    const uint32_t clientFlags = 0;
    ASSERT_TRUE(pipe->write(kService, sizeof(kService)));
    ASSERT_TRUE(pipe->write(&clientFlags, 4));
    ASSERT_TRUE(pipe->write(partial.data(), partial.size()));

    ASSERT_EQ(m.lib.stream_renderer_context_create(2, 3, "asg", 0), 0);
    uint8_t* blob = makeInstance(m, 2, 20);
    ASSERT_NE(blob, nullptr);
    AsgGuestStream asg(m, 2, 20, blob);
    ASSERT_TRUE(asg.write(&clientFlags, 4));
    ASSERT_TRUE(asg.write(partial.data(), partial.size()));
    std::this_thread::sleep_for(100ms);

    auto begin = std::chrono::steady_clock::now();
    m.lib.stream_renderer_context_destroy(1);
    EXPECT_LT(elapsed(begin), 3s);
    pipe.reset();

    // A second pipe guest in the same state is left for the tear-down, with the instance.
    ASSERT_EQ(m.lib.stream_renderer_context_create(3, 4, "pipe", 0), 0);
    PipeGuestStream left(m.lib, 3, 30);
    ASSERT_TRUE(left.write(kService, sizeof(kService)));
    ASSERT_TRUE(left.write(&clientFlags, 4));
    ASSERT_TRUE(left.write(partial.data(), partial.size()));
    std::this_thread::sleep_for(100ms);
    begin = std::chrono::steady_clock::now();
    m.lib.stream_renderer_teardown();
    started = false;
    EXPECT_LT(elapsed(begin), 3s);
}

}  // namespace
