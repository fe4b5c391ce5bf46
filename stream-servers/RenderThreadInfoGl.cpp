/*
 * Holds one thread's GL state and moves it through a snapshot in three steps. Saving writes
 * handles, not objects. Loading reads and checks the whole record, then stores its handles and
 * looks the current ones up in the installed frame buffer. The rebind, run later on the render
 * thread, repeats the lookup and asks the frame buffer to make the result current. The thread's
 * record sits in a thread-local pointer, while the frame buffer pointer is atomic and shared by
 * the whole process.
 */
#include "stream-servers/RenderThreadInfoGl.h"

#include <atomic>
#include <vector>

#include "base/Log.h"
#include "base/MemStream.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"
#include "stream-servers/gl/GLESv1Decoder.h"
#include "stream-servers/gl/GLESv2Decoder.h"

namespace {

thread_local RenderThreadInfoGl* s_threadInfo = nullptr;
std::atomic<RenderThreadGlFrameBuffer*> s_frameBuffer{nullptr};

template <class T>
uint32_t handleOf(const std::shared_ptr<T>& object) {
    return object ? object->getHandle() : 0;
}

// Big-endian words that say whether the stream delivered them whole.
bool readWord(tavoro::base::Stream* stream, uint32_t* value) {
    uint8_t bytes[4];
    // A read of fewer than four bytes counts as failure and leaves the output untouched. Bytes 00
    // 00 01 02 give 258.
    if (stream->read(bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) return false;
    *value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
             uint32_t{bytes[3]};
    return true;
}

bool readWord64(tavoro::base::Stream* stream, uint64_t* value) {
    uint32_t high = 0, low = 0;
    // The high word comes first: words 0 and 7 give 7, words 1 and 0 give 2^32.
    if (!readWord(stream, &high) || !readWord(stream, &low)) return false;
    *value = (uint64_t{high} << 32) | low;
    return true;
}

// A saved handle set: its count, which may not exceed the cap nor what the stream still holds,
// then the handles.
bool readHandleSet(tavoro::base::Stream* stream, const char* what, std::vector<uint32_t>* out) {
    uint32_t count = 0;
    if (!readWord(stream, &count)) {
        ERR("Render thread GL record: the %s count is cut short", what);
        return false;
    }
    // Checked for every kind of stream before a handle is read, so a corrupt count can't make the
    // vector grow past the cap.
    if (count > RenderThreadInfoGl::kMaxSavedHandles) {
        ERR("Render thread GL record: %u %s handles (at most %u)", count, what,
            RenderThreadInfoGl::kMaxSavedHandles);
        return false;
    }
    // Only a memory stream is asked how much it still holds; with others, a count that is too
    // large shows up as a short read in the loop below. Five handles need 20 bytes, so a count of
    // 5 with 16 bytes left is refused here.
    if (auto* memory = dynamic_cast<tavoro::base::MemStream*>(stream)) {
        if (uint64_t{count} * 4 > static_cast<uint64_t>(memory->unreadBytes())) {
            ERR("Render thread GL record: %u %s handles, but %d bytes left", count, what,
                memory->unreadBytes());
            return false;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t handle = 0;
        if (!readWord(stream, &handle)) {
            ERR("Render thread GL record: %s handle %u of %u is cut short", what, i, count);
            return false;
        }
        out->push_back(handle);
    }
    return true;
}

// Holds the frame buffer's main lock for a scope. It must not be alive around bindContext, which
// takes that lock itself.
class FrameBufferLock {
public:
    explicit FrameBufferLock(RenderThreadGlFrameBuffer* frameBuffer) : mFrameBuffer(frameBuffer) {
        mFrameBuffer->lock();
    }
    ~FrameBufferLock() { mFrameBuffer->unlock(); }
    FrameBufferLock(const FrameBufferLock&) = delete;
    FrameBufferLock& operator=(const FrameBufferLock&) = delete;

private:
    RenderThreadGlFrameBuffer* mFrameBuffer;
};

}  // namespace

void setRenderThreadGlFrameBuffer(RenderThreadGlFrameBuffer* frameBuffer) {
    s_frameBuffer.store(frameBuffer);
}

RenderThreadGlFrameBuffer* renderThreadGlFrameBuffer() { return s_frameBuffer.load(); }

RenderThreadInfoGl::RenderThreadInfoGl() {
    m_glDec.setDecoder(nimbrel::createRenderThreadGles1Decoder());
    m_gl2Dec.setDecoder(nimbrel::createRenderThreadGles2Decoder());
    // Tested before the pointer is overwritten. Records on different threads don't collide, as the
    // pointer is thread-local.
    if (s_threadInfo) {
        NIMBREL_FATAL_GENERIC() << "Attempted to set thread local GL render thread info twice.";
    }
    s_threadInfo = this;
}

RenderThreadInfoGl::~RenderThreadInfoGl() {
    s_threadInfo = nullptr;
    // The decoders go before the context reference is dropped, since they may still have a client
    // array store, which must not outlive its context.
    m_gl2Dec.setDecoder(nullptr);
    m_glDec.setDecoder(nullptr);
    currentReadSurface.reset();
    currentDrawSurface.reset();
    currentContext.reset();
}

RenderThreadInfoGl* RenderThreadInfoGl::get() { return s_threadInfo; }

void RenderThreadInfoGl::bindClientArrayStore(nimbrel::ClientArrayStore* store, int glesLevel) {
    PacketDecoder* gles1 = m_glDec.decoder();
    PacketDecoder* gles2 = m_gl2Dec.decoder();
    // Both decoders are updated on each call. Level 3 gives the store to the GLES 2/3 decoder and
    // null to the other; level 0 gives null to both.
    if (gles1) gles1->setClientArrayStore(glesLevel == 1 ? store : nullptr);
    if (gles2) gles2->setClientArrayStore(glesLevel >= 2 ? store : nullptr);
}

// The layout is three words, then a count and handles for each set, then two 64-bit values. With
// nothing current and empty sets that is 12 + 4 + 4 + 16 = 36 bytes. onLoad reads the same order,
// so the two must change together.
void RenderThreadInfoGl::onSave(tavoro::base::Stream* stream) const {
    stream->writeBe32(handleOf(currentContext));
    stream->writeBe32(handleOf(currentDrawSurface));
    stream->writeBe32(handleOf(currentReadSurface));
    for (const auto* handles : {&contextHandles, &windowSurfaceHandles}) {
        stream->writeBe32(static_cast<uint32_t>(handles->size()));
        // The handles come in the set's own unspecified order, so equal states can give different
        // bytes.
        for (uint32_t handle : *handles) {
            stream->writeBe32(handle);
        }
    }
    stream->writeBe64(reserved);
    stream->writeBe64(processId);
}

bool RenderThreadInfoGl::onLoad(tavoro::base::Stream* stream) {
    // Everything is read before anything changes, so a bad record leaves the state as it was.
    uint32_t current[3] = {};
    for (uint32_t& handle : current) {
        if (!readWord(stream, &handle)) {
            ERR("Render thread GL record: the current handles are cut short");
            return false;
        }
    }
    std::vector<uint32_t> contexts, surfaces;
    if (!readHandleSet(stream, "context", &contexts) ||
        !readHandleSet(stream, "window surface", &surfaces)) {
        return false;
    }
    uint64_t savedReserved = 0, last = 0;
    if (!readWord64(stream, &savedReserved) || !readWord64(stream, &last)) {
        ERR("Render thread GL record: the closing values are cut short");
        return false;
    }

    loadedContextHandle = current[0];
    loadedDrawSurfaceHandle = current[1];
    loadedReadSurfaceHandle = current[2];
    // This lookup uses the frame buffer's tables as they are now; rebindAfterLoad repeats it once
    // the whole snapshot is loaded.
    resolveLoadedHandles();
    // Handles already in the set stay, and duplicates in the record collapse into one.
    contextHandles.insert(contexts.begin(), contexts.end());
    windowSurfaceHandles.insert(surfaces.begin(), surfaces.end());
    reserved = savedReserved;
    processId = last;
    return true;
}

void RenderThreadInfoGl::resolveLoadedHandles() {
    RenderThreadGlFrameBuffer* frameBuffer = renderThreadGlFrameBuffer();
    if (!frameBuffer) {
        // Cleared so that no object from before the load stays current in the record.
        currentContext.reset();
        currentDrawSurface.reset();
        currentReadSurface.reset();
        return;
    }
    // One hold of the lock covers all three lookups, so they see the tables in the same state.
    FrameBufferLock lock(frameBuffer);
    currentContext = frameBuffer->findEmulatedEglContext(loadedContextHandle);
    currentDrawSurface = frameBuffer->findEmulatedEglWindowSurface(loadedDrawSurfaceHandle);
    currentReadSurface = frameBuffer->findEmulatedEglWindowSurface(loadedReadSurfaceHandle);
}

void RenderThreadInfoGl::rebindAfterLoad() {
    resolveLoadedHandles();
    RenderThreadGlFrameBuffer* frameBuffer = renderThreadGlFrameBuffer();
    if (!frameBuffer) {
        static std::atomic<bool> logged{false};
        // exchange returns the earlier value, so one thread in the whole process logs this, once,
        // however many rebind.
        if (!logged.exchange(true)) {
            ERR("No frame buffer to rebind the render threads' GL state after a snapshot load: "
                "nothing is made current");
        }
        return;
    }
    // Taken from the objects found, not from the loaded handles: if 3, 9 and 9 were loaded but no
    // surface 9 exists, the bind gets 3, 0 and 0.
    const uint32_t context = handleOf(currentContext);
    const uint32_t draw = handleOf(currentDrawSurface);
    const uint32_t read = handleOf(currentReadSurface);
    // The lookup's lock was released when resolveLoadedHandles returned, so bindContext can take
    // it. A failure is logged and goes no further.
    if (!frameBuffer->bindContext(context, draw, read)) {
        ERR("Render thread GL state: context %u with surfaces %u and %u could not be made current "
            "again after a snapshot load",
            context, draw, read);
    }
}
