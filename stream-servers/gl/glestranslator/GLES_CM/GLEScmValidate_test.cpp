// The stateless argument checks of the GLES 1.x entry points and the 16.16 conversions.
#include <gtest/gtest.h>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"

namespace {

// Sits between GL_COLOR_ARRAY (0x8076) and GL_TEXTURE_COORD_ARRAY (0x8078), so a check written as
// a range over the array enums would let it through.
constexpr GLenum kIndexArray = 0x8077;  // a desktop array, not a GLES 1.x one

using V = GLEScmValidate;

// Both limits are exclusive: with 8 lights GL_LIGHT0 + 7 is the last one accepted, and with 0
// lights GL_LIGHT0 itself is refused. GL_LIGHT0 - 1 covers the lower end, where a signed
// difference of -1 would pass a bare "less than 8" test.
TEST(GLEScmValidateTest, CapabilitiesWithLightAndClipPlaneLimits) {
    struct Case {
        GLenum cap;
        int lights;
        int planes;
        bool accepted;
    } cases[] = {
        {GL_LIGHT0 + 7, 8, 6, true},          {GL_LIGHT0 + 8, 8, 6, false},
        {GL_CLIP_PLANE0 + 5, 8, 6, true},     {GL_CLIP_PLANE0 + 6, 8, 6, false},
        {GL_LIGHT0, 0, 0, false},             {GL_LIGHT0 - 1, 8, 6, false},
        {GL_TEXTURE_GEN_STR_OES, 0, 0, true}, {GL_POINT_SPRITE_OES, 0, 0, true},
        {kIndexArray, 8, 6, false},        {GL_TEXTURE_CUBE_MAP_OES, 8, 6, false},
        {GL_POINT_SIZE_ARRAY_OES, 0, 0, true}, {0xFFFFFFFFu, 8, 6, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(V::checkCapability(c.cap, c.lights, c.planes), c.accepted) << std::hex << c.cap;
    }
}

TEST(GLEScmValidateTest, EnumListsRefuseTheirNeighbours) {
    // The two factor lists differ: GL_SRC_COLOR is valid only as a destination factor, while
    // GL_DST_COLOR and GL_SRC_ALPHA_SATURATE are valid only as source factors.
    EXPECT_FALSE(V::checkBlendSrcFactor(GL_SRC_COLOR));
    EXPECT_TRUE(V::checkBlendSrcFactor(GL_SRC_ALPHA_SATURATE));
    EXPECT_TRUE(V::checkBlendDstFactor(GL_SRC_COLOR));
    EXPECT_FALSE(V::checkBlendDstFactor(GL_DST_COLOR));
    EXPECT_FALSE(V::checkBlendDstFactor(GL_SRC_ALPHA_SATURATE));
    EXPECT_TRUE(V::checkAlphaTestFunc(GL_NEVER));
    EXPECT_TRUE(V::checkAlphaTestFunc(GL_ALWAYS));
    // One past GL_ALWAYS (0x0207), and below it one before GL_NEVER (0x0200).
    EXPECT_FALSE(V::checkAlphaTestFunc(0x0208));
    EXPECT_FALSE(V::checkAlphaTestFunc(0x01FF));
    EXPECT_TRUE(V::checkStencilOp(GL_INCR_WRAP));
    EXPECT_FALSE(V::checkStencilOp(GL_ONE));
    EXPECT_TRUE(V::checkHint(GL_GENERATE_MIPMAP_HINT, GL_NICEST));
    EXPECT_FALSE(V::checkHint(0x0C53, GL_NICEST));  // GL_POLYGON_SMOOTH_HINT
    EXPECT_FALSE(V::checkHint(GL_FOG_HINT, GL_ZERO));
    EXPECT_TRUE(V::checkClientArray(GL_POINT_SIZE_ARRAY_OES));
    EXPECT_FALSE(V::checkClientArray(kIndexArray));
    EXPECT_TRUE(V::checkTexEnvParameter(GL_POINT_SPRITE_OES, GL_TEXTURE_ENV_MODE));
    EXPECT_TRUE(V::checkTexEnvParameter(GL_TEXTURE_ENV, GL_OPERAND2_ALPHA));
    // GL_COMBINE is a value for GL_TEXTURE_ENV_MODE, not a parameter name.
    EXPECT_FALSE(V::checkTexEnvParameter(GL_TEXTURE_ENV, GL_COMBINE));
    EXPECT_FALSE(V::checkTexEnvParameter(GL_TEXTURE_2D, GL_TEXTURE_ENV_MODE));
    EXPECT_TRUE(V::checkTexParameter(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_CROP_RECT_OES));
    EXPECT_FALSE(V::checkTexParameter(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R_OES));
    EXPECT_TRUE(V::checkTexGenParameter(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES));
    EXPECT_FALSE(V::checkTexGenParameter(GL_S, GL_TEXTURE_GEN_MODE_OES));
    EXPECT_TRUE(V::checkPaletteFormat(GL_PALETTE8_RGB5_A1_OES));
    // The ten paletted formats are consecutive and GL_PALETTE8_RGB5_A1_OES is the last, so the
    // next value must fail.
    EXPECT_FALSE(V::checkPaletteFormat(GL_PALETTE8_RGB5_A1_OES + 1));
}

TEST(GLEScmValidateTest, ArrayFormatsAndTypes) {
    // GLES 1.x colours have four components only, unlike desktop GL, which also takes three.
    EXPECT_FALSE(V::checkColorArrayFormat(3, 0));
    EXPECT_TRUE(V::checkColorArrayFormat(4, 0));
    EXPECT_FALSE(V::checkVertexArrayFormat(1, 0));
    // The size is valid here, so the refusal comes from the negative stride alone.
    EXPECT_FALSE(V::checkVertexArrayFormat(3, -1));
    EXPECT_TRUE(V::checkTexCoordArrayFormat(4, 16));
    EXPECT_FALSE(V::checkNormalArrayType(GL_UNSIGNED_BYTE));
    EXPECT_FALSE(V::checkNormalArrayType(GL_UNSIGNED_SHORT));
    EXPECT_TRUE(V::checkVertexArrayType(GL_FIXED));
    EXPECT_TRUE(V::checkColorArrayType(GL_UNSIGNED_BYTE));
    EXPECT_FALSE(V::checkColorArrayType(GL_BYTE));
    EXPECT_FALSE(V::checkPointSizeArrayType(GL_SHORT));
}

TEST(GLEScmValidateTest, PackedDepthStencilFollowsTheCapabilityRecord) {
    GLEScmContext ctx(1, 1, nullptr, nullptr);
    EXPECT_TRUE(V::checkRenderbufferFormat(&ctx, GL_RGB565_OES));
    // The record is reached through the class, not through ctx, so changing it affects a context
    // that already exists.
    GLEScmContext::gles1Caps().packedDepthStencil = false;
    EXPECT_FALSE(V::checkRenderbufferFormat(&ctx, GL_DEPTH24_STENCIL8_OES));
    GLEScmContext::gles1Caps().packedDepthStencil = true;
    EXPECT_TRUE(V::checkRenderbufferFormat(&ctx, GL_DEPTH24_STENCIL8_OES));
    EXPECT_FALSE(V::checkRenderbufferFormat(&ctx, GL_RGBA));
}

// In 16.16 the value is scaled by 65536, so 0.2 becomes 13107.2 and is stored as 13107 (0x3333).
// Input out of range saturates instead of wrapping. The negative limit is 0x8000FFFF, about
// -32767.00002, not the lowest 32-bit value, so callers must not expect 0x80000000.
TEST(GLEScmFixedTest, ConversionsAtTheirLimits) {
    EXPECT_EQ(floatToFixed(1.0f), 0x00010000);
    EXPECT_EQ(floatToFixed(40000.0f), 0x7FFFFFFF);
    EXPECT_EQ(floatToFixed(-40000.0f), static_cast<GLfixed>(0x8000FFFFu));
    EXPECT_EQ(floatToFixed(-1.5f), -0x00018000);
    EXPECT_EQ(floatToFixed(0.2f), 0x00003333);
    // Converting NaN to an integer is undefined in C++, so the result 0 has to be chosen
    // explicitly.
    EXPECT_EQ(floatToFixed(std::nanf("")), 0);
    EXPECT_EQ(floatToFixed(40000.0), 0x7FFFFFFF);
    EXPECT_EQ(fixedToFloat(0x00018000), 1.5f);
    EXPECT_EQ(fixedToFloat(-0x00010000), -1.0f);
    EXPECT_EQ(fixedToDouble(0x00008000), 0.5);
    // 32767 is the largest whole number 16.16 can hold; 32768 * 65536 would overflow a signed
    // 32-bit result.
    EXPECT_EQ(intToFixed(32768), 0x7FFFFFFF);
    EXPECT_EQ(intToFixed(-32769), static_cast<GLfixed>(0x8000FFFFu));
    EXPECT_EQ(intToFixed(-1), static_cast<GLfixed>(0xFFFF0000u));
}

}  // namespace
