#pragma once

// The renderer facade: creates the render library, starts the one renderer of the process with
// the host's tables and the library's own callbacks, installs the address-space-graphics
// consumer hooks, and gives everyone else a null-safe way to reach the renderer. Every
// forwarder reads the renderer holder and does nothing (or returns a fixed empty value) while no
// renderer exists.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Export.h"
#include "stream-servers/VirtioGpuOps.h"
#include "stream-servers/render_api.h"

struct EGLDispatch;
struct GLESv1Dispatch;
struct GLESv2Dispatch;

namespace cindra {
class PipeRendererServices;
}  // namespace cindra

// The renderer of the process, read by monitor and pipe threads while start and stop replace
// it. Readers take a shared reference and use that.
class RendererHolder {
public:
    cindra::RendererPtr get() const;
    // Replaces the held renderer; the previous one is released outside the lock.
    void reset(cindra::RendererPtr renderer = nullptr);
    explicit operator bool() const { return get() != nullptr; }

private:
    mutable std::mutex mLock;
    cindra::RendererPtr mRenderer;
};

// The three dispatch-table loaders a render library needs (each returns null when its table
// cannot be loaded).
struct RenderLibLoaders {
    const EGLDispatch* (*egl)();
    const GLESv1Dispatch* (*gles1)();
    const GLESv2Dispatch* (*gles2)();
};

// A new render library over the GL emulation's dispatch tables; null, with a message, when one
// of them cannot be loaded (the loaders are asked in order and the first failure stops).
NIMBREL_EXPORT cindra::RenderLibPtr initLibrary();
cindra::RenderLibPtr initLibraryWith(const RenderLibLoaders& loaders);

// Creates the GL logger with the options the environment asks for and sets the render-start
// switches (sub-windows when DISPLAY names an X server, else headless; EGL-on-EGL when
// TAVORO_EGL_ON_EGL is "1"). Returns 0.
int initCindraLogging();

// Stores the library and its tables (not owned) and re-reads the EGL-on-EGL switch. Returns 0.
int tavoro_setRenderLib(cindra::RenderLib* renderLib, const EGLDispatch* egl,
                        const GLESv2Dispatch* gles2);
const EGLDispatch* tavoro_getEGLDispatch();
const GLESv2Dispatch* tavoro_getGLESv2Dispatch();

// 0 when a renderer runs afterwards, -1 otherwise (no library or dispatch tables stored, or the
// renderer could not be created). A renderer that runs already is left as it is, and so are the
// version outputs. Null tables are taken as tables of empty entries. The version outputs are
// filled only when both are given.
int tavoro_startOpenglesRenderer(int width, int height, bool isPhone, int guestApiLevel,
                                 const QTavoroVmOperations* vmOperations,
                                 const QTavoroEmulatorWindowAgent* windowAgent,
                                 const QTavoroMultiDisplayAgent* multiDisplayAgent,
                                 int* glesMajorVersion, int* glesMinorVersion);

// The renderer's GL vendor, renderer and version strings, each in a new buffer the caller frees
// with free(). The translator's strings are stripped to the host strings they wrap. Without a
// renderer the outputs are left alone.
void tavoro_buildGlStrings(char** vendor, char** renderer, char** version);
// The stripping alone: the text between the first "(" and the last ")" after it when the vendor
// and renderer are the translator's, else the whole string.
std::string tavoro_stripGlString(const char* vendor, const char* renderer, const char* text);
void tavoro_getOpenglesVersion(int* major, int* minor);

// Stops the renderer; with `wait`, also joins its threads, empties the holder and stops the GL
// logger. Nothing without a renderer.
void tavoro_stopOpenglesRenderer(bool wait);
RendererHolder& tavoro_getRendererHolder();
// The host pipes' view of the holder; start-up installs it with setPipeRendererServices.
cindra::PipeRendererServices* tavoro_getPipeRendererServices();
// There is no separate emulation set-up step: ends the process.
[[noreturn]] void tavoro_initOpenglesEmulation();

// Forwarders.
using TavoroNativeWindow = uint64_t;  // an X11 Window id
using TavoroOnPostFn = void (*)(void* context, uint32_t displayId, int width, int height,
                                int ydir, int format, int type, unsigned char* pixels);
using TavoroReadPixelsFn = void (*)(void* pixels, uint32_t bytes, uint32_t displayId);
using TavoroFlushReadbackFn = void (*)(uint32_t displayId);

void tavoro_finishOpenglesRenderer();
// 0 on success, -1 on failure or without a renderer. Records the window's size in pixels
// (width and height times the pixel ratio) when a renderer exists.
int tavoro_showRendererWindow(TavoroNativeWindow window, uint32_t displayId, int x, int y,
                              int width, int height, int fbWidth, int fbHeight, float dpr,
                              float rotation, bool deleteExisting, bool hideWindow);
int tavoro_hideRendererWindow(uint32_t displayId);
void tavoro_setRendererScreenMask(int width, int height, const unsigned char* rgbaPixels);
void tavoro_setRendererTranslation(float px, float py);
void tavoro_repaintRenderer();
bool tavoro_getGuestPostedFrame();
void tavoro_clearGuestPostedFrame();
bool tavoro_isAsyncReadbackAvailable();
TavoroReadPixelsFn tavoro_getReadPixelsFunc();
TavoroFlushReadbackFn tavoro_getFlushReadbackFunc();
void tavoro_setPostCallback(TavoroOnPostFn callback, void* context, bool useBgraReadback,
                            uint32_t displayId);
void tavoro_createGraphicsProcessResources(uint64_t puid);
void tavoro_cleanupProcGLObjects(uint64_t puid);
void tavoro_waitForProcessCleanup();
const cindra::VirtioGpuOpTable* tavoro_getVirtioGpuOpTable();

// Window-texture operations: draw a texture into the frame buffer's native window through the
// stored dispatch tables. `upright` false turns the picture upside down on present.
void tavoro_prepareWindowTexture(uint32_t texture, bool upright, int targetWidth,
                                 int targetHeight);
// Nothing before the first prepare.
void tavoro_presentWindowTexture();
// Contexts of the frame buffer's config on its display (EGLContext handles), of the GLES version
// the GL emulation serves. The context made current last is the one prepare and present draw
// with; when the EGL layer binds no context without surfaces, it is bound to the window surface.
void* tavoro_createWindowTextureContext();
void tavoro_destroyWindowTextureContext(void* context);
void tavoro_makeWindowTextureContextCurrent(void* context);
using TavoroWindowTextureHook = int (*)(void* a, void* b, void* c, void* d);
void tavoro_setWindowTextureHook(TavoroWindowTextureHook hook);
// The hook's result, or 0 when none is set.
int tavoro_callWindowTextureHook(void* a, void* b, void* c, void* d);
