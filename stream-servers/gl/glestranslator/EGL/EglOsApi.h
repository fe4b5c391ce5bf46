#pragma once

// The OS back-end behind the EGL translator: an engine (one per process), its display, pixel
// formats, contexts and surfaces. The translator never calls a window system or a host EGL
// itself; everything goes through these classes.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>
#include <memory>

#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"

// The highest GLES version a host can create.
enum GLESDispatchMaxVersion : int32_t {
    GLES_DISPATCH_MAX_VERSION_2 = 0,
    GLES_DISPATCH_MAX_VERSION_3_0 = 1,
    GLES_DISPATCH_MAX_VERSION_3_1 = 2,
};

namespace EglOS {

// What a back-end realises a config with on the host. Owned by one EglConfig.
class PixelFormat {
public:
    virtual ~PixelFormat() = default;
    // A new pixel format equal to this one, owned by the caller.
    virtual PixelFormat* clone() = 0;
};

// One host configuration as the back-end reports it. The pixel format is new and goes to the
// callback, which owns it from then on.
struct ConfigInfo {
    int32_t redSize = 0;
    int32_t greenSize = 0;
    int32_t blueSize = 0;
    int32_t alphaSize = 0;
    int32_t caveat = EGL_NONE;
    int32_t depthSize = 0;
    int32_t frameBufferLevel = 0;
    int32_t maxPbufferWidth = 0;
    int32_t maxPbufferHeight = 0;
    int32_t maxPbufferSize = 0;
    int32_t nativeRenderable = 0;
    int32_t renderableType = 0;
    int32_t nativeVisualId = 0;
    int32_t nativeVisualType = 0;
    int32_t samplesPerPixel = 0;
    int32_t stencilSize = 0;
    int32_t surfaceType = 0;
    int32_t transparentType = EGL_NONE;
    int32_t transparentRedValue = 0;
    int32_t transparentGreenValue = 0;
    int32_t transparentBlueValue = 0;
    int32_t recordable = 0;
    PixelFormat* frmt = nullptr;
};

using AddConfigCallback = void (*)(void* userData, const ConfigInfo* info);

// A pbuffer request, as the EGL pbuffer surface holds it.
struct PbufferInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t largest = 0;
    int32_t target = 0;
    int32_t format = 0;
    int32_t hasMipmap = 0;
};

enum SurfaceType : int32_t {
    SURFACE_WINDOW = 0,
    SURFACE_PBUFFER = 1,
};

// A native surface. The rest of the record belongs to the back-end that made it.
struct Surface {
    explicit Surface(int32_t surfaceType) : type(surfaceType) {}
    int32_t type;
};

// A native context; the destructor releases it. Held through shared references.
class Context {
public:
    virtual void* getNative() { return nullptr; }
    virtual ~Context() = default;
};

class Display {
public:
    virtual ~Display() = default;
    virtual GLESDispatchMaxVersion getMaxGlesVersion() = 0;
    virtual const char* getExtensionString() { return ""; }
    virtual const char* getVendorString() { return "Brontel"; }
    // Calls the callback once per host configuration, in the host's order.
    virtual void queryConfigs(int renderableType, AddConfigCallback callback, void* userData) = 0;
    virtual bool isValidNativeWindow(void* window) = 0;
    virtual bool isValidNativeWindow(Surface* surface) = 0;
    // Reports the window's client-area size.
    virtual bool checkWindowFormatAndSize(void* window, PixelFormat* format, int* width,
                                          int* height) = 0;
    // Bit 0 of the profile mask asks for a desktop core profile. Empty on failure.
    virtual std::shared_ptr<Context> createContext(int profileMask, const PixelFormat* format,
                                                   Context* sharedContext,
                                                   GLESVersion version) = 0;
    // Null on failure.
    virtual Surface* createPbufferSurface(const PixelFormat* format, const PbufferInfo* info) = 0;
    virtual EGLImageKHR createImageKHR(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer,
                                       const EGLint*) {
        return EGL_NO_IMAGE_KHR;
    }
    virtual EGLBoolean destroyImageKHR(EGLDisplay, EGLImageKHR) { return EGL_FALSE; }
    virtual void* getNative() { return nullptr; }
    // Takes the pbuffer back; false when releasing the native pbuffer failed.
    virtual bool releasePbuffer(Surface* surface) = 0;
    // Takes back a surface the engine made for a window; by default as a pbuffer.
    virtual bool releaseWindowSurface(Surface* surface) { return releasePbuffer(surface); }
    // All three null releases the calling thread's current context.
    virtual bool makeCurrent(Surface* read, Surface* draw, Context* context) = 0;
    // False when the host could not present.
    virtual bool swapBuffers(Surface* surface) = 0;
    virtual bool releaseThread() { return true; }
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual Display* getDefaultDisplay() = 0;
    virtual GlLibrary* getGlLibrary() = 0;
    // The host's extension resolver; null when the back-end has none.
    virtual void* eglGetProcAddress(const char* name) = 0;
    virtual EGLint eglDebugMessageControlKHR(EGLDEBUGPROCKHR, const EGLAttrib*) {
        return EGL_BAD_ATTRIBUTE;
    }
    // Null on failure.
    virtual Surface* createWindowSurface(PixelFormat* format, void* window) = 0;
};

}  // namespace EglOS
