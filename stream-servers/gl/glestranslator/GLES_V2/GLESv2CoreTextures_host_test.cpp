// Textures of the GLES 2/3 translator on Mesa's desktop 4.5 core profile: the legacy
// luminance/alpha formats stored as red-green textures read through host swizzles, with the
// guest's own swizzle answered from the record, and the GLES 2 pixel-type rewrites of a desktop
// host. Its own executable: the host function table is process-wide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/MesaGlTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

class Gles2OnCore
    : public nimbrel::test::MesaGlTest<HostGlLibrary::Kind::Desktop, GLES_3_0, 16, 16> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        MesaGlTest::SetUpTestSuite();
        s_gles = static_translator_glesv2_getIfaces(s_iface);
        s_gles->initGles2GlesMode(false);
        s_gles->setMaxGlesVersion(GLES_3_1);
    }
    void TearDown() override {
        if (ctx) s_gles->deleteGLESContext(ctx);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        group.reset();
        while (D::glGetError() != GL_NO_ERROR) {
        }
    }
    void makeContext(int major) {
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLESv2Context*>(
            s_gles->createGLESContext(major, 0, &globalNameSpace, nullptr));
        ASSERT_NE(ctx, nullptr);
        ctx->setCoreProfile(true);
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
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

    static inline GLESiface* s_gles = nullptr;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;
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
