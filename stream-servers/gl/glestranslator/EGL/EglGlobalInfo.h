#pragma once

// The EGL translator's process-wide state: the displays, the OS engine chosen once per
// process with its default display, the GLES translators' interface tables and the surfaces
// waiting to be destroyed.

#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

class EglDisplay;
class EglSurface;

// Serialises object creation and destruction and the switching part of make-current. Taken
// before the info lock and before any display lock.
tavoro::base::ReadWriteLock& eglTranslatorLock();

class EglGlobalInfo {
public:
    // Chooses the back-end (host EGL when enable is non-zero) unless the instance exists
    // already; a null back-end needs the host EGL one.
    static EglGlobalInfo* setEgl2Egl(int enable, bool nullBackend);
    static bool isEgl2Egl();
    static void setNativeSyncUsable(int usable);
    static bool isNativeSyncUsable();
    // The instance, built (with the null back-end flag false) by the first caller.
    static EglGlobalInfo* getInstance();

    // Replaces the back-end the instance is built with. Tests call it before first use.
    using EngineFactory = EglOS::Engine* (*)(bool nullBackend);
    static void setEngineFactoryForTesting(EngineFactory factory);

    // The display of that native display; created (owning the OS display) when there is none
    // and the OS display is not null.
    EglDisplay* addDisplay(EGLNativeDisplayType dpy, EglOS::Display* idpy);
    EglDisplay* getDisplayFromDisplayType(EGLNativeDisplayType dpy);
    // The argument when it names a display of the list.
    EglDisplay* getDisplay(EGLDisplay dpy);

    EglOS::Engine* getOsEngine() const { return m_engine; }
    EglOS::Display* getDefaultNativeDisplay() const { return m_defaultOsDisplay; }

    // Indexed by GLESVersion; written by eglInitialize, read without a lock.
    GLESiface* getIface(GLESVersion version) const { return m_gles[version]; }
    void setIface(const GLESiface* iface, GLESVersion version) {
        m_gles[version] = const_cast<GLESiface*>(iface);
    }
    const EGLiface* getEglIface() const { return m_eglIface; }
    void setEglIface(const EGLiface* iface) { m_eglIface = iface; }

    // Builds the client-API extension table of the version once.
    void initClientExtFuncTable(GLESVersion version);
    // The surface is destroyed by the next sweep.
    void markSurfaceForDestroy(EglDisplay* display, uintptr_t handle);
    // Called by every binding make-current under the translator lock, with the new context
    // current: takes the marked surfaces out of their displays' tables and deletes the
    // renderbuffers of their default framebuffers. A surface some context still holds (bound
    // on some thread) keeps its renderbuffers until a later sweep finds it free.
    void sweepDestroySurfaces();

    ~EglGlobalInfo() = delete;

private:
    explicit EglGlobalInfo(bool nullBackend);
    static EglGlobalInfo* sSingleton(bool nullBackend);
    EglDisplay* findDisplayLocked(EGLNativeDisplayType dpy) const;

    std::vector<EglDisplay*> m_displays;
    EglOS::Engine* m_engine = nullptr;
    EglOS::Display* m_defaultOsDisplay = nullptr;
    GLESiface* m_gles[5] = {};
    const EGLiface* m_eglIface = nullptr;
    bool m_clientExtsBuilt[5] = {};
    std::vector<std::pair<EglDisplay*, uint32_t>> m_surfaceDestroyList;
    // Out of their tables, waiting for the contexts that still hold them.
    std::vector<std::shared_ptr<EglSurface>> m_retiredSurfaces;
    tavoro::base::ReadWriteLock m_lock;
};
