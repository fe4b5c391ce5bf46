// The virtio-gpu renderer object: initialisation, serving state, the entry-point scope,
// resources, contexts and attachments, and their exports.
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {

PipeVirglRenderer* PipeVirglRenderer::get() {
    static PipeVirglRenderer* const sRenderer = new PipeVirglRenderer();
    return sRenderer;
}

PipeVirglRenderer::PipeVirglRenderer() = default;

}  // namespace cindra
