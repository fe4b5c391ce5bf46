/*
 * Holds the process-wide EGL state: the chosen OS engine, the list of displays, the client
 * extension tables and the surfaces waiting to be destroyed. The engine is picked once, when the
 * singleton is first built, from flags that setEgl2Egl stores beforehand. Displays are found by
 * native display or by their own address, under m_lock. Destroying a surface takes two steps:
 * markSurfaceForDestroy queues the handle, and sweepDestroySurfaces later takes it out of its
 * display and frees it once nothing else refers to it.
 */
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"

#include <atomic>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/EGL/ClientAPIExts.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_egl.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_wgl.h"
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using tavoro::base::AutoWriteLock;

namespace {

std::atomic<int> sEgl2Egl{0};
std::atomic<bool> sNativeSyncUsable{false};
// Set when the back-end was chosen and the choice was desktop GL.
std::atomic<bool> sWglRequested{false};
// Read when the singleton is built, so a factory set after that has no effect.
EglGlobalInfo::EngineFactory sEngineFactory = nullptr;

// A test factory overrides the flags. Otherwise a nonzero sEgl2Egl selects host EGL, and zero
// selects WGL if setEgl2Egl asked for it; with no choice made, both flags are at their defaults
// and the logged fallback applies.
EglOS::Engine* createEngine(bool nullBackend) {
    if (sEngineFactory) return sEngineFactory(nullBackend);
    if (!sEgl2Egl.load()) {
        if (sWglRequested.load()) return getWglOsEngine();
        // Without an explicit choice of desktop GL the host EGL back-end serves.
        ERR("%s: no desktop GL back-end; using the host EGL back-end", "EglGlobalInfo");
    }
    return getEglOsEngine(nullBackend);
}

}  // namespace

tavoro::base::ReadWriteLock& eglTranslatorLock() {
    static tavoro::base::ReadWriteLock lock;
    return lock;
}

EglGlobalInfo::EglGlobalInfo(bool nullBackend) : m_engine(createEngine(nullBackend)) {
    m_defaultOsDisplay = m_engine->getDefaultDisplay();
}

EglGlobalInfo* EglGlobalInfo::sSingleton(bool nullBackend) {
    // The argument counts on the first call only. If getInstance runs before setEgl2Egl, the
    // engine is already fixed and the later call changes the flags without replacing it.
    static EglGlobalInfo* instance = new EglGlobalInfo(nullBackend);  // lives for the process
    return instance;
}

EglGlobalInfo* EglGlobalInfo::getInstance() { return sSingleton(false); }

EglGlobalInfo* EglGlobalInfo::setEgl2Egl(int enable, bool nullBackend) {
    // The WGL engine getter takes no nullBackend argument, so desktop GL cannot be combined with a
    // null back-end.
    if (enable == 0 && nullBackend) {
        NIMBREL_FATAL_GENERIC();
    }
    // The flags are stored before sSingleton because createEngine reads them while building the
    // instance.
    sEgl2Egl.store(enable);
    sWglRequested.store(enable == 0);
    setGles2Gles(enable != 0);
    return sSingleton(nullBackend);
}

bool EglGlobalInfo::isEgl2Egl() { return isGles2Gles(); }

// Just the value 1 enables it; 2 or -1 is stored as false.
void EglGlobalInfo::setNativeSyncUsable(int usable) { sNativeSyncUsable.store(usable == 1); }

bool EglGlobalInfo::isNativeSyncUsable() {
    // False only in EGL-on-EGL mode with sync not reported usable; with sEgl2Egl at 0 the stored
    // flag does not matter.
    return !(sEgl2Egl.load() != 0 && !sNativeSyncUsable.load());
}

void EglGlobalInfo::setEngineFactoryForTesting(EngineFactory factory) { sEngineFactory = factory; }

EglDisplay* EglGlobalInfo::findDisplayLocked(EGLNativeDisplayType dpy) const {
    for (EglDisplay* d : m_displays) {
        if (d->getNativeDisplay() == dpy) return d;
    }
    return nullptr;
}

EglDisplay* EglGlobalInfo::addDisplay(EGLNativeDisplayType dpy, EglOS::Display* idpy) {
    AutoWriteLock lock(m_lock);
    // Search and insertion share one lock, so two threads cannot add the same native display
    // twice. The OS display is taken over only when a new EglDisplay is made; for a known one idpy
    // is not used.
    if (EglDisplay* d = findDisplayLocked(dpy)) return d;
    if (!idpy) return nullptr;
    EglDisplay* display = new EglDisplay(dpy, idpy);
    m_displays.push_back(display);
    return display;
}

EglDisplay* EglGlobalInfo::getDisplayFromDisplayType(EGLNativeDisplayType dpy) {
    AutoWriteLock lock(m_lock);
    return findDisplayLocked(dpy);
}

EglDisplay* EglGlobalInfo::getDisplay(EGLDisplay dpy) {
    AutoWriteLock lock(m_lock);
    for (EglDisplay* d : m_displays) {
        if (static_cast<EGLDisplay>(d) == dpy) return d;
    }
    return nullptr;
}

void EglGlobalInfo::initClientExtFuncTable(GLESVersion version) {
    // The range check also guards the array indexing by version below.
    if (version < GLES_1_0 || version > GLES_3_1) return;
    AutoWriteLock lock(m_lock);
    if (m_clientExtsBuilt[version]) return;
    ClientAPIExts::initClientFuncs(m_gles[version], static_cast<int>(version) - 1);
    m_clientExtsBuilt[version] = true;
}

void EglGlobalInfo::markSurfaceForDestroy(EglDisplay* display, uintptr_t handle) {
    AutoWriteLock lock(m_lock);
    m_surfaceDestroyList.emplace_back(display, EGL_HANDLE_OF(handle));
}

void EglGlobalInfo::sweepDestroySurfaces() {
    std::vector<std::pair<EglDisplay*, uint32_t>> marked;
    std::vector<std::shared_ptr<EglSurface>> retired;
    {
        // Both lists are taken in one step and processed without m_lock, so surfaces can be marked
        // meanwhile and wait for the next sweep.
        AutoWriteLock lock(m_lock);
        marked.swap(m_surfaceDestroyList);
        retired.swap(m_retiredSurfaces);
    }
    if (marked.empty() && retired.empty()) return;
    for (const auto& [display, handle] : marked) {
        std::shared_ptr<EglSurface> surface = display->getSurface(handle);
        if (!surface) continue;  // destroyed twice, or dropped by a terminate
        display->removeSurface(handle);
        retired.push_back(std::move(surface));
    }
    // Out of the tables no new reference can appear: a surface held only here is free.
    const GLESiface* gles2 = m_gles[GLES_2_0];
    std::vector<std::shared_ptr<EglSurface>> held;
    for (std::shared_ptr<EglSurface>& surface : retired) {
        // A count of 2 means someone, such as a context, still uses the surface, so it is kept for
        // a later sweep. Once that user lets go the count is 1 and it is freed.
        if (surface.use_count() > 1) {
            held.push_back(std::move(surface));
            continue;
        }
        // The renderbuffers are deleted while the surface still exists, because their names are
        // read from it.
        if (gles2 && gles2->deleteRenderbufferGlobal) {
            gles2->deleteRenderbufferGlobal(*surface->colorRenderbuffer());
            gles2->deleteRenderbufferGlobal(*surface->depthStencilRenderbuffer());
        }
        surface.reset();
    }
    if (held.empty()) return;
    // Appended and not swapped in, since another sweep may have put surfaces back while the lock
    // was free.
    AutoWriteLock lock(m_lock);
    for (auto& surface : held) m_retiredSurfaces.push_back(std::move(surface));
}
