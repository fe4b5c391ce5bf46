/*
 * Backs a guest colour buffer with two host textures, each wrapped in an EGL image: one holds the
 * pixels, the other receives a copy of the guest's read buffer before it is drawn into the first.
 * Uploads, reads and imports bind the helper's context, recreate textures still pending from a
 * snapshot and then touch GL; layouts the host does not take are converted on the CPU. Writers can
 * leave a fence in m_sync that readers wait on, which orders work between contexts. A Vulkan-only
 * buffer keeps just its description and has no textures here.
 */
#include "stream-servers/gl/ColorBufferGl.h"

#include <GLES2/gl2ext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/TextureDraw.h"
#include "stream-servers/gl/TextureResize.h"
#include "stream-servers/gl/YUVConverter.h"

namespace nimbrel {
namespace {

constexpr GLenum kBgr10A2 = 0x6AF9;    // 10:10:10:2 with red and blue swapped
constexpr GLenum kRgba16Ish = 0x8DF6;  // the table's last row
constexpr GLenum kUnsignedInt8888Rev = 0x8367;
// A loaded record may name sizes no host of ours would have made.
constexpr uint32_t kMaxLoadedDimension = 32768;

// Channel order of one pixel of a layout of equal-sized channels; -1 for a channel it lacks.
struct ByteLayout {
    // Also the step from one pixel to the next, counted in channels and not in bytes, so one
    // layout serves both byte and half-float pixels.
    int channels;
    int r, g, b, a;
    bool luminance;
};

// Formats without a row, GL_ALPHA among them, give nullopt; repackFor then declines and the
// caller's format goes to the host as it is.
std::optional<ByteLayout> byteLayoutOf(GLenum format) {
    switch (format) {
        case GL_RED: return ByteLayout{1, 0, -1, -1, -1, false};
        case GL_LUMINANCE: return ByteLayout{1, 0, -1, -1, -1, true};
        case GL_RG: return ByteLayout{2, 0, 1, -1, -1, false};
        case GL_RGB: return ByteLayout{3, 0, 1, 2, -1, false};
        case GL_RGBA: return ByteLayout{4, 0, 1, 2, 3, false};
        case GL_BGRA_EXT: return ByteLayout{4, 2, 1, 0, 3, false};
        default: return std::nullopt;
    }
}

bool isByteType(GLenum type) {
    // On a little-endian host 8_8_8_8_REV lays the channels out in the format's byte order.
    return type == GL_UNSIGNED_BYTE || type == kUnsignedInt8888Rev;
}

// Rewrites `count` pixels from one layout into another; missing channels read as 0 and a
// missing alpha as `one`, as GL reads them.
template <typename T>
void repackPixels(const void* source, const ByteLayout& from, void* destination,
                  const ByteLayout& to, size_t count, T one) {
    const T* src = static_cast<const T*>(source);
    T* dst = static_cast<T*>(destination);
    // Both pointers advance by their own channel count, so the two layouts may differ in size; the
    // buffers must not overlap.
    for (size_t i = 0; i < count; ++i, src += from.channels, dst += to.channels) {
        T c[4];
        c[0] = from.r >= 0 ? src[from.r] : T(0);
        // Luminance spreads its single value over red, green and blue: a byte 0x40 written out as
        // RGBA becomes 40 40 40 FF.
        c[1] = from.luminance ? c[0] : (from.g >= 0 ? src[from.g] : T(0));
        c[2] = from.luminance ? c[0] : (from.b >= 0 ? src[from.b] : T(0));
        c[3] = from.a >= 0 ? src[from.a] : one;
        // The pixel is gathered in c[] as RGBA first, so any pair of layouts works without a case
        // of its own. Channels the target lacks are dropped, and a luminance target keeps only
        // red.
        if (to.r >= 0) dst[to.r] = c[0];
        if (to.g >= 0) dst[to.g] = c[1];
        if (to.b >= 0) dst[to.b] = c[2];
        if (to.a >= 0) dst[to.a] = c[3];
    }
}

// A host read or upload in `hostFormat` standing in for the caller's layout, with the pixels
// repacked on the CPU: bytes (the host moves them only in the storage's own layout, and reads
// them only as RGBA) and half floats (RGB ones are kept as RGBA, which the host can render).
struct Repack {
    // The layout of the pixels in the caller's memory; `host` is the layout handed to GL. toHost
    // and fromHost run the same conversion in opposite directions.
    ByteLayout caller;
    ByteLayout host;
    GLenum hostFormat;
    GLenum hostType;
    // 1 for bytes and 2 for half floats, the two values repackFor sets; it selects the element
    // type of the conversion.
    size_t channelBytes;

    void toHost(const void* src, void* dst, size_t count) const {
        if (channelBytes == 1) {
            repackPixels<uint8_t>(src, caller, dst, host, count, 0xFF);
        } else {
            // 0x3C00 is 1.0 as a half float, so a missing alpha becomes opaque just as 0xFF does
            // for bytes.
            repackPixels<uint16_t>(src, caller, dst, host, count, 0x3C00);
        }
    }
    void fromHost(const void* src, void* dst, size_t count) const {
        if (channelBytes == 1) {
            repackPixels<uint8_t>(src, host, dst, caller, count, 0xFF);
        } else {
            repackPixels<uint16_t>(src, host, dst, caller, count, 0x3C00);
        }
    }
    // Size of the staging buffer for `count` pixels. 100 pixels of RGB half floats kept as RGBA
    // take 100 * 4 * 2 = 800 bytes here, against 600 on the caller's side.
    size_t hostBytes(size_t count) const { return count * host.channels * channelBytes; }
};

// Decides whether pixels must pass through the CPU. nullopt means they can go to GL directly, or
// that the packed exchange of red and blue applies, which readRect and uploadRect test for
// themselves.
std::optional<Repack> repackFor(GLenum callerFormat, GLenum callerType, GLenum hostFormat,
                                GLenum hostType) {
    const std::optional<ByteLayout> caller = byteLayoutOf(callerFormat);
    const std::optional<ByteLayout> host = byteLayoutOf(hostFormat);
    if (!caller || !host) return std::nullopt;
    if (isByteType(callerType) && hostType == GL_UNSIGNED_BYTE) {
        // Identical byte layouts need no copy. The same format with 8_8_8_8_REV is still repacked,
        // so that the host is asked only for GL_UNSIGNED_BYTE.
        if (callerFormat == hostFormat && callerType == GL_UNSIGNED_BYTE) return std::nullopt;
        return Repack{*caller, *host, hostFormat, GL_UNSIGNED_BYTE, 1};
    }
    // Half floats are repacked only when the channel order or count differs, such as GL_RGB pixels
    // for storage kept as GL_RGBA. Equal formats go straight through.
    if (callerType == GL_HALF_FLOAT && hostType == GL_HALF_FLOAT && callerFormat != hostFormat) {
        return Repack{*caller, *host, hostFormat, GL_HALF_FLOAT, 2};
    }
    return std::nullopt;
}

// Exchanges the red and blue fields of 2_10_10_10_REV pixels (the host takes them only as RGBA).
void swapRedBlue1010102(const void* src, void* dst, size_t count) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v;
        // memcpy, because neither pointer is known to be aligned for a uint32_t. The whole pixel
        // is loaded before it is stored, so `src` and `dst` may be the same buffer; readRect
        // relies on that.
        std::memcpy(&v, in + 4 * i, 4);
        // The mask keeps alpha (bits 30 and 31) and green (bits 10 to 19), while bits 0 to 9 and
        // 20 to 29 trade places: 0x000003FF becomes 0x3FF00000.
        v = (v & 0xC00FFC00u) | ((v & 0x3FFu) << 20) | ((v >> 20) & 0x3FFu);
        std::memcpy(out + 4 * i, &v, 4);
    }
}

// Expects tightly packed pixels of four bytes each; bytes 1 and 3, green and alpha, stay where
// they are.
void swapRedBlueBytes(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i) std::swap(pixels[4 * i], pixels[4 * i + 2]);
}

// Drops errors left by earlier calls, so the next glGetError speaks only for the work in between.
// The limit of 16 ends the loop even if the host goes on reporting errors.
void clearGlErrors() {
    for (int i = 0; i < 16 && s_gles2.glGetError() != GL_NO_ERROR; ++i) {
    }
}

// A rectangle of `bytesPerPixel` pixels inside a width x height buffer whose bytes fit `size`.
bool rectFits(int x, int y, int width, int height, uint32_t bufferWidth, uint32_t bufferHeight,
              uint32_t bytesPerPixel, uint64_t size, const char* what) {
    // Negative values are turned away before the casts, and the sums are taken in 64 bits: x =
    // 2147483647 with width 1 gives 2147483648 instead of wrapping to a negative int. An empty
    // rectangle inside the buffer passes.
    if (x < 0 || y < 0 || width < 0 || height < 0 ||
        uint64_t(x) + uint64_t(width) > bufferWidth ||
        uint64_t(y) + uint64_t(height) > bufferHeight) {
        ERR("%s: rectangle (%d, %d) %dx%d outside the %ux%u buffer", what, x, y, width, height,
            bufferWidth, bufferHeight);
        return false;
    }
    // colorBufferPixelSize returns 0 for a pair of format and type it does not know, and no byte
    // count can be checked for those.
    if (bytesPerPixel == 0) {
        ERR("%s: pixel format and type not handled", what);
        return false;
    }
    // Rows are counted without padding, which is why the transfers set a pack or unpack alignment
    // of 1. A 10x4 rectangle of GL_RGB bytes needs 10 * 4 * 3 = 120.
    const uint64_t need = uint64_t(width) * uint64_t(height) * bytesPerPixel;
    if (need > size) {
        ERR("%s: %llu bytes needed, %llu given", what, static_cast<unsigned long long>(need),
            static_cast<unsigned long long>(size));
        return false;
    }
    return true;
}

// Used on failed reads so that the caller gets zeros instead of whatever its memory held; a null
// pointer or zero size is ignored.
void zeroFill(void* pixels, uint64_t size) {
    if (pixels && size) std::memset(pixels, 0, static_cast<size_t>(size));
}

// Returns false so that callers can log and fail in one statement.
bool gles1ImagesMissing() {
    ERR("ColorBuffer: the GLES 1 translator takes no EGL images");
    return false;
}

// Dereferences the current context, so callers test info->currentContext for null first.
GlesApiLevel currentApiLevel(RenderThreadInfoGl* info) {
    return info->currentContext->getGlesVersion();
}

}  // namespace

// Maps the format a buffer is asked for to what the other methods need: the internal format to
// record, the client format and type of its pixels, their size in bytes, and a sized format.
// create, reformat and onLoad all fill the buffer's fields from this row, so the three stay
// consistent.
std::optional<ColorBufferFormat> colorBufferFormatOf(GLenum internalFormat) {
    switch (internalFormat) {
        case GL_RED:
        case GL_R8: return ColorBufferFormat{internalFormat, GL_RED, GL_UNSIGNED_BYTE, 1, GL_R8};
        case GL_RGB:
        case GL_RGB8: return ColorBufferFormat{internalFormat, GL_RGB, GL_UNSIGNED_BYTE, 3, GL_RGB8};
        // All four are handled as four bytes per pixel; hostStorageFormat then picks storage of
        // that depth for the two smaller ones.
        case GL_RGBA:
        case GL_RGBA4:
        case GL_RGB5_A1:
        case GL_RGBA8:
            return ColorBufferFormat{internalFormat, GL_RGBA, GL_UNSIGNED_BYTE, 4, GL_RGBA8};
        case GL_LUMINANCE:
            return ColorBufferFormat{internalFormat, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1, GL_R8};
        // The recorded internal format becomes GL_RGB10_A2, and only the sized format still tells
        // the swapped order apart. setSwizzle and importMemory therefore test the sized one.
        case kBgr10A2:
            return ColorBufferFormat{GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4,
                                     kBgr10A2};
        case GL_RGB10_A2:
            return ColorBufferFormat{internalFormat, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4,
                                     GL_RGB10_A2};
        case GL_BGRA_EXT:
            return ColorBufferFormat{internalFormat, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 4,
                                     GL_BGRA8_EXT};
        case GL_RG:
        case GL_RG8: return ColorBufferFormat{internalFormat, GL_RG, GL_UNSIGNED_BYTE, 2, GL_RG8};
        case GL_RGBA16F:
            return ColorBufferFormat{internalFormat, GL_RGBA, GL_HALF_FLOAT, 8, GL_RGBA16F};
        case GL_RGB16F:
            return ColorBufferFormat{internalFormat, GL_RGB, GL_HALF_FLOAT, 6, GL_RGB16F};
        case GL_RGB565:
            return ColorBufferFormat{internalFormat, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2, GL_RGB565};
        case kRgba16Ish:
            return ColorBufferFormat{internalFormat, GL_RGBA, GL_UNSIGNED_SHORT, 4, kRgba16Ish};
        default:
            std::fprintf(stderr, "%s: Unknown format 0x%x\n", "sGetFormatParameters",
                         internalFormat);
            return std::nullopt;
    }
}

// Turns a sized format into the client format GL accepts in pixel transfers. Formats that are
// already unsized, and unknown ones, come back unchanged.
GLenum unsizedColorBufferFormat(GLenum format) {
    switch (format) {
        case kBgr10A2:
        case GL_BGRA8_EXT: return GL_BGRA_EXT;
        case GL_RGB8:
        case GL_RGB16F:
        case GL_RGB565: return GL_RGB;
        case GL_RGBA4:
        case GL_RGB5_A1:
        case GL_RGBA8:
        case GL_RGB10_A2:
        case GL_RGBA16F:
        case kRgba16Ish: return GL_RGBA;
        case GL_R8: return GL_RED;
        case GL_RG8: return GL_RG;
        default: return format;
    }
}

// Bytes of one client pixel, or 0 for a combination not handled, which rectFits refuses. GL_RGBA
// with GL_HALF_FLOAT gives 4 * 2 = 8.
uint32_t colorBufferPixelSize(GLenum format, GLenum type) {
    uint32_t channels = 0;
    switch (format) {
        case GL_RED:
        case GL_LUMINANCE:
        case GL_ALPHA: channels = 1; break;
        case GL_RG:
        case GL_LUMINANCE_ALPHA: channels = 2; break;
        case GL_RGB: channels = 3; break;
        case GL_RGBA:
        case GL_BGRA_EXT: channels = 4; break;
        default: return 0;
    }
    switch (type) {
        case GL_UNSIGNED_BYTE: return channels;
        case GL_HALF_FLOAT:
        case GL_HALF_FLOAT_OES:
        case GL_UNSIGNED_SHORT: return channels * 2;
        case GL_FLOAT: return channels * 4;
        // Packed types hold the whole pixel in one integer, so the size does not grow with the
        // channels and the type fits just one channel count: 5_6_5 with GL_RGBA gives 0.
        case GL_UNSIGNED_SHORT_5_6_5: return channels == 3 ? 2 : 0;
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_5_5_5_1: return channels == 4 ? 2 : 0;
        case GL_UNSIGNED_INT_2_10_10_10_REV:
        case kUnsignedInt8888Rev: return channels == 4 ? 4 : 0;
        default: return 0;
    }
}

// ---- Creation, restore, destruction.

std::unique_ptr<ColorBufferGl> ColorBufferGl::create(EGLDisplay display, uint32_t width,
                                                     uint32_t height, GLenum internalFormat,
                                                     FrameworkFormat frameworkFormat,
                                                     uint32_t handle, ContextHelper* helper,
                                                     TextureDraw* textureDraw,
                                                     bool fastBlitSupported, bool vulkanOnly) {
    // The row is looked up before anything is allocated, so a format without one costs no GL work.
    const std::optional<ColorBufferFormat> row = colorBufferFormatOf(internalFormat);
    if (!row) {
        std::fprintf(stderr, "ColorBuffer::create invalid format 0x%x\n", internalFormat);
        return nullptr;
    }
    if (width == 0 || height == 0) {
        ERR("ColorBuffer::create refused an empty %ux%u buffer", width, height);
        return nullptr;
    }
    // The value is cast from a plain integer by callers such as onLoad, so it can lie past the
    // last enumerator.
    if (uint32_t(frameworkFormat) > FRAMEWORK_FORMAT_P010) {
        ERR("ColorBuffer::create refused framework format %u", uint32_t(frameworkFormat));
        return nullptr;
    }
    std::unique_ptr<ColorBufferGl> cb(new ColorBufferGl());
    cb->m_width = width;
    cb->m_height = height;
    cb->m_internalFormat = row->internalFormat;
    cb->m_sizedInternalFormat = row->sizedFormat;
    cb->m_format = row->format;
    cb->m_type = row->type;
    cb->m_display = display;
    cb->m_helper = helper;
    cb->m_textureDraw = textureDraw;
    cb->m_frameworkFormat = frameworkFormat;
    cb->m_handle = handle;
    cb->m_fastBlitSupported = fastBlitSupported;
    cb->m_vulkanOnly = vulkanOnly;
    // Computed in 64 bits, since two uint32_t sides can overflow 32: 1920x1080 at 4 bytes is
    // 8294400. replaceContents demands exactly this many bytes.
    cb->m_numBytes = size_t(uint64_t(width) * height * row->bytesPerPixel);
    // From here on the code needs a context. A Vulkan-only buffer stops before that, and its
    // upload and read methods refuse on m_vulkanOnly.
    if (vulkanOnly) return cb;

    ScopedContextBind bind(helper);
    if (!bind.isOk()) {
        cb->m_helper = nullptr;  // nothing was made: the destructor has no GL work
        return nullptr;
    }
    GLint maxSize = 0;
    s_gles2.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // Tested only when the host reported a limit; a query that left 0 behind does not refuse every
    // size.
    if (maxSize > 0 && (width > uint32_t(maxSize) || height > uint32_t(maxSize))) {
        ERR("ColorBuffer::create refused %ux%u (the host's largest texture is %d)", width,
            height, maxSize);
        return nullptr;
    }
    GLint unpackAlignment = 4;
    s_gles2.glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // An error left over from earlier work would otherwise be blamed on the first texture.
    clearGlErrors();

    bool ok = true;
    // Both textures get the same size and format, since a copy of the guest's read buffer lands in
    // the second and is then drawn over the first. Only the filter differs: the first is sampled
    // linearly, the second by nearest texel.
    for (GLuint* texture : {&cb->m_texture, &cb->m_blitTexture}) {
        const GLint filter = texture == &cb->m_texture ? GL_LINEAR : GL_NEAREST;
        s_gles2.glGenTextures(1, texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, *texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, cb->hostStorageFormat(), width, height, 0,
                             cb->hostFormat(),
                             cb->m_type, nullptr);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Acts on the texture bound to GL_TEXTURE_2D, so it has to stay inside the loop, before
        // the next bind.
        cb->setSwizzle(*texture);
        const GLenum error = s_gles2.glGetError();
        if (error != GL_NO_ERROR) {
            ERR("ColorBuffer::create: the host refused a %ux%u texture of format 0x%x: 0x%x",
                width, height, internalFormat, error);
            ok = false;
            break;
        }
    }
    // The short circuit matters: no image is made of a texture the host refused, and the second
    // only after the first succeeded. What was not made keeps its initial value, which the
    // destructor tests.
    ok = ok && cb->makeImage(cb->m_texture, &cb->m_eglImage) &&
         cb->makeImage(cb->m_blitTexture, &cb->m_blitEglImage);
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    if (!ok) return nullptr;  // the destructor frees what was made, in this bind

    cb->m_resizer = std::make_unique<TextureResize>(width, height);
    // The presence of the converter, not the framework format, is what subUpdate, readContents and
    // the YUV reads test later to choose the planar path.
    if (frameworkFormat != FRAMEWORK_FORMAT_GL_COMPATIBLE) {
        cb->m_yuvConverter = std::make_unique<YUVConverter>(width, height, frameworkFormat);
    }
    // The GLES host reads back only in the byte order of the pixel type it was asked for; the
    // 8_8_8_8_REV pair lays the same bytes out and is refused, so the readback stays bytes.
    s_gles2.glFinish();
    return cb;
}

// Wraps a texture of the current context in an EGL image, through which other contexts reach the
// same storage. The helper's context must be current. On failure *image is EGL_NO_IMAGE_KHR, so
// nothing stale is left to destroy.
bool ColorBufferGl::makeImage(GLuint texture, EGLImageKHR* image) {
    *image = s_egl.eglCreateImageKHR(m_display, s_egl.eglGetCurrentContext(),
                                     EGL_GL_TEXTURE_2D_KHR,
                                     reinterpret_cast<EGLClientBuffer>(uintptr_t(texture)),
                                     nullptr);
    if (*image == EGL_NO_IMAGE_KHR) {
        ERR("ColorBuffer: failed to make an EGL image of texture %u: 0x%x", texture,
            s_egl.eglGetError());
        return false;
    }
    return true;
}

void ColorBufferGl::setSwizzle(GLuint texture) {
    (void)texture;  // bound by the caller
    // Red and blue trade places when the texture is sampled, while the stored bits stay as they
    // were uploaded.
    if (m_sizedInternalFormat == kBgr10A2) {
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
        // Tells readbackTo that a framebuffer read returns red and blue exchanged, since swizzles
        // apply to sampling and not to glReadPixels. This method only ever sets the flag; reformat
        // clears it beforehand.
        m_brSwizzle = true;
    } else if (m_internalFormat == GL_LUMINANCE) {
        // Stored as one red channel: sampled as (L, L, L, 1).
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    }
}

// The client format that goes with hostStorageFormat in glTexImage2D. The two must change
// together: red for luminance kept as GL_R8, RGBA for RGB half floats kept as GL_RGBA16F.
GLenum ColorBufferGl::hostFormat() const {
    if (m_format == GL_LUMINANCE) return GL_RED;
    if (m_sizedInternalFormat == GL_RGB16F) return GL_RGBA;
    return m_format;
}

GLenum ColorBufferGl::hostStorageFormat() const {
    // Every row keeps its bytes exactly (RGBA4 and RGB5_A1 take RGBA8 pixels); luminance and
    // RGB half floats are kept in formats the host can render and read.
    switch (m_internalFormat) {
        case GL_RGBA4:
        // The upload type for these rows is GL_UNSIGNED_BYTE, and storage of 4 or 5 bits per
        // channel would round those bytes away.
        case GL_RGB5_A1: return GL_RGBA;
        case GL_LUMINANCE: return GL_R8;
        case GL_RGB16F: return GL_RGBA16F;
        default: return m_internalFormat;  // 0x6AF9 was rewritten to GL_RGB10_A2
    }
}

// Binds the helper's context by itself, so it does not matter which context is current when the
// last owner lets go. Buffers without GL objects skip the whole block.
ColorBufferGl::~ColorBufferGl() {
    if (!m_vulkanOnly && m_helper) {
        ScopedContextBind bind(m_helper);
        if (m_blitEglImage != EGL_NO_IMAGE_KHR) s_egl.eglDestroyImageKHR(m_display, m_blitEglImage);
        if (m_eglImage != EGL_NO_IMAGE_KHR) s_egl.eglDestroyImageKHR(m_display, m_eglImage);
        // The framebuffers are made on first use, so any of the three may still be 0.
        for (GLuint* fbo : {&m_readbackFbo, &m_yuvConversionFbo, &m_scaleRotationFbo}) {
            if (*fbo) s_gles2.glDeleteFramebuffers(1, fbo);
        }
        m_yuvConverter.reset();
        const GLuint textures[] = {m_texture, m_blitTexture};
        // GL ignores the name 0 in this call, so one missing texture does no harm to the other.
        if (m_texture || m_blitTexture) s_gles2.glDeleteTextures(2, textures);
        if (m_memoryObject) s_gles2.glDeleteMemoryObjectsEXT(1, &m_memoryObject);
        // Dropped before the bind ends, as its programs and framebuffers belong to this context.
        m_resizer.reset();
    }
    m_yuvConverter.reset();
}

void ColorBufferGl::restoreIfNeeded() {
    // Two threads may reach a freshly loaded buffer together: the second waits here, then finds
    // the flag cleared and returns. The mutex is not recursive, so restore must not call anything
    // that comes back to this method.
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_needRestore) return;
    restore();
    m_needRestore = false;
}

// Rebuilds the textures of a loaded buffer around the EGL images named in its record. Pixels are
// not copied: the new textures share the images' storage.
void ColorBufferGl::restore() {
    ScopedContextBind bind(m_helper);
    for (auto [texture, image] : {std::pair{&m_texture, m_eglImage},
                                  std::pair{&m_blitTexture, m_blitEglImage}}) {
        s_gles2.glGenTextures(1, texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, *texture);
        s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
        if (texture == &m_texture && m_sizedInternalFormat == GL_RGB10_A2) {
            // The record names a BGR buffer GL_RGB10_A2 as well; the image's storage kept the
            // red/blue exchange the buffer set, which tells the two apart.
            GLint red = GL_RED;
            // `red` starts as GL_RED, so if the query writes nothing the format stays GL_RGB10_A2.
            s_gles2.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, &red);
            if (red == GL_BLUE) m_sizedInternalFormat = kBgr10A2;
        }
        // Runs after the format has been corrected, because it decides by m_sizedInternalFormat;
        // the other way round a BGR buffer would come back without its exchange and without
        // m_brSwizzle.
        setSwizzle(*texture);
    }
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    m_resizer = std::make_unique<TextureResize>(m_width, m_height);
    if (m_frameworkFormat != FRAMEWORK_FORMAT_GL_COMPATIBLE) {
        m_yuvConverter = std::make_unique<YUVConverter>(m_width, m_height, m_frameworkFormat);
    }
}

// The name is 0 until a loaded buffer has been restored, so the restore comes first.
GLuint ColorBufferGl::getTexture() {
    restoreIfNeeded();
    return m_texture;
}

// Gives both textures new storage in another format. It needs the helper's context current and
// runs from subUpdate, the first time a buffer flagged by its snapshot record is updated.
bool ColorBufferGl::reformat(GLint format, GLenum type) {
    const std::optional<ColorBufferFormat> row = colorBufferFormatOf(GLenum(format));
    // The type must be the one the row names: GL_RGB565 with GL_UNSIGNED_BYTE is refused, with
    // GL_UNSIGNED_SHORT_5_6_5 accepted. Nothing has changed yet at this point, so a refusal leaves
    // the buffer as it was.
    if (!row || row->type != type) {
        ERR("%s: WARNING: reformat failed. internal format: 0x%x type: 0x%x", "reformat",
            GLenum(format), type);
        return false;
    }
    m_internalFormat = row->internalFormat;
    m_sizedInternalFormat = row->sizedFormat;
    m_format = row->format;
    m_type = row->type;
    // setSwizzle below sets the flag again if the new format is the swapped one.
    m_brSwizzle = false;
    for (GLuint texture : {m_texture, m_blitTexture}) {
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        // New storage under the same texture name: the previous pixels are gone until the next
        // upload, while framebuffers that attach the texture by name need no change.
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, hostStorageFormat(), m_width, m_height, 0,
                             hostFormat(), type, nullptr);
        setSwizzle(texture);
    }
    // The old images refer to the storage just replaced, so both are destroyed and made again from
    // the new one.
    for (auto [texture, image] : {std::pair{m_texture, &m_eglImage},
                                  std::pair{m_blitTexture, &m_blitEglImage}}) {
        if (*image != EGL_NO_IMAGE_KHR) s_egl.eglDestroyImageKHR(m_display, *image);
        if (!makeImage(texture, image)) *image = EGL_NO_IMAGE_KHR;
    }
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    // Follows the new pixel size, since replaceContents compares against it.
    m_numBytes = size_t(uint64_t(m_width) * row->bytesPerPixel * m_height);
    return true;
}

// ---- Binding into guest contexts; the image fence.

bool ColorBufferGl::bindToGuest(bool renderbuffer) {
    // Points the guest's bound texture or renderbuffer at this buffer's storage, so guest drawing
    // and sampling work on it without a copy. Without an image there is nothing to point at.
    if (m_eglImage == EGL_NO_IMAGE_KHR) return false;
    RenderThreadInfoGl* info = RenderThreadInfoGl::get();
    if (!info) NIMBREL_FATAL_GENERIC() << "Render thread GL not available.";
    if (!info->currentContext) return false;
    // A restore switches to the helper's context for its own duration, so it has to finish before
    // the guest's binding is touched.
    restoreIfNeeded();
    // A GLES 1 context has its own dispatch table, whose image functions can be null, so each is
    // tested before the call.
    if (currentApiLevel(info) < GLES_API_LEVEL_2) {
        auto bindTexture = s_gles1.glEGLImageTargetTexture2DOES;
        auto bindRenderbuffer = s_gles1.glEGLImageTargetRenderbufferStorageOES;
        if (!(renderbuffer ? bindRenderbuffer != nullptr : bindTexture != nullptr)) {
            return gles1ImagesMissing();
        }
        if (renderbuffer) {
            bindRenderbuffer(GL_RENDERBUFFER, m_eglImage);
        } else {
            bindTexture(GL_TEXTURE_2D, m_eglImage);
        }
    } else if (renderbuffer) {
        s_gles2.glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, m_eglImage);
    } else {
        s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, m_eglImage);
    }
    return true;
}

// Acts on whichever context and texture the caller has made current, and needs no render thread
// record.
bool ColorBufferGl::bindToCurrentTexture() {
    if (m_eglImage == EGL_NO_IMAGE_KHR) return false;
    s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, m_eglImage);
    return true;
}

// Replaces the image's fence with one behind the commands issued so far; waitSync later waits on
// whatever fence was stored last.
void ColorBufferGl::setSync(bool debug) {
    m_sync = s_egl.eglSetImageFenceTAVORO(m_display, m_eglImage);
    if (debug) std::fprintf(stderr, "%s: %u to %p\n", "setSync", m_handle, m_sync.load());
}

void ColorBufferGl::waitSync(bool debug) {
    // Loaded once, so the value printed and the value waited on are the same even if another
    // thread stores a new fence in between.
    void* sync = m_sync.load();
    if (debug) std::fprintf(stderr, "%s: %u sync %p\n", "waitSync", m_handle, sync);
    if (sync) s_egl.eglWaitImageFenceTAVORO(m_display, sync);
}

// Blocks the calling thread until this buffer's GL work is done, or for at most about timeoutNs
// when the host can make a fence. False means the work may still be running.
bool ColorBufferGl::waitForGlWork(uint64_t timeoutNs) {
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) return false;
    if (void* sync = m_sync.load()) s_egl.eglWaitImageFenceTAVORO(m_display, sync);
    // Placed after the image fence, so it signals only once that wait and the earlier commands of
    // this context have completed.
    GLsync after = s_gles2.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (!after) {
        // Without a fence object the only way left to be sure is to drain the context, which takes
        // no timeout.
        s_gles2.glFinish();
        return true;
    }
    // The flush bit sends the fence to the GPU; a fence still sitting in the command queue could
    // never signal and the wait would run to its timeout.
    const GLenum waited = s_gles2.glClientWaitSync(after, GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNs);
    s_gles2.glDeleteSync(after);
    if (waited == GL_TIMEOUT_EXPIRED || waited == GL_WAIT_FAILED) {
        ERR("Color buffer %u: its GL work did not finish (0x%x)", m_handle, waited);
        return false;
    }
    return true;
}

void ColorBufferGl::setFenceAfterWrite() {
    // Without fast blit support no image fence is placed, and m_sync keeps what it held.
    if (!m_fastBlitSupported) return;
    // The commands are submitted before the fence is taken, so another context waiting on it does
    // not wait for work still queued here.
    s_gles2.glFlush();
    m_sync = s_egl.eglSetImageFenceTAVORO(m_display, m_eglImage);
}

// Leaves the framebuffer bound. `texture` is attached only when the framebuffer is first made, so
// code that changes the texture has to attach it again, as importMemory does, or delete the
// framebuffer, as readPixelsScaled does.
GLuint ColorBufferGl::ensureFramebuffer(GLuint* fbo, GLuint texture) {
    if (!*fbo) {
        s_gles2.glGenFramebuffers(1, fbo);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       texture, 0);
    } else {
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    }
    return *fbo;
}

// ---- Reads.

bool ColorBufferGl::readRect(int x, int y, int width, int height, GLenum mappedFormat,
                             GLenum type, void* pixels) {
    // Reads from the framebuffer the caller has bound. An empty rectangle is a success that
    // touches neither GL nor `pixels`.
    if (width == 0 || height == 0) return true;
    const size_t count = size_t(width) * size_t(height);
    GLint packAlignment = 4;
    s_gles2.glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    // With the default of 4, GL pads each row: 3 pixels of GL_RGB bytes would take 12 bytes
    // instead of 9 and run past the size rectFits checked.
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    clearGlErrors();
    // Bytes are read as RGBA; half floats in the storage's own layout.
    const std::optional<Repack> repack =
        repackFor(mappedFormat, type, type == GL_HALF_FLOAT ? hostFormat() : GL_RGBA,
                  isByteType(type) ? GL_UNSIGNED_BYTE : type);
    // The host writes into a staging buffer of its own layout first, because that can be larger
    // than the caller's: RGBA bytes for a GL_RED request take four times the space.
    if (repack) {
        std::vector<uint8_t> host(repack->hostBytes(count));
        s_gles2.glReadPixels(x, y, width, height, repack->hostFormat, repack->hostType,
                             host.data());
        repack->fromHost(host.data(), pixels, count);
    } else if (mappedFormat == GL_BGRA_EXT && type == GL_UNSIGNED_INT_2_10_10_10_REV) {
        // Read as RGBA and then exchanged in place; both layouts are four bytes per pixel, so no
        // staging is needed.
        s_gles2.glReadPixels(x, y, width, height, GL_RGBA, type, pixels);
        swapRedBlue1010102(pixels, pixels, count);
    } else {
        s_gles2.glReadPixels(x, y, width, height, mappedFormat, type, pixels);
    }
    const GLenum error = s_gles2.glGetError();
    // Put back before the error is examined, so both ways out leave the context's alignment as it
    // was found.
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    if (error != GL_NO_ERROR) {
        ERR("ColorBuffer %u: the host refused a read in 0x%x 0x%x: 0x%x", m_handle, mappedFormat,
            type, error);
        return false;
    }
    return true;
}

// The common frame of readPixels and readPixelsScaled: it checks, binds, restores, waits and runs
// `read`, which binds its own framebuffer. Each failure with a non-null `pixels` clears all `size`
// bytes, not just the rectangle, so no partial or old data reaches the caller.
template <class Read>
bool ColorBufferGl::boundRead(bool fits, void* pixels, uint64_t size, Read&& read) {
    if (m_vulkanOnly || !pixels || !fits) {
        zeroFill(pixels, size);
        return false;
    }
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) {
        zeroFill(pixels, size);
        return false;
    }
    // Comes before `read`, whose lambda uses m_texture: until the restore that name is 0.
    restoreIfNeeded();
    // Work other contexts issued on the image must land before its pixels are fetched.
    waitSync();
    const bool ok = read();
    // Unbinds whatever framebuffer `read` left bound, on success and failure alike.
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok) zeroFill(pixels, size);
    return ok;
}

bool ColorBufferGl::readPixels(int x, int y, int width, int height, GLenum format, GLenum type,
                               void* pixels, uint64_t size) {
    // Callers may name a sized format such as GL_RGBA8, which glReadPixels does not take as a
    // client format.
    const GLenum mapped = unsizedColorBufferFormat(format);
    const bool fits = rectFits(x, y, width, height, m_width, m_height,
                               colorBufferPixelSize(mapped, type), size, "readPixels");
    return boundRead(fits, pixels, size, [&] {
        ensureFramebuffer(&m_readbackFbo, m_texture);
        return readRect(x, y, width, height, mapped, type, pixels);
    });
}

bool ColorBufferGl::readPixelsScaled(int width, int height, GLenum format, GLenum type,
                                     int rotation, void* pixels, uint64_t size) {
    const GLenum mapped = unsizedColorBufferFormat(format);
    // Unlike readPixels, an empty size is a failure here, as there is nothing to scale to.
    const bool fits = width > 0 && height > 0 &&
                      rectFits(0, 0, width, height, uint32_t(width), uint32_t(height),
                               colorBufferPixelSize(mapped, type), size, "readPixelsScaled");
    return boundRead(fits, pixels, size, [&] {
        const GLuint scaled = m_resizer->update(m_texture, width, height, rotation);
        // The resizer can hand back another texture than last time. The framebuffer still has the
        // old one attached, so it is deleted and made anew.
        if (m_scaleRotationFbo && m_scaleRotationTexture != scaled) {
            s_gles2.glDeleteFramebuffers(1, &m_scaleRotationFbo);
            m_scaleRotationFbo = 0;
        }
        m_scaleRotationTexture = scaled;
        ensureFramebuffer(&m_scaleRotationFbo, scaled);
        return readRect(0, 0, width, height, mapped, type, pixels);
    });
}

bool ColorBufferGl::readPixelsYUVCached(int x, int y, int width, int height, void* pixels,
                                        uint64_t size) {
    (void)x, (void)y, (void)width, (void)height;  // the whole buffer is read
    // With no destination there is nothing to clear either, so this test comes before those that
    // zero-fill.
    if (!pixels) return false;
    if (m_vulkanOnly || !m_yuvConverter) {
        ERR("readPixelsYUVCached: color buffer %u has no YUV storage in GL", m_handle);
        zeroFill(pixels, size);
        return false;
    }
    // The converter writes all its planes, so the memory must hold the full data size even if the
    // caller named a small rectangle.
    if (size < m_yuvConverter->getDataSize()) {
        ERR("readPixelsYUVCached: %llu bytes given, %u needed",
            static_cast<unsigned long long>(size), m_yuvConverter->getDataSize());
        zeroFill(pixels, size);
        return false;
    }
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) {
        zeroFill(pixels, size);
        return false;
    }
    restoreIfNeeded();
    waitSync();
    if (!m_yuvConverter->readPixels(static_cast<uint8_t*>(pixels), size)) {
        zeroFill(pixels, size);
        return false;
    }
    return true;
}

// Called with null `pixels` to learn the size and again with memory of that size. A read that
// fails has already cleared the memory, so the caller sees zeros.
bool ColorBufferGl::readContents(size_t* outBytes, void* pixels) {
    // A planar buffer hands out its planes and not the RGB texture, so its size comes from the
    // converter and generally differs from m_numBytes.
    if (m_yuvConverter) {
        *outBytes = m_yuvConverter->getDataSize();
        if (pixels) readPixelsYUVCached(0, 0, 0, 0, pixels, *outBytes);
    } else {
        *outBytes = m_numBytes;
        if (pixels) readPixels(0, 0, m_width, m_height, m_format, m_type, pixels, m_numBytes);
    }
    return true;
}

std::vector<uint8_t> ColorBufferGl::getContents() {
    size_t bytes = 0;
    // The first call only fills in the size; the second reads into a vector made to fit.
    readContents(&bytes, nullptr);
    std::vector<uint8_t> contents(bytes);
    readContents(&bytes, contents.data());
    return contents;
}

// ---- Updates.

void ColorBufferGl::uploadRect(int x, int y, int width, int height, GLenum mappedFormat,
                               GLenum type, const void* pixels) {
    // Writes into the texture bound to GL_TEXTURE_2D. Rows come tightly packed, and the alignment
    // stays at 1 in the helper's context afterwards.
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const size_t count = size_t(width) * size_t(height);
    // Compares the caller's layout with the storage: BGRA bytes for an RGBA8 texture are repacked,
    // RGBA bytes for the same texture go straight through.
    const std::optional<Repack> repack = repackFor(mappedFormat, type, hostFormat(), m_type);
    if (pixels && repack) {
        // The host takes pixels only in the storage's own layout.
        std::vector<uint8_t> host(repack->hostBytes(count));
        repack->toHost(pixels, host.data(), count);
        s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, repack->hostFormat,
                                repack->hostType, host.data());
    } else if (pixels && mappedFormat == GL_BGRA_EXT && type == GL_UNSIGNED_INT_2_10_10_10_REV) {
        // The caller's pixels are const, so the exchange goes to a copy; readRect can do it in
        // place.
        std::vector<uint8_t> swapped(count * 4);
        swapRedBlue1010102(pixels, swapped.data(), count);
        s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RGBA, type,
                                swapped.data());
    } else {
        // Luminance storage is a single red channel, so the same bytes are handed over under the
        // name GL_RED.
        s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height,
                                mappedFormat == GL_LUMINANCE ? GL_RED : mappedFormat, type,
                                pixels);
    }
}

bool ColorBufferGl::subUpdate(int x, int y, int width, int height, GLenum format, GLenum type,
                              const void* pixels, uint64_t size) {
    // Every check that needs no GL comes before the bind, so a refused update never switches
    // contexts.
    if (m_vulkanOnly) return false;
    const GLenum mapped = unsizedColorBufferFormat(format);
    if (m_yuvConverter) {
        // A null `pixels` passes for a planar buffer, while the branch below refuses it for all
        // others.
        if (pixels && size < m_yuvConverter->getDataSize()) {
            ERR("subUpdate: YUV color buffer %u takes %u bytes, %llu given", m_handle,
                m_yuvConverter->getDataSize(), static_cast<unsigned long long>(size));
            return false;
        }
        // The planes always cover the whole buffer, whatever rectangle the caller names.
        x = y = 0;
        width = int(m_width);
        height = int(m_height);
    } else if (!pixels || !rectFits(x, y, width, height, m_width, m_height,
                                    colorBufferPixelSize(mapped, type), size, "subUpdate")) {
        return false;
    }
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) return false;
    restoreIfNeeded();
    if (m_needFormatCheck) {
        // Must come before the upload, because reformat replaces the storage. The flag is cleared
        // whatever the outcome, so this happens at most once per loaded buffer.
        if (type != m_type || format != m_format) reformat(GLint(format), type);
        m_needFormatCheck = false;
    }
    if (m_yuvConverter) {
        // The planes are not stored in m_texture: the converter draws them into it as RGB, so the
        // texture is attached as the render target.
        ensureFramebuffer(&m_yuvConversionFbo, m_texture);
        const bool drawn = m_yuvConverter->drawConvert(x, y, width, height, pixels, size);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
        if (!drawn) return false;
    } else {
        s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
        uploadRect(x, y, width, height, mapped, type, pixels);
    }
    // Last, so that the fence covers the upload or the conversion above.
    setFenceAfterWrite();
    return true;
}

bool ColorBufferGl::replaceContents(const void* pixels, size_t numBytes) {
    if (m_vulkanOnly) return false;
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) {
        std::fprintf(stderr, "%s: Failed: Could not get current context\n", "replaceContents");
        return false;
    }
    // Only a whole image in the buffer's own format is taken, so one byte too few or too many
    // refuses it before GL is touched.
    if (numBytes != m_numBytes || !pixels) {
        std::fprintf(stderr,
                     "%s: Error: Tried to replace contents of ColorBuffer with %zu bytes "
                     "(expected %zu; GL format info: 0x%x 0x%x 0x%x); ",
                     "replaceContents", numBytes, m_numBytes, m_internalFormat, m_format, m_type);
        return false;
    }
    restoreIfNeeded();
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
    uploadRect(0, 0, m_width, m_height, m_format, m_type, pixels);
    setFenceAfterWrite();
    return true;
}

void ColorBufferGl::swapYUVTextures(FrameworkFormat type, uint32_t* textures) {
    // The converter is reached only with NV12; other layouts are logged and leave its textures
    // alone.
    if (type != FRAMEWORK_FORMAT_NV12) {
        std::fprintf(stderr, "%s: ERROR: format other than NV12 is not supported: 0x%x\n",
                     "swapYUVTextures", uint32_t(type));
        return;
    }
    if (m_vulkanOnly || !m_yuvConverter) {
        ERR("swapYUVTextures: color buffer %u has no YUV storage in GL", m_handle);
        return;
    }
    m_yuvConverter->swapTextures(type, textures);
}

// ---- The guest's read buffer into the buffer.

bool ColorBufferGl::blitFromCurrentReadBuffer() {
    // Runs with the guest's context current. The first half copies the guest's window pixels into
    // m_blitTexture's storage, the second draws that copy into m_texture in the helper's context.
    // With fast blit, EGL does both steps in one call.
    RenderThreadInfoGl* info = RenderThreadInfoGl::get();
    if (!info) NIMBREL_FATAL_GENERIC() << "Render thread GL not available.";
    if (!info->currentContext || m_vulkanOnly) return false;
    // Needed before the blit image is used and before m_blitTexture is sampled below.
    restoreIfNeeded();
    const GlesApiLevel level = currentApiLevel(info);
    if (m_fastBlitSupported && level >= GLES_API_LEVEL_2) {
        s_egl.eglBlitFromCurrentReadBufferTAVORO(m_display, m_eglImage);
        // The copy was issued in the guest's context, so readers in other contexts need this fence
        // to see it complete.
        m_sync = s_egl.eglSetImageFenceTAVORO(m_display, m_eglImage);
        return true;
    }
    const GLint w = GLint(m_width), h = GLint(m_height);
    if (level >= GLES_API_LEVEL_2) {
        // Everything bound below is saved first and put back, since this is the guest's own
        // context and its state must not change under it.
        GLint savedTexture = 0;
        s_gles2.glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture);
        GLuint temp = 0;
        s_gles2.glGenTextures(1, &temp);
        s_gles2.glBindTexture(GL_TEXTURE_2D, temp);
        // m_blitTexture belongs to the helper's context, so a temporary name in this one is
        // attached to the same storage through the EGL image.
        s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, m_blitEglImage);
        const bool gles3 = level >= GLES_API_LEVEL_3_0;
        // GLES 2 has a single framebuffer binding, while GLES 3 separates reading from drawing,
        // and only the read side has to change.
        const GLenum readTarget = gles3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
        GLint savedRead = 0;
        s_gles2.glGetIntegerv(gles3 ? GL_READ_FRAMEBUFFER_BINDING : GL_FRAMEBUFFER_BINDING,
                              &savedRead);
        // Binding 0 selects the window surface, so the copy takes what the guest is about to show
        // and not a framebuffer object it happens to have bound.
        if (savedRead) s_gles2.glBindFramebuffer(readTarget, 0);
        GLint sampleBuffers = 0;
        s_gles2.glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
        // Multisampled pixels are resolved by glBlitFramebuffer, which GLES 2 lacks. The source
        // and destination rectangles are equal, as GLES 3 requires for a resolve.
        if (gles3 && sampleBuffers > 0) {
            s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
            GLuint fbo = 0;
            s_gles2.glGenFramebuffers(1, &fbo);
            GLint savedDraw = 0;
            s_gles2.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &savedDraw);
            s_gles2.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
            s_gles2.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                           GL_TEXTURE_2D, temp, 0);
            s_gles2.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            s_gles2.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(savedDraw));
            s_gles2.glDeleteFramebuffers(1, &fbo);
            s_gles2.glBindTexture(GL_TEXTURE_2D, temp);
        } else {
            s_gles2.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, w, h);
        }
        // Put back only if it was changed above.
        if (savedRead) s_gles2.glBindFramebuffer(readTarget, GLuint(savedRead));
        // Deletes just the temporary name; the storage lives on through the image and
        // m_blitTexture.
        s_gles2.glDeleteTextures(1, &temp);
        s_gles2.glBindTexture(GL_TEXTURE_2D, GLuint(savedTexture));
        s_gles2.glFlush();  // the buffer's own context samples the copy next
        s_gles2.glGetError();
    } else {
        if (!s_gles1.glEGLImageTargetTexture2DOES) return gles1ImagesMissing();
        // The framebuffer bindings go through the GLES 1 table too: the GLES 2/3 translator
        // has no context here, and the copy would read the guest's own framebuffer.
        GLint savedFramebuffer = 0;
        s_gles1.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &savedFramebuffer);
        if (savedFramebuffer) s_gles1.glBindFramebufferOES(GL_FRAMEBUFFER, 0);
        GLint savedTexture = 0;
        // Saved after the framebuffer and restored before it; the two bindings are independent, so
        // each only has to be read before it is changed.
        s_gles1.glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture);
        GLuint temp = 0;
        s_gles1.glGenTextures(1, &temp);
        s_gles1.glBindTexture(GL_TEXTURE_2D, temp);
        s_gles1.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, m_blitEglImage);
        s_gles1.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, w, h);
        s_gles1.glDeleteTextures(1, &temp);
        s_gles1.glBindTexture(GL_TEXTURE_2D, GLuint(savedTexture));
        // Submits the copy before the helper's context samples it below, for the same reason as on
        // the GLES 2 path.
        s_gles1.glFlush();
        if (savedFramebuffer) s_gles1.glBindFramebufferOES(GL_FRAMEBUFFER, GLuint(savedFramebuffer));
    }

    // The guest's bindings are already back in place when the context changes, so a failed bind
    // leaves nothing to undo.
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) return false;
    ensureFramebuffer(&m_readbackFbo, m_texture);
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    // The draw has to cover the whole buffer, and the helper's viewport may have any size left
    // from other work; it is restored afterwards.
    s_gles2.glViewport(0, 0, w, h);
    m_textureDraw->drawImpl(m_blitTexture, 0.f, 0.f, 0.f, false);
    s_gles2.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// ---- Import of external storage.

bool ColorBufferGl::importMemory(ManagedExternalMemory descriptor, uint64_t size, bool dedicated,
                                 bool linearTiling, bool vulkanOnly) {
    // A successful import owns the fd; every other way out closes it.
    auto closeFd = [&descriptor] {
        // A missing or negative descriptor is not closed; the reset then keeps a second call from
        // closing the number again.
        if (descriptor.fd && *descriptor.fd >= 0) close(*descriptor.fd);
        descriptor.fd.reset();
    };
    // Such a buffer has no texture to back, so the import counts as done, and the descriptor is
    // closed because nobody else will do it.
    if (m_vulkanOnly) {
        closeFd();
        return true;
    }
    if (!descriptor.fd || *descriptor.fd < 0) {
        NIMBREL_FATAL_GENERIC() << "Uninitialized external descriptor.";
    }
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) {
        ERR("importMemory: color buffer %u: could not bind its context", m_handle);
        closeFd();
        return false;
    }
    restoreIfNeeded();
    // Clears old errors, since the glGetError after the import decides who owns the descriptor.
    clearGlErrors();
    GLuint memoryObject = 0;
    s_gles2.glCreateMemoryObjectsEXT(1, &memoryObject);
    // The dedicated flag is a property of the memory object and must be set before the import
    // fixes the object.
    if (dedicated) {
        const GLint yes = GL_TRUE;
        s_gles2.glMemoryObjectParameterivEXT(memoryObject, GL_DEDICATED_MEMORY_OBJECT_EXT, &yes);
    }
    s_gles2.glImportMemoryFdEXT(memoryObject, size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, *descriptor.fd);
    const GLenum error = s_gles2.glGetError();
    if (error != GL_NO_ERROR || !memoryObject) {
        ERR("Failed to import external memory object with error: %d", int(error));
        if (memoryObject) s_gles2.glDeleteMemoryObjectsEXT(1, &memoryObject);
        // A failed import does not take the descriptor over, so it is still ours to close.
        closeFd();
        return false;
    }
    descriptor.fd.reset();  // the memory object holds it now

    std::vector<uint8_t> kept;
    // Read while m_texture is still the old storage; after the exchange below those pixels can no
    // longer be reached.
    if (!vulkanOnly) kept = getContents();

    // The new texture takes the memory before the old one goes: a refused storage leaves the
    // buffer as it was.
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    // The tiling must be known before glTexStorageMem2DEXT lays the texture out over the memory.
    s_gles2.glTexParameteriHOST(GL_TEXTURE_2D, GL_TEXTURE_TILING_EXT,
                                linearTiling ? GL_LINEAR_TILING_EXT : GL_OPTIMAL_TILING_EXT);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const bool swizzled =
        m_sizedInternalFormat == GL_BGRA8_EXT || m_sizedInternalFormat == kBgr10A2;
    // The memory is laid over an RGBA format even for the two BGR ones, and the swizzle set
    // afterwards exchanges red and blue on sampling. Other formats use their sized name directly.
    const GLenum storage = m_sizedInternalFormat == GL_BGRA8_EXT ? GL_RGBA8
                           : m_sizedInternalFormat == kBgr10A2   ? GL_RGB10_A2
                                                                 : m_sizedInternalFormat;
    s_gles2.glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, storage, m_width, m_height, memoryObject, 0);
    if (swizzled) {
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    }
    GLenum storageError = s_gles2.glGetError();
    if (storageError == GL_NO_ERROR) {
        // A host may take memory it cannot use without a word: the storage must render.
        GLuint fbo = 0;
        s_gles2.glGenFramebuffers(1, &fbo);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       texture, 0);
        const GLenum status = s_gles2.glCheckFramebufferStatus(GL_FRAMEBUFFER);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glDeleteFramebuffers(1, &fbo);
        if (status != GL_FRAMEBUFFER_COMPLETE) storageError = status;
    }
    // The framebuffer status is folded into storageError, so a refused call and storage that
    // cannot be rendered leave by one path. Deleting the memory object also gives up the
    // descriptor it took over; m_texture and its image are still the old ones.
    if (storageError != GL_NO_ERROR) {
        ERR("Failed to import external memory object with error: %d", int(storageError));
        s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
        s_gles2.glDeleteTextures(1, &texture);
        s_gles2.glDeleteMemoryObjectsEXT(1, &memoryObject);
        return false;
    }
    s_gles2.glDeleteTextures(1, &m_texture);
    m_texture = texture;
    // Set for GL_BGRA8_EXT too, which setSwizzle does not flag: only imported storage holds such a
    // buffer under an RGBA name.
    m_brSwizzle = swizzled;
    // A second import replaces the first; its memory object goes after the texture that used it.
    if (m_memoryObject) s_gles2.glDeleteMemoryObjectsEXT(1, &m_memoryObject);
    m_memoryObject = memoryObject;
    // The old image still refers to the old storage, so contexts binding this buffer from now on
    // need one made from the new texture.
    if (m_eglImage != EGL_NO_IMAGE_KHR) s_egl.eglDestroyImageKHR(m_display, m_eglImage);
    if (!makeImage(m_texture, &m_eglImage)) m_eglImage = EGL_NO_IMAGE_KHR;
    // The framebuffers held the old texture.
    for (GLuint fbo : {m_readbackFbo, m_yuvConversionFbo}) {
        // A framebuffer not made yet needs no repair, as ensureFramebuffer will attach the current
        // texture.
        if (!fbo) continue;
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       m_texture, 0);
    }
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!vulkanOnly) replaceContents(kept.data(), kept.size());
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

bool ColorBufferGl::importEglNativePixmap(void* pixmap, bool preserveContent) {
    EGLImageKHR image = s_egl.eglCreateImageKHR(m_display, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR,
                                                pixmap, nullptr);
    if (image == EGL_NO_IMAGE_KHR) {
        std::fprintf(stderr, "%s: error: failed to import pixmap\n", "importEglNativePixmap");
        return false;
    }
    // The image is told the size and format this buffer has. If that fails, the new image is
    // destroyed here, because only rebindEglImage takes it over, and the buffer keeps its old one.
    if (s_egl.eglSetImageInfoTAVORO(m_display, image, m_width, m_height, m_internalFormat) !=
        EGL_TRUE) {
        std::fprintf(stderr, "%s: error: failed to set image info\n", "importEglNativePixmap");
        s_egl.eglDestroyImageKHR(m_display, image);
        return false;
    }
    rebindEglImage(image, preserveContent);
    return true;
}

bool ColorBufferGl::importNativeResource(void* resource, bool preserveContent) {
    EGLImageKHR image = s_egl.eglImportImageTAVORO(m_display, resource);
    if (image == EGL_NO_IMAGE_KHR) return false;
    // Hands the image over: from here on the buffer destroys it.
    rebindEglImage(image, preserveContent);
    return true;
}

// Puts an image made elsewhere under m_texture. The texture keeps its name and only its storage
// changes, so unlike importMemory no framebuffer is attached again. The buffer owns `image`
// afterwards.
void ColorBufferGl::rebindEglImage(EGLImageKHR image, bool preserveContent) {
    ScopedContextBind bind(m_helper);
    restoreIfNeeded();
    std::vector<uint8_t> kept;
    // Must come before the storage is exchanged below, since the read goes through m_texture.
    if (preserveContent) kept = getContents();
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
    if (m_eglImage != EGL_NO_IMAGE_KHR) s_egl.eglDestroyImageKHR(m_display, m_eglImage);
    m_eglImage = image;
    s_gles2.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    if (preserveContent) replaceContents(kept.data(), kept.size());
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- Posting (the display's own context is current).

GLuint ColorBufferGl::scaledTextureForPost() {
    restoreIfNeeded();
    // A Vulkan-only buffer has no resizer, and its texture name is returned as it is.
    if (!m_resizer) return m_texture;
    // The resize runs in this buffer's own context, where the resizer's programs, passes and
    // framebuffers are made and deleted: a program linked in the display's context and then
    // deleted from this one leaves the host driver unable to draw in the display's context.
    // The display only samples the result, a texture both contexts share.
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    // Most posts fill a viewport larger than half the buffer: then there is nothing to resize,
    // and no reason to switch contexts twice (a make-current over a window checks the window
    // with the X server).
    if (m_resizer->downscaleFactor(viewport[2], viewport[3]) == 1) return m_texture;
    ScopedContextBind bind(m_helper);
    // When the buffer's own context cannot be had, the display samples the texture at full size.
    if (!bind.isOk()) return m_texture;
    GLint own[4] = {};
    // This context's viewport is borrowed for the display's, so that the resize works towards the
    // size being posted, and is put back afterwards.
    s_gles2.glGetIntegerv(GL_VIEWPORT, own);
    s_gles2.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    const GLuint scaled = m_resizer->update(m_texture);
    s_gles2.glViewport(own[0], own[1], own[2], own[3]);
    if (scaled != m_texture) s_gles2.glFlush();  // the passes, before another context samples
    return scaled;
}

// Draws into the current context. `texture` is the caller's choice, so a scaled one can be posted;
// the wait is still on this buffer's fence.
bool ColorBufferGl::post(GLuint texture, float rotation, float dx, float dy) {
    waitSync();
    return m_textureDraw && m_textureDraw->drawImpl(texture, rotation, dx, dy, false);
}

bool ColorBufferGl::postWithOverlay(GLuint texture, float rotation, float dx, float dy) {
    waitSync();
    return m_textureDraw && m_textureDraw->drawImpl(texture, rotation, dx, dy, true);
}

bool ColorBufferGl::postLayer(const ComposeLayer& layer, int frameWidth, int frameHeight) {
    // Only reports the condition; the layer is drawn all the same.
    if (m_inUse) std::fprintf(stderr, "%s: cb in use\n", "postLayer");
    restoreIfNeeded();
    waitSync();
    if (!m_textureDraw) return false;
    // The frame size and the buffer size go in separately, since a layer may show part of the
    // buffer on part of the frame.
    m_textureDraw->drawLayer(layer, frameWidth, frameHeight, m_width, m_height, m_texture);
    return true;
}

// ---- Whole readbacks.

void ColorBufferGl::readWholeAsBytes(uint8_t* pixels, bool swap) {
    // Fills width * height * 4 bytes from the framebuffer the caller has bound, whatever the
    // storage format.
    const size_t count = size_t(m_width) * m_height;
    if (m_type == GL_HALF_FLOAT) {
        // The host reads a float attachment only as floats: in bands of rows, so the floats
        // of a large buffer never sit in memory whole.
        constexpr uint32_t kBandRows = 64;
        // For a width of 1920 this is 1920 * 64 * 4 = 491520 floats, about 2 MB, however tall the
        // buffer is; a buffer of fewer rows takes less.
        std::vector<float> floats(size_t(m_width) * std::min(kBandRows, m_height) * 4);
        for (uint32_t y = 0; y < m_height; y += kBandRows) {
            // The last band may be short: 100 rows are read as 64 and then 36.
            const uint32_t rows = std::min(kBandRows, m_height - y);
            s_gles2.glReadPixels(0, GLint(y), m_width, rows, GL_RGBA, GL_FLOAT, floats.data());
            uint8_t* band = pixels + size_t(y) * m_width * 4;
            for (size_t i = 0; i < size_t(m_width) * rows * 4; ++i) {
                // Half floats can lie outside 0 to 1. The tests are ordered so that NaN, which
                // fails v > 0, becomes 0 and never reaches the conversion to uint8_t.
                const float v = floats[i] > 0.f ? (floats[i] < 1.f ? floats[i] : 1.f) : 0.f;
                // Adding 0.5 rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, and 1.0
                // gives 255.5, cut to 255.
                band[i] = uint8_t(v * 255.f + 0.5f);
            }
        }
    } else {
        // The GLES host reads bytes only as RGBA.
        s_gles2.glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    if (m_format == GL_LUMINANCE) {
        // Kept in red, shown grey.
        for (size_t i = 0; i < count; ++i) pixels[4 * i + 1] = pixels[4 * i + 2] = pixels[4 * i];
    }
    // After the grey fill, and for both storage kinds, so the exchange always works on finished
    // RGBA bytes.
    if (swap) swapRedBlueBytes(pixels, count);
}

// The common path of readback and readbackAsync: packBuffer 0 writes to `pixels`, any other name
// fills that pixel pack buffer and ignores `pixels`.
bool ColorBufferGl::readbackTo(GLuint packBuffer, void* pixels, bool bgra, GLsync* fence) {
    if (m_vulkanOnly) return false;
    ScopedContextBind bind(m_helper);
    if (!bind.isOk()) return false;
    restoreIfNeeded();
    waitSync();
    ensureFramebuffer(&m_readbackFbo, m_texture);
    // A swizzled buffer already reads back with red and blue exchanged. It therefore needs no swap
    // when BGRA is wanted and one when RGBA is; for an ordinary buffer it is the reverse.
    const bool swap = m_brSwizzle != bgra;
    clearGlErrors();
    if (!packBuffer) {
        readWholeAsBytes(static_cast<uint8_t*>(pixels), swap);
    } else if (m_type != GL_HALF_FLOAT && m_format != GL_LUMINANCE) {
        // The storage reads as bytes: the host fills the buffer on its own time.
        s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
        // With a pack buffer bound, the null pointer is an offset of 0 into it. The exchange is
        // left to the host here by asking for BGRA.
        s_gles2.glReadPixels(0, 0, m_width, m_height, swap ? GL_BGRA_EXT : GL_RGBA,
                             m_asyncReadbackType, nullptr);
        // Unbound at once, as a pack buffer left bound would turn the pointers of later reads into
        // offsets.
        s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
        // Converted on the CPU, as a synchronous readback does, and handed to the buffer (which
        // refuses a frame larger than itself, as a direct read does).
        std::vector<uint8_t> staged(size_t(m_width) * m_height * 4);
        readWholeAsBytes(staged.data(), swap);
        s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
        s_gles2.glBufferSubData(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(staged.size()),
                                staged.data());
        s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    // Taken before the fence is made, so it reports on the read alone.
    const bool ok = s_gles2.glGetError() == GL_NO_ERROR;
    // The fence lets a caller learn when the pack buffer is filled; the flush after it makes sure
    // the fence is submitted and can signal for a waiter in another context.
    if (fence) {
        // Nothing waits on the fence being replaced: its reader takes it out of the slot first.
        if (*fence) s_gles2.glDeleteSync(*fence);
        *fence = s_gles2.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        s_gles2.glFlush();
    }
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return ok;
}

void ColorBufferGl::readback(void* pixels, bool bgra) {
    if (!pixels) return;
    if (!readbackTo(0, pixels, bgra)) {
        // Covers the whole frame at four bytes per pixel, so a failed readback shows black and
        // transparent instead of old memory.
        zeroFill(pixels, uint64_t(m_width) * m_height * 4);
    }
}

// Returns without waiting for the GPU: a true result means the read was accepted, and the buffer
// should be mapped only after the fence has signalled.
bool ColorBufferGl::readbackAsync(GLuint buffer, bool bgra, GLsync* fence) {
    return readbackTo(buffer, nullptr, bgra, fence);
}

// ---- Snapshot.

void ColorBufferGl::onSave(tavoro::base::Stream* stream) {
    // Eight words whose order onLoad repeats; a change here needs the same change there, including
    // the size of its 32-byte array.
    stream->writeBe32(m_handle);
    stream->writeBe32(m_width);
    stream->writeBe32(m_height);
    stream->writeBe32(m_internalFormat);
    stream->writeBe32(m_frameworkFormat);
    stream->writeBe32(uint32_t(reinterpret_cast<uintptr_t>(m_eglImage)));
    stream->writeBe32(uint32_t(reinterpret_cast<uintptr_t>(m_blitEglImage)));
    stream->writeBe32(m_needFormatCheck ? 1 : 0);
}

std::unique_ptr<ColorBufferGl> ColorBufferGl::onLoad(tavoro::base::Stream* stream,
                                                     EGLDisplay display, ContextHelper* helper,
                                                     TextureDraw* textureDraw,
                                                     bool fastBlitSupported) {
    uint8_t bytes[32];
    // The record is read in one piece, so a short stream is noticed before any field is used.
    if (stream->read(bytes, sizeof(bytes)) != ssize_t(sizeof(bytes))) {
        ERR("ColorBuffer::onLoad: short color buffer record");
        return nullptr;
    }
    uint32_t word[8];
    for (int i = 0; i < 8; ++i) {
        // The words are big-endian, as writeBe32 stored them: bytes 00 00 04 00 give 1024.
        word[i] = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 |
                  uint32_t(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
    }
    const uint32_t handle = word[0], width = word[1], height = word[2];
    const GLenum internalFormat = word[3];
    const uint32_t frameworkFormat = word[4];
    // The record is input like any other, so its sides and framework format are checked before
    // they size or index anything. At 32768 a side and 8 bytes per pixel, m_numBytes is at most
    // 2^33.
    if (width == 0 || height == 0 || width > kMaxLoadedDimension ||
        height > kMaxLoadedDimension || frameworkFormat > FRAMEWORK_FORMAT_P010) {
        ERR("ColorBuffer::onLoad: bad record: %ux%u, framework format %u", width, height,
            frameworkFormat);
        return nullptr;
    }
    // The buffer had no EGL image when it was saved, so there is no storage to attach to and a
    // fresh buffer is made.
    if (word[5] == 0) {
        return create(display, width, height, internalFormat, FrameworkFormat(frameworkFormat),
                      handle, helper, textureDraw, fastBlitSupported, false);
    }
    const std::optional<ColorBufferFormat> row = colorBufferFormatOf(internalFormat);
    if (!row) {
        ERR("ColorBuffer::onLoad: bad internal format 0x%x", internalFormat);
        return nullptr;
    }
    // Fills the fields without touching GL, so loading needs no current context. create is not
    // used here because it would make new textures and images beside the ones in the record.
    std::unique_ptr<ColorBufferGl> cb(new ColorBufferGl());
    cb->m_eglImage = reinterpret_cast<EGLImageKHR>(uintptr_t(word[5]));
    cb->m_blitEglImage = reinterpret_cast<EGLImageKHR>(uintptr_t(word[6]));
    cb->m_width = width;
    cb->m_height = height;
    cb->m_internalFormat = row->internalFormat;
    cb->m_sizedInternalFormat = row->sizedFormat;
    cb->m_format = row->format;
    cb->m_type = row->type;
    cb->m_display = display;
    cb->m_helper = helper;
    cb->m_textureDraw = textureDraw;
    cb->m_frameworkFormat = FrameworkFormat(frameworkFormat);
    cb->m_handle = handle;
    cb->m_fastBlitSupported = fastBlitSupported;
    // Makes the first subUpdate compare its format with the recorded one.
    cb->m_needFormatCheck = word[7] != 0;
    // The textures, the resizer and any converter are made by restore, on the first call that
    // needs them.
    cb->m_needRestore = true;
    cb->m_numBytes = size_t(uint64_t(width) * height * row->bytesPerPixel);
    return cb;
}

// ---- Borrowing.

std::unique_ptr<BorrowedImageInfo> ColorBufferGl::getBorrowedImageInfo() {
    auto info = std::make_unique<BorrowedImageInfoGl>();
    info->id = m_handle;
    info->width = m_width;
    info->height = m_height;
    info->texture = m_texture;
    // The callback keeps the buffer alive until it is itself destroyed, so `this` stays valid even
    // if the other owners let go meanwhile. The pointer is null for a buffer no shared_ptr owns.
    std::shared_ptr<ColorBufferGl> held = weak_from_this().lock();
    // Run by the borrower after issuing its commands, so that the next waitSync waits for them.
    info->onCommandsIssued = [this, held = std::move(held)] {
        m_sync = s_egl.eglSetImageFenceTAVORO(m_display, m_eglImage);
    };
    return info;
}

// ---- Guest compose records.

namespace {

// Puts the value together byte by byte, so neither the alignment of the record nor the host's byte
// order matters: 01 02 00 00 gives 513.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::unique_ptr<FlatComposeRequest> flatten(const void* record, size_t size, bool withDisplay) {
    // Version 1 has three header words and version 2 has four, with the display id inserted before
    // the target handle. The layers start right after.
    const size_t header = withDisplay ? 16 : 12;
    if (!record || size < header) {
        ERR("compose request: %zu bytes hold no header", size);
        return nullptr;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    auto request = std::make_unique<FlatComposeRequest>();
    request->displayId = withDisplay ? readLe32(bytes + 4) : 0;
    request->targetHandle = readLe32(bytes + (withDisplay ? 8 : 4));
    // The count is the last header word in both versions: at byte 8 of a 12-byte header and at
    // byte 12 of a 16-byte one.
    const uint32_t count = readLe32(bytes + header - 4);
    // The product is taken in 64 bits and size - header cannot wrap after the check above, so a
    // huge count is refused before anything is sized by it. Extra bytes behind the layers are
    // accepted.
    if (count > kMaxComposeLayers ||
        uint64_t(count) * sizeof(ComposeLayer) > uint64_t(size - header)) {
        ERR("compose request: %u layers do not fit %zu bytes", count, size);
        return nullptr;
    }
    request->layers.resize(count);
    // The layers are copied, so the request does not depend on the record's memory afterwards.
    // With no layers the copy is skipped, as data() may then be null.
    if (count) std::memcpy(request->layers.data(), bytes + header, count * sizeof(ComposeLayer));
    return request;
}

}  // namespace

// The older layout names no display, so the request carries display 0.
std::unique_ptr<FlatComposeRequest> flattenComposeRequestV1(const void* record, size_t size) {
    return flatten(record, size, false);
}

std::unique_ptr<FlatComposeRequest> flattenComposeRequestV2(const void* record, size_t size) {
    return flatten(record, size, true);
}

}  // namespace nimbrel
