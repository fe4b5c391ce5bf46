// The GL compositor over the translators on headless Mesa: layers composed into a color buffer
// against a CPU reference composite.

#include "stream-servers/gl/CompositorGl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/TextureDraw.h"
#include "tests/support/ComposeLayerModel.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

using test::Rgba;

// Neither size is square, so mixed-up width and height would show. The frame is exactly twice the
// source in both directions.
constexpr int kFrameW = 16, kFrameH = 12, kSourceW = 8, kSourceH = 6;

Rgba sourcePixel(int x, int y) {  // y counts rows from the top of the source
    // Every channel stays within a byte: the last texel, (7, 5), is {220, 205, 114 % 100 = 14,
    // 232}. Red and alpha follow the column and green the row, so a flip or turn gives other
    // colors, and the varying alpha makes the blend mode matter.
    return {static_cast<uint8_t>(x * 30 + 10), static_cast<uint8_t>(y * 40 + 5),
            static_cast<uint8_t>((x * 7 + y * 13) % 100), static_cast<uint8_t>(120 + x * 16)};
}

ComposeLayerInfo layerOf(int mode, ComposeRect frame, ComposeRectF crop, int blend, float alpha,
                         int transform = 0, ComposeColor color = {}) {
    // Value-initialised, so fields not set below are zero.
    ComposeLayerInfo layer{};
    layer.composeMode = mode;
    layer.displayFrame = frame;
    layer.crop = crop;
    layer.blendMode = blend;
    layer.alpha = alpha;
    layer.color = color;
    layer.transform = transform;
    return layer;
}

class CompositorGlTest : public test::GlEmulationTest {
protected:
    // Uses the emulation's real context helper and texture drawer. Handles differ between the
    // buffers of this file.
    std::unique_ptr<ColorBufferGl> makeBuffer(int width, int height, uint32_t handle) {
        return ColorBufferGl::create(s_emulation->getEGLDisplay(), width, height, GL_RGBA,
                                     FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
                                     s_emulation->getColorBufferContextHelper(),
                                     s_emulation->getTextureDraw(), false, false);
    }
    // The target lent for composition, its callback counted.
    std::unique_ptr<BorrowedImageInfo> borrowTarget(ColorBufferGl& target) {
        auto info = target.getBorrowedImageInfo();
        auto* gl = static_cast<BorrowedImageInfoGl*>(info.get());
        // The capture copies the old callback before the assignment replaces it, so the buffer's
        // own callback still runs after the count. The lambda holds the fixture's address, so the
        // loan must not be used after the test ends.
        gl->onCommandsIssued = [this, inner = gl->onCommandsIssued] {
            ++mCallbacks;
            inner();
        };
        return info;
    }
    int mCallbacks = 0;
};

TEST_F(CompositorGlTest, LayersMatchTheReferenceCompositeAndTheViewportIsKept) {
    auto target = makeBuffer(kFrameW, kFrameH, 1);
    auto source = makeBuffer(kSourceW, kSourceH, 2);
    ASSERT_TRUE(target && source);
    std::vector<uint8_t> pixels(kSourceW * kSourceH * 4);
    for (int y = 0; y < kSourceH; ++y) {
        for (int x = 0; x < kSourceW; ++x) {
            const Rgba p = sourcePixel(x, y);
            // Rows are tightly packed from the top: texel (3, 2) starts at byte (2 * 8 + 3) * 4 =
            // 76.
            std::copy(p.begin(), p.end(), pixels.begin() + (y * kSourceW + x) * 4);
        }
    }
    ASSERT_TRUE(source->replaceContents(pixels.data(), pixels.size()));

    // Crops as large as their frames (turned where the transform turns) sample texel centres;
    // the last layer is scaled, and the buffers' linear filtering mixes texels there.
    const std::vector<ComposeLayerInfo> layers = {
        layerOf(kComposeModeSolidColor, {0, 0, kFrameW, kFrameH}, {}, kBlendModeNone, 1.0f, 0,
                {10, 200, 30, 255}),
        layerOf(kComposeModeDevice, {2, 1, 6, 7}, {1, 1, 7, 5}, kBlendModePremultiplied, 0.5f,
                4),
        layerOf(kComposeModeDevice, {0, 0, 4, 4}, {0, 0, 4, 4}, kBlendModeNone, 1.0f),  // no source
        layerOf(kComposeModeDevice, {8, 6, 14, 10}, {0, 2, 6, 6}, kBlendModeNone, 1.0f, 1),
        layerOf(kComposeModeSolidColor, {4, 4, 12, 8}, {}, kBlendModePremultiplied, 0.5f, 0,
                {255, 0, 0, 128}),
        // The whole source at half its size: each pixel filtered from four texels.
        layerOf(kComposeModeDevice, {12, 0, 16, 3}, {0, 0, kSourceW, kSourceH}, kBlendModeNone,
                1.0f),
    };
    // Columns 12 to 15 and rows 0 to 2, where the 8x6 source is shrunk to 4x3.
    const ComposeRect scaled = layers.back().displayFrame;
    Compositor::CompositionRequest request;
    request.target = borrowTarget(*target);
    for (size_t i = 0; i < layers.size(); ++i) {
        // Layer 2 is a device layer without a source and must be skipped. The solid layers are
        // lent the source as well, which compose() ignores for them.
        request.layers.push_back({i == 2 ? nullptr : source->getBorrowedImageInfo(), layers[i]});
    }

    CompositorGl* compositor = s_emulation->getCompositor();
    ASSERT_NE(compositor, nullptr);
    auto* surface = static_cast<DisplaySurfaceGl*>(
        s_emulation->getFakeWindowSurface()->getImpl());
    GLint viewport[4] = {};
    // A skipped layer leaves its only trace in the log, so stderr is captured around the
    // composition.
    testing::internal::CaptureStderr();
    {
        // The viewport is context state. It has to be set and read in the surface's own context,
        // the one compose() draws in, or the check would prove nothing.
        ScopedContextBind bind(surface->getContextHelper());
        ASSERT_TRUE(bind.isOk());
        // Four different values, none of them a size used here, so a viewport left at 16x12 or
        // restored in the wrong order is caught.
        s_gles2.glViewport(1, 2, 3, 4);
        auto done = compositor->compose(request);
        // A wait of zero seconds accepts only a future that was already satisfied when compose()
        // returned.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
        // Starts at -1 so that a query that writes nothing cannot pass for binding 0.
        GLint framebuffer = -1;
        s_gles2.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        EXPECT_EQ(framebuffer, 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("CompositorGl did not find BorrowedImageInfoGl"), std::string::npos);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 3, 4}));
    // One callback per request, not per layer, and the skipped layer does not suppress it.
    EXPECT_EQ(mCallbacks, 1);

    std::vector<uint8_t> result(kFrameW * kFrameH * 4);
    target->readback(result.data(), false);
    int mismatches = 0;
    // Stops after five mismatches, so a wholly wrong image does not flood the output.
    for (int row = 0; row < kFrameH && mismatches < 5; ++row) {
        for (int x = 0; x < kFrameW && mismatches < 5; ++x) {
            // The reference may start from transparent black whatever the target held, because
            // layer 0 is opaque and covers the whole frame. The other layers are applied in
            // request order with the same one left out.
            Rgba want{0, 0, 0, 0};
            for (size_t i = 0; i < layers.size(); ++i) {
                if (i == 2) continue;
                want = test::composeLayerPixel(layers[i], x, row, want, sourcePixel,
                                               {true, kSourceW, kSourceH});
            }
            // Right and bottom are exclusive: (12, 2) lies in the scaled layer and (12, 3) does
            // not. Filtered pixels may differ by 2, all others by 1.
            const bool inScaled = x >= scaled.left && x < scaled.right && row >= scaled.top &&
                                  row < scaled.bottom;
            const Rgba got = test::RenderTarget::at(result, kFrameW, x, row);
            test::expectNearPixel(got, want, inScaled ? 2 : 1, x, row, &mismatches);
        }
    }
}

// Without a surface or without a target nothing is drawn and no callback runs; the future is
// satisfied either way.
TEST_F(CompositorGlTest, UnboundOrTargetlessComposeDrawsNothing) {
    auto target = makeBuffer(4, 4, 3);
    ASSERT_NE(target, nullptr);
    // White, while the solid layer is blue, so a single drawn pixel would change the readback.
    const std::vector<uint8_t> white(4 * 4 * 4, 255);
    ASSERT_TRUE(target->replaceContents(white.data(), white.size()));
    const ComposeLayerInfo solid = layerOf(kComposeModeSolidColor, {0, 0, 4, 4}, {},
                                           kBlendModeNone, 1.0f, 0, {0, 0, 255, 255});

    // Never given a surface, so compose() returns at its first check.
    CompositorGl unbound(s_emulation->getTextureDraw());
    Compositor::CompositionRequest request;
    request.target = borrowTarget(*target);
    request.layers.push_back({nullptr, solid});
    EXPECT_EQ(unbound.compose(request).wait_for(std::chrono::seconds(0)),
              std::future_status::ready);

    // This compositor is bound and gets as far as the target check, which is why a log line is
    // expected here.
    Compositor::CompositionRequest targetless;
    targetless.layers.push_back({nullptr, solid});
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_emulation->getCompositor()->compose(targetless).wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "CompositorGl did not find BorrowedImageInfoGl"),
              std::string::npos);

    // Covers both calls, though only the first request had a callback to run.
    EXPECT_EQ(mCallbacks, 0);
    std::vector<uint8_t> result(white.size());
    target->readback(result.data(), false);
    EXPECT_EQ(result, white);
}

// The frame buffer lets go of a target and a source while they are lent (a guest closed them):
// the composition still draws into the target, and both go once the request does.
TEST_F(CompositorGlTest, LentBuffersLiveUntilTheRequestGoes) {
    // Shared ownership lets a loan keep the buffer once the test gives up its own reference.
    std::shared_ptr<ColorBufferGl> target = makeBuffer(4, 4, 4);
    std::shared_ptr<ColorBufferGl> source = makeBuffer(2, 2, 5);
    ASSERT_TRUE(target && source);
    const std::vector<uint8_t> red = {255, 0, 0, 255, 255, 0, 0, 255,
                                      255, 0, 0, 255, 255, 0, 0, 255};
    ASSERT_TRUE(source->replaceContents(red.data(), red.size()));
    Compositor::CompositionRequest request;
    request.target = borrowTarget(*target);
    // The crop's top is 2 and its bottom 0, so it runs upwards. The source is a single color, so
    // this cannot affect the result.
    request.layers.push_back({source->getBorrowedImageInfo(),
                              layerOf(kComposeModeDevice, {0, 0, 4, 4}, {0, 2, 2, 0},
                                      kBlendModeNone, 1.0f)});
    // Weak references watch the buffers without keeping them alive.
    const std::weak_ptr<ColorBufferGl> lentTarget = target, lentSource = source;
    target.reset();
    source.reset();
    // From here on only the loans inside the request hold the buffers.
    ASSERT_FALSE(lentTarget.expired());
    ASSERT_FALSE(lentSource.expired());

    auto* surface =
        static_cast<DisplaySurfaceGl*>(s_emulation->getFakeWindowSurface()->getImpl());
    {
        ScopedContextBind bind(surface->getContextHelper());
        ASSERT_TRUE(bind.isOk());
        s_emulation->getCompositor()->compose(request).wait();
    }
    EXPECT_EQ(mCallbacks, 1);
    std::vector<uint8_t> result(4 * 4 * 4);
    // The shared pointer from lock() is a temporary that ends with this statement, so it does not
    // hold up the expiry checked below.
    lentTarget.lock()->readback(result.data(), false);
    EXPECT_EQ(test::RenderTarget::at(result, 4, 1, 1), (Rgba{255, 0, 0, 255}));
    // Replacing the request drops its target and its layers, and with them the last references to
    // both buffers.
    request = {};
    EXPECT_TRUE(lentTarget.expired());
    EXPECT_TRUE(lentSource.expired());
}

}  // namespace
}  // namespace nimbrel
