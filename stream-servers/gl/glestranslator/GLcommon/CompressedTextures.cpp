/*
 * Classifies compressed texture formats, lists the reported ones and decodes images on the CPU for
 * upload as plain pixels. doCompressedTexImage2D is the centre: it picks a decoder by format
 * family, opens the compressed bytes, decodes into a temporary buffer and passes the pixels to the
 * caller's upload callback. The two Native functions skip all this and forward to the host. While
 * a decode runs, the host's pixel-unpack state is changed and a bound unpack buffer is detached;
 * scoped objects put both back on every return path.
 */
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace {

// Enumerants the GLES headers spell with vendor suffixes only.
constexpr GLenum kRgbS3tcDxt1 = 0x83F0;
constexpr GLenum kRgbaS3tcDxt1 = 0x83F1;
constexpr GLenum kRgbaS3tcDxt3 = 0x83F2;
constexpr GLenum kRgbaS3tcDxt5 = 0x83F3;
constexpr GLenum kSrgbS3tcFirst = 0x8C4C;
constexpr GLenum kSrgbS3tcLast = 0x8C4F;
// The four RGTC formats are consecutive, and later code counts up from this one: +0 is red, +1
// signed red, +2 red-green and +3 signed red-green.
constexpr GLenum kRedRgtc1 = 0x8DBB;
constexpr GLenum kSignedRgRgtc2 = 0x8DBE;
constexpr GLenum kBptcFirst = 0x8E8C;
constexpr GLenum kBptcLast = 0x8E8F;
constexpr GLenum kAstcRgbaFirst = 0x93B0;  // GL_COMPRESSED_RGBA_ASTC_4x4_KHR
constexpr GLenum kAstcSrgbFirst = 0x93D0;  // GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR
constexpr GLenum kAstcBlockSizes = 14;

// The order follows the enumerants, so an offset into either ASTC range is also an index into this
// table: 0x93B4 - 0x93B0 = 4 gives 6x6.
constexpr int kAstcBlocks[kAstcBlockSizes][2] = {
    {4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};

// The ETC walk of the capability probe.
constexpr GLenum kEtcFormats[] = {
    GL_COMPRESSED_RGB8_ETC2,  GL_COMPRESSED_SRGB8_ETC2,
    GL_COMPRESSED_RGBA8_ETC2_EAC, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC,
    GL_COMPRESSED_R11_EAC, GL_COMPRESSED_SIGNED_R11_EAC,
    GL_COMPRESSED_RG11_EAC, GL_COMPRESSED_SIGNED_RG11_EAC,
    GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2,
};

// The paletted formats reported to GLES 1.x contexts, in their reported order.
constexpr GLint kReportedPaletteFormats[] = {
    GL_PALETTE4_RGBA8_OES, GL_PALETTE4_RGBA4_OES, GL_PALETTE8_RGBA8_OES, GL_PALETTE8_RGBA4_OES,
    GL_PALETTE4_RGB8_OES, GL_PALETTE8_RGB8_OES, GL_PALETTE4_RGB5_A1_OES,
    GL_PALETTE8_RGB5_A1_OES, GL_PALETTE4_R5_G6_B5_OES, GL_PALETTE8_R5_G6_B5_OES,
};

// The ETC formats reported to every context; GL_COMPRESSED_RGB8_ETC2 stands twice.
constexpr GLint kReportedEtcFormats[] = {
    GL_ETC1_RGB8_OES,
    GL_COMPRESSED_RGB8_ETC2,
    GL_COMPRESSED_SIGNED_R11_EAC,
    GL_COMPRESSED_RG11_EAC,
    GL_COMPRESSED_SIGNED_RG11_EAC,
    GL_COMPRESSED_RGB8_ETC2,
    GL_COMPRESSED_SRGB8_ETC2,
    GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2,
    GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2,
    GL_COMPRESSED_RGBA8_ETC2_EAC,
    GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC,
    GL_COMPRESSED_R11_EAC,
};
// Linear and sRGB variants of each block size: 2 * 14 = 28. With the 12 ETC entries the common
// count is 40.
constexpr int kReportedAstcCount = 2 * kAstcBlockSizes;
constexpr int kReportedCommonCount =
    static_cast<int>(std::size(kReportedEtcFormats)) + kReportedAstcCount;

bool isRgbaPaletteFormat(GLenum format) {
    switch (format) {
        case GL_PALETTE4_RGBA8_OES:
        case GL_PALETTE4_RGBA4_OES:
        case GL_PALETTE4_RGB5_A1_OES:
        case GL_PALETTE8_RGBA8_OES:
        case GL_PALETTE8_RGBA4_OES:
        case GL_PALETTE8_RGB5_A1_OES:
            return true;
        default:
            return false;
    }
}

void reportError(CompressedTextureContext* context, int line, GLenum error) {
    std::fprintf(stderr, "%s:%s:%d error 0x%x\n", __FILE__, "doCompressedTexImage2D", line,
                 error);
    context->setError(error);
}

GLint hostInteger(GLenum pname) {
    // Starts at 0 because a query the host rejects leaves the variable untouched; the callers then
    // see 0 and not an indeterminate value.
    GLint value = 0;
    GLDispatch::glGetIntegerv(pname, &value);
    return value;
}

// Decoded rows are handed over tightly packed and 4-byte aligned: the host's unpack state is
// set so for one decode and put back afterwards. The context's own pixel-store record is left
// alone.
class ScopedUnpackState {
public:
    // Saves each value before changing it and calls glPixelStorei just for those that differ. The
    // row length, image height and skip values are touched only for contexts of version 3 and up.
    explicit ScopedUnpackState(const CompressedTextureContext& context)
        : m_withEs3State(context.getMajorVersion() >= 3) {
        m_alignment = hostInteger(GL_UNPACK_ALIGNMENT);
        if (m_alignment != 4) GLDispatch::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        if (!m_withEs3State) return;
        for (size_t i = 0; i < std::size(kEs3Params); ++i) {
            m_es3Values[i] = hostInteger(kEs3Params[i]);
            // A leftover row length or skip would make the host step through the decoded pixels
            // with the guest's layout.
            if (m_es3Values[i] != 0) GLDispatch::glPixelStorei(kEs3Params[i], 0);
        }
    }

    ~ScopedUnpackState() {
        restore(GL_UNPACK_ALIGNMENT, m_alignment);
        if (!m_withEs3State) return;
        for (size_t i = 0; i < std::size(kEs3Params); ++i) restore(kEs3Params[i], m_es3Values[i]);
    }

    ScopedUnpackState(const ScopedUnpackState&) = delete;
    ScopedUnpackState& operator=(const ScopedUnpackState&) = delete;

private:
    static constexpr GLenum kEs3Params[] = {GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT,
                                            GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                                            GL_UNPACK_SKIP_IMAGES};

    // Compares with the host's present value, not with what the constructor set, since a decode
    // may change it in between: the palette branch sets the alignment to 1, so a saved 4 must be
    // written back.
    static void restore(GLenum pname, GLint saved) {
        if (hostInteger(pname) != saved) GLDispatch::glPixelStorei(pname, saved);
    }

    bool m_withEs3State;
    GLint m_alignment = 0;
    GLint m_es3Values[std::size(kEs3Params)] = {};
};

// The range of a bound pixel-unpack buffer that a decode reads. While it is mapped the buffer
// is unbound, so the decoded pixels are read from client memory; it is bound again and unmapped
// when the decode ends.
class UnpackBufferMapping {
public:
    // The mapping is made first because it needs the buffer still bound. If it fails, nothing has
    // been unbound and the destructor has nothing to undo.
    UnpackBufferMapping(const void* offset, GLsizeiptr length) {
        m_pointer = GLDispatch::glMapBufferRange(GL_PIXEL_UNPACK_BUFFER,
                                                 reinterpret_cast<GLintptr>(offset), length,
                                                 GL_MAP_READ_BIT);
        if (!m_pointer) return;
        m_savedBuffer = static_cast<GLuint>(hostInteger(GL_PIXEL_UNPACK_BUFFER_BINDING));
        GLDispatch::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }

    ~UnpackBufferMapping() {
        if (!m_pointer) return;
        // Unmapping acts on the buffer bound to the target, so the saved one has to be bound again
        // first.
        GLDispatch::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, m_savedBuffer);
        GLDispatch::glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    }

    UnpackBufferMapping(const UnpackBufferMapping&) = delete;
    UnpackBufferMapping& operator=(const UnpackBufferMapping&) = delete;

    const uint8_t* pointer() const { return static_cast<const uint8_t*>(m_pointer); }

private:
    void* m_pointer = nullptr;
    GLuint m_savedBuffer = 0;
};

// Where a decode reads the compressed bytes from: the mapped unpack buffer, the guest's data,
// or zeros in place of absent data.
struct ImageSource {
    std::unique_ptr<UnpackBufferMapping> mapping;
    std::unique_ptr<uint8_t[]> scratch;
    const uint8_t* bytes = nullptr;
};

// Opens the source of imageSize bytes (already checked against the image); 0 on success, else
// the GL error to report.
GLenum openSource(bool unpackBufferBound, const void* data, GLsizei imageSize,
                  ImageSource* source) {
    // The bound buffer is tested before data, since an offset of 0 looks like a null pointer but
    // is a valid start.
    if (unpackBufferBound) {
        source->mapping = std::make_unique<UnpackBufferMapping>(data, imageSize);
        source->bytes = source->mapping->pointer();
        return source->bytes ? GL_NO_ERROR : GL_INVALID_OPERATION;
    }
    if (data) {
        source->bytes = static_cast<const uint8_t*>(data);
        return GL_NO_ERROR;
    }
    // The trailing () zeroes the array, and nothrow turns a failed allocation into a null that
    // becomes GL_OUT_OF_MEMORY. The size cannot be negative here, as imageSizeIs has already
    // refused that.
    source->scratch.reset(new (std::nothrow) uint8_t[static_cast<size_t>(imageSize)]());
    source->bytes = source->scratch.get();
    return source->bytes ? GL_NO_ERROR : GL_OUT_OF_MEMORY;
}

// Memory from std::aligned_alloc goes back through std::free; the default deleter would call
// delete on it.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// An uninitialised decode buffer of `size` bytes, 64-byte aligned; null when
// the heap cannot give it (the image is then refused, never decoded).
std::unique_ptr<uint8_t, FreeDeleter> allocateDecodeBuffer(uint64_t size) {
    // aligned_alloc wants a multiple of the alignment: 100 becomes (100 + 63) & ~63 = 128. A size
    // of 0 is raised to 1 and so to 64, which leaves null to mean failure alone.
    const uint64_t rounded = (std::max<uint64_t>(size, 1) + 63) & ~uint64_t{63};
    if (rounded > SIZE_MAX) return nullptr;
    return std::unique_ptr<uint8_t, FreeDeleter>(
        static_cast<uint8_t*>(std::aligned_alloc(64, static_cast<size_t>(rounded))));
}

// A negative size is refused before the cast: -1 would become UINT64_MAX, the very value
// encodedImageBytes returns for a product too large to hold.
bool imageSizeIs(GLsizei imageSize, uint64_t expected) {
    return imageSize >= 0 && static_cast<uint64_t>(imageSize) == expected;
}

}  // namespace

bool isPaletteFormat(GLenum format) {
    return format >= GL_PALETTE4_RGB8_OES && format <= GL_PALETTE8_RGB5_A1_OES;
}

// The range takes in the one- and two-channel EAC formats as well. GL_ETC1_RGB8_OES lies outside
// it, which is why isEtcFormat adds it.
bool isEtc2Format(GLenum format) {
    return format >= GL_COMPRESSED_R11_EAC && format <= GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC;
}

bool isEtcFormat(GLenum format) { return isEtc2Format(format) || format == GL_ETC1_RGB8_OES; }

bool isAstcFormat(GLenum format) {
    return (format >= kAstcRgbaFirst && format < kAstcRgbaFirst + kAstcBlockSizes) ||
           (format >= kAstcSrgbFirst && format < kAstcSrgbFirst + kAstcBlockSizes);
}

bool isEtc2OrAstcFormat(GLenum format) { return isEtc2Format(format) || isAstcFormat(format); }

bool isRgtcFormat(GLenum format) { return format >= kRedRgtc1 && format <= kSignedRgRgtc2; }

bool isS3tcFormat(GLenum format) {
    return (format >= kRgbS3tcDxt1 && format <= kRgbaS3tcDxt5) ||
           (format >= kSrgbS3tcFirst && format <= kSrgbS3tcLast);
}

// These three know the linear enumerants only; an sRGB S3TC format passes isS3tcFormat but none of
// them.
bool isDxt1Format(GLenum format) { return format == kRgbS3tcDxt1 || format == kRgbaS3tcDxt1; }
bool isDxt3Format(GLenum format) { return format == kRgbaS3tcDxt3; }
bool isDxt5Format(GLenum format) { return format == kRgbaS3tcDxt5; }

bool isBptcFormat(GLenum format) { return format >= kBptcFirst && format <= kBptcLast; }

// Chooses the decoder by block layout alone, so sRGB and linear variants share one; the colour
// space comes in through getDecompressedInternalFormat. The default serves ETC1 and ETC2 RGB but
// also takes values that are not ETC, so check isEtcFormat before calling.
EtcDecoderFormat getEtcFormat(GLenum format) {
    switch (format) {
        case GL_COMPRESSED_R11_EAC:
            return EtcR11;
        case GL_COMPRESSED_SIGNED_R11_EAC:
            return EtcSignedR11;
        case GL_COMPRESSED_RG11_EAC:
            return EtcRG11;
        case GL_COMPRESSED_SIGNED_RG11_EAC:
            return EtcSignedRG11;
        case GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2:
        case GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2:
            return EtcRGB8A1;
        case GL_COMPRESSED_RGBA8_ETC2_EAC:
        case GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC:
            return EtcRGBA8;
        default:
            return EtcRGB8;
    }
}

// Writes the outputs only for an ASTC format and otherwise leaves them as they were, so a caller
// should initialise them. 0x93D5, for example, is offset 5 in the sRGB range: blocks of 8x5 with
// srgb true.
void getAstcFormatInfo(GLenum format, int* blockWidth, int* blockHeight, bool* srgb) {
    GLenum index;
    bool isSrgb;
    if (format >= kAstcRgbaFirst && format < kAstcRgbaFirst + kAstcBlockSizes) {
        index = format - kAstcRgbaFirst;
        isSrgb = false;
    } else if (format >= kAstcSrgbFirst && format < kAstcSrgbFirst + kAstcBlockSizes) {
        index = format - kAstcSrgbFirst;
        isSrgb = true;
    } else {
        return;
    }
    *blockWidth = kAstcBlocks[index][0];
    *blockHeight = kAstcBlocks[index][1];
    *srgb = isSrgb;
}

void forEachEtcFormat(const std::function<void(GLenum)>& f) {
    for (GLenum format : kEtcFormats) f(format);
}

// Visits the 14 linear formats, then the 14 sRGB ones. getCompressedFormats fills its array
// through this walk, so the number of calls has to stay equal to kReportedAstcCount.
void forEachAstcFormat(const std::function<void(GLenum)>& f) {
    for (GLenum i = 0; i < kAstcBlockSizes; ++i) f(kAstcRgbaFirst + i);
    for (GLenum i = 0; i < kAstcBlockSizes; ++i) f(kAstcSrgbFirst + i);
}

void forEachBptcFormat(const std::function<void(GLenum)>& f) {
    for (GLenum format = kBptcFirst; format <= kBptcLast; ++format) f(format);
}

void forEachS3tcFormat(const std::function<void(GLenum)>& f) {
    for (GLenum format = kRgbS3tcDxt1; format <= kRgbaS3tcDxt5; ++format) f(format);
    for (GLenum format = kSrgbS3tcFirst; format <= kSrgbS3tcLast; ++format) f(format);
}

// Call it with null to get the count, then with an array of at least that many entries. Versions
// below 2 get 10 palette + 40 common = 50, others 40.
int getCompressedFormats(int majorVersion, GLint* formats) {
    const bool withPalettes = majorVersion < 2;
    constexpr int kPaletteCount = static_cast<int>(std::size(kReportedPaletteFormats));
    const int count = kReportedCommonCount + (withPalettes ? kPaletteCount : 0);
    if (!formats) return count;
    if (withPalettes) formats = std::copy(std::begin(kReportedPaletteFormats),
                                          std::end(kReportedPaletteFormats), formats);
    formats = std::copy(std::begin(kReportedEtcFormats), std::end(kReportedEtcFormats), formats);
    forEachAstcFormat([&formats](GLenum format) { *formats++ = static_cast<GLint>(format); });
    return count;
}

// Names the internal format for the decoded pixels. Core profiles and contexts from version 3 on
// get sized RGB and RGBA formats, others the unsized ones; sRGB, EAC and RGTC results are always
// sized. S3TC and BPTC formats have no entry and come back unchanged.
GLenum getDecompressedInternalFormat(const CompressedTextureContext& context, GLenum format) {
    const bool sized = isCoreProfile() || context.getMajorVersion() >= 3;
    const GLenum rgba = sized ? GL_RGBA8 : GL_RGBA;
    const GLenum rgb = sized ? GL_RGB8 : GL_RGB;
    if (isPaletteFormat(format)) return isRgbaPaletteFormat(format) ? rgba : rgb;
    if (format >= kAstcRgbaFirst && format < kAstcRgbaFirst + kAstcBlockSizes) return rgba;
    if (format >= kAstcSrgbFirst && format < kAstcSrgbFirst + kAstcBlockSizes) {
        return GL_SRGB8_ALPHA8;
    }
    switch (format) {
        case GL_ETC1_RGB8_OES:
        case GL_COMPRESSED_RGB8_ETC2:
            return rgb;
        case GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2:
        case GL_COMPRESSED_RGBA8_ETC2_EAC:
            return rgba;
        case GL_COMPRESSED_R11_EAC:
        case GL_COMPRESSED_SIGNED_R11_EAC:
            // EAC channels are decoded to floats, signed and unsigned alike, and
            // doCompressedTexImage2D uploads them as GL_FLOAT.
            return GL_R32F;
        case GL_COMPRESSED_RG11_EAC:
        case GL_COMPRESSED_SIGNED_RG11_EAC:
            return GL_RG32F;
        case GL_COMPRESSED_SRGB8_ETC2:
            return GL_SRGB8;
        case GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2:
        case GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC:
            return GL_SRGB8_ALPHA8;
        case kRedRgtc1:
            return GL_R8;
        case kRedRgtc1 + 1:
            return GL_R8_SNORM;
        case kRedRgtc1 + 2:
            return GL_RG8;
        case kRedRgtc1 + 3:
            return GL_RG8_SNORM;
        default:
            return format;
    }
}

// Answers from capability flags, not from a host query. GL_ETC1_RGB8_OES and the palette formats
// match no test and give false.
bool hostSupportsCompressedFormat(const GLSupport& caps, GLenum format) {
    if (isEtc2Format(format) && caps.allEtc2Native) return true;
    if (isAstcFormat(format) && caps.allAstcNative) return true;
    if (isBptcFormat(format) && caps.bptc) return true;
    if (isDxt1Format(format) && (caps.dxt1 || caps.s3tc)) return true;
    if (isDxt3Format(format) && (caps.dxt3 || caps.s3tc)) return true;
    if (isDxt5Format(format) && (caps.dxt5 || caps.s3tc)) return true;
    if (format >= kSrgbS3tcFirst && format <= kSrgbS3tcLast && caps.s3tc) return true;
    if (isRgtcFormat(format) && caps.rgtc) return true;
    return false;
}

// Forwards the arguments untouched, data included, so the host itself reads it as a pointer or as
// an offset into a bound unpack buffer.
void doCompressedTexImage2DNative(CompressedTextureContext*, GLenum target, GLint level,
                                  GLenum internalformat, GLsizei width, GLsizei height,
                                  GLint border, GLsizei imageSize, const void* data) {
    GLDispatch::glCompressedTexImage2D(target, level, internalformat, width, height, border,
                                       imageSize, data);
}

void doCompressedTexSubImage2DNative(CompressedTextureContext*, GLenum target, GLint level,
                                     GLint xoffset, GLint yoffset, GLsizei width,
                                     GLsizei height, GLenum format, GLsizei imageSize,
                                     const void* data) {
    GLDispatch::glCompressedTexSubImage2D(target, level, xoffset, yoffset, width, height, format,
                                          imageSize, data);
}

bool astcDecompress(const uint8_t* data, size_t dataSize, uint32_t width, uint32_t height,
                    int blockWidth, int blockHeight, uint8_t* output, size_t outputSize) {
    // RGBA8 takes 4 bytes a pixel, so 16 x 16 needs 1024. Widening the first factor makes the
    // product 64-bit.
    if (uint64_t{width} * height * 4 > outputSize) {
        WARN("ASTC output buffer too small: %zu bytes for %u x %u", outputSize, width, height);
        return false;
    }
    auto& decompressor = zandle_vk::AstcCpuDecompressor::get();
    const int32_t status = decompressor.decompress(width, height, static_cast<uint32_t>(blockWidth),
                                                   static_cast<uint32_t>(blockHeight), data,
                                                   dataSize, output);
    if (status == 0) return true;
    WARN("astc decompression failed: %s", decompressor.getStatusString(status));
    return false;
}

void doCompressedTexImage2D(CompressedTextureContext* context, GLenum target, GLint level,
                            GLenum internalformat, GLsizei width, GLsizei height, GLint border,
                            GLsizei imageSize, const void* data, CompressedImageUpload upload) {
    // Destroyed last, after the buffers, the mapping and the unpack state.
    const CompressedImageUpload uploadImage = std::move(upload);
    // Read before anything is unbound, since UnpackBufferMapping later sets the binding to 0. For
    // contexts below version 3 the host is not asked.
    const bool unpackBufferBound =
        context->getMajorVersion() >= 3 && hostInteger(GL_PIXEL_UNPACK_BUFFER_BINDING) != 0;
    const ScopedUnpackState unpackState(*context);
    const int maxTextureSize = context->getCaps().maxTexSize;
    ImageSource source;
    // Negative dimensions turn into huge values here. w and h are used only inside the decode
    // callbacks, which decodeBlocks runs after the sizes have been accepted.
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);

    // An image of blocks: the dimensions and the data length are checked before anything is
    // mapped, allocated or decoded; decode(source, output, stride) then fills the output and
    // uploads it. 0, or the GL error to report.
    auto decodeBlocks = [&](const std::optional<DecodedImageSizes>& sizes, auto decode) -> GLenum {
        // The length must match exactly: a 10 x 10 ASTC image with 4x4 blocks needs 3 * 3 * 16 =
        // 144 bytes, and 143 or 145 gives GL_INVALID_VALUE.
        if (!sizes || !imageSizeIs(imageSize, sizes->encodedBytes)) return GL_INVALID_VALUE;
        if (GLenum error = openSource(unpackBufferBound, data, imageSize, &source)) return error;
        auto output = allocateDecodeBuffer(sizes->decodedBytes);
        if (!output) return GL_OUT_OF_MEMORY;
        // output is freed when this returns, so decoding and uploading both have to happen inside
        // the callback.
        return decode(source.bytes, output.get(), static_cast<size_t>(sizes->stride));
    };
    // ETC and RGTC: their decoders cannot fail, and the decoded rows go up as they are.
    auto decodeRows = [&](const std::optional<DecodedImageSizes>& sizes, GLenum internal,
                          GLenum format, GLenum type, auto decodeImage) -> GLenum {
        return decodeBlocks(sizes, [&](const uint8_t* in, uint8_t* out, size_t stride) {
            decodeImage(in, out, stride);
            uploadImage(target, level, internal, width, height, border, format, type, out);
            return GLenum{GL_NO_ERROR};
        });
    };

    GLenum error = GL_NO_ERROR;
    if (isAstcFormat(internalformat)) {
        int blockWidth = 0;
        int blockHeight = 0;
        bool srgb = false;
        getAstcFormatInfo(internalformat, &blockWidth, &blockHeight, &srgb);
        const auto sizes = astcImageSizes(width, height, maxTextureSize,
                                          static_cast<uint32_t>(blockWidth),
                                          static_cast<uint32_t>(blockHeight));
        // The stride is ignored because four-byte pixels give rows of width * 4, which need no
        // padding. A failed decode returns before the upload.
        error = decodeBlocks(sizes, [&](const uint8_t* in, uint8_t* out, size_t) -> GLenum {
            if (!astcDecompress(in, static_cast<size_t>(imageSize), w, h, blockWidth,
                                blockHeight, out, static_cast<size_t>(sizes->decodedBytes))) {
                return GL_INVALID_VALUE;
            }
            uploadImage(target, level, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, width, height, border,
                        GL_RGBA, GL_UNSIGNED_BYTE, out);
            return GL_NO_ERROR;
        });
    } else if (isEtcFormat(internalformat)) {
        const GLenum internal = getDecompressedInternalFormat(*context, internalformat);
        const EtcDecoderFormat code = getEtcFormat(internalformat);
        // RGB bytes are the default, for EtcRGB8; the switch changes the pair for decoders that
        // give alpha or floats. Both must describe what decodeEtc2Image writes, or the host
        // misreads the rows.
        GLenum format = GL_RGB;
        GLenum type = GL_UNSIGNED_BYTE;
        switch (code) {
            case EtcRGBA8:
            case EtcRGB8A1:
                format = GL_RGBA;
                break;
            case EtcR11:
            case EtcSignedR11:
                format = GL_RED;
                type = GL_FLOAT;
                break;
            case EtcRG11:
            case EtcSignedRG11:
                format = GL_RG;
                type = GL_FLOAT;
                break;
            default:
                break;
        }
        error = decodeRows(etcImageSizes(code, width, height, maxTextureSize), internal, format,
                           type, [&](const uint8_t* in, uint8_t* out, size_t stride) {
                               decodeEtc2Image(in, code, out, w, h, stride);
                           });
    } else if (isPaletteFormat(internalformat)) {
        error = [&]() -> GLenum {
            // Formed in 64 bits and capped, so adding 2 cannot overflow even for a maximum size
            // near INT32_MAX.
            const int64_t limit = std::min<int64_t>(int64_t{maxTextureSize} + 2, INT32_MAX);
            // Palette data brings its mip levels in one call, with level as zero or a negative
            // count, so a positive level is refused.
            if (level > 0 || border != 0 || imageSize < 0 ||
                !GLESvalidate::textureImageSize(width, height, static_cast<int32_t>(limit))) {
                return GL_INVALID_VALUE;
            }
            // A negative level -n carries n + 1 levels; more than the image has are refused.
            const auto levels = palettedLevelCount(level, width, height);
            if (!levels) return GL_INVALID_VALUE;
            // With an unpack buffer bound, data is an offset into it, never a host address.
            if (unpackBufferBound) {
                if (GLenum e = openSource(true, data, imageSize, &source)) return e;
            } else if (!data) {
                // Absent data is an error here, whereas the block formats decode zeros in its
                // place.
                return GL_INVALID_OPERATION;
            } else {
                source.bytes = static_cast<const uint8_t*>(data);
            }
            // Palette levels come without row padding: 3 RGB pixels take 9 bytes, and an alignment
            // of 4 would make the host expect 12. unpackState puts the saved alignment back.
            GLDispatch::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            for (int i = 0; i < *levels; ++i) {
                uint32_t format = GL_RGB;
                bool outOfMemory = false;
                auto pixels = decodePalettedTexture(internalformat, &format, width, height,
                                                    imageSize, source.bytes, i, &outOfMemory);
                // outOfMemory separates a failed allocation from data that cannot be decoded.
                // Levels before the failing one have already gone to the upload callback.
                if (!pixels) return outOfMemory ? GL_OUT_OF_MEMORY : GL_INVALID_VALUE;
                // Each side halves per level and stops at 1: 8x2 is followed by 4x1, 2x1 and 1x1.
                // format serves as both internal and pixel format.
                uploadImage(target, i, static_cast<GLint>(format), std::max(1, width >> i),
                            std::max(1, height >> i), 0, format, GL_UNSIGNED_BYTE, pixels.get());
            }
            return GL_NO_ERROR;
        }();
    } else if (isRgtcFormat(internalformat)) {
        const GLenum internal = getDecompressedInternalFormat(*context, internalformat);
        // Codes 0 to 3 hold two facts: below 2 means one channel, an odd value means signed. Code
        // 3 thus uploads as GL_RG with GL_BYTE.
        const int code = static_cast<int>(internalformat - kRedRgtc1);
        const GLenum format = code < 2 ? GL_RED : GL_RG;
        const GLenum type = (code & 1) ? GL_BYTE : GL_UNSIGNED_BYTE;
        error = decodeRows(rgtcImageSizes(code, width, height, maxTextureSize), internal, format,
                           type, [&](const uint8_t* in, uint8_t* out, size_t stride) {
                               decodeRgtcImage(in, code, out, w, h, stride);
                           });
    } else {
        // S3TC and BPTC formats end up here too, since no branch above decodes them.
        error = GL_INVALID_ENUM;
    }
    if (error != GL_NO_ERROR) reportError(context, __LINE__, error);
}
