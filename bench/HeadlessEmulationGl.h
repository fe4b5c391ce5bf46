#pragma once

// The GL emulation on headless Mesa through the library's own translators, as the GL
// benchmarks run it: no display server, the translator's EGL over the host's surfaceless EGL.

#include <cstdlib>
#include <memory>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::bench {

// Loads the dispatch tables for headless use; false when they cannot be loaded.
inline bool prepareHeadlessGl() {
    unsetenv("DISPLAY");
    setenv("TAVORO_NIMBREL_EGL", "1", 0);
    if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return false;
    s_egl.eglSelectOsEglBackend(1, 0);
    return true;
}

// Null when the dispatch tables or the emulation cannot be brought up.
inline std::unique_ptr<EmulationGl> createHeadlessEmulationGl(int width, int height) {
    if (!prepareHeadlessGl()) return nullptr;
    return EmulationGl::create(width, height, false);
}

}  // namespace nimbrel::bench
