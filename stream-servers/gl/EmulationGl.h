#pragma once

// The GL emulation: the back-end's own EGL display, config and context over the translators,
// the GLES version and extensions guests see, and the emulated EGL objects' factories.

#include <EGL/egl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/Stream.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"

// The highest GLES version the host serves.
enum GLESDispatchMaxVersion : int32_t {
    GLES_DISPATCH_MAX_VERSION_2 = 0,
    GLES_DISPATCH_MAX_VERSION_3_0 = 1,
    GLES_DISPATCH_MAX_VERSION_3_1 = 2,
    GLES_DISPATCH_MAX_VERSION_3_2 = 3,
};

namespace nimbrel {

// Decides the highest GLES version once at start-up and stores the process-wide GLES version
// (cindra::setGlesVersion). An answer of the host outside 0-3 counts as GLES 2.0.
GLESDispatchMaxVersion detectMaxGlesVersion(EGLDisplay display);
// True for GLES 3 and above on the host renderer.
bool shouldUseCoreProfile();
// The EGL context attributes for the stored GLES version (a constant list).
const EGLint* getContextAttribsForGlesVersion();
// The extensions a guest may see: everything above GLES 2 with dynamic versions on, else only
// the permitted GLES 2 names, each followed by one space.
std::string filterExtensionsBasedOnMaxVersion(GLESDispatchMaxVersion version,
                                              const std::string& extensions);

class ContextHelper;
class DisplaySurface;
class EmulatedEglConfigList;
class EmulatedEglFenceSync;
class EmulatedEglImage;
class CompositorGl;
class DisplayGl;
class ReadbackWorkerGl;
class TextureDraw;

// The sync type that asks for a native fence.
inline constexpr EGLenum kEglSyncNativeFenceType = 0x3144;

class EmulationGl {
public:
    // Brings up the display, the GLES version, the emulation context, the display surfaces and
    // the guest configs; nothing (with a log line, and nothing left behind) on any failure.
    // With `useSubWindow` the emulation config must also serve window surfaces. A binding
    // current on the calling thread before is current after.
    static std::unique_ptr<EmulationGl> create(uint32_t width, uint32_t height,
                                               bool useSubWindow);
    ~EmulationGl();
    EmulationGl(const EmulationGl&) = delete;
    EmulationGl& operator=(const EmulationGl&) = delete;

    void getEglVersion(EGLint* major, EGLint* minor) const;
    void getGlesVersion(int* major, int* minor) const;
    GLESDispatchMaxVersion getGlesMaxVersion() const { return mGlesMaxVersion; }
    bool isFastBlitSupported() const { return mFastBlitSupported; }
    void disableFastBlitForTesting() { mFastBlitSupported = false; }
    bool isAsyncReadbackSupported() const { return mGlesMajor >= 3; }
    bool isGlesVulkanInteropSupported() const { return mGlesVulkanInteropSupported; }

    EGLDisplay getEGLDisplay() const { return mEglDisplay; }
    EGLConfig getEGLConfig() const { return mEglConfig; }
    EGLContext getEGLContext() const { return mEglContext; }
    const std::string& getEglVendor() const { return mEglVendor; }
    bool hasEglExtension(const std::string& name) const { return mEglExtensions.count(name); }
    DisplaySurface* getPbufferSurface() const { return mPbufferSurface.get(); }
    DisplaySurface* getFakeWindowSurface() const { return mFakeWindowSurface.get(); }
    TextureDraw* getTextureDraw() const { return mTextureDraw.get(); }
    // Bound to the fake-window surface from creation until destruction.
    CompositorGl* getCompositor() const { return mCompositor.get(); }
    // Bound to the fake-window surface until the frame buffer rebinds it; unbound at destruction.
    DisplayGl* getDisplay() const { return mDisplay.get(); }
    // Whether the compositor and the display bind their surface's context around their work;
    // without it the caller's current context serves.
    void setUseBoundSurfaceContext(bool use);
    // The worker the frame buffer's readback thread drives (asynchronous readback).
    ReadbackWorkerGl* getReadbackWorker() const { return mReadbackWorker.get(); }
    // The helper color buffers and other GL work of the back-end bind.
    ContextHelper* getColorBufferContextHelper() const;
    const std::string& getGlesVendor() const { return mGlesVendor; }
    const std::string& getGlesRenderer() const { return mGlesRenderer; }
    const std::string& getGlesVersionString() const { return mGlesVersionString; }
    const std::string& getGlesExtensionsString() const { return mGlesExtensions; }
    const std::optional<std::array<uint8_t, 16>>& getGlesDeviceUuid() const {
        return mGlesDeviceUuid;
    }
    const EmulatedEglConfigList& getEmulationEglConfigs() const { return *mEmulatedEglConfigs; }

    // A fence sync on the emulation's display in the calling thread's current context, holding
    // the guest's reference and found by its handle; null when the translator makes none.
    EmulatedEglFenceSync* createEmulatedEglFenceSync(EGLenum type, int destroyWhenSignaled) const;

    // A display surface on a native (X11) window, its context sharing with the emulation's.
    std::unique_ptr<DisplaySurface> createWindowSurface(uint32_t width, uint32_t height,
                                                        EGLNativeWindowType window) const;
    // A guest context of the guest config at `configIndex`; null (with a log line) for an index
    // outside the guest configs.
    std::unique_ptr<EmulatedEglContext> createEmulatedEglContext(
        int32_t configIndex, const EmulatedEglContext* shareContext, GlesApiLevel version,
        uint32_t handle) const;
    std::unique_ptr<EmulatedEglContext> loadEmulatedEglContext(tavoro::base::Stream* stream) const;
    std::unique_ptr<EmulatedEglImage> createEmulatedEglImage(const EmulatedEglContext* context,
                                                             EGLenum target,
                                                             EGLClientBuffer buffer) const;
    // A guest window surface of the guest config at `configIndex`; null as for contexts.
    std::unique_ptr<EmulatedEglWindowSurface> createEmulatedEglWindowSurface(
        int32_t configIndex, uint32_t width, uint32_t height, uint32_t handle) const;
    std::unique_ptr<EmulatedEglWindowSurface> loadEmulatedEglWindowSurface(
        tavoro::base::Stream* stream, const ColorBufferGlTable& colorBuffers,
        const EmulatedEglContextTable& contexts) const;

private:
    EmulationGl() = default;
    // The host config of a guest config index, or null with a log line.
    EGLConfig hostConfigAt(int32_t configIndex) const;

    EGLDisplay mEglDisplay = EGL_NO_DISPLAY;
    EGLint mEglVersionMajor = 0;
    EGLint mEglVersionMinor = 0;
    std::string mEglVendor;
    std::unordered_set<std::string> mEglExtensions;
    EGLConfig mEglConfig = nullptr;
    EGLContext mEglContext = EGL_NO_CONTEXT;
    std::unique_ptr<DisplaySurface> mPbufferSurface;
    std::unique_ptr<DisplaySurface> mFakeWindowSurface;
    int mGlesMajor = 0;
    int mGlesMinor = 0;
    GLESDispatchMaxVersion mGlesMaxVersion = GLES_DISPATCH_MAX_VERSION_2;
    std::string mGlesVendor;
    std::string mGlesRenderer;
    std::string mGlesVersionString;
    std::string mGlesExtensions;
    std::optional<std::array<uint8_t, 16>> mGlesDeviceUuid;
    bool mGlesVulkanInteropSupported = false;
    std::unique_ptr<EmulatedEglConfigList> mEmulatedEglConfigs;
    bool mFastBlitSupported = false;
    std::unique_ptr<TextureDraw> mTextureDraw;
    std::unique_ptr<CompositorGl> mCompositor;
    std::unique_ptr<DisplayGl> mDisplay;
    std::unique_ptr<ReadbackWorkerGl> mReadbackWorker;
};

}  // namespace nimbrel
