// The Vulkan road through the library's exports on Xvfb and lavapipe: the guest renders over
// Vulkan and the host presents through its own swapchain, so the frame buffer runs without the
// GL emulation, composes with the Vulkan compositor and posts to the Vulkan display of surface 0.
// RGBA8, YV12 and NV12 frames, a composition of two layers and their posts are read back from
// the monitor's window and held against CPU references.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ComposeReference.h"
#include "tests/support/VulkanComposeMonitor.h"
#include "tests/support/X11WindowPixel.h"

namespace {

using namespace nimbrel::testing;
namespace yuv = nimbrel::testing::yuv_reference;
namespace cref = nimbrel::testing::compose_reference;

constexpr uint32_t W = 64, H = 48;
using Rgb = std::array<uint8_t, 3>;

// The RGB of RGBA bytes.
std::vector<Rgb> rgbOf(const std::vector<uint8_t>& rgba) {
    std::vector<Rgb> out;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out.push_back({rgba[i], rgba[i + 1], rgba[i + 2]});
    }
    return out;
}

// The first pixel more than `tolerance` off, as a message; empty when none is.
std::string firstDifference(const std::vector<Rgb>& got, const std::vector<Rgb>& want,
                            int tolerance) {
    if (got.size() != want.size()) return "the window could not be read";
    for (size_t i = 0; i < want.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(got[i][c]) - int(want[i][c])) > tolerance) {
                return "pixel (" + std::to_string(i % W) + "," + std::to_string(i / W) +
                       ") channel " + std::to_string(c) + ": " + std::to_string(got[i][c]) +
                       " != " + std::to_string(want[i][c]);
            }
        }
    }
    return {};
}

std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

class MonitorComposeX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        XInitThreads();
        // The virtual server resets when its last client leaves and turns connections away now
        // and then while it is busy: one connection stays for the process, and a few tries. The
        // pointer is volatile so that the optimiser keeps it, and the leak check sees it held.
        static ::Display* volatile keepServer = nullptr;
        if (!keepServer) keepServer = XOpenDisplay(nullptr);
        for (int attempt = 0; attempt < 50 && !display; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            display = XOpenDisplay(nullptr);
        }
        ASSERT_NE(display, nullptr) << "no X server";
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, W, H, 0, 0,
                                     BlackPixel(display, screen));
        XMapWindow(display, window);
        XSync(display, False);
        ::testing::internal::CaptureStderr();
        const int result = monitor.start();
        startLog = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, 0) << startLog;
        started = true;
        monitor.m.lib.nimbrel_backend_setup_window(window, 0, 0, W, H, W, H);
    }
    void TearDown() override {
        if (started) monitor.stop();
        if (display) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    // The window once it shows `want` within `tolerance` (or what it shows after the wait).
    std::string shows(const std::vector<Rgb>& want, int tolerance) {
        const std::vector<Rgb> got =
            readWindowImageUntil(display, window, W, H, [&](const std::vector<Rgb>& rgb) {
                return firstDifference(rgb, want, tolerance).empty();
            });
        return firstDifference(got, want, tolerance);
    }

    Display* display = nullptr;
    Window window = 0;
    VulkanComposeMonitor monitor;
    std::string startLog;
    bool started = false;
};

TEST_F(MonitorComposeX11Test, StartsOnVulkanAloneAndPostsEachFrameFormat) {
    // No GL emulation describes the host: Vulkan does; the compositor and surface 0's display are
    // the Vulkan ones.
    EXPECT_NE(startLog.find("Graphics API Version Vulkan "), std::string::npos) << startLog;
    EXPECT_NE(startLog.find("useVulkanComposition: true"), std::string::npos);
    EXPECT_NE(startLog.find("Creating new DisplayVk for surface id 0. Success? 1"),
              std::string::npos);
    EXPECT_EQ(startLog.find("Failed to initialize"), std::string::npos) << startLog;

    const yuv::Planes planes = yuv::gradient(W, H);
    const std::vector<uint8_t> rgba = cref::sourceBytes(W, H, 5, true);
    struct Case {
        const char* name;
        uint32_t format;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> shown;  // RGBA
        int tolerance;
    };
    const Case cases[] = {
        {"RGBA8", kVirglRgba8, rgba, rgba, 0},
        {"YV12", kVirglYv12, yuv::guestBytes(planes, yuv::Layout::Yv12), yuv::reference(planes),
         1},
        {"NV12", kVirglNv12, yuv::guestBytes(planes, yuv::Layout::Nv12), yuv::reference(planes),
         1},
    };
    uint32_t handle = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(monitor.upload(++handle, c.format, W, H, c.bytes));
        ASSERT_TRUE(monitor.post(handle, W, H));
        EXPECT_EQ(shows(rgbOf(c.shown), c.tolerance), "");
    }
}

TEST_F(MonitorComposeX11Test, TwoLayersComposedIntoATargetShowWhenItIsPosted) {
    // A YV12 frame under a translucent RGBA8 layer, scaled by 1.5 into the middle.
    const yuv::Planes planes = yuv::gradient(W, H);
    const std::vector<uint8_t> over = cref::sourceBytes(32, 24, 9, false);
    ASSERT_TRUE(monitor.upload(1, kVirglYv12, W, H, yuv::guestBytes(planes, yuv::Layout::Yv12)));
    ASSERT_TRUE(monitor.upload(2, kVirglRgba8, 32, 24, over));
    ASSERT_TRUE(monitor.upload(3, kVirglRgba8, W, H, solid(W, H, {255, 255, 255, 255})));
    const std::vector<nimbrel::ComposeLayer> layers = {
        frameLayer(1, {0, 0, int32_t(W), int32_t(H)}, {0, 0, float(W), float(H)}),
        frameLayer(2, {8, 8, 56, 44}, {0, 0, 32, 24}),
    };
    ASSERT_TRUE(monitor.compose(3, layers));
    ASSERT_TRUE(monitor.post(3, W, H));

    const std::vector<uint8_t> converted = yuv::reference(planes);
    const cref::Image want = cref::reference(
        int(W), int(H), {{&converted, int(W), int(H), layers[0]}, {&over, 32, 24, layers[1]}});
    EXPECT_EQ(shows(rgbOf(cref::toBytes(want)), 2), "");
}

TEST_F(MonitorComposeX11Test, ClosedResourcesTearTheirImagesDownAndTheirIdsServeNewOnes) {
    const uint32_t source = 4, target = 5;
    ASSERT_TRUE(monitor.upload(source, kVirglRgba8, W, H, solid(W, H, {255, 0, 0, 255})));
    ASSERT_TRUE(monitor.upload(target, kVirglRgba8, W, H, solid(W, H, {0, 0, 0, 255})));
    ASSERT_TRUE(monitor.compose(target, {frameLayer(source, {0, 0, int32_t(W), int32_t(H)},
                                                    {0, 0, float(W), float(H)})}));
    ASSERT_TRUE(monitor.post(target, W, H));
    EXPECT_EQ(shows(std::vector<Rgb>(W * H, Rgb{255, 0, 0}), 0), "");

    // Both ids again, the source at another size: the new images are drawn from and into.
    monitor.remove(source);
    monitor.remove(target);
    ASSERT_TRUE(monitor.upload(source, kVirglRgba8, 16, 16, solid(16, 16, {0, 0, 255, 255})));
    ASSERT_TRUE(monitor.upload(target, kVirglRgba8, W, H, solid(W, H, {0, 0, 0, 255})));
    ASSERT_TRUE(monitor.compose(
        target, {frameLayer(source, {0, 0, int32_t(W), int32_t(H)}, {0, 0, 16, 16})}));
    ASSERT_TRUE(monitor.post(target, W, H));
    EXPECT_EQ(shows(std::vector<Rgb>(W * H, Rgb{0, 0, 255}), 0), "");
}

// A monitor that tears the library down and starts it again in the same process gets a whole
// Vulkan road back: the second start's posts show in the window as the first start's did.
TEST_F(MonitorComposeX11Test, ARestartAfterTearDownPostsAgain) {
    const std::vector<uint8_t> red = solid(W, H, {255, 0, 0, 255});
    ASSERT_TRUE(monitor.upload(21, kVirglRgba8, W, H, red));
    ASSERT_TRUE(monitor.post(21, W, H));
    EXPECT_EQ(shows(rgbOf(red), 0), "");

    monitor.stop();
    started = false;
    ASSERT_EQ(monitor.start(), 0);
    started = true;
    monitor.m.lib.nimbrel_backend_setup_window(window, 0, 0, W, H, W, H);
    const std::vector<uint8_t> green = solid(W, H, {0, 255, 0, 255});
    ASSERT_TRUE(monitor.upload(22, kVirglRgba8, W, H, green));
    ASSERT_TRUE(monitor.post(22, W, H));
    EXPECT_EQ(shows(rgbOf(green), 0), "");
}

}  // namespace
