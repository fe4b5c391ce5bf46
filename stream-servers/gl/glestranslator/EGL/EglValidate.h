#pragma once

// Argument checks of the EGL entry points.

#include <EGL/egl.h>

namespace EglValidate {

// Every config attribute except EGL_NONE and EGL_MATCH_NATIVE_PIXMAP.
bool confAttrib(EGLint attrib);
bool noAttribs(const EGLint* attribs);
bool pbufferAttribs(EGLint width, EGLint height, bool texFormatIsNoTex, bool texTargetIsNoTex);
bool releaseContext(EGLContext context, EGLSurface read, EGLSurface draw);
bool badContextMatch(EGLContext context, EGLSurface read, EGLSurface draw);
bool surfaceTarget(EGLint target);
bool stringName(EGLint name);
bool supportedApi(EGLenum api);

}  // namespace EglValidate
