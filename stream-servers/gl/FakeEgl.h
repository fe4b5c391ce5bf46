#pragma once

// A scripted EGL for tests of the GL emulation: a config database in memory and recorded calls,
// installed into the process-wide EGL table for the life of the object (the previous table comes
// back afterwards).

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "stream-servers/gl/EglDispatch.h"

namespace nimbrel::testing {

struct FakeEglConfig {
    EGLint id = 1;
    EGLint surfaceType = EGL_PBUFFER_BIT;
    EGLint red = 8, green = 8, blue = 8, alpha = 8;
    EGLint renderableType = EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT_KHR;
};

class FakeEgl {
public:
    FakeEgl();
    ~FakeEgl();
    FakeEgl(const FakeEgl&) = delete;
    FakeEgl& operator=(const FakeEgl&) = delete;

    static FakeEgl& current();

    // The database; a config handle is its index + 1.
    std::vector<FakeEglConfig> configs;
    // What eglChooseConfig returns (indices into `configs`); all configs when unset.
    std::optional<std::vector<size_t>> chooseResult;
    bool chooseFails = false;
    EGLint error = EGL_SUCCESS;
    bool getConfigsFails = false;
    bool pbufferFails = false;
    // Context creation succeeds for GLES (major, minor) up to this version.
    int maxContextMajor = 3, maxContextMinor = 2;
    // Installs eglGetMaxGLESVersion with this answer (the slot is empty until then).
    void setMaxGlesVersion(EGLint answer);
    EGLint maxGlesVersion = 0;

    // Every call, by name (with an argument where it helps).
    std::vector<std::string> calls;
    // The attribute list the last eglChooseConfig received, EGL_NONE included.
    std::vector<EGLint> lastChooseAttribs;
    // Display and binding.
    bool getDisplayFails = false;
    bool initializeFails = false;
    std::string vendor = "Mesa Project";
    std::string extensions = "EGL_KHR_gl_texture_2D_image EGL_KHR_fence_sync";
    bool makeCurrentFails = false;
    int makeCurrentCalls = 0;
    EGLContext currentContext = EGL_NO_CONTEXT;
    EGLSurface currentDraw = EGL_NO_SURFACE;
    EGLSurface currentRead = EGL_NO_SURFACE;
    // Syncs: each a live count; waits sleep this long first, then report satisfied.
    std::atomic<int> liveSyncs{0};
    std::atomic<int> syncsCreated{0};
    std::atomic<int> waitSleepUs{0};
    bool createSyncFails = false;
    bool syncStatusFails = false;
    EGLint syncStatus = EGL_UNSIGNALED_KHR;
    // Images.
    int imagesCreated = 0;
    int imageDestroys = 0;
    bool destroyImageFails = false;
    // The attribute list the last eglCreateContext received, EGL_NONE included.
    std::vector<EGLint> lastContextAttribs;
    int liveSurfaces = 0;
    int liveContexts = 0;

    EGLDispatch& table() { return s_egl; }

private:
    EGLDispatch mSaved;
    FakeEgl* mSavedCurrent;
};

}  // namespace nimbrel::testing
