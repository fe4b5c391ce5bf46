/*
 * Keeps one record per thread in a thread-local pointer, set by the constructor and cleared by the
 * destructor, and routes client arrays to the decoder of the current GLES level.
 */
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

void RenderThreadInfoGl::bindClientArrayStore(nimbrel::ClientArrayStore* store, int glesLevel) {
    PacketDecoder* gles1 = m_glDec.decoder();
    PacketDecoder* gles2 = m_gl2Dec.decoder();
    // Level 0 matches neither test, so both decoders drop their store.
    if (gles1) gles1->setClientArrayStore(glesLevel == 1 ? store : nullptr);
    if (gles2) gles2->setClientArrayStore(glesLevel >= 2 ? store : nullptr);
}
