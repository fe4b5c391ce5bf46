#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"

#include <utility>

#include "stream-servers/gl/glestranslator/EGL/EglContext.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"

namespace {
thread_local GLEScontext* t_currentGles = nullptr;
}  // namespace

GLEScontext* const* currentGlesContextSlot() { return &t_currentGles; }

void ThreadInfo::updateInfo(std::shared_ptr<EglContext> context, EglDisplay* display,
                            GLEScontext* gles, std::shared_ptr<ShareGroup> group,
                            ObjectNameManager* manager) {
    eglContext = std::move(context);
    eglDisplay = display;
    glesContext = gles;
    t_currentGles = gles;
    shareGroup = std::move(group);
    objManager = manager;
}

ThreadInfo::~ThreadInfo() {
    std::shared_ptr<EglContext> context = std::move(eglContext);
    glesContext = nullptr;
    t_currentGles = nullptr;
    shareGroup.reset();
    // The host binding goes with the thread: a host keeps a context bound to the thread that
    // made it current, gone or not, and refuses to bind it anywhere else.
    if (context && eglDisplay) {
        eglDisplay->nativeType()->makeCurrent(nullptr, nullptr, nullptr);
        context->setSurfaces({}, {});
    }
    context.reset();
}

ThreadInfo* getThreadInfo() {
    // Destroyed at thread exit, which drops the thread's references.
    static thread_local ThreadInfo info;
    return &info;
}

EglThreadInfo* EglThreadInfo::get() {
    static thread_local EglThreadInfo info;
    return &info;
}
