#pragma once

// The GL emulation on headless Mesa through the library's own translators, as the GL
// benchmarks run it: no display server, the translator's EGL over the host's surfaceless EGL.

#include <cstdlib>
#include <memory>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::bench {

// Null when the dispatch tables or the emulation cannot be brought up.
inline std::unique_ptr<EmulationGl> createHeadlessEmulationGl(int width, int height) {
    unsetenv("DISPLAY");
    setenv("TAVORO_NIMBREL_EGL", "1", 0);
    if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return nullptr;
    s_egl.eglSelectOsEglBackend(1, 0);
    return EmulationGl::create(width, height, false);
}

}  // namespace nimbrel::bench
