// The GLES 1.x buffer, texture-name, texture-image, texture-environment and texture-parameter
// entry points, and the texture records of the share group they keep in step with the host.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmFrame.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles1 {
namespace {

// The caller's byte count is unknown: the plain forms trust the GL rules.
constexpr uint64_t kUnbounded = UINT64_MAX;

using CompressedContextAdapter = CompressedTextureContextOf<GLEScmContext>;

// The host's limit, or 2048 when the capabilities hold no positive value, so that level and size
// checks always have a usable bound.
int32_t maxTextureSize(const GLEScmContext* ctx) {
    const int32_t size = ctx->getCaps()->maxTexSize;
    return size > 0 ? size : 2048;
}

// floor(log2(v)) for v >= 1.
int floorLog2(uint64_t v) {
    // For 10 the value goes 5, 2, 1, which gives 3. Zero skips the loop and also gives 0, so
    // callers that must tell an empty size apart check it first.
    int level = 0;
    while (v > 1) {
        v >>= 1;
        ++level;
    }
    return level;
}

// With a maximum size of 2048, levels 0 to 11 pass, level 11 being the 1x1 end of the largest
// chain.
bool levelValid(const GLEScmContext* ctx, GLint level) {
    return level >= 0 && level <= floorLog2(static_cast<uint64_t>(maxTextureSize(ctx)));
}

// A size of an image at `level`: no larger than the maximum texture size at that level, so
// that no level stands for a level 0 beyond the limit.
bool sizeValid(const GLEScmContext* ctx, GLsizei size, GLint level = 0) {
    // With a maximum of 4096, level 2 allows 4096 >> 2 = 1024. Shifting by a negative count or by
    // the full width of the type is undefined, so levels outside 1 to 30 use a shift of 0. The
    // negative levels of paletted images are therefore held to the full maximum.
    const int shift = level > 0 && level < 31 ? level : 0;
    return size >= 0 && size <= (maxTextureSize(ctx) >> shift);
}

// The highest level of a full mipmap chain over a level 0 of that size; none for an empty one.
bool topLevelOf(uint64_t width, uint64_t height, unsigned int* level) {
    // The longer side decides: 64x16 has levels 0 to 6, the short side staying at 1 once it gets
    // there. When both sides are 0, `*level` is left untouched.
    const uint64_t largest = std::max(width, height);
    if (largest == 0) return false;
    *level = static_cast<unsigned int>(floorLog2(largest));
    return true;
}

// Records a (re)specified image of the bound texture; answers whether the translator must
// generate the mipmaps after the upload.
bool initTexImage2D(GLEScmContext* ctx, GLenum target, GLint level, GLint internalformat,
                    GLsizei width, GLsizei height, GLint border, const GLenum* format,
                    const GLenum* type) {
    // Without a group there is no record to read the mipmap setting from, so the caller uploads
    // and generates nothing.
    if (!ctx->shareGroup()) return false;
    TextureData* rec = getTextureTargetData(ctx, target);
    if (!rec) return false;
    rec->hasImage = true;
    const bool autoMipmap = rec->autoMipmap;
    unsigned int recorded = static_cast<unsigned int>(level);
    // With automatic mipmaps the whole chain will exist after the upload, so its top level is
    // recorded in place of the given one: a 64x32 level 0 records 6. An empty image has no chain
    // and records 0.
    if (autoMipmap && !topLevelOf(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                  &recorded)) {
        recorded = 0;
    }
    // The record describes the texture by its level 0. Later checks, such as the bounds in
    // texSubImage2D and the power-of-two test in glGenerateMipmapOES, read these sizes, so another
    // level must not overwrite them.
    if (level == 0) {
        rec->internalFormat = static_cast<GLenum>(internalformat);
        rec->width = static_cast<unsigned int>(width);
        rec->height = static_cast<unsigned int>(height);
        rec->border = static_cast<unsigned int>(border);
        // Both pointers are optional; a null one keeps the value already recorded.
        if (format) rec->format = *format;
        if (type) rec->type = *type;
        ctx->leaveEglImage(target, rec);
        rec->resetSaveableTexture();
    }
    // After a fresh record of level 0, which starts from no levels.
    rec->setMipmapLevelAtLeast(recorded);
    rec->makeDirty();
    return autoMipmap;
}

// Core profile and GLES 2 hosts have glGenerateMipmap; other hosts are reached through the EXT
// entry. The texture must still be bound and its image already uploaded, as the host builds the
// chain from what it holds.
void generateMipmapAfterUpload(GLenum target) {
    if ((::isCoreProfile() || isGles2Gles()) && !isCubeMapFaceTarget(target)) {
        D::glGenerateMipmap(target);
    } else if (isGles2Gles() || ::isCoreProfile()) {
        // A face of a cube map: the host generates a whole, complete map, so the levels are
        // made once the last face (guests give them in order) is there.
        if (target == GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) D::glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
    } else {
        D::glGenerateMipmapEXT(target);
    }
}

// The common path of the plain and sized entries, and of each level that compressedTexImage2D has
// decoded. All checks come before initTexImage2D, so a refused call changes neither the record nor
// the host. After that the order is record, format translation, upload, mipmaps.
void texImage2D(GLEScmContext* ctx, GLenum target, GLint level, GLint internalformat,
                GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type,
                const GLvoid* pixels, uint64_t available) {
    const char* const fn = "glTexImage2D";
    // The line is a parameter because __LINE__ inside the lambda would name the lambda's own line,
    // not the check that failed.
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES1_SOURCE_FILE, fn, line, e); };
    const GLSupport* caps = ctx->getCaps();
    if (!GLESvalidate::textureImageTarget(target) ||
        !GLESvalidate::pixelFormat(caps, static_cast<GLenum>(internalformat)) ||
        !GLESvalidate::pixelFormat(caps, format) || !GLESvalidate::pixelType(caps, type)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    // GLES 1.x does not convert between formats on upload, so the internal format must equal the
    // format of the pixels. The unsized names decoded images are given below exist to pass this
    // test.
    if (!GLESvalidate::pixelOp(format, type) || static_cast<GLenum>(internalformat) != format) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    if (!levelValid(ctx, level) || !sizeValid(ctx, width, level) ||
        !sizeValid(ctx, height, level)) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    // Null pixels are legal and reserve storage without reading anything, so no byte count applies
    // to them. The plain entries pass kUnbounded and skip the test as well.
    if (pixels && available != kUnbounded &&
        clientImageBytes(ctx, GL_UNPACK_ALIGNMENT, format, type, width, height) > available) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    // Recorded with the guest's own formats, before the core profile branch swaps in the host's.
    // The answer is kept until the upload is done.
    const bool needAutoMipmap =
        initTexImage2D(ctx, target, level, internalformat, width, height, border, &format, &type);
    GLint hostInternal = internalformat;
    GLenum hostFormat = format;
    // A core profile has no alpha or luminance formats. The context may replace both host formats
    // here, while the record keeps what the guest asked for.
    if (::isCoreProfile()) {
        ctx->prepareCoreProfileEmulatedTexture(getTextureTargetData(ctx, target), false, target,
                                               format, type, &hostInternal, &hostFormat);
    }
    D::glTexImage2D(target, level, hostInternal, width, height, border, hostFormat, type, pixels);
    // Generation reads the image just uploaded, so it must follow the host call.
    if (needAutoMipmap) generateMipmapAfterUpload(target);
}

// Updates part of an existing image. Unlike texImage2D it leaves the recorded size and formats
// alone, and uses the recorded size as the bound for the rectangle.
void texSubImage2D(GLEScmContext* ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                   GLsizei width, GLsizei height, GLenum format, GLenum type,
                   const GLvoid* pixels, uint64_t available) {
    const char* const fn = "glTexSubImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES1_SOURCE_FILE, fn, line, e); };
    const GLSupport* caps = ctx->getCaps();
    if (!GLESvalidate::textureImageTarget(target) || !GLESvalidate::pixelFormat(caps, format) ||
        !GLESvalidate::pixelType(caps, type)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    if (!GLESvalidate::pixelOp(format, type)) return error(GL_INVALID_OPERATION, __LINE__);
    if (!levelValid(ctx, level)) return error(GL_INVALID_VALUE, __LINE__);
    if (xoffset < 0 || yoffset < 0 || width < 0 || height < 0) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // With a group present, a missing record means there is no known texture to update.
        if (!rec) return error(GL_INVALID_OPERATION, __LINE__);
        // The sums are made in 64 bits. An offset of 2147483647 plus a width of 1 would overflow a
        // 32-bit int and could slip under the limit. A rectangle that ends exactly at the edge
        // passes.
        if (static_cast<int64_t>(xoffset) + width > static_cast<int64_t>(rec->width) ||
            static_cast<int64_t>(yoffset) + height > static_cast<int64_t>(rec->height)) {
            return error(GL_INVALID_VALUE, __LINE__);
        }
    }
    // Null is an error here, whereas in texImage2D it asks for storage without contents: an update
    // has nothing to do without pixels.
    if (!pixels) return error(GL_INVALID_OPERATION, __LINE__);
    if (available != kUnbounded &&
        clientImageBytes(ctx, GL_UNPACK_ALIGNMENT, format, type, width, height) > available) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    GLenum hostFormat = format;
    if (::isCoreProfile()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // An emulated format was stored under another host format, so the update must name that
        // one too. The internal format is discarded, because storage is not specified again.
        if (rec && isCoreProfileEmulatedFormat(format)) {
            GLint ignored = 0;
            ctx->prepareCoreProfileEmulatedTexture(rec, false, target, format, type, &ignored,
                                                   &hostFormat);
        }
    }
    D::glTexSubImage2D(target, level, xoffset, yoffset, width, height, hostFormat, type, pixels);
    if (!ctx->shareGroup()) return;
    // The host has the new pixels by now. With automatic mipmaps the other levels would still show
    // the old image, so they are rebuilt from it.
    if (TextureData* rec = getTextureTargetData(ctx, target)) {
        if (rec->autoMipmap) generateMipmapAfterUpload(target);
        rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
        rec->makeDirty();
    }
}

// The unsized format of a sized one a decoder hands back; the GLES 1.x entry takes only those.
GLenum unsizedFormat(GLint internal, GLenum format) {
    // A decoder that answers GL_RGBA8 would fail the format checks of texImage2D, which gets
    // GL_RGBA instead. One- and two-channel results become luminance and luminance-alpha, the GLES
    // 1.x formats with that many channels. Anything else keeps the decoder's own format.
    switch (internal) {
        case GL_RGB8: return GL_RGB;
        case GL_RGBA8: return GL_RGBA;
        case GL_R8: return GL_LUMINANCE;
        case GL_RG8: return GL_LUMINANCE_ALPHA;
        default: return format;
    }
}

// A host that knows the format gets the data as it is. For other hosts the decoder calls back with
// plain images, each of which goes through texImage2D with its checks, its recording and its
// mipmap handling. Either way the record is marked with the compressed format at the end.
void compressedTexImage2D(GLEScmContext* ctx, GLenum target, GLint level, GLenum internalformat,
                          GLsizei width, GLsizei height, GLint border, GLsizei imageSize,
                          const GLvoid* data, uint64_t available) {
    const char* const fn = "glCompressedTexImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES1_SOURCE_FILE, fn, line, e); };
    if (!GLESvalidate::textureImageTarget(target)) return error(GL_INVALID_ENUM, __LINE__);
    if (!data) return error(GL_INVALID_OPERATION, __LINE__);
    // A negative level of a paletted image stands for a chain of levels, which the decoder
    // bounds by the image size; every other level must be one a texture has.
    const bool paletted = isPaletteFormat(internalformat);
    // By the paletted-texture extension, level -2 carries levels 0, 1 and 2 in one block of data,
    // so paletted images take levels of 0 or below. The sizes are tested first, so the level count
    // is worked out from sizes within the limit.
    if (imageSize < 0 || !sizeValid(ctx, width, level) || !sizeValid(ctx, height, level) ||
        (paletted ? level > 0 || !palettedLevelCount(level, width, height)
                  : !levelValid(ctx, level))) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    // The guest states `imageSize`, while `available` is what was really handed over; the first
    // may not exceed the second.
    if (available != kUnbounded && static_cast<uint64_t>(imageSize) > available) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    const bool native = hostSupportsCompressedFormat(*ctx->getCaps(), internalformat);
    if (native) {
        D::glCompressedTexImage2D(target, level, internalformat, width, height, border, imageSize,
                                  data);
    } else {
        CompressedContextAdapter adapter(ctx);
        doCompressedTexImage2D(&adapter, target, level, internalformat, width, height, border,
                               imageSize, data,
                               [ctx](GLenum t, GLint l, GLint internal, GLsizei w, GLsizei h,
                                     GLint b, GLenum f, GLenum ty, const GLvoid* pixels) {
                                   // Sized formats of a decoded image reach the entry unsized.
                                   const GLenum unsized = unsizedFormat(internal, f);
                                   // The caller's byte count describes the compressed data, not
                                   // these decoded pixels, so no bound is passed on. Errors found
                                   // in there are reported under the name glTexImage2D.
                                   texImage2D(ctx, t, l, static_cast<GLint>(unsized), w, h, b,
                                              unsized, ty, pixels, kUnbounded);
                               });
    }
    if (!ctx->shareGroup()) return;
    if (TextureData* rec = getTextureTargetData(ctx, target)) {
        // Done after the decoder's uploads, which rewrite the record for level 0. A decoded image
        // keeps the unsized format that texImage2D recorded as its internal format, and
        // `compressedFormat` holds what the guest supplied.
        rec->isCompressed = true;
        rec->compressedFormat = internalformat;
        if (native) rec->internalFormat = internalformat;
    }
}

// Formats that fail checkPaletteFormat are refused, whatever the host supports. Accepted data goes
// to the host directly or is decoded here and sent as an ordinary sub-image.
void compressedTexSubImage2D(GLEScmContext* ctx, GLenum target, GLint level, GLint xoffset,
                             GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                             GLsizei imageSize, const GLvoid* data, uint64_t available) {
    const char* const fn = "glCompressedTexSubImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES1_SOURCE_FILE, fn, line, e); };
    if (!GLEScmValidate::checkPaletteFormat(format) || !GLESvalidate::textureImageTarget(target)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    if (!levelValid(ctx, level) || imageSize < 0 || xoffset < 0 || yoffset < 0 || width < 0 ||
        height < 0) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (!data) return error(GL_INVALID_OPERATION, __LINE__);
    if (available != kUnbounded && static_cast<uint64_t>(imageSize) > available) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    if (hostSupportsCompressedFormat(*ctx->getCaps(), format)) {
        D::glCompressedTexSubImage2D(target, level, xoffset, yoffset, width, height, format,
                                     imageSize, data);
    } else {
        // The data holds one image of the sub-image's own size, whatever level it goes to.
        uint32_t decodedFormat = 0;
        auto pixels = decodePalettedSubImage(format, &decodedFormat, width, height,
                                             maxTextureSize(ctx), imageSize,
                                             static_cast<const uint8_t*>(data));
        // The decoder gives no pixels when it cannot take the data. Nothing has been sent to the
        // host at that point.
        if (!pixels) return error(GL_INVALID_VALUE, __LINE__);
        // The decoded rows have no padding. A 3-pixel RGB row is 9 bytes, and under an alignment
        // of 4 the host would step 12 bytes per row, skewing the image and reading past the end.
        D::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        D::glTexSubImage2D(target, level, xoffset, yoffset, width, height, decodedFormat,
                           GL_UNSIGNED_BYTE, pixels.get());
        // Puts back the guest's alignment, or the GL default of 4 if it never set one. Otherwise
        // the guest's next upload would be read with an alignment of 1.
        GLint alignment = 4;
        const auto& store = ctx->getPixelStorei();
        if (auto it = store.find(GL_UNPACK_ALIGNMENT); it != store.end()) alignment = it->second;
        D::glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    }
    if (!ctx->shareGroup()) return;
    if (TextureData* rec = getTextureTargetData(ctx, target)) {
        rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
        rec->makeDirty();
    }
}

// Decides where GL_GENERATE_MIPMAP goes; true when the translator carries it out and the
// entry stops.
bool handleMipmapGeneration(GLEScmContext* ctx, GLenum target, GLenum pname, bool on) {
    if (pname != GL_GENERATE_MIPMAP) return false;
    TextureData* rec = getTextureTargetData(ctx, target);
    // With no record there is nowhere to keep the setting, so the parameter goes on to the host.
    if (!rec) return false;
    unsigned int top = 0;
    // Runs ahead of the choice below, so the levels are recorded whichever side generates them: a
    // 256x64 texture records level 8. A texture without a size yet records nothing here;
    // initTexImage2D does it when the image arrives.
    if (on && topLevelOf(rec->width, rec->height, &top)) rec->setMipmapLevelAtLeast(top);
    // A compatibility host that offers GL_GENERATE_MIPMAP does the work itself. `autoMipmap` is
    // left alone there, so the upload paths do not generate the chain a second time.
    if (!::isCoreProfile() && !isGles2Gles() && ctx->getCaps()->generateMipmap) return false;
    rec->autoMipmap = on;
    return true;
}

// A target without a record is passed over silently; the caller still sends the parameter to the
// host.
void recordTexParam(GLEScmContext* ctx, GLenum target, GLenum pname, GLint value) {
    if (TextureData* rec = getTextureTargetData(ctx, target)) rec->setTexParam(pname, value);
}

// The float a fixed-point environment value stands for: scales are 16.16 reals, the other
// names take enumerants, which pass unscaled.
GLfloat texEnvFixedValue(GLenum pname, GLfixed value) {
    // A scale of 131072 means 2.0. GL_MODULATE is 8448 and has to arrive as 8448.0; treated as a
    // fixed-point real it would become about 0.129 and match no mode.
    if (pname == GL_RGB_SCALE || pname == GL_ALPHA_SCALE) return fixedToFloat(value);
    return static_cast<GLfloat>(value);
}

}  // namespace

// The number of bytes the host touches in client memory for one image, under the guest's current
// alignment for `alignmentPname`. The upload paths compare it with the size the caller vouched
// for.
uint64_t clientImageBytes(const GLEScmContext* ctx, GLenum alignmentPname, GLenum format,
                          GLenum type, GLsizei width, GLsizei height) {
    if (width <= 0 || height <= 0) return 0;
    const uint64_t bpp = s_computePixelSize(format, type, 1, 1, 1);
    // A format and type without a known pixel size give the overflow marker rather than 0, which
    // would pass as an image that needs no data.
    if (bpp == 0 || bpp == kPixelSizeOverflow) return kPixelSizeOverflow;
    uint64_t alignment = 4;
    const auto& store = ctx->getPixelStorei();
    // An alignment that was never set, or is not positive, falls back to the GL default of 4. This
    // also keeps the division below from dividing by zero.
    if (auto it = store.find(alignmentPname); it != store.end() && it->second > 0) {
        alignment = static_cast<uint64_t>(it->second);
    }
    // Widened before multiplying, as width times pixel size may not fit in 32 bits.
    const uint64_t row = static_cast<uint64_t>(width) * bpp;
    // Rounds the row up to the alignment: three RGB byte pixels take 9 bytes, and (9 + 3) / 4 * 4
    // = 12.
    const uint64_t pitch = (row + alignment - 1) / alignment * alignment;
    // The last row needs no padding after it. Two rows of the example take 12 + 9 = 21 bytes, and
    // a caller with exactly 21 must not be refused.
    return pitch * static_cast<uint64_t>(height - 1) + row;
}

// ---- Buffers.

void glGenBuffers(GLsizei n, GLuint* buffers) {
    // The macro supplies `ctx` and leaves the entry when there is no current context, so the code
    // after it can use the pointer. The other entries open the same way.
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(n < 0, GL_INVALID_VALUE);
    ctx->genBuffers(n, buffers);
}

void glBindBuffer(GLenum target, GLuint buffer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::bufferTarget(target), GL_INVALID_ENUM);
    // The context notes the guest's name and answers with the host's, which is the one the host
    // must be given.
    const GLuint hostName = ctx->bindBuffer(target, buffer);
    // Lives to the end of the entry and so spans the host bind below. Unbinding has no host name
    // and hands it no group.
    HostBindScope hostBind(hostName ? ctx->shareGroup().get() : nullptr);
    D::glBindBuffer(target, hostName);
}

void glBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, GLenum usage) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::bufferTarget(target), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(size < 0, GL_INVALID_VALUE);
    // Null data reserves `size` bytes without contents, so the length of what can be copied is 0
    // even though the buffer is not empty.
    const size_t dataLength = data ? static_cast<size_t>(size) : 0;
    // The host call travels as a callback, leaving it to setBufferData when the host is reached. A
    // refusal is reported as running out of memory.
    GLES1_ERROR_IF(
        !ctx->setBufferData(target, size, data, dataLength, usage,
                            [&](GLESbuffer&) { D::glBufferData(target, size, data, usage); }),
        GL_OUT_OF_MEMORY);
}

void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::bufferTarget(target), GL_INVALID_ENUM);
    GLES1_ERROR_IF(offset < 0 || size < 0, GL_INVALID_VALUE);
    const size_t dataLength = data ? static_cast<size_t>(size) : 0;
    // Follows the pattern of glBufferData, but a refusal here counts as a bad value rather than a
    // lack of memory.
    GLES1_ERROR_IF(!ctx->setBufferSubData(
                       target, offset, size, data, dataLength,
                       [&](GLESbuffer&) { D::glBufferSubData(target, offset, size, data); }),
                   GL_INVALID_VALUE);
}

void glDeleteBuffers(GLsizei n, const GLuint* buffers) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(n < 0, GL_INVALID_VALUE);
    ctx->deleteBuffers(n, buffers);
}

// ---- Texture names.

void glGenTextures(GLsizei n, GLuint* textures) {
    GLES1_CTX_OR_RETURN();
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !textures) return;
    for (GLsizei i = 0; i < n; ++i) {
        // This hands out names alone. The record and the target of a texture come with its first
        // bind, in bindTexture.
        textures[i] = static_cast<GLuint>(group->genName(NamedObjectType::TEXTURE, 0, true));
    }
}

void glBindTexture(GLenum target, GLuint texture) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::textureTarget(target), GL_INVALID_ENUM);
    // A false answer means the texture already belongs to another kind of target; the earlier
    // binding is still in place.
    GLES1_ERROR_IF(!bindTexture(ctx, target, texture), GL_INVALID_OPERATION);
}

void glDeleteTextures(GLsizei n, const GLuint* textures) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !textures) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = textures[i];
        // Zero names the default texture, which cannot be deleted; GL ignores it in the list.
        if (name == 0) continue;
        for (GLenum target : {GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP}) {
            // GL returns a deleted texture's binding to 0. The context has to follow before the
            // name goes, or later calls on this target would look up a record under a deleted
            // name.
            if (ctx->getBoundTexture(target) == name) ctx->setBoundTexture(target, 0);
        }
        group->deleteName(NamedObjectType::TEXTURE, name);
    }
}

// ---- Texture images.

void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width,
                  GLsizei height, GLint border, GLenum format, GLenum type, const GLvoid* pixels) {
    GLES1_CTX_OR_RETURN();
    // No byte count comes with this form, so the image size goes unchecked against the caller's
    // memory.
    texImage2D(ctx, target, level, internalformat, width, height, border, format, type, pixels,
               kUnbounded);
}

void glTexImage2DWithDataSize(GLenum target, GLint level, GLint internalformat, GLsizei width,
                              GLsizei height, GLint border, GLenum format, GLenum type,
                              const GLvoid* pixels, GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    // A negative count becomes 0. Cast directly to an unsigned type it would turn into a huge
    // number and let every image through.
    texImage2D(ctx, target, level, internalformat, width, height, border, format, type, pixels,
               static_cast<uint64_t>(std::max(dataSize, 0)));
}

void glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                     GLsizei height, GLenum format, GLenum type, const GLvoid* pixels) {
    GLES1_CTX_OR_RETURN();
    texSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format, type, pixels,
                  kUnbounded);
}

void glTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLsizei width, GLsizei height, GLenum format, GLenum type,
                                 const GLvoid* pixels, GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    // The count is clamped at 0 for the same reason as in glTexImage2DWithDataSize.
    texSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format, type, pixels,
                  static_cast<uint64_t>(std::max(dataSize, 0)));
}

void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLint border, GLsizei imageSize, const GLvoid* data) {
    GLES1_CTX_OR_RETURN();
    compressedTexImage2D(ctx, target, level, internalformat, width, height, border, imageSize,
                         data, kUnbounded);
}

void glCompressedTexImage2DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLint border,
                                        GLsizei imageSize, const GLvoid* data, GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    // `dataSize` bounds the compressed bytes, so it is compared with `imageSize` and not with the
    // size of the decoded image.
    compressedTexImage2D(ctx, target, level, internalformat, width, height, border, imageSize,
                         data, static_cast<uint64_t>(std::max(dataSize, 0)));
}

void glCompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                               const GLvoid* data) {
    GLES1_CTX_OR_RETURN();
    compressedTexSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format,
                            imageSize, data, kUnbounded);
}

void glCompressedTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLsizei width, GLsizei height,
                                           GLenum format, GLsizei imageSize, const GLvoid* data,
                                           GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    // Here too the count covers the compressed bytes, before any decoding.
    compressedTexSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format,
                            imageSize, data, static_cast<uint64_t>(std::max(dataSize, 0)));
}

void glCopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,
                      GLsizei width, GLsizei height, GLint border) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::pixelFormat(ctx->getCaps(), internalformat) ||
                       !GLESvalidate::textureImageTarget(target),
                   GL_INVALID_ENUM);
    // The border is known to be 0 from here on, so the calls below pass a literal 0.
    GLES1_ERROR_IF(border != 0, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!levelValid(ctx, level) || !sizeValid(ctx, width, level) ||
                       !sizeValid(ctx, height, level),
                   GL_INVALID_VALUE);
    // A copy names no pixel format or type, so both are derived from the internal format to give
    // the record the same fields an upload would.
    GLenum format = baseFormatOfInternalFormat(internalformat);
    GLenum type = accurateTypeOfInternalFormat(internalformat);
    // Must come before the test below, which reads the format just recorded.
    initTexImage2D(ctx, target, level, static_cast<GLint>(internalformat), width, height, 0,
                   &format, &type);
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    if (rec && ::isCoreProfile() && isCoreProfileEmulatedFormat(rec->format)) {
        GLint internal = static_cast<GLint>(internalformat);
        GLenum hostFormat = format;
        ctx->prepareCoreProfileEmulatedTexture(rec, false, target, format, type, &internal,
                                               &hostFormat);
        // A core profile host cannot copy into a format it lacks. The context does the copy with
        // the replacement format, and the plain copy below must not run as well.
        ctx->copyTexImageWithEmulation(rec, false, target, level, static_cast<GLenum>(internal),
                                       0, 0, x, y, width, height, 0);
        return;
    }
    D::glCopyTexImage2D(target, level, internalformat, x, y, width, height, 0);
}

void glCopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,
                         GLint y, GLsizei width, GLsizei height) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::textureImageTarget(target), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!levelValid(ctx, level), GL_INVALID_VALUE);
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        GLES1_ERROR_IF(!rec, GL_INVALID_OPERATION);
        // The contents change on the host, out of the framebuffer, so the record has to be marked
        // even though no pixels pass through here.
        rec->makeDirty();
    }
    D::glCopyTexSubImage2D(target, level, xoffset, yoffset, x, y, width, height);
}

void glGenerateMipmapOES(GLenum target) {
    GLES1_CTX_OR_RETURN();
    // glGenerateMipmapOES belongs to the framebuffer object extension, so it exists only where the
    // host has those.
    GLES1_ERROR_IF(!ctx->getCaps()->framebufferObjects, GL_INVALID_OPERATION);
    GLES1_ERROR_IF(target != GL_TEXTURE_2D, GL_INVALID_ENUM);
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    if (rec) {
        // A power of two has a single bit set: 64 & 63 is 0, while 96 & 95 is 64. Zero would pass
        // the bit test and is excluded by hand, which also refuses a texture that has no level 0
        // yet.
        const auto pow2 = [](unsigned int v) { return v != 0 && (v & (v - 1)) == 0; };
        GLES1_ERROR_IF(!pow2(rec->width) || !pow2(rec->height), GL_INVALID_OPERATION);
        unsigned int top = 0;
        // The record learns of the whole chain here, since the levels are made by the host and not
        // uploaded one by one.
        if (topLevelOf(rec->width, rec->height, &top)) rec->setMipmapLevelAtLeast(top);
    }
    // The same choice of entry as in generateMipmapAfterUpload, without its cube map case, as the
    // target is GL_TEXTURE_2D by now.
    if (::isCoreProfile() || isGles2Gles()) {
        D::glGenerateMipmap(target);
    } else {
        D::glGenerateMipmapEXT(target);
    }
}

// ---- Texture environment.

void glTexEnvf(GLenum target, GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    // Environment state belongs to the context, not to a texture, so it goes there and no texture
    // record is touched.
    ctx->texEnvf(target, pname, param);
}

void glTexEnvfv(GLenum target, GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    ctx->texEnvfv(target, pname, params);
}

void glTexEnvi(GLenum target, GLenum pname, GLint param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    ctx->texEnvi(target, pname, param);
}

void glTexEnviv(GLenum target, GLenum pname, const GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    ctx->texEnviv(target, pname, params);
}

void glTexEnvx(GLenum target, GLenum pname, GLfixed param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    // After conversion the fixed-point form shares the float path, so there is no separate
    // fixed-point state to keep.
    ctx->texEnvf(target, pname, texEnvFixedValue(pname, param));
}

void glTexEnvxv(GLenum target, GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexEnvParameter(target, pname), GL_INVALID_ENUM);
    // Only the colour has four components. For any other name the caller's array may hold a single
    // value, so reading four would run past its end; the rest stay zero.
    GLfloat values[4] = {};
    if (pname == GL_TEXTURE_ENV_COLOR) {
        // Colour components are 16.16 reals, with 65536 standing for 1.0.
        for (int k = 0; k < 4; ++k) values[k] = fixedToFloat(params[k]);
    } else {
        values[0] = texEnvFixedValue(pname, params[0]);
    }
    ctx->texEnvfv(target, pname, values);
}

// ---- Texture parameters.

void glTexParameterf(GLenum target, GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    // Asked first: when the translator generates the mipmaps itself, the setting lives in
    // `autoMipmap`, and the host, which may not know the name, must not see it.
    if (handleMipmapGeneration(ctx, target, pname, param != 0.0f)) return;
    // The record holds integers. The enumerants survive the cast, and the host still gets the
    // float as it came.
    recordTexParam(ctx, target, pname, static_cast<GLint>(param));
    D::glTexParameterf(target, pname, param);
}

void glTexParameteri(GLenum target, GLenum pname, GLint param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    if (handleMipmapGeneration(ctx, target, pname, param != 0)) return;
    recordTexParam(ctx, target, pname, param);
    D::glTexParameteri(target, pname, param);
}

void glTexParameterx(GLenum target, GLenum pname, GLfixed param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    if (handleMipmapGeneration(ctx, target, pname, param != 0)) return;
    // The value is taken as an enumerant and not as a 16.16 real: GL_LINEAR arrives as 9729 and
    // must stay 9729. Scaling it would leave about 0.148.
    recordTexParam(ctx, target, pname, param);
    D::glTexParameterf(target, pname, static_cast<GLfloat>(param));
}

namespace {

// The vector forms: the crop rectangle stays in the record; anything else is one value.
template <class T, class Crop, class Host>
void texParameterVector(GLEScmContext* ctx, GLenum target, GLenum pname, const T* params,
                        Crop toCrop, Host host, const char* entry, int line) {
    // The first element is read for every name that reaches this point, so `params` must hold at
    // least one value.
    if (handleMipmapGeneration(ctx, target, pname, params[0] != 0)) return;
    // The rectangle is a setting of the texture and has four values. It is stored and the function
    // returns, so `host` is not called for it.
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        TextureData* rec = getTextureTargetData(ctx, target);
        if (!rec) {
            // `entry` and `line` come from the public function, so the error names the call the
            // guest made and not this helper.
            return frameError(ctx, GLES1_SOURCE_FILE, entry, line,
                              GL_INVALID_OPERATION);
        }
        for (int k = 0; k < 4; ++k) rec->cropRect[k] = toCrop(params[k]);
        return;
    }
    // `toCrop` serves here as the plain conversion to the record's integer, so each entry must
    // pass one that also suits enumerants.
    recordTexParam(ctx, target, pname, toCrop(params[0]));
    host();
}

}  // namespace

void glTexParameterfv(GLenum target, GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    // The cast drops the fraction towards zero, so a crop value of 2.7 is kept as 2.
    texParameterVector(
        ctx, target, pname, params, [](GLfloat v) { return static_cast<GLint>(v); },
        [&] { D::glTexParameterfv(target, pname, params); }, __func__, __LINE__);
}

void glTexParameteriv(GLenum target, GLenum pname, const GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    texParameterVector(
        ctx, target, pname, params, [](GLint v) { return v; },
        [&] { D::glTexParameteriv(target, pname, params); }, __func__, __LINE__);
}

void glTexParameterxv(GLenum target, GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexParameter(target, pname), GL_INVALID_ENUM);
    // The same array type carries two meanings. Crop values are 16.16 reals, so 524288 is stored
    // as 8, while the other names carry unscaled enumerants. Each needs its own conversion; the
    // empty host callback is not reached for the crop rectangle.
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        texParameterVector(
            ctx, target, pname, params,
            [](GLfixed v) { return static_cast<GLint>(fixedToFloat(v)); }, [] {}, __func__, __LINE__);
        return;
    }
    // The host is given the enumerant as a float. The callback points at this local, which is
    // sound because texParameterVector runs it before returning.
    const GLfloat value = static_cast<GLfloat>(params[0]);
    texParameterVector(
        ctx, target, pname, params, [](GLfixed v) { return v; },
        [&] { D::glTexParameterfv(target, pname, &value); }, __func__, __LINE__);
}

}  // namespace translator::gles1
