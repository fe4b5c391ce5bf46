/*
 * Turns a texture into a snapshot record and back. On the way out, preSave binds a read-back
 * framebuffer, onSave writes the definition, the levels of each face and the parameters, and
 * postSave restores the host state. On the way in, loadFromStream only fills members; restore
 * later creates the host texture from them, under m_lock, when restoreIfPending first runs. The
 * save and load halves share one unversioned layout, so a field added, dropped or reordered in one
 * must change in the other. m_dirty decides whether a save may reuse loaded bytes or must ask the
 * host for them.
 */
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using D = GLDispatch;
using tavoro::base::Stream;

namespace {

// The framebuffer through which a snapshot reads texture images back, with the host state it
// displaced; one for the process, between preSave and postSave.
struct TextureReadbackState {
    // postSave assigns a default-built state over the used one, so these initial values also
    // describe the idle state; a framebuffer of 0 is what marks it.
    int glesMajorVersion = 2;
    GLenum framebufferTarget = GL_FRAMEBUFFER;
    GLint savedViewport[4] = {};
    GLuint framebuffer = 0;
    GLuint previousFramebuffer = 0;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// neither the lock nor the state below depends on the order of static constructors.
std::mutex& readbackLock() {
    static std::mutex lock;
    return lock;
}

TextureReadbackState& readbackState() {
    static TextureReadbackState state;
    return state;
}

// Decides the shape of a record: for other targets onSave writes the ten header words and stops,
// and loadFromStream reads no further than those words. Adding a target here changes the layout
// for it on both sides, and bindingOf and hasDepth must know it too.
bool savesImages(GLenum target) {
    return target == GL_TEXTURE_2D || target == GL_TEXTURE_3D || target == GL_TEXTURE_CUBE_MAP ||
           target == GL_TEXTURE_2D_ARRAY;
}

// True for targets whose level records carry a depth word. Cube maps answer false because their
// six faces are saved as separate 2D images.
bool hasDepth(GLenum target) { return target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY; }

// The default stands for GL_TEXTURE_2D; onSave and restore build a ScopedTextureBinding only after
// savesImages has accepted the target, so no other value arrives here from them.
GLenum bindingOf(GLenum target) {
    switch (target) {
        case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
        case GL_TEXTURE_CUBE_MAP: return GL_TEXTURE_BINDING_CUBE_MAP;
        case GL_TEXTURE_2D_ARRAY: return GL_TEXTURE_BINDING_2D_ARRAY;
        default: return GL_TEXTURE_BINDING_2D;
    }
}

// The host can read back through glGetTexImage (desktop GL).
bool hostHasGetTexImage() { return !isGles2Gles() && D::glGetTexImage != nullptr; }

// Row length, image height and skips exist on desktop GL and on GLES 3 hosts.
bool hostHasRowState() {
    return !isGles2Gles() || GLEScontext::dispatcher().getGLESVersion() >= GLES_3_0;
}

// Byte count of a tightly packed image, used both to size the read-back buffer and to check a
// loaded one. The result can be kPixelSizeOverflow, which saveLevels has to rule out before it
// allocates.
uint64_t packedSize(GLenum format, GLenum type, uint32_t width, uint32_t height,
                    uint32_t depth) {
    return computePackedImageSize(format, type, 1, width, height, depth);
}

// Sets the pixel-store parameters that shape a transfer to tight packing (skips and row
// lengths 0, alignment 1) and detaches the transfer's pixel buffer; puts back what differed.
class TightPixelStore {
public:
    explicit TightPixelStore(bool pack) : m_pack(pack) {
        // Packing has three parameters here and unpacking five, the larger of which sets the size
        // of m_names and m_values.
        static constexpr GLenum kPack[] = {GL_PACK_ROW_LENGTH, GL_PACK_SKIP_PIXELS,
                                           GL_PACK_SKIP_ROWS};
        static constexpr GLenum kUnpack[] = {GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT,
                                             GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_ROWS,
                                             GL_UNPACK_SKIP_IMAGES};
        // Without row state on the host, m_count and m_buffer stay 0, so the destructor's loop and
        // buffer rebind do nothing and only the alignment is handled.
        if (hostHasRowState()) {
            const GLenum* names = pack ? kPack : kUnpack;
            m_count = pack ? 3 : 5;
            for (int i = 0; i < m_count; ++i) {
                m_names[i] = names[i];
                D::glGetIntegerv(names[i], &m_values[i]);
                if (m_values[i] != 0) D::glPixelStorei(names[i], 0);
            }
            const GLenum bufferBinding =
                pack ? GL_PIXEL_PACK_BUFFER_BINDING : GL_PIXEL_UNPACK_BUFFER_BINDING;
            // With a pixel buffer bound, GL takes the pointer of a transfer as an offset into that
            // buffer, so client memory can be used only after unbinding it.
            D::glGetIntegerv(bufferBinding, &m_buffer);
            if (m_buffer) D::glBindBuffer(bufferTarget(), 0);
        }
        D::glGetIntegerv(alignmentName(), &m_alignment);
        // With an alignment of 4, a row of three RGB byte pixels would take 12 bytes instead of 9,
        // and the packed sizes computed for the buffers would no longer fit.
        if (m_alignment != 1) D::glPixelStorei(alignmentName(), 1);
    }
    ~TightPixelStore() {
        // Only values that were changed are written back: a saved 0 means the constructor left
        // that parameter alone.
        for (int i = 0; i < m_count; ++i) {
            if (m_values[i] != 0) D::glPixelStorei(m_names[i], m_values[i]);
        }
        if (m_buffer) D::glBindBuffer(bufferTarget(), static_cast<GLuint>(m_buffer));
        if (m_alignment != 1) D::glPixelStorei(alignmentName(), m_alignment);
    }
    // A copy would restore the same host state a second time, possibly over newer settings.
    TightPixelStore(const TightPixelStore&) = delete;
    TightPixelStore& operator=(const TightPixelStore&) = delete;

private:
    GLenum alignmentName() const { return m_pack ? GL_PACK_ALIGNMENT : GL_UNPACK_ALIGNMENT; }
    GLenum bufferTarget() const { return m_pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER; }

    bool m_pack;
    int m_count = 0;
    GLenum m_names[5] = {};
    GLint m_values[5] = {};
    GLint m_buffer = 0;
    GLint m_alignment = 4;
};

// Binds `texture` to `target` for the scope, putting the previous binding back.
class ScopedTextureBinding {
public:
    ScopedTextureBinding(GLenum target, GLuint texture) : m_target(target) {
        // The query and the bind both act on the active texture unit, so that unit must be the
        // same one when the scope ends.
        D::glGetIntegerv(bindingOf(target), &m_previous);
        D::glBindTexture(target, texture);
    }
    ~ScopedTextureBinding() { D::glBindTexture(m_target, static_cast<GLuint>(m_previous)); }
    ScopedTextureBinding(const ScopedTextureBinding&) = delete;
    ScopedTextureBinding& operator=(const ScopedTextureBinding&) = delete;

private:
    GLenum m_target;
    GLint m_previous = 0;
};

// Depth and depth-stencil images have their own attachment points; every other format is tried as
// colour, and the completeness check in readTexture rejects those the host cannot read that way.
GLenum attachmentFor(GLenum format) {
    if (format == GL_DEPTH_COMPONENT) return GL_DEPTH_ATTACHMENT;
    if (format == GL_DEPTH_STENCIL) return GL_DEPTH_STENCIL_ATTACHMENT;
    return GL_COLOR_ATTACHMENT0;
}

// Reads one level (every layer of it) of a texture back into `out`, through glGetTexImage where
// the host has it, else through the read-back framebuffer. False when the host cannot read it
// (the framebuffer is incomplete for that image); `out` then stays as it was.
bool readTexture(GLuint name, GLenum target, GLint level, GLenum format, GLenum type,
                 uint32_t width, uint32_t height, uint32_t depth, uint8_t* out) {
    const bool getTexImage = hostHasGetTexImage();
    const bool byteLevel0 = target == GL_TEXTURE_2D && level == 0 &&
                            (format == GL_RGB || format == GL_RGBA) && type == GL_UNSIGNED_BYTE;
    // glGetTexImage reads whatever is bound to the target and ignores `name`, so it relies on the
    // binding made by onSave. Level 0 of a 2D RGB or RGBA byte texture goes through the
    // framebuffer even where glGetTexImage exists.
    if (getTexImage && !byteLevel0) {
        D::glGetTexImage(target, level, format, type, out);
        return true;
    }
    TextureReadbackState& state = readbackState();
    // Changes the host viewport for each image; preSave recorded the original and postSave puts it
    // back.
    D::glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    const GLenum attachment = getTexImage ? GL_COLOR_ATTACHMENT0 : attachmentFor(format);
    const GLenum fb = state.framebufferTarget;
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    // GLES reads RGB images back only as RGBA: those are read so and packed.
    const bool viaRgba = !getTexImage && format == GL_RGB && type == GL_UNSIGNED_BYTE;
    // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic. A 2 x 2
    // image needs 16 bytes here and is packed into 12 at the destination.
    std::vector<uint8_t> rgba(viaRgba ? size_t{width} * height * 4 : 0);
    auto readAttached = [&](uint8_t* destination) {
        if (D::glCheckFramebufferStatus(fb) != GL_FRAMEBUFFER_COMPLETE) return false;
        // Drains errors left by earlier calls, so that the glGetError after the read reports on
        // that read alone.
        while (D::glGetError() != GL_NO_ERROR) {
        }
        if (viaRgba) {
            D::glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            for (size_t i = 0; i < size_t{width} * height; ++i) {
                // Copies three bytes and drops alpha: pixel 2 is taken from offset 8 and lands at
                // offset 6.
                memcpy(destination + i * 3, rgba.data() + i * 4, 3);
            }
        } else {
            D::glReadPixels(0, 0, w, h, format, type, destination);
        }
        // A format the host does not read back leaves the bytes unwritten.
        return D::glGetError() == GL_NO_ERROR;
    };
    bool ok = true;
    if (target == GL_TEXTURE_2D || isCubeMapFaceTarget(target)) {
        D::glFramebufferTexture2D(fb, attachment, target, name, level);
        ok = readAttached(out);
        // Detaches the image again. One framebuffer serves the whole snapshot, and a depth image
        // left attached would count in the completeness check of the next colour image.
        D::glFramebufferTexture2D(fb, attachment, target, 0, level);
    } else if (hasDepth(target) && D::glFramebufferTextureLayer) {
        // Layers lie back to back in the output. For 4 x 4 RGBA bytes a layer is 64 bytes, so
        // layer 2 starts at byte 128.
        const uint64_t layerSize = packedSize(format, type, width, height, 1);
        for (uint32_t z = 0; z < depth && ok; ++z) {
            D::glFramebufferTextureLayer(fb, attachment, name, level, static_cast<GLint>(z));
            ok = readAttached(out + z * layerSize);
            D::glFramebufferTextureLayer(fb, attachment, 0, level, static_cast<GLint>(z));
        }
    } else {
        // Reached for a layered target when the host has no glFramebufferTextureLayer; the caller
        // then saves the level without bytes.
        ok = false;
    }
    return ok;
}

}  // namespace

// Records the host name without owning a texture object, so m_globalTexObj stays empty and nothing
// is pending. m_dirty keeps its default of true, which makes the first save read the host. The
// highest level starts at 0 and grows through setMipmapLevelAtLeast.
SaveableTexture::SaveableTexture(const TextureData& texture)
    : m_target(texture.target), m_width(texture.width), m_height(texture.height),
      m_depth(texture.depth), m_format(texture.format), m_internalFormat(texture.internalFormat),
      m_type(texture.type), m_border(texture.border), m_storageLevels(texture.storageLevels),
      m_globalName(texture.getGlobalName()) {}

// Only stores the loader; restore runs it. m_dirty starts false so that a texture saved again
// without changes is written from its loaded bytes.
SaveableTexture::SaveableTexture(GlobalNameSpace* globalNameSpace, Loader&& loader)
    : m_restorePending(true), m_loader(std::move(loader)), m_globalNameSpace(globalNameSpace),
      m_dirty(false) {}

NamedObjectPtr SaveableTexture::getGlobalObject() {
    // restoreIfPending takes and releases m_lock itself, so it has to come before the lock taken
    // for this scope; fillEglImage follows the same order.
    restoreIfPending();
    tavoro::base::AutoLock lock(m_lock);
    return m_globalTexObj;
}

// Does not trigger the lazy restore: a loaded texture that is still pending reports 0, since its
// name is generated only in restore.
unsigned int SaveableTexture::getGlobalName() const {
    tavoro::base::AutoLock lock(m_lock);
    return m_globalTexObj ? m_globalTexObj->getGlobalName() : m_globalName;
}

void SaveableTexture::fillEglImage(EglImage* image) {
    restoreIfPending();
    tavoro::base::AutoLock lock(m_lock);
    image->width = m_width;
    image->height = m_height;
    image->internalFormat = m_internalFormat;
    image->border = m_border;
    image->format = m_format;
    image->type = m_type;
    image->texStorageLevels = m_storageLevels;
    // The image shares ownership of the texture object, so the host texture can outlive this
    // SaveableTexture.
    image->globalTexObj = m_globalTexObj;
    image->sync = nullptr;
}

void SaveableTexture::setMipmapLevelAtLeast(unsigned int level) {
    // Requests at or below the current maximum leave the dirty flag alone, so the held bytes stay
    // usable.
    if (level <= m_maxLevel) return;
    m_maxLevel = level;
    // Loaded bytes cover only the levels there were; the next save reads the image back.
    m_dirty = true;
}

uint32_t SaveableTexture::levelCount() const {
    // Without immutable storage, a highest level of 3 means four levels, 0 to 3.
    return m_storageLevels != 0 ? m_storageLevels : m_maxLevel + 1;
}

void SaveableTexture::preSave() {
    std::lock_guard<std::mutex> guard(readbackLock());
    TextureReadbackState& state = readbackState();
    // The choice made here is kept in the state because readTexture and postSave must use the same
    // framebuffer target. From GLES 3 on, only the read binding is displaced and the draw
    // framebuffer stays bound.
    state.glesMajorVersion = GLEScontext::dispatcher().getGLESVersion() >= GLES_3_0 ? 3 : 2;
    state.framebufferTarget = state.glesMajorVersion >= 3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    D::glGetIntegerv(GL_VIEWPORT, state.savedViewport);
    D::glGenFramebuffers(1, &state.framebuffer);
    GLint previous = 0;
    // The old binding has to be queried before the new framebuffer is bound, or postSave would
    // rebind the one it is about to delete.
    D::glGetIntegerv(state.glesMajorVersion >= 3 ? GL_READ_FRAMEBUFFER_BINDING
                                                 : GL_FRAMEBUFFER_BINDING,
                     &previous);
    state.previousFramebuffer = static_cast<GLuint>(previous);
    D::glBindFramebuffer(state.framebufferTarget, state.framebuffer);
}

void SaveableTexture::postSave() {
    std::lock_guard<std::mutex> guard(readbackLock());
    TextureReadbackState& state = readbackState();
    // No framebuffer means there is no matching preSave, or that postSave already ran; restoring
    // then would apply an all-zero viewport.
    if (state.framebuffer == 0) return;
    // Rebinding comes before deletion because deleting a bound framebuffer makes GL fall back to
    // binding 0.
    D::glBindFramebuffer(state.framebufferTarget, state.previousFramebuffer);
    D::glDeleteFramebuffers(1, &state.framebuffer);
    D::glViewport(state.savedViewport[0], state.savedViewport[1], state.savedViewport[2],
                  state.savedViewport[3]);
    state = TextureReadbackState();
}

// ---- Save.

namespace {

// These four are queried whatever the GLES version; the longer list below is queried only when the
// dispatcher reports GLES 3.0 or later.
constexpr GLenum kFirstParameters[] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER,
                                       GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T};
constexpr GLenum kGles3Parameters[] = {
    GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_COMPARE_FUNC, GL_TEXTURE_COMPARE_MODE,
    GL_TEXTURE_MIN_LOD,    GL_TEXTURE_MAX_LOD,      GL_TEXTURE_MAX_LEVEL,
    GL_TEXTURE_SWIZZLE_R,  GL_TEXTURE_SWIZZLE_G,    GL_TEXTURE_SWIZZLE_B,
    GL_TEXTURE_SWIZZLE_A,  GL_TEXTURE_WRAP_R};

// The host swizzle of the texture's stored form: the emulation's on a core-profile host.
TextureSwizzle hostSwizzle(GLenum format) {
    // Formats that are not emulated get a default-built swizzle. onSave uses the result to undo
    // the emulation's mapping and restore uses it to apply the mapping again, so both must obtain
    // it from here.
    return isCoreProfile() && isCoreProfileEmulatedFormat(format)
               ? getSwizzleForEmulatedFormat(format)
               : TextureSwizzle();
}

// Gives the format the image really has on the host. saveLevels still sizes the buffer from
// m_format, so an emulated format has to take as many bytes per pixel as the one it replaces.
GLenum readFormat(GLenum format) {
    return isCoreProfile() && isCoreProfileEmulatedFormat(format)
               ? getCoreProfileEmulatedFormat(format)
               : format;
}

// The order follows GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, and `face` must be 0 to 5. Targets
// without faces pass 0 and so appear as +X in the log.
const char* faceName(int face) {
    static const char* const kNames[] = {"+X", "-X", "+Y", "-Y", "+Z", "-Z"};
    return kNames[face];
}

}  // namespace

// Works in two passes: the first fills m_levels[face] from the host if needed, the second writes
// it and frees it. onSave must already have bound the texture and set tight packing.
void SaveableTexture::saveLevels(Stream* stream, int face, GLenum faceTarget, bool withDepth,
                                 uint32_t levels) {
    std::vector<LevelImage>& held = m_levels[face];
    // A clean texture is written from the bytes it holds; one whose bytes are missing (a loaded
    // texture that gained levels, or one never loaded) is read back.
    const bool readBack = m_dirty || held.size() < levels;
    if (readBack) {
        // Drops any partial set of loaded levels too, so one face is written wholly from the host
        // or wholly from held bytes.
        held.assign(levels, LevelImage());
        const GLuint name = m_globalTexObj ? m_globalTexObj->getGlobalName() : m_globalName;
        uint32_t width = m_width;
        uint32_t height = m_height;
        uint32_t depth = m_depth;
        for (uint32_t i = 0; i < levels; ++i) {
            LevelImage& level = held[i];
            if (i > 0) {
                // Halves with a floor of 1, as mipmaps do: 8 x 2 becomes 4 x 1, then 2 x 1, then 1
                // x 1.
                width = std::max(1u, width / 2);
                height = std::max(1u, height / 2);
                // The layers of an array do not shrink with its levels.
                if (m_target == GL_TEXTURE_3D) depth = std::max(1u, depth / 2);
            }
            level.width = width;
            level.height = height;
            level.depth = withDepth ? std::max(1u, depth) : 1;
            // Desktop GL can report the real size of a level, which then replaces the derived one.
            // A level that was not defined reports 0, which leads to an empty image below.
            if (!isGles2Gles()) {
                GLint w = 0, h = 0, d = 0;
                D::glGetTexLevelParameteriv(faceTarget, static_cast<GLint>(i), GL_TEXTURE_WIDTH,
                                            &w);
                D::glGetTexLevelParameteriv(faceTarget, static_cast<GLint>(i), GL_TEXTURE_HEIGHT,
                                            &h);
                level.width = static_cast<uint32_t>(std::max(0, w));
                level.height = static_cast<uint32_t>(std::max(0, h));
                if (withDepth) {
                    D::glGetTexLevelParameteriv(faceTarget, static_cast<GLint>(i),
                                                GL_TEXTURE_DEPTH, &d);
                    level.depth = static_cast<uint32_t>(std::max(1, d));
                }
            }
            const uint64_t size =
                packedSize(m_format, m_type, level.width, level.height, level.depth);
            // The level keeps its entry with its dimensions and a byte count of 0, because the
            // loader expects a record for every level.
            if (size == 0 || size == kPixelSizeOverflow) continue;
            level.data.resize(static_cast<size_t>(size));
            if (!readTexture(name, faceTarget, static_cast<GLint>(i), readFormat(m_format),
                             m_type, level.width, level.height, level.depth, level.data.data())) {
                // The host cannot read this image back (a depth, stencil, luminance or
                // compressed image on a host without glGetTexImage): it is saved empty.
                ERR("Texture %u (format 0x%x, type 0x%x) face %s level %u cannot be read back "
                    "from the host; saved without its bytes",
                    name, m_format, m_type, faceName(face), i);
                level.data = Bytes();
            }
        }
    }
    for (uint32_t i = 0; i < levels; ++i) {
        const LevelImage& level = held[i];
        stream->writeBe32(level.width);
        stream->writeBe32(level.height);
        // loadLevels reads the depth word under the same condition; writing it for other targets
        // would shift everything that follows.
        if (withDepth) stream->writeBe32(level.depth);
        stream->writeBe32(static_cast<uint32_t>(level.data.size()));
        if (!level.data.empty()) stream->write(level.data.data(), level.data.size());
    }
    // clear alone would keep the vector's capacity; together the two calls give back the memory as
    // each face is written, so a cube map does not hold six faces at once after a read-back.
    held.clear();
    held.shrink_to_fit();
}

void SaveableTexture::onSave(Stream* stream) {
    if (m_restoreFailed) {
        // Nothing was loaded for it: written as a texture without an image, not as an empty one.
        ERR("Texture %u was not restored after its load; saved without an image", m_globalName);
        for (int i = 0; i < 10; ++i) stream->writeBe32(0);
        return;
    }
    // loadFromStream assigns these ten words by position, so the order here is part of the record
    // layout.
    for (uint32_t value : {m_target, m_width, m_height, m_depth, m_format, m_internalFormat,
                           m_type, m_border, m_storageLevels, m_maxLevel}) {
        stream->writeBe32(value);
    }
    // A target of 0 marks a record without an image; the header is the whole record, as it is for
    // a texture whose restore failed.
    if (m_target == 0) return;
    if (!savesImages(m_target)) {
        fprintf(stderr, "Warning: texture target 0x%x not supported\n", m_target);
        return;
    }
    const uint32_t levels = std::min(levelCount(), kMaxLevels);
    {
        // The pack state and the binding last until the end of this block, since the parameter
        // queries further down also need the texture bound.
        TightPixelStore pack(true);
        const GLuint name = m_globalTexObj ? m_globalTexObj->getGlobalName() : m_globalName;
        ScopedTextureBinding binding(m_target, name);
        if (m_target == GL_TEXTURE_CUBE_MAP) {
            for (int face = 0; face < 6; ++face) {
                saveLevels(stream, face, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, false, levels);
            }
        } else {
            saveLevels(stream, 0, m_target, hasDepth(m_target), levels);
        }

        const TextureSwizzle swizzle = hostSwizzle(m_format);
        std::unordered_map<GLenum, GLint> parameters;
        auto readParameter = [&](GLenum pname) {
            GLint value = 0;
            D::glGetTexParameteriv(m_target, pname, &value);
            // GL_ZERO and GL_ONE are the values 0 and 1: constants, not channels, so they are
            // saved unchanged.
            if (isSwizzleParam(pname) && value >= 2) {
                const GLenum channels[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
                const GLenum table[] = {swizzle.toRed, swizzle.toGreen, swizzle.toBlue,
                                        swizzle.toAlpha};
                // Maps a host channel back to the one the guest sees, first match winning. If the
                // emulation has toAlpha as GL_RED and no earlier entry equal to it, a host value
                // of GL_RED matches at c = 3 and is saved as GL_ALPHA.
                for (int c = 0; c < 4; ++c) {
                    if (static_cast<GLenum>(value) == table[c]) {
                        value = static_cast<GLint>(channels[c]);
                        break;
                    }
                }
            }
            parameters[pname] = value;
        };
        for (GLenum pname : kFirstParameters) readParameter(pname);
        if (GLEScontext::dispatcher().getGLESVersion() >= GLES_3_0) {
            for (GLenum pname : kGles3Parameters) readParameter(pname);
        }
        // The count is 4, or 15 with the GLES 3 list, well under kMaxLoadedParameters. Map order
        // is unspecified, which does no harm because each value is written with its own name.
        stream->writeBe32(static_cast<uint32_t>(parameters.size()));
        for (const auto& [pname, value] : parameters) {
            stream->writeBe32(pname);
            stream->writeBe32(static_cast<uint32_t>(value));
        }
    }
    // The bytes were released as they were written: the next save reads back again.
    m_dirty = true;
}

// ---- Load.

namespace {

// Lets a caller tell a short stream from a stored zero; `value` is left alone on failure. The
// bytes are big-endian, matching writeBe32: 00 00 01 02 gives 258.
bool readBe32Checked(Stream* stream, uint32_t* value) {
    uint8_t bytes[4];
    if (stream->read(bytes, 4) != 4) return false;
    *value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
             bytes[3];
    return true;
}

// Reads `size` bytes in pieces, so a corrupt count on a short stream costs no more memory than
// the bytes that arrived. `keep` false discards them.
bool readBytes(Stream* stream, uint64_t size, bool keep, SaveableTexture::Bytes* bytes) {
    uint64_t done = 0;
    uint8_t scratch[4096];
    while (done < size) {
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(size - done, tavoro::base::kStreamLoadChunk));
        if (keep) {
            // Grows by one piece at a time, and the allocator of Bytes skips zeroing what the read
            // is about to fill.
            bytes->resize(static_cast<size_t>(done + piece));
            if (stream->read(bytes->data() + done, piece) != static_cast<ssize_t>(piece)) {
                *bytes = SaveableTexture::Bytes();
                return false;
            }
        } else {
            // Discards through the stack buffer: a piece of 10000 bytes goes as 4096, 4096 and
            // 1808.
            for (size_t left = piece; left > 0;) {
                const size_t n = std::min(left, sizeof(scratch));
                if (stream->read(scratch, n) != static_cast<ssize_t>(n)) return false;
                left -= n;
            }
        }
        done += piece;
    }
    return true;
}

}  // namespace

// Mirrors the writing pass of saveLevels. It needs m_format and m_type from the header already in
// place, and on failure leaves partial levels behind for the caller to clear.
bool SaveableTexture::loadLevels(Stream* stream, int face, bool withDepth, uint32_t levels) {
    std::vector<LevelImage>& held = m_levels[face];
    held.assign(levels, LevelImage());
    for (uint32_t i = 0; i < levels; ++i) {
        LevelImage& level = held[i];
        uint32_t size = 0;
        if (!readBe32Checked(stream, &level.width) || !readBe32Checked(stream, &level.height) ||
            (withDepth && !readBe32Checked(stream, &level.depth)) ||
            !readBe32Checked(stream, &size)) {
            ERR("Texture snapshot record cut short at face %d level %u", face, i);
            return false;
        }
        // The limits are tested before any size is computed or any byte is stored. A dimension of
        // exactly 65536 still passes, and depth is 0 here when the record has no depth word.
        if (level.width > kMaxDimension || level.height > kMaxDimension ||
            level.depth > kMaxDimension || size > tavoro::base::kMaxStreamBufferLength) {
            ERR("Texture snapshot level %u of %u x %u x %u with %u bytes refused", i,
                level.width, level.height, level.depth, size);
            return false;
        }
        const uint64_t expected = packedSize(m_format, m_type, level.width, level.height,
                                             withDepth ? level.depth : 1);
        // A level saved empty because the host could not read it also lands here: its count of 0
        // differs from the expected size, so it keeps its dimensions but no data.
        const bool matches = size == expected;
        if (!matches) {
            ERR("Texture snapshot level %u holds %u bytes where its size needs %llu; it is "
                "restored without data",
                i, size, static_cast<unsigned long long>(expected == kPixelSizeOverflow ? 0
                                                                                        : expected));
        }
        // Bytes of the wrong length are still consumed, only not kept. If a 4 x 4 RGBA byte level
        // claims 60 bytes instead of 64, those 60 are skipped and the stream stands at the next
        // level.
        if (!readBytes(stream, size, matches, &level.data)) {
            ERR("Texture snapshot record cut short in the bytes of face %d level %u", face, i);
            return false;
        }
    }
    return true;
}

void SaveableTexture::loadFromStream(Stream* stream) {
    // Collected in a local array first, so a header cut short leaves the members as they were.
    uint32_t header[10] = {};
    for (uint32_t& value : header) {
        if (!readBe32Checked(stream, &value)) {
            ERR("Texture snapshot record cut short in its header");
            return;
        }
    }
    m_target = header[0];
    m_width = header[1];
    m_height = header[2];
    m_depth = header[3];
    m_format = header[4];
    m_internalFormat = header[5];
    m_type = header[6];
    m_border = header[7];
    m_storageLevels = header[8];
    m_maxLevel = header[9];
    // Frees what was read so far. Each path that calls this returns before m_loaded is set, which
    // is how restore learns that the load failed.
    auto fail = [&] {
        for (auto& face : m_levels) face.clear();
        m_parameters.clear();
    };
    if (m_target != 0 && !savesImages(m_target)) {
        fprintf(stderr, "Warning: texture target %d not supported\n", static_cast<int>(m_target));
    } else if (m_target != 0) {
        // Must come before levelCount is used to size the level vectors. A highest level of 19 is
        // the largest accepted and gives 20 levels, the same limit as for immutable storage.
        if (m_storageLevels > kMaxLevels || m_maxLevel >= kMaxLevels) {
            ERR("Texture snapshot record with %u storage levels and highest level %u refused",
                m_storageLevels, m_maxLevel);
            fail();
            return;
        }
        const uint32_t levels = levelCount();
        bool ok = true;
        if (m_target == GL_TEXTURE_CUBE_MAP) {
            for (int face = 0; face < 6 && ok; ++face) ok = loadLevels(stream, face, false, levels);
        } else {
            ok = loadLevels(stream, 0, hasDepth(m_target), levels);
        }
        uint32_t count = 0;
        if (ok && !readBe32Checked(stream, &count)) {
            ERR("Texture snapshot record cut short before its parameters");
            ok = false;
        }
        if (ok && count > kMaxLoadedParameters) {
            ERR("Texture snapshot record claims %u parameters, more than %u", count,
                kMaxLoadedParameters);
            ok = false;
        }
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t pname = 0, value = 0;
            if (!readBe32Checked(stream, &pname) || !readBe32Checked(stream, &value)) {
                ERR("Texture snapshot record cut short in parameter %u of %u", i, count);
                ok = false;
                break;
            }
            // emplace keeps the first value if a name occurs twice in the record.
            m_parameters.emplace(pname, static_cast<GLint>(value));
        }
        if (!ok) {
            fail();
            return;
        }
    }
    // Also reached for target 0 and for unsupported targets, whose header is a complete record.
    // The release store pairs with the acquire loads in isLoaded and restore, making the members
    // written above visible to a thread that sees true.
    m_loaded.store(true, std::memory_order_release);
}

// ---- Restore.

void SaveableTexture::restoreIfPending() {
    // Holding the lock through the whole restore makes a second caller wait until the host texture
    // is complete, instead of seeing it half built.
    tavoro::base::AutoLock lock(m_lock);
    if (!m_restorePending) return;
    restore();
    // Cleared after a failed restore as well, so the loader is not run again; m_restoreFailed
    // keeps the outcome.
    m_restorePending = false;
}

// Runs the loader, creates a host texture, allocates and uploads the levels, then sets the
// parameters. A host context must be current on the calling thread, which can be any thread that
// first needs the texture.
void SaveableTexture::restore() {
    if (m_loader) m_loader(this);
    if (!m_loaded.load(std::memory_order_acquire)) {
        ERR("Texture %u: nothing could be loaded for it; it has no host texture", m_globalName);
        m_restoreFailed = true;
        return;
    }
    // Creating the named object also generates the host texture name in the global name space, and
    // the object owns it from here on.
    m_globalTexObj = std::make_shared<NamedObject>(GenNameInfo(NamedObjectType::TEXTURE),
                                                   m_globalNameSpace);
    m_globalName = m_globalTexObj->getGlobalName();
    if (m_globalName == 0) {
        ERR("Fatal: could not allocate SaveableTexture m_globalTexObj");
        m_restoreFailed = true;
        return;
    }
    // Such a texture ends up with a host name but no image, and this does not count as a failed
    // restore.
    if (!savesImages(m_target)) return;

    // The guest's unpack settings and buffer may be in effect when the restore happens, while the
    // held bytes are tightly packed client memory.
    TightPixelStore unpack(false);
    ScopedTextureBinding binding(m_target, m_globalName);
    GLenum format = m_format;
    GLint internalFormat = static_cast<GLint>(m_internalFormat);
    if (!isGles2Gles() && m_type == GL_UNSIGNED_BYTE && m_format == GL_BGRA_EXT &&
        m_internalFormat == GL_BGRA_EXT) {
        // Desktop GL accepts BGRA as the layout of incoming pixels but not as an internal format,
        // so only the internal format changes and `format` stays BGRA.
        internalFormat = GL_RGBA;
    } else if (isCoreProfile() && isCoreProfileEmulatedFormat(m_format)) {
        internalFormat = getCoreProfileEmulatedInternalFormat(m_format, m_type);
        format = getCoreProfileEmulatedFormat(m_format);
    }
    // Immutable storage takes the saved sized format, unless the core profile emulates it.
    const GLenum storageFormat = isCoreProfile() && isCoreProfileEmulatedFormat(m_format)
                                     ? static_cast<GLenum>(internalFormat)
                                     : m_internalFormat;
    const bool is3d = hasDepth(m_target);
    const std::vector<LevelImage>& base = m_levels[0];
    // Immutable storage is allocated once for all levels, and for a cube map one call covers the
    // six faces, so face 0 level 0 supplies the size. It has to exist before the sub-image uploads
    // below.
    if (m_storageLevels != 0 && !base.empty()) {
        const LevelImage& l0 = base[0];
        const auto levels = static_cast<GLsizei>(m_storageLevels);
        if (is3d) {
            D::glTexStorage3D(m_target, levels, storageFormat, static_cast<GLsizei>(l0.width),
                              static_cast<GLsizei>(l0.height), static_cast<GLsizei>(l0.depth));
        } else {
            D::glTexStorage2D(m_target, levels, storageFormat, static_cast<GLsizei>(l0.width),
                              static_cast<GLsizei>(l0.height));
        }
    }
    const int faces = m_target == GL_TEXTURE_CUBE_MAP ? 6 : 1;
    for (int face = 0; face < faces; ++face) {
        const GLenum target =
            m_target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : m_target;
        const std::vector<LevelImage>& held = m_levels[face];
        for (size_t i = 0; i < held.size(); ++i) {
            const LevelImage& level = held[i];
            const void* data = level.data.empty() ? nullptr : level.data.data();
            // Without bytes, only level 0 of a mutable texture is still worth a call: a null
            // pointer makes glTexImage allocate it at its saved size. Immutable storage already
            // has its levels, and a sub-image upload needs real data.
            if (!data && (i > 0 || m_storageLevels != 0)) continue;
            const auto w = static_cast<GLsizei>(level.width);
            const auto h = static_cast<GLsizei>(level.height);
            const auto d = static_cast<GLsizei>(level.depth);
            const auto li = static_cast<GLint>(i);
            // GL refuses glTexImage on a texture with immutable storage, so its contents can be
            // filled only through sub-image calls.
            if (m_storageLevels != 0) {
                if (is3d) {
                    D::glTexSubImage3D(target, li, 0, 0, 0, w, h, d, format, m_type, data);
                } else {
                    D::glTexSubImage2D(target, li, 0, 0, w, h, format, m_type, data);
                }
            } else if (is3d) {
                // The same internal format as the 2D uploads: a core profile has no legacy one.
                D::glTexImage3D(target, li, internalFormat, w, h, d,
                                static_cast<GLint>(m_border), format, m_type, data);
            } else {
                D::glTexImage2D(target, li, internalFormat, w, h, static_cast<GLint>(m_border),
                                format, m_type, data);
            }
        }
    }
    const TextureSwizzle swizzle = hostSwizzle(m_format);
    for (const auto& [pname, value] : m_parameters) {
        GLint hostValue = value;
        // The reverse of readParameter in onSave: the saved guest channel is translated to the
        // host channel that holds it in the emulated format.
        if (isSwizzleParam(pname)) hostValue = static_cast<GLint>(swizzle.channel(value));
        D::glTexParameteri(m_target, pname, hostValue);
    }
    // The host texture now holds the parameters and onSave queries them there, so this copy is
    // done with. m_levels is kept, since a clean texture is saved again from it.
    m_parameters.clear();
}
