#include "decoders/gles2_dec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoders/gles2_test_tables.h"
#include "stream-servers/decoders/DecoderFrame.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace {

using namespace nimbrel::testing;
using nimbrel::decoders::decoderFaultCounts;

// Opcodes of the packets written here by hand.
enum : uint32_t {
    kAttachShader = 2049,
    kBufferData = 2060,
    kDeleteBuffers = 2076,
    kDepthMask = 2083,
    kFinish = 2092,
    kGetActiveAttrib = 2102,
    kGetIntegerv = 2111,
    kGetString = 2119,
    kGetVertexAttribPointerv = 2127,
    kShaderSource = 2146,
    kUniform4fv = 2172,
    kVertexAttribPointer = 2188,
    kTexImage3DOES = 2196,
    kVertexAttribPointerData = 2249,
    kShaderString = 2254,
    kFinishRoundTrip = 2255,
    kUnmapBufferQUARN = 2264,
    kFenceSync = 2319,
    kUnmapBufferDirect = 2462,
    kDrawElementsNullQUARN = 2469,
    kUnmapBufferAsyncQUARN = 2472,
    kIsEnablediEXT = 2486,
};

Bytes bytesOf(size_t n, unsigned char first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
}

Bytes glBufferData(uint32_t target, uint32_t size, const Bytes& data, uint32_t usage) {
    Bytes p = words({kBufferData, 0, target, size, static_cast<uint32_t>(data.size())});
    putBytes(p, data.data(), data.size());
    put32(p, usage);
    return sealed(p);
}

class Gles2DecoderTest : public ::testing::Test {
protected:
    void SetUp() override { installGles2RecordingTable(&decoder, &recording); }

    // Decodes `packets` placed at `misalign` bytes past an 8-byte boundary.
    size_t decode(const Bytes& packets, size_t misalign = 0) {
        buffer.assign(misalign + packets.size() + 8, 0);
        const uintptr_t p = reinterpret_cast<uintptr_t>(buffer.data());
        unsigned char* start = buffer.data() + (8 - p % 8) % 8 + misalign;
        if (!packets.empty()) std::memcpy(start, packets.data(), packets.size());
        return decoder.decode(start, packets.size(), &stream, &checksum);
    }
    std::vector<Gles2Call>& calls() { return recording.calls; }

    gles2_decoder_context_t decoder;
    Gles2Recording recording;
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes buffer;
};

TEST_F(Gles2DecoderTest, VertexAttribPointerFieldsFollowTheOneByteFlag) {
    // index 8, size 12, type 16, normalized 20 (1 byte), stride 21, count 25, bytes 29.
    Bytes p = words({kVertexAttribPointer, 0, 3, 4, 0x1406});
    put8(p, 1);
    put32(p, 16);
    put32(p, 6);
    putBytes(p, "abcdef", 6);
    sealed(p);
    ASSERT_EQ(p.size(), 35u);
    EXPECT_EQ(get32(p, 21), 16u);
    EXPECT_EQ(get32(p, 25), 6u);
    EXPECT_EQ(decode(p), 35u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].opcode, kVertexAttribPointer);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{3, 4, 0x1406, 1, 16}));
    // The entry is the translator's WithDataSize form: it gets the byte count.
    EXPECT_EQ(calls()[0].byteCounts, (std::vector<uint64_t>{6}));
    EXPECT_EQ(calls()[0].inputs[0], bytesOf(6, 'a'));
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(Gles2DecoderTest, NineByteDepthMaskPutsTheNextPacketAtAnOddOffset) {
    Bytes mask = words({kDepthMask, 9});
    put8(mask, 1);
    // Data of 1100 bytes (beyond the fixed temporaries) and of 5 bytes, both misaligned.
    const Bytes big = bytesOf(1100, 7);
    const Bytes packets = concat({mask, glBufferData(0x8892, 1100, big, 0x88e4), mask,
                                  glBufferData(0x8892, 5, bytesOf(5, 1), 0x88e4)});
    for (size_t misalign : {0, 4}) {
        calls().clear();
        EXPECT_EQ(decode(packets, misalign), packets.size());
        ASSERT_EQ(calls().size(), 4u);
        EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{1}));
        EXPECT_EQ(calls()[1].inputs[0], big);
        EXPECT_EQ(calls()[3].inputs[0], bytesOf(5, 1));
        for (const Gles2Call& c : calls()) EXPECT_TRUE(c.pointersAligned);
    }
}

TEST_F(Gles2DecoderTest, BufferDataLayoutNullDataAndSignExtendedSize) {
    // Data count at 16, data at 20, usage at 20 + n: 24 + n bytes.
    const Bytes withData = glBufferData(0x8892, 3, bytesOf(3, 9), 0x88e4);
    EXPECT_EQ(withData.size(), 27u);
    EXPECT_EQ(get32(withData, 23), 0x88e4u);
    // No data: a null pointer, whatever the size; an all-ones size is -1.
    const Bytes empty = glBufferData(0x8892, 64, {}, 0x88e4);
    const Bytes minusOne = glBufferData(0x8892, 0xffffffffu, {}, 0x88e4);
    // glDeleteBuffers with no names still gets a pointer; glTexImage3DOES without pixels
    // (whose pixels reach the entry as a padded copy) gets none.
    const Bytes deleteNone = words({kDeleteBuffers, 16, 0, 0});
    const Bytes noPixels = words({kTexImage3DOES, 48, 0x806f, 0, 0x1908, 1, 1, 1, 0, 0x1908,
                                  0x1401, 0});
    EXPECT_EQ(decode(concat({withData, empty, minusOne, deleteNone, noPixels})),
              27u + 24 + 24 + 16 + 48);
    ASSERT_EQ(calls().size(), 5u);
    EXPECT_EQ(calls()[4].nullPointers, (std::vector<bool>{true}));
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{0x8892, 3, 0x88e4}));
    EXPECT_EQ(calls()[0].nullPointers, (std::vector<bool>{false}));
    EXPECT_EQ(calls()[1].nullPointers, (std::vector<bool>{true}));
    EXPECT_EQ(calls()[2].scalars, (std::vector<uint64_t>{0x8892, ~uint64_t{0}, 0x88e4}));
    EXPECT_TRUE(calls()[3].companion);
    EXPECT_EQ(calls()[3].nullPointers, (std::vector<bool>{false}));
}

TEST_F(Gles2DecoderTest, UnmapBufferDirectAddressPointerAndResult) {
    // target 8, offset 12, length 16, access 20, address 24, guest pointer 32, count 40.
    Bytes p = words({kUnmapBufferDirect, 0, 0x8892, 0xfffffff0u, 64, 0x2});
    put64(p, 0x123456789abcull);
    put64(p, 0xfedcba9876543210ull);
    put32(p, 1);
    sealed(p);
    ASSERT_EQ(p.size(), 44u);
    EXPECT_EQ(decode(p), 44u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].self, &decoder);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{0x8892, ~uint64_t{15}, 64, 2,
                                                        0x123456789abcull,
                                                        0xfedcba9876543210ull}));
    EXPECT_EQ(stream.written, pattern(kUnmapBufferDirect, 1));
}

TEST_F(Gles2DecoderTest, ActiveAttribReplyAndNullNameChecksumOnAndOff) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        ChecksumCalculator guest;
        checksum = ChecksumCalculator();
        ASSERT_TRUE(checksum.setVersion(version));
        ASSERT_TRUE(guest.setVersion(version));
        const uint32_t c = checksum.checksumByteSize();
        // program, index, bufSize, then the four counts: length, size, type, name.
        auto packet = [&](uint32_t bufSize, uint32_t nameCount) {
            Bytes p = words({kGetActiveAttrib, 36 + c, 5, 0, bufSize, 4, 4, 4, nameCount});
            p.resize(36 + c);
            if (c) writeChecksumForPacket(&guest, p.data(), 36, p.data() + 36, c);
            return p;
        };
        stream.written.clear();
        calls().clear();
        EXPECT_EQ(decode(packet(64, 64)), 36u + c);
        ASSERT_EQ(stream.written.size(), 76u + c);
        // The recording entry fills exactly what each count allows.
        Bytes expected = concat({pattern(kGetActiveAttrib, 4), pattern(kGetActiveAttrib, 4),
                                 pattern(kGetActiveAttrib, 4), pattern(kGetActiveAttrib, 64)});
        EXPECT_EQ(Bytes(stream.written.begin(), stream.written.begin() + 76), expected);
        if (c) {
            EXPECT_TRUE(validateChecksumForPacket(&guest, stream.written.data(), 76,
                                                  stream.written.data() + 76, c));
        }
        // No name bytes: a null name pointer, and a bufSize of 100 reaches the entry as 0.
        stream.written.clear();
        EXPECT_EQ(decode(packet(100, 0)), 36u + c);
        ASSERT_EQ(calls().size(), 2u);
        EXPECT_TRUE(calls()[1].companion);
        EXPECT_EQ(calls()[1].scalars, (std::vector<uint64_t>{5, 0, 0}));
        EXPECT_EQ(calls()[1].nullPointers, (std::vector<bool>{false, false, false, true}));
        EXPECT_EQ(stream.written.size(), 12u + c);
    }
}

TEST_F(Gles2DecoderTest, DroppedResultsAndInOnlyResultsSendNothing) {
    // glGetString's pointer result is dropped; glUnmapBufferAsyncQUARN reaches the handler of
    // glUnmapBufferQUARN, whose result goes to a host area and is dropped.
    Bytes async = words({kUnmapBufferAsyncQUARN, 0, 0x8892, 0, 4, 0x2, 4});
    putBytes(async, "wxyz", 4);
    put32(async, 0);
    sealed(async);
    EXPECT_EQ(decode(concat({words({kGetString, 12, 0x1f01}), async})), 12u + async.size());
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].opcode, kGetString);
    EXPECT_EQ(calls()[1].opcode, kUnmapBufferQUARN);
    EXPECT_EQ(calls()[1].self, &decoder);
    EXPECT_EQ(calls()[1].inputs[0], Bytes({'w', 'x', 'y', 'z'}));
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(Gles2DecoderTest, TargetsAndResultWidths) {
    Bytes shaderString = words({kShaderString, 0, 7, 4});
    putBytes(shaderString, "abc", 4);
    put32(shaderString, 4);
    sealed(shaderString);
    Bytes isEnabled = words({kIsEnablediEXT, 16, 0x0be2, 1});
    const Bytes packets = concat({words({kAttachShader, 16, 1, 2}), shaderString,
                                  words({kFinishRoundTrip, 8}), words({kFenceSync, 16, 0x9117, 0}),
                                  isEnabled});
    EXPECT_EQ(decode(packets), packets.size());
    ASSERT_EQ(calls().size(), 5u);
    // A companion command reaches the entry behind its own, with the decoder object first.
    EXPECT_TRUE(calls()[0].companion);
    EXPECT_EQ(calls()[0].self, &decoder);
    EXPECT_FALSE(calls()[1].companion);
    EXPECT_EQ(calls()[1].self, &decoder);
    EXPECT_EQ(calls()[1].inputs[0], Bytes({'a', 'b', 'c', 0}));
    EXPECT_TRUE(calls()[4].companion);
    // Results: 4 bytes, 8 bytes, 1 byte; each the recording entry's opcode - 2048 + 1.
    Bytes expected = words({kFinishRoundTrip - 2047});
    put64(expected, kFenceSync - 2047);
    put8(expected, static_cast<uint8_t>(kIsEnablediEXT - 2047));
    EXPECT_EQ(stream.written, expected);
}

TEST_F(Gles2DecoderTest, RangeAndIncompletePackets) {
    for (uint32_t opcode : {2047u, 2487u, 10000u}) {
        EXPECT_EQ(decode(words({opcode, 8})), 0u) << opcode;
    }
    const Bytes mask = concat({words({kDepthMask, 9}), Bytes{1}});
    // Two packets, then a foreign one; and a whole packet with half of the next.
    EXPECT_EQ(decode(concat({mask, mask, words({10000, 8})})), 18u);
    EXPECT_EQ(decode(concat({mask, Bytes(mask.begin(), mask.begin() + 5)})), 9u);
    EXPECT_EQ(decode(Bytes(7, 0)), 0u);
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Gles2DecoderTest, BrokenRulesRefuseTheCommandAndZeroTheReply) {
    struct Case {
        const char* what;
        Bytes packet;
        size_t replyBytes;
    };
    // glUniform4fv of two vectors with 16 bytes.
    Bytes uniform = words({kUniform4fv, 0, 1, 2, 16});
    uniform.resize(uniform.size() + 16);
    // glVertexAttribPointerData claiming 8 bytes of data with 4 in the packet.
    Bytes arrayData = words({kVertexAttribPointerData, 0, 0, 4, 0x1406});
    put8(arrayData, 0);
    put32(arrayData, 0);
    put32(arrayData, 4);
    put32(arrayData, 0);
    put32(arrayData, 8);
    // glShaderString with a length beyond its bytes.
    Bytes shaderString = words({kShaderString, 0, 7, 2});
    putBytes(shaderString, "ab", 2);
    put32(shaderString, 3);
    // glShaderSource: guest pointer arrays are never taken.
    Bytes shaderSource = words({kShaderSource, 0, 7, 1, 8, 0, 0, 0});
    // glDrawElementsNullQUARN: three short indices in 4 bytes.
    Bytes nullDraw = words({kDrawElementsNullQUARN, 0, 4, 3, 0x1403, 4, 0});
    // glGetActiveAttrib with a 2-byte length area.
    const Bytes shortLength = words({kGetActiveAttrib, 36, 5, 0, 8, 2, 4, 4, 8});
    const Case cases[] = {
        {"vector data short of its count", sealed(uniform), 0},
        {"data length beyond the bytes", sealed(arrayData), 0},
        {"string length beyond the bytes", sealed(shaderString), 0},
        {"pointer array", sealed(shaderSource), 0},
        {"indices short of their count", sealed(nullDraw), 0},
        {"fixed output too short", shortLength, 18},
    };
    for (const Case& c : cases) {
        calls().clear();
        stream.written.clear();
        const uint64_t faults = decoderFaultCounts().argument;
        EXPECT_EQ(decode(c.packet), c.packet.size()) << c.what;
        EXPECT_TRUE(calls().empty()) << c.what;
        EXPECT_EQ(stream.written, Bytes(c.replyBytes, 0)) << c.what;
        EXPECT_EQ(decoderFaultCounts().argument, faults + 1) << c.what;
    }
}

TEST_F(Gles2DecoderTest, QueriesWriteAScratchAreaNotPastTheirReply) {
    // The recording entry writes the whole scratch area; the reply carries the 4 asked-for
    // bytes and the stream's buffer nothing beyond them.
    stream.storage.assign(64, 0xee);
    EXPECT_EQ(decode(words({kGetIntegerv, 16, 0x86a2, 4})), 16u);
    EXPECT_EQ(stream.written, pattern(kGetIntegerv, 4));
    EXPECT_EQ(stream.storage[4], 0xee);
}

TEST_F(Gles2DecoderTest, InOnlyPointersGetAZeroedCopyAndLeaveThePacketAlone) {
    // glGetVertexAttribPointerv's pointer travels as 4 guest bytes; the entry sees them at the
    // start of a zeroed host area and writes there (8 bytes, a host pointer, and more), never
    // into the read buffer, and nothing is sent back.
    Bytes p = words({kGetVertexAttribPointerv, 0, 0, 0x8645, 4});
    putBytes(p, "\x01\x02\x03\x04", 4);
    sealed(p);
    const Bytes next = words({kFinishRoundTrip, 8});
    const Bytes packets = concat({p, next});
    decoder.glGetVertexAttribPointerv = [](GLuint, GLenum, void** pointer) {
        std::memset(pointer, 0xab, nimbrel::decoders::kScratchBytes);
    };
    EXPECT_EQ(decode(packets), packets.size());
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
    const unsigned char* start = buffer.data() + (8 - at % 8) % 8;
    EXPECT_EQ(Bytes(start, start + packets.size()), packets);
    EXPECT_EQ(stream.written, words({kFinishRoundTrip - 2047}));
    // The recording entry reads the whole area: the guest's bytes, then zeros.
    installGles2RecordingTable(&decoder, &recording);
    calls().clear();
    EXPECT_EQ(decode(p), p.size());
    ASSERT_EQ(calls().size(), 1u);
    Bytes expected(nimbrel::decoders::kScratchBytes, 0);
    std::memcpy(expected.data(), "\x01\x02\x03\x04", 4);
    EXPECT_EQ(calls()[0].inputs[0], expected);
}

TEST_F(Gles2DecoderTest, MalformedFramingStopsTheStream) {
    struct Case {
        const char* what;
        Bytes packet;
    };
    const Case cases[] = {
        {"length shorter than the header", words({kFinishRoundTrip, 4})},
        {"fields past the length", words({kAttachShader, 12, 1, 2})},
        {"in count past the packet", words({kDeleteBuffers, 16, 1, 100})},
        {"reply above the cap", words({kGetIntegerv, 16, 0x0ba2, 0x7fffffffu})},
    };
    for (const Case& c : cases) {
        calls().clear();
        stream.written.clear();
        const uint64_t faults = decoderFaultCounts().framing;
        EXPECT_EQ(decode(c.packet), 0u) << c.what;
        EXPECT_TRUE(calls().empty()) << c.what;
        EXPECT_TRUE(stream.written.empty()) << c.what;
        EXPECT_EQ(decoderFaultCounts().framing, faults + 1) << c.what;
    }
}

TEST_F(Gles2DecoderTest, ChecksumSizeIsReadOncePerCall) {
    // A version chosen while a call runs applies from the next call on.
    decoder.glFinish = [] { setThreadChecksumVersion(1); };
    ChecksumCalculator* mine = threadChecksumCalculator();
    const Bytes packets = concat({words({kFinish, 8}), words({kFinishRoundTrip, 8})});
    buffer = packets;
    EXPECT_EQ(decoder.decode(buffer.data(), buffer.size(), &stream, mine), 16u);
    EXPECT_EQ(stream.written, words({kFinishRoundTrip - 2047}));
    EXPECT_EQ(mine->checksumByteSize(), 8u);
    ASSERT_TRUE(mine->setVersion(0));
}

TEST_F(Gles2DecoderTest, EveryCommandTakesAPacketOfZeros) {
    // 256 zero bytes hold every command's fields with all counts 0: each packet is consumed,
    // reaches its own entry (or the one it is redirected to) unless a rule refuses it, and the
    // 41 commands with a result reply it (22 x 1, 16 x 4 and 3 x 8 bytes); the outputs of the
    // other 68 replying commands are empty, so nothing is sent for them.
    size_t commits = 0;
    for (uint32_t opcode = 2048; opcode <= 2486; ++opcode) {
        Bytes p = words({opcode, 264});
        p.resize(264);
        calls().clear();
        stream.events.clear();
        ASSERT_EQ(decode(p), 264u) << opcode;
        const gles2_command_info& info = gles2_commands[opcode - 2048];
        const uint32_t expected = info.target == gles2_target::redirect
                                      ? 2048 + static_cast<uint32_t>(info.served)
                                      : opcode;
        for (const Gles2Call& c : calls()) EXPECT_EQ(c.opcode, expected) << opcode;
        if (info.refused) {
            EXPECT_TRUE(calls().empty()) << opcode;
        }
        commits += stream.events.size();
    }
    EXPECT_EQ(commits, 41u);
    EXPECT_EQ(stream.written.size(), 22u + 16 * 4 + 3 * 8);
}

TEST(Gles2TableTest, PositionsNamesAndStubs) {
    gles2_decoder_context_t table;
    EXPECT_EQ(gles2_server_context_t::kEntryCount, 550u);
    EXPECT_EQ(table.entry(0), reinterpret_cast<void*>(table.glActiveTexture));
    EXPECT_EQ(table.entry(1), reinterpret_cast<void*>(table.glAttachShader));
    EXPECT_EQ(table.entry(2), reinterpret_cast<void*>(table.glAttachShader_dec));
    EXPECT_EQ(table.entry(4), reinterpret_cast<void*>(table.glBindAttribLocation_dec));
    EXPECT_EQ(table.entry(5), reinterpret_cast<void*>(table.glBindBuffer));
    EXPECT_EQ(table.entry(548), reinterpret_cast<void*>(table.glIsEnablediEXT));
    EXPECT_EQ(table.entry(549), reinterpret_cast<void*>(table.glIsEnablediEXT_dec));
    EXPECT_EQ(table.entry(550), nullptr);
    EXPECT_STREQ(gles2_commands[0].name, "glActiveTexture");
    EXPECT_EQ(gles2_commands[438].position, 548);
    EXPECT_EQ(gles2_commands[kUnmapBufferAsyncQUARN - 2048].target, gles2_target::redirect);
    EXPECT_EQ(gles2_commands[kUnmapBufferAsyncQUARN - 2048].served, kUnmapBufferQUARN - 2048);
    EXPECT_TRUE(gles2_commands[kVertexAttribPointer - 2048].sized);
    // An entry left as its stub is told apart by its address; calling it reports the call,
    // and a replying command still replies (zeros).
    EXPECT_EQ(table.glFinishRoundTrip, &gles2_stubs::glFinishRoundTrip);
    table.setEntry(5, nullptr);
    EXPECT_EQ(table.glBindBuffer, nullptr);
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes packet = words({kFinishRoundTrip, 8});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(table.decode(packet.data(), packet.size(), &stream, &checksum), 8u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Called unimplemented GLES API\n");
    EXPECT_EQ(stream.written, words({0}));
}

}  // namespace
