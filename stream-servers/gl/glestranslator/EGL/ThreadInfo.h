#pragma once

// The EGL state of the calling thread. When the thread ends, a context still current on it is
// released on the host and the thread's references to it and its share group are dropped.

#include <EGL/egl.h>

#include <memory>

class EglContext;
class EglDisplay;
class GLEScontext;
class ObjectNameManager;
class ShareGroup;

struct ThreadInfo {
    std::shared_ptr<EglContext> eglContext;  // the current context, or empty
    EglDisplay* eglDisplay = nullptr;        // of the last successful make-current
    GLEScontext* glesContext = nullptr;      // the current context's, or null
    std::shared_ptr<ShareGroup> shareGroup;  // the current context's, or empty
    ObjectNameManager* objManager = nullptr;

    ThreadInfo() = default;
    // At thread exit. The context is taken out of the record before it is released, so that
    // its destructor finds the thread without a current context.
    ~ThreadInfo();
    ThreadInfo(const ThreadInfo&) = delete;
    ThreadInfo& operator=(const ThreadInfo&) = delete;

    void updateInfo(std::shared_ptr<EglContext> context, EglDisplay* display,
                    GLEScontext* gles, std::shared_ptr<ShareGroup> group,
                    ObjectNameManager* manager);
};

ThreadInfo* getThreadInfo();
// The calling thread's copy of ThreadInfo::glesContext, kept in step with it: a plain pointer
// whose storage lives as long as the thread, ThreadInfo's destruction included.
GLEScontext* const* currentGlesContextSlot();

// The thread's EGL error and bound API.
class EglThreadInfo {
public:
    static EglThreadInfo* get();

    // Keeps the first error after the last read: a code is stored only over EGL_SUCCESS.
    void setError(EGLint error) {
        if (m_err == EGL_SUCCESS) m_err = error;
    }
    // Returns the stored code and resets it.
    EGLint takeError() {
        const EGLint err = m_err;
        m_err = EGL_SUCCESS;
        return err;
    }
    EGLenum getApi() const { return m_api; }
    void setApi(EGLenum api) { m_api = api; }

private:
    EGLint m_err = EGL_SUCCESS;
    EGLenum m_api = EGL_OPENGL_ES_API;
};
