// Framebuffer objects and renderbuffers of the GLES 2/3 translator. Besides forwarding to the
// host they keep the framebuffer and renderbuffer records (snapshots and EGL images use them),
// the context's bindings in guest names, and translate everything that touches the guest's
// default framebuffer, which on the host is a framebuffer object of the context's own. On a
// desktop host the sRGB and depth-clamp switches follow the formats attached to the bound
// framebuffers.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Framebuffers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferOps.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Entry points fetch the context and check arguments, then hand over to shared helpers that
// translate guest names to host names, update the records and call the host. Framebuffer names
// belong to the context, while renderbuffers and textures are looked up in the share group.
// Binding 0 takes a separate path almost everywhere, since the guest's default framebuffer may be
// a host object whose attachment points have other names. Binding, and most attachment changes,
// finish by recomputing the desktop switches from the records, so records and bindings must be
// current before that step.
constexpr GLenum kFramebufferSrgb = 0x8DB9;  // GL_FRAMEBUFFER_SRGB (desktop)
constexpr GLenum kDepthClamp = 0x864F;       // GL_DEPTH_CLAMP (desktop)
constexpr GLenum kDepthComponent32 = 0x81A6;

// The attachment points, in the order they are walked.
constexpr GLenum kAttachmentPoints[] = {
    GL_COLOR_ATTACHMENT0,  GL_COLOR_ATTACHMENT1,  GL_COLOR_ATTACHMENT2,
    GL_COLOR_ATTACHMENT3,  GL_COLOR_ATTACHMENT4,  GL_COLOR_ATTACHMENT5,
    GL_COLOR_ATTACHMENT6,  GL_COLOR_ATTACHMENT7,  GL_COLOR_ATTACHMENT8,
    GL_COLOR_ATTACHMENT9,  GL_COLOR_ATTACHMENT10, GL_COLOR_ATTACHMENT11,
    GL_COLOR_ATTACHMENT12, GL_COLOR_ATTACHMENT13, GL_COLOR_ATTACHMENT14,
    GL_COLOR_ATTACHMENT15, GL_DEPTH_ATTACHMENT,   GL_STENCIL_ATTACHMENT,
    GL_DEPTH_STENCIL_ATTACHMENT};

// Asks about the version of the guest's context. isGles2Gles() is the other question, whether the
// host itself is GLES; several branches below need both.
bool isGles2Context(const GLESv2Context* ctx) { return ctx->getMajorVersion() < 3; }

// The data type is checked before the cast because the share group returns a generic record. The
// pointer is borrowed from the group. Null means no group, no record under the key, or a record of
// another kind.
TextureData* textureRecord(GLESv2Context* ctx, uint64_t key) {
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return nullptr;
    ObjectData* data = group->getObjectData(NamedObjectType::TEXTURE, key);
    return data && data->getDataType() == TEXTURE_DATA ? static_cast<TextureData*>(data) : nullptr;
}

bool isLayeredOrPlainTextureTarget(GLenum target) {
    switch (target) {
        case GL_TEXTURE_2D:
        case GL_TEXTURE_CUBE_MAP:
        case GL_TEXTURE_3D:
        case GL_TEXTURE_2D_ARRAY:
        case GL_TEXTURE_2D_MULTISAMPLE:
            return true;
        default:
            // The six cube map faces are targets of their own, separate from GL_TEXTURE_CUBE_MAP,
            // and arrive here through the default case.
            return GLESv2Validate::cubeMapFace(target);
    }
}

// The internal format the guest gave the object at an attachment point; 0 when unknown.
GLenum attachedInternalFormat(GLESv2Context* ctx, const FramebufferData& fb, GLenum point) {
    GLenum target = 0;
    // Records hold guest names and the formats the guest asked for, not the host's substitutes, so
    // callers can compare the result with formats such as GL_SRGB8_ALPHA8. The 0 given for an
    // empty point or an unknown object matches none of the formats they test.
    const GLuint name = fb.getAttachment(point, &target);
    if (!name) return 0;
    if (target == GL_RENDERBUFFER) {
        const RenderbufferData* rb = renderbufferRecordOf(ctx, name);
        return rb ? rb->internalFormat : 0;
    }
    if (!isLayeredOrPlainTextureTarget(target)) return 0;
    const TextureData* tex = textureRecord(ctx, name);
    return tex ? tex->internalFormat : 0;
}

// On a desktop host, GLES 3 contexts: host sRGB writes on while a bound framebuffer has an
// sRGB colour attachment, host depth clamping on while one has a 32-bit float depth attachment
// (GLES does not clip those depths the way a desktop host would).
void updateFramebufferSrgbAndDepthClamp(GLESv2Context* ctx) {
    // Nothing is remembered between calls: both switches are worked out from the records and set
    // every time. With the default framebuffer bound for reading and drawing there is no record to
    // look at, and both end up off.
    if (isGles2Context(ctx) || isGles2Gles()) return;
    bool srgb = false;
    bool depthClamp = false;
    // Bounded by 16 because the colour points used here run from GL_COLOR_ATTACHMENT0 to 15. With
    // maxDrawBuffers at 8, points 0 to 7 are examined.
    const GLint colorPoints = std::min<GLint>(ctx->getCaps()->maxDrawBuffers, 16);
    // Each switch covers the whole host context, so the two bindings are combined: one matching
    // attachment on either framebuffer turns it on. The inner loops stop as soon as the answer is
    // known.
    for (GLenum binding : {GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER}) {
        const GLuint name = ctx->getFramebufferBinding(binding);
        const FramebufferData* fb = name ? ctx->getFramebufferData(name) : nullptr;
        if (!fb) continue;
        for (GLint i = 0; i < colorPoints && !srgb; ++i) {
            srgb = attachedInternalFormat(ctx, *fb, GL_COLOR_ATTACHMENT0 + i) == GL_SRGB8_ALPHA8;
        }
        for (GLenum point : {GL_DEPTH_ATTACHMENT, GL_DEPTH_STENCIL_ATTACHMENT}) {
            if (depthClamp) break;
            const GLenum format = attachedInternalFormat(ctx, *fb, point);
            depthClamp = format == GL_DEPTH_COMPONENT32F || format == GL_DEPTH32F_STENCIL8;
        }
    }
    for (const auto& [cap, on] :
         {std::pair{kFramebufferSrgb, srgb}, std::pair{kDepthClamp, depthClamp}}) {
        if (on) {
            D::glEnable(cap);
        } else {
            D::glDisable(cap);
        }
    }
}

// The common step of both storage entries: the host's internal format, with the bound
// renderbuffer's record describing the new storage (which ends any EGL image link). 0 with
// GL_INVALID_OPERATION in *error when no renderbuffer record is bound.
GLenum prepareRenderbufferStorage(GLESv2Context* ctx, GLenum internalformat, GLsizei width,
                                  GLsizei height, GLsizei samples, GLenum* error) {
    GLenum hostFormat = internalformat;
    if (internalformat == kDepthComponent32 && isGles2Gles()) hostFormat = GL_DEPTH_COMPONENT24;
    // The record keeps both formats. For a GLES 2 context on a desktop host, GL_RGB565 is stored
    // as internalFormat while GL_RGB becomes hostInternalFormat and is returned for the host call.
    if (!isGles2Gles() && isGles2Context(ctx)) {
        if (internalformat == GL_RGB5_A1) hostFormat = GL_RGBA;
        if (internalformat == GL_RGB565) hostFormat = GL_RGB;
    }
    // The renderbuffer is found through the context's recorded guest binding, so
    // glBindRenderbuffer must have run first. Nothing is changed when there is no record.
    RenderbufferData* rb = renderbufferRecordOf(ctx, ctx->getRenderbufferBinding());
    if (!rb) {
        *error = GL_INVALID_OPERATION;
        return 0;
    }
    rb->internalFormat = internalformat;
    rb->hostInternalFormat = hostFormat;
    rb->width = static_cast<GLuint>(width);
    rb->height = static_cast<GLuint>(height);
    rb->samples = samples;
    // New storage replaces the image's. If these links stayed, attachRenderbuffer() would go on
    // attaching the image's texture, and parameter queries would go on describing the image.
    rb->eglImageTexture.reset();
    rb->eglImageSaveable.reset();
    *error = GL_NO_ERROR;
    return hostFormat;
}

// Takes a guest name or 0. GL_FRAMEBUFFER means both the draw and the read binding.
void bindFramebuffer(GLESv2Context* ctx, GLenum target, GLuint framebuffer) {
    if (framebuffer) {
        GLuint host = ctx->getFramebufferGlobalName(framebuffer);
        if (!host) {
            // GLES lets a guest bind a name it never generated. Binding such a name, say 12, finds
            // no host name, so 12 itself is registered (false: do not pick a new one), its host
            // name is read back and a record is made for it.
            ctx->genFramebufferName(framebuffer, false);
            host = ctx->getFramebufferGlobalName(framebuffer);
            ctx->setFramebufferData(framebuffer,
                                    std::make_shared<FramebufferData>(framebuffer, host));
        }
        // glIsFramebuffer depends on this flag: a name that was only generated is not a
        // framebuffer yet.
        if (FramebufferData* fb = ctx->getFramebufferData(framebuffer)) fb->everBound = true;
        D::glBindFramebuffer(target, host);
    } else {
        D::glBindFramebuffer(target, defaultHostFramebuffer(ctx, target));
        const GLuint read = ctx->getDefaultReadFBOGlobalName();
        // The default framebuffer can have separate host objects for drawing and reading. Binding
        // GL_FRAMEBUFFER has just put one object on both points, so the read point needs a second
        // call to get its own.
        if (target == GL_FRAMEBUFFER && read != ctx->getDefaultFBOGlobalName()) {
            D::glBindFramebuffer(GL_READ_FRAMEBUFFER, read);
        }
    }
    // The guest name must be recorded before the switches are recomputed, since that step reads
    // the bindings back from the context.
    ctx->setFramebufferBinding(target, framebuffer);
    updateFramebufferSrgbAndDepthClamp(ctx);
}

// The record of the framebuffer bound to target, or null.
FramebufferData* boundFramebufferRecord(GLESv2Context* ctx, GLenum target) {
    const GLuint name = ctx->getFramebufferBinding(target);
    return name ? ctx->getFramebufferData(name) : nullptr;
}

// Renderbuffer 0 detaches. For any other name the context must have a share group, as the group is
// used without a check: glFramebufferRenderbuffer tests for it first, and detachFromFramebuffer()
// only passes 0.
void attachRenderbuffer(GLESv2Context* ctx, GLenum target, GLenum attachment,
                        GLenum renderbuffertarget, GLuint renderbuffer) {
    const ShareGroupPtr& group = ctx->shareGroup();
    ObjectDataPtr record;
    GLuint host = 0;
    if (renderbuffer) {
        if (group->isObject(NamedObjectType::RENDERBUFFER, renderbuffer)) {
            record = group->getSharedObjectData(NamedObjectType::RENDERBUFFER, renderbuffer);
        } else {
            // A name the guest never generated is registered on the spot, as glBindRenderbuffer
            // does, so that a host name exists to attach.
            record = registerRenderbuffer(group, renderbuffer);
        }
        host = group->getGlobalName(NamedObjectType::RENDERBUFFER, renderbuffer);
    }
    if (FramebufferData* fb = boundFramebufferRecord(ctx, target)) {
        fb->setAttachment(ctx, attachment, renderbuffertarget, renderbuffer, record, false);
    }
    const RenderbufferData* rb = record && record->getDataType() == RENDERBUFFER_DATA
                                     ? static_cast<const RenderbufferData*>(record.get())
                                     : nullptr;
    // Only the host sees a texture here. The framebuffer's record, written just above, still says
    // renderbuffer, and that is what the guest gets back when it queries the attachment.
    if (rb && rb->eglImageTexture) {
        // The image's texture stands in for the renderbuffer on the host.
        D::glFramebufferTexture2D(target, attachment, GL_TEXTURE_2D,
                                  rb->eglImageTexture->getGlobalName(), 0);
        return;
    }
    D::glFramebufferRenderbuffer(target, attachment, renderbuffertarget, host);
    updateFramebufferSrgbAndDepthClamp(ctx);
}

// Texture 0 detaches and needs no share group; for any other name the caller must have checked
// that there is one.
void attachTexture2D(GLESv2Context* ctx, GLenum target, GLenum attachment, GLenum textarget,
                     GLuint texture, GLint level) {
    GLuint host = 0;
    if (texture) {
        // Textures are stored under a key derived from the target and the guest name, so the key,
        // not the bare name, is used for both the host name and the record.
        const uint64_t key = ctx->getTextureLocalName(textarget, texture);
        host = ctx->shareGroup()->getGlobalName(NamedObjectType::TEXTURE, key);
        // A texture a framebuffer can render into is saved again by the next snapshot.
        if (TextureData* tex = textureRecord(ctx, key)) tex->makeDirty();
    }
    D::glFramebufferTexture2D(target, attachment, textarget, host, level);
    if (FramebufferData* fb = boundFramebufferRecord(ctx, target)) {
        // Stores the guest's name, which later answers GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME and
        // lets detachFromFramebuffer() find the texture.
        fb->setAttachment(ctx, attachment, textarget, texture, nullptr, false);
    }
    updateFramebufferSrgbAndDepthClamp(ctx);
}

// The default framebuffer's names for its buffers, as points of the host's framebuffer object.
GLenum defaultAttachmentForHost(GLenum attachment) {
    switch (attachment) {
        case GL_BACK:
        case GL_COLOR:
            return GL_COLOR_ATTACHMENT0;
        case GL_DEPTH:
            return GL_DEPTH_ATTACHMENT;
        case GL_STENCIL:
            return GL_STENCIL_ATTACHMENT;
        default:
            return attachment;
    }
}

// True when the default framebuffer is bound to target and is a host framebuffer object of the
// context's own (the window system's framebuffer takes the default names as they are).
bool defaultIsOwnObject(const GLESv2Context* ctx, GLenum target) {
    return ctx->getFramebufferBinding(target) == 0 && defaultHostFramebuffer(ctx, target) != 0;
}

// Checks and host call of both invalidation entries; `sub` adds the rectangle.
void invalidate(GLESv2Context* ctx, const char* fn, GLenum target, GLsizei count,
                const GLenum* attachments, bool sub, GLint x, GLint y, GLsizei width,
                GLsizei height) {
    // The file name is spelled out because this helper stands above the point where
    // GLES2_SOURCE_FILE changes to that name. fn is the caller's __func__, so the log names the
    // entry point the guest called.
    auto refuse = [&](GLenum error, int line) {
        frameError(ctx, "stream-servers/gl/glestranslator/GLES_V2/GLESv30Imp.cpp", fn, line, error);
    };
    if (target != GL_FRAMEBUFFER && target != GL_READ_FRAMEBUFFER &&
        target != GL_DRAW_FRAMEBUFFER) {
        return refuse(GL_INVALID_ENUM, __LINE__);
    }
    if (count < 0) return refuse(GL_INVALID_VALUE, __LINE__);
    // A missing list is dropped without an error. With a count of 0 a null list is fine, and an
    // empty list goes on to the host.
    if (count > 0 && !attachments) return;
    GLint maxColorAttachments = 0;
    // Asked through the translator's own query, so the bound is the limit the guest itself is
    // told.
    translator::gles2::glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxColorAttachments);
    for (GLsizei i = 0; i < count; ++i) {
        const GLenum a = attachments[i];
        // The range covers GL_COLOR_ATTACHMENT0 to 31, the values GL sets aside for colour points.
        // With a limit of 8, point 7 passes and point 8 gives GL_INVALID_OPERATION. The whole list
        // is checked before anything is sent, so one bad entry cancels the call.
        if (a >= GL_COLOR_ATTACHMENT0 && a < GL_COLOR_ATTACHMENT0 + 32 &&
            static_cast<GLint>(a - GL_COLOR_ATTACHMENT0) >= maxColorAttachments) {
            return refuse(GL_INVALID_OPERATION, __LINE__);
        }
    }
    // Copied because the guest's array is const and the names may have to be rewritten: {GL_COLOR,
    // GL_DEPTH} on the context's own default object becomes {GL_COLOR_ATTACHMENT0,
    // GL_DEPTH_ATTACHMENT}.
    std::vector<GLenum> list(attachments, attachments + count);
    if (defaultIsOwnObject(ctx, target)) {
        for (GLenum& a : list) {
            if (a == GL_COLOR || a == GL_DEPTH || a == GL_STENCIL) a = defaultAttachmentForHost(a);
        }
    }
    if (sub) {
        // Invalidation is only a hint that contents are no longer needed, so a host without the
        // entry is passed over with no error; the contents simply stay.
        if (D::glInvalidateSubFramebuffer) {
            D::glInvalidateSubFramebuffer(target, count, list.data(), x, y, width, height);
        }
    } else if (D::glInvalidateFramebuffer) {
        D::glInvalidateFramebuffer(target, count, list.data());
    }
}

}  // namespace

// Removes an object from the framebuffer bound to framebufferTarget, on the host and in the
// record. Name 0 must stop here: an empty attachment point also reads as 0, so the loop would
// match all of them. Framebuffers that are not bound are left alone.
void detachFromFramebuffer(GLESv2Context* ctx, NamedObjectType kind, GLuint name,
                           GLenum framebufferTarget) {
    const GLuint fbName = ctx->getFramebufferBinding(framebufferTarget);
    FramebufferData* fb = fbName && name ? ctx->getFramebufferData(fbName) : nullptr;
    if (!fb) return;
    // Both bindings of a GLES 2 context hold the same framebuffer.
    const GLenum target = isGles2Context(ctx) ? GL_FRAMEBUFFER : framebufferTarget;
    for (GLenum point : kAttachmentPoints) {
        GLenum attachedTarget = 0;
        // The loop goes on after a match because one object can sit at several points, for example
        // depth and stencil.
        if (fb->getAttachment(point, &attachedTarget) != name) continue;
        if (kind == NamedObjectType::RENDERBUFFER &&
            GLESvalidate::renderbufferTarget(attachedTarget)) {
            attachRenderbuffer(ctx, target, point, attachedTarget, 0);
        } else if (kind == NamedObjectType::TEXTURE &&
                   GLESv2Validate::textureImageTarget(ctx, attachedTarget)) {
            attachTexture2D(ctx, target, point, attachedTarget, 0, 0);
        }
        // Clears the record even when neither branch above made a host call, for instance because
        // the recorded target is not one the 2D attach path accepts.
        fb->setAttachment(ctx, point, 0, 0, nullptr, false);
    }
}

void readPixelsFromReadFramebuffer(GLESv2Context* ctx, GLint x, GLint y, GLsizei width,
                                   GLsizei height, GLenum format, GLenum type, GLvoid* pixels) {
    // GL cannot read pixels straight from a multisampled framebuffer, so that case goes through a
    // resolved copy.
    if (readsMultisampledDefault(ctx)) {
        readResolvedDefaultFramebuffer(ctx, x, y, width, height, format, type, pixels);
        return;
    }
    hostReadPixels(x, y, width, height, format, type, pixels);
}

// ---- Framebuffer names and bindings.

void glGenFramebuffers(GLsizei n, GLuint* framebuffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!ctx->shareGroup() || !framebuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        // 0 and true ask for a fresh name. The record is created right away, but glIsFramebuffer
        // answers false until the first bind sets everBound.
        const GLuint name = ctx->genFramebufferName(0, true);
        framebuffers[i] = name;
        ctx->setFramebufferData(
            name, std::make_shared<FramebufferData>(name, ctx->getFramebufferGlobalName(name)));
    }
}

void glBindFramebuffer(GLenum target, GLuint framebuffer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::framebufferTarget(ctx, target), GL_INVALID_ENUM);
    bindFramebuffer(ctx, target, framebuffer);
}

void glDeleteFramebuffers(GLsizei n, const GLuint* framebuffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!framebuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = framebuffers[i];
        if (!name) continue;  // the default framebuffer is not deleted, nor unbound
        if (name == ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER)) {
            bindFramebuffer(ctx, GL_FRAMEBUFFER, 0);
        } else if (name == ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER)) {
            bindFramebuffer(ctx, GL_READ_FRAMEBUFFER, 0);
        }
        // By now neither binding holds the name, so no later look at the bound framebuffer asks
        // for a record that has been deleted.
        ctx->deleteFramebufferName(name);
    }
}

GLboolean glIsFramebuffer(GLuint framebuffer) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // A name that was never created or was deleted fails here; one that was generated but not
    // bound fails on everBound below.
    if (!framebuffer || !ctx->isFramebuffer(framebuffer)) return GL_FALSE;
    const FramebufferData* fb = ctx->getFramebufferData(framebuffer);
    return fb && fb->everBound ? GL_TRUE : GL_FALSE;
}

GLenum glCheckFramebufferStatus(GLenum target) {
    GLES2_CTX_OR_RETURN(0);
    GLES2_ERROR_IF(!GLESv2Validate::framebufferTarget(ctx, target), GL_INVALID_ENUM, 0);
    // The call carries no name to translate: the host already has the object that matches the
    // guest's binding, so its answer can be returned as it is.
    return D::glCheckFramebufferStatus(target);
}

// ---- Renderbuffers.

void glGenRenderbuffers(GLsizei n, GLuint* renderbuffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (n == 0 || !group || !renderbuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name =
            static_cast<GLuint>(group->genName(NamedObjectType::RENDERBUFFER, 0, true));
        renderbuffers[i] = name;
        // The record exists from the moment the name does, so the first bind finds it and only has
        // to set everBound.
        group->setObjectData(NamedObjectType::RENDERBUFFER, name,
                             std::make_shared<RenderbufferData>());
    }
}

void glBindRenderbuffer(GLenum target, GLuint renderbuffer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESvalidate::renderbufferTarget(target), GL_INVALID_ENUM);
    // Starts as the guest's value so that 0 passes straight through and unbinds on the host.
    GLuint host = renderbuffer;
    const ShareGroupPtr& group = ctx->shareGroup();
    if (renderbuffer && group) {
        // A host name of 0 means the guest never generated this name; it is registered below and
        // looked up again.
        host = group->getGlobalName(NamedObjectType::RENDERBUFFER, renderbuffer);
        if (host) {
            if (RenderbufferData* rb = renderbufferRecordOf(ctx, renderbuffer)) rb->everBound = true;
        } else {
            registerRenderbuffer(group, renderbuffer);
            host = group->getGlobalName(NamedObjectType::RENDERBUFFER, renderbuffer);
        }
    }
    D::glBindRenderbuffer(target, host);
    // Kept as the guest's name. The storage and parameter entries take no renderbuffer name and
    // find their record through this binding.
    ctx->setRenderbufferBinding(renderbuffer);
}

void glDeleteRenderbuffers(GLsizei n, const GLuint* renderbuffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !renderbuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = renderbuffers[i];
        group->deleteName(NamedObjectType::RENDERBUFFER, name);
        // Draw and read framebuffers can differ, so both are searched. If they are the same, the
        // second call finds nothing left to detach. The search compares guest names in the
        // framebuffer's record, so it still works after the name has left the share group.
        detachFromFramebuffer(ctx, NamedObjectType::RENDERBUFFER, name, GL_DRAW_FRAMEBUFFER);
        detachFromFramebuffer(ctx, NamedObjectType::RENDERBUFFER, name, GL_READ_FRAMEBUFFER);
    }
}

GLboolean glIsRenderbuffer(GLuint renderbuffer) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    const RenderbufferData* rb = renderbufferRecordOf(ctx, renderbuffer);
    // A name that was generated but never bound has a record and still counts as no renderbuffer.
    return rb && rb->everBound ? GL_TRUE : GL_FALSE;
}

void glRenderbufferStorage(GLenum target, GLenum internalformat, GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    GLenum error = GL_NO_ERROR;
    // The 0 records single-sampled storage. The record is brought up to date first; when no
    // renderbuffer is bound the error check stops the call before the host sees a format of 0.
    const GLenum hostFormat =
        prepareRenderbufferStorage(ctx, internalformat, width, height, 0, &error);
    GLES2_ERROR_IF(error != GL_NO_ERROR, error);
    D::glRenderbufferStorage(target, hostFormat, width, height);
}

void glGetRenderbufferParameteriv(GLenum target, GLenum pname, GLint* params) {
    // Done before the context is looked up, so the caller reads a defined value even when the call
    // fails.
    if (params) *params = 0;
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESvalidate::renderbufferTarget(target) ||
                       !GLESv2Validate::renderbufferParam(ctx, pname),
                   GL_INVALID_ENUM);
    if (!params) return;
    const RenderbufferData* rb = renderbufferRecordOf(ctx, ctx->getRenderbufferBinding());
    // Storage that came from an EGL image is not the host renderbuffer's own, so the host would
    // describe the wrong thing. The call ends here if the image could answer.
    if (rb && queryEglImageRenderbuffer(*rb, pname, params)) return;
    D::glGetRenderbufferParameteriv(target, pname, params);
    // A host given the unsized GL_RGBA may report it back. The guest is told GL_RGBA4 instead, a
    // sized format that GLES defines for renderbuffers.
    if (pname == GL_RENDERBUFFER_INTERNAL_FORMAT && *params == GL_RGBA) *params = GL_RGBA4;
}

// ---- Attachments.

void glFramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                               GLuint renderbuffer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::framebufferTarget(ctx, target) ||
                       renderbuffertarget != GL_RENDERBUFFER ||
                       !GLESv2Validate::framebufferAttachment(ctx, attachment),
                   GL_INVALID_ENUM);
    // attachRenderbuffer() relies on this check. The next one keeps guests from changing the
    // attachments of the default framebuffer, which on the host may be an ordinary object that
    // would accept them.
    GLES2_ERROR_IF(!ctx->shareGroup(), GL_INVALID_OPERATION);
    GLES2_ERROR_IF(ctx->getFramebufferBinding(target) == 0, GL_INVALID_OPERATION);
    attachRenderbuffer(ctx, target, attachment, renderbuffertarget, renderbuffer);
}

void glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture,
                            GLint level) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::framebufferTarget(ctx, target) ||
                       !GLESv2Validate::textureImageTarget(ctx, textarget) ||
                       !GLESv2Validate::framebufferAttachment(ctx, attachment),
                   GL_INVALID_ENUM);
    // GLES 2 allows rendering only into level 0; later versions accept the other levels.
    GLES2_ERROR_IF(level != 0 && isGles2Context(ctx), GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLES2_ERROR_IF(!group, GL_INVALID_OPERATION);
    GLES2_ERROR_IF(ctx->getFramebufferBinding(target) == 0, GL_INVALID_OPERATION);
    // Unlike a renderbuffer name, an unknown texture name is refused and not created. Texture 0 is
    // let through, as it detaches.
    GLES2_ERROR_IF(texture != 0 && !group->isObject(NamedObjectType::TEXTURE, texture),
                   GL_INVALID_OPERATION);
    attachTexture2D(ctx, target, attachment, textarget, texture, level);
}

void glGetFramebufferAttachmentParameteriv(GLenum target, GLenum attachment, GLenum pname,
                                           GLint* params) {
    if (params) *params = 0;
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    const GLuint fbName = ctx->getFramebufferBinding(target);
    GLenum hostAttachment = attachment;
    if (fbName) {
        if (const FramebufferData* fb = ctx->getFramebufferData(fbName)) {
            GLenum attachedTarget = 0;
            const GLuint name = fb->getAttachment(attachment, &attachedTarget);
            // At an empty point only the type and the name can be asked for; any other parameter
            // has no object to describe.
            GLES2_ERROR_IF(pname != GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE &&
                               pname != GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME && name == 0,
                           GL_INVALID_ENUM);
            if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) {
                *params = static_cast<GLint>(name);  // the guest's own name
                return;
            }
            if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE) {
                // Answered from the record because the host can disagree: a renderbuffer backed by
                // an EGL image is attached there as a texture. Targets other than these two fall
                // through to the host query.
                if (attachedTarget == GL_RENDERBUFFER) {
                    *params = GL_RENDERBUFFER;
                    return;
                }
                if (attachedTarget == GL_TEXTURE_2D) {
                    *params = GL_TEXTURE;
                    return;
                }
            }
        }
    } else {
        const bool objectPoint =
            (attachment >= GL_COLOR_ATTACHMENT0 && attachment <= GL_COLOR_ATTACHMENT15) ||
            attachment == GL_DEPTH_ATTACHMENT || attachment == GL_STENCIL_ATTACHMENT ||
            attachment == GL_DEPTH_STENCIL_ATTACHMENT;
        GLES2_ERROR_IF(objectPoint, GL_INVALID_OPERATION);
        GLES2_ERROR_IF(pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, GL_INVALID_ENUM);
        // GL_COLOR goes to the host unchanged: turned into GL_COLOR_ATTACHMENT0 it would become a
        // valid point, although this query does not take that name.
        if (defaultIsOwnObject(ctx, target) && attachment != GL_COLOR) {
            hostAttachment = defaultAttachmentForHost(attachment);
        }
    }
    D::glGetFramebufferAttachmentParameteriv(target, hostAttachment, pname, params);
    // The buffers of the context's own default object can be renderbuffers on the host. The guest
    // must not see that and is told GL_FRAMEBUFFER_DEFAULT.
    if (!fbName && defaultIsOwnObject(ctx, target) && *params == GL_RENDERBUFFER) {
        *params = GL_FRAMEBUFFER_DEFAULT;
    }
}

}  // namespace translator::gles2

// ---- The GLES 3.0 entries.

#undef GLES2_SOURCE_FILE
// The context and error macros expand this name where they are used, so the new value applies only
// to the entries below it.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv30Imp.cpp"

// The host entry must be there: GL_INVALID_OPERATION otherwise.
#define GLES2_REQUIRE_HOST_ENTRY(entry, ...) \
    GLES2_ERROR_IF(D::entry == nullptr, GL_INVALID_OPERATION, __VA_ARGS__)

namespace translator::gles2 {

void glRenderbufferStorageMultisample(GLenum target, GLsizei samples, GLenum internalformat,
                                      GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    // Checked before the record is touched, so a host that cannot allocate the storage leaves the
    // renderbuffer's description as it was.
    GLES2_REQUIRE_HOST_ENTRY(glRenderbufferStorageMultisample);
    GLenum error = GL_NO_ERROR;
    const GLenum hostFormat =
        prepareRenderbufferStorage(ctx, internalformat, width, height, samples, &error);
    GLES2_ERROR_IF(error != GL_NO_ERROR, error);
    D::glRenderbufferStorageMultisample(target, samples, hostFormat, width, height);
}

void glFramebufferTextureLayer(GLenum target, GLenum attachment, GLuint texture, GLint level,
                               GLint layer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::framebufferTarget(ctx, target) ||
                       !GLESv2Validate::framebufferAttachment(ctx, attachment),
                   GL_INVALID_ENUM);
    GLES2_ERROR_IF(ctx->getFramebufferBinding(target) == 0, GL_INVALID_OPERATION);
    GLES2_REQUIRE_HOST_ENTRY(glFramebufferTextureLayer);
    const ShareGroupPtr& group = ctx->shareGroup();
    // This entry has no texture target parameter, so the target to record is taken from the
    // texture's own record, 0 if it has none. The array target is kept only when texture 0
    // detaches.
    GLenum recordedTarget = GL_TEXTURE_2D_ARRAY;
    if (texture && group) {
        if (!group->isObject(NamedObjectType::TEXTURE, texture)) {
            // Here an unknown name is registered under the guest's own number, where
            // glFramebufferTexture2D would refuse it.
            group->genName(NamedObjectType::TEXTURE, texture, false);
        }
        const TextureData* tex = textureRecord(ctx, texture);
        recordedTarget = tex ? tex->target : 0;
    }
    if (group) {
        D::glFramebufferTextureLayer(
            target, attachment,
            texture ? group->getGlobalName(NamedObjectType::TEXTURE, texture) : 0, level, layer);
    }
    if (FramebufferData* fb = boundFramebufferRecord(ctx, target)) {
        fb->setAttachment(ctx, attachment, recordedTarget, texture, nullptr, false);
    }
}

void glBlitFramebuffer(GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1, GLint dstX0,
                       GLint dstY0, GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST_ENTRY(glBlitFramebuffer);
    // Works on the host's current bindings, which already match the guest's, so no names need
    // translating. Rectangles, mask and filter are left for the host to judge.
    D::glBlitFramebuffer(srcX0, srcY0, srcX1, srcY1, dstX0, dstY0, dstX1, dstY1, mask, filter);
}

void glDrawBuffers(GLsizei n, const GLenum* bufs) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST_ENTRY(glDrawBuffers);
    const GLuint fbName = ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
    if (fbName) {
        // With maxDrawBuffers at 4, a count of 4 is accepted and 5 is refused. The bound also
        // limits how many entries are read from the guest's array.
        GLES2_ERROR_IF(n < 0 || n > ctx->getCaps()->maxDrawBuffers, GL_INVALID_VALUE);
        if (n > 0 && !bufs) return;
        if (FramebufferData* fb = ctx->getFramebufferData(fbName)) fb->setDrawBuffers(n, bufs);
        D::glDrawBuffers(n, bufs);
        return;
    }
    // The default framebuffer has a single colour buffer, so exactly one value is accepted, either
    // GL_NONE or GL_BACK.
    GLES2_ERROR_IF(n != 1 || !bufs || (bufs[0] != GL_NONE && bufs[0] != GL_BACK),
                   GL_INVALID_OPERATION);
    // The context keeps the choice in the form a framebuffer object uses. For GL_BACK, the host
    // gets GL_COLOR_ATTACHMENT0 if the default is the context's own object, and plain GL_BACK if
    // it is the window system's.
    const GLenum value = bufs[0] == GL_BACK ? GL_COLOR_ATTACHMENT0 : GL_NONE;
    ctx->setDefaultFBODrawBuffer(value);
    const GLenum host = defaultIsOwnObject(ctx, GL_DRAW_FRAMEBUFFER) ? value : bufs[0];
    D::glDrawBuffers(1, &host);
}

void glReadBuffer(GLenum mode) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST_ENTRY(glReadBuffer);
    const GLuint fbName = ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER);
    if (fbName) {
        if (FramebufferData* fb = ctx->getFramebufferData(fbName)) fb->setReadBuffer(mode);
        D::glReadBuffer(mode);
        return;
    }
    GLES2_ERROR_IF(mode != GL_NONE && mode != GL_BACK, GL_INVALID_OPERATION);
    // The same split as in glDrawBuffers: the attachment form is stored, and the host receives it
    // only when its read framebuffer is the context's own object.
    const GLenum value = mode == GL_BACK ? GL_COLOR_ATTACHMENT0 : GL_NONE;
    ctx->setDefaultFBOReadBuffer(value);
    D::glReadBuffer(defaultIsOwnObject(ctx, GL_READ_FRAMEBUFFER) ? value : mode);
}

void glInvalidateFramebuffer(GLenum target, GLsizei numAttachments, const GLenum* attachments) {
    GLES2_CTX_OR_RETURN();
    // The zeros fill the rectangle, which is not used when sub is false.
    invalidate(ctx, __func__, target, numAttachments, attachments, false, 0, 0, 0, 0);
}

void glInvalidateSubFramebuffer(GLenum target, GLsizei numAttachments,
                                const GLenum* attachments, GLint x, GLint y, GLsizei width,
                                GLsizei height) {
    GLES2_CTX_OR_RETURN();
    // The rectangle is passed on unchecked by this layer; the host decides whether it is valid.
    invalidate(ctx, __func__, target, numAttachments, attachments, true, x, y, width, height);
}

}  // namespace translator::gles2

// ---- The GLES 3.1 entries.

#undef GLES2_SOURCE_FILE
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv31Imp.cpp"

namespace translator::gles2 {

void glFramebufferParameteri(GLenum target, GLenum pname, GLint param) {
    GLES2_CTX_OR_RETURN();
    // The host's table can lack this entry, which would leave a null pointer to call. The guest
    // gets GL_INVALID_OPERATION instead.
    GLES2_REQUIRE_HOST_ENTRY(glFramebufferParameteri);
    D::glFramebufferParameteri(target, pname, param);
}

void glGetFramebufferParameteriv(GLenum target, GLenum pname, GLint* params) {
    // Zeroed ahead of both early returns, so a missing context or host entry still leaves a
    // defined answer.
    if (params) *params = 0;
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST_ENTRY(glGetFramebufferParameteriv);
    D::glGetFramebufferParameteriv(target, pname, params);
}

}  // namespace translator::gles2
