#pragma once

// A GLES 3 context of the GL emulation made current on the calling thread over a small pbuffer,
// for the tests that drive the emulation on headless Mesa; released again at scope end.

#include <EGL/egl.h>

#include <memory>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulationGl.h"

namespace nimbrel::testing {

struct EmulationGlCurrent {
    explicit EmulationGlCurrent(EmulationGl& emulation, EGLContext share = EGL_NO_CONTEXT)
        : display(emulation.getEGLDisplay()) {
        const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
        surface = s_egl.eglCreatePbufferSurface(display, emulation.getEGLConfig(), pbufferAttribs);
        context = EmulatedEglContext::create(display, emulation.getEGLConfig(), share, 9,
                                             GLES_API_LEVEL_3_0);
        ok = surface != EGL_NO_SURFACE && context &&
             s_egl.eglMakeCurrent(display, surface, surface, context->getEGLContext());
    }
    ~EmulationGlCurrent() {
        s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        context.reset();
        if (surface != EGL_NO_SURFACE) s_egl.eglDestroySurface(display, surface);
    }
    EmulationGlCurrent(const EmulationGlCurrent&) = delete;
    EmulationGlCurrent& operator=(const EmulationGlCurrent&) = delete;

    EGLDisplay display;
    EGLSurface surface = EGL_NO_SURFACE;
    std::unique_ptr<EmulatedEglContext> context;
    bool ok = false;
};

}  // namespace nimbrel::testing
