// Textures of the GLES 2/3 translator on Mesa's desktop 4.5 core profile: the legacy
// luminance/alpha formats stored as red-green textures read through host swizzles, with the
// guest's own swizzle answered from the record, and the GLES 2 pixel-type rewrites of a desktop
// host. Its own executable: the host function table is process-wide.
#include <gtest/gtest.h>

#include "tests/support/Gles2CoreMesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

class Gles2OnCore : public nimbrel::test::Gles2CoreMesaTest {
protected:
    // A context with a new texture bound to GL_TEXTURE_2D.
    void makeContext(int major) override {
        Gles2CoreMesaTest::makeContext(major);
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(GL_TEXTURE_2D, t);
    }
    static GLint hostParam(GLenum pname) {
        GLint v = 0;
        D::glGetTexParameteriv(GL_TEXTURE_2D, pname, &v);
        return v;
    }
    static GLint hostInternalFormat() {
        GLint v = 0;
        D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &v);
        return v;
    }
};

TEST_F(Gles2OnCore, LuminanceAlphaIsARedGreenTextureWithSwizzle) {
    makeContext(3);
    ASSERT_TRUE(isCoreProfile());
    const uint8_t texels[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, 2, 2, 0, GL_LUMINANCE_ALPHA,
                        GL_UNSIGNED_BYTE, texels);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(hostInternalFormat(), GL_RG8);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_R), GL_RED);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_G), GL_RED);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_B), GL_RED);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_A), GL_GREEN);

    // The guest's alpha from red: the host reads its red (the luminance) there.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_RED);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_A), GL_RED);
    // The guest is answered from the record: its own values, not the host's.
    GLint guest = 0;
    gles2::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, &guest);
    EXPECT_EQ(guest, GL_RED);
    gles2::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, &guest);
    EXPECT_EQ(guest, GL_GREEN);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_ALPHA);
    EXPECT_EQ(hostParam(GL_TEXTURE_SWIZZLE_G), GL_GREEN);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2OnCore, Gles2PixelTypesBecomeDesktopOnes) {
    makeContext(2);
    struct Case {
        GLenum format;
        GLenum type;
        GLint hostInternal;
    } cases[] = {
        {GL_RGBA, GL_FLOAT, GL_RGBA32F},
        {GL_RGB, GL_FLOAT, GL_RGB32F},
        {GL_RGBA, GL_HALF_FLOAT_OES, GL_RGBA},  // the host takes it only as GL_HALF_FLOAT
    };
    const uint8_t texels[2 * 2 * 16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        gles2::glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(c.format), 2, 2, 0, c.format,
                            c.type, texels);
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        if (c.hostInternal != GL_RGBA) {
            EXPECT_EQ(hostInternalFormat(), c.hostInternal);
        }
    }
}

}  // namespace
