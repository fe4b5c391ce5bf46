#pragma once

// Texture, sampler and pixel read-back entry points of the GLES 2/3 translator. The
// WithDataSize forms take the byte count of the caller's memory at the pointer: what the host
// would read or write under the context's pixel-store state must fit in it
// (GL_INVALID_OPERATION otherwise, and no host call). With a pixel buffer bound the pointer is
// an offset into it and is never read here.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdint>

class GLESv2Context;
class TextureData;

namespace translator::gles2 {

// The bytes an image of width x height x depth of (format, type) spans in caller memory under
// the context's pack (or unpack) state: alignment, row length, skipped pixels and rows and, for
// 3D uploads, image height and skipped images. 0 for an empty image; kPixelSizeOverflow for an
// unknown (format, type), a negative size or state, or a span past 64 bits.
uint64_t clientImageBytes(const GLESv2Context* ctx, bool pack, bool threeD, GLenum format,
                          GLenum type, int64_t width, int64_t height, int64_t depth);

// The record of the texture bound to the target on the context's active unit, made on first
// use; null without a share group.
TextureData* getTextureTargetData(GLESv2Context* ctx, GLenum target);

// glBindTexture on a given context (also the one being initialised, which need not be current).
void bindTexture(GLESv2Context* ctx, GLenum target, GLuint texture);

void glActiveTexture(GLenum texture);
void glBindTexture(GLenum target, GLuint texture);
void glGenTextures(GLsizei n, GLuint* textures);
void glDeleteTextures(GLsizei n, const GLuint* textures);
GLboolean glIsTexture(GLuint texture);
GLuint glGetGlobalTexName(GLuint texture);
void glTexParameteriHOST(GLenum target, GLenum pname, GLint param);
void glGenerateMipmap(GLenum target);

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
void glTexImage3D(GLenum target, GLint level, GLint internalformat, GLsizei width,
                  GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
                  const GLvoid* pixels);
void glTexImage3DWithDataSize(GLenum target, GLint level, GLint internalformat, GLsizei width,
                              GLsizei height, GLsizei depth, GLint border, GLenum format,
                              GLenum type, const GLvoid* pixels, GLsizei dataSize);
void glTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                     GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                     const GLvoid* pixels);
void glTexSubImage3DWithDataSize(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                                 GLenum format, GLenum type, const GLvoid* pixels,
                                 GLsizei dataSize);
// The checks and texture-record steps of immutable 2D storage, shared by the storage entries;
// the format to hand the host goes to *hostInternalFormat. GL_NO_ERROR, or the error to report
// (nothing recorded then).
GLenum prepareTexStorage2D(GLESv2Context* ctx, GLenum target, GLsizei levels,
                           GLenum internalformat, GLsizei width, GLsizei height,
                           GLenum* hostInternalFormat);
void glTexStorage2D(GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                    GLsizei height);
void glTexStorage2DMultisample(GLenum target, GLsizei samples, GLenum internalformat,
                               GLsizei width, GLsizei height, GLboolean fixedsamplelocations);
void glTexStorage3D(GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                    GLsizei height, GLsizei depth);
void glCopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,
                      GLsizei width, GLsizei height, GLint border);
void glCopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,
                         GLint y, GLsizei width, GLsizei height);
void glCopyTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                         GLint x, GLint y, GLsizei width, GLsizei height);
void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLint border, GLsizei imageSize, const void* data);
void glCompressedTexImage2DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLint border,
                                        GLsizei imageSize, const void* data, GLsizei dataSize);
void glCompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                               const void* data);
void glCompressedTexSubImage2DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLsizei width, GLsizei height,
                                           GLenum format, GLsizei imageSize, const void* data,
                                           GLsizei dataSize);
// Images in a format the host lacks are decoded one layer at a time.
void glCompressedTexImage3D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                            GLsizei height, GLsizei depth, GLint border, GLsizei imageSize,
                            const void* data);
void glCompressedTexImage3DWithDataSize(GLenum target, GLint level, GLenum internalformat,
                                        GLsizei width, GLsizei height, GLsizei depth,
                                        GLint border, GLsizei imageSize, const void* data,
                                        GLsizei dataSize);
void glCompressedTexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                               GLenum format, GLsizei imageSize, const void* data);
void glCompressedTexSubImage3DWithDataSize(GLenum target, GLint level, GLint xoffset,
                                           GLint yoffset, GLint zoffset, GLsizei width,
                                           GLsizei height, GLsizei depth, GLenum format,
                                           GLsizei imageSize, const void* data,
                                           GLsizei dataSize);

void glTexBufferOES(GLenum target, GLenum internalformat, GLuint buffer);
void glTexBufferEXT(GLenum target, GLenum internalformat, GLuint buffer);
void glTexBufferRangeOES(GLenum target, GLenum internalformat, GLuint buffer, GLintptr offset,
                         GLsizeiptr size);
void glTexBufferRangeEXT(GLenum target, GLenum internalformat, GLuint buffer, GLintptr offset,
                         GLsizeiptr size);

void glTexParameterf(GLenum target, GLenum pname, GLfloat param);
void glTexParameterfv(GLenum target, GLenum pname, const GLfloat* params);
void glTexParameteri(GLenum target, GLenum pname, GLint param);
void glTexParameteriv(GLenum target, GLenum pname, const GLint* params);
void glGetTexParameterfv(GLenum target, GLenum pname, GLfloat* params);
void glGetTexParameteriv(GLenum target, GLenum pname, GLint* params);
void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum pname, GLint* params);
void glGetTexLevelParameterfv(GLenum target, GLint level, GLenum pname, GLfloat* params);

void glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, GLvoid* pixels);
void glGetTexImageWithDataSize(GLenum target, GLint level, GLenum format, GLenum type,
                               GLvoid* pixels, GLsizei dataSize);

void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid* pixels);
void glReadPixelsWithDataSize(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                              GLenum type, GLvoid* pixels, GLsizei dataSize);

}  // namespace translator::gles2
