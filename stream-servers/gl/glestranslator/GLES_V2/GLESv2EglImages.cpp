// EGL images as texture and renderbuffer storage, and the copy of the read buffer into an image.
#include <cstdio>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Syncs.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// The image behind a pointer-sized handle: its low 32 bits, a wider value reported.
std::shared_ptr<EglImage> imageOf(const void* image, unsigned int* handleOut, int line) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(image);
    if (value > UINT32_MAX) {
        fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", __FILE__, line,
                image);
    }
    const auto handle = static_cast<unsigned int>(value & UINT32_MAX);
    *handleOut = handle;
    EGLiface* iface = eglIface();
    return iface && iface->getEGLImage ? iface->getEGLImage(handle) : nullptr;
}

void takeImageLevel0(TextureData* rec, const EglImage& img, unsigned int handle) {
    rec->width = img.width;
    rec->height = img.height;
    rec->border = img.border;
    rec->internalFormat = img.internalFormat;
    rec->format = img.format;
    rec->type = img.type;
    rec->storageLevels = img.texStorageLevels;
    rec->hasImage = true;
    rec->eglImageHandle = handle;
}

GLuint hostTextureOf(const EglImage& img) {
    return img.globalTexObj ? img.globalTexObj->getGlobalName() : 0;
}

}  // namespace

void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESvalidate::texture2DTarget(target), GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    if (!img) return;
    const ShareGroupPtr& group = ctx->shareGroup();
    if (img->isNative) {
        if (D::glEGLImageTargetTexture2DOES) {
            D::glEGLImageTargetTexture2DOES(target, img->nativeImage);
        } else {
            fprintf(stderr, "%s: warning, glEGLImageTargetTexture2DOES not found\n",
                    "glEGLImageTargetTexture2DOES");
        }
        if (!group) return;
        TextureData* rec = getTextureTargetData(ctx, target);
        GLES2_ERROR_IF(!rec, GL_INVALID_OPERATION);
        // The texture keeps its own host name and snapshot form.
        takeImageLevel0(rec, *img, handle);
    } else {
        if (!img->globalTexObj || !group) return;
        const uint64_t key = ctx->getTextureLocalName(target, ctx->getBoundTexture(target));
        // From now on the texture name stands for the image's host texture.
        group->replaceGlobalObject(NamedObjectType::TEXTURE, key, img->globalTexObj);
        const GLuint host = hostTextureOf(*img);
        D::glBindTexture(GL_TEXTURE_2D, host);
        TextureData* rec = getTextureTargetData(ctx, target);
        GLES2_ERROR_IF(!rec, GL_INVALID_OPERATION);
        takeImageLevel0(rec, *img, handle);
        rec->setGlobalName(host);
        // Texture and image share one snapshot form.
        rec->setSaveableTexture(std::shared_ptr<SaveableTexture>(img->saveableTexture));
    }
    // The host waits for the work that made the image.
    if (img->sync && hostHasFences()) D::glWaitSync(img->sync, 0, GL_TIMEOUT_IGNORED);
}

void glEGLImageTargetRenderbufferStorageOES(GLenum target, GLeglImageOES image) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(target != GL_RENDERBUFFER, GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    GLES2_ERROR_IF(!img, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLES2_ERROR_IF(!group, GL_INVALID_OPERATION);
    if (img->isNative) {
        if (D::glEGLImageTargetRenderbufferStorageOES) {
            D::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, img->nativeImage);
        } else {
            fprintf(stderr, "%s: warning, glEGLImageTargetRenderbufferStorageOES not found\n",
                    "glEGLImageTargetRenderbufferStorageOES");
        }
        return;
    }
    const GLuint renderbuffer = ctx->getRenderbufferBinding();
    GLES2_ERROR_IF(renderbuffer == 0, GL_INVALID_OPERATION);
    ObjectData* data = group->getObjectData(NamedObjectType::RENDERBUFFER, renderbuffer);
    GLES2_ERROR_IF(!data || data->getDataType() != RENDERBUFFER_DATA, GL_INVALID_OPERATION);
    auto* rec = static_cast<RenderbufferData*>(data);
    if (!img->globalTexObj) return;
    rec->eglImageTexture = img->globalTexObj;
    rec->eglImageSaveable = img->saveableTexture;
    if (img->saveableTexture) img->saveableTexture->makeDirty();
    if (rec->attachedFramebuffer == 0) return;

    // The image's texture takes the renderbuffer's place in the framebuffer it is attached to.
    const GLuint drawFb = ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
    const GLuint readFb = ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER);
    const bool rebind = rec->attachedFramebuffer != drawFb;
    if (rebind) {
        D::glBindFramebuffer(GL_FRAMEBUFFER, ctx->getFramebufferGlobalName(rec->attachedFramebuffer));
    }
    D::glFramebufferTexture2D(GL_FRAMEBUFFER, rec->attachedPoint, GL_TEXTURE_2D,
                              hostTextureOf(*img), 0);
    if (rebind || readFb != drawFb) {
        // Binding GL_FRAMEBUFFER moved both bindings: both go back to what the guest bound.
        auto hostFb = [ctx](GLuint fb) {
            return fb ? ctx->getFramebufferGlobalName(fb) : ctx->getDefaultFBOGlobalName();
        };
        D::glBindFramebuffer(GL_FRAMEBUFFER, hostFb(drawFb));
        if (readFb != drawFb) D::glBindFramebuffer(GL_READ_FRAMEBUFFER, hostFb(readFb));
    }
}

void blitFromCurrentReadBufferTAVORO(void* image) {
    GLES2_CTX_OR_RETURN();
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    if (!img || !ctx->shareGroup()) return;
    if (!img->isNative && !(img->saveableTexture && img->globalTexObj)) return;
    if (img->globalTexObj) {
        if (img->saveableTexture) img->saveableTexture->makeDirty();
        ctx->blitFromReadBufferToTextureFlipped(hostTextureOf(*img),
                                                static_cast<GLint>(img->width),
                                                static_cast<GLint>(img->height),
                                                img->internalFormat);
        return;
    }
    if (img->width && img->height && img->internalFormat) {
        ctx->blitFromReadBufferToEGLImage(img->nativeImage, img->internalFormat,
                                          static_cast<GLint>(img->width),
                                          static_cast<GLint>(img->height));
        return;
    }
    fprintf(stderr,
            "%s: error: Tried to blit to internal image, but we don't know the width, height or "
            "internalformat.\n",
            "blitFromCurrentReadBufferTAVORO");
}

}  // namespace translator::gles2
