#pragma once

// The render thread services of the running library: the renderControl handlers, the GL part
// over the GLES decoders and the process-wide frame buffer. There is no Vulkan decoder yet, so
// threads get none.

#include "stream-servers/RenderThreadServices.h"

namespace cindra {

// The one instance, made on first use and never destroyed (render threads may outlive any
// owner that could be named).
RenderThreadServices& productionRenderThreadServices();
// Installs it as the render threads' services.
void installProductionRenderThreadServices();

}  // namespace cindra
