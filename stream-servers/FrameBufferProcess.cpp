// The frame buffer's per-process records and clean-up, and what it lends outside parties:
// platform imports, shared EGL contexts, borrowed images and the out-of-memory recorder.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

constexpr uint32_t kDefaultCleanupWaitReportMs = 5000;
std::atomic<uint32_t> sCleanupWaitReportMs{kDefaultCleanupWaitReportMs};
// How long a clean-up waits for the process's render threads at most: a connection that
// outlives its process (or names a process that is not its own) must not hold back the
// clean-ups of every other process.
constexpr uint32_t kDefaultCleanupWaitLimitMs = 30000;
std::atomic<uint32_t> sCleanupWaitLimitMs{kDefaultCleanupWaitLimitMs};

// Import flags: the resource type in bits 0-3, bit 4 keeps the color buffer's contents.
constexpr uint32_t kPlatformImportTypeMask = 0xf;
constexpr uint32_t kPlatformImportNativePixmap = 1;
constexpr uint32_t kPlatformImportNativeImage = 2;
constexpr uint32_t kPlatformImportPreserveContent = 1u << 4;

// Whether a live render thread carries the process id.
bool processHasRenderThread(uint64_t puid) {
    bool seen = false;
    RenderThreadInfo::visitAll([&](RenderThreadInfo* info) {
        if (info->m_puid == puid) seen = true;
    });
    return seen;
}

}  // namespace

// ---- Per-process resource records.

void FrameBuffer::addProcessResources(uint64_t puid) {
    tavoro::base::AutoLock lock(m_lock);
    m_procOwnedResources.add(puid);
}

std::shared_ptr<ProcessResources> FrameBuffer::takeProcessResources(uint64_t puid) {
    tavoro::base::AutoLock lock(m_lock);
    return m_procOwnedResources.take(puid);
}

std::shared_ptr<ProcessResources> FrameBuffer::getProcessResources(uint64_t puid) {
    tavoro::base::AutoLock lock(m_lock);
    return m_procOwnedResources.get(puid);
}

// ---- Clean-up callbacks and process clean-up.

void FrameBuffer::registerProcessCleanupCallback(void* key, std::function<void()> callback) {
    RenderThreadInfo* info = RenderThreadInfo::get();
    if (!info) return;
    registerProcessCleanupCallback(key, info->m_puid, std::move(callback));
}

void FrameBuffer::unregisterProcessCleanupCallback(void* key) {
    RenderThreadInfo* info = RenderThreadInfo::get();
    if (!info) return;
    unregisterProcessCleanupCallback(key, info->m_puid);
}

void FrameBuffer::registerProcessCleanupCallback(void* key, uint64_t puid,
                                                 std::function<void()> callback) {
    tavoro::base::AutoLock lock(m_lock);
    m_procOwnedCleanupCallbacks[puid][key] = std::move(callback);
}

void FrameBuffer::unregisterProcessCleanupCallback(void* key, uint64_t puid) {
    tavoro::base::AutoLock lock(m_lock);
    auto callbacks = m_procOwnedCleanupCallbacks.find(puid);
    if (callbacks == m_procOwnedCleanupCallbacks.end() || !callbacks->second.erase(key)) {
        ERR("warning: tried to erase nonexistent key %p associated with process %llu", key,
            static_cast<unsigned long long>(puid));
    }
}

void FrameBuffer::setCleanupWaitReportMsForTesting(uint32_t ms) {
    sCleanupWaitReportMs = ms ? ms : kDefaultCleanupWaitReportMs;
}

void FrameBuffer::setCleanupWaitLimitMsForTesting(uint32_t ms) {
    sCleanupWaitLimitMs = ms ? ms : kDefaultCleanupWaitLimitMs;
}

void FrameBuffer::waitForProcessRenderThreads(uint64_t puid) {
    // A render thread holds its own share of the process's record and looks it up again once
    // it has left the table, and what it has current it holds itself: the clean-up may go on
    // without it after a while. A long wait is reported once, in the log and as a hang of this
    // task.
    const uint32_t reportMs = sCleanupWaitReportMs.load();
    const uint32_t limitMs = sCleanupWaitLimitMs.load();
    cindra::HealthWatchdog watchdog(
        m_healthMonitor.get(),
        cindra::HangEventMetadata(__FILE__, "cleanupProcGLObjects",
                                  "Waiting for the render threads of a guest process to end",
                                  __LINE__),
        cindra::OnHangCallback([puid] {
            auto annotations = std::make_unique<cindra::HangAnnotations>();
            (*annotations)["puid"] = std::to_string(puid);
            return annotations;
        }),
        reportMs);
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    bool seen;
    do {
        seen = processHasRenderThread(puid);
        tavoro::base::sleepMilliseconds(10);
        if (!seen) break;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= std::chrono::milliseconds(limitMs)) {
            WARN("cleanupProcGLObjects: process %llu still has a live render thread after %u ms; "
                 "cleaning up without it",
                 static_cast<unsigned long long>(puid), limitMs);
            break;
        }
        if (!reported && waited >= std::chrono::milliseconds(reportMs)) {
            WARN("cleanupProcGLObjects: process %llu still has a live render thread after %u ms; "
                 "waiting for it to end",
                 static_cast<unsigned long long>(puid), reportMs);
            reported = true;
        }
    } while (seen);
}

void FrameBuffer::cleanupProcGLObjects(uint64_t puid) {
    waitForProcessRenderThreads(puid);

    std::vector<uint32_t> colorBuffersToCleanup;
    std::vector<std::function<void()>> callbacks;
    {
        tavoro::base::AutoLock lock(m_lock);
        if (m_emulationGl && m_emulationGl->getEGLDisplay() == EGL_NO_DISPLAY) return;
        colorBuffersToCleanup = cleanupProcGLObjectsLocked(puid, false);
        auto it = m_procOwnedCleanupCallbacks.find(puid);
        if (it != m_procOwnedCleanupCallbacks.end()) {
            for (auto& [key, callback] : it->second) callbacks.push_back(std::move(callback));
            m_procOwnedCleanupCallbacks.erase(it);
        }
    }
    teardownVkColorBuffers(colorBuffersToCleanup);
    for (auto& callback : callbacks) {
        if (callback) callback();
    }
}

std::vector<uint32_t> FrameBuffer::cleanupProcGLObjectsLocked(uint64_t puid, bool forced) {
    std::vector<uint32_t> colorBuffersToCleanup;
    {
        std::optional<nimbrel::ScopedContextBind> bind;
        if (m_emulationGl) bind.emplace(getPbufferSurfaceContextHelper());

        // The color buffer a window surface holds a reference to.
        auto dropSurfaceReference = [&](uint32_t colorBuffer) {
            bool erased = m_refCountPipeEnabled ? dropColorBufferReferenceLocked(colorBuffer)
                                                : closeColorBufferLocked(colorBuffer, forced);
            if (erased) colorBuffersToCleanup.push_back(colorBuffer);
        };

        if (auto surfaces = m_procOwnedEmulatedEglWindowSurfaces.find(puid);
            surfaces != m_procOwnedEmulatedEglWindowSurfaces.end()) {
            for (uint32_t handle : surfaces->second) {
                auto surface = m_windowSurfaces.find(handle);
                if (surface == m_windowSurfaces.end()) continue;
                if (!m_guestManagedColorBufferLifetime) dropSurfaceReference(surface->second.second);
                m_windowSurfaces.erase(surface);
                m_windowSurfaceToColorBuffer.erase(handle);
            }
            m_procOwnedEmulatedEglWindowSurfaces.erase(surfaces);
        }

        if (!m_guestManagedColorBufferLifetime) {
            if (auto owned = m_procOwnedColorBuffers.find(puid);
                owned != m_procOwnedColorBuffers.end()) {
                for (uint32_t handle : owned->second) {
                    if (closeColorBufferLocked(handle, forced)) {
                        colorBuffersToCleanup.push_back(handle);
                    }
                }
                m_procOwnedColorBuffers.erase(owned);
            }
            // Buffers the process made that no guest opened hold no reference for a close to
            // drop; nothing else would ever end them.
            tavoro::base::AutoLock mapLock(m_colorBufferMapLock);
            for (auto it = m_colorBuffers.begin(); puid && it != m_colorBuffers.end();) {
                if (it->second.creatorPuid == puid && !it->second.opened) {
                    colorBuffersToCleanup.push_back(it->first);
                    it = m_colorBuffers.erase(it);
                } else {
                    ++it;
                }
            }
        }

        if (auto images = m_procOwnedEmulatedEglImages.find(puid);
            images != m_procOwnedEmulatedEglImages.end()) {
            for (uint32_t handle : images->second) m_images.erase(handle);
            tavoro::base::AutoLock ownersLock(m_procOwnedImagesLock);
            m_procOwnedEmulatedEglImages.erase(images);
        }
    }

    if (auto contexts = m_procOwnedEmulatedEglContexts.find(puid);
        contexts != m_procOwnedEmulatedEglContexts.end()) {
        for (uint32_t handle : contexts->second) m_contexts.erase(handle);
        m_procOwnedEmulatedEglContexts.erase(contexts);
    }

    // Buffers the closes' delayed-close sweeps erased lose their Vulkan storage too.
    for (uint32_t handle : takeColorBuffersToTearDownLocked()) {
        colorBuffersToCleanup.push_back(handle);
    }
    return colorBuffersToCleanup;
}

// ---- Platform resources.

bool FrameBuffer::platformImportResource(uint32_t handle, uint32_t flags, void* resource) {
    if (!resource) {
        // Neither import can do anything sound with it.
        ERR("Error: resource was null");
        return false;
    }
    tavoro::base::AutoLock lock(m_lock);
    auto colorBuffer = findColorBuffer(handle);
    if (!colorBuffer) {
        ERR("Error: resource %u not found as a ColorBuffer", handle);
        return false;
    }
    const uint32_t type = flags & kPlatformImportTypeMask;
    const bool preserveContent = flags & kPlatformImportPreserveContent;
    switch (type) {
        case kPlatformImportNativeImage:
            return colorBuffer->importNativeResource(resource, preserveContent);
        case kPlatformImportNativePixmap:
            return colorBuffer->importEglNativePixmap(resource, preserveContent);
        default:
            ERR("Error: unsupported resource type: %u", type);
            return false;
    }
}

void FrameBuffer::createPlatformEglContext(EGLContext* contextOut, EGLSurface* surfaceOut) {
    const nimbrel::EmulatedEglConfigList& configs = getConfigs();
    if (configs.empty()) return;
    int major = 2;
    int minor = 0;
    cindra::getGlesVersion(&major, &minor);
    const EGLDisplay display = m_emulationGl->getEGLDisplay();
    const EGLConfig config = configs.get(0).getHostEglConfig();
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, major,
                                     EGL_CONTEXT_MINOR_VERSION_KHR, minor, EGL_NONE};
    *contextOut = s_egl.eglCreateContext(display, config, getGlobalEGLContext(), contextAttribs);
    const EGLint surfaceAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    *surfaceOut = s_egl.eglCreatePbufferSurface(display, config, surfaceAttribs);
}

void* FrameBuffer::platformCreateSharedEglContext() {
    tavoro::base::AutoLock lock(m_lock);
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    createPlatformEglContext(&context, &surface);
    void* native = s_egl.eglGetNativeContextTAVORO(m_emulationGl->getEGLDisplay(), context);
    if (!native) {
        ERR("Error: Underlying egl backend could not produce a native EGL context.");
        // Nobody could name the pair afterwards: release what was made.
        if (context != EGL_NO_CONTEXT || surface != EGL_NO_SURFACE) {
            destroyPlatformEglContext(context, surface);
        }
        return nullptr;
    }
    m_platformEglContexts[native] = PlatformEglContextInfo{context, surface};
    return native;
}

bool FrameBuffer::platformDestroySharedEglContext(void* native) {
    tavoro::base::AutoLock lock(m_lock);
    auto it = m_platformEglContexts.find(native);
    if (it == m_platformEglContexts.end()) {
        ERR("Error: Could not find underlying egl context %p (perhaps already destroyed?)",
            native);
        return false;
    }
    destroyPlatformEglContext(it->second.context, it->second.surface);
    m_platformEglContexts.erase(it);
    return true;
}

// ---- Borrowed images.

std::unique_ptr<nimbrel::BorrowedImageInfo> FrameBuffer::borrowColorBufferForComposition(
    uint32_t handle, bool isCompositionTarget) {
    if (m_useVulkanComposition) {
        return ::borrowColorBufferForComposition(handle, isCompositionTarget);
    }
    return borrowColorBufferGl(handle);
}

std::unique_ptr<nimbrel::BorrowedImageInfo> FrameBuffer::borrowColorBufferForDisplay(
    uint32_t handle) {
    if (m_useVulkanComposition) return ::borrowColorBufferForDisplay(handle);
    return borrowColorBufferGl(handle);
}

std::unique_ptr<nimbrel::BorrowedImageInfo> FrameBuffer::borrowColorBufferGl(uint32_t handle) {
    auto colorBuffer = findColorBuffer(handle);
    if (!colorBuffer) {
        ERR("Failed to get borrowed image info for ColorBuffer:%d", handle);
        return nullptr;
    }
    return colorBuffer->getBorrowedImageInfo();
}

// ---- Out-of-memory results and the explicit lock.

void FrameBuffer::logVulkanOutOfMemory(VkResult result, const char* function, int line,
                                       std::optional<uint64_t> allocationSize) {
    m_logger->recordEvent(tavoro::base::VulkanOutOfMemoryMetric{
        .vkResultCode = static_cast<int64_t>(result),
        .opCode = std::nullopt,
        .function = function,
        .line = static_cast<uint32_t>(line),
        .allocationSize = allocationSize,
    });
}

void FrameBuffer::lock() { m_lock.lock(); }

void FrameBuffer::unlock() { m_lock.unlock(); }
