/*
 * Brings up the host's EGL display and one emulation context, then builds on them what the frame
 * buffer uses for drawing, composing, posting and readback. Creation runs in stages, each needing
 * the ones before it, and gives null as soon as a required one fails; the destructor copes with
 * whatever had been built by then. The display surfaces' contexts share with the emulation
 * context, so textures made in one are usable in the others. After that the object serves as a
 * factory, turning guest config indices into host configs and passing its display to the emulated
 * contexts, images, surfaces and fences.
 */
#include "stream-servers/gl/EmulationGl.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/ReadbackWorkerGl.h"
#include "stream-servers/gl/TextureDraw.h"

namespace nimbrel {
namespace {

// glGetString gives null on an error, and a std::string must not be built from null, so that case
// becomes an empty string.
std::string stringOf(const GLubyte* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Makes a GLES 2 context current on a pbuffer and reads its extensions, leaving nothing current
// and nothing behind.
bool validateGles2Context(EGLDisplay display) {
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig also succeeds when nothing matches, so the call's result and the count are
    // checked separately. With room for one config the count is 0 or 1.
    if (!s_egl.eglChooseConfig(display, configAttribs, &config, 1, &count)) {
        ERR("Failed to find GLES 2.x config.");
        return false;
    }
    if (count != 1) {
        ERR("Failed to find exactly 1 GLES 2.x config: found %d.", count);
        return false;
    }
    // Nothing is drawn, so one pixel is enough to have a surface to make current.
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = s_egl.eglCreatePbufferSurface(display, config, pbufferAttribs);
    if (surface == EGL_NO_SURFACE) {
        ERR("Failed to create GLES 2.x pbuffer surface.");
        return false;
    }
    EGLContext context = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT,
                                                getContextAttribsForGlesVersion());
    if (context == EGL_NO_CONTEXT) {
        ERR("Failed to create GLES 2.x context.");
        s_egl.eglDestroySurface(display, surface);
        return false;
    }
    // From here on failures are recorded instead of returned, because the context and the surface
    // both have to be destroyed at the end.
    bool ok = true;
    if (!s_egl.eglMakeCurrent(display, surface, surface, context)) {
        ERR("Failed to make GLES 2.x context current.");
        ok = false;
    } else {
        if (!s_gles2.glGetString(GL_EXTENSIONS)) {
            ERR("Failed to query GLES 2.x context extensions.");
            ok = false;
        }
        // Unbinding comes before the destroy calls: EGL puts off destroying a context or surface
        // that is still current. A failure here is logged only if nothing was logged before it.
        if (!s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
            if (ok) ERR("Failed to unbind GLES 2.x context.");
            ok = false;
        }
    }
    s_egl.eglDestroyContext(display, context);
    s_egl.eglDestroySurface(display, surface);
    return ok;
}

// One of the conditions for the fast copy; a renderer not listed here falls back to the ordinary
// path.
bool fastBlitRendererQualifies(SelectedRenderer renderer) {
    return renderer == SELECTED_RENDERER_HOST || renderer == SELECTED_RENDERER_CORVANE_INDIRECT ||
           renderer == SELECTED_RENDERER_MORVEL_INDIRECT;
}

// Picks the first config with exactly 8 bits each of red, green and blue that can back pbuffers
// and, when a sub-window is wanted, windows too. Null when there is none.
EGLConfig chooseEmulationConfig(EGLDisplay display, bool useSubWindow) {
    const EGLint attribs[] = {
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT | (useSubWindow ? EGL_WINDOW_BIT : 0),
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE,
    };
    // The total number of configs bounds the number of matches, so it sizes the array; a failed
    // query leaves 0 and the search finds nothing.
    EGLint hostCount = 0;
    s_egl.eglGetConfigs(display, nullptr, 0, &hostCount);
    std::vector<EGLConfig> configs(static_cast<size_t>(hostCount > 0 ? hostCount : 0));
    EGLint matched = 0;
    s_egl.eglChooseConfig(display, attribs, configs.data(), hostCount, &matched);
    // Keeps the loop inside the array whatever count was reported.
    matched = std::clamp<EGLint>(matched, 0, static_cast<EGLint>(configs.size()));
    const EGLint surfaceTypes = EGL_PBUFFER_BIT | (useSubWindow ? EGL_WINDOW_BIT : 0);
    for (EGLint i = 0; i < matched; ++i) {
        // The translator's choice does not filter by surface type on every platform.
        EGLint surfaceType = 0;
        s_egl.eglGetConfigAttrib(display, configs[i], EGL_SURFACE_TYPE, &surfaceType);
        // All wanted bits must be present. With a sub-window the mask is 1 | 4 = 5, so a
        // pbuffer-only config gives 1 & 5 = 1 and is passed over.
        if ((surfaceType & surfaceTypes) != surfaceTypes) continue;
        bool all8 = true;
        for (EGLint channel : {EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE}) {
            // The sizes given to eglChooseConfig are minimums and deeper configs sort first, so a
            // 10-bit one can come ahead of the 8-bit ones and has to be skipped here. A query that
            // fails leaves 0 and rules the config out as well.
            EGLint size = 0;
            s_egl.eglGetConfigAttrib(display, configs[i], channel, &size);
            if (size != 8) {
                all8 = false;
                break;
            }
        }
        if (all8) return configs[i];
    }
    return nullptr;
}

// The surface comes with a context of its own that shares with shareContext. The result takes over
// the GL part; null means that part could not be made.
std::unique_ptr<DisplaySurface> makePbufferDisplaySurface(EGLDisplay display, EGLConfig config,
                                                          EGLContext shareContext,
                                                          uint32_t width, uint32_t height) {
    auto impl = DisplaySurfaceGl::createPbufferSurface(display, config, shareContext,
                                                       getContextAttribsForGlesVersion(),
                                                       static_cast<EGLint>(width),
                                                       static_cast<EGLint>(height));
    if (!impl) return nullptr;
    return std::make_unique<DisplaySurface>(width, height, std::move(impl));
}

// Puts the calling thread's binding back at scope end.
class ScopedBindingRestore {
public:
    // Taken at construction, so the object has to be declared before the first call that changes
    // the binding.
    ScopedBindingRestore()
        : mDisplay(s_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY)),
          mContext(s_egl.eglGetCurrentContext()),
          mDraw(s_egl.eglGetCurrentSurface(EGL_DRAW)),
          mRead(s_egl.eglGetCurrentSurface(EGL_READ)) {}
    ~ScopedBindingRestore() {
        // Skips the switch when nothing changed, since making a context current again still costs
        // an implicit flush.
        if (s_egl.eglGetCurrentContext() == mContext &&
            s_egl.eglGetCurrentSurface(EGL_DRAW) == mDraw &&
            s_egl.eglGetCurrentSurface(EGL_READ) == mRead) {
            return;
        }
        // EGL accepts no context only together with no surfaces, so this case is spelled out.
        if (mContext == EGL_NO_CONTEXT) {
            s_egl.eglMakeCurrent(mDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        } else {
            s_egl.eglMakeCurrent(mDisplay, mDraw, mRead, mContext);
        }
    }

private:
    EGLDisplay mDisplay;
    EGLContext mContext;
    EGLSurface mDraw;
    EGLSurface mRead;
};

}  // namespace

std::unique_ptr<EmulationGl> EmulationGl::create(uint32_t width, uint32_t height,
                                                 bool useSubWindow) {
    // Creation makes its own contexts current; the caller's binding comes back when it ends,
    // after a failed creation's teardown too.
    ScopedBindingRestore restore;
    // Locals are destroyed in reverse order, so on a failed return the emulation is torn down
    // first, which leaves nothing current, and the restore declared above it runs afterwards.
    std::unique_ptr<EmulationGl> emulation(new EmulationGl());
    EmulationGl& e = *emulation;

    e.mEglDisplay = s_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (e.mEglDisplay == EGL_NO_DISPLAY) {
        ERR("Failed to get EGL display.");
        return nullptr;
    }
    if (!s_egl.eglInitialize(e.mEglDisplay, &e.mEglVersionMajor, &e.mEglVersionMinor)) {
        ERR("Failed to eglInitialize.");
        return nullptr;
    }
    s_egl.eglBindAPI(EGL_OPENGL_ES_API);

    const char* vendor = s_egl.eglQueryString(e.mEglDisplay, EGL_VENDOR);
    e.mEglVendor = vendor ? vendor : "";
    const char* extensions = s_egl.eglQueryString(e.mEglDisplay, EGL_EXTENSIONS);
    std::string_view rest(extensions ? extensions : "");
    // Splits the space-separated list into whole names, so the lookup below cannot match a name
    // that merely begins with the wanted one. "A B" stores A, drops it with the space, then stores
    // B and stops as no space is left.
    while (true) {
        const size_t space = rest.find(' ');
        e.mEglExtensions.emplace(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (!e.mEglExtensions.count("EGL_KHR_gl_texture_2D_image")) {
        ERR("Failed to find required EGL_KHR_gl_texture_2D_image extension.");
        return nullptr;
    }

    e.mGlesMaxVersion = detectMaxGlesVersion(e.mEglDisplay);
    // An optional entry point, hence the test. It is told the limit before the first context is
    // created below.
    if (s_egl.eglSetMaxGLESVersion) s_egl.eglSetMaxGLESVersion(e.mGlesMaxVersion);
    cindra::getGlesVersion(&e.mGlesMajor, &e.mGlesMinor);

    // A trial run with throwaway objects, so a host that cannot make a GLES 2 context is reported
    // before any lasting object is built.
    if (!validateGles2Context(e.mEglDisplay)) {
        ERR("Failed to validate creating GLES 2.x context.");
        return nullptr;
    }

    // All three conditions must hold. The version test is strict: a host whose maximum is GLES 2
    // does not get the fast copy.
    e.mFastBlitSupported = e.mEglVendor.find("Imagination Technologies") == std::string::npos &&
                           e.mGlesMaxVersion > GLES_DISPATCH_MAX_VERSION_2 &&
                           fastBlitRendererQualifies(cindra::getRenderer());

    e.mEglConfig = chooseEmulationConfig(e.mEglDisplay, useSubWindow);
    if (!e.mEglConfig) {
        ERR("Failed to find config for emulation GL.");
        return nullptr;
    }
    // The root of the share group: the display surfaces, later window surfaces and readback
    // surfaces are created with it as their share context.
    e.mEglContext = s_egl.eglCreateContext(e.mEglDisplay, e.mEglConfig, EGL_NO_CONTEXT,
                                           getContextAttribsForGlesVersion());
    if (e.mEglContext == EGL_NO_CONTEXT) {
        ERR("Failed to create context, error 0x%x.", s_egl.eglGetError());
        return nullptr;
    }
    // The surface behind getColorBufferContextHelper. It exists to have a context to bind, so 1 x
    // 1 is enough.
    e.mPbufferSurface =
        makePbufferDisplaySurface(e.mEglDisplay, e.mEglConfig, e.mEglContext, 1, 1);
    if (!e.mPbufferSurface) {
        ERR("Failed to create pbuffer display surface.");
        return nullptr;
    }
    // Stands in for a window at the requested size, so the compositor and the display have a
    // target from the start.
    e.mFakeWindowSurface =
        makePbufferDisplaySurface(e.mEglDisplay, e.mEglConfig, e.mEglContext, width, height);
    if (!e.mFakeWindowSurface) {
        ERR("Failed to create fake window display surface.");
        return nullptr;
    }

    e.mEmulatedEglConfigs =
        std::make_unique<EmulatedEglConfigList>(e.mEglDisplay, e.mGlesMaxVersion);
    if (e.mEmulatedEglConfigs->empty()) {
        ERR("Failed to initialize emulated configs.");
        return nullptr;
    }
    // One guest config that can render with GLES 1 or GLES 2 is enough to go on.
    bool usable = false;
    for (size_t i = 0; i < e.mEmulatedEglConfigs->size(); ++i) {
        if (e.mEmulatedEglConfigs->get(i).getAttribValue(EGL_RENDERABLE_TYPE) &
            (EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT)) {
            usable = true;
            break;
        }
    }
    if (!usable) {
        ERR("Failed to find any usable guest EGL configs.");
        return nullptr;
    }

    // The GL calls below need a current context. This bind lasts to the end of creation and is
    // released before the restore at the top puts the caller's binding back.
    ScopedContextBind bind(e.getColorBufferContextHelper());
    if (!bind.isOk()) {
        ERR("Failed to make pbuffer context and surface current");
        return nullptr;
    }
    e.mGlesVendor = stringOf(s_gles2.glGetString(GL_VENDOR));
    e.mGlesRenderer = stringOf(s_gles2.glGetString(GL_RENDERER));
    e.mGlesVersionString = stringOf(s_gles2.glGetString(GL_VERSION));
    e.mGlesExtensions = stringOf(s_gles2.glGetString(GL_EXTENSIONS));

    // Drops any error left by the string queries, so it is not blamed on what follows.
    s_gles2.glGetError();
    // Starts at 0 because a host without the extension rejects the query and leaves the variable
    // alone.
    GLint uuidCount = 0;
    s_gles2.glGetIntegerv(GL_NUM_DEVICE_UUIDS_EXT, &uuidCount);
    // The id is stored only when there is exactly one; with none or several it would not be clear
    // which device is meant, and the member stays as it was.
    if (uuidCount == 1 && s_gles2.glGetUnsignedBytei_vEXT) {
        std::array<uint8_t, 16> uuid{};
        s_gles2.glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, uuid.data());
        e.mGlesDeviceUuid = uuid;
    }
    if (s_egl.eglQueryVulkanInteropSupportTAVORO) {
        e.mGlesVulkanInteropSupported = s_egl.eglQueryVulkanInteropSupportTAVORO() != 0;
    }

    // Created while the context above is current. The compositor and the display get a plain
    // pointer to it, so it has to outlive both.
    e.mTextureDraw = std::make_unique<TextureDraw>();
    e.mCompositor = std::make_unique<CompositorGl>(e.mTextureDraw.get());
    e.mCompositor->bindToSurface(e.mFakeWindowSurface.get());
    e.mDisplay = std::make_unique<DisplayGl>(e.mTextureDraw.get());
    e.mDisplay->bindToSurface(e.mFakeWindowSurface.get());

    // Each of the two gets its own context in the share group, so it can be current independently
    // of the colour buffers' context.
    std::unique_ptr<DisplaySurfaceGl> readbackSurfaces[2];
    for (auto& surface : readbackSurfaces) {
        surface = DisplaySurfaceGl::createPbufferSurface(e.mEglDisplay, e.mEglConfig,
                                                         e.mEglContext,
                                                         getContextAttribsForGlesVersion(), 1, 1);
        if (!surface) {
            ERR("Failed to create pbuffer surface for ReadbackWorkerGl.");
            return nullptr;
        }
    }
    e.mReadbackWorker = std::make_unique<ReadbackWorkerGl>(std::move(readbackSurfaces[0]),
                                                           std::move(readbackSurfaces[1]));
    return emulation;
}

// Takes things down from users to what they use. The display and the compositor hold a plain
// pointer to the texture drawer and are bound to the fake window, so they are unbound and
// destroyed before either goes. Members are tested first because a failed creation also ends here,
// with some of them never set.
EmulationGl::~EmulationGl() {
    mReadbackWorker.reset();
    if (mDisplay) {
        mDisplay->unbindFromSurface();
        mDisplay.reset();
    }
    if (mCompositor) {
        mCompositor->unbindFromSurface();
        mCompositor.reset();
    }
    if (mTextureDraw) {
        // The drawer was created under this context, and its GL objects can be deleted only with a
        // context of the share group current.
        ScopedContextBind bind(getColorBufferContextHelper());
        mTextureDraw.reset();
    }
    if (mPbufferSurface) {
        ContextHelper* helper = getColorBufferContextHelper();
        if (!helper->isBound() && helper->setupContext()) helper->teardownContext();
    }
    if (mEglDisplay != EGL_NO_DISPLAY) {
        // A context that is still current would not be destroyed until it is released, so the
        // thread lets go of it first. The display is not terminated: eglGetDisplay hands the same
        // default display to other callers in the process.
        s_egl.eglMakeCurrent(mEglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (mEglContext != EGL_NO_CONTEXT) s_egl.eglDestroyContext(mEglDisplay, mEglContext);
        mEglDisplay = EGL_NO_DISPLAY;
    }
    // The display surfaces go after the root context. Contexts that shared with it remain valid,
    // since shared objects last until the last context of the group is gone.
    mEmulatedEglConfigs.reset();
    mFakeWindowSurface.reset();
    mPbufferSurface.reset();
}

// Passed to both users of the fake window so that they stay in step; either may be absent.
void EmulationGl::setUseBoundSurfaceContext(bool use) {
    if (mDisplay) mDisplay->exchangeUseBoundSurfaceContext(use);
    if (mCompositor) mCompositor->exchangeUseBoundSurfaceContext(use);
}

// The helper belongs to the pbuffer surface, so the pointer must not be kept beyond this object's
// life. The cast holds because that surface is always built around a DisplaySurfaceGl.
ContextHelper* EmulationGl::getColorBufferContextHelper() const {
    if (!mPbufferSurface) return nullptr;
    return static_cast<DisplaySurfaceGl*>(mPbufferSurface->getImpl())->getContextHelper();
}

// Either pointer may be null when the caller wants one number only. The values were read at
// creation, so no current context is needed.
void EmulationGl::getEglVersion(EGLint* major, EGLint* minor) const {
    if (major) *major = mEglVersionMajor;
    if (minor) *minor = mEglVersionMinor;
}

void EmulationGl::getGlesVersion(int* major, int* minor) const {
    if (major) *major = mGlesMajor;
    if (minor) *minor = mGlesMinor;
}

// Any type other than the native fence is treated as an ordinary sync, and any non-zero flag
// counts as true.
EmulatedEglFenceSync* EmulationGl::createEmulatedEglFenceSync(EGLenum type,
                                                              int destroyWhenSignaled) const {
    return EmulatedEglFenceSync::create(mEglDisplay, type == kEglSyncNativeFenceType,
                                        destroyWhenSignaled != 0);
}

// Uses the config chosen at creation, which is sure to support windows only if a sub-window was
// asked for then. The width and height are just recorded in the result; the EGL surface is made
// from the window alone.
std::unique_ptr<DisplaySurface> EmulationGl::createWindowSurface(
    uint32_t width, uint32_t height, EGLNativeWindowType window) const {
    auto impl = DisplaySurfaceGl::createWindowSurface(mEglDisplay, mEglConfig, mEglContext,
                                                      getContextAttribsForGlesVersion(), window);
    if (!impl) {
        ERR("Failed to create DisplaySurfaceGl.");
        return nullptr;
    }
    return std::make_unique<DisplaySurface>(width, height, std::move(impl));
}

// Maps a guest's config index to the host config behind it. With 10 configs 0 to 9 are valid; the
// sign is tested before the cast, which would turn -1 into a huge number. Null tells the factories
// below to give up.
EGLConfig EmulationGl::hostConfigAt(int32_t configIndex) const {
    if (!mEmulatedEglConfigs) {
        ERR("EmulatedEglConfigs unavailable.");
        return nullptr;
    }
    if (configIndex < 0 || size_t(configIndex) >= mEmulatedEglConfigs->size()) {
        ERR("Failed to find emulated EGL config %d", configIndex);
        return nullptr;
    }
    return mEmulatedEglConfigs->get(size_t(configIndex)).getHostEglConfig();
}

// Without a share context the new one starts a share group of its own, apart from the emulation
// context's.
std::unique_ptr<EmulatedEglContext> EmulationGl::createEmulatedEglContext(
    int32_t configIndex, const EmulatedEglContext* shareContext, GlesApiLevel version,
    uint32_t handle) const {
    const EGLConfig config = hostConfigAt(configIndex);
    if (!config) return nullptr;
    return EmulatedEglContext::create(mEglDisplay, config,
                                      shareContext ? shareContext->getEGLContext()
                                                   : EGL_NO_CONTEXT,
                                      handle, version);
}

// No index or handle is passed, because the record supplies what is needed to rebuild the context.
std::unique_ptr<EmulatedEglContext> EmulationGl::loadEmulatedEglContext(
    tavoro::base::Stream* stream) const {
    return EmulatedEglContext::onLoad(stream, mEglDisplay);
}

std::unique_ptr<EmulatedEglImage> EmulationGl::createEmulatedEglImage(
    const EmulatedEglContext* context, EGLenum target, EGLClientBuffer buffer) const {
    return EmulatedEglImage::create(mEglDisplay, context ? context->getEGLContext() : EGL_NO_CONTEXT,
                                    target, buffer);
}

// The index comes from the guest, so it is checked before any EGL call is made with the config.
std::unique_ptr<EmulatedEglWindowSurface> EmulationGl::createEmulatedEglWindowSurface(
    int32_t configIndex, uint32_t width, uint32_t height, uint32_t handle) const {
    const EGLConfig config = hostConfigAt(configIndex);
    if (!config) return nullptr;
    return EmulatedEglWindowSurface::create(mEglDisplay, config, width, height, handle);
}

// The handles in the record are resolved in the caller's tables, so the colour buffers and
// contexts have to be loaded before the surfaces that refer to them.
std::unique_ptr<EmulatedEglWindowSurface> EmulationGl::loadEmulatedEglWindowSurface(
    tavoro::base::Stream* stream, const ColorBufferGlTable& colorBuffers,
    const EmulatedEglContextTable& contexts) const {
    return EmulatedEglWindowSurface::onLoad(stream, mEglDisplay, colorBuffers, contexts);
}

}  // namespace nimbrel
