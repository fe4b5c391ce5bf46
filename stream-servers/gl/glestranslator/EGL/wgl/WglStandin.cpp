// The WGL/GDI stand-in over EGL desktop GL. Every entry point keeps the calling thread's last
// error as the window system does: set on failure, left alone on success.
#include "stream-servers/gl/glestranslator/EGL/wgl/WglStandin.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

using namespace wgl;

namespace {

constexpr char kExtensions[] =
    "WGL_ARB_extensions_string WGL_ARB_pixel_format WGL_ARB_make_current_read WGL_ARB_pbuffer "
    "WGL_ARB_create_context WGL_ARB_create_context_profile WGL_EXT_swap_control";

struct Format {
    NimbrelWglFormat info;
    EGLConfig config = nullptr;
};

// A window of the table, or an X11 window the back-end was handed. Class-owned DCs: one DC per
// window for its whole life.
struct WindowRecord {
    int format = 0;
    int width = 1;
    int height = 1;
    unsigned long xid = 0;
    EGLSurface surface = EGL_NO_SURFACE;
    HDC dc = nullptr;
    // An X11 window's DC is taken and given back: its EGL surface lives while the DC is held
    // (and is made again when needed), its pixel format for the window's life.
    int dcHolds = 0;
};

struct Pbuffer {
    int format = 0;
    EGLSurface surface = EGL_NO_SURFACE;
};

// What a DC draws to: a window or a pbuffer.
struct Dc {
    HWND window = nullptr;
    HPBUFFER pbuffer = nullptr;
};

struct Context {
    int format = 0;
    std::vector<EGLint> attribs;  // as created, for a re-creation by wglShareLists
    EGLContext egl = EGL_NO_CONTEXT;
    bool everCurrent = false;
};

struct Failure {
    int remaining = 0;
    DWORD lastError = 0;
};

struct State {
    std::recursive_mutex lock;
    bool initialised = false;
    bool scripted = false;
    ::Display* x = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    std::vector<Format> formats;
    std::set<std::string> classes;
    std::unordered_map<uintptr_t, WindowRecord> windows;
    std::unordered_map<uintptr_t, Dc> dcs;
    std::unordered_map<uintptr_t, Pbuffer> pbuffers;
    std::unordered_map<uintptr_t, Context> contexts;
    uintptr_t nextHandle = uintptr_t{1} << 40;  // above every X11 window id
    int coreMajor = -1;
    int coreMinor = 0;
    std::unordered_map<std::string, Failure> failures;
    std::string extensions = kExtensions;
    NimbrelWglCounters counters{};
};

State& state() {
    static State* s = new State();  // lives for the process: thread exits still reach it
    return *s;
}

std::atomic<void (*)(uint32_t)> gSleep{nullptr};
thread_local DWORD tLastError = 0;
thread_local HGLRC tCurrentContext = nullptr;
thread_local HDC tCurrentDraw = nullptr;
thread_local HDC tCurrentRead = nullptr;

template <typename T>
T fail(DWORD error, T result) {
    tLastError = error;
    return result;
}

// True when a failure of this entry point is scripted; the last error is then set.
bool injectedFailure(State& s, const char* name) {
    auto it = s.failures.find(name);
    if (it == s.failures.end() || it->second.remaining == 0) return false;
    if (it->second.remaining > 0) --it->second.remaining;
    tLastError = it->second.lastError;
    return true;
}

void* newHandle(State& s) { return reinterpret_cast<void*>(s.nextHandle++); }

// ---- The driver: EGL desktop GL.

// X11 errors of the stand-in's own connection are the answers of its checks; the others go on
// to the handler that was in place.
std::atomic<::Display*> gTrapDisplay{nullptr};
std::atomic<XErrorHandler> gPreviousHandler{nullptr};

int trapOwnErrors(::Display* display, XErrorEvent* event) {
    if (display == gTrapDisplay.load()) return 0;
    const XErrorHandler previous = gPreviousHandler.load();
    return previous && previous != trapOwnErrors ? previous(display, event) : 0;
}

// The size of a live X11 window, under the state lock.
bool x11WindowSize(State& s, unsigned long xid, int* width, int* height) {
    if (!s.x || xid == 0 || xid > 0xffffffffu) return false;
    XWindowAttributes attributes = {};
    gTrapDisplay = s.x;
    const XErrorHandler previous = XSetErrorHandler(trapOwnErrors);
    gPreviousHandler = previous;
    const Status ok = XGetWindowAttributes(s.x, xid, &attributes);
    XSync(s.x, False);
    XSetErrorHandler(previous);
    gTrapDisplay = nullptr;
    if (!ok) return false;
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

void fillDescriptor(EGLDisplay dpy, EGLConfig config, NimbrelWglFormat* f) {
    auto get = [&](EGLint attrib) {
        EGLint v = 0;
        eglGetConfigAttrib(dpy, config, attrib, &v);
        return v;
    };
    const EGLint surfaceType = get(EGL_SURFACE_TYPE);
    PIXELFORMATDESCRIPTOR& pfd = f->pfd;
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER |
                  ((surfaceType & EGL_WINDOW_BIT) ? PFD_DRAW_TO_WINDOW : 0);
    pfd.iPixelType = get(EGL_COLOR_BUFFER_TYPE) == EGL_RGB_BUFFER ? PFD_TYPE_RGBA
                                                                   : PFD_TYPE_COLORINDEX;
    pfd.cColorBits = static_cast<BYTE>(get(EGL_BUFFER_SIZE));
    pfd.cRedBits = static_cast<BYTE>(get(EGL_RED_SIZE));
    pfd.cGreenBits = static_cast<BYTE>(get(EGL_GREEN_SIZE));
    pfd.cBlueBits = static_cast<BYTE>(get(EGL_BLUE_SIZE));
    pfd.cAlphaBits = static_cast<BYTE>(get(EGL_ALPHA_SIZE));
    pfd.cDepthBits = static_cast<BYTE>(get(EGL_DEPTH_SIZE));
    pfd.cStencilBits = static_cast<BYTE>(get(EGL_STENCIL_SIZE));
    f->drawToWindow = (surfaceType & EGL_WINDOW_BIT) != 0;
    f->drawToPbuffer = (surfaceType & EGL_PBUFFER_BIT) != 0;
    f->transparent = get(EGL_TRANSPARENT_TYPE) == EGL_TRANSPARENT_RGB;
    f->transparentRed = get(EGL_TRANSPARENT_RED_VALUE);
    f->transparentGreen = get(EGL_TRANSPARENT_GREEN_VALUE);
    f->transparentBlue = get(EGL_TRANSPARENT_BLUE_VALUE);
}

void openDriver(State& s) {
    const char* display = getenv("DISPLAY");
    if (display && *display) {
        XInitThreads();
        s.x = XOpenDisplay(nullptr);
        if (s.x) s.dpy = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, s.x, nullptr);
    }
    if (s.dpy == EGL_NO_DISPLAY) {
        s.dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (s.dpy == EGL_NO_DISPLAY || !eglInitialize(s.dpy, nullptr, nullptr)) {
        s.dpy = EGL_NO_DISPLAY;
        return;
    }
    EGLint count = 0;
    eglGetConfigs(s.dpy, nullptr, 0, &count);
    std::vector<EGLConfig> configs(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) eglGetConfigs(s.dpy, configs.data(), count, &count);
    configs.resize(static_cast<size_t>(std::max(count, 0)));
    for (EGLConfig config : configs) {
        EGLint renderable = 0;
        eglGetConfigAttrib(s.dpy, config, EGL_RENDERABLE_TYPE, &renderable);
        if (!(renderable & EGL_OPENGL_BIT)) continue;
        Format f{};
        f.config = config;
        fillDescriptor(s.dpy, config, &f.info);
        s.formats.push_back(f);
    }
}

bool driverUp(State& s) { return !s.scripted && s.dpy != EGL_NO_DISPLAY; }

// Takes the state lock and opens the driver on first use.
std::unique_lock<std::recursive_mutex> locked(State& s) {
    std::unique_lock<std::recursive_mutex> lock(s.lock);
    if (!s.initialised && !s.scripted) {
        s.initialised = true;
        openDriver(s);
    }
    return lock;
}

const Format* formatAt(State& s, int index) {
    if (index < 1 || static_cast<size_t>(index) > s.formats.size()) return nullptr;
    return &s.formats[static_cast<size_t>(index) - 1];
}

Dc* dcOf(State& s, HDC dc) {
    auto it = s.dcs.find(reinterpret_cast<uintptr_t>(dc));
    return it == s.dcs.end() ? nullptr : &it->second;
}

WindowRecord* windowOf(State& s, HWND window) {
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == s.windows.end() ? nullptr : &it->second;
}

Context* contextOf(State& s, HGLRC context) {
    auto it = s.contexts.find(reinterpret_cast<uintptr_t>(context));
    return it == s.contexts.end() ? nullptr : &it->second;
}

// The pixel format of what the DC draws to; 0 when it has none.
int formatOfDc(State& s, Dc* dc) {
    if (!dc) return 0;
    if (dc->pbuffer) {
        auto it = s.pbuffers.find(reinterpret_cast<uintptr_t>(dc->pbuffer));
        return it == s.pbuffers.end() ? 0 : it->second.format;
    }
    WindowRecord* w = windowOf(s, dc->window);
    return w ? w->format : 0;
}

// The EGL surface a DC draws to: none for hidden windows (the context runs surfaceless), the
// window surface of an X11 window, the pbuffer's own.
EGLSurface surfaceOfDc(State& s, Dc* dc) {
    if (!dc) return EGL_NO_SURFACE;
    if (dc->pbuffer) {
        auto it = s.pbuffers.find(reinterpret_cast<uintptr_t>(dc->pbuffer));
        return it == s.pbuffers.end() ? EGL_NO_SURFACE : it->second.surface;
    }
    WindowRecord* w = windowOf(s, dc->window);
    if (!w) return EGL_NO_SURFACE;
    const Format* f = formatAt(s, w->format);
    if (w->xid && w->surface == EGL_NO_SURFACE && f && driverUp(s)) {
        w->surface = eglCreatePlatformWindowSurface(s.dpy, f->config, &w->xid, nullptr);
    }
    return w->surface;
}

DWORD eglFailure() { return 0xC0070000u | static_cast<DWORD>(eglGetError() & 0xffff); }

// Parses a context attribute list; false on an unknown attribute.
bool parseContextAttribs(const int* list, int* major, int* minor, int* profile) {
    *major = 1;
    *minor = 0;
    *profile = WGL_CONTEXT_CORE_PROFILE_BIT_ARB;
    for (const int* p = list; p && p[0] != 0; p += 2) {
        switch (p[0]) {
            case WGL_CONTEXT_MAJOR_VERSION_ARB: *major = p[1]; break;
            case WGL_CONTEXT_MINOR_VERSION_ARB: *minor = p[1]; break;
            case WGL_CONTEXT_PROFILE_MASK_ARB: *profile = p[1]; break;
            case WGL_CONTEXT_FLAGS_ARB: break;
            default: return false;
        }
    }
    return true;
}

HGLRC createContextLocked(State& s, HDC dc, HGLRC share, std::vector<EGLint> attribs) {
    const int format = formatOfDc(s, dcOf(s, dc));
    const Format* f = formatAt(s, format);
    if (!f) return fail<HGLRC>(ERROR_INVALID_PIXEL_FORMAT, nullptr);
    Context* shared = share ? contextOf(s, share) : nullptr;
    if (share && !shared) return fail<HGLRC>(ERROR_INVALID_HANDLE, nullptr);
    Context context;
    context.format = format;
    context.attribs = std::move(attribs);
    if (driverUp(s)) {
        eglBindAPI(EGL_OPENGL_API);
        context.egl = eglCreateContext(s.dpy, f->config, shared ? shared->egl : EGL_NO_CONTEXT,
                                       context.attribs.data());
        if (context.egl == EGL_NO_CONTEXT) return fail<HGLRC>(eglFailure(), nullptr);
    }
    HGLRC handle = newHandle(s);
    s.contexts.emplace(reinterpret_cast<uintptr_t>(handle), std::move(context));
    ++s.counters.contextsCreated;
    ++s.counters.contextsLive;
    return handle;
}

BOOL makeCurrentLocked(State& s, HDC draw, HDC read, HGLRC context) {
    ++s.counters.makeCurrentCalls;
    if (!context) {
        if (driverUp(s) &&
            !eglMakeCurrent(s.dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
            return fail(eglFailure(), 0);
        }
        tCurrentContext = tCurrentDraw = tCurrentRead = nullptr;
        return 1;
    }
    Context* c = contextOf(s, context);
    Dc* drawDc = dcOf(s, draw);
    Dc* readDc = dcOf(s, read);
    if (!c || !drawDc || !readDc) return fail(ERROR_INVALID_HANDLE, 0);
    if (driverUp(s) && !eglMakeCurrent(s.dpy, surfaceOfDc(s, drawDc), surfaceOfDc(s, readDc),
                                       c->egl)) {
        return fail(eglFailure(), 0);
    }
    c->everCurrent = true;
    tCurrentContext = context;
    tCurrentDraw = draw;
    tCurrentRead = read;
    return 1;
}

void resetLocked(State& s, bool scripted) {
    if (s.dpy != EGL_NO_DISPLAY) {
        eglMakeCurrent(s.dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (auto& [handle, c] : s.contexts) {
            if (c.egl != EGL_NO_CONTEXT) eglDestroyContext(s.dpy, c.egl);
        }
        for (auto& [handle, p] : s.pbuffers) {
            if (p.surface != EGL_NO_SURFACE) eglDestroySurface(s.dpy, p.surface);
        }
        for (auto& [handle, w] : s.windows) {
            if (w.surface != EGL_NO_SURFACE) eglDestroySurface(s.dpy, w.surface);
        }
    }
    s.contexts.clear();
    s.pbuffers.clear();
    s.windows.clear();
    s.dcs.clear();
    s.classes.clear();
    s.failures.clear();
    s.counters = {};
    s.coreMajor = -1;
    s.coreMinor = 0;
    s.extensions = kExtensions;
    s.scripted = scripted;
    tCurrentContext = tCurrentDraw = tCurrentRead = nullptr;
}

// Scores how well a format meets a descriptor request: 0 when it cannot serve it at all.
int matchScore(const NimbrelWglFormat& f, const PIXELFORMATDESCRIPTOR* want) {
    const PIXELFORMATDESCRIPTOR& have = f.pfd;
    if (have.iPixelType != PFD_TYPE_RGBA || !(have.dwFlags & PFD_SUPPORT_OPENGL)) return 0;
    int score = 1;
    if (want) {
        if ((have.dwFlags & want->dwFlags) == want->dwFlags) score += 8;
        if (have.cColorBits >= want->cColorBits) score += 4;
        if (have.cDepthBits >= want->cDepthBits) score += 2;
    }
    return score;
}

}  // namespace

// ---- Test controls.

NIMBREL_WGL_EXPORT void nimbrelWglScript(const NimbrelWglFormat* formats, int count) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    resetLocked(s, true);
    s.formats.clear();
    for (int i = 0; formats && i < count; ++i) s.formats.push_back(Format{formats[i], nullptr});
}

NIMBREL_WGL_EXPORT void nimbrelWglUseDriver() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    resetLocked(s, false);
    s.formats.clear();
    if (s.dpy != EGL_NO_DISPLAY) eglTerminate(s.dpy);
    s.dpy = EGL_NO_DISPLAY;
    s.initialised = false;  // opened again on the next call
}

NIMBREL_WGL_EXPORT void nimbrelWglSetCoreVersion(int major, int minor) {
    State& s = state();
    auto lock = locked(s);
    s.coreMajor = major;
    s.coreMinor = minor;
}

NIMBREL_WGL_EXPORT void nimbrelWglFailCall(const char* name, int times, uint32_t lastError) {
    if (!name) return;
    State& s = state();
    auto lock = locked(s);
    s.failures[name] = Failure{times, lastError};
}

NIMBREL_WGL_EXPORT void nimbrelWglSetSleep(void (*sleep)(uint32_t)) { gSleep = sleep; }

NIMBREL_WGL_EXPORT void nimbrelWglSetExtensions(const char* extensions) {
    State& s = state();
    auto lock = locked(s);
    s.extensions = extensions ? extensions : kExtensions;
}

NIMBREL_WGL_EXPORT NimbrelWglCounters nimbrelWglCounters() {
    State& s = state();
    auto lock = locked(s);
    NimbrelWglCounters c = s.counters;
    c.windowsLive = static_cast<int>(s.windows.size());
    c.pbuffersLive = static_cast<int>(s.pbuffers.size());
    c.contextsLive = static_cast<int>(s.contexts.size());
    c.windowSurfacesLive = static_cast<int>(std::count_if(
        s.windows.begin(), s.windows.end(),
        [](const auto& e) { return e.second.surface != EGL_NO_SURFACE; }));
    c.pbufferDcsLive = static_cast<int>(
        std::count_if(s.dcs.begin(), s.dcs.end(), [](const auto& e) { return e.second.pbuffer; }));
    return c;
}

// ---- Process and window-system services.

NIMBREL_WGL_EXPORT DWORD GetLastError() { return tLastError; }

NIMBREL_WGL_EXPORT void Sleep(DWORD milliseconds) {
    if (void (*sleep)(uint32_t) = gSleep.load()) {
        sleep(milliseconds);
        return;
    }
    timespec t{static_cast<time_t>(milliseconds / 1000),
               static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

NIMBREL_WGL_EXPORT int GetSystemMetrics(int) { return 0; }

NIMBREL_WGL_EXPORT LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

NIMBREL_WGL_EXPORT ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    if (!windowClass || !windowClass->lpszClassName) return fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "RegisterClassA")) return 0;
    if (!s.classes.insert(windowClass->lpszClassName).second) {
        return fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
    }
    return static_cast<ATOM>(0xC000 + s.classes.size());
}

NIMBREL_WGL_EXPORT HWND CreateWindowExA(DWORD, const char* className, const char*, DWORD, int,
                                        int, int width, int height, HWND, HMENU, HINSTANCE,
                                        void*) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "CreateWindowExA")) return nullptr;
    if (!className || !s.classes.count(className)) {
        return fail<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
    }
    HWND handle = newHandle(s);
    WindowRecord w;
    w.width = std::max(width, 0);
    w.height = std::max(height, 0);
    s.windows.emplace(reinterpret_cast<uintptr_t>(handle), w);
    ++s.counters.windowsCreated;
    return handle;
}

NIMBREL_WGL_EXPORT BOOL DestroyWindow(HWND window) {
    State& s = state();
    auto lock = locked(s);
    WindowRecord* w = windowOf(s, window);
    if (!w || w->xid) return fail(ERROR_INVALID_HANDLE, 0);
    if (w->dc) s.dcs.erase(reinterpret_cast<uintptr_t>(w->dc));
    if (w->surface != EGL_NO_SURFACE && s.dpy != EGL_NO_DISPLAY) {
        eglDestroySurface(s.dpy, w->surface);
    }
    s.windows.erase(reinterpret_cast<uintptr_t>(window));
    ++s.counters.windowsDestroyed;
    return 1;
}

NIMBREL_WGL_EXPORT BOOL IsWindow(HWND window) {
    State& s = state();
    auto lock = locked(s);
    WindowRecord* w = windowOf(s, window);
    if (w && !w->xid) return 1;
    int width = 0;
    int height = 0;
    return x11WindowSize(s, reinterpret_cast<uintptr_t>(window), &width, &height) ? 1 : 0;
}

NIMBREL_WGL_EXPORT BOOL GetClientRect(HWND window, RECT* rect) {
    if (!rect) return fail(ERROR_INVALID_PARAMETER, 0);
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "GetClientRect")) return 0;
    int width = 0;
    int height = 0;
    WindowRecord* w = windowOf(s, window);
    if (w && !w->xid) {
        width = w->width;
        height = w->height;
    } else if (!x11WindowSize(s, reinterpret_cast<uintptr_t>(window), &width, &height)) {
        return fail(ERROR_INVALID_HANDLE, 0);
    }
    *rect = RECT{0, 0, width, height};
    return 1;
}

NIMBREL_WGL_EXPORT HDC GetDC(HWND window) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "GetDC")) return nullptr;
    WindowRecord* w = windowOf(s, window);
    if (!w) {
        // An X11 window of the server: it gets a record of its own on first use.
        int width = 0;
        int height = 0;
        const uintptr_t xid = reinterpret_cast<uintptr_t>(window);
        if (!x11WindowSize(s, xid, &width, &height)) return fail<HDC>(ERROR_INVALID_HANDLE, nullptr);
        WindowRecord record;
        record.xid = xid;
        w = &s.windows.emplace(xid, record).first->second;
    }
    if (w->xid) ++w->dcHolds;
    if (!w->dc) {
        w->dc = newHandle(s);
        s.dcs.emplace(reinterpret_cast<uintptr_t>(w->dc), Dc{window, nullptr});
    }
    return w->dc;
}

NIMBREL_WGL_EXPORT int ReleaseDC(HWND window, HDC dc) {
    State& s = state();
    auto lock = locked(s);
    WindowRecord* w = windowOf(s, window);
    if (!w || w->dc != dc) return 0;
    // A class-owned DC stays with its window.
    if (w->xid && w->dcHolds > 0 && --w->dcHolds == 0 && w->surface != EGL_NO_SURFACE) {
        eglDestroySurface(s.dpy, w->surface);
        w->surface = EGL_NO_SURFACE;
    }
    return 1;
}

// ---- GDI pixel formats.

NIMBREL_WGL_EXPORT int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* want) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "ChoosePixelFormat")) return 0;
    if (!dcOf(s, dc) || !want) return fail(ERROR_INVALID_PARAMETER, 0);
    int best = 0;
    int bestScore = 0;
    for (size_t i = 0; i < s.formats.size(); ++i) {
        const int score = matchScore(s.formats[i].info, want);
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i) + 1;
        }
    }
    return best ? best : fail(ERROR_INVALID_PIXEL_FORMAT, 0);
}

NIMBREL_WGL_EXPORT BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR*) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "SetPixelFormat")) return 0;
    Dc* d = dcOf(s, dc);
    WindowRecord* w = d ? windowOf(s, d->window) : nullptr;
    const Format* f = formatAt(s, format);
    if (!w || !f) return fail(ERROR_INVALID_PIXEL_FORMAT, 0);
    // A window's format is fixed once.
    if (w->format) return w->format == format ? 1 : fail(ERROR_INVALID_PIXEL_FORMAT, 0);
    if (w->xid && driverUp(s)) {
        if (!f->info.drawToWindow) return fail(ERROR_INVALID_PIXEL_FORMAT, 0);
        w->surface = eglCreatePlatformWindowSurface(s.dpy, f->config, &w->xid, nullptr);
        if (w->surface == EGL_NO_SURFACE) return fail(eglFailure(), 0);
    }
    w->format = format;
    return 1;
}

NIMBREL_WGL_EXPORT int GetPixelFormat(HDC dc) {
    State& s = state();
    auto lock = locked(s);
    Dc* d = dcOf(s, dc);
    if (!d) return fail(ERROR_INVALID_HANDLE, 0);
    return formatOfDc(s, d);
}

NIMBREL_WGL_EXPORT int DescribePixelFormat(HDC dc, int format, UINT size,
                                           PIXELFORMATDESCRIPTOR* pfd) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "DescribePixelFormat")) return 0;
    if (!dcOf(s, dc)) return fail(ERROR_INVALID_HANDLE, 0);
    if (pfd) {
        const Format* f = formatAt(s, format);
        if (!f || size < sizeof(PIXELFORMATDESCRIPTOR)) return fail(ERROR_INVALID_PARAMETER, 0);
        *pfd = f->info.pfd;
    }
    return static_cast<int>(s.formats.size());
}

NIMBREL_WGL_EXPORT BOOL SwapBuffers(HDC dc) {
    State& s = state();
    auto lock = locked(s);
    ++s.counters.swapBuffersCalls;
    if (injectedFailure(s, "SwapBuffers")) return 0;
    Dc* d = dcOf(s, dc);
    if (!d) return fail(ERROR_INVALID_HANDLE, 0);
    const EGLSurface surface = surfaceOfDc(s, d);
    if (!driverUp(s) || surface == EGL_NO_SURFACE) return 1;  // nothing to present
    return eglSwapBuffers(s.dpy, surface) ? 1 : fail(eglFailure(), 0);
}

// The mesa-path names of the same five.
NIMBREL_WGL_EXPORT int wglChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* want) {
    return ChoosePixelFormat(dc, want);
}
NIMBREL_WGL_EXPORT BOOL wglSetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    return SetPixelFormat(dc, format, pfd);
}
NIMBREL_WGL_EXPORT int wglGetPixelFormat(HDC dc) { return GetPixelFormat(dc); }
NIMBREL_WGL_EXPORT int wglDescribePixelFormat(HDC dc, int format, UINT size,
                                              PIXELFORMATDESCRIPTOR* pfd) {
    return DescribePixelFormat(dc, format, size, pfd);
}
NIMBREL_WGL_EXPORT BOOL wglSwapBuffers(HDC dc) { return SwapBuffers(dc); }

// ---- WGL.

NIMBREL_WGL_EXPORT HGLRC wglCreateContext(HDC dc) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglCreateContext")) return nullptr;
    return createContextLocked(s, dc, nullptr, {EGL_NONE});
}

NIMBREL_WGL_EXPORT BOOL wglDeleteContext(HGLRC context) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglDeleteContext")) return 0;
    Context* c = contextOf(s, context);
    if (!c) return fail(ERROR_INVALID_HANDLE, 0);
    if (c->egl != EGL_NO_CONTEXT && s.dpy != EGL_NO_DISPLAY) {
        if (tCurrentContext == context) {
            eglMakeCurrent(s.dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(s.dpy, c->egl);
    }
    if (tCurrentContext == context) tCurrentContext = tCurrentDraw = tCurrentRead = nullptr;
    s.contexts.erase(reinterpret_cast<uintptr_t>(context));
    return 1;
}

NIMBREL_WGL_EXPORT BOOL wglMakeCurrent(HDC dc, HGLRC context) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglMakeCurrent")) return 0;
    return makeCurrentLocked(s, dc, dc, context);
}

// Sharing after creation: the target, never current and so still without objects, is made again
// in the source's share group under the same handle.
NIMBREL_WGL_EXPORT BOOL wglShareLists(HGLRC source, HGLRC target) {
    State& s = state();
    auto lock = locked(s);
    ++s.counters.shareListsCalls;
    if (injectedFailure(s, "wglShareLists")) return 0;
    Context* src = contextOf(s, source);
    Context* dst = contextOf(s, target);
    if (!src || !dst || src == dst) return fail(ERROR_INVALID_HANDLE, 0);
    if (dst->everCurrent) return fail(ERROR_BUSY, 0);
    if (driverUp(s)) {
        eglBindAPI(EGL_OPENGL_API);
        EGLContext again = eglCreateContext(s.dpy, s.formats[static_cast<size_t>(dst->format) - 1].config,
                                            src->egl, dst->attribs.data());
        if (again == EGL_NO_CONTEXT) return fail(eglFailure(), 0);
        eglDestroyContext(s.dpy, dst->egl);
        dst->egl = again;
    }
    return 1;
}

NIMBREL_WGL_EXPORT HGLRC wglGetCurrentContext() { return tCurrentContext; }
NIMBREL_WGL_EXPORT HDC wglGetCurrentDC() { return tCurrentDraw; }

// ---- WGL extensions: reached through wglGetProcAddress only.

namespace {

const char* getExtensionsStringARB(HDC) {
    State& s = state();
    auto lock = locked(s);
    return s.extensions.c_str();
}

const char* getExtensionsStringEXT() { return getExtensionsStringARB(nullptr); }

BOOL getPixelFormatAttribiv(HDC dc, int format, int layer, UINT count, const int* attributes,
                            int* values) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglGetPixelFormatAttribivARB")) return 0;
    const Format* f = formatAt(s, format);
    if (!dcOf(s, dc) || !f || layer != 0 || !attributes || !values) {
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    if (f->info.attributeQueryFails) return fail(ERROR_INVALID_PIXEL_FORMAT, 0);
    for (UINT i = 0; i < count; ++i) {
        switch (attributes[i]) {
            case WGL_DRAW_TO_WINDOW_ARB: values[i] = f->info.drawToWindow; break;
            case WGL_DRAW_TO_PBUFFER_ARB: values[i] = f->info.drawToPbuffer; break;
            case WGL_TRANSPARENT_ARB: values[i] = f->info.transparent; break;
            case WGL_TRANSPARENT_RED_VALUE_ARB: values[i] = f->info.transparentRed; break;
            case WGL_TRANSPARENT_GREEN_VALUE_ARB: values[i] = f->info.transparentGreen; break;
            case WGL_TRANSPARENT_BLUE_VALUE_ARB: values[i] = f->info.transparentBlue; break;
            default: return fail(ERROR_INVALID_PARAMETER, 0);
        }
    }
    return 1;
}

BOOL getPixelFormatAttribfv(HDC, int, int, UINT, const int*, float*) {
    return fail(ERROR_INVALID_PARAMETER, 0);
}

BOOL choosePixelFormatARB(HDC dc, const int*, const float*, UINT max, int* formats, UINT* count) {
    State& s = state();
    auto lock = locked(s);
    if (!dcOf(s, dc) || !count) return fail(ERROR_INVALID_PARAMETER, 0);
    *count = 0;
    if (max > 0 && formats && !s.formats.empty()) {
        formats[0] = 1;
        *count = 1;
    }
    return 1;
}

BOOL makeContextCurrent(HDC draw, HDC read, HGLRC context) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglMakeContextCurrentARB")) return 0;
    return makeCurrentLocked(s, draw, read, context);
}

HDC getCurrentReadDC() { return tCurrentRead; }

HPBUFFER createPbuffer(HDC dc, int format, int width, int height, const int*) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglCreatePbufferARB")) return nullptr;
    const Format* f = formatAt(s, format);
    if (!dcOf(s, dc) || !f || width < 1 || height < 1) {
        return fail<HPBUFFER>(ERROR_INVALID_PARAMETER, nullptr);
    }
    if (!f->info.drawToPbuffer) return fail<HPBUFFER>(ERROR_INVALID_PIXEL_FORMAT, nullptr);
    Pbuffer p;
    p.format = format;
    if (driverUp(s)) {
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        p.surface = eglCreatePbufferSurface(s.dpy, f->config, attribs);
        if (p.surface == EGL_NO_SURFACE) return fail<HPBUFFER>(eglFailure(), nullptr);
    }
    HPBUFFER handle = newHandle(s);
    s.pbuffers.emplace(reinterpret_cast<uintptr_t>(handle), p);
    ++s.counters.pbuffersCreated;
    return handle;
}

HDC getPbufferDC(HPBUFFER pbuffer) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglGetPbufferDCARB")) return nullptr;
    if (!s.pbuffers.count(reinterpret_cast<uintptr_t>(pbuffer))) {
        return fail<HDC>(ERROR_INVALID_HANDLE, nullptr);
    }
    HDC dc = newHandle(s);
    s.dcs.emplace(reinterpret_cast<uintptr_t>(dc), Dc{nullptr, pbuffer});
    return dc;
}

int releasePbufferDC(HPBUFFER pbuffer, HDC dc) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglReleasePbufferDCARB")) return 0;
    Dc* d = dcOf(s, dc);
    if (!d || d->pbuffer != pbuffer) return fail(ERROR_INVALID_HANDLE, 0);
    s.dcs.erase(reinterpret_cast<uintptr_t>(dc));
    return 1;
}

BOOL destroyPbuffer(HPBUFFER pbuffer) {
    State& s = state();
    auto lock = locked(s);
    auto it = s.pbuffers.find(reinterpret_cast<uintptr_t>(pbuffer));
    if (it == s.pbuffers.end()) return fail(ERROR_INVALID_HANDLE, 0);
    if (it->second.surface != EGL_NO_SURFACE && s.dpy != EGL_NO_DISPLAY) {
        eglDestroySurface(s.dpy, it->second.surface);
    }
    s.pbuffers.erase(it);
    std::erase_if(s.dcs, [&](const auto& e) { return e.second.pbuffer == pbuffer; });
    return 1;
}

HGLRC createContextAttribs(HDC dc, HGLRC share, const int* attributes) {
    State& s = state();
    auto lock = locked(s);
    if (injectedFailure(s, "wglCreateContextAttribsARB")) return nullptr;
    int major = 0;
    int minor = 0;
    int profile = 0;
    if (!parseContextAttribs(attributes, &major, &minor, &profile)) {
        return fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
    }
    const bool core = (profile & WGL_CONTEXT_CORE_PROFILE_BIT_ARB) != 0;
    const int limitMajor = s.coreMajor >= 0 ? s.coreMajor : (s.scripted ? 4 : 99);
    const int limitMinor = s.coreMajor >= 0 ? s.coreMinor : (s.scripted ? 6 : 99);
    if (core && (major > limitMajor || (major == limitMajor && minor > limitMinor))) {
        return fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
    }
    const std::vector<EGLint> attribs = {
        EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
        EGL_CONTEXT_OPENGL_PROFILE_MASK,
        core ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
        EGL_NONE,
    };
    return createContextLocked(s, dc, share, attribs);
}

BOOL swapInterval(int interval) {
    State& s = state();
    auto lock = locked(s);
    ++s.counters.swapIntervalCalls;
    if (injectedFailure(s, "wglSwapIntervalEXT")) return 0;
    if (driverUp(s) && tCurrentContext) eglSwapInterval(s.dpy, interval);
    return 1;
}

int getSwapInterval() { return 0; }

struct NamedProc {
    const char* name;
    PROC proc;
};

template <typename F>
PROC asProc(F f) {
    return reinterpret_cast<PROC>(f);
}

const NamedProc kExtensionProcs[] = {
    {"wglGetExtensionsStringARB", asProc(getExtensionsStringARB)},
    {"wglGetExtensionsStringEXT", asProc(getExtensionsStringEXT)},
    {"wglGetPixelFormatAttribivARB", asProc(getPixelFormatAttribiv)},
    {"wglGetPixelFormatAttribfvARB", asProc(getPixelFormatAttribfv)},
    {"wglChoosePixelFormatARB", asProc(choosePixelFormatARB)},
    {"wglMakeContextCurrentARB", asProc(makeContextCurrent)},
    {"wglGetCurrentReadDCARB", asProc(getCurrentReadDC)},
    {"wglCreatePbufferARB", asProc(createPbuffer)},
    {"wglGetPbufferDCARB", asProc(getPbufferDC)},
    {"wglReleasePbufferDCARB", asProc(releasePbufferDC)},
    {"wglDestroyPbufferARB", asProc(destroyPbuffer)},
    {"wglCreateContextAttribsARB", asProc(createContextAttribs)},
    {"wglSwapIntervalEXT", asProc(swapInterval)},
    {"wglGetSwapIntervalEXT", asProc(getSwapInterval)},
};

}  // namespace

// WGL names from the stand-in's own table; GL names from the driver.
NIMBREL_WGL_EXPORT PROC wglGetProcAddress(const char* name) {
    if (!name) return nullptr;
    for (const NamedProc& p : kExtensionProcs) {
        if (strcmp(p.name, name) == 0) return p.proc;
    }
    if (strncmp(name, "wgl", 3) == 0) return nullptr;
    State& s = state();
    auto lock = locked(s);
    if (!driverUp(s)) return nullptr;
    return reinterpret_cast<PROC>(eglGetProcAddress(name));
}
