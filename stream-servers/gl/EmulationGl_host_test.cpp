// The GL emulation over the translators on headless Mesa, with the library's own tables only.

#include "stream-servers/gl/EmulationGl.h"

#include <gtest/gtest.h>

#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/MemStream.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/ReadbackWorkerGl.h"
#include "stream-servers/gl/TextureDraw.h"
#include "tests/support/EmulationGlCurrent.h"
#include "tests/support/GlEmulationTest.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/MemTextureSnapshotIo.h"

namespace nimbrel {
namespace {

class EmulationGlOnMesa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");  // headless: the surfaceless platform
        setenv("TAVORO_NIMBREL_EGL", "1", 1);  // real translator syncs
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles1DispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
    }
    static std::string glString(GLenum name) {
        const GLubyte* text = s_gles2.glGetString(name);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
};

TEST_F(EmulationGlOnMesa, CreatesOnTheTranslators) {
    auto emulation = EmulationGl::create(64, 64, false);
    ASSERT_NE(emulation, nullptr);
    // The host renderer takes the translator's answer as it stands.
    const EGLint answer = s_egl.eglGetMaxGLESVersion(emulation->getEGLDisplay());
    ASSERT_GE(answer, 1);
    ASSERT_LE(answer, 3);
    EXPECT_EQ(emulation->getGlesMaxVersion(), answer);
    int major = 0, minor = -1;
    emulation->getGlesVersion(&major, &minor);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, answer - 1);
    EXPECT_TRUE(emulation->isAsyncReadbackSupported());
    EXPECT_TRUE(emulation->isFastBlitSupported());

    const EmulatedEglConfigList& configs = emulation->getEmulationEglConfigs();
    ASSERT_FALSE(configs.empty());
    for (size_t i = 0; i < configs.size(); ++i) {
        EXPECT_TRUE(configs.get(i).getAttribValue(EGL_SURFACE_TYPE) & EGL_WINDOW_BIT);
    }
    EXPECT_FALSE(emulation->getGlesVendor().empty());
    EXPECT_FALSE(emulation->getGlesRenderer().empty());
    EXPECT_EQ(emulation->getGlesVersionString().rfind("OpenGL ES 3.", 0), 0u)
        << emulation->getGlesVersionString();
    EXPECT_FALSE(emulation->getGlesExtensionsString().empty());
    EXPECT_TRUE(emulation->hasEglExtension("EGL_KHR_gl_texture_2D_image"));

    // The frame path's objects: the display and the compositor draw into the fake window.
    ASSERT_NE(emulation->getTextureDraw(), nullptr);
    EXPECT_TRUE(emulation->getTextureDraw()->hasProgram());
    ASSERT_NE(emulation->getCompositor(), nullptr);
    ASSERT_NE(emulation->getDisplay(), nullptr);
    EXPECT_NE(emulation->getReadbackWorker(), nullptr);
    EXPECT_EQ(emulation->getCompositor()->getBoundSurface(), emulation->getFakeWindowSurface());
    EXPECT_EQ(emulation->getDisplay()->getBoundSurface(), emulation->getFakeWindowSurface());

    // Creation left nothing current, as it found the thread; destruction leaves nothing current.
    EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
    emulation.reset();
    EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST_F(EmulationGlOnMesa, DeviceUuidIsLavapipes) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    test::LavapipeDevice* vk = test::LavapipeDevice::get();
    ASSERT_NE(vk, nullptr);
    ASSERT_NE(vk->instanceTable.vkGetPhysicalDeviceProperties2, nullptr);
    VkPhysicalDeviceIDProperties ids{};
    ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &ids;
    vk->instanceTable.vkGetPhysicalDeviceProperties2(vk->physicalDevice, &properties);
    ASSERT_TRUE(emulation->getGlesDeviceUuid().has_value());
    EXPECT_EQ(std::memcmp(emulation->getGlesDeviceUuid()->data(), ids.deviceUUID, VK_UUID_SIZE), 0);
}

TEST_F(EmulationGlOnMesa, KeepsTheCallersBinding) {
    auto first = EmulationGl::create(16, 16, false);
    ASSERT_NE(first, nullptr);
    ContextHelper* helper = first->getColorBufferContextHelper();
    ASSERT_TRUE(helper->setupContext());
    const EGLContext before = s_egl.eglGetCurrentContext();
    ASSERT_NE(before, EGL_NO_CONTEXT);
    {
        auto second = EmulationGl::create(16, 16, false);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(s_egl.eglGetCurrentContext(), before);
    }
    helper->teardownContext();
    EXPECT_FALSE(helper->isBound());
}

// A render thread holds the color buffers' helper while a post makes the surface's context
// current over it: binding the helper again then makes its context current for that scope,
// and each unbind gives back what its bind found.
TEST_F(EmulationGlOnMesa, HelperBoundAgainOverAnotherContextIsMadeCurrent) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    ContextHelper* buffers = emulation->getColorBufferContextHelper();
    ContextHelper* surface =
        static_cast<DisplaySurfaceGl*>(emulation->getFakeWindowSurface()->getImpl())
            ->getContextHelper();
    ScopedContextBind outer(buffers);
    ASSERT_TRUE(outer.isOk());
    const EGLContext buffersContext = s_egl.eglGetCurrentContext();
    {
        ScopedContextBind post(surface);
        ASSERT_TRUE(post.isOk());
        const EGLContext surfaceContext = s_egl.eglGetCurrentContext();
        ASSERT_NE(surfaceContext, buffersContext);
        EXPECT_FALSE(buffers->isCurrent());
        {
            ScopedContextBind again(buffers);
            ASSERT_TRUE(again.isOk());
            EXPECT_EQ(s_egl.eglGetCurrentContext(), buffersContext);
            EXPECT_TRUE(buffers->isCurrent());
        }
        EXPECT_EQ(s_egl.eglGetCurrentContext(), surfaceContext);
        EXPECT_TRUE(surface->isCurrent());
        EXPECT_TRUE(buffers->isBound());  // still this thread's
    }
    EXPECT_EQ(s_egl.eglGetCurrentContext(), buffersContext);
    EXPECT_TRUE(buffers->isCurrent());
}

TEST_F(EmulationGlOnMesa, HeadlessHasNoWindowConfig) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(EmulationGl::create(64, 64, true), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Failed to find config for emulation GL."),
              std::string::npos);
    EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST_F(EmulationGlOnMesa, ContextLevelsAndSharing) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    const EGLDisplay display = emulation->getEGLDisplay();
    const EGLConfig config = emulation->getEGLConfig();
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    EGLSurface surface = s_egl.eglCreatePbufferSurface(display, config, pbufferAttribs);
    ASSERT_NE(surface, EGL_NO_SURFACE);

    struct Case {
        GlesApiLevel level;
        const char* version;
    };
    const Case cases[] = {{GLES_API_LEVEL_1, "OpenGL ES-CM 1.1"},
                          // The translator builds its GLES 2/3 strings once, for the first
                          // context of the process.
                          {GLES_API_LEVEL_2, "OpenGL ES "},
                          {GLES_API_LEVEL_3_0, "OpenGL ES 3."},
                          {GLES_API_LEVEL_3_1, "OpenGL ES 3."}};
    for (const Case& c : cases) {
        auto context = EmulatedEglContext::create(display, config, EGL_NO_CONTEXT, 1, c.level);
        ASSERT_NE(context, nullptr) << c.level;
        ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, context->getEGLContext()));
        const GLubyte* text = c.level == GLES_API_LEVEL_1 ? s_gles1.glGetString(GL_VERSION)
                                                          : s_gles2.glGetString(GL_VERSION);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)).rfind(c.version, 0), 0u)
            << c.level << ": " << text;
        if (c.level >= GLES_API_LEVEL_3_0) {
            GLint major = 0;
            s_gles2.glGetIntegerv(GL_MAJOR_VERSION, &major);
            EXPECT_EQ(major, 3);
        }
        s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }

    // A texture made in one context is sampled in a context sharing with it.
    auto owner = EmulatedEglContext::create(display, config, EGL_NO_CONTEXT, 2, GLES_API_LEVEL_3_0);
    ASSERT_NE(owner, nullptr);
    auto sharer = EmulatedEglContext::create(display, config, owner->getEGLContext(), 3,
                                             GLES_API_LEVEL_3_0);
    ASSERT_NE(sharer, nullptr);
    ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, owner->getEGLContext()));
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    const uint8_t pixel[4] = {10, 200, 30, 255};
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    s_gles2.glFinish();

    ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, sharer->getEGLContext()));
    GLuint fbo = 0;
    s_gles2.glGenFramebuffers(1, &fbo);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                   0);
    ASSERT_EQ(s_gles2.glCheckFramebufferStatus(GL_FRAMEBUFFER), GL_FRAMEBUFFER_COMPLETE);
    uint8_t read[4] = {};
    s_gles2.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, read);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 4), std::vector<uint8_t>(pixel, pixel + 4));
    s_gles2.glDeleteFramebuffers(1, &fbo);
    s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    s_egl.eglDestroySurface(display, surface);
}

TEST_F(EmulationGlOnMesa, PbufferHelperServesThreadsOneAtATime) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    ContextHelper* helper = emulation->getColorBufferContextHelper();
    std::atomic<int> done{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto work = [&] {
        for (int i = 0; i < 50; ++i) {
            ScopedContextBind bind(helper);
            if (!bind.isOk()) continue;
            if (inside.fetch_add(1) != 0) overlap = true;
            {
                ScopedContextBind nested(helper);  // same thread: nothing rebinds
                EXPECT_TRUE(nested.isOk());
            }
            EXPECT_TRUE(helper->isBound());
            s_gles2.glClear(GL_COLOR_BUFFER_BIT);
            EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            inside.fetch_sub(1);
            ++done;
        }
        EXPECT_FALSE(helper->isBound());
        EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(done.load(), 100);
    EXPECT_FALSE(overlap.load());
}

// A pbuffer and a GLES 3.0 context of the emulation, current on the calling thread.
using Current = testing::EmulationGlCurrent;

// Reads texel (0, 0) of a texture through a framebuffer in the current context.
std::vector<uint8_t> readTexel(GLuint texture) {
    GLuint fbo = 0;
    s_gles2.glGenFramebuffers(1, &fbo);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                   0);
    std::vector<uint8_t> texel(4, 0);
    if (s_gles2.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        s_gles2.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
    }
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_gles2.glDeleteFramebuffers(1, &fbo);
    return texel;
}

TEST_F(EmulationGlOnMesa, TextureImageShowsInAnotherShareGroup) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    std::unique_ptr<EmulatedEglImage> image;
    const std::vector<uint8_t> pixel = {200, 10, 90, 255};
    {
        Current a(*emulation);
        ASSERT_TRUE(a.ok);
        GLuint texture = 0;
        s_gles2.glGenTextures(1, &texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             pixel.data());
        s_gles2.glFinish();
        image = EmulatedEglImage::create(a.display, a.context->getEGLContext(),
                                         EGL_GL_TEXTURE_2D_KHR,
                                         reinterpret_cast<EGLClientBuffer>(uintptr_t(texture)));
        ASSERT_NE(image, nullptr);
        EXPECT_NE(image->getHandle(), 0u);
        Current b(*emulation);  // a share group of its own
        ASSERT_TRUE(b.ok);
        GLuint target = 0;
        s_gles2.glGenTextures(1, &target);
        s_gles2.glBindTexture(GL_TEXTURE_2D, target);
        s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image->getImage());
        EXPECT_EQ(readTexel(target), pixel);
        s_gles2.glDeleteTextures(1, &target);
    }
    EXPECT_TRUE(image->destroy());
}

// A context with a texture and an EGL image of it, saved and loaded through the snapshot slots
// of the table alone, in the frame buffer's order.
TEST_F(EmulationGlOnMesa, SnapshotRoundTripThroughTheTable) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    const EGLDisplay display = emulation->getEGLDisplay();
    const EGLConfig config = emulation->getEGLConfig();
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLSurface surface = s_egl.eglCreatePbufferSurface(display, config, pbufferAttribs);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    EGLContext saved = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_NE(saved, EGL_NO_CONTEXT);
    ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, saved));
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    const std::vector<uint8_t> pixel = {40, 120, 250, 255};
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         pixel.data());
    const EGLImageKHR image =
        s_egl.eglCreateImageKHR(display, saved, EGL_GL_TEXTURE_2D_KHR,
                                reinterpret_cast<EGLClientBuffer>(uintptr_t{texture}), nullptr);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR);
    s_gles2.glFinish();

    auto files = std::make_shared<test::TextureFiles>();
    auto saver = std::make_shared<test::MemTextureSaver>(files);
    tavoro::base::MemStream images;
    tavoro::base::MemStream record;
    ASSERT_TRUE(s_egl.eglPreSaveContext(display, saved, &record));
    ASSERT_TRUE(s_egl.eglSaveAllImages(display, &images, saver));
    ASSERT_TRUE(s_egl.eglSaveConfig(display, config, &record));
    ASSERT_TRUE(s_egl.eglSaveContext(display, saved, &record));
    ASSERT_TRUE(s_egl.eglPostSaveContext(display, saved, &record));
    EXPECT_GE(saver->stored, 1);

    s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    ASSERT_TRUE(s_egl.eglDestroyImageKHR(display, image));
    ASSERT_TRUE(s_egl.eglDestroyContext(display, saved));

    auto loader = std::make_shared<test::MemTextureLoader>(files);
    ASSERT_TRUE(s_egl.eglLoadAllImages(display, &images, loader));
    EXPECT_EQ(s_egl.eglLoadConfig(display, &record), config);
    EGLContext loaded = s_egl.eglLoadContext(display, contextAttribs, &record);
    ASSERT_NE(loaded, EGL_NO_CONTEXT);
    ASSERT_TRUE(s_egl.eglPostLoadAllImages(display, nullptr));

    // The texture under its old name, and the image under its old handle in a group of its own.
    ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, loaded));
    EXPECT_EQ(readTexel(texture), pixel);
    EGLContext other = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_NE(other, EGL_NO_CONTEXT);
    ASSERT_TRUE(s_egl.eglMakeCurrent(display, surface, surface, other));
    GLuint target = 0;
    s_gles2.glGenTextures(1, &target);
    s_gles2.glBindTexture(GL_TEXTURE_2D, target);
    s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    EXPECT_EQ(readTexel(target), pixel);
    s_gles2.glDeleteTextures(1, &target);

    s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    EXPECT_TRUE(s_egl.eglDestroyImageKHR(display, image));
    s_egl.eglDestroyContext(display, other);
    s_egl.eglDestroyContext(display, loaded);
    s_egl.eglDestroySurface(display, surface);
}

TEST_F(EmulationGlOnMesa, FenceWaitBehindHeavyFragmentWorkIsSatisfied) {
    auto emulation = EmulationGl::create(16, 16, false);
    ASSERT_NE(emulation, nullptr);
    Current c(*emulation);
    ASSERT_TRUE(c.ok);
    const GLuint program = test::linkDispatchProgram(
        "#version 300 es\nlayout(location = 0) in vec2 pos;\n"
        "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n",
        "#version 300 es\nprecision highp float;\nuniform int n;\nout vec4 color;\n"
        "void main() {\n  float c = gl_FragCoord.x;\n"
        "  for (int i = 0; i < n; ++i) c = fract(sin(c * 12.9898 + float(i)) * 43758.5);\n"
        "  color = vec4(c, 0.0, 0.0, 1.0);\n}\n");
    s_gles2.glUseProgram(program);
    s_gles2.glViewport(0, 0, 4, 4);
    s_gles2.glUniform1i(s_gles2.glGetUniformLocation(program, "n"), 200000);
    static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    s_gles2.glEnableVertexAttribArray(0);
    s_gles2.glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad, sizeof(kQuad));
    s_gles2.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    EmulatedEglFenceSync* fence = EmulatedEglFenceSync::create(c.display, false, false);
    ASSERT_NE(fence, nullptr);
    auto ref = EmulatedEglFenceSync::getFromHandle(fence->getHandle());
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->wait(30'000'000'000ull), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_TRUE(ref->isSignaled());
    ref.reset();
    EXPECT_TRUE(fence->releaseGuestReference());
    s_gles2.glDeleteProgram(program);
}

}  // namespace
}  // namespace nimbrel
