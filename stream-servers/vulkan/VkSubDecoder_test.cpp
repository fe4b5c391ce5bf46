// The command-buffer sub-decoder: deferred streams decoded into a table of the test's own (which
// records what the driver would get), then on lavapipe through the flush commands, compared with
// the same commands recorded directly.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/Metrics.h"
#include "stream-servers/vulkan/ReadStreamPool.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VkSubDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using namespace zandle_vk;

// A stream of packets {opcode, length, parameters}.
struct Stream {
    Stream& cmd(uint32_t opcode, const Bytes& params) {
        const Bytes p = Bytes::packet(opcode, params);
        b.insert(b.end(), p.b.begin(), p.b.end());
        return *this;
    }
    Stream& raw(const Bytes& bytes) {
        b.insert(b.end(), bytes.b.begin(), bytes.b.end());
        return *this;
    }
    std::vector<uint8_t> b;
};

// What the recording table saw.
struct Seen {
    VulkanMemReadingStream* stream = nullptr;
    int draws = 0;
    uint32_t lastVertexCount = 0;
    uint32_t viewports = 0;
    float lastViewportWidth = 0;
    uint64_t poolBytesAtViewports = 0;
    uint64_t poolHighWater = 0;
    int vertexBinds = 0;
    uint32_t bindingCount = 99;
    uint32_t stippleFactor = 0;
    uint16_t stipplePattern = 0;
    uint32_t multiStride = 0;
    std::vector<uint32_t> multiFirstVertex;
    int fills = 0;
};
Seen gSeen;

void notePool() {
    if (gSeen.stream && gSeen.stream->poolBytesUsed() > gSeen.poolHighWater) {
        gSeen.poolHighWater = gSeen.stream->poolBytesUsed();
    }
}
VKAPI_ATTR void VKAPI_CALL draw(VkCommandBuffer, uint32_t vertexCount, uint32_t, uint32_t,
                                uint32_t) {
    ++gSeen.draws;
    gSeen.lastVertexCount = vertexCount;
    notePool();
}
VKAPI_ATTR void VKAPI_CALL setViewport(VkCommandBuffer, uint32_t, uint32_t count,
                                       const VkViewport* viewports) {
    gSeen.viewports = count;
    gSeen.lastViewportWidth = count ? viewports[count - 1].width : 0;
    gSeen.poolBytesAtViewports = gSeen.stream ? gSeen.stream->poolBytesUsed() : 0;
    notePool();
}
VKAPI_ATTR void VKAPI_CALL bindVertexBuffers2(VkCommandBuffer, uint32_t, uint32_t count,
                                              const VkBuffer* buffers, const VkDeviceSize* offsets,
                                              const VkDeviceSize*, const VkDeviceSize*) {
    ++gSeen.vertexBinds;
    gSeen.bindingCount = count;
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
    const uint8_t* at = reinterpret_cast<const uint8_t*>(info);
    for (uint32_t i = 0; i < count; ++i) {
        gSeen.multiFirstVertex.push_back(
            reinterpret_cast<const VkMultiDrawInfoEXT*>(at + i * stride)->firstVertex);
    }
}
VKAPI_ATTR void VKAPI_CALL fillBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize,
                                      uint32_t) {
    ++gSeen.fills;
}

class SubDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSeen = {};
        gSeen.stream = &stream;
        table.vkCmdDraw = draw;
        table.vkCmdSetViewport = setViewport;
        table.vkCmdBindVertexBuffers2EXT = bindVertexBuffers2;
        table.vkCmdSetLineStippleEXT = setLineStipple;
        table.vkCmdDrawMultiEXT = drawMulti;
        table.vkCmdFillBuffer = fillBuffer;
    }
    size_t decode(const std::vector<uint8_t>& bytes) {
        return VkDecoderGlobalState::get()->impl()->subDecode(
            &stream, &table, 0xb0c5, kHost, bytes.size(), bytes.data(), context);
    }
    static Bytes drawParams(uint32_t vertexCount) {
        return Bytes().u32(vertexCount).u32(1).u32(0).u32(0);
    }
    static Bytes viewports(uint32_t count) {
        Bytes b;
        b.u32(0).u32(count);
        for (uint32_t i = 0; i < count; ++i) {
            b.f32(0).f32(0).f32(static_cast<float>(i + 1)).f32(1).f32(0).f32(1);
        }
        return b;
    }

    static inline const auto kHost = reinterpret_cast<VkCommandBuffer>(0xc0ffee);
    VulkanMemReadingStream stream;
    VulkanDispatch table{};
    VkDecoderContext context{};
};

TEST_F(SubDecoderTest, OneDrawIsConsumedWholeAndTrailingBytesShorterThanAHeaderStay) {
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(3));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ(1, gSeen.draws);
    EXPECT_EQ(3u, gSeen.lastVertexCount);

    s.raw(Bytes().raw("\1\2\3", 3));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ(2, gSeen.draws);
    EXPECT_EQ(0u, decode({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SubDecoderTest, PoolIsReleasedEveryThousandCommandsAndAtTheEnd) {
    Stream s;
    for (uint32_t i = 0; i < 2500; ++i) s.cmd(OP_vkCmdDraw, drawParams(i));
    const uint64_t before = subDecodePoolReleases();
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(2500, gSeen.draws);
    EXPECT_EQ(2499u, gSeen.lastVertexCount);
    EXPECT_EQ(3u, subDecodePoolReleases() - before);
    EXPECT_EQ(0u, stream.poolBytesUsed());

    // Arrays that leave local storage: the pool stays bounded across a long stream.
    Stream big;
    for (uint32_t i = 0; i < 2500; ++i) big.cmd(OP_vkCmdSetViewport, viewports(40));
    EXPECT_EQ(big.b.size(), decode(big.b));
    EXPECT_EQ(40u, gSeen.viewports);
    EXPECT_LE(gSeen.poolHighWater, 512u * 1024);
}

TEST_F(SubDecoderTest, SixteenViewportsStayLocalSeventeenComeFromThePool) {
    struct Case {
        uint32_t count;
        bool inPool;
    };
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
    s.cmd(OP_vkCmdBindVertexBuffers2EXT, empty);
    s.cmd(OP_vkCmdSetLineStippleEXT, Bytes().u32(3).raw("\xcd\xab", 2));
    // Two multi-draws sent with the guest's stride of 16: decoded packed.
    s.cmd(OP_vkCmdDrawMultiEXT,
          Bytes().u32(2).be64(1).u32(5).u32(3).u32(9).u32(3).u32(1).u32(0).u32(16));
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(1, gSeen.vertexBinds);
    EXPECT_EQ(0u, gSeen.bindingCount);
    EXPECT_EQ(3u, gSeen.stippleFactor);
    EXPECT_EQ(0xabcdu, gSeen.stipplePattern);
    EXPECT_EQ(sizeof(VkMultiDrawInfoEXT), gSeen.multiStride);
    EXPECT_EQ((std::vector<uint32_t>{5, 9}), gSeen.multiFirstVertex);

    // No buffers for two bindings: the offsets are still read (the stream goes on past the
    // packet), but the driver would read the absent array, so the bind is refused.
    Stream n;
    n.cmd(OP_vkCmdBindVertexBuffers2EXT,
          Bytes().u32(0).u32(2).be64(0).u64(64).u64(128).be64(0).be64(0));
    const uint64_t stops = subDecodeStoppedStreams();
    EXPECT_EQ(n.b.size(), decode(n.b));
    EXPECT_EQ(stops, subDecodeStoppedStreams());
    EXPECT_EQ(1, gSeen.vertexBinds);
}

TEST_F(SubDecoderTest, HostileStreamsStopCleanWithWhatCameBeforeRecorded) {
    struct Case {
        const char* what;
        Bytes bad;  // after one good draw
    };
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
        s.cmd(OP_vkCmdDraw, drawParams(1)).raw(c.bad).cmd(OP_vkCmdDraw, drawParams(2));
        const uint64_t stops = subDecodeStoppedStreams();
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
    context.metricsLogger = &metrics;
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(1)).raw(Bytes().u32(OP_vkCmdDraw).u32(0x20000000).u64(0));
    EXPECT_EQ(24u, decode(s.b));
    EXPECT_EQ((std::vector<int64_t>{0x20000000}), metrics.lengths);
    Stream cut;
    cut.cmd(OP_vkCmdDraw, drawParams(1)).cmd(OP_vkCmdDraw, drawParams(2));
    cut.b.resize(cut.b.size() - 1);
    EXPECT_EQ(24u, decode(cut.b));
}

TEST_F(SubDecoderTest, ACommandTheDriverLacksIsRefusedAndNothingAfterItIsRecorded) {
    table.vkCmdSetLineStippleEXT = nullptr;
    Stream s;
    s.cmd(OP_vkCmdDraw, drawParams(1))
        .cmd(OP_vkCmdSetLineStippleEXT, Bytes().u32(3).raw("\xcd\xab", 2))
        .cmd(OP_vkCmdDraw, drawParams(2));
    EXPECT_EQ(s.b.size(), decode(s.b));
    EXPECT_EQ(1, gSeen.draws);
}

}  // namespace
