/*
 * Backs a guest window surface with a host pbuffer and copies what was drawn there into the
 * attached color buffer. resize is the one place that makes the pbuffer, for creation, loading and
 * attaching a buffer of another size; flushColorBuffer makes the draw context current on it, blits
 * and puts the caller's binding back. bind only records contexts, so a draw context must be bound
 * before a flush with a color buffer can succeed. The object owns its pbuffer and shares the
 * contexts and color buffer.
 */
#include "stream-servers/gl/EmulatedEglWindowSurface.h"

#include <array>

#include "base/Log.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"

namespace nimbrel {

EmulatedEglWindowSurface::EmulatedEglWindowSurface(EGLDisplay display, EGLConfig config,
                                                   uint32_t handle)
    : mConfig(config), mDisplay(display), mHandle(handle) {}

EmulatedEglWindowSurface::~EmulatedEglWindowSurface() {
    if (mSurface != EGL_NO_SURFACE) s_egl.eglDestroySurface(mDisplay, mSurface);
}

std::unique_ptr<EmulatedEglWindowSurface> EmulatedEglWindowSurface::create(EGLDisplay display,
                                                                           EGLConfig config,
                                                                           uint32_t width,
                                                                           uint32_t height,
                                                                           uint32_t handle) {
    std::unique_ptr<EmulatedEglWindowSurface> surface(
        new EmulatedEglWindowSurface(display, config, handle));
    // The constructor makes no pbuffer; a failed resize drops the object, so callers never get a
    // surface without one.
    if (!surface->resize(width, height)) return nullptr;
    return surface;
}

bool EmulatedEglWindowSurface::fitsPbufferLimits(uint32_t width, uint32_t height) const {
    EGLint maxWidth = 0, maxHeight = 0;
    if (!s_egl.eglGetConfigAttrib(mDisplay, mConfig, EGL_MAX_PBUFFER_WIDTH, &maxWidth) ||
        !s_egl.eglGetConfigAttrib(mDisplay, mConfig, EGL_MAX_PBUFFER_HEIGHT, &maxHeight)) {
        ERR("Window surface %u: the config's largest pbuffer is unknown", mHandle);
        return false;
    }
    // Negative limits are refused before the casts, which would turn -1 into 4294967295 and let
    // any size pass. Passing also keeps width and height within EGLint for the attribute list in
    // resize.
    if (maxWidth < 0 || maxHeight < 0 || width > uint32_t(maxWidth) ||
        height > uint32_t(maxHeight)) {
        ERR("Window surface %u: refusing a %ux%u pbuffer, the host's largest is %dx%d", mHandle,
            width, height, maxWidth, maxHeight);
        return false;
    }
    return true;
}

bool EmulatedEglWindowSurface::resize(uint32_t width, uint32_t height) {
    // With no pbuffer yet, even an equal size goes on and makes one.
    if (mSurface != EGL_NO_SURFACE && width == mWidth && height == mHeight) return true;
    // Tested before anything is torn down, so a refused size leaves the old pbuffer and binding as
    // they were.
    if (!fitsPbufferLimits(width, height)) return false;

    const EGLContext currentContext = s_egl.eglGetCurrentContext();
    const EGLSurface currentRead = s_egl.eglGetCurrentSurface(EGL_READ);
    const EGLSurface currentDraw = s_egl.eglGetCurrentSurface(EGL_DRAW);
    bool rebind = false;
    const EGLSurface old = mSurface;
    if (old != EGL_NO_SURFACE) {
        // EGL puts off destroying a surface while it is current, so it is unbound first; the
        // rebind below starts from the handles saved above.
        if (currentRead == old || currentDraw == old) {
            s_egl.eglMakeCurrent(mDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            rebind = true;
        }
        s_egl.eglDestroySurface(mDisplay, old);
        mSurface = EGL_NO_SURFACE;
    }

    const EGLint attribs[] = {EGL_WIDTH, EGLint(width), EGL_HEIGHT, EGLint(height), EGL_NONE};
    mSurface = s_egl.eglCreatePbufferSurface(mDisplay, mConfig, attribs);
    if (mSurface == EGL_NO_SURFACE) {
        ERR("Renderer error: failed to create/resize pbuffer!!");
        return false;
    }
    mWidth = width;
    mHeight = height;
    if (rebind) {
        // Only the side that used the old pbuffer is switched: if that was the draw surface alone,
        // the read surface stays what it was.
        const EGLSurface draw = currentDraw == old ? mSurface : currentDraw;
        const EGLSurface read = currentRead == old ? mSurface : currentRead;
        s_egl.eglMakeCurrent(mDisplay, draw, read, currentContext);
    }
    return true;
}

void EmulatedEglWindowSurface::setColorBuffer(std::shared_ptr<ColorBufferGl> colorBuffer) {
    mAttachedColorBuffer = std::move(colorBuffer);
    // Null detaches and leaves the pbuffer alone.
    if (!mAttachedColorBuffer) return;
    const uint32_t width = mAttachedColorBuffer->getWidth();
    const uint32_t height = mAttachedColorBuffer->getHeight();
    // flushColorBuffer refuses unequal sizes, so the pbuffer follows the color buffer's.
    if (width != mWidth || height != mHeight) resize(width, height);
}

void EmulatedEglWindowSurface::bind(std::shared_ptr<EmulatedEglContext> context, BindType type) {
    switch (type) {
        case BindType::Read:
            mReadContext = std::move(context);
            break;
        case BindType::Draw:
            mDrawContext = std::move(context);
            break;
        case BindType::ReadDraw:
            // Copied first, then moved; the other order would store null as the read context.
            mReadContext = context;
            mDrawContext = std::move(context);
            break;
        default:
            break;
    }
}

bool EmulatedEglWindowSurface::flushColorBuffer() {
    if (!mAttachedColorBuffer) return true;
    if (mWidth == 0 || mHeight == 0) return false;
    if (mAttachedColorBuffer->getWidth() != mWidth ||
        mAttachedColorBuffer->getHeight() != mHeight) {
        ERR("Dimensions do not match");
        return false;
    }
    if (!mDrawContext) {
        ERR("%p: Draw context is NULL", static_cast<void*>(this));
        return false;
    }
    const EGLContext currentContext = s_egl.eglGetCurrentContext();
    const EGLSurface currentRead = s_egl.eglGetCurrentSurface(EGL_READ);
    const EGLSurface currentDraw = s_egl.eglGetCurrentSurface(EGL_DRAW);
    const EGLContext drawContext = mDrawContext->getEGLContext();
    if (currentContext == drawContext && currentRead == mSurface && currentDraw == mSurface) {
        return mAttachedColorBuffer->blitFromCurrentReadBuffer();
    }
    // The pbuffer is bound for reading too, because the blit takes its pixels from the current
    // read buffer.
    if (!s_egl.eglMakeCurrent(mDisplay, mSurface, mSurface, drawContext)) {
        ERR("Error making draw context current");
        return false;
    }
    const bool copied = mAttachedColorBuffer->blitFromCurrentReadBuffer();
    // Runs whether or not the blit worked, so its result is kept until after this call. EGL takes
    // the draw surface before the read one.
    s_egl.eglMakeCurrent(mDisplay, currentDraw, currentRead, currentContext);
    return copied;
}

void EmulatedEglWindowSurface::onSave(tavoro::base::Stream* stream) const {
    // Six 32-bit fields, 24 bytes, in the order onLoad unpacks them; 0 stands for nothing attached
    // or bound.
    stream->writeBe32(mHandle);
    stream->writeBe32(mAttachedColorBuffer ? mAttachedColorBuffer->getHandle() : 0);
    stream->writeBe32(mReadContext ? mReadContext->getHandle() : 0);
    stream->writeBe32(mDrawContext ? mDrawContext->getHandle() : 0);
    stream->writeBe32(mWidth);
    stream->writeBe32(mHeight);
    // The load reads a config record whenever the table has the entry: one is always written.
    if (s_egl.eglSaveConfig && !s_egl.eglSaveConfig(mDisplay, mConfig, stream)) {
        ERR("Window surface %u: its config is not the display's; it loads with the default one",
            mHandle);
    }
}

std::unique_ptr<EmulatedEglWindowSurface> EmulatedEglWindowSurface::onLoad(
    tavoro::base::Stream* stream, EGLDisplay display, const ColorBufferGlTable& colorBuffers,
    const EmulatedEglContextTable& contexts) {
    std::array<uint8_t, 24> bytes{};
    if (stream->read(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        ERR("Window surface record is short");
        return nullptr;
    }
    std::array<uint32_t, 6> fields{};
    for (size_t i = 0; i < fields.size(); ++i) {
        const uint8_t* p = &bytes[i * 4];
        // Big-endian: bytes 0, 0, 1, 64 give 1 * 256 + 64 = 320.
        fields[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    const auto [handle, colorBufferHandle, readHandle, drawHandle, width, height] = fields;
    // The config record follows the fields in the stream, so it is read only after all 24 bytes
    // are taken.
    const EGLConfig config = s_egl.eglLoadConfig ? s_egl.eglLoadConfig(display, stream) : nullptr;
    if (!config) {
        ERR("Window surface %u: its config record does not load", handle);
        return nullptr;
    }
    std::unique_ptr<EmulatedEglWindowSurface> surface(
        new EmulatedEglWindowSurface(display, config, handle));
    if (!surface->resize(width, height)) return nullptr;
    if (colorBufferHandle) {
        const auto it = colorBuffers.find(colorBufferHandle);
        // Attached directly, not through setColorBuffer, so the saved size stands. A handle
        // missing from the table leaves nothing attached.
        if (it != colorBuffers.end()) surface->mAttachedColorBuffer = it->second;
    }
    // A key missing from the table gives null; with no draw context, flushing an attached color
    // buffer fails until bind supplies one.
    const auto context = [&contexts](uint32_t key) -> std::shared_ptr<EmulatedEglContext> {
        const auto it = contexts.find(key);
        return it == contexts.end() ? nullptr : it->second;
    };
    surface->mReadContext = context(readHandle);
    surface->mDrawContext = context(drawHandle);
    return surface;
}

}  // namespace nimbrel
