#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatchEntries.h"

class GLEScontext;
class GlLibrary;
class NamedObject;
class SaveableTexture;

// The EGL translator's image record, shared between it and the GLES translators.
struct EglImage {
    std::shared_ptr<NamedObject> globalTexObj;  // the image's host texture
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t internalFormat = 0;
    uint32_t border = 0;
    uint32_t format = 0;
    uint32_t type = 0;
    uint32_t texStorageLevels = 0;
    std::shared_ptr<SaveableTexture> saveableTexture;
    bool needRestore = false;  // made from a snapshot, texture not filled yet
    // Host sync object to wait on (glWaitSync(sync, 0, GL_TIMEOUT_IGNORED)) before use; null
    // for images made from GLES textures.
    GLsync sync = nullptr;
};

// What the EGL translator hands to each GLES translator, once, for the life of the process.
// Context and surface handles are the host EGL's.
struct EGLiface {
    // The GLES context of the EGL context current on the calling thread, or null.
    GLEScontext* (*getGLESContext)() = nullptr;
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
