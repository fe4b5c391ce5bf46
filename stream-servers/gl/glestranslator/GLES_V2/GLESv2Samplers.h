#pragma once

// Sampler entry points of the GLES 2/3 translator.

#include <GLES3/gl32.h>

namespace translator::gles2 {

void glGenSamplers(GLsizei n, GLuint* samplers);
// Also clears the calling context's units that name a deleted sampler.
void glDeleteSamplers(GLsizei n, const GLuint* samplers);
// A unit past the combined texture-unit limit: GL_INVALID_VALUE.
void glBindSampler(GLuint unit, GLuint sampler);
void glSamplerParameteri(GLuint sampler, GLenum pname, GLint param);
void glSamplerParameterf(GLuint sampler, GLenum pname, GLfloat param);
void glSamplerParameteriv(GLuint sampler, GLenum pname, const GLint* params);
void glSamplerParameterfv(GLuint sampler, GLenum pname, const GLfloat* params);
void glGetSamplerParameteriv(GLuint sampler, GLenum pname, GLint* params);
void glGetSamplerParameterfv(GLuint sampler, GLenum pname, GLfloat* params);
GLboolean glIsSampler(GLuint sampler);

}  // namespace translator::gles2
