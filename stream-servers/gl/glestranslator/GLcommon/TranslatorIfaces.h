#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatchEntries.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"

class GLEScontext;
class GlLibrary;
class GlobalNameSpace;
class NamedObject;
class SaveableTexture;
class ShareGroup;

namespace tavoro::base {
class Stream;
}

// The EGL translator's image record, shared between it and the GLES translators.
struct EglImage {
    // An image of the back-end (made through the OS display, or imported) rather than of a GL
    // texture; an imported one is never destroyed through the OS display.
    bool isNative = false;
    bool isImported = false;
    void* nativeImage = nullptr;                // the back-end's image; null for texture images
    std::shared_ptr<NamedObject> globalTexObj;  // the image's host texture
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t internalFormat = 0;
    uint32_t border = 0;
    uint32_t format = 0;
    uint32_t type = 0;
    uint32_t texStorageLevels = 0;
    uint32_t handle = 0;  // the image's handle in its display's table
    std::shared_ptr<SaveableTexture> saveableTexture;
    bool needRestore = false;  // made from a snapshot, texture not filled yet
    // Host sync object of the last image fence, waited on (glWaitSync(sync, 0,
    // GL_TIMEOUT_IGNORED)) before the image is used; null while none was set.
    GLsync sync = nullptr;
};

// What the EGL translator hands to each GLES translator, once, for the life of the process.
// Context and surface handles are the host EGL's.
struct EGLiface {
    // The GLES context of the EGL context current on the calling thread, or null.
    GLEScontext* (*getGLESContext)() = nullptr;
    // Where the calling thread's current GLES context (what getGLESContext answers) is kept:
    // one address per thread for the thread's whole life, so a translator may keep it and read
    // the current context from it on every call. Null where the interface offers none.
    GLEScontext* const* (*getGLESContextSlot)() = nullptr;
    // The image registered under the handle on the calling thread's display, or empty.
    std::shared_ptr<EglImage> (*getEGLImage)(unsigned int imageId) = nullptr;
    // The host GL library, borrowed for the life of the process.
    GlLibrary* (*getGlLibrary)() = nullptr;
    // Creates a 1 x 1 pbuffer and a GLES 2 capable context on the default display and makes
    // them current.
    bool (*createAndBindAuxiliaryContext)(void** contextOut, void** surfaceOut) = nullptr;
    bool (*unbindAndDestroyAuxiliaryContext)(void* context, void* surface) = nullptr;
    bool (*bindAuxiliaryContext)(void* context, void* surface) = nullptr;
    bool (*unbindAuxiliaryContext)() = nullptr;
    // The engine's eglGetProcAddress.
    std::function<void*(const char*)> getProcAddressThroughEngine;
};

// What a GLES translator hands to the EGL translator. The GLES 1 translator fills part of it;
// unfilled slots are null.
struct GLESiface {
    void (*initGles2GlesMode)(bool hostIsGles) = nullptr;
    // A new translator context; its saved state is read from the stream when one is given.
    GLEScontext* (*createGLESContext)(int major, int minor, GlobalNameSpace* globalNameSpace,
                                      tavoro::base::Stream* stream) = nullptr;
    void (*initContext)(GLEScontext* context, std::shared_ptr<ShareGroup> group) = nullptr;
    void (*setMaxGlesVersion)(GLESVersion version) = nullptr;
    void (*deleteGLESContext)(GLEScontext* context) = nullptr;
    void (*glFlush)() = nullptr;
    void (*glFinish)() = nullptr;
    GLenum (*glGetError)() = nullptr;
    void (*setShareGroup)(GLEScontext* context, std::shared_ptr<ShareGroup> group) = nullptr;
    void* (*getProcAddress)(const char* name) = nullptr;
    GLsync (*internal_glFenceSync)(GLenum condition, GLbitfield flags) = nullptr;
    GLenum (*internal_glClientWaitSync)(GLsync sync, GLbitfield flags, GLuint64 timeout) = nullptr;
    void (*internal_glWaitSync)(GLsync sync, GLbitfield flags, GLuint64 timeout) = nullptr;
    void (*internal_glDeleteSync)(GLsync sync) = nullptr;
    void (*saveTexturePreSave)() = nullptr;
    void (*saveTexturePostSave)() = nullptr;
    void (*saveTexture)(SaveableTexture* texture, tavoro::base::Stream* stream) = nullptr;
    SaveableTexture* (*createTexture)(GlobalNameSpace* globalNameSpace,
                                      std::function<void(SaveableTexture*)> loader) = nullptr;
    void (*restoreTexture)(SaveableTexture* texture) = nullptr;
    void (*deleteRenderbufferGlobal)(GLuint hostName) = nullptr;
    void (*blitFromCurrentReadBufferTAVORO)(void* image) = nullptr;
    bool (*vulkanInteropSupported)() = nullptr;
    void (*internal_glGetSynciv)(GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length,
                                 GLint* values) = nullptr;
    void* reserved = nullptr;  // always null
};
