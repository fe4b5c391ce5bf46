#pragma once

// Asynchronous readback with GL pixel-pack buffers: each post starts a read of the posted color
// buffer into one buffer of a small per-display ring, and a request for pixels maps the buffer
// filled by the post before the latest one. A flush copies the newest buffer aside so it can be
// read at once. Every read and copy ends with a fence; the reader waits for the fence of the
// buffer it maps, so a map never sees a half-written frame.

#include <GLES3/gl3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "stream-servers/ReadbackWorker.h"

namespace nimbrel {

class DisplaySurfaceGl;

class ReadbackWorkerGl : public ReadbackWorker {
public:
    // Takes ownership of both (1 x 1 pbuffer, non-null) surfaces: the flush surface's context is bound by
    // init on the worker's thread, the readback surface's context by flushPipeline.
    ReadbackWorkerGl(std::unique_ptr<DisplaySurfaceGl> readbackSurface,
                     std::unique_ptr<DisplaySurfaceGl> flushSurface);
    ~ReadbackWorkerGl() override;
    ReadbackWorkerGl(const ReadbackWorkerGl&) = delete;
    ReadbackWorkerGl& operator=(const ReadbackWorkerGl&) = delete;

    void init() override;
    void initReadbackForDisplay(uint32_t displayId, uint32_t width, uint32_t height) override;
    void deinitReadbackForDisplay(uint32_t displayId) override;
    // An untracked display logs and returns false.
    bool doNextReadback(uint32_t displayId, ColorBufferGl* colorBuffer, void* pixels,
                        bool repaint, bool readBgra) override;
    // Copies at most the display's buffer size and zero-fills the rest of `bytes`; a failed map
    // zero-fills all of them.
    void getPixels(uint32_t displayId, void* pixels, uint32_t bytes) override;
    FlushResult flushPipeline(uint32_t displayId) override;

    // Run by getPixels while it holds a buffer with the lock released.
    void setCopyHookForTesting(std::function<void()> hook) { mCopyHook = std::move(hook); }

private:
    static constexpr uint32_t kBufferCount = 4;  // 0-2 the readback ring, 3 the flush copy
    static constexpr uint32_t kFlushBuffer = kBufferCount - 1;

    struct TrackedDisplay {
        std::array<uint32_t, 2> ringPair = {0, 1};
        uint32_t currentIndex = 1;
        uint32_t readIndex = 0;
        bool copyInProgress = false;
        uint32_t bufferSize = 0;
        std::array<GLuint, kBufferCount> buffers = {};
        // The fence after the last write into each buffer; null when none is pending.
        std::array<GLsync, kBufferCount> fences = {};
        uint32_t readbackCount = 0;
        uint32_t displayId = 0;
    };

    static void replaceFence(GLsync* slot, GLsync fence);
    static void releaseDisplay(TrackedDisplay& display);

    std::mutex mLock;
    std::unique_ptr<DisplaySurfaceGl> mReadbackSurface;
    std::unique_ptr<DisplaySurfaceGl> mFlushSurface;
    std::map<uint32_t, TrackedDisplay> mTrackedDisplays;
    bool mFlushContextBound = false;
    std::function<void()> mCopyHook;
};

}  // namespace nimbrel
