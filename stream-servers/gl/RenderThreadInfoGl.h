#pragma once

// The GL part of a render thread's state, as the render thread uses it: the thread's two GLES
// decoders, the context current on the thread and the snapshot of its current context and
// surfaces. A thread has at most one; code on the thread finds it through get().

#include <memory>

#include "base/Stream.h"
#include "stream-servers/decoders/GuestDecoders.h"

namespace nimbrel {
class EmulatedEglContext;
}

class RenderThreadInfoGl {
public:
    // Installs this record as the calling thread's; a second one on a thread is fatal.
    RenderThreadInfoGl();
    // Clears the calling thread's record.
    virtual ~RenderThreadInfoGl();
    RenderThreadInfoGl(const RenderThreadInfoGl&) = delete;
    RenderThreadInfoGl& operator=(const RenderThreadInfoGl&) = delete;

    // The calling thread's record, or null.
    static RenderThreadInfoGl* get();

    // Writes the current context and surface handles and the handle sets.
    virtual void onSave(tavoro::base::Stream* stream) = 0;
    // Reads them back and looks the objects up.
    virtual void onLoad(tavoro::base::Stream* stream) = 0;
    // Looks the restored objects up again and makes the context current.
    virtual void rebindAfterLoad() = 0;

    // The emulated context current on this thread, or empty.
    std::shared_ptr<nimbrel::EmulatedEglContext> currentContext;

    gles1_decoder_context_t m_glDec;
    // Holds the thread's GLESv2Decoder.
    PacketDecoderContext m_gl2Dec;
};
