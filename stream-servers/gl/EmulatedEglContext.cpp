/*
 * Creates, saves and restores translator contexts on behalf of guests. create and onLoad both go
 * through createOrLoad, which checks the level, builds the attribute list and wraps the resulting
 * EGL context in an object that owns it. onSave writes the handle and level in the order onLoad
 * reads them, followed by the translator's own state when it supports saving.
 */
#include "stream-servers/gl/EmulatedEglContext.h"

#include <EGL/eglext.h>

#include "base/Log.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"

namespace nimbrel {

// Levels 1 to 3 double as the major version with minor 0, while level 4 has to be split into 3 and
// 1. The core profile pair depends on the renderer settings, not on the level.
std::vector<EGLint> EmulatedEglContext::contextAttribs(GlesApiLevel version) {
    std::vector<EGLint> attribs = {
        EGL_CONTEXT_CLIENT_VERSION, version == GLES_API_LEVEL_3_1 ? 3 : version,
        EGL_CONTEXT_MINOR_VERSION_KHR, version == GLES_API_LEVEL_3_1 ? 1 : 0,
    };
    if (shouldUseCoreProfile()) {
        attribs.push_back(EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR);
        attribs.push_back(EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR);
    }
    attribs.push_back(EGL_NONE);
    return attribs;
}

bool EmulatedEglContext::isServedLevel(int32_t version) {
    int major = 0, minor = 0;
    cindra::getGlesVersion(&major, &minor);
    switch (version) {
        case GLES_API_LEVEL_1:
        case GLES_API_LEVEL_2:
            return true;
        case GLES_API_LEVEL_3_0:
            return major >= 3;
        case GLES_API_LEVEL_3_1:
            return major > 3 || (major == 3 && minor >= 1);
        default:
            return false;
    }
}

EmulatedEglContext::EmulatedEglContext(EGLDisplay display, EGLContext context, uint32_t handle,
                                       GlesApiLevel version)
    : mDisplay(display), mContext(context), mHandle(handle), mVersion(version) {}

EmulatedEglContext::~EmulatedEglContext() {
    if (mContext != EGL_NO_CONTEXT) s_egl.eglDestroyContext(mDisplay, mContext);
}

// The level check comes first, so a refused level causes no EGL call. Restoring through the
// translator needs both a stream and an eglLoadContext entry point; otherwise a new context is
// created from the arguments.
std::unique_ptr<EmulatedEglContext> EmulatedEglContext::createOrLoad(
    EGLDisplay display, EGLConfig config, EGLContext sharedContext, uint32_t handle,
    int32_t version, tavoro::base::Stream* stream) {
    if (!isServedLevel(version)) {
        ERR("Refusing a context of GLES level %d: the host serves levels 1 to %d", version,
            isServedLevel(GLES_API_LEVEL_3_1)   ? 4
            : isServedLevel(GLES_API_LEVEL_3_0) ? 3
                                                : 2);
        return nullptr;
    }
    const GlesApiLevel level = static_cast<GlesApiLevel>(version);
    const std::vector<EGLint> attribs = contextAttribs(level);
    EGLContext context = EGL_NO_CONTEXT;
    if (stream && s_egl.eglLoadContext) {
        context = s_egl.eglLoadContext(display, attribs.data(), stream);
    } else {
        context = s_egl.eglCreateContext(display, config, sharedContext, attribs.data());
    }
    if (context == EGL_NO_CONTEXT) {
        ERR("Failed to create context (EGL_NO_CONTEXT result)");
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<EmulatedEglContext>(
        new EmulatedEglContext(display, context, handle, level));
}

std::unique_ptr<EmulatedEglContext> EmulatedEglContext::create(EGLDisplay display,
                                                               EGLConfig config,
                                                               EGLContext sharedContext,
                                                               uint32_t handle,
                                                               GlesApiLevel version) {
    return createOrLoad(display, config, sharedContext, handle, version, nullptr);
}

// The handle must be read before the level, as onSave wrote them; the stream is then positioned at
// the translator's data.
std::unique_ptr<EmulatedEglContext> EmulatedEglContext::onLoad(tavoro::base::Stream* stream,
                                                               EGLDisplay display) {
    const uint32_t handle = stream->readBe32();
    const int32_t version = static_cast<int32_t>(stream->readBe32());
    return createOrLoad(display, nullptr, EGL_NO_CONTEXT, handle, version, stream);
}

// The client arrays are not part of the record, so a restored context starts with an empty store.
void EmulatedEglContext::onSave(tavoro::base::Stream* stream) const {
    stream->writeBe32(mHandle);
    stream->writeBe32(static_cast<uint32_t>(mVersion));
    if (s_egl.eglSaveContext) s_egl.eglSaveContext(mDisplay, mContext, stream);
}

}  // namespace nimbrel
