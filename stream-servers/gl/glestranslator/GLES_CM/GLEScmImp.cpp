// The GLES 1.x entry points: the frame shared by every entry, the interface table, the
// extension lookup, raster and fixed-function state and the matrix stacks.
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmFrame.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles1 {
namespace {

// ---- Interface-table slots.

void initGles2GlesMode(bool hostIsGles) { setGles2Gles(hostIsGles); }

// Reached through the interface table. The caller owns the result and hands it back to
// deleteGLESContext; null means the saved record was refused, so it has to be tested before use.
GLEScontext* createGLESContext(int major, int minor, GlobalNameSpace* globalNameSpace,
                               tavoro::base::Stream* stream) {
    auto* context = new GLEScmContext(major, minor, globalNameSpace, stream);
    // A constructor cannot return a failure, so the outcome of reading the record is asked of the
    // object before its pointer leaves this function.
    if (context->loadFailed()) {
        // Nothing of a refused record survives.
        fprintf(stderr, "%s: the saved context record was refused\n", "createGLESContext");
        delete context;
        return nullptr;
    }
    return context;
}

// Takes a created context through host table, entry kind, share group, first-time setup or the
// check of loaded units, and finally the restore, in that order. It returns nothing: a failure
// leaves the object alive for its owner to delete, with the outcome kept in its entry kind.
void initContext(GLEScontext* context, ShareGroupPtr group) {
    if (!context) return;
    ::setCoreProfile(context->isCoreProfile());
    if (!GLEScmContext::initGlobal(eglIface())) {
        // Nothing may call into a table that did not load: every entry point treats the
        // context as no context.
        fprintf(stderr, "%s: the host GL function table did not load; the context is unusable\n",
                "initContext");
        context->setEntryKind(GLEScontext::EntryKind::Unusable);
        return;
    }
    // Provisional for a loaded context: if its units turn out not to fit the host, the kind is
    // changed again below.
    context->setEntryKind(GLEScontext::EntryKind::Gles1);
    if (context->needRestore()) {
        fprintf(stderr, "Warning: restoring GLES1 context from snapshot. App may need reloading.\n");
    }
    // A share group the context already has wins over the one passed in, so calling this again
    // does not move the context to another group.
    if (!context->shareGroup()) context->setShareGroup(group);
    // Three cases meet here. A context not yet initialized gets its setup and default textures, an
    // initialized one that awaits a restore has its loaded units checked, and an initialized one
    // with nothing to restore passes through both branches untouched.
    if (!context->isInitialized()) {
        context->init();
        // The record binds the default textures; the host is told through the entry points,
        // which is why the context must be current here.
        auto* cm = static_cast<GLEScmContext*>(context);
        // Texture name 0 is the default texture of each target. These calls come after the share
        // group is set and init() has run, since they work on the record that those steps prepare.
        bindTexture(cm, GL_TEXTURE_2D, 0);
        bindTexture(cm, GL_TEXTURE_CUBE_MAP_OES, 0);
    } else if (context->needRestore() &&
               !static_cast<GLEScmContext*>(context)->initLoaded()) {
        // The loaded units do not fit this host: the context is not used.
        context->setEntryKind(GLEScontext::EntryKind::Unusable);
        return;
    }
    // A loaded context (or a context of a loaded share group) re-creates its host state now.
    if (context->needRestore()) context->postLoadRestore();
    // The parameter is this function's own copy, so this drops one reference; a group the context
    // took above stays with the context.
    group.reset();
}

void setMaxGlesVersion(GLESVersion version) { GLEScmContext::setMaxGlesVersion(version); }

// Counterpart of createGLESContext. Deleting null does nothing, so the null that a refused record
// produces may be passed here.
void deleteGLESContext(GLEScontext* context) { delete context; }

void setShareGroup(GLEScontext* context, ShareGroupPtr group) {
    if (context) context->setShareGroup(std::move(group));
}

// Needs no current context and reads the GLES 2 capability set rather than this translator's own.
// Memory objects alone are not enough: without semaphores the answer is still false.
bool vulkanInteropSupported() {
    const GLSupport& caps = GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2);
    return caps.memoryObject && caps.semaphore;
}

// Only stores function addresses and calls none of them, so it can run during static
// initialization, before a host GL table or a context exists.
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
    iface.getProcAddress = getProcAddressGles1;
    iface.vulkanInteropSupported = vulkanInteropSupported;
    return iface;
}

// The single table of the process. takeEglIface hands out its address, so it has to stay in place
// and callers must not free it.
GLESiface s_glesIface = buildIface();

// ---- Extension lookup.

template <class Fn>
void* entry(Fn* fn) {
    // Turning a function pointer into void* needs reinterpret_cast; a static_cast would not
    // compile. The caller of the lookup has to cast back to the exact signature before calling.
    return reinterpret_cast<void*>(fn);
}

// Built on the first lookup with a current context, under the translator-wide lock.
std::unordered_map<std::string, void*>* s_procTable = nullptr;

// Fills the table in two groups: names that are offered on every host and names that depend on the
// capabilities passed in. A new extension entry point cannot be found by name until it is listed
// here.
void buildProcTable(std::unordered_map<std::string, void*>& table, const GLSupport& caps) {
    const std::pair<const char*, void*> always[] = {
        {"glEGLImageTargetTexture2DOES", entry(glEGLImageTargetTexture2DOES)},
        {"glEGLImageTargetRenderbufferStorageOES", entry(glEGLImageTargetRenderbufferStorageOES)},
        {"glBlendEquationSeparateOES", entry(glBlendEquationSeparateOES)},
        {"glBlendFuncSeparateOES", entry(glBlendFuncSeparateOES)},
        {"glBlendEquationOES", entry(glBlendEquationOES)},
        // Core GLES 1.1 commands, offered under their extension names only.
        {"glDepthRangefOES", entry(glDepthRangef)},
        {"glFrustumfOES", entry(glFrustumf)},
        {"glOrthofOES", entry(glOrthof)},
        {"glClipPlanefOES", entry(glClipPlanef)},
        {"glGetClipPlanefOES", entry(glGetClipPlanef)},
        {"glClearDepthfOES", entry(glClearDepthf)},
        {"glTexGenfOES", entry(glTexGenfOES)},
        {"glTexGenfvOES", entry(glTexGenfvOES)},
        {"glTexGeniOES", entry(glTexGeniOES)},
        {"glTexGenivOES", entry(glTexGenivOES)},
        {"glTexGenxOES", entry(glTexGenxOES)},
        {"glTexGenxvOES", entry(glTexGenxvOES)},
        {"glGetTexGenfvOES", entry(glGetTexGenfvOES)},
        {"glGetTexGenivOES", entry(glGetTexGenivOES)},
        {"glGetTexGenxvOES", entry(glGetTexGenxvOES)},
        {"glPointSizePointerOES", entry(glPointSizePointerOES)},
        {"glDrawTexsOES", entry(glDrawTexsOES)},
        {"glDrawTexiOES", entry(glDrawTexiOES)},
        {"glDrawTexfOES", entry(glDrawTexfOES)},
        {"glDrawTexxOES", entry(glDrawTexxOES)},
        {"glDrawTexsvOES", entry(glDrawTexsvOES)},
        {"glDrawTexivOES", entry(glDrawTexivOES)},
        {"glDrawTexfvOES", entry(glDrawTexfvOES)},
        {"glDrawTexxvOES", entry(glDrawTexxvOES)},
        {"glCurrentPaletteMatrixOES", entry(glCurrentPaletteMatrixOES)},
        {"glLoadPaletteFromModelViewMatrixOES", entry(glLoadPaletteFromModelViewMatrixOES)},
        {"glMatrixIndexPointerOES", entry(glMatrixIndexPointerOES)},
        {"glWeightPointerOES", entry(glWeightPointerOES)},
    };
    // emplace keeps an entry that is already present, so if a name were listed twice the first one
    // would stay in force.
    for (const auto& [name, fn] : always) table.emplace(name, fn);
    // Framebuffer objects, and the mipmap generation that comes with them, as the host has them.
    const std::pair<const char*, void*> framebuffer[] = {
        {"glIsRenderbufferOES", entry(glIsRenderbufferOES)},
        {"glBindRenderbufferOES", entry(glBindRenderbufferOES)},
        {"glDeleteRenderbuffersOES", entry(glDeleteRenderbuffersOES)},
        {"glGenRenderbuffersOES", entry(glGenRenderbuffersOES)},
        {"glRenderbufferStorageOES", entry(glRenderbufferStorageOES)},
        {"glGetRenderbufferParameterivOES", entry(glGetRenderbufferParameterivOES)},
        {"glIsFramebufferOES", entry(glIsFramebufferOES)},
        {"glBindFramebufferOES", entry(glBindFramebufferOES)},
        {"glDeleteFramebuffersOES", entry(glDeleteFramebuffersOES)},
        {"glGenFramebuffersOES", entry(glGenFramebuffersOES)},
        {"glCheckFramebufferStatusOES", entry(glCheckFramebufferStatusOES)},
        {"glFramebufferTexture2DOES", entry(glFramebufferTexture2DOES)},
        {"glFramebufferRenderbufferOES", entry(glFramebufferRenderbufferOES)},
        {"glGetFramebufferAttachmentParameterivOES",
         entry(glGetFramebufferAttachmentParameterivOES)},
        {"glGenerateMipmapOES", entry(glGenerateMipmapOES)},
    };
    // Without host framebuffer objects these names stay out of the table and their lookup yields
    // null, which tells the guest that the extension is absent. The table is filled once, so the
    // capabilities of the context that triggers the build decide for the later lookups too.
    if (caps.framebufferObjects) {
        for (const auto& [name, fn] : framebuffer) table.emplace(name, fn);
    }
}

}  // namespace

namespace detail {
// Atomic because the pointer is published by takeEglIface and may be read from other threads.
std::atomic<EGLiface*> g_eglIface{nullptr};
}  // namespace detail

GLESiface* takeEglIface(const EGLiface* iface) {
    // The release order makes everything written to the interface before this call visible to a
    // thread that reads the pointer with acquire. The pointer is kept, not the struct behind it,
    // so the caller's interface has to outlive its use here.
    detail::g_eglIface.store(const_cast<EGLiface*>(iface), std::memory_order_release);
    return &s_glesIface;
}

// Logs where an entry point was called without a usable context and tells a missing EGL interface
// from a missing context. The result is always null, typed as a context pointer so that it can
// stand where a context is expected.
GLEScmContext* frameContextMissing(const char* file, const char* function, int line,
                                   bool noIface) {
    fprintf(stderr, "%s:%s:%d error %s\n", file, function, line,
            noIface ? "null s_eglIface" : "null ctx");
    return nullptr;
}

// Logs the place of the failed check and leaves the code in the context, where the guest can later
// collect it. It does not end the entry point by itself.
void frameError(GLEScmContext* ctx, const char* file, const char* function, int line,
                GLenum error) {
    fprintf(stderr, "%s:%s:%d error 0x%x\n", file, function, line, error);
    ctx->setError(error);
}

// Resolves extension names only. For example, "glFrustumfOES" gives the address of glFrustumf,
// while "glFrustumf" itself is not in the table and gives null.
void* getProcAddressGles1(const char* name) {
    GLES1_CTX_OR_RETURN(nullptr);
    if (!name) return nullptr;
    // The lock covers both the build and the find, so no thread can search a half-filled table.
    // There must be no return between here and the unlock, which is why the result is held in a
    // local.
    GLEScontext::lockGlobal();
    if (!s_procTable) {
        s_procTable = new std::unordered_map<std::string, void*>();  // lives for the process
        buildProcTable(*s_procTable, *ctx->getCaps());
    }
    auto it = s_procTable->find(name);
    void* result = it == s_procTable->end() ? nullptr : it->second;
    GLEScontext::unlockGlobal();
    return result;
}

// ---- Recorded core state.

void glActiveTexture(GLenum texture) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::textureUnit(texture, ctx->getMaxTexUnits()), GL_INVALID_ENUM);
    ctx->setActiveTexture(texture);
    D::glActiveTexture(texture);
}

void glBlendFunc(GLenum sfactor, GLenum dfactor) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendSrcFactor(sfactor), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendDstFactor(dfactor), GL_INVALID_ENUM);
    // Recorded in the separate form, with the same pair for colour and alpha, so that the record
    // has one shape whichever blend call the guest used.
    ctx->setBlendFuncSeparate(sfactor, dfactor, sfactor, dfactor);
    D::glBlendFunc(sfactor, dfactor);
}

void glBlendFuncSeparateOES(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha) {
    GLES1_CTX_OR_RETURN();
    // All four factors are checked before anything is stored, so one bad factor leaves the whole
    // previous blend state in place.
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendSrcFactor(srcRGB), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendDstFactor(dstRGB), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendSrcFactor(srcAlpha), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkBlendDstFactor(dstAlpha), GL_INVALID_ENUM);
    ctx->setBlendFuncSeparate(srcRGB, dstRGB, srcAlpha, dstAlpha);
    D::glBlendFuncSeparate(srcRGB, dstRGB, srcAlpha, dstAlpha);
}

void glBlendEquationOES(GLenum mode) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::blendEquationMode(mode), GL_INVALID_ENUM);
    // One mode fills both halves of the record, as if the guest had called the separate variant
    // with equal arguments.
    ctx->setBlendEquationSeparate(mode, mode);
    D::glBlendEquation(mode);
}

void glBlendEquationSeparateOES(GLenum modeRGB, GLenum modeAlpha) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::blendEquationMode(modeRGB), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLESvalidate::blendEquationMode(modeAlpha), GL_INVALID_ENUM);
    ctx->setBlendEquationSeparate(modeRGB, modeAlpha);
    D::glBlendEquationSeparate(modeRGB, modeAlpha);
}

namespace {

// Shared by the float and the fixed-point entry, so both record the same float values that the
// host receives.
void clearColor(GLEScmContext* ctx, GLfloat r, GLfloat g, GLfloat b, GLfloat a) {
    ctx->setClearColor(r, g, b, a);
    D::glClearColor(r, g, b, a);
}

// A GLES host takes single precision; a desktop host double.
void clearDepth(GLEScmContext* ctx, GLfloat depth) {
    ctx->setClearDepth(depth);
    // The function pointer is tested as well as the host type: a table without the
    // single-precision call falls back to the double one instead of calling through null.
    if (isGles2Gles() && D::glClearDepthf) {
        D::glClearDepthf(depth);
    } else {
        D::glClearDepth(static_cast<GLdouble>(depth));
    }
}

void depthRange(GLEScmContext* ctx, GLfloat zNear, GLfloat zFar) {
    ctx->setDepthRange(zNear, zFar);
    setHostDepthRange(zNear, zFar);
}

}  // namespace

void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
    GLES1_CTX_OR_RETURN();
    clearColor(ctx, red, green, blue, alpha);
}

// Fixed-point arguments are 16.16, so 0x8000 (32768) stands for 32768 / 65536 = 0.5.
void glClearColorx(GLclampx red, GLclampx green, GLclampx blue, GLclampx alpha) {
    GLES1_CTX_OR_RETURN();
    clearColor(ctx, fixedToFloat(red), fixedToFloat(green), fixedToFloat(blue),
               fixedToFloat(alpha));
}

void glClearDepthf(GLclampf depth) {
    GLES1_CTX_OR_RETURN();
    clearDepth(ctx, depth);
}

void glClearDepthx(GLclampx depth) {
    GLES1_CTX_OR_RETURN();
    clearDepth(ctx, fixedToFloat(depth));
}

void glClearStencil(GLint s) {
    GLES1_CTX_OR_RETURN();
    ctx->setClearStencil(s);
    D::glClearStencil(s);
}

void glColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha) {
    GLES1_CTX_OR_RETURN();
    ctx->setColorMask(red, green, blue, alpha);
    D::glColorMask(red, green, blue, alpha);
}

void glCullFace(GLenum mode) {
    GLES1_CTX_OR_RETURN();
    ctx->setCullFace(mode);
    D::glCullFace(mode);
}

void glDepthFunc(GLenum func) {
    GLES1_CTX_OR_RETURN();
    ctx->setDepthFunc(func);
    D::glDepthFunc(func);
}

void glDepthMask(GLboolean flag) {
    GLES1_CTX_OR_RETURN();
    ctx->setDepthMask(flag);
    D::glDepthMask(flag);
}

// Both depth range entries go through depthRange, which records the range and leaves the choice of
// host call to setHostDepthRange.
void glDepthRangef(GLclampf zNear, GLclampf zFar) {
    GLES1_CTX_OR_RETURN();
    depthRange(ctx, zNear, zFar);
}

void glDepthRangex(GLclampx zNear, GLclampx zFar) {
    GLES1_CTX_OR_RETURN();
    depthRange(ctx, fixedToFloat(zNear), fixedToFloat(zFar));
}

void glFrontFace(GLenum mode) {
    GLES1_CTX_OR_RETURN();
    ctx->setFrontFace(mode);
    D::glFrontFace(mode);
}

void glLineWidth(GLfloat width) {
    GLES1_CTX_OR_RETURN();
    ctx->setLineWidth(width);
    D::glLineWidth(width);
}

// Fixed-point variants of this form only convert and call the float entry, which looks up the
// context, checks and records. Any change to the float entry therefore applies to them as well.
void glLineWidthx(GLfixed width) { glLineWidth(fixedToFloat(width)); }

void glPixelStorei(GLenum pname, GLint param) {
    GLES1_CTX_OR_RETURN();
    // The name is checked before the value, so an unknown name with an alignment of 3 reports
    // GL_INVALID_ENUM, not GL_INVALID_VALUE.
    GLES1_ERROR_IF(pname != GL_UNPACK_ALIGNMENT && pname != GL_PACK_ALIGNMENT, GL_INVALID_ENUM);
    GLES1_ERROR_IF(param != 1 && param != 2 && param != 4 && param != 8, GL_INVALID_VALUE);
    ctx->setPixelStorei(pname, param);
    D::glPixelStorei(pname, param);
}

void glPolygonOffset(GLfloat factor, GLfloat units) {
    GLES1_CTX_OR_RETURN();
    ctx->setPolygonOffset(factor, units);
    D::glPolygonOffset(factor, units);
}

void glPolygonOffsetx(GLfixed factor, GLfixed units) {
    glPolygonOffset(fixedToFloat(factor), fixedToFloat(units));
}

void glSampleCoverage(GLclampf value, GLboolean invert) {
    GLES1_CTX_OR_RETURN();
    ctx->setSampleCoverage(value, invert);
    D::glSampleCoverage(value, invert);
}

void glSampleCoveragex(GLclampx value, GLboolean invert) {
    glSampleCoverage(fixedToFloat(value), invert);
}

void glScissor(GLint x, GLint y, GLsizei width, GLsizei height) {
    GLES1_CTX_OR_RETURN();
    ctx->setScissor(x, y, width, height);
    D::glScissor(x, y, width, height);
}

void glStencilFunc(GLenum func, GLint ref, GLuint mask) {
    GLES1_CTX_OR_RETURN();
    // The record keeps stencil state per face. GLES 1.x has only the two-sided call, so one call
    // writes both faces alike.
    ctx->setStencilFuncSeparate(GL_FRONT_AND_BACK, func, ref, mask);
    D::glStencilFunc(func, ref, mask);
}

void glStencilMask(GLuint mask) {
    GLES1_CTX_OR_RETURN();
    ctx->setStencilMaskSeparate(GL_FRONT_AND_BACK, mask);
    D::glStencilMask(mask);
}

void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass) {
    GLES1_CTX_OR_RETURN();
    // The three operations are checked before any is stored, so a call is taken as a whole or not
    // at all.
    GLES1_ERROR_IF(!GLEScmValidate::checkStencilOp(fail), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkStencilOp(zfail), GL_INVALID_ENUM);
    GLES1_ERROR_IF(!GLEScmValidate::checkStencilOp(zpass), GL_INVALID_ENUM);
    ctx->setStencilOpSeparate(GL_FRONT_AND_BACK, fail, zfail, zpass);
    D::glStencilOp(fail, zfail, zpass);
}

void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    GLES1_CTX_OR_RETURN();
    ctx->setViewport(x, y, width, height);
    D::glViewport(x, y, width, height);
}

// ---- Host state. A host without the fixed-function API is never called: the record keeps
// the state, and the checks the host would make are made here.

void glAlphaFunc(GLenum func, GLclampf ref) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkAlphaTestFunc(func), GL_INVALID_ENUM);
    RasterFixedState& state = ctx->rasterFixedState();
    state.alphaFunc = func;
    // The record holds the clamped reference: 1.5 is kept as 1.0 and -0.25 as 0.0. The host call
    // below passes on the guest's own value, since desktop GL clamps it itself.
    state.alphaRef = ref < 0.0f ? 0.0f : (ref > 1.0f ? 1.0f : ref);
    if (ctx->forwardsToHost()) D::glAlphaFunc(func, ref);
}

void glAlphaFuncx(GLenum func, GLclampx ref) { glAlphaFunc(func, fixedToFloat(ref)); }

namespace {

// Keeps an eye-space copy of the plane and, where the host has the fixed-function API, passes the
// plane on too. Because the current modelview matrix is used, a later change of that matrix does
// not move a plane already set.
void clipPlane(GLEScmContext* ctx, GLenum plane, const GLdouble* equation) {
    // The subtraction is unsigned, so a plane below GL_CLIP_PLANE0 wraps to a huge index. One
    // below it gives 0xFFFFFFFF, and the single comparison with the plane limit rejects values on
    // either side.
    const GLenum index = plane - GL_CLIP_PLANE0;
    if (index < static_cast<GLenum>(GLEScmContext::kMaxClipPlanes)) {
        // Kept in eye coordinates: the plane times the inverse of the modelview matrix in
        // effect now, which is (inverse transpose) x plane.
        GLfloat invtr[16];
        CoreProfileEngine::inverseTranspose(ctx->modelviewMatrix().data(), invtr);
        for (int r = 0; r < 4; ++r) {
            double v = 0.0;
            // The matrix is column-major, so c * 4 + r is row r, column c. With a modelview that
            // translates by (0, 0, -5), the plane (0, 0, 1, 0) becomes (0, 0, 1, 5): object z is
            // eye z plus 5. The sum is kept in double and narrowed once at the end.
            for (int c = 0; c < 4; ++c) v += invtr[c * 4 + r] * equation[c];
            ctx->rasterFixedState().clipPlanes[index][r] = static_cast<GLfloat>(v);
        }
    }
    // The host gets the guest's equation, not the eye-space copy, because it applies its own
    // modelview matrix; sending the copy would transform the plane twice. An index past the limit
    // is left for the host to judge, and raises the error here only when there is no such host.
    if (ctx->forwardsToHost()) {
        D::glClipPlane(plane, equation);
    } else if (index >= static_cast<GLenum>(GLEScmContext::kMaxClipPlanes)) {
        ctx->setError(GL_INVALID_ENUM);
    }
}

}  // namespace

void glClipPlanef(GLenum plane, const GLfloat* equation) {
    GLES1_CTX_OR_RETURN();
    // Widened to double because the host call takes doubles. Four values are read without a check
    // of the pointer.
    const GLdouble e[4] = {equation[0], equation[1], equation[2], equation[3]};
    clipPlane(ctx, plane, e);
}

void glClipPlanex(GLenum plane, const GLfixed* equation) {
    GLES1_CTX_OR_RETURN();
    const GLdouble e[4] = {fixedToDouble(equation[0]), fixedToDouble(equation[1]),
                           fixedToDouble(equation[2]), fixedToDouble(equation[3])};
    clipPlane(ctx, plane, e);
}

void glFinish() {
    GLES1_CTX_OR_RETURN();
    D::glFinish();
}

void glFlush() {
    GLES1_CTX_OR_RETURN();
    D::glFlush();
}

void glLogicOp(GLenum opcode) {
    GLES1_CTX_OR_RETURN();
    // A host with the fixed-function API checks the opcode itself and raises its own error, so the
    // range test below is only for the other hosts.
    if (ctx->forwardsToHost()) {
        ctx->rasterFixedState().logicOp = opcode;
        D::glLogicOp(opcode);
        return;
    }
    // The sixteen logic operations have consecutive values from GL_CLEAR to GL_SET, so a range
    // test covers them all.
    GLES1_ERROR_IF(opcode < GL_CLEAR || opcode > GL_SET, GL_INVALID_ENUM);
    ctx->rasterFixedState().logicOp = opcode;
    // A desktop core profile has the logic op; on a GLES host the engine applies it.
    if (!isGles2Gles()) D::glLogicOp(opcode);
}

namespace {

// Records a point parameter; false for a name or value the host would refuse.
bool recordPointParameter(GLEScmContext* ctx, GLenum pname, const GLfloat* params, int count) {
    RasterFixedState& state = ctx->rasterFixedState();
    if (pname == GL_POINT_DISTANCE_ATTENUATION) {
        // The attenuation has three coefficients. A scalar call brings only one value, and reading
        // three from it would run past the caller's single float.
        if (count < 3) return false;
        for (int k = 0; k < 3; ++k) state.pointDistanceAttenuation[k] = params[k];
        return true;
    }
    GLfloat* target = nullptr;
    switch (pname) {
        case GL_POINT_SIZE_MIN: target = &state.pointSizeMin; break;
        case GL_POINT_SIZE_MAX: target = &state.pointSizeMax; break;
        case GL_POINT_FADE_THRESHOLD_SIZE: target = &state.pointFadeThreshold; break;
        default: return false;
    }
    // Written as a negated comparison so that NaN is refused along with negative values; params[0]
    // < 0.0f would let NaN through.
    if (!(params[0] >= 0.0f)) return false;
    *target = params[0];
    return true;
}

// Common path of the four point parameter entries; count is the number of floats that params
// really holds. The record is attempted first on every host, but its result matters only where no
// host call can report the error.
void pointParameter(GLEScmContext* ctx, GLenum pname, const GLfloat* params, int count) {
    const bool recorded = recordPointParameter(ctx, pname, params, count);
    if (ctx->forwardsToHost()) {
        // The scalar host call is used whenever there is one value, even if the guest used the
        // vector entry; only the attenuation takes the vector call.
        if (count == 1) {
            D::glPointParameterf(pname, params[0]);
        } else {
            D::glPointParameterfv(pname, params);
        }
    } else if (!recorded) {
        // Sorts out why the recording failed. GL_POINT_SIZE_MIN with -1 is a known name with a bad
        // value, so GL_INVALID_VALUE; the attenuation through the scalar entry has count 1, which
        // does not suit that name, so GL_INVALID_ENUM.
        const bool knownName = pname == GL_POINT_SIZE_MIN || pname == GL_POINT_SIZE_MAX ||
                               pname == GL_POINT_FADE_THRESHOLD_SIZE ||
                               (pname == GL_POINT_DISTANCE_ATTENUATION && count == 3);
        ctx->setError(knownName ? GL_INVALID_VALUE : GL_INVALID_ENUM);
    }
}

}  // namespace

void glPointParameterf(GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    pointParameter(ctx, pname, &param, 1);
}

void glPointParameterx(GLenum pname, GLfixed param) { glPointParameterf(pname, fixedToFloat(param)); }

void glPointParameterfv(GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    // The count follows from the name alone, so for an unknown name just one float is read before
    // the name is refused.
    pointParameter(ctx, pname, params, pname == GL_POINT_DISTANCE_ATTENUATION ? 3 : 1);
}

void glPointParameterxv(GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLfloat values[3] = {};
    const int count = pname == GL_POINT_DISTANCE_ATTENUATION ? 3 : 1;
    // Only count entries are converted, because the guest's array may hold a single value.
    for (int k = 0; k < count; ++k) values[k] = fixedToFloat(params[k]);
    pointParameter(ctx, pname, values, count);
}

void glPointSize(GLfloat size) {
    GLES1_CTX_OR_RETURN();
    if (ctx->forwardsToHost()) {
        ctx->rasterFixedState().pointSize = size;
        D::glPointSize(size);
        return;
    }
    // The negated comparison refuses zero, negative sizes and NaN. On a host that takes the call
    // directly, the host makes this check.
    GLES1_ERROR_IF(!(size > 0.0f), GL_INVALID_VALUE);
    ctx->rasterFixedState().pointSize = size;
}

void glPointSizex(GLfixed size) { glPointSize(fixedToFloat(size)); }

// ---- Fixed-function state of the context.

void glEnable(GLenum cap) {
    // The capability is not checked here; the context's enable and disable take it as the guest
    // gave it.
    GLES1_CTX_OR_RETURN();
    ctx->enable(cap);
}

void glDisable(GLenum cap) {
    GLES1_CTX_OR_RETURN();
    ctx->disable(cap);
}

void glEnableClientState(GLenum array) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkClientArray(array), GL_INVALID_ENUM);
    ctx->setVertexAttribEnabled(array, true);
    // The point size array is noted only as an enabled attribute; the other arrays are also
    // switched on in the context's client state. glDisableClientState has to keep the same
    // exception so that the two stay paired.
    if (array != GL_POINT_SIZE_ARRAY_OES) ctx->enableClientState(array);
}

void glDisableClientState(GLenum array) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkClientArray(array), GL_INVALID_ENUM);
    ctx->setVertexAttribEnabled(array, false);
    if (array != GL_POINT_SIZE_ARRAY_OES) ctx->disableClientState(array);
}

void glClientActiveTexture(GLenum texture) {
    GLES1_CTX_OR_RETURN();
    // Same range check as glActiveTexture, but a separate selector: this one goes to the context
    // alone and makes no host call here.
    GLES1_ERROR_IF(!GLESvalidate::textureUnit(texture, ctx->getMaxTexUnits()), GL_INVALID_ENUM);
    ctx->clientActiveTexture(texture);
}

void glColor4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha) {
    GLES1_CTX_OR_RETURN();
    ctx->color4f(red, green, blue, alpha);
}

void glColor4x(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha) {
    glColor4f(fixedToFloat(red), fixedToFloat(green), fixedToFloat(blue), fixedToFloat(alpha));
}

void glColor4ub(GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha) {
    GLES1_CTX_OR_RETURN();
    // The bytes are handed on unscaled, so the mapping of 255 to 1.0 is not done at this level.
    ctx->color4ub(red, green, blue, alpha);
}

void glNormal3f(GLfloat nx, GLfloat ny, GLfloat nz) {
    GLES1_CTX_OR_RETURN();
    ctx->normal3f(nx, ny, nz);
}

void glNormal3x(GLfixed nx, GLfixed ny, GLfixed nz) {
    glNormal3f(fixedToFloat(nx), fixedToFloat(ny), fixedToFloat(nz));
}

void glMultiTexCoord4f(GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::textureUnit(target, ctx->getMaxTexUnits()), GL_INVALID_ENUM);
    ctx->multiTexCoord4f(target, s, t, r, q);
}

void glMultiTexCoord4x(GLenum target, GLfixed s, GLfixed t, GLfixed r, GLfixed q) {
    glMultiTexCoord4f(target, fixedToFloat(s), fixedToFloat(t), fixedToFloat(r), fixedToFloat(q));
}

void glShadeModel(GLenum mode) {
    GLES1_CTX_OR_RETURN();
    ctx->shadeModel(mode);
}

void glFogf(GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    ctx->fogf(pname, param);
}

// GL_LINEAR is 0x2601, or 9729. Read as 16.16 it would become about 0.148 and no longer name a
// mode, so it is cast as a whole number.
void glFogx(GLenum pname, GLfixed param) {
    // The fog mode is an enumerant, not a 16.16 value.
    glFogf(pname, pname == GL_FOG_MODE ? static_cast<GLfloat>(param) : fixedToFloat(param));
}

void glFogfv(GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->fogfv(pname, params);
}

void glFogxv(GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLfloat values[4] = {};
    if (pname == GL_FOG_MODE) {
        values[0] = static_cast<GLfloat>(params[0]);
    } else {
        // The colour has four components and the other names are read as one value, so no more
        // than that is taken from the guest's array. Unused entries stay zero.
        const int count = pname == GL_FOG_COLOR ? 4 : 1;
        for (int k = 0; k < count; ++k) values[k] = fixedToFloat(params[k]);
    }
    ctx->fogfv(pname, values);
}

void glLightModelf(GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    ctx->lightModelf(pname, param);
}

void glLightModelx(GLenum pname, GLfixed param) {
    glLightModelf(pname, static_cast<GLfloat>(param));
}

void glLightModelfv(GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->lightModelfv(pname, params);
}

void glLightModelxv(GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    // A name that matches neither branch leaves the zeros in place and reads nothing from params;
    // the name still goes to the context, which decides about it.
    GLfloat values[4] = {};
    if (pname == GL_LIGHT_MODEL_TWO_SIDE) {
        values[0] = fixedToFloat(params[0]);
    } else if (pname == GL_LIGHT_MODEL_AMBIENT) {
        for (int k = 0; k < 4; ++k) values[k] = fixedToFloat(params[k]);
    }
    ctx->lightModelfv(pname, values);
}

void glLightf(GLenum light, GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    ctx->lightf(light, pname, param);
}

void glLightx(GLenum light, GLenum pname, GLfixed param) {
    glLightf(light, pname, fixedToFloat(param));
}

void glLightfv(GLenum light, GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->lightfv(light, pname, params);
}

void glLightxv(GLenum light, GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    // The number of values is settled before params is touched, so an unknown name is refused
    // without reading the array.
    int count = 0;
    if ((pname >= GL_AMBIENT && pname <= GL_POSITION) || pname == GL_EMISSION) {
        count = 4;
    } else if (pname == GL_SPOT_DIRECTION) {
        // The direction has three components; the fourth entry of values stays zero.
        count = 3;
    } else if (pname >= GL_SPOT_EXPONENT && pname <= GL_QUADRATIC_ATTENUATION) {
        // The exponent, the cutoff and the three attenuation factors have consecutive enumerants
        // and hold one value each.
        count = 1;
    } else {
        ctx->setError(GL_INVALID_ENUM);
        return;
    }
    GLfloat values[4] = {};
    for (int k = 0; k < count; ++k) values[k] = fixedToFloat(params[k]);
    ctx->lightfv(light, pname, values);
}

void glMaterialf(GLenum face, GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    ctx->materialf(face, pname, param);
}

void glMaterialx(GLenum face, GLenum pname, GLfixed param) {
    glMaterialf(face, pname, fixedToFloat(param));
}

void glMaterialfv(GLenum face, GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->materialfv(face, pname, params);
}

void glMaterialxv(GLenum face, GLenum pname, const GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLfloat values[4] = {};
    // Every name other than the shininess is read as four values, so the caller's array has to
    // hold that many.
    const int count = pname == GL_SHININESS ? 1 : 4;
    for (int k = 0; k < count; ++k) values[k] = fixedToFloat(params[k]);
    ctx->materialfv(face, pname, values);
}

namespace {

// Reads the host error; one that arrives with nothing pending becomes the pending error, so
// the guest still sees it.
void probeHostError(GLEScmContext* ctx, int line) {
    const GLenum error = D::glGetError();
    if (error == GL_NO_ERROR) return;
    fprintf(stderr, "%s:%d GL err 0x%x\n", "glClear", line, error);
    if (ctx->getError() == GL_NO_ERROR) ctx->setError(error);
}

}  // namespace

// Probes the host three times so that the logged line tells the sources apart: errors left by
// earlier calls, errors from validating the framebuffer, and errors from the clear itself.
void glClear(GLbitfield mask) {
    GLES1_CTX_OR_RETURN();
    probeHostError(ctx, __LINE__);
    // Has to come before the clear, which writes to whatever framebuffer is bound at that moment.
    ctx->validateBoundFramebuffer();
    probeHostError(ctx, __LINE__);
    D::glClear(mask);
    probeHostError(ctx, __LINE__);
}

void glHint(GLenum target, GLenum mode) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkHint(target, mode), GL_INVALID_ENUM);
    // On a GLES or core profile host the hint is only recorded, since hints such as fog or point
    // smoothing do not exist there. On other hosts it goes straight to the driver and the record
    // is not touched.
    if (isGles2Gles() || ::isCoreProfile()) {
        ctx->setHint(target, mode);
        return;
    }
    D::glHint(target, mode);
}

// ---- Matrix stacks.

void glMatrixMode(GLenum mode) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(mode != GL_MODELVIEW && mode != GL_PROJECTION && mode != GL_TEXTURE,
                   GL_INVALID_ENUM);
    // The matrix calls below carry no stack argument: they act through the context, on the stack
    // selected here.
    ctx->matrixMode(mode);
}

void glLoadIdentity() {
    GLES1_CTX_OR_RETURN();
    ctx->loadIdentity();
}

namespace {

// Converts element by element without reordering, so the column-major layout is kept. 0x10000
// becomes 1.0; m must hold sixteen values.
void fixedMatrix(const GLfixed* m, GLfloat out[16]) {
    for (int k = 0; k < 16; ++k) out[k] = fixedToFloat(m[k]);
}

}  // namespace

void glLoadMatrixf(const GLfloat* m) {
    GLES1_CTX_OR_RETURN();
    ctx->loadMatrixf(m);
}

void glLoadMatrixx(const GLfixed* m) {
    GLES1_CTX_OR_RETURN();
    GLfloat f[16];
    fixedMatrix(m, f);
    ctx->loadMatrixf(f);
}

void glMultMatrixf(const GLfloat* m) {
    GLES1_CTX_OR_RETURN();
    ctx->multMatrixf(m);
}

void glMultMatrixx(const GLfixed* m) {
    GLES1_CTX_OR_RETURN();
    GLfloat f[16];
    fixedMatrix(m, f);
    ctx->multMatrixf(f);
}

void glOrthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
              GLfloat zFar) {
    GLES1_CTX_OR_RETURN();
    ctx->orthof(left, right, bottom, top, zNear, zFar);
}

// All six bounds are 16.16 and are converted alike; glOrthof does the rest. glFrustumx follows the
// same path.
void glOrthox(GLfixed left, GLfixed right, GLfixed bottom, GLfixed top, GLfixed zNear,
              GLfixed zFar) {
    glOrthof(fixedToFloat(left), fixedToFloat(right), fixedToFloat(bottom), fixedToFloat(top),
             fixedToFloat(zNear), fixedToFloat(zFar));
}

void glFrustumf(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
                GLfloat zFar) {
    GLES1_CTX_OR_RETURN();
    ctx->frustumf(left, right, bottom, top, zNear, zFar);
}

void glFrustumx(GLfixed left, GLfixed right, GLfixed bottom, GLfixed top, GLfixed zNear,
                GLfixed zFar) {
    glFrustumf(fixedToFloat(left), fixedToFloat(right), fixedToFloat(bottom), fixedToFloat(top),
               fixedToFloat(zNear), fixedToFloat(zFar));
}

void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
    GLES1_CTX_OR_RETURN();
    ctx->rotatef(angle, x, y, z);
}

// The angle is 16.16 degrees like the axis components: 90 degrees arrives as 90 * 65536 = 5898240.
void glRotatex(GLfixed angle, GLfixed x, GLfixed y, GLfixed z) {
    glRotatef(fixedToFloat(angle), fixedToFloat(x), fixedToFloat(y), fixedToFloat(z));
}

void glScalef(GLfloat x, GLfloat y, GLfloat z) {
    GLES1_CTX_OR_RETURN();
    ctx->scalef(x, y, z);
}

void glScalex(GLfixed x, GLfixed y, GLfixed z) {
    glScalef(fixedToFloat(x), fixedToFloat(y), fixedToFloat(z));
}

void glTranslatef(GLfloat x, GLfloat y, GLfloat z) {
    GLES1_CTX_OR_RETURN();
    ctx->translatef(x, y, z);
}

void glTranslatex(GLfixed x, GLfixed y, GLfixed z) {
    glTranslatef(fixedToFloat(x), fixedToFloat(y), fixedToFloat(z));
}

void glPushMatrix() {
    GLES1_CTX_OR_RETURN();
    ctx->pushMatrix();
}

void glPopMatrix() {
    GLES1_CTX_OR_RETURN();
    ctx->popMatrix();
}

// ---- Texture coordinate generation.

void glTexGenfOES(GLenum coord, GLenum pname, GLfloat param) {
    GLES1_CTX_OR_RETURN();
    // Coordinate and parameter name are checked together in one call, so a bad value in either
    // gives the same GL_INVALID_ENUM. The four setters with their own context lookup repeat this
    // check.
    GLES1_ERROR_IF(!GLEScmValidate::checkTexGenParameter(coord, pname), GL_INVALID_ENUM);
    ctx->texGenf(coord, pname, param);
}

void glTexGenfvOES(GLenum coord, GLenum pname, const GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexGenParameter(coord, pname), GL_INVALID_ENUM);
    ctx->texGenfv(coord, pname, params);
}

void glTexGeniOES(GLenum coord, GLenum pname, GLint param) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexGenParameter(coord, pname), GL_INVALID_ENUM);
    ctx->texGeni(coord, pname, param);
}

void glTexGenivOES(GLenum coord, GLenum pname, const GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexGenParameter(coord, pname), GL_INVALID_ENUM);
    ctx->texGeniv(coord, pname, params);
}

// The generation mode is an enumerant: passed on as an integer, not as a 16.16 value.
void glTexGenxOES(GLenum coord, GLenum pname, GLfixed param) {
    glTexGeniOES(coord, pname, param);
}

// GLfixed and GLint are both 32-bit integers, so the array can be passed on as it is, with no copy
// and no scaling.
void glTexGenxvOES(GLenum coord, GLenum pname, const GLfixed* params) {
    glTexGenivOES(coord, pname, params);
}

}  // namespace translator::gles1

// The exported way in, kept outside the namespace. It stores the EGL interface before it returns
// the table, so the interface is in place by the time initContext, reached through that table,
// asks for it.
GLESiface* static_translator_glescm_getIfaces(const EGLiface* eglIface) {
    return translator::gles1::takeEglIface(eglIface);
}
