#pragma once

#include <GLES3/gl32.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class GLEScontext;
class SaveableTexture;

// The record of a renderbuffer: the storage the guest asked for, so that it can be re-created
// after a snapshot load, and the link to the EGL image backing it, if any.
class RenderbufferData : public ObjectData {
public:
    RenderbufferData() : ObjectData(RENDERBUFFER_DATA) {}
    explicit RenderbufferData(tavoro::base::Stream* stream);

    // The EGL-image links and the sample count are not saved.
    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    // Binds the host renderbuffer and, when storage was defined, re-creates it; the binding is
    // left on it.
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;
    // Rendering into an image-backed renderbuffer changes the image.
    void makeTextureDirty();

    GLuint attachedFramebuffer = 0;  // context-local name, 0 when detached
    GLenum attachedPoint = 0;
    NamedObjectPtr eglImageTexture;
    std::shared_ptr<SaveableTexture> eglImageSaveable;
    GLenum internalFormat = GL_RGBA4;
    GLenum hostInternalFormat = 0;  // 0 while no storage was defined
    GLuint width = 0;
    GLuint height = 0;
    GLint samples = 0;
    bool everBound = false;
};

// One attachment point of a framebuffer record.
struct FramebufferAttachment {
    GLenum target = 0;      // texture target or GL_RENDERBUFFER; 0 when empty
    GLuint name = 0;        // guest name, or the host name of an object the record owns
    GLuint globalName = 0;  // host name, as last looked up
    uint16_t savedObjectType = 0;  // object kind read from a snapshot, consumed by postLoad
    ObjectDataPtr object;   // the renderbuffer record; empty for textures
    bool owned = false;     // created by the record, deleted when detached
};

// The record of a framebuffer object: what is attached where, the draw buffers and the read
// buffer. Framebuffer records are local to one context.
class FramebufferData : public ObjectData {
public:
    // Attachment indices: colour 0, depth, stencil, depth-stencil, colour 1 to 15, and one that
    // collects every other value (saved and loaded, never attached).
    static constexpr int kAttachmentCount = 20;
    static constexpr int kOtherAttachment = 19;
    // Draw buffers a loaded record may list.
    static constexpr uint32_t kMaxDrawBuffers = 16;

    FramebufferData(GLuint name, GLuint globalName);
    // See loadFailed().
    explicit FramebufferData(tavoro::base::Stream* stream);
    ~FramebufferData() override;

    static int attachmentPointToIndex(GLenum attachment);
    // GL_NONE for the collecting index.
    static GLenum indexToAttachmentPoint(int index);

    // Records an attachment; `name` 0 detaches. The context gives the share group in which the
    // host name is looked up.
    void setAttachment(GLEScontext* ctx, GLenum attachment, GLenum target, GLuint name,
                       ObjectDataPtr object, bool takeOwnership = false);
    // The entry's name; the target and a shared copy of the object when asked.
    GLuint getAttachment(GLenum attachment, GLenum* outTarget = nullptr,
                         ObjectDataPtr* outObject = nullptr) const;
    // 0 when the entry is owned or its record is missing.
    GLint getAttachmentSamples(GLEScontext* ctx, GLenum attachment) const;
    // Leaves the outputs untouched when the entry is owned or its record is missing.
    void getAttachmentDimensions(GLEScontext* ctx, GLenum attachment, GLint* width,
                                 GLint* height) const;
    GLint getAttachmentInternalFormat(GLEScontext* ctx, GLenum attachment) const;
    const FramebufferAttachment& attachmentAt(int index) const { return m_attachments[index]; }

    void setDrawBuffers(GLsizei count, const GLenum* buffers);
    const std::vector<GLenum>& getDrawBuffers() const { return m_drawBuffers; }
    bool hasDrawBuffers() const { return m_hasDrawBuffers; }
    void setReadBuffer(GLenum buffer) { m_readBuffer = buffer; }
    GLenum getReadBuffer() const { return m_readBuffer; }

    // Before draws and clears on the framebuffer bound as GL_FRAMEBUFFER: on a desktop host a
    // framebuffer without a colour attachment gets an owned colour texture of the size of its
    // depth or stencil attachment; the host framebuffer is rebound when attachments changed.
    void validate(GLEScontext* ctx);
    static bool isOnHostGles(GLEScontext* ctx);

    // After a save: every texture attached to a framebuffer ever bound is marked dirty.
    void makeTextureDirty(const ObjectDataLookup& lookup);

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void postLoad(const ObjectDataLookup& lookup) override;
    // Re-attaches everything on the host framebuffer now named for the local name, and keeps
    // that host name.
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    GLuint getName() const { return m_name; }
    GLuint getGlobalName() const { return m_globalName; }
    bool isDirty() const { return m_dirty; }
    bool everBound = false;

private:
    void detachObject(int index);

    GLuint m_name = 0;
    GLuint m_globalName = 0;
    FramebufferAttachment m_attachments[kAttachmentCount];
    bool m_dirty = false;
    bool m_hasDrawBuffers = false;
    std::vector<GLenum> m_drawBuffers;
    GLenum m_readBuffer = GL_COLOR_ATTACHMENT0;
};

using FramebufferDataPtr = std::shared_ptr<FramebufferData>;
