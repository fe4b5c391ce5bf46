#pragma once

// The host side of an EGL context a guest created through renderControl: one translator context
// on the GL emulation's display, the guest's handle for it, its GLES level, and the client
// vertex-array bytes the GLES decoders keep for it.

#include <EGL/egl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/gl/ClientArrayStore.h"

namespace nimbrel {

// 1 = GLES 1.x, 2 = GLES 2.0, 3 = GLES 3.0, 4 = GLES 3.1.
enum GlesApiLevel : int32_t {
    GLES_API_LEVEL_1 = 1,
    GLES_API_LEVEL_2 = 2,
    GLES_API_LEVEL_3_0 = 3,
    GLES_API_LEVEL_3_1 = 4,
};

class EmulatedEglContext {
public:
    // Null (with a log line) when the level is outside 1-4, above what the host serves, or the
    // translator makes no context.
    static std::unique_ptr<EmulatedEglContext> create(EGLDisplay display, EGLConfig config,
                                                      EGLContext sharedContext, uint32_t handle,
                                                      GlesApiLevel version);
    // Rebuilds a saved context; null when the record is bad or the translator makes none.
    static std::unique_ptr<EmulatedEglContext> onLoad(tavoro::base::Stream* stream,
                                                      EGLDisplay display);
    ~EmulatedEglContext();
    EmulatedEglContext(const EmulatedEglContext&) = delete;
    EmulatedEglContext& operator=(const EmulatedEglContext&) = delete;

    void onSave(tavoro::base::Stream* stream) const;

    uint32_t getHandle() const { return mHandle; }
    EGLDisplay getDisplay() const { return mDisplay; }
    EGLContext getEGLContext() const { return mContext; }
    GlesApiLevel getGlesVersion() const { return mVersion; }
    ClientArrayStore& clientArrays() { return mClientArrays; }

    // The attribute list a context of the level is requested with (EGL_NONE terminated).
    static std::vector<EGLint> contextAttribs(GlesApiLevel version);
    // Whether the host's GLES version serves the level.
    static bool isServedLevel(int32_t version);

private:
    EmulatedEglContext(EGLDisplay display, EGLContext context, uint32_t handle,
                       GlesApiLevel version);
    static std::unique_ptr<EmulatedEglContext> createOrLoad(EGLDisplay display, EGLConfig config,
                                                            EGLContext sharedContext,
                                                            uint32_t handle, int32_t version,
                                                            tavoro::base::Stream* stream);

    EGLDisplay mDisplay;
    EGLContext mContext;
    uint32_t mHandle;
    GlesApiLevel mVersion;
    ClientArrayStore mClientArrays;
};

}  // namespace nimbrel
