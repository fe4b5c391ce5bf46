// The frame buffer's sub-windows: set-up, moves, hiding and removal, the display surfaces they
// get and the rebinding of the displays and compositors that draw into them, and their repaint.
//
// Lock order: set-up takes m_lock first, then holds the post thread at a block item while it
// changes a window. Nothing that runs on the post thread takes m_lock, so a repaint, a screenshot
// or a synchronous post waiting for m_lock never stands in the way of the hold.

#include <optional>

#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/NativeSubWindow.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace fc = tavoro::featurecontrol;
using tavoro::base::AutoLock;

namespace {

bool vulkanNativeSwapchain() { return fc::isEnabled(fc::VulkanNativeSwapchain); }

// The entry of RenderDoc's 1.4.2 API table that names the window captures are taken of:
// void SetActiveWindow(void* device, void* window).
constexpr size_t kRenderDocSetActiveWindowEntry = 18;
using RenderDocSetActiveWindow = void (*)(void* device, void* window);

}  // namespace

// Holds the post thread at a block item for one scope, or until released. A hold whose promise
// goes unfulfilled still ends: the block waits on the future, never reads it.
class FrameBuffer::PostThreadHold {
public:
    PostThreadHold(FrameBuffer& fb, bool startThread) {
        // A post thread that never ran has nothing to finish and must not be started by a
        // removal (finalisation removes after the thread is gone).
        if (!startThread && !fb.m_postThreadStarted.load()) return;
        std::optional<cindra::HealthWatchdog> watchdog;
        if (fb.m_healthMonitor) {
            watchdog.emplace(fb.m_healthMonitor.get(),
                             cindra::HangEventMetadata(__FILE__, "PostThreadHold",
                                                       "Wait for other tasks on PostWorker",
                                                       __LINE__, cindra::kHangTypeOther, nullptr),
                             std::nullopt, 6000);
        }
        m_signal.emplace();
        fb.blockPostWorker(m_signal->get_future().share()).wait();
    }
    ~PostThreadHold() { release(); }
    PostThreadHold(const PostThreadHold&) = delete;
    PostThreadHold& operator=(const PostThreadHold&) = delete;

    void release() {
        if (m_signal) m_signal->set_value();
        m_signal.reset();
    }

private:
    std::optional<std::promise<void>> m_signal;
};

namespace {

// A watchdog over one step of a sub-window change.
void watchStep(std::optional<cindra::HealthWatchdog>& watchdog, cindra::HealthMonitor<>* monitor,
               const char* message, uint32_t timeoutMs) {
    if (!monitor) return;
    watchdog.emplace(monitor,
                     cindra::HangEventMetadata(__FILE__, "setupSubWindow", message, __LINE__,
                                               cindra::kHangTypeOther, nullptr),
                     std::nullopt, timeoutMs);
}

}  // namespace

FrameBuffer::SubWindowRepaintTarget* FrameBuffer::repaintTargetLocked(uint32_t surfaceId) {
    std::unique_ptr<SubWindowRepaintTarget>& target = m_subWindowRepaintTargets[surfaceId];
    if (!target) target = std::make_unique<SubWindowRepaintTarget>(SubWindowRepaintTarget{this, surfaceId});
    return target.get();
}

std::vector<nimbrel::DisplaySurfaceUser*> FrameBuffer::getDisplaySurfaceUsers(uint32_t surfaceId) {
    auto it = m_displaySurfaceUsers.find(surfaceId);
    if (it == m_displaySurfaceUsers.end()) return {};
    return it->second;
}

// A post thread that never ran has read nothing yet, and the posts it will draw are queued
// under m_lock, after these writes: it is held only once started.
bool FrameBuffer::setDisplayRotation(float zRot) {
    AutoLock lock(m_lock);
    if (zRot == m_zRot) return false;
    PostThreadHold hold(*this, false);
    m_zRot = zRot;
    return true;
}

bool FrameBuffer::setDisplayTranslation(float px, float py) {
    AutoLock lock(m_lock);
    if (px == m_px && py == m_py) return false;
    PostThreadHold hold(*this, false);
    m_px = px;
    m_py = py;
    return true;
}

bool FrameBuffer::setupSubWindow(FBNativeWindowType parent, uint32_t surfaceId, int wx, int wy,
                                 int ww, int wh, int fbw, int fbh, float dpr, float zRot,
                                 bool deleteExisting, bool hideWindow) {
    INFO("setupSubWindow with origin (%d, %d), size %dx%d, surface id %d", wx, wy, ww, wh,
         surfaceId);
    if (!m_useSubWindow) {
        ERR("%s: Cannot create native sub-window in this configuration\n", "setupSubWindow");
        return false;
    }

    bool needMove = false;
    {
        // The stored geometry is read under the same lock as the table.
        AutoLock lock(m_lock);
        const bool exists = m_subWindows.count(surfaceId) != 0;
        if (exists && !deleteExisting) {
            if (wx != m_windowX || wy != m_windowY || ww != m_windowWidth.load() ||
                wh != m_windowHeight.load()) {
                needMove = true;
            } else if (zRot == m_zRot && dpr == m_dpr) {
                return true;  // nothing changed
            }
        }
    }

    const bool nativeSwapchain = vulkanNativeSwapchain();
    bool result = false;
    {
        std::optional<cindra::HealthWatchdog> lockWatchdog;
        watchStep(lockWatchdog, m_healthMonitor.get(), "Wait for the FrameBuffer global lock",
                  5000);
        std::unique_lock<tavoro::base::Lock> lock(m_lock);
        lockWatchdog.reset();
        // From here until the hold is released the post thread draws nothing.
        PostThreadHold hold(*this, true);

        if (nativeSwapchain) {
            auto display = m_displaysVk.find(surfaceId);
            if (display != m_displaysVk.end() && display->second) {
                WARN("Draining the VkQueue for surface id %d", surfaceId);
                std::optional<cindra::HealthWatchdog> drainWatchdog;
                watchStep(drainWatchdog, m_healthMonitor.get(), "Draining the VkQueue", 6000);
                display->second->drainQueues();
            }
        }

        if (deleteExisting) removeSubWindowHeldLocked(surfaceId);

        if (!m_subWindows.count(surfaceId)) {
            m_windowX = wx;
            m_windowY = wy;
            m_windowWidth.exchange(ww);
            m_windowHeight.exchange(wh);
            const FBNativeWindowType window =
                createSubWindow(parent, m_windowX, m_windowY, ww, wh, &FrameBuffer::subWindowRepaint,
                                repaintTargetLocked(surfaceId), hideWindow);
            if (window) {
                m_subWindows[surfaceId] = window;
                m_nativeWindow = parent;
                std::unique_ptr<nimbrel::DisplaySurface> surface;
                if (nativeSwapchain) {
                    createDisplayVkForSurface(surfaceId);
                    surface = createDisplaySurfaceVk(window, uint32_t(ww), uint32_t(wh));
                } else if (m_emulationGl) {
                    surface = m_emulationGl->createWindowSurface(uint32_t(ww), uint32_t(wh),
                                                                 EGLNativeWindowType(window));
                } else {
                    // Neither the native swapchain nor a GL emulation can show a window: the
                    // monitor's request is refused, its process lives on.
                    ERR("Unhandled window surface creation.");
                }
                if (surface) {
                    // Unbound before the surface they may still be bound to is replaced.
                    for (nimbrel::DisplaySurfaceUser* user : getDisplaySurfaceUsers(surfaceId)) {
                        user->unbindFromSurface();
                    }
                    nimbrel::DisplaySurface* shown = surface.get();
                    m_displaySurfaces[surfaceId] = std::move(surface);
                    if (nativeSwapchain && m_renderDoc && m_vkInstance) {
                        // RenderDoc names a Vulkan device by its instance's dispatch pointer.
                        void* device = *reinterpret_cast<void**>(m_vkInstance);
                        m_renderDoc->call(
                            [](RenderDoc::Api* api, void* device, void* window) {
                                auto** table = static_cast<void**>(api);
                                reinterpret_cast<RenderDocSetActiveWindow>(
                                    table[kRenderDocSetActiveWindowEntry])(device, window);
                            },
                            device, reinterpret_cast<void*>(window));
                    }
                    m_px = 0;
                    m_py = 0;
                    for (nimbrel::DisplaySurfaceUser* user : getDisplaySurfaceUsers(surfaceId)) {
                        user->bindToSurface(shown);
                    }
                    result = true;
                } else {
                    // A window the display cannot use (a stale XID, a display path that is
                    // missing) is forgotten and the request answers false.
                    if (nativeSwapchain) ERR("Failed to create DisplaySurface.");
                    destroySubWindow(window);
                    m_subWindows.erase(surfaceId);
                }
            }
        }

        std::optional<cindra::HealthWatchdog> stateWatchdog;
        watchStep(stateWatchdog, m_healthMonitor.get(), "Updating subwindow state", 5000);
        auto window = m_subWindows.find(surfaceId);
        if (window != m_subWindows.end()) {
            bool moved = true;
            if (needMove) {
                m_windowX = wx;
                m_windowY = wy;
                m_windowWidth.exchange(ww);
                m_windowHeight.exchange(wh);
                {
                    std::optional<cindra::HealthWatchdog> moveWatchdog;
                    watchStep(moveWatchdog, m_healthMonitor.get(), "Moving subwindow", 5000);
                    moved = moveSubWindow(m_nativeWindow, window->second, m_windowX, m_windowY,
                                          ww, wh);
                }
                auto surface = m_displaySurfaces.find(surfaceId);
                if (surface != m_displaySurfaces.end() && surface->second) {
                    surface->second->updateSize(uint32_t(ww), uint32_t(wh));
                }
            }
            // Stored while the post thread is still held: its posts read them without m_lock.
            if (moved) {
                m_dpr = dpr;
                m_zRot = zRot;
            }
            hold.release();
            if (moved) {
                if (!nativeSwapchain) {
                    Post viewport;
                    viewport.cmd = PostCmd::Viewport;
                    viewport.width = fbw;
                    viewport.height = fbh;
                    sendPostWorkerCmd(std::move(viewport)).wait();
                    const bool reposted =
                        m_lastPostedColorBuffer &&
                        postImplSync(m_lastPostedColorBuffer, surfaceId, false, false);
                    if (!reposted) {
                        Post clear;
                        clear.cmd = PostCmd::Clear;
                        sendPostWorkerCmd(std::move(clear)).wait();
                    }
                }
                result = true;
            } else {
                result = false;
            }
        } else {
            result = false;
        }

        if (m_emulationGl && result) {
            nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
            if (bind.isOk()) {
                s_gles2.glViewport(0, 0, GLsizei(float(fbw) * dpr), GLsizei(float(fbh) * dpr));
            }
        }
    }
    setInitialized(true);
    return result;
}

bool FrameBuffer::hideSubWindow(uint32_t surfaceId) {
    if (!m_useSubWindow) {
        ERR("Cannot remove native sub-window in this configuration");
        return false;
    }
    FBNativeWindowType window = 0;
    {
        AutoLock lock(m_lock);
        auto it = m_subWindows.find(surfaceId);
        if (it != m_subWindows.end()) window = it->second;
    }
    if (!window) return false;
    ::hideSubWindow(window);
    return true;
}

void FrameBuffer::removeSubWindow() {
    if (!m_useSubWindow) {
        ERR("Cannot remove native sub-window in this configuration");
        return;
    }
    setInitialized(false);
    AutoLock lock(m_lock);
    removeAllSubWindowsLocked();
}

void FrameBuffer::removeAllSubWindowsLocked() {
    if (m_subWindows.empty()) return;
    PostThreadHold hold(*this, false);
    const std::unordered_map<uint32_t, FBNativeWindowType> windows = m_subWindows;
    for (const auto& [surfaceId, window] : windows) removeSubWindowHeldLocked(surfaceId);
}

bool FrameBuffer::removeSubWindow_locked(uint32_t surfaceId) {
    if (!m_useSubWindow) {
        ERR("Cannot remove native sub-window in this configuration");
        return false;
    }
    if (!m_subWindows.count(surfaceId)) {
        WARN("removeSubWindow_locked: subwindow not found (surface id: %d)", surfaceId);
        return false;
    }
    PostThreadHold hold(*this, false);
    removeSubWindowHeldLocked(surfaceId);
    return true;
}

void FrameBuffer::removeSubWindowHeldLocked(uint32_t surfaceId) {
    auto window = m_subWindows.find(surfaceId);
    if (window == m_subWindows.end()) return;
    for (nimbrel::DisplaySurfaceUser* user : getDisplaySurfaceUsers(surfaceId)) {
        user->unbindFromSurface();
    }
    // The users stay listed for the next window of the id, but for the Vulkan display, which
    // goes with this window.
    std::unique_ptr<DisplayVk> displayVk;
    if (auto display = m_displaysVk.find(surfaceId); display != m_displaysVk.end()) {
        displayVk = std::move(display->second);
        m_displaysVk.erase(display);
    }
    if (auto users = m_displaySurfaceUsers.find(surfaceId); users != m_displaySurfaceUsers.end()) {
        std::erase(users->second, static_cast<nimbrel::DisplaySurfaceUser*>(displayVk.get()));
        if (users->second.empty()) m_displaySurfaceUsers.erase(users);
    }
    m_displaySurfaces.erase(surfaceId);
    destroySubWindow(window->second);
    m_subWindows.erase(window);
}

void FrameBuffer::subWindowRepaint(void* target) {
    if (vulkanNativeSwapchain()) return;
    const auto* record = static_cast<const SubWindowRepaintTarget*>(target);
    if (!record || !s_initialized.load()) return;
    FrameBuffer* fb = record->frameBuffer;
    AutoLock lock(fb->m_lock);
    if (!fb->m_lastPostedColorBuffer) return;
    fb->postImplSync(fb->m_lastPostedColorBuffer, record->surfaceId, false, false);
}
