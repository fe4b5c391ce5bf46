#pragma once

// A GoogleTest fixture whose suite runs on one Mesa context of the given host kind, current on
// the test thread, with the host GL function table loaded from that host. The table is
// process-wide: one executable per host kind.

#include <gtest/gtest.h>

#include <string>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace nimbrel::test {

// A desktop host kind gets a core-profile context unless ContextKind asks for another.
template <HostGlLibrary::Kind Kind, GLESVersion Version, int Width = 16, int Height = 16,
          GlContextKind ContextKind = Kind == HostGlLibrary::Kind::Gles ? GlContextKind::Gles3
                                                                      : GlContextKind::DesktopCore>
class MesaGlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_iface = testEglIface(Kind);
        std::string error;
        s_context = EglTestContext::create(ContextKind, Width, Height, &error).release();
        ASSERT_NE(s_context, nullptr) << error;
        ASSERT_TRUE(s_context->makeCurrent());
        ASSERT_TRUE(s_dispatch.loadFunctions(Version, s_iface->getGlLibrary(),
                                             s_iface->getProcAddressThroughEngine));
    }
    static void TearDownTestSuite() {
        delete s_context;
        s_context = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_context, nullptr);
        ASSERT_TRUE(s_context->makeCurrent());
    }

    static inline const EGLiface* s_iface = nullptr;
    static inline EglTestContext* s_context = nullptr;
    static inline GLDispatch s_dispatch;
};

}  // namespace nimbrel::test
