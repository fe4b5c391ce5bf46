// The monitor's window on an X server: the library, loaded with dlopen, places its sub-window on
// the monitor's window and a flush of a COLOR_BUFFER resource shows the resource there.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/MonitorHarness.h"
#include "tests/support/X11WindowPixel.h"
#include "tools/demo/GuestScene.h"

namespace {

constexpr uint32_t kSize = 64;

// A mapped kSize x kSize window on the X server, standing for the monitor's.
Window mappedWindow(Display* display) {
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kSize,
                                              kSize, 0, 0, BlackPixel(display, screen));
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

TEST(MonitorWindow, AFlushShowsTheColorBufferResourceInTheMonitorsWindow) {
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server";
    const Window window = mappedWindow(display);

    nimbrel::testing::MonitorHarness m;
    ASSERT_EQ(m.start(STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL), 0);
    m.lib.nimbrel_backend_setup_window(window, 0, 0, kSize, kSize, kSize, kSize);

    // The top half red, the bottom half green, rows from the top.
    nimbrel::demo::GuestMemory memory(kSize * kSize * 4, {7});
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            uint8_t* p = memory.bytes.data() + (y * kSize + x) * 4;
            p[0] = y < kSize / 2 ? 255 : 0;
            p[1] = y < kSize / 2 ? 0 : 255;
            p[2] = 0;
            p[3] = 255;
        }
    }
    VirtioGpuResourceCreateArgs args{1, 2, 67, 0x2, kSize, kSize, 1, 1, 0, 0, 0};
    ASSERT_EQ(m.lib.stream_renderer_resource_create(&args, memory.iovecs.data(), memory.count()),
              0);
    VirtioGpuBox box{0, 0, 0, kSize, kSize, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(1, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
    m.lib.stream_renderer_flush_resource_and_readback(1, 0, 0, kSize, kSize, nullptr, 0);
    // The fence after the flush comes once the post is done.
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
    ASSERT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
    ASSERT_EQ(m.fences(1).size(), 1u);

    using Rgb = std::array<uint8_t, 3>;
    const Rgb red{255, 0, 0}, green{0, 255, 0};
    auto shown = [&](const std::vector<Rgb>& rgb) {
        return rgb.size() == kSize * kSize && rgb.front() == red && rgb.back() == green;
    };
    const std::vector<Rgb> rgb =
        readWindowImageUntil(display, window, kSize, kSize, shown);
    ASSERT_EQ(rgb.size(), size_t(kSize) * kSize);
    EXPECT_EQ(rgb[(kSize / 4) * kSize + kSize / 2], red);
    EXPECT_EQ(rgb[(3 * kSize / 4) * kSize + kSize / 2], green);
    EXPECT_EQ(rgb.front(), red);
    EXPECT_EQ(rgb.back(), green);

    m.lib.stream_renderer_resource_unref(1);
    m.lib.stream_renderer_teardown();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

// A window the library has no way to show: the guest on Vulkan without the host's own swapchain
// leaves neither a Vulkan display nor a GL emulation for it. The request is refused with a line;
// the monitor's process lives on and the frames it flushes still reach their resources.
TEST(MonitorWindow, AWindowNoDisplayPathCanServeIsRefusedAndTheMonitorLivesOn) {
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server";
    const Window window = mappedWindow(display);

    nimbrel::testing::MonitorHarness m;
    ASSERT_EQ(m.start(STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL |
                      STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL),
              0);
    ::testing::internal::CaptureStderr();
    m.lib.nimbrel_backend_setup_window(window, 0, 0, kSize, kSize, kSize, kSize);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unhandled window surface creation."), std::string::npos) << log;

    nimbrel::demo::GuestMemory memory(kSize * kSize * 4, {7});
    VirtioGpuResourceCreateArgs args{1, 2, 67, 0x2, kSize, kSize, 1, 1, 0, 0, 0};
    ASSERT_EQ(m.lib.stream_renderer_resource_create(&args, memory.iovecs.data(), memory.count()),
              0);
    VirtioGpuBox box{0, 0, 0, kSize, kSize, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(1, 0, 0, 0, 0, &box, 0, nullptr, 0), 0);
    m.lib.stream_renderer_flush_resource_and_readback(1, 0, 0, kSize, kSize, nullptr, 0);
    const VirtioGpuFenceRecord fence{STREAM_RENDERER_FLAG_FENCE, 0, 1, 0, 0, {}};
    ASSERT_EQ(m.lib.stream_renderer_create_fence(&fence), 0);
    EXPECT_EQ(m.fences(1).size(), 1u);

    m.lib.stream_renderer_resource_unref(1);
    m.lib.stream_renderer_teardown();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace
