// Textures sampled by `#version 300 es` programs on the host's Mesa, through the EGL and GLES 2/3
// translators' own entry points only, read back texel-exact through the translator's
// glReadPixels: images, sub-images, copies from the default framebuffer, generated mip levels,
// cube faces, array layers, 3D slices, two units at once and a texture buffer.
#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "tests/support/EglEndToEnd.h"
#include "tests/support/GlesTestProgram.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace {

using Pixels = std::vector<uint8_t>;
constexpr int kSize = 4;  // the viewport and every texture level sampled: one texel per pixel

// A 4x4 RGBA8 image whose texels all differ.
Pixels pattern(uint8_t seed) {
    // 64 bytes, rows from the bottom up as GL takes them.
    Pixels p(kSize * kSize * 4);
    // The cast wraps modulo 256. As 13 is odd, the 64 bytes of one image are still all different:
    // from seed 3 the first texel is 3, 16, 29, 42 and the last byte is 822 - 768 = 54. A swapped
    // channel, a shifted row or a flipped image therefore shows in the comparison.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
    return p;
}

const char kVertex[] =
    "#version 300 es\n"
    "layout(location = 0) in vec2 pos;\n"
    "out vec2 uv;\n"
    "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n";

// The display and config are shared by the suite, while each test gets a surface and context of
// its own, so bindings, pixel store state and textures do not carry over. The static helpers take
// no context: they act on the one SetUp made current.
class TexturesEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nimbrel::test::initEndToEndDisplay(&s_dpy, &s_config);
    }
    void SetUp() override {
        const EGLint surfaceAttribs[] = {EGL_WIDTH, kSize, EGL_HEIGHT, kSize, EGL_NONE};
        surface = egl::eglCreatePbufferSurface(s_dpy, s_config, surfaceAttribs);
        // The highest version offered, so that texture buffers are there.
        for (EGLint minor : {1, 0}) {
            // A refused 3.1 leaves EGL_NO_CONTEXT and the loop tries 3.0; the assertion below
            // fails only when both are refused.
            const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3,
                                             EGL_CONTEXT_MINOR_VERSION_KHR, minor, EGL_NONE};
            context = egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, contextAttribs);
            if (context != EGL_NO_CONTEXT) break;
        }
        ASSERT_NE(surface, EGL_NO_SURFACE);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, context));
        gles2::glViewport(0, 0, kSize, kSize);
    }
    void TearDown() override {
        // EGL puts off destroying a context or surface while it is current, so it is released
        // first.
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl::eglDestroyContext(s_dpy, context);
        egl::eglDestroySurface(s_dpy, surface);
    }

    static GLuint program(const std::string& fragment) {
        // Both stages of one version.
        std::string vertex = kVertex;
        // rfind with position 0 is a prefix test. "#version " is 9 characters long, so the 6
        // characters from offset 9 are "300 es". A vertex and a fragment shader of different ES
        // versions would not link.
        if (fragment.rfind("#version 310 es", 0) == 0) vertex.replace(9, 6, "310 es");
        return nimbrel::test::linkTranslatorProgram(vertex.c_str(), fragment.c_str());
    }
    // Draws a full-viewport quad with the fragment program (uniforms set by `setup`) and
    // reads the 4x4 result back.
    static Pixels draw(const std::string& fragment, const std::function<void(GLuint)>& setup) {
        // The program samples whatever the test left bound to the texture units. A sampler uniform
        // starts at 0, so a test that uses unit 0 alone can pass a null setup.
        const GLuint p = program(fragment);
        gles2::glUseProgram(p);
        // Has to follow glUseProgram, because glUniform calls write to the program in use.
        if (setup) setup(p);
        static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        gles2::glEnableVertexAttribArray(0);
        // No array buffer is bound in these tests, so the pointer is client memory, read when the
        // draw call runs; the array must live until then. Its 8 floats are the 4 corners of the
        // strip.
        gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad,
                                                 sizeof(kQuad));
        // Nothing is cleared beforehand: the quad covers all 16 pixels, and with blending off each
        // one is overwritten, alpha included.
        gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gles2::glUseProgram(0);
        gles2::glDeleteProgram(p);
        return read();
    }
    static Pixels read() {
        Pixels out(kSize * kSize * 4);
        // Rows come back bottom first, the same order in which glTexImage2D takes them, so the
        // result compares directly with the uploaded vector.
        gles2::glReadPixelsWithDataSize(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE,
                                        out.data(), static_cast<GLsizei>(out.size()));
        return out;
    }
    // Leaves the new texture bound to the active unit, which is where the caller's upload and
    // draw() find it.
    static GLuint texture(GLenum target) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(target, t);
        // The default minifying filter uses mipmaps, and a texture with only level 0 would then be
        // incomplete and not sample its texels.
        gles2::glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gles2::glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return t;
    }
    static std::string sampling(const char* declarations, const char* expression) {
        // GLSL ES 3.00 gives sampler3D and sampler2DArray no default precision, so a shader
        // declaring one without these lines would not compile.
        return std::string("#version 300 es\nprecision highp float;\nprecision highp sampler3D;\n"
                           "precision highp sampler2DArray;\nin vec2 uv;\nout vec4 color;\n") +
               declarations + "\nvoid main() { color = " + expression + "; }\n";
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
};

const std::string k2D = "uniform sampler2D t;";

TEST_F(TexturesEndToEnd, ImageAndSubImageOnAQuad) {
    Pixels image = pattern(3);
    texture(GL_TEXTURE_2D);
    gles2::glTexImage2DWithDataSize(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA,
                                    GL_UNSIGNED_BYTE, image.data(),
                                    static_cast<GLsizei>(image.size()));
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::string fragment = sampling(k2D.c_str(), "texture(t, uv)");
    EXPECT_EQ(draw(fragment, nullptr), image);

    // A 2x2 update at (1, 2), taken from a source rows of 3 pixels long.
    const Pixels sub = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0};
    gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
    gles2::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, 0, 1, 2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE,
                                       sub.data(), static_cast<GLsizei>(sub.size()));
    // Back to 0, where the row length follows the width of the upload; the setting would otherwise
    // apply to later uploads too.
    gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (int row = 0; row < 2; ++row) {
        // Source rows start 12 bytes apart, of which 8 are used; the zeros are padding that must
        // not reach the texture. The targets are bytes 36 and 52, texel 1 of rows 2 and 3.
        std::copy_n(sub.begin() + row * 12, 8, image.begin() + ((2 + row) * kSize + 1) * 4);
    }
    EXPECT_EQ(draw(fragment, nullptr), image);
}

TEST_F(TexturesEndToEnd, CopiesFromTheDefaultFramebuffer) {
    // The framebuffer holds a known image: draw one texture, then copy it into another.
    const Pixels image = pattern(40);
    texture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        image.data());
    const std::string fragment = sampling(k2D.c_str(), "texture(t, uv)");
    // Also proves the framebuffer content that both copies below read.
    ASSERT_EQ(draw(fragment, nullptr), image);
    texture(GL_TEXTURE_2D);
    gles2::glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, kSize, kSize, 0);
    // The lower-left 2x2 of the framebuffer into the upper-right corner.
    gles2::glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 2, 2, 0, 0, 2, 2);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Pixels expected = image;
    for (int row = 0; row < 2; ++row) {
        // Bytes 0 and 16 of the image go to bytes 40 and 56, texel 2 of rows 2 and 3.
        std::copy_n(image.begin() + row * kSize * 4, 8,
                    expected.begin() + ((2 + row) * kSize + 2) * 4);
    }
    EXPECT_EQ(draw(fragment, nullptr), expected);
}

TEST_F(TexturesEndToEnd, GeneratedMipLevel) {
    // 8x8 whose 2x2 blocks average exactly: level 1 is the 4x4 of block averages.
    Pixels image(8 * 8 * 4);
    Pixels expected(kSize * kSize * 4);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // For example x = 5, y = 3 falls in block 1 * 4 + 2 = 6, with base 72. The largest
            // base is 15 * 12 = 180, so neither base + 8 nor 200 - base leaves the byte range.
            const int block = (y / 2) * kSize + x / 2;
            const uint8_t base = static_cast<uint8_t>(block * 12);
            // A checkerboard: two of the four texels in a block get 8, so red averages to base + 4
            // and blue to (32 + 32) / 4 = 16, with no rounding that could differ between drivers.
            const uint8_t odd = ((x + y) & 1) ? 8 : 0;
            uint8_t* p = &image[(y * 8 + x) * 4];
            p[0] = static_cast<uint8_t>(base + odd);
            p[1] = static_cast<uint8_t>(200 - base);
            p[2] = static_cast<uint8_t>(odd * 4);
            p[3] = 255;
            uint8_t* e = &expected[block * 4];
            e[0] = static_cast<uint8_t>(base + 4);
            e[1] = static_cast<uint8_t>(200 - base);
            e[2] = 16;
            e[3] = 255;
        }
    }
    texture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        image.data());
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    // Replaces the GL_NEAREST set by texture(), which would sample level 0 whatever level
    // textureLod asks for.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(draw(sampling(k2D.c_str(), "textureLod(t, uv, 1.0)"), nullptr), expected);
}

TEST_F(TexturesEndToEnd, CubeFaceArrayLayerAnd3DSlice) {
    const Pixels first = pattern(1), second = pattern(100);
    Pixels both = first;
    both.insert(both.end(), second.begin(), second.end());

    texture(GL_TEXTURE_CUBE_MAP);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
         ++face) {
        // Only the -Z face differs, so sampling any other face fails the comparison.
        const Pixels& data = face == GL_TEXTURE_CUBE_MAP_NEGATIVE_Z ? second : first;
        gles2::glTexImage2D(face, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                            data.data());
    }
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Looking down -Z: s runs from +x to -x, t from +y to -y across the face.
    const Pixels cube = draw(sampling("uniform samplerCube t;",
                                      "texture(t, vec3(1.0 - 2.0 * uv.x, 1.0 - 2.0 * uv.y, -1.0))"),
                             nullptr);
    // With x = 1 - 2u the face coordinate is s = (1 - x) / 2 = u, and t = v in the same way, so
    // the face arrives unflipped.
    EXPECT_EQ(cube, second);

    texture(GL_TEXTURE_2D_ARRAY);
    gles2::glTexImage3DWithDataSize(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, kSize, kSize, 2, 0,
                                    GL_RGBA, GL_UNSIGNED_BYTE, both.data(),
                                    static_cast<GLsizei>(both.size()));
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // An array layer is chosen by its index, not by a 0..1 coordinate: 1.0 is the second layer.
    EXPECT_EQ(draw(sampling("uniform sampler2DArray t;", "texture(t, vec3(uv, 1.0))"), nullptr),
              second);

    texture(GL_TEXTURE_3D);
    // A null pointer only allocates the two slices; the sub-image call fills them.
    gles2::glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, kSize, kSize, 2, 0, GL_RGBA,
                        GL_UNSIGNED_BYTE, nullptr);
    gles2::glTexSubImage3DWithDataSize(GL_TEXTURE_3D, 0, 0, 0, 0, kSize, kSize, 2, GL_RGBA,
                                       GL_UNSIGNED_BYTE, both.data(),
                                       static_cast<GLsizei>(both.size()));
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Depth is normalized here: with two slices the centres lie at 0.25 and 0.75.
    EXPECT_EQ(draw(sampling("uniform sampler3D t;", "texture(t, vec3(uv, 0.75))"), nullptr),
              second);
    EXPECT_EQ(draw(sampling("uniform sampler3D t;", "texture(t, vec3(uv, 0.25))"), nullptr),
              first);
}

TEST_F(TexturesEndToEnd, TwoUnitsAtOnce) {
    const Pixels a = pattern(7), b = pattern(90);
    gles2::glActiveTexture(GL_TEXTURE1);
    texture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        b.data());
    // Unit 1 keeps the texture of b, while the next one goes to unit 0.
    gles2::glActiveTexture(GL_TEXTURE0);
    texture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        a.data());
    const Pixels out = draw(
        sampling("uniform sampler2D a; uniform sampler2D b;",
                 "vec4(texture(a, uv).rg, texture(b, uv).ba)"),
        [](GLuint p) {
            gles2::glUniform1i(gles2::glGetUniformLocation(p, "a"), 0);
            // Without this both samplers would read unit 0. The first pixel should be 7, 20 from a
            // and 116, 129 from b.
            gles2::glUniform1i(gles2::glGetUniformLocation(p, "b"), 1);
        });
    Pixels expected = a;
    for (size_t i = 0; i < expected.size(); i += 4) {
        expected[i + 2] = b[i + 2];
        expected[i + 3] = b[i + 3];
    }
    EXPECT_EQ(out, expected);
}

TEST_F(TexturesEndToEnd, TextureBuffer) {
    const Pixels data = pattern(55);
    GLuint buffer = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    gles2::glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(data.size()), data.data(),
                        GL_STATIC_DRAW);
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(GL_TEXTURE_BUFFER, t);
    // A context without texture buffers rejects the target in the calls above; the test ends here,
    // before a shader that requires the extension.
    if (gles2::glGetError() != GL_NO_ERROR) GTEST_SKIP() << "no texture buffers on this context";
    gles2::glTexBufferEXT(GL_TEXTURE_BUFFER, GL_RGBA8, buffer);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Pixel (1, 2) has its centre at (1.5, 2.5), which truncates to texel 2 * 4 + 1 = 9, bytes 36
    // to 39 of the buffer. The 310 version line makes program() raise the vertex shader to match.
    const std::string fragment =
        "#version 310 es\n#extension GL_EXT_texture_buffer : require\n"
        "precision highp float;\nprecision highp samplerBuffer;\nin vec2 uv;\nout vec4 color;\n"
        "uniform samplerBuffer t;\n"
        "void main() { ivec2 p = ivec2(gl_FragCoord.xy); color = texelFetch(t, p.y * 4 + p.x); }\n";
    EXPECT_EQ(draw(fragment, nullptr), data);
}

}  // namespace
