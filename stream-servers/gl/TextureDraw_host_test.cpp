// The texture drawer on headless Mesa: posts at each rotation, the screen mask, and single
// compose layers against a CPU model of the layer's placement, sampling and blending.

#include "stream-servers/gl/TextureDraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ComposeLayerModel.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

using test::RenderTarget;
using test::Rgba;

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255};

class TextureDrawGl : public test::GlEmulationTest {
protected:
    void SetUp() override {
        test::GlEmulationTest::SetUp();
        mDraw = std::make_unique<TextureDraw>();
        ASSERT_TRUE(mDraw->hasProgram());
    }
    void TearDown() override {
        mDraw.reset();
        test::GlEmulationTest::TearDown();
    }
    std::unique_ptr<TextureDraw> mDraw;
};

// A 2x2 texture: red, green in its first row (t = 0), blue, white in its second.
GLuint fourColourTexture() {
    const uint8_t pixels[] = {255, 0, 0,   255, 0,   255, 0,   255,
                              0,   0, 255, 255, 255, 255, 255, 255};
    return test::makeRgbaTexture(2, 2, pixels);
}

TEST_F(TextureDrawGl, RotationsTurnThePostClockwise) {
    const GLuint texture = fourColourTexture();
    RenderTarget target(2, 2);
    // Corners as seen on screen: top-left, top-right, bottom-left, bottom-right. Unturned, the
    // texture's first row lands on top (a guest image is stored top row first).
    const struct {
        float rotation;
        Rgba tl, tr, bl, br;
    } cases[] = {
        {0, kRed, kGreen, kBlue, kWhite},    {90, kBlue, kRed, kWhite, kGreen},
        {180, kWhite, kBlue, kGreen, kRed},  {270, kGreen, kWhite, kRed, kBlue},
        {360, kBlue, kWhite, kRed, kGreen},  {-90, kBlue, kWhite, kRed, kGreen},
        {45, kRed, kGreen, kBlue, kWhite},   {135.5f, kBlue, kRed, kWhite, kGreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        target.clear(1, 0, 1, 1);
        ASSERT_TRUE(mDraw->drawImpl(texture, c.rotation, 0, 0, false));
        const std::vector<uint8_t> pixels = target.read();
        EXPECT_EQ(target.at(pixels, 0, 1), c.tl);
        EXPECT_EQ(target.at(pixels, 1, 1), c.tr);
        EXPECT_EQ(target.at(pixels, 0, 0), c.bl);
        EXPECT_EQ(target.at(pixels, 1, 0), c.br);
    }
    // The draw left no program, arrays or buffers bound.
    GLint program = -1, arrayBuffer = -1;
    s_gles2.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    s_gles2.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(arrayBuffer, 0);
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDeleteTextures(1, &texture);
}

TEST_F(TextureDrawGl, ALuminanceImageKeptAsSwizzledRedPostsGrey) {
    // GL_LUMINANCE cannot be rendered to: such buffers are red textures read as (R, R, R, 1).
    const uint8_t levels[] = {10, 80, 160, 240};
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, 2, 2, 0, GL_RED, GL_UNSIGNED_BYTE, levels);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    RenderTarget target(2, 2);
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, false));
    const std::vector<uint8_t> pixels = target.read();
    EXPECT_EQ(target.at(pixels, 0, 1), (Rgba{10, 10, 10, 255}));
    EXPECT_EQ(target.at(pixels, 1, 0), (Rgba{240, 240, 240, 255}));
    s_gles2.glDeleteTextures(1, &texture);
}

TEST_F(TextureDrawGl, ASmallerMaskIsCentredInTheGrownTexture) {
    const uint8_t black[] = {0, 0, 0, 255};
    const GLuint texture = test::makeRgbaTexture(1, 1, black);
    RenderTarget target(200, 200);

    // A transparent 200x200 mask first, then a 100x50 one in four opaque quadrants.
    std::vector<uint8_t> big(200 * 200 * 4, 0);
    mDraw->setScreenMask(200, 200, big.data());
    // A post without the overlay leaves the mask pending.
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, false));
    EXPECT_EQ(target.at(target.read(), 100, 100), (Rgba{0, 0, 0, 255}));
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, true));
    EXPECT_EQ(target.at(target.read(), 100, 100), (Rgba{0, 0, 0, 255}));

    const Rgba quadrants[2][2] = {{kRed, kGreen}, {kBlue, kWhite}};  // [mask row half][column half]
    std::vector<uint8_t> small(100 * 50 * 4);
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            const Rgba& c = quadrants[y / 25][x / 50];
            std::copy(c.begin(), c.end(), small.begin() + (y * 100 + x) * 4);
        }
    }
    mDraw->setScreenMask(100, 50, small.data());
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, true));
    // The overlay is scaled by (200 / 100, 200 / 50), so the mask uploaded at (50, 75) fills
    // the post; its first rows are on top like the post's.
    const std::vector<uint8_t> pixels = target.read();
    EXPECT_EQ(target.at(pixels, 40, 160), kRed);
    EXPECT_EQ(target.at(pixels, 160, 160), kGreen);
    EXPECT_EQ(target.at(pixels, 40, 40), kBlue);
    EXPECT_EQ(target.at(pixels, 160, 40), kWhite);
    // The edges too: an upload elsewhere would show the transparent first mask there.
    EXPECT_EQ(target.at(pixels, 1, 196), kRed);
    EXPECT_EQ(target.at(pixels, 198, 3), kWhite);

    // An empty mask hides the overlay at once.
    mDraw->setScreenMask(0, 50, small.data());
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, true));
    EXPECT_EQ(target.at(target.read(), 40, 160), (Rgba{0, 0, 0, 255}));
    s_gles2.glDisable(GL_BLEND);
    s_gles2.glDeleteTextures(1, &texture);
}

TEST_F(TextureDrawGl, MasksArriveFromAnotherThreadWhilePosting) {
    const uint8_t black[] = {0, 0, 0, 255};
    const GLuint texture = test::makeRgbaTexture(1, 1, black);
    RenderTarget target(64, 64);
    std::atomic<bool> done{false};
    std::thread window([&] {
        std::vector<uint8_t> mask(64 * 64 * 4, 0);
        for (int i = 0; !done.load(); ++i) {
            const int side = 16 + i % 48;
            std::fill(mask.begin(), mask.end(), static_cast<uint8_t>(i));
            mDraw->setScreenMask(side, side, mask.data());
        }
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, true));
    done = true;
    window.join();
    // The last mask, opaque red and fully covering, shows at the next post.
    std::vector<uint8_t> red(32 * 32 * 4);
    for (size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255;
        red[i + 3] = 255;
    }
    mDraw->setScreenMask(32, 32, red.data());
    ASSERT_TRUE(mDraw->drawImpl(texture, 0, 0, 0, true));
    EXPECT_EQ(target.at(target.read(), 32, 32), kRed);
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDisable(GL_BLEND);
    s_gles2.glDeleteTextures(1, &texture);
}

// One layer drawn by the drawer and by a CPU model of it.
struct LayerCase {
    std::string name;
    ComposeLayerInfo layer;
};

ComposeLayerInfo deviceLayer(int transform) {
    ComposeLayerInfo layer{};
    layer.composeMode = kComposeModeDevice;
    layer.displayFrame = {2, 1, 14, 9};
    layer.crop = {1, 1, 7, 5};
    layer.blendMode = kBlendModePremultiplied;
    layer.alpha = 1.0f;
    layer.transform = transform;
    return layer;
}

std::vector<LayerCase> layerCases() {
    std::vector<LayerCase> cases;
    // Transform 8 is outside 0-7: drawn unturned.
    for (int t = 0; t < 9; ++t) cases.push_back({"Transform" + std::to_string(t), deviceLayer(t)});
    ComposeLayerInfo whole = deviceLayer(0);
    whole.displayFrame = {0, 0, 16, 12};
    whole.crop = {0, 0, 8, 6};
    cases.push_back({"WholeFrame", whole});
    ComposeLayerInfo corner = deviceLayer(4);
    corner.displayFrame = {8, 6, 16, 12};
    corner.crop = {4, 2, 8, 6};
    cases.push_back({"CornerCropTurned", corner});
    ComposeLayerInfo opaque = deviceLayer(0);
    opaque.blendMode = kBlendModeNone;
    opaque.alpha = 0.5f;
    cases.push_back({"NoBlendHalfAlpha", opaque});
    ComposeLayerInfo faded = deviceLayer(3);
    faded.alpha = 0.25f;
    cases.push_back({"PremultipliedQuarterAlpha", faded});
    ComposeLayerInfo solid = deviceLayer(0);
    solid.composeMode = kComposeModeSolidColor;
    solid.color = {255, 0, 0, 128};
    solid.alpha = 0.5f;
    cases.push_back({"SolidColour", solid});
    ComposeLayerInfo badMode = deviceLayer(0);
    badMode.composeMode = 1;
    cases.push_back({"InvalidComposeModeSkipped", badMode});
    ComposeLayerInfo badBlend = deviceLayer(0);
    badBlend.composeMode = kComposeModeSolidColor;
    badBlend.blendMode = 3;
    cases.push_back({"InvalidBlendModeSkipped", badBlend});
    return cases;
}

constexpr int kFrameW = 16, kFrameH = 12, kSourceW = 8, kSourceH = 6;
constexpr float kClear[4] = {0.2f, 0.4f, 0.6f, 1.0f};

Rgba sourcePixel(int x, int y) {  // y counts rows from the top of the source
    return {static_cast<uint8_t>(x * 30 + 10), static_cast<uint8_t>(y * 40 + 5),
            static_cast<uint8_t>((x * 7 + y * 13) % 100), static_cast<uint8_t>(120 + x * 16)};
}

Rgba expectedPixel(const ComposeLayerInfo& layer, int x, int row) {
    const Rgba dst = {static_cast<uint8_t>(std::lround(kClear[0] * 255)),
                      static_cast<uint8_t>(std::lround(kClear[1] * 255)),
                      static_cast<uint8_t>(std::lround(kClear[2] * 255)), 255};
    return test::composeLayerPixel(layer, x, row, dst, sourcePixel);
}

class TextureDrawLayer : public TextureDrawGl, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(TextureDrawLayer, MatchesTheModel) {
    const ComposeLayerInfo& layer = GetParam().layer;
    // The source image, top row first as a guest stores it.
    std::vector<uint8_t> source(kSourceW * kSourceH * 4);
    for (int y = 0; y < kSourceH; ++y) {
        for (int x = 0; x < kSourceW; ++x) {
            const Rgba p = sourcePixel(x, y);
            std::copy(p.begin(), p.end(), source.begin() + (y * kSourceW + x) * 4);
        }
    }
    const GLuint texture = test::makeRgbaTexture(kSourceW, kSourceH, source.data());
    RenderTarget target(kFrameW, kFrameH);
    s_gles2.glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
    mDraw->prepareForDrawLayer();
    mDraw->drawLayer(layer, kFrameW, kFrameH, kSourceW, kSourceH, texture);
    // A device layer after it draws the texture again (the compose mode went back to 2) and
    // blends (blending is back on with premultiplied alpha).
    EXPECT_TRUE(s_gles2.glIsEnabled(GL_BLEND));
    GLint srcFactor = 0, dstFactor = 0;
    s_gles2.glGetIntegerv(GL_BLEND_SRC_RGB, &srcFactor);
    s_gles2.glGetIntegerv(GL_BLEND_DST_RGB, &dstFactor);
    EXPECT_EQ(srcFactor, GL_ONE);
    EXPECT_EQ(dstFactor, GL_ONE_MINUS_SRC_ALPHA);
    const std::vector<uint8_t> pixels = target.read();

    int mismatches = 0;
    for (int row = 0; row < kFrameH && mismatches < 5; ++row) {
        for (int x = 0; x < kFrameW && mismatches < 5; ++x) {
            // The target is a guest image too: frame row 0 is its first (bottom) GL row.
            const Rgba got = target.at(pixels, x, row);
            const Rgba want = expectedPixel(layer, x, row);
            test::expectNearPixel(got, want, 1, x, row, &mismatches);
        }
    }

    // The uniforms are reset: an unscaled, unturned opaque layer over the whole frame.
    ComposeLayerInfo next = deviceLayer(0);
    next.displayFrame = {0, 0, kFrameW, kFrameH};
    next.crop = {0, 0, kSourceW, kSourceH};
    next.blendMode = kBlendModeNone;
    mDraw->drawLayer(next, kFrameW, kFrameH, kSourceW, kSourceH, texture);
    mDraw->cleanupForDrawLayer();
    const std::vector<uint8_t> after = target.read();
    EXPECT_EQ(target.at(after, 3, 4), sourcePixel(1, 2));
    s_gles2.glUseProgram(0);
    s_gles2.glDisable(GL_BLEND);
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDeleteTextures(1, &texture);
}

INSTANTIATE_TEST_SUITE_P(Layers, TextureDrawLayer, ::testing::ValuesIn(layerCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nimbrel
