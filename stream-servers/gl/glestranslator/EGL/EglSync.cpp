// KHR fence syncs: host sync objects of the GLES 2/3 translator, or a constant sync that is always
// signalled when native syncs are not usable. None of these entries sets an EGL error, and none
// holds a lock of this layer across a host wait.
#include <GLES3/gl3.h>

#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

namespace translator::egl {
namespace {

// Differs from EGL_NO_SYNC_KHR, so callers see a successful creation. It is no host object: the
// other entries must not hand it to the host, which holds as long as isNativeSyncUsable gives the
// same answer for the life of the sync.
EGLSyncKHR constantSync() { return reinterpret_cast<EGLSyncKHR>(static_cast<uintptr_t>(0x42)); }

// The GLES 2/3 table when native syncs are in use; null otherwise.
const GLESiface* nativeSyncs() {
    return EglGlobalInfo::isNativeSyncUsable() ? detail::gles2Iface() : nullptr;
}

}  // namespace

// Type and attribute list are ignored; with native syncs, the result is a host fence behind the
// commands issued so far.
EGLSyncKHR eglCreateSyncKHR(EGLDisplay, EGLenum, const EGLint*) {
    if (!detail::gles2Iface()) return EGL_NO_SYNC_KHR;
    const GLESiface* gles2 = nativeSyncs();
    if (!gles2) return constantSync();
    return gles2->internal_glFenceSync
               ? static_cast<EGLSyncKHR>(
                     gles2->internal_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0))
               : EGL_NO_SYNC_KHR;
}

EGLint eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR sync, EGLint, EGLTimeKHR timeout) {
    if (!detail::gles2Iface()) return EGL_FALSE;
    const GLESiface* gles2 = nativeSyncs();
    if (!gles2) return EGL_CONDITION_SATISFIED_KHR;
    if (!gles2->internal_glClientWaitSync) return EGL_FALSE;
    // The caller's flags are ignored and the flush bit is always passed: a fence still sitting in
    // the current context's unflushed commands might otherwise never signal. A timeout of 0 only
    // polls.
    switch (gles2->internal_glClientWaitSync(static_cast<GLsync>(sync),
                                             GL_SYNC_FLUSH_COMMANDS_BIT, timeout)) {
        case GL_TIMEOUT_EXPIRED: return EGL_TIMEOUT_EXPIRED_KHR;
        case GL_ALREADY_SIGNALED:
        case GL_CONDITION_SATISFIED: return EGL_CONDITION_SATISFIED_KHR;
        // A failed host wait ends here, GL_WAIT_FAILED included.
        default: return EGL_FALSE;
    }
}

EGLint eglWaitSyncKHR(EGLDisplay, EGLSyncKHR sync, EGLint) {
    if (!detail::gles2Iface()) return EGL_FALSE;
    const GLESiface* gles2 = nativeSyncs();
    if (gles2 && gles2->internal_glWaitSync) {
        // The host's GL server does the waiting, not the calling thread. GL accepts only 0 flags
        // and GL_TIMEOUT_IGNORED here.
        gles2->internal_glWaitSync(static_cast<GLsync>(sync), 0, GL_TIMEOUT_IGNORED);
    }
    return EGL_TRUE;
}

EGLBoolean eglDestroySyncKHR(EGLDisplay, EGLSyncKHR sync) {
    if (!detail::gles2Iface()) return EGL_FALSE;
    const GLESiface* gles2 = nativeSyncs();
    // The constant sync owns nothing, so destroying it just succeeds.
    if (gles2 && gles2->internal_glDeleteSync) {
        gles2->internal_glDeleteSync(static_cast<GLsync>(sync));
    }
    return EGL_TRUE;
}

EGLBoolean eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR sync, EGLint attribute, EGLint* value) {
    if (!detail::gles2Iface() || !value) return EGL_FALSE;
    // Type and condition are the same for every sync and need no host call; only the status goes
    // on below.
    switch (attribute) {
        case EGL_SYNC_TYPE_KHR: *value = EGL_SYNC_FENCE_KHR; return EGL_TRUE;
        case EGL_SYNC_CONDITION_KHR: *value = EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR; return EGL_TRUE;
        case EGL_SYNC_STATUS_KHR: break;
        default: return EGL_FALSE;
    }
    const GLESiface* gles2 = nativeSyncs();
    if (!gles2) {
        *value = EGL_SIGNALED_KHR;
        return EGL_TRUE;
    }
    if (!gles2->internal_glGetSynciv) return EGL_FALSE;
    // Matches neither GL status, so if the host writes nothing the result is EGL_FALSE and *value
    // stays untouched.
    GLint status = -1;
    gles2->internal_glGetSynciv(static_cast<GLsync>(sync), GL_SYNC_STATUS, 1, nullptr, &status);
    switch (status) {
        case GL_UNSIGNALED: *value = EGL_UNSIGNALED_KHR; return EGL_TRUE;
        case GL_SIGNALED: *value = EGL_SIGNALED_KHR; return EGL_TRUE;
        default: return EGL_FALSE;
    }
}

}  // namespace translator::egl
