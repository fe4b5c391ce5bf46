// The GL display over the translators on headless Mesa, posting into the emulation's
// fake-window surface (a pbuffer read back after each post).

#include "stream-servers/gl/DisplayGl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

using test::Rgba;

constexpr int kSize = 64;  // the fake-window surface of the suite's emulation
constexpr Rgba kRed = {255, 0, 0, 255};

bool isReady(const std::shared_future<void>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class DisplayGlTest : public test::GlEmulationTest {
protected:
    void SetUp() override {
        GlEmulationTest::SetUp();
        mDisplay = s_emulation->getDisplay();
        ASSERT_NE(mDisplay, nullptr);
        mRed = redBuffer();
        ASSERT_NE(mRed, nullptr);
    }

    static std::unique_ptr<ColorBufferGl> redBuffer() {
        return test::makeFilledColorBuffer(s_emulation, 1, kSize, kSize, kRed);
    }

    // What the fake-window surface shows, rows bottom first, alpha left out.
    std::vector<uint8_t> shown() {
        auto* surface =
            static_cast<DisplaySurfaceGl*>(s_emulation->getFakeWindowSurface()->getImpl());
        ScopedContextBind bind(surface->getContextHelper());
        EXPECT_TRUE(bind.isOk());
        std::vector<uint8_t> pixels(kSize * kSize * 4);
        s_gles2.glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
        return pixels;
    }
    static Rgba at(const std::vector<uint8_t>& pixels, int x, int y) {
        return test::RenderTarget::at(pixels, kSize, x, y);
    }

    // The red buffer composed opaquely into `frame`, its overlay options kept.
    DisplayGl::FrameLayer composedLayer(ComposeRect frame) {
        DisplayGl::FrameLayer layer = overlayLayer();
        ComposeLayerInfo compose{};
        compose.composeMode = kComposeModeDevice;
        compose.displayFrame = frame;
        compose.crop = {0, 0, kSize, kSize};
        compose.blendMode = kBlendModeNone;
        compose.alpha = 1.0f;
        layer.composeOptions = compose;
        return layer;
    }

    // A post of composed layers: the display sets up the drawer itself, which clears the
    // surface to the context's clear colour first.
    bool postComposed(std::vector<DisplayGl::FrameLayer> layers) {
        {
            auto* surface =
                static_cast<DisplaySurfaceGl*>(s_emulation->getFakeWindowSurface()->getImpl());
            ScopedContextBind bind(surface->getContextHelper());
            EXPECT_TRUE(bind.isOk());
            s_gles2.glClearColor(0, 0, 0, 1);
        }
        return isReady(mDisplay->post({kSize, kSize, std::move(layers)}));
    }

    DisplayGl::FrameLayer overlayLayer() {
        DisplayGl::FrameLayer layer;
        layer.colorBuffer = mRed.get();
        layer.overlayOptions = DisplayGl::PostWithOverlay{};
        return layer;
    }

    DisplayGl* mDisplay = nullptr;
    std::unique_ptr<ColorBufferGl> mRed;
};

TEST_F(DisplayGlTest, PostDrawsIntoTheViewportAndClearGivesBlack) {
    mDisplay->viewport(kSize / 2, kSize / 2);  // a downscaled post into the lower-left quarter
    EXPECT_TRUE(isReady(mDisplay->post({kSize, kSize, {overlayLayer()}})));
    std::vector<uint8_t> pixels = shown();
    EXPECT_EQ(at(pixels, 5, 5), kRed);
    EXPECT_EQ(at(pixels, kSize / 2 - 1, kSize / 2 - 1), kRed);
    EXPECT_EQ(at(pixels, kSize / 2, 5), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(at(pixels, 5, kSize - 1), (Rgba{0, 0, 0, 255}));

    mDisplay->viewport(kSize, kSize);
    EXPECT_TRUE(isReady(mDisplay->post({kSize, kSize, {overlayLayer()}})));
    EXPECT_EQ(at(shown(), kSize - 1, kSize - 1), kRed);
    mDisplay->clear();
    pixels = shown();
    for (int y = 0; y < kSize; y += 7) {
        for (int x = 0; x < kSize; x += 7) ASSERT_EQ(at(pixels, x, y), (Rgba{0, 0, 0, 255}));
    }
}

// A buffer whose post was downscaled goes away; the surface's context still draws layers.
TEST_F(DisplayGlTest, LayersDrawAfterADownscaledBufferIsDestroyed) {
    mDisplay->viewport(kSize / 4, kSize / 4);
    EXPECT_TRUE(isReady(mDisplay->post({kSize, kSize, {overlayLayer()}})));
    EXPECT_EQ(at(shown(), 5, 5), kRed);
    mRed = redBuffer();  // the first buffer destroyed
    ASSERT_NE(mRed, nullptr);

    mDisplay->viewport(kSize, kSize);
    mDisplay->clear();
    EXPECT_TRUE(postComposed({composedLayer({0, 0, kSize, kSize})}));
    EXPECT_EQ(at(shown(), kSize - 1, kSize - 1), kRed);
}

// With composition options the layer is composed into its display frame (the rest of the
// surface kept); the overlay options of the same layer are not used.
TEST_F(DisplayGlTest, CompositionOptionsWinOverOverlayOptions) {
    mDisplay->viewport(kSize, kSize);
    mDisplay->clear();
    EXPECT_TRUE(postComposed({composedLayer({0, 0, kSize / 2, kSize}), DisplayGl::FrameLayer{}}));
    const std::vector<uint8_t> pixels = shown();
    EXPECT_EQ(at(pixels, 3, 3), kRed);
    EXPECT_EQ(at(pixels, kSize - 3, 3), (Rgba{0, 0, 0, 255}));
}

// Unbound, the display only records the viewport; with the flag cleared it draws into the
// caller's current context and binds nothing.
TEST_F(DisplayGlTest, UnboundAndCallerContextPosts) {
    DisplayGl unbound;
    unbound.viewport(7, 9);
    EXPECT_EQ(unbound.getViewportWidth(), 7);
    EXPECT_EQ(unbound.getViewportHeight(), 9);
    EXPECT_TRUE(isReady(unbound.post({kSize, kSize, {overlayLayer()}})));
    unbound.clear();

    // The caller's context here is the color buffers' own, on a 1 x 1 pbuffer.
    mDisplay->clear();
    const EGLContext before = s_egl.eglGetCurrentContext();
    s_emulation->setUseBoundSurfaceContext(false);
    EXPECT_TRUE(isReady(mDisplay->post({kSize, kSize, {overlayLayer()}})));
    s_emulation->setUseBoundSurfaceContext(true);
    EXPECT_EQ(s_egl.eglGetCurrentContext(), before);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    Rgba drawn{};
    s_gles2.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, drawn.data());
    EXPECT_EQ(drawn, kRed);
    EXPECT_EQ(at(shown(), 5, 5), (Rgba{0, 0, 0, 255}));  // the bound surface untouched
}

}  // namespace
}  // namespace nimbrel
