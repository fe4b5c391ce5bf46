// A post of a 1280x720 colour buffer into a window of that size through the Vulkan display
// (borrow, the two borrow halves, acquire, blit, present, completion wait) against the same
// barriers, blit and present recorded directly on lavapipe into a second window of that size,
// with one command buffer and one fence wait per frame. Needs an X server (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/DisplayVk.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
// Xlib last: its macros clash with names above.
#include "bench/VulkanPresentBench.h"

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;

struct Setup {
    ::Display* x = nullptr;
    uint32_t colorBuffer = 0;
    bool ok = false;
};

Window mappedWindow(::Display* x) { return nimbrel::bench::mappedWindow(x, kWidth, kHeight); }

// One frame buffer with the Vulkan emulation and a Vulkan-only colour buffer for the process.
Setup& setup() {
    static Setup s = [] {
        Setup r;
        const char* display = getenv("DISPLAY");
        if (!display) return r;
        const std::string name = display;
        XInitThreads();
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
        unsetenv("DISPLAY");  // the frame buffer renders headless
        const bool fb = FrameBuffer::initialize(64, 64, false, true);
        setenv("DISPLAY", name.c_str(), 1);
        if (!fb || !getGlobalVkEmulation()) return r;
        r.x = XOpenDisplay(nullptr);
        r.colorBuffer = FrameBuffer::getFB()->createColorBuffer(kWidth, kHeight, GL_RGBA,
                                                                FRAMEWORK_FORMAT_GL_COMPATIBLE);
        r.ok = r.x && setupVkColorBuffer(r.colorBuffer, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                         nullptr, nullptr, nullptr, nullptr);
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0x80);
        r.ok = r.ok && updateColorBufferFromBytes(r.colorBuffer, 0, 0, kWidth, kHeight,
                                                  pixels.data(), pixels.size());
        return r;
    }();
    return s;
}

void BM_DisplayVkPost(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    const Window w = mappedWindow(s.x);
    std::unique_ptr<nimbrel::DisplaySurface> surface = createDisplaySurfaceVk(w, kWidth, kHeight);
    std::unique_ptr<DisplayVk> display = createDisplayVk(*getGlobalVkEmulation());
    display->bindToSurface(surface.get());
    for (auto _ : state) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> image =
            borrowColorBufferForDisplay(s.colorBuffer);
        nimbrel::Display::PostResult result = display->post(image.get());
        if (!result.success) result = display->post(image.get());
        if (result.completion.valid()) result.completion.wait();
    }
    display->unbindFromSurface();
    display.reset();
    surface.reset();
    XDestroyWindow(s.x, w);
    XSync(s.x, False);
}
BENCHMARK(BM_DisplayVkPost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work recorded by hand: the borrow barriers, the swapchain image's barriers, the blit
// and the present, in one command buffer with one fence wait per frame.
void BM_DirectBlitPresent(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    const Window w = mappedWindow(s.x);
    {
        nimbrel::bench::DirectBlitPresent direct(*getGlobalVkEmulation(), w, kWidth, kHeight);
        for (auto _ : state) {
            std::unique_ptr<nimbrel::BorrowedImageInfo> borrowed =
                borrowColorBufferForDisplay(s.colorBuffer);
            direct.present(static_cast<const BorrowedImageInfoVk&>(*borrowed));
        }
    }
    XDestroyWindow(s.x, w);
    XSync(s.x, False);
}
BENCHMARK(BM_DirectBlitPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
