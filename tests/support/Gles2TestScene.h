#pragma once

// What the translator tests and the end-to-end tests draw and compute with: a triangle coloured
// per vertex, and a compute program that fills a storage buffer, read back through a mapping.

#include <GLES3/gl31.h>
#include <gtest/gtest.h>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace nimbrel::testing {

// Attribute 0 is the colour, attribute 1 the position.
inline constexpr char kTriangleVertexShader[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 color;\n"
    "layout(location = 1) in vec2 pos;\n"
    "out vec4 vColor;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0); vColor = color; }\n";
inline constexpr char kTriangleFragmentShader[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec4 vColor;\n"
    "out vec4 outColor;\n"
    "void main() { outColor = vColor; }\n";
inline constexpr float kTrianglePositions[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
inline constexpr float kTriangleRed[] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};

inline constexpr const char* kStorageBufferComputeShader =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "layout(std430, binding = 0) buffer B { uint v[]; };\n"
    "void main() { v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + 1u; }\n";

// Runs `program`, linked from kStorageBufferComputeShader, over eight invocations and checks
// what each wrote. The buffer is deleted afterwards.
inline void expectComputeFillsStorageBuffer(GLuint program) {
    namespace gles2 = translator::gles2;
    GLuint buffer = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    const GLuint zeros[8] = {};
    gles2::glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(zeros), zeros, GL_DYNAMIC_READ);
    gles2::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    gles2::glUseProgram(program);
    gles2::glDispatchCompute(2, 1, 1);
    gles2::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto* out = static_cast<const GLuint*>(
        gles2::glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, sizeof(zeros), GL_MAP_READ_BIT));
    EXPECT_NE(out, nullptr);
    if (out) {
        for (GLuint i = 0; i < 8; ++i) EXPECT_EQ(out[i], i * 3 + 1) << i;
        gles2::glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    gles2::glDeleteBuffers(1, &buffer);
}

}  // namespace nimbrel::testing
