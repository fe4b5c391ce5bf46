// The EGL translator's snapshot entries: configs, contexts and the image table.

#include <cstdio>

#include "base/Log.h"
#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"
#include "stream-servers/gl/glestranslator/EGL/EglContext.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSnapshot.h"
#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

namespace translator::egl {

namespace {

// Records the error on the calling thread's EglThreadInfo, so a failure here doesn't show up as
// another thread's error.
void setError(EGLint error) { EglThreadInfo::get()->setError(error); }

// Looks the handle up in the display's own table instead of casting it to an object. An unknown
// handle yields null with EGL_BAD_CONTEXT already set, so callers just return EGL_FALSE. The
// returned ContextPtr is held in a local for the length of the entry.
ContextPtr contextOf(::EglDisplay* d, EGLContext context) {
    ContextPtr c = d->getContext(reinterpret_cast<uintptr_t>(context));
    if (!c) setError(EGL_BAD_CONTEXT);
    return c;
}

// The GLES 2/3 translator's texture snapshot slots, when it has them.
const GLESiface* textureSaving() {
    const GLESiface* iface = detail::gles2Iface();
    // A missing interface and an empty saveTexture slot both come back as null, so callers need
    // one test and may then call saveTexture without checking it.
    return iface && iface->saveTexture ? iface : nullptr;
}

}  // namespace

EGLBoolean eglPreSaveContext(EGLDisplay display, EGLContext context) {
    // With no texture saving there is nothing to prepare, and this succeeds before the display or
    // context handle is looked at.
    if (!textureSaving()) return EGL_TRUE;
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    ContextPtr c = contextOf(d, context);
    if (!c) return EGL_FALSE;
    // The preparation works on the share group, not the context itself. A context without a group
    // is skipped and still counts as success.
    if (c->getShareGroup()) c->getShareGroup()->preSave(d->getGlobalNameSpace());
    return EGL_TRUE;
}

EGLBoolean eglSaveContext(EGLDisplay display, EGLContext context, tavoro::base::Stream* stream) {
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    ContextPtr c = contextOf(d, context);
    if (!c) return EGL_FALSE;
    c->onSave(stream);
    return EGL_TRUE;
}

EGLBoolean eglPostSaveContext(EGLDisplay display, EGLContext context,
                              tavoro::base::Stream* stream) {
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    ContextPtr c = contextOf(d, context);
    if (!c) return EGL_FALSE;
    c->postSave(stream);
    return EGL_TRUE;
}

EGLContext eglLoadContext(EGLDisplay display, const EGLint* attribList,
                          tavoro::base::Stream* stream) {
    // No config and no share context are passed; the non-null stream is what sets this apart from
    // an ordinary creation.
    EGLContext context = eglCreateOrLoadContext(display, nullptr, EGL_NO_CONTEXT, attribList,
                                                stream);
    if (context == EGL_NO_CONTEXT) ERR("eglLoadContext: the saved context could not be loaded");
    return context;
}

EGLBoolean eglSaveConfig(EGLDisplay display, EGLConfig config, tavoro::base::Stream* stream) {
    // The record is written whatever happens: its reader always reads one. A config the display
    // does not know is written as id 0, which no config has: it loads as the default config.
    ::EglDisplay* d = detail::entryDisplay(display);
    EglConfig* c = d ? d->getConfig(config) : nullptr;
    // One big-endian 32-bit word, the same width eglLoadConfig reads back. Both sides must change
    // together, or every later record in the stream shifts.
    stream->writeBe32(c ? static_cast<uint32_t>(c->id()) : 0u);
    if (!d) return EGL_FALSE;
    if (!c) {
        ERR("eglSaveConfig: config %p is not one of the display's; saved as the default config",
            config);
        setError(EGL_BAD_CONFIG);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

EGLConfig eglLoadConfig(EGLDisplay display, tavoro::base::Stream* stream) {
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return nullptr;
    RecordReader in(stream, "EGL config record");
    const EGLint id = static_cast<EGLint>(in.be32());
    // A failed read gives null, not the default config: the fallback below is only for an id that
    // was read properly but matches nothing.
    if (!in.ok()) return nullptr;
    EglConfig* config = d->getConfigById(id);
    // For example, an unknown config was saved as 0; getConfigById(0) finds none, so the default
    // config is returned with a warning.
    if (!config) {
        fprintf(stderr, "WARNING: EGL config mismatch, fallback to default configs\n");
        config = d->getDefaultConfig();
    }
    return static_cast<EGLConfig>(config);
}

EGLBoolean eglSaveAllImages(EGLDisplay display, tavoro::base::Stream* stream,
                            const tavoro::snapshot::ITextureSaverPtr& saver) {
    const GLESiface* iface = textureSaving();
    if (!iface) return EGL_TRUE;
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    // The two hooks are optional and tested separately; when present they bracket the whole image
    // pass, not each texture.
    if (iface->saveTexturePreSave) iface->saveTexturePreSave();
    d->onSaveAllImages(stream, saver, iface->saveTexture, iface->restoreTexture);
    if (iface->saveTexturePostSave) iface->saveTexturePostSave();
    return EGL_TRUE;
}

EGLBoolean eglLoadAllImages(EGLDisplay display, tavoro::base::Stream* stream,
                            const tavoro::snapshot::ITextureLoaderWPtr& loader) {
    const GLESiface* iface = detail::gles2Iface();
    // Without createTexture no image can be rebuilt, so the stream is left unread and the call
    // reports success.
    if (!iface || !iface->createTexture) return EGL_TRUE;
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    if (!d->onLoadAllImages(stream, loader, iface->createTexture, eglIface(), iface)) {
        ERR("eglLoadAllImages: the saved images could not be loaded");
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

// The stream parameter is unnamed because nothing is read here; the work is left to the display.
EGLBoolean eglPostLoadAllImages(EGLDisplay display, tavoro::base::Stream*) {
    ::EglDisplay* d = detail::entryDisplay(display);
    if (!d) return EGL_FALSE;
    d->postLoadAllImages();
    return EGL_TRUE;
}

}  // namespace translator::egl
