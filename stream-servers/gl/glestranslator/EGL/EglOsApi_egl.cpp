/*
 * Runs the EglOS back-end on a host EGL library opened at run time, so a missing library or entry
 * point shows up as a null pointer or a failed call, not a link error. getEglOsEngine hands out
 * one engine, which builds a single display on first use. Building it loads the entry points,
 * picks a platform, initialises EGL and probes the highest GLES version, in that order because
 * each stage uses the one before. Contexts and surfaces are thin records around host handles, and
 * the contexts keep pointing at the display's entry-point table, so the display must outlive them.
 */
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_egl.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "base/SharedLibrary.h"
#include "base/StringFormat.h"
#include "base/System.h"
#include "stream-servers/gl/glestranslator/EGL/ShaderCache.h"

// Types only: libX11 itself is loaded at run time.
#include <X11/Xlib.h>

using tavoro::base::SharedLibrary;

namespace {

// The platform of a GLES-over-native-API translation library, and its display attributes.
constexpr EGLenum kTranslationPlatform = 0x3202;
// These go into attribute lists as name and value pairs: in chooseDisplay kPlatformType is
// followed by kPlatformTypeD3D11 and kPresentPath by kPresentPathFast. They are EGLAttrib because
// eglGetPlatformDisplay takes that type.
constexpr EGLAttrib kPlatformType = 0x3203;
constexpr EGLAttrib kPlatformTypeD3D11 = 0x3208;
constexpr EGLAttrib kPresentPath = 0x33A4;
constexpr EGLAttrib kPresentPathFast = 0x33A9;
// An EGLint, unlike the constants above, because it goes into the EGLint list of
// eglCreateWindowSurface.
constexpr EGLint kDirectComposition = 0x33A5;

}  // namespace

namespace host_egl {

// The value must be exactly "1": "true", "yes" or "01" leave the flag off.
bool envFlagIsOne(const char* name) { return tavoro::base::getEnvironmentVariable(name) == "1"; }

bool hasExtension(const char* list, const char* name) {
    return tavoro::base::hasSpaceSeparatedWord(list, name);
}

// Builds the attribute list for eglCreateContext from the guest version and what the host offers.
// A null extensions pointer means the host could not be asked, and drops both optional attributes.
// For GLES_3_1 with both extensions listed, validation "0" and a vendor that is not excluded, the
// list is version 3, minor 1, no-error, reset strategy and EGL_NONE: nine values. For GLES_1_0
// with the same input it has five, as the minor version and no-error pairs are left out.
std::vector<EGLint> contextAttribs(GLESVersion version, const char* extensions,
                                   const char* vendor, const std::string& validation) {
    // A GLES 1 guest context runs on a GLES 3 host context: the translator keeps its
    // fixed-function state and never calls the host's GLES 1 API.
    std::vector<EGLint> attribs = {EGL_CONTEXT_CLIENT_VERSION, 3};
    // GLES 2 and 3.0 guests get no minor version, so they ask for client version 3 with the EGL
    // default of minor 0.
    if (version == GLES_3_1) attribs.insert(attribs.end(), {EGL_CONTEXT_MINOR_VERSION_KHR, 1});
    // Hosts reject the no-error attribute on GLES 1 contexts: it is asked for GLES 2 and 3 only.
    if (extensions && version != GLES_1_0 && validation == "0" &&
        hasExtension(extensions, "EGL_KHR_create_context_no_error")) {
        // In a no-error context an invalid GL call has undefined behaviour instead of setting an
        // error, so it takes an explicit validation value of "0" to get one.
        attribs.insert(attribs.end(), {EGL_CONTEXT_OPENGL_NO_ERROR_KHR, EGL_TRUE});
    }
    // The vendor must equal the excluded name in full; a longer vendor string that merely contains
    // it still gets the attribute.
    if (extensions && hasExtension(extensions, "EGL_EXT_create_context_robustness") &&
        !(vendor && strcmp(vendor, "Imagination Technologies") == 0)) {
        // With this strategy a graphics reset loses the context and all its objects, and the
        // client can learn of the reset through the robustness query.
        attribs.insert(attribs.end(), {EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                       EGL_LOSE_CONTEXT_ON_RESET_EXT});
    }
    // EGL reads the list up to EGL_NONE, so this has to stay the last element and new pairs go
    // above it.
    attribs.push_back(EGL_NONE);
    return attribs;
}

}  // namespace host_egl

namespace {

using host_egl::hasExtension;

// Returns null when the library cannot be opened. Callers pass logFailure as false for a library
// they can do without. The error buffer starts zeroed, so the message is a valid string even if
// nothing was written to it.
SharedLibrary* openLibrary(const char* owner, const char* kind, const char* name, bool logFailure) {
    char error[256] = {};
    SharedLibrary* lib = SharedLibrary::open(name, error, sizeof(error));
    if (!lib && logFailure) ERR("%s: Could not open %s library %s [%s]", owner, kind, name, error);
    return lib;
}

// The host GLES library. GLES 1 names the GLES 2 library lacks come from the GLES 1 one.
class EglOsGlLibrary : public GlLibrary {
public:
    // The GLES 2 library is expected, so its absence is logged; the GLES 1 one is optional and its
    // absence stays silent.
    EglOsGlLibrary()
        : m_lib(openLibrary("EglOsGlLibrary", "GL", "libGLESv2.so.2", true)),
          m_gles1(openLibrary("EglOsGlLibrary", "GL", "libGLESv1_CM.so.1", false)) {}

    // The GLES 2 library is asked first, so a name both libraries export, such as glClear,
    // resolves to the GLES 2 one. Null means neither has it.
    void* findSymbol(const char* name) override {
        void* p = m_lib ? m_lib->findSymbol(name) : nullptr;
        if (!p && m_gles1) p = m_gles1->findSymbol(name);
        return p;
    }

private:
    SharedLibrary* m_lib;
    SharedLibrary* m_gles1;
};

// The host EGL entry points the back-end uses; null where the host has none.
struct EglDispatch {
// One list expanded twice: DECLARE_ENTRY turns it into null-initialised fields and LOAD_ENTRY
// fills them. An entry point added here is declared and loaded with no other change. The
// blob-cache hook is listed as void* and cast to its real signature where it is called.
#define HOST_EGL_FUNCTIONS(X)                                              \
    X(PFNEGLQUERYSTRINGPROC, eglQueryString)                               \
    X(PFNEGLGETPLATFORMDISPLAYPROC, eglGetPlatformDisplay)                 \
    X(PFNEGLGETPLATFORMDISPLAYEXTPROC, eglGetPlatformDisplayEXT)           \
    X(PFNEGLBINDAPIPROC, eglBindAPI)                                       \
    X(PFNEGLCHOOSECONFIGPROC, eglChooseConfig)                             \
    X(PFNEGLCREATECONTEXTPROC, eglCreateContext)                           \
    X(PFNEGLCREATEPBUFFERSURFACEPROC, eglCreatePbufferSurface)             \
    X(PFNEGLDESTROYCONTEXTPROC, eglDestroyContext)                         \
    X(PFNEGLDESTROYSURFACEPROC, eglDestroySurface)                         \
    X(PFNEGLGETCONFIGATTRIBPROC, eglGetConfigAttrib)                       \
    X(PFNEGLGETDISPLAYPROC, eglGetDisplay)                                 \
    X(PFNEGLGETERRORPROC, eglGetError)                                     \
    X(PFNEGLINITIALIZEPROC, eglInitialize)                                 \
    X(PFNEGLMAKECURRENTPROC, eglMakeCurrent)                               \
    X(PFNEGLSWAPBUFFERSPROC, eglSwapBuffers)                               \
    X(PFNEGLCREATEWINDOWSURFACEPROC, eglCreateWindowSurface)               \
    X(PFNEGLSWAPINTERVALPROC, eglSwapInterval)                             \
    X(void*, eglSetBlobCacheFuncsTAVORO)                                   \
    X(PFNEGLCREATEIMAGEKHRPROC, eglCreateImageKHR)                         \
    X(PFNEGLDESTROYIMAGEKHRPROC, eglDestroyImageKHR)                       \
    X(PFNEGLCREATEIMAGEPROC, eglCreateImage)                               \
    X(PFNEGLDESTROYIMAGEPROC, eglDestroyImage)                             \
    X(PFNEGLRELEASETHREADPROC, eglReleaseThread)                           \
    X(PFNEGLDEBUGMESSAGECONTROLKHRPROC, eglDebugMessageControlKHR)

    // Kept outside the list because resolve() falls back on it, so it must be loaded before the
    // entries of the list.
    PFNEGLGETPROCADDRESSPROC eglGetProcAddress = nullptr;
#define DECLARE_ENTRY(type, name) type name = nullptr;
    HOST_EGL_FUNCTIONS(DECLARE_ENTRY)
#undef DECLARE_ENTRY

    void load(SharedLibrary* lib) {
        // Without a library every entry stays null, which is why the callers test an entry before
        // using it.
        if (!lib) return;
        eglGetProcAddress =
            reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(lib->findSymbol("eglGetProcAddress"));
#define LOAD_ENTRY(type, name) name = reinterpret_cast<type>(resolve(lib, #name));
        HOST_EGL_FUNCTIONS(LOAD_ENTRY)
#undef LOAD_ENTRY
    }

private:
    // Exported symbols win; eglGetProcAddress is the fallback for extension functions the library
    // does not export. EGL allows it to return a non-null pointer even for a function the display
    // does not support, so a non-null result is no proof of support and the extension string has
    // to be checked as well.
    void* resolve(SharedLibrary* lib, const char* name) {
        if (void* p = lib->findSymbol(name)) return p;
        return eglGetProcAddress ? reinterpret_cast<void*>(eglGetProcAddress(name)) : nullptr;
    }
};

// Wraps a host EGLConfig. The handle belongs to the host display and is not released here, so
// clones can share it and be deleted in any order.
class EglOsEglPixelFormat : public EglOS::PixelFormat {
public:
    EglOsEglPixelFormat(EGLConfig config, EGLint renderableType)
        : m_config(config), m_renderableType(renderableType) {}
    EglOS::PixelFormat* clone() override {
        return new EglOsEglPixelFormat(m_config, m_renderableType);
    }
    EGLConfig config() const { return m_config; }
    EGLint renderableType() const { return m_renderableType; }

private:
    EGLConfig m_config;
    // The host's own renderable bits, without the GLES 1 bit that queryConfigs adds to what it
    // reports.
    EGLint m_renderableType;
};

// The cast is unchecked, so the format must come from this back-end. A null format yields a null
// config.
EGLConfig configOf(const EglOS::PixelFormat* format) {
    return format ? static_cast<const EglOsEglPixelFormat*>(format)->config() : nullptr;
}

// Owns one host context and destroys it when the last shared reference goes. EGL delays the real
// destruction while the context is still current on some thread.
class EglOsEglContext : public EglOS::Context {
public:
    EglOsEglContext(const EglDispatch* dispatch, EGLDisplay display, EGLContext context)
        : m_dispatch(dispatch), m_display(display), m_context(context) {}
    ~EglOsEglContext() override {
        if (m_dispatch->eglDestroyContext) m_dispatch->eglDestroyContext(m_display, m_context);
    }
    void* getNative() override { return m_context; }

private:
    // Points into the display object that made the context and is used by the destructor, so that
    // display must still exist then.
    const EglDispatch* m_dispatch;
    EGLDisplay m_display;
    EGLContext m_context;
};

// The base struct has no virtual destructor, so a record must be deleted as EglOsEglSurface, as
// releasePbuffer does.
struct EglOsEglSurface : EglOS::Surface {
    EglOsEglSurface(int32_t type, EGLSurface surface, void* window)
        : EglOS::Surface(type), hndl(surface), win(window) {}
    // EGL_NO_SURFACE for pbuffers, which have no host surface in this back-end.
    EGLSurface hndl;
    // The native window behind the surface, kept so that its validity can be checked again later;
    // null for pbuffers.
    void* win;
};

// Window checks on the X server of the X11 platform, through libX11 loaded at run time. A
// check traps the X errors of its own requests only: its handler is installed for the length
// of the check, under one lock of the process, and every other X error raised meanwhile (on
// another connection, or on this one before the check) goes on to the handler that was there
// before, which is put back afterwards.
class X11Windows {
public:
    // m_display is set last and only if every function was found, so a non-null m_display tells
    // windowSize that all the pointers are usable. Any failure leaves it null and every window
    // check then answers false.
    X11Windows() {
        SharedLibrary* lib = openLibrary("EglOsEglDisplay", "X11", "libX11.so.6", true);
        if (!lib) return;
        auto initThreads = reinterpret_cast<Status (*)()>(lib->findSymbol("XInitThreads"));
        auto openDisplay =
            reinterpret_cast<Display* (*)(const char*)>(lib->findSymbol("XOpenDisplay"));
        m_getAttributes = reinterpret_cast<Status (*)(Display*, Window, XWindowAttributes*)>(
            lib->findSymbol("XGetWindowAttributes"));
        m_setErrorHandler = reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(
            lib->findSymbol("XSetErrorHandler"));
        m_nextRequest =
            reinterpret_cast<unsigned long (*)(Display*)>(lib->findSymbol("XNextRequest"));
        m_sync = reinterpret_cast<int (*)(Display*, Bool)>(lib->findSymbol("XSync"));
        if (!initThreads || !openDisplay || !m_getAttributes || !m_setErrorHandler ||
            !m_nextRequest || !m_sync) {
            return;
        }
        // Has to come before the first other Xlib call here, since window checks may run on
        // several threads.
        initThreads();
        // A null name makes Xlib take the server from DISPLAY. This connection is private to the
        // window checks.
        m_display = openDisplay(nullptr);
    }

    // The window's size, when it is a live window of the server.
    bool windowSize(void* window, int* width, int* height) {
        if (!m_display || !window) return false;
        XWindowAttributes attributes = {};
        Status ok = 0;
        {
            // Xlib has a single error handler per process, so installing and restoring it must not
            // overlap with another check, even one made by another X11Windows object.
            std::lock_guard<std::mutex> lock(trapLock());
            // The connection and first serial are stored before the handler goes in, because an
            // error on any thread may reach the handler as soon as it is installed.
            s_trapDisplay = m_display;
            s_trapFirstSerial = m_nextRequest(m_display);
            // Usually the handler this check put back last time is still the one in place.
            s_previous = s_lastRestored.load();
            // Xlib reveals the previous handler only by replacing it, so for a moment the trap
            // runs before s_previous is known to be right. The value stored above covers that gap,
            // and the next line corrects it.
            const XErrorHandler previous = m_setErrorHandler(trapOwnErrors);
            s_previous = previous;
            // For a dead window the server answers with an error. Xlib's default handler would end
            // the process; the trap swallows the error and the call returns 0.
            ok = m_getAttributes(m_display, reinterpret_cast<Window>(window), &attributes);
            // Waits until the server has handled all requests sent so far, so that any error they
            // caused arrives while the trap is still installed.
            m_sync(m_display, False);
            m_setErrorHandler(previous);
            s_lastRestored = previous;
            s_trapDisplay = nullptr;
        }
        // A failed check leaves width and height untouched. Either pointer may be null, as when
        // only validity is asked.
        if (!ok) return false;
        if (width) *width = attributes.width;
        if (height) *height = attributes.height;
        return true;
    }

private:
    static std::mutex& trapLock() {
        static std::mutex lock;
        return lock;
    }

    // Runs on whichever thread Xlib reports the error. If the check's first request has serial
    // 120, an error on its connection with serial 120 or above is dropped, while one with serial
    // 118, or one from another connection, is passed on.
    static int trapOwnErrors(Display* display, XErrorEvent* event) {
        if (display == s_trapDisplay.load() && event->serial >= s_trapFirstSerial.load()) {
            return 0;
        }
        const XErrorHandler previous = s_previous.load();
        // Comparing with trapOwnErrors keeps the handler from calling itself without end if it was
        // recorded as its own predecessor.
        return previous && previous != trapOwnErrors ? previous(display, event) : 0;
    }

    // Static because an X error handler is a plain function with no user data, and atomic because
    // it reads these without holding trapLock.
    static inline std::atomic<Display*> s_trapDisplay{nullptr};
    static inline std::atomic<unsigned long> s_trapFirstSerial{0};
    static inline std::atomic<XErrorHandler> s_previous{nullptr};
    static inline std::atomic<XErrorHandler> s_lastRestored{nullptr};

    Display* m_display = nullptr;
    Status (*m_getAttributes)(Display*, Window, XWindowAttributes*) = nullptr;
    XErrorHandler (*m_setErrorHandler)(XErrorHandler) = nullptr;
    unsigned long (*m_nextRequest)(Display*) = nullptr;
    int (*m_sync)(Display*, Bool) = nullptr;
};

// Stays a valid object even when the host has no usable EGL: the strings are empty, the version
// remains GLES 2, and calls report failure through their return values.
class EglOsEglDisplay : public EglOS::Display {
public:
    explicit EglOsEglDisplay(bool nullBackend);

    GLESDispatchMaxVersion getMaxGlesVersion() override { return m_glesVersion; }
    const char* getExtensionString() override { return m_extensions.c_str(); }
    const char* getVendorString() override { return m_vendor.c_str(); }
    void queryConfigs(int renderableType, EglOS::AddConfigCallback callback,
                      void* userData) override;
    // Without the X11 platform there is no m_x11, and no window counts as valid.
    bool isValidNativeWindow(void* window) override {
        return m_x11 && m_x11->windowSize(window, nullptr, nullptr);
    }
    // Pbuffer records are refused by type before their null window is looked at.
    bool isValidNativeWindow(EglOS::Surface* surface) override {
        if (!surface || surface->type != EglOS::SURFACE_WINDOW) return false;
        return isValidNativeWindow(static_cast<EglOsEglSurface*>(surface)->win);
    }
    // Reports the size alone; the pixel format is not compared with the window.
    bool checkWindowFormatAndSize(void* window, EglOS::PixelFormat*, int* width,
                                  int* height) override {
        return m_x11 && m_x11->windowSize(window, width, height);
    }
    std::shared_ptr<EglOS::Context> createContext(int profileMask,
                                                  const EglOS::PixelFormat* format,
                                                  EglOS::Context* sharedContext,
                                                  GLESVersion version) override;
    // Makes only a record: the requested size and format are not used and no host surface is
    // created. The caller gives it back through releasePbuffer.
    EglOS::Surface* createPbufferSurface(const EglOS::PixelFormat*,
                                         const EglOS::PbufferInfo*) override {
        return new EglOsEglSurface(EglOS::SURFACE_PBUFFER, EGL_NO_SURFACE, nullptr);
    }
    EGLImageKHR createImageKHR(EGLDisplay display, EGLContext context, EGLenum target,
                               EGLClientBuffer buffer, const EGLint* attribs) override {
        if (!m_egl.eglCreateImageKHR) return EGL_NO_IMAGE_KHR;
        return m_egl.eglCreateImageKHR(display, context, target, buffer, attribs);
    }
    // Reports EGL_FALSE when the host lacks the entry point, matching createImageKHR, which then
    // never produced an image.
    EGLBoolean destroyImageKHR(EGLDisplay display, EGLImageKHR image) override {
        if (!m_egl.eglDestroyImageKHR) return EGL_FALSE;
        return m_egl.eglDestroyImageKHR(display, image);
    }
    void* getNative() override { return m_display; }
    bool releasePbuffer(EglOS::Surface* surface) override;
    bool makeCurrent(EglOS::Surface* read, EglOS::Surface* draw,
                     EglOS::Context* context) override;
    bool swapBuffers(EglOS::Surface* surface) override {
        if (!surface || !m_egl.eglSwapBuffers) return false;
        return m_egl.eglSwapBuffers(m_display, static_cast<EglOsEglSurface*>(surface)->hndl) !=
               EGL_FALSE;
    }
    bool releaseThread() override {
        return m_egl.eglReleaseThread && m_egl.eglReleaseThread() != EGL_FALSE;
    }

    EglOS::Surface* createWindowSurface(EglOS::PixelFormat* format, void* window);
    void* getProcAddress(const char* name) {
        return m_egl.eglGetProcAddress ? reinterpret_cast<void*>(m_egl.eglGetProcAddress(name))
                                       : nullptr;
    }
    EGLint debugMessageControl(EGLDEBUGPROCKHR callback, const EGLAttrib* attribs) {
        if (!m_egl.eglDebugMessageControlKHR) return EGL_BAD_ATTRIBUTE;
        return m_egl.eglDebugMessageControlKHR(callback, attribs);
    }

private:
    EGLDisplay chooseDisplay(bool nullBackend);
    EGLDisplay platformDisplay(EGLenum platform, const EGLAttrib* attribs);
    // Copies the host's string and turns a null answer into an empty one, so a caller that must
    // tell the two apart has to ask the host itself, as createContext does.
    std::string queryString(EGLint name) {
        const char* s = m_egl.eglQueryString ? m_egl.eglQueryString(m_display, name) : nullptr;
        return s ? s : "";
    }
    void probeMaxGlesVersion();

    bool m_verbose = false;
    EGLDisplay m_display = EGL_NO_DISPLAY;
    // Contexts hold the address of this table, so it must not be moved or replaced while one is
    // alive.
    EglDispatch m_egl;
    SharedLibrary* m_lib = nullptr;
    std::string m_extensions;
    std::string m_vendor;
    // The fallback reported when the probe cannot run or finds no GLES 3 context.
    GLESDispatchMaxVersion m_glesVersion = GLES_DISPATCH_MAX_VERSION_2;
    std::unique_ptr<X11Windows> m_x11;  // with the X11 platform only
};

// The order matters: entry points are needed to choose a display, and the extension and vendor
// strings can be read only once that display is initialised. If there is no display or no
// eglInitialize, it logs and returns with the defaults in place.
EglOsEglDisplay::EglOsEglDisplay(bool nullBackend) {
    m_lib = openLibrary("EglOsEglDispatcher", "EGL", "libEGL.so.1", true);
    m_egl.load(m_lib);
    m_verbose = host_egl::envFlagIsOne("TAVORO_CINDRA_VERBOSE");
    m_display = chooseDisplay(nullBackend);
    if (m_display == EGL_NO_DISPLAY || !m_egl.eglInitialize) {
        ERR("%s: no host EGL display", "EglOsEglDisplay");
        return;
    }
    m_egl.eglInitialize(m_display, nullptr, nullptr);
    if (m_egl.eglSwapInterval) m_egl.eglSwapInterval(m_display, 0);
    m_extensions = queryString(EGL_EXTENSIONS);
    m_vendor = queryString(EGL_VENDOR);
    if (m_verbose) {
        fprintf(stderr, "%s: client exts: [%s]\n", "EglOsEglDisplay", m_extensions.c_str());
    }
    // The bound API is per-thread state in EGL. OpenGL ES is also the initial value on every
    // thread, so other threads need no call of their own.
    if (m_egl.eglBindAPI) m_egl.eglBindAPI(EGL_OPENGL_ES_API);
    // The host driver keeps its compiled shaders in our cache when it offers the blob-cache
    // extension; without it the hook stays off.
    if (m_egl.eglSetBlobCacheFuncsTAVORO &&
        hasExtension(m_extensions.c_str(), "EGL_TAVORO_blob_cache")) {
        using SetBlob = void (*)(const void*, ssize_t, const void*, ssize_t);
        using GetBlob = ssize_t (*)(const void*, ssize_t, void*, ssize_t);
        using SetFuncs = void (*)(EGLDisplay, SetBlob, GetBlob);
        // Installed before probeMaxGlesVersion creates the first host context, so no context of
        // this display predates the hooks.
        reinterpret_cast<SetFuncs>(m_egl.eglSetBlobCacheFuncsTAVORO)(
            m_display, nimbrel::egl::blobCacheSet, nimbrel::egl::blobCacheGet);
    }
    probeMaxGlesVersion();
}

// Returns EGL_NO_DISPLAY when the host lacks the entry point, which chooseDisplay treats like an
// unsupported platform and moves on to its next choice.
EGLDisplay EglOsEglDisplay::platformDisplay(EGLenum platform, const EGLAttrib* attribs) {
    if (!m_egl.eglGetPlatformDisplay) return EGL_NO_DISPLAY;
    return m_egl.eglGetPlatformDisplay(platform, EGL_DEFAULT_DISPLAY, attribs);
}

// Tries the explicitly requested platform first and falls through to the ordinary choice if it is
// not available. So a null back-end request that fails can still end up on X11 when DISPLAY is
// set. With DISPLAY unset, as in the EglInitRace test, the X11 step is skipped and surfaceless
// comes next.
EGLDisplay EglOsEglDisplay::chooseDisplay(bool nullBackend) {
    EGLDisplay display = EGL_NO_DISPLAY;
    if (nullBackend) {
        // Rendering without any window system.
        display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr);
        if (display == EGL_NO_DISPLAY) {
            fprintf(stderr, "%s: no display found that supports null backend\n",
                    "EglOsEglDisplay");
        }
    } else if (host_egl::envFlagIsOne("TAVORO_CINDRA_EXPERIMENTAL_FAST_PATH")) {
        const EGLAttrib attribs[] = {
            kPlatformType, kPlatformTypeD3D11, kPresentPath, kPresentPathFast, EGL_NONE,
        };
        display = platformDisplay(kTranslationPlatform, attribs);
        if (display == EGL_NO_DISPLAY) {
            fprintf(stderr, "%s: no display found that supports the requested extensions\n",
                    "EglOsEglDisplay");
        }
    }
    // Returns before m_x11 is made, so on a null back-end or fast-path display the window checks
    // answer false.
    if (display != EGL_NO_DISPLAY) return display;
    // One platform per process: X11 when there is a server to show windows on, else
    // surfaceless.
    if (!tavoro::base::getEnvironmentVariable("DISPLAY").empty()) {
        display = platformDisplay(EGL_PLATFORM_X11_KHR, nullptr);
        if (display != EGL_NO_DISPLAY) {
            m_x11 = std::make_unique<X11Windows>();
            return display;
        }
    }
    display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr);
    // Last resort for hosts without platform displays or without the surfaceless platform: the
    // host picks its own default.
    if (display == EGL_NO_DISPLAY && m_egl.eglGetDisplay) {
        display = m_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    }
    return display;
}

// Finds the highest version by actually creating contexts, 3.1 first and then 3.0. If the host
// refuses minor 1 but accepts minor 0, the result is GLES_DISPATCH_MAX_VERSION_3_0; if it refuses
// both, or an earlier step fails, the GLES 2 default stays.
void EglOsEglDisplay::probeMaxGlesVersion() {
    if (!m_egl.eglChooseConfig || !m_egl.eglCreatePbufferSurface || !m_egl.eglCreateContext ||
        !m_egl.eglDestroyContext || !m_egl.eglDestroySurface) {
        return;
    }
    // Renderable type is matched as a mask, so a config must support both GLES 2 and GLES 3 to
    // qualify.
    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!m_egl.eglChooseConfig(m_display, configAttribs, &config, 1, &count) || count < 1) {
        return;
    }
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface pbuffer = m_egl.eglCreatePbufferSurface(m_display, config, pbufferAttribs);
    if (pbuffer == EGL_NO_SURFACE) return;
    for (EGLint minor : {1, 0}) {
        const EGLint attribs[] = {
            EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, minor, EGL_NONE,
        };
        EGLContext context = m_egl.eglCreateContext(m_display, config, EGL_NO_CONTEXT, attribs);
        if (context != EGL_NO_CONTEXT) {
            m_glesVersion =
                minor == 1 ? GLES_DISPATCH_MAX_VERSION_3_1 : GLES_DISPATCH_MAX_VERSION_3_0;
            // The context was never made current, so it is destroyed at once. Leaving the loop
            // here keeps a successful 3.1 from being overwritten by 3.0.
            m_egl.eglDestroyContext(m_display, context);
            break;
        }
    }
    m_egl.eglDestroySurface(m_display, pbuffer);
}

// Asks for the number of configs, then fetches them, and passes each to the callback in the host's
// order. The renderable type argument is ignored: the filter always wants pbuffer support, GLES 3
// and at least one bit of red, green and blue, while alpha may be zero.
void EglOsEglDisplay::queryConfigs(int, EglOS::AddConfigCallback callback, void* userData) {
    if (!m_egl.eglChooseConfig || !m_egl.eglGetConfigAttrib) return;
    const EGLint attribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
        EGL_RED_SIZE, 1, EGL_GREEN_SIZE, 1, EGL_BLUE_SIZE, 1, EGL_ALPHA_SIZE, 0,
        EGL_NONE,
    };
    EGLint count = 0;
    if (!m_egl.eglChooseConfig(m_display, attribs, nullptr, 0, &count) || count <= 0) return;
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    if (!m_egl.eglChooseConfig(m_display, attribs, configs.data(), count, &count)) return;
    // The second call may return fewer configs than the first announced; the unfilled tail must
    // not be reported as configs.
    configs.resize(static_cast<size_t>(std::max(count, 0)));
    if (m_verbose) fprintf(stderr, "%s: num configs: %d\n", "queryConfigs", count);

    for (EGLConfig config : configs) {
        auto get = [&](EGLint attrib) {
            // An attribute the host does not know leaves this zero, so it is reported as 0.
            EGLint v = 0;
            m_egl.eglGetConfigAttrib(m_display, config, attrib, &v);
            return v;
        };
        const EGLint renderableType = get(EGL_RENDERABLE_TYPE);
        // Lives for one pass of the loop, so the callback has to copy what it wants to keep. The
        // pixel format it points to is the exception, as it passes to the callback.
        EglOS::ConfigInfo info;
        info.frmt = new EglOsEglPixelFormat(config, renderableType);
        info.redSize = get(EGL_RED_SIZE);
        info.greenSize = get(EGL_GREEN_SIZE);
        info.blueSize = get(EGL_BLUE_SIZE);
        info.alphaSize = get(EGL_ALPHA_SIZE);
        info.caveat = get(EGL_CONFIG_CAVEAT);
        info.depthSize = get(EGL_DEPTH_SIZE);
        info.frameBufferLevel = get(EGL_LEVEL);
        info.maxPbufferWidth = get(EGL_MAX_PBUFFER_WIDTH);
        info.maxPbufferHeight = get(EGL_MAX_PBUFFER_HEIGHT);
        info.maxPbufferSize = get(EGL_MAX_PBUFFER_PIXELS);
        info.nativeRenderable = get(EGL_NATIVE_RENDERABLE);
        // GLES 1 guests run on GLES 3 host contexts, so every config reported here can serve them
        // even if the host does not say so. A host value of 0x44 (GLES 2 and 3) is reported as
        // 0x45. Without this bit, choosing a config for GLES 1 could find nothing.
        info.renderableType = renderableType | EGL_OPENGL_ES_BIT;
        info.nativeVisualId = get(EGL_NATIVE_VISUAL_ID);
        info.nativeVisualType = get(EGL_NATIVE_VISUAL_TYPE);
        info.samplesPerPixel = get(EGL_SAMPLES);
        info.stencilSize = get(EGL_STENCIL_SIZE);
        info.surfaceType = get(EGL_SURFACE_TYPE);
        info.transparentType = get(EGL_TRANSPARENT_TYPE);
        info.transparentRedValue = get(EGL_TRANSPARENT_RED_VALUE);
        info.transparentGreenValue = get(EGL_TRANSPARENT_GREEN_VALUE);
        info.transparentBlueValue = get(EGL_TRANSPARENT_BLUE_VALUE);
        info.recordable = 0;
        callback(userData, &info);
    }
}

// Ignores the profile mask. The shared context must come from this back-end, since its native
// handle goes straight to the host.
std::shared_ptr<EglOS::Context> EglOsEglDisplay::createContext(int,
                                                               const EglOS::PixelFormat* format,
                                                               EglOS::Context* sharedContext,
                                                               GLESVersion version) {
    if (!m_egl.eglCreateContext || !m_egl.eglDestroyContext) return {};
    const std::string extensions = queryString(EGL_EXTENSIONS);
    const std::string vendor = queryString(EGL_VENDOR);
    // Asks again because queryString hides a null answer, and contextAttribs needs null to tell an
    // unanswered query from a list without the extension.
    const char* ext = m_egl.eglQueryString && m_egl.eglQueryString(m_display, EGL_EXTENSIONS)
                          ? extensions.c_str()
                          : nullptr;
    const std::vector<EGLint> attribs = host_egl::contextAttribs(
        version, ext, vendor.c_str(),
        tavoro::base::getEnvironmentVariable("TAVORO_CINDRA_EGL_VALIDATION"));
    EGLContext share = sharedContext ? sharedContext->getNative() : EGL_NO_CONTEXT;
    EGLContext context =
        m_egl.eglCreateContext(m_display, configOf(format), share, attribs.data());
    // A failed creation is a failure, not a context without a host context.
    if (context == EGL_NO_CONTEXT) return {};
    return std::make_shared<EglOsEglContext>(&m_egl, m_display, context);
}

// Also serves window surfaces, through the default releaseWindowSurface. The record is deleted
// even when the host fails to destroy its surface, so the caller must not use it again after
// either result.
bool EglOsEglDisplay::releasePbuffer(EglOS::Surface* surface) {
    if (!surface) return false;
    auto* record = static_cast<EglOsEglSurface*>(surface);
    bool ok = true;
    if (record->hndl != EGL_NO_SURFACE) {
        ok = m_egl.eglDestroySurface && m_egl.eglDestroySurface(m_display, record->hndl);
    }
    delete record;
    return ok;
}

// The parameters run read then draw, while eglMakeCurrent takes draw then read. Pbuffer records
// pass EGL_NO_SURFACE, so their context becomes current without a host surface, which needs a host
// that supports surfaceless contexts.
bool EglOsEglDisplay::makeCurrent(EglOS::Surface* read, EglOS::Surface* draw,
                                  EglOS::Context* context) {
    // A context needs a read surface record, even one without a host surface; with no context,
    // null surfaces are the normal way to release the thread.
    if (!read && context) return false;
    if (!m_egl.eglMakeCurrent) return false;
    auto surfaceOf = [](EglOS::Surface* s) {
        return s ? static_cast<EglOsEglSurface*>(s)->hndl : EGL_NO_SURFACE;
    };
    return m_egl.eglMakeCurrent(m_display, surfaceOf(draw), surfaceOf(read),
                                context ? context->getNative() : EGL_NO_CONTEXT) != EGL_FALSE;
}

EglOS::Surface* EglOsEglDisplay::createWindowSurface(EglOS::PixelFormat* format, void* window) {
    if (!m_egl.eglCreateWindowSurface) return nullptr;
    const std::string extensions = queryString(EGL_EXTENSIONS);
    EGLint directComposition[] = {kDirectComposition, EGL_TRUE, EGL_NONE};
    EGLint plain[] = {EGL_NONE};
    // Both lists are locals that stay alive until the host call below has read the chosen one.
    const EGLint* attribs =
        hasExtension(extensions.c_str(), "EGL_MORVEL_direct_composition") ? directComposition
                                                                           : plain;
    EGLSurface surface =
        m_egl.eglCreateWindowSurface(m_display, configOf(format),
                                     reinterpret_cast<EGLNativeWindowType>(window), attribs);
    if (surface == EGL_NO_SURFACE) return nullptr;
    // The caller owns the record and returns it through the display's releaseWindowSurface, which
    // destroys the host surface too.
    return new EglOsEglSurface(EglOS::SURFACE_WINDOW, surface, window);
}

// Opens the GL libraries when it is constructed but leaves the display until a method first needs
// it.
class EglEngine : public EglOS::Engine {
public:
    explicit EglEngine(bool nullBackend) : m_nullBackend(nullBackend) {}

    EglOS::Display* getDefaultDisplay() override { return display(m_nullBackend); }
    GlLibrary* getGlLibrary() override { return &m_glLibrary; }
    void* eglGetProcAddress(const char* name) override {
        return display(false)->getProcAddress(name);
    }
    EGLint eglDebugMessageControlKHR(EGLDEBUGPROCKHR callback,
                                     const EGLAttrib* attribs) override {
        return display(false)->debugMessageControl(callback, attribs);
    }
    EglOS::Surface* createWindowSurface(EglOS::PixelFormat* format, void* window) override {
        return display(false)->createWindowSurface(format, window);
    }

private:
    // The process's display, made by the first caller with its flag.
    static EglOsEglDisplay* display(bool nullBackend) {
        // C++ runs this initialiser once and makes other threads wait for it, so threads starting
        // together share one fully built display. The flag counts only in that first call; later
        // calls get the same object whatever they pass. It is never deleted, which keeps the table
        // used by contexts valid until the process ends.
        static EglOsEglDisplay* instance = new EglOsEglDisplay(nullBackend);
        return instance;
    }

    EglOsGlLibrary m_glLibrary;
    bool m_nullBackend;
};

}  // namespace

// As with the display, the flag takes effect in the first call alone, and concurrent first calls
// get the same engine. Callers must not delete it.
EglOS::Engine* getEglOsEngine(bool nullBackend) {
    static EglEngine* engine = new EglEngine(nullBackend);  // lives for the process
    return engine;
}
