#pragma once

// What the host pipe services need of the renderer, reached through one table that start-up
// installs. With no table installed, or while the table reports no renderer, graphics pipes
// cannot be created and process pipes create and clean up nothing.

#include <cstdint>
#include <memory>

#include "base/Stream.h"
#include "stream-servers/RenderChannel.h"

namespace cindra {

class PipeRendererServices {
public:
    virtual ~PipeRendererServices() = default;

    virtual bool hasRenderer() = 0;
    // A new render channel (and its render thread), restored from `loadStream` when given; the
    // renderer keeps its own reference. Null when the renderer cannot serve another connection.
    virtual std::shared_ptr<RenderChannel> createRenderChannel(tavoro::base::Stream* loadStream) = 0;
    // Resumes every render thread paused for a snapshot.
    virtual void resumeAll() = 0;
    virtual void createGraphicsProcessResources(uint64_t puid) = 0;
    virtual void cleanupProcGLObjects(uint64_t puid) = 0;
};

// Installs the table (not owned); it must outlive every pipe that uses it. Null removes it.
void setPipeRendererServices(PipeRendererServices* services);
// The installed table when it reports a renderer, else null.
PipeRendererServices* pipeRendererServices();

}  // namespace cindra
