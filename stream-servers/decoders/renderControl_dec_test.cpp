#include "decoders/renderControl_dec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "decoders/renderControl_enc.h"
#include "stream-servers/decoders/DecoderFrame.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace {

using nimbrel::testing::MemoryIOStream;
using nimbrel::testing::renderControlRecordedCall;
using nimbrel::testing::renderControlRecording;
using namespace nimbrel::testing;

class RenderControlDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        nimbrel::testing::installRenderControlRecordingHandlers(&decoder, &recording);
    }

    // Decodes `packets` placed at `misalign` bytes past an 8-byte boundary.
    size_t decode(const Bytes& packets, size_t misalign = 0) {
        buffer.assign(misalign + packets.size() + 8, 0);
        unsigned char* start = alignedStart() + misalign;
        if (!packets.empty()) std::memcpy(start, packets.data(), packets.size());
        return decoder.decode(start, packets.size(), &stream, &checksum);
    }
    unsigned char* alignedStart() {
        uintptr_t p = reinterpret_cast<uintptr_t>(buffer.data());
        return buffer.data() + ((8 - p % 8) % 8);
    }
    std::vector<renderControlRecordedCall>& calls() { return recording.calls; }

    renderControl_decoder_context_t decoder;
    renderControlRecording recording;
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes buffer = Bytes(0);
};

// The worked layouts of the command table.
TEST_F(RenderControlDecoderTest, GoldenPackets) {
    // rcMakeCurrent: context at 8, draw surface at 12, read surface at 16.
    Bytes makeCurrent = words({10017, 20, 7, 8, 9});
    // rcClientWaitSyncKHR: sync at 8, flags at 16, timeout at 20.
    Bytes wait = words({10030, 28});
    put64(wait, 0x1122334455667788ull);
    put32(wait, 5);
    put64(wait, 0x99aabbccddeeff00ull);
    // rcSetProcessMetadata with a 13-byte key and a 5-byte value: 38 bytes, no reply.
    Bytes metadata = words({10068, 38, 13});
    putBytes(metadata, "process_name", 13);
    put32(metadata, 5);
    putBytes(metadata, "demo", 5);
    put32(metadata, 5);
    ASSERT_EQ(makeCurrent.size(), 20u);
    ASSERT_EQ(wait.size(), 28u);
    ASSERT_EQ(metadata.size(), 38u);

    const Bytes all = concat({makeCurrent, wait, metadata});
    EXPECT_EQ(decode(all), all.size());
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{7, 8, 9}));
    EXPECT_EQ(calls()[1].scalars,
              (std::vector<uint64_t>{0x1122334455667788ull, 5, 0x99aabbccddeeff00ull}));
    EXPECT_EQ(calls()[2].scalars, (std::vector<uint64_t>{5}));
    EXPECT_EQ(calls()[2].inputs[0], Bytes(all.begin() + 60, all.begin() + 73));
    EXPECT_EQ(calls()[2].inputs[1], Bytes(all.begin() + 77, all.begin() + 82));
    // Two results, the metadata writes nothing.
    EXPECT_EQ(stream.written, concat({words({10017 - 10000 + 1}), words({10030 - 10000 + 1})}));
}

TEST_F(RenderControlDecoderTest, ChooseConfigWithoutConfigsGetsNull) {
    // 24 + n bytes: list at 12, its size at 12 + n, configs count at 16 + n, configs size at 20 + n.
    Bytes packet = words({10006, 24 + 8, 8, 0x3024, 0x3038, 8, 0, 0});
    ASSERT_EQ(packet.size(), 32u);
    EXPECT_EQ(decode(packet), 32u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{8, 0}));
    EXPECT_EQ(calls()[0].inputs[0], words({0x3024, 0x3038}));
    EXPECT_EQ(stream.written, words({7}));  // the result alone
}

TEST_F(RenderControlDecoderTest, ConfigsSizeIsCutToTheArea) {
    // 16 configs asked for but room for two: the handler is told two and fills 8 bytes.
    const Bytes packet = words({10006, 32, 8, 0x3038, 0, 8, 8, 16});
    EXPECT_EQ(decode(packet), 32u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{8, 2}));
    ASSERT_EQ(stream.written.size(), 12u);
    EXPECT_EQ(stream.written[7], static_cast<unsigned char>((10006 + 7) & 0xff));
}

TEST_F(RenderControlDecoderTest, RendererVersionWithAndWithoutChecksum) {
    EXPECT_EQ(decode(words({10000, 8})), 8u);
    EXPECT_EQ(stream.written, words({1}));

    stream.written.clear();
    ASSERT_TRUE(checksum.setVersion(1));
    EXPECT_EQ(decode(words({10000, 16, 0x10000000, 0})), 16u);
    EXPECT_EQ(stream.written, words({1, 0x20000000, 0}));
    EXPECT_EQ(checksum.readCounter(), 1u);
    EXPECT_EQ(checksum.writeCounter(), 1u);
}

TEST_F(RenderControlDecoderTest, DmaMapsBeforeTheChecksumAndReleasesAfterTheResult) {
    std::vector<unsigned char> guest(64, 0xab);
    stream.regions.push_back({0x40000, guest.data(), guest.size()});
    // rcUpdateColorBufferDMA: address at 36, pixels size at 44; 48 bytes.
    Bytes packet = words({10034, 48, 3, 0, 0, 4, 4, 0x1908, 0x1401});
    put64(packet, 0x40010);
    put32(packet, 4096);
    ASSERT_EQ(packet.size(), 48u);
    EXPECT_EQ(decode(packet), 48u);
    ASSERT_EQ(calls().size(), 1u);
    // The handler gets the mapped memory and the smaller of the two sizes.
    EXPECT_EQ(calls()[0].scalars.back(), 48u);
    EXPECT_EQ(stream.events, (std::vector<std::string>{"map", "release", "commit"}));
    EXPECT_EQ(stream.written, words({10034 - 10000 + 1}));

    // The read form; the address is unknown: refused with -1 and nothing to release.
    stream.events.clear();
    stream.written.clear();
    Bytes read = words({10064, 48, 3, 0, 0, 4, 4, 0x1908, 0x1401});
    put64(read, 0x90000);
    put32(read, 64);
    EXPECT_EQ(decode(read), 48u);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(stream.events, (std::vector<std::string>{"map", "commit"}));
    EXPECT_EQ(stream.written, words({0xffffffffu}));
}

TEST_F(RenderControlDecoderTest, BufferEdges) {
    const Bytes version = words({10000, 8});
    for (size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(decode(Bytes(version.begin(), version.begin() + n)), 0u) << n;
    }
    // A whole packet and half of the next.
    const Bytes twoPackets = concat({words({10017, 20, 1, 2, 3}), words({10017, 20, 4, 5, 6})});
    EXPECT_EQ(decode(Bytes(twoPackets.begin(), twoPackets.begin() + 30)), 20u);
    EXPECT_EQ(decode(Bytes(twoPackets.begin() + 20, twoPackets.end())), 20u);
    EXPECT_EQ(calls().size(), 2u);
    // The range ends at both sides; a foreign packet after two of ours ends the call.
    EXPECT_EQ(decode(words({9999, 8})), 0u);
    EXPECT_EQ(decode(words({10070, 8})), 0u);
    EXPECT_EQ(decode(concat({version, words({10069, 16, 0, 0}), words({2048, 8})})), 24u);
    EXPECT_EQ(calls().back().opcode, 10069u);
    // Bytes that a longer length covers are skipped.
    EXPECT_EQ(decode(words({10007, 16, 42, 0})), 16u);
    EXPECT_EQ(calls().back().scalars, (std::vector<uint64_t>{42}));
}

TEST_F(RenderControlDecoderTest, UnalignedInputsReachTheHandlerAligned) {
    for (uint32_t n : {100u, 5000u}) {
        Bytes packet = words({10037, 16 + n, n, n});
        for (uint32_t i = 0; i < n; ++i) packet.push_back(static_cast<unsigned char>(i * 7));
        calls().clear();
        EXPECT_EQ(decode(packet, 4), packet.size());
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_TRUE(calls()[0].pointersAligned) << n;
        EXPECT_EQ(calls()[0].inputs[0], Bytes(packet.begin() + 16, packet.end())) << n;
    }
}

// Large unaligned in-buffers are copied into the thread's reusable block: a run of them takes
// one block, which grows to the largest and is let go when that passes the kept limit.
TEST_F(RenderControlDecoderTest, LargeUnalignedInputsReuseOneBoundedBlock) {
    using nimbrel::decoders::TemporaryBlock;
    auto inBuffer = [](uint32_t n) {
        Bytes packet = words({10037, 16 + n, n, n});
        for (uint32_t i = 0; i < n; ++i) packet.push_back(static_cast<unsigned char>(i * 13));
        return packet;
    };
    const Bytes small = inBuffer(5000);
    const Bytes huge = inBuffer(3u << 20);
    ASSERT_EQ(decode(small, 4), small.size());
    const size_t blocks = TemporaryBlock::threadBlockCount();
    const size_t bytes = TemporaryBlock::threadBlockBytes();
    EXPECT_GE(blocks, 1u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(decode(small, 4), small.size());
    EXPECT_EQ(TemporaryBlock::threadBlockCount(), blocks);
    EXPECT_EQ(TemporaryBlock::threadBlockBytes(), bytes);
    calls().clear();
    ASSERT_EQ(decode(huge, 4), huge.size());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].inputs[0], Bytes(huge.begin() + 16, huge.end()));
    EXPECT_LE(TemporaryBlock::threadBlockBytes(), 4 * nimbrel::decoders::kMaxKeptTemporaryBytes);
    EXPECT_LT(TemporaryBlock::threadBlockBytes(), huge.size());
    ASSERT_EQ(decode(small, 4), small.size());
}

// Several temporaries at once each get bytes of their own, half a page from their peer and on a
// 64-byte boundary, also once the thread's blocks are all taken.
TEST(TemporaryBlockTest, SeveralAtOnceArePlacedApartFromTheirPeers) {
    using nimbrel::decoders::TemporaryBlock;
    std::vector<unsigned char> peer(8192);
    TemporaryBlock blocks[6];
    unsigned char* taken[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        const unsigned char* from = peer.data() + 1 + i * 7;
        taken[i] = blocks[i].take(2000 + i, from);
        ASSERT_NE(taken[i], nullptr) << i;
        const uintptr_t distance =
            (reinterpret_cast<uintptr_t>(taken[i]) - reinterpret_cast<uintptr_t>(from)) & 4095;
        EXPECT_GE(distance, 2048u) << i;
        EXPECT_LT(distance, 2048u + 64) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(taken[i]) % 64, 0u) << i;
        std::memset(taken[i], static_cast<int>(i), 2000 + i);
    }
    for (size_t i = 0; i < 6; ++i) {
        for (size_t j = 0; j < 2000 + i; ++j) ASSERT_EQ(taken[i][j], i) << i;
    }
}

TEST_F(RenderControlDecoderTest, UnalignedOutputsAreCopiedIntoTheReply) {
    // rcGetDisplayPose with a first output of 4 bytes puts the next ones at 4 mod 8.
    const Bytes packet = words({10043, 28, 1, 4, 4, 4, 4});
    EXPECT_EQ(decode(packet), 28u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(calls()[0].pointersAligned);
    ASSERT_EQ(stream.written.size(), 20u);
    for (size_t area = 0; area < 4; ++area) {
        EXPECT_EQ(stream.written[area * 4], static_cast<unsigned char>(10043 & 0xff)) << area;
    }
}

TEST_F(RenderControlDecoderTest, ChecksumOnRepliesAndNoReplies) {
    ASSERT_TRUE(checksum.setVersion(1));
    // rcGetFBParam: 12 + 8 bytes; its reply is the result and 8 checksum bytes.
    EXPECT_EQ(decode(words({10007, 20, 1, 0x30000000, 0})), 20u);
    EXPECT_EQ(stream.written, words({8, 0x20000000, 0}));
    // rcFBPost replies nothing, not even a checksum.
    stream.written.clear();
    EXPECT_EQ(decode(words({10018, 20, 1, 0x30000000, 1})), 20u);
    EXPECT_TRUE(stream.written.empty());
    EXPECT_EQ(checksum.writeCounter(), 1u);
    EXPECT_EQ(checksum.readCounter(), 2u);
}

TEST_F(RenderControlDecoderTest, SelectingTheChecksumAppliesToTheNextPacket) {
    decoder.rcSelectChecksumHelper = [](uint32_t version, uint32_t) {
        setThreadChecksumVersion(version);
    };
    ChecksumCalculator* mine = threadChecksumCalculator();
    const Bytes packets = concat({words({10028, 16, 1, 0}), words({10000, 16, 0x10000000, 0}),
                                  words({10000, 16, 0x10000000, 1})});
    buffer = packets;
    EXPECT_EQ(decoder.decode(buffer.data(), buffer.size(), &stream, mine), packets.size());
    EXPECT_EQ(stream.written, concat({words({1, 0x20000000, 0}), words({1, 0x20000000, 1})}));
    mine->setVersion(0);
}

// Framing faults leave the packet unconsumed and call nothing.
TEST_F(RenderControlDecoderTest, FramingFaultsStopDecoding) {
    struct Case {
        const char* what;
        Bytes packet;
        bool failingStream;
    };
    Bytes huge = words({10043, 28, 1, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
    const Case cases[] = {
        {"length below the header", words({10000, 4}), false},
        {"arguments past the length", words({10017, 16, 1, 2, 3}), false},
        {"input count past the packet", words({10037, 20, 1000, 1000, 0}), false},
        {"input count near 4 GiB", words({10037, 20, 4, 0xfffffffc, 0}), false},
        {"outputs of 16 GiB", huge, false},
        {"a failing stream", words({10000, 8}), true},
    };
    for (const Case& c : cases) {
        calls().clear();
        stream.failReservations = c.failingStream;
        const uint64_t framing = nimbrel::decoders::decoderFaultCounts().framing;
        // A command without a reply in front decodes; the faulty packet stays.
        const Bytes packets = concat({words({10018, 12, 1}), c.packet});
        EXPECT_EQ(decode(packets), 12u) << c.what;
        EXPECT_EQ(calls().size(), 1u) << c.what;
        EXPECT_EQ(nimbrel::decoders::decoderFaultCounts().framing, framing + 1) << c.what;
    }
    stream.failReservations = false;
}

TEST_F(RenderControlDecoderTest, BadChecksumStopsDecoding) {
    ASSERT_TRUE(checksum.setVersion(1));
    const uint64_t faults = nimbrel::decoders::decoderFaultCounts().checksum;
    const Bytes bad = words({10000, 16, 0x10000000, 2});
    EXPECT_EQ(decode(concat({words({10000, 16, 0x10000000, 0}), bad})), 16u);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(nimbrel::decoders::decoderFaultCounts().checksum, faults + 1);
    // Offered again, the packet's counter now matches the moved-on read counter: it must still
    // not pass, the stream is out of step.
    EXPECT_EQ(decode(bad), 0u);
    EXPECT_EQ(calls().size(), 1u);
}

// Argument faults refuse the command but still answer every reply byte.
TEST_F(RenderControlDecoderTest, ArgumentFaultsGetAZeroReply) {
    struct Case {
        const char* what;
        Bytes packet;
        size_t replyBytes;
    };
    Bytes noTerminator = words({10068, 26, 3});
    putBytes(noTerminator, "abc", 3);
    put32(noTerminator, 3);
    putBytes(noTerminator, "xy", 3);
    put32(noTerminator, 3);
    const Case cases[] = {
        {"version output too short", words({10001, 16, 2, 4}), 10},
        {"sync outputs too short", words({10029, 32, 0, 0, 0, 0, 8, 4}), 12},
        {"attribute list shorter than declared", words({10006, 28, 4, 0x3038, 8, 4, 1}), 8},
        {"compose buffer shorter than declared", words({10037, 20, 16, 4, 0}), 4},
        {"key without terminator", noTerminator, 0},
    };
    for (const Case& c : cases) {
        calls().clear();
        stream.written.assign(0, 0);
        const uint64_t faults = nimbrel::decoders::decoderFaultCounts().argument;
        EXPECT_EQ(decode(c.packet), c.packet.size()) << c.what;
        EXPECT_TRUE(calls().empty()) << c.what;
        EXPECT_EQ(stream.written, Bytes(c.replyBytes, 0)) << c.what;
        EXPECT_EQ(nimbrel::decoders::decoderFaultCounts().argument, faults + 1) << c.what;
    }
}

TEST_F(RenderControlDecoderTest, StringSizeIsCutToTheBuffer) {
    // rcGetGLString asking for 100 bytes into an 8-byte area: the handler is told 8.
    EXPECT_EQ(decode(words({10003, 20, 0x1f03, 8, 100})), 20u);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].scalars, (std::vector<uint64_t>{0x1f03, 8}));
    EXPECT_EQ(stream.written.size(), 12u);
    EXPECT_EQ(get32(stream.written, 8), 4u);
}

TEST(RenderControlTableTest, NamesAndStubs) {
    EXPECT_STREQ(renderControl_command_names[0], "rcGetRendererVersion");
    EXPECT_STREQ(renderControl_command_names[69], "rcGetHostExtensionsString");
    renderControl_decoder_context_t unfilled;
    EXPECT_EQ(unfilled.rcGetRendererVersion(), 0);
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes packet = words({10000, 8});
    EXPECT_EQ(unfilled.decode(packet.data(), packet.size(), &stream, &checksum), 8u);
    EXPECT_EQ(stream.written, words({0}));
    // A handler that writes nothing leaves zeros, not what the stream's buffer held before.
    stream.written.clear();
    stream.storage.assign(64, 0xee);
    packet = words({10043, 28, 1, 4, 4, 4, 4});
    EXPECT_EQ(unfilled.decode(packet.data(), packet.size(), &stream, &checksum), 28u);
    EXPECT_EQ(stream.written, Bytes(20, 0));
}

}  // namespace
