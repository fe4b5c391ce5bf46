#pragma once

// A GoogleTest fixture with a GLES 3.0 translator context of the GLES 2/3 translator, made
// current over a Mesa GLES context of Width x Height pixels, in a share group of its own.

#include <gtest/gtest.h>

#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/MesaGlTest.h"

namespace nimbrel::test {

template <GLESVersion HostVersion = GLES_3_1, int Width = 16, int Height = 16>
class Gles2MesaTest : public MesaGlTest<HostGlLibrary::Kind::Gles, HostVersion, Width, Height> {
    using Base = MesaGlTest<HostGlLibrary::Kind::Gles, HostVersion, Width, Height>;

protected:
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        s_gles = static_translator_glesv2_getIfaces(Base::s_iface);
        s_gles->initGles2GlesMode(true);
        s_gles->setMaxGlesVersion(GLES_3_1);
    }
    void SetUp() override {
        Base::SetUp();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLESv2Context*>(
            s_gles->createGLESContext(3, 0, &globalNameSpace, nullptr));
        ASSERT_NE(ctx, nullptr);
        setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
    }
    void TearDown() override {
        translator::gles2::glUseProgram(0);
        s_gles->deleteGLESContext(ctx);
        setTestCurrentGLESContext(nullptr);
        group.reset();
        GLDispatch::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        while (GLDispatch::glGetError() != GL_NO_ERROR) {
        }
    }

    static inline GLESiface* s_gles = nullptr;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;
};

}  // namespace nimbrel::test
