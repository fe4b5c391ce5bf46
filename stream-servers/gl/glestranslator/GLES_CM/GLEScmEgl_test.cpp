// A GLES 1 guest context made through the translator's own EGL on the host's Mesa (a GLES
// host), headless: it reports the GLES 1.1 version and renders its clears.
#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <cstdlib>
#include <string>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace egl = translator::egl;
namespace gles1 = translator::gles1;
using D = GLDispatch;

namespace {

TEST(GLEScmEglTest, Gles1ContextOnTheGlesHost) {
    unsetenv("DISPLAY");
    egl::eglSelectOsEglBackend(1, 0);
    EGLDisplay dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    ASSERT_TRUE(egl::eglInitialize(dpy, nullptr, nullptr));
    egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(dpy));
    const EGLint attribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    ASSERT_TRUE(egl::eglChooseConfig(dpy, attribs, &config, 1, &count));
    ASSERT_GE(count, 1);
    const EGLint surfaceAttribs[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface surface = egl::eglCreatePbufferSurface(dpy, config, surfaceAttribs);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    EGLContext context = egl::eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, surface, surface, context));

    const std::string version = reinterpret_cast<const char*>(gles1::glGetString(GL_VERSION));
    EXPECT_EQ(version.rfind("OpenGL ES-CM 1.1", 0), 0u) << version;
    gles1::glViewport(0, 0, 8, 8);
    gles1::glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    gles1::glClear(GL_COLOR_BUFFER_BIT);
    gles1::glMatrixMode(GL_PROJECTION);
    gles1::glOrthof(0, 8, 0, 8, -1, 1);
    gles1::glEnable(GL_LIGHTING);
    gles1::glAlphaFunc(GL_GREATER, 0.5f);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHTING), GL_TRUE);
    // The default framebuffer is a host framebuffer object: its colour buffer reads as GL_BACK.
    GLint readBuffer = 0;
    gles1::glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    EXPECT_EQ(readBuffer, GL_BACK);
    uint8_t pixel[4] = {};
    D::glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[1], 255);
    EXPECT_EQ(pixel[0], 0);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    EXPECT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(egl::eglDestroyContext(dpy, context));
    EXPECT_TRUE(egl::eglDestroySurface(dpy, surface));
}

}  // namespace
