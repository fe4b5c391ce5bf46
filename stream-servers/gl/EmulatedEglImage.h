#pragma once

// The host side of an EGL image a guest made from one of its GL textures through renderControl.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>
#include <memory>

namespace nimbrel {

class EmulatedEglImage {
public:
    // Only EGL_GL_TEXTURE_2D_KHR images are made; any other target gives null and a log line,
    // without an EGL call.
    static std::unique_ptr<EmulatedEglImage> create(EGLDisplay display, EGLContext context,
                                                    EGLenum target, EGLClientBuffer buffer);
    ~EmulatedEglImage();
    EmulatedEglImage(const EmulatedEglImage&) = delete;
    EmulatedEglImage& operator=(const EmulatedEglImage&) = delete;

    // Destroys the host image once; true when nothing is held or EGL destroyed it.
    bool destroy();

    uint32_t getHandle() const { return mHandle; }
    EGLImageKHR getImage() const { return mImage; }

private:
    EmulatedEglImage(EGLDisplay display, EGLImageKHR image);

    uint32_t mHandle;
    EGLDisplay mDisplay;
    EGLImageKHR mImage;
};

}  // namespace nimbrel
