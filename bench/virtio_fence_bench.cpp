// The virtio-gpu object on the renderer's operation table over a real frame buffer (headless
// Mesa), read side by side with their baselines:
// - a 0x9000 wait on a signalled fence sync until the monitor's fence callback has the fence
//   behind it, against a bare round trip between two threads over condition variables (the
//   hand-off to a worker and back that any completion needs);
// - `stream_renderer_resource_map_info` with its entry watchdog, against the same query on the
//   object without one.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "host-common/AddressSpaceDevice.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/RendererImpl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace {

using cindra::PipeVirglRenderer;

// The fence callback's last fence, and a wake-up for whoever waits for it.
struct FenceSeen {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t last = 0;
};
FenceSeen sSeen;

void onFence(void*, const VirtioGpuFenceRecord* fence) {
    std::lock_guard<std::mutex> hold(sSeen.lock);
    sSeen.last = fence->fence_id;
    sSeen.changed.notify_all();
}

// One renderer on the real frame buffer with the virtio-gpu object on its table, for the process.
struct VirtioOnMesa {
    std::shared_ptr<cindra::RendererImpl> renderer;
    uint64_t signalledSync = 0;
    bool ok = false;

    VirtioOnMesa() {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        renderer = std::make_shared<cindra::RendererImpl>();
        if (!renderer->initialize(64, 64, false, true)) return;
        if (PipeVirglRenderer::get()->init(nullptr, STREAM_RENDERER_FLAGS_ASYNC_FENCES, &onFence,
                                           renderer->getVirtioGpuOpTable(),
                                           FrameBuffer::getReadRecordedPixelsFn(),
                                           addressSpaceDeviceOps()) != 0) {
            return;
        }
        // A fence sync made on a render thread of its own (it binds a context there), finished.
        std::thread([this] {
            RenderThreadInfo info;
            info.m_glInfo = std::make_unique<RenderThreadInfoGl>();
            FrameBuffer::getFB()->createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0,
                                                             &signalledSync, nullptr);
            s_gles2.glFinish();
            FrameBuffer::getFB()->drainGlRenderThreadResources();
        }).join();
        VirtioGpuResourceCreateArgs args = {};
        args.handle = 1;
        args.target = 2;
        args.format = 67;
        args.width = 4;
        args.height = 4;
        ok = signalledSync != 0 && stream_renderer_resource_create(&args, nullptr, 0) == 0;
    }
};

VirtioOnMesa& virtio() {
    static VirtioOnMesa* instance = new VirtioOnMesa();  // lives for the process
    return *instance;
}

void BM_BareRoundTripBetweenThreads(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable toWorker, toCaller;
    uint64_t asked = 0, answered = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            toWorker.wait(held, [&] { return stop || asked != answered; });
            if (stop) return;
            answered = asked;
            toCaller.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> held(lock);
        ++asked;
        toWorker.notify_one();
        toCaller.wait(held, [&] { return answered == asked; });
    }
    {
        std::lock_guard<std::mutex> held(lock);
        stop = true;
    }
    toWorker.notify_one();
    worker.join();
}
BENCHMARK(BM_BareRoundTripBetweenThreads)->UseRealTime();

void BM_WaitOnASignalledSyncToTheFenceCallback(benchmark::State& state) {
    VirtioOnMesa& v = virtio();
    if (!v.ok) {
        state.SkipWithError("no renderer on Mesa");
        return;
    }
    uint32_t wait[3] = {0x9000, static_cast<uint32_t>(v.signalledSync),
                        static_cast<uint32_t>(v.signalledSync >> 32)};
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> held(sSeen.lock);
        id = sSeen.last;
    }
    for (auto _ : state) {
        ++id;
        if (stream_renderer_submit_cmd(wait, 0, 3) != 0) {
            state.SkipWithError("refused");
            break;
        }
        VirtioGpuFenceRecord fence = {};
        fence.flags = STREAM_RENDERER_FLAG_FENCE;
        fence.fence_id = id;
        stream_renderer_create_fence(&fence);
        std::unique_lock<std::mutex> held(sSeen.lock);
        sSeen.changed.wait(held, [&] { return sSeen.last == id; });
    }
}
BENCHMARK(BM_WaitOnASignalledSyncToTheFenceCallback)->UseRealTime();

void BM_ResourceMapInfoExport(benchmark::State& state) {
    if (!virtio().ok) {
        state.SkipWithError("no renderer on Mesa");
        return;
    }
    uint32_t info = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream_renderer_resource_map_info(1, &info));
    }
}
BENCHMARK(BM_ResourceMapInfoExport);

void BM_ResourceMapInfoWithoutWatchdog(benchmark::State& state) {
    if (!virtio().ok) {
        state.SkipWithError("no renderer on Mesa");
        return;
    }
    uint32_t info = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PipeVirglRenderer::get()->resourceMapInfo(1, &info));
    }
}
BENCHMARK(BM_ResourceMapInfoWithoutWatchdog);

}  // namespace
