#pragma once

// The renderControl handlers: the host side of a guest's window-system calls, over the frame
// buffer, the GL emulation's fence syncs and the colour buffers' Vulkan images.

#include "stream-servers/decoders/GuestDecoders.h"

namespace nimbrel {

// Fills a render thread's renderControl handler table. The three display-configuration
// commands, which the host does not serve, answer 0.
void initRenderControlContext(renderControl_decoder_context_t* context);

}  // namespace nimbrel
