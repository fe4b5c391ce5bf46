#pragma once

// The one frame buffer of a fuzz process: initialised on first use over headless Mesa through
// the translators, with the monitor's graphics agents installed. Aborts when it cannot be made.

#include <cstdlib>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::fuzz {

inline FrameBuffer* headlessFrameBuffer() {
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
