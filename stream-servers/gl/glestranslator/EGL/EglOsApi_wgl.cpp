/*
 * Drives OpenGL through WGL and Win32 entry points looked up at run time, behind the EglOS engine,
 * display, context and surface interfaces. The engine makes a throwaway window and context to find
 * the extension functions, then lends its function table and its cache of hidden windows to each
 * display. queryConfigs lists the pixel formats and probes for a core profile, so it has to run
 * before getMaxGlesVersion or createContext can offer more than the fallback. Pbuffers are pooled
 * per format, and displays keep raw pointers into the engine, which therefore has to outlive them.
 */
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_wgl.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Log.h"
#include "base/SharedLibrary.h"
#include "stream-servers/gl/glestranslator/EGL/wgl/WglTypes.h"

using tavoro::base::SharedLibrary;

namespace wgl {
namespace {

// Every Windows library name of this back-end opens the stand-in.
constexpr char kStandinFile[] = "libnimbrel_wgl.so";

// The stand-in sits beside the library holding this back-end (or in ../lib for executables).
void addStandinSearchPaths() {
    // dladdr maps this function's own address to the file that contains it. From /opt/a/bin/app
    // come /opt/a/bin and /opt/a/bin/../lib; a bare file name without a slash gives "." and
    // "./../lib". When dladdr fails no path is added, and the once flag still counts the work as
    // done.
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info = {};
        if (!dladdr(reinterpret_cast<void*>(&addStandinSearchPaths), &info) || !info.dli_fname) {
            return;
        }
        std::string dir(info.dli_fname);
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        SharedLibrary::addLibrarySearchPath(dir.c_str());
        SharedLibrary::addLibrarySearchPath((dir + "/../lib").c_str());
    });
}

// A null file selects kStandinFile. The search paths have to be added before open, or a library
// that is only found beside this one would be missed. The caller may pass a null error buffer with
// size 0.
SharedLibrary* openWindowsLibrary(const char* file, char* error, size_t errorSize) {
    addStandinSearchPaths();
    return SharedLibrary::open(file ? file : kStandinFile, error, errorSize);
}

// A null library gives a null entry, so a library that failed to open looks to the loaders like
// one that lacks the function.
template <typename T>
T symbol(SharedLibrary* lib, const char* name) {
    return lib ? reinterpret_cast<T>(lib->findSymbol(name)) : nullptr;
}

// The window-system and process services; loaded once, never unloaded, so the per-thread
// window clean-up can reach them after any engine has gone.
struct WinApi {
    PFN_RegisterClassA RegisterClassA = nullptr;
    PFN_CreateWindowExA CreateWindowExA = nullptr;
    PFN_DefWindowProcA DefWindowProcA = nullptr;
    PFN_DestroyWindow DestroyWindow = nullptr;
    PFN_GetDC GetDC = nullptr;
    PFN_ReleaseDC ReleaseDC = nullptr;
    PFN_IsWindow IsWindow = nullptr;
    PFN_GetClientRect GetClientRect = nullptr;
    PFN_GetSystemMetrics GetSystemMetrics = nullptr;
    PFN_GetLastError GetLastError = nullptr;
    PFN_Sleep Sleep = nullptr;
};

WinApi gWin;
std::mutex gWinLoadLock;

// The lock keeps two engines that start together from filling the table at the same time.
void loadWinApi(SharedLibrary* lib) {
    std::lock_guard<std::mutex> lock(gWinLoadLock);
    // GetLastError doubles as the mark that the table is loaded: while it is null, a later call
    // with a library tries again.
    if (gWin.GetLastError || !lib) return;
// The field, its PFN_ type and the exported name have to be spelled alike: LOAD_WIN(Sleep) becomes
// gWin.Sleep = symbol<PFN_Sleep>(lib, "Sleep"). A missing export leaves a null field, which is why
// users test a field before calling it.
#define LOAD_WIN(name) gWin.name = symbol<PFN_##name>(lib, #name);
    LOAD_WIN(RegisterClassA)
    LOAD_WIN(CreateWindowExA)
    LOAD_WIN(DefWindowProcA)
    LOAD_WIN(DestroyWindow)
    LOAD_WIN(GetDC)
    LOAD_WIN(ReleaseDC)
    LOAD_WIN(IsWindow)
    LOAD_WIN(GetClientRect)
    LOAD_WIN(GetSystemMetrics)
    LOAD_WIN(Sleep)
    LOAD_WIN(GetLastError)
#undef LOAD_WIN
}

// A missing GetLastError reads as 0, the same as no error. makeCurrent takes 0 as a reason to try
// again, so the two cases behave alike there.
DWORD lastError() { return gWin.GetLastError ? gWin.GetLastError() : 0; }

// The "DummyWin" class of the hidden windows; a repeated registration is harmless.
void registerDummyClass() {
    if (!gWin.RegisterClassA) return;
    WNDCLASSA windowClass = {};
    // CS_OWNDC gives each window a private device context for its whole life, so a pixel format
    // set through that DC stays in force for later users of the cached DC.
    windowClass.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = gWin.DefWindowProcA;
    windowClass.cbWndExtra = 8;
    windowClass.lpszClassName = "DummyWin";
    gWin.RegisterClassA(&windowClass);
}

// Makes a 1 by 1 popup without WS_VISIBLE, so nothing appears on screen. The "DummyWin" class has
// to be registered first, or the creation fails.
HWND createDummyWindow() {
    if (!gWin.CreateWindowExA) return nullptr;
    return gWin.CreateWindowExA(WS_EX_CLIENTEDGE, "DummyWin", "Dummy", WS_POPUP, 0, 0, 1, 1,
                                nullptr, nullptr, nullptr, nullptr);
}

// The lock around context, pbuffer, make-current and swap work of every display.
std::mutex& globalLock() {
    // A function-local static is built on first use, whichever thread comes first. The mutex is
    // not recursive: code that holds it must not drop the last reference to a WinContext, whose
    // destructor takes it again and would deadlock.
    static std::mutex lock;
    return lock;
}

// Entries that could not be found stay null. The gdi flag records where the five pixel-format and
// swap functions came from, and queryConfigs later filters by it; lib is the fallback for
// findWglSymbol.
struct WglBaseDispatch {
    PFN_wglCreateContext wglCreateContext = nullptr;
    PFN_wglDeleteContext wglDeleteContext = nullptr;
    PFN_wglMakeCurrent wglMakeCurrent = nullptr;
    PFN_wglShareLists wglShareLists = nullptr;
    PFN_wglGetCurrentContext wglGetCurrentContext = nullptr;
    PFN_wglGetCurrentDC wglGetCurrentDC = nullptr;
    PFN_wglGetProcAddress wglGetProcAddress = nullptr;
    PFN_ChoosePixelFormat choosePixelFormat = nullptr;
    PFN_SetPixelFormat setPixelFormat = nullptr;
    PFN_GetPixelFormat getPixelFormat = nullptr;
    PFN_DescribePixelFormat describePixelFormat = nullptr;
    PFN_SwapBuffers swapBuffers = nullptr;
    SharedLibrary* lib = nullptr;
    bool gdi = false;
};

// Extends the base table, so one pointer serves for both kinds of call. Each group of entries is
// filled only when the driver lists its extension; otherwise the pointers stay null and the
// display falls back or reports failure.
struct WglExtensionsDispatch : WglBaseDispatch {
    PFN_wglGetPixelFormatAttribiv getPixelFormatAttribiv = nullptr;
    PFN_wglGetPixelFormatAttribfv getPixelFormatAttribfv = nullptr;
    PFN_wglChoosePixelFormat choosePixelFormatARB = nullptr;
    PFN_wglMakeContextCurrent makeContextCurrent = nullptr;
    PFN_wglGetCurrentReadDC getCurrentReadDC = nullptr;
    PFN_wglCreatePbuffer createPbuffer = nullptr;
    PFN_wglGetPbufferDC getPbufferDC = nullptr;
    PFN_wglReleasePbufferDC releasePbufferDC = nullptr;
    PFN_wglDestroyPbuffer destroyPbuffer = nullptr;
    PFN_wglCreateContextAttribs createContextAttribs = nullptr;
    PFN_wglSwapInterval swapInterval = nullptr;
    PFN_wglGetSwapInterval getSwapInterval = nullptr;
};

// Goes through the whole list even after a miss, so that one run logs each absent function, and
// returns false if there was at least one. The slots that were found are usable either way.
bool loadWglBaseDispatch(WglBaseDispatch* d, SharedLibrary* lib, bool gdi) {
    d->lib = lib;
    d->gdi = gdi;
    bool ok = true;
    auto glEntry = [&](auto* slot, const char* name) {
        *slot = symbol<std::remove_reference_t<decltype(*slot)>>(lib, name);
        if (!*slot) {
            fprintf(stderr, "%s: Could not find %s in GL library\n", "init", name);
            ok = false;
        }
    };
    glEntry(&d->wglCreateContext, "wglCreateContext");
    glEntry(&d->wglDeleteContext, "wglDeleteContext");
    glEntry(&d->wglMakeCurrent, "wglMakeCurrent");
    glEntry(&d->wglShareLists, "wglShareLists");
    glEntry(&d->wglGetCurrentContext, "wglGetCurrentContext");
    glEntry(&d->wglGetCurrentDC, "wglGetCurrentDC");
    glEntry(&d->wglGetProcAddress, "wglGetProcAddress");
    SharedLibrary* gdi32 = nullptr;
    if (gdi) gdi32 = openWindowsLibrary(nullptr, nullptr, 0);  // the module of "gdi32.dll"
    // The same five functions have two homes: GDI exports them under plain names such as
    // SwapBuffers, while a GL library used without GDI exports them as wglSwapBuffers. The flag
    // picks both the library and the spelling.
    auto pixelEntry = [&](auto* slot, const char* gdiName, const char* glName) {
        *slot = symbol<std::remove_reference_t<decltype(*slot)>>(gdi ? gdi32 : lib,
                                                                 gdi ? gdiName : glName);
        if (!*slot) {
            if (gdi) {
                fprintf(stderr, "%s: Could not find %s in GDI32 library\n", "init", gdiName);
            } else {
                fprintf(stderr, "%s: Could not find %s in GL library\n", "init", glName);
            }
            ok = false;
        }
    };
    pixelEntry(&d->choosePixelFormat, "ChoosePixelFormat", "wglChoosePixelFormat");
    pixelEntry(&d->setPixelFormat, "SetPixelFormat", "wglSetPixelFormat");
    pixelEntry(&d->getPixelFormat, "GetPixelFormat", "wglGetPixelFormat");
    pixelEntry(&d->describePixelFormat, "DescribePixelFormat", "wglDescribePixelFormat");
    pixelEntry(&d->swapBuffers, "SwapBuffers", "wglSwapBuffers");
    return ok;
}

// wglGetProcAddress first, then the library's export.
void* findWglSymbol(const WglBaseDispatch& d, const char* name) {
    // On Windows wglGetProcAddress returns null for the OpenGL 1.1 functions, which opengl32.dll
    // exports directly, so neither source alone covers every name.
    if (d.wglGetProcAddress) {
        if (PROC p = d.wglGetProcAddress(name)) return reinterpret_cast<void*>(p);
    }
    return d.lib ? d.lib->findSymbol(name) : nullptr;
}

// An extension entry: the ARB name, then the EXT name, each through wglGetProcAddress and the
// library export.
void* findExtensionEntry(const WglBaseDispatch& d, const char* arbName) {
    if (void* p = findWglSymbol(d, arbName)) return p;
    // The last three characters are swapped, so the name passed in must end in a three-letter
    // suffix: wglSwapIntervalARB is tried next as wglSwapIntervalEXT, and the log names it
    // wglSwapInterval.
    std::string extName(arbName);
    extName.replace(extName.size() - 3, 3, "EXT");
    if (void* p = findWglSymbol(d, extName.c_str())) return p;
    fprintf(stderr, "ERROR: %s: Missing extension function %s\n", "init",
            extName.substr(0, extName.size() - 3).c_str());
    return nullptr;
}

// Either spelling of the extension is enough. The list must not be null, since strstr reads it;
// loadExtensions returns before this point when it has none. The last argument only serves the
// warning.
bool hasGroup(const char* extensions, const char* arb, const char* ext, const char* word) {
    if (strstr(extensions, arb) || strstr(extensions, ext)) return true;
    fprintf(stderr, "WARNING: %s: Missing WGL extension %s\n", "init", word);
    return false;
}

// Meant to run while a context is current on this DC, because wglGetProcAddress resolves extension
// functions for the current context. setUp therefore calls it before it tears its dummy context
// down.
void loadExtensions(WglExtensionsDispatch* d, HDC dc) {
    auto getArb = reinterpret_cast<PFN_wglGetExtensionsStringARB>(
        findWglSymbol(*d, "wglGetExtensionsStringARB"));
    const char* list = getArb ? getArb(dc) : nullptr;
    const bool arbNull = list == nullptr;
    const bool arbEmpty = list && !*list;
    bool extFound = false;
    bool extNull = true;
    bool extEmpty = false;
    // The EXT query is tried when the ARB one is absent, returns null or returns an empty list. It
    // takes no DC. The flags kept on the way only feed the message below, which tells these cases
    // apart.
    if (!list || !*list) {
        auto getExt = reinterpret_cast<PFN_wglGetExtensionsStringEXT>(
            findWglSymbol(*d, "wglGetExtensionsStringEXT"));
        extFound = getExt != nullptr;
        list = getExt ? getExt() : nullptr;
        extNull = list == nullptr;
        extEmpty = list && !*list;
    }
    if (!list || !*list) {
        fprintf(stderr,
                "%s: Could not find wglGetExtensionsString! arbFound %d listarbNull/empty %d %d "
                "extFound %d extNull/empty %d %d remote %d\n",
                "init", getArb != nullptr, arbNull, arbEmpty, extFound, extNull, extEmpty,
                gWin.GetSystemMetrics && gWin.GetSystemMetrics(SM_REMOTESESSION) != 0);
        // Without a list all extension entries stay null. A display on such a table reports no
        // configs, because queryConfigs skips each format when it cannot query attributes, and it
        // makes neither pbuffers nor core-profile contexts.
        return;
    }
    auto entry = [&](auto* slot, const char* arbName) {
        *slot = reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(
            findExtensionEntry(*d, arbName));
    };
    if (hasGroup(list, "WGL_ARB_pixel_format", "WGL_EXT_pixel_format", "pixel_format")) {
        entry(&d->getPixelFormatAttribiv, "wglGetPixelFormatAttribivARB");
        entry(&d->getPixelFormatAttribfv, "wglGetPixelFormatAttribfvARB");
        entry(&d->choosePixelFormatARB, "wglChoosePixelFormatARB");
    }
    if (hasGroup(list, "WGL_ARB_make_current_read", "WGL_EXT_make_current_read",
                 "make_current_read")) {
        entry(&d->makeContextCurrent, "wglMakeContextCurrentARB");
        entry(&d->getCurrentReadDC, "wglGetCurrentReadDCARB");
    }
    if (hasGroup(list, "WGL_ARB_pbuffer", "WGL_EXT_pbuffer", "pbuffer")) {
        entry(&d->createPbuffer, "wglCreatePbufferARB");
        entry(&d->getPbufferDC, "wglGetPbufferDCARB");
        entry(&d->releasePbufferDC, "wglReleasePbufferDCARB");
        entry(&d->destroyPbuffer, "wglDestroyPbufferARB");
    }
    if (hasGroup(list, "WGL_ARB_create_context", "WGL_EXT_create_context", "create_context")) {
        entry(&d->createContextAttribs, "wglCreateContextAttribsARB");
    }
    // Drivers publish swap control under the EXT name, so here it is usually the second lookup in
    // findExtensionEntry that succeeds.
    if (hasGroup(list, "WGL_ARB_swap_control", "WGL_EXT_swap_control", "swap_control")) {
        entry(&d->swapInterval, "wglSwapIntervalARB");
        entry(&d->getSwapInterval, "wglGetSwapIntervalARB");
    }
}

// A modest request that Windows matches to the nearest format it has: RGBA, 32 colour bits, 24
// depth bits, double buffered. It serves the dummy window in setUp and the warm-up call in
// queryConfigs.
PIXELFORMATDESCRIPTOR dummyDescriptor() {
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    return pfd;
}

// Newest first: queryConfigs stops at the first version the driver accepts, so this order is what
// makes the result the highest one. kCoreProfileRows has to match the number of rows.
constexpr int kCoreProfileVersions[][2] = {
    {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2},
};
constexpr int kCoreProfileRows = 8;

struct CoreProfileLists {
    int lists[kCoreProfileRows][7];
    // Builds each attribute list at compile time: three name and value pairs and a closing 0,
    // which makes 7 ints. The lists have static storage, so a display can keep a bare pointer to
    // the row it chose.
    constexpr CoreProfileLists() : lists{} {
        for (int row = 0; row < kCoreProfileRows; ++row) {
            const int list[7] = {WGL_CONTEXT_MAJOR_VERSION_ARB, kCoreProfileVersions[row][0],
                                 WGL_CONTEXT_MINOR_VERSION_ARB, kCoreProfileVersions[row][1],
                                 WGL_CONTEXT_PROFILE_MASK_ARB,  WGL_CONTEXT_CORE_PROFILE_BIT_ARB,
                                 0};
            for (int i = 0; i < 7; ++i) lists[row][i] = list[i];
        }
    }
};
constexpr CoreProfileLists kCoreProfileLists;

// ---- Pixel formats, contexts and surfaces.

class WinPixelFormat : public EglOS::PixelFormat {
public:
    WinPixelFormat(const PIXELFORMATDESCRIPTOR& pfd, int index) : m_pfd(pfd), m_index(index) {}
    // The copy is a new heap object that the caller has to delete. It has the same index but
    // another address, and the pbuffer pools are keyed by address, so a clone gets pools of its
    // own.
    EglOS::PixelFormat* clone() override { return new WinPixelFormat(m_pfd, m_index); }
    const PIXELFORMATDESCRIPTOR* descriptor() const { return &m_pfd; }
    int index() const { return m_index; }

private:
    PIXELFORMATDESCRIPTOR m_pfd;
    int m_index;
};

class WinContext : public EglOS::Context {
public:
    WinContext(const WglExtensionsDispatch* dispatch, HGLRC context)
        : m_dispatch(dispatch), m_context(context) {}
    // Takes the global lock, so the last reference has to be dropped while the calling thread does
    // not hold it. A failed deletion is only logged, as a destructor cannot report it.
    ~WinContext() override {
        std::lock_guard<std::mutex> lock(globalLock());
        if (!m_dispatch->wglDeleteContext || !m_dispatch->wglDeleteContext(m_context)) {
            fprintf(stderr, "error deleting WGL context! error 0x%x\n", lastError());
        }
    }
    HGLRC context() const { return m_context; }

private:
    const WglExtensionsDispatch* m_dispatch;
    HGLRC m_context;
};

struct WinSurface : EglOS::Surface {
    WinSurface(int32_t surfaceType, const WglExtensionsDispatch* extensions)
        : EglOS::Surface(surfaceType), dispatch(extensions) {}
    // Set once makeCurrent has dealt with the swap interval for this surface, so the call is made
    // at most once per surface.
    uint8_t swapIntervalSet = 0;
    uint8_t dcReleased = 1;
    HWND window = nullptr;
    HPBUFFER pbuffer = nullptr;
    HDC dc = nullptr;
    // Stays null for window surfaces. For pbuffers it is also the key under which releasePbuffer
    // finds the right pools.
    const WinPixelFormat* format = nullptr;
    const WglExtensionsDispatch* dispatch;
};

// Per-thread hidden windows, by pixel-format index (0: no format). Released when the thread
// ends.
struct HiddenWindow {
    HWND window;
    HDC dc;
};

struct ThreadWindows {
    std::unordered_map<int, HiddenWindow> windows{8};
    ThreadWindows() { windows.max_load_factor(1.0f); }
    // Windows lets only the creating thread destroy a window, which is why this clean-up hangs on
    // a thread-local object. The DC is given back first, while its window still exists.
    ~ThreadWindows() {
        for (auto& [index, entry] : windows) {
            if (entry.dc && gWin.ReleaseDC) gWin.ReleaseDC(entry.window, entry.dc);
            if (entry.window && gWin.DestroyWindow) gWin.DestroyWindow(entry.window);
        }
    }
};

// One map per thread, shared by the window caches of all engines in the process, because it is not
// a member of the cache.
thread_local std::unique_ptr<ThreadWindows> tThreadWindows;

class DummyWindowCache {
public:
    explicit DummyWindowCache(const WglBaseDispatch* dispatch) : m_dispatch(dispatch) {}

    HDC getDC(const WinPixelFormat* format) {
        // Windows numbers pixel formats from 1, so 0 is free to stand for no format.
        const int key = format ? format->index() : 0;
        if (!tThreadWindows) tThreadWindows = std::make_unique<ThreadWindows>();
        auto& windows = tThreadWindows->windows;
        auto it = windows.find(key);
        if (it != windows.end()) return it->second.dc;
        registerDummyClass();
        HWND window = createDummyWindow();
        HDC dc = window && gWin.GetDC ? gWin.GetDC(window) : nullptr;
        // A window's pixel format can be set only once, so each index needs a window of its own. A
        // format with index 7 gets its window and SetPixelFormat call on first use in a thread;
        // later calls there return the stored DC.
        if (dc && format && m_dispatch->setPixelFormat) {
            m_dispatch->setPixelFormat(dc, format->index(), format->descriptor());
        }
        // The entry is stored even when the window or DC is null, so callers have to expect a null
        // DC; createContext turns it into an empty pointer.
        windows.emplace(key, HiddenWindow{window, dc});
        return dc;
    }

    // The DC of the first listed format with at least 8 red bits, set by queryConfigs and used for
    // its core-profile probe.
    HDC defaultDC = nullptr;

private:
    const WglBaseDispatch* m_dispatch;
};

class WglDisplay : public EglOS::Display {
public:
    WglDisplay(const WglExtensionsDispatch* dispatch, DummyWindowCache* cache)
        : m_dispatch(dispatch), m_cache(cache) {}
    ~WglDisplay() override;

    GLESDispatchMaxVersion getMaxGlesVersion() override;
    void queryConfigs(int renderableType, EglOS::AddConfigCallback callback,
                      void* userData) override;
    bool isValidNativeWindow(void* window) override {
        return gWin.IsWindow && gWin.IsWindow(window) != 0;
    }
    // A pbuffer surface has a null window, for which IsWindow answers 0, so only surfaces that
    // wrap a live window pass.
    bool isValidNativeWindow(EglOS::Surface* surface) override {
        return surface && isValidNativeWindow(static_cast<WinSurface*>(surface)->window);
    }
    bool checkWindowFormatAndSize(void* window, EglOS::PixelFormat* format, int* width,
                                  int* height) override;
    std::shared_ptr<EglOS::Context> createContext(int profileMask,
                                                  const EglOS::PixelFormat* format,
                                                  EglOS::Context* sharedContext,
                                                  GLESVersion version) override;
    EglOS::Surface* createPbufferSurface(const EglOS::PixelFormat* format,
                                         const EglOS::PbufferInfo* info) override;
    bool releasePbuffer(EglOS::Surface* surface) override;
    bool releaseWindowSurface(EglOS::Surface* surface) override;
    bool makeCurrent(EglOS::Surface* read, EglOS::Surface* draw,
                     EglOS::Context* context) override;
    bool swapBuffers(EglOS::Surface* surface) override;

private:
    // Call both helpers with the global lock held; they do not take it themselves.
    WinSurface* createPbuffer(const WinPixelFormat* format);
    void destroySurface(WinSurface* surface);

    // True only after a probe context was really created. It then also guarantees that
    // createContextAttribs is not null and that m_coreProfileList points to the accepted list, and
    // createContext relies on both.
    bool m_coreProfileSupported = false;
    int m_coreMajor = 4;
    int m_coreMinor = 5;
    const int* m_coreProfileList = nullptr;
    const WglExtensionsDispatch* m_dispatch;
    DummyWindowCache* m_cache;
    // A pbuffer in circulation is either free or in use, under the address of its format.
    // createPbufferSurface moves it from the first map to the second and releasePbuffer moves it
    // back.
    std::unordered_map<const WinPixelFormat*, std::vector<WinSurface*>> m_freePbuffers;
    std::unordered_map<const WinPixelFormat*, std::unordered_set<WinSurface*>> m_usedPbuffers;
    // Pbuffers that yielded no DC when they were taken from the pool. They are destroyed by the
    // next releasePbuffer that succeeds, or with the display.
    std::vector<WinSurface*> m_toDestroy;
};

// Pbuffers still handed out are destroyed as well, so pointers to them must not be used after the
// display is gone.
WglDisplay::~WglDisplay() {
    std::lock_guard<std::mutex> lock(globalLock());
    for (auto& [format, surfaces] : m_freePbuffers) {
        for (WinSurface* surface : surfaces) destroySurface(surface);
    }
    // Pbuffers whose DC could not be released stayed in use; nothing else can reach them.
    for (auto& [format, surfaces] : m_usedPbuffers) {
        for (WinSurface* surface : surfaces) destroySurface(surface);
    }
    for (WinSurface* surface : m_toDestroy) destroySurface(surface);
}

// The DC goes back before its pbuffer is destroyed, since it belongs to that pbuffer. The surface
// object is deleted here, so the caller has to drop its pointer.
void WglDisplay::destroySurface(WinSurface* surface) {
    if (surface->type == EglOS::SURFACE_PBUFFER) {
        if (surface->dc && m_dispatch->releasePbufferDC) {
            m_dispatch->releasePbufferDC(surface->pbuffer, surface->dc);
        }
        if (m_dispatch->destroyPbuffer) m_dispatch->destroyPbuffer(surface->pbuffer);
    } else if (surface->dc && gWin.ReleaseDC) {
        gWin.ReleaseDC(surface->window, surface->dc);
    }
    delete surface;
}

// Maps the probed core version to a GLES level: 4.5 gives 3.1, 4.0 to 4.4 and 3.2 or 3.3 give 3.0.
// Until queryConfigs has found a core profile the answer is 2, and the initial 4 and 5 in the
// version fields are not looked at.
GLESDispatchMaxVersion WglDisplay::getMaxGlesVersion() {
    if (!m_coreProfileSupported) return GLES_DISPATCH_MAX_VERSION_2;
    if (m_coreMajor == 4) {
        return m_coreMinor >= 5 ? GLES_DISPATCH_MAX_VERSION_3_1 : GLES_DISPATCH_MAX_VERSION_3_0;
    }
    if (m_coreMajor == 3) {
        return m_coreMinor >= 2 ? GLES_DISPATCH_MAX_VERSION_3_0 : GLES_DISPATCH_MAX_VERSION_2;
    }
    return GLES_DISPATCH_MAX_VERSION_2;
}

void WglDisplay::queryConfigs(int renderableType, EglOS::AddConfigCallback callback,
                              void* userData) {
    HDC dc = m_cache->getDC(nullptr);
    const WglExtensionsDispatch& d = *m_dispatch;
    // The answer is not used: some drivers only list their formats once asked.
    if (d.choosePixelFormatARB) {
        const int ints[] = {0};
        const float floats[] = {0};
        int format = 0;
        UINT count = 0;
        d.choosePixelFormatARB(dc, ints, floats, 1, &format, &count);
    } else if (d.choosePixelFormat) {
        const PIXELFORMATDESCRIPTOR pfd = dummyDescriptor();
        d.choosePixelFormat(dc, &pfd);
    }
    // With a null descriptor the call fills nothing in and returns the highest format index, which
    // is why the loop below runs from 1 up to and including count.
    const int count = d.describePixelFormat
                          ? d.describePixelFormat(dc, 1, sizeof(PIXELFORMATDESCRIPTOR), nullptr)
                          : 0;
    if (count == 0) {
        fprintf(stderr, "No pixel formats found from wglDescribePixelFormat! error: 0x%x\n",
                lastError());
    }
    for (int i = 1; i <= count; ++i) {
        PIXELFORMATDESCRIPTOR pfd = {};
        if (!d.describePixelFormat(dc, i, sizeof(pfd), &pfd)) continue;
        // Keeps RGBA formats with OpenGL support and drops generic and palette ones. Double
        // buffering is demanded only with GDI. Without the attribute query nothing can be said
        // about pbuffers or transparency, so every format is skipped.
        if (pfd.iPixelType != PFD_TYPE_RGBA || !(pfd.dwFlags & PFD_SUPPORT_OPENGL) ||
            (d.gdi && !(pfd.dwFlags & PFD_DOUBLEBUFFER)) ||
            (pfd.dwFlags & (PFD_GENERIC_FORMAT | PFD_NEED_PALETTE)) ||
            !d.getPixelFormatAttribiv) {
            continue;
        }
        auto query = [&](int attribute, int* value) {
            return d.getPixelFormatAttribiv(dc, i, 0, 1, &attribute, value) != 0;
        };
        int window = 0;
        int pbuffer = 0;
        // Without GDI the window attribute is not asked for and stays 0, so such formats can only
        // get the pbuffer bit and are dropped if they lack it. A failed query drops the format
        // too.
        if (d.gdi && !query(WGL_DRAW_TO_WINDOW_ARB, &window)) continue;
        if (!query(WGL_DRAW_TO_PBUFFER_ARB, &pbuffer)) continue;
        const int surfaceType = (window ? EGL_WINDOW_BIT : 0) | (pbuffer ? EGL_PBUFFER_BIT : 0);
        if (!surfaceType) continue;
        int transparent = 0;
        if (!query(WGL_TRANSPARENT_ARB, &transparent)) continue;
        EglOS::ConfigInfo info;
        if (transparent) {
            info.transparentType = EGL_TRANSPARENT_RGB;
            if (!query(WGL_TRANSPARENT_RED_VALUE_ARB, &info.transparentRedValue) ||
                !query(WGL_TRANSPARENT_GREEN_VALUE_ARB, &info.transparentGreenValue) ||
                !query(WGL_TRANSPARENT_BLUE_VALUE_ARB, &info.transparentBlueValue)) {
                continue;
            }
        } else {
            info.transparentType = EGL_NONE;
        }
        info.redSize = pfd.cRedBits;
        info.greenSize = pfd.cGreenBits;
        info.blueSize = pfd.cBlueBits;
        info.alphaSize = pfd.cAlphaBits;
        info.caveat = EGL_NONE;
        info.depthSize = pfd.cDepthBits;
        info.frameBufferLevel = 0;
        info.maxPbufferWidth = 32767;
        info.maxPbufferHeight = 32767;
        // The product is 1,073,676,289, which still fits a signed 32-bit int.
        info.maxPbufferSize = 32767 * 32767;
        info.nativeRenderable = 0;
        info.renderableType = renderableType;
        info.nativeVisualId = 0;
        info.nativeVisualType = EGL_NONE;
        info.samplesPerPixel = 0;
        info.stencilSize = pfd.cStencilBits;
        info.surfaceType = surfaceType;
        info.recordable = 0;
        auto* format = new WinPixelFormat(pfd, i);
        info.frmt = format;
        // Has to be set before the probe after the loop, which passes this DC to
        // createContextAttribs. Only the first suitable format counts, and the value stays for
        // later calls.
        if (!m_cache->defaultDC && info.redSize >= 8) m_cache->defaultDC = m_cache->getDC(format);
        callback(userData, &info);
    }

    m_coreProfileSupported = false;
    if (!d.createContextAttribs) {
        fprintf(stderr, "OpenGL Core Profile not supported.\n");
    } else {
        // Creates a real context for each version in turn, because only that shows what the driver
        // accepts. If 4.5 and 4.4 fail and 4.3 works, the third list is kept, the version fields
        // become 4 and 3, and getMaxGlesVersion reports 3.0. The probe context is deleted at once.
        for (int row = 0; row < kCoreProfileRows; ++row) {
            const int* list = kCoreProfileLists.lists[row];
            HGLRC context = d.createContextAttribs(m_cache->defaultDC, nullptr, list);
            if (!context) continue;
            m_coreProfileSupported = true;
            m_coreProfileList = list;
            parseCoreProfileList(list, &m_coreMajor, &m_coreMinor);
            if (d.wglDeleteContext) d.wglDeleteContext(context);
            break;
        }
    }
    if (d.swapInterval) d.swapInterval(0);
}

// Width and height are written before the pixel format is tried, so they may be set even when the
// result is false. Setting the format is the actual test, and it lasts: the window keeps that
// format after a success.
bool WglDisplay::checkWindowFormatAndSize(void* window, EglOS::PixelFormat* format, int* width,
                                          int* height) {
    RECT rect = {};
    if (!format || !gWin.GetClientRect || !gWin.GetClientRect(window, &rect)) return false;
    if (width) *width = rect.right - rect.left;
    if (height) *height = rect.bottom - rect.top;
    const auto* winFormat = static_cast<const WinPixelFormat*>(format);
    HDC dc = gWin.GetDC ? gWin.GetDC(window) : nullptr;
    const bool ok = dc && m_dispatch->setPixelFormat &&
                    m_dispatch->setPixelFormat(dc, winFormat->index(), winFormat->descriptor());
    if (dc && gWin.ReleaseDC) gWin.ReleaseDC(window, dc);
    return ok;
}

std::shared_ptr<EglOS::Context> WglDisplay::createContext(int profileMask,
                                                          const EglOS::PixelFormat* format,
                                                          EglOS::Context* sharedContext,
                                                          GLESVersion) {
    std::lock_guard<std::mutex> lock(globalLock());
    const auto* winFormat = static_cast<const WinPixelFormat*>(format);
    // The context is made on a hidden window of the same pixel format, because WGL lets a context
    // be used only with DCs whose format matches. No real window is needed yet.
    HDC dc = m_cache->getDC(winFormat);
    if (!dc) return {};
    HGLRC share = sharedContext ? static_cast<WinContext*>(sharedContext)->context() : nullptr;
    HGLRC context = nullptr;
    // Bit 0 of the mask asks for a core profile. If the probe found none, the request falls
    // through to a plain context instead of failing. createContextAttribs takes the share context
    // directly, while the plain path needs wglShareLists.
    if ((profileMask & 1) && m_coreProfileSupported) {
        context = m_dispatch->createContextAttribs(dc, share, m_coreProfileList);
    } else {
        context = m_dispatch->wglCreateContext ? m_dispatch->wglCreateContext(dc) : nullptr;
        // Sharing is set up right after creation, since the second context may not own any objects
        // yet. If it fails, the new context is deleted, so the caller does not get one that
        // silently shares nothing.
        if (share && context && !m_dispatch->wglShareLists(share, context)) {
            m_dispatch->wglDeleteContext(context);
            return {};
        }
    }
    // A host context that could not be made is a failure the EGL layer must see.
    if (!context) return {};
    return std::make_shared<WinContext>(m_dispatch, context);
}

WinSurface* WglDisplay::createPbuffer(const WinPixelFormat* format) {
    HDC dc = m_cache->getDC(format);
    if (!m_dispatch->createPbuffer || !format) return nullptr;
    // Each pbuffer is 1 by 1 with no extra attributes, whatever size the EGL caller asked for,
    // which is what lets one pool per format serve all requests.
    HPBUFFER pbuffer = m_dispatch->createPbuffer(dc, format->index(), 1, 1, nullptr);
    if (!pbuffer) return nullptr;
    auto* surface = new WinSurface(EglOS::SURFACE_PBUFFER, m_dispatch);
    surface->pbuffer = pbuffer;
    surface->format = format;
    if (m_dispatch->getPbufferDC) {
        surface->dc = m_dispatch->getPbufferDC(pbuffer);
        if (surface->dc) surface->dcReleased = 0;
    }
    return surface;
}

EglOS::Surface* WglDisplay::createPbufferSurface(const EglOS::PixelFormat* format,
                                                 const EglOS::PbufferInfo*) {
    std::lock_guard<std::mutex> lock(globalLock());
    const auto* winFormat = static_cast<const WinPixelFormat*>(format);
    std::vector<WinSurface*>& free = m_freePbuffers[winFormat];
    if (free.empty()) {
        // The batch grows with use. If none are returned, the pool is filled with 8 at the first
        // request, 8 more at the ninth, 16 at the seventeenth and 32 at the thirty-third.
        const size_t batch = std::max<size_t>(8, m_usedPbuffers[winFormat].size());
        for (size_t i = 0; i < batch; ++i) {
            // A pbuffer that could not be made is never pooled.
            if (WinSurface* pbuffer = createPbuffer(winFormat)) free.push_back(pbuffer);
        }
        if (free.empty()) return nullptr;
    }
    WinSurface* surface = free.back();
    // A pbuffer fresh from createPbuffer still holds a DC, while one that came back through
    // releasePbuffer has none. The old DC is released first, or the one fetched below would
    // overwrite it and it would be lost.
    if (surface->dc && m_dispatch->releasePbufferDC) {
        m_dispatch->releasePbufferDC(surface->pbuffer, surface->dc);
        surface->dc = nullptr;
        surface->dcReleased = 1;
    }
    bool usable = false;
    if (m_dispatch->getPbufferDC) {
        surface->dc = m_dispatch->getPbufferDC(surface->pbuffer);
        usable = surface->dc != nullptr;
        if (usable) surface->dcReleased = 0;
    } else {
        usable = surface->dc != nullptr;
    }
    // Leaves the free list before the check, so an unusable pbuffer cannot be handed out again. It
    // is parked in m_toDestroy and a newly made one takes its place.
    free.pop_back();
    if (!usable) {
        m_toDestroy.push_back(surface);
        surface = createPbuffer(winFormat);
        if (!surface) return nullptr;
    }
    m_usedPbuffers[winFormat].insert(surface);
    return surface;
}

bool WglDisplay::releasePbuffer(EglOS::Surface* nativeSurface) {
    if (!nativeSurface) return false;
    std::lock_guard<std::mutex> lock(globalLock());
    auto* surface = static_cast<WinSurface*>(nativeSurface);
    if (surface->dc) {
        const bool released = m_dispatch->releasePbufferDC &&
                              m_dispatch->releasePbufferDC(surface->pbuffer, surface->dc);
        surface->dc = nullptr;
        surface->dcReleased = 1;
        if (!released) return false;
    }
    // The pbuffer goes back to its pool and is not destroyed, so the next request for the same
    // format can reuse it. Its DC is already gone, and createPbufferSurface fetches a new one.
    m_freePbuffers[surface->format].push_back(surface);
    m_usedPbuffers[surface->format].erase(surface);
    for (WinSurface* dead : m_toDestroy) destroySurface(dead);
    m_toDestroy.clear();
    return true;
}

// The surface is deleted whether or not the DC could be released, so the pointer is dead after a
// false result too. The window itself belongs to the caller and is left alone.
bool WglDisplay::releaseWindowSurface(EglOS::Surface* nativeSurface) {
    if (!nativeSurface) return false;
    auto* surface = static_cast<WinSurface*>(nativeSurface);
    const bool released = !surface->dc || (gWin.ReleaseDC && gWin.ReleaseDC(surface->window,
                                                                            surface->dc));
    delete surface;
    return released;
}

bool WglDisplay::makeCurrent(EglOS::Surface* read, EglOS::Surface* draw,
                             EglOS::Context* context) {
    // A unique_lock, because the retry loop below has to let go of the lock while it sleeps.
    std::unique_lock<std::mutex> lock(globalLock());
    HDC readDc = read ? static_cast<WinSurface*>(read)->dc : nullptr;
    HDC drawDc = draw ? static_cast<WinSurface*>(draw)->dc : nullptr;
    HGLRC hglrc = context ? static_cast<WinContext*>(context)->context() : nullptr;
    // Separate read and draw DCs need the make_current_read extension, and without it the call
    // fails. Null surfaces give two equal null DCs, so unbinding takes the plain wglMakeCurrent
    // path.
    if (readDc != drawDc) {
        if (!m_dispatch->makeContextCurrent ||
            !m_dispatch->makeContextCurrent(drawDc, readDc, hglrc)) {
            return false;
        }
    } else {
        if (!m_dispatch->wglMakeCurrent) return false;
        // At most 100 attempts with 16 ms between them: the hundredth failure returns before
        // sleeping, so the waits add up to 99 times 16, about 1.6 seconds.
        for (int attempt = 1;; ++attempt) {
            if (m_dispatch->wglMakeCurrent(drawDc, hglrc)) break;
            // A failure with an error code is final; one without is a busy driver.
            if (lastError() != 0 || attempt == 100) return false;
            // Other threads' work goes on while this one waits.
            lock.unlock();
            if (gWin.Sleep) gWin.Sleep(16);
            lock.lock();
        }
    }
    // Swap intervals apply to the current context's drawable, so this can only come after the
    // switch succeeded. If read and draw are the same surface, the flag makes the second pass skip
    // it.
    for (EglOS::Surface* s : {read, draw}) {
        auto* surface = static_cast<WinSurface*>(s);
        if (!surface || surface->swapIntervalSet) continue;
        if (surface->dispatch->swapInterval) surface->dispatch->swapInterval(0);
        surface->swapIntervalSet = 1;
    }
    return true;
}

bool WglDisplay::swapBuffers(EglOS::Surface* surface) {
    std::lock_guard<std::mutex> lock(globalLock());
    if (!surface || !m_dispatch->swapBuffers) return false;
    return m_dispatch->swapBuffers(static_cast<WinSurface*>(surface)->dc) != 0;
}

// Finds GL functions through the base table, so names missing from wglGetProcAddress are still
// found among the library's exports.
class WglLibrary : public GlLibrary {
public:
    explicit WglLibrary(const WglBaseDispatch* dispatch) : m_dispatch(dispatch) {}
    void* findSymbol(const char* name) override { return findWglSymbol(*m_dispatch, name); }

private:
    const WglBaseDispatch* m_dispatch;
};

class WinEngine : public EglOS::Engine {
public:
    explicit WinEngine(const char* libraryFile);
    ~WinEngine() override { delete m_dispatch; }

    // Every call makes a new display, but all of them share this engine's function table and
    // window cache.
    EglOS::Display* getDefaultDisplay() override {
        if (!m_lib) return nullptr;  // no GL library: no display
        return new WglDisplay(m_dispatch, &m_cache);
    }
    GlLibrary* getGlLibrary() override { return &m_glLibrary; }
    void* eglGetProcAddress(const char*) override { return nullptr; }
    EglOS::Surface* createWindowSurface(EglOS::PixelFormat*, void* window) override;

private:
    void setUp();

    SharedLibrary* m_lib = nullptr;
    WglExtensionsDispatch* m_dispatch = nullptr;
    // Declared before m_glLibrary and m_cache, which both keep its address. They see the entries
    // as soon as the constructor fills them in.
    WglBaseDispatch m_base;
    WglLibrary m_glLibrary{&m_base};
    DummyWindowCache m_cache{&m_base};
};

WinEngine::WinEngine(const char* libraryFile) {
    // Only the exact value "mesa" counts. It makes the pixel-format functions come from the GL
    // library instead of GDI and puts another name in the error message; it does not change which
    // file is opened.
    const char* glLib = getenv("TAVORO_GL_LIB");
    const bool mesa = glLib && strcmp(glLib, "mesa") == 0;
    const char* name = mesa ? "mesa_opengl32.dll" : "opengl32.dll";
    char error[256] = {};
    m_lib = openWindowsLibrary(libraryFile, error, sizeof(error));
    if (!m_lib) {
        // This back-end is optional: the process goes on without a display.
        ERR("ERROR: %s: Could not open %s: %s", "WinEngine", name, error);
        // m_dispatch is never null once the constructor is done, so displays and surfaces need to
        // test only the single entries. Here all of them are null.
        m_dispatch = new WglExtensionsDispatch();
        return;
    }
    loadWinApi(m_lib);
    // The result is not needed at this point: setUp tests each entry before it uses it and loads
    // the base table a second time for its own check.
    loadWglBaseDispatch(&m_base, m_lib, !mesa);
    setUp();
    if (!m_dispatch) {
        // Engine set-up stopped early: the dependent operations report failure.
        m_dispatch = new WglExtensionsDispatch();
        static_cast<WglBaseDispatch&>(*m_dispatch) = m_base;
    }
}

void WinEngine::setUp() {
    registerDummyClass();
    HWND window = createDummyWindow();
    HDC dc = window && gWin.GetDC ? gWin.GetDC(window) : nullptr;
    // The one exit path for the dummy objects, called once on each way out. The context is unbound
    // before it is deleted, and the DC is released before its window goes.
    auto finish = [&](HGLRC context) {
        if (context && m_base.wglMakeCurrent) m_base.wglMakeCurrent(dc, nullptr);
        if (context && m_base.wglDeleteContext) m_base.wglDeleteContext(context);
        if (dc && gWin.ReleaseDC) gWin.ReleaseDC(window, dc);
        if (window && gWin.DestroyWindow) gWin.DestroyWindow(window);
    };
    // These early returns leave m_dispatch null, which the constructor takes as the sign to
    // install a table with the base entries only.
    if (!window || !dc) {
        fprintf(stderr, "error while getting DC: 0x%x\n", lastError());
        finish(nullptr);
        return;
    }
    const PIXELFORMATDESCRIPTOR pfd = dummyDescriptor();
    const int format = m_base.choosePixelFormat ? m_base.choosePixelFormat(dc, &pfd) : 0;
    if (format < 1) {
        fprintf(stderr, "error while choosing pixel format 0x%x\n", lastError());
        finish(nullptr);
        return;
    }
    if (!m_base.setPixelFormat || !m_base.setPixelFormat(dc, format, &pfd)) {
        fprintf(stderr, "error while setting pixel format 0x%x\n", lastError());
        finish(nullptr);
        return;
    }
    // A context that cannot be made or made current is logged but does not stop the set-up.
    // Extension lookup is still tried, and what it cannot find stays null.
    HGLRC context = m_base.wglCreateContext ? m_base.wglCreateContext(dc) : nullptr;
    if (!context) {
        fprintf(stderr, "error while creating dummy context: 0x%x\n", lastError());
    } else if (!m_base.wglMakeCurrent || !m_base.wglMakeCurrent(dc, context)) {
        fprintf(stderr, "error while making dummy context current: 0x%x\n", lastError());
    }
    auto* dispatch = new WglExtensionsDispatch();
    // Copies only the base part; the extension pointers keep their null defaults until
    // loadExtensions fills them.
    static_cast<WglBaseDispatch&>(*dispatch) = m_base;
    // Extensions are looked up only if the base entries are complete, and before finish, which
    // destroys the context and the DC that the lookup uses.
    if (loadWglBaseDispatch(dispatch, m_lib, m_base.gdi)) loadExtensions(dispatch, dc);
    finish(context);
    m_dispatch = dispatch;
}

// Holds the window's DC until releaseWindowSurface gives it back. The pixel format argument is not
// used: checkWindowFormatAndSize is the method that sets a format on a window.
EglOS::Surface* WinEngine::createWindowSurface(EglOS::PixelFormat*, void* window) {
    HDC dc = gWin.GetDC ? gWin.GetDC(window) : nullptr;
    if (!dc) return nullptr;
    auto* surface = new WinSurface(EglOS::SURFACE_WINDOW, m_dispatch);
    surface->window = window;
    surface->dc = dc;
    return surface;
}

}  // namespace

// The caller owns the engine and must keep it longer than its displays, contexts and surfaces,
// which point to its function table.
std::unique_ptr<EglOS::Engine> createWinEngine(const char* libraryFile) {
    return std::make_unique<WinEngine>(libraryFile);
}

int coreProfileListCount() { return kCoreProfileRows; }

// Rows run from 0 to 7, newest version first, and any other row gives null. The list belongs to a
// static table and must not be freed.
const int* coreProfileList(int row) {
    return row >= 0 && row < kCoreProfileRows ? kCoreProfileLists.lists[row] : nullptr;
}

// Walks name and value pairs up to the closing 0. The list for 4.3 sets major to 4 and minor to 3
// and passes over the profile mask. An output is left as it was if it has no matching pair or the
// list is null, and either pointer may be null.
void parseCoreProfileList(const int* list, int* major, int* minor) {
    for (const int* p = list; p && p[0] != 0; p += 2) {
        if (p[0] == WGL_CONTEXT_MAJOR_VERSION_ARB && major) *major = p[1];
        if (p[0] == WGL_CONTEXT_MINOR_VERSION_ARB && minor) *minor = p[1];
    }
}

}  // namespace wgl

EglOS::Engine* getWglOsEngine() {
    // The static is initialized once even when several threads call at the same time. Releasing
    // the unique_ptr means that no destructor runs at exit, so objects that outlive main can still
    // reach the function table.
    static EglOS::Engine* engine = wgl::createWinEngine().release();  // lives for the process
    return engine;
}
