// The GLES 1.x decoder object over a recording lookup, driven by hand-written packets: which GL
// calls its handlers make, with what, and what they refuse. The table is filled once per
// process, so every test here uses the same lookup.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv1Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace {

using namespace nimbrel::testing;
using nimbrel::ClientArrayStore;
using nimbrel::GLESv1Decoder;

// The values go as they stand into the first word of a packet. The underlying type is fixed at
// uint32_t so that they can share a braced list with the other packet words.
enum : uint32_t {
    kDeleteTextures = 1084,
    kGenTextures = 1104,
    kVertexPointer = 1165,
    kVertexPointerOffset = 1168,
    kVertexPointerData = 1175,
    kTexCoordPointerData = 1178,
    kDrawElementsOffset = 1182,
    kGetCompressedTextureFormats = 1184,
    kFinishRoundTrip = 1185,
};

// One GL call as the host would have seen it. A -1 in stride or bytes means that the call has no
// such argument, which keeps it apart from a real 0, a value the tests check for. The texture
// calls put their name count in bytes.
struct Call {
    std::string name;
    GLsizei stride = -1;
    const void* pointer = nullptr;
    GLsizei bytes = -1;
    std::vector<GLuint> names;
};

// Global because the fakes are plain function pointers with no argument through which a test could
// hand them its own state. The integers map is the GL state that glGetIntegerv answers from.
struct Recording {
    std::vector<Call> calls;
    std::map<GLenum, std::vector<GLint>> integers;
} rec;

void fakeVertexPointer(GLint, GLenum, GLsizei stride, const void* p, GLsizei bytes) {
    rec.calls.push_back({"glVertexPointer", stride, p, bytes, {}});
}
void fakeTexCoordPointer(GLint, GLenum, GLsizei stride, const void* p, GLsizei bytes) {
    rec.calls.push_back({"glTexCoordPointer", stride, p, bytes, {}});
}
void fakeDrawElements(GLenum, GLsizei, GLenum, const void* p, GLsizei bytes) {
    rec.calls.push_back({"glDrawElements", -1, p, bytes, {}});
}
// Copies as many values as the test has set for the pname, however much room the caller has. For a
// pname that was never set it copies nothing, so the caller's own initial value stands.
void fakeGetIntegerv(GLenum pname, GLint* out) {
    const std::vector<GLint>& v = rec.integers[pname];
    std::memcpy(out, v.data(), v.size() * sizeof(GLint));
}
void fakeFinish() { rec.calls.push_back({"glFinish", -1, nullptr, -1, {}}); }
// The names are copied during the call, since the array they come from need not outlive it.
void fakeDeleteTextures(GLsizei n, const GLuint* names) {
    rec.calls.push_back({"glDeleteTextures", -1, nullptr, n, std::vector<GLuint>(names, names + n)});
}
void fakeGenTextures(GLsizei n, GLuint* names) {
    // The names start at 40, so two of them give 40 and 41, which a test can look for in the
    // reply.
    for (GLsizei i = 0; i < n; ++i) names[i] = 40 + static_cast<GLuint>(i);
    rec.calls.push_back({"glGenTextures", -1, nullptr, n, {}});
}

// A name without a fake gets the unimplemented entry and not null, so filling the whole table from
// this short list leaves no null slot, and a call to another entry records nothing here.
void* recordingGetProc(const char* name, void*) {
    static const std::map<std::string, void*> procs = {
        {"glVertexPointerWithDataSize", reinterpret_cast<void*>(&fakeVertexPointer)},
        {"glTexCoordPointerWithDataSize", reinterpret_cast<void*>(&fakeTexCoordPointer)},
        {"glDrawElementsWithDataSize", reinterpret_cast<void*>(&fakeDrawElements)},
        {"glGetIntegerv", reinterpret_cast<void*>(&fakeGetIntegerv)},
        {"glFinish", reinterpret_cast<void*>(&fakeFinish)},
        {"glDeleteTextures", reinterpret_cast<void*>(&fakeDeleteTextures)},
        {"glGenTextures", reinterpret_cast<void*>(&fakeGenTextures)},
    };
    auto it = procs.find(name);
    return it == procs.end() ? reinterpret_cast<void*>(&gles1_unimplemented) : it->second;
}

// Builds opcode, length word, head words, byte count, bytes, datalen. Three head words with 12
// bytes of data make 4 + 4 + 12 + 4 + 12 + 4 = 40 bytes. The length word starts as 0 and the
// packet goes through sealed() last, once its size is known. The datalen is a separate argument so
// that a test can make it disagree with the bytes that are really there.
Bytes dataPacket(uint32_t opcode, std::initializer_list<uint32_t> head, const Bytes& data,
                 uint32_t datalen) {
    Bytes p = words({opcode, 0});
    for (uint32_t v : head) put32(p, v);
    put32(p, static_cast<uint32_t>(data.size()));
    putBytes(p, data.data(), data.size());
    put32(p, datalen);
    return sealed(p);
}

class GLESv1DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The decoder and the store are new for each test, but the recording is global and would
        // otherwise carry over the calls and GL state of the test before.
        rec = {};
        rec.integers[GL_ARRAY_BUFFER_BINDING] = {0};
        rec.integers[GL_CLIENT_ACTIVE_TEXTURE] = {GL_TEXTURE0};
        ASSERT_EQ(decoder.initGL(&recordingGetProc, nullptr), 0);
        decoder.setClientArrayStore(&store);
    }
    // Decodes `packets` and tells whether all of it was consumed.
    bool decodesWhole(const Bytes& packets) {
        // decode() takes a mutable buffer, so it works on a copy held by the fixture while the
        // caller's packets stay const.
        buffer = packets;
        return decoder.decode(buffer.data(), buffer.size(), &stream, &checksum) == packets.size();
    }

    GLESv1Decoder decoder;
    ClientArrayStore store;
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes buffer;
};

TEST_F(GLESv1DecoderTest, DataArraysAreCopiedIntoTheStoreTightlyPacked) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Guest stride 12: the bytes come packed, so the host gets 0.
    EXPECT_TRUE(decodesWhole(dataPacket(kVertexPointerData, {3, GL_FLOAT, 12}, bytes, 12)));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].stride, 0);
    EXPECT_EQ(rec.calls[0].bytes, 12);
    // The recorded pointer must be the store's own memory: GL reads a client array when it draws,
    // by which time the packet may be gone.
    EXPECT_EQ(rec.calls[0].pointer, store.bytes(GLESv1Decoder::kVertexLocation).data());
    EXPECT_EQ(store.bytes(GLESv1Decoder::kVertexLocation), std::vector<uint8_t>(bytes.begin(), bytes.end()));

    // The plain command's bytes too leave the packet, with the guest's stride.
    rec.calls.clear();
    // The second 4 is the byte count and the last word holds the bytes: 0x04030201 lies in memory
    // as 1, 2, 3, 4 on a little-endian machine.
    Bytes plain = words({kVertexPointer, 0, 2, GL_SHORT, 4, 4, 0x04030201});
    EXPECT_TRUE(decodesWhole(sealed(plain)));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].stride, 4);
    EXPECT_EQ(rec.calls[0].bytes, 4);
    EXPECT_EQ(rec.calls[0].pointer, store.bytes(GLESv1Decoder::kVertexLocation).data());
    EXPECT_EQ(store.bytes(GLESv1Decoder::kVertexLocation), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(GLESv1DecoderTest, TexCoordUnitsAndRefusals) {
    const Bytes bytes = {9, 9, 9, 9, 8, 8, 8, 8};
    // The active unit is made the one that the packet names, unit 1, whose coordinates are
    // expected at location 5.
    rec.integers[GL_CLIENT_ACTIVE_TEXTURE] = {GL_TEXTURE1};
    EXPECT_TRUE(decodesWhole(dataPacket(kTexCoordPointerData, {1, 2, GL_FLOAT, 0}, bytes, 8)));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].pointer, store.bytes(5).data());
    EXPECT_EQ(store.bytes(5).size(), 8u);

    struct Case {
        const char* what;
        Bytes packet;
    };
    // Each of these packets is well formed as a packet and wrong only in an argument, so the
    // decoder must still consume it whole. Otherwise it would lose its place in the stream and
    // misread the commands that follow.
    const Case refused[] = {
        // Unit 12 would land on the weight array's location; 2^31 and up is negative.
        {"unit 12", dataPacket(kTexCoordPointerData, {12, 2, GL_FLOAT, 0}, bytes, 8)},
        {"negative unit", dataPacket(kTexCoordPointerData, {0x80000000u, 2, GL_FLOAT, 0}, bytes, 8)},
        // A data length above the bytes that came.
        {"data length past the bytes", dataPacket(kVertexPointerData, {3, GL_FLOAT, 0}, bytes, 9)},
    };
    for (const Case& c : refused) {
        rec.calls.clear();
        EXPECT_TRUE(decodesWhole(c.packet)) << c.what;
        EXPECT_TRUE(rec.calls.empty()) << c.what;
    }
    // A refusal has to come before the upload, not just before the GL call, so the store must have
    // stayed empty as well.
    for (uint32_t location : {0u, 12u, 13u}) EXPECT_TRUE(store.bytes(location).empty()) << location;

    // With an array buffer bound, and with no store, nothing reaches the host.
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {3};
    EXPECT_TRUE(decodesWhole(dataPacket(kVertexPointerData, {3, GL_FLOAT, 0}, bytes, 8)));
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {0};
    decoder.setClientArrayStore(nullptr);
    EXPECT_TRUE(decodesWhole(dataPacket(kVertexPointerData, {3, GL_FLOAT, 0}, bytes, 8)));
    EXPECT_TRUE(rec.calls.empty());
    // None of the commands in this test has a reply, and a refusal must not produce one, since the
    // guest would not be waiting to read it.
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(GLESv1DecoderTest, OffsetsRoundTripFormatsAndCompanions) {
    // Five commands in one buffer, decoded by one call. Their length words are written out, so
    // sealed() is not needed: 24 is six words. The 8 in the glGenTextures packet is the size of
    // the reply for two names of four bytes.
    const Bytes packets = concat({words({kVertexPointerOffset, 24, 3, GL_FLOAT, 12, 96}),
                                  words({kDrawElementsOffset, 24, GL_TRIANGLES, 3,
                                         GL_UNSIGNED_SHORT, 6}),
                                  words({kDeleteTextures, 24, 2, 8, 3, 7}),
                                  words({kGenTextures, 16, 2, 8}), words({kFinishRoundTrip, 8})});
    EXPECT_TRUE(decodesWhole(packets));
    ASSERT_EQ(rec.calls.size(), 5u);
    // Offsets reach the bounded forms as pointer values with no client bytes.
    EXPECT_EQ(rec.calls[0].pointer, reinterpret_cast<const void*>(uintptr_t{96}));
    EXPECT_EQ(rec.calls[0].stride, 12);
    EXPECT_EQ(rec.calls[0].bytes, 0);
    EXPECT_EQ(rec.calls[1].pointer, reinterpret_cast<const void*>(uintptr_t{6}));
    EXPECT_EQ(rec.calls[1].bytes, 0);
    // Companions pass the names unchanged.
    EXPECT_EQ(rec.calls[2].names, (std::vector<GLuint>{3, 7}));
    EXPECT_EQ(rec.calls[3].name, "glGenTextures");
    // The round trip replies 0 once glFinish has returned.
    EXPECT_EQ(rec.calls[4].name, "glFinish");
    // The replies leave in command order: the two generated names, then the result of the round
    // trip.
    EXPECT_EQ(stream.written, concat({words({40, 41}), words({0})}));

    // The compressed formats: as many as the guest's count holds, whatever the host has.
    rec.integers[GL_NUM_COMPRESSED_TEXTURE_FORMATS] = {3};
    rec.integers[GL_COMPRESSED_TEXTURE_FORMATS] = {0x8b90, 0x8b91, 0x8b92};
    stream.written.clear();
    // The guest asks for 2 formats with 8 bytes of room while the host reports 3, so just the
    // first two come back.
    EXPECT_TRUE(decodesWhole(words({kGetCompressedTextureFormats, 16, 2, 8})));
    EXPECT_EQ(stream.written, words({0x8b90, 0x8b91}));
}

TEST_F(GLESv1DecoderTest, InstalledOnTheRenderThreadItFollowsTheCurrentGles1Context) {
    RenderThreadInfoGl record;
    auto installed = std::make_unique<GLESv1Decoder>();
    ASSERT_EQ(installed->initGL(&recordingGetProc, nullptr), 0);
    // The record takes ownership of the decoder, so from here on it is reached through m_glDec
    // alone.
    record.m_glDec.setDecoder(std::move(installed));
    const Bytes packet = dataPacket(kVertexPointerData, {2, GL_FLOAT, 0}, {1, 2, 3, 4}, 4);
    auto decodeOnThread = [&] {
        buffer = packet;
        return record.m_glDec.decode(buffer.data(), buffer.size(), &stream, &checksum);
    };
    // The second argument of bindClientArrayStore is the context's major version: 1 gives the
    // store to this decoder, 3 must take it away again.
    ClientArrayStore gles1Store, gles2Store;
    record.bindClientArrayStore(&gles1Store, 1);
    EXPECT_EQ(decodeOnThread(), packet.size());
    EXPECT_EQ(gles1Store.bytes(GLESv1Decoder::kVertexLocation).size(), 4u);
    // A GLES 2/3 context current: the GLES 1.x decoder keeps no store and calls nothing.
    rec.calls.clear();
    record.bindClientArrayStore(&gles2Store, 3);
    // The packet is consumed in full although nothing is done with it, so the stream stays in
    // step.
    EXPECT_EQ(decodeOnThread(), packet.size());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(gles2Store.bytes(GLESv1Decoder::kVertexLocation).empty());
}

}  // namespace
