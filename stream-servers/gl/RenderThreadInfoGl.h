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

    // A context of the given GLES level (1 for GLES 1.x, 2 and up for GLES 2/3; 0 for none) is
    // now current on this thread with these client arrays: the decoder of its level keeps them,
    // the other decoder drops the store it had, so that none outlives its context.
    void bindClientArrayStore(nimbrel::ClientArrayStore* store, int glesLevel);

    // The emulated context current on this thread, or empty.
    std::shared_ptr<nimbrel::EmulatedEglContext> currentContext;

    // Holds the thread's GLESv1Decoder (nimbrel::createRenderThreadGles1Decoder).
    PacketDecoderContext m_glDec;
    // Holds the thread's GLESv2Decoder (nimbrel::createRenderThreadGles2Decoder).
    PacketDecoderContext m_gl2Dec;
};
