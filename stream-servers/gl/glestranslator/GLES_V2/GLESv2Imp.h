#pragma once

// The GLES 2/3 translator's entry points (those built so far) and its interface getter.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

// Stores the EGL layer's interface and returns the translator's table.
GLESiface* static_translator_glesv2_getIfaces(const EGLiface* eglIface);

namespace translator::gles2 {

// The entry point of an extension function offered by name, or null.
void* getProcAddressGles2(const char* name);

void glFlush();
void glFinish();
GLenum glGetError();

// ---- Fixed-function state.
void glBlendColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
void glBlendEquation(GLenum mode);
void glBlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
void glBlendFuncSeparate(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha);
void glClear(GLbitfield mask);
void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
void glClearDepthf(GLclampf depth);
void glClearStencil(GLint s);
void glColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
void glCullFace(GLenum mode);
void glDepthFunc(GLenum func);
void glDepthMask(GLboolean flag);
void glDepthRangef(GLclampf zNear, GLclampf zFar);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
void glFrontFace(GLenum mode);
void glHint(GLenum target, GLenum mode);
GLboolean glIsEnabled(GLenum cap);
void glLineWidth(GLfloat width);
void glPixelStorei(GLenum pname, GLint param);
void glPolygonOffset(GLfloat factor, GLfloat units);
void glSampleCoverage(GLclampf value, GLboolean invert);
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);
void glStencilFunc(GLenum func, GLint ref, GLuint mask);
void glStencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask);
void glStencilMask(GLuint mask);
void glStencilMaskSeparate(GLenum face, GLuint mask);
void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass);
void glStencilOpSeparate(GLenum face, GLenum fail, GLenum zfail, GLenum zpass);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glClearBufferiv(GLenum buffer, GLint drawbuffer, const GLint* value);
void glClearBufferuiv(GLenum buffer, GLint drawbuffer, const GLuint* value);
void glClearBufferfv(GLenum buffer, GLint drawbuffer, const GLfloat* value);
void glClearBufferfi(GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil);
void glEnableiEXT(GLenum target, GLuint index);
void glDisableiEXT(GLenum target, GLuint index);
void glBlendEquationiEXT(GLuint buf, GLenum mode);
void glBlendEquationSeparateiEXT(GLuint buf, GLenum modeRGB, GLenum modeAlpha);
void glBlendFunciEXT(GLuint buf, GLenum src, GLenum dst);
void glBlendFuncSeparateiEXT(GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                             GLenum dstAlpha);
void glColorMaskiEXT(GLuint buf, GLboolean r, GLboolean g, GLboolean b, GLboolean a);
GLboolean glIsEnablediEXT(GLenum target, GLuint index);
void glSampleMaski(GLuint maskNumber, GLbitfield mask);

// ---- State queries.
void glGetBooleanv(GLenum pname, GLboolean* params);
void glGetFloatv(GLenum pname, GLfloat* params);
void glGetIntegerv(GLenum pname, GLint* params);
void glGetInteger64v(GLenum pname, GLint64* params);
void glGetIntegeri_v(GLenum target, GLuint index, GLint* data);
void glGetInteger64i_v(GLenum target, GLuint index, GLint64* data);
void glGetBooleani_v(GLenum target, GLuint index, GLboolean* data);
const GLubyte* glGetString(GLenum name);
const GLubyte* glGetStringi(GLenum name, GLuint index);
void glGetInternalformativ(GLenum target, GLenum internalformat, GLenum pname, GLsizei bufSize,
                           GLint* params);
void glGetMultisamplefv(GLenum pname, GLuint index, GLfloat* val);
GLenum glGetGraphicsResetStatusEXT();
void glGetUnsignedBytevEXT(GLenum pname, GLubyte* data);
void glGetUnsignedBytei_vEXT(GLenum target, GLuint index, GLubyte* data);

// ---- Buffer objects and vertex array objects.
void glGenBuffers(GLsizei n, GLuint* buffers);
void glDeleteBuffers(GLsizei n, const GLuint* buffers);
void glBindBuffer(GLenum target, GLuint buffer);
GLboolean glIsBuffer(GLuint buffer);
void glBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, GLenum usage);
void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data);
void glGetBufferParameteriv(GLenum target, GLenum pname, GLint* params);
void glGetBufferParameteri64v(GLenum target, GLenum pname, GLint64* params);
void glGetBufferPointerv(GLenum target, GLenum pname, GLvoid** params);
GLvoid* glMapBufferRange(GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access);
GLboolean glUnmapBuffer(GLenum target);
void glFlushMappedBufferRange(GLenum target, GLintptr offset, GLsizeiptr length);
void glCopyBufferSubData(GLenum readTarget, GLenum writeTarget, GLintptr readOffset,
                         GLintptr writeOffset, GLsizeiptr size);
void glBindBufferRange(GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                       GLsizeiptr size);
void glBindBufferBase(GLenum target, GLuint index, GLuint buffer);
void glBufferStorageMemEXT(GLenum target, GLsizeiptr size, GLuint memory, GLuint64 offset);
void glGenVertexArraysOES(GLsizei n, GLuint* arrays);
void glBindVertexArrayOES(GLuint array);
void glDeleteVertexArraysOES(GLsizei n, const GLuint* arrays);
GLboolean glIsVertexArrayOES(GLuint array);
void glGenVertexArrays(GLsizei n, GLuint* arrays);
void glBindVertexArray(GLuint array);
void glDeleteVertexArrays(GLsizei n, const GLuint* arrays);
GLboolean glIsVertexArray(GLuint array);

// ---- Exported entry points that do nothing.
void glClearDepth(double depth);
void glDepthRange(double zNear, double zFar);
void glPushAttrib(GLbitfield mask);
void glPushClientAttrib(GLbitfield mask);
void glPopAttrib();
void glPopClientAttrib();
GLboolean glIsRenderbufferEXT(GLuint renderbuffer);
GLboolean glIsFramebufferEXT(GLuint framebuffer);
GLenum glCheckFramebufferStatusEXT(GLenum target);
void glBindRenderbufferEXT(GLenum target, GLuint renderbuffer);
void glDeleteRenderbuffersEXT(GLsizei n, const GLuint* renderbuffers);
void glGenRenderbuffersEXT(GLsizei n, GLuint* renderbuffers);
void glRenderbufferStorageEXT(GLenum target, GLenum internalformat, GLsizei width,
                              GLsizei height);
void glGetRenderbufferParameterivEXT(GLenum target, GLenum pname, GLint* params);
void glBindFramebufferEXT(GLenum target, GLuint framebuffer);
void glDeleteFramebuffersEXT(GLsizei n, const GLuint* framebuffers);
void glGenFramebuffersEXT(GLsizei n, GLuint* framebuffers);
void glFramebufferTexture1DEXT(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level);
void glFramebufferTexture2DEXT(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level);
void glFramebufferTexture3DEXT(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level, GLint zoffset);
void glFramebufferTexture3DOES(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level, GLint zoffset);
void glFramebufferRenderbufferEXT(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                  GLuint renderbuffer);
void glGetFramebufferAttachmentParameterivEXT(GLenum target, GLenum attachment, GLenum pname,
                                              GLint* params);
void glGenerateMipmapEXT(GLenum target);
void glReadnPixelsEXT(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                      GLenum type, GLsizei bufSize, void* data);
void glGetnUniformfvEXT(GLuint program, GLint location, GLsizei bufSize, GLfloat* params);
void glGetnUniformivEXT(GLuint program, GLint location, GLsizei bufSize, GLint* params);

}  // namespace translator::gles2
