#pragma once

// The frame buffer fuzz targets' frame buffer: one 64x64, surfaceless, over headless Mesa
// through our translators, initialised on first use for the whole fuzz process.

#include <cstdlib>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::fuzz {

inline FrameBuffer* frameBuffer() {
    static FrameBuffer* const sFrameBuffer = [] {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) abort();
        s_egl.eglSelectOsEglBackend(1, 0);
        if (!FrameBuffer::initialize(64, 64, false, true)) abort();
        return FrameBuffer::getFB();
    }();
    return sFrameBuffer;
}

}  // namespace nimbrel::fuzz
