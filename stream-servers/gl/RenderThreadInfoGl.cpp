#include "stream-servers/gl/RenderThreadInfoGl.h"

#include "base/Log.h"

namespace {
thread_local RenderThreadInfoGl* s_threadInfo = nullptr;
}  // namespace

RenderThreadInfoGl::RenderThreadInfoGl() {
    if (s_threadInfo) {
        NIMBREL_FATAL_GENERIC() << "Attempted to set thread local GL render thread info twice.";
    }
    s_threadInfo = this;
}

RenderThreadInfoGl::~RenderThreadInfoGl() { s_threadInfo = nullptr; }

RenderThreadInfoGl* RenderThreadInfoGl::get() { return s_threadInfo; }
