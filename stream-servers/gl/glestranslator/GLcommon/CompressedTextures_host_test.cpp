// The CPU decoders against an independent one: Mesa's GLES 3.2 context takes ETC2/EAC and ASTC
// natively. The same blocks are uploaded to Mesa as compressed textures and through our decode
// path (doCompressedTexImage2D into host glTexImage2D); each texture is drawn texel for texel
// into a framebuffer with texelFetch and read back, and both must agree with our CPU decode.
// The host GL function table is loaded from Mesa, so no entry of it is faked in this program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace {

using nimbrel::test::EglTestContext;
using nimbrel::test::astcCompress;

// Makes one triangle from gl_VertexID alone, so no vertex buffer is needed: ids 0, 1 and 2 give
// (-1,-1), (3,-1) and (-1,3). It reaches past the viewport on two sides, so every pixel is covered
// exactly once.
constexpr const char* kVertexShader = R"(#version 300 es
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    gl_Position = vec4(p, 0.0, 1.0);
})";

// The fragment centre, such as (2.5, 1.5), truncates to texel (2, 1). Texel and pixel therefore
// share coordinates, and no filtering or wrapping takes part in the comparison.
constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
precision highp sampler2D;
uniform sampler2D tex;
out vec4 color;
void main() { color = texelFetch(tex, ivec2(gl_FragCoord.xy), 0); })";

// Stands in for the translator context in calls to doCompressedTexImage2D. It reports GLES 3, the
// version for which a bound pixel-unpack buffer turns the data pointer into an offset.
struct HostContext : CompressedTextureContext {
    int getMajorVersion() const override { return 3; }
    const GLSupport& getCaps() const override { return caps; }
    void setError(GLenum e) override { error = e; }
    GLSupport caps;  // no native flags: everything given to it is decoded on the CPU
    // Holds the last error reported by the decode path. It stays set until decodedTexture resets
    // it before the next call.
    GLenum error = GL_NO_ERROR;
};

GLuint compileShader(GLenum type, const char* source) {
    const GLuint shader = GLDispatch::glCreateShader(type);
    GLDispatch::glShaderSource(shader, 1, &source, nullptr);
    GLDispatch::glCompileShader(shader);
    GLint ok = 0;
    // A compile error is recorded with its log but does not stop here: the shader name is still
    // returned, and the link check in SetUpTestSuite then ends the setup.
    GLDispatch::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        GLDispatch::glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        ADD_FAILURE() << "shader: " << log;
    }
    return shader;
}

// Shares one GL context and one linked program across the suite, while gtest builds a new fixture
// object, and so a new m_host, for each test. The helpers chain: nativeTexture or decodedTexture
// creates a texture, and readTexels draws it, reads it back and deletes it.
class CompressedTexturesOnMesa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        std::string error;
        s_context = EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 16, 16, &error)
                        .release();
        ASSERT_NE(s_context, nullptr) << error;
        // The context has to be current before the function table is loaded and before the GL
        // calls below, which act on the current context.
        ASSERT_TRUE(s_context->makeCurrent());
        // Static, so the dispatch object outlives this function; the tests go on calling through
        // the GLDispatch entries it loaded.
        static GLDispatch dispatch;
        ASSERT_TRUE(dispatch.loadFunctions(GLES_3_1, iface->getGlLibrary(),
                                           iface->getProcAddressThroughEngine));
        const GLuint program = GLDispatch::glCreateProgram();
        GLDispatch::glAttachShader(program, compileShader(GL_VERTEX_SHADER, kVertexShader));
        GLDispatch::glAttachShader(program, compileShader(GL_FRAGMENT_SHADER, kFragmentShader));
        GLDispatch::glLinkProgram(program);
        GLint linked = 0;
        GLDispatch::glGetProgramiv(program, GL_LINK_STATUS, &linked);
        ASSERT_TRUE(linked);
        // The program stays in use for the rest of the suite. readTexels draws without selecting
        // one, so a test that changes the program has to put this one back.
        GLDispatch::glUseProgram(program);
        // Texture unit 0 is GL's initial active unit, and nothing here changes it, so whatever was
        // last bound to GL_TEXTURE_2D is what the shader samples.
        GLDispatch::glUniform1i(GLDispatch::glGetUniformLocation(program, "tex"), 0);
        ASSERT_EQ(GLDispatch::glGetError(), 0u);
    }
    static void TearDownTestSuite() {
        delete s_context;
        s_context = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUpTestSuite only leaves that function, so the context is checked
        // again before each test uses it.
        ASSERT_NE(s_context, nullptr);
        ASSERT_TRUE(s_context->makeCurrent());
        // m_host is new for each test, so the real texture size limit is filled in each time for
        // the size checks of the decode path.
        GLDispatch::glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_host.caps.maxTexSize);
    }

    static bool hostHasExtension(const char* name) {
        GLint count = 0;
        GLDispatch::glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            const auto* ext = reinterpret_cast<const char*>(
                GLDispatch::glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            // Compares whole names, so an extension whose name merely starts with the wanted one
            // does not count.
            if (ext && std::strcmp(ext, name) == 0) return true;
        }
        return false;
    }

    // Returns with the new texture bound to GL_TEXTURE_2D; callers upload straight away and rely
    // on that binding.
    static GLuint newTexture() {
        GLuint texture = 0;
        GLDispatch::glGenTextures(1, &texture);
        GLDispatch::glBindTexture(GL_TEXTURE_2D, texture);
        // GL's default minification filter uses mipmaps, which would leave a texture with only
        // level 0 incomplete. Nearest filtering also keeps 32-bit float textures complete, as they
        // need not be filterable in GLES.
        GLDispatch::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        GLDispatch::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return texture;
    }

    // The texture uploaded by the host's own compressed path.
    static GLuint nativeTexture(GLenum format, int width, int height,
                                const std::vector<uint8_t>& data) {
        const GLuint texture = newTexture();
        // GL rejects a size that does not match the block count of the image, so data must hold
        // exactly the blocks for width x height, partial ones counted whole.
        GLDispatch::glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0,
                                           static_cast<GLsizei>(data.size()), data.data());
        EXPECT_EQ(GLDispatch::glGetError(), 0u) << "native upload of 0x" << std::hex << format;
        return texture;
    }

    // The texture made by our decode path, reading the blocks from a pixel-unpack buffer at an
    // offset when `throughUnpackBuffer` is set.
    GLuint decodedTexture(GLenum format, int width, int height, const std::vector<uint8_t>& data,
                          bool throughUnpackBuffer) {
        // This binding is the one the upload callback below writes into.
        const GLuint texture = newTexture();
        GLuint buffer = 0;
        const void* source = data.data();
        if (throughUnpackBuffer) {
            // A non-zero offset shows whether the offset is honoured: reading from the start of
            // the buffer would decode 48 bytes of 0xCD filler first and shift every block. 48 is a
            // multiple of both the 8-byte and 16-byte block sizes used here.
            constexpr size_t kOffset = 48;
            std::vector<uint8_t> contents(kOffset + data.size(), 0xCD);
            std::memcpy(contents.data() + kOffset, data.data(), data.size());
            GLDispatch::glGenBuffers(1, &buffer);
            GLDispatch::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
            GLDispatch::glBufferData(GL_PIXEL_UNPACK_BUFFER,
                                     static_cast<GLsizeiptr>(contents.size()), contents.data(),
                                     GL_STATIC_DRAW);
            // Not an address: while the buffer is bound, the pointer argument carries the byte
            // offset.
            source = reinterpret_cast<const void*>(kOffset);
        }
        // Deliberately unusual unpack state. If a row length of 3 still applied during the upload,
        // rows would be taken 3 pixels apart and the texels would come out wrong; the checks after
        // the call also see whether both values were put back.
        GLDispatch::glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        GLDispatch::glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
        m_host.error = GL_NO_ERROR;
        doCompressedTexImage2D(&m_host, GL_TEXTURE_2D, 0, format, width, height, 0,
                               static_cast<GLsizei>(data.size()), source,
                               [](GLenum target, GLint level, GLint internalformat, GLsizei w,
                                  GLsizei h, GLint border, GLenum fmt, GLenum type,
                                  const GLvoid* pixels) {
                                   // Goes directly to the host, so the texture holds just what the
                                   // decoder handed over. The callback does not run when the
                                   // decode path reports an error.
                                   GLDispatch::glTexImage2D(target, level, internalformat, w, h,
                                                            border, fmt, type, pixels);
                               });
        EXPECT_EQ(m_host.error, static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(GLDispatch::glGetError(), 0u) << "decoded upload of 0x" << std::hex << format;
        // The unpack state and the buffer binding are as they were.
        GLint value = -1;
        GLDispatch::glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
        EXPECT_EQ(value, 2);
        GLDispatch::glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
        EXPECT_EQ(value, 3);
        GLDispatch::glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
        // buffer is 0 when the blocks came from client memory, so one check covers both cases.
        EXPECT_EQ(value, static_cast<GLint>(buffer));
        if (throughUnpackBuffer) {
            // Starts at 1 so that a query which writes nothing fails the check. The query
            // addresses the bound buffer and so has to come before the unbinding.
            GLint mapped = 1;
            GLDispatch::glGetBufferParameteriv(GL_PIXEL_UNPACK_BUFFER, GL_BUFFER_MAPPED, &mapped);
            EXPECT_EQ(mapped, 0);
            // With an unpack buffer still bound, the null pixel pointer in readTexels would mean
            // offset 0 in that buffer instead of "no data".
            GLDispatch::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            GLDispatch::glDeleteBuffers(1, &buffer);
        }
        // Back to GL's defaults, so the next upload does not inherit the unusual values.
        GLDispatch::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        GLDispatch::glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        return texture;
    }

    // Draws every texel of the texture into a framebuffer of the same size and format
    // (GL_RGBA8, GL_SRGB8_ALPHA8, which stores the sampled sRGB values unchanged, or GL_RGBA32F)
    // and reads it back as RGBA bytes or floats.
    template <typename T>
    static std::vector<T> readTexels(GLuint texture, int width, int height, GLenum targetFormat) {
        // T must be float for GL_RGBA32F and uint8_t otherwise; nothing checks this, and the read
        // below writes into a vector of T. The function also consumes its input: the texture is
        // deleted at the end, so the caller must not use that name again.
        const bool asFloat = targetFormat == GL_RGBA32F;
        const GLuint target = newTexture();
        GLDispatch::glTexImage2D(GL_TEXTURE_2D, 0, targetFormat, width, height, 0, GL_RGBA,
                                 asFloat ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
        GLuint framebuffer = 0;
        GLDispatch::glGenFramebuffers(1, &framebuffer);
        GLDispatch::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        GLDispatch::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                           target, 0);
        EXPECT_EQ(GLDispatch::glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        // newTexture left the render target bound. Without this rebinding the draw would sample
        // the very texture it is writing to.
        GLDispatch::glBindTexture(GL_TEXTURE_2D, texture);
        // One pixel per texel: a 30 x 18 image gives 540 fragments, with centres from (0.5, 0.5)
        // to (29.5, 17.5).
        GLDispatch::glViewport(0, 0, width, height);
        GLDispatch::glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<T> texels(static_cast<size_t>(width) * height * 4);
        GLDispatch::glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Row 0 of the framebuffer was drawn from texel row 0, so the result has the row order of
        // the upload and can be compared with the CPU decode without flipping.
        GLDispatch::glReadPixels(0, 0, width, height, GL_RGBA,
                                 asFloat ? GL_FLOAT : GL_UNSIGNED_BYTE, texels.data());
        EXPECT_EQ(GLDispatch::glGetError(), 0u);
        GLDispatch::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GLDispatch::glDeleteFramebuffers(1, &framebuffer);
        GLDispatch::glDeleteTextures(1, &target);
        GLDispatch::glDeleteTextures(1, &texture);
        return texels;
    }

    // Owned by the suite: released from its smart pointer in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static EglTestContext* s_context;
    HostContext m_host;
};

EglTestContext* CompressedTexturesOnMesa::s_context = nullptr;

// Every channel of every texel of the two RGBA images equal, or at most `tolerance` apart.
void expectSameTexels(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                      int width, const char* what, int tolerance = 0) {
    // A size mismatch leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    int mismatches = 0;
    // Stops after eight differences, so a wholly wrong image does not flood the log.
    for (size_t i = 0; i < expected.size() && mismatches < 8; ++i) {
        if (std::abs(int{expected[i]} - int{actual[i]}) > tolerance) {
            ++mismatches;
            // Four bytes per texel: with width 30, byte 130 belongs to texel 32, which is (2, 1),
            // channel 2.
            const size_t texel = i / 4;
            ADD_FAILURE() << what << ": texel (" << texel % width << ", " << texel / width
                          << ") channel " << i % 4 << ": expected " << int(expected[i]) << ", got "
                          << int(actual[i]);
        }
    }
}

// --- ETC2 and EAC blocks -------------------------------------------------------------------

uint32_t g_seed = 12345;
// A linear congruential generator that relies on unsigned wrap-around. It returns the top byte
// because the low bits of such a generator repeat after short periods. The seed is fixed but never
// reset, so the blocks a test gets depend on which tests ran before it in the same process.
uint8_t nextByte() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(g_seed >> 24);
}

enum class EtcMode { Individual, Differential, T, H, Planar };

// Sign-extends a 3-bit value: 3 stays 3, 4 becomes -4 and 7 becomes -1. The input has to be within
// 0 to 7.
int extend3(int v) { return (v ^ 4) - 4; }

EtcMode modeOf(const uint8_t* block, bool punchThrough) {
    // In punch-through blocks this bit does not select a mode, so individual mode does not exist
    // there.
    if (!punchThrough && !(block[3] & 2)) return EtcMode::Individual;
    // Each of the first three bytes holds a 5-bit base and a signed 3-bit delta. A sum outside 0
    // to 31 selects a special mode: 0xFB is 31 + 3 = 34, which overflows.
    auto overflows = [](uint8_t byte) {
        const int v = (byte >> 3) + extend3(byte & 7);
        return v < 0 || v > 31;
    };
    // The order matters, as the first overflowing channel decides: a block where both byte 0 and
    // byte 1 overflow is T, not H.
    if (overflows(block[0])) return EtcMode::T;
    if (overflows(block[1])) return EtcMode::H;
    if (overflows(block[2])) return EtcMode::Planar;
    return EtcMode::Differential;
}

// A colour block of the requested mode, its other bits random.
void colourBlock(EtcMode mode, bool punchThrough, uint8_t* out) {
    // Draws whole blocks until one has the wanted mode. Only 16 of the 256 byte values overflow,
    // so a planar block takes about 36 tries on average. Asking for Individual with punchThrough
    // would never end, because modeOf cannot return it.
    do {
        for (int i = 0; i < 8; ++i) out[i] = nextByte();
    } while (modeOf(out, punchThrough) != mode);
}

// width x height of blocks cycling through every mode the format has; EAC blocks (random, all
// valid) before the colour block for RGBA8, EAC alone for the R11 formats.
std::vector<uint8_t> etcImage(EtcDecoderFormat code, int width, int height) {
    const bool punchThrough = code == EtcRGB8A1;
    std::vector<EtcMode> modes = {EtcMode::Differential, EtcMode::T, EtcMode::H, EtcMode::Planar};
    // Left out for punch-through, where colourBlock could not find such a block.
    if (!punchThrough) modes.push_back(EtcMode::Individual);
    // Rounds up to whole blocks: 30 x 18 gives 8 x 5 = 40, so each of five modes appears eight
    // times; 13 x 9 gives 4 x 3 = 12.
    const int blocks = ((width + 3) / 4) * ((height + 3) / 4);
    std::vector<uint8_t> data;
    for (int b = 0; b < blocks; ++b) {
        uint8_t block[16];
        size_t size = 8;
        if (code == EtcR11 || code == EtcSignedR11) {
            for (int i = 0; i < 8; ++i) block[i] = nextByte();
        } else if (code == EtcRGBA8) {
            // The EAC alpha half takes the first 8 bytes and the colour half the last 8; the
            // colour half has no punch-through form.
            for (int i = 0; i < 8; ++i) block[i] = nextByte();
            colourBlock(modes[b % modes.size()], false, block + 8);
            size = 16;
        } else {
            colourBlock(modes[b % modes.size()], punchThrough, block);
        }
        data.insert(data.end(), block, block + size);
    }
    return data;
}

// Our decode as tightly packed RGBA bytes.
std::vector<uint8_t> cpuDecodeRgba(EtcDecoderFormat code, const std::vector<uint8_t>& data,
                                   int width, int height) {
    // Only for formats that decode to 3 or 4 bytes per pixel. The R11 formats decode to floats, so
    // their test calls the decoder itself.
    const size_t pixelBytes = static_cast<size_t>(etcPixelSize(code));
    // Rows are padded to a multiple of 4 bytes: 30 pixels of 3 bytes are 90, padded to 92. The
    // loop below drops the padding.
    const size_t stride = (pixelBytes * width + 3) & ~size_t{3};
    std::vector<uint8_t> decoded(stride * height);
    decodeEtc2Image(data.data(), code, decoded.data(), width, height, stride);
    std::vector<uint8_t> rgba;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &decoded[y * stride + x * pixelBytes];
            // Formats without alpha get 255, which is what sampling a GL texture without an alpha
            // channel yields after the readback.
            rgba.insert(rgba.end(), {p[0], p[1], p[2], pixelBytes == 4 ? p[3] : uint8_t{255}});
        }
    }
    return rgba;
}

// Compares the CPU decode with two textures: the host's own decode checks the decoder, and our
// upload checks the path from decoded pixels to texture. RGB8 runs twice, from client memory and
// from an unpack buffer, with different random blocks.
TEST_F(CompressedTexturesOnMesa, Etc2AgreesWithTheHost) {
    struct Case {
        GLenum format;
        bool throughUnpackBuffer;
    } cases[] = {{GL_COMPRESSED_RGB8_ETC2, false},
                 {GL_COMPRESSED_RGBA8_ETC2_EAC, true},
                 {GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, false},
                 {GL_COMPRESSED_RGB8_ETC2, true}};
    // 30 x 18: 8 x 5 blocks, the last column and row partial.
    constexpr int kWidth = 30, kHeight = 18;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        const EtcDecoderFormat code = getEtcFormat(c.format);
        const auto data = etcImage(code, kWidth, kHeight);
        const auto expected = cpuDecodeRgba(code, data, kWidth, kHeight);
        const auto native = readTexels<uint8_t>(nativeTexture(c.format, kWidth, kHeight, data),
                                                kWidth, kHeight, GL_RGBA8);
        // No tolerance: ETC2 colour and alpha decoding is exact integer arithmetic, so any
        // difference is an error.
        expectSameTexels(expected, native, kWidth, "host decode");
        const auto ours = readTexels<uint8_t>(
            decodedTexture(c.format, kWidth, kHeight, data, c.throughUnpackBuffer), kWidth,
            kHeight, GL_RGBA8);
        expectSameTexels(expected, ours, kWidth, "our upload");
    }
}

TEST_F(CompressedTexturesOnMesa, EacR11AgreesWithTheHost) {
    // The host keeps 11-bit values at 16-bit precision; our floats are the 11-bit values
    // themselves, so the two agree within the 16-bit step.
    constexpr int kWidth = 13, kHeight = 9;
    for (GLenum format : {GLenum{GL_COMPRESSED_R11_EAC}, GLenum{GL_COMPRESSED_SIGNED_R11_EAC}}) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
        const EtcDecoderFormat code = getEtcFormat(format);
        const auto data = etcImage(code, kWidth, kHeight);
        // One 4-byte float per pixel, so a row of 13 takes 52 bytes and expected has a single
        // value per texel.
        const size_t stride = static_cast<size_t>(kWidth) * 4;
        std::vector<float> expected(static_cast<size_t>(kWidth) * kHeight);
        decodeEtc2Image(data.data(), code, reinterpret_cast<uint8_t*>(expected.data()), kWidth,
                        kHeight, stride);
        // Read back as floats because signed values go below zero and 8 bits could not hold 11-bit
        // steps.
        const auto native = readTexels<float>(nativeTexture(format, kWidth, kHeight, data),
                                              kWidth, kHeight, GL_RGBA32F);
        const auto ours = readTexels<float>(decodedTexture(format, kWidth, kHeight, data, true),
                                            kWidth, kHeight, GL_RGBA32F);
        for (size_t i = 0; i < expected.size(); ++i) {
            // The readback has four channels per texel and only red carries data, hence the index
            // i * 4.
            ASSERT_NEAR(native[i * 4], expected[i], 1.0 / 32767) << "texel " << i;
            // Exact, since our path uploads the decoded floats and they pass through the shader
            // and the float framebuffer unchanged.
            ASSERT_EQ(ours[i * 4], expected[i]) << "texel " << i;
        }
    }
}

// --- ASTC ------------------------------------------------------------------------------------

// Gradients, noise and a flat region (which the compressor stores as void-extent blocks).
std::vector<uint8_t> astcSourceImage(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgba(width * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(y * width + x) * 4];
            // For width 37 this covers columns 0 to 11. The generator is not advanced there, so
            // only the other columns draw noise.
            if (x < width / 3) {
                p[0] = 200, p[1] = 40, p[2] = 90, p[3] = 255;
                continue;
            }
            // At 37 x 29 the gradients just fit in a byte: 36 * 7 and 28 * 9 are both 252, and
            // alpha falls to 255 - 108 = 147. Larger images would wrap.
            p[0] = static_cast<uint8_t>(x * 7);
            p[1] = static_cast<uint8_t>(y * 9);
            p[2] = nextByte();
            p[3] = static_cast<uint8_t>(255 - x * 3);
        }
    }
    return rgba;
}

TEST_F(CompressedTexturesOnMesa, AstcAgreesWithTheHost) {
    if (!hostHasExtension("GL_KHR_texture_compression_astc_ldr")) {
        GTEST_SKIP() << "the host takes no ASTC";
    }
    struct Case {
        GLenum format;
        bool throughUnpackBuffer;
    } cases[] = {{0x93B0, false}, {0x93B3, true}, {0x93B7, false}, {0x93BD, true}};
    // 37 x 29: partial blocks on the right and at the bottom for every block size.
    constexpr uint32_t kWidth = 37, kHeight = 29;
    const auto source = astcSourceImage(kWidth, kHeight);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        int blockWidth = 0, blockHeight = 0;
        bool srgb = false;
        // The block size comes from the format itself, so the encoder, the CPU decode and both
        // uploads agree on it.
        getAstcFormatInfo(c.format, &blockWidth, &blockHeight, &srgb);
        const auto data = astcCompress(source, kWidth, kHeight, blockWidth, blockHeight);
        // Skips the whole test, the sRGB part below included, not just this format.
        if (data.empty()) GTEST_SKIP() << "this astc-encoder build cannot compress";
        std::vector<uint8_t> expected(kWidth * kHeight * 4);
        ASSERT_TRUE(astcDecompress(data.data(), data.size(), kWidth, kHeight, blockWidth,
                                   blockHeight, expected.data(), expected.size()));
        // The block decode agrees bit for bit at 16 bits per channel; the host keeps the result
        // in 8 bits with a rounding of its own, so single texels may differ by one step.
        const auto native = readTexels<uint8_t>(nativeTexture(c.format, kWidth, kHeight, data),
                                                kWidth, kHeight, GL_RGBA8);
        expectSameTexels(expected, native, kWidth, "host decode", 1);
        const auto ours = readTexels<uint8_t>(
            decodedTexture(c.format, kWidth, kHeight, data, c.throughUnpackBuffer), kWidth,
            kHeight, GL_RGBA8);
        // Exact, unlike the host comparison: expected and this texture both come from the CPU
        // decompressor, so the upload must not alter a byte.
        expectSameTexels(expected, ours, kWidth, "our upload");
    }

    // The sRGB twin, drawn into an sRGB framebuffer so that the stored values are read back.
    const auto data = astcCompress(source, kWidth, kHeight, 4, 4);
    // astcDecompress takes no sRGB flag, so these are the stored, still encoded values. Sampling
    // the sRGB texture makes them linear and writing to the sRGB framebuffer encodes them again,
    // which is why they can be compared directly.
    std::vector<uint8_t> expected(kWidth * kHeight * 4);
    ASSERT_TRUE(astcDecompress(data.data(), data.size(), kWidth, kHeight, 4, 4, expected.data(),
                               expected.size()));
    const auto native = readTexels<uint8_t>(nativeTexture(0x93D0, kWidth, kHeight, data), kWidth,
                                            kHeight, GL_SRGB8_ALPHA8);
    const auto ours = readTexels<uint8_t>(decodedTexture(0x93D0, kWidth, kHeight, data, false),
                                          kWidth, kHeight, GL_SRGB8_ALPHA8);
    expectSameTexels(expected, ours, kWidth, "sRGB upload");
    expectSameTexels(expected, native, kWidth, "sRGB host decode", 1);
}

}  // namespace
