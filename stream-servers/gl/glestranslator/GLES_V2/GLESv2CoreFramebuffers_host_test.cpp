// Framebuffers of the GLES 2/3 translator on Mesa's desktop 4.5 core profile: the host's sRGB
// and depth-clamp switches follow the formats attached to the bound framebuffers, and the
// renderbuffer formats a desktop host stores differently. Its own executable: the host function
// table is process-wide.
#include <gtest/gtest.h>

#include <utility>

#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "tests/support/Gles2CoreMesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

constexpr GLenum kFramebufferSrgb = 0x8DB9;
constexpr GLenum kDepthClamp = 0x864F;

class Gles2FramebuffersOnCore : public nimbrel::test::Gles2CoreMesaTest {
protected:
    void TearDown() override {
        Gles2CoreMesaTest::TearDown();
        D::glDisable(kFramebufferSrgb);
        D::glDisable(kDepthClamp);
    }
    static GLuint storedRenderbuffer(GLenum internalformat) {
        GLuint rb = 0;
        gles2::glGenRenderbuffers(1, &rb);
        gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
        gles2::glRenderbufferStorage(GL_RENDERBUFFER, internalformat, 16, 16);
        return rb;
    }
    RenderbufferData* rbRecord(GLuint name) {
        return static_cast<RenderbufferData*>(
            group->getObjectData(NamedObjectType::RENDERBUFFER, name));
    }
};

TEST_F(Gles2FramebuffersOnCore, SrgbAndDepthClampFollowTheAttachments) {
    makeContext(3);
    GLuint tex = 0;
    gles2::glGenTextures(1, &tex);
    gles2::glBindTexture(GL_TEXTURE_2D, tex);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        nullptr);
    const GLuint depth = storedRenderbuffer(GL_DEPTH_COMPONENT32F);
    GLuint fb = 0;
    gles2::glGenFramebuffers(1, &fb);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fb);
    EXPECT_FALSE(D::glIsEnabled(kFramebufferSrgb));
    EXPECT_FALSE(D::glIsEnabled(kDepthClamp));

    gles2::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex,
                                  0);
    EXPECT_TRUE(D::glIsEnabled(kFramebufferSrgb));
    EXPECT_FALSE(D::glIsEnabled(kDepthClamp));
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    EXPECT_TRUE(D::glIsEnabled(kDepthClamp));

    // Either binding counts: the framebuffer bound for reading only still switches them on.
    gles2::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    EXPECT_TRUE(D::glIsEnabled(kFramebufferSrgb));
    EXPECT_TRUE(D::glIsEnabled(kDepthClamp));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_FALSE(D::glIsEnabled(kFramebufferSrgb));
    EXPECT_FALSE(D::glIsEnabled(kDepthClamp));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fb);
    EXPECT_TRUE(D::glIsEnabled(kFramebufferSrgb));
    EXPECT_TRUE(D::glIsEnabled(kDepthClamp));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2FramebuffersOnCore, DesktopRenderbufferFormatsAnswerAsGles) {
    makeContext(3);
    // A desktop host reports unsized GL_RGBA storage as GL_RGBA; GLES says GL_RGBA4.
    storedRenderbuffer(GL_RGBA);
    GLint hostFormat = 0;
    D::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_INTERNAL_FORMAT, &hostFormat);
    ASSERT_EQ(hostFormat, GL_RGBA);
    GLint format = 0;
    gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_INTERNAL_FORMAT, &format);
    EXPECT_EQ(format, GL_RGBA4);

    // GLES 2 contexts: the 16-bit formats go to the host unsized; the record keeps the guest's.
    makeContext(2);
    for (auto [guest, host] : {std::pair{GL_RGB565, GL_RGB}, {GL_RGB5_A1, GL_RGBA}}) {
        const GLuint rb = storedRenderbuffer(guest);
        EXPECT_EQ(rbRecord(rb)->internalFormat, static_cast<GLenum>(guest));
        EXPECT_EQ(rbRecord(rb)->hostInternalFormat, static_cast<GLenum>(host));
    }
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
