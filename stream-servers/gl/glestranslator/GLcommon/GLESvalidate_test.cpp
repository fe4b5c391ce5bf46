// Argument checks on guest-supplied enumerants and sizes.

#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"

#include <gtest/gtest.h>

#include <climits>

#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"

namespace {

// One table row: a label, the answer the check gave and the answer wanted. Rows are filled by
// position and both answers are bool, so swapping them would still compile and would only mislead
// the failure message.
struct Check {
    const char* what;
    bool actual;
    bool expected;
};

// The checks have already run when the list is built; this loop only compares their results.
// EXPECT_EQ does not stop at a mismatch, so one run reports every wrong row. The label is streamed
// because all failures carry the same source line, the one inside this loop, and only the text
// tells which row it was.
void expectAll(std::initializer_list<Check> checks) {
    for (const Check& c : checks) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

TEST(GLESvalidate, TextureUnit) {
    // The rows walk the edges of the unsigned subtraction in textureUnit. Unit 3 of 4 gives 3 < 4
    // and passes, while unit 4 gives 4 < 4 and fails. Enum 0 minus GL_TEXTURE0 (0x84C0) wraps to
    // 0xFFFF7B40, and one below GL_TEXTURE0 wraps to 0xFFFFFFFF, so both are far above the limit.
    // The limit of -1 is clamped to 0; cast directly it would become 0xFFFFFFFF and let the unit
    // through.
    expectAll({
        {"unit 3 of 4", GLESvalidate::textureUnit(GL_TEXTURE0 + 3, 4), true},
        {"unit 0 of 4", GLESvalidate::textureUnit(GL_TEXTURE0, 4), true},
        {"unit 4 of 4", GLESvalidate::textureUnit(GL_TEXTURE0 + 4, 4), false},
        {"enum 0", GLESvalidate::textureUnit(0, 4), false},
        {"below GL_TEXTURE0", GLESvalidate::textureUnit(GL_TEXTURE0 - 1, 4), false},
        {"no units", GLESvalidate::textureUnit(GL_TEXTURE0, 0), false},
        {"negative limit", GLESvalidate::textureUnit(GL_TEXTURE0, -1), false},
    });
}

TEST(GLESvalidate, PixelTypeDependsOnTheHostCaps) {
    // Each record but the plain one turns on a single flag, so an accepted row shows which flag
    // was responsible. The refusals rely on a default GLSupport having these flags off.
    GLSupport plain;
    GLSupport nvHalf;
    nvHalf.nvHalfFloat = true;
    GLSupport halfPixel;
    halfPixel.halfFloatPixel = true;
    GLSupport depthStencil;
    depthStencil.packedDepthStencil = true;
    // The null rows pin the base list: GL_FLOAT and 5_6_5 pass without any record, while half
    // floats, 24_8 and plain GL_UNSIGNED_SHORT do not. The later rows show that either half-float
    // flag is enough, and that flags do not leak into each other: half-float support does not
    // admit 24_8, nor does packed depth-stencil admit half floats.
    expectAll({
        {"none, HALF_FLOAT_OES", GLESvalidate::pixelType(nullptr, GL_HALF_FLOAT_OES), false},
        {"none, HALF_FLOAT", GLESvalidate::pixelType(nullptr, GL_HALF_FLOAT), false},
        {"none, FLOAT", GLESvalidate::pixelType(nullptr, GL_FLOAT), true},
        {"none, 5_6_5", GLESvalidate::pixelType(nullptr, GL_UNSIGNED_SHORT_5_6_5), true},
        {"none, UNSIGNED_SHORT", GLESvalidate::pixelType(nullptr, GL_UNSIGNED_SHORT), false},
        {"none, 24_8", GLESvalidate::pixelType(nullptr, GL_UNSIGNED_INT_24_8), false},
        {"plain, HALF_FLOAT_OES", GLESvalidate::pixelType(&plain, GL_HALF_FLOAT_OES), false},
        {"NV half, HALF_FLOAT_OES", GLESvalidate::pixelType(&nvHalf, GL_HALF_FLOAT_OES), true},
        {"NV half, HALF_FLOAT", GLESvalidate::pixelType(&nvHalf, GL_HALF_FLOAT), true},
        {"half pixel, HALF_FLOAT_OES", GLESvalidate::pixelType(&halfPixel, GL_HALF_FLOAT_OES),
         true},
        {"half pixel, UNSIGNED_BYTE", GLESvalidate::pixelType(&halfPixel, GL_UNSIGNED_BYTE),
         true},
        {"half pixel, 24_8", GLESvalidate::pixelType(&halfPixel, GL_UNSIGNED_INT_24_8), false},
        {"depth-stencil, 24_8", GLESvalidate::pixelType(&depthStencil, GL_UNSIGNED_INT_24_8),
         true},
        {"depth-stencil, HALF_FLOAT_OES",
         GLESvalidate::pixelType(&depthStencil, GL_HALF_FLOAT_OES), false},
    });
}

TEST(GLESvalidate, PixelFormatAndPixelOp) {
    GLSupport plain;
    // Both optional formats are switched on together here, so GL_RED being refused with this
    // record shows that capabilities add only their own format.
    GLSupport rich;
    rich.bgra = true;
    rich.packedDepthStencil = true;
    // The pixelFormat rows come first, then the pixelOp rows. For pixelOp each packed type is
    // tried with a wrong format: 4_4_4_4 and 5_5_5_1 need an alpha channel and fail with GL_RGB,
    // while 5_6_5 has none and fails with GL_RGBA. The last row takes the default branch, where an
    // unpacked type passes with GL_LUMINANCE.
    expectAll({
        {"none, BGRA", GLESvalidate::pixelFormat(nullptr, GL_BGRA_EXT), false},
        {"plain, BGRA", GLESvalidate::pixelFormat(&plain, GL_BGRA_EXT), false},
        {"rich, BGRA", GLESvalidate::pixelFormat(&rich, GL_BGRA_EXT), true},
        {"plain, DEPTH_STENCIL", GLESvalidate::pixelFormat(&plain, GL_DEPTH_STENCIL), false},
        {"rich, DEPTH_STENCIL", GLESvalidate::pixelFormat(&rich, GL_DEPTH_STENCIL), true},
        {"none, RED", GLESvalidate::pixelFormat(nullptr, GL_RED), false},
        {"rich, RED", GLESvalidate::pixelFormat(&rich, GL_RED), false},
        {"none, LUMINANCE_ALPHA", GLESvalidate::pixelFormat(nullptr, GL_LUMINANCE_ALPHA), true},
        {"none, ALPHA", GLESvalidate::pixelFormat(nullptr, GL_ALPHA), true},
        {"RGB, 4_4_4_4", GLESvalidate::pixelOp(GL_RGB, GL_UNSIGNED_SHORT_4_4_4_4), false},
        {"RGBA, 4_4_4_4", GLESvalidate::pixelOp(GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4), true},
        {"RGB, 5_5_5_1", GLESvalidate::pixelOp(GL_RGB, GL_UNSIGNED_SHORT_5_5_5_1), false},
        {"RGBA, 5_6_5", GLESvalidate::pixelOp(GL_RGBA, GL_UNSIGNED_SHORT_5_6_5), false},
        {"RGB, 5_6_5", GLESvalidate::pixelOp(GL_RGB, GL_UNSIGNED_SHORT_5_6_5), true},
        {"LUMINANCE, UNSIGNED_BYTE", GLESvalidate::pixelOp(GL_LUMINANCE, GL_UNSIGNED_BYTE), true},
    });
}

TEST(GLESvalidate, TargetsModesAndParameters) {
    // Most groups pair accepted values with a near neighbour that must be refused, which guards
    // the range checks best. Mode 7 is one past GL_TRIANGLE_FAN, the texture layer is one past the
    // cube map face, and 0x8D45 is one past the renderbuffer internal format, in the gap before
    // the red size. GL_TEXTURE_CUBE_MAP is a valid texture target but not an image target, since
    // images are given per face. Several refused values, such as GL_MIN and GL_COLOR_ATTACHMENT1,
    // exist in GLES 3, so widening a list means changing its row here.
    expectAll({
        {"buffer ARRAY", GLESvalidate::bufferTarget(GL_ARRAY_BUFFER), true},
        {"buffer ELEMENT_ARRAY", GLESvalidate::bufferTarget(GL_ELEMENT_ARRAY_BUFFER), true},
        {"buffer UNIFORM", GLESvalidate::bufferTarget(GL_UNIFORM_BUFFER), false},
        {"usage STREAM", GLESvalidate::bufferUsage(GL_STREAM_DRAW), true},
        {"usage DYNAMIC", GLESvalidate::bufferUsage(GL_DYNAMIC_DRAW), true},
        {"usage STATIC_READ", GLESvalidate::bufferUsage(GL_STATIC_READ), false},
        {"buffer SIZE", GLESvalidate::bufferParam(GL_BUFFER_SIZE), true},
        {"buffer USAGE", GLESvalidate::bufferParam(GL_BUFFER_USAGE), true},
        {"buffer MAPPED", GLESvalidate::bufferParam(GL_BUFFER_MAPPED), false},
        {"mode POINTS", GLESvalidate::drawMode(GL_POINTS), true},
        {"mode TRIANGLE_FAN", GLESvalidate::drawMode(GL_TRIANGLE_FAN), true},
        {"mode 7", GLESvalidate::drawMode(7), false},
        {"mode -1", GLESvalidate::drawMode(GLenum(-1)), false},
        {"index UNSIGNED_INT", GLESvalidate::drawType(GL_UNSIGNED_INT), true},
        {"index BYTE", GLESvalidate::drawType(GL_BYTE), false},
        {"texture CUBE_MAP", GLESvalidate::textureTarget(GL_TEXTURE_CUBE_MAP), true},
        {"texture 3D", GLESvalidate::textureTarget(GL_TEXTURE_3D), false},
        {"2D target 2D", GLESvalidate::texture2DTarget(GL_TEXTURE_2D), true},
        {"2D target CUBE_MAP", GLESvalidate::texture2DTarget(GL_TEXTURE_CUBE_MAP), false},
        {"image 2D", GLESvalidate::textureImageTarget(GL_TEXTURE_2D), true},
        {"image -Z face", GLESvalidate::textureImageTarget(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z), true},
        {"image CUBE_MAP", GLESvalidate::textureImageTarget(GL_TEXTURE_CUBE_MAP), false},
        {"blend ADD", GLESvalidate::blendEquationMode(GL_FUNC_ADD), true},
        {"blend REVERSE_SUBTRACT", GLESvalidate::blendEquationMode(GL_FUNC_REVERSE_SUBTRACT),
         true},
        {"blend MIN", GLESvalidate::blendEquationMode(GL_MIN), false},
        {"blend MAX", GLESvalidate::blendEquationMode(GL_MAX), false},
        {"fb FRAMEBUFFER", GLESvalidate::framebufferTarget(GL_FRAMEBUFFER), true},
        {"fb READ_FRAMEBUFFER", GLESvalidate::framebufferTarget(GL_READ_FRAMEBUFFER), false},
        {"attach COLOR0", GLESvalidate::framebufferAttachment(GL_COLOR_ATTACHMENT0), true},
        {"attach STENCIL", GLESvalidate::framebufferAttachment(GL_STENCIL_ATTACHMENT), true},
        {"attach COLOR1", GLESvalidate::framebufferAttachment(GL_COLOR_ATTACHMENT1), false},
        {"attach DEPTH_STENCIL",
         GLESvalidate::framebufferAttachment(GL_DEPTH_STENCIL_ATTACHMENT), false},
        {"attach param OBJECT_TYPE",
         GLESvalidate::framebufferAttachmentParam(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), true},
        {"attach param CUBE_MAP_FACE",
         GLESvalidate::framebufferAttachmentParam(
             GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE),
         true},
        {"attach param TEXTURE_LAYER",
         GLESvalidate::framebufferAttachmentParam(GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LAYER),
         false},
        {"rb RENDERBUFFER", GLESvalidate::renderbufferTarget(GL_RENDERBUFFER), true},
        {"rb FRAMEBUFFER", GLESvalidate::renderbufferTarget(GL_FRAMEBUFFER), false},
        {"rb param WIDTH", GLESvalidate::renderbufferParam(GL_RENDERBUFFER_WIDTH), true},
        {"rb param INTERNAL_FORMAT",
         GLESvalidate::renderbufferParam(GL_RENDERBUFFER_INTERNAL_FORMAT), true},
        {"rb param 0x8D45", GLESvalidate::renderbufferParam(0x8D45), false},
        {"rb param RED_SIZE", GLESvalidate::renderbufferParam(GL_RENDERBUFFER_RED_SIZE), true},
        {"rb param STENCIL_SIZE", GLESvalidate::renderbufferParam(GL_RENDERBUFFER_STENCIL_SIZE),
         true},
        {"rb param SAMPLES", GLESvalidate::renderbufferParam(GL_RENDERBUFFER_SAMPLES), false},
    });
}

TEST(GLESvalidate, TextureImageSize) {
    // Each refused row breaks a rule in one dimension only, so width and height are both proven to
    // be checked: 32x8 and 8x32 exceed the limit of 16, -4x8 and 8x-4 are negative, and 6 is not a
    // power of two. INT_MIN has a single bit set and could pass a bare bit test, so the sign test
    // must catch it. With the limit at INT_MAX, 2^30 is the largest size that passes; INT_MAX
    // itself is within the limit but is 2^31 - 1, not a power of two.
    expectAll({
        {"0x0 in 1024", GLESvalidate::textureImageSize(0, 0, 1024), true},
        {"16x8 in 16", GLESvalidate::textureImageSize(16, 8, 16), true},
        {"16x6 in 16", GLESvalidate::textureImageSize(16, 6, 16), false},
        {"32x8 in 16", GLESvalidate::textureImageSize(32, 8, 16), false},
        {"8x32 in 16", GLESvalidate::textureImageSize(8, 32, 16), false},
        {"-4x8 in 16", GLESvalidate::textureImageSize(-4, 8, 16), false},
        {"8x-4 in 16", GLESvalidate::textureImageSize(8, -4, 16), false},
        {"INT_MIN wide", GLESvalidate::textureImageSize(INT_MIN, 1, INT_MAX), false},
        {"2^30 in INT_MAX", GLESvalidate::textureImageSize(1 << 30, 1 << 30, INT_MAX), true},
        {"INT_MAX wide", GLESvalidate::textureImageSize(INT_MAX, 1, INT_MAX), false},
    });
}

}  // namespace
