// The frame buffer's guest EGL objects: emulated contexts and window surfaces with their owners,
// making them current on render threads, attaching and flushing color buffers, a render
// thread's leftovers at its exit, guest EGL images, fence syncs and the waits on them, and the
// accessors of the GL emulation.

#include <future>
#include <utility>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

using nimbrel::EmulatedEglContext;
using nimbrel::EmulatedEglWindowSurface;
using tavoro::base::AutoLock;
using tavoro::base::AutoWriteLock;

namespace {

// What a fence creation hands the guest for the sync thread: an opaque value that names no host
// object and is not the Vulkan thread type (1) of a trigger wait.
constexpr uint64_t kGuestSyncThreadValue = 0x53594e43;

using HandleSets = std::unordered_map<uint64_t, std::unordered_set<uint32_t>>;

// Records a new object against its owner: the calling process when it has an id, else the
// calling render thread's own set (which the caller has checked exists).
void recordOwner(HandleSets& processSets, std::unordered_set<uint32_t>* threadSet,
                 uint32_t handle) {
    const uint64_t puid = RenderThreadInfo::currentPuid();
    if (puid) {
        processSets[puid].insert(handle);
    } else {
        threadSet->insert(handle);
    }
}

// Removes an object from the sets of its owner, judged by the destroying thread: its process's
// set and its own (which holds what the thread made before it had a process id).
void forgetOwner(HandleSets& processSets, std::unordered_set<uint32_t>* threadSet,
                 uint32_t handle) {
    const uint64_t puid = RenderThreadInfo::currentPuid();
    if (puid) {
        auto it = processSets.find(puid);
        if (it != processSets.end()) it->second.erase(handle);
    }
    if (threadSet) {
        threadSet->erase(handle);
    } else if (!puid) {
        ERR("Render thread GL not available.");
    }
}

// Whether the calling thread may use or destroy the context or window surface `handle`: a
// caller that is no render thread (the host) may; a render thread may when its guest process
// made the object, or when the thread made it itself. One guest process never reaches
// another's contexts and surfaces, whatever handles it names.
bool callerOwns(const HandleSets& processSets, const std::unordered_set<uint32_t>* threadSet,
                uint32_t handle) {
    if (!RenderThreadInfo::onGuestConnection()) return true;
    if (threadSet && threadSet->count(handle)) return true;
    const uint64_t puid = RenderThreadInfo::currentPuid();
    if (!puid) return false;
    auto it = processSets.find(puid);
    return it != processSets.end() && it->second.count(handle) != 0;
}

// The refusal's line for an object the caller does not own.
void logForeign(const char* operation, const char* kind, uint32_t handle) {
    ERR("%s: %s %#x belongs to another guest connection; refused (process %llu)", operation, kind,
        handle, static_cast<unsigned long long>(RenderThreadInfo::currentPuid()));
}

// Whether an object made now has an owner: the calling thread has a process id or a GL part.
bool hasOwner(RenderThreadInfoGl* threadGl) {
    return threadGl || RenderThreadInfo::currentPuid();
}

}  // namespace

bool FrameBuffer::callerOwnsContextLocked(RenderThreadInfoGl* threadGl, uint32_t handle) const {
    return callerOwns(m_procOwnedEmulatedEglContexts, threadGl ? &threadGl->contextHandles : nullptr,
                      handle);
}

bool FrameBuffer::callerOwnsWindowSurfaceLocked(RenderThreadInfoGl* threadGl,
                                                uint32_t handle) const {
    return callerOwns(m_procOwnedEmulatedEglWindowSurfaces,
                      threadGl ? &threadGl->windowSurfaceHandles : nullptr, handle);
}

bool FrameBuffer::imageOfAnotherProcessLocked(uint32_t handle) const {
    // Images are recorded by process only: one a connection without a process id made stays
    // reachable by every such connection, as before, but never by another process's.
    if (!RenderThreadInfo::onGuestConnection()) return false;
    const uint64_t puid = RenderThreadInfo::currentPuid();
    for (const auto& [owner, images] : m_procOwnedEmulatedEglImages) {
        if (owner != puid && images.count(handle)) return true;
    }
    return false;
}

bool FrameBuffer::guestMayNameEmulatedEglImage(const char* operation, uint32_t handle) const {
    {
        AutoLock lock(m_procOwnedImagesLock);
        if (!imageOfAnotherProcessLocked(handle)) return true;
    }
    logForeign(operation, "image", handle);
    return false;
}

bool FrameBuffer::hasEmulationGlOrLog(const char* refusal) const {
    if (m_emulationGl) return true;
    ERR("%s", refusal);
    return false;
}

// ---- Contexts.

uint32_t FrameBuffer::createEmulatedEglContext(uint32_t config, uint32_t shareContext,
                                               nimbrel::GlesApiLevel version) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return 0;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!hasOwner(threadGl)) {
        ERR("Render thread GL not available.");
        return 0;
    }
    AutoLock lock(m_lock);
    AutoWriteLock structureLock(m_contextStructureLock);
    AutoLock mapLock(m_colorBufferMapLock);
    std::shared_ptr<EmulatedEglContext> share;
    if (shareContext) {
        auto it = m_contexts.find(shareContext);
        if (it == m_contexts.end() || !it->second ||
            !callerOwnsContextLocked(threadGl, shareContext)) {
            ERR("Failed to find share EmulatedEglContext:%d", static_cast<int>(shareContext));
            return 0;
        }
        share = it->second;
    }
    const uint32_t handle = nextFreeHandleLocked();
    std::shared_ptr<EmulatedEglContext> context = m_emulationGl->createEmulatedEglContext(
        static_cast<int32_t>(config), share.get(), version, handle);
    if (!context) {
        ERR("Failed to create EmulatedEglContext.");
        return 0;
    }
    m_contexts[handle] = std::move(context);
    recordOwner(m_procOwnedEmulatedEglContexts, threadGl ? &threadGl->contextHandles : nullptr,
                handle);
    return handle;
}

void FrameBuffer::destroyEmulatedEglContext(uint32_t handle) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    AutoLock lock(m_lock);
    processPendingColorBufferDestroys();
    if (m_contexts.count(handle) && !callerOwnsContextLocked(threadGl, handle)) {
        logForeign("destroyEmulatedEglContext", "context", handle);
        return;
    }
    AutoWriteLock structureLock(m_contextStructureLock);
    // A render thread that has the context current keeps it alive until it binds another.
    m_contexts.erase(handle);
    forgetOwner(m_procOwnedEmulatedEglContexts, threadGl ? &threadGl->contextHandles : nullptr,
                handle);
}

// ---- Window surfaces.

uint32_t FrameBuffer::createEmulatedEglWindowSurface(uint32_t config, uint32_t width,
                                                     uint32_t height) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return 0;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!threadGl) {
        ERR("RRenderThreadInfoGl not available.");
        return 0;
    }
    AutoLock lock(m_lock);
    AutoLock mapLock(m_colorBufferMapLock);
    const uint32_t handle = nextFreeHandleLocked();
    std::shared_ptr<EmulatedEglWindowSurface> surface =
        m_emulationGl->createEmulatedEglWindowSurface(static_cast<int32_t>(config), width,
                                                      height, handle);
    if (!surface) {
        ERR("Failed to create EmulatedEglWindowSurface.");
        return 0;
    }
    m_windowSurfaces[handle] = {std::move(surface), 0};
    recordOwner(m_procOwnedEmulatedEglWindowSurfaces, &threadGl->windowSurfaceHandles, handle);
    return handle;
}

void FrameBuffer::dropWindowSurfaceColorBufferLocked(uint32_t colorBufferHandle,
                                                     std::vector<uint32_t>* tearDowns) {
    if (colorBufferHandle == 0 || m_guestManagedColorBufferLifetime) return;
    const bool erased = m_refCountPipeEnabled ? dropColorBufferReferenceLocked(colorBufferHandle)
                                              : closeColorBufferLocked(colorBufferHandle, false);
    if (erased) tearDowns->push_back(colorBufferHandle);
    for (uint32_t swept : takeColorBuffersToTearDownLocked()) tearDowns->push_back(swept);
}

std::vector<uint32_t> FrameBuffer::destroyEmulatedEglWindowSurfaceLocked(uint32_t handle) {
    std::vector<uint32_t> tearDowns;
    auto it = m_windowSurfaces.find(handle);
    if (it == m_windowSurfaces.end()) return tearDowns;
    // The surface's pbuffer and perhaps its color buffer go now: they need a context.
    nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
    const uint32_t attached = it->second.second;
    m_windowSurfaces.erase(it);
    m_windowSurfaceToColorBuffer.erase(handle);
    dropWindowSurfaceColorBufferLocked(attached, &tearDowns);
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    forgetOwner(m_procOwnedEmulatedEglWindowSurfaces,
                threadGl ? &threadGl->windowSurfaceHandles : nullptr, handle);
    return tearDowns;
}

void FrameBuffer::destroyEmulatedEglWindowSurface(uint32_t handle) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return;
    std::vector<uint32_t> tearDowns;
    {
        AutoLock lock(m_lock);
        if (m_shuttingDown) return;
        if (m_windowSurfaces.count(handle) &&
            !callerOwnsWindowSurfaceLocked(RenderThreadInfoGl::get(), handle)) {
            logForeign("destroyEmulatedEglWindowSurface", "window surface", handle);
            return;
        }
        tearDowns = destroyEmulatedEglWindowSurfaceLocked(handle);
    }
    teardownVkColorBuffers(tearDowns);
}

void FrameBuffer::createSharedContextAndSurface(uint32_t shareContext, uint32_t* contextHandle,
                                                uint32_t* surfaceHandle) {
    *contextHandle = createEmulatedEglContext(0, shareContext, nimbrel::GLES_API_LEVEL_2);
    *surfaceHandle = createEmulatedEglWindowSurface(0, 1, 1);
}

bool FrameBuffer::setEmulatedEglWindowSurfaceColorBuffer(uint32_t surfaceHandle,
                                                         uint32_t colorBufferHandle) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return false;
    std::vector<uint32_t> tearDowns;
    {
        AutoLock lock(m_lock);
        auto surface = m_windowSurfaces.find(surfaceHandle);
        if (surface == m_windowSurfaces.end()) {
            ERR("bad window surface handle %#x", surfaceHandle);
            return false;
        }
        if (!callerOwnsWindowSurfaceLocked(RenderThreadInfoGl::get(), surfaceHandle)) {
            logForeign("setEmulatedEglWindowSurfaceColorBuffer", "window surface", surfaceHandle);
            return false;
        }
        {
            AutoLock mapLock(m_colorBufferMapLock);
            auto entry = m_colorBuffers.find(colorBufferHandle);
            if (entry == m_colorBuffers.end()) {
                ERR("bad color buffer handle %#x", colorBufferHandle);
                return false;
            }
            surface->second.first->setColorBuffer(entry->second.cb);
            markColorBufferOpenedLocked(colorBufferHandle, entry->second);
            if (!m_guestManagedColorBufferLifetime) ++entry->second.refcount;
        }
        const uint32_t previous = surface->second.second;
        surface->second.second = colorBufferHandle;
        m_windowSurfaceToColorBuffer[surfaceHandle] = colorBufferHandle;
        // The previous buffer's last reference may go here; its Vulkan twin goes once m_lock is
        // released.
        dropWindowSurfaceColorBufferLocked(previous, &tearDowns);
    }
    teardownVkColorBuffers(tearDowns);
    return true;
}

uint32_t FrameBuffer::getEmulatedEglWindowSurfaceColorBufferHandle(uint32_t surfaceHandle) {
    AutoLock lock(m_lock);
    auto it = m_windowSurfaceToColorBuffer.find(surfaceHandle);
    return it == m_windowSurfaceToColorBuffer.end() ? 0 : it->second;
}

bool FrameBuffer::flushEmulatedEglWindowSurfaceColorBuffer(uint32_t surfaceHandle) {
    if (!hasEmulationGlOrLog("EGL emulation unavailable.")) return false;
    AutoLock lock(m_lock);
    auto it = m_windowSurfaces.find(surfaceHandle);
    if (it == m_windowSurfaces.end()) {
        ERR("FB::flushEmulatedEglWindowSurfaceColorBuffer: window handle %#x not found",
            surfaceHandle);
        return false;
    }
    if (!callerOwnsWindowSurfaceLocked(RenderThreadInfoGl::get(), surfaceHandle)) {
        logForeign("flushEmulatedEglWindowSurfaceColorBuffer", "window surface", surfaceHandle);
        return false;
    }
    // A reset (a runaway guest shader, for one) loses this frame, not the host process.
    const GLenum resetStatus = s_gles2.glGetGraphicsResetStatusEXT();
    if (resetStatus != GL_NO_ERROR) {
        ERR("FB::flushEmulatedEglWindowSurfaceColorBuffer: graphics reset, window %#x not "
            "flushed. ResetStatus: %x",
            surfaceHandle, resetStatus);
        return false;
    }
    if (!it->second.first->flushColorBuffer()) {
        ERR("FB::flushEmulatedEglWindowSurfaceColorBuffer: window %#x could not be copied into "
            "its color buffer",
            surfaceHandle);
        return false;
    }
    return true;
}

std::shared_ptr<EmulatedEglContext> FrameBuffer::findEmulatedEglContext(uint32_t handle) {
    auto it = m_contexts.find(handle);
    return it == m_contexts.end() ? nullptr : it->second;
}

std::shared_ptr<EmulatedEglWindowSurface> FrameBuffer::findEmulatedEglWindowSurface(
    uint32_t handle) {
    auto it = m_windowSurfaces.find(handle);
    return it == m_windowSurfaces.end() ? nullptr : it->second.first;
}

// ---- Binding.

bool FrameBuffer::bindContext(uint32_t contextHandle, uint32_t drawHandle, uint32_t readHandle) {
    if (!hasEmulationGlOrLog("EGL emulation not enabled.")) return false;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!threadGl) {
        ERR("Render thread GL not available.");
        return false;
    }
    AutoLock lock(m_lock);
    if (m_shuttingDown) return false;
    std::shared_ptr<EmulatedEglContext> context;
    std::shared_ptr<EmulatedEglWindowSurface> draw;
    std::shared_ptr<EmulatedEglWindowSurface> read;
    if (contextHandle == 0 && drawHandle == 0 && readHandle == 0) {
        processPendingColorBufferDestroys();
    } else {
        // Only the all-zero triple unbinds: every handle must resolve.
        context = findEmulatedEglContext(contextHandle);
        draw = findEmulatedEglWindowSurface(drawHandle);
        read = readHandle == drawHandle ? draw : findEmulatedEglWindowSurface(readHandle);
        if (!context || !draw || !read) return false;
        if (!callerOwnsContextLocked(threadGl, contextHandle) ||
            !callerOwnsWindowSurfaceLocked(threadGl, drawHandle) ||
            !callerOwnsWindowSurfaceLocked(threadGl, readHandle)) {
            ERR("bindContext: context %#x with surfaces %#x and %#x: one of them belongs to "
                "another guest connection; refused",
                contextHandle, drawHandle, readHandle);
            return false;
        }
    }
    if (!s_egl.eglMakeCurrent(m_emulationGl->getEGLDisplay(),
                              draw ? draw->getEGLSurface() : EGL_NO_SURFACE,
                              read ? read->getEGLSurface() : EGL_NO_SURFACE,
                              context ? context->getEGLContext() : EGL_NO_CONTEXT)) {
        ERR("eglMakeCurrent failed");
        return false;
    }
    // Unbinding releases the surfaces the thread had current.
    std::shared_ptr<EmulatedEglWindowSurface> bindDraw =
        draw || read ? draw : threadGl->currentDrawSurface;
    std::shared_ptr<EmulatedEglWindowSurface> bindRead =
        draw || read ? read : threadGl->currentReadSurface;
    if (bindDraw && bindRead) {
        if (bindDraw == bindRead) {
            bindDraw->bind(context, EmulatedEglWindowSurface::BindType::ReadDraw);
        } else {
            bindDraw->bind(context, EmulatedEglWindowSurface::BindType::Draw);
            bindRead->bind(context, EmulatedEglWindowSurface::BindType::Read);
        }
    }
    threadGl->currentContext = context;
    threadGl->currentDrawSurface = std::move(draw);
    threadGl->currentReadSurface = std::move(read);
    // The decoder of the context's level serves its client arrays; the other one keeps none, so
    // that no decoder holds the arrays of a context that may go away.
    if (context) {
        threadGl->bindClientArrayStore(&context->clientArrays(), context->getGlesVersion());
    } else {
        threadGl->bindClientArrayStore(nullptr, 0);
    }
    return true;
}

// ---- Render threads' GL state.

namespace {

// What a render thread's GL state uses of the frame buffer: its main lock, its tables and its
// bindContext.
class RenderThreadGlLookup final : public RenderThreadGlFrameBuffer {
public:
    void lock() override { frameBuffer->m_lock.lock(); }
    void unlock() override { frameBuffer->m_lock.unlock(); }
    std::shared_ptr<EmulatedEglContext> findEmulatedEglContext(uint32_t handle) override {
        return frameBuffer->findEmulatedEglContext(handle);
    }
    std::shared_ptr<EmulatedEglWindowSurface> findEmulatedEglWindowSurface(
        uint32_t handle) override {
        return frameBuffer->findEmulatedEglWindowSurface(handle);
    }
    bool bindContext(uint32_t contextHandle, uint32_t drawHandle, uint32_t readHandle) override {
        return frameBuffer->bindContext(contextHandle, drawHandle, readHandle);
    }

    FrameBuffer* frameBuffer = nullptr;
};

}  // namespace

void FrameBuffer::serveRenderThreadGl() {
    static RenderThreadGlLookup* const sLookup = new RenderThreadGlLookup();
    sLookup->frameBuffer = this;
    setRenderThreadGlFrameBuffer(sLookup);
}

// ---- A render thread's exit.

void FrameBuffer::drainGlRenderThreadResources() {
    {
        AutoLock lock(m_lock);
        if (m_shuttingDown) return;
    }
    // Without a GL emulation no thread made a context or surface.
    if (!m_emulationGl) return;
    bindContext(0, 0, 0);
    drainGlRenderThreadSurfaces();
    drainGlRenderThreadContexts();
    if (!s_egl.eglReleaseThread()) {
        ERR("Error: RenderThread @%p failed to eglReleaseThread()", static_cast<void*>(this));
    }
}

void FrameBuffer::drainGlRenderThreadSurfaces() {
    if (!m_emulationGl) return;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!threadGl) {
        ERR("Render thread GL not available.");
        return;
    }
    if (threadGl->windowSurfaceHandles.empty()) return;
    std::vector<uint32_t> tearDowns;
    {
        AutoLock lock(m_lock);
        if (m_shuttingDown) return;
        nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
        // Every surface of the thread goes, with or without a color buffer attached.
        for (uint32_t handle : threadGl->windowSurfaceHandles) {
            auto it = m_windowSurfaces.find(handle);
            if (it == m_windowSurfaces.end()) continue;
            const uint32_t attached = it->second.second;
            m_windowSurfaces.erase(it);
            m_windowSurfaceToColorBuffer.erase(handle);
            dropWindowSurfaceColorBufferLocked(attached, &tearDowns);
        }
        threadGl->windowSurfaceHandles.clear();
    }
    teardownVkColorBuffers(tearDowns);
}

void FrameBuffer::drainGlRenderThreadContexts() {
    if (!m_emulationGl) return;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!threadGl) {
        ERR("Render thread GL not available.");
        return;
    }
    if (threadGl->contextHandles.empty()) return;
    AutoLock lock(m_lock);
    if (m_shuttingDown) return;
    AutoWriteLock structureLock(m_contextStructureLock);
    for (uint32_t handle : threadGl->contextHandles) m_contexts.erase(handle);
    threadGl->contextHandles.clear();
}

// ---- Images.

uint32_t FrameBuffer::createEmulatedEglImage(uint32_t contextHandle, EGLenum target,
                                             uint32_t buffer) {
    if (!hasEmulationGlOrLog("GL/EGL emulation not enabled.")) return 0;
    AutoLock lock(m_lock);
    std::shared_ptr<EmulatedEglContext> context;
    if (contextHandle) {
        // Exclusive, so that no render thread is in the middle of a GLES packet on it; m_lock
        // keeps the context in the table afterwards.
        AutoWriteLock structureLock(m_contextStructureLock);
        context = findEmulatedEglContext(contextHandle);
        if (!context) {
            ERR("Failed to find EmulatedEglContext:%d", static_cast<int>(contextHandle));
            return 0;
        }
        if (!callerOwnsContextLocked(RenderThreadInfoGl::get(), contextHandle)) {
            logForeign("createEmulatedEglImage", "context", contextHandle);
            return 0;
        }
    }
    std::shared_ptr<nimbrel::EmulatedEglImage> image = m_emulationGl->createEmulatedEglImage(
        context.get(), target,
        reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(buffer)));
    if (!image) {
        ERR("Failed to create EmulatedEglImage");
        return 0;
    }
    const uint32_t handle = image->getHandle();
    m_images[handle] = std::move(image);
    if (const uint64_t puid = RenderThreadInfo::currentPuid()) {
        AutoLock ownersLock(m_procOwnedImagesLock);
        m_procOwnedEmulatedEglImages[puid].insert(handle);
    }
    return handle;
}

bool FrameBuffer::destroyEmulatedEglImage(uint32_t imageHandle) {
    if (!hasEmulationGlOrLog("GL/EGL emulation not enabled.")) return false;
    AutoLock lock(m_lock);
    auto it = m_images.find(imageHandle);
    if (it == m_images.end()) {
        ERR("Failed to find EmulatedEglImage:%d", static_cast<int>(imageHandle));
        return false;
    }
    if (imageOfAnotherProcessLocked(imageHandle)) {
        logForeign("destroyEmulatedEglImage", "image", imageHandle);
        return false;
    }
    const bool destroyed = it->second->destroy();
    m_images.erase(it);
    if (const uint64_t puid = RenderThreadInfo::currentPuid()) {
        AutoLock ownersLock(m_procOwnedImagesLock);
        auto owned = m_procOwnedEmulatedEglImages.find(puid);
        if (owned != m_procOwnedEmulatedEglImages.end()) owned->second.erase(imageHandle);
    }
    return destroyed;
}

// ---- Fence syncs and waits.

void FrameBuffer::createEmulatedEglFenceSync(EGLenum type, int destroyWhenSignaled,
                                             uint64_t* fence, uint64_t* syncThread) {
    if (fence) *fence = 0;
    if (syncThread) *syncThread = 0;
    if (!hasEmulationGlOrLog("GL/EGL emulation not available.")) return;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    if (!threadGl) {
        ERR("RenderThreadInfoGl not available.");
        return;
    }
    if (!threadGl->currentContext) {
        // A fence needs a context: the thread gets a pair of its own, current from now on.
        uint32_t context = 0;
        uint32_t surface = 0;
        createSharedContextAndSurface(0, &context, &surface);
        if (!context || !surface || !bindContext(context, surface, surface)) {
            ERR("createEmulatedEglFenceSync: no context could be made current");
            if (surface) destroyEmulatedEglWindowSurface(surface);
            if (context) destroyEmulatedEglContext(context);
            return;
        }
    }
    nimbrel::EmulatedEglFenceSync* sync =
        m_emulationGl->createEmulatedEglFenceSync(type, destroyWhenSignaled);
    if (!sync) return;
    if (fence) {
        *fence = sync->getHandle();
    } else {
        sync->releaseGuestReference();
    }
    if (syncThread) *syncThread = kGuestSyncThreadValue;
}

void FrameBuffer::waitForGpuFence(uint64_t fenceHandle) {
    if (!nimbrel::EmulatedEglFenceSync::getFromHandle(fenceHandle)) {
        ERR("err: fence sync 0x%llx not found", static_cast<unsigned long long>(fenceHandle));
        return;
    }
    SyncThread::get()->triggerBlockedWaitNoTimeline(fenceHandle);
}

void FrameBuffer::waitForVkFence(uint64_t /*device*/, uint64_t fenceHandle) {
    // The Vulkan trigger serves the wait (bounded by the sync thread's fence timeout); its
    // completion, run once on a sync worker, releases the caller.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    SyncThread::get()->triggerWaitVkWithCompletionCallback(
        reinterpret_cast<VkFence>(static_cast<uintptr_t>(fenceHandle)),
        [done] { done->set_value(); });
    finished.wait();
}

void FrameBuffer::asyncWaitForGpuFenceWithCallback(uint64_t fenceHandle,
                                                   FenceCompletionCallback callback) {
    if (!nimbrel::EmulatedEglFenceSync::getFromHandle(fenceHandle)) {
        // The sync thread completes a wait on an unknown fence at once, so the callback still
        // runs and nothing waiting on it stalls.
        ERR("err: fence sync 0x%llx not found", static_cast<unsigned long long>(fenceHandle));
    }
    SyncThread::get()->triggerWaitWithCompletionCallback(fenceHandle, std::move(callback));
}

void FrameBuffer::asyncWaitForVkFenceWithCallback(uint64_t /*device*/, uint64_t fenceHandle,
                                                  FenceCompletionCallback callback) {
    SyncThread::get()->triggerWaitVkWithCompletionCallback(
        reinterpret_cast<VkFence>(static_cast<uintptr_t>(fenceHandle)), std::move(callback));
}

void FrameBuffer::asyncWaitForVkQsriWithCallback(uint64_t image,
                                                 FenceCompletionCallback callback) {
    SyncThread::get()->triggerWaitVkQsriWithCompletionCallback(
        reinterpret_cast<VkImage>(static_cast<uintptr_t>(image)), std::move(callback));
}

void FrameBuffer::blockOnSyncThread() { SyncThread::get()->triggerBlockedWaitNoTimeline(0); }

// ---- Accessors of the GL emulation.

#define FB_REQUIRE_EMULATION_GL()                                                  \
    if (!m_emulationGl) NIMBREL_FATAL_GENERIC() << "EGL emulation not enabled."

EGLConfig FrameBuffer::getConfig() const {
    FB_REQUIRE_EMULATION_GL();
    return m_emulationGl->getEGLConfig();
}

const nimbrel::EmulatedEglConfigList& FrameBuffer::getConfigs() const {
    FB_REQUIRE_EMULATION_GL();
    return m_emulationGl->getEmulationEglConfigs();
}

EGLContext FrameBuffer::getGlobalEGLContext() const {
    FB_REQUIRE_EMULATION_GL();
    nimbrel::DisplaySurface* surface = m_emulationGl->getPbufferSurface();
    if (!surface) NIMBREL_FATAL_GENERIC() << "FrameBuffer pbuffer surface not available.";
    return static_cast<nimbrel::DisplaySurfaceGl*>(surface->getImpl())->getContext();
}

EGLSurface FrameBuffer::getWindowSurface() const {
    FB_REQUIRE_EMULATION_GL();
    nimbrel::DisplaySurface* surface = m_emulationGl->getFakeWindowSurface();
    if (!surface) return EGL_NO_SURFACE;
    return static_cast<nimbrel::DisplaySurfaceGl*>(surface->getImpl())->getSurface();
}

nimbrel::TextureDraw* FrameBuffer::getTextureDraw() const {
    FB_REQUIRE_EMULATION_GL();
    return m_emulationGl->getTextureDraw();
}

bool FrameBuffer::isFastBlitSupported() const {
    FB_REQUIRE_EMULATION_GL();
    return m_emulationGl->isFastBlitSupported();
}

void FrameBuffer::disableFastBlitForTesting() {
    FB_REQUIRE_EMULATION_GL();
    m_emulationGl->disableFastBlitForTesting();
}

#undef FB_REQUIRE_EMULATION_GL

GLESDispatchMaxVersion FrameBuffer::getGlesVersionLimit() const {
    return m_emulationGl ? m_emulationGl->getGlesMaxVersion() : GLES_DISPATCH_MAX_VERSION_2;
}

bool FrameBuffer::isAsyncReadbackAvailable() const {
    return m_emulationGl && m_emulationGl->isAsyncReadbackSupported();
}
