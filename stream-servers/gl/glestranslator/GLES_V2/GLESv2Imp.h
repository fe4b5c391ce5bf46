/*
 * Declares a GLES front end as free functions in translator::gles2, named and typed after the
 * standard GL calls, for callers that need GL run through a translator instead of directly on the
 * host. Control starts at the interface getter, which takes the EGL layer's callbacks and gives
 * out the function table; extension functions can also be looked up by name. No entry point takes
 * a context, so calls are tied together by GL's current-context state: bindings, the program in
 * use and the error flag set by one call shape the next. The namespace matters, because the GLES
 * headers declare many of the same names globally: unqualified calls inside it pick these
 * versions, while a using-directive outside it makes such calls ambiguous. Forms ending in
 * WithDataSize add a byte bound for memory whose extent a plain GL signature cannot express.
 */
#pragma once

// The GLES 2/3 translator's entry points (those built so far) and its interface getter.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

// Stores the EGL layer's interface and returns the translator's table.
GLESiface* static_translator_glesv2_getIfaces(const EGLiface* eglIface);

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2UniformSetters.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Textures.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Framebuffers.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Samplers.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2QueryObjects.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2TransformFeedback.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Syncs.h"

namespace translator::gles2 {

// The entry point of an extension function offered by name, or null.
void* getProcAddressGles2(const char* name);

void glFlush();
void glFinish();
// Reading the error also clears it, so a check added in one place takes the error away from
// whoever would have asked next.
GLenum glGetError();

// ---- EGL images as texture and renderbuffer storage.
void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image);
// GLeglImageOES is a plain void pointer typedef, so the compiler accepts any object pointer here
// and cannot catch a wrong handle. The storage goes to the renderbuffer bound to target, which
// therefore has to be bound first.
void glEGLImageTargetRenderbufferStorageOES(GLenum target, GLeglImageOES image);
// Copies what the current read buffer shows into the image, upside down.
void blitFromCurrentReadBufferTAVORO(void* image);

// ---- Fixed-function state.
void glBlendColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
void glBlendEquation(GLenum mode);
void glBlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
// Arguments are paired by channel, source then destination for RGB, then the same for alpha. All
// four are GLenum, so a swapped pair compiles and only shows up as wrong blending.
void glBlendFuncSeparate(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha);
// GL applies the scissor box and the write masks to clears too: after glDepthMask(GL_FALSE) the
// depth bit in mask changes nothing.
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
// The value persists and affects later pixel transfers. With GL's default unpack alignment of 4, a
// row of three RGB byte pixels holds 9 bytes, but the next row starts at byte 12, so tightly
// packed data needs alignment 1.
void glPixelStorei(GLenum pname, GLint param);
void glPolygonOffset(GLfloat factor, GLfloat units);
void glSampleCoverage(GLclampf value, GLboolean invert);
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);
void glStencilFunc(GLenum func, GLint ref, GLuint mask);
// GL ANDs mask with both ref and the stored value before comparing: ref 0x13 with mask 0x0F
// compares as 3. Separate state per face means that a later glStencilFunc call overwrites both
// faces.
void glStencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask);
void glStencilMask(GLuint mask);
void glStencilMaskSeparate(GLenum face, GLuint mask);
void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass);
void glStencilOpSeparate(GLenum face, GLenum fail, GLenum zfail, GLenum zpass);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
// The variant has to match the buffer's type: iv for signed integer colour or stencil, uiv for
// unsigned colour, fv for float or fixed-point colour or depth. No count is passed, so a colour
// clear reads four values from the pointer and a stencil or depth clear reads one.
void glClearBufferiv(GLenum buffer, GLint drawbuffer, const GLint* value);
void glClearBufferuiv(GLenum buffer, GLint drawbuffer, const GLuint* value);
void glClearBufferfv(GLenum buffer, GLint drawbuffer, const GLfloat* value);
void glClearBufferfi(GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil);
void glEnableiEXT(GLenum target, GLuint index);
void glDisableiEXT(GLenum target, GLuint index);
// The indexed forms change one draw buffer, while their plain counterparts set all of them.
// Per-buffer state must therefore be set after any plain call, or that call wipes it out.
void glBlendEquationiEXT(GLuint buf, GLenum mode);
void glBlendEquationSeparateiEXT(GLuint buf, GLenum modeRGB, GLenum modeAlpha);
void glBlendFunciEXT(GLuint buf, GLenum src, GLenum dst);
void glBlendFuncSeparateiEXT(GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                             GLenum dstAlpha);
void glColorMaskiEXT(GLuint buf, GLboolean r, GLboolean g, GLboolean b, GLboolean a);
GLboolean glIsEnablediEXT(GLenum target, GLuint index);
// Each mask word covers 32 samples, so sample 35 is bit 3 of word 1 (32 * 1 + 3).
void glSampleMaski(GLuint maskNumber, GLbitfield mask);

// ---- State queries.
void glGetBooleanv(GLenum pname, GLboolean* params);
void glGetFloatv(GLenum pname, GLfloat* params);
// These queries carry no buffer size, so the caller must know how much pname writes: GL_VIEWPORT
// fills four values, and GL_COMPRESSED_TEXTURE_FORMATS fills as many as
// GL_NUM_COMPRESSED_TEXTURE_FORMATS reports.
void glGetIntegerv(GLenum pname, GLint* params);
void glGetInteger64v(GLenum pname, GLint64* params);
void glGetIntegeri_v(GLenum target, GLuint index, GLint* data);
void glGetInteger64i_v(GLenum target, GLuint index, GLint64* data);
void glGetBooleani_v(GLenum target, GLuint index, GLboolean* data);
const GLubyte* glGetString(GLenum name);
const GLubyte* glGetStringi(GLenum name, GLuint index);
// bufSize counts GLint values, not bytes: 16 means room for 64 bytes.
void glGetInternalformativ(GLenum target, GLenum internalformat, GLenum pname, GLsizei bufSize,
                           GLint* params);
void glGetMultisamplefv(GLenum pname, GLuint index, GLfloat* val);
GLenum glGetGraphicsResetStatusEXT();
// data has no length either. A UUID query writes GL_UUID_SIZE_EXT bytes, which is 16.
void glGetUnsignedBytevEXT(GLenum pname, GLubyte* data);
void glGetUnsignedBytei_vEXT(GLenum target, GLuint index, GLubyte* data);

// ---- Buffer objects and vertex array objects.
void glGenBuffers(GLsizei n, GLuint* buffers);
void glDeleteBuffers(GLsizei n, const GLuint* buffers);
void glBindBuffer(GLenum target, GLuint buffer);
GLboolean glIsBuffer(GLuint buffer);
// Replaces the whole data store and ends any mapping of the old one, so pointers from
// glMapBufferRange become invalid. Null data allocates the size but leaves the contents undefined.
void glBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, GLenum usage);
// The range has to lie inside the existing store: offset 96 with size 64 ends at 160, so on a
// 128-byte buffer GL raises GL_INVALID_VALUE and writes nothing.
void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data);
void glGetBufferParameteriv(GLenum target, GLenum pname, GLint* params);
void glGetBufferParameteri64v(GLenum target, GLenum pname, GLint64* params);
void glGetBufferPointerv(GLenum target, GLenum pname, GLvoid** params);
GLvoid* glMapBufferRange(GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access);
// GL_FALSE means that the contents were lost while mapped, and the caller has to upload them
// again. The mapped pointer is dead after this call whatever it returns.
GLboolean glUnmapBuffer(GLenum target);
// offset counts from the start of the mapping, not of the buffer: with a mapping that begins at
// 256, offset 16 flushes from buffer byte 272. The mapping must have been made with
// GL_MAP_FLUSH_EXPLICIT_BIT.
void glFlushMappedBufferRange(GLenum target, GLintptr offset, GLsizeiptr length);
void glCopyBufferSubData(GLenum readTarget, GLenum writeTarget, GLintptr readOffset,
                         GLintptr writeOffset, GLsizeiptr size);
// Besides the indexed slot, GL also changes the general binding of target, so a following
// glBufferData on that target acts on this buffer.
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

// ---- Shader and program objects.
GLuint glCreateShader(GLenum type);
// Null lengths, or a negative entry in it, means that the string ends at its NUL. With lengths {5,
// -1} the first string gives exactly five bytes and the second runs to its terminator. The new
// source replaces the old one completely but has no effect until the next compile.
void glShaderSource(GLuint shader, GLsizei count, const GLchar* const* strings,
                    const GLint* lengths);
// As glShaderSource; `available[i]` bounds the bytes read from strings[i].
void glShaderSourceWithDataSize(GLuint shader, GLsizei count, const GLchar* const* strings,
                                const GLint* lengths, const size_t* available);
void glCompileShader(GLuint shader);
// A shader still attached to a program is only marked for deletion and goes away once detached, so
// deleting right after attaching is valid.
void glDeleteShader(GLuint shader);
void glGetShaderiv(GLuint shader, GLenum pname, GLint* params);
// bufSize includes the terminator while the returned length does not: a size of 8 yields at most 7
// characters and a length of 7.
void glGetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
void glGetShaderSource(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source);
void glGetShaderPrecisionFormat(GLenum shaderType, GLenum precisionType, GLint* range,
                                GLint* precision);
void glShaderBinary(GLsizei count, const GLuint* shaders, GLenum binaryFormat,
                    const void* binary, GLsizei length);
void glReleaseShaderCompiler();
GLboolean glIsShader(GLuint shader);
GLuint glCreateProgram();
void glDeleteProgram(GLuint program);
void glAttachShader(GLuint program, GLuint shader);
void glDetachShader(GLuint program, GLuint shader);
// Takes effect at the next glLinkProgram. On a program that is already linked the old locations
// stay in force until it is linked again.
void glBindAttribLocation(GLuint program, GLuint index, const GLchar* name);
GLint glGetAttribLocation(GLuint program, const GLchar* name);
void glGetActiveAttrib(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                       GLint* size, GLenum* type, GLchar* name);
void glGetAttachedShaders(GLuint program, GLsizei maxCount, GLsizei* count, GLuint* shaders);
// Fixes what was set up beforehand: attached compiled shaders, attribute locations, transform
// feedback varyings and the separable parameter. The function returns nothing, so success has to
// be read through GL_LINK_STATUS. Relinking can move uniform locations and resets uniform values,
// so cached ones must be fetched again.
void glLinkProgram(GLuint program);
void glValidateProgram(GLuint program);
void glUseProgram(GLuint program);
void glGetProgramiv(GLuint program, GLenum pname, GLint* params);
void glGetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
GLboolean glIsProgram(GLuint program);
void glTransformFeedbackVaryings(GLuint program, GLsizei count, const GLchar* const* varyings,
                                 GLenum bufferMode);
void glGetTransformFeedbackVarying(GLuint program, GLuint index, GLsizei bufSize,
                                   GLsizei* length, GLsizei* size, GLenum* type, GLchar* name);
void glProgramParameteri(GLuint program, GLenum pname, GLint value);
// A driver may refuse a binary it wrote earlier, for instance after a driver change. Callers
// should check GL_LINK_STATUS and keep the sources for a normal link.
void glProgramBinary(GLuint program, GLenum binaryFormat, const void* binary, GLsizei length);
void glGetProgramBinary(GLuint program, GLsizei bufSize, GLsizei* length, GLenum* binaryFormat,
                        void* binary);
GLint glGetFragDataLocation(GLuint program, const GLchar* name);

// ---- Uniforms (the value setters are in GLESv2UniformSetters.h).
GLint glGetUniformLocation(GLuint program, const GLchar* name);
// The number of values written follows the uniform's declared type, so a mat4 writes 16 floats;
// the caller has to size params from that type.
void glGetUniformfv(GLuint program, GLint location, GLfloat* params);
void glGetUniformiv(GLuint program, GLint location, GLint* params);
void glGetUniformuiv(GLuint program, GLint location, GLuint* params);
void glGetActiveUniform(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                        GLint* size, GLenum* type, GLchar* name);
void glUniformBlockBinding(GLuint program, GLuint blockIndex, GLuint binding);
// An unknown name yields GL_INVALID_INDEX, an unsigned value, so the "less than zero" test used
// for uniform locations never matches here.
GLuint glGetUniformBlockIndex(GLuint program, const GLchar* name);
// Writes one index per name and puts GL_INVALID_INDEX where a name is not active, without failing
// the batch. Those entries must be filtered out before glGetActiveUniformsiv, which rejects its
// entire list if one index is out of range.
void glGetUniformIndices(GLuint program, GLsizei count, const GLchar* const* names,
                         GLuint* indices);
void glGetActiveUniformBlockiv(GLuint program, GLuint index, GLenum pname, GLint* params);
void glGetActiveUniformBlockName(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                                 GLchar* name);
void glGetActiveUniformsiv(GLuint program, GLsizei count, const GLuint* indices, GLenum pname,
                           GLint* params);

// ---- Program pipelines, separable programs, program resources and compute.
void glMemoryBarrier(GLbitfield barriers);
void glMemoryBarrierByRegion(GLbitfield barriers);
void glGenProgramPipelines(GLsizei n, GLuint* pipelines);
void glDeleteProgramPipelines(GLsizei n, const GLuint* pipelines);
// A program made current with glUseProgram takes precedence over the bound pipeline. Call
// glUseProgram(0) first, or the pipeline has no effect on draws.
void glBindProgramPipeline(GLuint pipeline);
void glGetProgramPipelineiv(GLuint pipeline, GLenum pname, GLint* params);
void glGetProgramPipelineInfoLog(GLuint pipeline, GLsizei bufSize, GLsizei* length,
                                 GLchar* infoLog);
void glValidateProgramPipeline(GLuint pipeline);
GLboolean glIsProgramPipeline(GLuint pipeline);
void glUseProgramStages(GLuint pipeline, GLbitfield stages, GLuint program);
// Selects which program of the pipeline receives plain glUniform calls when no program is current
// through glUseProgram.
void glActiveShaderProgram(GLuint pipeline, GLuint program);
// Does the work of create, source, compile, attach and link in one call. There is no lengths
// argument, so each string must be NUL-terminated, and a compile failure has to be read from the
// returned program's link status and log.
GLuint glCreateShaderProgramv(GLenum type, GLsizei count, const GLchar* const* strings);
void glGetProgramInterfaceiv(GLuint program, GLenum programInterface, GLenum pname,
                             GLint* params);
// bufSize and length count GLint values. One property can yield several of them, as
// GL_ACTIVE_VARIABLES does, so propCount alone does not size params.
void glGetProgramResourceiv(GLuint program, GLenum programInterface, GLuint index,
                            GLsizei propCount, const GLenum* props, GLsizei bufSize,
                            GLsizei* length, GLint* params);
GLuint glGetProgramResourceIndex(GLuint program, GLenum programInterface, const GLchar* name);
GLint glGetProgramResourceLocation(GLuint program, GLenum programInterface, const GLchar* name);
void glGetProgramResourceName(GLuint program, GLenum programInterface, GLuint index,
                              GLsizei bufSize, GLsizei* length, GLchar* name);
void glBindImageTexture(GLuint unit, GLuint texture, GLint level, GLboolean layered,
                        GLint layer, GLenum access, GLenum format);
// Counts work groups, not invocations, so round up: 1000 items with a local size of 64 need (1000
// + 63) / 64 = 16 groups, since 15 would cover only 960.
void glDispatchCompute(GLuint numGroupsX, GLuint numGroupsY, GLuint numGroupsZ);
// indirect is a byte offset into the buffer bound to GL_DISPATCH_INDIRECT_BUFFER, where three
// GLuint counts are read. It must be a multiple of 4 and not negative.
void glDispatchComputeIndirect(GLintptr indirect);

// ---- Vertex attributes and draws. The WithDataSize forms take the byte size of client data.
void glEnableVertexAttribArray(GLuint index);
void glDisableVertexAttribArray(GLuint index);
void glVertexAttrib1f(GLuint index, GLfloat x);
// Sets the constant used while the attribute's array is disabled. Missing components default to 0,
// 0 and 1, so passing 3 and 5 gives (3, 5, 0, 1).
void glVertexAttrib2f(GLuint index, GLfloat x, GLfloat y);
void glVertexAttrib3f(GLuint index, GLfloat x, GLfloat y, GLfloat z);
void glVertexAttrib4f(GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w);
void glVertexAttrib1fv(GLuint index, const GLfloat* values);
void glVertexAttrib2fv(GLuint index, const GLfloat* values);
void glVertexAttrib3fv(GLuint index, const GLfloat* values);
void glVertexAttrib4fv(GLuint index, const GLfloat* values);
void glVertexAttribI4i(GLuint index, GLint x, GLint y, GLint z, GLint w);
void glVertexAttribI4ui(GLuint index, GLuint x, GLuint y, GLuint z, GLuint w);
void glVertexAttribI4iv(GLuint index, const GLint* v);
void glVertexAttribI4uiv(GLuint index, const GLuint* v);
// With a buffer bound to GL_ARRAY_BUFFER, pointer is a byte offset into it. Without one it is a
// client address that must stay readable until the draws using it, because this call passes no
// extent.
void glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized,
                           GLsizei stride, const GLvoid* pointer);
// For stride 0, size 3 and GL_FLOAT a vertex takes 12 bytes, so a dataSize of 48 holds four. With
// stride 16 the last vertex needs no padding, so four vertices need 3 * 16 + 12 = 60 bytes.
void glVertexAttribPointerWithDataSize(GLuint index, GLint size, GLenum type,
                                       GLboolean normalized, GLsizei stride,
                                       const GLvoid* pointer, GLsizei dataSize);
// The shader receives the integers unconverted, which is why there is no normalized flag. The
// shader input has to be declared as an integer type.
void glVertexAttribIPointer(GLuint index, GLint size, GLenum type, GLsizei stride,
                            const GLvoid* pointer);
void glVertexAttribIPointerWithDataSize(GLuint index, GLint size, GLenum type, GLsizei stride,
                                        const GLvoid* pointer, GLsizei dataSize);
void glGetVertexAttribfv(GLuint index, GLenum pname, GLfloat* params);
void glGetVertexAttribiv(GLuint index, GLenum pname, GLint* params);
void glGetVertexAttribPointerv(GLuint index, GLenum pname, GLvoid** pointer);
void glGetVertexAttribIiv(GLuint index, GLenum pname, GLint* params);
void glGetVertexAttribIuiv(GLuint index, GLenum pname, GLuint* params);
// A divisor of 3 gives instances 0 to 2 element 0 and instances 3 to 5 element 1. In GLES 3.1 this
// call also points the attribute back at the binding of the same index, undoing an earlier
// glVertexAttribBinding.
void glVertexAttribDivisor(GLuint index, GLuint divisor);
void glBindVertexBuffer(GLuint bindingindex, GLuint buffer, GLintptr offset, GLsizei stride);
void glVertexAttribBinding(GLuint attribindex, GLuint bindingindex);
// relativeoffset is added to the binding's own address. With binding offset 64, stride 20 and
// relativeoffset 12, vertex 2 is read at 64 + 2 * 20 + 12 = 116.
void glVertexAttribFormat(GLuint attribindex, GLint size, GLenum type, GLboolean normalized,
                          GLuint relativeoffset);
void glVertexAttribIFormat(GLuint attribindex, GLint size, GLenum type, GLuint relativeoffset);
void glVertexBindingDivisor(GLuint bindingindex, GLuint divisor);
void glPrimitiveRestartIndex(GLuint index);
void glDrawArrays(GLenum mode, GLint first, GLsizei count);
// primcount is the number of instances, not of primitives.
void glDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei primcount);
void glDrawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices);
// dataSize is in bytes while count is in indices: six GL_UNSIGNED_SHORT indices take 12 bytes.
void glDrawElementsWithDataSize(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                GLsizei dataSize);
void glDrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                             GLsizei primcount);
void glDrawElementsInstancedWithDataSize(GLenum mode, GLsizei count, GLenum type,
                                         const GLvoid* indices, GLsizei primcount,
                                         GLsizei dataSize);
// start and end are the caller's promise about the smallest and largest index used. An index
// outside them gives undefined results, so widen the range whenever the index data changes.
void glDrawRangeElements(GLenum mode, GLuint start, GLuint end, GLsizei count, GLenum type,
                         const GLvoid* indices);
void glDrawRangeElementsWithDataSize(GLenum mode, GLuint start, GLuint end, GLsizei count,
                                     GLenum type, const GLvoid* indices, GLsizei dataSize);
void glDrawArraysNullQUARN(GLenum mode, GLint first, GLsizei count);
void glDrawElementsNullQUARN(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices);
void glDrawArraysIndirect(GLenum mode, const void* indirect);
void glDrawElementsIndirect(GLenum mode, GLenum type, const void* indirect);

// ---- Debug output (the unsuffixed forms are always refused: the host table never has them).
void glDebugMessageControlKHR(GLenum source, GLenum type, GLenum severity, GLsizei count,
                              const GLuint* ids, GLboolean enabled);
void glDebugMessageInsertKHR(GLenum source, GLenum type, GLuint id, GLenum severity,
                             GLsizei length, const GLchar* buf);
// The caller's callback and parameter never reach the host: a non-null callback has the host
// report to the translator's own logger, a null one stops that.
void glDebugMessageCallbackKHR(GLDEBUGPROCKHR callback, const void* userParam);
// Returns the number of messages fetched and removes them from the log. Texts are packed back to
// back and lengths include the terminators: "ab" and "cdef" give 3 and 5, so the second starts at
// byte 3. While a debug callback is installed, GL sends messages there and not to this log.
GLuint glGetDebugMessageLogKHR(GLuint count, GLsizei bufSize, GLenum* sources, GLenum* types,
                               GLuint* ids, GLenum* severities, GLsizei* lengths,
                               GLchar* messageLog);
void glPushDebugGroupKHR(GLenum source, GLuint id, GLsizei length, const GLchar* message);
// Also restores the message filters that were in force at the matching push, so
// glDebugMessageControlKHR changes made inside a group end with it.
void glPopDebugGroupKHR();
// The forms for guest memory: `dataSize` bytes are readable at the ids or the message. A
// message of negative length must end within them; the host is given its explicit length.
void glDebugMessageControlKHRWithDataSize(GLenum source, GLenum type, GLenum severity,
                                          GLsizei count, const GLuint* ids, GLboolean enabled,
                                          GLsizei dataSize);
// With length -1 and the bytes "frame" plus a NUL, a dataSize of 6 includes the terminator and the
// message length is 5. A dataSize of 5 stops before the terminator, so the message does not end in
// bounds.
void glDebugMessageInsertKHRWithDataSize(GLenum source, GLenum type, GLuint id,
                                         GLenum severity, GLsizei length, const GLchar* buf,
                                         GLsizei dataSize);
void glPushDebugGroupKHRWithDataSize(GLenum source, GLuint id, GLsizei length,
                                     const GLchar* message, GLsizei dataSize);
void glDebugMessageControl(GLenum source, GLenum type, GLenum severity, GLsizei count,
                           const GLuint* ids, GLboolean enabled);
void glDebugMessageInsert(GLenum source, GLenum type, GLuint id, GLenum severity,
                          GLsizei length, const GLchar* buf);
void glDebugMessageCallback(GLDEBUGPROC callback, const void* userParam);
GLuint glGetDebugMessageLog(GLuint count, GLsizei bufSize, GLenum* sources, GLenum* types,
                            GLuint* ids, GLenum* severities, GLsizei* lengths,
                            GLchar* messageLog);
void glPushDebugGroup(GLenum source, GLuint id, GLsizei length, const GLchar* message);
void glPopDebugGroup();

// Draws one triangle `count` times on the host, on objects of its own, and reports the wall
// time and the calling thread's CPU time of the run in microseconds. Host callers only.
void glTestHostDriverPerformance(GLuint count, uint64_t* wallTimeUs, uint64_t* cpuTimeUs);

// ---- External semaphores and memory objects: host names, passed on unchanged. The fd imports
// serve host callers only: on success the host owns the descriptor.
void glGenSemaphoresEXT(GLsizei n, GLuint* semaphores);
void glDeleteSemaphoresEXT(GLsizei n, const GLuint* semaphores);
GLboolean glIsSemaphoreEXT(GLuint semaphore);
void glSemaphoreParameterui64vEXT(GLuint semaphore, GLenum pname, const GLuint64* params);
void glGetSemaphoreParameterui64vEXT(GLuint semaphore, GLenum pname, GLuint64* params);
// textures and srcLayouts are parallel arrays of numTextureBarriers entries, whereas buffers has
// its own count and no layouts. Each layout has to agree with the one the signalling side left
// that texture in.
void glWaitSemaphoreEXT(GLuint semaphore, GLuint numBufferBarriers, const GLuint* buffers,
                        GLuint numTextureBarriers, const GLuint* textures,
                        const GLenum* srcLayouts);
void glSignalSemaphoreEXT(GLuint semaphore, GLuint numBufferBarriers, const GLuint* buffers,
                          GLuint numTextureBarriers, const GLuint* textures,
                          const GLenum* dstLayouts);
void glImportSemaphoreFdEXT(GLuint semaphore, GLenum handleType, GLint fd);
void glImportSemaphoreWin32HandleEXT(GLuint semaphore, GLenum handleType, void* handle);
// Returns no status, so the caller has to check glGetError to learn who owns fd: after a failed
// import it is still the caller's to close, and after a successful one closing it would pull it
// from under the driver.
void glImportMemoryFdEXT(GLuint memory, GLuint64 size, GLenum handleType, GLint fd);
// Unlike the fd form, importing an NT handle does not transfer ownership, so the caller still
// closes it.
void glImportMemoryWin32HandleEXT(GLuint memory, GLuint64 size, GLenum handleType,
                                  void* handle);
void glCreateMemoryObjectsEXT(GLsizei n, GLuint* memoryObjects);
void glDeleteMemoryObjectsEXT(GLsizei n, const GLuint* memoryObjects);
GLboolean glIsMemoryObjectEXT(GLuint memoryObject);
// Parameters have to be set between creating the object and importing into it, since a successful
// import makes the object immutable.
void glMemoryObjectParameterivEXT(GLuint memoryObject, GLenum pname, const GLint* params);
void glGetMemoryObjectParameterivEXT(GLuint memoryObject, GLenum pname, GLint* params);
// The storage is immutable, so levels cannot grow later. It is limited by the larger side: 256 by
// 64 allows at most 9 levels, 256 down to 1.
void glTexStorageMem2DEXT(GLenum target, GLsizei levels, GLenum internalFormat, GLsizei width,
                          GLsizei height, GLuint memory, GLuint64 offset);
void glTexStorageMem2DMultisampleEXT(GLenum target, GLsizei samples, GLenum internalFormat,
                                     GLsizei width, GLsizei height,
                                     GLboolean fixedSampleLocations, GLuint memory,
                                     GLuint64 offset);
void glTexStorageMem3DEXT(GLenum target, GLsizei levels, GLenum internalFormat, GLsizei width,
                          GLsizei height, GLsizei depth, GLuint memory, GLuint64 offset);
void glTexStorageMem3DMultisampleEXT(GLenum target, GLsizei samples, GLenum internalFormat,
                                     GLsizei width, GLsizei height, GLsizei depth,
                                     GLboolean fixedSampleLocations, GLuint memory,
                                     GLuint64 offset);

// ---- Texture snapshot slots of the interface table.
void saveTexturePreSave();
void saveTexturePostSave();
void saveTexture(SaveableTexture* texture, tavoro::base::Stream* stream);
// A texture to be filled by `loader` at its first restore; the caller owns it.
SaveableTexture* createTexture(GlobalNameSpace* globalNameSpace,
                               std::function<void(SaveableTexture*)> loader);
// createTexture postpones its loader to the first restore, so whatever the std::function captured
// has to remain valid long after createTexture returned.
void restoreTexture(SaveableTexture* texture);

// ---- Exported entry points that do nothing.
void glClearDepth(double depth);
// Takes doubles, unlike glDepthRangef, which is the form that carries GLES depth range state.
// Leaving out the "f" still compiles.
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
// Having no effect also means that the output array is not filled: its elements keep their
// previous contents and must not be taken for generated names.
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
