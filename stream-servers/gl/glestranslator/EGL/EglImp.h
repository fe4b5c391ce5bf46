#pragma once

// The EGL translator's entry points. The GL emulation binds them into its EGL dispatch table;
// nothing here is exported from the library.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstddef>

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

class EglDisplay;

namespace translator::egl {

EGLint eglGetError();
EGLDisplay eglGetDisplay(EGLNativeDisplayType displayId);
EGLBoolean eglTerminate(EGLDisplay display);
EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor);
const char* eglQueryString(EGLDisplay display, EGLint name);
EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint configSize,
                         EGLint* numConfig);
EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attribList, EGLConfig* configs,
                           EGLint configSize, EGLint* numConfig);
EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute,
                              EGLint* value);
EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config,
                                  EGLNativeWindowType window, const EGLint* attribList);
EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config,
                                   const EGLint* attribList);
EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface);
EGLBoolean eglBindAPI(EGLenum api);
EGLenum eglQueryAPI();
EGLBoolean eglReleaseThread();
EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                            const EGLint* attribList);
// With a stream the context (and its config and share group) is read from it; the config
// argument is then ignored.
EGLContext eglCreateOrLoadContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                                  const EGLint* attribList, tavoro::base::Stream* stream);
EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context);
EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read,
                          EGLContext context);
EGLContext eglGetCurrentContext();
EGLSurface eglGetCurrentSurface(EGLint readdraw);
EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute,
                           EGLint* value);
EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface);
void* eglGetProcAddress(const char* procname);
EGLint eglGetMaxGLESVersion(EGLDisplay display);
void eglAddLibrarySearchPathTAVORO(const char* path);
EGLBoolean eglQueryVulkanInteropSupportTAVORO();
void* eglGetNativeDisplayTAVORO(EGLDisplay display);
void* eglGetNativeContextTAVORO(EGLDisplay display, EGLContext context);
EGLint eglDebugMessageControlKHR(EGLDEBUGPROCKHR callback, const EGLAttrib* attribList);
void eglSelectOsEglBackend(int useHostEgl, int nullBackend);
void eglSetMaxGLESVersion(int maxVersion);
void eglReportUsage(const void* usageRecord);

// ---- Images and syncs.
// Only EGL_GL_TEXTURE_2D_KHR images: any other target is refused (EGL_BAD_PARAMETER).
EGLImageKHR eglCreateImageKHR(EGLDisplay display, EGLContext context, EGLenum target,
                              EGLClientBuffer buffer, const EGLint* attribList);
// An image of the back-end, made through the OS display: for host callers only, never with a
// caller's target or buffer (a target may name host objects or read the buffer as an address).
EGLImageKHR eglCreateNativeImage(EGLDisplay display, EGLenum target, EGLClientBuffer buffer,
                                 const EGLint* attribList);
EGLBoolean eglDestroyImageKHR(EGLDisplay display, EGLImageKHR image);
void* eglSetImageFenceTAVORO(EGLDisplay display, EGLImageKHR image);
void eglWaitImageFenceTAVORO(EGLDisplay display, void* fence);
void eglBlitFromCurrentReadBufferTAVORO(EGLDisplay display, EGLImageKHR image);
void* eglGetNativeImageTAVORO(EGLDisplay display, EGLImageKHR image);
EGLBoolean eglSetImageInfoTAVORO(EGLDisplay display, EGLImageKHR image, EGLint width,
                                 EGLint height, EGLint internalFormat);
EGLImageKHR eglImportImageTAVORO(EGLDisplay display, void* nativeImage);
EGLSyncKHR eglCreateSyncKHR(EGLDisplay display, EGLenum type, const EGLint* attribList);
EGLint eglClientWaitSyncKHR(EGLDisplay display, EGLSyncKHR sync, EGLint flags,
                            EGLTimeKHR timeout);
EGLint eglWaitSyncKHR(EGLDisplay display, EGLSyncKHR sync, EGLint flags);
EGLBoolean eglDestroySyncKHR(EGLDisplay display, EGLSyncKHR sync);
EGLBoolean eglGetSyncAttribKHR(EGLDisplay display, EGLSyncKHR sync, EGLint attribute,
                               EGLint* value);

// The forms of the entries above for attribute lists that arrive with their length in words
// (a guest's list: its byte count / 4). Pairs are read only within that length; a list that
// ends before its EGL_NONE, or a name left without its value, is handled as the entries
// handle any other malformed list (EGL_BAD_ATTRIBUTE).
EGLBoolean eglChooseConfigWithLength(EGLDisplay display, const EGLint* attribList,
                                     size_t attribLength, EGLConfig* configs, EGLint configSize,
                                     EGLint* numConfig);
EGLSurface eglCreatePbufferSurfaceWithLength(EGLDisplay display, EGLConfig config,
                                             const EGLint* attribList, size_t attribLength);
EGLContext eglCreateContextWithLength(EGLDisplay display, EGLConfig config,
                                      EGLContext shareContext, const EGLint* attribList,
                                      size_t attribLength);

// The interface record handed to both GLES translators.
const EGLiface* eglIface();

namespace detail {
// The display of an entry that takes one, checked as every such entry does (EGL_BAD_DISPLAY,
// EGL_NOT_INITIALIZED); null with the error set.
::EglDisplay* entryDisplay(EGLDisplay display);
// The GLES 2/3 translator's table; null before the first eglInitialize.
const GLESiface* gles2Iface();
}  // namespace detail

}  // namespace translator::egl
