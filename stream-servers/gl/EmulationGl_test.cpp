// The emulation object's creation steps over a scripted EGL and GLES table: each failure logs its
// text and leaves nothing behind; the fast-blit rule; the context helper's binding rules.

#include "stream-servers/gl/EmulationGl.h"

#include <gtest/gtest.h>

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <functional>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/FakeEgl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;

// The GLES side of the script.
struct FakeGles {
    // Makes the GL_EXTENSIONS query answer null, while other names still get a string.
    bool extensionsNull = false;
    // What GL_NUM_DEVICE_UUIDS_EXT reports: the tests expect a device UUID with 1 and none with 2.
    GLint uuidCount = 1;
};
// GL entries are plain function pointers with no object behind them, so their script has to be
// global; the fixture resets it for each test, and the failure loop for each case.
FakeGles g_gles;

const GLubyte* fakeGetString(GLenum name) {
    if (name == GL_EXTENSIONS && g_gles.extensionsNull) return nullptr;
    return reinterpret_cast<const GLubyte*>(name == GL_VERSION ? "OpenGL ES 3.0 fake" : "fake");
}
GLenum fakeGetError() { return GL_NO_ERROR; }
// A name other than the UUID count leaves the caller's variable untouched.
void fakeGetIntegerv(GLenum name, GLint* value) {
    if (name == GL_NUM_DEVICE_UUIDS_EXT) *value = g_gles.uuidCount;
}
// Ignores the index and writes the bytes 1 to 16, so byte 15 of the UUID is 16, which is what the
// UUID test looks for.
void fakeGetUnsignedBytei(GLenum, GLuint, GLubyte* data) {
    for (int i = 0; i < 16; ++i) data[i] = static_cast<GLubyte>(i + 1);
}

// Swaps both dispatch tables for the length of one test. The destructor body puts the GLES table
// back first; the EGL table follows when `fake` is destroyed.
class EmulationGlTest : public ::testing::Test {
protected:
    EmulationGlTest() : mSavedGles(s_gles2) {
        g_gles = FakeGles{};
        // The translator's own entries, which do nothing without a translator context, with
        // the answers of a host above them.
        s_gles2 = GLESv2Dispatch{};
        // Has to run before the four assignments below, so that the fakes replace the entries it
        // fills in.
        gles2_dispatch_init(s_gles2);
        s_gles2.glGetString = fakeGetString;
        s_gles2.glGetError = fakeGetError;
        s_gles2.glGetIntegerv = fakeGetIntegerv;
        s_gles2.glGetUnsignedBytei_vEXT = fakeGetUnsignedBytei;
        fake.configs = {{.id = 1}, {.id = 2}};
        // The FakeEgl constructor does not install eglGetMaxGLESVersion; this call adds that entry
        // along with its answer.
        fake.setMaxGlesVersion(GLES_DISPATCH_MAX_VERSION_3_0);
    }
    ~EmulationGlTest() override {
        s_gles2 = mSavedGles;
        // Renderer and GLES version are process-wide, so they return to fixed values here;
        // otherwise the renderer chosen by the fast-blit test would carry over into later tests.
        cindra::setRenderer(SELECTED_RENDERER_HOST);
        cindra::setGlesVersion(2, 0);
    }
    FakeEgl fake;

private:
    GLESv2Dispatch mSavedGles;
};

TEST_F(EmulationGlTest, EachFailingStepLogsAndLeavesNothing) {
    struct Case {
        const char* text;
        std::function<void(FakeEgl&)> script;
    };
    // Each script breaks one step of a working setup. The extension case offers a name that only
    // begins with the required one, so a bare substring search would accept it. An empty
    // chooseResult is a successful call with count 0, unlike chooseFails. With maxContextMajor 1
    // the fake refuses a request for major version 2, because 2 > 1.
    const Case cases[] = {
        {"Failed to get EGL display.", [](FakeEgl& f) { f.getDisplayFails = true; }},
        {"Failed to eglInitialize.", [](FakeEgl& f) { f.initializeFails = true; }},
        {"Failed to find required EGL_KHR_gl_texture_2D_image extension.",
         [](FakeEgl& f) { f.extensions = "EGL_KHR_gl_texture_2D_imageX EGL_KHR_fence_sync"; }},
        {"Failed to find GLES 2.x config.", [](FakeEgl& f) { f.chooseFails = true; }},
        {"Failed to find exactly 1 GLES 2.x config: found 0.",
         [](FakeEgl& f) { f.chooseResult = std::vector<size_t>{}; }},
        {"Failed to create GLES 2.x pbuffer surface.", [](FakeEgl& f) { f.pbufferFails = true; }},
        {"Failed to create GLES 2.x context.", [](FakeEgl& f) { f.maxContextMajor = 1; }},
        {"Failed to make GLES 2.x context current.",
         [](FakeEgl& f) { f.makeCurrentFails = true; }},
        {"Failed to query GLES 2.x context extensions.",
         [](FakeEgl&) { g_gles.extensionsNull = true; }},
        {"Failed to find config for emulation GL.",
         [](FakeEgl& f) { f.configs = {{.id = 1, .blue = 5}}; }},
        {"Failed to find any usable guest EGL configs.",
         [](FakeEgl& f) { f.configs = {{.id = 1, .renderableType = EGL_OPENGL_ES3_BIT_KHR}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Stacks on the fixture's fake: it takes over the EGL table now and hands it back at the
        // end of the iteration, so every case starts with fresh flags, calls and counters.
        FakeEgl local;
        local.configs = fake.configs;
        local.setMaxGlesVersion(GLES_DISPATCH_MAX_VERSION_3_0);
        g_gles = FakeGles{};
        // Runs after the defaults are in place, since some scripts replace the configs and one
        // sets a flag in g_gles, which the line above has just reset.
        c.script(local);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(EmulationGl::create(32, 32, false), nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.text), std::string::npos);
        // Creation raises these counts and destruction lowers them, so zero means that whatever
        // was made before the failing step was destroyed again.
        EXPECT_EQ(local.liveSurfaces, 0);
        EXPECT_EQ(local.liveContexts, 0);
    }
}

TEST_F(EmulationGlTest, FastBlitRuleAndDeviceUuid) {
    struct Case {
        const char* vendor;
        SelectedRenderer renderer;
        EGLint maxVersion;
        bool fastBlit;
    };
    // Only the full vendor text "Imagination Technologies" turns fast blit off; one letter short
    // leaves it on. One of the two indirect renderers turns it off even with an accepted vendor,
    // and so does a maximum version of 0.
    const Case cases[] = {
        {"Mesa Project", SELECTED_RENDERER_HOST, 1, true},
        {"Foo Imagination Technologies Bar", SELECTED_RENDERER_HOST, 1, false},
        {"Imagination Technologie", SELECTED_RENDERER_HOST, 1, true},
        {"Mesa Project", SELECTED_RENDERER_MORVEL9_INDIRECT, 1, false},
        {"Mesa Project", SELECTED_RENDERER_CORVANE_INDIRECT, 2, true},
        {"Mesa Project", SELECTED_RENDERER_HOST, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        fake.vendor = c.vendor;
        fake.setMaxGlesVersion(c.maxVersion);
        cindra::setRenderer(c.renderer);
        auto emulation = EmulationGl::create(32, 32, false);
        ASSERT_NE(emulation, nullptr);
        EXPECT_EQ(emulation->isFastBlitSupported(), c.fastBlit);
        ASSERT_TRUE(emulation->getGlesDeviceUuid().has_value());
        EXPECT_EQ((*emulation->getGlesDeviceUuid())[15], 16);
    }
    g_gles.uuidCount = 2;
    auto emulation = EmulationGl::create(32, 32, false);
    ASSERT_NE(emulation, nullptr);
    EXPECT_FALSE(emulation->getGlesDeviceUuid().has_value());
    // Destroyed by hand so that the counts can be read afterwards; the loop's objects died at the
    // end of their iterations, so the zeros cover them too.
    emulation.reset();
    EXPECT_EQ(fake.liveSurfaces, 0);
    EXPECT_EQ(fake.liveContexts, 0);
}

TEST_F(EmulationGlTest, ContextHelperBindsOnceAndRestores) {
    auto emulation = EmulationGl::create(32, 32, false);
    ASSERT_NE(emulation, nullptr);
    ContextHelper* helper = emulation->getColorBufferContextHelper();
    // The fake only stores and returns context handles, so an arbitrary non-null value can stand
    // for a foreign context.
    const EGLContext outside = reinterpret_cast<EGLContext>(0x99);
    fake.currentContext = outside;
    // Creating the emulation makes EGL calls of its own, so the count restarts here.
    fake.makeCurrentCalls = 0;
    {
        ScopedContextBind outer(helper);
        ASSERT_TRUE(outer.isOk());
        EXPECT_EQ(fake.makeCurrentCalls, 1);
        {
            ScopedContextBind inner(helper);
            EXPECT_TRUE(inner.isOk());
        }
        EXPECT_EQ(fake.makeCurrentCalls, 1);  // the nested bind made no EGL call
        EXPECT_TRUE(helper->isBound());
    }
    // One call to bind and one to restore the foreign context.
    EXPECT_EQ(fake.makeCurrentCalls, 2);
    EXPECT_EQ(fake.currentContext, outside);
    EXPECT_FALSE(helper->isBound());

    // Already current: no EGL call either way.
    ASSERT_TRUE(helper->setupContext());
    fake.makeCurrentCalls = 0;
    ASSERT_TRUE(helper->setupContext());
    // A single teardown ends both setups, so setups are not counted. With no EGL call made, the
    // helper's context also stays current in the fake.
    helper->teardownContext();
    EXPECT_EQ(fake.makeCurrentCalls, 0);
    EXPECT_FALSE(helper->isBound());

    // A failed restore leaves the helper bound; a later teardown retries.
    ASSERT_TRUE(helper->setupContext());
    // Without this write the helper's context would still be current and, as just shown, teardown
    // would make no call that could fail.
    fake.currentContext = reinterpret_cast<EGLContext>(0x77);  // someone rebound meanwhile
    fake.makeCurrentFails = true;
    helper->teardownContext();
    EXPECT_TRUE(helper->isBound());
    fake.makeCurrentFails = false;
    helper->teardownContext();
    EXPECT_FALSE(helper->isBound());
    fake.currentContext = EGL_NO_CONTEXT;
}

TEST_F(EmulationGlTest, WindowDisplaySurfacesTakeNoAttributes) {
    fake.configs = {{.id = 1}};
    auto surface = DisplaySurfaceGl::createWindowSurface(
        reinterpret_cast<EGLDisplay>(1), reinterpret_cast<EGLConfig>(1), EGL_NO_CONTEXT,
        getContextAttribsForGlesVersion(), 0);
    ASSERT_NE(surface, nullptr);
    // The fake logs the window call and then goes through its pbuffer function, which logs again,
    // so the window entry is second to last. Its text without " attribs" proves that a null
    // attribute list was passed.
    EXPECT_EQ(fake.calls.back(), "eglCreatePbufferSurface");  // the fake's own surface
    EXPECT_EQ(fake.calls[fake.calls.size() - 2], "eglCreateWindowSurface");
    fake.pbufferFails = true;
    EXPECT_EQ(DisplaySurfaceGl::createPbufferSurface(reinterpret_cast<EGLDisplay>(1),
                                                     reinterpret_cast<EGLConfig>(1),
                                                     EGL_NO_CONTEXT,
                                                     getContextAttribsForGlesVersion(), 4, 4),
              nullptr);
    // The first surface is still alive and holds its own context and surface, so it must go before
    // the counts can reach zero.
    surface.reset();
    EXPECT_EQ(fake.liveContexts, 0);  // nothing leaked by the failed one
    EXPECT_EQ(fake.liveSurfaces, 0);
}

// Each statement dies in a child process, so one test can check both. One handle is null at a
// time, the others being dummy non-null values. The message is a regular expression, hence the
// escaped question mark.
TEST(DisplaySurfaceGlDeathTest, NullHandlesAreFatal) {
    EXPECT_DEATH(DisplaySurfaceGlContextHelper(EGL_NO_DISPLAY, reinterpret_cast<EGLSurface>(1),
                                               reinterpret_cast<EGLContext>(1)),
                 "DisplaySurfaceGlContextHelper created with no display\\?");
    EXPECT_DEATH(DisplaySurfaceGlContextHelper(reinterpret_cast<EGLDisplay>(1), EGL_NO_SURFACE,
                                               reinterpret_cast<EGLContext>(1)),
                 "created with no surface\\?");
}

}  // namespace
}  // namespace nimbrel
