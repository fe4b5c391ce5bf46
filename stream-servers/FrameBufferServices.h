#pragma once

// What a render thread uses of the frame buffer.

#include <cstdint>

#include "base/HealthMonitor.h"
#include "base/Lock.h"
#include "base/Metrics.h"
#include "stream-servers/ProcessResources.h"
#include "utils/GfxApiLogger.h"

class FrameBufferServices {
public:
    virtual ~FrameBufferServices() = default;

    // Blocks until the frame buffer is initialised.
    virtual void waitUntilInitialized() = 0;
    // The frame buffer's hang detector, or null.
    virtual cindra::HealthMonitor<>* healthMonitor() = 0;
    virtual tavoro::base::MetricsLogger* metricsLogger() = 0;
    // Null until initialisation made one.
    virtual cindra::GfxApiLogger* gfxApiLogger() = 0;
    // Taken shared by render threads around their GLES decoders.
    virtual tavoro::base::ReadWriteLock& contextStructureLock() = 0;
    // FrameBuffer::getProcessResources: a share of the record, or null with an error line.
    virtual std::shared_ptr<ProcessResources> getProcessResources(uint64_t puid) = 0;
    // Releases the calling render thread's surfaces and contexts.
    virtual void drainGlRenderThreadResources() = 0;
};
