#pragma once

// Host GLES 2 drawing for the host side of benchmarks, in the context current on the calling
// thread: a program from two shader texts, and a texture drawn over the whole viewport.

#include <GLES2/gl2.h>

namespace nimbrel::bench {

// A program linked from two shader texts, attribute 0 named "position".
inline GLuint hostProgram(const char* vertex, const char* fragment) {
    const GLuint program = glCreateProgram();
    const char* const sources[] = {vertex, fragment};
    for (int i = 0; i < 2; ++i) {
        const GLuint shader = glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
        glShaderSource(shader, 1, &sources[i], nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glBindAttribLocation(program, 0, "position");
    glLinkProgram(program);
    return program;
}

// A program drawing a texture over the viewport times an alpha, with its quad bound.
struct HostQuad {
    GLuint program = 0;
    GLuint vertices = 0;
    GLint alpha = -1;

    void create() {
        program = hostProgram(
            "attribute vec2 position;\nvarying vec2 coord;\n"
            "void main() { gl_Position = vec4(position, 0.0, 1.0);\n"
            "  coord = position * 0.5 + 0.5; }\n",
            "precision mediump float;\nvarying lowp vec2 coord;\nuniform sampler2D tex;\n"
            "uniform float alpha;\n"
            "void main() { gl_FragColor = alpha * texture2D(tex, coord); }\n");
        alpha = glGetUniformLocation(program, "alpha");
        static const GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenBuffers(1, &vertices);
        glBindBuffer(GL_ARRAY_BUFFER, vertices);
        glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
    }
    void draw(GLuint texture, float a) {
        glUseProgram(program);
        glUniform1f(alpha, a);
        glBindBuffer(GL_ARRAY_BUFFER, vertices);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glBindTexture(GL_TEXTURE_2D, texture);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    void destroy() {
        glDeleteBuffers(1, &vertices);
        glDeleteProgram(program);
    }
};

}  // namespace nimbrel::bench
