/*
 * Decides whether enum, index and name arguments are acceptable to a GLES 2, 3.0, 3.1 or 3.2
 * context. Most checks accept what GLES 2 takes, from a list here or from GLESvalidate, and then
 * what the context's level adds, from lists that begin at 3.0 or 3.1. Pixel arguments are judged
 * one by one and then as a combination, which for BGRA8 and compressed formats leans on the
 * mapping from sized formats to format and type. Refusals are plain false results; no GL error is
 * set here, and no state is kept between calls.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/Gles3TexImageCombinations.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/apigen-codec-common/glUtils.h"

namespace {

// Declared in ascending order, because the checks compare levels with < and >=. A new level has to
// go in its place in that order.
enum class Level { Es2, Es3, Es31, Es32 };

// The minor version counts only from major version 3 on: 2.x is Es2 whatever its minor, 3.1 is
// Es31, and a minor of 2 or more is Es32.
Level levelOf(const GLEScontext* ctx) {
    if (ctx->getMajorVersion() < 3) return Level::Es2;
    const int minor = ctx->getMinorVersion();
    if (minor >= 2) return Level::Es32;
    if (minor >= 1) return Level::Es31;
    return Level::Es3;
}

// A linear search, fine for lists this short. An empty list contains nothing, which is how a check
// says that a level adds no values.
bool isIn(std::span<const GLenum> list, GLenum value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether a value is one of those the context's level adds to the GLES 2 list.
bool acceptedFrom(Level level, GLenum value, std::span<const GLenum> fromEs3,
                  std::span<const GLenum> fromEs31 = {}) {
    // Levels add up: a 3.2 context searches both lists, a 3.0 context only the first, a GLES 2
    // context neither. GL_DRAW_INDIRECT_BUFFER is thus refused on 3.0 and taken from 3.1.
    return (level >= Level::Es3 && isIn(fromEs3, value)) ||
           (level >= Level::Es31 && isIn(fromEs31, value));
}

// GL_TEXTURE_BUFFER: core from 3.2, with the OES or EXT extension of the host from 3.1.
bool textureBufferAllowed(const GLEScontext* ctx, Level level) {
    if (level >= Level::Es32) return true;
    if (level < Level::Es31) return false;
    // Without caps there is no proof of the extension, so a 3.1 context is refused. Either
    // extension alone is enough.
    const GLSupport* caps = ctx->getCaps();
    return caps && (caps->oesTextureBuffer || caps->extTextureBuffer);
}

// GL_HALF_FLOAT_OES is a different enum value from GL_HALF_FLOAT and is not matched here.
bool isHalfOrFloat(GLenum type) { return type == GL_FLOAT || type == GL_HALF_FLOAT; }

// The GLES 2 rules for the four colour formats: each (format, type) stands for a fixed set of
// internal formats.
bool es2ColorCombination(GLenum internalformat, GLenum format, GLenum type) {
    // Only called when the internal format differs from the format, so unsized pairs such as
    // GL_RGBA with GL_RGBA never get here.
    switch (format) {
        case GL_RED:
            if (type == GL_BYTE) return internalformat == GL_R8_SNORM;
            if (type == GL_UNSIGNED_BYTE) return internalformat == GL_R8;
            if (isHalfOrFloat(type)) return internalformat == GL_R16F;
            return false;
        case GL_RG:
            if (type == GL_UNSIGNED_BYTE) return internalformat == GL_RG8;
            if (isHalfOrFloat(type)) return internalformat == GL_RG16F;
            return false;
        case GL_RGB:
            // The one case with two answers: float data may fill either a half-float RGB texture
            // or the packed 11/11/10 one.
            if (isHalfOrFloat(type)) {
                return internalformat == GL_RGB16F || internalformat == GL_R11F_G11F_B10F;
            }
            if (type == GL_UNSIGNED_INT_10F_11F_11F_REV) {
                return internalformat == GL_R11F_G11F_B10F;
            }
            // Every remaining type leads to the 8-bit format, packed ones included: GL_RGB with
            // GL_UNSIGNED_SHORT_5_6_5 is accepted for GL_RGB8 and nothing else. GL_RGBA below
            // works the same way.
            return internalformat == GL_RGB8;
        case GL_RGBA:
            if (isHalfOrFloat(type)) return internalformat == GL_RGBA16F;
            return internalformat == GL_RGBA8;
        default:
            return false;
    }
}

// GL_TEXTURE_BUFFER is left out of both target lists, because from 3.1 it depends on a host
// extension and not on the level alone; textureBufferAllowed() decides it.
constexpr GLenum kBufferTargetsEs3[] = {GL_PIXEL_PACK_BUFFER,         GL_PIXEL_UNPACK_BUFFER,
                                        GL_UNIFORM_BUFFER,            GL_TRANSFORM_FEEDBACK_BUFFER,
                                        GL_COPY_READ_BUFFER,          GL_COPY_WRITE_BUFFER};
constexpr GLenum kBufferTargetsEs31[] = {GL_DRAW_INDIRECT_BUFFER, GL_SHADER_STORAGE_BUFFER,
                                         GL_DISPATCH_INDIRECT_BUFFER, GL_ATOMIC_COUNTER_BUFFER};
// The lists named EsX hold only what that level adds. The usages of GLES 2 itself come from
// GLESvalidate, so they are not repeated here.
constexpr GLenum kBufferUsagesEs3[] = {GL_STREAM_READ, GL_STREAM_COPY,  GL_STATIC_READ,
                                       GL_STATIC_COPY, GL_DYNAMIC_READ, GL_DYNAMIC_COPY};
constexpr GLenum kBufferParamsEs3[] = {GL_BUFFER_MAPPED, GL_BUFFER_ACCESS_FLAGS,
                                       GL_BUFFER_MAP_LENGTH, GL_BUFFER_MAP_OFFSET};
constexpr GLenum kFramebufferTargetsEs3[] = {GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER};
constexpr GLenum kRenderbufferParamsEs3[] = {GL_RENDERBUFFER_SAMPLES};
constexpr GLenum kBlendEquationsEs3[] = {GL_MIN, GL_MAX};
// A GLES 2 context can set only the two alignments; row lengths, skips and image height begin with
// GLES 3.
constexpr GLenum kPixelStoreParamsEs2[] = {GL_UNPACK_ALIGNMENT, GL_PACK_ALIGNMENT};
constexpr GLenum kPixelStoreParamsEs3[] = {
    GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS,    GL_UNPACK_SKIP_PIXELS, GL_PACK_ROW_LENGTH,
    GL_PACK_SKIP_ROWS,    GL_PACK_SKIP_PIXELS,    GL_UNPACK_SKIP_IMAGES, GL_UNPACK_IMAGE_HEIGHT};
constexpr GLenum kTextureTargetsEs3[] = {GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY};
constexpr GLenum kTextureTargetsEs31[] = {GL_TEXTURE_2D_MULTISAMPLE};
// The anisotropy parameter is taken at every level without asking the host's caps.
constexpr GLenum kTextureParamsEs2[] = {GL_TEXTURE_MAG_FILTER, GL_TEXTURE_MIN_FILTER,
                                        GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T,
                                        GL_TEXTURE_MAX_ANISOTROPY_EXT};
constexpr GLenum kTextureParamsEs3[] = {
    GL_TEXTURE_WRAP_R,          GL_TEXTURE_MIN_LOD,           GL_TEXTURE_MAX_LOD,
    GL_TEXTURE_BASE_LEVEL,      GL_TEXTURE_MAX_LEVEL,         GL_TEXTURE_IMMUTABLE_LEVELS,
    GL_TEXTURE_COMPARE_MODE,    GL_TEXTURE_COMPARE_FUNC,      GL_TEXTURE_SWIZZLE_R,
    GL_TEXTURE_SWIZZLE_G,       GL_TEXTURE_SWIZZLE_B,         GL_TEXTURE_SWIZZLE_A,
    GL_TEXTURE_IMMUTABLE_FORMAT};
constexpr GLenum kTextureParamsEs31[] = {GL_DEPTH_STENCIL_TEXTURE_MODE};
constexpr GLenum kShaderTypesEs2[] = {GL_FRAGMENT_SHADER, GL_VERTEX_SHADER};
constexpr GLenum kShaderTypesEs31[] = {GL_COMPUTE_SHADER};
constexpr GLenum kProgramParamsEs2[] = {
    GL_DELETE_STATUS,      GL_LINK_STATUS,     GL_VALIDATE_STATUS,
    GL_INFO_LOG_LENGTH,    GL_ATTACHED_SHADERS, GL_ACTIVE_UNIFORMS,
    GL_ACTIVE_UNIFORM_MAX_LENGTH, GL_ACTIVE_ATTRIBUTES, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH};
constexpr GLenum kProgramParamsEs3[] = {GL_PROGRAM_BINARY_RETRIEVABLE_HINT,
                                        GL_PROGRAM_SEPARABLE,
                                        GL_PROGRAM_BINARY_LENGTH,
                                        GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH,
                                        GL_ACTIVE_UNIFORM_BLOCKS,
                                        GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH,
                                        GL_TRANSFORM_FEEDBACK_BUFFER_MODE,
                                        GL_TRANSFORM_FEEDBACK_VARYINGS};
constexpr GLenum kProgramParamsEs31[] = {GL_COMPUTE_WORK_GROUP_SIZE,
                                         GL_ACTIVE_ATOMIC_COUNTER_BUFFERS};
// Used only on GLES 2 contexts, on top of what GLESvalidate accepts for the host's caps.
constexpr GLenum kPixelTypesEs2[] = {GL_UNSIGNED_SHORT, GL_UNSIGNED_INT,
                                     GL_UNSIGNED_INT_10F_11F_11F_REV};
// Unlike the other Es3 lists this one is complete: pixelType() asks nothing else on a GLES 3
// context, so a type missing here is refused there, even one that GLES 2 takes.
constexpr GLenum kPixelTypesEs3[] = {GL_BYTE,
                                     GL_UNSIGNED_BYTE,
                                     GL_SHORT,
                                     GL_UNSIGNED_SHORT,
                                     GL_INT,
                                     GL_UNSIGNED_INT,
                                     GL_FLOAT,
                                     GL_HALF_FLOAT,
                                     GL_UNSIGNED_SHORT_4_4_4_4,
                                     GL_UNSIGNED_SHORT_5_5_5_1,
                                     GL_UNSIGNED_SHORT_5_6_5,
                                     GL_UNSIGNED_INT_2_10_10_10_REV,
                                     GL_UNSIGNED_INT_24_8,
                                     GL_UNSIGNED_INT_10F_11F_11F_REV,
                                     GL_UNSIGNED_INT_5_9_9_9_REV,
                                     GL_HALF_FLOAT_OES,
                                     GL_FLOAT_32_UNSIGNED_INT_24_8_REV};
// The three formats added for GLES 2 contexts. GL_RGB, GL_RGBA and the like are left to
// GLESvalidate, which pixelFormat() asks as well.
constexpr GLenum kPixelFormatsEs2[] = {GL_DEPTH_COMPONENT, GL_RED, GL_RG};
constexpr GLenum kPixelFormatsEs3[] = {GL_DEPTH_COMPONENT, GL_RED,          GL_RGB,
                                       GL_RGBA,            GL_RG,           GL_RG_INTEGER,
                                       GL_DEPTH_STENCIL,   GL_RED_INTEGER,  GL_RGB_INTEGER,
                                       GL_RGBA_INTEGER};
// Internal formats every context takes.
constexpr GLenum kInternalFormatsEs2[] = {GL_DEPTH_COMPONENT, GL_RED,     GL_RG,    GL_RGB8,
                                          GL_RGBA8,           GL_R8,      GL_RG8,   GL_R16F,
                                          GL_RG16F,           GL_RGBA16F, GL_RGB16F,
                                          GL_R11F_G11F_B10F};
// Those a GLES 3 context takes besides; GL_R8I .. GL_RG32UI, ETC2/EAC and ASTC are ranges.
constexpr GLenum kInternalFormatsEs3[] = {
    GL_RGB,           GL_RGBA,           GL_RG_INTEGER,      GL_DEPTH_STENCIL,
    GL_RED_INTEGER,   GL_RGB_INTEGER,    GL_RGBA_INTEGER,    GL_RGBA4,
    GL_RGB5_A1,       GL_RGB10_A2,       GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24,
    GL_R32F,          GL_RG32F,          GL_RGBA32F,         GL_RGB32F,
    GL_DEPTH24_STENCIL8, GL_RGB9_E5,     GL_SRGB8,           GL_SRGB8_ALPHA8,
    GL_DEPTH_COMPONENT32F, GL_DEPTH32F_STENCIL8, GL_RGB565,  GL_RGBA32UI,
    GL_RGB32UI,       GL_RGBA16UI,       GL_RGB16UI,         GL_RGBA8UI,
    GL_RGB8UI,        GL_RGBA32I,        GL_RGB32I,          GL_RGBA16I,
    GL_RGB16I,        GL_RGBA8I,         GL_RGB8I,           GL_R8_SNORM,
    GL_RG8_SNORM,     GL_RGB8_SNORM,     GL_RGBA8_SNORM,     GL_RGB10_A2UI};

bool isEs3InternalFormat(GLenum internalformat) {
    // The range covers the twelve one- and two-channel integer formats, whose enum values run
    // without a gap from GL_R8I (0x8231) to GL_RG32UI (0x823C). The three- and four-channel
    // integer formats are not contiguous with them and stand in the list.
    return isIn(kInternalFormatsEs3, internalformat) ||
           (internalformat >= GL_R8I && internalformat <= GL_RG32UI) ||
           isEtc2Format(internalformat) || isAstcFormat(internalformat);
}

}  // namespace

// Answers only for targets added after GLES 2: GL_ARRAY_BUFFER gives false here, so a caller has
// to accept the basic targets before asking.
bool GLESv2Validate::laterBufferTarget(const GLEScontext* ctx, GLenum target) {
    const Level level = levelOf(ctx);
    if (target == GL_TEXTURE_BUFFER) return textureBufferAllowed(ctx, level);
    return acceptedFrom(level, target, kBufferTargetsEs3, kBufferTargetsEs31);
}

// The later values are the READ and COPY usages, which a GLES 2 context does not get from this
// list.
bool GLESv2Validate::bufferUsage(const GLEScontext* ctx, GLenum usage) {
    return GLESvalidate::bufferUsage(usage) || acceptedFrom(levelOf(ctx), usage, kBufferUsagesEs3);
}

bool GLESv2Validate::bufferParam(const GLEScontext* ctx, GLenum pname) {
    return GLESvalidate::bufferParam(pname) || acceptedFrom(levelOf(ctx), pname, kBufferParamsEs3);
}

// As with the buffer targets, plain GL_FRAMEBUFFER is not covered and gives false; only the
// separate read and draw targets are, from GLES 3.
bool GLESv2Validate::laterFramebufferTarget(const GLEScontext* ctx, GLenum target) {
    return acceptedFrom(levelOf(ctx), target, kFramebufferTargetsEs3);
}

// The basic attachments pass at any level. Attachments 1 to 15 have consecutive enum values, so a
// range test covers them; it checks the enum only and does not compare against the number of
// attachments the host supports.
bool GLESv2Validate::framebufferAttachment(const GLEScontext* ctx, GLenum attachment) {
    if (GLESvalidate::framebufferAttachment(attachment)) return true;
    if (levelOf(ctx) < Level::Es3) return false;
    return (attachment >= GL_COLOR_ATTACHMENT1 && attachment <= GL_COLOR_ATTACHMENT15) ||
           attachment == GL_DEPTH_STENCIL_ATTACHMENT;
}

bool GLESv2Validate::renderbufferParam(const GLEScontext* ctx, GLenum pname) {
    return GLESvalidate::renderbufferParam(pname) ||
           acceptedFrom(levelOf(ctx), pname, kRenderbufferParamsEs3);
}

// GL_MIN and GL_MAX are what GLES 3 adds to the basic equations.
bool GLESv2Validate::blendEquationMode(const GLEScontext* ctx, GLenum mode) {
    return GLESvalidate::blendEquationMode(mode) ||
           acceptedFrom(levelOf(ctx), mode, kBlendEquationsEs3);
}

// The factors fall into two runs of consecutive enum values, 0x0300 to 0x0308 and 0x8001 to
// 0x8004. GL_ZERO and GL_ONE are 0 and 1, outside both, and need their own tests.
bool GLESv2Validate::blendSrc(GLenum factor) {
    return factor == GL_ZERO || factor == GL_ONE ||
           (factor >= GL_SRC_COLOR && factor <= GL_SRC_ALPHA_SATURATE) ||
           (factor >= GL_CONSTANT_COLOR && factor <= GL_ONE_MINUS_CONSTANT_ALPHA);
}

// Destination factors are the same set at every level, GL_SRC_ALPHA_SATURATE included.
bool GLESv2Validate::blendDst(GLenum factor) { return blendSrc(factor); }

// Both arguments have to be right. GL_DONT_CARE, GL_FASTEST and GL_NICEST are the consecutive
// values 0x1100 to 0x1102.
bool GLESv2Validate::hintValue(GLenum target, GLenum mode) {
    const bool knownTarget =
        target == GL_FRAGMENT_SHADER_DERIVATIVE_HINT || target == GL_GENERATE_MIPMAP_HINT;
    return knownTarget && mode >= GL_DONT_CARE && mode <= GL_NICEST;
}

bool GLESv2Validate::pixelStoreParam(const GLEScontext* ctx, GLenum pname) {
    return isIn(kPixelStoreParamsEs2, pname) ||
           acceptedFrom(levelOf(ctx), pname, kPixelStoreParamsEs3);
}

// Covers only targets added after GLES 2, so GL_TEXTURE_2D gives false. GL_TEXTURE_BUFFER follows
// the same rule as in laterBufferTarget(), so a context either has buffer textures in both places
// or in neither.
bool GLESv2Validate::laterTextureTarget(const GLEScontext* ctx, GLenum target) {
    const Level level = levelOf(ctx);
    if (target == GL_TEXTURE_BUFFER) return textureBufferAllowed(ctx, level);
    return acceptedFrom(level, target, kTextureTargetsEs3, kTextureTargetsEs31);
}

bool GLESv2Validate::textureParams(const GLEScontext* ctx, GLenum pname) {
    return isIn(kTextureParamsEs2, pname) ||
           acceptedFrom(levelOf(ctx), pname, kTextureParamsEs3, kTextureParamsEs31);
}

// Multisample textures need 3.1, the same level at which laterTextureTarget() begins to accept the
// target.
bool GLESv2Validate::textureImageTarget(const GLEScontext* ctx, GLenum target) {
    return GLESvalidate::textureImageTarget(target) ||
           (target == GL_TEXTURE_2D_MULTISAMPLE && levelOf(ctx) >= Level::Es31);
}

bool GLESv2Validate::cubeMapFace(GLenum target) { return isCubeMapFaceTarget(target); }

// On GLES 3 the list alone decides, without the host's caps. On GLES 2 the answer may depend on
// the caps, which GLESvalidate weighs.
bool GLESv2Validate::pixelType(const GLEScontext* ctx, GLenum type) {
    if (levelOf(ctx) >= Level::Es3) return isIn(kPixelTypesEs3, type);
    return isIn(kPixelTypesEs2, type) || GLESvalidate::pixelType(ctx->getCaps(), type);
}

// The level picks one list or the other, so GL_RGBA_INTEGER does not come from this file's lists
// on GLES 2. Unlike pixelType(), both levels still fall back on GLESvalidate and the caps.
bool GLESv2Validate::pixelFormat(const GLEScontext* ctx, GLenum format) {
    const bool own = levelOf(ctx) >= Level::Es3 ? isIn(kPixelFormatsEs3, format)
                                                : isIn(kPixelFormatsEs2, format);
    return own || GLESvalidate::pixelFormat(ctx->getCaps(), format);
}

// Goes from the formats common to all contexts, through those of GLES 3, to the pixel formats. The
// last step works because an unsized internal format such as GL_RGBA is the same enum value as the
// pixel format.
bool GLESv2Validate::pixelInternalFormat(const GLEScontext* ctx, GLenum internalformat) {
    if (isIn(kInternalFormatsEs2, internalformat)) return true;
    if (levelOf(ctx) >= Level::Es3 && isEs3InternalFormat(internalformat)) return true;
    return GLESvalidate::pixelFormat(ctx->getCaps(), internalformat);
}

bool GLESv2Validate::pixelCombination(const GLEScontext* ctx, GLenum internalformat,
                                      GLenum format, GLenum type) {
    // An unsized internal format passes with whatever type comes with it, since the type is not
    // looked at; it needs its own check through pixelType().
    if (internalformat == format) return true;
    // For these four formats a GLES 2 context gets its final answer here, and the GLES 3 table
    // below is not consulted. Other formats, such as GL_DEPTH_COMPONENT, go on to the table on
    // every level.
    if (levelOf(ctx) < Level::Es3 &&
        (format == GL_RED || format == GL_RG || format == GL_RGB || format == GL_RGBA)) {
        return es2ColorCombination(internalformat, format, type);
    }
    // All three values have to match one row; two matching values from different rows do not make
    // a valid combination.
    for (const TexImageCombination& c : kGles3TexImageCombinations) {
        if (c.internalformat == internalformat && c.format == format && c.type == type) {
            return true;
        }
    }
    // Beyond that table: BGRA8 and the compressed formats the host may take as plain pixels,
    // each with the one (format, type) its storage is described by.
    if (internalformat == GL_BGRA8_EXT || isEtc2Format(internalformat) ||
        isAstcFormat(internalformat)) {
        // GL_NONE is the start value because the mapping leaves its outputs alone for a format it
        // does not know, and the comparison below then fails for any real format.
        // GL_COMPRESSED_RGB8_ETC2, for one, passes only with GL_RGB and GL_UNSIGNED_BYTE.
        GLenum sizedFormat = GL_NONE;
        GLenum sizedType = GL_NONE;
        formatAndTypeForSizedFormat(internalformat, &sizedFormat, &sizedType);
        return format == sizedFormat && type == sizedType;
    }
    return false;
}

// Tells only whether the value belongs to a known compressed family. Neither the context's level
// nor the host's support is considered, so true does not mean the host can take the data.
bool GLESv2Validate::isCompressedFormat(GLenum internalformat) {
    return isS3tcFormat(internalformat) || isEtcFormat(internalformat) ||
           isRgtcFormat(internalformat) || isBptcFormat(internalformat) ||
           isAstcFormat(internalformat);
}

// The list for GLES 3.0 is passed empty on purpose: compute shaders begin at 3.1, and 3.0 adds no
// shader type.
bool GLESv2Validate::shaderType(const GLEScontext* ctx, GLenum type) {
    return isIn(kShaderTypesEs2, type) ||
           acceptedFrom(levelOf(ctx), type, {}, kShaderTypesEs31);
}

// The six precision enums are consecutive, 0x8DF0 to 0x8DF5: low, medium and high float, then low,
// medium and high int.
bool GLESv2Validate::precisionType(GLenum type) {
    return type >= GL_LOW_FLOAT && type <= GL_HIGH_INT;
}

// The work group size and the atomic counter buffers need 3.1, as compute shaders do.
bool GLESv2Validate::programParam(const GLEScontext* ctx, GLenum pname) {
    return isIn(kProgramParamsEs2, pname) ||
           acceptedFrom(levelOf(ctx), pname, kProgramParamsEs3, kProgramParamsEs31);
}

// The null test has to come first, since strncmp may not be given null. Names starting with gl_
// are reserved by GLSL: "gl_Vertex" is refused, while "gl" and "my_gl_pos" pass.
bool GLESv2Validate::attribName(const char* name) {
    return name != nullptr && std::strncmp(name, "gl_", 3) != 0;
}

// The index is signed, so a negative one is caught here. With a limit of 16 the valid indices are
// 0 to 15.
bool GLESv2Validate::attribIndex(int index, int limit) { return index >= 0 && index < limit; }

// Without caps, or with a limit that is not positive, every index is refused. The test for a
// positive limit must precede the cast: a limit of -1 would turn into 4294967295 and let nearly
// any index through.
bool GLESv2Validate::arrayIndex(const GLEScontext* ctx, GLuint index) {
    const GLSupport* caps = ctx->getCaps();
    return caps && caps->maxVertexAttribs > 0 &&
           index < static_cast<GLuint>(caps->maxVertexAttribs);
}

// Gives the format and type by which pixels of a sized internal format are described. Both
// pointers must be valid, and both values are written together or not at all, so callers set them
// beforehand to what an unknown format should yield.
void GLESv2Validate::formatAndTypeForSizedFormat(GLenum internalformat, GLenum* format,
                                                 GLenum* type) {
    auto set = [&](GLenum f, GLenum t) {
        *format = f;
        *type = t;
    };
    // ASTC is a whole family of block sizes, tested by a predicate before the switch instead of
    // one case per format. All of them are described as 8-bit RGBA.
    if (isAstcFormat(internalformat)) {
        set(GL_RGBA, GL_UNSIGNED_BYTE);
        return;
    }
    switch (internalformat) {
        // GL_RGB565 is described as three separate bytes per pixel, not as the packed
        // GL_UNSIGNED_SHORT_5_6_5, and the ETC2 formats without alpha share that description. Code
        // that sizes buffers from this answer gets 3 bytes per pixel.
        case GL_RGB8:
        case GL_SRGB8:
        case GL_RGB565:
        case GL_COMPRESSED_RGB8_ETC2:
        case GL_COMPRESSED_SRGB8_ETC2:
            set(GL_RGB, GL_UNSIGNED_BYTE);
            break;
        // GL_RGBA4 and GL_RGB5_A1 likewise become four bytes per pixel instead of a packed 16-bit
        // type. Punch-through alpha counts as a full alpha channel.
        case GL_RGBA4:
        case GL_RGB5_A1:
        case GL_RGBA8:
        case GL_SRGB8_ALPHA8:
        case GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2:
        case GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2:
        case GL_COMPRESSED_RGBA8_ETC2_EAC:
        case GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC:
            set(GL_RGBA, GL_UNSIGNED_BYTE);
            break;
        case GL_RGB10_A2: set(GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV); break;
        case GL_RGBA16F: set(GL_RGBA, GL_HALF_FLOAT); break;
        case GL_RGBA32F: set(GL_RGBA, GL_FLOAT); break;
        case GL_RGBA8_SNORM: set(GL_RGBA, GL_BYTE); break;
        case GL_RGB8_SNORM: set(GL_RGB, GL_BYTE); break;
        case GL_RGB16F: set(GL_RGB, GL_HALF_FLOAT); break;
        case GL_RGB32F: set(GL_RGB, GL_FLOAT); break;
        case GL_R11F_G11F_B10F: set(GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV); break;
        case GL_RGB9_E5: set(GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV); break;
        case GL_RG8: set(GL_RG, GL_UNSIGNED_BYTE); break;
        case GL_RG8_SNORM: set(GL_RG, GL_BYTE); break;
        case GL_RG16F: set(GL_RG, GL_HALF_FLOAT); break;
        // EAC channels carry 11 bits, more than a byte holds, so these formats are described as
        // float. The signed and unsigned variants share one description.
        case GL_RG32F:
        case GL_COMPRESSED_RG11_EAC:
        case GL_COMPRESSED_SIGNED_RG11_EAC:
            set(GL_RG, GL_FLOAT);
            break;
        case GL_R8: set(GL_RED, GL_UNSIGNED_BYTE); break;
        case GL_R8_SNORM: set(GL_RED, GL_BYTE); break;
        // GL_R16F is described as float data, unlike GL_RG16F above.
        case GL_R16F:
        case GL_R32F:
        case GL_COMPRESSED_R11_EAC:
        case GL_COMPRESSED_SIGNED_R11_EAC:
            set(GL_RED, GL_FLOAT);
            break;
        // Integer formats need the _INTEGER pixel formats, because GL does not convert between
        // integer and normalised data. The type follows the width and sign in the name: GL_R16UI
        // gives GL_RED_INTEGER with GL_UNSIGNED_SHORT.
        case GL_R8I: set(GL_RED_INTEGER, GL_BYTE); break;
        case GL_R8UI: set(GL_RED_INTEGER, GL_UNSIGNED_BYTE); break;
        case GL_R16I: set(GL_RED_INTEGER, GL_SHORT); break;
        case GL_R16UI: set(GL_RED_INTEGER, GL_UNSIGNED_SHORT); break;
        case GL_R32I: set(GL_RED_INTEGER, GL_INT); break;
        case GL_R32UI: set(GL_RED_INTEGER, GL_UNSIGNED_INT); break;
        case GL_RG8I: set(GL_RG_INTEGER, GL_BYTE); break;
        case GL_RG8UI: set(GL_RG_INTEGER, GL_UNSIGNED_BYTE); break;
        case GL_RG16I: set(GL_RG_INTEGER, GL_SHORT); break;
        case GL_RG16UI: set(GL_RG_INTEGER, GL_UNSIGNED_SHORT); break;
        case GL_RG32I: set(GL_RG_INTEGER, GL_INT); break;
        case GL_RG32UI: set(GL_RG_INTEGER, GL_UNSIGNED_INT); break;
        case GL_RGB8I: set(GL_RGB_INTEGER, GL_BYTE); break;
        case GL_RGB8UI: set(GL_RGB_INTEGER, GL_UNSIGNED_BYTE); break;
        case GL_RGB16I: set(GL_RGB_INTEGER, GL_SHORT); break;
        case GL_RGB16UI: set(GL_RGB_INTEGER, GL_UNSIGNED_SHORT); break;
        case GL_RGB32I: set(GL_RGB_INTEGER, GL_INT); break;
        case GL_RGB32UI: set(GL_RGB_INTEGER, GL_UNSIGNED_INT); break;
        case GL_RGBA8I: set(GL_RGBA_INTEGER, GL_BYTE); break;
        case GL_RGBA8UI: set(GL_RGBA_INTEGER, GL_UNSIGNED_BYTE); break;
        case GL_RGBA16I: set(GL_RGBA_INTEGER, GL_SHORT); break;
        case GL_RGBA16UI: set(GL_RGBA_INTEGER, GL_UNSIGNED_SHORT); break;
        case GL_RGBA32I: set(GL_RGBA_INTEGER, GL_INT); break;
        case GL_RGBA32UI: set(GL_RGBA_INTEGER, GL_UNSIGNED_INT); break;
        // The one packed integer format: all four channels share a single 32-bit value, so the
        // type is the same as for GL_RGB10_A2 and only the pixel format differs.
        case GL_RGB10_A2UI: set(GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV); break;
        case GL_DEPTH_COMPONENT16: set(GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT); break;
        // Depth of 24 bits has no type of its own and is described by a full 32-bit unsigned int.
        case GL_DEPTH_COMPONENT24: set(GL_DEPTH_COMPONENT, GL_UNSIGNED_INT); break;
        case GL_DEPTH_COMPONENT32F: set(GL_DEPTH_COMPONENT, GL_FLOAT); break;
        case GL_DEPTH24_STENCIL8: set(GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8); break;
        case GL_DEPTH32F_STENCIL8:
            set(GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV);
            break;
        case GL_BGRA8_EXT: set(GL_BGRA_EXT, GL_UNSIGNED_BYTE); break;
        default:
            break;  // not a sized format: the caller's values stand
    }
}

// Size in bytes of one value of a GL type. The caller gets a usable number even for a type nobody
// knows, at the price of a log line.
int sizeOfType(GLenum type) {
    switch (type) {
        // Sized by the decoders' table but not by these checks: warned about like unknown types.
        case GL_SAMPLER_3D:
        case GL_SAMPLER_2D_SHADOW:
        case GL_SAMPLER_2D_ARRAY:
        case GL_SAMPLER_2D_ARRAY_SHADOW:
        case GL_SAMPLER_CUBE_SHADOW:
        case GL_INT_SAMPLER_2D:
        case GL_INT_SAMPLER_3D:
        case GL_INT_SAMPLER_CUBE:
        case GL_INT_SAMPLER_2D_ARRAY:
        case GL_UNSIGNED_INT_SAMPLER_2D:
        case GL_UNSIGNED_INT_SAMPLER_3D:
        case GL_UNSIGNED_INT_SAMPLER_CUBE:
        case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY:
        case GL_IMAGE_2D:
        case GL_IMAGE_3D:
            break;
        default:
            // A size of 0 from the table means the type is unknown. Such types leave the switch
            // like the samplers and images listed above and end at the warning.
            if (const uint32_t size = glUtilsKnownTypeSize(type)) return static_cast<int>(size);
            break;
    }
    // The fallback of 4 bytes looks the same to the caller as a real size of 4, so this line on
    // stderr is the only sign that the size was assumed.
    fprintf(stderr, "%s: WARNING: unknown type 0x%x. assuming 32 bits.\n", "sizeOfType", type);
    return 4;
}
