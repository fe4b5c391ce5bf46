// Guest GLES 2/3 streams end to end on Mesa, headless, checksum off and on: the guest's packets
// go through a render channel to its render thread, whose GL part holds the production GLES 2/3
// decoder object over the translator, on a translator context that the test's GL part makes
// current there. Replies come back through the channel. Malformed packets are refused with a
// zero reply or close their connection, and another connection keeps working.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream-servers/gl/GLESv2Decoder.h"
#include "tests/support/Gles2GuestPackets.h"
#include "tests/support/Gles2MesaTest.h"
#include "tests/support/GuestRoad.h"

namespace {

using nimbrel::testing::Gles2GuestPackets;
using Bytes = std::vector<uint8_t>;

constexpr int kSize = 16;

constexpr const char* kVertex = nimbrel::testing::kGuestVertexShader;
constexpr const char* kRed = nimbrel::testing::kGuestRedShader;
constexpr const char* kTextured = nimbrel::testing::kGuestTexturedShader;
constexpr const auto& kTriangle = nimbrel::testing::kGuestTriangle;
const Bytes kRedPixel = {255, 0, 0, 255};
const Bytes kBluePixel = {0, 0, 255, 255};

// The GL part of a render thread in these tests: a Mesa context of its own and a translator
// context over it, current on the render thread, with the thread's production GLES 2/3 decoder
// pointed at the context's client arrays as a make-current does.
class TranslatorGlPart : public nimbrel::testing::TestHostGlPart {
public:
    static constexpr int kGlesLevel = 3;

    explicit TranslatorGlPart(GLESiface* gles) : TestHostGlPart(kSize, kSize), mGles(gles) {
        if (!host()) return;
        mContext =
            static_cast<GLESv2Context*>(mGles->createGLESContext(3, 0, &nameSpace, nullptr));
        nimbrel::test::setTestCurrentGLESContext(mContext);
        mGles->initContext(mContext, group);
        install(nimbrel::createRenderThreadGles2Decoder());
    }
    ~TranslatorGlPart() override {
        release();
        if (!host()) return;
        translator::gles2::glUseProgram(0);
        mGles->deleteGLESContext(mContext);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
    }

private:
    GLESiface* mGles;
    GLESv2Context* mContext = nullptr;
};

using TranslatorServices = nimbrel::testing::TranslatorRenderServices<TranslatorGlPart>;
using Connection = nimbrel::testing::GuestConnection<Gles2GuestPackets>;

class Gles2StreamTest : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize>,
                        public ::testing::WithParamInterface<uint32_t> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // The contexts live on the render threads; the test thread needs none of its own.
    void SetUp() override {}
    void TearDown() override {}

    // Compiles, links and uses a program from guest shader strings; returns its name.
    static uint32_t useProgram(Connection& c, const char* fragment) {
        Gles2GuestPackets& g = c.guest;
        uint32_t shaders[2];
        const char* sources[2] = {kVertex, fragment};
        for (int i = 0; i < 2; ++i) {
            g.begin(2074).u32(i == 0 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER).end();
            shaders[i] = c.replyU32();  // glCreateShader
            EXPECT_NE(shaders[i], 0u);
            const uint32_t length = static_cast<uint32_t>(std::strlen(sources[i]) + 1);
            // glShaderString, glCompileShader
            g.begin(2254).u32(shaders[i]).in(sources[i], length).u32(length).end();
            g.begin(2068).u32(shaders[i]).end();
            g.begin(2115).u32(shaders[i]).u32(GL_COMPILE_STATUS).out(4).end();  // glGetShaderiv
            EXPECT_EQ(c.replyU32(), uint32_t{GL_TRUE});
        }
        g.begin(2073).end();  // glCreateProgram
        const uint32_t program = c.replyU32();
        for (uint32_t shader : shaders) {
            g.begin(2049).u32(program).u32(shader).end();  // glAttachShader
        }
        g.begin(2050).u32(program).u32(0).in("pos", 4).end();         // glBindAttribLocation
        g.begin(2137).u32(program).end();                             // glLinkProgram
        g.begin(2112).u32(program).u32(GL_LINK_STATUS).out(4).end();  // glGetProgramiv
        EXPECT_EQ(c.replyU32(), uint32_t{GL_TRUE});
        g.begin(2178).u32(program).end();                         // glUseProgram
        g.begin(2189).u32(0).u32(0).u32(kSize).u32(kSize).end();  // glViewport
        g.begin(2091).u32(0).end();                               // glEnableVertexAttribArray
        return program;
    }
    static void clearBlue(Connection& c) {
        c.guest.begin(2064).f32(0).f32(0).f32(1).f32(1).end();  // glClearColor
        c.guest.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();     // glClear
    }
    // The pixel at (x, y), read back by the glReadPixels reply.
    static Bytes pixel(Connection& c, int x, int y) {
        c.guest.begin(2140).u32(x).u32(y).u32(1).u32(1).u32(GL_RGBA).u32(GL_UNSIGNED_BYTE);
        c.guest.out(4).end();
        return c.reply(4);
    }
    static void expectRedCentreBlueCorners(Connection& c) {
        EXPECT_EQ(pixel(c, kSize / 2, kSize / 2), kRedPixel);
        for (auto [x, y] :
             {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
            EXPECT_EQ(pixel(c, x, y), kBluePixel) << x << "," << y;
        }
    }
    static uint32_t glGetError(Connection& c) {
        c.guest.begin(2108).end();
        return c.replyU32();
    }
    // A new buffer bound to `target`, filled by glBufferData.
    static uint32_t buffer(Connection& c, uint32_t target, const void* data, uint32_t size) {
        c.guest.begin(2097).u32(1).out(4).end();  // glGenBuffers
        const uint32_t name = c.replyU32();
        EXPECT_NE(name, 0u);
        c.guest.begin(2051).u32(target).u32(name).end();  // glBindBuffer
        c.guest.begin(2060).u32(target).u32(size).in(data, size).u32(GL_STATIC_DRAW).end();
        return name;
    }

    TranslatorServices services{s_gles};
};

TEST_P(Gles2StreamTest, ShaderStringsAndInlineArraysDrawATriangle) {
    Connection c(GetParam());
    useProgram(c, kRed);
    clearBlue(c);
    // glVertexAttribPointerData, then glDrawArrays.
    c.guest.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(8);
    c.guest.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
    c.guest.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();
    expectRedCentreBlueCorners(c);

    // Inline indices, glDrawElementsData.
    clearBlue(c);
    const uint16_t indices[] = {0, 1, 2};
    c.guest.begin(2252).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).in(indices, 6).u32(6).end();
    expectRedCentreBlueCorners(c);
    EXPECT_EQ(glGetError(c), uint32_t{GL_NO_ERROR});
}

TEST_P(Gles2StreamTest, BufferBackedArraysElementOffsetsAndATexture) {
    Connection c(GetParam());
    const uint32_t program = useProgram(c, kTextured);
    clearBlue(c);
    // The vertices after 8 bytes of padding, the indices after one unused index.
    std::vector<float> vertices = {9.0f, 9.0f};
    vertices.insert(vertices.end(), std::begin(kTriangle), std::end(kTriangle));
    const uint16_t indices[] = {7, 0, 1, 2};
    buffer(c, GL_ARRAY_BUFFER, vertices.data(), static_cast<uint32_t>(vertices.size() * 4));
    buffer(c, GL_ELEMENT_ARRAY_BUFFER, indices, sizeof(indices));
    // glVertexAttribPointerOffset at 8.
    c.guest.begin(2250).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(8).u32(8).end();

    // A red 2x2 texture from inline pixels.
    c.guest.begin(2101).u32(1).out(4).end();  // glGenTextures
    const uint32_t texture = c.replyU32();
    c.guest.begin(2054).u32(GL_TEXTURE_2D).u32(texture).end();  // glBindTexture
    for (uint32_t pname : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER}) {
        c.guest.begin(2156).u32(GL_TEXTURE_2D).u32(pname).u32(GL_NEAREST).end();  // glTexParameteri
    }
    Bytes texels;
    for (int i = 0; i < 4; ++i) texels.insert(texels.end(), kRedPixel.begin(), kRedPixel.end());
    c.guest.begin(2153).u32(GL_TEXTURE_2D).u32(0).u32(GL_RGBA).u32(2).u32(2).u32(0);
    c.guest.u32(GL_RGBA).u32(GL_UNSIGNED_BYTE).in(texels.data(), 16).end();  // glTexImage2D
    c.guest.begin(2124).u32(program).in("tex", 4).end();                     // glGetUniformLocation
    const uint32_t location = c.replyU32();
    c.guest.begin(2161).u32(location).u32(0).end();  // glUniform1i

    // glDrawElementsOffset past the unused index.
    c.guest.begin(2251).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).u32(2).end();
    EXPECT_EQ(glGetError(c), uint32_t{GL_NO_ERROR});
    expectRedCentreBlueCorners(c);
}

TEST_P(Gles2StreamTest, AMapReturnsTheBufferBytesAndUnmappedWritesShow) {
    Connection c(GetParam());
    Bytes pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 3);
    buffer(c, GL_ARRAY_BUFFER, pattern.data(), 64);
    // glMapBufferRangeQUARN of 16 bytes at 8.
    c.guest.begin(2263).u32(GL_ARRAY_BUFFER).u32(8).u32(16).u32(GL_MAP_READ_BIT).out(16).end();
    EXPECT_EQ(c.reply(16), Bytes(pattern.begin() + 8, pattern.begin() + 24));

    // glUnmapBufferQUARN writing 16 bytes at 32; its result byte says they were written.
    const Bytes written(16, 0xA5);
    c.guest.begin(2264).u32(GL_ARRAY_BUFFER).u32(32).u32(16).u32(GL_MAP_WRITE_BIT);
    c.guest.in(written.data(), 16).out(1).end();
    EXPECT_EQ(c.reply(1), Bytes{GL_TRUE});
    Bytes expected = pattern;
    std::fill(expected.begin() + 32, expected.begin() + 48, 0xA5);
    c.guest.begin(2263).u32(GL_ARRAY_BUFFER).u32(0).u32(64).u32(GL_MAP_READ_BIT).out(64).end();
    EXPECT_EQ(c.reply(64), expected);
}

TEST_P(Gles2StreamTest, AFenceCarriedAsAnIntegerSignals) {
    Connection c(GetParam());
    useProgram(c, kRed);
    c.guest.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
    c.guest.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
    c.guest.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();
    c.guest.begin(2325).u32(GL_SYNC_GPU_COMMANDS_COMPLETE).u32(0).end();  // glFenceSyncQUARN
    const uint64_t sync = c.replyU64();
    ASSERT_NE(sync, 0u);
    c.guest.begin(2326).u64(sync).u32(GL_SYNC_FLUSH_COMMANDS_BIT).u64(5'000'000'000ull).end();
    const uint32_t waited = c.replyU32();  // glClientWaitSyncQUARN
    EXPECT_TRUE(waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) << waited;
    // glGetSyncivQUARN: one value, its length.
    c.guest.begin(2330).u64(sync).u32(GL_SYNC_STATUS).u32(1).out(4).out(4).end();
    const Bytes status = c.reply(8);
    ASSERT_EQ(status.size(), 8u);
    uint32_t length = 0, value = 0;
    std::memcpy(&length, status.data(), 4);
    std::memcpy(&value, status.data() + 4, 4);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(value, uint32_t{GL_SIGNALED});
}

// Packets whose fields break their command's rules are refused: the handler is not called and a
// reply holds zeros; the drawing state stays as it was, and the connection keeps working.
TEST_P(Gles2StreamTest, MalformedCommandsAreRefusedWithZeroReplies) {
    Connection c(GetParam());
    useProgram(c, kRed);
    clearBlue(c);
    Gles2GuestPackets& g = c.guest;
    // The triangle's three vertices as the client array.
    g.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
    g.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
    // A data length above the bytes sent: refused, the array stays as it was.
    const uint8_t few[4] = {};
    g.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0).in(few, 4).u32(4096).end();
    // More indices than the inline data holds, and an index past the three vertices.
    const uint16_t indices[] = {0, 1, 60000};
    g.begin(2252).u32(GL_TRIANGLES).u32(300).u32(GL_UNSIGNED_SHORT).in(indices, 6).u32(6).end();
    g.begin(2252).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).in(indices, 6).u32(6).end();
    // Offsets with nothing bound: no host memory is read or written.
    g.begin(2251).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).u32(0x1000).end();
    g.begin(2266).u32(0).u32(0).u32(4).u32(4).u32(GL_RGBA).u32(GL_UNSIGNED_BYTE).u32(0x1000).end();
    g.begin(2250).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(8).u32(0x1000).end();
    // A sync no translator sync name can be.
    g.begin(2328).u64(0xFFFFFFFF00000001ull).end();  // glDeleteSyncQUARN
    testing::internal::CaptureStderr();
    EXPECT_EQ(pixel(c, kSize / 2, kSize / 2), kBluePixel);
    EXPECT_NE(glGetError(c), uint32_t{GL_NO_ERROR});

    // A short out count: four names asked for, room for one; the reply is zeros.
    g.begin(2097).u32(4).out(4).end();  // glGenBuffers
    EXPECT_EQ(c.reply(4), Bytes(4, 0));
    // A map with nothing bound replies zeros; an unmap that wrote nothing says GL_FALSE.
    g.begin(2263).u32(GL_ARRAY_BUFFER).u32(0).u32(16).u32(GL_MAP_READ_BIT).out(16).end();
    EXPECT_EQ(c.reply(16), Bytes(16, 0));
    const Bytes written(16, 0xA5);
    g.begin(2264).u32(GL_ARRAY_BUFFER).u32(0).u32(16).u32(GL_MAP_WRITE_BIT);
    g.in(written.data(), 16).out(1).end();
    EXPECT_EQ(c.reply(1), Bytes{GL_FALSE});
    // A read whose out count is shorter than its rectangle: the bounded read refuses it.
    g.begin(2140).u32(0).u32(0).u32(kSize).u32(kSize).u32(GL_RGBA).u32(GL_UNSIGNED_BYTE);
    g.out(4).end();
    const Bytes shortRead = c.reply(4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shortRead, Bytes(4, 0));

    // The connection still draws.
    while (glGetError(c) != GL_NO_ERROR) {
    }
    g.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
    g.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
    g.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();
    expectRedCentreBlueCorners(c);
}

// Packets the decoder cannot frame close their own connection; another connection, on a render
// thread of its own, keeps drawing.
TEST_P(Gles2StreamTest, UnframablePacketsCloseOnlyTheirConnection) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;  // the packet; its length (without the checksum) second
        const char* refusal;          // what the log says of it
    };
    const Case cases[] = {
        // glShaderString whose input count runs past the packet.
        {"input past the packet",
         {2254, 24, 1, 0x1000, 0, 0},
         "OP_glShaderString: the arguments run past the packet"},
        // glReadPixels asking for an output over the reply cap.
        {"huge output",
         {2140, 36, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0x7FFFFFF0u},
         "OP_glReadPixels: no room for the reply"},
        // glGenBuffers whose length leaves out its output count.
        {"the packet ends before its fields",
         {2097, 12, 1},
         "OP_glGenBuffers: the arguments run past the packet"},
    };
    Connection healthy(GetParam());
    useProgram(healthy, kRed);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection broken(GetParam());
        Gles2GuestPackets& g = broken.guest;
        g.begin(k.words[0]);
        for (size_t i = 2; i < k.words.size(); ++i) g.u32(k.words[i]);
        g.end();
        testing::internal::CaptureStderr();
        broken.send();
        EXPECT_TRUE(broken.closed());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(k.refusal), std::string::npos) << log;

        clearBlue(healthy);
        healthy.guest.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
        healthy.guest.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
        healthy.guest.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();
        expectRedCentreBlueCorners(healthy);
    }
}

INSTANTIATE_TEST_SUITE_P(Checksum, Gles2StreamTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
