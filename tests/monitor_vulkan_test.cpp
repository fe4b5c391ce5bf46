// The Vulkan emulation as a monitor's start meets it, through the library's exports on Mesa: by
// default a live emulation beside the GL one, sharing memory with it; a start with the guest or
// the host's presentation on Vulkan runs on the Vulkan compositor; a guest's colour buffer given a
// Vulkan mode keeps showing what the guest draws. Each case runs in a process of its own.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/MonitorHarness.h"
#include "tools/demo/GuestScene.h"
#include "tools/demo/TriangleScene.h"

namespace {

using nimbrel::testing::MonitorHarness;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;

// Starts the library with `flags`, then tears it down; prints the start's result and log and
// exits with 0.
[[noreturn]] void startAndReport(uint32_t flags) {
    MonitorHarness m;
    ::testing::internal::CaptureStderr();
    const int result = m.start(flags);
    if (result == 0) m.lib.stream_renderer_teardown();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const bool interop = log.find("glInteropSupported: true") != std::string::npos;
    fprintf(stderr, "%s\nstart result: %d, interop: %s\n", log.c_str(), result,
            interop ? "yes" : "no");
    fflush(stderr);
    _exit(0);
}

TEST(MonitorVulkan, ByDefaultTheEmulationIsLiveAndSharesMemoryWithGl) {
    EXPECT_EXIT(startAndReport(kFlags), ::testing::ExitedWithCode(0),
                "Nimbrel chose best rendering GPU: llvmpipe(.|\n)*start result: 0, interop: yes\n");
}

// A start with the guest on Vulkan, the host's own swapchain or both runs headless without
// failing: a colour buffer written, posted and read back keeps its bytes, and a default start
// after the tear-down in the same process is whole again.
[[noreturn]] void vulkanStartThenDefault(uint32_t flags) {
    {
        MonitorHarness m;
        ::testing::internal::CaptureStderr();
        const int result = m.start(flags);
        std::string outcome = "failed";
        if (result == 0) {
            std::vector<uint8_t> bytes(16 * 16 * 4);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
            std::vector<uint8_t> memory = bytes;
            VirtioGpuIovec iovec{reinterpret_cast<uint64_t>(memory.data()), memory.size()};
            VirtioGpuBox box{0, 0, 0, 16, 16, 1};
            const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
            if (m.createResource(5, 67, 0x2, 16, 16, &iovec, 1) == 0 &&
                m.lib.stream_renderer_transfer_write_iov(5, 0, 0, 0, 0, &box, 0, nullptr, 0) == 0) {
                m.lib.stream_renderer_flush_resource_and_readback(5, 0, 0, 16, 16, nullptr, 0);
                std::fill(memory.begin(), memory.end(), 0);
                if (m.lib.stream_renderer_create_fence(&fence) == 0 && m.fences(1).size() == 1 &&
                    m.lib.stream_renderer_transfer_read_iov(5, 0, 0, 0, 0, &box, 0, nullptr, 0) ==
                        0) {
                    outcome = memory == bytes ? "kept" : "changed";
                }
            }
            m.lib.stream_renderer_resource_unref(5);
            m.lib.stream_renderer_teardown();
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        fprintf(stderr, "%s\nfirst start: %d, frame %s\n", log.c_str(), result, outcome.c_str());
    }
    MonitorHarness m;
    const int result = m.start(kFlags);
    fprintf(stderr, "second start: %d\n", result);
    if (result == 0) m.lib.stream_renderer_teardown();
    fflush(stderr);
    _exit(0);
}

TEST(MonitorVulkan, AStartWithTheGuestOnVulkanOrTheHostsSwapchainRunsWithoutGl) {
    for (uint32_t flags : {STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL,
                           STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN,
                           STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL |
                               STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN}) {
        SCOPED_TRACE(flags);
        EXPECT_EXIT(vulkanStartThenDefault(kFlags | flags), ::testing::ExitedWithCode(0),
                    "useVulkanComposition: true(.|\n)*first start: 0, frame kept\n"
                    "(.|\n)*second start: 0\n");
    }
}

// On a host without a Vulkan driver the frame buffer cannot start the Vulkan compositor: the
// start is refused with -1 and a line, the monitor's process lives, and a default start (GL
// alone) runs.
[[noreturn]] void startWithoutVulkanDriver(uint32_t flags) {
    setenv("VK_ICD_FILENAMES", "/nonexistent/vulkan_icd.json", 1);
    {
        MonitorHarness m;
        fprintf(stderr, "first start: %d\n", m.start(flags));
    }
    MonitorHarness m;
    const int result = m.start(kFlags);
    fprintf(stderr, "second start: %d\n", result);
    if (result == 0) m.lib.stream_renderer_teardown();
    fflush(stderr);
    _exit(0);
}

TEST(MonitorVulkan, WithoutAVulkanDriverAStartThatNeedsTheCompositorIsRefused) {
    EXPECT_EXIT(startWithoutVulkanDriver(kFlags | STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL |
                                         STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN),
                ::testing::ExitedWithCode(0),
                "Failed to get CompositorVk from VkEmulation(.|\n)*No renderer started(.|\n)*"
                "first start: -1\n(.|\n)*second start: 0\n");
}

int openFds() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// A guest gives a colour buffer a Vulkan mode through renderControl: the buffer gets its Vulkan
// twin (memory GL imports), draws and flushes still reach it, and removing the resource tears
// the twin down with its descriptors. An unknown colour buffer is refused.
TEST(MonitorVulkan, AColorBufferInVulkanModeShowsTheGuestsFrame) {
    using nimbrel::demo::GuestMemory;
    using nimbrel::demo::kSceneSize;
    MonitorHarness m;
    ASSERT_EQ(m.start(kFlags), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(1, 2, "vk", 0), 0);
    GuestMemory shared(kSceneSize * kSceneSize * 4, {7});
    GuestMemory plain(kSceneSize * kSceneSize * 4, {9});
    const int fdsBefore = openFds();
    ASSERT_EQ(m.createResource(101, 67, 0x2, kSceneSize, kSceneSize, shared.iovecs.data(),
                               shared.count()),
              0);
    ASSERT_EQ(m.createResource(102, 67, 0x2, kSceneSize, kSceneSize, plain.iovecs.data(),
                               plain.count()),
              0);
    m.lib.stream_renderer_ctx_attach_resource(1, 101);
    m.lib.stream_renderer_ctx_attach_resource(1, 102);
    {
        nimbrel::demo::PipeGuestStream stream(m.lib, 1, 100);
        nimbrel::demo::GlesGuestConnection c(stream, "pipe:opengles");
        c.rc.rcSetColorBufferVulkanMode(101, 0);
        c.rc.rcSetColorBufferVulkanMode2(424242, 0, 1);
        EXPECT_EQ(c.exchange(), (std::vector<int32_t>{0, -1}));
        EXPECT_EQ(nimbrel::demo::drawTriangleScene(c, 101), "");
        EXPECT_EQ(nimbrel::demo::drawTriangleScene(c, 102), "");
        EXPECT_EQ(stream.error, "");
    }
    m.lib.stream_renderer_resource_unref(100);
    VirtioGpuBox box{0, 0, 0, kSceneSize, kSceneSize, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(101, 1, 0, 0, 0, &box, 0, nullptr, 0), 0);
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(102, 1, 0, 0, 0, &box, 0, nullptr, 0), 0);
    EXPECT_EQ(shared.bytes, plain.bytes);
    EXPECT_NE(shared.bytes, std::vector<uint8_t>(shared.bytes.size(), 0));  // drawn
    m.lib.stream_renderer_resource_unref(101);
    m.lib.stream_renderer_resource_unref(102);
    m.lib.stream_renderer_context_destroy(1);
    EXPECT_EQ(openFds(), fdsBefore);
    m.lib.stream_renderer_teardown();
}

}  // namespace

// A guest's Vulkan packets reach the decoder through a pipe connection: the instance version
// (asked through the decoder state, capped at 1.1) comes back with its result, a packet of an
// unknown Vulkan opcode closes only that connection, and after a tear-down a new start decodes
// Vulkan again. Prints what each start's connection answered.
[[noreturn]] void vulkanPacketsAcrossARestart() {
    for (int round = 0; round < 2; ++round) {
        MonitorHarness m;
        if (m.start(kFlags) != 0 || m.lib.stream_renderer_context_create(1, 2, "vk", 0) != 0 ||
            m.lib.stream_renderer_context_create(2, 3, "vk2", 0) != 0) {
            fprintf(stderr, "round %d: no start\n", round);
            fflush(stderr);
            _exit(0);
        }
        std::string answers;
        for (uint32_t context : {1u, 2u}) {
            nimbrel::demo::PipeGuestStream stream(m.lib, context, 100 + context);
            const char kService[] = "pipe:opengles";
            const uint32_t clientFlags = 0;
            // vkEnumerateInstanceVersion: header, sequence number, the version's placeholder. The
            // second connection first sends an opcode of the Vulkan range that names no command.
            const uint32_t unknown[4] = {20187, 16, 1, 0};
            const uint32_t version[4] = {20137, 16, 1, 0};
            bool sent = stream.write(kService, sizeof(kService)) &&
                        stream.write(&clientFlags, sizeof(clientFlags));
            if (context == 2) sent = sent && stream.write(unknown, sizeof(unknown));
            sent = sent && stream.write(version, sizeof(version));
            const std::vector<uint8_t> reply = sent ? stream.read(8) : std::vector<uint8_t>{};
            uint32_t words[2] = {0, 0};
            if (reply.size() == 8) std::memcpy(words, reply.data(), 8);
            char answer[96];
            snprintf(answer, sizeof(answer), " [%zu bytes, version 0x%x, result %d]", reply.size(),
                     words[0], static_cast<int32_t>(words[1]));
            answers += answer;
        }
        fprintf(stderr, "round %d:%s\n", round, answers.c_str());
        m.lib.stream_renderer_teardown();
    }
    fflush(stderr);
    _exit(0);
}

TEST(MonitorVulkan, GuestVulkanPacketsAreDecodedBeforeAndAfterARestart) {
    // 0x401 << 12 is version 1.1.0; the connection that sent an unknown opcode gets no reply.
    EXPECT_EXIT(vulkanPacketsAcrossARestart(), ::testing::ExitedWithCode(0),
                "round 0: \\[8 bytes, version 0x401000, result 0\\] \\[0 bytes[^]]*\\]\n"
                "(.|\n)*round 1: \\[8 bytes, version 0x401000, result 0\\] \\[0 bytes[^]]*\\]\n");
}
