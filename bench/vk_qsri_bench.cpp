// Queue-signal-release of a 1920x1080 RGBA8 native buffer through the decoder state's handler on
// lavapipe, with a real frame buffer: the staging path (the render thread waits for the copy and
// hands the bytes to GL) against the direct path (GL shares the memory; the sync thread waits),
// side by side in one loop. Per path: how long the release blocks the render thread, and how
// long until the QSRI callback registered before the release runs.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "bench/VulkanFrameBufferBench.h"
#include "stream-servers/vulkan/VkNativeBuffer.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

struct Path {
    uint32_t colorBuffer = 0;
    VkImage image = VK_NULL_HANDLE;  // boxed
    // The unboxed handle. The release and the destroy take this one, while the callback is
    // registered under the boxed one.
    VkImage host = VK_NULL_HANDLE;
    double blockNs = 0;
    double callbackNs = 0;
};

// Shared by the waiting render thread and the callback; done is written and read under lock.
struct Done {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};

// Picks the path by setting the global interop flag while the color buffer and the image are
// created. The last line compares the state's own record with the request, so a path that was not
// granted returns false instead of being timed under the wrong name.
bool makePath(nimbrel::test::CommandHarness& h, bool direct, Path* path) {
    VkEmulation* e = getGlobalVkEmulation();
    const bool interop = e->deviceInfo.glInteropSupported;
    e->deviceInfo.glInteropSupported = direct && interop;
    FrameBuffer* fb = FrameBuffer::getFB();
    path->colorBuffer =
        fb->createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    fb->openColorBuffer(path->colorBuffer);
    VkNativeBufferTAVORO native{};
    native.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
    native.handle = &path->colorBuffer;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.pNext = &native;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {kWidth, kHeight, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    const VkResult r = h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &path->image);
    // Restored before the result is checked, so a failed creation also leaves the global flag as
    // it was.
    e->deviceInfo.glInteropSupported = interop;
    if (r != VK_SUCCESS) return false;
    path->host = zandle_vk::try_unbox_VkImage(path->image);
    const auto& record = h.records().imageInfo.at(path->host);
    return record.nativeBufferInfo->directColorBufferAccess == direct;
}

// Adds one release to the path's two sums. The callback's clock starts before registration and the
// blocking clock after it, so callbackNs also covers the registration and the release call itself.
bool releaseOnce(nimbrel::test::CommandHarness& h, Path& path) {
    auto done = std::make_shared<Done>();
    const auto start = Clock::now();
    // The callback holds its own reference to Done, so the object outlives this function if the
    // release fails and returns early.
    h.state->registerQsriCallback(reinterpret_cast<uint64_t>(path.image), [done] {
        std::lock_guard<std::mutex> hold(done->lock);
        done->done = true;
        done->cv.notify_all();
    });
    const auto released = Clock::now();
    int fd = -1;
    if (h.state->on_vkQueueSignalReleaseImageTAVORO(&h.pool, h.queue, 0, nullptr, path.host, &fd,
                                                    nullptr) != VK_SUCCESS) {
        return false;
    }
    path.blockNs += nsSince(released);
    std::unique_lock<std::mutex> lock(done->lock);
    // The predicate covers a callback that ran before this wait began: done is then already true
    // and the wait returns at once.
    done->cv.wait(lock, [&] { return done->done; });
    path.callbackNs += nsSince(start);
    return true;
}

void BM_QsriStagingVsDirect(benchmark::State& state) {
    if (!nimbrel::bench::vulkanFrameBuffer()) return state.SkipWithError("no Vulkan frame buffer");
    nimbrel::test::CommandHarness h;
    if (!h.start()) return state.SkipWithError("no lavapipe device");
    Path staging, direct;
    if (!makePath(h, false, &staging)) return state.SkipWithError("no staging native buffer");
    if (!makePath(h, true, &direct)) return state.SkipWithError("GL does not share the memory");
    // One untimed frame each.
    releaseOnce(h, staging);
    releaseOnce(h, direct);
    // Keeps the handles and lets both sums fall back to their default of 0, which drops the
    // untimed frames from the results.
    staging = {staging.colorBuffer, staging.image, staging.host};
    direct = {direct.colorBuffer, direct.image, direct.host};
    int64_t i = 0;
    for (auto _ : state) {
        // The order alternates: direct goes first at i = 0, staging at i = 1. A failed first
        // release skips the second.
        const bool ok = (i++ % 2) ? releaseOnce(h, staging) && releaseOnce(h, direct)
                                  : releaseOnce(h, direct) && releaseOnce(h, staging);
        if (!ok) return state.SkipWithError("a release failed");
    }
    const double n = double(state.iterations());
    // Nanoseconds summed over n iterations become a mean in microseconds: 3,000,000 ns over 1000
    // iterations gives 3.
    state.counters["staging_block_us"] = staging.blockNs / n / 1e3;
    state.counters["direct_block_us"] = direct.blockNs / n / 1e3;
    state.counters["staging_callback_us"] = staging.callbackNs / n / 1e3;
    state.counters["direct_callback_us"] = direct.callbackNs / n / 1e3;
    state.counters["block_staging_over_direct"] = staging.blockNs / direct.blockNs;
    state.counters["callback_staging_over_direct"] = staging.callbackNs / direct.callbackNs;
    for (Path* p : {&staging, &direct}) {
        // The image goes before the color buffer it was created on; the close pairs with the open
        // in makePath.
        h.state->on_vkDestroyImage(&h.pool, h.device, p->host, nullptr);
        FrameBuffer::getFB()->closeColorBuffer(p->colorBuffer);
    }
}
// Wall time is used because the render thread sleeps while it waits for the callback, and CPU time
// would leave that out.
BENCHMARK(BM_QsriStagingVsDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
