/*
 * Fills one process-wide table of plain functions that serve translator code from a headless test
 * display. The first testEglIface call creates the shared State, and it has to come before any use
 * of the images, the library or auxiliary context creation, which dereference g_state unchecked.
 * The current translator context lives apart from it, in a thread-local variable. Auxiliary
 * contexts are real EGL contexts with 1x1 pbuffers.
 */
#include "tests/support/TestEglIface.h"

#include <EGL/egl.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace nimbrel::test {
namespace {

thread_local GLEScontext* t_currentContext = nullptr;

struct State {
    HostGlLibrary::Kind kind;
    HostGlLibrary library;
    EGLiface iface;
    std::mutex imagesLock;
    std::map<unsigned int, std::shared_ptr<EglImage>> images;

    explicit State(HostGlLibrary::Kind k) : kind(k), library(k) {}
};

State* g_state = nullptr;

GLEScontext* getGLESContext() { return t_currentContext; }
// The address is that of the calling thread's own variable, so it must not be used after that
// thread ends or taken for another thread's slot.
GLEScontext* const* getGLESContextSlot() { return &t_currentContext; }

std::shared_ptr<EglImage> getEGLImage(unsigned int handle) {
    std::lock_guard<std::mutex> guard(g_state->imagesLock);
    auto it = g_state->images.find(handle);
    // Returns a shared reference, so the image outlives its removal from the registry while a
    // caller holds it. An unknown handle gives null.
    return it == g_state->images.end() ? nullptr : it->second;
}

GlLibrary* getGlLibrary() { return &g_state->library; }

bool createAndBindAuxiliaryContext(void** contextOut, void** surfaceOut) {
    static const char kName[] = "createAndBindAuxiliaryContext";
    void* ctx = nullptr;
    void* surface = nullptr;
    std::string error;
    if (!createEglContextAndPbuffer(contextKindFor(g_state->kind), 1, 1, &ctx, &surface,
                                    &error)) {
        // rfind with position 0 matches only at the start, making this a prefix test on the
        // harness's error text; any other error gets the second message.
        if (error.rfind("eglChooseConfig", 0) == 0) {
            fprintf(stderr, "%s: could not find gles 2 config!\n", kName);
        } else {
            fprintf(stderr, "%s: could not create surface\n", kName);
        }
        return false;
    }
    EGLDisplay dpy = EglTestDisplay::get()->display();
    if (!eglMakeCurrent(dpy, surface, surface, ctx)) {
        fprintf(stderr, "%s: eglMakeCurrent failed\n", kName);
        // The out-parameters are not set yet, so the caller could not release these two objects;
        // they have to be destroyed here.
        eglDestroySurface(dpy, surface);
        eglDestroyContext(dpy, ctx);
        return false;
    }
    *contextOut = ctx;
    *surfaceOut = surface;
    return true;
}

bool unbindAuxiliaryContext() {
    if (!EglTestContext::releaseCurrent()) {
        fprintf(stderr, "%s: failure to unbind current context!\n", "unbindAuxiliaryContext");
        return false;
    }
    return true;
}

bool unbindAndDestroyAuxiliaryContext(void* context, void* surface) {
    // Unbinding comes first because EGL defers destroying a context or surface that is still
    // current. If it fails, nothing is destroyed and both handles stay valid for the caller.
    if (!unbindAuxiliaryContext()) return false;
    EGLDisplay dpy = EglTestDisplay::get()->display();
    eglDestroySurface(dpy, surface);
    eglDestroyContext(dpy, context);
    return true;
}

bool bindAuxiliaryContext(void* context, void* surface) {
    if (!eglMakeCurrent(EglTestDisplay::get()->display(), surface, surface, context)) {
        fprintf(stderr, "%s: eglMakeCurrent failed\n", "bindAuxiliaryContext");
        return false;
    }
    return true;
}

}  // namespace

GlContextKind contextKindFor(HostGlLibrary::Kind kind) {
    return kind == HostGlLibrary::Kind::Gles ? GlContextKind::Gles3 : GlContextKind::DesktopCore;
}

const EGLiface* testEglIface(HostGlLibrary::Kind kind) {
    static std::once_flag once;
    // Concurrent first callers wait here until the table is full. Only the winning call's kind is
    // used: after a first call with Gles, a call with another kind still returns the Gles table.
    std::call_once(once, [kind] {
        g_state = new State(kind);  // lives for the process, like the EGL translator's table
        EGLiface& t = g_state->iface;
        t.getGLESContext = getGLESContext;
        t.getGLESContextSlot = getGLESContextSlot;
        t.getEGLImage = getEGLImage;
        t.getGlLibrary = getGlLibrary;
        t.createAndBindAuxiliaryContext = createAndBindAuxiliaryContext;
        t.unbindAndDestroyAuxiliaryContext = unbindAndDestroyAuxiliaryContext;
        t.bindAuxiliaryContext = bindAuxiliaryContext;
        t.unbindAuxiliaryContext = unbindAuxiliaryContext;
        t.getProcAddressThroughEngine = [](const char* name) -> void* {
            EglTestDisplay* display = EglTestDisplay::get();
            return display ? display->getProcAddress(name) : nullptr;
        };
    });
    return &g_state->iface;
}

void setTestCurrentGLESContext(GLEScontext* context) { t_currentContext = context; }

void setTestEglImage(unsigned int handle, std::shared_ptr<EglImage> image) {
    std::lock_guard<std::mutex> guard(g_state->imagesLock);
    if (image) {
        g_state->images[handle] = std::move(image);
    } else {
        g_state->images.erase(handle);
    }
}

}  // namespace nimbrel::test
