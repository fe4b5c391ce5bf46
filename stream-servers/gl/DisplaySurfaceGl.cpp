/*
 * Creates pbuffer and window surfaces together with a context each, and lends that pair to one
 * thread at a time. ScopedContextBind asks the helper whether the pair is already current and, if
 * not, calls setupContext, which records what the thread had current; its destructor calls
 * teardownContext to put that back. The helper's owner, saved bindings and waiting threads are all
 * guarded by its one mutex.
 */
#include "stream-servers/gl/DisplaySurfaceGl.h"

#include "base/Log.h"
#include "stream-servers/gl/EglDispatch.h"

namespace nimbrel {
DisplaySurfaceGlContextHelper::DisplaySurfaceGlContextHelper(EGLDisplay display,
                                                             EGLSurface surface,
                                                             EGLContext context)
    : mDisplay(display), mSurface(surface), mContext(context) {
    if (display == EGL_NO_DISPLAY) {
        NIMBREL_FATAL_GENERIC() << "DisplaySurfaceGlContextHelper created with no display?";
    }
    if (surface == EGL_NO_SURFACE) {
        NIMBREL_FATAL_GENERIC() << "DisplaySurfaceGlContextHelper created with no surface?";
    }
    if (context == EGL_NO_CONTEXT) {
        NIMBREL_FATAL_GENERIC() << "DisplaySurfaceGlContextHelper created with no context?";
    }
}

// Reads the calling thread's binding. Draw and read surfaces count too, so the same context on
// another surface is a different binding.
DisplaySurfaceGlContextHelper::Binding DisplaySurfaceGlContextHelper::currentBinding() {
    return {s_egl.eglGetCurrentContext(), s_egl.eglGetCurrentSurface(EGL_DRAW),
            s_egl.eglGetCurrentSurface(EGL_READ)};
}

bool DisplaySurfaceGlContextHelper::setupContext() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(mLock);
    // Waiting lets go of mLock, so the owning thread can still enter teardownContext and wake this
    // one.
    mReleased.wait(hold, [&] { return mOwner == std::thread::id() || mOwner == self; });
    const Binding previous = currentBinding();
    const Binding own{mContext, mSurface, mSurface};
    if (!(previous == own)) {
        if (!s_egl.eglMakeCurrent(mDisplay, mSurface, mSurface, mContext)) {
            ERR("Failed to make display surface context current: %d", s_egl.eglGetError());
            // Nothing has been recorded yet, so a failed bind leaves owner and saved bindings as
            // they were.
            return false;
        }
        // Example: with A current, the first bind saves A in mPrevious. The thread then makes B
        // current and binds again, which puts B in mOver. The first teardown gives back B, the
        // second gives back A and frees the helper.
        if (mOwner == self) {  // bound again over the context this thread made current
            mOver.push_back(previous);
            return true;
        }
    }
    mPrevious = previous;
    mOwner = self;
    return true;
}

void DisplaySurfaceGlContextHelper::teardownContext() {
    std::unique_lock<std::mutex> hold(mLock);
    if (mOwner != std::this_thread::get_id()) return;  // not bound on this thread
    if (!mOver.empty()) {
        const Binding over = mOver.back();
        if (!s_egl.eglMakeCurrent(mDisplay, over.draw, over.read, over.context)) {
            ERR("Failed to make restore previous context: %d", s_egl.eglGetError());
            return;
        }
        // Dropped only after the restore worked, so on failure the entry is still there for
        // another teardown.
        mOver.pop_back();
        return;
    }
    if (!(currentBinding() == mPrevious)) {
        // If the thread had nothing current before, mPrevious holds the no-context and no-surface
        // values, and this call just releases the context.
        if (!s_egl.eglMakeCurrent(mDisplay, mPrevious.draw, mPrevious.read, mPrevious.context)) {
            ERR("Failed to make restore previous context: %d", s_egl.eglGetError());
            return;
        }
    }
    mPrevious = Binding{};
    mOwner = std::thread::id();
    // Unlocked first so that woken threads do not run straight into a held mutex. One of them
    // takes the helper; the rest see an owner again and go on waiting.
    hold.unlock();
    mReleased.notify_all();
}

bool DisplaySurfaceGlContextHelper::isBound() {
    std::lock_guard<std::mutex> hold(mLock);
    return mOwner == std::this_thread::get_id();
}

// Stricter than isBound: once the owner makes another context current over this one, isBound stays
// true and this turns false, which is what lets ScopedContextBind bind again.
bool DisplaySurfaceGlContextHelper::isCurrent() {
    std::lock_guard<std::mutex> hold(mLock);
    return mOwner == std::this_thread::get_id() &&
           currentBinding() == Binding{mContext, mSurface, mSurface};
}

namespace {

// Takes over the context: it ends up owned by the returned object or, when surface creation
// failed, is destroyed here, so callers have nothing to release.
std::unique_ptr<DisplaySurfaceGl> finish(EGLDisplay display, EGLContext context,
                                         EGLSurface surface, const char* failure) {
    if (surface == EGL_NO_SURFACE) {
        ERR("%s", failure);
        s_egl.eglDestroyContext(display, context);
        return nullptr;
    }
    return std::make_unique<DisplaySurfaceGl>(display, surface, context);
}

EGLContext createContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                         const EGLint* contextAttribs) {
    EGLContext context = s_egl.eglCreateContext(display, config, shareContext, contextAttribs);
    if (context == EGL_NO_CONTEXT) ERR("Failed to create context for DisplaySurfaceGl.");
    return context;
}

}  // namespace

std::unique_ptr<DisplaySurfaceGl> DisplaySurfaceGl::createPbufferSurface(
    EGLDisplay display, EGLConfig config, EGLContext shareContext, const EGLint* contextAttribs,
    EGLint width, EGLint height) {
    EGLContext context = createContext(display, config, shareContext, contextAttribs);
    if (context == EGL_NO_CONTEXT) return nullptr;
    const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    return finish(display, context, s_egl.eglCreatePbufferSurface(display, config, attribs),
                  "Failed to create pbuffer surface for DisplaySurfaceGl.");
}

// The native window is only passed to EGL; the resulting object keeps and destroys the EGL surface
// and context, not the window.
std::unique_ptr<DisplaySurfaceGl> DisplaySurfaceGl::createWindowSurface(
    EGLDisplay display, EGLConfig config, EGLContext shareContext, const EGLint* contextAttribs,
    EGLNativeWindowType window) {
    EGLContext context = createContext(display, config, shareContext, contextAttribs);
    if (context == EGL_NO_CONTEXT) return nullptr;
    return finish(display, context,
                  s_egl.eglCreateWindowSurface(display, config, window, nullptr),
                  "Failed to create window surface for DisplaySurfaceGl.");
}

DisplaySurfaceGl::DisplaySurfaceGl(EGLDisplay display, EGLSurface surface, EGLContext context)
    : mDisplay(display),
      mSurface(surface),
      mContext(context),
      mContextHelper(std::make_unique<DisplaySurfaceGlContextHelper>(display, surface, context)) {}

// The helper holds plain copies of these handles and makes no EGL calls when it is destroyed after
// this body.
DisplaySurfaceGl::~DisplaySurfaceGl() {
    if (mDisplay != EGL_NO_DISPLAY) {
        if (mSurface != EGL_NO_SURFACE) s_egl.eglDestroySurface(mDisplay, mSurface);
        if (mContext != EGL_NO_CONTEXT) s_egl.eglDestroyContext(mDisplay, mContext);
    }
}

ScopedContextBind::ScopedContextBind(ContextHelper* helper) : mHelper(helper) {
    // An inner scope on a helper that is already current leaves mNeedsTeardown false, so the outer
    // scope's binding survives the inner one's end.
    if (helper->isCurrent()) {
        mOk = true;
        return;
    }
    mOk = helper->setupContext();
    mNeedsTeardown = mOk;
}

ScopedContextBind::~ScopedContextBind() {
    if (mNeedsTeardown) mHelper->teardownContext();
}

}  // namespace nimbrel
