#pragma once

// The neighbours a render thread works with, reached through one table that start-up installs:
// the decoders, the GL and Vulkan emulations, the feature flags and the frame buffer. The render
// thread knows them only through these interfaces.

#include <memory>

#include "stream-servers/FrameBufferServices.h"
#include "stream-servers/decoders/GuestDecoders.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/vulkan/VkDecoder.h"

namespace cindra {

class RenderThreadServices {
public:
    virtual ~RenderThreadServices() = default;

    // Feature GuestUsesMorvel: the guest renders GLES itself, so threads get no GL part.
    virtual bool guestUsesMorvel() = 0;
    // Fills a thread's renderControl decoder table with the renderControl handlers; entries it
    // leaves alone keep the generated stubs.
    virtual void initRenderControlContext(renderControl_decoder_context_t* context) = 0;
    // The calling thread's GL part, holding both GLES decoders, current for the thread.
    virtual std::unique_ptr<RenderThreadInfoGl> createRenderThreadInfoGl() {
        return std::make_unique<RenderThreadInfoGl>();
    }
    // Whether the global Vulkan emulation exists; threads started then get a Vulkan decoder.
    virtual bool vulkanEmulationAvailable() = 0;
    virtual std::unique_ptr<VkDecoder> createVkDecoder() = 0;
    virtual FrameBufferServices* frameBuffer() = 0;
};

// Installs the table (not owned); it must outlive every render thread. Null removes it.
void setRenderThreadServices(RenderThreadServices* services);
// The installed table; a render thread started without one ends the process.
RenderThreadServices& renderThreadServices();
// The installed services, or null before any are installed.
RenderThreadServices* installedRenderThreadServices();

}  // namespace cindra
