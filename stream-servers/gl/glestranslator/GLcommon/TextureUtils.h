#pragma once

// Stateless format helpers shared by both translators and the EGL layer: format mapping, channel
// bit sizes, image size arithmetic and the core-profile emulation of the legacy GL_ALPHA,
// GL_LUMINANCE and GL_LUMINANCE_ALPHA formats (stored as GL_RED / GL_RG and read back through
// texture swizzles).

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdint>

// Channel bit counts of a colour, depth and stencil format combination.
struct FormatBits {
    GLint red = 0;
    GLint green = 0;
    GLint blue = 0;
    GLint alpha = 0;
    GLint depth = 0;
    GLint stencil = 0;
};

// Where each component of a texture is read from: GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO
// or GL_ONE. The default is the identity.
struct TextureSwizzle {
    GLenum toRed = GL_RED;
    GLenum toGreen = GL_GREEN;
    GLenum toBlue = GL_BLUE;
    GLenum toAlpha = GL_ALPHA;

    // The source of `component` when it is GL_RED, GL_GREEN, GL_BLUE or GL_ALPHA; any other value
    // (GL_ZERO, GL_ONE, anything) is returned unchanged.
    GLenum channel(GLenum component) const;

    bool operator==(const TextureSwizzle&) const = default;
};

// Predicates.
bool isPowerOf2(int32_t v);  // true for 0 and for the most negative value
bool isCubeMapFaceTarget(GLenum target);
bool isSwizzleParam(GLenum pname);  // GL_TEXTURE_SWIZZLE_R .. _A, not _RGBA
bool isCoreProfileEmulatedFormat(GLenum format);
bool isIntegerInternalFormat(GLenum internalformat);  // not GL_RGB10_A2UI

// Base format and exact pixel type of a sized internal format. Unknown values warn on stderr and
// fall back to the value itself / GL_UNSIGNED_BYTE.
GLenum baseFormatOfInternalFormat(GLenum internalformat);
GLenum accurateTypeOfInternalFormat(GLenum internalformat);

// The narrower mapping used for the formats of EGL images. Unknown formats map to themselves
// silently; unknown types warn and give GL_UNSIGNED_BYTE.
GLenum getFormatFromInternalFormat(GLenum internalformat);
GLenum getTypeFromInternalFormat(GLenum internalformat);

// Zeroes `out` and fills it from the three formats.
void getFormatBits(FormatBits& out, GLenum colorFormat, GLenum depthFormat, GLenum stencilFormat);

// Returned by the image size functions when the size does not fit in 64 bits or the alignment is
// 0. It is larger than any buffer, so a caller that compares the size with its buffer refuses it
// without a separate test.
inline constexpr uint64_t kPixelSizeOverflow = UINT64_MAX;

// Bytes of a width x height image of (format, type) laid out by the GL pack rule: every row's byte
// length (width x bytes per pixel) is rounded up to a multiple of `alignment` (1, 2, 4 or 8).
// This is also the distance between two layers of a 3D or array image read back with that
// alignment. An unknown (format, type) pair warns on stderr and gives 0. All arithmetic is 64-bit;
// a result that does not fit gives kPixelSizeOverflow. Alignment 1 gives the tightly packed size.
uint64_t s_computePixelSize(GLenum format, GLenum type, uint32_t alignment, uint32_t width,
                            uint32_t height);

// `depth` layers of s_computePixelSize each: the bytes a 3D or array read-back writes into the
// caller's buffer. 0 for an unknown pair, kPixelSizeOverflow when it does not fit in 64 bits.
uint64_t computePackedImageSize(GLenum format, GLenum type, uint32_t alignment, uint32_t width,
                                uint32_t height, uint32_t depth);

// Core-profile emulation of GL_ALPHA, GL_LUMINANCE and GL_LUMINANCE_ALPHA.
GLenum getCoreProfileEmulatedFormat(GLenum format);
GLint getCoreProfileEmulatedInternalFormat(GLenum format, GLenum type);
// The swizzle that makes the red/rg texture read like the legacy format.
TextureSwizzle getSwizzleForEmulatedFormat(GLenum format);
// The swizzle that packs an RGBA source into the emulated layout.
TextureSwizzle getPackingSwizzleForEmulatedFormat(GLenum format);
// Component i of the result is outer.channel(inner component i): a guest swizzle (inner) applied
// to an emulated texture whose own swizzle is outer.
TextureSwizzle composeSwizzle(const TextureSwizzle& outer, const TextureSwizzle& inner);

// Deletes one host renderbuffer through the host GL function table; name 0 does nothing.
void deleteRenderbufferGlobal(GLuint name);
