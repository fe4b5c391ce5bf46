/*
 * Tracks what is attached to a framebuffer object, keeps the host framebuffer in step with that,
 * and carries framebuffers and renderbuffers through snapshots. Attachments live in a fixed table;
 * setAttachment and detachObject change it and mark or clear the back-reference held by an
 * attached renderbuffer, while validate runs before a draw to fill in a missing colour attachment
 * and rebind after changes. Loading takes three steps in order: the stream constructor reads plain
 * fields, postLoad turns saved names into object pointers, and restore recreates the host state.
 * An attachment with an object pointer is handled as a renderbuffer there, one without as a
 * texture.
 */
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"

#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using tavoro::base::Stream;
using D = GLDispatch;

namespace {

// Reads the fields of one record, remembering whether the stream ended inside it.
class RecordReader {
public:
    // The stream is borrowed and must outlive the reader. The short flag is sticky: after one
    // failed read, later calls leave the stream alone and give zero or false, so a constructor can
    // read a run of fields and test cutShort() once at the end.
    explicit RecordReader(Stream* stream) : m_stream(stream) {}
    uint32_t be32() {
        uint32_t value = 0;
        if (!m_short && !readBe32Exactly(m_stream, &value)) m_short = true;
        return value;
    }
    bool flag() {
        uint8_t value = 0;
        if (!m_short && !readExactly(m_stream, &value, 1)) m_short = true;
        return value != 0;
    }
    bool raw(void* buffer, size_t size) {
        if (!m_short && !readExactly(m_stream, buffer, size)) m_short = true;
        return !m_short;
    }
    bool cutShort() const { return m_short; }

private:
    Stream* m_stream;
    bool m_short = false;
};

// Gives null for an empty pointer or a record of another type. The result is borrowed from the
// shared pointer, so it must not be kept past the attachment entry.
RenderbufferData* asRenderbuffer(const ObjectDataPtr& object) {
    return object && object->getDataType() == RENDERBUFFER_DATA
               ? static_cast<RenderbufferData*>(object.get())
               : nullptr;
}

TextureData* asTexture(ObjectData* object) {
    return object && object->getDataType() == TEXTURE_DATA ? static_cast<TextureData*>(object)
                                                           : nullptr;
}

// The record of what an attachment entry names, looked up in the context's share group.
ObjectData* attachedRecord(GLEScontext* ctx, const FramebufferAttachment& entry) {
    // An owned entry holds a host name, which could match an unrelated local name in the share
    // group, so it is never looked up.
    if (entry.owned || !ctx || !ctx->shareGroup()) return nullptr;
    const NamedObjectType type = entry.target == GL_RENDERBUFFER ? NamedObjectType::RENDERBUFFER
                                                                 : NamedObjectType::TEXTURE;
    ObjectData* data = ctx->shareGroup()->getObjectData(type, entry.name);
    if (!data) return nullptr;
    // The getters below choose their cast from the record's type, so a record that doesn't match
    // the attachment target is reported as absent here.
    const ObjectDataType expected =
        type == NamedObjectType::RENDERBUFFER ? RENDERBUFFER_DATA : TEXTURE_DATA;
    return data->getDataType() == expected ? data : nullptr;
}

}  // namespace

RenderbufferData::RenderbufferData(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(RENDERBUFFER_DATA, "Renderbuffer")) return;
    RecordReader in(stream);
    // The order and widths must match RenderbufferData::onSave. The everBound flag takes 32 bits
    // in this record but a single byte in the framebuffer record.
    attachedFramebuffer = in.be32();
    attachedPoint = in.be32();
    width = in.be32();
    height = in.be32();
    internalFormat = in.be32();
    hostInternalFormat = in.be32();
    everBound = in.be32() != 0;
    if (in.cutShort()) {
        ERR("Renderbuffer record cut short");
        setLoadFailed();
    }
}

void RenderbufferData::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    if (eglImageTexture) {
        fprintf(stderr, "RenderbufferData::onSave: warning: EglImage snapshot unimplemented. \n");
    }
    stream->writeBe32(attachedFramebuffer);
    stream->writeBe32(attachedPoint);
    stream->writeBe32(width);
    stream->writeBe32(height);
    stream->writeBe32(internalFormat);
    stream->writeBe32(hostInternalFormat);
    stream->writeBe32(everBound ? 1 : 0);
}

// Leaves the renderbuffer bound to GL_RENDERBUFFER. The host storage is allocated anew at the
// saved size, so its pixels are undefined until something draws to it; with a zero
// hostInternalFormat no storage was recorded and none is allocated.
void RenderbufferData::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    const int globalName = lookup(NamedObjectType::RENDERBUFFER, localName);
    D::glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(globalName));
    if (hostInternalFormat != 0) {
        D::glRenderbufferStorage(GL_RENDERBUFFER, hostInternalFormat, static_cast<GLsizei>(width),
                                 static_cast<GLsizei>(height));
    }
}

void RenderbufferData::makeTextureDirty() {
    if (eglImageSaveable) eglImageSaveable->makeDirty();
}

FramebufferData::FramebufferData(GLuint name, GLuint globalName)
    : ObjectData(FRAMEBUFFER_DATA), m_name(name), m_globalName(globalName) {}

// Reads the fields in the order onSave writes them. Object pointers are still null afterwards:
// savedObjectType holds the kind of record until postLoad can look it up, when other objects are
// available.
FramebufferData::FramebufferData(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(FRAMEBUFFER_DATA, "Framebuffer")) return;
    RecordReader in(stream);
    m_name = in.be32();
    in.be32();  // the highest attachment index, always 19: the entry count is fixed
    for (FramebufferAttachment& entry : m_attachments) {
        entry.target = in.be32();
        entry.name = in.be32();
        entry.savedObjectType = static_cast<uint16_t>(in.be32());
        entry.owned = in.flag();
    }
    m_dirty = in.flag();
    everBound = in.flag();
    m_hasDrawBuffers = in.flag();
    const uint32_t count = in.be32();
    // The count comes from the stream, so it is bounded before it sizes the vector; a corrupt
    // value would otherwise request a huge allocation. A short read skips this test and is
    // reported at the end instead.
    if (!in.cutShort() && count > kMaxDrawBuffers) {
        ERR("Framebuffer record lists %u draw buffers, more than %u", count, kMaxDrawBuffers);
        setLoadFailed();
        return;
    }
    if (!in.cutShort()) {
        m_drawBuffers.assign(count, 0);
        in.raw(m_drawBuffers.data(), count * sizeof(GLenum));  // raw, host order
    }
    m_readBuffer = in.be32();
    if (in.cutShort()) {
        ERR("Framebuffer record cut short");
        setLoadFailed();
    }
}

// Detaching clears the back-references in renderbuffers that may outlive this framebuffer and
// deletes host objects it owns.
FramebufferData::~FramebufferData() {
    for (int i = 0; i < kOtherAttachment; ++i) detachObject(i);
}

// Slots 0 to 3 hold colour 0, depth, stencil and depth-stencil, and colours 1 to 15 follow. Any
// other value shares the slot kOtherAttachment, so the result can index m_attachments without a
// further check.
int FramebufferData::attachmentPointToIndex(GLenum attachment) {
    switch (attachment) {
        case GL_COLOR_ATTACHMENT0: return 0;
        case GL_DEPTH_ATTACHMENT: return 1;
        case GL_STENCIL_ATTACHMENT: return 2;
        case GL_DEPTH_STENCIL_ATTACHMENT: return 3;
        default:
            if (attachment >= GL_COLOR_ATTACHMENT1 && attachment <= GL_COLOR_ATTACHMENT15) {
                // GL_COLOR_ATTACHMENT1 is 0x8CE1, so it maps to 0x8CE1 - 0x8CDD = 4, and
                // GL_COLOR_ATTACHMENT15 (0x8CEF) maps to 18. indexToAttachmentPoint adds the same
                // constant back.
                return static_cast<int>(attachment - 0x8CDD);
            }
            return kOtherAttachment;
    }
}

GLenum FramebufferData::indexToAttachmentPoint(int index) {
    static constexpr GLenum kFirst[] = {GL_COLOR_ATTACHMENT0, GL_DEPTH_ATTACHMENT,
                                        GL_STENCIL_ATTACHMENT, GL_DEPTH_STENCIL_ATTACHMENT};
    if (index >= 0 && index < 4) return kFirst[index];
    if (index >= 4 && index < kOtherAttachment) return static_cast<GLenum>(index + 0x8CDD);
    return GL_NONE;
}

// Updates the records but makes no host attach call; the caller does that itself, as validate
// does. Name 0 empties the slot. With takeOwnership the name must be a host name, and the host
// object is deleted when the slot is next detached.
void FramebufferData::setAttachment(GLEScontext* ctx, GLenum attachment, GLenum target,
                                    GLuint name, ObjectDataPtr object, bool takeOwnership) {
    const int index = attachmentPointToIndex(attachment);
    FramebufferAttachment& entry = m_attachments[index];
    if (name == 0) {
        detachObject(index);
        return;
    }
    // Repeating the current attachment must stop here: going on would detach first, which for an
    // owned object deletes the very host object being attached.
    if (entry.target == target && entry.name == name && entry.object == object &&
        entry.owned == takeOwnership) {
        return;
    }
    // Must come before the entry is filled in, since it reads the old target, name and ownership
    // and then resets the whole entry.
    detachObject(index);
    entry.target = target;
    entry.name = name;
    if (takeOwnership) {
        entry.globalName = name;  // an owned object is named by its host name
    } else if (ctx && ctx->shareGroup()) {
        entry.globalName = ctx->shareGroup()->getGlobalName(
            target == GL_RENDERBUFFER ? NamedObjectType::RENDERBUFFER : NamedObjectType::TEXTURE,
            name);
    }
    entry.object = std::move(object);
    entry.owned = takeOwnership;
    if (target == GL_RENDERBUFFER) {
        if (RenderbufferData* rb = asRenderbuffer(entry.object)) {
            // Lets the renderbuffer's record tell where it is attached. detachObject zeroes both
            // fields again.
            rb->attachedFramebuffer = m_name;
            rb->attachedPoint = attachment;
        }
    }
    m_dirty = true;
}

// Safe to repeat on an empty slot, because the entry is reset to its defaults at the end and then
// has neither an object nor an owned name.
void FramebufferData::detachObject(int index) {
    FramebufferAttachment& entry = m_attachments[index];
    if (entry.target == GL_RENDERBUFFER) {
        if (RenderbufferData* rb = asRenderbuffer(entry.object)) {
            rb->attachedFramebuffer = 0;
            rb->attachedPoint = 0;
        }
    }
    if (entry.owned && entry.name != 0) {
        if (entry.target == GL_RENDERBUFFER) {
            // The function pointer is tested because an entry can be dropped when the host
            // function isn't loaded.
            if (D::glDeleteRenderbuffers) D::glDeleteRenderbuffers(1, &entry.name);
        } else if (entry.target == GL_TEXTURE_2D) {
            if (D::glDeleteTextures) D::glDeleteTextures(1, &entry.name);
        }
    }
    entry = FramebufferAttachment{};
}

// Both outputs are optional and may be null. An empty slot gives name 0 and the default target.
GLuint FramebufferData::getAttachment(GLenum attachment, GLenum* outTarget,
                                      ObjectDataPtr* outObject) const {
    const FramebufferAttachment& entry = m_attachments[attachmentPointToIndex(attachment)];
    if (outTarget) *outTarget = entry.target;
    if (outObject) *outObject = entry.object;
    return entry.name;
}

// Looks the record up by name in the share group rather than through entry.object, since textures
// are usually attached without one. Returns 0 when no matching record is found.
GLint FramebufferData::getAttachmentSamples(GLEScontext* ctx, GLenum attachment) const {
    const FramebufferAttachment& entry = m_attachments[attachmentPointToIndex(attachment)];
    ObjectData* data = attachedRecord(ctx, entry);
    if (!data) return 0;
    if (data->getDataType() == RENDERBUFFER_DATA) {
        return static_cast<RenderbufferData*>(data)->samples;
    }
    return static_cast<GLint>(static_cast<TextureData*>(data)->samples);
}

void FramebufferData::getAttachmentDimensions(GLEScontext* ctx, GLenum attachment, GLint* width,
                                              GLint* height) const {
    const FramebufferAttachment& entry = m_attachments[attachmentPointToIndex(attachment)];
    ObjectData* data = attachedRecord(ctx, entry);
    // Neither output is written when there is no record, so callers must initialise width and
    // height beforehand.
    if (!data) return;
    if (data->getDataType() == RENDERBUFFER_DATA) {
        auto* rb = static_cast<RenderbufferData*>(data);
        *width = static_cast<GLint>(rb->width);
        *height = static_cast<GLint>(rb->height);
    } else {
        auto* texture = static_cast<TextureData*>(data);
        *width = static_cast<GLint>(texture->width);
        *height = static_cast<GLint>(texture->height);
    }
}

GLint FramebufferData::getAttachmentInternalFormat(GLEScontext* ctx, GLenum attachment) const {
    const FramebufferAttachment& entry = m_attachments[attachmentPointToIndex(attachment)];
    ObjectData* data = attachedRecord(ctx, entry);
    if (!data) return 0;
    if (data->getDataType() == RENDERBUFFER_DATA) {
        return static_cast<GLint>(static_cast<RenderbufferData*>(data)->internalFormat);
    }
    return static_cast<GLint>(static_cast<TextureData*>(data)->internalFormat);
}

// Copies the list; a zero or negative count stores an empty one and buffers isn't read. The flag
// is set even then, so restore can tell an explicitly empty list from one that was never set.
void FramebufferData::setDrawBuffers(GLsizei count, const GLenum* buffers) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    m_drawBuffers.assign(n, 0);
    if (n) std::memcpy(m_drawBuffers.data(), buffers, n * sizeof(GLenum));
    m_hasDrawBuffers = true;
}

bool FramebufferData::isOnHostGles(GLEScontext*) { return isGles2Gles(); }

// The framebuffer must already be bound to GL_FRAMEBUFFER, because the attachment queries and the
// attach call act on the current binding.
void FramebufferData::validate(GLEScontext* ctx) {
    if (isOnHostGles(ctx)) return;
    if (m_attachments[0].name == 0) {
        // A framebuffer with only depth or stencil attachments gets a colour attachment of
        // their size.
        GLint type = GL_NONE;
        GLint name = 0;
        // The host is asked instead of m_attachments, so an image attached at the combined
        // depth-stencil point is found as depth. Stencil is tried second, and with neither there
        // is no size to copy.
        D::glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
        GLenum found = GL_DEPTH_ATTACHMENT;
        if (type == GL_NONE) {
            D::glGetFramebufferAttachmentParameteriv(
                GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                &type);
            found = GL_STENCIL_ATTACHMENT;
            if (type == GL_NONE) return;
        }
        // This is a host name, so it can be bound directly below without a share group lookup.
        D::glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, found,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        GLint width = 0;
        GLint height = 0;
        if (type == GL_TEXTURE) {
            // The size can be read only through a binding, so the caller's binding is saved and
            // put back, here and in the renderbuffer branch.
            GLint previous = 0;
            D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(name));
            D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
            D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
            D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        } else if (type == GL_RENDERBUFFER) {
            GLint previous = 0;
            D::glGetIntegerv(GL_RENDERBUFFER_BINDING, &previous);
            D::glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(name));
            D::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
            D::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
            D::glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(previous));
        }
        GLuint texture = 0;
        D::glGenTextures(1, &texture);
        GLint previous = 0;
        D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        D::glBindTexture(GL_TEXTURE_2D, texture);
        D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Allocates storage without data. A 640 x 480 depth attachment, for example, gets a 640 x
        // 480 RGBA texture.
        D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        nullptr);
        D::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                  0);
        // Recording the texture as owned keeps later calls from making another, since slot 0 now
        // has a name, and lets detachObject delete it once a different colour attachment is set.
        // It also sets m_dirty, so the rebind below follows.
        setAttachment(ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, nullptr, true);
        D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }
    if (m_dirty) {
        // Binding 0 first makes the second call a real change of binding rather than a repeat of
        // the current one.
        D::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        D::glBindFramebuffer(GL_FRAMEBUFFER, m_globalName);
        m_dirty = false;
    }
}

void FramebufferData::makeTextureDirty(const ObjectDataLookup& lookup) {
    if (!everBound) return;
    for (int i = 0; i < kOtherAttachment; ++i) {
        const FramebufferAttachment& entry = m_attachments[i];
        // Owned names are host names and would find the wrong texture in this lookup; entries with
        // an object are renderbuffers.
        if (entry.name == 0 || entry.owned || entry.object) continue;
        ObjectDataPtr data = lookup(NamedObjectType::TEXTURE, entry.name);
        if (TextureData* texture = asTexture(data.get())) texture->makeDirty();
    }
}

void FramebufferData::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    stream->writeBe32(m_name);
    stream->writeBe32(kOtherAttachment);
    for (const FramebufferAttachment& entry : m_attachments) {
        stream->writeBe32(entry.target);
        stream->writeBe32(entry.name);
        // Zero marks an entry without an object. Textures attached by name alone are saved this
        // way, and postLoad and restore rely on it to tell them from renderbuffers.
        stream->writeBe32(entry.object ? static_cast<uint32_t>(objectDataTypeToNamedObjectType(
                                             entry.object->getDataType()))
                                       : 0);
        stream->writeByte(entry.owned);
    }
    stream->writeByte(m_dirty);
    stream->writeByte(everBound);
    stream->writeByte(m_hasDrawBuffers);
    stream->writeBe32(static_cast<uint32_t>(m_drawBuffers.size()));
    stream->write(m_drawBuffers.data(), m_drawBuffers.size() * sizeof(GLenum));  // raw
    stream->writeBe32(m_readBuffer);
}

void FramebufferData::postLoad(const ObjectDataLookup& lookup) {
    for (FramebufferAttachment& entry : m_attachments) {
        if (entry.savedObjectType == 0) {
            entry.object.reset();
            continue;
        }
        entry.object = lookup(static_cast<NamedObjectType>(entry.savedObjectType), entry.name);
        // Only renderbuffers are attached with a record; anything else a snapshot names here
        // is treated as missing.
        if (!asRenderbuffer(entry.object)) {
            fprintf(stderr,
                    "FramebufferData::postLoad: warning: bound render buffer restore failed.\n");
            // The empty record keeps the pointer set, so restore still takes the renderbuffer path
            // for this entry instead of treating its name as a texture.
            entry.object = std::make_shared<RenderbufferData>();
        }
    }
}

void FramebufferData::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    if (!everBound) return;
    // Keep the host name: validate() rebinds it before the next draw.
    m_globalName = static_cast<GLuint>(lookup(NamedObjectType::FRAMEBUFFER, localName));
    D::glBindFramebuffer(GL_FRAMEBUFFER, m_globalName);
    for (int i = 0; i < kOtherAttachment; ++i) {
        FramebufferAttachment& entry = m_attachments[i];
        if (entry.name == 0) continue;
        const GLenum attachment = indexToAttachmentPoint(i);
        if (entry.owned) {
            // The saved host name has no meaning in the new session. Zero also stops detachObject
            // from deleting whatever host object now bears that name.
            entry.name = 0;  // validate() makes a new one
            continue;
        }
        if (entry.object) {
            entry.globalName =
                static_cast<GLuint>(lookup(NamedObjectType::RENDERBUFFER, entry.name));
            RenderbufferData* rb = asRenderbuffer(entry.object);
            if (rb && rb->eglImageTexture) {
                fprintf(stderr,
                        "FramebufferData::restore: warning: binding egl image unsupported\n");
                // The host attachment point is left empty in this case, though the entry stays in
                // the table.
                continue;
            }
            D::glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, entry.target,
                                         entry.globalName);
        } else {
            entry.globalName = static_cast<GLuint>(lookup(NamedObjectType::TEXTURE, entry.name));
            if (entry.globalName == 0) {
                fprintf(stderr,
                        "FramebufferData::restore: warning: a texture is deleted without "
                        "unbinding FBO\n");
            }
            // With a host name of 0, after the warning above, this call detaches whatever is at
            // the point.
            D::glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, entry.target, entry.globalName,
                                      0);
        }
    }
    m_dirty = true;
    // Draw and read buffers are state of the bound framebuffer, so both calls must follow the bind
    // above. If no list was ever set, the host's default stays in force.
    if (m_hasDrawBuffers && D::glDrawBuffers) {
        D::glDrawBuffers(static_cast<GLsizei>(m_drawBuffers.size()), m_drawBuffers.data());
    }
    if (D::glReadBuffer) D::glReadBuffer(m_readBuffer);
}
