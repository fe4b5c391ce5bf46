#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"

#include <utility>

void ThreadInfo::updateInfo(std::shared_ptr<EglContext> context, EglDisplay* display,
                            GLEScontext* gles, std::shared_ptr<ShareGroup> group,
                            ObjectNameManager* manager) {
    eglContext = std::move(context);
    eglDisplay = display;
    glesContext = gles;
    shareGroup = std::move(group);
    objManager = manager;
}

ThreadInfo::~ThreadInfo() {
    std::shared_ptr<EglContext> context = std::move(eglContext);
    glesContext = nullptr;
    shareGroup.reset();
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
