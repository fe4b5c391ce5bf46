// The Vulkan emulation as a monitor's start meets it, through the library's exports on Mesa: by
// default a live emulation beside the GL one, sharing memory with it; a start that needs the
// Vulkan compositor is refused cleanly while there is none. Each case runs in a process of its own.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/MonitorHarness.h"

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

}  // namespace
