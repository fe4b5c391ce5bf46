// Texture objects and images of the GLES 2/3 translator: units and bindings, names, 2D and 3D
// images, immutable storage, copies, mipmaps, compressed images (decoded on the CPU where the
// host lacks the format), texture parameters and their queries, level queries, the read-back of
// texture images and glReadPixels. Every entry that reads or writes caller memory has a
// WithDataSize form bounded by the caller's byte count.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Textures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Framebuffers.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// The caller's byte count of a plain (host caller) form: its memory is not bounded here.
constexpr uint64_t kUnbounded = UINT64_MAX;

// What the compressed-image paths use of a translator context.
class CompressedContextAdapter : public CompressedTextureContext {
public:
    // Borrows the context without owning it. The adapters here are locals or temporaries that last
    // for one call, so the context outlives them.
    explicit CompressedContextAdapter(GLESv2Context* ctx) : m_ctx(ctx) {}
    int getMajorVersion() const override { return m_ctx->getMajorVersion(); }
    const GLSupport& getCaps() const override { return *m_ctx->getCaps(); }
    // An error the decoder reports becomes the context's own GL error; decodeLayers() reads it
    // back from there to tell whether a layer failed.
    void setError(GLenum error) override { m_ctx->setError(error); }

private:
    GLESv2Context* m_ctx;
};

GLenum decompressedFormat(GLESv2Context* ctx, GLenum format) {
    return getDecompressedInternalFormat(CompressedContextAdapter(ctx), format);
}

// ---- Records.

TextureData* findTextureData(GLESv2Context* ctx, uint64_t key) {
    // Looks only and makes nothing: null when the key has no record or when its record is of
    // another kind, since the cast is valid only for texture data.
    ObjectData* data = ctx->textureRecord(key);
    return data && data->getDataType() == TEXTURE_DATA ? static_cast<TextureData*>(data) : nullptr;
}

// The record of the key, made on first use (only for names the share group holds or is about
// to hold).
TextureData* getTextureData(GLESv2Context* ctx, uint64_t key) {
    // Null comes back only when there is no share group, so callers that have checked the group
    // use the result without a further check.
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return nullptr;
    if (TextureData* found = findTextureData(ctx, key)) return found;
    auto record = std::make_shared<TextureData>();
    // The record gets its saveable before it is put into the group, so a record found there later
    // already has one.
    record->resetSaveableTexture();
    // The pointer is taken before the move hands ownership to the share group; the record then
    // lives as long as the group keeps it.
    TextureData* raw = record.get();
    group->setObjectData(NamedObjectType::TEXTURE, key, std::move(record));
    return raw;
}

GLuint boundHostTexture(GLESv2Context* ctx, GLenum target) {
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return 0;
    // The bound name is first turned into a key for its target, so that binding 0 finds the
    // target's default texture and not host name 0.
    return group->getGlobalName(NamedObjectType::TEXTURE,
                                ctx->getTextureLocalName(target, ctx->getBoundTexture(target)));
}

// ---- Limits.

int32_t maxTextureSize(const GLESv2Context* ctx) {
    // A host that reported no size is taken to allow 16384, so the level and size checks always
    // have a positive limit to work with.
    const int32_t size = ctx->getCaps()->maxTexSize;
    return size > 0 ? size : 16384;
}

// The highest level an image of the maximum texture size has: floor(log2(max)).
int maxTextureLevel(const GLESv2Context* ctx) {
    // Each halving is one level: 16384 takes 14 shifts to reach 1, so 14 is the highest level.
    // Rounding down makes a limit that is no power of two count as the power below it.
    uint32_t size = static_cast<uint32_t>(maxTextureSize(ctx));
    int level = 0;
    while (size > 1) {
        size >>= 1;
        ++level;
    }
    return level;
}

// Both ends count: with a limit of 16384, levels 0 to 14 pass. Later code casts the level to
// unsigned, which is sound only after this check.
bool levelValid(const GLESv2Context* ctx, GLint level) {
    return level >= 0 && level <= maxTextureLevel(ctx);
}

// Takes 64 bits so callers can pass any GL size unchanged. Zero is valid, as an empty image may be
// specified.
bool sizeValid(const GLESv2Context* ctx, int64_t size) {
    return size >= 0 && size <= maxTextureSize(ctx);
}

// Size of a level of a dimension whose level-0 size is `size`: at least 1, 0 for an empty one.
uint64_t levelSize(uint64_t size, GLint level) {
    if (size == 0) return 0;
    // A width of 10 is 2 at level 2; at level 5 the shift gives 0, which becomes 1. The test for
    // 63 keeps the shift below the width of the type, where the language would leave it undefined.
    const uint64_t shifted = level >= 63 ? 0 : size >> level;
    return shifted ? shifted : 1;
}

// ---- Client pixel memory under the pixel-store state.

struct PixelStoreNames {
    // The pixel-store names of one direction, so one routine can size both uploads and reads. A
    // name of 0 means that the direction has no such parameter.
    GLenum alignment, rowLength, imageHeight, skipPixels, skipRows, skipImages;
};
constexpr PixelStoreNames kUnpack = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH,
                                     GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_PIXELS,
                                     GL_UNPACK_SKIP_ROWS,    GL_UNPACK_SKIP_IMAGES};
// Packing has no image height or skipped images in GLES.
constexpr PixelStoreNames kPack = {GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, 0,
                                   GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS, 0};

}  // namespace

TextureData* getTextureTargetData(GLESv2Context* ctx, GLenum target) {
    // Works with texture 0 as well, since the key then names the target's default texture. The
    // record is made if there is none, and the result is null without a share group.
    return getTextureData(ctx, ctx->getTextureLocalName(target, ctx->getBoundTexture(target)));
}

namespace {

// The base level the guest gave the texture bound to `target`, 0 when it gave none.
GLint guestBaseLevel(GLESv2Context* ctx, GLenum target) {
    // Without a group there is no record to look in, and the pointer used on the next line would
    // be null.
    if (!ctx->shareGroup()) return 0;
    const auto& parameters = getTextureTargetData(ctx, target)->parameters();
    const auto found = parameters.find(GL_TEXTURE_BASE_LEVEL);
    return found == parameters.end() ? 0 : found->second;
}

// Whether a base level lies past every level a texture can have: such a texture names no image
// at its base level (never complete, nothing to make a chain from).
bool baseLevelBeyondAnyLevel(const GLESv2Context* ctx, GLint base) {
    // With a maximum size of 16384 the last level is 14, so 15 is the first base level that counts
    // as beyond.
    return base > maxTextureLevel(ctx);
}

// The host driver reads past its table of levels when an image is specified for a texture
// whose base level lies past every level there can be, a value the guest may set. While such
// an image is specified the host's base level is 0 (neither value names an image the call
// reads); the host's own value is put back after (the texture of an EGL image the name stands
// for keeps the image's).
class HostBaseLevelAside {
public:
    HostBaseLevelAside(GLESv2Context* ctx, GLenum imageTarget) {
        // A cube face is a target for images only. The base level belongs to the whole cube map,
        // so the parameter calls need that target.
        const GLenum target =
            GLESv2Validate::cubeMapFace(imageTarget) ? GL_TEXTURE_CUBE_MAP : imageTarget;
        // Only targets with levels; the host refuses an image of any other.
        if (target != GL_TEXTURE_2D && target != GL_TEXTURE_CUBE_MAP && target != GL_TEXTURE_3D &&
            target != GL_TEXTURE_2D_ARRAY && target != GL_TEXTURE_CUBE_MAP_ARRAY) {
            return;
        }
        // The record answers for the common case, and the host is asked only when the guest's
        // value is out of range.
        if (!baseLevelBeyondAnyLevel(ctx, guestBaseLevel(ctx, target))) return;
        GLint hostBase = 0;
        D::glGetTexParameteriv(target, GL_TEXTURE_BASE_LEVEL, &hostBase);
        // The host's value may differ from the record's, so it decides whether anything is
        // changed, and it is the one saved.
        if (!baseLevelBeyondAnyLevel(ctx, hostBase)) return;
        m_target = target;
        m_base = hostBase;
        D::glTexParameteri(m_target, GL_TEXTURE_BASE_LEVEL, 0);
    }
    ~HostBaseLevelAside() {
        // A target of 0 means the constructor changed nothing. The restore happens when the
        // object's scope ends, so the object has to be declared before the host call it covers,
        // and the same texture must still be bound then.
        if (m_target) D::glTexParameteri(m_target, GL_TEXTURE_BASE_LEVEL, m_base);
    }
    // A copy would put the base level back a second time, perhaps after it had been changed again.
    HostBaseLevelAside(const HostBaseLevelAside&) = delete;
    HostBaseLevelAside& operator=(const HostBaseLevelAside&) = delete;

private:
    GLenum m_target = 0;
    GLint m_base = 0;
};

}  // namespace

uint64_t clientImageBytes(const GLESv2Context* ctx, bool pack, bool threeD, GLenum format,
                          GLenum type, int64_t width, int64_t height, int64_t depth) {
    // The overflow value doubles as the answer for a size that cannot be worked out. An empty
    // image needs no bytes at all, whatever rows or pixels the state says to skip.
    if (width < 0 || height < 0 || depth < 0) return kPixelSizeOverflow;
    if (width == 0 || height == 0 || depth == 0) return 0;
    const PixelStoreNames& names = pack ? kPack : kUnpack;
    // The size of a single pixel. Zero means the format and type have no known size, and then no
    // byte count could be vouched for.
    const uint64_t bpp = s_computePixelSize(format, type, 1, 1, 1);
    if (bpp == 0 || bpp == kPixelSizeOverflow) return kPixelSizeOverflow;
    // One walk over the few values set, rather than a lookup per name.
    int64_t alignment = 4, rowLength = 0, imageHeight = 0, skipPixels = 0, skipRows = 0,
            skipImages = 0;
    // Values the guest never set keep the GL defaults above. The image height and skipped images
    // count only for 3D uploads; for packing their names are 0 and so match nothing.
    for (const auto& [pname, value] : ctx->getPixelStorei()) {
        if (pname == names.alignment) alignment = value;
        else if (pname == names.rowLength) rowLength = value;
        else if (pname == names.skipPixels) skipPixels = value;
        else if (pname == names.skipRows) skipRows = value;
        else if (threeD && names.imageHeight && pname == names.imageHeight) imageHeight = value;
        else if (threeD && names.skipImages && pname == names.skipImages) skipImages = value;
    }
    // Alignment is a divisor below, so zero has to stop here. A negative value would turn into a
    // huge one in the unsigned arithmetic.
    if (alignment <= 0 || rowLength < 0 || imageHeight < 0 || skipPixels < 0 || skipRows < 0 ||
        skipImages < 0) {
        return kPixelSizeOverflow;
    }
    // Every factor is below 2^31 and bpp is at most 16, so each product below fits in 128
    // bits; the checked operations keep the sums within 64.
    const uint64_t rowPixels = static_cast<uint64_t>(rowLength ? rowLength : width);
    uint64_t rowBytes = rowPixels * bpp;
    // Rounds up to the alignment: three RGB bytes-pixels make 9 bytes, and (9 + 3) / 4 * 4 = 12.
    rowBytes = (rowBytes + static_cast<uint64_t>(alignment) - 1) / static_cast<uint64_t>(alignment) *
               static_cast<uint64_t>(alignment);
    const uint64_t rowsPerImage = static_cast<uint64_t>(imageHeight ? imageHeight : height);
    uint64_t imageBytes = 0, total = 0, part = 0;
    if (__builtin_mul_overflow(rowBytes, rowsPerImage, &imageBytes)) return kPixelSizeOverflow;
    // Whole images before the last, whole rows before the last row, then the last row's pixels.
    if (__builtin_mul_overflow(imageBytes, static_cast<uint64_t>(skipImages + depth - 1), &total))
        return kPixelSizeOverflow;
    // The last row is left out because its padding is never touched. A 3 x 2 RGB byte image at
    // alignment 4 needs 12 * 1 + 3 * 3 = 21 bytes, not 24; skipping two rows adds 24 more.
    if (__builtin_mul_overflow(rowBytes, static_cast<uint64_t>(skipRows + height - 1), &part) ||
        __builtin_add_overflow(total, part, &total)) {
        return kPixelSizeOverflow;
    }
    // Skipped pixels are added to the last row only, as in the rows before it they fall within the
    // row distance already counted.
    if (__builtin_mul_overflow(bpp, static_cast<uint64_t>(skipPixels + width), &part) ||
        __builtin_add_overflow(total, part, &total)) {
        return kPixelSizeOverflow;
    }
    return total;
}

namespace {

// Whether `pixels` may be handed to the host for an upload or read of that many bytes: an
// offset into a bound pixel buffer always (the host checks the buffer), null only where the
// caller allows it, client memory only within the caller's count.
bool clientMemoryHolds(const GLESv2Context* ctx, bool pack, const void* pixels, uint64_t needed,
                       uint64_t available) {
    if (ctx->isBufferBound(pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER)) return true;
    // A null pointer holds no client memory to measure, so it passes here; entries that do not
    // allow it test for it themselves.
    if (!pixels) return true;
    // The overflow value is tested on its own, since the unbounded count of the plain entry points
    // would otherwise let a size through that could not be computed.
    return needed != kPixelSizeOverflow && needed <= available;
}

// ---- Record keepers.

void initTexImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLenum internalformat,
                    GLsizei width, GLsizei height, GLint border, GLsizei samples,
                    const GLenum* format, const GLenum* type, GLenum* internalformatOut) {
    // Notes a new 2D image in the record of the bound texture and works out the internal format
    // for the host. Only level 0 describes the texture, so other levels just raise the level count
    // and mark the record dirty.
    GLenum internal = internalformat;
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    if (rec) {
        rec->hasImage = true;
        // The snapshot saves levels up to this count, and a level beyond it would be missing from
        // the record.
        rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
    }
    if (level == 0) {
        if (GLESv2Validate::isCompressedFormat(internalformat)) {
            if (rec) {
                rec->isCompressed = true;
                rec->compressedFormat = internalformat;
            }
            // When the host lacks the compressed format it will be given decoded pixels, so both
            // the record and the host call take the decoded format. The guest's own choice stays
            // in compressedFormat.
            if (!hostSupportsCompressedFormat(*ctx->getCaps(), internalformat)) {
                internal = decompressedFormat(ctx, internalformat);
            }
        }
        if (rec) {
            rec->internalFormat = internal;
            rec->width = static_cast<unsigned int>(width);
            rec->height = static_cast<unsigned int>(height);
            rec->border = static_cast<unsigned int>(border);
            rec->samples = static_cast<unsigned int>(samples);
            // The native compressed path passes null for both, as its image has no client format
            // or type; the values recorded before then stay.
            if (format) rec->format = *format;
            if (type) rec->type = *type;
            // A new level 0 image replaces what the name stood for, so the tie to an EGL image is
            // given up before a new saveable is made for the texture's own image.
            ctx->leaveEglImage(target, rec);
            rec->resetSaveableTexture();
        }
    } else if (GLESv2Validate::isCompressedFormat(internalformat) &&
               !hostSupportsCompressedFormat(*ctx->getCaps(), internalformat)) {
        // Upper levels must use the same decoded format as level 0, or the chain would mix
        // formats; the record is not touched for them.
        internal = decompressedFormat(ctx, internalformat);
    }
    // From here a saved copy of the image is out of date, so the next snapshot has to read the
    // host texture back.
    if (rec) rec->makeDirty();
    if (internalformatOut) *internalformatOut = internal;
}

void initTexImage3D(GLESv2Context* ctx, GLenum target, GLint level, GLenum internalformat,
                    GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format,
                    GLenum type) {
    // The 3D counterpart of initTexImage2D(), which leaves any choice of host format to its
    // callers. Sizes are cast to unsigned, so callers reject negative ones first.
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    if (!rec) return;
    rec->hasImage = true;
    rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
    if (level == 0) {
        rec->width = static_cast<unsigned int>(width);
        rec->height = static_cast<unsigned int>(height);
        rec->depth = static_cast<unsigned int>(depth);
        rec->border = static_cast<unsigned int>(border);
        rec->internalFormat = internalformat;
        rec->setTarget(target);
        rec->format = format;
        rec->type = type;
        // The saveable is made again once size, format and target are in place, as these describe
        // the texture that a snapshot has to restore.
        rec->resetSaveableTexture();
    }
    rec->makeDirty();
}

// The checks and record step shared by the 2D image and storage entries. `pixelBytes` is the
// check of the caller's pixel memory, made after every argument check and before the record
// changes (null when no pixels are read). 0, or the GL error.
struct Prepared {
    // What the host call is to use in place of the guest's type and internal format; valid only
    // when prepareTexImage2D() returned 0.
    GLenum type = 0;
    GLenum internal = 0;
};

GLenum prepareTexImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLenum internalformat,
                         GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type,
                         GLsizei samples, const void* pixels, uint64_t available,
                         Prepared* out) {
    // Only logs and hands the error back. Raising it on the context is left to the caller, which
    // knows the name of the GL entry.
    auto fail = [](GLenum error, int line) {
        fprintf(stderr, "%s:%d failed validation\n", "sPrepareTexImage2D", line);
        return error;
    };
    if (!levelValid(ctx, level) || !sizeValid(ctx, width) || !sizeValid(ctx, height)) {
        return fail(GL_INVALID_VALUE, __LINE__);
    }
    GLenum internal = internalformat;
    // Reached with a compressed format from the storage entries, for instance. No client pixels
    // are described in that case, so the format, type and memory checks are passed over.
    if (GLESv2Validate::isCompressedFormat(internalformat)) {
        if (border != 0) return fail(GL_INVALID_VALUE, __LINE__);
        initTexImage2D(ctx, target, level, internalformat, width, height, 0, samples, &format,
                       &type, &internal);
    } else {
        if (!GLESv2Validate::textureTarget(ctx, target) &&
            !GLESv2Validate::textureImageTarget(ctx, target)) {
            return fail(GL_INVALID_ENUM, __LINE__);
        }
        if (!GLESv2Validate::pixelFormat(ctx, format)) return fail(GL_INVALID_ENUM, __LINE__);
        if (!GLESv2Validate::pixelType(ctx, type)) return fail(GL_INVALID_ENUM, __LINE__);
        // An unknown internal format is an invalid value in GLES, unlike the unknown format and
        // type above, which are invalid enums.
        if (!GLESv2Validate::pixelInternalFormat(ctx, internalformat))
            return fail(GL_INVALID_VALUE, __LINE__);
        if (GLESv2Validate::cubeMapFace(target) && width != height)
            return fail(GL_INVALID_VALUE, __LINE__);
        if (ctx->getMajorVersion() <= 2) {
            // On GLES 2 a depth format takes only 16 or 32-bit unsigned types, and those types go
            // only with depth or, as the one exception, luminance. So depth with GL_UNSIGNED_BYTE
            // and GL_RGBA with GL_UNSIGNED_SHORT are both refused.
            const bool depthFormat =
                format == GL_DEPTH_COMPONENT || internalformat == GL_DEPTH_COMPONENT;
            const bool depthType = type == GL_UNSIGNED_SHORT || type == GL_UNSIGNED_INT;
            if (depthFormat && !depthType) return fail(GL_INVALID_OPERATION, __LINE__);
            if ((depthFormat || depthType) &&
                !(format == GL_DEPTH_COMPONENT && internalformat == GL_DEPTH_COMPONENT) &&
                !(format == GL_LUMINANCE && internalformat == GL_LUMINANCE)) {
                return fail(GL_INVALID_OPERATION, __LINE__);
            }
        }
        if (!GLESvalidate::pixelOp(format, type)) return fail(GL_INVALID_OPERATION, __LINE__);
        if (!GLESv2Validate::pixelCombination(ctx, internalformat, format, type))
            return fail(GL_INVALID_OPERATION, __LINE__);
        if (border != 0) return fail(GL_INVALID_VALUE, __LINE__);
        // A null pointer asks for storage without data and needs no bytes. Testing here, after the
        // argument checks and ahead of the record, means that a refused call leaves the texture's
        // record as it was.
        if (pixels && !clientMemoryHolds(ctx, false, pixels,
                                         clientImageBytes(ctx, false, false, format, type,
                                                          width, height, 1),
                                         available)) {
            return fail(GL_INVALID_OPERATION, __LINE__);
        }
        initTexImage2D(ctx, target, level, internalformat, width, height, 0, samples, &format,
                       &type, &internal);
        // A desktop host knows half floats by another enum value than the OES extension. It also
        // needs a sized internal format to keep float data as floats.
        if (ctx->getMajorVersion() <= 2 && !isGles2Gles()) {
            if (type == GL_HALF_FLOAT_OES) {
                type = GL_HALF_FLOAT;
            } else if (!pixels && type == GL_UNSIGNED_SHORT_5_5_5_1) {
                type = GL_UNSIGNED_BYTE;
            } else if (type == GL_FLOAT) {
                internal = format == GL_RGBA ? GL_RGBA32F : GL_RGB32F;
            }
        }
    }
    // Desktop GL takes BGRA as the order of client pixels but not as an internal format. Only the
    // internal format changes, so the host still swaps the channels on upload.
    if (!isGles2Gles() && type == GL_UNSIGNED_BYTE && format == GL_BGRA_EXT &&
        internal == GL_BGRA_EXT) {
        internal = GL_RGBA;
    }
    out->type = type;
    out->internal = internal;
    return 0;
}

// The host format of an image whose guest format the core-profile host emulates.
GLenum hostFormatOf(GLenum format) {
    // Outside a core profile the guest's format goes to the host unchanged. Sub-image uploads and
    // read-backs use this so that they agree with the format the image was created with.
    return isCoreProfile() && isCoreProfileEmulatedFormat(format)
               ? getCoreProfileEmulatedFormat(format)
               : format;
}

// The host error pending before an entry that asks the host for its own errors becomes the
// guest's, so that no error of an earlier call is lost.
void foldPendingHostError(GLESv2Context* ctx, const char* entry, GLenum internalformat,
                          GLenum format, GLenum type) {
    // Reading the host error also clears it, so an error found after the entry's own host call
    // belongs to that call alone.
    const GLenum err = D::glGetError();
    if (err == GL_NO_ERROR) return;
    fprintf(stderr, "%s: got err pre :( 0x%x internal 0x%x format 0x%x type 0x%x\n", entry, err,
            internalformat, format, type);
    ctx->setError(err);
}

}  // namespace

// ---- Units, names and bindings.

void glActiveTexture(GLenum texture) {
    // Gives the function its `ctx`, or returns at once when there is no current context.
    GLES2_CTX_OR_RETURN();
    // The context's units are as many as the host's combined units (set up at init).
    GLES2_ERROR_IF(!GLESvalidate::textureUnit(texture, ctx->getTextureUnitCount()),
                   GL_INVALID_ENUM);
    // The unit is set on both sides, so that later bindings recorded in the context and those made
    // on the host concern the same unit.
    ctx->setActiveTexture(texture);
    D::glActiveTexture(texture);
}

void glBindTexture(GLenum target, GLuint texture) {
    GLES2_CTX_OR_RETURN();
    bindTexture(ctx, target, texture);
}

void bindTexture(GLESv2Context* ctx, GLenum target, GLuint texture) {
    const char* const fn = "glBindTexture";
    if (!GLESv2Validate::textureTarget(ctx, target)) {
        frameError(ctx, GLES2_SOURCE_FILE, fn, __LINE__, GL_INVALID_ENUM);
        return;
    }
    const uint64_t key = ctx->getTextureLocalName(target, texture);
    // Without a share group there is nothing to translate, so the key itself, cut to 32 bits,
    // serves as the host name.
    GLuint host = static_cast<GLuint>(key);
    if (const ShareGroupPtr& group = ctx->shareGroup()) {
        // A texture bound before keeps its host name and target in its record, settled for
        // good: one lookup and no write, so contexts of the group binding it at once only read
        // the record. A first bind fills the record in under one lock, as two contexts may make
        // the first bind of one record (their default textures) at the same time.
        TextureData* rec = findTextureData(ctx, key);
        std::unique_lock<std::mutex> firstBind;
        if (!rec || !rec->bindSettled()) {
            static std::mutex s_firstBindLock;
            firstBind = std::unique_lock<std::mutex>(s_firstBindLock);
            // Looked up again under the lock, because another context may have made the record
            // since the first look. The lock is held to the end of this block, past the writes
            // below.
            rec = getTextureData(ctx, key);
        }
        // Asked a second time, now under the lock: the thread that held it before may have settled
        // this very record.
        if (!rec->bindSettled()) {
            host = rec->everBound ? rec->getGlobalName() : 0;
            // A name from glGenTextures already has a host texture. One the guest made up, or a
            // default texture, has none yet, and it is made under exactly this key.
            if (!host) host = group->getGlobalName(NamedObjectType::TEXTURE, key);
            if (!host) {
                group->genName(NamedObjectType::TEXTURE, key, false);
                host = group->getGlobalName(NamedObjectType::TEXTURE, key);
            }
            // The first bind fixes the kind of the texture for good; later binds are measured
            // against it.
            if (rec->target == 0) rec->setTarget(target);
        } else {
            host = rec->getGlobalName();
        }
        // Compared by index, so two targets that share an index are accepted as the same kind. The
        // refusal comes before the context or the host has been changed.
        if (rec->target != target && GLEScontext::textureTargetToIndex(rec->target) !=
                                         GLEScontext::textureTargetToIndex(target)) {
            fprintf(stderr, "%s: Set invalid operation!\n", fn);
            frameError(ctx, GLES2_SOURCE_FILE, fn, __LINE__, GL_INVALID_OPERATION);
            return;
        }
        // The host name and the saveable are written before the record is settled, because after
        // that other contexts read it without the lock. A bind that found no host name stays
        // unsettled, so the next one tries again.
        if (!rec->bindSettled()) {
            rec->setGlobalName(host);
            if (!rec->everBound) rec->resetSaveableTexture();
            rec->everBound = true;
            if (host) rec->settleBind();
        }
    }
    ctx->setBoundTexture(target, texture);
    D::glBindTexture(target, host);
    // On a compatibility profile this makes a sampled depth texture return its value in red, as
    // GLES 3 shaders expect. Core profiles no longer have the parameter, and a GLES host never had
    // it.
    if (ctx->getMajorVersion() >= 3 && !ctx->isCoreProfile() && !isGles2Gles()) {
        D::glTexParameteri(target, 0x884B /* GL_DEPTH_TEXTURE_MODE */, GL_RED);
    }
}

void glGenTextures(GLsizei n, GLuint* textures) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !textures) return;
    for (GLsizei i = 0; i < n; ++i) {
        // Only names are handed out. The record that makes glIsTexture() answer true is completed
        // by the first bind.
        textures[i] = static_cast<GLuint>(group->genName(NamedObjectType::TEXTURE, 0, true));
    }
}

void glDeleteTextures(GLsizei n, const GLuint* textures) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !textures) return;
    // The targets a deleted texture is looked for on; wasBound below has one entry for each, in
    // the same order.
    static constexpr GLenum kTargets[] = {GL_TEXTURE_2D,       GL_TEXTURE_CUBE_MAP,
                                          GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D,
                                          GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BUFFER};
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = textures[i];
        // Deleting 0 is silently ignored, as GL asks; it would otherwise reach the default
        // textures.
        if (!name) continue;
        bool wasBound[std::size(kTargets)] = {};
        for (size_t j = 0; j < std::size(kTargets); ++j) {
            // Bindings are noted and cleared before the name goes, so nothing in between finds the
            // context pointing at a deleted name.
            wasBound[j] = ctx->getBoundTexture(kTargets[j]) == name;
            if (wasBound[j]) ctx->setBoundTexture(kTargets[j], 0);
        }
        // Also done while the name still exists, so that the framebuffers bound for drawing and
        // reading do not keep an attachment to a texture that is gone.
        detachFromFramebuffer(ctx, NamedObjectType::TEXTURE, name, GL_DRAW_FRAMEBUFFER);
        detachFromFramebuffer(ctx, NamedObjectType::TEXTURE, name, GL_READ_FRAMEBUFFER);
        group->deleteName(NamedObjectType::TEXTURE, name);
        // The host fell back to its own texture 0; the records name the target's default
        // texture, so the host binds that one.
        for (size_t j = 0; j < std::size(kTargets); ++j) {
            if (wasBound[j]) bindTexture(ctx, kTargets[j], 0);
        }
    }
}

GLboolean glIsTexture(GLuint texture) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    if (!texture) return GL_FALSE;
    // A question makes no record.
    const TextureData* rec = findTextureData(ctx, texture);
    // A name that was generated but never bound is not a texture yet, hence the test of everBound
    // rather than of the record alone.
    return rec && rec->everBound ? GL_TRUE : GL_FALSE;
}

GLuint glGetGlobalTexName(GLuint texture) {
    GLES2_CTX_OR_RETURN(0);
    const ShareGroupPtr& group = ctx->shareGroup();
    // Gives the host's name for a guest texture, for use outside the translator. It reads the
    // group only and makes no record.
    return group ? group->getGlobalName(NamedObjectType::TEXTURE, texture) : 0;
}

void glTexParameteriHOST(GLenum target, GLenum pname, GLint param) {
    GLES2_CTX_OR_RETURN();
    // Goes straight to the host with no check and leaves the record alone, so a value set here
    // does not show up in the texture's recorded parameters.
    D::glTexParameteri(target, pname, param);
}

void glGenerateMipmap(GLenum target) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::textureTarget(ctx, target), GL_INVALID_ENUM);
    // No image can have been given at the base level; the host would look for it past its
    // table of levels.
    GLES2_ERROR_IF(baseLevelBeyondAnyLevel(ctx, guestBaseLevel(ctx, target)),
                   GL_INVALID_OPERATION);
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // The longer side decides the length of the chain: 8 x 4 gives 8, 4, 2, 1 and so a top
        // level of 3.
        const unsigned int largest = std::max(rec->width, rec->height);
        // An empty level 0 has no chain to record.
        if (largest >= 1) {
            unsigned int top = 0;
            for (unsigned int v = largest; v > 1; v >>= 1) ++top;
            // The host makes levels the guest never specified. The record has to count them, or a
            // snapshot would save level 0 alone.
            rec->setMipmapLevelAtLeast(top);
        }
    }
    D::glGenerateMipmap(target);
}

// ---- 2D images.

static void texImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLint internalformat,
                GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type,
                const GLvoid* pixels, uint64_t available) {
    // First of all, so that the error read after the host call further down can only come from
    // this image.
    foldPendingHostError(ctx, "glTexImage2D", internalformat, format, type);
    Prepared prepared;
    const GLenum error =
        prepareTexImage2D(ctx, target, level, static_cast<GLenum>(internalformat), width, height,
                          border, format, type, 0, pixels, available, &prepared);
    if (error) {
        frameError(ctx, GLES2_SOURCE_FILE, "glTexImage2D", __LINE__, error);
        return;
    }
    GLint internal = static_cast<GLint>(prepared.internal);
    GLenum hostFormat = format;
    if (isCoreProfile() && ctx->shareGroup()) {
        ctx->prepareCoreProfileEmulatedTexture(getTextureTargetData(ctx, target), false, target,
                                               format, prepared.type, &internal, &hostFormat);
    }
    {
        // The inner block ends the aside directly after the image call, so the base level is back
        // before the host's error is read.
        HostBaseLevelAside aside(ctx, target);
        D::glTexImage2D(target, level, internal, width, height, border, hostFormat,
                        prepared.type, pixels);
    }
    const GLenum err = D::glGetError();
    if (err != GL_NO_ERROR) {
        fprintf(stderr, "%s: got err :( 0x%x internal 0x%x format 0x%x type 0x%x\n",
                "glTexImage2D", err, internalformat, format, type);
        // The record already describes the new image at this point; the host's refusal is only
        // passed on to the guest as its error.
        ctx->setError(err);
    }
}

void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width,
                  GLsizei height, GLint border, GLenum format, GLenum type,
                  const GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    texImage2D(ctx, target, level, internalformat, width, height, border, format, type, pixels,
               kUnbounded);
}

void glTexImage2DWithDataSize(GLenum target, GLint level, GLint internalformat, GLsizei width,
                              GLsizei height, GLint border, GLenum format, GLenum type,
                              const GLvoid* pixels, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // A negative count would become an enormous one in the cast below and switch off the bound it
    // is meant to give.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    texImage2D(ctx, target, level, internalformat, width, height, border, format, type, pixels,
               static_cast<uint64_t>(dataSize));
}

static void texSubImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                   GLsizei width, GLsizei height, GLenum format, GLenum type,
                   const GLvoid* pixels, uint64_t available) {
    const char* const fn = "glTexSubImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    if (!GLESv2Validate::textureTarget(ctx, target) &&
        !GLESv2Validate::textureImageTarget(ctx, target)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    if (!GLESv2Validate::pixelFormat(ctx, format) || !GLESv2Validate::pixelType(ctx, type))
        return error(GL_INVALID_ENUM, __LINE__);
    if (!levelValid(ctx, level)) return error(GL_INVALID_VALUE, __LINE__);
    if (xoffset < 0 || yoffset < 0 || width < 0 || height < 0)
        return error(GL_INVALID_VALUE, __LINE__);
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    // Without a record the level's size is unknown, and the region is then left for the host to
    // judge.
    if (rec) {
        // The region must fit the level it updates.
        const uint64_t w = levelSize(rec->width, level), h = levelSize(rec->height, level);
        // Added as 64-bit values so the sum cannot wrap. At level 1 of an 8-wide texture the width
        // is 4, so an offset of 2 with a width of 3 is refused.
        if (static_cast<uint64_t>(xoffset) + static_cast<uint64_t>(width) > w ||
            static_cast<uint64_t>(yoffset) + static_cast<uint64_t>(height) > h) {
            return error(GL_INVALID_VALUE, __LINE__);
        }
    }
    if (!GLESvalidate::pixelOp(format, type)) return error(GL_INVALID_OPERATION, __LINE__);
    // A null pointer is meaningful only as offset 0 into a bound unpack buffer; an update has to
    // have pixels from somewhere.
    if (!pixels && !ctx->isBufferBound(GL_PIXEL_UNPACK_BUFFER))
        return error(GL_INVALID_OPERATION, __LINE__);
    if (!clientMemoryHolds(ctx, false, pixels,
                           clientImageBytes(ctx, false, false, format, type, width, height, 1),
                           available)) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    // The OES half-float value is replaced without looking at the host, since GL_HALF_FLOAT has
    // the same meaning and is the one in core GLES 3.
    const GLenum hostType = type == GL_HALF_FLOAT_OES ? GL_HALF_FLOAT : type;
    if (rec) {
        // The record changes only after the last check that can refuse the call, and before the
        // host is given the pixels.
        rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
        rec->makeDirty();
    }
    D::glTexSubImage2D(target, level, xoffset, yoffset, width, height, hostFormatOf(format),
                       hostType, pixels);
}

void glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                     GLsizei height, GLenum format, GLenum type, const GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    texSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format, type, pixels,
                  kUnbounded);
}

void glTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLsizei width, GLsizei height, GLenum format, GLenum type,
                                 const GLvoid* pixels, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    texSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format, type, pixels,
                  static_cast<uint64_t>(dataSize));
}

// ---- 3D and array images.

static void texImage3D(GLESv2Context* ctx, GLenum target, GLint level, GLint internalformat,
                GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format,
                GLenum type, const GLvoid* pixels, uint64_t available) {
    const char* const fn = "glTexImage3D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    const GLenum internal = static_cast<GLenum>(internalformat);
    // Depth is held to the same limit as width and height, which also keeps the unsigned casts of
    // the record step in range.
    if (!levelValid(ctx, level) || !sizeValid(ctx, width) || !sizeValid(ctx, height) ||
        !sizeValid(ctx, depth)) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (!GLESv2Validate::pixelInternalFormat(ctx, internal)) return error(GL_INVALID_VALUE, __LINE__);
    if (!GLESv2Validate::isCompressedFormat(internal) &&
        !GLESv2Validate::pixelCombination(ctx, internal, format, type)) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    // A null pointer passes and gives an image without data, as in the 2D form. Unlike there, the
    // 3D image rules count towards the bytes needed.
    if (!clientMemoryHolds(ctx, false, pixels,
                           clientImageBytes(ctx, false, true, format, type, width, height, depth),
                           available)) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    initTexImage3D(ctx, target, level, internal, width, height, depth, border, format, type);
    GLint hostInternal = internalformat;
    GLenum hostFormat = format;
    // The same substitution as for 2D images: the host stores RGBA while the client order stays
    // BGRA. The record keeps the guest's format.
    if (!isGles2Gles() && type == GL_UNSIGNED_BYTE && format == GL_BGRA_EXT &&
        internal == GL_BGRA_EXT) {
        hostInternal = GL_RGBA;
    }
    if (isCoreProfile() && ctx->shareGroup()) {
        ctx->prepareCoreProfileEmulatedTexture(getTextureTargetData(ctx, target), true, target,
                                               format, type, &hostInternal, &hostFormat);
    }
    // Lives to the end of the function, so the base level returns once the host has taken the
    // image.
    HostBaseLevelAside aside(ctx, target);
    D::glTexImage3D(target, level, hostInternal, width, height, depth, border, hostFormat, type,
                    pixels);
}

void glTexImage3D(GLenum target, GLint level, GLint internalformat, GLsizei width,
                  GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
                  const GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    texImage3D(ctx, target, level, internalformat, width, height, depth, border, format, type,
               pixels, kUnbounded);
}

void glTexImage3DWithDataSize(GLenum target, GLint level, GLint internalformat, GLsizei width,
                              GLsizei height, GLsizei depth, GLint border, GLenum format,
                              GLenum type, const GLvoid* pixels, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    texImage3D(ctx, target, level, internalformat, width, height, depth, border, format, type,
               pixels, static_cast<uint64_t>(dataSize));
}

static void texSubImage3D(GLESv2Context* ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                   GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                   GLenum type, const GLvoid* pixels, uint64_t available) {
    const char* const fn = "glTexSubImage3D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    // Negative values are stopped here because the level goes into the record as unsigned and the
    // sizes into the byte count.
    if (!levelValid(ctx, level) || xoffset < 0 || yoffset < 0 || zoffset < 0 || width < 0 ||
        height < 0 || depth < 0) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (!clientMemoryHolds(ctx, false, pixels,
                           clientImageBytes(ctx, false, true, format, type, width, height, depth),
                           available)) {
        return error(GL_INVALID_OPERATION, __LINE__);
    }
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // Recorded once the memory check has passed, so an update refused for want of bytes does
        // not mark the texture as changed.
        rec->setMipmapLevelAtLeast(static_cast<unsigned int>(level));
        rec->makeDirty();
    }
    D::glTexSubImage3D(target, level, xoffset, yoffset, zoffset, width, height, depth,
                       hostFormatOf(format), type, pixels);
}

void glTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                     GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                     const GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    texSubImage3D(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth, format,
                  type, pixels, kUnbounded);
}

void glTexSubImage3DWithDataSize(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                                 GLenum format, GLenum type, const GLvoid* pixels,
                                 GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // Keeps the cast below from turning a negative count into a bound that no size could exceed.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    texSubImage3D(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth, format,
                  type, pixels, static_cast<uint64_t>(dataSize));
}

// ---- Immutable storage.

namespace {
// At most the levels a chain of that largest size has.
bool storageLevelsValid(GLsizei levels, int64_t largest) {
    if (levels < 1) return false;
    // Counts the levels down to size 1: a largest side of 8 gives 4. An empty image still counts
    // as one level, so `levels` of 1 passes for it.
    int chain = 1;
    for (int64_t v = largest; v > 1; v >>= 1) ++chain;
    return levels <= chain;
}
}  // namespace

GLenum prepareTexStorage2D(GLESv2Context* ctx, GLenum target, GLsizei levels,
                           GLenum internalformat, GLsizei width, GLsizei height,
                           GLenum* hostInternalFormat) {
    if (!sizeValid(ctx, width) || !sizeValid(ctx, height) ||
        !storageLevelsValid(levels, std::max(width, height))) {
        return GL_INVALID_VALUE;
    }
    // The defaults stay in force for an internal format the lookup does not know; the checks of
    // the prepare step then decide about it.
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    GLESv2Validate::formatAndTypeForSizedFormat(internalformat, &format, &type);
    Prepared prepared;
    // Storage is prepared as a level 0 image without pixels. With a null pointer the memory check
    // is skipped, so the count of 0 refuses nothing.
    const GLenum error = prepareTexImage2D(ctx, target, 0, internalformat, width, height, 0,
                                           format, type, 0, nullptr, 0, &prepared);
    if (error) return error;
    if (ctx->shareGroup()) {
        TextureData* record = getTextureTargetData(ctx, target);
        // Set after the prepare step, which is where a failed call returns, so a refused storage
        // call does not change the recorded level count.
        record->storageLevels = static_cast<unsigned int>(levels);
        record->resetSaveableTexture();  // its snapshot form records the level count too
    }
    *hostInternalFormat = prepared.internal;
    return GL_NO_ERROR;
}

void glTexStorage2D(GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                    GLsizei height) {
    GLES2_CTX_OR_RETURN();
    GLenum hostInternal = internalformat;
    const GLenum error =
        prepareTexStorage2D(ctx, target, levels, internalformat, width, height, &hostInternal);
    // The same value serves as the condition and as the error to raise: GL_NO_ERROR is 0 and lets
    // the call go on.
    GLES2_ERROR_IF(error, error);
    D::glTexStorage2D(target, levels, hostInternal, width, height);
}

void glTexStorage2DMultisample(GLenum target, GLsizei samples, GLenum internalformat,
                               GLsizei width, GLsizei height, GLboolean fixedsamplelocations) {
    GLES2_CTX_OR_RETURN();
    // The dispatch pointer is null on a host that lacks the entry, and calling through it would
    // crash.
    GLES2_ERROR_IF(!D::glTexStorage2DMultisample, GL_INVALID_OPERATION);
    GLES2_ERROR_IF(samples < 0, GL_INVALID_VALUE);
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    GLESv2Validate::formatAndTypeForSizedFormat(internalformat, &format, &type);
    Prepared prepared;
    // Multisample storage has one level, so the image form of the checks covers it, and the sample
    // count ends up in the record.
    const GLenum error = prepareTexImage2D(ctx, target, 0, internalformat, width, height, 0,
                                           format, type, samples, nullptr, 0, &prepared);
    GLES2_ERROR_IF(error, error);
    D::glTexStorage2DMultisample(target, samples, prepared.internal, width, height,
                                 fixedsamplelocations);
}

void glTexStorage3D(GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                    GLsizei height, GLsizei depth) {
    GLES2_CTX_OR_RETURN();
    // The depth of a 3D texture shrinks with its levels; an array's layers do not.
    const int64_t largest = target == GL_TEXTURE_3D ? std::max({width, height, depth})
                                                    : std::max(width, height);
    // A 3D texture of 4 x 4 x 16 may have 5 levels, from 16 down to 1. An array of 16 layers with
    // the same sides may have only 3.
    GLES2_ERROR_IF(!sizeValid(ctx, width) || !sizeValid(ctx, height) || !sizeValid(ctx, depth) ||
                       !storageLevelsValid(levels, largest),
                   GL_INVALID_VALUE);
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    GLESv2Validate::formatAndTypeForSizedFormat(internalformat, &format, &type);
    // Level 0 stands for the whole storage in the record. This step would accept any value, so it
    // has to follow the size and level checks above.
    initTexImage3D(ctx, target, 0, internalformat, width, height, depth, 0, format, type);
    if (ctx->shareGroup()) {
        TextureData* record = getTextureTargetData(ctx, target);
        record->storageLevels = static_cast<unsigned int>(levels);
        record->resetSaveableTexture();  // its snapshot form records the level count too
    }
    GLenum hostInternal = internalformat;
    // Here the format is a sized one, so the host gets the sized RGBA8 in its place; the record
    // keeps what the guest asked for.
    if (internalformat == GL_BGRA8_EXT && format == GL_BGRA_EXT && type == GL_UNSIGNED_BYTE &&
        !isGles2Gles()) {
        hostInternal = GL_RGBA8;
    }
    D::glTexStorage3D(target, levels, hostInternal, width, height, depth);
}

// ---- Copies from the read buffer.

namespace {

// Whether the read buffer has an image behind it: the host driver crashes on a read or copy
// from a read buffer of GL_NONE, or from one naming an attachment with nothing attached,
// instead of refusing it. A host without glReadBuffer always reads its first colour buffer.
bool readBufferHasImage() {
    if (!D::glReadBuffer) return true;
    GLint readBuffer = GL_BACK;
    D::glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    if (readBuffer == GL_NONE) return false;
    GLint readFramebuffer = 0;
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    // The default framebuffer always has its buffers. For other framebuffers only the 32 colour
    // attachment values name something whose attachment can be queried.
    if (readFramebuffer == 0 || readBuffer < GL_COLOR_ATTACHMENT0 ||
        readBuffer > GL_COLOR_ATTACHMENT0 + 31) {
        return true;
    }
    GLint type = GL_NONE;
    // An attachment point with nothing on it reports its type as GL_NONE; the query itself reads
    // no pixels.
    D::glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, static_cast<GLenum>(readBuffer),
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    return type != GL_NONE;
}

// What the host needs of the read framebuffer before it reads: complete, with an image behind
// its read buffer. 0, or the GL error.
GLenum readFramebufferError(const GLESv2Context* ctx) {
    // On GLES 2 both bindings are the same.
    const GLenum readTarget = ctx->getMajorVersion() >= 3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    // Completeness is checked first, because a framebuffer can be complete for drawing and still
    // have a read buffer that names an empty attachment.
    if (D::glCheckFramebufferStatus(readTarget) != GL_FRAMEBUFFER_COMPLETE)
        return GL_INVALID_FRAMEBUFFER_OPERATION;
    return readBufferHasImage() ? 0 : GL_INVALID_OPERATION;
}

// No framebuffer reaches this far: a source corner further out reads nothing all the same,
// and the host's clipping of it would overflow.
constexpr GLint kBeyondAnyFramebuffer = 1 << 24;

GLint sourceCorner(GLint v) {
    // Clamps to 16777216 either way. A corner at INT32_MIN becomes -16777216, so adding a width
    // within the texture limit stays well inside 32 bits.
    return std::clamp(v, -kBeyondAnyFramebuffer, kBeyondAnyFramebuffer);
}

// A destination region starts in the level and ends within the largest one there can be.
bool regionFitsLargestLevel(const GLESv2Context* ctx, GLint xoffset, GLint yoffset,
                            GLsizei width, GLsizei height) {
    // Sums are formed in 64 bits, as two large 32-bit values could wrap to a small or negative one
    // and pass. The level's real size is not consulted, only the greatest there can be.
    const int64_t max = maxTextureSize(ctx);
    return xoffset >= 0 && yoffset >= 0 && width >= 0 && height >= 0 &&
           int64_t(xoffset) + width <= max && int64_t(yoffset) + height <= max;
}

}  // namespace

void glCopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,
                      GLsizei width, GLsizei height, GLint border) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::pixelFormat(ctx, internalformat) ||
                       (!GLESv2Validate::textureTarget(ctx, target) &&
                        !GLESv2Validate::textureImageTarget(ctx, target)),
                   GL_INVALID_ENUM);
    GLES2_ERROR_IF(!levelValid(ctx, level) || !sizeValid(ctx, width) || !sizeValid(ctx, height),
                   GL_INVALID_VALUE);
    GLES2_ERROR_IF(GLESv2Validate::cubeMapFace(target) && width != height, GL_INVALID_VALUE);
    GLES2_ERROR_IF(border != 0, GL_INVALID_VALUE);
    // Asked before the record changes, so a copy refused for its source leaves the texture's
    // description as it was.
    const GLenum readError = readFramebufferError(ctx);
    GLES2_ERROR_IF(readError, readError);
    x = sourceCorner(x);
    y = sourceCorner(y);
    // A copy has no client format or type, so both are derived from the internal format to give
    // the record the same facts as an upload would.
    GLenum format = baseFormatOfInternalFormat(internalformat);
    GLenum type = accurateTypeOfInternalFormat(internalformat);
    GLenum internal = internalformat;
    initTexImage2D(ctx, target, level, internalformat, width, height, 0, 0, &format, &type,
                   &internal);
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    HostBaseLevelAside aside(ctx, target);
    if (isCoreProfile() && rec && isCoreProfileEmulatedFormat(rec->format)) {
        GLint emulatedInternal = static_cast<GLint>(internal);
        GLenum emulatedFormat = format;
        ctx->prepareCoreProfileEmulatedTexture(rec, false, target, format, type,
                                               &emulatedInternal, &emulatedFormat);
        // Runs while the aside is alive, because the emulated copy specifies an image too. The
        // zeros are the destination offsets, which only the sub-image form uses.
        ctx->copyTexImageWithEmulation(rec, false, target, level,
                                       static_cast<GLenum>(emulatedInternal), 0, 0, x, y, width,
                                       height, 0);
        return;
    }
    D::glCopyTexImage2D(target, level, internal, x, y, width, height, 0);
}

void glCopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,
                         GLint y, GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::textureTarget(ctx, target) &&
                       !GLESv2Validate::textureImageTarget(ctx, target),
                   GL_INVALID_ENUM);
    GLES2_ERROR_IF(!levelValid(ctx, level) ||
                       !regionFitsLargestLevel(ctx, xoffset, yoffset, width, height),
                   GL_INVALID_VALUE);
    const GLenum readError = readFramebufferError(ctx);
    GLES2_ERROR_IF(readError, readError);
    x = sourceCorner(x);
    y = sourceCorner(y);
    TextureData* rec = ctx->shareGroup() ? getTextureTargetData(ctx, target) : nullptr;
    // Marked before either path is chosen, so that the emulated copy and the direct one both cause
    // a read-back at the next save.
    if (rec) rec->makeDirty();
    if (isCoreProfile() && rec && isCoreProfileEmulatedFormat(rec->format)) {
        // The same helper as in glCopyTexImage2D(), now told that it updates part of an existing
        // image, hence the real offsets and no internal format.
        ctx->copyTexImageWithEmulation(rec, true, target, level, 0, xoffset, yoffset, x, y, width,
                                       height, 0);
        return;
    }
    D::glCopyTexSubImage2D(target, level, xoffset, yoffset, x, y, width, height);
}

void glCopyTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                         GLint x, GLint y, GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF((target != GL_TEXTURE_3D && target != GL_TEXTURE_2D_ARRAY) ||
                       !GLESv2Validate::textureTarget(ctx, target),
                   GL_INVALID_ENUM);
    // The z offset gets only a coarse upper bound, which keeps huge values away from the host;
    // whether the slice exists is for the host to say.
    GLES2_ERROR_IF(!levelValid(ctx, level) ||
                       !regionFitsLargestLevel(ctx, xoffset, yoffset, width, height) ||
                       zoffset < 0 || zoffset >= kBeyondAnyFramebuffer,
                   GL_INVALID_VALUE);
    const GLenum readError = readFramebufferError(ctx);
    GLES2_ERROR_IF(readError, readError);
    if (ctx->shareGroup()) getTextureTargetData(ctx, target)->makeDirty();
    D::glCopyTexSubImage3D(target, level, xoffset, yoffset, zoffset, sourceCorner(x),
                           sourceCorner(y), width, height);
}

// ---- Compressed images.

namespace {

// Whether the caller holds `imageSize` bytes at `data` (an offset into a bound unpack buffer is
// never read here).
bool compressedDataHeld(const GLESv2Context* ctx, const void* data, GLsizei imageSize,
                        uint64_t available) {
    // Null and buffer offsets name no client memory, so the count does not apply to them.
    if (!data || ctx->isBufferBound(GL_PIXEL_UNPACK_BUFFER)) return true;
    // The size must already be known not to be negative, since the cast would make -1 the largest
    // value there is. Each caller checks this first.
    return static_cast<uint64_t>(imageSize) <= available;
}

// Compressed formats that reach the CPU decoder rather than the host.
bool decodedOnCpu(const GLESv2Context* ctx, GLenum format) {
    // Palette formats are asked about separately, as they too can arrive here as compressed
    // images. A format the host takes natively is never decoded.
    return (GLESv2Validate::isCompressedFormat(format) || isPaletteFormat(format)) &&
           !hostSupportsCompressedFormat(*ctx->getCaps(), format);
}

void compressedTexImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLenum internalformat,
                          GLsizei width, GLsizei height, GLint border, GLsizei imageSize,
                          const void* data, uint64_t available) {
    const char* const fn = "glCompressedTexImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    if (!GLESv2Validate::textureImageTarget(ctx, target)) return error(GL_INVALID_ENUM, __LINE__);
    if (imageSize < 0 || !levelValid(ctx, level) || !sizeValid(ctx, width) ||
        !sizeValid(ctx, height)) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    // What the guest claims as the image size is measured against what the caller really holds,
    // before the host or the decoder reads any of it.
    if (!compressedDataHeld(ctx, data, imageSize, available))
        return error(GL_INVALID_OPERATION, __LINE__);
    const bool native = !decodedOnCpu(ctx, internalformat);
    if (native) {
        // The record keeps the level-0 size, which the sub-image rules need.
        initTexImage2D(ctx, target, level, internalformat, width, height, border, 0, nullptr,
                       nullptr, nullptr);
        // Only the native call needs the aside here; on the decoding path texImage2D() sets up its
        // own for every image it specifies.
        HostBaseLevelAside aside(ctx, target);
        D::glCompressedTexImage2D(target, level, internalformat, width, height, border,
                                  imageSize, data);
    } else {
        CompressedContextAdapter adapter(ctx);
        // The decoder turns the data into plain pixels and passes them to the callback, which
        // sends them through the normal 2D path with its checks, emulation and record keeping.
        // Those pixels are not the caller's memory, so no byte limit applies.
        doCompressedTexImage2D(&adapter, target, level, internalformat, width, height, border,
                               imageSize, data,
                               [ctx](GLenum t, GLint l, GLint internal, GLsizei w, GLsizei h,
                                     GLint b, GLenum f, GLenum ty, const GLvoid* pixels) {
                                   texImage2D(ctx, t, l, internal, w, h, b, f, ty, pixels,
                                              kUnbounded);
                               });
    }
    // Done last, because the decoding path has just recorded a plain image. The guest's compressed
    // format is put in so that level queries report it and later sub-images are matched against
    // it.
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        rec->isCompressed = true;
        rec->compressedFormat = internalformat;
        // For a decoded image the internal format stays what the host really stores.
        if (native) rec->internalFormat = internalformat;
    }
}

void compressedTexSubImage2D(GLESv2Context* ctx, GLenum target, GLint level, GLint xoffset,
                             GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                             GLsizei imageSize, const void* data, uint64_t available) {
    const char* const fn = "glCompressedTexSubImage2D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    if (!GLESv2Validate::textureImageTarget(ctx, target)) return error(GL_INVALID_ENUM, __LINE__);
    if (!ctx->shareGroup()) return;
    if (imageSize < 0 || !levelValid(ctx, level) || xoffset < 0 || yoffset < 0 || width < 0 ||
        height < 0) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    TextureData* rec = getTextureTargetData(ctx, target);
    // ETC2 images are made of blocks of 4 x 4 pixels, so these rules keep an update on whole
    // blocks.
    if (isEtc2Format(rec->compressedFormat)) {
        const uint64_t expected = etcEncodedDataSize(getEtcFormat(rec->compressedFormat),
                                                     static_cast<uint32_t>(width),
                                                     static_cast<uint32_t>(height));
        // The size has to match the region exactly, more bytes being as wrong as fewer, since it
        // follows from the width, the height and the format.
        if (static_cast<uint64_t>(imageSize) != expected) return error(GL_INVALID_VALUE, __LINE__);
        const uint64_t w = levelSize(rec->width, level), h = levelSize(rec->height, level);
        // A width that is no multiple of 4 is accepted only where the region reaches the level's
        // right edge: in a level 10 wide, offset 8 with width 2 passes and offset 4 with width 2
        // does not.
        if (width % 4 && static_cast<uint64_t>(xoffset) + static_cast<uint64_t>(width) != w)
            return error(GL_INVALID_OPERATION, __LINE__);
        if (height % 4 && static_cast<uint64_t>(yoffset) + static_cast<uint64_t>(height) != h)
            return error(GL_INVALID_OPERATION, __LINE__);
        if (xoffset % 4 || yoffset % 4) return error(GL_INVALID_OPERATION, __LINE__);
    }
    // An update has to use the format the image was created with, which is why
    // compressedTexImage2D() records the guest's format even when the host stores decoded pixels.
    if (format != rec->compressedFormat) return error(GL_INVALID_OPERATION, __LINE__);
    if (!data && ctx->getMajorVersion() < 3) return error(GL_INVALID_OPERATION, __LINE__);
    if (!compressedDataHeld(ctx, data, imageSize, available))
        return error(GL_INVALID_OPERATION, __LINE__);
    if (!decodedOnCpu(ctx, format)) {
        D::glCompressedTexSubImage2D(target, level, xoffset, yoffset, width, height, format,
                                     imageSize, data);
        // Marked after the host call on this path; on the decoding path texSubImage2D() does the
        // marking.
        rec->makeDirty();
        return;
    }
    CompressedContextAdapter adapter(ctx);
    // The decoder is told of a whole image of the region's size. The offsets are known only to the
    // callback, which turns each decoded image into an update at that place and ignores the
    // internal format.
    doCompressedTexImage2D(&adapter, target, level, format, width, height, 0, imageSize, data,
                           [ctx, xoffset, yoffset](GLenum t, GLint l, GLint, GLsizei w,
                                                   GLsizei h, GLint, GLenum f, GLenum ty,
                                                   const GLvoid* pixels) {
                               texSubImage2D(ctx, t, l, xoffset, yoffset, w, h, f, ty, pixels,
                                             kUnbounded);
                           });
}

// Decodes a 3D or array image the host cannot take one layer at a time: each layer is a 2D
// image of imageSize / depth bytes. `upload(layer, internal, format, type, pixels)` places it.
using LayerUpload = std::function<void(GLsizei layer, GLint internal, GLenum format, GLenum type,
                                       const GLvoid* pixels)>;
bool decodeLayers(GLESv2Context* ctx, GLenum format, GLsizei width, GLsizei height,
                  GLsizei depth, GLsizei imageSize, const void* data, const LayerUpload& upload) {
    // No layers means nothing to decode, and it keeps the division below away from zero. The
    // upload callback is then never called.
    if (depth == 0) return true;
    // Layers are of equal size, so a remainder means the byte count does not fit the image: 100
    // bytes over 3 layers is refused, 96 gives 32 for each.
    if (imageSize % depth) {
        ctx->setError(GL_INVALID_VALUE);
        return false;
    }
    const GLsizei layerSize = imageSize / depth;
    CompressedContextAdapter adapter(ctx);
    for (GLsizei layer = 0; layer < depth; ++layer) {
        // With an unpack buffer bound the pointer is an offset: it moves as plain arithmetic.
        const uintptr_t step = static_cast<uintptr_t>(layer) * static_cast<uintptr_t>(layerSize);
        const void* layerData = nullptr;
        // For client memory the step is taken on a real byte pointer instead, and a null pointer
        // stays null for every layer.
        if (ctx->isBufferBound(GL_PIXEL_UNPACK_BUFFER)) {
            layerData = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) + step);
        } else if (data) {
            layerData = static_cast<const uint8_t*>(data) + step;
        }
        bool uploaded = false;
        // The pending error is set aside and cleared, so that any error seen after the decode
        // belongs to this layer. It goes back after a good layer; after a bad one the new error
        // stays for the caller to report.
        const GLenum before = ctx->getError();
        ctx->setError(GL_NO_ERROR);
        // The 2D target and level 0 are only there to have the layer decoded; the callback drops
        // them and `upload` supplies the true target, level and layer.
        doCompressedTexImage2D(&adapter, GL_TEXTURE_2D, 0, format, width, height, 0, layerSize,
                               layerData,
                               [&](GLenum, GLint, GLint internal, GLsizei, GLsizei, GLint,
                                   GLenum f, GLenum ty, const GLvoid* pixels) {
                                   upload(layer, internal, f, ty, pixels);
                                   uploaded = true;
                               });
        // Two ways to fail: the decoder gave up without delivering pixels, or it raised an error.
        // Either ends the walk, and layers already uploaded stay on the host.
        if (!uploaded || ctx->getError() != GL_NO_ERROR) return false;
        ctx->setError(before);
    }
    return true;
}

void compressedTexImage3D(GLESv2Context* ctx, GLenum target, GLint level, GLenum internalformat,
                          GLsizei width, GLsizei height, GLsizei depth, GLint border,
                          GLsizei imageSize, const void* data, uint64_t available) {
    const char* const fn = "glCompressedTexImage3D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    if (imageSize < 0 || !levelValid(ctx, level) || !sizeValid(ctx, width) ||
        !sizeValid(ctx, height) || !sizeValid(ctx, depth)) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (!compressedDataHeld(ctx, data, imageSize, available))
        return error(GL_INVALID_OPERATION, __LINE__);
    // Covers both branches, as each of them specifies a 3D image on the host.
    HostBaseLevelAside aside(ctx, target);
    if (!decodedOnCpu(ctx, internalformat)) {
        D::glCompressedTexImage3D(target, level, internalformat, width, height, depth, border,
                                  imageSize, data);
        initTexImage3D(ctx, target, level, internalformat, width, height, depth, border, 0, 0);
    } else {
        const GLenum decoded = decompressedFormat(ctx, internalformat);
        GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
        const bool ok = decodeLayers(
            ctx, internalformat, width, height, depth, imageSize, data,
            [&](GLsizei layer, GLint internal, GLenum f, GLenum ty, const GLvoid* pixels) {
                // The decoded format is known only once the first layer arrives, so the full image
                // is allocated then, without data, and the layers are filled in one by one, the
                // first included.
                if (layer == 0) {
                    format = f;
                    type = ty;
                    D::glTexImage3D(target, level, internal, width, height, depth, 0, f, ty,
                                    nullptr);
                }
                D::glTexSubImage3D(target, level, 0, 0, layer, width, height, 1, f, ty, pixels);
            });
        if (!ok) {
            // A decoder that stopped without naming an error still has to give the guest one,
            // hence the fallback to GL_INVALID_VALUE. The record has not been touched by then.
            const GLenum e = ctx->getError();
            return error(e ? e : GL_INVALID_VALUE, __LINE__);
        }
        // With no layers the callback never ran and nothing was allocated, so the empty image is
        // specified here with the default format and type.
        if (depth == 0) {
            D::glTexImage3D(target, level, static_cast<GLint>(decoded), width, height, 0, 0,
                            format, type, nullptr);
        }
        initTexImage3D(ctx, target, level, decoded, width, height, depth, border, format, type);
    }
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // The record step above stored the format the host holds; these lines add that the guest
        // gave a compressed image and in which format, for the level queries.
        rec->hasImage = true;
        rec->isCompressed = true;
        rec->compressedFormat = internalformat;
        rec->makeDirty();
    }
}

void compressedTexSubImage3D(GLESv2Context* ctx, GLenum target, GLint level, GLint xoffset,
                             GLint yoffset, GLint zoffset, GLsizei width, GLsizei height,
                             GLsizei depth, GLenum format, GLsizei imageSize, const void* data,
                             uint64_t available) {
    const char* const fn = "glCompressedTexSubImage3D";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    // The region lies within the largest level there can be: the CPU decode walks its layers.
    if (imageSize < 0 || !levelValid(ctx, level) ||
        !regionFitsLargestLevel(ctx, xoffset, yoffset, width, height) || zoffset < 0 ||
        depth < 0 || int64_t(zoffset) + depth > maxTextureSize(ctx)) {
        return error(GL_INVALID_VALUE, __LINE__);
    }
    if (!compressedDataHeld(ctx, data, imageSize, available))
        return error(GL_INVALID_OPERATION, __LINE__);
    // Marked before the upload, since a decode that fails half way may already have replaced some
    // layers on the host.
    if (ctx->shareGroup()) getTextureTargetData(ctx, target)->makeDirty();
    if (!decodedOnCpu(ctx, format)) {
        D::glCompressedTexSubImage3D(target, level, xoffset, yoffset, zoffset, width, height,
                                     depth, format, imageSize, data);
        return;
    }
    const bool ok = decodeLayers(
        ctx, format, width, height, depth, imageSize, data,
        [&](GLsizei layer, GLint, GLenum f, GLenum ty, const GLvoid* pixels) {
            // Layer 0 of the data goes to slice zoffset, so data of 3 layers at an offset of 2
            // fills slices 2, 3 and 4.
            D::glTexSubImage3D(target, level, xoffset, yoffset, zoffset + layer, width, height, 1,
                               f, ty, pixels);
        });
    if (!ok) {
        // The same fallback as for whole images: the guest sees the decoder's error if there is
        // one.
        const GLenum e = ctx->getError();
        return error(e ? e : GL_INVALID_VALUE, __LINE__);
    }
}

}  // namespace

void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLint border, GLsizei imageSize, const void* data) {
    GLES2_CTX_OR_RETURN();
    // The plain form trusts the guest's imageSize alone, as nothing is known of how much memory
    // lies behind the pointer.
    compressedTexImage2D(ctx, target, level, internalformat, width, height, border, imageSize,
                         data, kUnbounded);
}

void glCompressedTexImage2DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLint border,
                                        GLsizei imageSize, const void* data, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // Two counts meet in this form: imageSize is what the guest says the image takes, dataSize
    // what the caller holds. The first may not exceed the second, and neither may be negative.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    compressedTexImage2D(ctx, target, level, internalformat, width, height, border, imageSize,
                         data, static_cast<uint64_t>(dataSize));
}

void glCompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                               const void* data) {
    GLES2_CTX_OR_RETURN();
    compressedTexSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format,
                            imageSize, data, kUnbounded);
}

void glCompressedTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLsizei width, GLsizei height,
                                           GLenum format, GLsizei imageSize, const void* data,
                                           GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // Tested before the cast to unsigned, where a negative count would pass as practically
    // unlimited.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    compressedTexSubImage2D(ctx, target, level, xoffset, yoffset, width, height, format,
                            imageSize, data, static_cast<uint64_t>(dataSize));
}

void glCompressedTexImage3D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLsizei depth, GLint border, GLsizei imageSize,
                            const void* data) {
    GLES2_CTX_OR_RETURN();
    compressedTexImage3D(ctx, target, level, internalformat, width, height, depth, border,
                         imageSize, data, kUnbounded);
}

void glCompressedTexImage3DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLsizei depth,
                                        GLint border, GLsizei imageSize, const void* data,
                                        GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // For a layered image the count covers all layers together, as imageSize does.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    compressedTexImage3D(ctx, target, level, internalformat, width, height, depth, border,
                         imageSize, data, static_cast<uint64_t>(dataSize));
}

void glCompressedTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                               GLenum format, GLsizei imageSize, const void* data) {
    GLES2_CTX_OR_RETURN();
    compressedTexSubImage3D(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth,
                            format, imageSize, data, kUnbounded);
}

void glCompressedTexSubImage3DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLint zoffset, GLsizei width,
                                           GLsizei height, GLsizei depth, GLenum format,
                                           GLsizei imageSize, const void* data,
                                           GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // The last check before the count becomes unsigned and is compared with imageSize.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    compressedTexSubImage3D(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth,
                            format, imageSize, data, static_cast<uint64_t>(dataSize));
}

// ---- Texture buffers.

namespace {
using TexBufferFn = void (*)(GLenum, GLenum, GLuint);
using TexBufferRangeFn = void (*)(GLenum, GLenum, GLuint, GLintptr, GLsizeiptr);

void recordTextureBuffer(GLESv2Context* ctx, GLenum target, GLenum internalformat) {
    // Uses the record without a check, as the macros below return before this when there is no
    // share group.
    TextureData* rec = getTextureTargetData(ctx, target);
    // A buffer texture gets its format here without hasImage being set, which is what lets
    // answerLevelParameter() report the recorded format for it.
    rec->internalFormat = internalformat;
    rec->makeDirty();
}
}  // namespace

// Defines one guest entry for each extension suffix. Host support is tested through the pointer of
// that same suffix, and the guest's buffer name is translated before the host sees it.
#define GLES2_TEX_BUFFER_ENTRY(name)                                              \
    void name(GLenum target, GLenum internalformat, GLuint buffer) {              \
        GLES2_CTX_OR_RETURN();                                                    \
        GLES2_ERROR_IF(!D::name, GL_INVALID_OPERATION);                           \
        if (!ctx->shareGroup()) return;                                           \
        D::name(target, internalformat, hostBufferName(ctx, buffer));             \
        recordTextureBuffer(ctx, target, internalformat);                         \
    }
// The same for a part of a buffer; offset and size go to the host as given, which has the buffer
// to check them against.
#define GLES2_TEX_BUFFER_RANGE_ENTRY(name)                                                  \
    void name(GLenum target, GLenum internalformat, GLuint buffer, GLintptr offset,         \
              GLsizeiptr size) {                                                            \
        GLES2_CTX_OR_RETURN();                                                              \
        GLES2_ERROR_IF(!D::name, GL_INVALID_OPERATION);                                     \
        if (!ctx->shareGroup()) return;                                                     \
        D::name(target, internalformat, hostBufferName(ctx, buffer), offset, size);         \
        recordTextureBuffer(ctx, target, internalformat);                                   \
    }
GLES2_TEX_BUFFER_ENTRY(glTexBufferOES)
GLES2_TEX_BUFFER_ENTRY(glTexBufferEXT)
GLES2_TEX_BUFFER_RANGE_ENTRY(glTexBufferRangeOES)
GLES2_TEX_BUFFER_RANGE_ENTRY(glTexBufferRangeEXT)
#undef GLES2_TEX_BUFFER_ENTRY
#undef GLES2_TEX_BUFFER_RANGE_ENTRY

// ---- Texture parameters.

namespace {

// Whether the host swizzle of a core-profile emulated texture stands in for the guest's.
bool swizzleEmulated(GLESv2Context* ctx, GLenum target, GLenum pname, TextureData** recOut) {
    // The cheap tests come first, so an ordinary parameter costs no record lookup. `recOut` is
    // written only when they pass, and callers use it only when the result is true.
    if (!isCoreProfile() || !isSwizzleParam(pname) || !ctx->shareGroup()) return false;
    TextureData* rec = getTextureTargetData(ctx, target);
    *recOut = rec;
    return isCoreProfileEmulatedFormat(rec->format);
}

void emulateUserTextureSwizzle(TextureData* rec, GLenum target, GLenum pname) {
    const TextureSwizzle emulated = getSwizzleForEmulatedFormat(rec->format);
    D::glTexParameteri(target, pname,
                       static_cast<GLint>(emulated.channel(
                           static_cast<GLenum>(rec->getSwizzle(pname)))));
}

// The checks of the four setters, the record, then whether the host call is to be made.
bool recordTexParameter(GLESv2Context* ctx, GLenum target, GLenum pname, GLint value) {
    if (ctx->shareGroup()) {
        TextureData* rec = getTextureTargetData(ctx, target);
        // The guest's own value is stored first, because the emulation below reads the swizzle
        // back from the record.
        rec->setTexParam(pname, value);
        TextureData* emulatedRec = nullptr;
        if (swizzleEmulated(ctx, target, pname, &emulatedRec)) {
            emulateUserTextureSwizzle(emulatedRec, target, pname);
            // False tells the setter that the host already has the combined swizzle; sending the
            // guest's value after it would undo the emulation.
            return false;
        }
    }
    return true;
}

bool texParameterValid(GLESv2Context* ctx, GLenum target, GLenum pname) {
    return GLESv2Validate::textureTarget(ctx, target) && GLESv2Validate::textureParams(ctx, pname);
}

GLint truncated(GLfloat value) {
    // NaN is the one value that differs from itself. It and the two limits are handled apart
    // because converting a float outside the integer range is undefined; 1.9 gives 1 and 3e9 gives
    // INT32_MAX.
    if (!(value == value)) return 0;  // NaN
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<GLint>(value);
}

bool isLevelParameter(GLenum pname) {
    // These two take their own path because the guard around image calls depends on the recorded
    // base level being the one the host has.
    return pname == GL_TEXTURE_BASE_LEVEL || pname == GL_TEXTURE_MAX_LEVEL;
}

// The base and maximum levels are never negative. The host is given the integer the record
// keeps, a float rounded to the nearest: the checks made before image specifications read the
// base level from the record.
void setLevelParameter(GLESv2Context* ctx, GLenum target, GLenum pname, int64_t value) {
    GLES2_ERROR_IF(value < 0, GL_INVALID_VALUE);
    // Values above the integer range are cut to the largest one, which is still beyond any level a
    // texture has and so is still recognised as such.
    const GLint level = static_cast<GLint>(std::min<int64_t>(value, INT32_MAX));
    if (recordTexParameter(ctx, target, pname, level)) D::glTexParameteri(target, pname, level);
}

int64_t nearest(GLfloat value) {
    // NaN cannot be rounded, so it becomes level 0.
    if (!(value == value)) return 0;  // NaN
    // The clamp keeps llround() in range, and its limits lie outside 32 bits on purpose: 2.6
    // becomes 3, while 1e20 becomes 4000000000, which setLevelParameter() then cuts to INT32_MAX.
    return static_cast<int64_t>(std::llround(std::clamp(value, -4.0e9f, 4.0e9f)));
}

}  // namespace

void glTexParameterf(GLenum target, GLenum pname, GLfloat param) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    if (isLevelParameter(pname)) return setLevelParameter(ctx, target, pname, nearest(param));
    // The record holds whole numbers only, while the host receives the float itself: a value of
    // -0.5 is recorded as 0 but applied as -0.5.
    if (recordTexParameter(ctx, target, pname, truncated(param)))
        D::glTexParameterf(target, pname, param);
}

void glTexParameterfv(GLenum target, GLenum pname, const GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    // Tested ahead of the record step, which reads the first element.
    GLES2_ERROR_IF(!params, GL_INVALID_VALUE);
    if (isLevelParameter(pname)) return setLevelParameter(ctx, target, pname, nearest(params[0]));
    if (recordTexParameter(ctx, target, pname, truncated(params[0])))
        D::glTexParameterfv(target, pname, params);
}

void glTexParameteri(GLenum target, GLenum pname, GLint param) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    // An integer needs no rounding, but still goes through the level path, where negative values
    // are refused.
    if (isLevelParameter(pname)) return setLevelParameter(ctx, target, pname, param);
    if (recordTexParameter(ctx, target, pname, param)) D::glTexParameteri(target, pname, param);
}

void glTexParameteriv(GLenum target, GLenum pname, const GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    GLES2_ERROR_IF(!params, GL_INVALID_VALUE);
    // Only the first element counts for a level; the whole array goes to the host for other
    // parameters.
    if (isLevelParameter(pname)) return setLevelParameter(ctx, target, pname, params[0]);
    if (recordTexParameter(ctx, target, pname, params[0]))
        D::glTexParameteriv(target, pname, params);
}

void glGetTexParameterfv(GLenum target, GLenum pname, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    if (!params) return;
    TextureData* rec = nullptr;
    // The host holds the combined swizzle of guest and emulation, so asking it would show the
    // guest a value it never set. The record has the guest's own.
    if (swizzleEmulated(ctx, target, pname, &rec)) {
        params[0] = static_cast<GLfloat>(rec->getSwizzle(pname));
        return;
    }
    D::glGetTexParameterfv(target, pname, params);
}

void glGetTexParameteriv(GLenum target, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!texParameterValid(ctx, target, pname), GL_INVALID_ENUM);
    if (!params) return;
    TextureData* rec = nullptr;
    if (swizzleEmulated(ctx, target, pname, &rec)) {
        params[0] = rec->getSwizzle(pname);
        // Nothing further is asked of the host once the record has answered.
        return;
    }
    D::glGetTexParameteriv(target, pname, params);
}

// ---- Level queries.

namespace {
template <class T>
void answerLevelParameter(GLESv2Context* ctx, GLenum target, GLenum pname, T* params) {
    // Corrects an answer the host has already written to `params`; where the translator knows
    // nothing better, that answer stands.
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return;
    const TextureData* rec = getTextureTargetData(ctx, target);
    switch (pname) {
        case GL_TEXTURE_BUFFER_DATA_STORE_BINDING:
            // The host reports its own buffer name. It is mapped back to the guest's, which is the
            // only name the guest can use.
            params[0] = static_cast<T>(group->getLocalName(NamedObjectType::VERTEXBUFFER,
                                                           static_cast<unsigned int>(params[0])));
            break;
        case GL_TEXTURE_COMPRESSED:
            // Only ever changes the answer to true: an image decoded on the CPU is uncompressed on
            // the host although the guest gave it compressed.
            if (rec->isCompressed) params[0] = static_cast<T>(1);
            break;
        case GL_TEXTURE_INTERNAL_FORMAT:
            // Without a recorded image the format on record is the answer. With a compressed one
            // the guest hears the format it chose and not the decoded one; any other image keeps
            // the host's answer.
            if (!rec->hasImage) {
                params[0] = static_cast<T>(rec->internalFormat);
            } else if (rec->isCompressed) {
                params[0] = static_cast<T>(rec->compressedFormat);
            }
            break;
        default: break;
    }
}
}  // namespace

void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetTexLevelParameteriv, GL_INVALID_OPERATION);
    if (!params) return;
    // The host has to answer before the correction, which reads its value for the buffer binding
    // and overwrites others.
    D::glGetTexLevelParameteriv(target, level, pname, params);
    answerLevelParameter(ctx, target, pname, params);
}

void glGetTexLevelParameterfv(GLenum target, GLint level, GLenum pname, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetTexLevelParameterfv, GL_INVALID_OPERATION);
    if (!params) return;
    D::glGetTexLevelParameterfv(target, level, pname, params);
    // The same correction as for integers, with the enum values converted to floats by the
    // template.
    answerLevelParameter(ctx, target, pname, params);
}

// ---- glReadPixels.

static void readPixels(GLESv2Context* ctx, GLint x, GLint y, GLsizei width, GLsizei height,
                GLenum format, GLenum type, GLvoid* pixels, uint64_t available) {
    const char* const fn = "glReadPixels";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    // A negative size is refused before it goes into the byte count, where it would come back as
    // an overflow and be reported as another error.
    if (width < 0 || height < 0) return error(GL_INVALID_VALUE, __LINE__);
    if (!GLESvalidate::pixelOp(format, type)) return error(GL_INVALID_OPERATION, __LINE__);
    // Pixels come from the read framebuffer (on GLES 2 both bindings are the same).
    const GLenum readTarget = ctx->getMajorVersion() >= 3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    if (D::glCheckFramebufferStatus(readTarget) != GL_FRAMEBUFFER_COMPLETE)
        return error(GL_INVALID_FRAMEBUFFER_OPERATION, __LINE__);
    // With a pack buffer bound, `pixels` is an offset and the host checks it against the buffer's
    // size, so no client memory is measured.
    if (!ctx->isBufferBound(GL_PIXEL_PACK_BUFFER)) {
        const uint64_t needed =
            clientImageBytes(ctx, true, false, format, type, width, height, 1);
        // Negative sizes are already excluded here, so this answer mostly means a format and type
        // without a known pixel size, hence the enum error.
        if (needed == kPixelSizeOverflow) return error(GL_INVALID_ENUM, __LINE__);
        // An empty read needs no bytes and so accepts a null pointer; any other read has to fit
        // the caller's memory under the full pack state.
        if (needed > 0 && (!pixels || needed > available))
            return error(GL_INVALID_OPERATION, __LINE__);
    }
    // The last test before the read, for a framebuffer that is complete but whose read buffer has
    // no image behind it.
    if (!readBufferHasImage()) return error(GL_INVALID_OPERATION, __LINE__);
    readPixelsFromReadFramebuffer(ctx, x, y, width, height, format, type, pixels);
}

void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    readPixels(ctx, x, y, width, height, format, type, pixels, kUnbounded);
}

void glReadPixelsWithDataSize(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                              GLenum type, GLvoid* pixels, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // A negative count would become a huge limit in the cast, and the host would then be free to
    // write past the caller's memory.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    readPixels(ctx, x, y, width, height, format, type, pixels, static_cast<uint64_t>(dataSize));
}

// ---- Read-back of a texture image.

namespace {

// Reads the image through a framebuffer of its own (a GLES host has no glGetTexImage): one
// layer at a time for 3D and array textures, each at its packed distance from the last.
void readTextureThroughFramebuffer(GLESv2Context* ctx, GLenum target, GLint level, GLenum format,
                                   GLenum type, GLvoid* pixels, uint64_t available) {
    GLint viewport[4] = {};
    GLint packAlignment = 4, readFramebuffer = 0;
    // The state that this read disturbs or depends on is fetched first, so it can be put back when
    // the temporary framebuffer is gone.
    D::glGetIntegerv(GL_VIEWPORT, viewport);
    D::glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    GLint width = 0, height = 0, depth = 0;
    D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &width);
    D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &height);
    D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_DEPTH, &depth);
    const bool layered = target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY;
    // The targets that can be attached as a single image. A target that is neither flat nor
    // layered is not read at all, and the memory check below leaves it out too.
    const bool flat = target == GL_TEXTURE_2D || isCubeMapFaceTarget(target);
    const uint64_t layers = layered ? static_cast<uint64_t>(std::max(depth, 0)) : 1;
    // The distance from one layer to the next, with rows padded to the pack alignment. Negative
    // sizes, should the host leave any, count as 0.
    const uint64_t layerBytes = s_computePixelSize(format, type, static_cast<uint32_t>(packAlignment),
                                                   static_cast<uint32_t>(std::max(width, 0)),
                                                   static_cast<uint32_t>(std::max(height, 0)));
    // What one layer's read writes under the whole pack state, at the last layer's offset.
    const uint64_t lastLayer = clientImageBytes(ctx, true, false, format, type, width, height, 1);
    uint64_t needed = 0;
    // The sum is built inside the condition and relies on its order: the sizes are tested for
    // overflow before they are multiplied and added. Three layers of 4 x 4 RGBA bytes need 64 * 2
    // + 64 = 192.
    if (layers > 0 && lastLayer > 0 &&
        (lastLayer == kPixelSizeOverflow || layerBytes == kPixelSizeOverflow ||
         __builtin_mul_overflow(layerBytes, layers - 1, &needed) ||
         __builtin_add_overflow(needed, lastLayer, &needed))) {
        needed = kPixelSizeOverflow;
    }
    // Checked before the framebuffer is made, so a refused read has no host state to undo.
    if (!ctx->isBufferBound(GL_PIXEL_PACK_BUFFER) && (layered || flat) && needed > 0 &&
        (!pixels || needed > available)) {
        frameError(ctx, GLES2_SOURCE_FILE, "glGetTexImage", __LINE__, GL_INVALID_OPERATION);
        return;
    }
    GLuint framebuffer = 0;
    D::glGenFramebuffers(1, &framebuffer);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // Depth and stencil images are read from their own attachment points; any other format is read
    // as colour.
    const GLenum attachment = format == GL_DEPTH_COMPONENT ? GL_DEPTH_ATTACHMENT
                              : format == GL_DEPTH_STENCIL ? GL_DEPTH_STENCIL_ATTACHMENT
                                                           : GL_COLOR_ATTACHMENT0;
    const GLuint texture = boundHostTexture(ctx, target);
    if (flat) {
        D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, attachment, target, texture, level);
        D::glReadPixels(0, 0, width, height, format, type, pixels);
        // Detached before the framebuffer is deleted, so the texture is not left attached to it.
        D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, attachment, target, 0, level);
    } else if (layered) {
        // A GLES host reads 3D slices as layers too.
        for (uint64_t i = 0; i < layers; ++i) {
            D::glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, attachment, texture, level,
                                         static_cast<GLint>(i));
            // Layer i lands i * layerBytes after the first. With a pack buffer bound the same sum
            // moves the offset within the buffer.
            D::glReadPixels(0, 0, width, height, format, type,
                            static_cast<GLubyte*>(pixels) + i * layerBytes);
            D::glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, attachment, 0, level, 0);
        }
    }
    // The guest's read framebuffer is bound again before the temporary one is deleted; deleting a
    // bound framebuffer would drop the binding to 0.
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
    D::glDeleteFramebuffers(1, &framebuffer);
    D::glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    // Errors of the emulation itself are not the guest's.
    D::glGetError();
}

void getTexImage(GLESv2Context* ctx, GLenum target, GLint level, GLenum format, GLenum type,
                 GLvoid* pixels, uint64_t available) {
    const char* const fn = "glGetTexImage";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES2_SOURCE_FILE, fn, line, e); };
    if (!GLESv2Validate::textureTarget(ctx, target) &&
        !GLESv2Validate::textureImageTarget(ctx, target)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    // Format and type are validated in the guest's terms, before the format is swapped for the
    // host's a few lines down.
    if (!GLESv2Validate::pixelFormat(ctx, format) || !GLESv2Validate::pixelType(ctx, type))
        return error(GL_INVALID_ENUM, __LINE__);
    if (!levelValid(ctx, level)) return error(GL_INVALID_VALUE, __LINE__);
    if (!GLESvalidate::pixelOp(format, type)) return error(GL_INVALID_OPERATION, __LINE__);
    format = hostFormatOf(format);
    // A host error of an earlier call stays the guest's.
    foldPendingHostError(ctx, fn, 0, format, type);
    // A desktop host can return the image directly. On a GLES host, or where the entry is missing,
    // the framebuffer route below is taken.
    if (!isGles2Gles() && D::glGetTexImage) {
        GLint width = 0, height = 0, depth = 1;
        D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &width);
        D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &height);
        // Other targets keep a depth of 1, so the row count below is simply their height.
        if (target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY)
            D::glGetTexLevelParameteriv(target, level, GL_TEXTURE_DEPTH, &depth);
        const uint64_t rows = static_cast<uint64_t>(std::max(height, 0)) *
                              static_cast<uint64_t>(std::max(depth, 0));
        // The layers are counted as one tall image, since without an image height for packing they
        // follow each other row by row: 4 x 4 with 3 layers is measured as 4 x 12.
        const uint64_t needed = clientImageBytes(ctx, true, false, format, type, width,
                                                 static_cast<int64_t>(rows), 1);
        // The host would write without knowing how much room there is, so this is where a buffer
        // that is too small is turned away.
        if (!ctx->isBufferBound(GL_PIXEL_PACK_BUFFER) && needed > 0 &&
            (!pixels || needed > available)) {
            return error(GL_INVALID_OPERATION, __LINE__);
        }
        D::glGetTexImage(target, level, format, type, pixels);
        return;
    }
    readTextureThroughFramebuffer(ctx, target, level, format, type, pixels, available);
}

}  // namespace

void glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, GLvoid* pixels) {
    GLES2_CTX_OR_RETURN();
    // The plain form measures nothing but null pointers and sizes that overflow; it is for host
    // callers that have sized the buffer themselves.
    getTexImage(ctx, target, level, format, type, pixels, kUnbounded);
}

void glGetTexImageWithDataSize(GLenum target, GLint level, GLenum format, GLenum type,
                               GLvoid* pixels, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    // As in the other sized forms, a negative count is refused before it becomes unsigned and
    // loses its meaning as a limit.
    GLES2_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    getTexImage(ctx, target, level, format, type, pixels, static_cast<uint64_t>(dataSize));
}

}  // namespace translator::gles2
