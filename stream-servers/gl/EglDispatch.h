/*
 * Generates the EGL function table from a single macro list. The struct's members here, and the
 * name array and the binding code in EglDispatch.cpp, all expand that same list, so the pointer at
 * position i and kEglDispatchNames[i] belong to the same function. Callers use the global s_egl
 * directly, and its pointers are null until the fill, so init_egl_dispatch or
 * EglDispatchLoader::get has to run before the first EGL call. The loader is the route for threads
 * that may race to be first; both routes fill the same table.
 */
#pragma once

// The process-wide EGL function table of the GL emulation. Every EGL call of the back-end, the
// frame buffer, the sync thread and the renderControl handlers goes through it; it is bound to
// the EGL translator linked into the library, never to a host EGL library.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstddef>
#include <memory>


namespace tavoro::base {
// The slot list names this type only as a pointer, so a declaration is enough and users of the
// table do not pull in the stream's header. Code that reads or writes a stream needs the full
// type.
class Stream;
}
namespace tavoro::snapshot {
// A std::shared_ptr may name an incomplete type, so the save slot's signature compiles with this
// alone. Code that creates the saver and wraps it in a shared pointer needs the full definition.
class ITextureSaver;
// Passed as a std::weak_ptr, which does not keep the loader alive: whoever holds it has to lock it
// before use and handle a null result once the last shared owner is gone.
class ITextureLoader;
}  // namespace tavoro::snapshot

// The slots in slot order: X(return type, name, parameter list). The snapshot slots pass the
// monitor's texture saver on as a shared reference and its texture loader as a weak one, as the
// translator keeps them (the background texture loader outlives the load call); the pre-save
// slot's stream is not used.
#define NIMBREL_EGL_DISPATCH_SLOTS(X)                                                           \
    X(EGLint, eglGetError, ())                                                                  \
    X(EGLDisplay, eglGetDisplay, (EGLNativeDisplayType displayId))                              \
    X(EGLBoolean, eglTerminate, (EGLDisplay display))                                           \
    X(EGLBoolean, eglInitialize, (EGLDisplay display, EGLint * major, EGLint * minor))          \
    X(const char*, eglQueryString, (EGLDisplay display, EGLint name))                           \
    X(EGLBoolean, eglGetConfigs,                                                                \
      (EGLDisplay display, EGLConfig * configs, EGLint configSize, EGLint * numConfig))         \
    X(EGLBoolean, eglChooseConfig,                                                              \
      (EGLDisplay display, const EGLint* attribList, EGLConfig* configs, EGLint configSize,     \
       EGLint* numConfig))                                                                      \
    X(EGLBoolean, eglGetConfigAttrib,                                                           \
      (EGLDisplay display, EGLConfig config, EGLint attribute, EGLint * value))                 \
    X(EGLSurface, eglCreateWindowSurface,                                                       \
      (EGLDisplay display, EGLConfig config, EGLNativeWindowType window,                        \
       const EGLint* attribList))                                                               \
    X(EGLSurface, eglCreatePbufferSurface,                                                      \
      (EGLDisplay display, EGLConfig config, const EGLint* attribList))                         \
    X(EGLBoolean, eglDestroySurface, (EGLDisplay display, EGLSurface surface))                  \
    X(EGLBoolean, eglBindAPI, (EGLenum api))                                                    \
    X(EGLenum, eglQueryAPI, ())                                                                 \
    X(EGLBoolean, eglReleaseThread, ())                                                         \
    X(EGLContext, eglCreateContext,                                                             \
      (EGLDisplay display, EGLConfig config, EGLContext shareContext, const EGLint* attribList)) \
    X(EGLBoolean, eglDestroyContext, (EGLDisplay display, EGLContext context))                  \
    X(EGLBoolean, eglMakeCurrent,                                                               \
      (EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context))               \
    X(EGLContext, eglGetCurrentContext, ())                                                     \
    X(EGLSurface, eglGetCurrentSurface, (EGLint readdraw))                                      \
    X(EGLBoolean, eglQuerySurface,                                                              \
      (EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint * value))               \
    X(EGLBoolean, eglSwapBuffers, (EGLDisplay display, EGLSurface surface))                     \
    X(void*, eglGetProcAddress, (const char* procname))                                         \
    X(EGLImageKHR, eglCreateImageKHR,                                                           \
      (EGLDisplay display, EGLContext context, EGLenum target, EGLClientBuffer buffer,          \
       const EGLint* attribList))                                                               \
    X(EGLBoolean, eglDestroyImageKHR, (EGLDisplay display, EGLImageKHR image))                  \
    X(EGLSyncKHR, eglCreateSyncKHR, (EGLDisplay display, EGLenum type, const EGLint* attribList)) \
    X(EGLint, eglClientWaitSyncKHR,                                                             \
      (EGLDisplay display, EGLSyncKHR sync, EGLint flags, EGLTimeKHR timeout))                  \
    X(EGLint, eglWaitSyncKHR, (EGLDisplay display, EGLSyncKHR sync, EGLint flags))              \
    X(EGLBoolean, eglDestroySyncKHR, (EGLDisplay display, EGLSyncKHR sync))                     \
    X(EGLint, eglGetMaxGLESVersion, (EGLDisplay display))                                       \
    X(void, eglBlitFromCurrentReadBufferTAVORO, (EGLDisplay display, EGLImageKHR image))        \
    X(void*, eglSetImageFenceTAVORO, (EGLDisplay display, EGLImageKHR image))                   \
    X(void, eglWaitImageFenceTAVORO, (EGLDisplay display, void* fence))                         \
    X(void, eglAddLibrarySearchPathTAVORO, (const char* path))                                  \
    X(EGLBoolean, eglQueryVulkanInteropSupportTAVORO, ())                                       \
    X(EGLBoolean, eglGetSyncAttribKHR,                                                          \
      (EGLDisplay display, EGLSyncKHR sync, EGLint attribute, EGLint * value))                  \
    X(void*, eglGetNativeDisplayTAVORO, (EGLDisplay display))                                   \
    X(void*, eglGetNativeContextTAVORO, (EGLDisplay display, EGLContext context))               \
    X(void*, eglGetNativeImageTAVORO, (EGLDisplay display, EGLImageKHR image))                  \
    X(EGLBoolean, eglSetImageInfoTAVORO,                                                        \
      (EGLDisplay display, EGLImageKHR image, EGLint width, EGLint height,                      \
       EGLint internalFormat))                                                                  \
    X(EGLImageKHR, eglImportImageTAVORO, (EGLDisplay display, void* nativeImage))               \
    X(EGLint, eglDebugMessageControlKHR, (EGLDEBUGPROCKHR callback, const EGLAttrib* attribList)) \
    X(EGLConfig, eglLoadConfig, (EGLDisplay display, tavoro::base::Stream * stream))            \
    X(EGLContext, eglLoadContext,                                                               \
      (EGLDisplay display, const EGLint* attribList, tavoro::base::Stream* stream))             \
    X(EGLBoolean, eglLoadAllImages,                                                             \
      (EGLDisplay display, tavoro::base::Stream * stream,                                       \
       const std::weak_ptr<tavoro::snapshot::ITextureLoader>& textureLoader))                   \
    X(EGLBoolean, eglSaveConfig,                                                                \
      (EGLDisplay display, EGLConfig config, tavoro::base::Stream * stream))                    \
    X(EGLBoolean, eglSaveContext,                                                               \
      (EGLDisplay display, EGLContext context, tavoro::base::Stream * stream))                  \
    X(EGLBoolean, eglSaveAllImages,                                                             \
      (EGLDisplay display, tavoro::base::Stream * stream,                                       \
       const std::shared_ptr<tavoro::snapshot::ITextureSaver>& textureSaver))                   \
    X(EGLBoolean, eglPreSaveContext,                                                            \
      (EGLDisplay display, EGLContext context, tavoro::base::Stream * stream))                  \
    X(EGLBoolean, eglPostLoadAllImages, (EGLDisplay display, tavoro::base::Stream * stream))    \
    X(EGLBoolean, eglPostSaveContext,                                                           \
      (EGLDisplay display, EGLContext context, tavoro::base::Stream * stream))                  \
    X(void, eglSelectOsEglBackend, (int useHostEgl, int nullBackend))                           \
    X(void, eglSetMaxGLESVersion, (int maxVersion))                                             \
    X(void, eglReportUsage, (const void* usageRecord))

// Besides being used by member name, the struct is addressed as a row of pointer-sized slots:
// fillDispatch copies looked-up functions to byte offset i * sizeof(void*). With 8-byte pointers,
// eglCreateImageKHR, slot 22, sits at byte 176. Therefore no other member may stand before or
// between the slots, and the flag has to follow the last one, since a static_assert compares its
// offset with the slot count. A slot can still be null after the fill, when the translator has no
// such entry and the lookup finds none.
struct EGLDispatch {
// Turns a list entry into a function pointer member that starts out null. The entry for
// eglGetError, for instance, becomes a pointer named eglGetError to a function that takes nothing
// and returns EGLint.
#define NIMBREL_EGL_SLOT(ret, name, params) ret(EGLAPIENTRY* name) params = nullptr;
    // Members are laid out in list order, so eglGetError is slot 0 and eglReportUsage slot 52.
    // Moving an entry in the list moves its slot.
    NIMBREL_EGL_DISPATCH_SLOTS(NIMBREL_EGL_SLOT)
#undef NIMBREL_EGL_SLOT
    bool initialized = false;
};

// Kept by hand and has to change with the list: the static_assert in EglDispatch.cpp stops the
// build if the two differ, at 8 bytes a pointer when the flag is not at byte 424. That check does
// not cover the lookup range there, slots 22 to 40, which runs from eglCreateImageKHR to
// eglDebugMessageControlKHR. An entry added before or inside that range shifts it, so its bounds
// need adjusting too; one added at the end does not.
inline constexpr size_t kEGLDispatchSlotCount = 53;
// The slot names in slot order.
extern const char* const kEglDispatchNames[kEGLDispatchSlotCount];

// The one table, zero until filled.
extern EGLDispatch s_egl;

// Fills the table once (a second call changes nothing); returns true. Not thread-safe by itself.
bool init_egl_dispatch();

// Wraps the fill in a function-local static, whose initialisation the language runs once while
// other threads calling get wait for it. That guard covers calls through get, not direct calls of
// init_egl_dispatch. The loader is allocated and never deleted, so no destructor of it runs at
// process exit.
class EglDispatchLoader {
public:
    // The filled table, or null when filling failed. Concurrent first calls fill once.
    static const EGLDispatch* get();

private:
    // Private, so that get is the one place that creates a loader. The fill runs as the
    // initialiser of mOk; if the table was filled earlier by a direct call, it is left alone and
    // mOk is still true.
    EglDispatchLoader();
    bool mOk = false;
};
