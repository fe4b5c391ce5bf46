#pragma once

// The GL part of a render thread's state, as the render thread uses it: the thread's two GLES
// decoders and the snapshot of its current context and surfaces.

#include "base/Stream.h"
#include "stream-servers/decoders/GuestDecoders.h"

class RenderThreadInfoGl {
public:
    virtual ~RenderThreadInfoGl() = default;

    // Writes the current context and surface handles and the handle sets.
    virtual void onSave(tavoro::base::Stream* stream) = 0;
    // Reads them back and looks the objects up.
    virtual void onLoad(tavoro::base::Stream* stream) = 0;
    // Looks the restored objects up again and makes the context current.
    virtual void rebindAfterLoad() = 0;

    gles1_decoder_context_t m_glDec;
    gles2_decoder_context_t m_gl2Dec;
};
