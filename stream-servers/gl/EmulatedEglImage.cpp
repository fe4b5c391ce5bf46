/*
 * Wraps a host EGL image made from a guest texture and owns it until destroy or the destructor
 * runs, whichever comes first. Guests know the image by a 32-bit handle cut from the host pointer,
 * and guestEglImage filters the images their commands name through a check installed at run time.
 */
#include "stream-servers/gl/EmulatedEglImage.h"

#include <atomic>

#include "base/Log.h"
#include "stream-servers/gl/EglDispatch.h"

namespace nimbrel {

std::unique_ptr<EmulatedEglImage> EmulatedEglImage::create(EGLDisplay display,
                                                           EGLContext context, EGLenum target,
                                                           EGLClientBuffer buffer) {
    // Guests share textures; other targets (pixmaps, renderbuffers, cube faces, dma-bufs, ...)
    // are not served, and some host drivers crash on them without a context.
    if (target != EGL_GL_TEXTURE_2D_KHR) {
        ERR("Refusing an EGL image of target 0x%x: only 2D textures are served", target);
        return nullptr;
    }
    // A driver without the entry point takes the same failure path as one that returns no image.
    EGLImageKHR image = s_egl.eglCreateImageKHR
                            ? s_egl.eglCreateImageKHR(display, context, target, buffer, nullptr)
                            : EGL_NO_IMAGE_KHR;
    if (image == EGL_NO_IMAGE_KHR) {
        ERR("Failed to create EGL image.");
        return nullptr;
    }
    return std::unique_ptr<EmulatedEglImage>(new EmulatedEglImage(display, image));
}

EmulatedEglImage::EmulatedEglImage(EGLDisplay display, EGLImageKHR image)
    : mHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image))),
      mDisplay(display),
      mImage(image) {}

EmulatedEglImage::~EmulatedEglImage() { destroy(); }

bool EmulatedEglImage::destroy() {
    if (mImage == EGL_NO_IMAGE_KHR) return true;
    const EGLBoolean result = s_egl.eglDestroyImageKHR(mDisplay, mImage);
    if (result == EGL_FALSE) ERR("Failed to destroy EGL image.");
    // Forgotten even after a failure, so the destructor does not try again.
    mImage = EGL_NO_IMAGE_KHR;
    return result != EGL_FALSE;
}

namespace {
std::atomic<GuestEglImageCheck> s_guestEglImageCheck{nullptr};
}  // namespace

void setGuestEglImageCheck(GuestEglImageCheck check) {
    // Pairs with the acquire load in guestEglImage, so a thread that sees the check also sees what
    // was written before it was installed.
    s_guestEglImageCheck.store(check, std::memory_order_release);
}

void* guestEglImage(const char* operation, void* image) {
    const GuestEglImageCheck check = s_guestEglImageCheck.load(std::memory_order_acquire);
    const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image) & UINT32_MAX);
    // The conditional binds loosest: with no check, or one that agrees, the caller gets image back
    // unchanged, high bits included.
    return !check || check(operation, handle) ? image : nullptr;
}

}  // namespace nimbrel
