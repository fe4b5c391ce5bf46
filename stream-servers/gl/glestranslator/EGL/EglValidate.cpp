/*
 * Stateless yes-or-no checks on the arguments of EGL calls; they set no EGL error, so the caller
 * has to turn a refusal into one.
 */
#include "stream-servers/gl/glestranslator/EGL/EglValidate.h"

#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"

namespace EglValidate {
namespace {

// 8 & 7 is 0, so 8 passes; 6 & 5 is 4, so 6 fails. Zero and negatives are excluded first.
bool isPowerOf2(EGLint v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

bool confAttrib(EGLint attrib) {
    // The gap at 0x3038 is EGL_NONE, the list terminator.
    return (attrib >= 0x3020 && attrib <= 0x3037) || (attrib >= 0x3039 && attrib <= 0x3040) ||
           attrib == EGL_CONFORMANT || attrib == EGL_RECORDABLE_TAVORO;
}

bool noAttribs(const EGLint* attribs) { return !attribs || attribs[0] == EGL_NONE; }

// Format and target must both be set or both be absent. With both set, 64x32 and 0x0 pass, but
// 64x0 fails.
bool pbufferAttribs(EGLint width, EGLint height, bool texFormatIsNoTex, bool texTargetIsNoTex) {
    if (texFormatIsNoTex && texTargetIsNoTex) return true;
    if (texFormatIsNoTex || texTargetIsNoTex) return false;
    return (width == 0 && height == 0) || (isPowerOf2(width) && isPowerOf2(height));
}

bool releaseContext(EGLContext context, EGLSurface read, EGLSurface draw) {
    return context == EGL_NO_CONTEXT && read == EGL_NO_SURFACE && draw == EGL_NO_SURFACE;
}

// A context needs both surfaces, and surfaces need a context; all three absent is no mismatch but
// a release.
bool badContextMatch(EGLContext context, EGLSurface read, EGLSurface draw) {
    if (context != EGL_NO_CONTEXT) return read == EGL_NO_SURFACE || draw == EGL_NO_SURFACE;
    return read != EGL_NO_SURFACE || draw != EGL_NO_SURFACE;
}

bool surfaceTarget(EGLint target) { return target == EGL_DRAW || target == EGL_READ; }

bool stringName(EGLint name) {
    return name == EGL_VENDOR || name == EGL_VERSION || name == EGL_EXTENSIONS;
}

bool supportedApi(EGLenum api) { return api == EGL_OPENGL_ES_API; }

}  // namespace EglValidate
