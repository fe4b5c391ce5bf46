// Buffers, vertex attribute pointers and draws of the GLES 2/3 translator on Mesa's GLES: the
// pointer layout checks, client-array bounds for indices in a buffer however the buffer was
// written, instanced client arrays with divisors, and a buffer size the host refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

constexpr int kSize = 64;
using Rgba = std::vector<uint8_t>;
const Rgba kRedPixel = {255, 0, 0, 255};
const Rgba kBluePixel = {0, 0, 255, 255};

// Position (location 1) moved by a per-instance offset (location 2); red.
const char kVertex[] =
    "#version 300 es\n"
    "layout(location = 1) in vec2 pos;\n"
    "layout(location = 2) in vec2 offset;\n"
    "void main() { gl_Position = vec4(pos + offset, 0.0, 1.0); }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 outColor;\n"
    "void main() { outColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";

// A small triangle around the origin, and offsets that put it left and right of the centre.
const float kTriangle[] = {-0.2f, -0.2f, 0.2f, -0.2f, 0.0f, 0.2f};
const float kOffsets[] = {-0.5f, 0.0f, 0.5f, 0.0f};
constexpr int kLeftX = kSize / 4;
constexpr int kRightX = 3 * kSize / 4;

class Gles2Buffers : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize> {
protected:
    // Links the red program, makes it current and clears to blue.
    void useProgram() {
        const GLuint p = gles2::glCreateProgram();
        for (auto [type, text] :
             {std::pair{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint s = gles2::glCreateShader(type);
            const char* src = text;
            gles2::glShaderSource(s, 1, &src, nullptr);
            gles2::glCompileShader(s);
            gles2::glAttachShader(p, s);
        }
        gles2::glLinkProgram(p);
        gles2::glUseProgram(p);
        clear();
    }
    static void clear() {
        gles2::glViewport(0, 0, kSize, kSize);
        gles2::glClearColor(0, 0, 1, 1);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }
    static Rgba pixel(int x, int y) {
        Rgba rgba(4);
        D::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }
    static GLuint buffer(GLenum target, const void* data, GLsizeiptr size) {
        GLuint name = 0;
        gles2::glGenBuffers(1, &name);
        gles2::glBindBuffer(target, name);
        gles2::glBufferData(target, size, data, GL_DYNAMIC_DRAW);
        return name;
    }
    static GLenum drawError(const std::function<void()>& draw) {
        testing::internal::CaptureStderr();
        draw();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }

};

TEST_F(Gles2Buffers, PointerLayoutIsCheckedBeforeUse) {
    const float data[4] = {};
    struct Case {
        GLint size;
        GLsizei stride;
        GLenum error;
    } cases[] = {
        {4, 0, GL_NO_ERROR},          {1, 16, GL_NO_ERROR},
        {0, 0, GL_INVALID_VALUE},     {5, 0, GL_INVALID_VALUE},
        {-1, 0, GL_INVALID_VALUE},    {INT_MAX, 0, GL_INVALID_VALUE},
        {INT_MIN, 0, GL_INVALID_VALUE}, {2, -4, GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(drawError([&] {
                      gles2::glVertexAttribPointerWithDataSize(0, c.size, GL_FLOAT, GL_FALSE,
                                                               c.stride, data, sizeof(data));
                  }),
                  c.error);
        EXPECT_EQ(drawError([&] {
                      gles2::glVertexAttribIPointerWithDataSize(0, c.size, GL_INT, c.stride,
                                                                data, sizeof(data));
                  }),
                  c.error);
    }
}

// Indices in an element buffer bound the client arrays by what the buffer holds now, whether
// it was given with glBufferData, written through a mapping or copied into.
TEST_F(Gles2Buffers, ElementBufferIndicesBoundClientArraysAfterAnyWrite) {
    useProgram();
    gles2::glEnableVertexAttribArray(1);
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    gles2::glVertexAttrib2f(2, 0.0f, 0.0f);
    const GLuint far[] = {5000, 5001, 5002};
    const GLuint ebo = buffer(GL_ELEMENT_ARRAY_BUFFER, far, sizeof(far));
    auto mapWrite = [](const void* indices, size_t bytes) {
        void* mapped = gles2::glMapBufferRange(GL_ELEMENT_ARRAY_BUFFER, 0,
                                               static_cast<GLsizeiptr>(bytes),
                                               GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
        ASSERT_NE(mapped, nullptr);
        std::memcpy(mapped, indices, bytes);
        EXPECT_EQ(gles2::glUnmapBuffer(GL_ELEMENT_ARRAY_BUFFER), GL_TRUE);
    };
    auto draw = [] { gles2::glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_INT, nullptr); };
    EXPECT_EQ(drawError(draw), static_cast<GLenum>(GL_INVALID_OPERATION));

    // Written through a mapping: the indices the host now holds are what count.
    const GLuint valid[] = {0, 1, 2};
    mapWrite(valid, sizeof(valid));
    EXPECT_EQ(drawError(draw), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel(kSize / 2, kSize / 2), kRedPixel);
    for (const GLuint bad : {65000u, 0x3fffffffu, 0xfffffffeu}) {
        SCOPED_TRACE(bad);
        const GLuint indices[] = {0, bad, 2};
        mapWrite(indices, sizeof(indices));
        EXPECT_EQ(drawError(draw), static_cast<GLenum>(GL_INVALID_OPERATION));
    }

    // Copied into on the host.
    const GLuint source = buffer(GL_COPY_READ_BUFFER, valid, sizeof(valid));
    gles2::glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_ELEMENT_ARRAY_BUFFER, 0, 0, sizeof(valid));
    EXPECT_EQ(drawError(draw), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glDeleteBuffers(1, &source);
    gles2::glDeleteBuffers(1, &ebo);
}

// Per-instance client arrays hold one element per `divisor` instances, whatever the vertex
// count; Mesa draws what they hold and the translator refuses what they do not.
TEST_F(Gles2Buffers, InstancedClientArraysAreBoundedByInstancesAndDivisor) {
    useProgram();
    gles2::glEnableVertexAttribArray(1);
    gles2::glEnableVertexAttribArray(2);
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    gles2::glVertexAttribPointerWithDataSize(2, 2, GL_FLOAT, GL_FALSE, 0, kOffsets,
                                             sizeof(kOffsets));  // two offsets
    gles2::glVertexAttribDivisor(2, 1);
    const GLushort indices[] = {0, 1, 2};
    struct Case {
        const char* what;
        GLuint divisor;
        std::function<void(GLsizei)> draw;
        GLsizei instances;
        GLenum error;
    };
    auto arrays = [](GLsizei n) { gles2::glDrawArraysInstanced(GL_TRIANGLES, 0, 3, n); };
    auto elements = [&](GLsizei n) {
        gles2::glDrawElementsInstancedWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices, n,
                                                   sizeof(indices));
    };
    const Case cases[] = {
        {"two instances, two offsets", 1, arrays, 2, GL_NO_ERROR},
        {"indexed, two instances", 1, elements, 2, GL_NO_ERROR},
        {"three instances, divisor 2", 2, arrays, 3, GL_NO_ERROR},
        {"no instances", 1, arrays, 0, GL_NO_ERROR},
        {"three instances, two offsets", 1, arrays, 3, GL_INVALID_OPERATION},
        {"a thousand instances", 1, elements, 1000, GL_INVALID_OPERATION},
        {"five instances, divisor 2", 2, arrays, 5, GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gles2::glVertexAttribDivisor(2, c.divisor);
        clear();
        EXPECT_EQ(drawError([&] { c.draw(c.instances); }), c.error);
        if (c.error == GL_NO_ERROR && c.instances == 2) {
            EXPECT_EQ(pixel(kLeftX, kSize / 2), kRedPixel);
            EXPECT_EQ(pixel(kRightX, kSize / 2), kRedPixel);
            EXPECT_EQ(pixel(kSize / 2, kSize / 2), kBluePixel);
        }
    }
    // A plain draw fetches one element of a per-instance array.
    gles2::glVertexAttribPointerWithDataSize(2, 2, GL_FLOAT, GL_FALSE, 0, kOffsets, 8);
    gles2::glVertexAttribDivisor(2, 1);
    EXPECT_EQ(drawError([] { gles2::glDrawArrays(GL_TRIANGLES, 0, 3); }),
              static_cast<GLenum>(GL_NO_ERROR));

    // The same draw from buffers goes straight to the host.
    clear();
    buffer(GL_ARRAY_BUFFER, kTriangle, sizeof(kTriangle));
    gles2::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    buffer(GL_ARRAY_BUFFER, kOffsets, sizeof(kOffsets));
    gles2::glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 0);
    ASSERT_TRUE(ctx->vertexAttributesBufferBacked());
    EXPECT_EQ(drawError([] { gles2::glDrawArraysInstanced(GL_TRIANGLES, 0, 3, 2); }),
              static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel(kLeftX, kSize / 2), kRedPixel);
    EXPECT_EQ(pixel(kRightX, kSize / 2), kRedPixel);
}

// A draw's choice between the host's arrays and the client-array upload is kept on the array
// object: every change of what it depends on (an enabled flag, a pointer into a buffer or the
// client's memory, a binding index, a binding point's buffer, a deleted buffer, another array
// object) gives the answer the attribute records give, and the draw still draws.
TEST_F(Gles2Buffers, TheDrawPathFollowsEveryArrayChange) {
    useProgram();
    GLuint arrays[2] = {};
    gles2::glGenVertexArrays(2, arrays);
    gles2::glBindVertexArray(arrays[0]);
    GLuint positions = buffer(GL_ARRAY_BUFFER, kTriangle, sizeof(kTriangle));
    gles2::glEnableVertexAttribArray(1);
    gles2::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    struct Step {
        const char* what;
        std::function<void()> change;
        bool bufferBacked;
        bool draws;  // the triangle at the centre
    };
    const Step steps[] = {
        {"the position in a buffer", [] {}, true, true},
        {"the position from the client's memory",
         [] {
             gles2::glBindBuffer(GL_ARRAY_BUFFER, 0);
             gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                                      sizeof(kTriangle));
         },
         false, true},
        {"the position back in its buffer",
         [&] {
             gles2::glBindBuffer(GL_ARRAY_BUFFER, positions);
             gles2::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
         },
         true, true},
        {"an attribute enabled without a buffer", [] { gles2::glEnableVertexAttribArray(3); },
         false, false},
        {"and disabled again", [] { gles2::glDisableVertexAttribArray(3); }, true, true},
        {"the position on a binding point without a buffer",
         [] { gles2::glVertexAttribBinding(1, 4); }, false, false},
        {"that binding point given the buffer",
         [&] { gles2::glBindVertexBuffer(4, positions, 0, 8); }, true, true},
        {"the position on its own binding point", [] { gles2::glVertexAttribBinding(1, 1); },
         true, true},
        {"the buffer deleted", [&] { gles2::glDeleteBuffers(1, &positions); }, false, false},
        {"another array object", [&] { gles2::glBindVertexArray(arrays[1]); }, true, false},
        {"the first array object again", [&] { gles2::glBindVertexArray(arrays[0]); }, false,
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The answer before the change is the one a stale record would give.
        ctx->vertexAttributesBufferBacked();
        EXPECT_EQ(drawError(step.change), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(ctx->vertexAttributesBufferBacked(), step.bufferBacked);
        if (!step.draws) continue;
        clear();
        EXPECT_EQ(drawError([] { gles2::glDrawArrays(GL_TRIANGLES, 0, 3); }),
                  static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(pixel(kSize / 2, kSize / 2), kRedPixel);
    }
}

// Sizes are 64-bit and the host decides: a size past what it takes reaches it, its error
// reaches the guest, and the record follows the host's size.
TEST_F(Gles2Buffers, TheHostDecidesBufferSizesPastTheShadowLimit) {
    const uint8_t bytes[16] = {1, 2, 3};
    const GLuint name = buffer(GL_ARRAY_BUFFER, bytes, sizeof(bytes));
    gles2::glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(1) << 40, nullptr, GL_DYNAMIC_DRAW);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    GLint64 hostSize = -1;
    D::glGetBufferParameteri64v(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &hostSize);
    EXPECT_EQ(ctx->getBufferObj(name)->getSize(), static_cast<uint64_t>(hostSize));
    gles2::glDeleteBuffers(1, &name);
}

}  // namespace
