#pragma once

// The host side of a guest window surface: a translator pbuffer of the guest window's size that
// the guest renders into, copied on swap into the colour buffer attached to it, and the emulated
// contexts bound to it for drawing and reading. The frame buffer calls everything under its
// main lock; the GL work runs on the calling render thread, whose EGL state is kept.

#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/Stream.h"

namespace nimbrel {

class ColorBufferGl;
class EmulatedEglContext;

// The frame buffer's tables a surface record's handles are resolved in.
using ColorBufferGlTable = std::unordered_map<uint32_t, std::shared_ptr<ColorBufferGl>>;
using EmulatedEglContextTable =
    std::unordered_map<uint32_t, std::shared_ptr<EmulatedEglContext>>;

class EmulatedEglWindowSurface {
public:
    enum class BindType : uint32_t { Read = 0, Draw = 1, ReadDraw = 2 };

    // Null (with a log line) when the pbuffer cannot be made, or the size exceeds the host's
    // largest pbuffer.
    static std::unique_ptr<EmulatedEglWindowSurface> create(EGLDisplay display, EGLConfig config,
                                                            uint32_t width, uint32_t height,
                                                            uint32_t handle);
    // Rebuilds a saved surface, its colour buffer and contexts looked up by handle (absent
    // entries are left empty); null when the record is short or its pbuffer cannot be made.
    static std::unique_ptr<EmulatedEglWindowSurface> onLoad(
        tavoro::base::Stream* stream, EGLDisplay display, const ColorBufferGlTable& colorBuffers,
        const EmulatedEglContextTable& contexts);
    ~EmulatedEglWindowSurface();
    EmulatedEglWindowSurface(const EmulatedEglWindowSurface&) = delete;
    EmulatedEglWindowSurface& operator=(const EmulatedEglWindowSurface&) = delete;

    void onSave(tavoro::base::Stream* stream) const;

    // Replaces the pbuffer by one of the new size; a thread current on the old one is current
    // on the new one after. A size above the host's largest pbuffer is refused, the old pbuffer
    // kept. On a failed creation the surface has no pbuffer and keeps its old size.
    bool resize(uint32_t width, uint32_t height);
    // Attaches (or, when empty, detaches) the colour buffer; a buffer of another size resizes
    // the pbuffer to it.
    void setColorBuffer(std::shared_ptr<ColorBufferGl> colorBuffer);
    // Binds a context (or, when empty, none) for reading, drawing or both; other values change
    // nothing.
    void bind(std::shared_ptr<EmulatedEglContext> context, BindType type);
    // Copies the pbuffer into the attached colour buffer in the draw context; true when nothing
    // is attached, else whether the copy was made.
    bool flushColorBuffer();

    uint32_t getHandle() const { return mHandle; }
    uint32_t getWidth() const { return mWidth; }
    uint32_t getHeight() const { return mHeight; }
    EGLSurface getEGLSurface() const { return mSurface; }
    const std::shared_ptr<ColorBufferGl>& getAttachedColorBuffer() const {
        return mAttachedColorBuffer;
    }
    const std::shared_ptr<EmulatedEglContext>& getReadContext() const { return mReadContext; }
    const std::shared_ptr<EmulatedEglContext>& getDrawContext() const { return mDrawContext; }

private:
    EmulatedEglWindowSurface(EGLDisplay display, EGLConfig config, uint32_t handle);
    // Whether the host's pbuffers of the config can be this large (logs when not).
    bool fitsPbufferLimits(uint32_t width, uint32_t height) const;

    EGLSurface mSurface = EGL_NO_SURFACE;
    std::shared_ptr<ColorBufferGl> mAttachedColorBuffer;
    std::shared_ptr<EmulatedEglContext> mReadContext;
    std::shared_ptr<EmulatedEglContext> mDrawContext;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    EGLConfig mConfig;
    EGLDisplay mDisplay;
    uint32_t mHandle;
};

}  // namespace nimbrel
