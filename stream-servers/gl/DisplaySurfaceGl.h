#pragma once

// The GL form of a display surface: a translator pbuffer or window surface with a context of its
// own that shares objects with the GL emulation's context, and the helper that makes that pair
// current on a thread and puts the thread's earlier binding back afterwards.

#include <EGL/egl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "stream-servers/DisplaySurface.h"

namespace nimbrel {

class ContextHelper {
public:
    virtual ~ContextHelper() = default;
    virtual bool setupContext() = 0;
    virtual void teardownContext() = 0;
    virtual bool isBound() = 0;
    // True when the helper is bound by the calling thread and its context is the current one
    // (the thread may have made another context current over it).
    virtual bool isCurrent() { return isBound(); }
};

// One helper serves render threads, the post and the readback workers, so it belongs to one
// thread at a time: from a successful setupContext on a thread until that thread's successful
// teardownContext, a setupContext on another thread waits. Callers that also hold the frame
// buffer's lock take that lock first. The owning thread may bind it again while it has made
// another context current over it; the teardown of that bind gives that context back and the
// helper stays bound.
class DisplaySurfaceGlContextHelper : public ContextHelper {
public:
    // Null handles are fatal.
    DisplaySurfaceGlContextHelper(EGLDisplay display, EGLSurface surface, EGLContext context);

    bool setupContext() override;
    void teardownContext() override;
    // True when this helper's context is bound by the calling thread.
    bool isBound() override;
    bool isCurrent() override;

private:
    struct Binding {
        EGLContext context = EGL_NO_CONTEXT;
        EGLSurface draw = EGL_NO_SURFACE;
        EGLSurface read = EGL_NO_SURFACE;
        bool operator==(const Binding&) const = default;
    };
    static Binding currentBinding();

    EGLDisplay mDisplay;
    EGLSurface mSurface;
    EGLContext mContext;
    Binding mPrevious;
    std::vector<Binding> mOver;  // what each bind over another context found, innermost last

    std::mutex mLock;
    std::condition_variable mReleased;
    std::thread::id mOwner;  // the thread the helper is bound on; none when unbound
};

class DisplaySurfaceGl : public DisplaySurfaceImpl {
public:
    static std::unique_ptr<DisplaySurfaceGl> createPbufferSurface(EGLDisplay display,
                                                                  EGLConfig config,
                                                                  EGLContext shareContext,
                                                                  const EGLint* contextAttribs,
                                                                  EGLint width, EGLint height);
    static std::unique_ptr<DisplaySurfaceGl> createWindowSurface(EGLDisplay display,
                                                                 EGLConfig config,
                                                                 EGLContext shareContext,
                                                                 const EGLint* contextAttribs,
                                                                 EGLNativeWindowType window);

    // Takes ownership of the surface and the context.
    DisplaySurfaceGl(EGLDisplay display, EGLSurface surface, EGLContext context);
    ~DisplaySurfaceGl() override;

    ContextHelper* getContextHelper() { return mContextHelper.get(); }
    EGLDisplay getDisplay() const { return mDisplay; }
    EGLSurface getSurface() const { return mSurface; }
    EGLContext getContext() const { return mContext; }

private:
    EGLDisplay mDisplay;
    EGLSurface mSurface;
    EGLContext mContext;
    std::unique_ptr<DisplaySurfaceGlContextHelper> mContextHelper;
};

// Binds a helper for one scope unless the calling thread has it bound already; only the binding
// scope restores the thread's earlier binding.
class ScopedContextBind {
public:
    explicit ScopedContextBind(ContextHelper* helper);
    ~ScopedContextBind();
    ScopedContextBind(const ScopedContextBind&) = delete;
    ScopedContextBind& operator=(const ScopedContextBind&) = delete;

    bool isOk() const { return mOk; }

private:
    ContextHelper* mHelper;
    bool mOk = false;
    bool mNeedsTeardown = false;
};

// The bracket of the GL display and compositor: with `bind` set, the context of the surface's
// `DisplaySurfaceGl` for one scope; without it, whatever the caller has current.
class ScopedSurfaceContextBind {
public:
    ScopedSurfaceContextBind(const DisplaySurface* surface, bool bind) {
        if (bind) {
            mBind.emplace(static_cast<DisplaySurfaceGl*>(surface->getImpl())->getContextHelper());
        }
    }
    bool isOk() const { return !mBind || mBind->isOk(); }

private:
    std::optional<ScopedContextBind> mBind;
};

}  // namespace nimbrel
