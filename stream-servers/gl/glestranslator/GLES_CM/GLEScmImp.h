/*
 * Declares the GLES 1.x calls as C++ functions that keep their GL names inside translator::gles1,
 * so an unqualified glGetIntegerv in that namespace is this translator's and not the host's. No
 * entry takes a context argument; the queries pick up the current context themselves and answer
 * from its state, from its record of fixed-function values or from the host. Many calls come as f
 * and x forms, which carry the same kind of value as a float or as 16.16 fixed point. A refused
 * query returns no error code but leaves one pending, to be collected with glGetError.
 */
#pragma once

// The GLES 1.x translator's entry points (those built so far) and its interface getter.

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmNoops.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

// Stores the EGL layer's interface and returns the translator's table.
GLESiface* static_translator_glescm_getIfaces(const EGLiface* eglIface);

namespace translator::gles1 {

// The entry point of an extension function offered by name, or null.
void* getProcAddressGles1(const char* name);

// ---- Recorded core state.
void glActiveTexture(GLenum texture);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
void glBlendFuncSeparateOES(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha);
void glBlendEquationOES(GLenum mode);
void glBlendEquationSeparateOES(GLenum modeRGB, GLenum modeAlpha);
void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
// The x forms take signed 16.16 numbers: 0x10000 is 1.0 and 0x8000 is 0.5. A plain integer 1
// passed here therefore means 1/65536, not full intensity.
void glClearColorx(GLclampx red, GLclampx green, GLclampx blue, GLclampx alpha);
void glClearDepthf(GLclampf depth);
void glClearDepthx(GLclampx depth);
void glClearStencil(GLint s);
void glColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
void glCullFace(GLenum mode);
void glDepthFunc(GLenum func);
void glDepthMask(GLboolean flag);
void glDepthRangef(GLclampf zNear, GLclampf zFar);
void glDepthRangex(GLclampx zNear, GLclampx zFar);
void glFrontFace(GLenum mode);
void glLineWidth(GLfloat width);
void glLineWidthx(GLfixed width);
// The alignments set here change how many bytes a row of pixels takes in client memory. Under an
// alignment of 4, a row of three GL_RGB byte pixels holds 9 bytes but the next row starts 12 bytes
// on.
void glPixelStorei(GLenum pname, GLint param);
void glPolygonOffset(GLfloat factor, GLfloat units);
void glPolygonOffsetx(GLfixed factor, GLfixed units);
void glSampleCoverage(GLclampf value, GLboolean invert);
void glSampleCoveragex(GLclampx value, GLboolean invert);
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);
void glStencilFunc(GLenum func, GLint ref, GLuint mask);
void glStencilMask(GLuint mask);
void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);

// ---- Host state: recorded too, and passed on only to a host with the fixed-function API.
void glAlphaFunc(GLenum func, GLclampf ref);
// A reference of 0x8000 stands for 0.5. Read back as an integer, alpha references use the full
// integer range instead of 16.16, so 0.5 comes back as 1073741824.
void glAlphaFuncx(GLenum func, GLclampx ref);
void glClipPlanef(GLenum plane, const GLfloat* equation);
// equation points to four coefficients, and plane is counted up from GL_CLIP_PLANE0.
void glClipPlanex(GLenum plane, const GLfixed* equation);
void glFinish();
void glFlush();
void glLogicOp(GLenum opcode);
void glPointParameterf(GLenum pname, GLfloat param);
void glPointParameterx(GLenum pname, GLfixed param);
// The vector forms receive no length, so pname decides how much is read:
// GL_POINT_DISTANCE_ATTENUATION has three values, the other point parameters one.
void glPointParameterfv(GLenum pname, const GLfloat* params);
void glPointParameterxv(GLenum pname, const GLfixed* params);
void glPointSize(GLfloat size);
void glPointSizex(GLfixed size);

// ---- Fixed-function state of the context.
void glEnable(GLenum cap);
void glDisable(GLenum cap);
void glEnableClientState(GLenum array);
void glDisableClientState(GLenum array);
// Selects the unit that texture coordinate arrays refer to. It is separate from glActiveTexture,
// which selects the unit for bindings, the texture matrix and the current coordinates, so changing
// one leaves the other where it was.
void glClientActiveTexture(GLenum texture);
void glColor4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void glColor4x(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha);
// Components run from 0 to 255, with 255 standing for 1.0. The current colour is read back as
// floats whichever form set it.
void glColor4ub(GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha);
void glNormal3f(GLfloat nx, GLfloat ny, GLfloat nz);
void glNormal3x(GLfixed nx, GLfixed ny, GLfixed nz);
void glMultiTexCoord4f(GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q);
void glMultiTexCoord4x(GLenum target, GLfixed s, GLfixed t, GLfixed r, GLfixed q);
void glShadeModel(GLenum mode);
void glFogf(GLenum pname, GLfloat param);
void glFogx(GLenum pname, GLfixed param);
void glFogfv(GLenum pname, const GLfloat* params);
void glFogxv(GLenum pname, const GLfixed* params);
void glLightModelf(GLenum pname, GLfloat param);
void glLightModelx(GLenum pname, GLfixed param);
void glLightModelfv(GLenum pname, const GLfloat* params);
void glLightModelxv(GLenum pname, const GLfixed* params);
void glLightf(GLenum light, GLenum pname, GLfloat param);
void glLightx(GLenum light, GLenum pname, GLfixed param);
// The length of params follows from pname: four values for the colours and the position, three for
// GL_SPOT_DIRECTION, one for the exponent, the cutoff and the attenuation factors.
void glLightfv(GLenum light, GLenum pname, const GLfloat* params);
void glLightxv(GLenum light, GLenum pname, const GLfixed* params);
void glMaterialf(GLenum face, GLenum pname, GLfloat param);
void glMaterialx(GLenum face, GLenum pname, GLfixed param);
void glMaterialfv(GLenum face, GLenum pname, const GLfloat* params);
void glMaterialxv(GLenum face, GLenum pname, const GLfixed* params);
void glClear(GLbitfield mask);
void glHint(GLenum target, GLenum mode);

// ---- Matrix stacks.
void glMatrixMode(GLenum mode);
void glLoadIdentity();
// m points to sixteen values stored column by column, so a translation sits in elements 12, 13 and
// 14.
void glLoadMatrixf(const GLfloat* m);
void glLoadMatrixx(const GLfixed* m);
void glMultMatrixf(const GLfloat* m);
void glMultMatrixx(const GLfixed* m);
void glOrthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
              GLfloat zFar);
void glOrthox(GLfixed left, GLfixed right, GLfixed bottom, GLfixed top, GLfixed zNear,
              GLfixed zFar);
void glFrustumf(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
                GLfloat zFar);
void glFrustumx(GLfixed left, GLfixed right, GLfixed bottom, GLfixed top, GLfixed zNear,
                GLfixed zFar);
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z);
// The angle is in degrees and is fixed point like the axis: 90 degrees is 90 * 65536 = 5898240.
void glRotatex(GLfixed angle, GLfixed x, GLfixed y, GLfixed z);
void glScalef(GLfloat x, GLfloat y, GLfloat z);
void glScalex(GLfixed x, GLfixed y, GLfixed z);
void glTranslatef(GLfloat x, GLfloat y, GLfloat z);
void glTranslatex(GLfixed x, GLfixed y, GLfixed z);
void glPushMatrix();
// Push and pop work on the stack that glMatrixMode selected. The modelview, projection and texture
// stacks each have their own depth, which can be queried, and they report the same maximum.
void glPopMatrix();

// ---- Texture coordinate generation.
void glTexGenfOES(GLenum coord, GLenum pname, GLfloat param);
void glTexGenfvOES(GLenum coord, GLenum pname, const GLfloat* params);
void glTexGeniOES(GLenum coord, GLenum pname, GLint param);
void glTexGenivOES(GLenum coord, GLenum pname, const GLint* params);
void glTexGenxOES(GLenum coord, GLenum pname, GLfixed param);
void glTexGenxvOES(GLenum coord, GLenum pname, const GLfixed* params);

// ---- Buffers and textures. The WithDataSize forms take the byte count of the caller's memory
// at the pointer; what the upload would read must fit in it (GL_INVALID_OPERATION otherwise).
void glGenBuffers(GLsizei n, GLuint* buffers);
// A generated name counts as a buffer for glIsBuffer only once it has been bound, so generating
// names alone is not enough.
void glBindBuffer(GLenum target, GLuint buffer);
void glBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, GLenum usage);
void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data);
void glDeleteBuffers(GLsizei n, const GLuint* buffers);
void glGenTextures(GLsizei n, GLuint* textures);
// The binding belongs to the active texture unit. It also decides which texture's crop rectangle
// the texture parameter queries return, so call glActiveTexture first when another unit is meant.
void glBindTexture(GLenum target, GLuint texture);
void glDeleteTextures(GLsizei n, const GLuint* textures);
void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width,
                  GLsizei height, GLint border, GLenum format, GLenum type, const GLvoid* pixels);
void glTexImage2DWithDataSize(GLenum target, GLint level, GLint internalformat, GLsizei width,
                              GLsizei height, GLint border, GLenum format, GLenum type,
                              const GLvoid* pixels, GLsizei dataSize);
void glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                     GLsizei height, GLenum format, GLenum type, const GLvoid* pixels);
void glTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLsizei width, GLsizei height, GLenum format, GLenum type,
                                 const GLvoid* pixels, GLsizei dataSize);
void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLint border, GLsizei imageSize, const GLvoid* data);
void glCompressedTexImage2DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLint border,
                                        GLsizei imageSize, const GLvoid* data, GLsizei dataSize);
void glCompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                               const GLvoid* data);
void glCompressedTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLsizei width, GLsizei height,
                                           GLenum format, GLsizei imageSize, const GLvoid* data,
                                           GLsizei dataSize);
void glCopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,
                      GLsizei width, GLsizei height, GLint border);
void glCopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,
                         GLint y, GLsizei width, GLsizei height);
void glGenerateMipmapOES(GLenum target);

// ---- Texture environment and parameters.
void glTexEnvf(GLenum target, GLenum pname, GLfloat param);
void glTexEnvfv(GLenum target, GLenum pname, const GLfloat* params);
void glTexEnvi(GLenum target, GLenum pname, GLint param);
void glTexEnviv(GLenum target, GLenum pname, const GLint* params);
void glTexEnvx(GLenum target, GLenum pname, GLfixed param);
void glTexEnvxv(GLenum target, GLenum pname, const GLfixed* params);
void glTexParameterf(GLenum target, GLenum pname, GLfloat param);
// GL_TEXTURE_CROP_RECT_OES needs four values. The scalar forms have room for one and so cannot
// express it.
void glTexParameterfv(GLenum target, GLenum pname, const GLfloat* params);
void glTexParameteri(GLenum target, GLenum pname, GLint param);
void glTexParameteriv(GLenum target, GLenum pname, const GLint* params);
void glTexParameterx(GLenum target, GLenum pname, GLfixed param);
void glTexParameterxv(GLenum target, GLenum pname, const GLfixed* params);

// ---- Client arrays and draws. The WithDataSize forms take the byte count of the client data;
// the plain forms give none, so a draw may read nothing of a client array they set.
void glVertexPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void glVertexPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                                 GLsizei dataSize);
void glColorPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void glColorPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                                GLsizei dataSize);
void glNormalPointer(GLenum type, GLsizei stride, const GLvoid* pointer);
void glNormalPointerWithDataSize(GLenum type, GLsizei stride, const GLvoid* pointer,
                                 GLsizei dataSize);
void glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void glTexCoordPointerWithDataSize(GLint size, GLenum type, GLsizei stride,
                                   const GLvoid* pointer, GLsizei dataSize);
void glPointSizePointerOES(GLenum type, GLsizei stride, const GLvoid* pointer);
void glPointSizePointerOESWithDataSize(GLenum type, GLsizei stride, const GLvoid* pointer,
                                       GLsizei dataSize);
void glDrawArrays(GLenum mode, GLint first, GLsizei count);
// With an element array buffer bound, indices is a byte offset into that buffer; otherwise it is
// an address in client memory.
void glDrawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices);
void glDrawElementsWithDataSize(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                GLsizei dataSize);
void glDrawTexsOES(GLshort x, GLshort y, GLshort z, GLshort width, GLshort height);
void glDrawTexiOES(GLint x, GLint y, GLint z, GLint width, GLint height);
void glDrawTexfOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height);
void glDrawTexxOES(GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height);
// The vector forms read five values in the order of the scalar arguments: x, y, z, width, height.
void glDrawTexsvOES(const GLshort* coords);
void glDrawTexivOES(const GLint* coords);
void glDrawTexfvOES(const GLfloat* coords);
void glDrawTexxvOES(const GLfixed* coords);
void glCurrentPaletteMatrixOES(GLuint index);
void glLoadPaletteFromModelViewMatrixOES();
void glMatrixIndexPointerOES(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void glWeightPointerOES(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);

// ---- Framebuffer objects and renderbuffers (without the framebuffer-object capability every
// entry raises GL_INVALID_OPERATION), EGL image targets and pixel reads. The WithDataSize form
// of glReadPixels takes the byte count of the caller's memory: the rectangle must fit in it
// under the pack alignment (GL_INVALID_OPERATION otherwise).
GLboolean glIsRenderbufferOES(GLuint renderbuffer);
void glBindRenderbufferOES(GLenum target, GLuint renderbuffer);
void glDeleteRenderbuffersOES(GLsizei n, const GLuint* renderbuffers);
void glGenRenderbuffersOES(GLsizei n, GLuint* renderbuffers);
void glRenderbufferStorageOES(GLenum target, GLenum internalformat, GLsizei width,
                              GLsizei height);
void glGetRenderbufferParameterivOES(GLenum target, GLenum pname, GLint* params);
GLboolean glIsFramebufferOES(GLuint framebuffer);
// Framebuffer names are the context's local ones and may differ from the host's. Queries of the
// binding translate the host's name back, so the caller sees the number it knows.
void glBindFramebufferOES(GLenum target, GLuint framebuffer);
void glDeleteFramebuffersOES(GLsizei n, const GLuint* framebuffers);
void glGenFramebuffersOES(GLsizei n, GLuint* framebuffers);
GLenum glCheckFramebufferStatusOES(GLenum target);
void glFramebufferTexture2DOES(GLenum target, GLenum attachment, GLenum textarget,
                               GLuint texture, GLint level);
void glFramebufferRenderbufferOES(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                  GLuint renderbuffer);
void glGetFramebufferAttachmentParameterivOES(GLenum target, GLenum attachment, GLenum pname,
                                              GLint* params);
void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image);
void glEGLImageTargetRenderbufferStorageOES(GLenum target, GLeglImageOES image);
void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid* pixels);
void glReadPixelsWithDataSize(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                              GLenum type, GLvoid* pixels, GLsizei dataSize);

// ---- Queries.
GLenum glGetError();
// The extension string lives in storage of the calling thread and is overwritten by that thread's
// next request for it. Copy it if it must last longer. An unknown name gives null and
// GL_INVALID_ENUM.
const GLubyte* glGetString(GLenum name);
// GL_FALSE has two meanings here: the capability is off, or the name was refused. Only glGetError
// tells them apart.
GLboolean glIsEnabled(GLenum cap);
// Gives GL_FALSE without raising an error for zero, for an unknown name and for a name that was
// generated but not yet bound.
GLboolean glIsBuffer(GLuint buffer);
GLboolean glIsTexture(GLuint texture);
// No length is passed, so the caller must know it: a matrix writes 16 values, and
// GL_COMPRESSED_TEXTURE_FORMATS writes as many as GL_NUM_COMPRESSED_TEXTURE_FORMATS reports.
// Colours and normals are mapped to integers by their own rule, not simply rounded.
void glGetIntegerv(GLenum pname, GLint* params);
// A value is GL_TRUE when it differs from zero before any conversion to an integer, so a fog
// density of 0.25 is GL_TRUE.
void glGetBooleanv(GLenum pname, GLboolean* params);
void glGetFloatv(GLenum pname, GLfloat* params);
// State values are scaled to 16.16 even when they are counts: a stack depth of 1 comes back as
// 65536.
void glGetFixedv(GLenum pname, GLfixed* params);
// A buffer must be bound to target, otherwise the call raises GL_INVALID_OPERATION. A bad target
// or pname is reported first, as GL_INVALID_ENUM.
void glGetBufferParameteriv(GLenum target, GLenum pname, GLint* params);
// equation must have room for four values. They are fetched as doubles and narrowed to floats.
void glGetClipPlanef(GLenum plane, GLfloat* equation);
void glGetClipPlanex(GLenum plane, GLfixed* equation);
void glGetLightfv(GLenum light, GLenum pname, GLfloat* params);
// On a refused light or pname, params keeps what it held before the call.
void glGetLightxv(GLenum light, GLenum pname, GLfixed* params);
void glGetMaterialfv(GLenum face, GLenum pname, GLfloat* params);
void glGetMaterialxv(GLenum face, GLenum pname, GLfixed* params);
// Returns what the pointer call was given: a client address, or a byte offset in pointer form when
// the array comes from a buffer.
void glGetPointerv(GLenum pname, GLvoid** params);
void glGetTexEnvfv(GLenum target, GLenum pname, GLfloat* params);
void glGetTexEnviv(GLenum target, GLenum pname, GLint* params);
// GL_TEXTURE_ENV_MODE comes back as the bare enumerant, while the environment colour is scaled to
// 16.16.
void glGetTexEnvxv(GLenum target, GLenum pname, GLfixed* params);
void glGetTexParameterfv(GLenum target, GLenum pname, GLfloat* params);
void glGetTexParameteriv(GLenum target, GLenum pname, GLint* params);
// Ordinary parameters come back unscaled, so GL_LINEAR stays 9729. The crop rectangle is the
// exception: its four integers are scaled to 16.16.
void glGetTexParameterxv(GLenum target, GLenum pname, GLfixed* params);
void glGetTexGenfvOES(GLenum coord, GLenum pname, GLfloat* params);
void glGetTexGenivOES(GLenum coord, GLenum pname, GLint* params);
// Writes a single fixed-point value, whatever pname is.
void glGetTexGenxvOES(GLenum coord, GLenum pname, GLfixed* params);

}  // namespace translator::gles1
