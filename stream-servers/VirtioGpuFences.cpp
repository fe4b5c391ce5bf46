// virtio-gpu fences: the monitor's fence records onto the timelines, and their export.
#include "base/Export.h"
#include "base/Log.h"
#include "stream-servers/VirtioGpuTimelines.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {

std::shared_ptr<VirtioGpuTimelines> PipeVirglRenderer::timelines() {
    std::lock_guard<std::mutex> lock(mLock);
    return mTimelines;
}

int PipeVirglRenderer::createFence(const VirtioGpuFenceRecord& fence) {
    const bool onContextRing = fence.flags & STREAM_RENDERER_FLAG_FENCE_RING_IDX;
    const VirtioGpuRing ring =
        onContextRing ? VirtioGpuRing{VirtioGpuRingContextSpecific{fence.ctx_id, fence.ring_idx}}
                      : VirtioGpuRing{VirtioGpuRingGlobal{}};
    VirtioGpuFenceRecord report = {};
    report.flags = STREAM_RENDERER_FLAG_FENCE;
    report.fence_id = fence.fence_id;
    if (onContextRing) {
        report.flags |= STREAM_RENDERER_FLAG_FENCE_RING_IDX;
        report.ctx_id = fence.ctx_id;
        report.ring_idx = fence.ring_idx;
    }
    std::shared_ptr<VirtioGpuTimelines> timelines;
    void* cookie;
    StreamRendererFenceCallback callback;
    {
        // The fence may be reported before enqueueFence returns, and the monitor's callback may
        // call the exports: the object lock is not held past this.
        std::lock_guard<std::mutex> lock(mLock);
        timelines = mTimelines;
        cookie = mCookie;
        callback = mFenceCallback;
    }
    if (!timelines) {
        return -1;
    }
    timelines->enqueueFence(ring, fence.fence_id, [cookie, callback, report] {
        if (callback) {
            const VirtioGpuFenceRecord record = report;
            callback(cookie, &record);
        }
    });
    return 0;
}

}  // namespace cindra

extern "C" NIMBREL_EXPORT int stream_renderer_create_fence(const VirtioGpuFenceRecord* fence) {
    VIRTIO_GPU_ENTRY(-1);
    if (!fence) {
        ERR("stream_renderer_create_fence: no fence record");
        return -1;
    }
    return cindra::PipeVirglRenderer::get()->createFence(*fence);
}
