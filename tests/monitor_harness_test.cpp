// The backend library as a virtual machine monitor sees it: loaded with dlopen, driven through
// its exports only, on headless Mesa. Every case starts the library in a process of its own.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/AsgGuestStream.h"
#include "tests/support/MonitorHarness.h"
#include "tools/demo/GuestScene.h"
#include "tools/demo/TriangleScene.h"

namespace {

using nimbrel::demo::GuestMemory;
using nimbrel::demo::kSceneSize;
using nimbrel::testing::AsgGuestStream;
using nimbrel::testing::MonitorHarness;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return out;
}

int createResource(MonitorHarness& m, uint32_t handle, uint32_t format, uint32_t bind,
                   uint32_t width, uint32_t height, GuestMemory& memory) {
    return m.createResource(handle, format, bind, width, height, memory.iovecs.data(),
                            memory.count());
}

// Fences reported as their work completes, on the host EGL (the desktop GL back-end compiles no
// GLES 3 shaders).
constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;

// The start flags of the pipe scene: NIMBREL_SCENE_FLAGS (a number) when the ctest entry sets it.
uint32_t scenePipeFlags() {
    const char* flags = std::getenv("NIMBREL_SCENE_FLAGS");
    return flags ? static_cast<uint32_t>(std::strtoul(flags, nullptr, 0)) : kFlags;
}

// Makes a blob of `blobBytes` of the renderer's own memory as resource `blob` of `context`,
// creates an address-space-graphics instance on it and draws the demo scene through it into
// the colour buffer resource `colorBuffer`. Returns "" or what failed.
std::string drawSceneThroughInstance(MonitorHarness& m, uint32_t context, uint32_t blob,
                                     uint64_t blobBytes, uint32_t colorBuffer) {
    const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, blobBytes};
    if (m.lib.stream_renderer_create_blob(context, blob, &args, nullptr, 0, nullptr) != 0) {
        return "the blob was refused";
    }
    m.lib.stream_renderer_ctx_attach_resource(context, blob);
    void* hva = nullptr;
    uint64_t size = 0;
    if (m.lib.stream_renderer_resource_map(blob, &hva, &size) != 0) return "the map was refused";
    uint32_t create[2] = {0x1001, blob};
    if (m.lib.stream_renderer_submit_cmd(create, context, 2) != 0) {
        return "the instance was refused";
    }
    AsgGuestStream stream(m, context, blob, static_cast<uint8_t*>(hva));
    nimbrel::demo::GlesGuestConnection c(stream, nullptr);
    const std::string drawn = nimbrel::demo::drawTriangleScene(c, colorBuffer);
    return !drawn.empty() ? drawn : stream.error;
}

// The colour buffer resource's pixels, read back by a transfer into its guest memory.
Bytes readScene(MonitorHarness& m, uint32_t context, uint32_t resource, GuestMemory& frame) {
    VirtioGpuBox box{0, 0, 0, kSceneSize, kSceneSize, 1};
    if (m.lib.stream_renderer_transfer_read_iov(resource, context, 0, 0, 0, &box, 0, nullptr,
                                                0) != 0) {
        return {};
    }
    return frame.bytes;
}

class MonitorHarnessTest : public nimbrel::testing::MonitorTest {
protected:
    void start(uint32_t flags = kFlags) { startWith(flags); }
};

TEST_F(MonitorHarnessTest, ColorBuffersRoundTripThroughBothTransfers) {
    start();
    struct Case {
        const char* label;
        uint32_t format, bind, width, height;
        size_t bytes;
    };
    const Case cases[] = {
        {"BGRA colour buffer", 1, 0x2, 17, 9, 17 * 9 * 4},
        {"RGBA colour buffer", 67, 0x2, 33, 7, 33 * 7 * 4},
        {"NV12 colour buffer", 166, 0x2, 16, 8, 16 * 8 + 16 * 4},
    };
    uint32_t handle = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GuestMemory memory(c.bytes, {1, 8, c.bytes / 2 + 1});
        ASSERT_EQ(createResource(m, ++handle, c.format, c.bind, c.width, c.height, memory), 0);
        const Bytes written = pattern(c.bytes, static_cast<uint8_t>(handle));
        memory.bytes = written;
        VirtioGpuBox box{0, 0, 0, c.width, c.height, 1};
        ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0),
                  0);
        std::fill(memory.bytes.begin(), memory.bytes.end(), 0);
        ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0),
                  0);
        EXPECT_EQ(memory.bytes, written);

        // Into other guest memory, split elsewhere, for this one call.
        GuestMemory other(c.bytes, {5, 7, 13});
        ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(handle, 0, 0, 0, 0, &box, 0,
                                                          other.iovecs.data(), other.count()),
                  0);
        EXPECT_EQ(other.bytes, written);
        m.lib.stream_renderer_resource_unref(handle);
    }
}

TEST_F(MonitorHarnessTest, RefusedTransfersAnswerAndTheRendererGoesOn) {
    start();
    GuestMemory memory(16 * 16 * 4, {3});
    ASSERT_EQ(createResource(m, 5, 67, 0x2, 16, 16, memory), 0);
    struct Case {
        const char* label;
        uint32_t resource;
        VirtioGpuBox box;
    };
    const Case cases[] = {
        {"unknown resource", 6, {0, 0, 0, 1, 1, 1}},
        {"box past the width", 5, {8, 0, 0, 9, 1, 1}},
        {"box past the height", 5, {0, 15, 0, 1, 2, 1}},
        {"empty box", 5, {0, 0, 0, 0, 1, 1}},
        {"wrapping box", 5, {1, 0, 0, 0xFFFFFFFFu, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VirtioGpuBox box = c.box;
        EXPECT_EQ(m.lib.stream_renderer_transfer_write_iov(c.resource, 0, 0, 0, 0, &box, 0,
                                                           nullptr, 0),
                  22);
        EXPECT_EQ(m.lib.stream_renderer_transfer_read_iov(c.resource, 0, 0, 0, 0, &box, 0,
                                                          nullptr, 0),
                  22);
    }
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
    EXPECT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
    EXPECT_EQ(m.fences(1).size(), 1u);
}

TEST_F(MonitorHarnessTest, ABlobOfItsOwnMemoryMapsPageAligned) {
    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "blob", 0), 0);
    const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 65536};
    ASSERT_EQ(m.lib.stream_renderer_create_blob(1, 20, &args, nullptr, 0, nullptr), 0);
    void* hva = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(m.lib.stream_renderer_resource_map(20, &hva, &size), 0);
    ASSERT_NE(hva, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hva) % 4096, 0u);
    EXPECT_EQ(size, 65536u);
    std::memset(hva, 0x5A, size);  // the whole range is the monitor's to map
    uint32_t mapInfo = 0;
    EXPECT_EQ(m.lib.stream_renderer_resource_map_info(20, &mapInfo), 0);
    EXPECT_EQ(mapInfo, STREAM_RENDERER_MAP_CACHE_CACHED);
    // A blob id nothing registered, and a live id.
    const VirtioGpuBlobCreateArgs unregistered{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 77, 4096};
    EXPECT_EQ(m.lib.stream_renderer_create_blob(1, 21, &unregistered, nullptr, 0, nullptr), -22);
    EXPECT_EQ(m.lib.stream_renderer_create_blob(1, 20, &args, nullptr, 0, nullptr), -22);
    EXPECT_EQ(m.lib.stream_renderer_resource_unmap(20), 0);
    m.lib.stream_renderer_resource_unref(20);
    m.lib.stream_renderer_context_destroy(1);
}

TEST_F(MonitorHarnessTest, AnExternalBlobIsExportedAsADescriptorTheMonitorMaps) {
    start(kFlags | STREAM_RENDERER_FLAGS_USE_EXTERNAL_BLOB);
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "blob", 0), 0);
    const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 8192};
    ASSERT_EQ(m.lib.stream_renderer_create_blob(1, 30, &args, nullptr, 0, nullptr), 0);
    VirtioGpuExportHandle handle{-1, 0};
    ASSERT_EQ(m.lib.stream_renderer_export_blob(30, &handle), 0);
    ASSERT_GT(handle.os_handle, 0);
    EXPECT_EQ(handle.handle_type, STREAM_MEM_HANDLE_TYPE_SHM);
    const int fd = static_cast<int>(handle.os_handle);
    // Two mappings of the descriptor see one region.
    void* first = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* second = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    std::memset(static_cast<char*>(first) + 8000, 0x3C, 192);
    EXPECT_EQ(static_cast<const unsigned char*>(second)[8191], 0x3C);
    munmap(first, 8192);
    munmap(second, 8192);
    close(fd);
    // The descriptor went to the monitor: a second export has none to give.
    VirtioGpuExportHandle again{-1, 0};
    EXPECT_EQ(m.lib.stream_renderer_export_blob(30, &again), -22);
    EXPECT_EQ(again.os_handle, -1);
    m.lib.stream_renderer_resource_unref(30);
    m.lib.stream_renderer_context_destroy(1);
}

TEST_F(MonitorHarnessTest, FencesComeOnceAndInOrderPerRing) {
    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(3, 5, "fence", 0), 0);
    GuestMemory memory(32 * 32 * 4, {});
    ASSERT_EQ(createResource(m, 40, 67, 0x2, 32, 32, memory), 0);
    auto fence = [&](uint64_t id, bool contextRing, uint8_t ring) {
        const VirtioGpuFenceRecord record{
            contextRing ? STREAM_RENDERER_FLAG_FENCE | STREAM_RENDERER_FLAG_FENCE_RING_IDX
                        : STREAM_RENDERER_FLAG_FENCE,
            0, id, contextRing ? 3u : 0u, ring, {}};
        EXPECT_EQ(m.lib.stream_renderer_create_fence(&record), 0);
    };
    // Empty rings report at once, before the call returns.
    fence(1, false, 0);
    EXPECT_EQ(m.fenceCount(), 1u);
    fence(10, true, 0);
    fence(20, true, 1);
    EXPECT_EQ(m.fenceCount(), 3u);

    // Behind a post and a GL sync wait on the global ring; the context rings are not held back.
    m.lib.stream_renderer_flush_resource_and_readback(40, 0, 0, 32, 32, nullptr, 0);
    fence(2, false, 0);
    uint32_t wait[3] = {0x9000, 0x1234, 0};  // a sync handle the host never made
    EXPECT_EQ(m.lib.stream_renderer_submit_cmd(wait, 3, 3), 0);
    fence(3, false, 0);
    fence(11, true, 0);
    fence(21, true, 1);
    m.lib.stream_renderer_flush_resource_and_readback(40, 0, 0, 32, 32, nullptr, 0);
    fence(4, false, 0);

    const std::vector<VirtioGpuFenceRecord> all = m.fences(8);
    EXPECT_EQ(all.size(), 8u);
    std::map<std::pair<uint32_t, uint8_t>, std::vector<uint64_t>> perRing;
    for (const VirtioGpuFenceRecord& f : all) {
        const bool contextRing = f.flags & STREAM_RENDERER_FLAG_FENCE_RING_IDX;
        EXPECT_EQ(f.flags & STREAM_RENDERER_FLAG_FENCE, STREAM_RENDERER_FLAG_FENCE);
        EXPECT_EQ(f.ctx_id, contextRing ? 3u : 0u);
        perRing[{f.ctx_id, f.ring_idx}].push_back(f.fence_id);
    }
    const std::vector<uint64_t> global{1, 2, 3, 4}, ring0{10, 11}, ring1{20, 21};
    EXPECT_EQ((perRing[{0, 0}]), global);
    EXPECT_EQ((perRing[{3, 0}]), ring0);
    EXPECT_EQ((perRing[{3, 1}]), ring1);
    // No fence comes twice.
    usleep(100000);
    EXPECT_EQ(m.fenceCount(), 8u);
    m.lib.stream_renderer_resource_unref(40);
    m.lib.stream_renderer_context_destroy(3);
}

TEST_F(MonitorHarnessTest, TheRendererIsNamedAndTearDownEndsEveryExport) {
    start();
    char name[256] = {};
    size_t length = 0;
    m.lib.nimbrel_backend_getrender(name, sizeof(name), &length);
    EXPECT_NE(std::string(name).find("llvmpipe"), std::string::npos) << name;
    EXPECT_EQ(length, std::strlen(name));

    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 1, "t", 0), 0);
    GuestMemory memory(64, {});
    ASSERT_EQ(createResource(m, 7, 64, 0x400000, 64, 1, memory), 0);
    m.lib.stream_renderer_teardown();
    started = false;
    VirtioGpuBox box{0, 0, 0, 64, 1, 1};
    EXPECT_NE(m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
    EXPECT_NE(m.lib.stream_renderer_context_create(2, 1, "u", 0), 0);
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
    m.lib.stream_renderer_create_fence(&fence);
    EXPECT_EQ(m.fenceCount(), 0u);
}

// The demo's triangle through the guest's stream: renderControl and GLES 2 packets with the
// checksum on, through a PIPE resource, into a COLOR_BUFFER resource, read back by a transfer.
// A start with EGL-on-EGL off draws the same frame: this host reaches its GL through EGL either way.
TEST_F(MonitorHarnessTest, AGuestStreamDrawsTheDemoSceneIntoAColorBufferResource) {
    using nimbrel::demo::kSceneSize;
    // The scene drawn straight through the translator's entries, before the library runs.
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");

    start(scenePipeFlags());
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 5, "scene", 0), 0);
    GuestMemory frame(kSceneSize * kSceneSize * 4, {1, 4095, 9001});
    ASSERT_EQ(createResource(m, 101, 67, 0x2, kSceneSize, kSceneSize, frame), 0);
    m.lib.stream_renderer_ctx_attach_resource(1, 101);
    ASSERT_EQ(nimbrel::demo::streamTriangleScene(m.lib, 1, 100, 101), "");

    VirtioGpuBox box{0, 0, 0, kSceneSize, kSceneSize, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(101, 1, 0, 0, 0, &box, 0, nullptr, 0), 0);
    EXPECT_EQ(frame.bytes, scene.pixels);
    m.lib.stream_renderer_resource_unref(101);
    m.lib.stream_renderer_context_destroy(1);
}

// The same stream through an address-space-graphics instance on a blob of the renderer's own
// memory gives the same frame.
TEST_F(MonitorHarnessTest, TheSceneThroughAnInstanceOnABlobGivesTheSameFrame) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");

    start();
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "asg", 0), 0);
    GuestMemory frame(kSceneSize * kSceneSize * 4, {5});
    ASSERT_EQ(createResource(m, 101, 67, 0x2, kSceneSize, kSceneSize, frame), 0);
    m.lib.stream_renderer_ctx_attach_resource(1, 101);
    ASSERT_EQ(drawSceneThroughInstance(m, 1, 102, 2 << 20, 101), "");
    EXPECT_EQ(readScene(m, 1, 101, frame), scene.pixels);
    // Removing the blob ends the instance; the context goes after.
    m.lib.stream_renderer_resource_unref(102);
    m.lib.stream_renderer_resource_unref(101);
    m.lib.stream_renderer_context_destroy(1);
}

// A monitor that restarts the library after tear-down gets a renderer that starts from
// nothing: each round draws the scene through a pipe into the same resource ids, left alive
// for the tear-down as a monitor leaves them, and reads back the same frame. No start prints
// the GL log on the console, and no round leaves threads behind that the one before did not.
TEST_F(MonitorHarnessTest, EveryStartAfterTearDownDrawsTheSceneAfresh) {
    unsetenv("TAVORO_NIMBREL_EGL");
    unsetenv("TAVORO_EGL_ON_EGL");
    unsetenv("TAVORO_CINDRA_LOG_PRINT");
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");

    std::vector<std::unique_ptr<GuestMemory>> frames;  // the monitor's memory outlives the rounds
    std::vector<size_t> threadsAfterTearDown;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::internal::CaptureStdout();
        const int result = m.start(kFlags);
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0);
        started = true;
        EXPECT_EQ(console.find("gpu info"), std::string::npos) << console;

        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 5, "scene", 0), 0);
        frames.push_back(std::make_unique<GuestMemory>(kSceneSize * kSceneSize * 4,
                                                       std::vector<size_t>{1, 4095}));
        GuestMemory& frame = *frames.back();
        ASSERT_EQ(createResource(m, 101, 67, 0x2, kSceneSize, kSceneSize, frame), 0);
        m.lib.stream_renderer_ctx_attach_resource(1, 101);
        ASSERT_EQ(nimbrel::demo::streamTriangleScene(m.lib, 1, 100, 101), "");
        EXPECT_EQ(readScene(m, 1, 101, frame), scene.pixels);

        m.lib.stream_renderer_teardown();
        started = false;
        threadsAfterTearDown.push_back(MonitorHarness::threadCount());
    }
    EXPECT_EQ(threadsAfterTearDown[2], threadsAfterTearDown[1]);
}

// Tear-down with an address-space-graphics instance still live (its context never destroyed)
// ends its consumer at once and leaves none of the renderer's threads behind; a new start
// serves an instance on the same ids again.
TEST_F(MonitorHarnessTest, TearDownEndsALiveInstanceAndARestartServesOneAgain) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");

    std::vector<std::unique_ptr<GuestMemory>> frames;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        const size_t threadsBefore = MonitorHarness::threadCount();
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "asg", 0), 0);
        frames.push_back(
            std::make_unique<GuestMemory>(kSceneSize * kSceneSize * 4, std::vector<size_t>{5}));
        ASSERT_EQ(createResource(m, 101, 67, 0x2, kSceneSize, kSceneSize, *frames.back()), 0);
        m.lib.stream_renderer_ctx_attach_resource(1, 101);
        ASSERT_EQ(drawSceneThroughInstance(m, 1, 102, 8 << 20, 101), "");
        EXPECT_EQ(readScene(m, 1, 101, *frames.back()), scene.pixels);

        const auto begin = std::chrono::steady_clock::now();
        m.lib.stream_renderer_teardown();
        started = false;
        // Generous for a loaded machine; a consumer left running costs seconds of waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        EXPECT_LE(MonitorHarness::threadCount(), threadsBefore);
    }
}

// A frame's worth of blocks a thread allocates, writes and frees, the way a software host driver
// builds and drops its scenes; the minor page faults of each pass on that thread.
std::vector<long> pageFaultsOfFramePasses(int passes) {
    std::vector<long> faults;
    std::thread([&] {
        constexpr size_t kBlock = 64 * 1024, kBlocks = 768;  // 48 MiB
        std::vector<void*> blocks(kBlocks);
        for (int pass = 0; pass < passes; ++pass) {
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            for (void*& block : blocks) {
                block = std::malloc(kBlock);
                std::memset(block, pass + 1, kBlock);
            }
            getrusage(RUSAGE_THREAD, &after);
            for (size_t i = kBlocks; i-- > 0;) std::free(blocks[i]);
            faults.push_back(after.ru_minflt - before.ru_minflt);
        }
    }).join();
    return faults;
}

TEST_F(MonitorHarnessTest, MemoryAFrameFreesServesTheNextFrameWithoutNewPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by its own rules";
#endif
    start();
    const std::vector<long> faults = pageFaultsOfFramePasses(3);
    ASSERT_EQ(faults.size(), 3u);
    ASSERT_GT(faults[0], 1000);  // the first pass takes its pages from the kernel
    for (int pass : {1, 2}) {
        EXPECT_LT(faults[pass], faults[0] / 8) << "pass " << pass << ": the freed heap went back "
                                               << "to the kernel";
    }
}

// What start-up cannot serve is refused with -1 and a line naming it, and the process goes on:
// a start after each refusal runs. A null memory-report path is skipped.
TEST_F(MonitorHarnessTest, StartUpRefusesWhatItCannotServeAndTheProcessLives) {
    struct Case {
        const char* label;
        uint32_t flags;
        std::vector<StreamRendererParam> extra;
        const char* line;
    };
    const Case cases[] = {
        {"a blocklist that is no pointer", kFlags,
         {{STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST, 7}}, "NATIVE_VULKAN_BLOCKLIST"},
        {"a memory-report path that is no pointer", kFlags,
         {{STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH, 4096}},
         "STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStderr();
        const int result = m.start(c.flags, c.extra);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, -1) << log;
        const size_t refusal = log.find("refused");
        ASSERT_NE(refusal, std::string::npos) << log;
        const size_t begin = log.rfind('\n', refusal) + 1;  // npos + 1 is the first line
        const std::string line = log.substr(begin, log.find('\n', refusal) - begin);
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_EQ(log.find("Started renderer"), std::string::npos) << log;
    }
    start(kFlags);
    m.lib.stream_renderer_teardown();
    started = false;
    ASSERT_EQ(m.start(kFlags, {{STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH, 0}}), 0);
    started = true;
}

}  // namespace
