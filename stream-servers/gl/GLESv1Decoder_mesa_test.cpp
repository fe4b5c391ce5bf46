// The GLES 1.x decoder object over the translator's dispatch on Mesa's GLES host, fed the
// packets a guest writes, checksum off and on: a lit, fogged, two-unit textured quad from
// inline (*Data) arrays, and again from buffer objects and offsets, read back through the
// glReadPixels reply, matches the same scene drawn by Mesa's own GLES-CM 1.1 context.

#include <gtest/gtest.h>

#include <GLES/gl.h>

#include <string>
#include <utility>
#include <vector>

#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv1Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"
#include "tests/support/Gles1TestScene.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/ReadPixelsRects.h"

namespace {

using namespace nimbrel::testing;
using nimbrel::ClientArrayStore;
using nimbrel::GLESv1Decoder;

constexpr int kSize = kGles1SceneSize;

class GLESv1DecoderMesa : public gles1_host_test::OwnHostContextTest<kSize, kSize> {
protected:
    static void SetUpTestSuite() {
        OwnHostContextTest::SetUpTestSuite();
        gles1_dispatch_init(s_gles1);
    }
    void SetUp() override {
        reference = drawMesaScene(&expected);
        ASSERT_NE(reference, nullptr);
        OwnHostContextTest::SetUp();
        ASSERT_EQ(decoder.initGL(&nimbrel::gles1DispatchGetProc, nullptr), 0);
        decoder.setClientArrayStore(&store);
    }
    void TearDown() override {
        OwnHostContextTest::TearDown();
        reference.reset();
    }

    // Decodes the stream whole and returns the picture its last reply carries.
    Picture decodeScene(const Bytes& packets, uint32_t version) {
        ChecksumCalculator checksum;
        EXPECT_TRUE(checksum.setVersion(version));
        Bytes bytes = packets;
        EXPECT_EQ(decoder.decode(bytes.data(), bytes.size(), &stream, &checksum), bytes.size());
        const size_t c = checksum.checksumByteSize();
        const size_t n = kSize * kSize * 4;
        EXPECT_EQ(stream.written.size(), n + c);
        if (stream.written.size() < n) return {};
        return Picture(stream.written.begin(), stream.written.begin() + n);
    }

    void expectMatches(const Picture& actual) { expectMatchesMesaScene(expected, actual); }

    std::unique_ptr<nimbrel::test::EglTestContext> reference;
    Picture expected;
    GLESv1Decoder decoder;
    ClientArrayStore store;
    MemoryIOStream stream;
};

TEST_F(GLESv1DecoderMesa, CommandsTheDispatchDoesNotServeKeepTheirStubs) {
    // The fixed-point OES and IMG variants but glGetClipPlanex, the buffer mappings, the
    // commands from glQueryMatrixxOES to glClearDepthfOES and all from glBindVertexArrayOES on.
    const gles1_decoder_context_t stubs;
    std::vector<uint32_t> unserved;
    for (uint32_t i = 0; i < gles1_server_context_t::kCommandCount; ++i) {
        const uint32_t position = gles1_commands[i].position;
        if (decoder.entry(position) == stubs.entry(position)) unserved.push_back(1024 + i);
    }
    std::vector<uint32_t> expected;
    for (auto [first, last] : {std::pair{1199u, 1209u}, {1211u, 1239u}, {1255u, 1257u},
                               {1262u, 1269u}, {1279u, 1314u}}) {
        for (uint32_t op = first; op <= last; ++op) expected.push_back(op);
    }
    EXPECT_EQ(unserved.size(), 87u);
    EXPECT_EQ(unserved, expected);
}

TEST_F(GLESv1DecoderMesa, InlineArraysChecksumOffAndOn) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        stream.written.clear();
        expectMatches(decodeScene(sceneStream(dataScene, version), version));
    }
}

TEST_F(GLESv1DecoderMesa, BufferOffsetsChecksumOffAndOn) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        stream.written.clear();
        expectMatches(decodeScene(sceneStream(bufferScene, version), version));
    }
}

// glReadPixels at the ends of the coordinates' range, partly and wholly outside the
// framebuffer: the reply holds the framebuffer's pixels where the rectangle meets it and the
// decoder's zeros elsewhere.
TEST_F(GLESv1DecoderMesa, ReadPixelsAtTheEndsOfTheCoordinates) {
    const ReadRect cases[] = {
        {INT32_MAX, INT32_MAX, 2, 19}, {INT32_MAX - 1, 0, 2, 2}, {0, INT32_MAX, 4, 1},
        {INT32_MIN, 0, 4, 2},          {INT32_MIN, INT32_MIN, 1, 1}, {-3, -2, 8, 5},
        {30, 29, 5, 6},                {-2, 31, 36, 1},          {0, 0, -1, 4},
    };
    for (const ReadRect& r : cases) {
        SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
        Gles1GuestPackets g(0);
        g.cmd("glViewport", {0, 0, kSize, kSize});
        g.cmdf("glClearColor", {1, 0, 1, 1});
        g.cmd("glClear", {GL_COLOR_BUFFER_BIT});
        const uint32_t bytes = readReplyBytes(r, 4, PackState{});
        g.cmd("glReadPixels", {static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
                               static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height),
                               GL_RGBA, GL_UNSIGNED_BYTE, bytes});
        stream.written.clear();
        ChecksumCalculator checksum;
        EXPECT_EQ(decoder.decode(g.stream.data(), g.stream.size(), &stream, &checksum),
                  g.stream.size());
        EXPECT_EQ(stream.written,
                  expectedRead(r, kSize, kSize, {255, 0, 255, 255}, PackState{}, bytes));
    }
}

}  // namespace
