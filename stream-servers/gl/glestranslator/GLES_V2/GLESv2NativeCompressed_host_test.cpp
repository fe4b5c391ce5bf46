// With the feature NativeTextureDecompression on, Mesa's GLES takes ETC2/EAC and ASTC images
// itself: they read back as the CPU decoder decodes them (ETC2 exactly, ASTC within one unit
// per channel). Its own executable: the feature is read once, when the capabilities are built.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the same compressed bytes to the host through the translator and to the CPU decoder, then
// compares the two RGBA results byte by byte. The suite setup turns native decompression on before
// the shared setup runs, and the test first asserts that the capabilities report it. The upload
// helper then carries each image through a texture, a full-viewport draw and a readback, so images
// must fit the 16 by 16 target.
class Gles2NativeCompressed : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        // Set before the base suite setup, since a change after the capabilities exist would go
        // unnoticed.
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::NativeTextureDecompression,
                                              true);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Returns w * h * 4 bytes, bottom row first. Texture row 0 is drawn at window row 0, so the
    // result is in upload order and needs no flip.
    static Bytes upload(GLenum format, GLsizei w, GLsizei h, const Bytes& data) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(GL_TEXTURE_2D, t);
        gles2::glCompressedTexImage2DWithDataSize(GL_TEXTURE_2D, 0, format, w, h, 0,
                                                  static_cast<GLsizei>(data.size()), data.data(),
                                                  static_cast<GLsizei>(data.size()));
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // Compressed images are not colour-renderable: they are read back by sampling them.
        gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // The default minification filter wants mipmaps, and with level 0 alone the texture would
        // be incomplete and sample as black. Nearest filtering also keeps neighbouring texels from
        // mixing.
        gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Positions -1 to 1 become coordinates 0 to 1. For an 8 pixel wide image, pixel 0 samples
        // at 0.5 / 8 = 0.0625, the centre of texel 0.
        static const char* const kSources[] = {
            "#version 300 es\nlayout(location = 0) in vec2 pos;\nout vec2 uv;\n"
            "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n",
            "#version 300 es\nprecision highp float;\nuniform sampler2D t;\nin vec2 uv;\n"
            "out vec4 color;\nvoid main() { color = texture(t, uv); }\n"};
        const GLuint program = gles2::glCreateProgram();
        for (int i = 0; i < 2; ++i) {
            const GLuint shader =
                gles2::glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
            gles2::glShaderSource(shader, 1, &kSources[i], nullptr);
            gles2::glCompileShader(shader);
            gles2::glAttachShader(program, shader);
        }
        gles2::glLinkProgram(program);
        gles2::glUseProgram(program);
        gles2::glViewport(0, 0, w, h);
        static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        gles2::glEnableVertexAttribArray(0);
        // The array stays set on the context after the return, so kQuad is static to keep the
        // pointer valid.
        gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad,
                                                 sizeof(kQuad));
        gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        Bytes out(static_cast<size_t>(w) * h * 4);
        gles2::glReadPixelsWithDataSize(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                        static_cast<GLsizei>(out.size()));
        gles2::glUseProgram(0);
        gles2::glDeleteProgram(program);
        return out;
    }
};

TEST_F(Gles2NativeCompressed, HostDecodesLikeTheCpu) {
    ASSERT_TRUE(ctx->getCaps()->allEtc2Native);
    ASSERT_TRUE(ctx->getCaps()->allAstcNative);
    // An 8 by 4 image is two 4 by 4 blocks of 16 bytes each. The fill wraps at 256: byte 7 is 264
    // - 256 = 8.
    Bytes etc(32);
    for (size_t i = 0; i < etc.size(); ++i) etc[i] = static_cast<uint8_t>(i * 37 + 5);
    Bytes cpu(8 * 4 * 4);
    decodeEtc2Image(etc.data(), EtcRGBA8, cpu.data(), 8, 4, 32);
    EXPECT_EQ(upload(GL_COMPRESSED_RGBA8_ETC2_EAC, 8, 4, etc), cpu);

    Bytes image(8 * 8 * 4);
    // i / 32 is the pixel row, so rows differ as well as columns: byte 32, the first of row 1, is
    // 96 + 17 = 113.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + (i / 32) * 17);
    for (auto [format, block] : {std::pair{GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 4},
                                 {GL_COMPRESSED_RGBA_ASTC_8x8_KHR, 8}}) {
        SCOPED_TRACE(block);
        const Bytes astc = nimbrel::test::astcCompress(image, 8, 8, block, block);
        ASSERT_FALSE(astc.empty());
        Bytes decoded(image.size());
        ASSERT_TRUE(astcDecompress(astc.data(), astc.size(), 8, 8, block, block, decoded.data(),
                                   decoded.size()));
        const Bytes native = upload(format, 8, 8, astc);
        ASSERT_EQ(native.size(), decoded.size());
        for (size_t i = 0; i < native.size(); ++i) {
            // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 rather than
            // wrapping.
            EXPECT_LE(std::abs(native[i] - decoded[i]), 1) << "byte " << i;
        }
    }
}

}  // namespace
