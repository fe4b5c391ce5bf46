/*
 * Turns post, viewport, compose and clear requests into work on a GL display, a compositor or a
 * table of Vulkan displays. These requests go through runTask, which runs them inline or hands
 * them to the UI thread's runner, and posts and compositions yield a future for the completion
 * callback. With a Vulkan table present, posts go to it, viewport changes are ignored and a clear
 * is fatal. Screenshots bypass runTask and read on the calling thread. The scaled viewport size is
 * kept for later GL posts, and compositions are remembered by target until found finished.
 */
#include "stream-servers/PostWorker.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Log.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

using nimbrel::BorrowedImageInfo;
using nimbrel::ColorBufferGl;
using nimbrel::ComposeLayer;
using nimbrel::ComposeRect;
using nimbrel::ComposeRectF;
using nimbrel::Compositor;
using nimbrel::DisplayGl;
using nimbrel::FlatComposeRequest;
using nimbrel::getCompletedFuture;

namespace {

constexpr int kVkPostAttempts = 2;

// A layer that draws a whole buffer without blending; crops name the larger row as top.
ComposeLayer deviceLayer(ComposeRect frame, ComposeRectF crop, int32_t transform) {
    ComposeLayer layer{};
    // The handle stays 0 because the buffer travels beside the layer, as a pointer in the frame.
    layer.cbHandle = 0;
    layer.composeMode = nimbrel::kComposeModeDevice;
    layer.displayFrame = frame;
    layer.crop = crop;
    layer.blendMode = nimbrel::kBlendModeNone;
    layer.alpha = 1;
    layer.color = {0, 0, 0, 0};
    layer.transform = transform;
    return layer;
}

// 90, 180 and 270 degrees as the layer transforms of those rotations; anything else none.
int32_t transformOfRotation(float zRot) {
    // The angle is cut to a whole number and then to quarter turns: 90 gives case 1, and 269.9
    // gives 269 / 90 = 2. Negative angles and those from 360 up reach the default.
    switch (static_cast<int>(zRot) / 90) {
        case 1:
            return 7;
        case 2:
            return 3;
        case 3:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

PostWorker::PostWorker(PostWorkerFrameBuffer* frameBuffer, bool postOnUiThread,
                       Compositor* compositor, DisplayGl* displayGl, VkDisplayTable* vkDisplays)
    : m_frameBuffer(frameBuffer),
      m_compositor(compositor),
      m_postOnUiThread(postOnUiThread),
      m_displayGl(displayGl),
      m_vkDisplays(vkDisplays) {
    if (m_postOnUiThread) {
        const QTavoroEmulatorWindowAgent* agent = m_frameBuffer->windowAgent();
        // Without the agent's entry tasks run inline.
        if (agent && agent->runOnMainThread) m_uiThreadRunner = agent->runOnMainThread;
    }
}

void PostWorker::runTask(std::function<void()> task) {
    if (m_postOnUiThread && m_uiThreadRunner) {
        // The runner accepts a plain function and one pointer, so the task moves to the heap and
        // the lambda deletes it after the run. Tasks capture the worker by raw pointer, so it must
        // still exist when they run.
        auto* owned = new std::function<void()>(std::move(task));
        m_uiThreadRunner(
            [](void* argument) {
                auto* run = static_cast<std::function<void()>*>(argument);
                (*run)();
                delete run;
            },
            owned, false);
        return;
    }
    task();
}

void PostWorker::post(uint32_t colorBufferHandle, uint32_t surfaceId, CompletionCallback callback) {
    runTask([this, colorBufferHandle, surfaceId, callback = std::move(callback)] {
        std::shared_future<void> done = postImpl(colorBufferHandle, surfaceId);
        if (callback) callback(done);
    });
}

void PostWorker::viewport(int width, int height) {
    runTask([this, width, height] { viewportImpl(width, height); });
}

void PostWorker::compose(FlatComposeRequest request, CompletionCallback callback) {
    runTask([this, request = std::move(request), callback = std::move(callback)] {
        // composeImpl first drops finished entries, so the emplace below meets an existing entry
        // only if that target was still busy at the check. Futures that are already complete are
        // recorded as well and go at the next check.
        std::shared_future<void> done = composeImpl(request);
        // An unfinished composition already recorded for the target stays.
        m_pendingCompositions.emplace(request.targetHandle, done);
        if (callback) callback(done);
    });
}

void PostWorker::clear() {
    runTask([this] { clearImpl(); });
}

void PostWorker::block(std::promise<void> scheduledSignal,
                       std::shared_future<void> continueSignal) {
    struct Block {
        std::promise<void> scheduled;
        std::shared_future<void> proceed;
    };
    // std::function needs a copyable callable and a promise can only be moved, so both signals
    // live in a shared block that the lambda holds by pointer.
    auto held =
        std::make_shared<Block>(Block{std::move(scheduledSignal), std::move(continueSignal)});
    runTask([held] {
        // Signalled from inside the task, so the requester learns that the thread has really
        // reached it. The wait then occupies that thread; when tasks run inline, it is the
        // caller's own.
        held->scheduled.set_value();
        // wait(), not get(): a requester that gave up leaves a broken promise, which is a release.
        if (held->proceed.valid()) held->proceed.wait();
    });
}

bool PostWorker::screenshot(ColorBufferGl* colorBuffer, uint32_t width, uint32_t height,
                            GLenum format, GLenum type, int rotation, void* pixels, uint64_t size) {
    if (m_vkDisplays) {
        ERR("Screenshot not supported with native Vulkan swapchain enabled.");
        return false;
    }
    if (!colorBuffer) return false;
    return colorBuffer->readPixelsScaled(static_cast<int>(width), static_cast<int>(height), format,
                                         type, rotation, pixels, size);
}

DisplayGl* PostWorker::displayGlOrDie() const {
    // Checked at use rather than at construction, so a worker that posts through Vulkan displays
    // can do without a GL display.
    if (!m_displayGl) NIMBREL_FATAL_GENERIC() << "PostWorker missing DisplayGl.";
    return m_displayGl;
}

std::shared_future<void> PostWorker::postImpl(uint32_t colorBufferHandle, uint32_t surfaceId) {
    // The surface id selects a display on this path only; the GL path has a single display and
    // ignores it.
    if (m_vkDisplays) return postVk(colorBufferHandle, surfaceId);
    DisplayGl* display = displayGlOrDie();
    ColorBufferGl* posted = m_frameBuffer->findColorBuffer(colorBufferHandle);
    if (!posted) {
        ERR("PostWorker::postImpl: no color buffer %u to post.", colorBufferHandle);
        return getCompletedFuture();
    }
    return display->post(glPostFrame(posted));
}

std::shared_future<void> PostWorker::postVk(uint32_t colorBufferHandle, uint32_t surfaceId) {
    // Only a failed post is tried again, with the image borrowed and the display looked up afresh.
    // A missing display or buffer ends the post at once.
    for (int attempt = 0; attempt < kVkPostAttempts; ++attempt) {
        std::unique_ptr<BorrowedImageInfo> image =
            m_frameBuffer->borrowColorBufferForDisplay(colorBufferHandle);
        auto it = m_vkDisplays->find(surfaceId);
        if (it == m_vkDisplays->end() || !it->second) {
            ERR("PostWorker::postImpl: DisplayVk not found for surfaceId %d",
                static_cast<int>(surfaceId));
            return getCompletedFuture();
        }
        if (!image) {
            ERR("PostWorker::postImpl: no color buffer %u to post.", colorBufferHandle);
            return getCompletedFuture();
        }
        nimbrel::Display::PostResult result = it->second->post(image.get());
        if (result.success) {
            // A success without a valid future counts as already finished, so the caller gets a
            // future it can wait on.
            return result.completion.valid() ? result.completion : getCompletedFuture();
        }
    }
    ERR("Failed to post ColorBuffer after %d retries.", kVkPostAttempts);
    return getCompletedFuture();
}

// Picks one of three layouts in order of precedence: all displays of an enabled multi-display
// agent, the window's post region, or a plain post. The first takes its buffers from the agent and
// ignores `posted`.
DisplayGl::PostFrame PostWorker::glPostFrame(ColorBufferGl* posted) const {
    DisplayGl::PostFrame frame;
    const QTavoroMultiDisplayAgent* multiDisplay = m_frameBuffer->multiDisplayAgent();
    const QTavoroEmulatorWindowAgent* window = m_frameBuffer->windowAgent();
    const PostWorkerFrameBuffer::PostGeometry geometry = m_frameBuffer->postGeometry();

    if (multiDisplay && multiDisplay->isMultiDisplayEnabled && multiDisplay->getNextMultiDisplay &&
        multiDisplay->isMultiDisplayEnabled()) {
        // The monitor's agent offers no combined size: the frame is what the displays cover.
        uint32_t id = 0, width = 0, height = 0, dpi = 0, flags = 0, handle = 0;
        int32_t x = 0, y = 0;
        int32_t start = -1;
        while (multiDisplay->getNextMultiDisplay(start, &id, &x, &y, &width, &height, &dpi, &flags,
                                                 &handle)) {
            // Advanced before the checks below, so a skipped display still moves the iteration on
            // instead of being returned again.
            start = static_cast<int32_t>(id);
            if (width == 0 || height == 0 || handle == 0) continue;
            ColorBufferGl* buffer = m_frameBuffer->findColorBuffer(handle);
            if (!buffer) continue;
            // The far edges are summed in 64 bits before narrowing: x = 1080 with width 720 gives
            // right = 1800.
            const ComposeRect box{x, y, static_cast<int32_t>(x + int64_t(width)),
                                  static_cast<int32_t>(y + int64_t(height))};
            const ComposeRectF crop{0, static_cast<float>(buffer->getHeight()),
                                    static_cast<float>(buffer->getWidth()), 0};
            frame.layers.push_back({buffer, deviceLayer(box, crop, 0), std::nullopt});
            // The frame grows to the furthest edge: boxes ending at 1080 and 1800 give 1800. A box
            // that ends left of the origin counts as 0, since a negative edge would turn into a
            // huge unsigned width.
            frame.frameWidth = std::max<uint32_t>(frame.frameWidth, std::max(box.right, 0));
            frame.frameHeight = std::max<uint32_t>(frame.frameHeight, std::max(box.bottom, 0));
        }
        // If every display was skipped, the frame carries no layers.
        return frame;
    }

    if (window && window->hasPostRegion && window->getPostRegion && window->hasPostRegion()) {
        frame.frameWidth = static_cast<uint32_t>(m_viewportWidth);
        frame.frameHeight = static_cast<uint32_t>(m_viewportHeight);
        int32_t x = 0, y = 0, w = 0, h = 0;
        window->getPostRegion(&x, &y, &w, &h);
        const ComposeRect box{0, 0, geometry.windowWidth, geometry.windowHeight};
        // The region becomes the crop, with its far row as top: x = 10, y = 20, w = 100, h = 50
        // gives left 10, top 70, right 110, bottom 20.
        const ComposeRectF crop{static_cast<float>(x), static_cast<float>(y) + h,
                                static_cast<float>(x) + w, static_cast<float>(y)};
        frame.layers.push_back(
            {posted, deviceLayer(box, crop, transformOfRotation(geometry.zRot)), std::nullopt});
        return frame;
    }

    // A plain post: rotated and shifted by the frame buffer's rotation and offset. Before the
    // first viewport there is no size to shift against.
    const float vw = static_cast<float>(m_viewportWidth);
    const float vh = static_cast<float>(m_viewportHeight);
    DisplayGl::PostWithOverlay overlay;
    overlay.rotation = std::trunc(geometry.zRot);
    // The viewport width the scaled window leaves free, as a doubled share of the viewport, times
    // the offset. With vw = 1000, dpr = 2, windowWidth = 400 and px = 0.5 this is 2 * 200 / 1000 *
    // 0.5 = 0.2; a window that fills the viewport gives 0.
    overlay.dx = vw > 0 ? 2 * (vw - geometry.dpr * geometry.windowWidth) / vw * geometry.px : 0;
    overlay.dy = vh > 0 ? 2 * (vh - geometry.dpr * geometry.windowHeight) / vh * geometry.py : 0;
    // This entry carries an overlay and no layer, the reverse of the two layouts above, and the
    // frame size is left at its default.
    frame.layers.push_back({posted, std::nullopt, overlay});
    return frame;
}

void PostWorker::viewportImpl(int width, int height) {
    if (m_vkDisplays) return;
    const float dpr = m_frameBuffer->postGeometry().dpr;
    // Scaled and then truncated: dpr = 1.5 with width 401 gives 601. glPostFrame reads these
    // members, so they hold the same size the display is given.
    m_viewportWidth = static_cast<int>(dpr * static_cast<float>(width));
    m_viewportHeight = static_cast<int>(dpr * static_cast<float>(height));
    displayGlOrDie()->viewport(m_viewportWidth, m_viewportHeight);
}

void PostWorker::clearImpl() {
    if (m_vkDisplays) NIMBREL_FATAL_GENERIC() << "PostWorker with Vulkan doesn't support clear";
    displayGlOrDie()->clear();
}

std::shared_future<void> PostWorker::composeImpl(const FlatComposeRequest& request) {
    // A busy target is only logged, and the composition still goes ahead. The call also clears
    // finished entries from the pending map.
    if (!isComposeTargetReady(request.targetHandle)) {
        ERR("The last composition on the target buffer hasn't completed.");
    }
    Compositor::CompositionRequest composition;
    // The target is borrowed first, so a missing one ends the request before any source is
    // borrowed.
    composition.target = m_frameBuffer->borrowColorBufferForComposition(request.targetHandle, true);
    if (!composition.target) {
        ERR("PostWorker::composeImpl: no target color buffer %u; nothing composed.",
            request.targetHandle);
        return getCompletedFuture();
    }
    for (const ComposeLayer& layer : request.layers) {
        if (layer.cbHandle == 0) {
            // A solid colour needs no image; a device layer without one has nothing to draw.
            if (layer.composeMode == nimbrel::kComposeModeSolidColor) {
                composition.layers.push_back({nullptr, layer});
            }
            continue;
        }
        std::unique_ptr<BorrowedImageInfo> source =
            m_frameBuffer->borrowColorBufferForComposition(layer.cbHandle, false);
        if (!source) {
            ERR("PostWorker::composeImpl: skipped a layer of absent color buffer %u.",
                layer.cbHandle);
            continue;
        }
        // The borrowed image moves into the local request, which holds it through the compose
        // call. An absent source drops just its own layer, and the others keep their order.
        composition.layers.push_back({std::move(source), layer});
    }
    if (!m_compositor) {
        ERR("PostWorker::composeImpl: no compositor; nothing composed.");
        return getCompletedFuture();
    }
    return m_compositor->compose(composition);
}

bool PostWorker::isComposeTargetReady(uint32_t targetHandle) {
    // A zero wait polls without blocking. Finished entries go for every target, not just the one
    // asked about, which keeps the map from growing with old handles. The recorded futures must be
    // valid, as wait_for requires it.
    std::erase_if(m_pendingCompositions, [](const auto& entry) {
        return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    return m_pendingCompositions.find(targetHandle) == m_pendingCompositions.end();
}
