/*
 * Gives each display three ring buffers that posts fill in turn and a fourth for a flushed copy.
 * doNextReadback points the read index at the previous post's buffer, then starts a read into
 * another; getPixels maps the buffer at the read index, and flushPipeline moves that index to the
 * fourth buffer. mLock guards the displays and their indices, but getPixels releases it while
 * waiting and copying, with copyInProgress set to keep others off its buffer. A display must go
 * through initReadbackForDisplay first, and the thread that issues GL calls here needs a current
 * context, which init binds.
 */
#include "stream-servers/gl/ReadbackWorkerGl.h"

#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {
namespace {

// A stuck host driver must not hold the readback thread for good.
constexpr GLuint64 kFenceTimeoutNs = 5'000'000'000ull;

// Waits for the fence in *slot (if any) and deletes it.
void waitForFence(GLsync* slot) {
    if (!*slot) return;
    // A timeout is only logged: the fence is deleted all the same, and the caller goes on after at
    // most five seconds.
    if (s_gles2.glClientWaitSync(*slot, 0, kFenceTimeoutNs) == GL_TIMEOUT_EXPIRED) {
        ERR("ReadbackWorkerGl: readback fence did not signal in time");
    }
    s_gles2.glDeleteSync(*slot);
    *slot = nullptr;
}

}  // namespace

ReadbackWorkerGl::ReadbackWorkerGl(std::unique_ptr<DisplaySurfaceGl> readbackSurface,
                                   std::unique_ptr<DisplaySurfaceGl> flushSurface)
    : mReadbackSurface(std::move(readbackSurface)), mFlushSurface(std::move(flushSurface)) {}

ReadbackWorkerGl::~ReadbackWorkerGl() {
    ContextHelper* helper = mFlushSurface->getContextHelper();
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mTrackedDisplays.empty()) {
            // Deleting the names needs the context current here: either it already is, or init
            // never bound it and it can be bound now.
            if (helper->isBound() || !mFlushContextBound) {
                ScopedContextBind bind(helper);
                if (bind.isOk()) {
                    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                    s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, 0);
                    for (auto& [id, display] : mTrackedDisplays) releaseDisplay(display);
                }
            } else {
                // Bound on a readback thread that is not this one: the names go with the
                // share group rather than waiting for that thread here.
                ERR("ReadbackWorkerGl destroyed off its thread; buffers left to the context");
            }
        }
        mTrackedDisplays.clear();
    }
    // Comes before the reset of the surface that supplied helper.
    if (mFlushContextBound) helper->teardownContext();
    mFlushSurface.reset();
    mReadbackSurface.reset();
}

// On failure mFlushContextBound stays false, which makes the destructor bind the context itself
// and skip the teardown.
void ReadbackWorkerGl::init() {
    if (!mFlushSurface->getContextHelper()->setupContext()) {
        ERR("Failed to make ReadbackWorkerGl flush surface current.");
        return;
    }
    mFlushContextBound = true;
}

// Deletes the older fence without waiting for it; a null fence just empties the slot.
void ReadbackWorkerGl::replaceFence(GLsync* slot, GLsync fence) {
    if (*slot) s_gles2.glDeleteSync(*slot);
    *slot = fence;
}

void ReadbackWorkerGl::releaseDisplay(TrackedDisplay& display) {
    for (GLsync& fence : display.fences) replaceFence(&fence, nullptr);
    s_gles2.glDeleteBuffers(kBufferCount, display.buffers.data());
    display.buffers = {};
}

void ReadbackWorkerGl::initReadbackForDisplay(uint32_t displayId, uint32_t width,
                                              uint32_t height) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mTrackedDisplays.count(displayId)) {
        ERR("Double init of TrackeDisplay for display:%d", displayId);
        return;
    }
    // Computed in 64 bits so that the limit check sees the true size: 40000 x 30000 needs
    // 4,800,000,000 bytes, which 32 bits would wrap to 505,032,704.
    const uint64_t size = uint64_t(width) * height * 4;
    if (size > UINT32_MAX) {
        ERR("ReadbackWorkerGl: display %u of %ux%u is too large", displayId, width, height);
        return;
    }
    // The entry is made after the size check, so an oversized display stays untracked and later
    // calls for it log and fail.
    TrackedDisplay& display = mTrackedDisplays[displayId];
    display.bufferSize = uint32_t(size);
    display.displayId = displayId;
    s_gles2.glGenBuffers(kBufferCount, display.buffers.data());
    for (GLuint buffer : display.buffers) {
        s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
        s_gles2.glBufferData(GL_PIXEL_PACK_BUFFER, display.bufferSize, nullptr, GL_STREAM_READ);
    }
    // While a pack buffer is bound, glReadPixels takes its pointer as an offset into that buffer,
    // so the binding must not linger.
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

void ReadbackWorkerGl::deinitReadbackForDisplay(uint32_t displayId) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mTrackedDisplays.find(displayId);
    if (it == mTrackedDisplays.end()) {
        ERR("Double deinit of TrackedDisplay for display:%d", displayId);
        return;
    }
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, 0);
    releaseDisplay(it->second);
    mTrackedDisplays.erase(it);
}

bool ReadbackWorkerGl::doNextReadback(uint32_t displayId, ColorBufferGl* colorBuffer, void*,
                                      bool repaint, bool readBgra) {
    bool ready = false;
    // Four passes let one repaint call reach the count that reports ready. The lock is retaken for
    // each pass, so getPixels can start between two of them.
    for (int pass = 0; pass < (repaint ? 4 : 1); ++pass) {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mTrackedDisplays.find(displayId);
        if (it == mTrackedDisplays.end()) {
            ERR("Failed to find TrackedDisplay for display:%d", displayId);
            return false;
        }
        TrackedDisplay& display = it->second;
        if (display.copyInProgress) {
            // The buffer at readIndex is being copied out, so posts alternate between the other
            // two: with readIndex 1 they use 0 and 2. If the flush copy (3) is being read, no ring
            // buffer is held and the last pair stays.
            switch (display.readIndex) {
                case 0: display.ringPair = {2, 1}; break;
                case 1: display.ringPair = {0, 2}; break;
                case 2: display.ringPair = {0, 1}; break;
                default: break;
            }
        } else {
            display.ringPair = {0, 1};
            // currentIndex still names the previous post's buffer, so this must run before it is
            // moved below. From the start, the first post writes buffer 0, the second writes 1 and
            // makes 0 readable, the third writes 0 and makes 1 readable.
            display.readIndex = display.currentIndex;
        }
        const uint32_t index = display.ringPair[display.readbackCount % 2];
        ++display.readbackCount;
        display.currentIndex = index;
        // The post path may have no context of its own: the buffer's read, in the color
        // buffer's context, replaces the fence of the read before it there. A read that never
        // started leaves the older one, which still guards what the buffer holds.
        if (colorBuffer) {
            colorBuffer->readbackAsync(display.buffers[index], readBgra, &display.fences[index]);
        }
        if (display.readbackCount >= 4) ready = true;
    }
    return ready;
}

void ReadbackWorkerGl::getPixels(uint32_t displayId, void* pixels, uint32_t bytes) {
    GLuint buffer = 0;
    GLsync fence = nullptr;
    uint32_t size = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mTrackedDisplays.find(displayId);
        if (it == mTrackedDisplays.end()) {
            ERR("Failed to find TrackedDisplay for display:%d", displayId);
            return;
        }
        TrackedDisplay& display = it->second;
        // Set under the same lock as the choice of buffer, so no post or flush can slip in
        // between.
        display.copyInProgress = true;
        buffer = display.buffers[display.readIndex];
        size = display.bufferSize;
        // The buffer is not written while the copy is in progress, so the wait needs no lock.
        fence = display.fences[display.readIndex];
        // Emptying the slot makes this call the fence's only owner; nothing else can delete it
        // during the wait.
        display.fences[display.readIndex] = nullptr;
    }
    if (mCopyHook) mCopyHook();
    waitForFence(&fence);
    auto* out = static_cast<uint8_t*>(pixels);
    const uint32_t count = bytes < size ? bytes : size;
    uint32_t copied = 0;
    s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    if (count > 0) {
        const void* mapped = s_gles2.glMapBufferRange(GL_COPY_READ_BUFFER, 0, count,
                                                      GL_MAP_READ_BIT);
        if (mapped) {
            std::memcpy(out, mapped, count);
            copied = count;
            s_gles2.glUnmapBuffer(GL_COPY_READ_BUFFER);
        } else {
            ERR("ReadbackWorkerGl: failed to map the readback buffer of display %u", displayId);
        }
    }
    s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, 0);
    if (copied < bytes) std::memset(out + copied, 0, bytes - copied);

    std::lock_guard<std::mutex> lock(mLock);
    // Looked up afresh, since the display may have been removed while the lock was released.
    auto it = mTrackedDisplays.find(displayId);
    if (it != mTrackedDisplays.end()) it->second.copyInProgress = false;
}

ReadbackWorker::FlushResult ReadbackWorkerGl::flushPipeline(uint32_t displayId) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mTrackedDisplays.find(displayId);
    if (it == mTrackedDisplays.end()) {
        ERR("Failed to find TrackedDisplay for display:%d", displayId);
        return FlushResult::Fail;
    }
    TrackedDisplay& display = it->second;
    // A flush now would move readIndex and could overwrite the flush buffer while getPixels is
    // mapping it.
    if (display.copyInProgress) return FlushResult::NotReady;
    {
        ScopedContextBind bind(mReadbackSurface->getContextHelper());
        if (!bind.isOk()) {
            ERR("Failed to make ReadbackWorkerGl surface current, skipping flush.");
            return FlushResult::Fail;
        }
        waitForFence(&display.fences[display.currentIndex]);
        s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, display.buffers[display.currentIndex]);
        s_gles2.glBindBuffer(GL_COPY_WRITE_BUFFER, display.buffers[kFlushBuffer]);
        s_gles2.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                                    display.bufferSize);
        s_gles2.glBindBuffer(GL_COPY_READ_BUFFER, 0);
        s_gles2.glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
        replaceFence(&display.fences[kFlushBuffer],
                     s_gles2.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
        // getPixels waits without requesting a flush, possibly in another context, so the fence
        // must be submitted here or that wait could time out.
        s_gles2.glFlush();
    }
    // Holds until the next post made with no copy in progress sets readIndex back to currentIndex.
    display.readIndex = kFlushBuffer;
    return FlushResult::Ready;
}

}  // namespace nimbrel
