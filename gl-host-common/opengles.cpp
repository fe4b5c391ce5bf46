#include "gl-host-common/opengles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/GLLogger.h"
#include "base/GLObjectCounter.h"
#include "base/Log.h"
#include "base/System.h"
#include "gl-host-common/HostGpuInfo.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AsgGlobalState.h"
#include "host-common/DmaMap.h"
#include "stream-servers/GLProcessPipe.h"
#include "stream-servers/PipeRendererServices.h"
#include "stream-servers/RefcountPipe.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/Renderer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

// GL enumerants the window-texture operations use.
constexpr uint32_t kGlFramebuffer = 0x8D40;
constexpr uint32_t kGlReadFramebuffer = 0x8CA8;
constexpr uint32_t kGlDrawFramebuffer = 0x8CA9;
constexpr uint32_t kGlColorAttachment0 = 0x8CE0;
constexpr uint32_t kGlTexture2D = 0x0DE1;
constexpr uint32_t kGlColorBufferBit = 0x4000;
constexpr uint32_t kGlNearest = 0x2600;

constexpr char kTranslatorVendor[] = "Brontel";
constexpr char kTranslatorRenderer[] = "Tavoro Emulator OpenGL ES Translator";

struct WindowTextureState {
    std::mutex lock;
    bool prepared = false;
    cindra::FrameBufferEglObjects egl;
    int lastWindowWidth = -1;
    int lastWindowHeight = -1;
    uint32_t framebuffer = 0;
    void* context = nullptr;  // EGLContext
    int targetWidth = 0;
    int targetHeight = 0;
    bool upright = false;
    TavoroWindowTextureHook hook = nullptr;
};

struct Facade {
    std::atomic<cindra::RenderLib*> renderLib{nullptr};
    std::atomic<const EGLDispatch*> egl{nullptr};
    std::atomic<const GLESv2Dispatch*> gles2{nullptr};
    RendererHolder holder;
    std::atomic<bool> useSubWindow{false};
    std::atomic<bool> egl2egl{false};
    std::atomic<int> subWindowWidth{0};
    std::atomic<int> subWindowHeight{0};
    WindowTextureState windowTexture;
};

Facade& facade() {
    static Facade* const sFacade = new Facade();
    return *sFacade;
}

cindra::RendererPtr renderer() { return facade().holder.get(); }

bool envIsOne(const char* name) { return tavoro::base::getEnvironmentVariable(name) == "1"; }

// The host pipes reach the renderer through the holder.
class HolderPipeServices final : public cindra::PipeRendererServices {
public:
    bool hasRenderer() override { return renderer() != nullptr; }
    std::shared_ptr<cindra::RenderChannel> createRenderChannel(
        tavoro::base::Stream* loadStream) override {
        cindra::RendererPtr r = renderer();
        if (!r) return nullptr;
        return r->createRenderChannel(loadStream);
    }
    void resumeAll() override {
        if (cindra::RendererPtr r = renderer()) r->resumeAll();
    }
    void createGraphicsProcessResources(uint64_t puid) override {
        tavoro_createGraphicsProcessResources(puid);
    }
    void cleanupProcGLObjects(uint64_t puid) override { tavoro_cleanupProcGLObjects(puid); }
};

// Runs `op` on the renderer when there is one.
template <class Op>
void withRenderer(Op&& op) {
    if (cindra::RendererPtr r = renderer()) op(*r);
}

tavoro::emulation::asg::AsgConsumerHooks makeConsumerHooks() {
    using Handle = tavoro::emulation::asg::ConsumerHandle;
    tavoro::emulation::asg::AsgConsumerHooks hooks;
    hooks.create = [](asg_context context, tavoro::base::Stream* loadStream,
                      tavoro::emulation::asg::ConsumerCallbacks callbacks, uint32_t contextId,
                      uint32_t capsetId, std::optional<std::string> name) -> Handle {
        cindra::RendererPtr r = renderer();
        if (!r) return nullptr;
        return r->createAsgConsumer(context, loadStream, std::move(callbacks), contextId,
                                    capsetId, std::move(name));
    };
    hooks.destroy = [](Handle h) { withRenderer([h](cindra::Renderer& r) { r.destroyAsgConsumer(h); }); };
    hooks.preSave = [](Handle h) { withRenderer([h](cindra::Renderer& r) { r.asgConsumerPreSave(h); }); };
    hooks.globalPreSave = [] { withRenderer([](cindra::Renderer& r) { r.pauseAllForSnapshot(); }); };
    hooks.save = [](Handle h, tavoro::base::Stream* stream) {
        withRenderer([h, stream](cindra::Renderer& r) { r.asgConsumerSave(h, stream); });
    };
    hooks.globalPostSave = [] { withRenderer([](cindra::Renderer& r) { r.resumeAll(); }); };
    hooks.postSave = [](Handle h) { withRenderer([h](cindra::Renderer& r) { r.asgConsumerPostSave(h); }); };
    hooks.postLoad = [](Handle h) {
        withRenderer([h](cindra::Renderer& r) { r.asgConsumerRegisterPostLoad(h); });
    };
    hooks.reloadReset = [] {
        withRenderer([](cindra::Renderer& r) {
            tavoro::opengl::forEachGLProcessId(
                [&r](uint64_t puid) { r.cleanupProcGLObjects(puid); });
            r.waitForPendingCleanups();
        });
    };
    return hooks;
}

void* dmaGetHostAddr(uint64_t guestAddress) {
    return tavoro::dmaMapOps()->dmaGetHostAddr(guestAddress);
}
void dmaUnlock(uint64_t guestAddress) { tavoro::dmaMapOps()->dmaUnlock(guestAddress); }

char* duplicate(const std::string& text) { return strdup(text.c_str()); }

}  // namespace

cindra::RendererPtr RendererHolder::get() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mRenderer;
}

void RendererHolder::reset(cindra::RendererPtr renderer) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRenderer.swap(renderer);
    }
    // `renderer` now holds the previous one, released here outside the lock.
}

cindra::RenderLibPtr initLibraryWith(const RenderLibLoaders& loaders) {
    if (!loaders.egl()) {
        printf("Failed to init_egl_dispatch\n");
        return nullptr;
    }
    if (!loaders.gles1()) {
        ERR("Failed to gles1_dispatch_init\n");
        return nullptr;
    }
    if (!loaders.gles2()) {
        ERR("Failed to gles2_dispatch_init\n");
        return nullptr;
    }
    return std::make_unique<cindra::RenderLibImpl>();
}

cindra::RenderLibPtr initLibrary() {
    return initLibraryWith({&EglDispatchLoader::get, &Gles1DispatchLoader::get,
                            &Gles2DispatchLoader::get});
}

int initCindraLogging() {
    cindra::getGLLogger();
    cindra::setGLLoggerOptions(cindra::glLoggerOptionsFromEnvironment());
    // Sub-windows live on an X server: without one the frame buffer runs headless.
    facade().useSubWindow = !tavoro::base::getEnvironmentVariable("DISPLAY").empty();
    facade().egl2egl = envIsOne("TAVORO_EGL_ON_EGL");
    return 0;
}

int tavoro_setRenderLib(cindra::RenderLib* renderLib, const EGLDispatch* egl,
                        const GLESv2Dispatch* gles2) {
    Facade& f = facade();
    f.renderLib = renderLib;
    f.egl = egl;
    f.gles2 = gles2;
    f.egl2egl = envIsOne("TAVORO_EGL_ON_EGL");
    return 0;
}

const EGLDispatch* tavoro_getEGLDispatch() { return facade().egl.load(); }
const GLESv2Dispatch* tavoro_getGLESv2Dispatch() { return facade().gles2.load(); }

int tavoro_startOpenglesRenderer(int width, int height, bool isPhone, int guestApiLevel,
                                 const QTavoroVmOperations* vmOperations,
                                 const QTavoroEmulatorWindowAgent* windowAgent,
                                 const QTavoroMultiDisplayAgent* multiDisplayAgent,
                                 int* glesMajorVersion, int* glesMinorVersion) {
    Facade& f = facade();
    cindra::RenderLib* lib = f.renderLib.load();
    if (!lib || !f.egl.load() || !f.gles2.load()) return -1;
    if (f.holder.get()) return 0;

    const std::string gpuInfo = globalHostGpuInfoList().dump();
    cindra::glLogPrintf("%s: gpu info", "tavoro_startOpenglesRenderer");
    cindra::glLogPrintf("%s", gpuInfo.c_str());

    lib->setRenderer(cindraConfig_getCurrentRenderer());
    lib->setPemviInfo(isPhone, guestApiLevel);
    lib->setSyncDeviceCallbacks(zandleSync_createTimeline, zandleSync_createFence,
                                zandleSync_timelineInc, zandleSync_destroyTimeline,
                                zandleSync_registerTriggerWait, zandleSync_deviceExists);
    lib->setLogger({cindra::glLogPrintf, cindra::glFineLogPrintf});
    lib->setGLObjectCounter(tavoro::base::GLObjectCounter::get());
    lib->setDmaCallbacks({dmaGetHostAddr, dmaUnlock});
    lib->setVmOps(vmOperations ? *vmOperations : QTavoroVmOperations{});
    lib->setAddressSpaceDeviceControlOps(addressSpaceDeviceOps());
    lib->setWindowOps(windowAgent ? *windowAgent : QTavoroEmulatorWindowAgent{},
                      multiDisplayAgent ? *multiDisplayAgent : QTavoroMultiDisplayAgent{});

    f.holder.reset(lib->createRenderer(width, height, f.useSubWindow, f.egl2egl));

    tavoro::emulation::setRefcountLastRefCallback(lib->getColorBufferReleaseCallback());
    tavoro::emulation::asg::asgInstallConsumerHooks(makeConsumerHooks());

    if (!f.holder.get()) return -1;
    if (glesMajorVersion && glesMinorVersion) lib->getGlesVersion(glesMajorVersion, glesMinorVersion);
    return 0;
}

std::string tavoro_stripGlString(const char* vendor, const char* renderer, const char* text) {
    const std::string whole = text ? text : "";
    const bool translator =
        vendor && renderer && std::strncmp(vendor, kTranslatorVendor, sizeof(kTranslatorVendor) - 1) == 0 &&
        std::strncmp(renderer, kTranslatorRenderer, sizeof(kTranslatorRenderer) - 1) == 0;
    if (!translator) return whole;
    const size_t open = whole.find('(');
    if (open == std::string::npos) return whole;
    const size_t close = whole.rfind(')');
    if (close == std::string::npos || close < open) return whole;
    return whole.substr(open + 1, close - open - 1);
}

void tavoro_buildGlStrings(char** vendor, char** rendererOut, char** version) {
    cindra::RendererPtr r = renderer();
    if (!r) return;
    const cindra::RendererGlStrings strings = r->getGlStrings();
    const char* v = strings.vendor.c_str();
    const char* rs = strings.renderer.c_str();
    if (vendor) *vendor = duplicate(tavoro_stripGlString(v, rs, v));
    if (rendererOut) *rendererOut = duplicate(tavoro_stripGlString(v, rs, rs));
    if (version) *version = duplicate(tavoro_stripGlString(v, rs, strings.version.c_str()));
}

void tavoro_getOpenglesVersion(int* major, int* minor) {
    if (cindra::RenderLib* lib = facade().renderLib.load()) lib->getGlesVersion(major, minor);
    fprintf(stderr, "%s: maj min %d %d\n", "tavoro_getOpenglesVersion", major ? *major : 0,
            minor ? *minor : 0);
}

void tavoro_stopOpenglesRenderer(bool wait) {
    cindra::RendererPtr r = renderer();
    if (!r) return;
    r->stop(wait);
    if (wait) {
        facade().holder.reset();
        r.reset();
        cindra::stopGLLogger();
    }
}

RendererHolder& tavoro_getRendererHolder() { return facade().holder; }

cindra::PipeRendererServices* tavoro_getPipeRendererServices() {
    static HolderPipeServices sServices;
    return &sServices;
}

void tavoro_initOpenglesEmulation() {
    NIMBREL_FATAL_GENERIC() << "Not meant to call tavoro_initOpenglesEmulation in the new build.";
    std::abort();  // not reached: the fatal message ends the process
}

void tavoro_finishOpenglesRenderer() { withRenderer([](cindra::Renderer& r) { r.finish(); }); }

int tavoro_showRendererWindow(TavoroNativeWindow window, uint32_t displayId, int x, int y,
                              int width, int height, int fbWidth, int fbHeight, float dpr,
                              float rotation, bool deleteExisting, bool hideWindow) {
    cindra::RendererPtr r = renderer();
    if (!r) return -1;
    facade().subWindowWidth = static_cast<int>(width * dpr);
    facade().subWindowHeight = static_cast<int>(height * dpr);
    return r->showSubWindow(window, displayId, x, y, width, height, fbWidth, fbHeight, dpr,
                            rotation, deleteExisting, hideWindow)
               ? 0
               : -1;
}

int tavoro_hideRendererWindow(uint32_t displayId) {
    cindra::RendererPtr r = renderer();
    if (!r) return -1;
    return r->hideSubWindow(displayId) ? 0 : -1;
}

void tavoro_setRendererScreenMask(int width, int height, const unsigned char* rgbaPixels) {
    withRenderer([=](cindra::Renderer& r) { r.setScreenMask(width, height, rgbaPixels); });
}

void tavoro_setRendererTranslation(float px, float py) {
    withRenderer([=](cindra::Renderer& r) { r.setDisplayTranslation(px, py); });
}

void tavoro_repaintRenderer() { withRenderer([](cindra::Renderer& r) { r.repaint(); }); }

bool tavoro_getGuestPostedFrame() {
    cindra::RendererPtr r = renderer();
    return r && r->getGuestPostedFrameFlag();
}

void tavoro_clearGuestPostedFrame() {
    withRenderer([](cindra::Renderer& r) { r.clearGuestPostedFrameFlag(); });
}

bool tavoro_isAsyncReadbackAvailable() {
    cindra::RendererPtr r = renderer();
    return r && r->isAsyncReadbackAvailable();
}

TavoroReadPixelsFn tavoro_getReadPixelsFunc() {
    cindra::RendererPtr r = renderer();
    return r ? r->getReadRecordedPixelsFn() : nullptr;
}

TavoroFlushReadbackFn tavoro_getFlushReadbackFunc() {
    cindra::RendererPtr r = renderer();
    return r ? r->getFlushRecordedReadbackFn() : nullptr;
}

void tavoro_setPostCallback(TavoroOnPostFn callback, void* context, bool useBgraReadback,
                            uint32_t displayId) {
    withRenderer([=](cindra::Renderer& r) {
        r.setOnPostCallback(callback, context, useBgraReadback, displayId);
    });
}

void tavoro_createGraphicsProcessResources(uint64_t puid) {
    withRenderer([puid](cindra::Renderer& r) { r.createProcessResources(puid); });
}

void tavoro_cleanupProcGLObjects(uint64_t puid) {
    withRenderer([puid](cindra::Renderer& r) { r.cleanupProcGLObjects(puid); });
}

void tavoro_waitForProcessCleanup() {
    withRenderer([](cindra::Renderer& r) { r.waitForPendingCleanups(); });
}

const cindra::VirtioGpuOpTable* tavoro_getVirtioGpuOpTable() {
    cindra::RendererPtr r = renderer();
    return r ? r->getVirtioGpuOpTable() : nullptr;
}

// Window-texture operations. Drawing needs a context: they draw with the one made current last
// through tavoro_makeWindowTextureContextCurrent.
namespace {

void makeWindowCurrent(const EGLDispatch& egl, const WindowTextureState& s) {
    egl.eglMakeCurrent(s.egl.display, s.egl.windowSurface, s.egl.windowSurface, s.context);
}

}  // namespace

void tavoro_prepareWindowTexture(uint32_t texture, bool upright, int targetWidth,
                                 int targetHeight) {
    Facade& f = facade();
    const EGLDispatch* egl = f.egl.load();
    const GLESv2Dispatch* gl = f.gles2.load();
    cindra::RenderLib* lib = f.renderLib.load();
    if (!egl || !gl || !lib) return;
    WindowTextureState& s = f.windowTexture;
    std::lock_guard<std::mutex> guard(s.lock);
    s.upright = upright;
    s.targetWidth = targetWidth;
    s.targetHeight = targetHeight;
    const int windowWidth = f.subWindowWidth;
    const int windowHeight = f.subWindowHeight;
    if (windowWidth != s.lastWindowWidth || windowHeight != s.lastWindowHeight) {
        lib->getFrameBufferEglObjects(&s.egl);
        s.lastWindowWidth = windowWidth;
        s.lastWindowHeight = windowHeight;
    }
    makeWindowCurrent(*egl, s);
    if (!s.framebuffer) gl->glGenFramebuffers(1, &s.framebuffer);
    gl->glBindFramebuffer(kGlFramebuffer, s.framebuffer);
    gl->glViewport(0, 0, targetWidth, targetHeight);
    gl->glFramebufferTexture2D(kGlFramebuffer, kGlColorAttachment0, kGlTexture2D, texture, 0);
    s.prepared = true;
}

void tavoro_presentWindowTexture() {
    Facade& f = facade();
    const EGLDispatch* egl = f.egl.load();
    const GLESv2Dispatch* gl = f.gles2.load();
    if (!egl || !gl) return;
    WindowTextureState& s = f.windowTexture;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.prepared) return;
    makeWindowCurrent(*egl, s);
    gl->glBindFramebuffer(kGlReadFramebuffer, s.framebuffer);
    gl->glBindFramebuffer(kGlDrawFramebuffer, 0);
    const int w = s.lastWindowWidth;
    const int h = s.lastWindowHeight;
    gl->glViewport(0, 0, w, h);
    if (s.upright) {
        gl->glBlitFramebuffer(0, 0, s.targetWidth, s.targetHeight, 0, 0, w, h, kGlColorBufferBit,
                              kGlNearest);
    } else {
        gl->glBlitFramebuffer(0, 0, s.targetWidth, s.targetHeight, 0, h, w, 0, kGlColorBufferBit,
                              kGlNearest);
    }
    egl->eglSwapBuffers(s.egl.display, s.egl.windowSurface);
    gl->glBindFramebuffer(kGlFramebuffer, s.framebuffer);
}

void* tavoro_createWindowTextureContext() {
    Facade& f = facade();
    const EGLDispatch* egl = f.egl.load();
    if (!egl) return nullptr;
    WindowTextureState& s = f.windowTexture;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.egl.display) {
        if (cindra::RenderLib* lib = f.renderLib.load()) lib->getFrameBufferEglObjects(&s.egl);
    }
    egl->eglMakeCurrent(s.egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // A context of the GLES version the GL emulation serves.
    return egl->eglCreateContext(s.egl.display, s.egl.config, EGL_NO_CONTEXT,
                                 nimbrel::getContextAttribsForGlesVersion());
}

void tavoro_destroyWindowTextureContext(void* context) {
    Facade& f = facade();
    const EGLDispatch* egl = f.egl.load();
    if (!egl) return;
    std::lock_guard<std::mutex> guard(f.windowTexture.lock);
    egl->eglDestroyContext(f.windowTexture.egl.display, context);
}

void tavoro_makeWindowTextureContextCurrent(void* context) {
    Facade& f = facade();
    const EGLDispatch* egl = f.egl.load();
    if (!egl) return;
    WindowTextureState& s = f.windowTexture;
    std::lock_guard<std::mutex> guard(s.lock);
    s.context = context;
    if (egl->eglMakeCurrent(s.egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) || !context) {
        return;
    }
    // The EGL translator binds no context without surfaces: the window surface serves then.
    if (!s.egl.windowSurface) {
        if (cindra::RenderLib* lib = f.renderLib.load()) lib->getFrameBufferEglObjects(&s.egl);
    }
    makeWindowCurrent(*egl, s);
}

void tavoro_setWindowTextureHook(TavoroWindowTextureHook hook) {
    std::lock_guard<std::mutex> guard(facade().windowTexture.lock);
    facade().windowTexture.hook = hook;
}

int tavoro_callWindowTextureHook(void* a, void* b, void* c, void* d) {
    TavoroWindowTextureHook hook;
    {
        std::lock_guard<std::mutex> guard(facade().windowTexture.lock);
        hook = facade().windowTexture.hook;
    }
    return hook ? hook(a, b, c, d) : 0;
}
