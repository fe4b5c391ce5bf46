#pragma once

// Tests of the GL emulation's window surfaces on the test's X server (Xvfb): one emulation of
// the given fake-window size for the suite, with window surfaces, and a connection of the test's
// own. Without DISPLAY every test skips.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::test {

template <uint32_t kWidth, uint32_t kHeight>
class GlEmulationX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("DISPLAY")) return;
        XInitThreads();
        s_x = XOpenDisplay(nullptr);
        ASSERT_NE(s_x, nullptr) << "no X server at DISPLAY";
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
        s_emulation = EmulationGl::create(kWidth, kHeight, true).release();
        ASSERT_NE(s_emulation, nullptr);
    }
    static void TearDownTestSuite() {
        delete s_emulation;
        s_emulation = nullptr;
        if (s_x) XCloseDisplay(s_x);
        s_x = nullptr;
    }
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        ASSERT_NE(s_emulation, nullptr);
    }

    static inline ::Display* s_x = nullptr;
    static inline EmulationGl* s_emulation = nullptr;
};

}  // namespace nimbrel::test
