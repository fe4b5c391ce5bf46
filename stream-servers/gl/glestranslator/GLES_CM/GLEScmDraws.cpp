// The GLES 1.x client-array, draw, draw-texture and matrix-palette entry points.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmFrame.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"

using D = GLDispatch;

namespace {

uint64_t indexBytes(GLenum type) {
    return type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
}

}  // namespace

namespace translator::gles1 {

// ---- Client arrays.

namespace {

void arrayPointer(GLEScmContext* ctx, GLenum array, GLint size, GLenum type, GLsizei stride,
                  const GLvoid* pointer, GLsizei dataSize) {
    ctx->setVertexAttribPointer(array, size, type, stride, pointer, dataSize, false, false);
}

}  // namespace

void glVertexPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                                 GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkVertexArrayFormat(size, stride), GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLEScmValidate::checkVertexArrayType(type), GL_INVALID_ENUM);
    arrayPointer(ctx, GL_VERTEX_ARRAY, size, type, stride, pointer, dataSize);
}

void glVertexPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer) {
    glVertexPointerWithDataSize(size, type, stride, pointer, 0);
}

void glColorPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                                GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkColorArrayFormat(size, stride), GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLEScmValidate::checkColorArrayType(type), GL_INVALID_ENUM);
    arrayPointer(ctx, GL_COLOR_ARRAY, 4, type, stride, pointer, dataSize);
}

void glColorPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer) {
    glColorPointerWithDataSize(size, type, stride, pointer, 0);
}

void glNormalPointerWithDataSize(GLenum type, GLsizei stride, const GLvoid* pointer,
                                 GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(stride < 0, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLEScmValidate::checkNormalArrayType(type), GL_INVALID_ENUM);
    arrayPointer(ctx, GL_NORMAL_ARRAY, 3, type, stride, pointer, dataSize);
}

void glNormalPointer(GLenum type, GLsizei stride, const GLvoid* pointer) {
    glNormalPointerWithDataSize(type, stride, pointer, 0);
}

void glTexCoordPointerWithDataSize(GLint size, GLenum type, GLsizei stride,
                                   const GLvoid* pointer, GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLEScmValidate::checkTexCoordArrayFormat(size, stride), GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLEScmValidate::checkTexCoordArrayType(type), GL_INVALID_ENUM);
    arrayPointer(ctx, GL_TEXTURE_COORD_ARRAY, size, type, stride, pointer, dataSize);
}

void glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer) {
    glTexCoordPointerWithDataSize(size, type, stride, pointer, 0);
}

void glPointSizePointerOESWithDataSize(GLenum type, GLsizei stride, const GLvoid* pointer,
                                       GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(stride < 0, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLEScmValidate::checkPointSizeArrayType(type), GL_INVALID_ENUM);
    arrayPointer(ctx, GL_POINT_SIZE_ARRAY_OES, 1, type, stride, pointer, dataSize);
}

void glPointSizePointerOES(GLenum type, GLsizei stride, const GLvoid* pointer) {
    glPointSizePointerOESWithDataSize(type, stride, pointer, 0);
}

// ---- Draws.

void glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(count < 0 || first < 0, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLESvalidate::drawMode(mode), GL_INVALID_ENUM);
    ctx->drawArrays(mode, first, count);
}

void glDrawElementsWithDataSize(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                GLsizei dataSize) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(count < 0, GL_INVALID_VALUE);
    GLES1_ERROR_IF(!GLESvalidate::drawMode(mode) || !GLESvalidate::drawType(type),
                   GL_INVALID_ENUM);
    ctx->drawElements(mode, count, type, indices, static_cast<uint64_t>(std::max(dataSize, 0)));
}

void glDrawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices) {
    // Without a size the indices are taken to be what count and type need.
    const uint64_t size = count > 0 ? static_cast<uint64_t>(count) * indexBytes(type) : 0;
    glDrawElementsWithDataSize(mode, count, type, indices,
                               static_cast<GLsizei>(std::min<uint64_t>(size, INT32_MAX)));
}

// ---- Draw texture.

namespace {

// Failures are reported under this name, whichever entry came here.
template <class T>
void glDrawTexOES(T x, T y, T z, T width, T height) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(width <= 0 || height <= 0, GL_INVALID_VALUE);
    ctx->validateBoundFramebuffer();
    ctx->drawTexOES(static_cast<GLfloat>(x), static_cast<GLfloat>(y), static_cast<GLfloat>(z),
                    static_cast<GLfloat>(width), static_cast<GLfloat>(height));
}

}  // namespace

void glDrawTexsOES(GLshort x, GLshort y, GLshort z, GLshort width, GLshort height) {
    GLES1_CTX_OR_RETURN();
    glDrawTexOES<GLshort>(x, y, z, width, height);
}

void glDrawTexiOES(GLint x, GLint y, GLint z, GLint width, GLint height) {
    GLES1_CTX_OR_RETURN();
    glDrawTexOES<GLint>(x, y, z, width, height);
}

void glDrawTexfOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height) {
    GLES1_CTX_OR_RETURN();
    glDrawTexOES<GLfloat>(x, y, z, width, height);
}

void glDrawTexxOES(GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height) {
    GLES1_CTX_OR_RETURN();
    glDrawTexOES<GLfloat>(fixedToFloat(x), fixedToFloat(y), fixedToFloat(z), fixedToFloat(width),
                          fixedToFloat(height));
}

void glDrawTexsvOES(const GLshort* c) { glDrawTexsOES(c[0], c[1], c[2], c[3], c[4]); }
void glDrawTexivOES(const GLint* c) { glDrawTexiOES(c[0], c[1], c[2], c[3], c[4]); }
void glDrawTexfvOES(const GLfloat* c) { glDrawTexfOES(c[0], c[1], c[2], c[3], c[4]); }
void glDrawTexxvOES(const GLfixed* c) { glDrawTexxOES(c[0], c[1], c[2], c[3], c[4]); }

// ---- Matrix palette: the host must have the ARB matrix-palette and vertex-blend extensions.

namespace {
bool hasMatrixPalette(GLEScmContext* ctx) {
    return ctx->getCaps()->matrixPalette && ctx->getCaps()->vertexBlend;
}
}  // namespace

void glCurrentPaletteMatrixOES(GLuint index) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasMatrixPalette(ctx), GL_INVALID_OPERATION);
    D::glCurrentPaletteMatrixARB(static_cast<GLint>(index));
}

void glLoadPaletteFromModelViewMatrixOES() {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasMatrixPalette(ctx), GL_INVALID_OPERATION);
    GLint matrix[16] = {};
    D::glGetIntegerv(GL_MODELVIEW_MATRIX, matrix);
    D::glMatrixIndexuivARB(1, reinterpret_cast<GLuint*>(matrix));
}

void glMatrixIndexPointerOES(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasMatrixPalette(ctx), GL_INVALID_OPERATION);
    D::glMatrixIndexPointerARB(size, type, stride, pointer);
}

void glWeightPointerOES(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!hasMatrixPalette(ctx), GL_INVALID_OPERATION);
    D::glWeightPointerARB(size, type, stride, pointer);
}

}  // namespace translator::gles1
