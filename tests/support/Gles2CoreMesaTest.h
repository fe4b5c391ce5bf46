#pragma once

// A GoogleTest fixture for the GLES 2/3 translator on Mesa's desktop 4.5 core profile: the host
// function table loaded from desktop GL, and a translator context of the asked GLES version in a
// share group of its own, made by makeContext. The table is process-wide: one executable each.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/MesaGlTest.h"

namespace nimbrel::test {

class Gles2CoreMesaTest : public MesaGlTest<HostGlLibrary::Kind::Desktop, GLES_3_0, 16, 16> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        MesaGlTest::SetUpTestSuite();
        s_gles = static_translator_glesv2_getIfaces(s_iface);
        s_gles->initGles2GlesMode(false);
        s_gles->setMaxGlesVersion(GLES_3_1);
    }
    void TearDown() override {
        if (ctx) s_gles->deleteGLESContext(ctx);
        ctx = nullptr;
        setTestCurrentGLESContext(nullptr);
        group.reset();
        GLDispatch::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        while (GLDispatch::glGetError() != GL_NO_ERROR) {
        }
    }
    // A new context (replacing an earlier one) in a new share group, current and initialised.
    virtual void makeContext(int major) {
        if (ctx) s_gles->deleteGLESContext(ctx);
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLESv2Context*>(
            s_gles->createGLESContext(major, 0, &globalNameSpace, nullptr));
        ASSERT_NE(ctx, nullptr);
        ctx->setCoreProfile(true);
        setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
        ASSERT_FALSE(isGles2Gles());
    }

    static inline GLESiface* s_gles = nullptr;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;
};

}  // namespace nimbrel::test
