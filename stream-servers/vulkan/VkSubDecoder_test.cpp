// The command-buffer sub-decoder: deferred streams decoded into a table of the test's own (which
// records what the driver would get), then on lavapipe through the flush commands, compared with
// the same commands recorded directly.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.h"
#include "base/Tracing.h"
#include "stream-servers/vulkan/ReadStreamPool.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VkSubDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using namespace zandle_vk;

// A stream of packets {opcode, length, parameters}.
struct Stream {
    // Appends one whole packet; Bytes::packet writes the header, whose length counts its own 8
    // bytes. A draw has 16 bytes of parameters, so it takes 24 bytes of stream, the figure most
    // expected byte counts below are built from.
    Stream& cmd(uint32_t opcode, const Bytes& params) {
        const Bytes p = Bytes::packet(opcode, params);
        const size_t at = b.size();
        b.resize(at + p.b.size());
        std::memcpy(b.data() + at, p.b.data(), p.b.size());
        return *this;
    }
    // Appends bytes exactly as given, with no header added, so that a test can put in a cut
    // header, a wrong length or a packet built elsewhere.
    Stream& raw(const Bytes& bytes) {
        b.insert(b.end(), bytes.b.begin(), bytes.b.end());
        return *this;
    }
    std::vector<uint8_t> b;
};

// What the recording table saw.
struct Seen {
    // The read stream whose pool the table's functions sample while a command runs. Null turns the
    // sampling off.
    VulkanMemReadingStream* stream = nullptr;
    int draws = 0;
    uint32_t lastVertexCount = 0;
    uint32_t viewports = 0;
    float lastViewportWidth = 0;
    // Taken inside the driver call, because subDecode releases the pool before it returns and a
    // reading after it would be 0 whatever the command had used.
    uint64_t poolBytesAtViewports = 0;
    uint64_t poolHighWater = 0;
    int vertexBinds = 0;
    // Starts at 99 so that a bind with count 0 can be told from no bind at all; queryStride starts
    // at 99 for the same reason.
    uint32_t bindingCount = 99;
    uint32_t stippleFactor = 0;
    uint16_t stipplePattern = 0;
    uint32_t multiStride = 0;
    std::vector<uint32_t> multiFirstVertex;
    int fills = 0;
    int queryCopies = 0;
    VkDeviceSize queryStride = 99;
};
// Global because the Vulkan entry points are plain function pointers with nowhere to carry a
// pointer to the fixture. SetUp resets it, so what one test saw does not reach the next.
Seen gSeen;

// How many threads are inside draw() now, and the most seen at one time. They are atomic because
// they must count correctly in the very case the overlap test looks for, two flushes running at
// once.
std::atomic<int> gInside{0};
std::atomic<int> gMostInside{0};

// Keeps the largest pool size seen. It runs inside the driver call, when the parameters of the
// current command are already decoded and still held.
void notePool() {
    if (gSeen.stream && gSeen.stream->poolBytesUsed() > gSeen.poolHighWater) {
        gSeen.poolHighWater = gSeen.stream->poolBytesUsed();
    }
}
VKAPI_ATTR void VKAPI_CALL draw(VkCommandBuffer, uint32_t vertexCount, uint32_t, uint32_t,
                                uint32_t) {
    const int inside = gInside.fetch_add(1) + 1;
    int most = gMostInside.load();
    // Raises the maximum without losing a larger value from another thread: a failed exchange
    // reloads most, so the loop ends either when this value is stored or when the stored one is at
    // least as large.
    while (inside > most && !gMostInside.compare_exchange_weak(most, inside)) {
    }
    // A plain increment. With four threads flushing the same command buffer it is the flush lock
    // in subDecode that keeps these writes apart, not anything here.
    ++gSeen.draws;
    gSeen.lastVertexCount = vertexCount;
    notePool();
    gInside.fetch_sub(1);
}
VKAPI_ATTR void VKAPI_CALL setViewport(VkCommandBuffer, uint32_t, uint32_t count,
                                       const VkViewport* viewports) {
    gSeen.viewports = count;
    // The last width shows that the whole array arrived, since viewports() numbers the widths from
    // 1: for 17 viewports it reads 17. With a count of 0 the array is not touched and the width is
    // 0.
    gSeen.lastViewportWidth = count ? viewports[count - 1].width : 0;
    gSeen.poolBytesAtViewports = gSeen.stream ? gSeen.stream->poolBytesUsed() : 0;
    notePool();
}
VKAPI_ATTR void VKAPI_CALL bindVertexBuffers2(VkCommandBuffer, uint32_t, uint32_t count,
                                              const VkBuffer* buffers, const VkDeviceSize* offsets,
                                              const VkDeviceSize*, const VkDeviceSize*) {
    ++gSeen.vertexBinds;
    gSeen.bindingCount = count;
    // Looks into the buffer array as a driver would, so a non-zero count with an absent array must
    // not get this far. The offset is read only where the buffer is null.
    for (uint32_t i = 0; i < count; ++i) (void)(buffers[i] == VK_NULL_HANDLE && offsets[i]);
}
VKAPI_ATTR void VKAPI_CALL setLineStipple(VkCommandBuffer, uint32_t factor, uint16_t pattern) {
    gSeen.stippleFactor = factor;
    gSeen.stipplePattern = pattern;
}
VKAPI_ATTR void VKAPI_CALL drawMulti(VkCommandBuffer, uint32_t count, const VkMultiDrawInfoEXT* info,
                                     uint32_t, uint32_t, uint32_t stride) {
    gSeen.multiStride = stride;
    gSeen.multiFirstVertex.clear();
    // Steps through the array in bytes by the stride it was handed, as the extension defines it.
    // If the stride and the decoded layout disagreed, the second firstVertex would come from the
    // wrong place: packed entries are 8 bytes apart, the guest's were 16.
    const uint8_t* at = reinterpret_cast<const uint8_t*>(info);
    for (uint32_t i = 0; i < count; ++i) {
        gSeen.multiFirstVertex.push_back(
            reinterpret_cast<const VkMultiDrawInfoEXT*>(at + i * stride)->firstVertex);
    }
}
VKAPI_ATTR void VKAPI_CALL copyQueryResults(VkCommandBuffer, VkQueryPool, uint32_t, uint32_t,
                                            VkBuffer, VkDeviceSize, VkDeviceSize stride,
                                            VkQueryResultFlags) {
    ++gSeen.queryCopies;
    gSeen.queryStride = stride;
}
VKAPI_ATTR void VKAPI_CALL fillBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize,
                                      uint32_t) {
    ++gSeen.fills;
}

// Runs subDecode directly against a table of the functions above, so no driver is needed and the
// handles can be made-up numbers. A test changes what the driver offers by setting or clearing
// entries of the table before it decodes.
class SubDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the stream is set, since it clears that pointer too.
        gSeen = {};
        gSeen.stream = &stream;
        table.vkCmdDraw = draw;
        table.vkCmdSetViewport = setViewport;
        table.vkCmdBindVertexBuffers2EXT = bindVertexBuffers2;
        table.vkCmdSetLineStippleEXT = setLineStipple;
        table.vkCmdDrawMultiEXT = drawMulti;
        table.vkCmdFillBuffer = fillBuffer;
        table.vkCmdCopyQueryPoolResults = copyQueryResults;
    }
    // Decodes one stream and returns the bytes consumed. The boxed handle is the same on every
    // call, so all calls through here take the same flush lock.
    size_t decode(const std::vector<uint8_t>& bytes) {
        return VkDecoderGlobalState::get()->impl()->subDecode(
            &stream, &table, 0xb0c5, kHost, bytes.size(), bytes.data(), context);
    }
    // Vertex count, one instance, first vertex 0 and first instance 0: four words, 16 bytes.
    static Bytes drawParams(uint32_t vertexCount) {
        return Bytes().u32(vertexCount).u32(1).u32(0).u32(0);
    }
    // First viewport 0, the count, then six floats for each viewport (x, y, width, height, and the
    // depth range), 24 bytes apiece. Viewport i has width i + 1, so the last width equals the
    // count.
    static Bytes viewports(uint32_t count) {
        Bytes b;
        b.u32(0).u32(count);
        for (uint32_t i = 0; i < count; ++i) {
            b.f32(0).f32(0).f32(static_cast<float>(i + 1)).f32(1).f32(0).f32(1);
        }
        return b;
    }

    // Only handed through to the table's functions, which ignore it. recordingRefused answers
    // false for a handle the decoder state has no entry for, so a stream for it can start without
    // being skipped.
    static inline const auto kHost = reinterpret_cast<VkCommandBuffer>(0xc0ffee);
    VulkanMemReadingStream stream;
    // Value-initialised, so an entry that SetUp does not fill is null, which is how a driver
    // without that command looks to the sub-decoder.
    VulkanDispatch table{};
    VkDecoderContext context{};
};

TEST_F(SubDecoderTest, OneDrawIsConsumedWholeAndTrailingBytesShorterThanAHeaderStay) {
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(3));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ(1, gSeen.draws);
    EXPECT_EQ(3u, gSeen.lastVertexCount);

    // 27 bytes now: after the draw 3 are left, fewer than a header, so the loop ends without
    // consuming them and without counting a stop. The draw count goes on from the first decode,
    // hence 2.
    s.raw(Bytes().raw("\1\2\3", 3));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ(2, gSeen.draws);
    // Fewer than 8 bytes in all return before the loop is entered.
    EXPECT_EQ(0u, decode({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SubDecoderTest, PoolIsReleasedEveryThousandCommandsAndAtTheEnd) {
    Stream s;
    for (uint32_t i = 0; i < 2500; ++i) s.cmd(OP_vkCmdDraw, drawParams(i));
    // The counter is process-wide and other tests move it, so only the difference counts.
    const uint64_t before = subDecodePoolReleases();
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(2500, gSeen.draws);
    EXPECT_EQ(2499u, gSeen.lastVertexCount);
    // One release after command 1000, one after command 2000 and one at the end of the stream.
    // Draws put next to nothing in the pool, so the high-water mark adds none.
    EXPECT_EQ(3u, subDecodePoolReleases() - before);
    EXPECT_EQ(0u, stream.poolBytesUsed());

    // Arrays that leave local storage: the pool stays bounded across a long stream.
    Stream big;
    // Forty viewports are 960 bytes, so 1000 commands would hold about 960,000 bytes before the
    // counted release. The 256 KiB high-water mark is passed after some 273 commands and has to
    // release the pool earlier.
    for (uint32_t i = 0; i < 2500; ++i) big.cmd(OP_vkCmdSetViewport, viewports(40));
    EXPECT_EQ(big.b.size(), decode(big.b));
    EXPECT_EQ(40u, gSeen.viewports);
    // Twice the high-water mark. The check runs before a packet is decoded, so the pool may exceed
    // the mark by what the packet that crosses it takes, but not go on growing.
    EXPECT_LE(gSeen.poolHighWater, 512u * 1024);
}

TEST_F(SubDecoderTest, SixteenViewportsStayLocalSeventeenComeFromThePool) {
    struct Case {
        uint32_t count;
        bool inPool;
    };
    // The counts stand on both sides of the limit for local storage, with 0 for the empty array.
    // The pool must hold nothing at 16 and at least 17 * 24 = 408 bytes at 17.
    for (const Case c : {Case{0, false}, Case{16, false}, Case{17, true}}) {
        Stream s;
        s.cmd(OP_vkCmdSetViewport, viewports(c.count));
        EXPECT_EQ(s.b.size(), decode(s.b)) << c.count;
        EXPECT_EQ(c.count, gSeen.viewports);
        EXPECT_EQ(static_cast<float>(c.count), gSeen.lastViewportWidth);
        if (c.inPool) {
            EXPECT_GE(gSeen.poolBytesAtViewports, c.count * sizeof(VkViewport)) << c.count;
        } else {
            EXPECT_EQ(0u, gSeen.poolBytesAtViewports) << c.count;
        }
    }
}

TEST_F(SubDecoderTest, WireEncodingsOfLaterExtensions) {
    Stream s;
    // bindingCount 0 with its three markers: 32 bytes of parameters.
    const Bytes empty = Bytes().u32(0).u32(0).be64(0).be64(0).be64(0);
    ASSERT_EQ(32u, empty.b.size());
    // Two counts and three 8-byte markers for absent arrays make the 32 bytes. A decoder that left
    // out a marker because the count is 0 would read the later parameters from the wrong place.
    s.cmd(OP_vkCmdBindVertexBuffers2EXT, empty);
    // The pattern is two bytes, little-endian, so cd ab reads as 0xabcd. The packet is 8 + 4 + 2 =
    // 14 bytes with no padding: the next one starts at byte 54 of the stream, which is why the
    // loop copies the header words out and does not read them in place.
    s.cmd(OP_vkCmdSetLineStippleEXT, Bytes().u32(3).raw("\xcd\xab", 2));
    // Two multi-draws sent with the guest's stride of 16: decoded packed.
    s.cmd(OP_vkCmdDrawMultiEXT,
          Bytes().u32(2).be64(1).u32(5).u32(3).u32(9).u32(3).u32(1).u32(0).u32(16));
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(1, gSeen.vertexBinds);
    EXPECT_EQ(0u, gSeen.bindingCount);
    EXPECT_EQ(3u, gSeen.stippleFactor);
    EXPECT_EQ(0xabcdu, gSeen.stipplePattern);
    // The stride must describe the decoded array, whose entries lie one after another, and not the
    // 16 the packet carries.
    EXPECT_EQ(sizeof(VkMultiDrawInfoEXT), gSeen.multiStride);
    EXPECT_EQ((std::vector<uint32_t>{5, 9}), gSeen.multiFirstVertex);

    // No buffers for two bindings: the offsets are still read (the stream goes on past the
    // packet), but the driver would read the absent array, so the bind is refused.
    Stream n;
    n.cmd(OP_vkCmdBindVertexBuffers2EXT,
          Bytes().u32(0).u32(2).be64(0).u64(64).u64(128).be64(0).be64(0));
    // A refusal is not a stop: the whole stream is consumed and the stop count stays as it was.
    // The bind count is still 1 from the stream before, so the second bind never reached the
    // table.
    const uint64_t stops = subDecodeStoppedStreams();
    EXPECT_EQ(n.b.size(), decode(n.b));
    EXPECT_EQ(stops, subDecodeStoppedStreams());
    EXPECT_EQ(1, gSeen.vertexBinds);
}

TEST_F(SubDecoderTest, MultiDrawsFromPacketsGiveTheDriverThePackedStride) {
    // Ties a boxed handle to the test's table, because a packet on the ordinary path names its
    // command buffer and the decoder finds the dispatch through that handle. The mapping outlives
    // the decoder, so the test deletes it at the end.
    const uint64_t boxed = newBoxedDispatchable(0xc0ffee, &table, false, 34);
    const Bytes packet = Bytes::packet(
        OP_vkCmdDrawMultiEXT,
        Bytes().u64(boxed).u32(2).be64(1).u32(5).u32(3).u32(9).u32(3).u32(1).u32(0).u32(16));
    std::vector<uint8_t> bytes = packet.b;
    auto decoder = makeVulkanDecoder(findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    EXPECT_EQ(bytes.size(), decoder->decode(bytes.data(), bytes.size(), &io, nullptr, context));
    EXPECT_EQ(sizeof(VkMultiDrawInfoEXT), gSeen.multiStride);
    EXPECT_EQ((std::vector<uint32_t>{5, 9}), gSeen.multiFirstVertex);
    delete_VkCommandBuffer(reinterpret_cast<VkCommandBuffer>(boxed));
}

TEST_F(SubDecoderTest, FlushesOfOneCommandBufferNeverOverlap) {
    Stream s;
    // Long enough that four threads are very likely to be decoding at the same time if nothing
    // holds them apart.
    for (uint32_t i = 0; i < 20000; ++i) s.cmd(OP_vkCmdDraw, drawParams(i));
    // No pool sampling here; the test looks only at how many threads are inside draw().
    gSeen.stream = nullptr;
    gMostInside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All four threads share one read stream and one boxed handle. The stream holds the buffer
        // and pool of the current packet, so two flushes at once would pull them from under each
        // other.
        threads.emplace_back([&] { EXPECT_EQ(s.b.size(), decode(s.b)); });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, gMostInside.load());
}

TEST_F(SubDecoderTest, KnowsEveryRecordingCommandInOpcodeOrder) {
    size_t count = 0;
    const SubCommandEntry* entries = subCommandEntries(&count);
    // Changes whenever a recording command is added to or removed from the generated cases.
    EXPECT_EQ(155u, count);
    // Strictly ascending, which also proves that no opcode has two entries.
    for (size_t i = 1; i < count; ++i) EXPECT_LT(entries[i - 1].opcode, entries[i].opcode);
    EXPECT_NE(nullptr, findVkSubCommand(OP_vkCmdDrawMultiIndexedEXT));
    // A flush is a queue command and carries streams itself. Inside a stream it is an opcode
    // without a case, which stops the stream.
    EXPECT_EQ(nullptr, findVkSubCommand(OP_vkQueueFlushCommandsBRONTEL));
}

TEST_F(SubDecoderTest, QueryResultsGoToTheDriverFromPacketsAndThroughTheStateFromStreams) {
    // The decoder state's handlers work only once the emulation is up.
    nimbrel::test::CommandHarness emulation;
    // Skips before anything is registered, so there is nothing to undo on this path.
    if (!emulation.emulation) GTEST_SKIP() << "no Vulkan driver";
    const uint64_t boxed = newBoxedDispatchable(0xc0ffee, &table, false, 34);
    const auto hostBuffer = reinterpret_cast<VkBuffer>(0xb0ff);
    const VkBuffer buffer = new_boxed_non_dispatchable_VkBuffer(hostBuffer);
    const VkQueryPool queries =
        new_boxed_non_dispatchable_VkQueryPool(reinterpret_cast<VkQueryPool>(0x9e71));
    // Bookkeeping that creating the pool and the buffer would otherwise leave behind: one query,
    // and below it a buffer of 256 bytes. The made-up host handles have never been through those
    // calls.
    boxedHandleManager().setQueryCount(reinterpret_cast<uint64_t>(queries), 1);
    VkDecoderGlobalState::get()->impl()->bufferInfo[hostBuffer].size = 256;
    // One query, stride 0, at offset 16 of a 256-byte buffer.
    const Bytes params = Bytes().handle(queries).u32(0).u32(1).handle(buffer).u64(16).u64(0).u32(0);

    // The ordinary packet has the same parameters with the boxed command buffer in front of them;
    // a stream leaves that handle out.
    Bytes packet = Bytes::packet(OP_vkCmdCopyQueryPoolResults, Bytes().u64(boxed).raw(params.b.data(), params.b.size()));
    auto decoder = makeVulkanDecoder(findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    EXPECT_EQ(packet.b.size(), decoder->decode(packet.b.data(), packet.b.size(), &io, nullptr,
                                               context));
    EXPECT_EQ(1, gSeen.queryCopies);
    // The packet path hands the driver the stride as sent, 0.
    EXPECT_EQ(0u, gSeen.queryStride);

    Stream s;
    s.cmd(OP_vkCmdCopyQueryPoolResults, params);
    // Called directly and not through decode(), so that the boxed handle is the registered one and
    // not decode()'s made-up number.
    EXPECT_EQ(s.b.size(), VkDecoderGlobalState::get()->impl()->subDecode(
                              &stream, &table, boxed, kHost, s.b.size(), s.b.data(), context));
    EXPECT_EQ(2, gSeen.queryCopies);
    // The stream path goes through the decoder state, where the stride of 0 has become 240: the
    // buffer's 256 bytes less the offset of 16.
    EXPECT_EQ(240u, gSeen.queryStride);

    // The decoder state and the handle mappings are process-wide and would carry these made-up
    // handles into later tests.
    VkDecoderGlobalState::get()->impl()->bufferInfo.erase(hostBuffer);
    delete_VkBuffer(buffer);
    delete_VkQueryPool(queries);
    delete_VkCommandBuffer(reinterpret_cast<VkCommandBuffer>(boxed));
}

TEST_F(SubDecoderTest, HostileStreamsStopCleanWithWhatCameBeforeRecorded) {
    struct Case {
        const char* what;
        Bytes bad;  // after one good draw
    };
    // Each row breaks one rule. A length of 4 wraps in the loop's length - 8u to 0xFFFFFFFC, which
    // is how one comparison catches both too short and too long. The short draw brings 8 of its 16
    // parameter bytes, and the viewport count of 2^30 asks for 24 GiB from a 16-byte packet.
    const Case cases[] = {
        {"length below a header", Bytes().u32(OP_vkCmdDraw).u32(4).u32(0).u32(0)},
        {"length zero", Bytes().u32(OP_vkCmdDraw).u32(0).u64(0)},
        {"a command that does not record", Bytes::packet(OP_vkCreateFence, Bytes().u64(1))},
        {"an unknown opcode", Bytes::packet(12345, Bytes().u64(1))},
        {"parameters past the packet", Bytes::packet(OP_vkCmdDraw, Bytes().u32(1).u32(1))},
        {"a count past the packet", Bytes::packet(OP_vkCmdSetViewport, Bytes().u32(0).u32(1u << 30))},
        {"an unknown handle", Bytes::packet(OP_vkCmdFillBuffer,
                                            Bytes().u64(0xdead0000beef).u64(0).u64(4).u32(1))},
    };
    for (const Case& c : cases) {
        gSeen.draws = 0;
        gSeen.fills = 0;
        Stream s;
        // The second draw is well formed, so if the loop went on past the bad packet it would show
        // up as a second draw.
        s.cmd(OP_vkCmdDraw, drawParams(1)).raw(c.bad).cmd(OP_vkCmdDraw, drawParams(2));
        const uint64_t stops = subDecodeStoppedStreams();
        // Only the first draw counts as consumed; the packet that stops the stream does not. Each
        // row adds exactly one stop, and the pool is empty afterwards because the release at the
        // end runs for stopped streams too.
        EXPECT_EQ(24u, decode(s.b)) << c.what;
        EXPECT_EQ(1, gSeen.draws) << c.what;
        EXPECT_EQ(0, gSeen.fills) << c.what;
        EXPECT_EQ(stops + 1, subDecodeStoppedStreams()) << c.what;
        EXPECT_EQ(0u, stream.poolBytesUsed()) << c.what;
    }
}

TEST_F(SubDecoderTest, AnImplausibleLengthIsReportedAndACutLastPacketIsNotConsumed) {
    struct Logger : tavoro::base::MetricsLogger {
        void recordEvent(tavoro::base::MetricEventType event) override {
            if (auto* bad = std::get_if<tavoro::base::BadPacketLengthMetric>(&event)) {
                lengths.push_back(bad->len);
            }
        }
        void annotateCrash(const char*, const char*) override {}
        std::vector<int64_t> lengths;
    } metrics;
    // The context keeps a pointer to this local logger, which holds only for decodes made inside
    // this test.
    context.metricsLogger = &metrics;
    Stream s;
    // 0x20000000 is 512 MiB, above the 400 MiB limit, so the length is reported. That alone does
    // not stop the loop: the packet is then treated as cut, since only 16 bytes are left, and the
    // draw before it stands.
    s.cmd(OP_vkCmdDraw, drawParams(1)).raw(Bytes().u32(OP_vkCmdDraw).u32(0x20000000).u64(0));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ((std::vector<int64_t>{0x20000000}), metrics.lengths);
    Stream cut;
    cut.cmd(OP_vkCmdDraw, drawParams(1)).cmd(OP_vkCmdDraw, drawParams(2));
    // Leaves 23 of the last packet's 24 bytes. The length itself is plausible, so nothing is
    // reported and the packet simply stays unconsumed.
    cut.b.resize(cut.b.size() - 1);
    EXPECT_EQ(24u, decode(cut.b));
}

// The render thread's stream logger gets each whole packet the loop reaches, the one that stops
// the stream included, and nothing after it; a long stream leaves the ring where recording every
// packet would.
TEST_F(SubDecoderTest, TheStreamLoggerGetsThePacketsTheLoopReached) {
    cindra::GfxApiLogger process(nullptr);
    cindra::ApiStreamLogger logger(process);
    // The logger is a local and the context only points at it, so it has to outlive the decode.
    context.gfxApiLogger = &logger;
    const Bytes unknown = Bytes::packet(12345, Bytes().u64(1));
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(1)).cmd(OP_vkCmdDraw, drawParams(2));
    s.raw(unknown).cmd(OP_vkCmdDraw, drawParams(3));
    // The unknown packet is not consumed, yet the logger gets it: consumed bytes and logged bytes
    // differ by that packet.
    EXPECT_EQ(48u, decode(s.b));
    // A fresh ring holds its records from offset 0: {u64 time, the packet, u32 length + 8}.
    const uint8_t* data = logger.ring().bytes() + sizeof(cindra::ApiLogHeader);
    std::vector<std::vector<uint8_t>> records;
    // Walks the records by the length in each packet's header, which lies at 12: 8 bytes of time,
    // then the opcode. A record is the packet plus 12, so two draws and the 16-byte unknown packet
    // take 36 + 36 + 28 = 100 bytes.
    for (uint32_t at = 0; at < logger.ring().header().committedPosition;) {
        uint32_t length = 0;
        std::memcpy(&length, data + at + 12, 4);
        records.emplace_back(data + at + 8, data + at + 8 + length);
        at += 12 + length;
    }
    // The two draws and the unknown packet, 48 + 16 = 64 bytes; the third draw must not appear.
    const std::vector<uint8_t> packets(s.b.begin(), s.b.begin() + 48 + unknown.b.size());
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(std::vector<uint8_t>(packets.begin(), packets.begin() + 24), records[0]);
    EXPECT_EQ(std::vector<uint8_t>(packets.begin() + 48, packets.end()), records[2]);

    // A new logger, so that its ring starts at position 0 and the end position can be computed.
    cindra::ApiStreamLogger second(process);
    context.gfxApiLogger = &second;
    Stream big;
    for (uint32_t i = 0; i < 30000; ++i) big.cmd(OP_vkCmdDraw, drawParams(i));
    EXPECT_EQ(big.b.size(), decode(big.b));
    const uint32_t end = second.ring().header().committedPosition;
    // Each draw makes a record of 36 bytes, 1,080,000 in all, and the position is the remainder
    // after the ring's size. The run writes only the records the ring keeps, but the position has
    // to come out as if it had written every one.
    EXPECT_EQ(30000u * (12 + 24) % cindra::kApiLogRingDataSize, end);
    // Back over the 4-byte trailer and the 24-byte packet to where the last packet starts.
    const uint8_t* last = second.ring().bytes() + sizeof(cindra::ApiLogHeader) + end - 28;
    EXPECT_EQ(0, std::memcmp(last, big.b.data() + big.b.size() - 24, 24));
}

// The slices a tracing back end gets.
struct SliceBackend {
    // Static because the table below holds plain function pointers with no object to go with them.
    // It outlives a test, so the test clears it before use.
    static inline std::vector<std::string> calls;
    static uint64_t registerCategories(const TraceCategory* const*, uint64_t) { return 0; }
    static void begin(uint64_t, uint32_t, const char* name) { calls.push_back(name); }
    // Recorded as its own word so that the list shows each slice closed before the next one opens.
    static void end(uint64_t, uint32_t) { calls.push_back("end"); }
    static void counter(uint64_t, uint32_t, const char*, uint64_t) {}
    static constexpr TracingBackend kTable = {&registerCategories, &begin, &end, &counter};
};

// While tracing is on, each command the loop runs is a slice named after it; a command skipped
// after a refusal is none. While it is off, the back end hears nothing.
TEST_F(SubDecoderTest, EachCommandRunIsATraceSliceWhileTracingIsOn) {
    tracing_detail::resetForTesting();
    // The back end is set before the categories are registered with it.
    setTracingBackend(&SliceBackend::kTable);
    registerTraceCategories();
    Stream s;
    s.cmd(OP_vkCmdSetViewport, viewports(1)).cmd(OP_vkCmdDraw, drawParams(3));
    s.cmd(OP_vkCmdSetLineStippleEXT, Bytes().u32(3).raw("\xcd\xab", 2));
    s.cmd(OP_vkCmdDraw, drawParams(4));
    // Without this entry the third command is refused, which makes the loop skip the draw after
    // it.
    table.vkCmdSetLineStippleEXT = nullptr;

    SliceBackend::calls.clear();
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_TRUE(SliceBackend::calls.empty());

    // Switches the graphics category on through its state callback, the way a tracing back end
    // does.
    tracing_detail::categoryTable()[kTraceCategoryGfx]->stateCallback(1, kTraceCategoryGfx);
    EXPECT_EQ(s.b.size(), decode(s.b));
    // Back to the untraced state first, since the tracing switches and the back end are
    // process-wide.
    tracing_detail::resetForTesting();
    setTracingBackend(nullptr);
    // The refused command has a slice too, because the loop opens it before the case runs and
    // finds out. The last draw has none: it is skipped before that point.
    EXPECT_EQ(SliceBackend::calls,
              (std::vector<std::string>{"vkCmdSetViewport subdecode", "end", "vkCmdDraw subdecode",
                                        "end", "vkCmdSetLineStippleEXT subdecode", "end"}));
    // One draw from each of the two decodes; the draw behind the refusal ran in neither.
    EXPECT_EQ(2, gSeen.draws);
}

TEST_F(SubDecoderTest, ACommandTheDriverLacksIsRefusedAndNothingAfterItIsRecorded) {
    table.vkCmdSetLineStippleEXT = nullptr;
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(1))
        .cmd(OP_vkCmdSetLineStippleEXT, Bytes().u32(3).raw("\xcd\xab", 2))
        .cmd(OP_vkCmdDraw, drawParams(2));
    // All 24 + 14 + 24 = 62 bytes are consumed, because skipped packets still move the loop
    // forward. Only the draw before the refusal reaches the table.
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(1, gSeen.draws);
}

// A run of fixed-size values read with one check still refuses an enumeration past its range,
// whichever member of the run carries it.
TEST_F(SubDecoderTest, AnEnumerationPastItsRangeInARunOfValuesIsRefused) {
    // Static so that the lambda below can use them without a capture; only a lambda without
    // captures converts to a Vulkan function pointer.
    static int sStencilOps;
    static VkCompareOp sCompareOp;
    sStencilOps = 0;
    table.vkCmdSetStencilOpEXT = [](VkCommandBuffer, VkStencilFaceFlags, VkStencilOp, VkStencilOp,
                                    VkStencilOp, VkCompareOp compareOp) {
        ++sStencilOps;
        sCompareOp = compareOp;
    };
    // Five words: face mask, fail, pass and depth-fail operations, compare operation. The two
    // parameters let a test place a bad value early in the run or at its very end.
    const auto stencilOp = [](uint32_t failOp, uint32_t compareOp) {
        return Bytes().u32(VK_STENCIL_FACE_FRONT_BIT).u32(failOp).u32(0).u32(0).u32(compareOp);
    };
    {
        Stream s;
        s.cmd(OP_vkCmdSetStencilOpEXT, stencilOp(1, VK_COMPARE_OP_ALWAYS))
            .cmd(OP_vkCmdDraw, drawParams(1));
        EXPECT_EQ(s.b.size(), decode(s.b));
        EXPECT_EQ(1, sStencilOps);
        EXPECT_EQ(VK_COMPARE_OP_ALWAYS, sCompareOp);
        EXPECT_EQ(1, gSeen.draws);
    }
    // One bad value in the second word and one in the last, both with the top bit set. Each is a
    // refusal and not a stop: the stream is consumed whole, and the draw behind it is skipped.
    for (const Bytes& bad : {stencilOp(0x80000000u, 0), stencilOp(0, 0xFFFFFFFFu)}) {
        sStencilOps = 0;
        gSeen.draws = 0;
        Stream s;
        s.cmd(OP_vkCmdSetStencilOpEXT, bad).cmd(OP_vkCmdDraw, drawParams(1));
        EXPECT_EQ(s.b.size(), decode(s.b));
        EXPECT_EQ(0, sStencilOps);
        EXPECT_EQ(0, gSeen.draws);
    }
}

}  // namespace

// ---- On lavapipe: one transfer scene recorded directly, from packets, from a flushed stream and
// from a stream in shared memory.

namespace {

using nimbrel::test::allocateHostMemory;
using nimbrel::test::CommandHarness;
using nimbrel::test::freeHostMemory;
using nimbrel::test::HostBuffer;
using nimbrel::testing::VkGuestEncoder;

// Keeps every packet the guest's entries write; nothing is ever read back (the recording
// commands have no reply).
struct CaptureTransport : nimbrel::testing::VkGuestTransport {
    // Drops the bytes and reports success; the packets the tests look at are those the encoder
    // keeps. Receiving always fails, so an entry that waits for a reply gets none.
    bool send(const uint8_t*, size_t) override { return true; }
    bool receive(void*, size_t) override { return false; }
};

constexpr uint32_t kExtent = 16;
constexpr VkDeviceSize kBufferSize = 256;
// 16 * 16 pixels of four bytes, 1024 bytes with tightly packed rows.
constexpr VkDeviceSize kReadbackSize = kExtent * kExtent * 4;

// Holds one kind of handle at a time: host handles when the scene is recorded with the driver's
// table, boxed ones when it is recorded with the guest's. recordScene does not convert, so table
// and handles have to match.
struct SceneHandles {
    VkBuffer a, b, readback;
    VkImage image;
    VkImageView view;
};

// The scene, written against a command table: fill, update, buffer copy, image clear, dynamic
// rendering that only clears half the image, image-to-buffer copy, and the barriers between.
void recordScene(const VulkanDispatch& vk, VkCommandBuffer cb, const SceneHandles& o) {
    vk.vkCmdFillBuffer(cb, o.a, 0, kBufferSize, 0x11223344u);
    uint32_t words[4] = {0xa0a0a0a0u, 0xb1b1b1b1u, 0xc2c2c2c2u, 0xd3d3d3d3u};
    // Replaces bytes 16 to 31 of the fill with four distinct words, so that the copied buffer
    // shows both commands and where the update landed.
    vk.vkCmdUpdateBuffer(cb, o.a, 16, sizeof(words), words);
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                           VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT};
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                            1, &memory, 0, nullptr, 0, nullptr);
    // Source offset 0, destination offset 32, 128 bytes. The update at byte 16 of the first buffer
    // therefore ends up at byte 48 of the second, and the bytes outside 32 to 159 keep what they
    // held.
    VkBufferCopy copy{0, 32, 128};
    vk.vkCmdCopyBuffer(cb, o.a, o.b, 1, &copy);

    VkImageMemoryBarrier image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    image.srcQueueFamilyIndex = image.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    image.image = o.image;
    image.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The old contents may be thrown away, since the clear that follows writes the whole image.
    // The same barrier structure is then changed step by step, each old layout being the new
    // layout of the step before.
    image.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    image.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    image.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            0, 0, nullptr, 0, nullptr, 1, &image);
    VkClearColorValue blue{};
    blue.float32[2] = 1.0f;
    blue.float32[3] = 1.0f;
    vk.vkCmdClearColorImage(cb, o.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &blue, 1,
                            &image.subresourceRange);
    image.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    image.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    image.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    image.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0,
                            nullptr, 1, &image);

    VkRenderingAttachmentInfoKHR colour{};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO_KHR;
    colour.imageView = o.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.clearValue.color.float32[0] = 1.0f;
    colour.clearValue.color.float32[3] = 1.0f;
    VkRenderingInfoKHR rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO_KHR;
    // Only the left 8 of 16 columns. The load operation clears just this area to red, and the
    // right half keeps the blue from the image clear, so the readback depends on both.
    rendering.renderArea = {{0, 0}, {kExtent / 2, kExtent}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    // No draw lies between begin and end: the attachment's clear on load does all the writing, so
    // no pipeline is needed.
    vk.vkCmdBeginRenderingKHR(cb, &rendering);
    vk.vkCmdEndRenderingKHR(cb);

    image.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    image.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    image.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    image.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &image);
    // Row length and image height stay 0, which Vulkan reads as tightly packed: 64 bytes a row.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kExtent, kExtent, 1};
    vk.vkCmdCopyImageToBuffer(cb, o.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.readback, 1,
                              &region);
}

// Owns the device, two command buffers and the scene objects for tests that run on a real driver.
// The tests call the decoder state's handlers directly or decode packets, then submit and compare
// the buffers' bytes.
class SubDecoderSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here. TearDown still runs, and finds no objects and no shared memory
        // to free.
        if (!h.emulation) GTEST_SKIP() << "no Vulkan driver";
        h.context.gfxApiLogger = &h.streamLogger;
        h.instance = h.createInstance(VK_API_VERSION_1_1);
        ASSERT_NE(VK_NULL_HANDLE, h.instance);
        VkPhysicalDeviceDynamicRenderingFeaturesKHR dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR;
        dynamic.dynamicRendering = VK_TRUE;
        h.device = h.createDevice(h.physicalDevice(h.instance),
                                  {"VK_KHR_dynamic_rendering", "VK_KHR_create_renderpass2",
                                   "VK_KHR_depth_stencil_resolve", "VK_KHR_multiview",
                                   "VK_KHR_maintenance2"},
                                  nullptr, {}, nullptr, &dynamic);
        ASSERT_NE(VK_NULL_HANDLE, h.device);
        h.hostDevice = try_unbox_VkDevice(h.device);
        h.vk = dispatch_VkDevice(h.device);
        h.state->on_vkGetDeviceQueue(&h.pool, h.device, 0, 0, &h.queue);
        ASSERT_NE(VK_NULL_HANDLE, h.queue);
        // recordScene calls this entry through the host table without a check, so the tests end
        // here if the device did not provide it.
        ASSERT_NE(nullptr, h.vk->vkCmdBeginRenderingKHR);
        commandPool = h.createPool();
        buffers = h.allocate(commandPool, 2);
        ASSERT_EQ(2u, buffers.size());
    }
    void TearDown() override {
        for (auto& set : objects) destroy(set);
        if (shared) freeHostMemory(h.device, shared);
    }

    // One set of scene resources, each known by its host handle and by its boxed one.
    struct Objects {
        HostBuffer a, b, readback;
        VkImage image = VK_NULL_HANDLE;  // boxed
        VkImageView view = VK_NULL_HANDLE;  // boxed
        VkDeviceMemory imageMemory = VK_NULL_HANDLE;
        SceneHandles host{}, boxed{};
    };
    // Builds a fresh set, so that what one way of recording wrote cannot pass for the result of
    // another.
    Objects& make() {
        objects.emplace_back();
        Objects& o = objects.back();
        o.a = h.hostBuffer(kBufferSize);
        o.b = h.hostBuffer(kBufferSize);
        o.readback = h.hostBuffer(kReadbackSize);
        // The scene writes only part of the second buffer, and the comparison covers all of it;
        // the bytes left alone have to be equal in every set.
        std::memset(o.b.mapped, 0, kBufferSize);
        std::memset(o.readback.mapped, 0, kReadbackSize);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {kExtent, kExtent, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        EXPECT_EQ(VK_SUCCESS, h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &o.image));
        const VkImage hostImage = try_unbox_VkImage(o.image);
        VkMemoryRequirements r{};
        h.vk->vkGetImageMemoryRequirements(h.hostDevice, hostImage, &r);
        // Takes the lowest memory type the image allows: for type bits 0b110 the count of trailing
        // zeros is 1, so type 1.
        o.imageMemory = allocateHostMemory(h.device, r.size,
                                           static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits)));
        EXPECT_EQ(VK_SUCCESS,
                  h.state->on_vkBindImageMemory(&h.pool, h.device, hostImage, o.imageMemory, 0));
        VkImageViewCreateInfo v{};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = hostImage;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = info.format;
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(VK_SUCCESS, h.state->on_vkCreateImageView(&h.pool, h.device, &v, nullptr, &o.view));
        o.host = {o.a.buffer, o.b.buffer, o.readback.buffer, hostImage, try_unbox_VkImageView(o.view)};
        // The buffers come from the harness as host handles and are boxed here by hand. The image
        // and its view were created through the decoder state and are boxed already.
        o.boxed = {new_boxed_non_dispatchable_VkBuffer(o.a.buffer),
                   new_boxed_non_dispatchable_VkBuffer(o.b.buffer),
                   new_boxed_non_dispatchable_VkBuffer(o.readback.buffer), o.image, o.view};
        return o;
    }
    // The view goes before the image and the image before its memory. Only the three buffer
    // handles boxed by hand in make() are deleted by hand.
    void destroy(Objects& o) {
        delete_VkBuffer(o.boxed.a);
        delete_VkBuffer(o.boxed.b);
        delete_VkBuffer(o.boxed.readback);
        h.state->on_vkDestroyImageView(&h.pool, h.device, o.host.view, nullptr);
        h.state->on_vkDestroyImage(&h.pool, h.device, o.host.image, nullptr);
        freeHostMemory(h.device, o.imageMemory);
        h.destroy(o.a);
        h.destroy(o.b);
        h.destroy(o.readback);
    }
    // The second buffer's 256 bytes followed by the 1024 of the readback, so the image's first
    // pixel is at kBufferSize.
    std::vector<uint8_t> result(const Objects& o) {
        std::vector<uint8_t> out(kBufferSize + kReadbackSize);
        std::memcpy(out.data(), o.b.mapped, kBufferSize);
        std::memcpy(out.data() + kBufferSize, o.readback.mapped, kReadbackSize);
        return out;
    }

    // The scene as a guest's entries write it for the boxed command buffer: whole packets, and
    // the stream of a deferred recording (the command buffer left out).
    void encode(VkCommandBuffer boxed, const SceneHandles& handles,
                std::vector<uint8_t>* packets, std::vector<uint8_t>* stream) {
        encode(boxed, [&](const VulkanDispatch& guest) { recordScene(guest, boxed, handles); },
               packets, stream);
    }
    // Either output may be null. Both begin with the command buffer's begin and finish with its
    // end, so a caller can submit without recording anything itself.
    void encode(VkCommandBuffer boxed, const std::function<void(const VulkanDispatch&)>& record,
                std::vector<uint8_t>* packets, std::vector<uint8_t>* stream) {
        CaptureTransport transport;
        nimbrel::testing::VkGuestProcess process;
        VkGuestEncoder encoder(transport, process);
        encoder.keepPackets = true;
        {
            // The guest table's entries write to whichever encoder is current, so the recording
            // has to happen inside this scope.
            VkGuestEncoder::Current current(encoder);
            const VulkanDispatch& guest = nimbrel::testing::vkGuestDispatch();
            VkCommandBufferBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            guest.vkBeginCommandBufferAsyncBRONTEL(boxed, &begin);
            record(guest);
            guest.vkEndCommandBufferAsyncBRONTEL(boxed);
        }
        for (const std::vector<uint8_t>& p : encoder.packets) {
            if (packets) packets->insert(packets->end(), p.begin(), p.end());
            if (!stream) continue;
            uint32_t length = 0;
            std::memcpy(&length, p.data() + 4, 4);
            // Turns a packet into its form in a stream: the 8-byte command buffer at bytes 8 to 15
            // goes and the length shrinks with it. A draw of 32 bytes becomes 24. With the old
            // length the loop would take the next packet's header for parameters.
            length -= 8;
            stream->insert(stream->end(), p.begin(), p.begin() + 4);
            stream->insert(stream->end(), reinterpret_cast<uint8_t*>(&length),
                           reinterpret_cast<uint8_t*>(&length) + 4);
            stream->insert(stream->end(), p.begin() + 16, p.end());
        }
    }

    CommandHarness h;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> buffers;  // boxed
    // A list, because the tests hold references into it while make() adds more sets; a vector
    // would move them.
    std::list<Objects> objects;
    // A member, so that TearDown frees it even when an assertion leaves the test early.
    VkDeviceMemory shared = VK_NULL_HANDLE;
};

TEST_F(SubDecoderSceneTest, PacketsFlushedStreamsAndSharedMemoryRecordWhatDirectCallsRecord) {
    // Directly on lavapipe.
    Objects& direct = make();
    ASSERT_EQ(VK_SUCCESS, h.begin(buffers[0]));
    recordScene(*h.vk, CommandHarness::host(buffers[0]), direct.host);
    ASSERT_EQ(VK_SUCCESS, h.end(buffers[0]));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({buffers[0]}));
    const std::vector<uint8_t> expected = result(direct);
    uint32_t firstWord = 0, readbackWord = 0;
    // The update wrote at byte 16 and the copy moved it by 32. These words are asserted first, so
    // that the later comparisons are not made against a scene that recorded nothing.
    std::memcpy(&firstWord, expected.data() + 32 + 16, 4);
    std::memcpy(&readbackWord, expected.data() + kBufferSize, 4);
    ASSERT_EQ(0xa0a0a0a0u, firstWord);
    ASSERT_EQ(0xff0000ffu, readbackWord);  // the rendering's red over the clear's blue

    // From packets, through the decoder.
    {
        Objects& o = make();
        std::vector<uint8_t> packets;
        encode(buffers[1], o.boxed, &packets, nullptr);
        auto decoder = makeVulkanDecoder(findVkCommand);
        nimbrel::testing::MemoryIOStream io;
        EXPECT_EQ(packets.size(), decoder->decode(packets.data(), packets.size(), &io, nullptr,
                                                  h.context));
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({buffers[1]}));
        EXPECT_EQ(expected, result(o));
    }

    // A flushed stream.
    {
        Objects& o = make();
        std::vector<uint8_t> stream;
        encode(buffers[1], o.boxed, nullptr, &stream);
        h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, buffers[1], stream.size(),
                                                stream.data(), h.context);
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({buffers[1]}));
        EXPECT_EQ(expected, result(o));
    }

    // A stream in shared memory, written through the host pointer the guest's mapping has: the
    // word goes back to 0, and the next flush waits for the guest's next 1.
    {
        Objects& o = make();
        std::vector<uint8_t> stream;
        encode(buffers[1], o.boxed, nullptr, &stream);
        const VkDeviceSize offset = 64;
        // Room for the 64 bytes before the block, the 8 in front of the stream, and the stream
        // itself.
        shared = allocateHostMemory(h.device, offset + 8 + stream.size(),
                                    VkDecoderGlobalState::kHostBlockMemoryTypeIndex);
        ASSERT_NE(VK_NULL_HANDLE, shared);
        auto* block = static_cast<uint8_t*>(h.state->getMappedHostPointer(shared));
        ASSERT_NE(nullptr, block);
        std::memcpy(block + offset + 8, stream.data(), stream.size());
        std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(block + offset));
        // The stream is copied in before the word is set, and the release store keeps that order
        // for a host that reads the word with acquire: once it sees 1, it also sees the stream.
        word.store(1, std::memory_order_release);
        h.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(&h.pool, h.queue, buffers[1], shared,
                                                             offset, stream.size(), h.context);
        EXPECT_EQ(0u, word.load(std::memory_order_acquire));
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({buffers[1]}));
        EXPECT_EQ(expected, result(o));

        // The same block flushed again before the guest marks it: refused after the waits, and
        // nothing is recorded (the command buffer keeps its finished recording).
        const uint64_t refusals = h.refusals();
        h.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(&h.pool, h.queue, buffers[1], shared,
                                                             offset, stream.size(), h.context);
        // Exactly one refusal is counted, and the word is left at 0.
        EXPECT_EQ(refusals + 1, h.refusals());
        EXPECT_EQ(0u, word.load(std::memory_order_acquire));
    }
}

TEST_F(SubDecoderSceneTest, AnUnknownHandleMidStreamFailsTheEndAndTheSubmitUntilAReset) {
    Objects& o = make();
    SceneHandles bad = o.boxed;
    // A boxed handle that was never handed out. The scene first names this buffer in its copy, so
    // the fill, the update and the first barrier are already recorded when the stream stops.
    bad.b = reinterpret_cast<VkBuffer>(0xbad0000000000b0bull);
    std::vector<uint8_t> stream;
    encode(buffers[0], bad, nullptr, &stream);
    // The stream's own end is dropped with the rest; the guest's end then answers an error.
    h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, buffers[0], stream.size(),
                                            stream.data(), h.context);
    EXPECT_NE(VK_SUCCESS, h.end(buffers[0]));
    EXPECT_NE(VK_SUCCESS, h.submitAndWait({buffers[0]}));

    // Clears the refusal. Without it the command buffer would go on answering errors for its end
    // and its submission.
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkResetCommandBuffer(&h.pool, buffers[0], 0));
    std::vector<uint8_t> good;
    encode(buffers[0], o.boxed, nullptr, &good);
    h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, buffers[0], good.size(),
                                            good.data(), h.context);
    // No separate end is needed, since the good stream brings its own begin and end.
    EXPECT_EQ(VK_SUCCESS, h.submitAndWait({buffers[0]}));
    uint32_t copied = 0;
    std::memcpy(&copied, static_cast<uint8_t*>(o.b.mapped) + 32 + 16, 4);
    EXPECT_EQ(0xa0a0a0a0u, copied);
}

// A clear of attachments reads the attachments of the render pass begun, a dispatch or draw the
// pipeline bound: in a stream, a clear outside any render pass or past dynamic rendering's colour
// attachments, or a dispatch or draw with nothing bound, is refused and fails the recording's end
// and its submission; a clear within them runs.
TEST_F(SubDecoderSceneTest, AClearOfAttachmentsOutsideARenderPassFailsTheRecording) {
    Objects& o = make();
    const auto clear = [](const VulkanDispatch& guest, VkCommandBuffer cb, uint32_t index) {
        const VkClearAttachment attachment{VK_IMAGE_ASPECT_COLOR_BIT, index, {}};
        const VkClearRect rect{{{0, 0}, {kExtent, kExtent}}, 0, 1};
        guest.vkCmdClearAttachments(cb, 1, &attachment, 1, &rect);
    };
    // Records one row from a clean start and tells whether it can run. The reset comes first
    // because the row before may have left the buffer refused. The submission is tried only if the
    // end succeeds.
    const auto flush = [&](const std::function<void(const VulkanDispatch&)>& record) {
        EXPECT_EQ(VK_SUCCESS, h.state->on_vkResetCommandBuffer(&h.pool, buffers[0], 0));
        std::vector<uint8_t> stream;
        encode(buffers[0], record, nullptr, &stream);
        h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, buffers[0], stream.size(),
                                                stream.data(), h.context);
        return h.end(buffers[0]) == VK_SUCCESS && h.submitAndWait({buffers[0]}) == VK_SUCCESS;
    };
    // Dynamic rendering to one colour attachment, recording `inside` within it.
    using Record = std::function<void(const VulkanDispatch&)>;
    const auto inRendering = [&](Record inside) {
        // The function to record is captured by value because the returned lambda outlives this
        // call's parameter; what is captured by reference belongs to the test and lives on. The
        // index below is captured by value for the same reason.
        return [&, inside](const VulkanDispatch& guest) {
            VkRenderingAttachmentInfoKHR colour{};
            colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO_KHR;
            colour.imageView = o.view;
            colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfoKHR rendering{};
            rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO_KHR;
            rendering.renderArea = {{0, 0}, {kExtent, kExtent}};
            rendering.layerCount = 1;
            rendering.colorAttachmentCount = 1;
            rendering.pColorAttachments = &colour;
            guest.vkCmdBeginRenderingKHR(buffers[0], &rendering);
            inside(guest);
            guest.vkCmdEndRenderingKHR(buffers[0]);
        };
    };
    const auto clearInRendering = [&](uint32_t index) {
        return inRendering([&, index](const VulkanDispatch& guest) {
            clear(guest, buffers[0], index);
        });
    };
    // One row for each place where a command may not stand, and one that may. The draw is put
    // inside dynamic rendering, so that the missing pipeline is the only thing wrong with it.
    const struct {
        const char* what;
        Record record;
        bool runs;
    } rows[] = {
        {"outside any render pass",
         [&](const VulkanDispatch& guest) { clear(guest, buffers[0], 0); }, false},
        {"attachment 0 of dynamic rendering's one", clearInRendering(0), true},
        {"attachment 5 of dynamic rendering's one", clearInRendering(5), false},
        {"attachment 64 of dynamic rendering's one", clearInRendering(64), false},
        {"a dispatch with no compute pipeline",
         [&](const VulkanDispatch& guest) { guest.vkCmdDispatch(buffers[0], 1, 1, 1); }, false},
        {"a draw with no graphics pipeline",
         inRendering([&](const VulkanDispatch& guest) { guest.vkCmdDraw(buffers[0], 3, 1, 0, 0); }),
         false},
    };
    using vkdec::Refusal;
    for (const auto& row : rows) {
        // A process-wide count, compared as a difference. A refused row adds exactly one, because
        // everything recorded after the refusal is skipped and cannot be refused in turn.
        const uint64_t outOfPlace = vkdec::refusalCount(Refusal::OutOfPlace);
        EXPECT_EQ(flush(row.record), row.runs) << row.what;
        EXPECT_EQ(vkdec::refusalCount(Refusal::OutOfPlace), outOfPlace + (row.runs ? 0 : 1))
            << row.what;
    }
}

TEST_F(SubDecoderSceneTest, CommandBufferCommandsReplyWhatTheGuestReads) {
    // The guest's packets name the pool by its boxed handle, while the harness holds the host's.
    const VkCommandPool boxedPool = unboxed_to_boxed_VkCommandPool(commandPool);
    // One packet as the guest's entry writes it (its reply is never read here).
    const auto packetOf = [](auto&& call) {
        CaptureTransport transport;
        nimbrel::testing::VkGuestProcess process;
        VkGuestEncoder encoder(transport, process);
        encoder.keepPackets = true;
        {
            VkGuestEncoder::Current current(encoder);
            call(nimbrel::testing::vkGuestDispatch());
        }
        // The first packet the call wrote; at() throws if it wrote none.
        return encoder.packets.at(0);
    };
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VkCommandBufferAllocateInfo none{};
    none.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    none.commandPool = boxedPool;
    none.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // Three command buffers from a pool handle that was never handed out, so the allocation fails,
    // while the count still sets the size of the reply.
    VkCommandBufferAllocateInfo failing = none;
    failing.commandPool = reinterpret_cast<VkCommandPool>(0xbad00000000c0011ull);
    failing.commandBufferCount = 3;
    VkCommandBuffer out[3] = {};
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        size_t replyBytes;
    };
    const VkCommandBuffer cb = buffers[0];
    // The sizes are what the guest reads back: nothing for the asynchronous begin and the trim, 4
    // bytes for a result alone, and 3 * 8 + 4 = 28 for three handles and a result. The failing
    // allocation must send all 28, or the guest's later reads would be out of step.
    const Case cases[] = {
        {"asynchronous begin",
         packetOf([&](const VulkanDispatch& g) { g.vkBeginCommandBufferAsyncBRONTEL(cb, &begin); }),
         0},
        {"begin", packetOf([&](const VulkanDispatch& g) { g.vkBeginCommandBuffer(cb, &begin); }), 4},
        {"no buffers allocated",
         packetOf([&](const VulkanDispatch& g) { g.vkAllocateCommandBuffers(h.device, &none, out); }),
         4},
        {"a failing allocation of three",
         packetOf(
             [&](const VulkanDispatch& g) { g.vkAllocateCommandBuffers(h.device, &failing, out); }),
         3 * 8 + 4},
        {"trim", packetOf([&](const VulkanDispatch& g) { g.vkTrimCommandPool(h.device, boxedPool, 0); }),
         0},
    };
    auto decoder = makeVulkanDecoder(findVkCommand);
    nimbrel::testing::MemoryIOStream io;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.packet;
        // The replies of all cases pile up in one stream, so each case is measured from where the
        // one before it ended.
        const size_t before = io.written.size();
        EXPECT_EQ(bytes.size(), decoder->decode(bytes.data(), bytes.size(), &io, nullptr,
                                                h.context)) << c.what;
        EXPECT_EQ(c.replyBytes, io.written.size() - before) << c.what;
    }
}

}  // namespace
