#pragma once

// The compute case run both over the translator's test interface and through our own EGL: a
// compute program fills a storage buffer, which is read back through a mapping.

#include <GLES3/gl31.h>
#include <gtest/gtest.h>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace nimbrel::testing {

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
