/*
 * Feeds hand-built GLES 1.x packets to a decoder and checks how many bytes it consumes, what
 * reaches the table entries and what is written back. In the fixture's tests a recording table
 * stands in for the GLES entries: calls that get through land in recording.calls, and replies
 * collect in stream.written. Both pile up across decodes until a test clears them. The last test
 * installs no table and runs on the decoder's own stubs.
 */
#include "decoders/gles1_dec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoders/gles1_test_tables.h"
#include "stream-servers/decoders/DecoderFrame.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace {

using namespace nimbrel::testing;
using nimbrel::decoders::decoderFaultCounts;

// Opcodes of the packets written here by hand.
enum : uint32_t {
    kFogfv = 1031,
    kFrustumf = 1032,
    kLoadMatrixf = 1044,
    kBufferData = 1067,
    kBufferSubData = 1068,
    kClear = 1069,
    kDeleteTextures = 1084,
    kDepthMask = 1086,
    kFinish = 1094,
    kGenTextures = 1104,
    kGetPointerv = 1110,
    kGetString = 1111,
    kSampleCoverage = 1145,
    kFinishRoundTrip = 1185,
    kDrawTexsOES = 1189,
    kMapBufferOES = 1255,
    kQueryMatrixxOES = 1262,
    kGenFencesNV = 1291,
    kReadnPixelsEXT = 1316,
};

// Gives the raw 32-bit pattern in which float arguments travel and are recorded: 0.5f becomes
// 0x3f000000. Copying bytes keeps within the aliasing rules.
uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

class Gles1DecoderTest : public ::testing::Test {
protected:
    void SetUp() override { installGles1RecordingTable(&decoder, &recording); }

    // Keeps the bytes in a member so that they outlive the call. The 8 bytes of padding lie
    // outside the length given to the decoder.
    size_t decode(const Bytes& packets) {
        buffer = packets;
        buffer.resize(packets.size() + 8);
        return decoder.decode(buffer.data(), packets.size(), &stream, &checksum);
    }
    std::vector<Gles1Call>& calls() { return recording.calls; }

    gles1_decoder_context_t decoder;
    Gles1Recording recording;
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes buffer;
};

TEST_F(Gles1DecoderTest, ScalarLayoutsChecksumOffAndOn) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        // Each round starts with fresh calculators, one for each end, so no checksum state carries
        // over from the previous version.
        ChecksumCalculator guest;
        checksum = ChecksumCalculator();
        ASSERT_TRUE(checksum.setVersion(version));
        ASSERT_TRUE(guest.setVersion(version));
        const uint32_t c = checksum.checksumByteSize();
        // The order matters: room for the checksum comes first so that the size stored by sealed
        // counts it, and the checksum comes last because it covers the header holding that size.
        // With version 1 the 9-byte mask packet becomes 9 + 8 = 17 bytes.
        auto seal = [&](Bytes p) {
            const size_t covered = p.size();
            p.resize(covered + c);
            sealed(p);
            if (c) writeChecksumForPacket(&guest, p.data(), covered, p.data() + covered, c);
            return p;
        };
        Bytes mask = words({kDepthMask, 0});
        put8(mask, 1);
        Bytes coverage = words({kSampleCoverage, 0, floatBits(0.5f)});
        put8(coverage, 1);
        Bytes drawTex = words({kDrawTexsOES, 0});
        for (uint16_t v : {1, 0xfffe, 3, 4, 5}) {
            put8(drawTex, static_cast<uint8_t>(v));
            put8(drawTex, static_cast<uint8_t>(v >> 8));
        }
        Bytes frustum = words({kFrustumf, 0});
        for (float v : {-1.f, 1.f, -2.f, 2.f, 3.f, 4.f}) put32(frustum, floatBits(v));
        const Bytes packets[] = {seal(mask), seal(coverage), seal(drawTex), seal(frustum)};
        // Sizes without checksum, the fields packed with no padding: 8 + 1, 8 + 4 + 1, 8 + 5 * 2
        // and 8 + 6 * 4. The odd ones leave the packet after them unaligned.
        const size_t lengths[] = {9, 13, 18, 32};
        Bytes all;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(packets[i].size(), lengths[i] + c) << i;
            all.insert(all.end(), packets[i].begin(), packets[i].end());
        }
        calls().clear();
        EXPECT_EQ(decode(all), all.size());
        ASSERT_EQ(calls().size(), 4u);
        EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{1}));
        EXPECT_EQ(calls()[1].scalars, (std::vector<uint64_t>{floatBits(0.5f), 1}));
        // Five 16-bit fields at 8, 10, 12, 14 and 16; the second is -2.
        EXPECT_EQ(calls()[2].scalars, (std::vector<uint64_t>{1, 0xfffe, 3, 4, 5}));
        EXPECT_EQ(calls()[3].scalars.size(), 6u);
        EXPECT_EQ(calls()[3].scalars[5], floatBits(4.f));
        EXPECT_TRUE(stream.written.empty());

        // A whole glClear and half of the next packet: only the whole one is taken.
        const Bytes clear = seal(words({kClear, 0, 0x4000}));
        calls().clear();
        // The 6 trailing bytes cannot even hold a header, so they stay unconsumed.
        EXPECT_EQ(decode(concat({clear, Bytes(clear.begin(), clear.begin() + 6)})), 12u + c);
        EXPECT_EQ(calls().size(), 1u);

        // glQueryMatrixxOES: mantissa, exponent, then the 4-byte result, then the checksum.
        stream.written.clear();
        EXPECT_EQ(decode(seal(words({kQueryMatrixxOES, 0, 64, 64}))), 16u + c);
        ASSERT_EQ(stream.written.size(), 64u + 64 + 4 + c);
        // The scalar result is the opcode less 1023, here 239, and sits at offset 128 behind both
        // 64-byte arrays.
        const Bytes expected = concat({pattern(kQueryMatrixxOES, 64), pattern(kQueryMatrixxOES, 64),
                                       words({kQueryMatrixxOES - 1023})});
        EXPECT_EQ(Bytes(stream.written.begin(), stream.written.begin() + 132), expected);
        if (c) {
            EXPECT_TRUE(validateChecksumForPacket(&guest, stream.written.data(), 132,
                                                  stream.written.data() + 132, c));
        }
        // The next round expects an empty stream after its scalar packets.
        stream.written.clear();
    }
}

TEST_F(Gles1DecoderTest, RangeAndIncompletePackets) {
    EXPECT_EQ(decode(Bytes(7, 0)), 0u);
    for (uint32_t opcode : {1023u, 1317u, 2048u}) {
        EXPECT_EQ(decode(words({opcode, 8})), 0u) << opcode;
    }
    const Bytes finish = words({kFinish, 8});
    // Decoding stops at the foreign packet and leaves it: 16 of the 24 bytes are consumed.
    EXPECT_EQ(decode(concat({finish, finish, words({2048, 8})})), 16u);
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Gles1DecoderTest, NullWhenEmptyAndSignExtendedSizes) {
    // Target is at 8, size at 12, data count at 16, data at 20 and usage right behind the data.
    // Size and count are independent, so a packet can ask for 16 bytes and carry none.
    auto bufferData = [](uint32_t size, const Bytes& data) {
        Bytes p = words({kBufferData, 0, 0x8892, size, static_cast<uint32_t>(data.size())});
        putBytes(p, data.data(), data.size());
        put32(p, 0x88e4);
        return sealed(p);
    };
    // This packet is 27 bytes long, so the four after it start at odd offsets.
    const Bytes withData = bufferData(3, {7, 8, 9});
    const Bytes empty = bufferData(16, {});
    const Bytes minusOne = bufferData(0xffffffffu, {});
    const Bytes subData = words({kBufferSubData, 24, 0x8892, 0, 0, 0});
    // glFogfv with no bytes still gets a pointer (a zeroed scratch area).
    const Bytes fog = words({kFogfv, 16, 0x0b66, 0});
    const Bytes packets = concat({withData, empty, minusOne, subData, fog});
    EXPECT_EQ(decode(packets), packets.size());
    ASSERT_EQ(calls().size(), 5u);
    EXPECT_EQ(calls()[0].inputs[0], Bytes({7, 8, 9}));
    EXPECT_EQ(calls()[1].nullPointers, (std::vector<bool>{true}));
    // The 32-bit size of all ones arrives widened as -1, not as 4294967295.
    EXPECT_EQ(calls()[2].scalars, (std::vector<uint64_t>{0x8892, ~uint64_t{0}, 0x88e4}));
    EXPECT_EQ(calls()[2].nullPointers, (std::vector<bool>{true}));
    EXPECT_EQ(calls()[3].nullPointers, (std::vector<bool>{true}));
    EXPECT_EQ(calls()[4].nullPointers, (std::vector<bool>{false}));
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(Gles1DecoderTest, DroppedResultsAndInOnlyArraysSendNothing) {
    Bytes pointer = words({kGetPointerv, 0, 0x808e, 8});
    putBytes(pointer, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    Bytes fences = words({kGenFencesNV, 0, 2, 8});
    putBytes(fences, "abcdefgh", 8);
    // The first two commands return pointers, which are dropped; the last two carry their arrays
    // as input, so nothing goes back for them either.
    const Bytes packets = concat({words({kGetString, 12, 0x1f01}),
                                  words({kMapBufferOES, 16, 0x8892, 0x88b9}), sealed(pointer),
                                  sealed(fences)});
    EXPECT_EQ(decode(packets), packets.size());
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_TRUE(stream.written.empty());
    // The arrays reach the entries at the start of a zeroed host area.
    Bytes expected(nimbrel::decoders::kScratchBytes, 0);
    std::memcpy(expected.data(), "abcdefgh", 8);
    EXPECT_EQ(calls()[3].inputs[0], expected);
}

TEST_F(Gles1DecoderTest, CompanionsOwnCommandsAndRoundTrip) {
    const Bytes packets = concat({words({kDeleteTextures, 20, 1, 4, 9}),
                                  words({kGenTextures, 16, 2, 8}), words({kFinish, 8}),
                                  words({kFinishRoundTrip, 8})});
    EXPECT_EQ(decode(packets), packets.size());
    ASSERT_EQ(calls().size(), 4u);
    // These two go to entries that take the decoder object as an extra argument, so self is the
    // decoder; plain glFinish has none and records null.
    for (int i : {0, 1}) {
        EXPECT_TRUE(calls()[i].companion) << i;
        EXPECT_EQ(calls()[i].self, &decoder) << i;
    }
    EXPECT_EQ(calls()[0].inputs[0], words({9}));
    EXPECT_FALSE(calls()[2].companion);
    EXPECT_EQ(calls()[2].self, nullptr);
    EXPECT_EQ(calls()[3].self, &decoder);
    // The names, then the round trip's result (opcode - 1024 + 1).
    EXPECT_EQ(stream.written, concat({pattern(kGenTextures, 8), words({kFinishRoundTrip - 1023})}));
}

TEST_F(Gles1DecoderTest, BrokenRulesRefuseTheCommandAndZeroTheReply) {
    struct Case {
        const char* what;
        Bytes packet;
        size_t replyBytes;
    };
    // A 48-byte matrix, two names asked for in 4 bytes, a *Data length beyond its bytes.
    Bytes matrix = words({kLoadMatrixf, 0, 48});
    matrix.resize(matrix.size() + 48);
    Bytes data = words({1175, 0, 3, 0x1406, 0, 4, 0, 8});
    // Each packet falls short: 16 floats need 64 bytes, not 48; two names need 8, not 4; a length
    // of 8 has 4 bytes behind it; 16 mantissas need 64, not 32. The last reply is 32 + 64 + 4 =
    // 100 bytes.
    const Case cases[] = {
        {"short matrix", sealed(matrix), 0},
        {"names short of n", words({kGenTextures, 16, 2, 4}), 4},
        {"data length beyond the bytes", sealed(data), 0},
        {"short mantissa", words({kQueryMatrixxOES, 16, 32, 64}), 100},
    };
    for (const Case& c : cases) {
        calls().clear();
        stream.written.clear();
        const uint64_t faults = decoderFaultCounts().argument;
        // A refused command is still consumed whole and its reply keeps its full size in zeros, so
        // later packets and replies stay in step.
        EXPECT_EQ(decode(c.packet), c.packet.size()) << c.what;
        EXPECT_TRUE(calls().empty()) << c.what;
        EXPECT_EQ(stream.written, Bytes(c.replyBytes, 0)) << c.what;
        EXPECT_EQ(decoderFaultCounts().argument, faults + 1) << c.what;
    }
}

TEST_F(Gles1DecoderTest, EveryCommandTakesAPacketOfZeros) {
    // 256 zero bytes hold every command's fields with all counts 0: each packet is consumed
    // and reaches its own entry unless a rule refuses it; the 15 commands with a result reply
    // it (10 x 1 and 5 x 4 bytes), but glQueryMatrixxOES, whose empty outputs break its rule,
    // replies zeros.
    size_t commits = 0;
    for (uint32_t opcode = 1024; opcode <= 1316; ++opcode) {
        Bytes p = words({opcode, 264});
        p.resize(264);
        calls().clear();
        // Only events is cleared here: written runs on over all opcodes, for the total of 30 bytes
        // checked at the end.
        stream.events.clear();
        ASSERT_EQ(decode(p), 264u) << opcode;
        // This is a loop, not a check for one call, because a refused command records none.
        for (const Gles1Call& c : calls()) EXPECT_EQ(c.opcode, opcode) << opcode;
        commits += stream.events.size();
    }
    EXPECT_EQ(commits, 15u);
    EXPECT_EQ(stream.written.size(), 10u + 5 * 4);
}

// The 293 opcodes share 303 positions, as some commands have a second entry, with a _dec suffix,
// right behind the plain one: glDeleteBuffers is at 59 and glDeleteBuffers_dec at 60.
TEST(Gles1TableTest, PositionsAndStubs) {
    gles1_decoder_context_t table;
    EXPECT_EQ(gles1_server_context_t::kEntryCount, 303u);
    EXPECT_EQ(table.entry(59), reinterpret_cast<void*>(table.glDeleteBuffers));
    EXPECT_EQ(table.entry(60), reinterpret_cast<void*>(table.glDeleteBuffers_dec));
    EXPECT_EQ(table.entry(62), reinterpret_cast<void*>(table.glDeleteTextures_dec));
    EXPECT_EQ(table.entry(82), reinterpret_cast<void*>(table.glGenBuffers_dec));
    EXPECT_EQ(table.entry(302), reinterpret_cast<void*>(table.glReadnPixelsEXT));
    EXPECT_EQ(table.entry(303), nullptr);
    // Command index 292 has position 302, so a position has to be looked up, not taken from the
    // opcode.
    EXPECT_EQ(gles1_commands[kReadnPixelsEXT - 1024].position, 302);
    // A stub reports the call; the command still replies (zeros).
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes packet = words({kFinishRoundTrip, 8});
    ::testing::internal::CaptureStderr();
    // The reply word is 0 here, where the recording entry would give 1185 - 1023 = 162.
    EXPECT_EQ(table.decode(packet.data(), packet.size(), &stream, &checksum), 8u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Called unimplemented GLES API\n");
    EXPECT_EQ(stream.written, words({0}));
}

}  // namespace
