// The frame buffer's snapshot section: save and load.

#include <cinttypes>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/Log.h"
#include "base/Stream.h"
#include "base/System.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/decoders/TriggerWait.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "utils/GfxApiLogger.h"

namespace fc = tavoro::featurecontrol;
using tavoro::base::AutoLock;
using tavoro::base::Stream;

namespace {

// Reads the section's own fields, noticing a stream that ends early (the Stream readers would
// answer zeros instead). After the first short read every read fails.
class SectionReader {
public:
    explicit SectionReader(Stream* stream) : m_stream(stream) {}

    bool be32(const char* what, uint32_t* value) {
        uint8_t bytes[4];
        if (!read(what, bytes, sizeof(bytes))) return false;
        *value = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                 bytes[3];
        return true;
    }
    // High word first, so the bytes 00 00 00 01 00 00 00 07 give 2^32 + 7. The target is assigned
    // only once both halves have arrived.
    bool be64(const char* what, uint64_t* value) {
        uint32_t high = 0;
        uint32_t low = 0;
        if (!be32(what, &high) || !be32(what, &low)) return false;
        *value = uint64_t(high) << 32 | low;
        return true;
    }
    bool byte(const char* what, uint8_t* value) { return read(what, value, 1); }
    // Takes the four bytes as they lie in memory, with no byte swapping, unlike the big-endian
    // integers around it.
    bool hostFloat(const char* what, float* value) {
        return read(what, value, sizeof(*value));
    }
    // A count, read as a signed 32-bit value: 0 or less reads no entries; above `cap` the load
    // is refused.
    bool count(const char* what, int32_t cap, uint32_t* out) {
        uint32_t raw = 0;
        if (!be32(what, &raw)) return false;
        // The sign decides before the cap does: 0xffffffff becomes -1 and yields 0 entries, while
        // 0x7fffffff stays positive and is refused by a smaller cap. Without the cast, a negative
        // count would look like a huge one.
        const int32_t value = static_cast<int32_t>(raw);
        if (value > cap) {
            ERR("FrameBuffer::onLoad: %s count %" PRId32 " is above %" PRId32, what, value, cap);
            return false;
        }
        *out = value > 0 ? uint32_t(value) : 0;
        return true;
    }

private:
    bool read(const char* what, void* out, size_t size) {
        // Once a read has come up short, later calls stop here without touching the stream, so a
        // truncated section logs one line from this reader rather than one for each remaining
        // field.
        if (m_failed) return false;
        if (m_stream->read(out, size) != static_cast<ssize_t>(size)) {
            ERR("FrameBuffer::onLoad: the snapshot ends inside %s", what);
            m_failed = true;
            return false;
        }
        return true;
    }

    // Borrowed, and shared with the object loaders, which read their records from it between this
    // reader's calls. A short read inside one of those records does not set m_failed.
    Stream* m_stream;
    bool m_failed = false;
};

// One process table: K processes with a non-empty set, then each id, n and its handles.
template <class Table>
void writeProcTable(Stream* stream, const Table& table) {
    // The count comes before the entries in the stream, so it is worked out in a pass of its own
    // and must leave out the same empty sets as the loop below. For {5: {}, 7: {3, 9}} the output
    // is 1, then 7, 2, 3, 9.
    uint32_t processes = 0;
    for (const auto& entry : table) processes += entry.second.empty() ? 0 : 1;
    stream->writeBe32(processes);
    for (const auto& [puid, handles] : table) {
        if (handles.empty()) continue;
        stream->writeBe64(puid);
        // The size includes repeats where the table's sets allow them. A buffer that a process
        // opened twice is written twice, which is how its two references survive the round trip.
        stream->writeBe32(static_cast<uint32_t>(handles.size()));
        for (uint32_t handle : handles) stream->writeBe32(handle);
    }
}

// Replaces the table's contents with what the stream holds. On false the table may be partly
// filled, and the caller has to clear it. Both counts are capped before their loops, which bounds
// the work a corrupt count can cause.
template <class Table>
bool readProcTable(SectionReader& in, const char* what, Table* table) {
    table->clear();
    uint32_t processes = 0;
    if (!in.count(what, FrameBuffer::kMaxSnapshotObjects, &processes)) return false;
    for (uint32_t p = 0; p < processes; ++p) {
        uint64_t puid = 0;
        uint32_t handles = 0;
        if (!in.be64(what, &puid) ||
            !in.count(what, FrameBuffer::kMaxSnapshotHandlesPerProcess, &handles)) {
            return false;
        }
        // Creates the entry even when no handles follow, and adds to the existing one if the
        // stream names the same process twice.
        auto& set = (*table)[puid];
        for (uint32_t i = 0; i < handles; ++i) {
            uint32_t handle = 0;
            if (!in.be32(what, &handle)) return false;
            set.insert(handle);
        }
    }
    return true;
}

// The wall-clock difference of a close age: the low 32 bits.
uint32_t closeAge(uint64_t now, uint64_t closedTs) { return static_cast<uint32_t>(now - closedTs); }

}  // namespace

EGLContext FrameBuffer::getContext() const {
    if (!m_emulationGl) NIMBREL_FATAL_GENERIC() << "EGL emulation not enabled.";
    return m_emulationGl->getEGLContext();
}

void FrameBuffer::saveProcOwnedCollection(Stream* stream, const ProcHandleSets& table) {
    writeProcTable(stream, table);
}

bool FrameBuffer::loadProcOwnedCollection(Stream* stream, ProcHandleSets* table) {
    SectionReader in(stream);
    return readProcTable(in, "a process table", table);
}

// Writes the section in the order onLoad consumes it: EGL images, frame fields, contexts, color
// buffers, last posted handle, window surfaces, process tables, Vulkan state, fence syncs. There
// are no tags or lengths between the parts, so a field added, dropped or moved here needs the same
// change in the load. m_lock is held throughout, which keeps the tables consistent with each
// other.
void FrameBuffer::onSave(Stream* stream,
                         const std::shared_ptr<tavoro::snapshot::ITextureSaver>& textureSaver) {
    AutoLock lock(m_lock);
    // The translator saves its images with a context current, and this binding lasts until the
    // function returns, so it covers the object records too.
    nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
    const EGLDisplay display = getDisplay();

    // The pre-save call goes to each context before the images are written. Without both entry
    // points this part is left out of the stream entirely.
    if (s_egl.eglPreSaveContext && s_egl.eglSaveAllImages) {
        for (const auto& [handle, context] : m_contexts) {
            s_egl.eglPreSaveContext(display, context->getEGLContext(), stream);
        }
        s_egl.eglSaveAllImages(display, stream, textureSaver);
    }

    stream->writeBe32(static_cast<uint32_t>(m_framebufferWidth));
    stream->writeBe32(static_cast<uint32_t>(m_framebufferHeight));
    stream->writeFloat(m_dpr);
    stream->writeBe32(m_useSubWindow ? 1 : 0);
    // The load reads this word to keep its place in the stream and ignores the value.
    stream->writeBe32(1);  // reserved
    stream->writeBe32(m_showFpsStats ? 1 : 0);
    stream->writeBe32(static_cast<uint32_t>(m_fpsFrameCount));
    stream->writeBe64(static_cast<uint64_t>(m_fpsStartTimeMs));

    stream->writeBe32(static_cast<uint32_t>(m_contexts.size()));
    for (const auto& [handle, context] : m_contexts) context->onSave(stream);

    const uint64_t now = tavoro::base::wallClockUs();
    {
        // Nested inside m_lock, and held from the count to the last entry so that the number
        // written matches the records that follow.
        AutoLock mapLock(m_colorBufferMapLock);
        stream->writeByte(m_guestManagedColorBufferLifetime ? 1 : 0);
        stream->writeBe32(static_cast<uint32_t>(m_colorBuffers.size()));
        for (const auto& [handle, ref] : m_colorBuffers) {
            ref.cb->onSave(stream);
            stream->writeBe32(ref.refcount);
            stream->writeByte(ref.opened ? 1 : 0);
            // An age is stored instead of a time so that the load can set the closing back from
            // its own clock: a buffer closed 1500 us before the save is again 1500 us old after
            // the load, however long the snapshot lay unused.
            stream->writeBe32(closeAge(now, ref.closedTs));
        }
    }

    stream->writeBe32(m_lastPostedColorBuffer);
    stream->writeBe32(static_cast<uint32_t>(m_windowSurfaces.size()));
    for (const auto& [handle, entry] : m_windowSurfaces) {
        entry.first->onSave(stream);
        // The attached buffer's handle follows the surface's own record, and the load compares the
        // two before it accepts the surface.
        stream->writeBe32(entry.second);
    }

    saveProcOwnedCollection(stream, m_procOwnedEmulatedEglWindowSurfaces);
    writeProcTable(stream, m_procOwnedColorBuffers);
    saveProcOwnedCollection(stream, m_procOwnedEmulatedEglImages);
    saveProcOwnedCollection(stream, m_procOwnedEmulatedEglContexts);

    // Nothing in the stream says whether the Vulkan part is present. The load decides by the same
    // feature bit and the same decoder state, so both must be as they were at the save, or the
    // fence syncs would be read from the wrong place.
    if (fc::isEnabled(fc::VulkanSnapshots)) {
        if (VkDecoderGlobalState* vk = VkDecoderGlobalState::get()) vk->save(stream);
    }

    if (s_egl.eglPostSaveContext) {
        for (const auto& [handle, context] : m_contexts) {
            s_egl.eglPostSaveContext(display, context->getEGLContext(), stream);
        }
        // The frame buffer's own context is not in m_contexts, so the loop above does not reach
        // it.
        if (EGLContext own = getContext(); own != EGL_NO_CONTEXT) {
            s_egl.eglPostSaveContext(display, own, stream);
        }
    }

    nimbrel::EmulatedEglFenceSync::onSave(stream);
}

// Empties the frame buffer ahead of a load. The caller holds m_lock and has a context bound. The
// lock is given up around the Vulkan tear-down and the callbacks and is held again on return, so
// nothing read from the tables before the call can be relied on afterwards.
void FrameBuffer::disposeObjectsForLoadLocked() {
    {
        AutoLock mapLock(m_colorBufferMapLock);
        const bool noProcessTables =
            m_procOwnedCleanupCallbacks.empty() && m_procOwnedColorBuffers.empty() &&
            m_procOwnedEmulatedEglContexts.empty() && m_procOwnedEmulatedEglImages.empty() &&
            m_procOwnedEmulatedEglWindowSurfaces.empty();
        // With no process owning anything, the objects can be dropped wholesale. The size
        // comparison asks whether some buffer is more than a pending close: 4 buffers with 3
        // pending closes take this path, while 3 with 3, and no contexts or surfaces, are left to
        // the delayed close further down.
        if (noProcessTables &&
            (!m_contexts.empty() || !m_windowSurfaces.empty() ||
             m_colorBuffers.size() > m_colorBufferDelayedCloseList.size())) {
            m_contexts.clear();
            m_windowSurfaces.clear();
            m_windowSurfaceToColorBuffer.clear();
            std::vector<uint32_t> tearDowns = takeAllColorBuffersLocked();
            std::vector<uint32_t> swept = takeColorBuffersToTearDownLocked();
            tearDowns.insert(tearDowns.end(), swept.begin(), swept.end());
            // The map lock has to go before the tear-down, which runs outside the frame buffer's
            // locks.
            mapLock.unlock();
            teardownVkColorBuffersOutsideLock(tearDowns);
            return;
        }
    }

    std::vector<uint32_t> tearDowns;
    auto cleanUpTable = [&](auto& table) {
        // Starts again from begin() each time because the clean-up may change the table it is
        // called for, which would invalidate an iterator. The erase at the end guarantees that
        // every pass removes a process, so the loop ends.
        while (!table.empty()) {
            const uint64_t puid = table.begin()->first;
            std::vector<uint32_t> handles = cleanupProcGLObjectsLocked(puid, true);
            tearDowns.insert(tearDowns.end(), handles.begin(), handles.end());
            // Whatever the clean-up left of the process goes as well (under the images' own
            // lock too, harmless for the other tables).
            AutoLock ownersLock(m_procOwnedImagesLock);
            table.erase(puid);
        }
    };
    cleanUpTable(m_procOwnedEmulatedEglWindowSurfaces);
    cleanUpTable(m_procOwnedColorBuffers);
    cleanUpTable(m_procOwnedEmulatedEglImages);
    cleanUpTable(m_procOwnedEmulatedEglContexts);

    std::vector<std::function<void()>> callbacks;
    for (auto& [puid, perProcess] : m_procOwnedCleanupCallbacks) {
        // Moved out so that they can run after m_lock is released; the map they came from is
        // cleared right after.
        for (auto& [key, callback] : perProcess) callbacks.push_back(std::move(callback));
    }
    m_procOwnedCleanupCallbacks.clear();
    m_procOwnedResources.clear();
    // Contexts and surfaces of render threads without a process id are in no process table;
    // they go as well, so that the load meets empty tables. Buffers only they held are left to
    // the stale check that follows.
    m_windowSurfaces.clear();
    m_windowSurfaceToColorBuffer.clear();
    m_contexts.clear();
    performDelayedColorBufferCloseLocked(true);
    std::vector<uint32_t> swept = takeColorBuffersToTearDownLocked();
    tearDowns.insert(tearDowns.end(), swept.begin(), swept.end());

    // Callbacks may call back into the frame buffer, and the tear-down must not hold its lock. By
    // now the handles and callbacks are in locals, so other threads that get in meanwhile cannot
    // disturb them.
    m_lock.unlock();
    teardownVkColorBuffers(tearDowns);
    for (auto& callback : callbacks) {
        // Calling an empty std::function would throw, so those are skipped.
        if (callback) callback();
    }
    m_lock.lock();
}

// Removes whatever a refused load had entered, with a context bound for the GL objects that go
// with it. The Vulkan sides are not touched here: their handles are returned, and the caller tears
// them down once the lock can be released.
std::vector<uint32_t> FrameBuffer::clearTablesAfterFailedLoadLocked() {
    nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
    m_windowSurfaces.clear();
    m_windowSurfaceToColorBuffer.clear();
    m_contexts.clear();
    std::vector<uint32_t> dropped;
    {
        AutoLock mapLock(m_colorBufferMapLock);
        dropped = takeAllColorBuffersLocked();
        m_colorBufferDelayedCloseList.clear();
    }
    m_procOwnedEmulatedEglWindowSurfaces.clear();
    m_procOwnedColorBuffers.clear();
    {
        AutoLock ownersLock(m_procOwnedImagesLock);
        m_procOwnedEmulatedEglImages.clear();
    }
    m_procOwnedEmulatedEglContexts.clear();
    m_lastPostedColorBuffer = 0;
    return dropped;
}

// Reads from the frame size through the four process tables, with m_lock held. It stops at the
// first refusal and leaves behind what it had entered so far; onLoad clears that. Contexts and
// color buffers come before window surfaces because a surface record refers to both by handle.
bool FrameBuffer::loadTablesLocked(Stream* stream) {
    SectionReader in(stream);
    uint32_t width = 0, height = 0, subWindow = 0, reserved = 0, showFps = 0, fpsCount = 0;
    float dpr = 0;
    uint64_t fpsStart = 0;
    // The chain evaluates left to right, which is the stream order. Members are assigned only
    // after all eight fields are in.
    if (!in.be32("the frame size", &width) || !in.be32("the frame size", &height) ||
        !in.hostFloat("the frame fields", &dpr) || !in.be32("the frame fields", &subWindow) ||
        !in.be32("the frame fields", &reserved) || !in.be32("the frame fields", &showFps) ||
        !in.be32("the frame fields", &fpsCount) || !in.be64("the frame fields", &fpsStart)) {
        return false;
    }
    m_framebufferWidth = static_cast<int32_t>(width);
    m_framebufferHeight = static_cast<int32_t>(height);
    m_dpr = dpr;
    m_useSubWindow = subWindow != 0;
    m_showFpsStats = showFps != 0;
    m_fpsFrameCount = static_cast<int32_t>(fpsCount);
    m_fpsStartTimeMs = static_cast<int64_t>(fpsStart);

    // A handle of 0 or one already in its table would leave the tables inconsistent.
    auto refuseHandle = [](const char* what, uint32_t handle, bool taken) {
        if (handle != 0 && !taken) return false;
        ERR("FrameBuffer::onLoad: refused %s handle %u (%s)", what, handle,
            handle == 0 ? "zero" : "already loaded");
        return true;
    };

    uint32_t contexts = 0;
    if (!in.count("context", kMaxSnapshotObjects, &contexts)) return false;
    for (uint32_t i = 0; i < contexts; ++i) {
        std::shared_ptr<nimbrel::EmulatedEglContext> context =
            m_emulationGl->loadEmulatedEglContext(stream);
        if (!context) {
            ERR("FrameBuffer::onLoad: context record %u of %u refused", i, contexts);
            return false;
        }
        const uint32_t handle = context->getHandle();
        // Checked ahead of the emplace, which would keep the earlier entry for a repeated handle
        // and silently discard the new context.
        if (refuseHandle("context", handle, m_contexts.count(handle) != 0)) return false;
        m_contexts.emplace(handle, std::move(context));
    }

    // Taken once, so all the restored close times share one base and keep their distances from
    // each other.
    const uint64_t loadTime = tavoro::base::wallClockUs();
    nimbrel::ColorBufferGlTable colorBuffersByHandle;
    {
        AutoLock mapLock(m_colorBufferMapLock);
        uint8_t guestManaged = 0;
        uint32_t colorBuffers = 0;
        if (!in.byte("the color buffer lifetime", &guestManaged) ||
            !in.count("color buffer", kMaxSnapshotObjects, &colorBuffers)) {
            return false;
        }
        m_guestManagedColorBufferLifetime = guestManaged != 0;
        for (uint32_t i = 0; i < colorBuffers; ++i) {
            std::shared_ptr<ColorBuffer> cb = ColorBuffer::onLoad(
                stream, m_emulationGl->getEGLDisplay(), getPbufferSurfaceContextHelper(),
                m_emulationGl->getTextureDraw(), m_emulationGl->isFastBlitSupported());
            if (!cb) {
                ERR("FrameBuffer::onLoad: color buffer record %u of %u refused", i,
                    colorBuffers);
                return false;
            }
            uint32_t refcount = 0;
            uint8_t opened = 0;
            uint32_t age = 0;
            if (!in.be32("a color buffer entry", &refcount) ||
                !in.byte("a color buffer entry", &opened) ||
                !in.be32("a color buffer entry", &age)) {
                return false;
            }
            const uint32_t handle = cb->getHandle();
            if (refuseHandle("color buffer", handle, m_colorBuffers.count(handle) != 0)) {
                return false;
            }
            // With a load time of 10,000,000 and an age of 1,500 the buffer counts as closed at
            // 9,998,500. The pending close and the table entry get the same value.
            const uint64_t closedTs = loadTime - age;
            // The pending-close list is not in the stream; it is rebuilt here from the buffers
            // without references.
            if (refcount == 0) m_colorBufferDelayedCloseList.push_back({closedTs, handle});
            // Copies the pointer for the surface loader, so it has to come before the move into
            // the table below.
            colorBuffersByHandle.emplace(handle, cb);
            m_colorBuffers.emplace(handle,
                                   ColorBufferRef{std::move(cb), refcount, opened != 0, closedTs});
        }
    }

    if (!in.be32("the last posted color buffer", &m_lastPostedColorBuffer)) return false;

    {
        AutoLock mapLock(m_colorBufferMapLock);
        uint32_t surfaces = 0;
        if (!in.count("window surface", kMaxSnapshotObjects, &surfaces)) return false;
        for (uint32_t i = 0; i < surfaces; ++i) {
            std::shared_ptr<nimbrel::EmulatedEglWindowSurface> surface =
                m_emulationGl->loadEmulatedEglWindowSurface(stream, colorBuffersByHandle,
                                                            m_contexts);
            if (!surface) {
                ERR("FrameBuffer::onLoad: window surface record %u of %u refused", i, surfaces);
                return false;
            }
            uint32_t attached = 0;
            if (!in.be32("a window surface entry", &attached)) return false;
            const uint32_t handle = surface->getHandle();
            if (refuseHandle("window surface", handle, m_windowSurfaces.count(handle) != 0)) {
                return false;
            }
            // The entry names the buffer whose reference the surface holds: the one its record
            // attached, or, when the record's buffer was not loaded, none of the loaded ones.
            const std::shared_ptr<ColorBuffer>& held = surface->getAttachedColorBuffer();
            // With buffer 12 loaded: holding 12 and naming 12 passes, as does holding none and
            // naming 0. Holding 12 and naming 0 is refused, and so is holding none and naming 12.
            // If 12 was not loaded, holding none and naming 12 passes.
            if (held ? held->getHandle() != attached
                     : attached != 0 && colorBuffersByHandle.count(attached) != 0) {
                ERR("FrameBuffer::onLoad: window surface %u holds color buffer %u but its entry "
                    "names %u",
                    handle, held ? held->getHandle() : 0, attached);
                return false;
            }
            // This map has no part of its own in the stream and is derived from the entries; a
            // surface without a buffer gets no key.
            if (attached != 0) m_windowSurfaceToColorBuffer[handle] = attached;
            m_windowSurfaces.emplace(handle, std::make_pair(std::move(surface), attached));
        }
    }

    // Guards the images table, and is simply kept for all four reads. They follow the order in
    // which onSave wrote the tables.
    AutoLock ownersLock(m_procOwnedImagesLock);
    return readProcTable(in, "the window surfaces by process",
                         &m_procOwnedEmulatedEglWindowSurfaces) &&
           readProcTable(in, "the color buffers by process", &m_procOwnedColorBuffers) &&
           readProcTable(in, "the images by process", &m_procOwnedEmulatedEglImages) &&
           readProcTable(in, "the contexts by process", &m_procOwnedEmulatedEglContexts);
}

// Replaces the frame buffer's contents with the section's. On success the stream has been read
// through the fence syncs; on any refusal the result is false, with empty tables and the earlier
// frame fields.
bool FrameBuffer::onLoad(Stream* stream,
                         const std::shared_ptr<tavoro::snapshot::ITextureLoader>& textureLoader) {
    AutoLock lock(m_lock);
    // Done while the old buffers are still in the table, since the load can bring in buffers under
    // the same handles.
    processPendingColorBufferDestroys();
    nimbrel::ContextHelper* helper = getPbufferSurfaceContextHelper();
    const EGLDisplay display = getDisplay();

    // A refused load leaves the frame as it was before it, and no object.
    const auto frameFields = std::make_tuple(
        m_framebufferWidth, m_framebufferHeight, m_dpr, m_useSubWindow, m_showFpsStats,
        m_fpsFrameCount, m_fpsStartTimeMs, m_guestManagedColorBufferLifetime);
    auto refuse = [&](const char* what) {
        ERR("FrameBuffer::onLoad: %s; the frame buffer is left empty", what);
        // Tables and frame fields are put in order first and the tear-down comes last, because it
        // lets go of m_lock: a thread that gets in then finds an empty frame buffer, not a
        // half-loaded one. The last posted handle is zeroed by the clearing, so it is not among
        // the saved fields.
        const std::vector<uint32_t> dropped = clearTablesAfterFailedLoadLocked();
        std::tie(m_framebufferWidth, m_framebufferHeight, m_dpr, m_useSubWindow, m_showFpsStats,
                 m_fpsFrameCount, m_fpsStartTimeMs, m_guestManagedColorBufferLifetime) =
            frameFields;
        teardownVkColorBuffersOutsideLock(dropped);
        return false;
    };

    {
        nimbrel::ScopedContextBind bind(helper);
        disposeObjectsForLoadLocked();
        // A leftover entry could otherwise close a loaded buffer that has the same handle.
        m_colorBufferDelayedCloseList.clear();
        std::vector<uint32_t> stale;
        {
            AutoLock mapLock(m_colorBufferMapLock);
            if (!m_colorBuffers.empty()) {
                ERR("warning: on load, stale colorbuffers: %zu", m_colorBuffers.size());
                // Buffers that disposal did not reach are taken out here, or their handles would
                // count as already loaded and refuse the records.
                stale = takeAllColorBuffersLocked();
            }
        }
        teardownVkColorBuffersOutsideLock(stale);
        if (s_egl.eglLoadAllImages && !s_egl.eglLoadAllImages(display, stream, textureLoader)) {
            return refuse("the EGL images were refused");
        }
    }

    if (!loadTablesLocked(stream)) return refuse("the object tables were refused");

    if (s_egl.eglPostLoadAllImages) s_egl.eglPostLoadAllImages(display, stream);
    cindra::registerTriggerWait();

    {
        nimbrel::ScopedContextBind bind(helper);
        AutoLock mapLock(m_colorBufferMapLock);
        // The texture look-up rebuilds a restore-pending buffer's textures under its own lock.
        for (auto& [handle, ref] : m_colorBuffers) (void)ref.cb->getTexture();
    }

    if (fc::isEnabled(fc::VulkanSnapshots)) {
        if (VkDecoderGlobalState* vk = VkDecoderGlobalState::get()) {
            // The Vulkan loader runs without m_lock so that what it calls can take it. The lock is
            // retaken before the result is looked at, because refusing requires it.
            lock.unlock();
            // Stays false when there is no logger: the Vulkan bytes would then remain unread and
            // the fence syncs after them could not be found.
            bool loaded = false;
            if (m_gfxApiLogger) {
                cindra::ApiStreamLogger logger(*m_gfxApiLogger);
                loaded = vk->load(stream, logger, m_healthMonitor.get());
            } else {
                ERR("FrameBuffer::onLoad: no API logger for the Vulkan state");
            }
            lock.lock();
            if (!loaded) return refuse("the Vulkan state was refused");
        }
    }

    // Show the frame that was on screen when the snapshot was taken. The post thread takes no
    // frame buffer lock for a post, so waiting for it under m_lock is safe.
    if (!fc::isEnabled(fc::VulkanNativeSwapchain) && m_lastPostedColorBuffer != 0 &&
        s_initialized.load()) {
        postImplSync(m_lastPostedColorBuffer, 0, false, false);
    }

    // Last in the stream and last to be read. A failure here still empties everything, even though
    // the tables, the Vulkan state and the posted frame were already in place.
    if (!nimbrel::EmulatedEglFenceSync::onLoad(stream)) {
        return refuse("the fence syncs were refused");
    }
    return true;
}
