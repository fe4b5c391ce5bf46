// The host EGL back-end on the machine's Mesa, headless, reached through the EGL entry points.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

namespace egl = translator::egl;

namespace {

class HostEglTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share one initialized display.
    // DISPLAY is cleared and the back-end is selected before eglGetDisplay, because the host
    // engine is created once per process and would keep whatever platform it found then.
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");  // headless: the surfaceless platform
        egl::eglSelectOsEglBackend(1, 0);
        s_display = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(s_display, EGL_NO_DISPLAY);
        ASSERT_TRUE(egl::eglInitialize(s_display, nullptr, nullptr));
    }

    // The EGLDisplay handle is the address of the EglDisplay object itself, so a plain cast
    // reaches the internals that the tests below drive directly.
    EglDisplay* display() { return static_cast<EglDisplay*>(s_display); }
    EglOS::Display* osDisplay() { return display()->nativeType(); }
    EglConfig* config(EGLint id) { return display()->getConfigById(id); }

    static inline EGLDisplay s_display = EGL_NO_DISPLAY;
};

}  // namespace

TEST_F(HostEglTest, ConfigsAndVersionProbe) {
    ASSERT_NE(egl::eglGetNativeDisplayTAVORO(s_display), nullptr);
    EXPECT_STREQ(egl::eglQueryString(s_display, EGL_VENDOR), "Mesa Project");
    EXPECT_EQ(egl::eglGetMaxGLESVersion(s_display), GLES_DISPATCH_MAX_VERSION_3_1);

    // RGB565, RGB888 and RGBA8888 (D24S8, no samples) pass the filter; RGB888 is config 1 and
    // an RGBA8888 copy for the frame buffer config 2.
    EGLint count = 0;
    // The first call, with a null array, only asks for the number of configs; the second fills an
    // array of that size.
    ASSERT_TRUE(egl::eglGetConfigs(s_display, nullptr, 0, &count));
    std::vector<EGLConfig> configs(count);
    ASSERT_TRUE(egl::eglGetConfigs(s_display, configs.data(), count, &count));
    // The id is part of the tuple, so the two RGBA8888 configs stay separate entries and the size
    // check below can expect 4.
    std::set<std::tuple<int, int, int, int, int>> layouts;
    for (EGLConfig c : configs) {
        const EglConfig* config = static_cast<EglConfig*>(c);
        layouts.emplace(config->id(), config->getConfAttrib(EGL_RED_SIZE),
                        config->getConfAttrib(EGL_GREEN_SIZE),
                        config->getConfAttrib(EGL_BLUE_SIZE),
                        config->getConfAttrib(EGL_ALPHA_SIZE));
        EXPECT_EQ(config->getConfAttrib(EGL_DEPTH_SIZE), 24);
        EXPECT_EQ(config->getConfAttrib(EGL_STENCIL_SIZE), 8);
        EXPECT_EQ(config->getConfAttrib(EGL_SAMPLES), 0);
        EXPECT_TRUE(config->getConfAttrib(EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES_BIT);
        EXPECT_TRUE(config->getConfAttrib(EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT);
    }
    // The host's order numbers the others from 3, with a gap where RGB888 was.
    std::multiset<std::tuple<int, int, int, int>> others;
    // Ids 1 and 2 are fixed and checked exactly. The rest are compared by colour sizes alone,
    // since their ids follow the host's order. A multiset is used because dropping the id could
    // make two entries equal, and a set would hide the duplicate.
    for (const auto& [id, r, g, b, a] : layouts) {
        if (id > 2) others.emplace(r, g, b, a);
    }
    EXPECT_EQ(layouts.size(), 4u);
    EXPECT_TRUE(layouts.count({1, 8, 8, 8, 0}));
    EXPECT_TRUE(layouts.count({2, 8, 8, 8, 8}));
    EXPECT_EQ(others, (std::multiset<std::tuple<int, int, int, int>>{{5, 6, 5, 0}, {8, 8, 8, 8}}));
    EXPECT_EQ(config(2)->getConfAttrib(EGL_FRAMEBUFFER_TARGET_TAVORO), 1);
}

TEST_F(HostEglTest, Gles3ContextOnPbufferRecord) {
    EglConfig* cfg = config(2);
    ASSERT_NE(cfg, nullptr);
    EglOS::Context* shared = display()->getGlobalSharedContext();
    ASSERT_NE(shared, nullptr);
    auto context = osDisplay()->createContext(0, cfg->nativeFormat(), shared, GLES_3_1);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->getNative(), nullptr);

    const EglOS::PbufferInfo info{64, 32, 0, EGL_NO_TEXTURE, EGL_NO_TEXTURE, 0};
    EglOS::Surface* pbuffer = osDisplay()->createPbufferSurface(cfg->nativeFormat(), &info);
    ASSERT_NE(pbuffer, nullptr);
    EXPECT_EQ(pbuffer->type, EglOS::SURFACE_PBUFFER);
    // A context without any surface is refused here, so the pbuffer is needed to make it current.
    EXPECT_FALSE(osDisplay()->makeCurrent(nullptr, nullptr, context.get()));
    ASSERT_TRUE(osDisplay()->makeCurrent(pbuffer, pbuffer, context.get()));

    GlLibrary* gl = egl::eglIface()->getGlLibrary();
    ASSERT_NE(gl, nullptr);
    // glGetString needs a current context, so the lookup and the call come after makeCurrent has
    // succeeded.
    auto getString =
        reinterpret_cast<const GLubyte* (*)(GLenum)>(gl->findSymbol("glGetString"));
    ASSERT_NE(getString, nullptr);
    const char* version = reinterpret_cast<const char*>(getString(GL_VERSION));
    ASSERT_NE(version, nullptr);
    // Eleven characters cover "OpenGL ES 3" and leave out the minor version, so a host that
    // answers 3.1 or 3.2 passes alike.
    EXPECT_EQ(strncmp(version, "OpenGL ES 3", 11), 0) << version;
    // Extension functions come through the host resolver.
    EXPECT_NE(egl::eglIface()->getProcAddressThroughEngine("glEGLImageTargetTexture2DOES"),
              nullptr);

    // Three nulls unbind the context, so the pbuffer is no longer current when it is released on
    // the next line.
    EXPECT_TRUE(osDisplay()->makeCurrent(nullptr, nullptr, nullptr));
    EXPECT_TRUE(osDisplay()->releasePbuffer(pbuffer));
    EXPECT_FALSE(osDisplay()->isValidNativeWindow(reinterpret_cast<void*>(0x1234)));
}

TEST_F(HostEglTest, Gles1ContextIsCreated) {
    EglConfig* cfg = config(1);
    ASSERT_NE(cfg, nullptr);
    // A null shared context asks for a context with a share group of its own.
    auto context = osDisplay()->createContext(0, cfg->nativeFormat(), nullptr, GLES_1_0);
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context->getNative(), nullptr);
}

TEST_F(HostEglTest, FailedHostContextIsEmpty) {
    // The host refuses to share with a context it never made.
    EglConfig* cfg = config(1);
    ASSERT_NE(cfg, nullptr);
    // getNative gives a made-up handle, 0x10. The failure has to come back as an empty pointer,
    // not as a Context object that wraps a null handle, because callers test the pointer.
    struct ForeignContext : EglOS::Context {
        void* getNative() override { return reinterpret_cast<void*>(0x10); }
    } foreign;
    EXPECT_EQ(osDisplay()->createContext(0, cfg->nativeFormat(), &foreign, GLES_3_0), nullptr);
}
