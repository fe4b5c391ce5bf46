// The GLES 3.0 entry points and the indexed EXT state entries. Every GLES 3.0 host entry is
// tested before use: a host below GLES 3.0 leaves them null.
#include <cstring>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Queries.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"

using D = GLDispatch;

// The host entry must be there: GL_INVALID_OPERATION otherwise.
#define GLES2_REQUIRE_HOST(entry, ...) \
    GLES2_ERROR_IF(D::entry == nullptr, GL_INVALID_OPERATION, __VA_ARGS__)

namespace translator::gles2 {
namespace {

// The indexed draw-buffer entries need the host extension and the host entry.
bool hostHasIndexedDrawBuffers(GLESv2Context* ctx, bool entryPresent) {
    // Both halves are needed: the capability tells whether the host has the extension,
    // entryPresent whether its function was resolved. Callers pass the function pointer itself,
    // which converts to false when null.
    return ctx->getCaps()->drawBuffersIndexed && entryPresent;
}

}  // namespace

// ---- Fixed-function state.

void glClearBufferiv(GLenum buffer, GLint drawbuffer, const GLint* value) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glClearBufferiv);
    D::glClearBufferiv(buffer, drawbuffer, value);
}

void glClearBufferuiv(GLenum buffer, GLint drawbuffer, const GLuint* value) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glClearBufferuiv);
    D::glClearBufferuiv(buffer, drawbuffer, value);
}

void glClearBufferfv(GLenum buffer, GLint drawbuffer, const GLfloat* value) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glClearBufferfv);
    D::glClearBufferfv(buffer, drawbuffer, value);
}

void glClearBufferfi(GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glClearBufferfi);
    D::glClearBufferfi(buffer, drawbuffer, depth, stencil);
}

void glEnableiEXT(GLenum target, GLuint index) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glEnableiEXT), GL_INVALID_OPERATION);
    // The context's own copy is changed only after the host test, so a refused call leaves it as
    // it was. Context and host must get the same value, or they would disagree about this draw
    // buffer.
    ctx->setEnablei(target, index, true);
    D::glEnableiEXT(target, index);
}

void glDisableiEXT(GLenum target, GLuint index) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glDisableiEXT), GL_INVALID_OPERATION);
    ctx->setEnablei(target, index, false);
    D::glDisableiEXT(target, index);
}

void glBlendEquationiEXT(GLuint buf, GLenum mode) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glBlendEquationiEXT), GL_INVALID_OPERATION);
    // One mode serves colour and alpha, so it fills both halves of the tracked state: GL_FUNC_ADD
    // is stored as the pair GL_FUNC_ADD, GL_FUNC_ADD.
    ctx->setBlendEquationSeparatei(buf, mode, mode);
    D::glBlendEquationiEXT(buf, mode);
}

void glBlendEquationSeparateiEXT(GLuint buf, GLenum modeRGB, GLenum modeAlpha) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glBlendEquationSeparateiEXT),
                   GL_INVALID_OPERATION);
    ctx->setBlendEquationSeparatei(buf, modeRGB, modeAlpha);
    D::glBlendEquationSeparateiEXT(buf, modeRGB, modeAlpha);
}

void glBlendFunciEXT(GLuint buf, GLenum src, GLenum dst) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glBlendFunciEXT), GL_INVALID_OPERATION);
    // The pair is given twice because the context tracks RGB and alpha factors separately: src
    // GL_ONE with dst GL_ZERO becomes GL_ONE, GL_ZERO, GL_ONE, GL_ZERO.
    ctx->setBlendFuncSeparatei(buf, src, dst, src, dst);
    D::glBlendFunciEXT(buf, src, dst);
}

void glBlendFuncSeparateiEXT(GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                             GLenum dstAlpha) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glBlendFuncSeparateiEXT),
                   GL_INVALID_OPERATION);
    ctx->setBlendFuncSeparatei(buf, srcRGB, dstRGB, srcAlpha, dstAlpha);
    D::glBlendFuncSeparateiEXT(buf, srcRGB, dstRGB, srcAlpha, dstAlpha);
}

void glColorMaskiEXT(GLuint buf, GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glColorMaskiEXT), GL_INVALID_OPERATION);
    ctx->setColorMaski(buf, r, g, b, a);
    D::glColorMaskiEXT(buf, r, g, b, a);
}

GLboolean glIsEnablediEXT(GLenum target, GLuint index) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    GLES2_ERROR_IF(!hostHasIndexedDrawBuffers(ctx, D::glIsEnablediEXT), GL_INVALID_OPERATION,
                   GL_FALSE);
    return D::glIsEnablediEXT(target, index);
}

// ---- State queries.

void glGetInteger64v(GLenum pname, GLint64* params) {
    GLES2_CTX_OR_RETURN();
    // A null output ends the call without a GL error, before anything is written through it.
    if (!params) return;
    // Cleared ahead of the host test, so a caller refused for want of the host entry does not read
    // leftovers from its own memory.
    clearQueryOutput(pname, params);
    GLES2_REQUIRE_HOST(glGetInteger64v);
    stateQuery(ctx, pname, params, false);
}

void glGetIntegeri_v(GLenum target, GLuint index, GLint* data) {
    GLES2_CTX_OR_RETURN();
    if (!data) return;
    // No host entry is tested here: the helper returns the outcome as an error code, and the next
    // line turns it into the GL error. The 64-bit variant below takes the same path with a GLint64
    // output.
    const GLenum error = indexedStateQuery(ctx, target, index, data);
    GLES2_ERROR_IF(error != GL_NO_ERROR, error);
}

void glGetInteger64i_v(GLenum target, GLuint index, GLint64* data) {
    GLES2_CTX_OR_RETURN();
    if (!data) return;
    const GLenum error = indexedStateQuery(ctx, target, index, data);
    GLES2_ERROR_IF(error != GL_NO_ERROR, error);
}

const GLubyte* glGetStringi(GLenum name, GLuint index) {
    GLES2_CTX_OR_RETURN(nullptr);
    GLES2_REQUIRE_HOST(glGetStringi, nullptr);
    return D::glGetStringi(name, index);
}

void glGetInternalformativ(GLenum target, GLenum internalformat, GLenum pname, GLsizei bufSize,
                           GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glGetInternalformativ);
    D::glGetInternalformativ(target, internalformat, pname, bufSize, params);
}

// ---- Buffer objects.

void glGetBufferParameteri64v(GLenum target, GLenum pname, GLint64* params) {
    GLES2_CTX_OR_RETURN();
    // The target is tested before the host entry, so a bad target gives GL_INVALID_ENUM even on a
    // host that lacks the entry. The other buffer entries that test a target keep this order.
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_REQUIRE_HOST(glGetBufferParameteri64v);
    D::glGetBufferParameteri64v(target, pname, params);
}

void glGetBufferPointerv(GLenum target, GLenum pname, GLvoid** params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_REQUIRE_HOST(glGetBufferPointerv);
    D::glGetBufferPointerv(target, pname, params);
}

// The guest gets the host's own mapping, not a copy, and null on each error raised here. The
// pointer is good until the buffer is unmapped.
GLvoid* glMapBufferRange(GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access) {
    GLES2_CTX_OR_RETURN(nullptr);
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM, nullptr);
    GLES2_REQUIRE_HOST(glMapBufferRange, nullptr);
    return D::glMapBufferRange(target, offset, length, access);
}

// GL_FALSE has two readings for the caller: an error raised here, or a host report that the
// buffer's contents were lost while it was mapped.
GLboolean glUnmapBuffer(GLenum target) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM, GL_FALSE);
    GLES2_REQUIRE_HOST(glUnmapBuffer, GL_FALSE);
    return D::glUnmapBuffer(target);
}

// The offset counts from the start of the mapped range, not of the buffer: after mapping at byte
// 256, an offset of 16 flushes from byte 272.
void glFlushMappedBufferRange(GLenum target, GLintptr offset, GLsizeiptr length) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_REQUIRE_HOST(glFlushMappedBufferRange);
    D::glFlushMappedBufferRange(target, offset, length);
}

void glCopyBufferSubData(GLenum readTarget, GLenum writeTarget, GLintptr readOffset,
                         GLintptr writeOffset, GLsizeiptr size) {
    GLES2_CTX_OR_RETURN();
    GLES2_REQUIRE_HOST(glCopyBufferSubData);
    D::glCopyBufferSubData(readTarget, writeTarget, readOffset, writeOffset, size);
}

void glBindBufferRange(GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                       GLsizeiptr size) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_REQUIRE_HOST(glBindBufferRange);
    // GL gives this call two effects: it sets the indexed binding point and the target's general
    // one. Both are recorded under the guest's name for the buffer, before the share group test,
    // so the context keeps them even when the host is not called.
    ctx->bindBuffer(target, buffer);
    ctx->bindIndexedBufferRange(target, index, buffer, offset, size, 0, false);
    if (!ctx->shareGroup()) return;
    const GLuint hostName = hostBufferName(ctx, buffer);
    // The scope gets the share group only when there is a host buffer to bind; for host name 0 it
    // gets null. It lives to the end of the function and so spans the host call.
    HostBindScope hostBind(hostName ? ctx->shareGroup().get() : nullptr);
    D::glBindBufferRange(target, index, hostName, offset, size);
}

void glBindBufferBase(GLenum target, GLuint index, GLuint buffer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::bufferTarget(ctx, target), GL_INVALID_ENUM);
    GLES2_REQUIRE_HOST(glBindBufferBase);
    ctx->bindBuffer(target, buffer);
    // Unlike glBindBufferRange, no offset or size is recorded, since this form binds the whole
    // buffer.
    ctx->bindIndexedBuffer(target, index, buffer);
    if (!ctx->shareGroup()) return;
    const GLuint hostName = hostBufferName(ctx, buffer);
    HostBindScope hostBind(hostName ? ctx->shareGroup().get() : nullptr);
    D::glBindBufferBase(target, index, hostName);
}

// ---- Vertex array objects: the OES entries do the work.

void glGenVertexArrays(GLsizei n, GLuint* arrays) { glGenVertexArraysOES(n, arrays); }

// Names, checks and errors are those of the OES entry, so a vertex array made through one set of
// entries can be used through the other.
void glBindVertexArray(GLuint array) { glBindVertexArrayOES(array); }

void glDeleteVertexArrays(GLsizei n, const GLuint* arrays) { glDeleteVertexArraysOES(n, arrays); }

GLboolean glIsVertexArray(GLuint array) { return glIsVertexArrayOES(array); }

}  // namespace translator::gles2
