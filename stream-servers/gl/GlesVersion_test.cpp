// The GLES version decision, the context attributes and the extension filter, over a scripted
// EGL.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/FakeEgl.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;
namespace fc = tavoro::featurecontrol;

class GlesVersionTest : public ::testing::Test {
protected:
    void TearDown() override {
        fc::clearFeatureBit(fc::MarketbayImage);
        fc::clearFeatureBit(fc::GLESDynamicVersion);
        cindra::setRenderer(SELECTED_RENDERER_HOST);
        cindra::setGlesVersion(2, 0);
    }
    static std::pair<int, int> glesVersion() {
        int major = -1, minor = -1;
        cindra::getGlesVersion(&major, &minor);
        return {major, minor};
    }
    FakeEgl fake;
};

TEST_F(GlesVersionTest, HostAnswerDecidesOnIndirectRenderers) {
    struct Case {
        SelectedRenderer renderer;
        bool capped;
        std::optional<EGLint> answer;  // none: the table has no eglGetMaxGLESVersion
        GLESDispatchMaxVersion result;
        std::pair<int, int> version;
    };
    const Case cases[] = {
        {SELECTED_RENDERER_HOST, false, 3, GLES_DISPATCH_MAX_VERSION_3_2, {3, 2}},
        {SELECTED_RENDERER_HOST, true, 3, GLES_DISPATCH_MAX_VERSION_3_0, {3, 0}},
        {SELECTED_RENDERER_HOST, false, 0, GLES_DISPATCH_MAX_VERSION_2, {2, 0}},
        {SELECTED_RENDERER_HOST, true, 0, GLES_DISPATCH_MAX_VERSION_2, {2, 0}},
        {SELECTED_RENDERER_MORVEL_INDIRECT, false, 1, GLES_DISPATCH_MAX_VERSION_3_0, {3, 0}},
        {SELECTED_RENDERER_CORVANE_INDIRECT, false, 2, GLES_DISPATCH_MAX_VERSION_3_1, {3, 1}},
        // Answers outside the enumeration serve GLES 2.0.
        {SELECTED_RENDERER_HOST, false, 7, GLES_DISPATCH_MAX_VERSION_2, {2, 0}},
        {SELECTED_RENDERER_HOST, true, -1, GLES_DISPATCH_MAX_VERSION_2, {2, 0}},
        {SELECTED_RENDERER_HOST, false, std::nullopt, GLES_DISPATCH_MAX_VERSION_3_1, {3, 1}},
        {SELECTED_RENDERER_MORVEL9_INDIRECT, true, std::nullopt, GLES_DISPATCH_MAX_VERSION_3_0,
         {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "renderer " << c.renderer << " capped " << c.capped
                                        << " answer " << c.answer.value_or(-100));
        FakeEgl local;
        if (c.answer) local.setMaxGlesVersion(*c.answer);
        cindra::setRenderer(c.renderer);
        fc::setFeatureBit(fc::MarketbayImage, c.capped);
        EXPECT_EQ(detectMaxGlesVersion(reinterpret_cast<EGLDisplay>(1)), c.result);
        EXPECT_EQ(glesVersion(), c.version);
        // No probing on these renderers.
        EXPECT_EQ(std::count(local.calls.begin(), local.calls.end(), "eglChooseConfig"), 0);
    }
}

TEST_F(GlesVersionTest, ProbingRenderersTryContextsAndCleanUp) {
    cindra::setRenderer(SELECTED_RENDERER_CORVANE);
    fake.configs = {{}};
    fake.maxContextMajor = 3;
    fake.maxContextMinor = 0;
    EXPECT_EQ(detectMaxGlesVersion(reinterpret_cast<EGLDisplay>(1)),
              GLES_DISPATCH_MAX_VERSION_3_0);
    EXPECT_EQ(glesVersion(), std::make_pair(3, 0));
    const std::vector<std::string> expected = {
        "eglChooseConfig",   "eglCreatePbufferSurface", "eglCreateContext 3.1",
        "eglDestroySurface", "eglChooseConfig",         "eglCreatePbufferSurface",
        "eglCreateContext 3.0", "eglDestroyContext",    "eglDestroySurface",
    };
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(fake.liveSurfaces, 0);
    EXPECT_EQ(fake.liveContexts, 0);

    // Capped: the 3.1 probe is never tried.
    fake.calls.clear();
    fake.maxContextMinor = 2;
    fc::setFeatureBit(fc::MarketbayImage, true);
    EXPECT_EQ(detectMaxGlesVersion(reinterpret_cast<EGLDisplay>(1)),
              GLES_DISPATCH_MAX_VERSION_3_0);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "eglCreateContext 3.1"), 0);

    // Nothing works: GLES 2.0.
    fake.calls.clear();
    fake.pbufferFails = true;
    EXPECT_EQ(detectMaxGlesVersion(reinterpret_cast<EGLDisplay>(1)), GLES_DISPATCH_MAX_VERSION_2);
    EXPECT_EQ(glesVersion(), std::make_pair(2, 0));
    EXPECT_EQ(fake.liveSurfaces, 0);
}

TEST_F(GlesVersionTest, CoreProfileAndContextAttributes) {
    struct Case {
        SelectedRenderer renderer;
        int major;
        bool core;
        std::vector<EGLint> attribs;
    };
    const Case cases[] = {
        {SELECTED_RENDERER_HOST, 3, true, {0x3098, 3, 0x30FD, 1, EGL_NONE}},
        {SELECTED_RENDERER_HOST, 2, false, {0x3098, 2, EGL_NONE}},
        {SELECTED_RENDERER_CORVANE, 3, false, {0x3098, 3, EGL_NONE}},
        {SELECTED_RENDERER_MORVEL_INDIRECT, 3, false, {0x3098, 3, EGL_NONE}},
    };
    for (const Case& c : cases) {
        cindra::setRenderer(c.renderer);
        cindra::setGlesVersion(c.major, 0);
        EXPECT_EQ(shouldUseCoreProfile(), c.core) << c.renderer << " " << c.major;
        const EGLint* list = getContextAttribsForGlesVersion();
        EXPECT_EQ(std::vector<EGLint>(list, list + c.attribs.size()), c.attribs);
        EXPECT_EQ(getContextAttribsForGlesVersion(), list);  // a constant, not a copy
    }
}

TEST_F(GlesVersionTest, ExtensionFilter) {
    const std::string input =
        "GL_OES_EGL_image GL_FOO_bar  GL_EXT_texture_rg GL_EXT_texture_rgX gl_oes_depth24";
    EXPECT_EQ(filterExtensionsBasedOnMaxVersion(GLES_DISPATCH_MAX_VERSION_2, input),
              "GL_OES_EGL_image GL_EXT_texture_rg ");
    EXPECT_EQ(filterExtensionsBasedOnMaxVersion(GLES_DISPATCH_MAX_VERSION_3_0, input),
              "GL_OES_EGL_image GL_EXT_texture_rg ");
    EXPECT_EQ(filterExtensionsBasedOnMaxVersion(GLES_DISPATCH_MAX_VERSION_2, "GL_FOO"), "");
    fc::setFeatureBit(fc::GLESDynamicVersion, true);
    EXPECT_EQ(filterExtensionsBasedOnMaxVersion(GLES_DISPATCH_MAX_VERSION_3_0, input), input);
    EXPECT_EQ(filterExtensionsBasedOnMaxVersion(GLES_DISPATCH_MAX_VERSION_2, input),
              "GL_OES_EGL_image GL_EXT_texture_rg ");
}

}  // namespace
}  // namespace nimbrel
