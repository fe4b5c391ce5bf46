// The Vulkan emulation as a monitor's start meets it, through the library's exports on Mesa: by
// default a live emulation beside the GL one, sharing memory with it; a start that needs the
// Vulkan compositor is refused cleanly while there is none; a guest's colour buffer given a Vulkan
// mode keeps showing what the guest draws. Each case runs in a process of its own.

#include <dirent.h>
#include <gtest/gtest.h>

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

// Until the Vulkan compositor exists, such a start is refused with its line; a later default start
// in the same process is whole again.
[[noreturn]] void compositorStartThenDefault(uint32_t flags) {
    {
        MonitorHarness m;
        ::testing::internal::CaptureStderr();
        const int result = m.start(flags);
        const std::string log = ::testing::internal::GetCapturedStderr();
        fprintf(stderr, "%s\nfirst start: %d\n", log.c_str(), result);
    }
    MonitorHarness m;
    const int result = m.start(kFlags);
    fprintf(stderr, "second start: %d\n", result);
    if (result == 0) m.lib.stream_renderer_teardown();
    fflush(stderr);
    _exit(0);
}

TEST(MonitorVulkan, AStartThatNeedsTheVulkanCompositorIsRefusedAndLeavesNothing) {
    for (uint32_t flag :
         {STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL, STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN}) {
        SCOPED_TRACE(flag);
        EXPECT_EXIT(compositorStartThenDefault(kFlags | flag), ::testing::ExitedWithCode(0),
                    "refused: it needs the Vulkan compositor(.|\n)*first start: -?[1-9][0-9]*\n"
                    "(.|\n)*second start: 0\n");
    }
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
