#pragma once

// The GL storage of one guest color buffer: a texture holding the image and an EGL image made
// from it, so that every guest context on every render thread can bind the same pixels, plus a
// second texture and image that serve as the blit source when a guest's read buffer is copied
// in. YUV layouts go through the YUV converter and land in the texture as RGB. A Vulkan-only
// buffer makes no GL object at all.
//
// Byte counts: every read and update that a guest can reach takes the number of bytes the
// caller holds. The rectangle must lie inside the buffer and its bytes (in 64 bits) inside the
// caller's memory; a refused or failed read leaves the destination zero-filled.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/BorrowedImage.h"
#include "stream-servers/ComposeLayer.h"
#include "stream-servers/FrameworkFormats.h"

namespace nimbrel {

class ContextHelper;
class TextureDraw;
class TextureResize;
class YUVConverter;

// One row of the color buffer format table.
struct ColorBufferFormat {
    GLenum internalFormat;  // as the texture is specified (may be rewritten from the input)
    GLenum format;          // texture format
    GLenum type;            // pixel type
    uint32_t bytesPerPixel;
    GLenum sizedFormat;
};

// The row of `internalFormat`, or nothing (with the "Unknown format" line).
std::optional<ColorBufferFormat> colorBufferFormatOf(GLenum internalFormat);
// A caller's pixel format as GL reads and uploads take it (sized and private names unsized).
GLenum unsizedColorBufferFormat(GLenum format);
// Bytes of one pixel in (format, type) as a caller lays it out; 0 for a pair nobody handles.
uint32_t colorBufferPixelSize(GLenum format, GLenum type);

// The GL form of a borrowed image. It holds its buffer (when the buffer is shared) until the
// borrower drops it, so a guest that closes the buffer meanwhile cannot free the texture or the
// fence slot under the borrower.
struct BorrowedImageInfoGl : public BorrowedImageInfo {
    GLuint texture = 0;
    // Run by the borrower after it has issued the GL commands that use the texture.
    std::function<void()> onCommandsIssued;
};

// An opaque file descriptor of exported memory; a successful import owns it.
struct ManagedExternalMemory {
    std::optional<int> fd;
};

class ColorBufferGl : public std::enable_shared_from_this<ColorBufferGl> {
public:
    // Null with a log line on an unknown format, a zero size or one above the host's largest
    // texture, or a texture or image the host refused; null without one when the helper's
    // context cannot be made current.
    static std::unique_ptr<ColorBufferGl> create(EGLDisplay display, uint32_t width,
                                                 uint32_t height, GLenum internalFormat,
                                                 FrameworkFormat frameworkFormat, uint32_t handle,
                                                 ContextHelper* helper, TextureDraw* textureDraw,
                                                 bool fastBlitSupported, bool vulkanOnly);
    // A saved buffer: restore-pending (textures rebuilt on first use) when it had an image,
    // a fresh one otherwise; null when the record is short or holds a bad format or size.
    static std::unique_ptr<ColorBufferGl> onLoad(tavoro::base::Stream* stream, EGLDisplay display,
                                                 ContextHelper* helper, TextureDraw* textureDraw,
                                                 bool fastBlitSupported);
    ~ColorBufferGl();
    ColorBufferGl(const ColorBufferGl&) = delete;
    ColorBufferGl& operator=(const ColorBufferGl&) = delete;

    uint32_t getHandle() const { return m_handle; }
    uint32_t getWidth() const { return m_width; }
    uint32_t getHeight() const { return m_height; }
    GLenum getInternalFormat() const { return m_internalFormat; }
    GLenum getFormat() const { return m_format; }
    GLenum getType() const { return m_type; }
    FrameworkFormat getFrameworkFormat() const { return m_frameworkFormat; }
    bool isVulkanOnly() const { return m_vulkanOnly; }
    bool needsRestore() const { return m_needRestore; }
    // width x height x bytes per pixel of the storage.
    size_t getNumBytes() const { return m_numBytes; }
    EGLImageKHR getEglImage() const { return m_eglImage; }
    // The image texture, after the lazy restore.
    GLuint getTexture();
    void setInUse(bool inUse) { m_inUse = inUse; }
    bool isInUse() const { return m_inUse; }

    // Respecifies both textures; only to a (format, type) pair of the table, else an error
    // line and no change. Runs with the buffer's context already current.
    bool reformat(GLint format, GLenum type);

    // Binds the image to the calling guest context's 2D texture or renderbuffer.
    bool bindToTexture() { return bindToGuest(false); }
    bool bindToCurrentTexture();
    bool bindToRenderbuffer() { return bindToGuest(true); }

    void setSync(bool debug = false);
    void waitSync(bool debug = false);
    // Waits on the host, at most `timeoutNs`, for the GL work the buffer's fence covers (the
    // guest's last write): the wait is queued behind that fence in the buffer's context and a
    // fence after it is waited for. False when the wait timed out or could not be made.
    bool waitForGlWork(uint64_t timeoutNs);

    // Rebuilds the textures from the (restored) EGL images.
    void restore();

    // ---- Reads, updates, blits.

    // Reads a rectangle in (format, type) into `pixels` of `size` bytes.
    bool readPixels(int x, int y, int width, int height, GLenum format, GLenum type,
                    void* pixels, uint64_t size);
    // The whole buffer, resized and rotated into width x height.
    bool readPixelsScaled(int width, int height, GLenum format, GLenum type, int rotation,
                          void* pixels, uint64_t size);
    // A YUV buffer in its guest layout.
    bool readPixelsYUVCached(int x, int y, int width, int height, void* pixels, uint64_t size);
    // The size of the whole contents in *outBytes; the contents into `pixels` unless null.
    bool readContents(size_t* outBytes, void* pixels);
    std::vector<uint8_t> getContents();
    // Writes a rectangle of (format, type) pixels from `pixels` of `size` bytes. A YUV buffer
    // takes the whole buffer in its layout (or a null source: the conversion draw alone).
    bool subUpdate(int x, int y, int width, int height, GLenum format, GLenum type,
                   const void* pixels, uint64_t size);
    // The whole storage in its own format; the count must be exactly getNumBytes().
    bool replaceContents(const void* pixels, size_t numBytes);
    // Copies the calling render thread's current read surface into the buffer.
    bool blitFromCurrentReadBuffer();
    void swapYUVTextures(FrameworkFormat type, uint32_t* textures);

    // ---- Import, post, readback, snapshot, borrowing.

    bool importMemory(ManagedExternalMemory descriptor, uint64_t size, bool dedicated,
                      bool linearTiling, bool vulkanOnly);
    bool importEglNativePixmap(void* pixmap, bool preserveContent);
    bool importNativeResource(void* resource, bool preserveContent);
    void rebindEglImage(EGLImageKHR image, bool preserveContent);

    GLuint scaledTextureForPost();
    bool post(GLuint texture, float rotation, float dx, float dy);
    bool postWithOverlay(GLuint texture, float rotation, float dx, float dy);
    bool postLayer(const ComposeLayer& layer, int frameWidth, int frameHeight);

    // The whole buffer as RGBA8 (BGRA8 with `bgra`) as it is shown: width x height x 4 bytes.
    // Float storage is read as floats and converted, luminance spread over red, green, blue.
    void readback(void* pixels, bool bgra);
    // The same read into the pixel-pack buffer `buffer` (storage the host cannot read as bytes
    // is converted on the CPU first). Unless the buffer's context cannot be bound, the fence in
    // *fence is deleted and replaced by one made after the read in that context (flushed, so
    // another context may wait on it; the caller owns it). False when the read failed.
    bool readbackAsync(GLuint buffer, bool bgra, GLsync* fence);

    void onSave(tavoro::base::Stream* stream);
    // The record keeps a shared buffer alive; a buffer owned outright must outlive it.
    std::unique_ptr<BorrowedImageInfo> getBorrowedImageInfo();

    // The pack/unpack pair the host takes for this storage.
    GLenum hostFormat() const;
    GLenum hostStorageFormat() const;
    GLenum hostType() const { return m_type; }

private:
    ColorBufferGl() = default;
    void restoreIfNeeded();
    bool bindToGuest(bool renderbuffer);
    bool makeImage(GLuint texture, EGLImageKHR* image);
    void setSwizzle(GLuint texture);
    GLuint ensureFramebuffer(GLuint* fbo, GLuint texture);
    // A read of `size` caller bytes in the buffer's context: `read` binds the framebuffer to read
    // and reads; a read refused (`fits` false), unbound or failed leaves the bytes zeroed.
    template <class Read>
    bool boundRead(bool fits, void* pixels, uint64_t size, Read&& read);
    bool readRect(int x, int y, int width, int height, GLenum mappedFormat, GLenum type,
                  void* pixels);
    void uploadRect(int x, int y, int width, int height, GLenum mappedFormat, GLenum type,
                    const void* pixels);
    void setFenceAfterWrite();
    // The whole buffer as RGBA8 bytes into `pixels`, with the read framebuffer bound.
    void readWholeAsBytes(uint8_t* pixels, bool swap);
    bool readbackTo(GLuint packBuffer, void* pixels, bool bgra, GLsync* fence = nullptr);

    bool m_needRestore = false;
    std::mutex m_lock;
    GLuint m_texture = 0;
    GLuint m_blitTexture = 0;
    EGLImageKHR m_eglImage = EGL_NO_IMAGE_KHR;
    EGLImageKHR m_blitEglImage = EGL_NO_IMAGE_KHR;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    GLuint m_readbackFbo = 0;
    GLenum m_internalFormat = 0;
    GLenum m_sizedInternalFormat = 0;
    bool m_needFormatCheck = true;
    GLenum m_format = 0;
    GLenum m_type = 0;
    EGLDisplay m_display = EGL_NO_DISPLAY;
    ContextHelper* m_helper = nullptr;
    TextureDraw* m_textureDraw = nullptr;
    std::unique_ptr<TextureResize> m_resizer;
    FrameworkFormat m_frameworkFormat = FRAMEWORK_FORMAT_GL_COMPATIBLE;
    GLuint m_yuvConversionFbo = 0;
    GLuint m_scaleRotationFbo = 0;
    std::unique_ptr<YUVConverter> m_yuvConverter;
    uint32_t m_handle = 0;
    // Set by a borrower on the post thread while render threads wait on it.
    std::atomic<void*> m_sync{nullptr};
    bool m_fastBlitSupported = false;
    bool m_vulkanOnly = false;
    GLenum m_asyncReadbackType = GL_UNSIGNED_BYTE;
    size_t m_numBytes = 0;
    GLuint m_memoryObject = 0;
    bool m_inUse = false;
    bool m_brSwizzle = false;
    GLuint m_scaleRotationTexture = 0;  // the resizer texture m_scaleRotationFbo holds
};

// The frame buffer's flat request from a guest compose record of `size` bytes: the header and
// count x 56 bytes of layers must lie inside it, and the count is capped. Null when not.
inline constexpr uint32_t kMaxComposeLayers = 1024;
std::unique_ptr<FlatComposeRequest> flattenComposeRequestV1(const void* record, size_t size);
std::unique_ptr<FlatComposeRequest> flattenComposeRequestV2(const void* record, size_t size);

}  // namespace nimbrel
