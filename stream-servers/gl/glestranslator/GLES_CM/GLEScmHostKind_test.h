#pragma once

// The host kind a GLES 1.x test on the host's Mesa is built for: the host function table is
// process-wide, so each kind (GLES, desktop core, desktop compatibility) is an executable of
// its own, chosen by NIMBREL_TEST_HOST_CORE or NIMBREL_TEST_HOST_COMPAT (GLES otherwise).

#include <memory>
#include <string>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/MesaGlTest.h"

namespace gles1_host_test {

#if defined(NIMBREL_TEST_HOST_CORE)
inline constexpr bool kGles = false, kCore = true, kCompat = false;
template <int Width, int Height>
using HostBase =
    nimbrel::test::MesaGlTest<HostGlLibrary::Kind::Desktop, GLES_3_0, Width, Height>;
#elif defined(NIMBREL_TEST_HOST_COMPAT)
// The fixed-function calls are forwarded to the host: no engine.
inline constexpr bool kGles = false, kCore = false, kCompat = true;
template <int Width, int Height>
using HostBase = nimbrel::test::MesaGlTest<HostGlLibrary::Kind::Desktop, GLES_3_0, Width, Height,
                                           nimbrel::test::GlContextKind::DesktopCompat>;
#else
inline constexpr bool kGles = true, kCore = false, kCompat = false;
template <int Width, int Height>
using HostBase = nimbrel::test::MesaGlTest<HostGlLibrary::Kind::Gles, GLES_3_0, Width, Height>;
#endif

// A fresh, initialised GLES 1.x context on a host context of its own, current for the test, as
// every guest context has one: what a test leaves on the host must not reach the next.
template <int Width, int Height>
class OwnHostContextTest : public HostBase<Width, Height> {
protected:
    using Base = HostBase<Width, Height>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        s_gles = static_translator_glescm_getIfaces(Base::s_iface);
        s_gles->initGles2GlesMode(kGles);
    }
    void SetUp() override {
        std::string error;
        host = nimbrel::test::EglTestContext::create(Base::s_context->kind(), Width, Height,
                                                     &error);
        ASSERT_NE(host, nullptr) << error;
        Base::SetUp();
        ASSERT_TRUE(host->makeCurrent());
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLEScmContext*>(
            s_gles->createGLESContext(1, 1, &globalNameSpace, nullptr));
        ctx->setCoreProfile(kCore);
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
        while (GLDispatch::glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override {
        ASSERT_TRUE(host->makeCurrent());
        s_gles->deleteGLESContext(ctx);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        host.reset();
        ASSERT_TRUE(Base::s_context->makeCurrent());
    }

    static inline GLESiface* s_gles = nullptr;
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLEScmContext* ctx = nullptr;
};

}  // namespace gles1_host_test
