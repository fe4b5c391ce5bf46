// The GLES 1.x framebuffer objects and renderbuffers (GL_OES_framebuffer_object), the EGL image
// targets and glReadPixels. Framebuffer names are local to the context, renderbuffer names live
// in the share group; the guest's default framebuffer is a host framebuffer object of the
// context's own. Hosts with framebuffer objects in their core (a core profile, GLES) take the
// core entries, a compatibility profile the EXT ones.
#include <cstdint>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmFrame.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferOps.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles1 {
namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;

// The host entries of framebuffer objects: core on a core-profile or GLES host, EXT elsewhere.
bool coreForms() { return ::isCoreProfile() || isGles2Gles(); }

void hostBindFramebuffer(GLenum target, GLuint framebuffer) {
    (coreForms() ? D::glBindFramebuffer : D::glBindFramebufferEXT)(target, framebuffer);
}

void hostBindRenderbuffer(GLenum target, GLuint renderbuffer) {
    (coreForms() ? D::glBindRenderbuffer : D::glBindRenderbufferEXT)(target, renderbuffer);
}

void hostFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget,
                              GLuint texture, GLint level) {
    (coreForms() ? D::glFramebufferTexture2D : D::glFramebufferTexture2DEXT)(
        target, attachment, textarget, texture, level);
}

bool hasFramebufferObjects(const GLEScmContext* ctx) {
    return ctx->getCaps()->framebufferObjects;
}

// Binds a guest framebuffer name (0: the default framebuffer) to both bindings; a name met for
// the first time becomes a framebuffer of the context.
void bindFramebuffer(GLEScmContext* ctx, GLuint framebuffer) {
    if (framebuffer && !ctx->isFramebuffer(framebuffer)) {
        ctx->genFramebufferName(framebuffer, false);
        ctx->setFramebufferData(framebuffer,
                                std::make_shared<FramebufferData>(
                                    framebuffer, ctx->getFramebufferGlobalName(framebuffer)));
    }
    if (FramebufferData* fb = framebuffer ? ctx->getFramebufferData(framebuffer) : nullptr) {
        fb->everBound = true;
    }
    hostBindFramebuffer(GL_FRAMEBUFFER, hostFramebufferOf(ctx, framebuffer, GL_DRAW_FRAMEBUFFER));
    if (!framebuffer && ctx->getDefaultReadFBOGlobalName() != ctx->getDefaultFBOGlobalName()) {
        // A context whose draw and read surfaces differ reads from the read surface's object.
        hostBindFramebuffer(GL_READ_FRAMEBUFFER, ctx->getDefaultReadFBOGlobalName());
    }
    ctx->setFramebufferBinding(GL_FRAMEBUFFER, framebuffer);
}

FramebufferData* drawFramebufferRecord(GLEScmContext* ctx) {
    const GLuint name = ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
    return name ? ctx->getFramebufferData(name) : nullptr;
}

void readPixels(GLEScmContext* ctx, GLint x, GLint y, GLsizei width, GLsizei height,
                GLenum format, GLenum type, GLvoid* pixels, uint64_t available) {
    const char* const fn = "glReadPixels";
    auto error = [&](GLenum e, int line) { frameError(ctx, GLES1_SOURCE_FILE, fn, line, e); };
    const GLSupport* caps = ctx->getCaps();
    if (!GLESvalidate::pixelFormat(caps, format) || !GLESvalidate::pixelType(caps, type)) {
        return error(GL_INVALID_ENUM, __LINE__);
    }
    if (!GLESvalidate::pixelOp(format, type)) return error(GL_INVALID_OPERATION, __LINE__);
    if (width < 0 || height < 0) return error(GL_INVALID_VALUE, __LINE__);
    if (available != kUnbounded) {
        const uint64_t needed =
            clientImageBytes(ctx, GL_PACK_ALIGNMENT, format, type, width, height);
        if (needed > 0 && (!pixels || needed > available)) {
            return error(GL_INVALID_OPERATION, __LINE__);
        }
    }
    if (readsMultisampledDefault(ctx)) {
        readResolvedDefaultFramebuffer(ctx, x, y, width, height, format, type, pixels);
        return;
    }
    hostReadPixels(x, y, width, height, format, type, pixels);
}

}  // namespace

// ---- Renderbuffers.

GLboolean glIsRenderbufferOES(GLuint renderbuffer) {
    GLES1_CTX_OR_RETURN(GL_FALSE);
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION, GL_FALSE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (renderbuffer && group) {
        return group->isObject(NamedObjectType::RENDERBUFFER, renderbuffer) ? GL_TRUE : GL_FALSE;
    }
    return (coreForms() ? D::glIsRenderbuffer : D::glIsRenderbufferEXT)(renderbuffer);
}

void glBindRenderbufferOES(GLenum target, GLuint renderbuffer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::renderbufferTarget(target), GL_INVALID_ENUM);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLuint host = 0;
    if (renderbuffer && group) {
        if (!group->isObject(NamedObjectType::RENDERBUFFER, renderbuffer)) {
            registerRenderbuffer(group, renderbuffer);
        }
        host = group->getGlobalName(NamedObjectType::RENDERBUFFER, renderbuffer);
    }
    hostBindRenderbuffer(target, host);
    ctx->setRenderbufferBinding(renderbuffer);
}

void glDeleteRenderbuffersOES(GLsizei n, const GLuint* renderbuffers) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !renderbuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        group->deleteName(NamedObjectType::RENDERBUFFER, renderbuffers[i]);
    }
}

void glGenRenderbuffersOES(GLsizei n, GLuint* renderbuffers) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !renderbuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const auto name =
            static_cast<GLuint>(group->genName(NamedObjectType::RENDERBUFFER, 0, true));
        renderbuffers[i] = name;
        group->setObjectData(NamedObjectType::RENDERBUFFER, name,
                             std::make_shared<RenderbufferData>());
    }
}

void glRenderbufferStorageOES(GLenum target, GLenum internalformat, GLsizei width,
                              GLsizei height) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::renderbufferTarget(target) ||
                       !GLEScmValidate::checkRenderbufferFormat(ctx, internalformat),
                   GL_INVALID_ENUM);
    GLES1_ERROR_IF(width < 0 || height < 0, GL_INVALID_VALUE);
    const GLuint bound = ctx->getRenderbufferBinding();
    GLES1_ERROR_IF(bound == 0, GL_INVALID_OPERATION);
    RenderbufferData* rb = renderbufferRecordOf(ctx, bound);
    GLES1_ERROR_IF(!rb, GL_INVALID_OPERATION);
    // The record describes the storage, so that a snapshot brings it back.
    const GLenum hostFormat = internalformat == GL_RGB565_OES ? GL_RGB8_OES : internalformat;
    rb->internalFormat = internalformat;
    rb->hostInternalFormat = hostFormat;
    rb->width = static_cast<GLuint>(width);
    rb->height = static_cast<GLuint>(height);
    rb->samples = 0;
    rb->eglImageTexture.reset();
    rb->eglImageSaveable.reset();
    (coreForms() ? D::glRenderbufferStorage : D::glRenderbufferStorageEXT)(target, hostFormat,
                                                                          width, height);
}

void glGetRenderbufferParameterivOES(GLenum target, GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::renderbufferTarget(target) ||
                       !GLESvalidate::renderbufferParam(pname),
                   GL_INVALID_ENUM);
    if (!params) return;
    const RenderbufferData* rb = renderbufferRecordOf(ctx, ctx->getRenderbufferBinding());
    if (rb && queryEglImageRenderbuffer(*rb, pname, params)) return;
    (coreForms() ? D::glGetRenderbufferParameteriv : D::glGetRenderbufferParameterivEXT)(
        target, pname, params);
}

// ---- Framebuffers.

GLboolean glIsFramebufferOES(GLuint framebuffer) {
    GLES1_CTX_OR_RETURN(GL_FALSE);
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION, GL_FALSE);
    if (framebuffer) return ctx->isFramebuffer(framebuffer) ? GL_TRUE : GL_FALSE;
    return (coreForms() ? D::glIsFramebuffer : D::glIsFramebufferEXT)(0);
}

void glBindFramebufferOES(GLenum target, GLuint framebuffer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::framebufferTarget(target), GL_INVALID_ENUM);
    bindFramebuffer(ctx, framebuffer);
}

void glDeleteFramebuffersOES(GLsizei n, const GLuint* framebuffers) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    if (!framebuffers) return;
    const GLuint draw = ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = framebuffers[i];
        if (!name) continue;  // the default framebuffer is neither deleted nor unbound
        if (name == draw) bindFramebuffer(ctx, 0);
        ctx->deleteFramebufferName(name);
    }
}

void glGenFramebuffersOES(GLsizei n, GLuint* framebuffers) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!framebuffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = ctx->genFramebufferName(0, true);
        framebuffers[i] = name;
        ctx->setFramebufferData(
            name, std::make_shared<FramebufferData>(name, ctx->getFramebufferGlobalName(name)));
    }
}

GLenum glCheckFramebufferStatusOES(GLenum target) {
    GLES1_CTX_OR_RETURN(0);
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION, 0);
    GLES1_ERROR_IF(!GLESvalidate::framebufferTarget(target), GL_INVALID_ENUM, 0);
    return (coreForms() ? D::glCheckFramebufferStatus : D::glCheckFramebufferStatusEXT)(target);
}

void glFramebufferTexture2DOES(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::framebufferTarget(target) ||
                       !GLESvalidate::framebufferAttachment(attachment) ||
                       !GLESvalidate::textureImageTarget(textarget),
                   GL_INVALID_ENUM);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLES1_ERROR_IF(!group, GL_INVALID_OPERATION);
    GLES1_ERROR_IF(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER) == 0, GL_INVALID_OPERATION);
    GLuint host = 0;
    if (texture) {
        if (!group->isObject(NamedObjectType::TEXTURE, texture)) {
            group->genName(NamedObjectType::TEXTURE, texture, false);
        }
        const uint64_t key = ctx->getTextureLocalName(textarget, texture);
        host = group->getGlobalName(NamedObjectType::TEXTURE, key);
        // A texture a framebuffer renders into is saved again by the next snapshot.
        ObjectData* data = group->getObjectData(NamedObjectType::TEXTURE, key);
        if (data && data->getDataType() == TEXTURE_DATA) static_cast<TextureData*>(data)->makeDirty();
    }
    hostFramebufferTexture2D(target, attachment, textarget, host, level);
    if (FramebufferData* fb = drawFramebufferRecord(ctx)) {
        fb->setAttachment(ctx, attachment, textarget, texture, nullptr, false);
    }
}

void glFramebufferRenderbufferOES(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                  GLuint renderbuffer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::framebufferTarget(target) ||
                       !GLESvalidate::framebufferAttachment(attachment) ||
                       !GLESvalidate::renderbufferTarget(renderbuffertarget),
                   GL_INVALID_ENUM);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLES1_ERROR_IF(!group, GL_INVALID_OPERATION);
    GLES1_ERROR_IF(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER) == 0, GL_INVALID_OPERATION);
    ObjectDataPtr record;
    GLuint host = 0;
    if (renderbuffer) {
        record = group->isObject(NamedObjectType::RENDERBUFFER, renderbuffer)
                     ? group->getSharedObjectData(NamedObjectType::RENDERBUFFER, renderbuffer)
                     : registerRenderbuffer(group, renderbuffer);
        host = group->getGlobalName(NamedObjectType::RENDERBUFFER, renderbuffer);
    }
    if (FramebufferData* fb = drawFramebufferRecord(ctx)) {
        fb->setAttachment(ctx, attachment, renderbuffertarget, renderbuffer, record, false);
    }
    const auto* rb = record && record->getDataType() == RENDERBUFFER_DATA
                         ? static_cast<const RenderbufferData*>(record.get())
                         : nullptr;
    if (rb && rb->eglImageTexture) {
        // The image's texture stands in for the renderbuffer on the host.
        hostFramebufferTexture2D(target, attachment, GL_TEXTURE_2D,
                                 rb->eglImageTexture->getGlobalName(), 0);
        return;
    }
    (coreForms() ? D::glFramebufferRenderbuffer : D::glFramebufferRenderbufferEXT)(
        target, attachment, renderbuffertarget, host);
}

void glGetFramebufferAttachmentParameterivOES(GLenum target, GLenum attachment, GLenum pname,
                                              GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasFramebufferObjects(ctx), GL_INVALID_OPERATION);
    GLES1_ERROR_IF(!GLESvalidate::framebufferTarget(target) ||
                       !GLESvalidate::framebufferAttachment(attachment) ||
                       !GLESvalidate::framebufferAttachmentParam(pname),
                   GL_INVALID_ENUM);
    // Every attachment the checks accept is one of a framebuffer object.
    GLES1_ERROR_IF(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER) == 0, GL_INVALID_OPERATION);
    if (!params) return;
    if (const FramebufferData* fb = drawFramebufferRecord(ctx)) {
        GLenum attachedTarget = 0;
        const GLuint name = fb->getAttachment(attachment, &attachedTarget);
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES) {
            *params = static_cast<GLint>(name);  // the guest's own name
            return;
        }
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES) {
            if (attachedTarget == GL_RENDERBUFFER_OES) {
                *params = GL_RENDERBUFFER_OES;
                return;
            }
            if (attachedTarget == GL_TEXTURE_2D) {
                *params = GL_TEXTURE;
                return;
            }
        }
    }
    (coreForms() ? D::glGetFramebufferAttachmentParameteriv
                 : D::glGetFramebufferAttachmentParameterivEXT)(target, attachment, pname,
                                                                 params);
}

// ---- EGL image targets.

void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(target != GL_TEXTURE_2D, GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img =
        eglImageOfHandle(eglIface(), image, &handle, __FILE__, __LINE__);
    if (!img) return;
    bool noRecord = false;
    const bool took = targetTextureAtEglImage(
        ctx, target, *img, handle, [ctx, target] { return getTextureTargetData(ctx, target); },
        &noRecord);
    GLES1_ERROR_IF(noRecord, GL_INVALID_OPERATION);
    // The host waits for the work that made the image (sync objects come with GLES 3 hosts).
    if (took && img->sync && D::glWaitSync) D::glWaitSync(img->sync, 0, GL_TIMEOUT_IGNORED);
}

void glEGLImageTargetRenderbufferStorageOES(GLenum target, GLeglImageOES image) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(target != GL_RENDERBUFFER_OES, GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img =
        eglImageOfHandle(eglIface(), image, &handle, __FILE__, __LINE__);
    GLES1_ERROR_IF(!img, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!ctx->shareGroup(), GL_INVALID_OPERATION);
    const GLuint bound = ctx->getRenderbufferBinding();
    GLES1_ERROR_IF(bound == 0, GL_INVALID_OPERATION);
    RenderbufferData* rb = renderbufferRecordOf(ctx, bound);
    GLES1_ERROR_IF(!rb, GL_INVALID_OPERATION);
    useEglImageAsRenderbufferStorage(ctx, rb, *img);
}

// ---- Pixel reads.

void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid* pixels) {
    GLES1_CTX_OR_RETURN();
    readPixels(ctx, x, y, width, height, format, type, pixels, kUnbounded);
}

void glReadPixelsWithDataSize(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                              GLenum type, GLvoid* pixels, GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(dataSize < 0, GL_INVALID_VALUE);
    readPixels(ctx, x, y, width, height, format, type, pixels, static_cast<uint64_t>(dataSize));
}

}  // namespace translator::gles1
