/*
 * Brings up one surfaceless EGL display per process and builds contexts with pbuffers on it.
 * createEglContextAndPbuffer does the work: it fetches the display, chooses a config, binds the
 * client API, then creates the context and its surface. EglTestContext wraps such a pair and
 * destroys both when it ends. A failed creation comes back as false or null, with a text naming
 * the EGL call and its error code. A new context is not current until makeCurrent is called on the
 * thread that will use it.
 */
#include "tests/support/EglTestHarness.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <mutex>

namespace nimbrel::test {
namespace {

// eglGetError reports the last EGL call on this thread and resets the code, so this has to run
// straight after the failing call, before another EGL call.
std::string eglErrorText(const char* what) {
    char buf[96];
    snprintf(buf, sizeof(buf), "%s failed (EGL error 0x%x)", what, eglGetError());
    return buf;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

// The first caller initialises while concurrent callers wait in call_once. A failure is final: the
// lambda returns normally, so the flag counts as done, and later calls get null with the same
// stored initError.
EglTestDisplay* EglTestDisplay::get(std::string* error) {
    static std::once_flag once;
    static EglTestDisplay* instance = nullptr;
    static std::string initError;
    std::call_once(once, [] {
        EGLDisplay dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                               EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy == EGL_NO_DISPLAY) {
            initError = eglErrorText("eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA)");
            return;
        }
        EGLint major = 0;
        EGLint minor = 0;
        if (!eglInitialize(dpy, &major, &minor)) {
            initError = eglErrorText("eglInitialize");
            return;
        }
        instance = new EglTestDisplay(dpy);  // lives for the process
    });
    if (!instance) setError(error, initError);
    return instance;
}

void* EglTestDisplay::getProcAddress(const char* name) const {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

bool createEglContextAndPbuffer(GlContextKind kind, int width, int height, void** contextOut,
                                void** surfaceOut, std::string* error, void* shareContext) {
    EglTestDisplay* display = EglTestDisplay::get(error);
    if (!display) return false;
    EGLDisplay dpy = display->display();
    // For Gles1 both flags are true, so the selections below must test gles1 first; testing gles
    // first would ask for an ES 3 config and context.
    const bool gles1 = kind == GlContextKind::Gles1;
    const bool gles = kind == GlContextKind::Gles3 || gles1;
    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
        EGL_RENDERABLE_TYPE, gles1 ? EGL_OPENGL_ES_BIT : gles ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
        EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig succeeds even when nothing matches, so the count is checked as well. In that
    // case the text carries 0x3000, EGL's success code.
    if (!eglChooseConfig(dpy, configAttribs, &config, 1, &count) || count < 1) {
        setError(error, eglErrorText("eglChooseConfig"));
        return false;
    }
    // eglCreateContext makes a context for the API bound on this thread, so the binding must come
    // first. It stays in force after the return.
    if (!eglBindAPI(gles ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
        setError(error, eglErrorText("eglBindAPI"));
        return false;
    }
    const EGLint glesAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE,
    };
    const EGLint coreAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE,
    };
    // No version is named here, so the driver chooses which compatibility version to return.
    const EGLint compatAttribs[] = {
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE,
    };
    const EGLint gles1Attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    const EGLint* attribs = gles1 ? gles1Attribs
                            : gles ? glesAttribs
                            : kind == GlContextKind::DesktopCompat ? compatAttribs
                                                                   : coreAttribs;
    EGLContext ctx = eglCreateContext(dpy, config,
                                      shareContext ? static_cast<EGLContext>(shareContext)
                                                   : EGL_NO_CONTEXT,
                                      attribs);
    if (ctx == EGL_NO_CONTEXT) {
        setError(error, eglErrorText("eglCreateContext"));
        return false;
    }
    const EGLint pbufferAttribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, pbufferAttribs);
    if (surface == EGL_NO_SURFACE) {
        setError(error, eglErrorText("eglCreatePbufferSurface"));
        // The out parameters are written only once both objects exist, so the context must be
        // destroyed here or its handle would be lost.
        eglDestroyContext(dpy, ctx);
        return false;
    }
    *contextOut = ctx;
    *surfaceOut = surface;
    return true;
}

std::unique_ptr<EglTestContext> EglTestContext::create(GlContextKind kind, int width,
                                                       int height, std::string* error,
                                                       const EglTestContext* shareWith) {
    void* ctx = nullptr;
    void* surface = nullptr;
    if (!createEglContextAndPbuffer(kind, width, height, &ctx, &surface, error,
                                    shareWith ? shareWith->context() : nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<EglTestContext>(new EglTestContext(kind, ctx, surface, width, height));
}

EglTestContext::~EglTestContext() {
    EGLDisplay dpy = EglTestDisplay::get()->display();
    // EGL defers destroying a context that is still current, so it is released from this thread
    // first.
    if (eglGetCurrentContext() == m_context) releaseCurrent();
    eglDestroySurface(dpy, m_surface);
    eglDestroyContext(dpy, m_context);
}

bool EglTestContext::makeCurrent() {
    // The bound API is per thread and picks which current context eglMakeCurrent replaces.
    eglBindAPI(m_kind == GlContextKind::Gles3 || m_kind == GlContextKind::Gles1 ? EGL_OPENGL_ES_API
                                                                              : EGL_OPENGL_API);
    return eglMakeCurrent(EglTestDisplay::get()->display(), m_surface, m_surface, m_context);
}

bool EglTestContext::releaseCurrent() {
    EglTestDisplay* display = EglTestDisplay::get();
    if (!display) return false;
    // EGL accepts no context only together with no surfaces, so all three are cleared at once.
    return eglMakeCurrent(display->display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace nimbrel::test
