// The frame buffer's core: readiness, the handle counter, the drain of last-reference notices,
// color-buffer look-up, memory import and in-use marking, the display wrappers, platform EGL
// contexts, construction, finalisation and destruction.

#include "stream-servers/FrameBuffer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/NativeSubWindow.h"
#include "stream-servers/PostWorker.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace fc = tavoro::featurecontrol;
using tavoro::base::AutoLock;
using tavoro::base::WorkerProcessingResult;

std::atomic<FrameBuffer*> FrameBuffer::s_frameBuffer{nullptr};
uint32_t FrameBuffer::s_nextHandle = 0;
std::atomic<bool> FrameBuffer::s_initialized{false};

namespace {

const QTavoroMultiDisplayAgent& multiDisplayAgent() {
    return *tavoro::emulation::currentGraphicsAgents()->multiDisplay;
}

}  // namespace

FrameBuffer::InitRecord& FrameBuffer::initRecord() {
    static InitRecord* const sRecord = new InitRecord();
    return *sRecord;
}

// ---- Readiness.

void FrameBuffer::waitUntilInitialized() {
    if (s_initialized.load(std::memory_order_acquire)) return;
    InitRecord& record = initRecord();
    std::unique_lock<std::mutex> lock(record.s_initLock);
    // A waiter is released by the flag, and also by any setting of it that it slept through: the
    // destructor of a frame buffer that failed to initialise finalises it (setting the flag) and
    // clears the flag again at once, and the threads that were waiting must not sleep on.
    const uint64_t generation = record.releases;
    ++record.waiting;
    record.s_initCondition.wait(lock, [&] {
        return s_initialized.load(std::memory_order_acquire) || record.releases != generation;
    });
    --record.waiting;
}

void FrameBuffer::setInitialized(bool initialized) {
    InitRecord& record = initRecord();
    {
        std::lock_guard<std::mutex> lock(record.s_initLock);
        s_initialized.store(initialized, std::memory_order_release);
        if (initialized) ++record.releases;
    }
    record.s_initCondition.notify_all();
}

// ---- Handles and the last-reference notices.

uint32_t FrameBuffer::nextFreeHandleLocked() {
    uint32_t handle = s_nextHandle;
    do {
        ++handle;  // wraps past 4294967295 to 0, which is skipped
    } while (handle == 0 || m_contexts.count(handle) || m_windowSurfaces.count(handle) ||
             m_colorBuffers.count(handle) || m_buffers.count(handle));
    s_nextHandle = handle;
    return handle;
}

void FrameBuffer::onColorBufferLastReferenceDropped(uint32_t handle) {
    if (m_outstandingColorBufferDestroys.trySend(handle)) return;
    // The channel is full (or stopped): the notice waits in the overflow list instead of being
    // lost, and the next drain takes it after the channel's.
    std::lock_guard<std::mutex> lock(m_overflowDestroysLock);
    if (m_overflowColorBufferDestroys.empty()) {
        WARN("too many outstanding color buffer destroys: handle 0x%x and later ones wait in "
             "the overflow list",
             handle);
    }
    m_overflowColorBufferDestroys.push_back(handle);
}

bool FrameBuffer::nextOutstandingDestroy(uint32_t* handle) {
    if (m_outstandingColorBufferDestroys.tryReceive(handle)) return true;
    std::lock_guard<std::mutex> lock(m_overflowDestroysLock);
    if (m_overflowDestroysNext == m_overflowColorBufferDestroys.size()) {
        m_overflowColorBufferDestroys.clear();
        m_overflowDestroysNext = 0;
        return false;
    }
    *handle = m_overflowColorBufferDestroys[m_overflowDestroysNext++];
    return true;
}

void FrameBuffer::processPendingColorBufferDestroys() {
    uint32_t handle = 0;
    while (nextOutstandingDestroy(&handle)) {
        if (dropColorBufferReferenceLocked(handle)) {
            m_lock.unlock();
            teardownVkColorBuffer(handle);
            m_lock.lock();
        }
    }
}

bool FrameBuffer::dropColorBufferReferenceLocked(uint32_t handle) {
    AutoLock mapLock(m_colorBufferMapLock);
    auto it = m_colorBuffers.find(handle);
    if (it == m_colorBuffers.end()) return false;
    if (it->second.refcount == 0) {
        ERR("FB: color buffer 0x%x: reference dropped while its count is 0", handle);
        return false;
    }
    if (--it->second.refcount > 0) return false;
    m_colorBuffers.erase(it);
    return true;
}

std::shared_ptr<ColorBuffer> FrameBuffer::findColorBuffer(uint32_t handle) {
    AutoLock mapLock(m_colorBufferMapLock);
    auto it = m_colorBuffers.find(handle);
    return it == m_colorBuffers.end() ? nullptr : it->second.cb;
}

// ---- The Vulkan side's color-buffer calls.

bool FrameBuffer::importMemoryToColorBuffer(nimbrel::ManagedExternalMemory descriptor,
                                            uint64_t size, bool dedicated, bool vulkanOnly,
                                            uint32_t colorBufferHandle, VkImage /*image*/,
                                            const VkImageCreateInfo& imageCi) {
    bool imported = false;
    {
        AutoLock lock(m_lock);
        std::shared_ptr<ColorBuffer> colorBuffer = findColorBuffer(colorBufferHandle);
        if (!colorBuffer) {
            ERR("FB: importMemoryToColorBuffer cb handle %#x not found", colorBufferHandle);
        } else {
            // The color buffer takes the descriptor over: it owns the fd from here, and closes
            // it itself when the import does not take it.
            imported = colorBuffer->importMemory(std::move(descriptor), size, dedicated,
                                                 imageCi.tiling == VK_IMAGE_TILING_LINEAR,
                                                 vulkanOnly);
            descriptor.fd.reset();
        }
    }
    if (descriptor.fd && *descriptor.fd >= 0) ::close(*descriptor.fd);
    return imported;
}

void FrameBuffer::setColorBufferInUse(uint32_t colorBufferHandle, bool inUse) {
    AutoLock lock(m_lock);
    std::shared_ptr<ColorBuffer> colorBuffer = findColorBuffer(colorBufferHandle);
    if (!colorBuffer) {
        ERR("FB: setColorBufferInUse cb handle %#x not found", colorBufferHandle);
        return;
    }
    colorBuffer->setInUse(inUse);
}

// ---- Displays, usage reports, platform contexts.

int FrameBuffer::createDisplay(uint32_t* displayId) {
    return multiDisplayAgent().createDisplay(displayId);
}

int FrameBuffer::setDisplayPose(uint32_t displayId, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, uint32_t dpi) {
    return multiDisplayAgent().setDisplayPose(displayId, x, y, width, height, dpi);
}

void FrameBuffer::collectGlesUsage(void* usage) {
    if (s_egl.eglReportUsage) s_egl.eglReportUsage(usage);
}

void FrameBuffer::destroyPlatformEglContext(EGLContext context, EGLSurface surface) {
    const EGLDisplay display = getDisplay();
    if (display == EGL_NO_DISPLAY) return;
    s_egl.eglDestroyContext(display, context);
    s_egl.eglDestroySurface(display, surface);
}

nimbrel::EmulationGl& FrameBuffer::getEmulationGl() const {
    if (!m_emulationGl) NIMBREL_FATAL_GENERIC() << "EGL emulation not enabled.";
    return *m_emulationGl;
}

nimbrel::ContextHelper* FrameBuffer::getPbufferSurfaceContextHelper() const {
    nimbrel::DisplaySurface* surface = getEmulationGl().getPbufferSurface();
    if (!surface) NIMBREL_FATAL_GENERIC() << "EGL emulation pbuffer surface not available.";
    return static_cast<nimbrel::DisplaySurfaceGl*>(surface->getImpl())->getContextHelper();
}

EGLDisplay FrameBuffer::getDisplay() const { return getEmulationGl().getEGLDisplay(); }

std::vector<nimbrel::DisplaySurfaceUser*> FrameBuffer::displaySurfaceUsers(uint32_t surfaceId) {
    AutoLock lock(m_lock);
    auto it = m_displaySurfaceUsers.find(surfaceId);
    if (it == m_displaySurfaceUsers.end()) return {};
    return it->second;
}

// ---- Construction, finalisation, destruction.

FrameBuffer::FrameBuffer(int width, int height, bool useSubWindow)
    : m_framebufferWidth(width),
      m_framebufferHeight(height),
      m_windowWidth(width),
      m_windowHeight(height),
      m_useSubWindow(useSubWindow),
      m_showFpsStats(getenv("SHOW_FPS_STATS") != nullptr),
      m_readbackThread([this](Readback&& readback) {
          return readbackWorkerFunc(std::move(readback));
      }),
      m_refCountPipeEnabled(fc::isEnabled(fc::RefCountPipe)),
      m_noDelayCloseColorBufferEnabled(fc::isEnabled(fc::NoDelayCloseColorBuffer) ||
                                       fc::isEnabled(fc::Slabbuf)),
      m_postThread([this](Post&& post) { return postWorkerFunc(std::move(post)); }),
      m_logger(tavoro::base::CreateMetricsLogger()),
      m_healthMonitor(cindra::CreateHealthMonitor(*m_logger, 1000)) {
    uint32_t displayId = 0;
    if (createDisplay(&displayId) < 0) fprintf(stderr, "Failed to create default display\n");
    setDisplayPose(displayId, 0, 0, m_framebufferWidth, m_framebufferHeight, 0);
    // The GLES decoders ask the published frame buffer about each image a guest names.
    nimbrel::setGuestEglImageCheck([](const char* operation, uint32_t handle) {
        const FrameBuffer* fb = getFB();
        return !fb || fb->guestMayNameEmulatedEglImage(operation, handle);
    });
}

// The item functions of the post and readback threads and finalize's post and sub-window steps
// are with the posts (FrameBufferPost.cpp).

void FrameBuffer::finalize() {
    InitRecord& record = initRecord();
    std::unique_lock<std::mutex> initLock(record.s_initLock);
    AutoLock lock(m_lock);
    s_initialized.store(true, std::memory_order_release);
    ++record.releases;
    initLock.unlock();
    record.s_initCondition.notify_all();

    for (const auto& [nativeContext, info] : m_platformEglContexts) {
        destroyPlatformEglContext(info.context, info.surface);
    }
    // The colour buffers dropped here lose their Vulkan side (guest mappings included) once
    // m_lock is released, while the Vulkan emulation is still live.
    std::vector<uint32_t> dropped;
    if (!m_shuttingDown) {
        processPendingColorBufferDestroys();
        {
            // findBuffer looks up under the map lock alone.
            AutoLock mapLock(m_colorBufferMapLock);
            m_buffers.clear();
            dropped = takeAllColorBuffersLocked();
        }
        std::vector<uint32_t> swept = takeColorBuffersToTearDownLocked();
        dropped.insert(dropped.end(), swept.begin(), swept.end());
        m_colorBufferDelayedCloseList.clear();
        if (m_useSubWindow) finalizeSubWindowsLocked();
        m_windowSurfaces.clear();
        m_contexts.clear();
        m_displaySurfaces.clear();
        m_displaySurfaceUsers.clear();
        m_displaysVk.clear();
        // The readback thread never takes m_lock: it finishes what is queued and is joined
        // here, since the frame buffer itself is kept for the life of the process.
        m_readbackThread.post(Readback{.cmd = ReadbackCmd::Exit});
        m_readbackThread.join();
    } else if (m_useSubWindow) {
        finalizeForShutdownLocked();
    }
    lock.unlock();
    teardownVkColorBuffers(dropped);
}

FrameBuffer::~FrameBuffer() {
    // A stop skipped the table clean-up: the colour buffers, contexts, surfaces and images go
    // now, before the GL emulation they were made on.
    {
        AutoLock lock(m_lock);
        m_shuttingDown = false;
    }
    finalize();
    {
        AutoLock lock(m_lock);
        m_images.clear();
        m_windowSurfaceToColorBuffer.clear();
    }
    FrameBuffer* self = this;
    s_frameBuffer.compare_exchange_strong(self, nullptr);
    s_initialized.store(false, std::memory_order_release);
    // A repaint of a sub-window that finalize destroyed may still be running on this frame
    // buffer (it posts through the post thread): it ends before either goes.
    waitForSubWindowRepaints();
    Post exit;
    exit.cmd = PostCmd::Exit;
    m_postThread.post(std::move(exit));
    m_readbackThread.join();
    m_postThread.join();
    m_postWorker.reset();
    teardownGlobalVkEmulation();
    SyncThread::destroy();
    m_gfxApiLogger.reset();
    m_healthMonitor.reset();
    m_logger.reset();
}

void FrameBuffer::destroy() { delete s_frameBuffer.load(std::memory_order_acquire); }
