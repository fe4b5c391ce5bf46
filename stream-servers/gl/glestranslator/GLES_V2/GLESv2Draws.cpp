// The entry points of vertex attributes and draws: client arrays and client indices are carried
// to the host through the context's own buffers (GLESv2Context::drawWithEmulations); draws that
// read only buffers go straight to the host.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include <cstdio>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Uniforms.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;
using Cmd = GLESv2Context::DrawCallCmd;

namespace translator::gles2 {
namespace {

// Bytes per component, used to work out the stride of tightly packed arrays. The two packed
// 2_10_10_10 types are the exception: their 4 bytes hold a whole vertex, which the caller corrects
// for. The 64-bit result keeps the later multiplication from overflowing.
uint64_t typeSizeForStride(GLenum type) {
    switch (type) {
        case GL_BYTE: case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT: case GL_UNSIGNED_SHORT: case GL_HALF_FLOAT: case GL_HALF_FLOAT_OES: return 2;
        case GL_INT: case GL_UNSIGNED_INT: case GL_FLOAT: case GL_FIXED:
        case GL_INT_2_10_10_10_REV: case GL_UNSIGNED_INT_2_10_10_10_REV: return 4;
        default:
            // An unknown type is not refused here. It is reported and counted as 4 bytes, so the
            // caller still gets a usable stride.
            fprintf(stderr, "%s: WARNING: unknown type 0x%x. assuming 32 bits.\n", "sizeOfType",
                    type);
            return 4;
    }
}

// Records a classic pointer call in two ways. As separate binding and format state, it becomes a
// vertex buffer binding with the attribute's own index plus a format at relative offset 0. As a
// plain pointer record, it keeps the guest's values for queries and for arrays in client memory.
void recordVertexAttribPointer(GLESv2Context* ctx, GLuint index, GLint size, GLenum type,
                               GLboolean normalized, GLsizei stride, const GLvoid* pointer,
                               GLsizei dataSize, bool isInt) {
    // Undoes an earlier glVertexAttribBinding for this attribute. The buffer and stride below are
    // stored at slot `index`, so the attribute has to read from that slot again.
    ctx->setVertexAttribBindingIndex(index, index);
    // The callers checked size (1 to 4) and stride (not negative).
    uint64_t effective = static_cast<uint64_t>(stride);
    // Stride 0 means tightly packed, while a binding needs the real distance. Three GL_FLOAT
    // components give 3 * 4 = 12 bytes.
    if (effective == 0) {
        effective = static_cast<uint64_t>(size) * typeSizeForStride(type);
        // Here all components share one 32-bit word: size 4 gives 4 * 4 = 16 above, and dividing
        // by 4 brings it back to the 4 bytes of one vertex.
        if (type == GL_INT_2_10_10_10_REV || type == GL_UNSIGNED_INT_2_10_10_10_REV) {
            effective /= 4;
        }
    }
    // With an array buffer bound, `pointer` is a byte offset into it; otherwise it is an address
    // in client memory. The same value is recorded in either case.
    const GLuint arrayBuffer = ctx->getBoundBuffer(GL_ARRAY_BUFFER);
    ctx->bindIndexedBufferRange(0, index, arrayBuffer, reinterpret_cast<GLintptr>(pointer), 0,
                                static_cast<GLintptr>(effective), false);
    ctx->setVertexAttribFormat(index, size, type, normalized, 0, isInt);
    // Passes on the guest's own stride, zero included, because a query of the stride must return
    // what was set and not the computed distance.
    ctx->setVertexAttribPointer(index, size, type, stride, pointer, dataSize,
                                normalized != GL_FALSE, isInt);
}

// Prepares the host for one draw and must be paired with drawPost using the same mode. Both are
// used around draws that go straight to the host.
void drawPre(GLESv2Context* ctx, GLenum mode) {
    if (shaderDebugEnabled()) {
        printf("shader_debug: %s: draw with program %u\n", "s_glDrawPre",
               ctx->getCurrentProgram());
    }
    // The steps below apply to hosts that are not GLES themselves.
    if (isGles2Gles()) return;
    if (ctx->getMajorVersion() <= 2) ctx->validateBoundFramebuffer();
    if (mode == GL_POINTS) {
        // Point draws need these capabilities switched on for the duration of the draw. The second
        // one is left out on a core profile, and drawPost tests the same conditions when it
        // switches them off.
        D::glEnable(0x8642);
        if (!isCoreProfile()) D::glEnable(0x8861);
    }
}

// Switches off what drawPre switched on. The conditions have to match those in drawPre, or a
// capability would stay enabled for later draws.
void drawPost(GLenum mode) {
    if (mode != GL_POINTS || isGles2Gles()) return;
    D::glDisable(0x8642);
    if (!isCoreProfile()) D::glDisable(0x8861);
}

// A vertex array has 1 to 4 components and a stride that is not negative.
bool validPointerLayout(GLint size, GLsizei stride) {
    return size >= 1 && size <= 4 && stride >= 0;
}

// True when the host can fetch the attributes from buffers by itself. Otherwise the draw has to go
// through drawWithEmulations, because the host was not given the pointers of client arrays.
bool directArrays(GLESv2Context* ctx) { return ctx->vertexAttributesBufferBacked(); }

// An indexed draw also needs its indices in a buffer. With buffer-backed attributes but no element
// buffer, `indices` is a client address and the draw still takes the emulated path.
bool directElements(GLESv2Context* ctx) {
    return ctx->vertexAttributesBufferBacked() && ctx->isBufferBound(GL_ELEMENT_ARRAY_BUFFER);
}

// Client indices are bounded by `indicesSize`; the plain entry points know no size and pass
// what `count` and `type` need.
size_t plainIndexSize(GLsizei count, GLenum type) {
    // Runs before the draw entry has checked its arguments. A type other than byte or int counts
    // as 2 bytes, and an invalid one is refused later. Six GL_UNSIGNED_SHORT indices need 6 * 2 =
    // 12 bytes.
    const size_t unit = type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_INT ? 4 : 2;
    // A negative count gives 0 here, as converting it to size_t would produce a huge size. The
    // draw entry then refuses the count itself with GL_INVALID_VALUE.
    return count > 0 ? static_cast<size_t>(count) * unit : 0;
}

// Keeps the context's record of constant attribute values in step with the host. Attribute 0 is
// stored a second time, filled up to four components, and getVertexAttrib answers from that copy.
void setAttribValues(GLESv2Context* ctx, GLuint index, unsigned int n, const GLfloat* v) {
    ctx->setVertexAttribValues(index, n, v);
    if (index == 0) {
        // Missing components take GL's defaults of 0, 0 and 1, so glVertexAttrib2f(0, 5, 6) is
        // stored as (5, 6, 0, 1). The tests on n also keep the reads within the caller's n values.
        ctx->setAttribute0Value(v[0], n > 1 ? v[1] : 0.0f, n > 2 ? v[2] : 0.0f,
                                n > 3 ? v[3] : 1.0f);
    }
}

}  // namespace

// ---- Attributes.

void glEnableVertexAttribArray(GLuint index) {
    GLES2_CTX_OR_RETURN();
    // Checked before anything is recorded, so that a refused index changes neither the context's
    // record nor the host. The other attribute entries with this check rely on the same order.
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    // The record and the host are updated together. The record answers queries of the enabled
    // state, while the host uses its own flag when it draws.
    ctx->setVertexAttribEnabled(index, true);
    D::glEnableVertexAttribArray(index);
}

void glDisableVertexAttribArray(GLuint index) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    ctx->setVertexAttribEnabled(index, false);
    D::glDisableVertexAttribArray(index);
}

// Defines one entry per component count. The count is pasted onto GLES2_ATTRIB_ARGS to pick the
// argument list, which serves both as the initialiser of the array and as the arguments of the
// host call.
#define GLES2_VERTEX_ATTRIB_FLOATS(name, n, ...)                                  \
    void name(GLuint index, __VA_ARGS__) {                                        \
        GLES2_CTX_OR_RETURN();                                                    \
        GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE); \
        const GLfloat v[] = {GLES2_ATTRIB_ARGS##n};                               \
        D::name(index, GLES2_ATTRIB_ARGS##n);                                     \
        setAttribValues(ctx, index, n, v);                                        \
    }
// These lists name the parameters declared in the uses of the macro below, so the parameters there
// have to be called x, y, z and w.
#define GLES2_ATTRIB_ARGS1 x
#define GLES2_ATTRIB_ARGS2 x, y
#define GLES2_ATTRIB_ARGS3 x, y, z
#define GLES2_ATTRIB_ARGS4 x, y, z, w
GLES2_VERTEX_ATTRIB_FLOATS(glVertexAttrib1f, 1, GLfloat x)
GLES2_VERTEX_ATTRIB_FLOATS(glVertexAttrib2f, 2, GLfloat x, GLfloat y)
GLES2_VERTEX_ATTRIB_FLOATS(glVertexAttrib3f, 3, GLfloat x, GLfloat y, GLfloat z)
GLES2_VERTEX_ATTRIB_FLOATS(glVertexAttrib4f, 4, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
#undef GLES2_VERTEX_ATTRIB_FLOATS

#define GLES2_VERTEX_ATTRIB_VECTOR(name, n)                                       \
    void name(GLuint index, const GLfloat* values) {                              \
        GLES2_CTX_OR_RETURN();                                                    \
        GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE); \
        D::name(index, values);                                                   \
        setAttribValues(ctx, index, n, values);                                   \
    }
GLES2_VERTEX_ATTRIB_VECTOR(glVertexAttrib1fv, 1)
GLES2_VERTEX_ATTRIB_VECTOR(glVertexAttrib2fv, 2)
GLES2_VERTEX_ATTRIB_VECTOR(glVertexAttrib3fv, 3)
GLES2_VERTEX_ATTRIB_VECTOR(glVertexAttrib4fv, 4)
#undef GLES2_VERTEX_ATTRIB_VECTOR

void glVertexAttribI4i(GLuint index, GLint x, GLint y, GLint z, GLint w) {
    GLES2_CTX_OR_RETURN();
    // A host may lack the integer forms, in which case the dispatch pointer is null. The test
    // turns a call through a null pointer into GL_INVALID_OPERATION; the later entries that test a
    // D:: pointer work the same way.
    GLES2_ERROR_IF(!D::glVertexAttribI4i, GL_INVALID_OPERATION);
    D::glVertexAttribI4i(index, x, y, z, w);
}

void glVertexAttribI4ui(GLuint index, GLuint x, GLuint y, GLuint z, GLuint w) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribI4ui, GL_INVALID_OPERATION);
    D::glVertexAttribI4ui(index, x, y, z, w);
}

void glVertexAttribI4iv(GLuint index, const GLint* v) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribI4iv, GL_INVALID_OPERATION);
    D::glVertexAttribI4iv(index, v);
}

void glVertexAttribI4uiv(GLuint index, const GLuint* v) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribI4uiv, GL_INVALID_OPERATION);
    D::glVertexAttribI4uiv(index, v);
}

// Serves arrays in buffers and in client memory alike. `dataSize` is stored with the pointer and
// does not reach the host.
void glVertexAttribPointerWithDataSize(GLuint index, GLint size, GLenum type,
                                       GLboolean normalized, GLsizei stride,
                                       const GLvoid* pointer, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    // recordVertexAttribPointer relies on this check: it converts the size and stride to unsigned
    // 64-bit values, where a negative number would become enormous.
    GLES2_ERROR_IF(!validPointerLayout(size, stride), GL_INVALID_VALUE);
    // The extension and the core version have different enum values for the same format. The type
    // is replaced before it is recorded, so the record and the host both see the core value.
    if (type == GL_HALF_FLOAT_OES) type = GL_HALF_FLOAT;
    recordVertexAttribPointer(ctx, index, size, type, normalized, stride, pointer, dataSize,
                              false);
    // The host is told about the pointer when it is an offset into a buffer. A client array stays
    // in the context's record until a draw carries its data over through drawWithEmulations.
    if (ctx->isBufferBound(GL_ARRAY_BUFFER)) {
        D::glVertexAttribPointer(index, size, type, normalized, stride, pointer);
    }
}

void glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized,
                           GLsizei stride, const GLvoid* pointer) {
    // The plain entry has no size to give, so it passes 0.
    glVertexAttribPointerWithDataSize(index, size, type, normalized, stride, pointer, 0);
}

void glVertexAttribIPointerWithDataSize(GLuint index, GLint size, GLenum type, GLsizei stride,
                                        const GLvoid* pointer, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    GLES2_ERROR_IF(!validPointerLayout(size, stride), GL_INVALID_VALUE);
    // Tested before the pointer is recorded, so a host without integer attributes leaves the
    // guest's previous pointer in place.
    GLES2_ERROR_IF(!D::glVertexAttribIPointer, GL_INVALID_OPERATION);
    // Integer attributes are not normalized, so that flag is fixed to GL_FALSE, and the last
    // argument marks the record as integer for later queries.
    recordVertexAttribPointer(ctx, index, size, type, GL_FALSE, stride, pointer, dataSize, true);
    if (ctx->isBufferBound(GL_ARRAY_BUFFER)) {
        D::glVertexAttribIPointer(index, size, type, stride, pointer);
    }
}

void glVertexAttribIPointer(GLuint index, GLint size, GLenum type, GLsizei stride,
                            const GLvoid* pointer) {
    glVertexAttribIPointerWithDataSize(index, size, type, stride, pointer, 0);
}

namespace {

// Shared by the float and integer queries. Most answers come from the context's record and not
// from the host, because the host was not told about client arrays.
template <class T>
void getVertexAttrib(GLESv2Context* ctx, GLuint index, GLenum pname, T* params, bool isFloat) {
    GLint limit = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &limit);
    // If the limit query writes nothing, the limit stays 0 and every index is refused. The clamp
    // stops a negative limit from turning into a large unsigned number that would let any index
    // pass.
    if (index >= static_cast<GLuint>(std::max(limit, 0))) {
        // Reports the error under the name of the public entry the guest called, not under the
        // name of this helper.
        frameError(ctx, GLES2_SOURCE_FILE, isFloat ? "glGetVertexAttribfv" : "glGetVertexAttribiv",
                   __LINE__, GL_INVALID_VALUE);
        return;
    }
    const GLESpointer* p = ctx->getVertexAttribPointer(index);
    if (!p) {
        ctx->setError(GL_INVALID_VALUE);
        return;
    }
    switch (pname) {
        case GL_VERTEX_ATTRIB_ARRAY_ENABLED: params[0] = p->isEnabled(); return;
        case GL_VERTEX_ATTRIB_ARRAY_SIZE: params[0] = static_cast<T>(p->getSize()); return;
        case GL_VERTEX_ATTRIB_ARRAY_STRIDE: params[0] = static_cast<T>(p->getStride()); return;
        case GL_VERTEX_ATTRIB_ARRAY_TYPE: params[0] = static_cast<T>(p->getType()); return;
        case GL_VERTEX_ATTRIB_ARRAY_NORMALIZED: params[0] = p->isNormalized(); return;
        case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING:
            params[0] = isFloat ? T(0) : static_cast<T>(p->getBufferName());
            return;
        case GL_VERTEX_ATTRIB_ARRAY_INTEGER:
            // Leaving the switch leads to GL_INVALID_ENUM at the end, so a context below version 3
            // treats this name as unknown. The divisor query does the same.
            if (ctx->getMajorVersion() < 3) break;
            params[0] = p->isIntPointer();
            return;
        case GL_VERTEX_ATTRIB_ARRAY_DIVISOR: {
            if (ctx->getMajorVersion() < 3) break;
            // The divisor lives on the vertex buffer binding the attribute reads.
            const VAOState* vao = ctx->currentVao();
            // After glVertexAttribBinding(2, 5) the divisor of attribute 2 is found in slot 5.
            // Without a vertex array, or with a slot outside the table, the answer is 0.
            const GLuint binding = p->getBindingIndex();
            params[0] = vao && binding < vao->bindingState.size()
                            ? static_cast<T>(vao->bindingState[binding].divisor)
                            : T(0);
            return;
        }
        case GL_CURRENT_VERTEX_ATTRIB:
            // The value of attribute 0 comes from the four-component copy kept by setAttribValues;
            // the other attributes are asked of the host.
            if (index == 0) {
                for (int i = 0; i < 4; ++i) {
                    params[i] = static_cast<T>(ctx->getAttribute0Value()[i]);
                }
            } else if constexpr (std::is_same_v<T, GLfloat>) {
                // The compile-time branch keeps the float instance from compiling the integer call
                // and the other way round, since `params` fits just one of the two.
                D::glGetVertexAttribfv(index, pname, params);
            } else {
                D::glGetVertexAttribiv(index, pname, params);
            }
            return;
        default: break;
    }
    // Reached by unknown names and by the version 3 names that a lower context may not use. The
    // answered names have returned before this point.
    ctx->setError(GL_INVALID_ENUM);
}

}  // namespace

void glGetVertexAttribfv(GLuint index, GLenum pname, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    getVertexAttrib(ctx, index, pname, params, true);
}

void glGetVertexAttribiv(GLuint index, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    getVertexAttrib(ctx, index, pname, params, false);
}

void glGetVertexAttribPointerv(GLuint index, GLenum pname, GLvoid** pointer) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(pname != GL_VERTEX_ATTRIB_ARRAY_POINTER, GL_INVALID_ENUM);
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    // The result depends on where the array lives: an attribute in a buffer gives its byte offset
    // dressed as a pointer, and a client array gives the address the guest passed.
    const GLESpointer* p = ctx->getVertexAttribPointer(index);
    if (!p) {
        ctx->setError(GL_INVALID_VALUE);
        return;
    }
    *pointer = p->getBufferName()
                   ? reinterpret_cast<GLvoid*>(static_cast<uintptr_t>(p->getBufferOffset()))
                   : const_cast<GLvoid*>(p->getArrayData());
}

void glGetVertexAttribIiv(GLuint index, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    // These integer queries are passed straight to the host, unlike glGetVertexAttribiv, which
    // answers largely from the context's record.
    GLES2_ERROR_IF(!D::glGetVertexAttribIiv, GL_INVALID_OPERATION);
    D::glGetVertexAttribIiv(index, pname, params);
}

void glGetVertexAttribIuiv(GLuint index, GLenum pname, GLuint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetVertexAttribIuiv, GL_INVALID_OPERATION);
    D::glGetVertexAttribIuiv(index, pname, params);
}

void glVertexAttribDivisor(GLuint index, GLuint divisor) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    GLES2_ERROR_IF(!D::glVertexAttribDivisor, GL_INVALID_OPERATION);
    // The divisor belongs to a binding and not to an attribute, so the attribute is first tied
    // back to the slot with its own number. After glVertexAttribBinding(1, 4), a call with index 1
    // moves attribute 1 back to slot 1 and sets the divisor there.
    ctx->setVertexAttribBindingIndex(index, index);
    ctx->setVertexBindingDivisor(index, divisor);
    D::glVertexAttribDivisor(index, divisor);
}

void glBindVertexBuffer(GLuint bindingindex, GLuint buffer, GLintptr offset, GLsizei stride) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glBindVertexBuffer, GL_INVALID_OPERATION);
    // The record keeps the guest's buffer name, whereas the host call below needs the name
    // translated by hostBufferName.
    ctx->bindIndexedBufferRange(0, bindingindex, buffer, offset, 0, stride, false);
    // The host call is made when the context has a share group; without one just the record
    // changes.
    if (ctx->shareGroup()) D::glBindVertexBuffer(bindingindex, hostBufferName(ctx, buffer), offset, stride);
}

void glVertexAttribBinding(GLuint attribindex, GLuint bindingindex) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribBinding, GL_INVALID_OPERATION);
    // Attributes may share a slot, and from here on the attribute takes its buffer, stride and
    // divisor from the recorded slot.
    ctx->setVertexAttribBindingIndex(attribindex, bindingindex);
    D::glVertexAttribBinding(attribindex, bindingindex);
}

void glVertexAttribFormat(GLuint attribindex, GLint size, GLenum type, GLboolean normalized,
                          GLuint relativeoffset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribFormat, GL_INVALID_OPERATION);
    // The relative offset is counted from the start of each vertex in the binding, on top of the
    // offset given to glBindVertexBuffer. The pointer entries record 0 here because their whole
    // offset is in the binding.
    ctx->setVertexAttribFormat(attribindex, size, type, normalized, relativeoffset, false);
    D::glVertexAttribFormat(attribindex, size, type, normalized, relativeoffset);
}

void glVertexAttribIFormat(GLuint attribindex, GLint size, GLenum type, GLuint relativeoffset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexAttribIFormat, GL_INVALID_OPERATION);
    ctx->setVertexAttribFormat(attribindex, size, type, GL_FALSE, relativeoffset, true);
    D::glVertexAttribIFormat(attribindex, size, type, relativeoffset);
}

void glVertexBindingDivisor(GLuint bindingindex, GLuint divisor) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glVertexBindingDivisor, GL_INVALID_OPERATION);
    // Changes the divisor of every attribute that reads from this slot, in contrast to
    // glVertexAttribDivisor, which first ties one attribute to its own slot.
    ctx->setVertexBindingDivisor(bindingindex, divisor);
    D::glVertexBindingDivisor(bindingindex, divisor);
}

void glPrimitiveRestartIndex(GLuint index) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glPrimitiveRestartIndex, GL_INVALID_OPERATION);
    // Passed on without being recorded in the context.
    D::glPrimitiveRestartIndex(index);
}

// ---- Draws.

void glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode), GL_INVALID_ENUM);
    // The path is chosen anew at each draw, since enabling an attribute or changing its pointer
    // between two draws can alter the answer.
    if (directArrays(ctx)) {
        drawPre(ctx, mode);
        D::glDrawArrays(mode, first, count);
        drawPost(mode);
    } else {
        // The zeros and the null pointer fill the parameters an array draw does not use: index
        // type, indices, their size, instance count and index range.
        ctx->drawWithEmulations(Cmd::DrawArrays, mode, first, count, 0, nullptr, 0, 0, 0, 0);
    }
}

void glDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei primcount) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode), GL_INVALID_ENUM);
    // Tested ahead of the choice of path, so a host without instancing refuses the draw on both
    // paths.
    GLES2_ERROR_IF(!D::glDrawArraysInstanced, GL_INVALID_OPERATION);
    if (directArrays(ctx)) {
        drawPre(ctx, mode);
        D::glDrawArraysInstanced(mode, first, count, primcount);
        drawPost(mode);
    } else {
        ctx->drawWithEmulations(Cmd::DrawArraysInstanced, mode, first, count, 0, nullptr, 0,
                                primcount, 0, 0);
    }
}

// On the direct path `indices` is an offset into the element buffer and `dataSize` plays no part.
// It bounds the client indices when the draw is emulated.
void glDrawElementsWithDataSize(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode) || !GLESvalidate::drawType(type),
                   GL_INVALID_ENUM);
    if (directElements(ctx)) {
        drawPre(ctx, mode);
        D::glDrawElements(mode, count, type, indices);
        drawPost(mode);
    } else {
        // A negative size becomes 0 before the conversion to size_t, where it would otherwise turn
        // into a huge bound and no longer limit the reading of client indices.
        ctx->drawWithEmulations(Cmd::DrawElements, mode, 0, count, type, indices,
                                static_cast<size_t>(std::max(dataSize, 0)), 0, 0, 0);
    }
}

void glDrawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices) {
    // The size is derived from arguments that are not yet checked. That works because
    // plainIndexSize accepts any values and the called entry validates them before it draws.
    glDrawElementsWithDataSize(mode, count, type, indices,
                               static_cast<GLsizei>(plainIndexSize(count, type)));
}

void glDrawElementsInstancedWithDataSize(GLenum mode, GLsizei count, GLenum type,
                                         const GLvoid* indices, GLsizei primcount,
                                         GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode) || !GLESvalidate::drawType(type),
                   GL_INVALID_ENUM);
    GLES2_ERROR_IF(!D::glDrawElementsInstanced, GL_INVALID_OPERATION);
    if (directElements(ctx)) {
        drawPre(ctx, mode);
        D::glDrawElementsInstanced(mode, count, type, indices, primcount);
        drawPost(mode);
    } else {
        // Differs from the plain indexed draw in the instance count, which takes the place of the
        // first zero after the size.
        ctx->drawWithEmulations(Cmd::DrawElementsInstanced, mode, 0, count, type, indices,
                                static_cast<size_t>(std::max(dataSize, 0)), primcount, 0, 0);
    }
}

void glDrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                             GLsizei primcount) {
    glDrawElementsInstancedWithDataSize(mode, count, type, indices, primcount,
                                        static_cast<GLsizei>(plainIndexSize(count, type)));
}

void glDrawRangeElementsWithDataSize(GLenum mode, GLuint start, GLuint end, GLsizei count,
                                     GLenum type, const GLvoid* indices, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode) || !GLESvalidate::drawType(type),
                   GL_INVALID_ENUM);
    GLES2_ERROR_IF(!D::glDrawRangeElements, GL_INVALID_OPERATION);
    if (directElements(ctx)) {
        drawPre(ctx, mode);
        D::glDrawRangeElements(mode, start, end, count, type, indices);
        drawPost(mode);
    } else {
        // `start` and `end` are handed on as the guest gave them; no check in this entry compares
        // them with each other or with the indices.
        ctx->drawWithEmulations(Cmd::DrawRangeElements, mode, 0, count, type, indices,
                                static_cast<size_t>(std::max(dataSize, 0)), 0, start, end);
    }
}

void glDrawRangeElements(GLenum mode, GLuint start, GLuint end, GLsizei count, GLenum type,
                         const GLvoid* indices) {
    glDrawRangeElementsWithDataSize(mode, start, end, count, type, indices,
                                    static_cast<GLsizei>(plainIndexSize(count, type)));
}

void glDrawArraysNullQUARN(GLenum mode, GLint first, GLsizei count) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode), GL_INVALID_ENUM);
    if (directArrays(ctx)) {
        // With all attributes in buffers, the preparation and clean-up run with no draw between
        // them, so the host receives the state changes but no vertices.
        drawPre(ctx, mode);
        drawPost(mode);
    } else {
        ctx->drawWithEmulations(Cmd::DrawArrays, mode, first, count, 0, nullptr, 0, 0, 0, 0);
    }
}

void glDrawElementsNullQUARN(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES2_ERROR_IF(!GLESvalidate::drawMode(mode) || !GLESvalidate::drawType(type),
                   GL_INVALID_ENUM);
    // The same condition as for a real indexed draw, so the element buffer must be bound as well.
    // The host then gets the state changes around the draw without the draw.
    if (directElements(ctx)) {
        drawPre(ctx, mode);
        drawPost(mode);
    } else {
        ctx->drawWithEmulations(Cmd::DrawElements, mode, 0, count, type, indices,
                                plainIndexSize(count, type), 0, 0, 0);
    }
}

void glDrawArraysIndirect(GLenum mode, const void* indirect) {
    GLES2_CTX_OR_RETURN();
    // Vertex and instance counts come from the memory `indirect` refers to, so there is no count
    // to check here. The mode is passed on unchecked, and the host judges it.
    GLES2_ERROR_IF(!D::glDrawArraysIndirect, GL_INVALID_OPERATION);
    D::glDrawArraysIndirect(mode, indirect);
}

void glDrawElementsIndirect(GLenum mode, GLenum type, const void* indirect) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glDrawElementsIndirect, GL_INVALID_OPERATION);
    // The direct and emulated paths of the other draws do not apply: the call goes to the host
    // whatever the attributes read from, without drawPre and drawPost around it.
    D::glDrawElementsIndirect(mode, type, indirect);
}

}  // namespace translator::gles2
