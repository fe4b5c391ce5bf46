#pragma once

// The GL emulation: the back-end's own EGL display, config and context over the translators,
// the GLES version and extensions guests see, and the emulated EGL objects' factories.

#include <EGL/egl.h>

#include <cstdint>
#include <string>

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

}  // namespace nimbrel
