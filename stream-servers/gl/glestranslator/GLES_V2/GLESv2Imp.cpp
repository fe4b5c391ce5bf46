// The GLES 2.0 entry points: the frame shared by every entry, the interface table, the
// extension lookup, fixed-function state, state queries, buffers and vertex arrays.
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Queries.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// ---- Interface-table slots.

void initGles2GlesMode(bool hostIsGles) { setGles2Gles(hostIsGles); }

// Returns an owning raw pointer that deleteGLESContext later frees, or null when the version is
// refused or the saved state in the stream does not load. The new context is not usable yet:
// initContext still has to load the host function table and set its entry kind.
GLEScontext* createGLESContext(int major, int minor, GlobalNameSpace* globalNameSpace,
                               tavoro::base::Stream* stream) {
    const GLESVersion version = GLESv2Context::versionOf(major, minor);
    // A major and minor pair that maps to GLES_NONE is refused along with one above the maximum,
    // and both print the same message. The check comes before the allocation, so this path has
    // nothing to free.
    if (version == GLES_NONE || version > GLESv2Context::maxGlesVersion()) {
        fprintf(stderr, "%s: GLES %d.%d is above the highest version offered (%d)\n",
                "createGLESContext", major, minor,
                static_cast<int>(GLESv2Context::maxGlesVersion()));
        return nullptr;
    }
    EGLiface* iface = eglIface();
    // Both the interface pointer and its getGlLibrary slot may be null. The constructor then
    // receives a null library instead of this line calling through an empty pointer.
    GlLibrary* glLib = iface && iface->getGlLibrary ? iface->getGlLibrary() : nullptr;
    auto* context = new GLESv2Context(major, minor, globalNameSpace, stream, glLib);
    // A constructor has no return value, so a failed load is read from the object afterwards. The
    // object is deleted here, so the caller sees either a fully loaded context or null.
    if (context->loadFailed()) {
        fprintf(stderr, "%s: the saved context record was refused\n", "createGLESContext");
        delete context;
        return nullptr;
    }
    return context;
}

// Prepares a context in a fixed order: core-profile flag, host function table, entry kind, share
// group, then first initialisation or restore. The steps after initGlobal reach the host through
// that table, so they must not move above it.
void initContext(GLEScontext* context, ShareGroupPtr group) {
    if (!context) return;
    ::setCoreProfile(context->isCoreProfile());
    if (!GLESv2Context::initGlobal(eglIface())) {
        // Nothing may call into a table that did not load: the context stays uninitialised and
        // every entry point treats it as no context.
        fprintf(stderr, "%s: the host GL function table did not load; the context is unusable\n",
                "initContext");
        context->setEntryKind(GLEScontext::EntryKind::Unusable);
        return;
    }
    // Replaces an Unusable mark left by an earlier failed call, so a later successful call makes
    // the same context usable.
    context->setEntryKind(GLEScontext::EntryKind::Gles2);
    // A share group the context already has is kept, and the argument fills only an empty slot.
    // setShareGroup below, by contrast, replaces the group without looking.
    if (!context->shareGroup()) context->setShareGroup(group);
    auto* v2 = static_cast<GLESv2Context*>(context);
    // There are three cases. A context not yet initialised gets init() and the two texture binds;
    // an initialised one that needs a restore gets initLoaded(); an initialised one with nothing
    // to restore skips both. The restore check further down is separate, so a context that took
    // the first branch can still reach postLoadRestore().
    if (!context->isInitialized()) {
        context->init();
        // The shadow binds texture 0; make the host agree through the translator's own entry.
        bindTexture(v2, GL_TEXTURE_2D, 0);
        bindTexture(v2, GL_TEXTURE_CUBE_MAP, 0);
    } else if (context->needRestore()) {
        v2->initLoaded();
    }
    // A loaded context (or a context of a loaded share group) re-creates its host state now.
    if (context->needRestore()) context->postLoadRestore();
    group.reset();
}

// The limit is static to GLESv2Context and is compared in createGLESContext, so changing it
// affects later creations and leaves existing contexts as they are.
void setMaxGlesVersion(GLESVersion version) { GLESv2Context::setMaxGlesVersion(version); }

// Counterpart of createGLESContext, which allocates with new. A null pointer is accepted, since
// delete does nothing with it.
void deleteGLESContext(GLEScontext* context) { delete context; }

void setShareGroup(GLEScontext* context, ShareGroupPtr group) {
    if (context) context->setShareGroup(std::move(group));
}

// Memory objects imported from descriptors suffice: GL and Vulkan order their work through
// fences, not semaphores.
bool vulkanInteropSupported() {
    // The capabilities are looked up by kind and not through the calling thread's context, so this
    // function does not use the context macro that the GL entries start with.
    const GLSupport& caps = GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2);
    return caps.memoryObject && caps.memoryObjectFd;
}

// Slots are assigned by name, so the member order of GLESiface does not matter here. A new slot in
// the table needs its own line in this function to be filled.
GLESiface buildIface() {
    GLESiface iface;
    iface.initGles2GlesMode = initGles2GlesMode;
    iface.createGLESContext = createGLESContext;
    iface.initContext = initContext;
    iface.setMaxGlesVersion = setMaxGlesVersion;
    iface.deleteGLESContext = deleteGLESContext;
    iface.glFlush = glFlush;
    iface.glFinish = glFinish;
    iface.glGetError = glGetError;
    iface.setShareGroup = setShareGroup;
    iface.getProcAddress = getProcAddressGles2;
    iface.saveTexturePreSave = saveTexturePreSave;
    iface.saveTexturePostSave = saveTexturePostSave;
    iface.saveTexture = saveTexture;
    iface.createTexture = createTexture;
    iface.restoreTexture = restoreTexture;
    iface.internal_glFenceSync = internal_glFenceSync;
    iface.internal_glClientWaitSync = internal_glClientWaitSync;
    iface.internal_glWaitSync = internal_glWaitSync;
    iface.internal_glDeleteSync = internal_glDeleteSync;
    iface.deleteRenderbufferGlobal = deleteRenderbufferGlobal;
    iface.blitFromCurrentReadBufferTAVORO = blitFromCurrentReadBufferTAVORO;
    iface.vulkanInteropSupported = vulkanInteropSupported;
    iface.internal_glGetSynciv = internal_glGetSynciv;
    return iface;
}

// The one table whose address takeEglIface hands out, so its callers share it. It is filled by a
// run-time initialiser, so its slots can be read only after the static initialisers of this object
// have run.
GLESiface s_glesIface = buildIface();

// ---- Extension lookup.

template <class Fn>
void* entry(Fn* fn) {
    // Turning a function pointer into a void pointer needs reinterpret_cast. The caller of
    // getProcAddressGles2 has to cast the result back to the exact function type before calling
    // it.
    return reinterpret_cast<void*>(fn);
}

// The extension functions offered by name, in insertion order; built on the first lookup.
std::map<std::string, void*>* s_extensionMap = nullptr;
// Read and written under the global lock in getProcAddressGles2, which is why a plain bool is
// enough.
bool s_extensionMapBuilt = false;

// Adds the rows group by group. emplace leaves an existing key alone, so if a name appeared in two
// groups, the group added first would win.
void buildExtensionMap(std::map<std::string, void*>& map) {
    const std::pair<const char*, void*> imageRows[] = {
        {"glEGLImageTargetTexture2DOES", entry(glEGLImageTargetTexture2DOES)},
        {"glEGLImageTargetRenderbufferStorageOES", entry(glEGLImageTargetRenderbufferStorageOES)},
    };
    for (const auto& [name, fn] : imageRows) map.emplace(name, fn);
    // A name listed here is found whether or not the host supports the function, so a non-null
    // lookup result is no proof of support. Support is tested when the function is called:
    // glBufferStorageMemEXT, for example, raises GL_INVALID_OPERATION if the host lacks memory
    // objects.
    const std::pair<const char*, void*> rows[] = {
        {"glVertexAttribPointerWithDataSize", entry(glVertexAttribPointerWithDataSize)},
        {"glVertexAttribIPointerWithDataSize", entry(glVertexAttribIPointerWithDataSize)},
        {"glDrawArraysNullQUARN", entry(glDrawArraysNullQUARN)},
        {"glDrawElementsNullQUARN", entry(glDrawElementsNullQUARN)},
        {"glGetUnsignedBytevEXT", entry(glGetUnsignedBytevEXT)},
        {"glGetUnsignedBytei_vEXT", entry(glGetUnsignedBytei_vEXT)},
        {"glBufferStorageMemEXT", entry(glBufferStorageMemEXT)},
        {"glEnableiEXT", entry(glEnableiEXT)},
        {"glDisableiEXT", entry(glDisableiEXT)},
        {"glBlendEquationiEXT", entry(glBlendEquationiEXT)},
        {"glBlendEquationSeparateiEXT", entry(glBlendEquationSeparateiEXT)},
        {"glBlendFunciEXT", entry(glBlendFunciEXT)},
        {"glBlendFuncSeparateiEXT", entry(glBlendFuncSeparateiEXT)},
        {"glColorMaskiEXT", entry(glColorMaskiEXT)},
        {"glIsEnablediEXT", entry(glIsEnablediEXT)},
    };
    for (const auto& [name, fn] : rows) map.emplace(name, fn);
    // Textures.
    const std::pair<const char*, void*> textureRows[] = {
        {"glTexParameteriHOST", entry(glTexParameteriHOST)},
        {"glGetGlobalTexName", entry(glGetGlobalTexName)},
        {"glGetTexImage", entry(glGetTexImage)},
        {"glTexBufferOES", entry(glTexBufferOES)},
        {"glTexBufferRangeOES", entry(glTexBufferRangeOES)},
        {"glTexBufferEXT", entry(glTexBufferEXT)},
        {"glTexBufferRangeEXT", entry(glTexBufferRangeEXT)},
    };
    for (const auto& [name, fn] : textureRows) map.emplace(name, fn);
    // External memory and semaphores, debug output, the performance test.
    const std::pair<const char*, void*> externalRows[] = {
        {"glTestHostDriverPerformance", entry(glTestHostDriverPerformance)},
        {"glImportMemoryFdEXT", entry(glImportMemoryFdEXT)},
        {"glImportMemoryWin32HandleEXT", entry(glImportMemoryWin32HandleEXT)},
        {"glDeleteMemoryObjectsEXT", entry(glDeleteMemoryObjectsEXT)},
        {"glIsMemoryObjectEXT", entry(glIsMemoryObjectEXT)},
        {"glCreateMemoryObjectsEXT", entry(glCreateMemoryObjectsEXT)},
        {"glMemoryObjectParameterivEXT", entry(glMemoryObjectParameterivEXT)},
        {"glGetMemoryObjectParameterivEXT", entry(glGetMemoryObjectParameterivEXT)},
        {"glTexStorageMem2DEXT", entry(glTexStorageMem2DEXT)},
        {"glTexStorageMem2DMultisampleEXT", entry(glTexStorageMem2DMultisampleEXT)},
        {"glTexStorageMem3DEXT", entry(glTexStorageMem3DEXT)},
        {"glTexStorageMem3DMultisampleEXT", entry(glTexStorageMem3DMultisampleEXT)},
        {"glImportSemaphoreFdEXT", entry(glImportSemaphoreFdEXT)},
        {"glImportSemaphoreWin32HandleEXT", entry(glImportSemaphoreWin32HandleEXT)},
        {"glGenSemaphoresEXT", entry(glGenSemaphoresEXT)},
        {"glDeleteSemaphoresEXT", entry(glDeleteSemaphoresEXT)},
        {"glIsSemaphoreEXT", entry(glIsSemaphoreEXT)},
        {"glSemaphoreParameterui64vEXT", entry(glSemaphoreParameterui64vEXT)},
        {"glGetSemaphoreParameterui64vEXT", entry(glGetSemaphoreParameterui64vEXT)},
        {"glWaitSemaphoreEXT", entry(glWaitSemaphoreEXT)},
        {"glSignalSemaphoreEXT", entry(glSignalSemaphoreEXT)},
        {"glDebugMessageControlKHR", entry(glDebugMessageControlKHR)},
        {"glDebugMessageInsertKHR", entry(glDebugMessageInsertKHR)},
        {"glDebugMessageCallbackKHR", entry(glDebugMessageCallbackKHR)},
        {"glGetDebugMessageLogKHR", entry(glGetDebugMessageLogKHR)},
        {"glPushDebugGroupKHR", entry(glPushDebugGroupKHR)},
        {"glPopDebugGroupKHR", entry(glPopDebugGroupKHR)},
        {"glDebugMessageControl", entry(glDebugMessageControl)},
        {"glDebugMessageCallback", entry(glDebugMessageCallback)},
        {"glDebugMessageInsert", entry(glDebugMessageInsert)},
        {"glGetDebugMessageLog", entry(glGetDebugMessageLog)},
        {"glPushDebugGroup", entry(glPushDebugGroup)},
        {"glPopDebugGroup", entry(glPopDebugGroup)},
    };
    // The debug functions are listed both with and without the KHR suffix. Lookup is by exact
    // name, so each spelling needs its own row.
    for (const auto& [name, fn] : externalRows) map.emplace(name, fn);
}

}  // namespace

namespace detail {
std::atomic<EGLiface*> g_eglIface{nullptr};
}  // namespace detail

// Keeps the caller's pointer and copies nothing, so the EGL table must stay alive for as long as
// the translator is used. The release store makes what was written to that table before this call
// visible to a thread that reads the pointer with acquire order.
GLESiface* takeEglIface(const EGLiface* iface) {
    detail::g_eglIface.store(const_cast<EGLiface*>(iface), std::memory_order_release);
    return &s_glesIface;
}

// Translates a guest buffer name to the host's name through the share group. Without a group the
// result is 0, which GL reads as no buffer.
GLuint hostBufferName(GLESv2Context* ctx, GLuint buffer) {
    const ShareGroupPtr& group = ctx->shareGroup();
    return group ? group->getGlobalName(NamedObjectType::VERTEXBUFFER, buffer) : 0;
}

// The return value is always null, so the caller can log and obtain its missing context in one
// expression. No GL error is recorded, because there is no context to hold one.
GLESv2Context* frameContextMissing(const char* file, const char* function, int line,
                                   bool noIface) {
    fprintf(stderr, "%s:%s:%d error %s\n", file, function, line,
            noIface ? "null s_eglIface" : "null ctx");
    return nullptr;
}

// Logs the failure and stores it in the context, where glGetError finds it ahead of any error held
// by the host.
void frameError(GLESv2Context* ctx, const char* file, const char* function, int line,
                GLenum error) {
    fprintf(stderr, "%s:%s:%d error 0x%x\n", file, function, line, error);
    ctx->setError(error);
}

// Needs a current context even though the map does not depend on one; without it the result is
// null. A null name and an unknown name also give null.
void* getProcAddressGles2(const char* name) {
    GLES2_CTX_OR_RETURN(nullptr);
    if (!name) return nullptr;
    // The lock is taken and released by hand, so no return may be added between here and
    // unlockGlobal. It covers both the first build and the search, which keeps a second thread
    // from searching a half-filled map.
    GLEScontext::lockGlobal();
    if (!s_extensionMapBuilt) {
        s_extensionMapBuilt = true;
        if (!s_extensionMap) {
            s_extensionMap = new std::map<std::string, void*>();  // lives for the process
        } else {
            s_extensionMap->clear();
        }
        buildExtensionMap(*s_extensionMap);
    }
    auto it = s_extensionMap->find(name);
    void* result = it == s_extensionMap->end() ? nullptr : it->second;
    GLEScontext::unlockGlobal();
    return result;
}

// Reports the translator's own error first and clears it, leaving the host's error for the next
// call. For example, if the context holds GL_INVALID_ENUM and the host holds GL_INVALID_OPERATION,
// the first call returns the former, the second the latter, and the third GL_NO_ERROR unless
// something new went wrong.
GLenum glGetError() {
    GLES2_CTX_OR_RETURN(GL_NO_ERROR);
    const GLenum pending = ctx->getError();
    if (pending != GL_NO_ERROR) {
        ctx->setError(GL_NO_ERROR);
        return pending;
    }
    return D::glGetError();
}

void glFlush() {
    GLES2_CTX_OR_RETURN();
    D::glFlush();
}

void glFinish() {
    GLES2_CTX_OR_RETURN();
    D::glFinish();
}

// ---- Fixed-function state.

void glBlendColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
    // The colour goes to the host without being recorded here; glGetIntegerv fetches
    // GL_BLEND_COLOR back from the host.
    GLES2_CTX_OR_RETURN();
    D::glBlendColor(red, green, blue, alpha);
}

void glBlendEquation(GLenum mode) {
    GLES2_CTX_OR_RETURN();
    // The check comes before both the record and the host call. A refused mode therefore leaves
    // the context and the host unchanged and in agreement, a pattern the other checked setters
    // follow.
    GLES2_ERROR_IF(!GLESv2Validate::blendEquationMode(ctx, mode), GL_INVALID_ENUM);
    ctx->setBlendEquationSeparate(mode, mode);
    D::glBlendEquation(mode);
}

void glBlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::blendEquationMode(ctx, modeRGB), GL_INVALID_ENUM);
    GLES2_ERROR_IF(!GLESv2Validate::blendEquationMode(ctx, modeAlpha), GL_INVALID_ENUM);
    ctx->setBlendEquationSeparate(modeRGB, modeAlpha);
    D::glBlendEquationSeparate(modeRGB, modeAlpha);
}

void glBlendFunc(GLenum sfactor, GLenum dfactor) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::blendSrc(sfactor) || !GLESv2Validate::blendDst(dfactor),
                   GL_INVALID_ENUM);
    // One factor pair applies to colour and alpha alike, so it is recorded twice in the four-value
    // form that glBlendFuncSeparate also uses.
    ctx->setBlendFuncSeparate(sfactor, dfactor, sfactor, dfactor);
    D::glBlendFunc(sfactor, dfactor);
}

void glBlendFuncSeparate(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::blendSrc(srcRGB) || !GLESv2Validate::blendDst(dstRGB) ||
                       !GLESv2Validate::blendSrc(srcAlpha) || !GLESv2Validate::blendDst(dstAlpha),
                   GL_INVALID_ENUM);
    ctx->setBlendFuncSeparate(srcRGB, dstRGB, srcAlpha, dstAlpha);
    D::glBlendFuncSeparate(srcRGB, dstRGB, srcAlpha, dstAlpha);
}

void glClear(GLbitfield mask) {
    GLES2_CTX_OR_RETURN();
    // Masks out the three legal bits and refuses anything left over. Colour, depth and stencil
    // together are 0x4500 and leave 0, so they pass; 0x8000 survives the masking and gives
    // GL_INVALID_VALUE. An empty mask passes too.
    GLES2_ERROR_IF((mask & ~static_cast<GLbitfield>(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT |
                                                    GL_STENCIL_BUFFER_BIT)) != 0,
                   GL_INVALID_VALUE);
    // Runs before the clear because the clear acts on the bound framebuffer. Contexts of version 3
    // and up skip this step.
    if (ctx->getMajorVersion() <= 2) ctx->validateBoundFramebuffer();
    D::glClear(mask);
}

void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
    GLES2_CTX_OR_RETURN();
    ctx->setClearColor(red, green, blue, alpha);
    D::glClearColor(red, green, blue, alpha);
}

void glClearDepthf(GLclampf depth) {
    GLES2_CTX_OR_RETURN();
    ctx->setClearDepth(depth);
    // A GLES host takes the depth as a float, while a desktop host has the classic entry that
    // takes a double. glDepthRangef splits the same way.
    if (isGles2Gles()) {
        D::glClearDepthf(depth);
    } else {
        D::glClearDepth(static_cast<double>(depth));
    }
}

void glClearStencil(GLint s) {
    GLES2_CTX_OR_RETURN();
    ctx->setClearStencil(s);
    D::glClearStencil(s);
}

void glColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha) {
    GLES2_CTX_OR_RETURN();
    ctx->setColorMask(red, green, blue, alpha);
    D::glColorMask(red, green, blue, alpha);
}

void glCullFace(GLenum mode) {
    GLES2_CTX_OR_RETURN();
    ctx->setCullFace(mode);
    D::glCullFace(mode);
}

void glDepthFunc(GLenum func) {
    GLES2_CTX_OR_RETURN();
    ctx->setDepthFunc(func);
    D::glDepthFunc(func);
}

void glDepthMask(GLboolean flag) {
    GLES2_CTX_OR_RETURN();
    ctx->setDepthMask(flag);
    D::glDepthMask(flag);
}

void glDepthRangef(GLclampf zNear, GLclampf zFar) {
    GLES2_CTX_OR_RETURN();
    ctx->setDepthRange(zNear, zFar);
    if (isGles2Gles()) {
        D::glDepthRangef(zNear, zFar);
    } else {
        D::glDepthRange(static_cast<double>(zNear), static_cast<double>(zFar));
    }
}

namespace {

// Caps a core-profile host does not have: neither recorded nor passed on.
bool coreProfileDropsCap(GLenum cap) {
    // Enabling either cap is fixed-function state that the core profile removed, so the host would
    // answer with GL_INVALID_ENUM. On other hosts both caps pass through as usual.
    constexpr GLenum kPointSprite = 0x8861;
    return ::isCoreProfile() && (cap == GL_TEXTURE_2D || cap == kPointSprite);
}

}  // namespace

void glEnable(GLenum cap) {
    GLES2_CTX_OR_RETURN();
    // Returns without an error, so to the application the call appears to succeed. Passing the cap
    // on would leave a host error that a later glGetError would report.
    if (coreProfileDropsCap(cap)) return;
    ctx->setEnable(cap, true);
    D::glEnable(cap);
}

void glDisable(GLenum cap) {
    GLES2_CTX_OR_RETURN();
    if (coreProfileDropsCap(cap)) return;
    ctx->setEnable(cap, false);
    D::glDisable(cap);
}

void glFrontFace(GLenum mode) {
    GLES2_CTX_OR_RETURN();
    ctx->setFrontFace(mode);
    D::glFrontFace(mode);
}

void glHint(GLenum target, GLenum mode) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::hintValue(target, mode), GL_INVALID_ENUM);
    // This is the one case where the hint is recorded in the context; in the others the host alone
    // keeps it. Returning early also keeps a host error away from glGetError.
    if (target == GL_GENERATE_MIPMAP_HINT && ::isCoreProfile()) {
        ctx->setHint(target, mode);  // the host has no such hint
        return;
    }
    D::glHint(target, mode);
}

GLboolean glIsEnabled(GLenum cap) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // The answer comes from the host and not from the flags that glEnable and glDisable record in
    // the context.
    return D::glIsEnabled(cap);
}

void glLineWidth(GLfloat width) {
    GLES2_CTX_OR_RETURN();
    ctx->setLineWidth(width);
    D::glLineWidth(width);
}

void glPixelStorei(GLenum pname, GLint param) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::pixelStoreParam(ctx, pname), GL_INVALID_ENUM);
    // The two alignments take only 1, 2, 4 or 8, while the other accepted parameters take any
    // value from 0 up. An alignment of 3 is refused with GL_INVALID_VALUE, but a row length of 3
    // passes this test where the context allows that parameter.
    if (pname == GL_PACK_ALIGNMENT || pname == GL_UNPACK_ALIGNMENT) {
        GLES2_ERROR_IF(param != 1 && param != 2 && param != 4 && param != 8, GL_INVALID_VALUE);
    } else {
        GLES2_ERROR_IF(param < 0, GL_INVALID_VALUE);
    }
    ctx->setPixelStorei(pname, param);
    D::glPixelStorei(pname, param);
}

void glPolygonOffset(GLfloat factor, GLfloat units) {
    GLES2_CTX_OR_RETURN();
    ctx->setPolygonOffset(factor, units);
    D::glPolygonOffset(factor, units);
}

void glSampleCoverage(GLclampf value, GLboolean invert) {
    GLES2_CTX_OR_RETURN();
    ctx->setSampleCoverage(value, invert);
    D::glSampleCoverage(value, invert);
}

void glScissor(GLint x, GLint y, GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    ctx->setScissor(x, y, width, height);
    D::glScissor(x, y, width, height);
}

void glStencilFunc(GLenum func, GLint ref, GLuint mask) {
    GLES2_CTX_OR_RETURN();
    // The call without a face sets both faces in GL, so the record is made for GL_FRONT_AND_BACK.
    // glStencilMask and glStencilOp do the same, which keeps one per-face record for both forms of
    // each call.
    ctx->setStencilFuncSeparate(GL_FRONT_AND_BACK, func, ref, mask);
    D::glStencilFunc(func, ref, mask);
}

void glStencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask) {
    GLES2_CTX_OR_RETURN();
    ctx->setStencilFuncSeparate(face, func, ref, mask);
    D::glStencilFuncSeparate(face, func, ref, mask);
}

void glStencilMask(GLuint mask) {
    GLES2_CTX_OR_RETURN();
    ctx->setStencilMaskSeparate(GL_FRONT_AND_BACK, mask);
    D::glStencilMask(mask);
}

void glStencilMaskSeparate(GLenum face, GLuint mask) {
    GLES2_CTX_OR_RETURN();
    ctx->setStencilMaskSeparate(face, mask);
    D::glStencilMaskSeparate(face, mask);
}

void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass) {
    GLES2_CTX_OR_RETURN();
    ctx->setStencilOpSeparate(GL_FRONT_AND_BACK, fail, zfail, zpass);
    D::glStencilOp(fail, zfail, zpass);
}

void glStencilOpSeparate(GLenum face, GLenum fail, GLenum zfail, GLenum zpass) {
    GLES2_CTX_OR_RETURN();
    // An unknown face is stopped here, before setStencilOpSeparate has to decide which face to
    // record.
    GLES2_ERROR_IF(face != GL_FRONT && face != GL_BACK && face != GL_FRONT_AND_BACK,
                   GL_INVALID_ENUM);
    ctx->setStencilOpSeparate(face, fail, zfail, zpass);
    D::glStencilOpSeparate(face, fail, zfail, zpass);
}

void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    GLES2_CTX_OR_RETURN();
    ctx->setViewport(x, y, width, height);
    D::glViewport(x, y, width, height);
}

// ---- State queries.

void glGetIntegerv(GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    // Clears the output first, so a query that ends up writing nothing leaves defined values and
    // not whatever the caller's memory held.
    clearQueryOutput(pname, params);
    // The qualified name selects the base-class query, which answers from the context's own state.
    // A true result means params is filled and the host need not be asked.
    if (ctx->GLEScontext::glGetIntegerv(pname, params)) return;
    switch (pname) {
        case GL_DEPTH_RANGE:
        case GL_DEPTH_CLEAR_VALUE:
        case GL_COLOR_CLEAR_VALUE:
        case GL_BLEND_COLOR: {
            // The number of values the caller expects: two for the depth range, one for the clear
            // depth, four for a colour. The copy loop stops at this count, because a caller asking
            // for GL_DEPTH_CLEAR_VALUE may supply room for a single integer.
            const int count = pname == GL_DEPTH_RANGE ? 2 : pname == GL_DEPTH_CLEAR_VALUE ? 1 : 4;
            GLfloat values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            // These states are normalised floats, for which GL maps 1.0 to the largest integer and
            // not to 1. They are therefore read as floats and converted one by one; the zeroed
            // array covers a host that writes nothing.
            D::glGetFloatv(pname, values);
            for (int i = 0; i < count; ++i) params[i] = normalizedFloatToInt(values[i]);
            return;
        }
        default: break;
    }
    stateQuery(ctx, pname, params, /*es2Emulation=*/true);
}

void glGetFloatv(GLenum pname, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    clearQueryOutput(pname, params);
    stateQuery(ctx, pname, params, false);
}

void glGetBooleanv(GLenum pname, GLboolean* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    clearQueryOutput(pname, params);
    booleanStateQuery(ctx, pname, params);
}

const GLubyte* glGetString(GLenum name) {
    GLES2_CTX_OR_RETURN(nullptr);
    // The returned pointer must outlive the call, so the text is kept in a string per thread. It
    // stays valid until the same thread asks for GL_EXTENSIONS again, when the assignment may move
    // or overwrite it.
    static thread_local std::string extensions;
    const char* result = nullptr;
    switch (name) {
        case GL_VENDOR: result = ctx->getVendorString(false); break;
        case GL_RENDERER: result = ctx->getRendererString(false); break;
        case GL_VERSION: result = ctx->getVersionString(false); break;
        case GL_EXTENSIONS:
            extensions = ctx->getExtensionString(false);
            result = extensions.c_str();
            break;
        case GL_SHADING_LANGUAGE_VERSION:
            // Versions whose major number is not 3 report the 1.0.17 language. Within major
            // version 3, minor 0 gives 3.00 and minor 2 gives 3.20; 3.1 and any other minor number
            // fall to the last branch and give 3.10.
            if (ctx->getMajorVersion() != 3) {
                result = "OpenGL ES GLSL ES 1.0.17";
            } else if (ctx->getMinorVersion() == 0) {
                result = "OpenGL ES GLSL ES 3.00";
            } else if (ctx->getMinorVersion() == 2) {
                result = "OpenGL ES GLSL ES 3.20";
            } else {
                result = "OpenGL ES GLSL ES 3.10";
            }
            break;
        // The condition is constantly true, so the macro always records the error and returns
        // null; control never reaches the cast below with an unknown name.
        default: GLES2_ERROR_IF(true, GL_INVALID_ENUM, nullptr);
    }
    return reinterpret_cast<const GLubyte*>(result);
}

GLenum glGetGraphicsResetStatusEXT() {
    GLES2_CTX_OR_RETURN(GL_NO_ERROR);
    // The host may lack this entry, in which case its pointer is null and the answer is that no
    // reset happened.
    return D::glGetGraphicsResetStatusEXT ? D::glGetGraphicsResetStatusEXT()
                                          : static_cast<GLenum>(GL_NO_ERROR);
}

namespace {

// Bytes the memory-object queries write for a pname; 0 for one they do not know.
size_t unsignedBytesOf(GLenum pname) {
    // The result is used as the length of a memset on the caller's buffer, so 0 for an unknown
    // name means that nothing is written. A device or driver UUID takes 16 bytes and a LUID 8.
    switch (pname) {
        case GL_DEVICE_UUID_EXT:
        case GL_DRIVER_UUID_EXT: return GL_UUID_SIZE_EXT;
        case GL_DEVICE_LUID_EXT: return GL_LUID_SIZE_EXT;
        default: return 0;
    }
}

bool hostHasMemoryQueries(GLESv2Context* ctx) {
    const GLSupport* caps = ctx->getCaps();
    // Either capability is enough, because the memory-object and semaphore extensions both define
    // these byte queries.
    return caps->memoryObject || caps->semaphore;
}

}  // namespace

void glGetUnsignedBytevEXT(GLenum pname, GLubyte* data) {
    GLES2_CTX_OR_RETURN();
    if (!data) return;
    if (!hostHasMemoryQueries(ctx) || !D::glGetUnsignedBytevEXT) {
        // The caller still gets zeros of the right length along with the error, so an identifier
        // read without checking glGetError is at least defined. The macro below then leaves the
        // function before the host pointer is used.
        std::memset(data, 0, unsignedBytesOf(pname));
        GLES2_ERROR_IF(true, GL_INVALID_OPERATION);
    }
    D::glGetUnsignedBytevEXT(pname, data);
}

void glGetUnsignedBytei_vEXT(GLenum target, GLuint index, GLubyte* data) {
    GLES2_CTX_OR_RETURN();
    if (!data) return;
    if (!hostHasMemoryQueries(ctx) || !D::glGetUnsignedBytei_vEXT) {
        // In this indexed form the queried name arrives in target, so target determines the length
        // to clear; index picks an element and does not change its size.
        std::memset(data, 0, unsignedBytesOf(target));
        GLES2_ERROR_IF(true, GL_INVALID_OPERATION);
    }
    D::glGetUnsignedBytei_vEXT(target, index, data);
}

// ---- Buffer objects.

void glGenBuffers(GLsizei n, GLuint* buffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    ctx->genBuffers(n, buffers);
}

void glDeleteBuffers(GLsizei n, const GLuint* buffers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    ctx->deleteBuffers(n, buffers);
}

void glBindBuffer(GLenum target, GLuint buffer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    const GLuint hostName = ctx->bindBuffer(target, buffer);
    // The scope object lives until the function returns and so spans the host bind below.
    // Unbinding uses host name 0, which belongs to no share group, so a null group is passed.
    HostBindScope hostBind(hostName ? ctx->shareGroup().get() : nullptr);
    D::glBindBuffer(target, hostName);
}

GLboolean glIsBuffer(GLuint buffer) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    if (buffer == 0) return GL_FALSE;
    GLESbufferPtr object = ctx->getBufferObj(buffer);
    // A name from glGenBuffers does not count as a buffer until it has been bound. If glGenBuffers
    // returned 5, glIsBuffer(5) is false before the first glBindBuffer with 5 and true after it.
    return object && object->wasEverBound() ? GL_TRUE : GL_FALSE;
}

void glBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, GLenum usage) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    // The order of the checks decides which error is reported. With nothing bound and a bad usage
    // value as well, the caller sees GL_INVALID_OPERATION, because the binding is tested first.
    GLES2_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    GLES2_ERROR_IF(!GLESv2Validate::bufferUsage(ctx, usage), GL_INVALID_ENUM);
    GLES2_ERROR_IF(size < 0, GL_INVALID_VALUE);
    // GL gives `size` readable bytes at `data`.
    const size_t dataLength = data ? static_cast<size_t>(size) : 0;
    // The host upload is handed to setBufferData as a callback that receives the buffer's record,
    // so the size correction below works on the same record the call is updating.
    auto hostStore = [&](GLESbuffer& record) {
        D::glBufferData(target, size, data, usage);
        // Past the shadow limit the host alone holds the contents, and decides whether it can:
        // the record takes the size the host gives (0 after the host ran out of memory).
        if (static_cast<int64_t>(size) > GLESbuffer::kMaxSize && D::glGetBufferParameteri64v) {
            // Starts at 0, so a query that writes nothing is treated as an empty buffer. If the
            // host ran out of memory and reports 0 for a large request, 0 differs from size and
            // the record shrinks to 0; if it reports the full size, the record is left alone.
            GLint64 hostSize = 0;
            D::glGetBufferParameteri64v(target, GL_BUFFER_SIZE, &hostSize);
            if (hostSize != static_cast<GLint64>(size)) {
                // No contents are passed, since above the limit the record holds only size and
                // usage. A negative answer from the host is raised to 0.
                record.setBuffer(std::max<GLint64>(hostSize, 0), usage, nullptr, 0);
            }
        }
    };
    GLES2_ERROR_IF(!ctx->setBufferData(target, size, data, dataLength, usage, hostStore),
                   GL_OUT_OF_MEMORY);
}

void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    GLES2_ERROR_IF(offset < 0 || size < 0, GL_INVALID_VALUE);
    // The cast to an unsigned type is sound only because negative sizes were refused above. With a
    // null data pointer the length is 0, telling the context that no source bytes can be read.
    const size_t dataLength = data ? static_cast<size_t>(size) : 0;
    // A false result is reported as GL_INVALID_VALUE. The host upload sits in the callback and is
    // not repeated after it, so the context's code controls whether and when it runs.
    GLES2_ERROR_IF(!ctx->setBufferSubData(
                       target, offset, size, data, dataLength,
                       [&](GLESbuffer&) { D::glBufferSubData(target, offset, size, data); }),
                   GL_INVALID_VALUE);
}

void glGetBufferParameteriv(GLenum target, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_ERROR_IF(!GLESv2Validate::bufferParam(ctx, pname), GL_INVALID_ENUM);
    GLES2_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    // Usage and size are answered from the context's record without a trip to the host, so that
    // record has to be kept in step by glBufferData.
    switch (pname) {
        case GL_BUFFER_USAGE: ctx->getBufferUsage(target, params); break;
        case GL_BUFFER_SIZE: ctx->getBufferSize(target, params); break;
        default:
            // The mapping state lives on the host alone.
            *params = 0;
            D::glGetBufferParameteriv(target, pname, params);
            break;
    }
}

void glBufferStorageMemEXT(GLenum target, GLsizeiptr size, GLuint memory, GLuint64 offset) {
    GLES2_CTX_OR_RETURN();
    // Tests the capability and the function pointer separately, so a host that advertises memory
    // objects without exporting this entry gets an error and not a null call. The memory name then
    // goes to the host as given, without translation.
    GLES2_ERROR_IF(!ctx->getCaps()->memoryObject || !D::glBufferStorageMemEXT,
                   GL_INVALID_OPERATION);
    D::glBufferStorageMemEXT(target, size, memory, offset);
}

// ---- Vertex array objects.

void glGenVertexArraysOES(GLsizei n, GLuint* arrays) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!D::glGenVertexArrays, GL_INVALID_OPERATION);
    // Tested before any name is made, so a refusal leaves no names behind and the caller's array
    // untouched.
    GLES2_ERROR_IF(!ctx->roomForVertexArrayObjects(n), GL_OUT_OF_MEMORY);
    if (!arrays) return;
    for (GLsizei i = 0; i < n; ++i) arrays[i] = ctx->genVAOName(0, true);
    // Runs after the loop because it reads the names the loop has just stored in the array.
    ctx->addVertexArrayObjects(n, arrays);
}

void glBindVertexArrayOES(GLuint array) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glBindVertexArray, GL_INVALID_OPERATION);
    // The context switches its current vertex array first, and marks it as bound only if the
    // switch was accepted. The host is then given its own name for the array, since guest and host
    // names are separate.
    if (ctx->setVertexArrayObject(array)) ctx->markVertexArrayBound();
    D::glBindVertexArray(ctx->getVAOGlobalName(array));
}

void glDeleteVertexArraysOES(GLsizei n, const GLuint* arrays) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!arrays) return;
    // The objects are removed while their names still exist, and the names are freed afterwards.
    // Name 0 is skipped in the loop because it stands for the default vertex array, which cannot
    // be deleted.
    ctx->removeVertexArrayObjects(n, arrays);
    for (GLsizei i = 0; i < n; ++i) {
        if (arrays[i] != 0) ctx->deleteVAOName(arrays[i]);
    }
}

GLboolean glIsVertexArrayOES(GLuint array) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // Name 0 is answered here, before the host is involved, because the default array is not a
    // vertex array object in GL's terms.
    if (array == 0) return GL_FALSE;
    GLES2_ERROR_IF(!D::glIsVertexArray, GL_INVALID_OPERATION, GL_FALSE);
    return D::glIsVertexArray(ctx->getVAOGlobalName(array));
}

// ---- Exported entry points that do nothing.

void glClearDepth(double) {}
// The entries from here on ignore their arguments and record no error, and those with output
// pointers leave the caller's memory unwritten. Depth range and clear depth take effect through
// glDepthRangef and glClearDepthf above.
void glDepthRange(double, double) {}
void glPushAttrib(GLbitfield) {}
void glPushClientAttrib(GLbitfield) {}
void glPopAttrib() {}
void glPopClientAttrib() {}
GLboolean glIsRenderbufferEXT(GLuint) { return GL_FALSE; }
GLboolean glIsFramebufferEXT(GLuint) { return GL_FALSE; }
// The 0 returned here is not GL_FRAMEBUFFER_COMPLETE, so a caller that compares against that value
// does not take the framebuffer for complete.
GLenum glCheckFramebufferStatusEXT(GLenum) { return 0; }
void glBindRenderbufferEXT(GLenum, GLuint) {}
void glDeleteRenderbuffersEXT(GLsizei, const GLuint*) {}
void glGenRenderbuffersEXT(GLsizei, GLuint*) {}
void glRenderbufferStorageEXT(GLenum, GLenum, GLsizei, GLsizei) {}
void glGetRenderbufferParameterivEXT(GLenum, GLenum, GLint*) {}
void glBindFramebufferEXT(GLenum, GLuint) {}
void glDeleteFramebuffersEXT(GLsizei, const GLuint*) {}
void glGenFramebuffersEXT(GLsizei, GLuint*) {}
void glFramebufferTexture1DEXT(GLenum, GLenum, GLenum, GLuint, GLint) {}
void glFramebufferTexture2DEXT(GLenum, GLenum, GLenum, GLuint, GLint) {}
void glFramebufferTexture3DEXT(GLenum, GLenum, GLenum, GLuint, GLint, GLint) {}
void glFramebufferTexture3DOES(GLenum, GLenum, GLenum, GLuint, GLint, GLint) {}
void glFramebufferRenderbufferEXT(GLenum, GLenum, GLenum, GLuint) {}
void glGetFramebufferAttachmentParameterivEXT(GLenum, GLenum, GLenum, GLint*) {}
void glGenerateMipmapEXT(GLenum) {}
void glReadnPixelsEXT(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, GLsizei, void*) {}
void glGetnUniformfvEXT(GLuint, GLint, GLsizei, GLfloat*) {}
void glGetnUniformivEXT(GLuint, GLint, GLsizei, GLint*) {}

}  // namespace translator::gles2

