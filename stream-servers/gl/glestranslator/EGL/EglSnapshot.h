#pragma once

// The EGL translator's snapshot entries. A save runs eglPreSaveContext for every context, then
// eglSaveAllImages, then the config and context records, then eglPostSaveContext for every
// context; a load reads the images, then the configs and contexts in the order they were saved,
// then eglPostLoadAllImages starts the background texture loader. Render threads are stopped
// meanwhile; the calling thread has a host context current.

#include <EGL/egl.h>

#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

namespace tavoro::base {
class Stream;
}  // namespace tavoro::base

namespace translator::egl {

EGLBoolean eglPreSaveContext(EGLDisplay display, EGLContext context);
EGLBoolean eglSaveContext(EGLDisplay display, EGLContext context, tavoro::base::Stream* stream);
EGLBoolean eglPostSaveContext(EGLDisplay display, EGLContext context,
                              tavoro::base::Stream* stream);
// The same attribute list as at creation; EGL_NO_CONTEXT when the record is refused.
EGLContext eglLoadContext(EGLDisplay display, const EGLint* attribList,
                          tavoro::base::Stream* stream);
EGLBoolean eglSaveConfig(EGLDisplay display, EGLConfig config, tavoro::base::Stream* stream);
// The config with the saved id; an id the display lacks warns and gives the default config.
EGLConfig eglLoadConfig(EGLDisplay display, tavoro::base::Stream* stream);
EGLBoolean eglSaveAllImages(EGLDisplay display, tavoro::base::Stream* stream,
                            const tavoro::snapshot::ITextureSaverPtr& saver);
// EGL_FALSE, loading nothing, when the texture data cannot be opened or the block is refused.
EGLBoolean eglLoadAllImages(EGLDisplay display, tavoro::base::Stream* stream,
                            const tavoro::snapshot::ITextureLoaderWPtr& loader);
EGLBoolean eglPostLoadAllImages(EGLDisplay display, tavoro::base::Stream* stream);

}  // namespace translator::egl
