// What render threads use of the frame buffer, through the process-wide instance: they wait for
// readiness first, then reach the published frame buffer.

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"

class FrameBufferServicesAdapter final : public FrameBufferServices {
public:
    void waitUntilInitialized() override { FrameBuffer::waitUntilInitialized(); }

    cindra::HealthMonitor<>* healthMonitor() override {
        FrameBuffer* fb = FrameBuffer::getFB();
        return fb ? fb->m_healthMonitor.get() : nullptr;
    }
    tavoro::base::MetricsLogger* metricsLogger() override {
        FrameBuffer* fb = FrameBuffer::getFB();
        return fb ? fb->m_logger.get() : &mNoMetrics;
    }
    cindra::GfxApiLogger* gfxApiLogger() override {
        FrameBuffer* fb = FrameBuffer::getFB();
        return fb ? fb->m_gfxApiLogger.get() : nullptr;
    }
    tavoro::base::ReadWriteLock& contextStructureLock() override {
        FrameBuffer* fb = FrameBuffer::getFB();
        return fb ? fb->m_contextStructureLock : mNoContextStructureLock;
    }
    std::shared_ptr<ProcessResources> getProcessResources(uint64_t puid) override {
        FrameBuffer* fb = FrameBuffer::getFB();
        if (!fb) {
            ERR("getProcessResources: no frame buffer (process 0x%llx)",
                static_cast<unsigned long long>(puid));
            return nullptr;
        }
        tavoro::base::AutoLock lock(fb->m_lock);
        return fb->m_procOwnedResources.get(puid);
    }
    void drainGlRenderThreadResources() override {
        if (FrameBuffer* fb = FrameBuffer::getFB()) fb->drainGlRenderThreadResources();
    }

private:
    // What a render thread released without a frame buffer (a failed initialisation finalised
    // it) is given instead.
    struct NoMetrics : tavoro::base::MetricsLogger {
        void recordEvent(tavoro::base::MetricEventType) override {}
        void annotateCrash(const char*, const char*) override {}
    };
    NoMetrics mNoMetrics;
    tavoro::base::ReadWriteLock mNoContextStructureLock;
};

FrameBufferServices& frameBufferServices() {
    static FrameBufferServicesAdapter* const sAdapter = new FrameBufferServicesAdapter();
    return *sAdapter;
}
