// Client-API extension forwarding on the host's Mesa, headless: eglGetProcAddress hands out one
// wrapper per name, and each call runs what the translator of the calling thread's current
// context supplied. The GLES 2/3 translator is the real one; the GLES 1 translator is a scripted
// table that records what reaches it.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/TestGLEScontext.h"

namespace egl = translator::egl;

namespace {

// ---- The scripted GLES 1 translator.

class ScriptedGles1Context : public nimbrel::test::TestGLEScontext {
public:
    using TestGLEScontext::TestGLEScontext;
    // Nothing of the host is touched for the default framebuffer.
    void initDefaultFramebuffer(GLint, GLint, GLenum, GLenum, GLint, GLuint*, GLuint*, GLint,
                                GLint, GLenum, GLenum, GLint, GLuint*, GLuint*) override {}
};

std::atomic<int> gFrustumCalls{0};
std::atomic<float> gFrustumFar{0.0f};
std::atomic<int> gImageTargetCalls{0};

void GL_APIENTRY scriptedFrustumf(GLfloat, GLfloat, GLfloat, GLfloat, GLfloat, GLfloat f) {
    ++gFrustumCalls;
    gFrustumFar = f;
}
void GL_APIENTRY scriptedImageTarget(GLenum target, GLeglImageOES) {
    if (target == GL_TEXTURE_2D) ++gImageTargetCalls;
}
GLenum GL_APIENTRY scriptedCheckFramebufferStatus(GLenum) { return GL_FRAMEBUFFER_COMPLETE; }

void* scriptedProcAddress(const char* name) {
    if (std::strcmp(name, "glFrustumfOES") == 0) return reinterpret_cast<void*>(scriptedFrustumf);
    if (std::strcmp(name, "glEGLImageTargetTexture2DOES") == 0) {
        return reinterpret_cast<void*>(scriptedImageTarget);
    }
    if (std::strcmp(name, "glCheckFramebufferStatusOES") == 0) {
        return reinterpret_cast<void*>(scriptedCheckFramebufferStatus);
    }
    return nullptr;
}

GLESiface* scriptedGles1Iface() {
    static GLESiface iface = [] {
        GLESiface i;
        i.createGLESContext = [](int major, int minor, GlobalNameSpace* ns,
                                 tavoro::base::Stream*) -> GLEScontext* {
            return new ScriptedGles1Context(ns, major, minor);
        };
        i.initContext = [](GLEScontext* c, std::shared_ptr<ShareGroup> g) {
            if (!c->shareGroup()) c->setShareGroup(g);
            c->init();
        };
        i.deleteGLESContext = [](GLEScontext* c) { delete c; };
        i.setShareGroup = [](GLEScontext* c, std::shared_ptr<ShareGroup> g) {
            if (c) c->setShareGroup(std::move(g));
        };
        i.getProcAddress = scriptedProcAddress;
        return i;
    }();
    return &iface;
}

}  // namespace

// The EGL layer takes the GLES 1 translator's table from this getter when one is linked in.
GLESiface* static_translator_glescm_getIfaces(const EGLiface*) { return scriptedGles1Iface(); }

namespace {

using FrustumFn = void(GL_APIENTRY*)(GLfloat, GLfloat, GLfloat, GLfloat, GLfloat, GLfloat);
using ImageTargetFn = void(GL_APIENTRY*)(GLenum, GLeglImageOES);
using StatusFn = GLenum(GL_APIENTRY*)(GLenum);

class ClientApiForwarding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Asked for before the display exists: the wrappers are valid from the start.
        s_frustum = reinterpret_cast<FrustumFn>(egl::eglGetProcAddress("glFrustumfOES"));
        s_imageTarget =
            reinterpret_cast<ImageTargetFn>(egl::eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        s_status =
            reinterpret_cast<StatusFn>(egl::eglGetProcAddress("glCheckFramebufferStatusOES"));

        unsetenv("DISPLAY");
        egl::eglSelectOsEglBackend(1, 0);
        s_dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(s_dpy, EGL_NO_DISPLAY);
        ASSERT_TRUE(egl::eglInitialize(s_dpy, nullptr, nullptr));
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(s_dpy));
        const EGLint attribs[] = {
            EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
            EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE,
        };
        EGLint count = 0;
        ASSERT_TRUE(egl::eglChooseConfig(s_dpy, attribs, &s_config, 1, &count));
        ASSERT_GE(count, 1);
    }

    // Makes a context of that client version current on the calling thread, with a pbuffer.
    static EGLContext bindNewContext(EGLint clientVersion, EGLSurface* surfaceOut) {
        const EGLint surfaceAttribs[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
        *surfaceOut = egl::eglCreatePbufferSurface(s_dpy, s_config, surfaceAttribs);
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, clientVersion, EGL_NONE};
        EGLContext context = egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, attribs);
        if (context == EGL_NO_CONTEXT || *surfaceOut == EGL_NO_SURFACE) return EGL_NO_CONTEXT;
        if (!egl::eglMakeCurrent(s_dpy, *surfaceOut, *surfaceOut, context)) {
            return EGL_NO_CONTEXT;
        }
        return context;
    }
    static void unbindAndDestroy(EGLContext context, EGLSurface surface) {
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl::eglDestroyContext(s_dpy, context);
        egl::eglDestroySurface(s_dpy, surface);
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    static inline FrustumFn s_frustum = nullptr;
    static inline ImageTargetFn s_imageTarget = nullptr;
    static inline StatusFn s_status = nullptr;
};

TEST_F(ClientApiForwarding, NamesGiveOneWrapperEachAndOthersNothing) {
    ASSERT_NE(s_frustum, nullptr);
    ASSERT_NE(s_imageTarget, nullptr);
    ASSERT_NE(s_status, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(s_frustum), reinterpret_cast<void*>(s_imageTarget));
    EXPECT_EQ(egl::eglGetProcAddress("glFrustumf"), nullptr);
    EXPECT_EQ(egl::eglGetProcAddress("glfrustumfoes"), nullptr);
    EXPECT_EQ(egl::eglGetProcAddress("glTexBufferOES"), nullptr);
    // "egl" names are answered from the EGL table alone.
    EXPECT_EQ(egl::eglGetProcAddress("eglFrustumfOES"), nullptr);

    // Without a current context a wrapper does nothing and answers 0.
    const int before = gFrustumCalls.load();
    s_frustum(-1, 1, -1, 1, 1, 10);
    EXPECT_EQ(gFrustumCalls.load(), before);
    EXPECT_EQ(s_status(GL_FRAMEBUFFER), 0u);
}

TEST_F(ClientApiForwarding, ThreadsOfDifferentVersionsReachTheirOwnTables) {
    std::atomic<int> stage{0};
    auto waitFor = [&stage](int s) {
        while (stage.load() < s) std::this_thread::yield();
    };
    std::atomic<GLenum> gles1Status{0};
    std::atomic<GLenum> gles3Status{1};
    std::atomic<bool> gles1Bound{false};
    std::atomic<bool> gles3Bound{false};
    const int frustumBefore = gFrustumCalls.load();
    const int imageTargetBefore = gImageTargetCalls.load();

    // Both contexts are current at the same time while each thread calls the same wrappers.
    std::thread gles1([&] {
        EGLSurface surface = EGL_NO_SURFACE;
        EGLContext context = bindNewContext(1, &surface);
        gles1Bound = context != EGL_NO_CONTEXT;
        ++stage;
        waitFor(2);
        if (gles1Bound) {
            s_frustum(-1, 1, -1, 1, 1, 42);
            s_imageTarget(GL_TEXTURE_2D, nullptr);
            gles1Status = s_status(GL_FRAMEBUFFER);
        }
        ++stage;
        waitFor(4);
        unbindAndDestroy(context, surface);
    });
    std::thread gles3([&] {
        waitFor(1);
        EGLSurface surface = EGL_NO_SURFACE;
        EGLContext context = bindNewContext(3, &surface);
        gles3Bound = context != EGL_NO_CONTEXT;
        ++stage;
        waitFor(3);
        if (gles3Bound) {
            // The GLES 2/3 translator offers none of these fixed-function names.
            s_frustum(-1, 1, -1, 1, 1, 7);
            gles3Status = s_status(GL_FRAMEBUFFER);
        }
        ++stage;
        unbindAndDestroy(context, surface);
    });
    gles1.join();
    gles3.join();
    ASSERT_TRUE(gles1Bound);
    ASSERT_TRUE(gles3Bound);
    EXPECT_EQ(gFrustumCalls.load(), frustumBefore + 1);
    EXPECT_EQ(gFrustumFar.load(), 42.0f);
    EXPECT_EQ(gImageTargetCalls.load(), imageTargetBefore + 1);
    EXPECT_EQ(gles1Status.load(), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_EQ(gles3Status.load(), 0u);

    // The pointers handed out never change.
    EXPECT_EQ(egl::eglGetProcAddress("glFrustumfOES"), reinterpret_cast<void*>(s_frustum));
    EXPECT_EQ(egl::eglGetProcAddress("glEGLImageTargetTexture2DOES"),
              reinterpret_cast<void*>(s_imageTarget));
}

}  // namespace
