// Without an explicit choice of back-end the host EGL one serves, and the WGL stand-in is never
// loaded (this executable does not link it).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <EGL/egl.h>

#include <cstdlib>
#include <string>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

namespace egl = translator::egl;

namespace {

TEST(EglDefaultBackend, HostEglWithoutTheStandin) {
    unsetenv("DISPLAY");
    testing::internal::CaptureStderr();
    EGLDisplay dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    EXPECT_NE(log.find("no desktop GL back-end; using the host EGL back-end"), std::string::npos)
        << log;
    ASSERT_TRUE(egl::eglInitialize(dpy, nullptr, nullptr));
    // The host EGL display's vendor, not the back-end default.
    const char* vendor = egl::eglQueryString(dpy, EGL_VENDOR);
    ASSERT_NE(vendor, nullptr);
    EXPECT_STRNE(vendor, "Brontel");
    EXPECT_EQ(dlopen("libnimbrel_wgl.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
