#pragma once

// The set-up shared by the end-to-end tests that drive the EGL and GLES translators' own entry
// points: the translator's default display on the host-EGL back-end (native syncs on), offering
// the highest GLES version the host has, and an RGBA8 pbuffer config for GLES 2 and later.

#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <cstdlib>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

namespace nimbrel::test {

inline void initEndToEndDisplay(EGLDisplay* display, EGLConfig* config) {
    namespace egl = translator::egl;
    setenv("TAVORO_NIMBREL_EGL", "1", 1);
    egl::eglSelectOsEglBackend(1, 1);
    *display = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_NE(*display, EGL_NO_DISPLAY);
    ASSERT_TRUE(egl::eglInitialize(*display, nullptr, nullptr));
    egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(*display));
    const EGLint attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                              EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    ASSERT_TRUE(egl::eglChooseConfig(*display, attribs, config, 1, &count));
    ASSERT_GE(count, 1);
}

}  // namespace nimbrel::test
