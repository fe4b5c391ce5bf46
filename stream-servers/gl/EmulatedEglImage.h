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

// Whether the calling render thread's guest may name the image `handle` in the command
// `operation`; the frame buffer installs it (it answers yes for every image while none is).
using GuestEglImageCheck = bool (*)(const char* operation, uint32_t handle);
void setGuestEglImageCheck(GuestEglImageCheck check);
// The image a guest's command names, or null (an unknown image) when the guest may not use it.
// The handle is read as the translator reads it, from the pointer's low 32 bits.
void* guestEglImage(const char* operation, void* image);

}  // namespace nimbrel
