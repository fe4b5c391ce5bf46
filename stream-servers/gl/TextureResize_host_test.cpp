// The texture resizer on headless Mesa: the gamma-correct downscale, the factor choice, and
// the rotating scaled copy.

#include "stream-servers/gl/TextureResize.h"

#include <gtest/gtest.h>

#include <GLES2/gl2ext.h>

#include <vector>

#include "tests/support/GlEmulationTest.h"
#include "stream-servers/gl/TextureDraw.h"

namespace nimbrel {
namespace {

using test::RenderTarget;
using test::Rgba;

using TextureResizeGl = test::GlEmulationTest;

TEST_F(TextureResizeGl, ACheckerboardHalvedIsTheMeanInLinearLight) {
    std::vector<uint8_t> board(64 * 64 * 4);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Black and white in red and green; black and mid-grey in blue.
            const bool lit = (x + y) % 2;
            uint8_t* p = &board[(y * 64 + x) * 4];
            p[0] = p[1] = lit ? 255 : 0;
            p[2] = lit ? 128 : 0;
            p[3] = 255;
        }
    }
    const GLuint texture = test::makeRgbaTexture(64, 64, board.data());
    TextureResize resize(64, 64);
    // The host renders to float textures: the passes keep linear light in floats.
    EXPECT_NE(resize.getPassType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));

    RenderTarget post(32, 32);
    const GLuint scaled = resize.update(texture);
    ASSERT_NE(scaled, texture);
    EXPECT_EQ(resize.getFactor(), 2u);
    // The float passes were complete framebuffers: no drop to bytes.
    EXPECT_NE(resize.getPassType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    // The viewport is as the post left it.
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 32);
    EXPECT_EQ(viewport[3], 32);

    TextureDraw draw;
    post.bind();
    ASSERT_TRUE(draw.drawImpl(scaled, 0, 0, 0, false));
    const std::vector<uint8_t> pixels = post.read();
    // (0.5 linear) ^ (1 / 2.2) = 0.73, not the 0.5 of a plain average; for the grey,
    // ((128 / 255) ^ 2.2 / 2) ^ (1 / 2.2) = 0.366 (averaging without linearising gives 0.53).
    for (const auto& [x, y] : {std::pair{0, 0}, {16, 16}, {31, 31}, {5, 27}}) {
        const Rgba got = post.at(pixels, x, y);
        EXPECT_TRUE(test::near(got, Rgba{186, 186, 93, 255}, 2))
            << x << "," << y << ": " << int{got[0]} << "," << int{got[1]} << "," << int{got[2]};
    }
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDeleteTextures(1, &texture);
}

TEST_F(TextureResizeGl, FactorFollowsTheViewportInEitherOrientation) {
    const GLuint texture = test::makeRgbaTexture(1080, 1920, nullptr);
    TextureResize resize(1080, 1920);
    const struct {
        int w, h;
        unsigned factor;  // 1: the texture is posted as it is
    } cases[] = {
        {540, 960, 2}, {270, 480, 4}, {1080, 1920, 1}, {960, 540, 2},
        {67, 120, 16}, {30, 40, 16},  {600, 960, 1},   {135, 240, 8},
        {0, 0, 1},     {540, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glViewport(0, 0, c.w, c.h);
        const GLuint posted = resize.update(texture);
        if (c.factor == 1) {
            EXPECT_EQ(posted, texture);
        } else {
            EXPECT_NE(posted, texture);
            EXPECT_EQ(resize.getFactor(), c.factor);
        }
    }
    // An empty viewport on the way kept the float passes.
    EXPECT_NE(resize.getPassType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDeleteTextures(1, &texture);
}

TEST_F(TextureResizeGl, ScaledCopiesTurnByQuarters) {
    // Red, green in the first row; blue, white in the second.
    const uint8_t pixels[] = {255, 0, 0,   255, 0,   255, 0,   255,
                              0,   0, 255, 255, 255, 255, 255, 255};
    const GLuint texture = test::makeRgbaTexture(2, 2, pixels);
    const Rgba r{255, 0, 0, 255}, g{0, 255, 0, 255}, b{0, 0, 255, 255}, w{255, 255, 255, 255};
    TextureResize resize(2, 2);
    const struct {
        int rotation;
        Rgba row0[2], row1[2];
    } cases[] = {
        {0, {r, g}, {b, w}}, {1, {b, r}, {w, g}}, {2, {w, b}, {g, r}},
        {3, {g, w}, {r, b}}, {5, {r, g}, {b, w}},
    };
    GLuint output = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        const GLuint scaled = resize.update(texture, 2, 2, c.rotation);
        // The same size reuses the output texture.
        if (output) {
            EXPECT_EQ(scaled, output);
        }
        output = scaled;
        const std::vector<uint8_t> got = test::readTexture(scaled, 2, 2);
        EXPECT_EQ(RenderTarget::at(got, 2, 0, 0), c.row0[0]);
        EXPECT_EQ(RenderTarget::at(got, 2, 1, 0), c.row0[1]);
        EXPECT_EQ(RenderTarget::at(got, 2, 0, 1), c.row1[0]);
        EXPECT_EQ(RenderTarget::at(got, 2, 1, 1), c.row1[1]);
    }
    // Scaled up four times, each texel covers a 4x4 block.
    const GLuint big = resize.update(texture, 8, 8, 0);
    const std::vector<uint8_t> got = test::readTexture(big, 8, 8);
    EXPECT_EQ(RenderTarget::at(got, 8, 3, 3), r);
    EXPECT_EQ(RenderTarget::at(got, 8, 4, 3), g);
    EXPECT_EQ(RenderTarget::at(got, 8, 3, 4), b);
    EXPECT_EQ(RenderTarget::at(got, 8, 7, 7), w);
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    s_gles2.glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace nimbrel
