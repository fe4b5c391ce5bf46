// The GLES 2/3 decoder object's handlers over the translator's dispatch on Mesa: guest-shaped
// arguments (shader strings, inline arrays, offsets, mapped ranges, 64-bit syncs) draw, map and
// fence on a translator context, and offsets with nothing bound reach no client memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using nimbrel::ClientArrayStore;
using nimbrel::GLESv2Decoder;

namespace {

constexpr int kSize = 16;
using Rgba = std::vector<uint8_t>;

constexpr char kVertex[] =
    "attribute vec2 pos;\n"
    "varying vec2 uv;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0); uv = pos; }\n";
constexpr char kRed[] =
    "precision mediump float;\n"
    "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
constexpr char kTextured[] =
    "precision mediump float;\n"
    "uniform sampler2D tex;\n"
    "varying vec2 uv;\n"
    "void main() { gl_FragColor = texture2D(tex, uv); }\n";

// A triangle that covers the centre and none of the corners.
constexpr float kTriangle[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};

class GLESv2DecoderMesa : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
        gles2_dispatch_init(s_gles2);
    }
    void SetUp() override {
        Gles2MesaTest::SetUp();
        ASSERT_EQ(decoder.initGL(&nimbrel::gles2DispatchGetProc, nullptr), 0);
        decoder.setClientArrayStore(&store);
        gles2::glViewport(0, 0, kSize, kSize);
    }

    // A program whose shaders came as guest shader strings.
    GLuint program(const char* fragment) {
        const GLuint p = gles2::glCreateProgram();
        for (auto [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, kVertex},
                                  {GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint s = gles2::glCreateShader(type);
            GLESv2Decoder::s_glShaderString(&decoder, s, text,
                                            static_cast<GLsizei>(std::strlen(text) + 1));
            gles2::glCompileShader(s);
            GLint ok = 0;
            gles2::glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
            EXPECT_EQ(ok, GL_TRUE);
            gles2::glAttachShader(p, s);
            gles2::glDeleteShader(s);
        }
        gles2::glBindAttribLocation(p, 0, "pos");
        gles2::glLinkProgram(p);
        GLint linked = 0;
        gles2::glGetProgramiv(p, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        gles2::glUseProgram(p);
        return p;
    }

    void clear() {
        gles2::glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }

    Rgba pixel(int x, int y) {
        Rgba rgba(4, 0);
        gles2::glReadPixelsWithDataSize(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), 4);
        return rgba;
    }

    void expectRedCentreBlueCorners() {
        EXPECT_EQ(pixel(kSize / 2, kSize / 2), (Rgba{255, 0, 0, 255}));
        for (auto [x, y] : {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
            EXPECT_EQ(pixel(x, y), (Rgba{0, 0, 255, 255})) << x << "," << y;
        }
    }

    GLuint buffer(GLenum target, const void* data, GLsizeiptr size) {
        GLuint name = 0;
        gles2::glGenBuffers(1, &name);
        gles2::glBindBuffer(target, name);
        EXPECT_EQ(GLESv2Decoder::s_glBufferDataSyncQUARN(&decoder, target, size, data,
                                                         GL_STATIC_DRAW),
                  GL_TRUE);
        return name;
    }

    GLESv2Decoder decoder;
    ClientArrayStore store;
};

TEST_F(GLESv2DecoderMesa, ShaderStringsAndInlineArraysDrawATriangle) {
    program(kRed);
    clear();
    gles2::glEnableVertexAttribArray(0);
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, kTriangle,
                                               sizeof(kTriangle));
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_NO_ERROR});
    expectRedCentreBlueCorners();

    // Inline indices, and an index past the inline array: refused by the bounded draw, which
    // reads no vertex beyond the bytes stored.
    clear();
    const uint16_t indices[] = {0, 1, 2};
    GLESv2Decoder::s_glDrawElementsData(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices, sizeof(indices));
    expectRedCentreBlueCorners();
    clear();
    const uint16_t pastTheEnd[] = {0, 1, 4000};
    GLESv2Decoder::s_glDrawElementsData(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, pastTheEnd, sizeof(pastTheEnd));
    EXPECT_NE(gles2::glGetError(), GLenum{GL_NO_ERROR});
    EXPECT_EQ(pixel(kSize / 2, kSize / 2), (Rgba{0, 0, 255, 255}));
}

TEST_F(GLESv2DecoderMesa, BufferBackedArraysElementOffsetsAndAnOffsetTexture) {
    program(kTextured);
    clear();
    // The vertices after 8 bytes of padding, the indices after one unused index.
    std::vector<float> vertices = {9.0f, 9.0f};
    vertices.insert(vertices.end(), std::begin(kTriangle), std::end(kTriangle));
    const uint16_t indices[] = {7, 0, 1, 2};
    buffer(GL_ARRAY_BUFFER, vertices.data(), static_cast<GLsizeiptr>(vertices.size() * 4));
    buffer(GL_ELEMENT_ARRAY_BUFFER, indices, sizeof(indices));
    gles2::glEnableVertexAttribArray(0);
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 8);
    // One red texel, uploaded from a pixel unpack buffer at an offset.
    const uint8_t texel[8] = {0, 0, 0, 0, 255, 0, 0, 255};
    const GLuint unpack = buffer(GL_PIXEL_UNPACK_BUFFER, texel, sizeof(texel));
    GLuint tex = 0;
    gles2::glGenTextures(1, &tex);
    gles2::glBindTexture(GL_TEXTURE_2D, tex);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    GLESv2Decoder::s_glTexImage2DOffsetQUARN(&decoder, GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 4);
    gles2::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gles2::glDeleteBuffers(1, &unpack);
    GLESv2Decoder::s_glDrawElementsOffset(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, 2);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_NO_ERROR});
    expectRedCentreBlueCorners();
}

TEST_F(GLESv2DecoderMesa, OffsetsWithNothingBoundReachNoClientMemory) {
    // As pointers these offsets would be addresses of host memory: nothing may read or write it.
    GLuint tex = 0;
    gles2::glGenTextures(1, &tex);
    gles2::glBindTexture(GL_TEXTURE_2D, tex);
    GLESv2Decoder::s_glTexImage2DOffsetQUARN(&decoder, GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 0x1000);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_INVALID_OPERATION});
    GLESv2Decoder::s_glReadPixelsOffsetQUARN(&decoder, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                             0x1000);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_INVALID_OPERATION});
    program(kRed);
    testing::internal::CaptureStderr();
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 0x1000);
    testing::internal::GetCapturedStderr();
    GLESv2Decoder::s_glDrawElementsOffset(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, 0x1000);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_INVALID_OPERATION});
}

TEST_F(GLESv2DecoderMesa, MappedRangesCarryTheBufferBytesBothWays) {
    std::vector<uint8_t> pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 3);
    buffer(GL_ARRAY_BUFFER, pattern.data(), 64);
    std::vector<uint8_t> reply(16, 0xEE);
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 8, 16, GL_MAP_READ_BIT,
                                           reply.data());
    EXPECT_EQ(reply, std::vector<uint8_t>(pattern.begin() + 8, pattern.begin() + 24));

    const std::vector<uint8_t> written(16, 0xA5);
    GLboolean result = GL_FALSE;
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 32, 16, GL_MAP_WRITE_BIT,
                                        written.data(), &result);
    EXPECT_EQ(result, GL_TRUE);
    std::vector<uint8_t> back(64, 0);
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT,
                                           back.data());
    std::vector<uint8_t> expected = pattern;
    std::fill(expected.begin() + 32, expected.begin() + 48, 0xA5);
    EXPECT_EQ(back, expected);

    // A range past the buffer maps nothing: zeros back, and the unmap says the write was lost.
    std::vector<uint8_t> outside(16, 0xEE);
    testing::internal::CaptureStderr();
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 60, 16, GL_MAP_READ_BIT,
                                           outside.data());
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 60, 16, GL_MAP_WRITE_BIT,
                                        written.data(), &result);
    testing::internal::GetCapturedStderr();
    while (gles2::glGetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(outside, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(result, GL_FALSE);
}

TEST_F(GLESv2DecoderMesa, AFenceCarriedAsAnIntegerSignals) {
    program(kRed);
    gles2::glEnableVertexAttribArray(0);
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                               sizeof(kTriangle));
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    const uint64_t sync = GLESv2Decoder::s_glFenceSyncQUARN(&decoder, GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, 0u);
    EXPECT_EQ(GLESv2Decoder::s_glIsSyncQUARN(&decoder, sync), GL_TRUE);
    const GLenum waited = GLESv2Decoder::s_glClientWaitSyncQUARN(
        &decoder, sync, GL_SYNC_FLUSH_COMMANDS_BIT, 5'000'000'000ull);
    EXPECT_TRUE(waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) << waited;
    GLint status = 0;
    GLsizei length = 0;
    GLESv2Decoder::s_glGetSyncivQUARN(&decoder, sync, GL_SYNC_STATUS, 1, &length, &status);
    EXPECT_EQ(status, GL_SIGNALED);
    EXPECT_EQ(length, 1);
    GLESv2Decoder::s_glDeleteSyncQUARN(&decoder, sync);
    EXPECT_EQ(GLESv2Decoder::s_glIsSyncQUARN(&decoder, sync), GL_FALSE);
    EXPECT_EQ(GLESv2Decoder::s_glFinishRoundTrip(&decoder), 0);
}

}  // namespace
