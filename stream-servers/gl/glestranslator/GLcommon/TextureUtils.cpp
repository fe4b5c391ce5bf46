/*
 * Answers questions about GL texture formats from fixed tables: which client format and type
 * belong to an internal format, how many bits each channel has, and how many bytes an image takes.
 * It also lets alpha and luminance textures, which a core profile lacks, live in red and red-green
 * storage, with swizzles that put the channels back in place. Size queries go from bytes per pixel
 * to an aligned row, then to a layer and a whole volume, with each later multiplication checked
 * for overflow. The table lookups keep no state between calls; formats they don't know get a
 * fallback value, in several cases with a warning on stderr. Deleting a renderbuffer is the one
 * operation here that calls the host GL.
 */
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

#include <cstdio>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace {

// The format and type pair that describes client pixel data, as opposed to the internal format
// that describes storage.
struct FormatAndType {
    GLenum format;
    GLenum type;
};

// The base format and exact type of a sized internal format; false for anything else.
bool lookupInternalFormat(GLenum internalformat, FormatAndType* out) {
    // Fills the result and returns true, so that each table row can be a single return statement.
    // The default row bypasses it, which leaves *out unwritten when the lookup fails; callers must
    // test the result before reading it.
    auto set = [out](GLenum format, GLenum type) {
        *out = {format, type};
        return true;
    };
    // Integer formats must map to the _INTEGER client formats, because GL refuses to transfer
    // integer textures through the normalized ones. Thus GL_RG16UI gives GL_RG_INTEGER with
    // GL_UNSIGNED_SHORT, while GL_RG16F gives plain GL_RG with GL_HALF_FLOAT.
    switch (internalformat) {
        case GL_ALPHA:
        case GL_RGB:
        case GL_RGBA:
        case GL_LUMINANCE:
        case GL_LUMINANCE_ALPHA:
            // Unsized formats serve as their own base format and are taken to hold 8 bits per
            // channel.
            return set(internalformat, GL_UNSIGNED_BYTE);
        case GL_RGB8:
        case GL_SRGB8:
        case GL_RGB8_SNORM:  // signed formats read back as unsigned bytes on purpose
            return set(GL_RGB, GL_UNSIGNED_BYTE);
        case GL_RGBA8:
        case GL_SRGB8_ALPHA8:
        case GL_RGBA8_SNORM:
            return set(GL_RGBA, GL_UNSIGNED_BYTE);
        case GL_RGBA4: return set(GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4);
        case GL_RGB5_A1: return set(GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1);
        case GL_RGB10_A2: return set(GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV);
        case GL_RGB565: return set(GL_RGB, GL_UNSIGNED_SHORT_5_6_5);
        case GL_RGB16F: return set(GL_RGB, GL_HALF_FLOAT);
        case GL_RGBA16F: return set(GL_RGBA, GL_HALF_FLOAT);
        case GL_RGB32F: return set(GL_RGB, GL_FLOAT);
        case GL_RGBA32F: return set(GL_RGBA, GL_FLOAT);
        case GL_R11F_G11F_B10F: return set(GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV);
        case GL_RGB9_E5: return set(GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV);
        case GL_R8:
        case GL_R8_SNORM:
            return set(GL_RED, GL_UNSIGNED_BYTE);
        case GL_RG8:
        case GL_RG8_SNORM:
            return set(GL_RG, GL_UNSIGNED_BYTE);
        case GL_R16F: return set(GL_RED, GL_HALF_FLOAT);
        case GL_R32F: return set(GL_RED, GL_FLOAT);
        case GL_RG16F: return set(GL_RG, GL_HALF_FLOAT);
        case GL_RG32F: return set(GL_RG, GL_FLOAT);
        case GL_R8I: return set(GL_RED_INTEGER, GL_BYTE);
        case GL_R8UI: return set(GL_RED_INTEGER, GL_UNSIGNED_BYTE);
        case GL_R16I: return set(GL_RED_INTEGER, GL_SHORT);
        case GL_R16UI: return set(GL_RED_INTEGER, GL_UNSIGNED_SHORT);
        case GL_R32I: return set(GL_RED_INTEGER, GL_INT);
        case GL_R32UI: return set(GL_RED_INTEGER, GL_UNSIGNED_INT);
        case GL_RG8I: return set(GL_RG_INTEGER, GL_BYTE);
        case GL_RG8UI: return set(GL_RG_INTEGER, GL_UNSIGNED_BYTE);
        case GL_RG16I: return set(GL_RG_INTEGER, GL_SHORT);
        case GL_RG16UI: return set(GL_RG_INTEGER, GL_UNSIGNED_SHORT);
        case GL_RG32I: return set(GL_RG_INTEGER, GL_INT);
        case GL_RG32UI: return set(GL_RG_INTEGER, GL_UNSIGNED_INT);
        case GL_RGB8I: return set(GL_RGB_INTEGER, GL_BYTE);
        case GL_RGB8UI: return set(GL_RGB_INTEGER, GL_UNSIGNED_BYTE);
        case GL_RGB16I: return set(GL_RGB_INTEGER, GL_SHORT);
        case GL_RGB16UI: return set(GL_RGB_INTEGER, GL_UNSIGNED_SHORT);
        case GL_RGB32I: return set(GL_RGB_INTEGER, GL_INT);
        case GL_RGB32UI: return set(GL_RGB_INTEGER, GL_UNSIGNED_INT);
        case GL_RGBA8I: return set(GL_RGBA_INTEGER, GL_BYTE);
        case GL_RGBA8UI: return set(GL_RGBA_INTEGER, GL_UNSIGNED_BYTE);
        case GL_RGBA16I: return set(GL_RGBA_INTEGER, GL_SHORT);
        case GL_RGBA16UI: return set(GL_RGBA_INTEGER, GL_UNSIGNED_SHORT);
        case GL_RGBA32I: return set(GL_RGBA_INTEGER, GL_INT);
        case GL_RGBA32UI: return set(GL_RGBA_INTEGER, GL_UNSIGNED_INT);
        case GL_RGB10_A2UI: return set(GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV);
        case GL_DEPTH_COMPONENT16: return set(GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT);
        // There is no 24-bit client type, so the depth travels in a full 32-bit integer:
        // bytesPerPixel counts 4 bytes for this pair, not 3.
        case GL_DEPTH_COMPONENT24: return set(GL_DEPTH_COMPONENT, GL_UNSIGNED_INT);
        case GL_DEPTH_COMPONENT32F: return set(GL_DEPTH_COMPONENT, GL_FLOAT);
        case GL_DEPTH24_STENCIL8: return set(GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8);
        case GL_DEPTH32F_STENCIL8: return set(GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV);
        case GL_STENCIL_INDEX8: return set(GL_STENCIL, GL_UNSIGNED_BYTE);
        default: return false;
    }
}

// The caller passes its own name, so that the two lookups sharing this message can be told apart
// in the log.
void warnUnrecognizedInternalFormat(const char* function, GLenum internalformat) {
    fprintf(stderr, "%s: warning: unrecognized internal format 0x%x\n", function, internalformat);
}

// Bytes per pixel of a (format, type) pair, 0 with the warning for a pair outside the table. The
// number in the warning names the type group that refused the pair (0: the type itself).
uint32_t bytesPerPixel(GLenum format, GLenum type) {
    // Stays 0 if no case below matches the type. The cases that also depend on the format set it
    // before their inner switch, so a refused format reports its own group.
    int group = 0;
    // A packed type holds a whole pixel in one unit, so its size is known without looking at the
    // format, and the format is not checked for these types. The other types describe one channel,
    // and the format supplies the channel count.
    switch (type) {
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_5_5_5_1:
        case GL_UNSIGNED_SHORT_5_6_5:
        case GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT:
        case GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT:
            return 2;
        case GL_UNSIGNED_INT_2_10_10_10_REV:
        case GL_UNSIGNED_INT_24_8:
        case GL_UNSIGNED_INT_10F_11F_11F_REV:
        case GL_UNSIGNED_INT_5_9_9_9_REV:
            return 4;
        // Two 32-bit words: a float depth, then a word of which only 8 bits carry stencil.
        case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
            return 8;
        case GL_BYTE:
            group = 1;
            // The inner switches have no default. An unlisted format drops out of both switches
            // and reaches the warning at the end. Sized internal formats are listed beside the
            // client formats, so either kind can be passed.
            switch (format) {
                case GL_RED: case GL_R8: case GL_R8I: case GL_RED_INTEGER: case GL_R8_SNORM:
                    return 1;
                case GL_RG: case GL_RG_INTEGER: case GL_RG8: case GL_RG8I: case GL_RG8_SNORM:
                    return 2;
                case GL_RGB: case GL_RGB8: case GL_RGB8I: case GL_RGB_INTEGER: case GL_RGB8_SNORM:
                    return 3;
                case GL_RGBA: case GL_RGBA8: case GL_RGBA8I: case GL_RGBA_INTEGER:
                case GL_RGBA8_SNORM:
                    return 4;
            }
            break;
        case GL_UNSIGNED_BYTE:
            group = 2;
            switch (format) {
                case GL_RED: case GL_ALPHA: case GL_LUMINANCE: case GL_ALPHA8_EXT:
                case GL_LUMINANCE8_EXT: case GL_R8: case GL_R8UI: case GL_RED_INTEGER:
                    return 1;
                case GL_LUMINANCE_ALPHA: case GL_LUMINANCE8_ALPHA8_EXT: case GL_RG:
                case GL_RG_INTEGER: case GL_RG8: case GL_RG8UI:
                    return 2;
                case GL_RGB: case GL_RGB8: case GL_SRGB8: case GL_RGB8UI: case GL_RGB_INTEGER:
                    return 3;
                case GL_RGBA: case GL_RGBA8: case GL_BGRA_EXT: case GL_SRGB8_ALPHA8:
                case GL_RGBA8UI: case GL_RGBA_INTEGER: case GL_BGRA8_EXT:
                    return 4;
            }
            break;
        case GL_SHORT:
            group = 3;
            switch (format) {
                case GL_R16I: case GL_RED_INTEGER: return 2;
                case GL_RG_INTEGER: case GL_RG16I: return 4;
                case GL_RGB16I: case GL_RGB_INTEGER: return 6;
                case GL_RGBA16I: case GL_RGBA_INTEGER: return 8;
            }
            break;
        case GL_UNSIGNED_SHORT:
            group = 4;
            switch (format) {
                case GL_DEPTH_COMPONENT: case GL_DEPTH_COMPONENT16: case GL_R16UI:
                case GL_RED_INTEGER:
                    return 2;
                case GL_RG_INTEGER: case GL_RG16UI: return 4;
                case GL_RGB16UI: case GL_RGB_INTEGER: return 6;
                case GL_RGBA16UI: case GL_RGBA_INTEGER: return 8;
            }
            break;
        case GL_INT:
            group = 5;
            switch (format) {
                case GL_R32I: case GL_RED_INTEGER: return 4;
                case GL_RG_INTEGER: case GL_RG32I: return 8;
                case GL_RGB32I: case GL_RGB_INTEGER: return 12;
                case GL_RGBA32I: case GL_RGBA_INTEGER: return 16;
            }
            break;
        case GL_UNSIGNED_INT:
            group = 6;
            switch (format) {
                // Every depth format in this group takes the full 4 bytes of the type, whatever
                // its nominal precision, so GL_DEPTH_COMPONENT16 counts as 4 here but as 2 with
                // GL_UNSIGNED_SHORT.
                case GL_DEPTH_COMPONENT: case GL_DEPTH_COMPONENT16: case GL_DEPTH_COMPONENT24:
                case GL_DEPTH_COMPONENT32_OES: case GL_R32UI: case GL_RED_INTEGER:
                    return 4;
                case GL_RG_INTEGER: case GL_RG32UI: return 8;
                case GL_RGB32UI: case GL_RGB_INTEGER: return 12;
                case GL_RGBA32UI: case GL_RGBA_INTEGER: return 16;
            }
            break;
        case GL_FLOAT:
            group = 7;
            switch (format) {
                case GL_DEPTH_COMPONENT: case GL_RED: case GL_ALPHA: case GL_LUMINANCE:
                case GL_R32F: case GL_ALPHA32F_EXT: case GL_LUMINANCE32F_EXT:
                case GL_DEPTH_COMPONENT32F:
                    return 4;
                case GL_LUMINANCE_ALPHA: case GL_RG: case GL_RG32F: case GL_LUMINANCE_ALPHA32F_EXT:
                    return 8;
                case GL_RGB: case GL_RGB32F: return 12;
                case GL_RGBA: case GL_RGBA32F: return 16;
            }
            break;
        // The core and OES half-float enums have different values but the same 2-byte channel, so
        // both must be listed.
        case GL_HALF_FLOAT:
        case GL_HALF_FLOAT_OES:
            group = 8;
            switch (format) {
                case GL_RED: case GL_ALPHA: case GL_LUMINANCE: case GL_R16F: case GL_ALPHA16F_EXT:
                case GL_LUMINANCE16F_EXT:
                    return 2;
                case GL_LUMINANCE_ALPHA: case GL_RG: case GL_RG16F: case GL_LUMINANCE_ALPHA16F_EXT:
                    return 4;
                case GL_RGB: case GL_RGB16F: return 6;
                case GL_RGBA: case GL_RGBA16F: return 8;
            }
            break;
    }
    fprintf(stderr, "%s:%d unknown format/type 0x%x 0x%x\n", "s_computePixelSize", group, format,
            type);
    // With zero bytes per pixel the size functions return 0, not kPixelSizeOverflow, so for
    // nonzero dimensions a result of 0 means an unsupported pair.
    return 0;
}

// The builtin returns true on overflow, hence the negation. After an overflow *out holds the
// wrapped product, which callers must discard.
bool multiplyChecked(uint64_t a, uint64_t b, uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

// The answer of both swizzle getters for formats outside the three emulated ones. Its content
// comes from the default member values of TextureSwizzle.
constexpr TextureSwizzle kIdentitySwizzle{};

}  // namespace

// Looks up which source feeds the given component. GL_ZERO and GL_ONE are constants, not channels,
// so they come back unchanged; composeSwizzle depends on this to carry them through.
GLenum TextureSwizzle::channel(GLenum component) const {
    switch (component) {
        case GL_RED: return toRed;
        case GL_GREEN: return toGreen;
        case GL_BLUE: return toBlue;
        case GL_ALPHA: return toAlpha;
        default: return component;
    }
}

// Clearing the lowest set bit leaves nothing if at most one bit was set: 8 & 7 is 0, but 6 & 5 is
// 4. Zero also passes, since 0 & 0xFFFFFFFF is 0, so a caller that must exclude it has to test for
// it separately.
bool isPowerOf2(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);  // unsigned, so v - 1 cannot overflow
    return (u & (u - 1)) == 0;
}

// The six face enums are consecutive, from positive X to negative Z. GL_TEXTURE_CUBE_MAP itself
// lies outside the range and gives false.
bool isCubeMapFaceTarget(GLenum target) {
    return target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
}

// The R, G, B and A parameters are consecutive enums. GL_TEXTURE_SWIZZLE_RGBA, which sets all four
// at once, comes just after them and is not matched.
bool isSwizzleParam(GLenum pname) {
    return pname >= GL_TEXTURE_SWIZZLE_R && pname <= GL_TEXTURE_SWIZZLE_A;
}

// Matches only the unsized enums. A sized one such as GL_ALPHA8_EXT gives false.
bool isCoreProfileEmulatedFormat(GLenum format) {
    return format == GL_ALPHA || format == GL_LUMINANCE || format == GL_LUMINANCE_ALPHA;
}

bool isIntegerInternalFormat(GLenum internalformat) {
    // The one- and two-channel integer formats form an unbroken run of enum values, signed and
    // unsigned alternating. The three- and four-channel ones have gaps between them and are listed
    // one by one below.
    if (internalformat >= GL_R8I && internalformat <= GL_RG32UI) {
        return true;
    }
    switch (internalformat) {
        case GL_RGBA32UI: case GL_RGB32UI: case GL_RGBA16UI: case GL_RGB16UI:
        case GL_RGBA8UI: case GL_RGB8UI: case GL_RGBA32I: case GL_RGB32I:
        case GL_RGBA16I: case GL_RGB16I: case GL_RGBA8I: case GL_RGB8I:
            return true;
        default:
            return false;
    }
}

// Unlike getFormatFromInternalFormat, this knows the integer, depth and float formats: GL_R8UI
// gives GL_RED_INTEGER here, but comes back unchanged there. An unknown format is returned as it
// came, after a warning.
GLenum baseFormatOfInternalFormat(GLenum internalformat) {
    FormatAndType ft;
    if (lookupInternalFormat(internalformat, &ft)) {
        return ft.format;
    }
    warnUnrecognizedInternalFormat("baseFormatOfInternalFormat", internalformat);
    return internalformat;
}

// Gives the type that matches the storage layout, where getTypeFromInternalFormat may choose a
// plainer one: GL_RGBA4 gives GL_UNSIGNED_SHORT_4_4_4_4 here and GL_UNSIGNED_BYTE there. The two
// are therefore not interchangeable when a buffer size is computed from the result.
GLenum accurateTypeOfInternalFormat(GLenum internalformat) {
    FormatAndType ft;
    if (lookupInternalFormat(internalformat, &ft)) {
        return ft.type;
    }
    warnUnrecognizedInternalFormat("accurateTypeOfInternalFormat", internalformat);
    return GL_UNSIGNED_BYTE;
}

GLenum getFormatFromInternalFormat(GLenum internalformat) {
    switch (internalformat) {
        case GL_RGB8:
        case GL_RGB16F:
        case GL_RGB565:
            return GL_RGB;
        case GL_RGBA4:
        case GL_RGB5_A1:
        case GL_RGBA8:
        case GL_RGB10_A2:
        case GL_RGBA16F:
        case GL_UNSIGNED_INT_10_10_10_2_OES:  // a packed 10-bit image, set up as 16-bit RGBA
            return GL_RGBA;
        case GL_R8: return GL_RED;
        case GL_RG8: return GL_RG;
        case GL_BGRA8_EXT: return GL_BGRA_EXT;
        // Formats not listed pass through silently, so unsized ones map to themselves, and an
        // unchanged result does not show that the format is known.
        default: return internalformat;
    }
}

GLenum getTypeFromInternalFormat(GLenum internalformat) {
    switch (internalformat) {
        case GL_RGB:
        case GL_RGBA:
        case GL_RED:
        case GL_RG:
        case GL_BGRA_EXT:
        case GL_RGB8:
        // GL accepts byte data for the 4444 and 5551 formats and converts it, so these two share
        // the type of the 8-bit formats.
        case GL_RGBA4:
        case GL_RGB5_A1:
        case GL_RGBA8:
        case GL_R8:
        case GL_RG8:
            return GL_UNSIGNED_BYTE;
        case GL_LUMINANCE:
        case GL_UNSIGNED_INT_10_10_10_2_OES:
            return GL_UNSIGNED_SHORT;
        case GL_RGB10_A2: return GL_UNSIGNED_INT_2_10_10_10_REV;
        case GL_RGB16F:
        case GL_RGBA16F:
            return GL_HALF_FLOAT;
        case GL_RGB565: return GL_UNSIGNED_SHORT_5_6_5;
        default:
            fprintf(stderr, "%s: Unknown format 0x%x\n", "getTypeFromInternalFormat",
                    internalformat);
            return GL_UNSIGNED_BYTE;
    }
}

// The three formats are examined independently. For a combined depth-stencil buffer the same enum
// must be passed as both depthFormat and stencilFormat: GL_DEPTH24_STENCIL8 given only as depth
// sets depth to 24 and leaves stencil at its default.
void getFormatBits(FormatBits& out, GLenum colorFormat, GLenum depthFormat,
                   GLenum stencilFormat) {
    // Clears what the caller's struct held before, because the switches below write nothing for an
    // unknown format.
    out = FormatBits{};
    auto rgba = [&out](GLint r, GLint g, GLint b, GLint a) {
        out.red = r;
        out.green = g;
        out.blue = b;
        out.alpha = a;
    };
    switch (colorFormat) {
        case GL_ALPHA: case GL_LUMINANCE_ALPHA:
            rgba(0, 0, 0, 8); break;
        case GL_RGB: case GL_RGB8: case GL_SRGB8: case GL_RGB8UI: case GL_RGB8I:
        case GL_RGB8_SNORM:
            rgba(8, 8, 8, 0); break;
        case GL_RGBA: case GL_RGBA8: case GL_SRGB8_ALPHA8: case GL_RGBA8UI: case GL_RGBA8I:
        case GL_RGBA8_SNORM:
            rgba(8, 8, 8, 8); break;
        case GL_RGBA4: rgba(4, 4, 4, 4); break;
        case GL_RGB5_A1: rgba(5, 5, 5, 1); break;
        case GL_RGB10_A2: case GL_RGB10_A2UI: rgba(10, 10, 10, 2); break;
        case GL_RGB565: rgba(5, 6, 5, 0); break;
        case GL_R8: case GL_R8I: case GL_R8UI: case GL_R8_SNORM: rgba(8, 0, 0, 0); break;
        case GL_RG8: case GL_RG8I: case GL_RG8UI: case GL_RG8_SNORM: rgba(8, 8, 0, 0); break;
        case GL_R16F: case GL_R16I: case GL_R16UI: rgba(16, 0, 0, 0); break;
        case GL_RG16F: case GL_RG16I: case GL_RG16UI: rgba(16, 16, 0, 0); break;
        case GL_R32F: case GL_R32I: case GL_R32UI: rgba(32, 0, 0, 0); break;
        case GL_RG32F: case GL_RG32I: case GL_RG32UI: rgba(32, 32, 0, 0); break;
        case GL_RGB16F: case GL_RGB16UI: case GL_RGB16I: rgba(16, 16, 16, 0); break;
        case GL_RGBA16F: case GL_RGBA16UI: case GL_RGBA16I: rgba(16, 16, 16, 16); break;
        case GL_RGB32F: case GL_RGB32UI: case GL_RGB32I: rgba(32, 32, 32, 0); break;
        case GL_RGBA32F: case GL_RGBA32UI: case GL_RGBA32I: rgba(32, 32, 32, 32); break;
        case GL_R11F_G11F_B10F: rgba(11, 11, 10, 0); break;
        // Counts the 9 mantissa bits of each channel; the 5-bit exponent they share belongs to no
        // single channel and is left out.
        case GL_RGB9_E5: rgba(9, 9, 9, 0); break;
        default: break;  // GL_LUMINANCE and anything unknown: no colour bits
    }
    switch (depthFormat) {
        case GL_DEPTH_COMPONENT16: out.depth = 16; break;
        case GL_DEPTH_COMPONENT24: case GL_DEPTH24_STENCIL8: out.depth = 24; break;
        case GL_DEPTH_COMPONENT32F: case GL_DEPTH32F_STENCIL8: out.depth = 32; break;
        default: break;
    }
    switch (stencilFormat) {
        case GL_DEPTH24_STENCIL8: case GL_DEPTH32F_STENCIL8: case GL_STENCIL_INDEX8:
            out.stencil = 8;
            break;
        default: break;
    }
}

// Size in bytes of one layer whose rows are each padded to the alignment, the last one included.
// For GL_RGB with GL_UNSIGNED_BYTE, width 5, height 2 and alignment 4, a row of 15 bytes becomes
// 16 and the layer 32.
uint64_t s_computePixelSize(GLenum format, GLenum type, uint32_t alignment, uint32_t width,
                            uint32_t height) {
    // Must come before the rounding, which divides by the alignment.
    if (alignment == 0) {
        return kPixelSizeOverflow;
    }
    const uint64_t bpp = bytesPerPixel(format, type);
    // width < 2^32 and bpp <= 16, so the row and its rounding stay far below 2^64.
    const uint64_t rowBytes = uint64_t(width) * bpp;
    // Rounds up by division instead of masking, so the alignment need not be a power of two.
    const uint64_t alignedRow = (rowBytes + alignment - 1) / alignment * alignment;
    uint64_t size;
    // The height can push the product past 64 bits, so this step is checked, unlike the row
    // computation.
    return multiplyChecked(alignedRow, height, &size) ? size : kPixelSizeOverflow;
}

uint64_t computePackedImageSize(GLenum format, GLenum type, uint32_t alignment, uint32_t width,
                                uint32_t height, uint32_t depth) {
    const uint64_t layer = s_computePixelSize(format, type, alignment, width, height);
    // The marker has to be passed on before multiplying; otherwise a depth of 0 would turn a
    // failed layer into a valid-looking size of 0.
    if (layer == kPixelSizeOverflow) {
        return kPixelSizeOverflow;
    }
    uint64_t size;
    return multiplyChecked(layer, depth, &size) ? size : kPixelSizeOverflow;
}

// One channel goes to red and two go to red-green. This must agree with
// getCoreProfileEmulatedInternalFormat and with the swizzles below, which expect the data in
// exactly those channels.
GLenum getCoreProfileEmulatedFormat(GLenum format) {
    switch (format) {
        case GL_ALPHA:
        case GL_LUMINANCE:
            return GL_RED;
        case GL_LUMINANCE_ALPHA:
            return GL_RG;
        default:
            return format;
    }
}

// Picks storage with the same channel count as getCoreProfileEmulatedFormat and a precision that
// follows the type: GL_LUMINANCE_ALPHA with GL_FLOAT gives GL_RG32F, with GL_UNSIGNED_BYTE GL_RG8.
GLint getCoreProfileEmulatedInternalFormat(GLenum format, GLenum type) {
    // Only GL_HALF_FLOAT counts as half float; GL_HALF_FLOAT_OES gives the 8-bit format.
    switch (format) {
        case GL_ALPHA:
        case GL_LUMINANCE:
            return type == GL_HALF_FLOAT ? GL_R16F : type == GL_FLOAT ? GL_R32F : GL_R8;
        case GL_LUMINANCE_ALPHA:
            return type == GL_HALF_FLOAT ? GL_RG16F : type == GL_FLOAT ? GL_RG32F : GL_RG8;
        default:
            fprintf(stderr,
                    "%s: warning: unsupported alpha/luminance internal format 0x%x type 0x%x\n",
                    "getCoreProfileEmulatedInternalFormat", format, type);
            return GL_R8;
    }
}

// The sampling direction, from stored channels to what a shader sees. A luminance-alpha texel
// stored as red 200, green 50 reads as (200, 200, 200, 50). Alpha textures read zero colour, and
// luminance textures read an alpha of one.
TextureSwizzle getSwizzleForEmulatedFormat(GLenum format) {
    switch (format) {
        case GL_ALPHA: return {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
        case GL_LUMINANCE: return {GL_RED, GL_RED, GL_RED, GL_ONE};
        case GL_LUMINANCE_ALPHA: return {GL_RED, GL_RED, GL_RED, GL_GREEN};
        default: return kIdentitySwizzle;
    }
}

// The opposite direction, from an RGBA value to the stored channels: alpha moves into red for
// GL_ALPHA and into green for GL_LUMINANCE_ALPHA. It must stay the counterpart of the sampling
// swizzle above, or values written this way would be read back in the wrong channels.
TextureSwizzle getPackingSwizzleForEmulatedFormat(GLenum format) {
    switch (format) {
        case GL_ALPHA: return {GL_ALPHA, GL_ZERO, GL_ZERO, GL_ZERO};
        case GL_LUMINANCE: return {GL_RED, GL_ZERO, GL_ZERO, GL_ZERO};
        case GL_LUMINANCE_ALPHA: return {GL_RED, GL_ALPHA, GL_ZERO, GL_ZERO};
        default: return kIdentitySwizzle;
    }
}

// Each selector of the inner swizzle is looked up in the outer one, so the inner swizzle picks
// from what the outer one delivers, and the argument order matters. With the GL_LUMINANCE_ALPHA
// sampling swizzle as outer and an inner toRed of GL_ALPHA, the result's toRed is GL_GREEN, where
// the alpha is stored.
TextureSwizzle composeSwizzle(const TextureSwizzle& outer, const TextureSwizzle& inner) {
    return {outer.channel(inner.toRed), outer.channel(inner.toGreen),
            outer.channel(inner.toBlue), outer.channel(inner.toAlpha)};
}

void deleteRenderbufferGlobal(GLuint name) {
    // The entry point is a function pointer and is tested before the call, so with no GL function
    // loaded this does nothing. Name 0 is never a renderbuffer object and is skipped.
    if (name != 0 && GLDispatch::glDeleteRenderbuffers) GLDispatch::glDeleteRenderbuffers(1, &name);
}
