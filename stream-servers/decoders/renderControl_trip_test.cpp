// Every renderControl command from a guest encoder through a render channel and its render
// thread to recording handlers, with the checksum off and on.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/System.h"
#include "decoders/renderControl_enc.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using cindra::ChannelBuffer;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using nimbrel::testing::renderControlEncoder;
using nimbrel::testing::renderControlRecordedCall;
using Bytes = std::vector<unsigned char>;

// The one block of guest memory the tests map; guestRegion presents its 64 bytes as guest
// addresses 0x40000 to 0x4003f.
alignas(8) unsigned char sGuestMemory[64];

// Turns a guest address into a host pointer and the bytes left behind it: 0x40010 gives
// sGuestMemory + 16 and a size of 48. Outside the block it returns null and leaves *size unset.
void* guestRegion(uint64_t address, uint64_t* size) {
    constexpr uint64_t kBase = 0x40000;
    if (address < kBase || address - kBase >= sizeof(sGuestMemory)) return nullptr;
    *size = sizeof(sGuestMemory) - (address - kBase);
    return sGuestMemory + (address - kBase);
}

// The connection's first word, then `bytes`.
ChannelBuffer connectionBytes(const Bytes& bytes) {
    ChannelBuffer buffer;
    buffer.resize(4 + bytes.size());
    std::memset(buffer.data(), 0, 4);
    if (!bytes.empty()) std::memcpy(buffer.data() + 4, bytes.data(), bytes.size());
    return buffer;
}

// Joins run, which plays the guest, with check, which reads what the handlers recorded. The DMA
// hook is set globally, so TearDown clears it for later tests.
class RenderControlTripTest : public ::testing::Test {
protected:
    void SetUp() override { cindra::set_cindra_dma_get_host_region(&guestRegion); }
    void TearDown() override { cindra::set_cindra_dma_get_host_region(nullptr); }

    // Sends the encoded bytes after the connection word and gathers `replyBytes` of replies.
    Bytes run(const renderControlEncoder& e, uint64_t replyBytes) {
        auto channel = std::make_unique<RenderChannelImpl>();
        EXPECT_EQ(channel->tryWrite(connectionBytes(e.bytes)), RenderChannel::IoResult::Ok);
        Bytes replies;
        // Replies may arrive in several buffers. Each read gets a fresh 30 second deadline, and a
        // failed read ends the loop, so a missing reply shows up as a short result in check
        // instead of a hang.
        while (replies.size() < replyBytes) {
            ChannelBuffer reply;
            if (channel->readWithDeadline(&reply, tavoro::base::monotonicUs() + 30'000'000) !=
                RenderChannel::IoResult::Ok) {
                break;
            }
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        channel->stopFromHost();
        channel.reset();
        return replies;
    }

    // Checks the calls and the replies of the packets the encoder made.
    void check(renderControlEncoder& e, const std::vector<renderControlRecordedCall>& expected,
               const Bytes& replies) {
        std::vector<renderControlRecordedCall>& calls = services.rcRecording.calls;
        // Must hold before the loop, which indexes both lists by the same i.
        ASSERT_EQ(calls.size(), expected.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(expected[i].opcode);
            EXPECT_EQ(calls[i].opcode, expected[i].opcode);
            EXPECT_EQ(calls[i].scalars, expected[i].scalars);
            EXPECT_EQ(calls[i].inputs, expected[i].inputs);
            EXPECT_TRUE(calls[i].pointersAligned);
        }
        // Replies lie back to back in encoding order, each as outputs, then result, then checksum;
        // `at` is the start of the current one.
        size_t at = 0;
        for (const auto& r : e.replies) {
            SCOPED_TRACE(r.opcode);
            ASSERT_LE(at + r.size(), replies.size());
            size_t p = at;
            for (uint32_t n : r.outputs) {
                for (uint32_t k = 0; k < n; ++k) {
                    // The pattern restarts with each output: for opcode 10043 every output begins
                    // 0x3b, 0x3c.
                    ASSERT_EQ(replies[p + k], static_cast<unsigned char>((r.opcode + k) & 0xff));
                }
                p += n;
            }
            // The expected result is never zero (10000 gives 1, 10007 gives 8), so a zero-filled
            // reply cannot pass for a handled command.
            if (r.resultBytes) {
                uint32_t result;
                std::memcpy(&result, &replies[p], 4);
                EXPECT_EQ(result, r.opcode - 10000 + 1);
            }
            EXPECT_TRUE(e.checkReply(&replies[at], r));
            at += r.size();
        }
        // Finds surplus bytes only in buffers that run had already read, since run stops at the
        // expected total.
        EXPECT_EQ(at, replies.size());
    }

    nimbrel::testing::FakeRenderThreadServices services;
};

TEST_F(RenderControlTripTest, EveryCommandArrivesUnchanged) {
    renderControlEncoder e;
    std::vector<renderControlRecordedCall> expected;
    for (uint32_t op = 10000; op <= 10069; ++op) {
        expected.push_back(nimbrel::testing::encodeRenderControlSample(e, op));
    }
    ASSERT_EQ(e.packets, 70u);
    // The other 22 of the 70 commands expect no reply.
    ASSERT_EQ(e.replies.size(), 48u);
    uint64_t replyBytes = 0;
    for (const auto& r : e.replies) replyBytes += r.size();
    check(e, expected, run(e, replyBytes));
}

TEST_F(RenderControlTripTest, EveryCommandWithTheChecksum) {
    renderControlEncoder e;
    std::vector<renderControlRecordedCall> expected;
    // Encoded before setChecksumVersion, so this packet carries no checksum itself; all later ones
    // do. It adds a call to the expected list but no reply, which is why every reply below can
    // have 8 checksum bytes.
    e.rcSelectChecksumHelper(1, 0);
    expected.push_back({10028, {1, 0}, {}, true});
    e.setChecksumVersion(1);
    for (uint32_t op = 10000; op <= 10069; ++op) {
        expected.push_back(nimbrel::testing::encodeRenderControlSample(e, op));
    }
    uint64_t replyBytes = 0;
    for (const auto& r : e.replies) {
        EXPECT_EQ(r.checksumBytes, 8u);
        replyBytes += r.size();
    }
    check(e, expected, run(e, replyBytes));
}

// A refused packet closes its own connection and no other; the process goes on.
TEST_F(RenderControlTripTest, FramingFaultsCloseOnlyTheirConnection) {
    struct Case {
        const char* what;
        uint32_t checksumVersion;
        std::vector<uint32_t> words;
    };
    // The first packet declares 16 bytes where rcMakeCurrent needs 20. The second asks for 4 GiB +
    // 8 bytes of output, which would wrap to 8 in 32 bits. The third carries counter 9 where the
    // first checksummed packet must carry 0.
    const Case cases[] = {
        {"arguments past the length", 0, {10017, 16, 1, 2}},
        {"outputs over the cap", 0, {10043, 28, 1, 0x80000000u, 0x80000000u, 4, 4}},
        {"bad checksum", 1, {10000, 16, 0x10000000, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renderControlEncoder good;
        good.rcGetRendererVersion();
        // Opened before the fault but used only after it, to show that an existing connection
        // survives.
        auto healthy = std::make_unique<RenderChannelImpl>();
        auto broken = std::make_unique<RenderChannelImpl>();
        renderControlEncoder faulty;
        if (c.checksumVersion) faulty.rcSelectChecksumHelper(c.checksumVersion, 0);
        const size_t at = faulty.bytes.size();
        faulty.bytes.resize(at + 4 * c.words.size());
        std::memcpy(faulty.bytes.data() + at, c.words.data(), 4 * c.words.size());
        ASSERT_EQ(broken->tryWrite(connectionBytes(faulty.bytes)), RenderChannel::IoResult::Ok);
        // The thread must end by itself: the host has not stopped this channel yet, so the Stopped
        // state below comes from the refused packet.
        EXPECT_TRUE(broken->renderThread()->wait());
        EXPECT_TRUE(broken->state() & RenderChannel::Stopped);

        ASSERT_EQ(healthy->tryWrite(connectionBytes(good.bytes)), RenderChannel::IoResult::Ok);
        ChannelBuffer reply;
        ASSERT_EQ(healthy->readWithDeadline(&reply, tavoro::base::monotonicUs() + 30'000'000),
                  RenderChannel::IoResult::Ok);
        EXPECT_EQ(reply.size(), 4u);
        healthy->stopFromHost();
        broken->stopFromHost();
    }
}

}  // namespace
