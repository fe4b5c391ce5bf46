#pragma once

// Shader, program and buffer building shared by the back-end's own GL drawing, through the GLES 2/3
// dispatch table in the context current on the calling thread.

#include <GLES2/gl2.h>

#include <string>

namespace nimbrel {

// Compiles the sources (`lengths` null: each zero-terminated). Returns the shader, or 0 with
// the info log in `log` (the failed shader deleted); 0 and an empty log when no shader could
// be made.
GLuint compileGlShader(GLenum type, GLsizei count, const GLchar* const* sources,
                       const GLint* lengths, std::string* log);
// Links the two shaders into a new program. Returns it, or 0 with the info log in `log` (the
// failed program deleted).
GLuint linkGlProgram(GLuint vertexShader, GLuint fragmentShader, std::string* log);

// A new buffer bound to `target` and filled with `size` bytes for GL_STATIC_DRAW (the binding
// stays).
GLuint createStaticGlBuffer(GLenum target, const void* data, GLsizeiptr size);

}  // namespace nimbrel
