/*
 * Swaps the process-wide EGL dispatch table for functions that answer from a scripted FakeEgl
 * object, so EGL code can be tested without a driver. Tests set the object's public fields to
 * choose answers and failures, then read back its call log, recorded attributes and live-object
 * counters. The table holds bare function pointers, so each entry that needs the script finds it
 * through one static pointer to the newest fake. Constructing a fake saves the previous table and
 * pointer and destroying it restores them, so fakes can be nested but must end in reverse order.
 */
#include "stream-servers/gl/FakeEgl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace nimbrel::testing {
namespace {

FakeEgl* s_current = nullptr;

// Handles are positions plus one, so null is never a config. With two configs, handles 1 and 2
// resolve, while 0 and 3 give null.
const FakeEglConfig* configOf(EGLConfig config) {
    const auto index = reinterpret_cast<uintptr_t>(config);
    FakeEgl& fake = FakeEgl::current();
    if (index == 0 || index > fake.configs.size()) return nullptr;
    return &fake.configs[index - 1];
}

EGLConfig handleOf(size_t index) { return reinterpret_cast<EGLConfig>(index + 1); }

// A null `out` asks for the total. Otherwise `size` caps the answer: three configs and a size of 2
// write two handles and report 2.
EGLBoolean getConfigs(EGLDisplay, EGLConfig* out, EGLint size, EGLint* count) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglGetConfigs");
    if (fake.getConfigsFails) return EGL_FALSE;
    EGLint n = static_cast<EGLint>(fake.configs.size());
    if (out) {
        n = std::min(n, size);
        for (EGLint i = 0; i < n; ++i) out[i] = handleOf(static_cast<size_t>(i));
    }
    *count = n;
    return EGL_TRUE;
}

EGLBoolean getConfigAttrib(EGLDisplay, EGLConfig config, EGLint attribute, EGLint* value) {
    const FakeEglConfig* c = configOf(config);
    if (!c) return EGL_FALSE;
    switch (attribute) {
        case EGL_CONFIG_ID: *value = c->id; break;
        case EGL_SURFACE_TYPE: *value = c->surfaceType; break;
        case EGL_RED_SIZE: *value = c->red; break;
        case EGL_GREEN_SIZE: *value = c->green; break;
        case EGL_BLUE_SIZE: *value = c->blue; break;
        case EGL_ALPHA_SIZE: *value = c->alpha; break;
        case EGL_RENDERABLE_TYPE: *value = c->renderableType; break;
        default: return EGL_FALSE;  // left as the caller set it
    }
    return EGL_TRUE;
}

EGLBoolean chooseConfig(EGLDisplay, const EGLint* attribs, EGLConfig* out, EGLint size,
                        EGLint* count) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglChooseConfig");
    fake.lastChooseAttribs.clear();
    // Copies the list in pairs up to and including EGL_NONE, so `attribs` must be non-null and
    // terminated. This happens before the scripted failure, so a test can inspect the request even
    // when the call fails.
    for (size_t i = 0;; i += 2) {
        fake.lastChooseAttribs.push_back(attribs[i]);
        if (attribs[i] == EGL_NONE) break;
        fake.lastChooseAttribs.push_back(attribs[i + 1]);
    }
    if (fake.chooseFails) {
        fake.error = EGL_BAD_ATTRIBUTE;
        return EGL_FALSE;
    }
    std::vector<size_t> result;
    // The attributes never filter anything: the answer is the scripted positions if set, else
    // every config in order. A set but empty list means success with no match.
    if (fake.chooseResult) {
        result = *fake.chooseResult;
    } else {
        for (size_t i = 0; i < fake.configs.size(); ++i) result.push_back(i);
    }
    EGLint n = 0;
    for (size_t index : result) {
        if (n >= size) break;
        if (out) out[n] = handleOf(index);
        ++n;
    }
    *count = n;
    return EGL_TRUE;
}

// Reading the error also clears it, as in EGL, so a second call returns EGL_SUCCESS.
EGLint getError() {
    FakeEgl& fake = FakeEgl::current();
    EGLint e = fake.error;
    fake.error = EGL_SUCCESS;
    return e;
}

EGLSurface createPbuffer(EGLDisplay, EGLConfig, const EGLint*) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglCreatePbufferSurface");
    if (fake.pbufferFails) return EGL_NO_SURFACE;
    ++fake.liveSurfaces;
    // The handle is built from the live count, so the first surface is 0x5001. Destroying one
    // lowers the count without looking at the handle.
    return reinterpret_cast<EGLSurface>(0x5000 + fake.liveSurfaces);
}

EGLBoolean destroySurface(EGLDisplay, EGLSurface) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglDestroySurface");
    --fake.liveSurfaces;
    return EGL_TRUE;
}

EGLContext createContext(EGLDisplay, EGLConfig, EGLContext, const EGLint* attribs) {
    FakeEgl& fake = FakeEgl::current();
    // Version 1.0 is assumed when the list is null or names no version, matching EGL's defaults.
    int major = 1, minor = 0;
    fake.lastContextAttribs.clear();
    for (size_t i = 0; attribs; i += 2) {
        fake.lastContextAttribs.push_back(attribs[i]);
        if (attribs[i] == EGL_NONE) break;
        fake.lastContextAttribs.push_back(attribs[i + 1]);
        if (attribs[i] == EGL_CONTEXT_CLIENT_VERSION) major = attribs[i + 1];
        if (attribs[i] == EGL_CONTEXT_MINOR_VERSION_KHR) minor = attribs[i + 1];
    }
    // Logged before the version check, so refused attempts show up too and a test can follow a
    // fallback from one version to the next.
    fake.calls.push_back("eglCreateContext " + std::to_string(major) + "." +
                         std::to_string(minor));
    // The minor version matters only when the majors are equal. With a maximum of 3.0, a request
    // for 3.1 is refused, while 3.0 and any 2.x pass.
    if (major > fake.maxContextMajor ||
        (major == fake.maxContextMajor && minor > fake.maxContextMinor)) {
        return EGL_NO_CONTEXT;
    }
    ++fake.liveContexts;
    return reinterpret_cast<EGLContext>(0x6000 + fake.liveContexts);
}

EGLBoolean destroyContext(EGLDisplay, EGLContext) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglDestroyContext");
    --fake.liveContexts;
    return EGL_TRUE;
}

EGLint getMaxGlesVersion(EGLDisplay) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglGetMaxGLESVersion");
    return fake.maxGlesVersion;
}

EGLSyncKHR createSync(EGLDisplay, EGLenum, const EGLint*) {
    FakeEgl& fake = FakeEgl::current();
    if (fake.createSyncFails) {
        fake.error = EGL_BAD_ALLOC;
        return EGL_NO_SYNC_KHR;
    }
    // The sync counters are atomic, so syncs may be created and destroyed on different threads
    // without losing a count.
    fake.liveSyncs.fetch_add(1);
    // fetch_add returns the old value, hence the plus one. The number counts syncs ever made, not
    // live ones, so handles do not repeat: 0x7001, 0x7002 and so on.
    const int n = fake.syncsCreated.fetch_add(1) + 1;
    return reinterpret_cast<EGLSyncKHR>(static_cast<uintptr_t>(0x7000 + n));
}

// Ignores the timeout and always reports the sync as signalled. A positive waitSleepUs really
// blocks the calling thread, and it is read on each wait, so a test can change it while running.
EGLint clientWaitSync(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR) {
    const int sleepUs = FakeEgl::current().waitSleepUs.load();
    if (sleepUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
    return EGL_CONDITION_SATISFIED_KHR;
}

EGLBoolean destroySync(EGLDisplay, EGLSyncKHR) {
    FakeEgl::current().liveSyncs.fetch_sub(1);
    return EGL_TRUE;
}

EGLBoolean getSyncAttrib(EGLDisplay, EGLSyncKHR, EGLint, EGLint* value) {
    FakeEgl& fake = FakeEgl::current();
    if (fake.syncStatusFails) return EGL_FALSE;
    *value = fake.syncStatus;
    return EGL_TRUE;
}

EGLImageKHR createImage(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint*) {
    FakeEgl& fake = FakeEgl::current();
    fake.calls.push_back("eglCreateImageKHR");
    // The base lies above 32 bits, so a handle cut to 32 bits no longer matches: the first one,
    // 0x100008001, would become 0x8001.
    return reinterpret_cast<EGLImageKHR>(static_cast<uintptr_t>(0x1'0000'8000 + ++fake.imagesCreated));
}

EGLBoolean destroyImage(EGLDisplay, EGLImageKHR) {
    FakeEgl& fake = FakeEgl::current();
    // Counts attempts, including those scripted to fail.
    ++fake.imageDestroys;
    return fake.destroyImageFails ? EGL_FALSE : EGL_TRUE;
}

EGLDisplay getDisplay(EGLNativeDisplayType) {
    return FakeEgl::current().getDisplayFails ? EGL_NO_DISPLAY : reinterpret_cast<EGLDisplay>(1);
}

EGLBoolean initialize(EGLDisplay, EGLint* major, EGLint* minor) {
    if (FakeEgl::current().initializeFails) return EGL_FALSE;
    if (major) *major = 1;
    if (minor) *minor = 4;
    return EGL_TRUE;
}

// The pointers lead into the fake's own strings, so they hold only until that string is changed or
// the fake is destroyed.
const char* queryString(EGLDisplay, EGLint name) {
    FakeEgl& fake = FakeEgl::current();
    if (name == EGL_VENDOR) return fake.vendor.c_str();
    if (name == EGL_EXTENSIONS) return fake.extensions.c_str();
    return nullptr;
}

EGLBoolean bindApi(EGLenum) { return EGL_TRUE; }

EGLBoolean makeCurrent(EGLDisplay, EGLSurface draw, EGLSurface read, EGLContext context) {
    FakeEgl& fake = FakeEgl::current();
    // Failed calls count as well, but they return before the current context and surfaces are
    // touched.
    ++fake.makeCurrentCalls;
    if (fake.makeCurrentFails) {
        fake.error = EGL_BAD_ACCESS;
        return EGL_FALSE;
    }
    fake.currentContext = context;
    fake.currentDraw = draw;
    fake.currentRead = read;
    return EGL_TRUE;
}

// There is one current context for the whole fake, whereas real EGL keeps one per thread. Tests
// may also write the field directly to imitate a rebind by other code.
EGLContext getCurrentContext() { return FakeEgl::current().currentContext; }

EGLSurface getCurrentSurface(EGLint which) {
    FakeEgl& fake = FakeEgl::current();
    return which == EGL_DRAW ? fake.currentDraw : fake.currentRead;
}

EGLSurface createWindow(EGLDisplay display, EGLConfig config, EGLNativeWindowType,
                        const EGLint* attribs) {
    // The log text records whether an attribute list was passed at all, not what it held.
    FakeEgl::current().calls.push_back(attribs ? "eglCreateWindowSurface attribs"
                                               : "eglCreateWindowSurface");
    // Sharing the pbuffer path means that pbufferFails also fails window surfaces, liveSurfaces
    // counts both kinds, and a window surface leaves two log entries.
    return createPbuffer(display, config, nullptr);
}

}  // namespace

FakeEgl::FakeEgl() : mSaved(s_egl), mSavedCurrent(s_current) {
    s_current = this;
    // Starts from an empty table, so no entry of the previous one stays reachable; the copy in
    // mSaved was taken before this.
    s_egl = EGLDispatch{};
    s_egl.eglGetConfigs = getConfigs;
    s_egl.eglGetConfigAttrib = getConfigAttrib;
    s_egl.eglChooseConfig = chooseConfig;
    s_egl.eglGetError = getError;
    s_egl.eglCreatePbufferSurface = createPbuffer;
    s_egl.eglDestroySurface = destroySurface;
    s_egl.eglCreateContext = createContext;
    s_egl.eglDestroyContext = destroyContext;
    s_egl.eglCreateSyncKHR = createSync;
    s_egl.eglClientWaitSyncKHR = clientWaitSync;
    s_egl.eglDestroySyncKHR = destroySync;
    s_egl.eglGetSyncAttribKHR = getSyncAttrib;
    s_egl.eglGetDisplay = getDisplay;
    s_egl.eglInitialize = initialize;
    s_egl.eglQueryString = queryString;
    s_egl.eglBindAPI = bindApi;
    s_egl.eglMakeCurrent = makeCurrent;
    s_egl.eglGetCurrentContext = getCurrentContext;
    s_egl.eglGetCurrentSurface = getCurrentSurface;
    s_egl.eglCreateWindowSurface = createWindow;
    s_egl.eglCreateImageKHR = createImage;
    s_egl.eglDestroyImageKHR = destroyImage;
    s_egl.initialized = true;
}

FakeEgl::~FakeEgl() {
    s_egl = mSaved;
    s_current = mSavedCurrent;
}

// Installed apart from the constructor, so a fake without this call behaves like an EGL that lacks
// the entry. A nested fake starts with an empty table and must call it again.
void FakeEgl::setMaxGlesVersion(EGLint answer) {
    maxGlesVersion = answer;
    s_egl.eglGetMaxGLESVersion = getMaxGlesVersion;
}

// Needs a live FakeEgl, because the pointer is null before the first one is built and after the
// outermost one is gone.
FakeEgl& FakeEgl::current() { return *s_current; }

}  // namespace nimbrel::testing
