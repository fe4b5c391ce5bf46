#pragma once

// The display work of the frame buffer: shows a color buffer on a display, sets the GL viewport,
// clears the GL display, composes color buffers into a target through the compositor, reads a
// color buffer back for a screenshot, and parks its thread on request. Only the frame buffer's
// post thread calls it, one item at a time, so it has no lock and no thread of its own.
//
// Vulkan mode (a table of Vulkan displays is given) posts to the display of the surface id;
// GL mode posts, sets the viewport and clears on the one GL display.

#include <GLES2/gl2.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <unordered_map>

#include "stream-servers/BorrowedImage.h"
#include "stream-servers/ComposeLayer.h"
#include "stream-servers/gl/DisplayGl.h"

struct QTavoroEmulatorWindowAgent;
struct QTavoroMultiDisplayAgent;
class DisplayVk;

namespace nimbrel {
class ColorBufferGl;
class Compositor;
}  // namespace nimbrel

// What the post worker uses of the frame buffer.
class PostWorkerFrameBuffer {
public:
    // The frame buffer's placement of the guest frame in its window.
    struct PostGeometry {
        float zRot = 0;  // degrees
        float dpr = 1;
        int windowWidth = 0;
        int windowHeight = 0;
        float px = 0;
        float py = 0;
    };

    virtual ~PostWorkerFrameBuffer() = default;
    // The GL part of the color buffer of `handle`, or null when no buffer has it.
    virtual nimbrel::ColorBufferGl* findColorBuffer(uint32_t handle) = 0;
    // The buffer lent to a display or a compositor; null when no buffer has the handle.
    virtual std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(
        uint32_t handle) = 0;
    virtual std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(
        uint32_t handle, bool colorBufferIsTarget) = 0;
    virtual PostGeometry postGeometry() = 0;
    // The monitor's agents; either may be null.
    virtual const QTavoroEmulatorWindowAgent* windowAgent() = 0;
    virtual const QTavoroMultiDisplayAgent* multiDisplayAgent() = 0;
};

class PostWorker {
public:
    using CompletionCallback = std::function<void(std::shared_future<void>)>;
    using VkDisplayTable = std::unordered_map<uint32_t, std::unique_ptr<DisplayVk>>;

    // Tasks run inline unless `postOnUiThread` is set and the window agent can run work on the
    // monitor's main thread. None of the objects is owned; `vkDisplays` non-null selects Vulkan
    // mode.
    PostWorker(PostWorkerFrameBuffer* frameBuffer, bool postOnUiThread,
               nimbrel::Compositor* compositor, nimbrel::DisplayGl* displayGl,
               VkDisplayTable* vkDisplays);

    // Shows the color buffer of `colorBufferHandle` (on the display of `surfaceId` in Vulkan
    // mode), then calls `callback` once with the post's completion; a post that cannot be made
    // hands over a ready future.
    void post(uint32_t colorBufferHandle, uint32_t surfaceId, CompletionCallback callback);
    // The GL viewport in window pixels (scaled by the device pixel ratio); nothing in Vulkan mode.
    void viewport(int width, int height);
    // Composes the request's layers into its target, then calls `callback` once with the
    // composition's completion. A layer whose buffer is absent is left out; without a target
    // nothing is composed and the future is ready.
    void compose(nimbrel::FlatComposeRequest request, CompletionCallback callback);
    void clear();
    // Reads the buffer, resized and rotated, into `pixels` (`size` bytes) on the calling
    // thread. False when the read fails, and always in Vulkan mode.
    bool screenshot(nimbrel::ColorBufferGl* colorBuffer, uint32_t width, uint32_t height,
                    GLenum format, GLenum type, int rotation, void* pixels, uint64_t size);
    // Fulfils `scheduledSignal`, then parks the thread until `continueSignal` is satisfied or
    // its promise is gone.
    void block(std::promise<void> scheduledSignal, std::shared_future<void> continueSignal);

    // What a GL post of `posted` draws, by the monitor's multi-display table, its post region
    // or the frame buffer's rotation and offset.
    nimbrel::DisplayGl::PostFrame glPostFrame(nimbrel::ColorBufferGl* posted) const;

    int viewportWidth() const { return m_viewportWidth; }
    int viewportHeight() const { return m_viewportHeight; }

private:
    void runTask(std::function<void()> task);
    std::shared_future<void> postImpl(uint32_t colorBufferHandle, uint32_t surfaceId);
    std::shared_future<void> postVk(uint32_t colorBufferHandle, uint32_t surfaceId);
    void viewportImpl(int width, int height);
    void clearImpl();
    std::shared_future<void> composeImpl(const nimbrel::FlatComposeRequest& request);
    bool isComposeTargetReady(uint32_t targetHandle);
    nimbrel::DisplayGl* displayGlOrDie() const;

    PostWorkerFrameBuffer* m_frameBuffer;
    nimbrel::Compositor* m_compositor;
    int m_viewportWidth = 0;
    int m_viewportHeight = 0;
    bool m_postOnUiThread;
    std::function<void(void (*)(void*), void*, bool)> m_uiThreadRunner;
    nimbrel::DisplayGl* m_displayGl;
    VkDisplayTable* m_vkDisplays;
    std::unordered_map<uint32_t, std::shared_future<void>> m_pendingCompositions;
};
