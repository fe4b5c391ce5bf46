// The first triangle in its other forms, end to end on the host's Mesa through the EGL and
// GLES 2/3 translators' own entry points only: vertex data from buffers, indices from client
// memory, a constant attribute 0, and a compute shader writing a storage buffer.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES3/gl31.h>

#include <string>
#include <utility>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "tests/support/EglEndToEnd.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/Gles2TestScene.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace {

// Each drawing test has useTriangleProgram link the shaders and clear the surface to blue, then
// feeds colour to attribute 0 and position to attribute 1 by its own route, draws three vertices
// and lets expectTriangle check the result. The compute test builds its own program and shares
// only the fixture's context and cleanup. Display and config are set up once for the suite, while
// surface, context and program belong to a single test. The GL calls work on whatever context is
// current, so SetUp has to succeed before any of them.
constexpr int kSize = 32;

constexpr const char* kVertex = nimbrel::testing::kTriangleVertexShader;
constexpr const char* kFragment = nimbrel::testing::kTriangleFragmentShader;

constexpr const auto& kTriangle = nimbrel::testing::kTrianglePositions;
constexpr const auto& kRed = nimbrel::testing::kTriangleRed;
// Pixels are compared exactly. That holds because the colours use only 0.0 and 1.0, which convert
// to bytes 0 and 255 without rounding.
const std::vector<uint8_t> kRedPixel = {255, 0, 0, 255};
const std::vector<uint8_t> kBluePixel = {0, 0, 255, 255};

// A GLES 3.1 context on a pbuffer, current on the test thread, made through the EGL entry
// points. The translator's display lives as long as the process.
class Gles2EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nimbrel::test::initEndToEndDisplay(&s_display, &s_config);
    }
    void SetUp() override {
        // A failed assertion here ends SetUp and GoogleTest skips the test body, but TearDown
        // still runs. The handles therefore start at their "none" values, which TearDown checks
        // before destroying.
        ASSERT_NE(s_config, nullptr);
        const EGLint surfaceAttribs[] = {EGL_WIDTH, kSize, EGL_HEIGHT, kSize, EGL_NONE};
        surface = egl::eglCreatePbufferSurface(s_display, s_config, surfaceAttribs);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        // Compute shaders and storage buffers entered GLES with 3.1, so a 3.0 context would not be
        // enough for the last test.
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3,
                                         EGL_CONTEXT_MINOR_VERSION_KHR, 1, EGL_NONE};
        context = egl::eglCreateContext(s_display, s_config, EGL_NO_CONTEXT, contextAttribs);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_TRUE(egl::eglMakeCurrent(s_display, surface, surface, context));
    }
    void TearDown() override {
        // GL only marks a program for deletion while it is in use, so it is unbound first. Both
        // calls need the context, so they come before it is released.
        gles2::glUseProgram(0);
        if (program) gles2::glDeleteProgram(program);
        // EGL defers destroying a context or surface that is still current; releasing them first
        // lets the two destroy calls take effect at once.
        egl::eglMakeCurrent(s_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT) egl::eglDestroyContext(s_display, context);
        if (surface != EGL_NO_SURFACE) egl::eglDestroySurface(s_display, surface);
    }

    static GLuint compile(GLenum type, const char* text) {
        const GLuint shader = gles2::glCreateShader(type);
        gles2::glShaderSource(shader, 1, &text, nullptr);
        gles2::glCompileShader(shader);
        GLint ok = GL_FALSE;
        gles2::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        // ASSERT_EQ needs a function returning void, so this is an EXPECT: the shader name is
        // returned even after a failed compile, and the source is printed with the failure.
        EXPECT_EQ(ok, GL_TRUE) << text;
        return shader;
    }
    void useTriangleProgram() {
        program = gles2::glCreateProgram();
        gles2::glAttachShader(program, compile(GL_VERTEX_SHADER, kVertex));
        gles2::glAttachShader(program, compile(GL_FRAGMENT_SHADER, kFragment));
        gles2::glLinkProgram(program);
        GLint linked = GL_FALSE;
        gles2::glGetProgramiv(program, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        gles2::glUseProgram(program);
        gles2::glViewport(0, 0, kSize, kSize);
        gles2::glClearColor(0, 0, 1, 1);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }
    // The translator has no pixel read-back yet: read through the host table, from the same
    // current context and framebuffer.
    static std::vector<uint8_t> pixel(int x, int y) {
        std::vector<uint8_t> rgba(4);
        GLDispatch::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }
    static void expectTriangle() {
        // The error is read before any pixel, so one left by the setup or draw calls is not mixed
        // up with the read-back.
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(pixel(kSize / 2, kSize / 2), kRedPixel);
        // With kSize 32 the centre is (16, 16) and the corners use 0 and 31. Blue corners show
        // that the draw did not flood the surface, and a red centre that it drew at all.
        for (auto [x, y] : {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
            EXPECT_EQ(pixel(x, y), kBluePixel) << x << "," << y;
        }
    }

    static inline EGLDisplay s_display = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint program = 0;
};

TEST_F(Gles2EndToEnd, TriangleFromBuffers) {
    useTriangleProgram();
    GLuint buffers[2] = {};
    gles2::glGenBuffers(2, buffers);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(kRed), kRed, GL_STATIC_DRAW);
    // The attribute keeps the buffer bound at this call, so binding buffers[1] next does not
    // disturb it. The null pointer means offset 0, and stride 0 means tightly packed: 16 bytes per
    // colour, 8 per position.
    gles2::glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    gles2::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glEnableVertexAttribArray(0);
    gles2::glEnableVertexAttribArray(1);
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    expectTriangle();
    gles2::glDeleteBuffers(2, buffers);
}

TEST_F(Gles2EndToEnd, TriangleFromClientIndices) {
    useTriangleProgram();
    gles2::glEnableVertexAttribArray(0);
    gles2::glEnableVertexAttribArray(1);
    // No array buffer is bound in this test's new context, so the pointers are client memory and
    // the byte size of each array goes with them.
    gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, kRed, sizeof(kRed));
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    // Reversing the order flips the winding, but face culling is off by default, so the same
    // pixels are covered. The size passed is 3 indices of 2 bytes, 6 in all.
    const GLushort indices[] = {2, 1, 0};
    gles2::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices,
                                      sizeof(indices));
    expectTriangle();
}

TEST_F(Gles2EndToEnd, TriangleWithConstantAttributeZero) {
    useTriangleProgram();
    // With its array disabled, attribute 0 gives every vertex the current value set next, (1, 0,
    // 0, 1), which is the red expected at the centre.
    gles2::glDisableVertexAttribArray(0);
    gles2::glVertexAttrib4f(0, 1, 0, 0, 1);
    gles2::glEnableVertexAttribArray(1);
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    expectTriangle();
}

TEST_F(Gles2EndToEnd, ComputeShaderWritesAStorageBuffer) {
    // Kept in the fixture's member so that TearDown deletes it. A compute program links from its
    // compute shader alone and rasterizes nothing, so no viewport or clear is set.
    program = gles2::glCreateProgram();
    gles2::glAttachShader(program,
                          compile(GL_COMPUTE_SHADER, nimbrel::testing::kStorageBufferComputeShader));
    gles2::glLinkProgram(program);
    GLint linked = GL_FALSE;
    gles2::glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    nimbrel::testing::expectComputeFillsStorageBuffer(program);
}

}  // namespace
