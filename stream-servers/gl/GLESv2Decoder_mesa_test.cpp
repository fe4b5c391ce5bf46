// The GLES 2/3 decoder object's handlers over the translator's dispatch on Mesa: guest-shaped
// arguments (shader strings, inline arrays, offsets, mapped ranges, 64-bit syncs) draw, map and
// fence on a translator context, and offsets with nothing bound reach no client memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream-servers/decoders/ChecksumCalculator.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/Gles2GuestPackets.h"
#include "tests/support/Gles2MesaTest.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/ReadPixelsRects.h"

namespace gles2 = translator::gles2;
using nimbrel::ClientArrayStore;
using nimbrel::GLESv2Decoder;

namespace {

// Side of the square framebuffer in pixels: with 16, the centre probe is (8,8) and the corner
// probes use 0 and 15.
constexpr int kSize = 16;
using Rgba = std::vector<uint8_t>;

constexpr const char* kVertex = nimbrel::testing::kGuestVertexShader;
constexpr const char* kRed = nimbrel::testing::kGuestRedShader;
constexpr const char* kTextured = nimbrel::testing::kGuestTexturedShader;
// Bound as a reference, so the array type is kept and sizeof(kTriangle) is the byte size of the
// vertices rather than that of a pointer.
constexpr const auto& kTriangle = nimbrel::testing::kGuestTriangle;

// Each test calls the decoder's static s_ handlers with &decoder as the context argument, and uses
// plain gles2:: calls for set-up and checks. Both act on the same current context, so state left
// by one, such as a bound buffer or the program in use, is what the other sees.
class GLESv2DecoderMesa : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize> {
protected:
    static void SetUpTestSuite() {
        // Set ahead of the base set-up, so code run from there on finds it in the environment. The
        // last argument replaces any value already present.
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
        // Runs once for the suite, before any SetUp passes gles2DispatchGetProc to a decoder.
        gles2_dispatch_init(s_gles2);
    }
    void SetUp() override {
        Gles2MesaTest::SetUp();
        // A fatal failure here makes gtest skip the test body, so no handler runs on a decoder
        // whose initGL did not return 0.
        ASSERT_EQ(decoder.initGL(&nimbrel::gles2DispatchGetProc, nullptr), 0);
        // The decoder gets a pointer to the fixture's store, which lets tests look at the bytes a
        // command left for an attribute through store.bytes().
        decoder.setClientArrayStore(&store);
        gles2::glViewport(0, 0, kSize, kSize);
    }

    // A program whose shaders came as guest shader strings.
    GLuint program(const char* fragment) {
        // Shaders pass through the decoder's glShaderString handler, while the remaining steps go
        // straight to the translator. The finished program is left in use, so callers can ignore
        // the returned name.
        const GLuint p = gles2::glCreateProgram();
        for (auto [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, kVertex},
                                  {GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint s = gles2::glCreateShader(type);
            // The length counts the terminating NUL, hence strlen plus one.
            GLESv2Decoder::s_glShaderString(&decoder, s, text,
                                            static_cast<GLsizei>(std::strlen(text) + 1));
            gles2::glCompileShader(s);
            GLint ok = 0;
            gles2::glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
            // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that
            // returns void and this one returns a name.
            EXPECT_EQ(ok, GL_TRUE);
            gles2::glAttachShader(p, s);
            // An attached shader is only marked for deletion, so it still links and goes away with
            // the program.
            gles2::glDeleteShader(s);
        }
        // Attribute locations take effect at link time, so this has to come before glLinkProgram.
        // The tests then feed positions through attribute 0.
        gles2::glBindAttribLocation(p, 0, "pos");
        gles2::glLinkProgram(p);
        GLint linked = 0;
        gles2::glGetProgramiv(p, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        gles2::glUseProgram(p);
        return p;
    }

    // Opaque blue shares no colour channel with the red that the draws produce, so a draw that was
    // refused leaves a pixel that cannot pass for a drawn one.
    void clear() {
        gles2::glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }

    Rgba pixel(int x, int y) {
        // Starts as zeros, so a read that writes nothing gives {0,0,0,0}. That equals neither the
        // red nor the blue the tests expect, since both have alpha 255.
        Rgba rgba(4, 0);
        gles2::glReadPixelsWithDataSize(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), 4);
        return rgba;
    }

    // The centre shows that the triangle was drawn; the four blue corners show that it kept its
    // shape and did not flood the framebuffer.
    void expectRedCentreBlueCorners() {
        EXPECT_EQ(pixel(kSize / 2, kSize / 2), (Rgba{255, 0, 0, 255}));
        for (auto [x, y] : {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
            EXPECT_EQ(pixel(x, y), (Rgba{0, 0, 255, 255})) << x << "," << y;
        }
    }

    // Creates a buffer and leaves it bound to target, which the offset handlers called afterwards
    // depend on. The contents go through the decoder's synchronous upload, which reports success
    // as GL_TRUE.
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
    // Stride 8 is two 4-byte floats, so the vertices are tightly packed.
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
    // Vertex 4000 would start at byte 4000 * 8 = 32000, far past the end of kTriangle.
    const uint16_t pastTheEnd[] = {0, 1, 4000};
    GLESv2Decoder::s_glDrawElementsData(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, pastTheEnd, sizeof(pastTheEnd));
    EXPECT_NE(gles2::glGetError(), GLenum{GL_NO_ERROR});
    // Still the clear colour: the refused draw produced no partial output either.
    EXPECT_EQ(pixel(kSize / 2, kSize / 2), (Rgba{0, 0, 255, 255}));
}

TEST_F(GLESv2DecoderMesa, BufferBackedArraysElementOffsetsAndAnOffsetTexture) {
    program(kTextured);
    clear();
    // The vertices after 8 bytes of padding, the indices after one unused index.
    std::vector<float> vertices = {9.0f, 9.0f};
    vertices.insert(vertices.end(), std::begin(kTriangle), std::end(kTriangle));
    // The leading 7 is skipped by a byte offset of 2, one uint16_t. Read from offset 0, the draw
    // would use 7, 0, 1 instead of 0, 1, 2.
    const uint16_t indices[] = {7, 0, 1, 2};
    buffer(GL_ARRAY_BUFFER, vertices.data(), static_cast<GLsizeiptr>(vertices.size() * 4));
    buffer(GL_ELEMENT_ARRAY_BUFFER, indices, sizeof(indices));
    gles2::glEnableVertexAttribArray(0);
    // GL records the buffer bound to GL_ARRAY_BUFFER at this call, so the vertex buffer must
    // already be bound here. The element buffer is looked up later, at the draw.
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 8);
    // One red texel, uploaded from a pixel unpack buffer at an offset.
    const uint8_t texel[8] = {0, 0, 0, 0, 255, 0, 0, 255};
    const GLuint unpack = buffer(GL_PIXEL_UNPACK_BUFFER, texel, sizeof(texel));
    GLuint tex = 0;
    gles2::glGenTextures(1, &tex);
    gles2::glBindTexture(GL_TEXTURE_2D, tex);
    // The default minifying filter needs mipmaps. With level 0 alone the texture would be
    // incomplete and would not sample as red.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    GLESv2Decoder::s_glTexImage2DOffsetQUARN(&decoder, GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 4);
    // The upload has already taken its texel, so the buffer can be unbound and deleted before the
    // draw without changing the texture.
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
    // The same offset in the other direction: here a pointer would be written through, not read.
    GLESv2Decoder::s_glReadPixelsOffsetQUARN(&decoder, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                             0x1000);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_INVALID_OPERATION});
    // A linked program is in use, so the draw below is not refused merely for lacking one.
    program(kRed);
    // Keeps what is printed to stderr out of the test log. The captured text is dropped, so
    // nothing depends on its wording.
    testing::internal::CaptureStderr();
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 0x1000);
    testing::internal::GetCapturedStderr();
    GLESv2Decoder::s_glDrawElementsOffset(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, 0x1000);
    EXPECT_EQ(gles2::glGetError(), GLenum{GL_INVALID_OPERATION});
}

TEST_F(GLESv2DecoderMesa, MappedRangesCarryTheBufferBytesBothWays) {
    std::vector<uint8_t> pattern(64);
    // The largest value is 63 * 3 = 189, so no byte wraps and all 64 differ. A range read at the
    // wrong offset therefore cannot match.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 3);
    buffer(GL_ARRAY_BUFFER, pattern.data(), 64);
    // Prefilled with 0xEE, which is 238 and not in the pattern, so leftover bytes would show.
    std::vector<uint8_t> reply(16, 0xEE);
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 8, 16, GL_MAP_READ_BIT,
                                           reply.data());
    // Offset 8 and length 16 give pattern bytes 8 to 23, with values 24 to 69.
    EXPECT_EQ(reply, std::vector<uint8_t>(pattern.begin() + 8, pattern.begin() + 24));

    const std::vector<uint8_t> written(16, 0xA5);
    GLboolean result = GL_FALSE;
    // The unmap handler takes the offset, length and access again together with the bytes written,
    // and puts them into the buffer at 32 to 47.
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 32, 16, GL_MAP_WRITE_BIT,
                                        written.data(), &result);
    EXPECT_EQ(result, GL_TRUE);
    std::vector<uint8_t> back(64, 0);
    // Reading all 64 bytes back shows both that the write landed and that the bytes around it were
    // left alone.
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT,
                                           back.data());
    std::vector<uint8_t> expected = pattern;
    std::fill(expected.begin() + 32, expected.begin() + 48, 0xA5);
    EXPECT_EQ(back, expected);

    // A range past the buffer maps nothing: zeros back, and the unmap says the write was lost.
    std::vector<uint8_t> outside(16, 0xEE);
    testing::internal::CaptureStderr();
    // 60 + 16 = 76 runs past the 64-byte buffer, although the first four bytes of the range exist.
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 60, 16, GL_MAP_READ_BIT,
                                           outside.data());
    // result still holds GL_TRUE from the earlier unmap, so GL_FALSE below proves that the handler
    // wrote it.
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 60, 16, GL_MAP_WRITE_BIT,
                                        written.data(), &result);
    testing::internal::GetCapturedStderr();
    // Which errors were raised is not checked. They are drained so that none stays recorded in the
    // context.
    while (gles2::glGetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(outside, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(result, GL_FALSE);
}

TEST_F(GLESv2DecoderMesa, AFenceCarriedAsAnIntegerSignals) {
    program(kRed);
    gles2::glEnableVertexAttribArray(0);
    // Stride 0 means tightly packed in GL, the same layout as stride 8 for two floats.
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                               sizeof(kTriangle));
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    // The draw just before gives the fence some work to follow. The handle comes back as a 64-bit
    // integer and is passed in that form to the other sync handlers.
    const uint64_t sync = GLESv2Decoder::s_glFenceSyncQUARN(&decoder, GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, 0u);
    EXPECT_EQ(GLESv2Decoder::s_glIsSyncQUARN(&decoder, sync), GL_TRUE);
    // The flush bit makes sure the fence is submitted; without it the wait could run out with the
    // commands still queued. The timeout is in nanoseconds, so this is five seconds.
    const GLenum waited = GLESv2Decoder::s_glClientWaitSyncQUARN(
        &decoder, sync, GL_SYNC_FLUSH_COMMANDS_BIT, 5'000'000'000ull);
    // Both answers mean the fence signalled: either before the wait began or during it.
    EXPECT_TRUE(waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) << waited;
    GLint status = 0;
    GLsizei length = 0;
    // The 1 is the room in status, counted in GLints, and length reports how many were written.
    GLESv2Decoder::s_glGetSyncivQUARN(&decoder, sync, GL_SYNC_STATUS, 1, &length, &status);
    EXPECT_EQ(status, GL_SIGNALED);
    EXPECT_EQ(length, 1);
    GLESv2Decoder::s_glDeleteSyncQUARN(&decoder, sync);
    EXPECT_EQ(GLESv2Decoder::s_glIsSyncQUARN(&decoder, sync), GL_FALSE);
    EXPECT_EQ(GLESv2Decoder::s_glFinishRoundTrip(&decoder), 0);
}

using GuestPackets = nimbrel::testing::Gles2GuestPackets;

// Guest streams decoded by the decoder object onto the translator, checksum off and on.
class GLESv2DecoderStream : public GLESv2DecoderMesa,
                            public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        GLESv2DecoderMesa::SetUp();
        // The guest packets must be built with this same parameter, or the two sides would
        // disagree on the checksum bytes.
        host.setVersion(GetParam());
    }
    // Decodes everything the guest wrote; returns the reply bytes without their checksums.
    std::vector<uint8_t> decodeAll(GuestPackets& guest) {
        // Cleared first, so the result holds replies from this batch alone.
        replies.written.clear();
        const uint64_t consumed =
            decoder.decode(guest.stream.data(), guest.stream.size(), &replies, &host);
        // Holds for refused packets too: the decoder has to step over them, or the packets behind
        // them would be lost.
        EXPECT_EQ(consumed, guest.stream.size());
        // The stream's bytes are gone once decoded, as a read buffer's are when it is reused.
        std::fill(guest.stream.begin(), guest.stream.end(), 0xFF);
        guest.stream.clear();
        // With checksums on, their bytes are still at the end here. Callers expect the payload
        // size plus host.checksumByteSize() and use just the front.
        return replies.written;
    }
    uint32_t replyU32(GuestPackets& guest) {
        std::vector<uint8_t> reply = decodeAll(guest);
        EXPECT_EQ(reply.size(), 4 + host.checksumByteSize());
        uint32_t value = 0;
        // A short reply leaves value at 0, which callers that need an object name catch by
        // asserting it is not zero.
        if (reply.size() >= 4) std::memcpy(&value, reply.data(), 4);
        return value;
    }

    // Shared by all decodeAll calls of a test, so checksum state carries on from one batch to the
    // next, as it does in the guest object.
    ChecksumCalculator host;
    nimbrel::testing::MemoryIOStream replies;
};

TEST_P(GLESv2DecoderStream, ShaderStringsAndInlineArraysDrawATriangleReadBackByTheReply) {
    GuestPackets g(GetParam());
    GLuint shaders[2];
    const char* sources[2] = {kVertex, kRed};
    for (int i = 0; i < 2; ++i) {
        g.begin(2074).u32(i == 0 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER).end();  // glCreateShader
        // Decoded at once, because the packets that follow need the shader name from the reply.
        shaders[i] = replyU32(g);
        ASSERT_NE(shaders[i], 0u);
        const uint32_t length = static_cast<uint32_t>(std::strlen(sources[i]) + 1);
        // The string with its NUL goes in as counted data, and the length follows again as a
        // separate argument.
        g.begin(2254).u32(shaders[i]).in(sources[i], length).u32(length).end();  // glShaderString
        g.begin(2068).u32(shaders[i]).end();  // glCompileShader
        decodeAll(g);
    }
    g.begin(2073).end();  // glCreateProgram
    const GLuint prog = replyU32(g);
    for (GLuint shader : shaders) g.begin(2049).u32(prog).u32(shader).end();  // glAttachShader
    g.begin(2050).u32(prog).u32(0).in("pos", 4).end();                        // glBindAttribLocation
    g.begin(2137).u32(prog).end();                                            // glLinkProgram
    g.begin(2178).u32(prog).end();                                            // glUseProgram
    g.begin(2189).u32(0).u32(0).u32(kSize).u32(kSize).end();                  // glViewport
    g.begin(2064).f32(0).f32(0).f32(1).f32(1).end();                          // glClearColor
    g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();                             // glClear
    g.begin(2091).u32(0).end();  // glEnableVertexAttribArray
    // glVertexAttribPointerData with a stride the packed bytes do not have.
    g.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(16);
    g.in(kTriangle, sizeof(kTriangle)).u32(sizeof(kTriangle)).end();
    g.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();  // glDrawArrays
    // None of the queued commands returns data, so no reply bytes are expected, not even a
    // checksum.
    EXPECT_TRUE(decodeAll(g).empty());
    // Exactly the packed bytes were stored, so the stride of 16 did not widen the copy.
    EXPECT_EQ(store.bytes(0).size(), sizeof(kTriangle));

    // glReadPixels of each probe: the reply holds the pixel.
    auto readBack = [&](int x, int y) {
        // out(4) declares the room for the reply, one RGBA pixel.
        g.begin(2140).u32(x).u32(y).u32(1).u32(1).u32(GL_RGBA).u32(GL_UNSIGNED_BYTE).out(4).end();
        std::vector<uint8_t> reply = decodeAll(g);
        EXPECT_EQ(reply.size(), 4 + host.checksumByteSize());
        // Cuts off the checksum bytes, leaving the pixel to compare.
        reply.resize(4);
        return reply;
    };
    EXPECT_EQ(readBack(kSize / 2, kSize / 2), (Rgba{255, 0, 0, 255}));
    for (auto [x, y] : {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
        EXPECT_EQ(readBack(x, y), (Rgba{0, 0, 255, 255})) << x << "," << y;
    }

    // The plain command's array, in the packet with the guest's stride, outlives its packet.
    std::vector<float> strided;
    // Three vertices of x, y and a filler 9 give 9 floats, 36 bytes, matching the stride of 12.
    // Ignoring the stride would pull the filler into the positions.
    for (size_t i = 0; i < 6; i += 2) strided.insert(strided.end(), {kTriangle[i], kTriangle[i + 1], 9.f});
    g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();  // glClear
    g.begin(2188).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(12);  // glVertexAttribPointer
    g.in(strided.data(), static_cast<uint32_t>(strided.size() * 4)).end();
    EXPECT_TRUE(decodeAll(g).empty());
    // Sent as a separate batch on purpose: decodeAll has by now overwritten the pointer packet, so
    // a correct draw must come from the stored copy.
    g.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();  // glDrawArrays
    EXPECT_TRUE(decodeAll(g).empty());
    // The 36 bytes replace the earlier array of attribute 0 instead of being added to it.
    EXPECT_EQ(store.bytes(0).size(), strided.size() * 4);
    EXPECT_EQ(readBack(kSize / 2, kSize / 2), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(readBack(0, 0), (Rgba{0, 0, 255, 255}));

    // A fence carried as an integer: made, waited for, signalled.
    g.begin(2325).u32(GL_SYNC_GPU_COMMANDS_COMPLETE).u32(0).end();  // glFenceSyncQUARN
    std::vector<uint8_t> reply = decodeAll(g);
    // The sync handle is 64 bits wide, so this reply has 8 bytes where the others that carry a
    // name have 4.
    ASSERT_EQ(reply.size(), 8 + host.checksumByteSize());
    uint64_t sync = 0;
    std::memcpy(&sync, reply.data(), 8);
    ASSERT_NE(sync, 0u);
    g.begin(2326).u64(sync).u32(GL_SYNC_FLUSH_COMMANDS_BIT).u64(5'000'000'000ull).end();
    const GLenum waited = replyU32(g);  // glClientWaitSyncQUARN
    EXPECT_TRUE(waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) << waited;
}

TEST_P(GLESv2DecoderStream, MalformedPacketsAreRefusedWithoutReachingTheHost) {
    GuestPackets g(GetParam());
    // A data length above the bytes sent, and indices past the inline data: consumed, refused.
    const uint8_t few[4] = {};
    // Four bytes are sent but the length argument claims 4096. Believing it would read far past
    // the packet.
    g.begin(2249).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0).in(few, 4).u32(4096).end();
    const uint16_t indices[] = {0, 1, 60000};
    g.begin(2252).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).in(indices, 6).u32(6).end();
    // An offset draw and an offset read with nothing bound: no client memory is touched.
    g.begin(2251).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT).u32(0x1000).end();
    g.begin(2266).u32(0).u32(0).u32(4).u32(4).u32(GL_RGBA).u32(GL_UNSIGNED_BYTE).u32(0x1000).end();
    // A sync no 32-bit name can be.
    g.begin(2328).u64(0xFFFFFFFF00000001ull).end();  // glDeleteSyncQUARN
    testing::internal::CaptureStderr();
    // All five packets go in one batch, so the check on consumed bytes inside decodeAll also shows
    // that no refusal upset the position of the next packet.
    EXPECT_TRUE(decodeAll(g).empty());
    testing::internal::GetCapturedStderr();
    // The refused array left nothing behind for attribute 0 that a later draw could use.
    EXPECT_TRUE(store.bytes(0).empty());
    while (gles2::glGetError() != GL_NO_ERROR) {
    }
    // A map of a range the host cannot map replies zeros, whatever the area held before.
    g.begin(2263).u32(GL_ARRAY_BUFFER).u32(0).u32(16).u32(GL_MAP_READ_BIT).out(16).end();
    testing::internal::CaptureStderr();
    std::vector<uint8_t> reply = decodeAll(g);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.size(), 16 + host.checksumByteSize());
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 16), std::vector<uint8_t>(16, 0));
}

// glReadPixels at the ends of the coordinates' range, partly and wholly outside the
// framebuffer, with the default pack state and with rows longer than the rectangle, skipped
// pixels and rows and an 8-byte alignment: the reply holds the framebuffer's pixels where the
// rectangle meets it, placed as the pack state says, and the decoder's zeros elsewhere.
TEST_P(GLESv2DecoderStream, ReadPixelsAtTheEndsOfTheCoordinates) {
    using nimbrel::testing::PackState;
    using nimbrel::testing::ReadRect;
    // At INT32_MAX, x + width overflows 32 bits. {-3,-2,8,5} meets the framebuffer in columns 0 to
    // 4 and rows 0 to 2, {14,13,5,6} in a 2x3 corner, and {-2,15,20,1} overhangs the top row on
    // both sides. The last case has a negative width.
    const ReadRect cases[] = {
        {INT32_MAX, INT32_MAX, 2, 19}, {INT32_MAX - 1, 0, 2, 2}, {0, INT32_MAX, 4, 1},
        {INT32_MIN, 0, 4, 2},          {INT32_MIN, INT32_MIN, 1, 1}, {-3, -2, 8, 5},
        {14, 13, 5, 6},                {-2, 15, 20, 1},          {0, 0, -1, 4},
    };
    PackState longRows;
    // 23 exceeds the widest rectangle plus the skipped pixels, 20 + 2. A row is 23 * 4 = 92 bytes,
    // which the alignment of 8 pads to 96, so the first pixel lands at 96 + 2 * 4 = 104.
    longRows.rowLength = 23;
    longRows.skipPixels = 2;
    longRows.skipRows = 1;
    longRows.alignment = 8;
    GuestPackets g(GetParam());
    for (const PackState& pack : {PackState{}, longRows}) {
        g.begin(2189).u32(0).u32(0).u32(kSize).u32(kSize).end();  // glViewport
        // Magenta with full alpha, so pixels that were read differ from the zeros expected outside
        // the framebuffer.
        g.begin(2064).f32(1).f32(0).f32(1).f32(1).end();          // glClearColor
        g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();             // glClear
        // This local array hides the fixture's store member inside the loop.
        const std::pair<GLenum, int32_t> store[] = {{GL_PACK_ROW_LENGTH, pack.rowLength},
                                                    {GL_PACK_SKIP_PIXELS, pack.skipPixels},
                                                    {GL_PACK_SKIP_ROWS, pack.skipRows},
                                                    {GL_PACK_ALIGNMENT, pack.alignment}};
        for (auto [pname, value] : store) g.begin(2138).u32(pname).u32(value).end();
        EXPECT_TRUE(decodeAll(g).empty());
        for (const ReadRect& r : cases) {
            SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.width << "x"
                                              << r.height << " row length " << pack.rowLength);
            // The reply size follows from the rectangle, 4 bytes per pixel and the pack state. The
            // packet declares it, and the reply must have it even where nothing could be read.
            const uint32_t bytes = nimbrel::testing::readReplyBytes(r, 4, pack);
            // Negative values travel as their 32-bit pattern, for example -3 as 0xFFFFFFFD.
            g.begin(2140).u32(r.x).u32(r.y).u32(r.width).u32(r.height).u32(GL_RGBA);
            g.u32(GL_UNSIGNED_BYTE).out(bytes).end();  // glReadPixels
            std::vector<uint8_t> reply = decodeAll(g);
            ASSERT_EQ(reply.size(), bytes + host.checksumByteSize());
            reply.resize(bytes);
            EXPECT_EQ(reply, nimbrel::testing::expectedRead(r, kSize, kSize, {255, 0, 255, 255},
                                                            pack, bytes));
        }
        // The pack state is the guest's again after the reads.
        for (auto [pname, value] : store) {
            // Asks the translator directly, not through the decoder, so this is the context's real
            // state after all the reads.
            GLint now = -1;
            gles2::glGetIntegerv(pname, &now);
            EXPECT_EQ(now, value) << pname;
        }
    }
    while (gles2::glGetError() != GL_NO_ERROR) {
    }
}

// The parameter serves as the checksum version on both sides, 0 for none and 1 for on, and the
// generator turns it into the test name suffix Off or On.
INSTANTIATE_TEST_SUITE_P(Checksum, GLESv2DecoderStream, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });


}  // namespace
