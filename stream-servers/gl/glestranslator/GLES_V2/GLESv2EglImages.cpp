// EGL images as texture and renderbuffer storage, and the copy of the read buffer into an image.
#include <cstdio>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Syncs.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferOps.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Resolves the handle a caller passed in through the EGL interface and hands on the caller's own
// line, so a report points at the entry that was called and not at this helper. The shared_ptr
// keeps the image alive while the entry works on it, even if another thread destroys the EGL image
// meanwhile.
std::shared_ptr<EglImage> imageOf(const void* image, unsigned int* handleOut, int line) {
    return eglImageOfHandle(eglIface(), image, handleOut, __FILE__, line);
}

}  // namespace

void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESvalidate::texture2DTarget(target), GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    // An unresolved image ends the call without a GL error raised here, unlike the renderbuffer
    // entry below, which raises GL_INVALID_VALUE.
    if (!img) return;
    bool noRecord = false;
    // The record lookup goes in as a callable, so it runs only if the callee asks for it.
    const bool took = targetTextureAtEglImage(
        ctx, target, *img, handle, [ctx, target] { return getTextureTargetData(ctx, target); },
        &noRecord);
    // Tested before took, so that a missing record becomes a GL error while another refusal simply
    // returns.
    GLES2_ERROR_IF(noRecord, GL_INVALID_OPERATION);
    if (!took) return;
    // The host waits for the work that made the image.
    if (img->sync && hostHasFences()) D::glWaitSync(img->sync, 0, GL_TIMEOUT_IGNORED);
}

// Native images go straight to the host's bound renderbuffer; other images are attached through
// the translator's own renderbuffer record.
void glEGLImageTargetRenderbufferStorageOES(GLenum target, GLeglImageOES image) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(target != GL_RENDERBUFFER, GL_INVALID_ENUM);
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    GLES2_ERROR_IF(!img, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    GLES2_ERROR_IF(!group, GL_INVALID_OPERATION);
    if (img->isNative) {
        // The host entry point can be null; then the call leaves a warning on stderr and raises no
        // GL error.
        if (D::glEGLImageTargetRenderbufferStorageOES) {
            D::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, img->nativeImage);
        } else {
            fprintf(stderr, "%s: warning, glEGLImageTargetRenderbufferStorageOES not found\n",
                    "glEGLImageTargetRenderbufferStorageOES");
        }
        return;
    }
    const GLuint renderbuffer = ctx->getRenderbufferBinding();
    // Name 0 means that no renderbuffer is bound, so there is no record to attach the image to.
    GLES2_ERROR_IF(renderbuffer == 0, GL_INVALID_OPERATION);
    ObjectData* data = group->getObjectData(NamedObjectType::RENDERBUFFER, renderbuffer);
    // The type test is what makes the static_cast below valid.
    GLES2_ERROR_IF(!data || data->getDataType() != RENDERBUFFER_DATA, GL_INVALID_OPERATION);
    auto* rec = static_cast<RenderbufferData*>(data);
    useEglImageAsRenderbufferStorage(ctx, rec, *img);
}

void blitFromCurrentReadBufferTAVORO(void* image) {
    GLES2_CTX_OR_RETURN();
    unsigned int handle = 0;
    const std::shared_ptr<EglImage> img = imageOf(image, &handle, __LINE__);
    if (!img || !ctx->shareGroup()) return;
    // An image that isn't native needs both its saveableTexture and its globalTexObj. A native one
    // passes with neither.
    if (!img->isNative && !(img->saveableTexture && img->globalTexObj)) return;
    // A host texture is preferred even for a native image; the native path below is for images
    // without one.
    if (img->globalTexObj) {
        // The null test matters for a native image, which may get here without a saveableTexture.
        if (img->saveableTexture) img->saveableTexture->makeDirty();
        ctx->blitFromReadBufferToTextureFlipped(eglImageHostTexture(*img),
                                                static_cast<GLint>(img->width),
                                                static_cast<GLint>(img->height),
                                                img->internalFormat);
        return;
    }
    // Zero stands for unknown here: with any of the three missing, nothing is copied and only the
    // message below is written.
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
