// A post of a 1280x720 colour buffer into a window of that size through the Vulkan display
// (borrow, the two borrow halves, acquire, blit, present, completion wait) against the same
// barriers, blit and present recorded directly on lavapipe into a second window of that size,
// with one command buffer and one fence wait per frame. Both are set up before the clock runs
// (the display's first post, which builds its swapchain, included) and each iteration times one
// frame of each side by side, so that both meet the same load. Needs an X server (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/VulkanFrameBufferBench.h"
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
        // The frame buffer renders headless; the windows go to the X server.
        FrameBuffer* fb = nimbrel::bench::vulkanFrameBuffer();
        setenv("DISPLAY", name.c_str(), 1);
        if (!fb) return r;
        r.x = XOpenDisplay(nullptr);
        r.colorBuffer = fb->createColorBuffer(kWidth, kHeight, GL_RGBA,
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

// The same work recorded by hand: the borrow barriers, the swapchain image's barriers, the blit
// and the present, in one command buffer with one fence wait per frame.
class DirectFrame {
public:
    explicit DirectFrame(::Display* x)
        : mX(x), mWindow(mappedWindow(x)),
          mDirect(*getGlobalVkEmulation(), mWindow, kWidth, kHeight) {}
    ~DirectFrame() {
        XDestroyWindow(mX, mWindow);
        XSync(mX, False);
    }
    bool ok() const { return mDirect.ok(); }

    void frame(uint32_t colorBuffer) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> borrowed =
            borrowColorBufferForDisplay(colorBuffer);
        mDirect.present(static_cast<const BorrowedImageInfoVk&>(*borrowed));
    }

private:
    ::Display* mX;
    Window mWindow;
    nimbrel::bench::DirectBlitPresent mDirect;
};

// The display's post of the colour buffer into a window of its own, waited for as the frame
// buffer's post worker waits for it.
class DisplayPost {
public:
    explicit DisplayPost(::Display* x) : mX(x), mWindow(mappedWindow(x)) {
        mSurface = createDisplaySurfaceVk(mWindow, kWidth, kHeight);
        if (!mSurface) return;
        mDisplay = createDisplayVk(*getGlobalVkEmulation());
        if (mDisplay) mDisplay->bindToSurface(mSurface.get());
    }
    ~DisplayPost() {
        if (mDisplay) mDisplay->unbindFromSurface();
        mDisplay.reset();
        mSurface.reset();
        XDestroyWindow(mX, mWindow);
        XSync(mX, False);
    }
    bool ok() const { return mDisplay != nullptr; }

    bool frame(uint32_t colorBuffer) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> image =
            borrowColorBufferForDisplay(colorBuffer);
        nimbrel::Display::PostResult result = mDisplay->post(image.get());
        if (!result.success) result = mDisplay->post(image.get());
        if (result.completion.valid()) result.completion.wait();
        return result.success;
    }

private:
    ::Display* mX;
    Window mWindow;
    std::unique_ptr<nimbrel::DisplaySurface> mSurface;
    std::unique_ptr<DisplayVk> mDisplay;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_DisplayVkPostAgainstDirect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    DisplayPost subject(s.x);
    DirectFrame direct(s.x);
    if (!subject.ok() || !direct.ok()) return state.SkipWithError("set-up failed");
    // Outside the clock: the display's first post builds its swapchain and post resources.
    bool ok = subject.frame(s.colorBuffer);
    direct.frame(s.colorBuffer);
    auto post = [&] { return subject.frame(s.colorBuffer) && ok; };
    auto baseline = [&] { direct.frame(s.colorBuffer); };
    nimbrel::bench::SideBySide run({.keepFrames = true});
    for (auto _ : state) {
        if (!run.frame(post, baseline)) return state.SkipWithError("a post failed twice");
    }
    run.report(state, {"post_ms", "direct_ms", "post_over_direct", 1e6});
    if (run.frames()) {
        // Per-frame medians: a frame that the shared machine stalled moves neither.
        state.counters["post_over_direct_p50"] =
            median(run.subjectFrameNs()) / median(run.baselineFrameNs());
    }
}
// Two seconds a repetition: some 200 frames of each, enough for the load of a shared machine to
// fall on both alike.
BENCHMARK(BM_DisplayVkPostAgainstDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
