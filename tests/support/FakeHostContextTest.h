#pragma once

// A fixture with one initialised test context in a share group, over the fake host object names
// (no GL context). Derived fixtures set up what init reads before calling SetUp.

#include <gtest/gtest.h>

#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/FakeHostGlNames.h"
#include "tests/support/TestGLEScontext.h"

namespace nimbrel::test {

class FakeHostContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHostGlNames::install();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx.setShareGroup(group);
        ctx.init();
    }
    void TearDown() override {
        ctx.setShareGroup(nullptr);
        group.reset();
        FakeHostGlNames::uninstall();
    }

    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    TestGLEScontext ctx{&globalNameSpace};
};

}  // namespace nimbrel::test
