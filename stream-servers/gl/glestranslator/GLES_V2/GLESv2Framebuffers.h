#pragma once

// Framebuffer objects and renderbuffers of the GLES 2/3 translator: names, bindings,
// attachments, storage, status and parameter queries, draw and read buffers, invalidation and
// blits. Framebuffer names are local to a context, renderbuffer names live in the share group;
// the guest's default framebuffer (name 0) is a host framebuffer object of the context's own.

#include <GLES3/gl32.h>

#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"

class GLESv2Context;

namespace translator::gles2 {

// Removes every attachment of `name` from the framebuffer bound to `framebufferTarget` (the
// read binding for GL_READ_FRAMEBUFFER, the draw binding otherwise), on the host and in its
// record. Framebuffers that are not bound keep the name in their records.
void detachFromFramebuffer(GLESv2Context* ctx, NamedObjectType kind, GLuint name,
                           GLenum framebufferTarget);

// The host read of glReadPixels once its checks passed. A multisampled default framebuffer
// bound for reading is resolved into a single-sample copy of the context's own first; every
// temporary object goes and every binding and the scissor test come back as they were.
void readPixelsFromReadFramebuffer(GLESv2Context* ctx, GLint x, GLint y, GLsizei width,
                                   GLsizei height, GLenum format, GLenum type, GLvoid* pixels);

void glGenFramebuffers(GLsizei n, GLuint* framebuffers);
void glBindFramebuffer(GLenum target, GLuint framebuffer);
void glDeleteFramebuffers(GLsizei n, const GLuint* framebuffers);
GLboolean glIsFramebuffer(GLuint framebuffer);
// 0 (no status) for a refused target and without a context.
GLenum glCheckFramebufferStatus(GLenum target);
void glGenRenderbuffers(GLsizei n, GLuint* renderbuffers);
void glBindRenderbuffer(GLenum target, GLuint renderbuffer);
void glDeleteRenderbuffers(GLsizei n, const GLuint* renderbuffers);
GLboolean glIsRenderbuffer(GLuint renderbuffer);
void glRenderbufferStorage(GLenum target, GLenum internalformat, GLsizei width, GLsizei height);
void glRenderbufferStorageMultisample(GLenum target, GLsizei samples, GLenum internalformat,
                                      GLsizei width, GLsizei height);
// The getters write 0 first: a refused call leaves a defined answer.
void glGetRenderbufferParameteriv(GLenum target, GLenum pname, GLint* params);
void glFramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                               GLuint renderbuffer);
void glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture,
                            GLint level);
void glFramebufferTextureLayer(GLenum target, GLenum attachment, GLuint texture, GLint level,
                               GLint layer);
void glGetFramebufferAttachmentParameteriv(GLenum target, GLenum attachment, GLenum pname,
                                           GLint* params);
void glBlitFramebuffer(GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1, GLint dstX0,
                       GLint dstY0, GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter);
void glDrawBuffers(GLsizei n, const GLenum* bufs);
void glReadBuffer(GLenum mode);
void glInvalidateFramebuffer(GLenum target, GLsizei numAttachments, const GLenum* attachments);
void glInvalidateSubFramebuffer(GLenum target, GLsizei numAttachments,
                                const GLenum* attachments, GLint x, GLint y, GLsizei width,
                                GLsizei height);
void glFramebufferParameteri(GLenum target, GLenum pname, GLint param);
void glGetFramebufferParameteriv(GLenum target, GLenum pname, GLint* params);

}  // namespace translator::gles2
