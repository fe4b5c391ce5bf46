// EGL images: GL texture images and images of the back-end, their fences and the copy of the
// read buffer into them.
#include <GLES3/gl3.h>

#include <cstdio>
#include <memory>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

namespace translator::egl {
namespace {

// Handles are 32-bit numbers carried in a pointer type, never addresses of an EglImage. Widening
// through uintptr_t first gives the cast an integer of pointer size, and a number of 0 comes out
// as EGL_NO_IMAGE_KHR.
EGLImageKHR imageHandle(unsigned int handle) {
    return reinterpret_cast<EGLImageKHR>(static_cast<uintptr_t>(handle));
}

// The image of the handle on the calling thread's display, whatever display the entry was given.
std::shared_ptr<EglImage> threadImage(EGLImageKHR image) {
    return eglIface()->getEGLImage(EGL_HANDLE_OF(image));
}

// Leaves img.sync null on return whatever the table offers, so a later call does not delete the
// same fence twice.
void deleteFence(EglImage& img, const GLESiface* gles2) {
    if (!img.sync) return;
    if (gles2 && gles2->internal_glDeleteSync) gles2->internal_glDeleteSync(img.sync);
    img.sync = nullptr;
}

// A null result means no fence was made; eglWaitImageFenceTAVORO takes null as nothing to wait
// for.
GLsync makeFence(const GLESiface* gles2) {
    return gles2 && gles2->internal_glFenceSync
               ? gles2->internal_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)
               : nullptr;
}

}  // namespace

// The context and attribute arguments are ignored: the buffer is a texture name looked up in the
// share group of the calling thread, so a thread without a share group gets no image.
EGLImageKHR eglCreateImageKHR(EGLDisplay display, EGLContext, EGLenum target,
                              EGLClientBuffer buffer, const EGLint*) {
    EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_NO_IMAGE_KHR;
    // A caller's image is a GL texture image: other targets would name host objects (pixmaps)
    // or have the buffer read as a host address.
    if (target != EGL_GL_TEXTURE_2D_KHR) {
        EglThreadInfo::get()->setError(EGL_BAD_PARAMETER);
        return EGL_NO_IMAGE_KHR;
    }
    const std::shared_ptr<ShareGroup> group = getThreadInfo()->shareGroup;
    if (!group) return EGL_NO_IMAGE_KHR;
    const uint32_t local = EGL_HANDLE_OF(buffer);
    NamedObjectPtr texture = group->getNamedObject(NamedObjectType::TEXTURE, local);
    if (!texture) return EGL_NO_IMAGE_KHR;
    ObjectData* data = group->getObjectData(NamedObjectType::TEXTURE, local);
    if (!data || data->getDataType() != TEXTURE_DATA) return EGL_NO_IMAGE_KHR;
    auto* tex = static_cast<TextureData*>(data);
    // A texture without storage has a zero side and cannot back an image; 64 by 0 is refused like
    // 0 by 0.
    if (tex->width == 0 || tex->height == 0) return EGL_NO_IMAGE_KHR;
    auto img = std::make_shared<EglImage>();
    // Size and formats are copied now, so the image does not follow a later change to them in the
    // texture's data.
    img->width = tex->width;
    img->height = tex->height;
    img->border = tex->border;
    img->internalFormat = tex->internalFormat;
    img->format = tex->format;
    img->type = tex->type;
    img->texStorageLevels = tex->storageLevels;
    // The image takes over this reference to the texture object, so it does not depend on the
    // application keeping the texture name.
    img->globalTexObj = std::move(texture);
    img->saveableTexture = tex->getSaveableTextureRef();
    return imageHandle(d->addImageKHR(std::move(img)));
}

EGLImageKHR eglCreateNativeImage(EGLDisplay display, EGLenum target, EGLClientBuffer buffer,
                                 const EGLint* attribList) {
    EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_NO_IMAGE_KHR;
    EglOS::Display* os = d->nativeType();
    EGLImageKHR native = os->createImageKHR(static_cast<EGLDisplay>(os->getNative()),
                                            EGL_NO_CONTEXT, target, buffer, attribList);
    if (native == EGL_NO_IMAGE_KHR) return EGL_NO_IMAGE_KHR;
    auto img = std::make_shared<EglImage>();
    img->isNative = true;
    img->nativeImage = native;
    // The size comes from the caller's own pairs, as the back-end image is not asked for it:
    // EGL_WIDTH, 640, EGL_HEIGHT, 480, EGL_NONE records 640 by 480. A null list, or one without
    // these names, leaves the fields as constructed.
    for (const EGLint* a = attribList; a && a[0] != EGL_NONE; a += 2) {
        if (a[0] == EGL_WIDTH) img->width = static_cast<uint32_t>(a[1]);
        if (a[0] == EGL_HEIGHT) img->height = static_cast<uint32_t>(a[1]);
    }
    return imageHandle(d->addImageKHR(std::move(img)));
}

EGLBoolean eglDestroyImageKHR(EGLDisplay display, EGLImageKHR image) {
    EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    const std::shared_ptr<EglImage> img = threadImage(image);
    if (!img) return EGL_FALSE;
    // The fence and the host image go first, while img still holds the object; the table entry is
    // removed last.
    deleteFence(*img, detail::gles2Iface());
    // An imported image only borrows its host image, so the handle goes and the host image stays.
    if (img->isNative && !img->isImported) {
        EglOS::Display* os = d->nativeType();
        os->destroyImageKHR(static_cast<EGLDisplay>(os->getNative()),
                            static_cast<EGLImageKHR>(img->nativeImage));
    }
    return d->destroyImageKHR(reinterpret_cast<uintptr_t>(image)) ? EGL_TRUE : EGL_FALSE;
}

void* eglSetImageFenceTAVORO(EGLDisplay, EGLImageKHR image) {
    const GLESiface* gles2 = detail::gles2Iface();
    const std::shared_ptr<EglImage> img = threadImage(image);
    if (!img) return makeFence(gles2);
    deleteFence(*img, gles2);
    GLsync fence = makeFence(gles2);
    // The flush follows the fence so that the fence command itself is submitted; otherwise another
    // context could be waiting for a command still queued here.
    if (gles2 && gles2->glFlush) gles2->glFlush();
    img->sync = fence;
    // The same pointer stays in the image, which deletes it when the next fence is set or the
    // image is destroyed; the caller only borrows it.
    return fence;
}

void eglWaitImageFenceTAVORO(EGLDisplay, void* fence) {
    const GLESiface* gles2 = detail::gles2Iface();
    if (fence && gles2 && gles2->internal_glWaitSync) {
        // A server-side wait: the GPU holds back the current context's later commands and the
        // calling thread is not blocked until the signal. GL accepts only 0 flags and
        // GL_TIMEOUT_IGNORED here.
        gles2->internal_glWaitSync(static_cast<GLsync>(fence), 0, GL_TIMEOUT_IGNORED);
    }
}

void eglBlitFromCurrentReadBufferTAVORO(EGLDisplay, EGLImageKHR image) {
    const GLESiface* gles2 = detail::gles2Iface();
    if (gles2 && gles2->blitFromCurrentReadBufferTAVORO) {
        gles2->blitFromCurrentReadBufferTAVORO(image);
    }
}

void* eglGetNativeImageTAVORO(EGLDisplay display, EGLImageKHR image) {
    if (!detail::entryDisplay(display)) return nullptr;
    const std::shared_ptr<EglImage> img = threadImage(image);
    return img && img->isNative ? img->nativeImage : nullptr;
}

EGLBoolean eglSetImageInfoTAVORO(EGLDisplay display, EGLImageKHR image, EGLint width,
                                 EGLint height, EGLint internalFormat) {
    if (!detail::entryDisplay(display)) return EGL_FALSE;
    const std::shared_ptr<EglImage> img = threadImage(image);
    if (!img) {
        fprintf(stderr, "%s: error: Could not find image %p\n", "eglSetImageInfoTAVORO", image);
        return EGL_FALSE;
    }
    img->width = static_cast<uint32_t>(width);
    img->height = static_cast<uint32_t>(height);
    img->internalFormat = static_cast<uint32_t>(internalFormat);
    // Format and type are derived from the internal format, so the caller has no way to pass three
    // that disagree.
    img->format = getFormatFromInternalFormat(static_cast<GLenum>(internalFormat));
    img->type = getTypeFromInternalFormat(static_cast<GLenum>(internalFormat));
    return EGL_TRUE;
}

EGLImageKHR eglImportImageTAVORO(EGLDisplay display, void* nativeImage) {
    EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_NO_IMAGE_KHR;
    auto img = std::make_shared<EglImage>();
    img->isNative = true;
    img->isImported = true;
    img->nativeImage = nativeImage;
    return imageHandle(d->addImageKHR(std::move(img)));
}

}  // namespace translator::egl
