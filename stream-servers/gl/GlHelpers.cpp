#include "stream-servers/gl/GlHelpers.h"

#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

GLuint compileGlShader(GLenum type, GLsizei count, const GLchar* const* sources,
                       const GLint* lengths, std::string* log) {
    log->clear();
    const GLuint shader = s_gles2.glCreateShader(type);
    if (!shader) return 0;
    s_gles2.glShaderSource(shader, count, sources, lengths);
    s_gles2.glCompileShader(shader);
    GLint compiled = GL_FALSE;
    s_gles2.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return shader;
    GLint length = 0;
    s_gles2.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    log->assign(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    s_gles2.glGetShaderInfoLog(shader, static_cast<GLsizei>(log->size()), nullptr, log->data());
    log->resize(log->find('\0'));
    s_gles2.glDeleteShader(shader);
    return 0;
}

GLuint linkGlProgram(GLuint vertexShader, GLuint fragmentShader, std::string* log) {
    log->clear();
    const GLuint program = s_gles2.glCreateProgram();
    s_gles2.glAttachShader(program, vertexShader);
    s_gles2.glAttachShader(program, fragmentShader);
    s_gles2.glLinkProgram(program);
    GLint linked = GL_FALSE;
    s_gles2.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE) return program;
    GLint length = 0;
    s_gles2.glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    log->assign(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    s_gles2.glGetProgramInfoLog(program, static_cast<GLsizei>(log->size()), nullptr, log->data());
    log->resize(log->find('\0'));
    s_gles2.glDeleteProgram(program);
    return 0;
}

GLuint createStaticGlBuffer(GLenum target, const void* data, GLsizeiptr size) {
    GLuint buffer = 0;
    s_gles2.glGenBuffers(1, &buffer);
    s_gles2.glBindBuffer(target, buffer);
    s_gles2.glBufferData(target, size, data, GL_STATIC_DRAW);
    return buffer;
}

}  // namespace nimbrel
