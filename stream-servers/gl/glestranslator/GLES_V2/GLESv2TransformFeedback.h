#pragma once

// Transform feedback object entry points of the GLES 2/3 translator. The names are the
// context's own; begin, end, pause and resume on a context without a bound record (GLES 2)
// set GL_INVALID_OPERATION.

#include <GLES3/gl32.h>

namespace translator::gles2 {

void glGenTransformFeedbacks(GLsizei n, GLuint* ids);
// Refused whole (GL_INVALID_OPERATION) when the list holds the bound, active object.
void glDeleteTransformFeedbacks(GLsizei n, const GLuint* ids);
// A name never generated, or a switch while capture runs unpaused: GL_INVALID_OPERATION.
void glBindTransformFeedback(GLenum target, GLuint id);
GLboolean glIsTransformFeedback(GLuint id);
void glBeginTransformFeedback(GLenum primitiveMode);
void glEndTransformFeedback();
void glPauseTransformFeedback();
void glResumeTransformFeedback();

}  // namespace translator::gles2
