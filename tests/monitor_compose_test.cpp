// The Vulkan road through the library's exports, headless on lavapipe: YUV frames converted on
// the monitor's thread while the post thread composes them, and the composition that follows
// holds the last frames as the CPU references draw them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/ComposeReference.h"
#include "tests/support/VulkanComposeMonitor.h"

namespace {

using namespace nimbrel::testing;
namespace yuv = nimbrel::testing::yuv_reference;
namespace cref = nimbrel::testing::compose_reference;

constexpr uint32_t W = 64, H = 48;

// A gradient that moves with `step`.
yuv::Planes frame(uint32_t step) {
    yuv::Planes p = yuv::gradient(W, H);
    for (uint8_t& y : p.y) y = uint8_t(16 + (y - 16 + step * 13) % 200);
    for (uint8_t& u : p.u) u = uint8_t(u + step * 7);
    return p;
}

TEST(MonitorCompose, ConversionsRaceCompositionsOfTheirBuffers) {
    unsetenv("DISPLAY");
    VulkanComposeMonitor monitor;
    ASSERT_EQ(monitor.start(), 0);
    const uint32_t yv12 = 1, nv12 = 2, target = 3;
    ASSERT_TRUE(
        monitor.upload(yv12, kVirglYv12, W, H, yuv::guestBytes(frame(0), yuv::Layout::Yv12)));
    ASSERT_TRUE(
        monitor.upload(nv12, kVirglNv12, W, H, yuv::guestBytes(frame(0), yuv::Layout::Nv12)));
    ASSERT_TRUE(monitor.upload(target, kVirglRgba8, W, H, std::vector<uint8_t>(W * H * 4, 0)));
    const std::vector<nimbrel::ComposeLayer> layers = {
        frameLayer(yv12, {0, 0, int32_t(W / 2), int32_t(H)}, {0, 0, float(W / 2), float(H)}),
        frameLayer(nv12, {int32_t(W / 2), 0, int32_t(W), int32_t(H)},
                   {float(W / 2), 0, float(W), float(H)}),
    };
    constexpr uint32_t kSteps = 12;
    for (uint32_t step = 1; step <= kSteps; ++step) {
        ASSERT_TRUE(monitor.submitCompose(target, layers));
        ASSERT_TRUE(monitor.rewrite(yv12, W, H, yuv::guestBytes(frame(step), yuv::Layout::Yv12)));
        ASSERT_TRUE(monitor.rewrite(nv12, W, H, yuv::guestBytes(frame(step), yuv::Layout::Nv12)));
    }
    ASSERT_TRUE(monitor.compose(target, layers));

    const std::vector<uint8_t> last = yuv::reference(frame(kSteps));
    const cref::Image want = cref::reference(
        int(W), int(H), {{&last, int(W), int(H), layers[0]}, {&last, int(W), int(H), layers[1]}});
    EXPECT_EQ(yuv::firstDifference(monitor.read(target, W, H), cref::toBytes(want), W, 2), "");
    monitor.stop();
}

}  // namespace
