#pragma once

// A program linked through the GLES 2/3 translator's own entry points, for end-to-end tests;
// compile and link failures are test failures with the shader log.

#include <gtest/gtest.h>

#include <utility>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace nimbrel::test {

inline GLuint linkTranslatorProgram(const char* vertex, const char* fragment) {
    namespace gles2 = translator::gles2;
    const GLuint p = gles2::glCreateProgram();
    for (auto [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, vertex},
                              {GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint s = gles2::glCreateShader(type);
        gles2::glShaderSource(s, 1, &text, nullptr);
        gles2::glCompileShader(s);
        GLint ok = 0;
        gles2::glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        char log[512] = {};
        gles2::glGetShaderInfoLog(s, sizeof(log), nullptr, log);
        EXPECT_EQ(ok, GL_TRUE) << log;
        gles2::glAttachShader(p, s);
        gles2::glDeleteShader(s);
    }
    gles2::glLinkProgram(p);
    GLint linked = 0;
    gles2::glGetProgramiv(p, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    return p;
}

}  // namespace nimbrel::test
