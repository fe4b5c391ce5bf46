#pragma once

// The GL state of one render thread: its two GLES decoders, the emulated context and window
// surfaces current on it, the handles of the contexts and window surfaces it created, and the
// snapshot of all that. A thread has at most one; code on the thread finds it through get().

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "base/Stream.h"
#include "stream-servers/decoders/GuestDecoders.h"

namespace nimbrel {
class EmulatedEglContext;
class EmulatedEglWindowSurface;
}  // namespace nimbrel

// What a render thread's GL state uses of the frame buffer: its main lock, its context and
// window-surface tables (looked up under that lock) and its make-current. The frame buffer
// installs itself as the process's one; without one, handles resolve to nothing.
class RenderThreadGlFrameBuffer {
public:
    virtual ~RenderThreadGlFrameBuffer() = default;

    // Take and release the main lock (m_lock).
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // The object under a handle, or empty; the caller holds the main lock.
    virtual std::shared_ptr<nimbrel::EmulatedEglContext> findEmulatedEglContext(
        uint32_t handle) = 0;
    virtual std::shared_ptr<nimbrel::EmulatedEglWindowSurface> findEmulatedEglWindowSurface(
        uint32_t handle) = 0;
    // Makes the context and surfaces of these handles current on the calling thread (all 0:
    // none), taking the main lock itself.
    virtual bool bindContext(uint32_t contextHandle, uint32_t drawHandle, uint32_t readHandle) = 0;
};

// Installs the frame buffer the render threads' GL state works with (not owned); null removes it.
void setRenderThreadGlFrameBuffer(RenderThreadGlFrameBuffer* frameBuffer);
RenderThreadGlFrameBuffer* renderThreadGlFrameBuffer();

class RenderThreadInfoGl final {
public:
    // Most handles one record's set may hold in a snapshot.
    static constexpr uint32_t kMaxSavedHandles = 1u << 20;

    // Makes both decoders and installs this record as the calling thread's; a second one on a
    // thread is fatal.
    RenderThreadInfoGl();
    // Clears the calling thread's record; makes nothing un-current.
    ~RenderThreadInfoGl();
    RenderThreadInfoGl(const RenderThreadInfoGl&) = delete;
    RenderThreadInfoGl& operator=(const RenderThreadInfoGl&) = delete;

    // The calling thread's record, or null.
    static RenderThreadInfoGl* get();

    // Writes the handles of the current context and surfaces (0 for none), both handle sets, the
    // reserved value and the process id.
    void onSave(tavoro::base::Stream* stream) const;
    // Reads a record back: the current objects are looked up in the frame buffer, the handles
    // added to the sets. False, with an error line and nothing changed, for a short or corrupt
    // record.
    bool onLoad(tavoro::base::Stream* stream);
    // Looks the loaded handles up again and asks the frame buffer to make them current; on the
    // render thread, once the whole snapshot has been loaded.
    void rebindAfterLoad();

    // A context of the given GLES level (1 for GLES 1.x, 2 and up for GLES 2/3; 0 for none) is
    // now current on this thread with these client arrays: the decoder of its level keeps them,
    // the other decoder drops the store it had, so that none outlives its context.
    void bindClientArrayStore(nimbrel::ClientArrayStore* store, int glesLevel);

    uint64_t reserved = 0;
    // The guest process of the thread, kept in the record's last value (0: none), so that a
    // loaded thread reaches its process's objects again.
    uint64_t processId = 0;
    // Contexts and window surfaces this thread created and has not destroyed.
    std::unordered_set<uint32_t> contextHandles;
    std::unordered_set<uint32_t> windowSurfaceHandles;
    // The current handles read from a snapshot.
    uint32_t loadedContextHandle = 0;
    uint32_t loadedDrawSurfaceHandle = 0;
    uint32_t loadedReadSurfaceHandle = 0;
    // The objects current on this thread, or empty.
    std::shared_ptr<nimbrel::EmulatedEglContext> currentContext;
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> currentDrawSurface;
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> currentReadSurface;

    // Holds the thread's GLESv1Decoder (nimbrel::createRenderThreadGles1Decoder).
    PacketDecoderContext m_glDec;
    // Holds the thread's GLESv2Decoder (nimbrel::createRenderThreadGles2Decoder).
    PacketDecoderContext m_gl2Dec;

private:
    // The frame buffer's objects under the loaded handles, looked up under its lock.
    void resolveLoadedHandles();
};
