/*
 * Drives real render threads through RenderChannelImpl, with fake decoders and a fake frame buffer
 * behind them. A test writes guest bytes into a channel, waits for a reply or for a number of
 * decoded packets, stops the channel and then reads the decoder log to see which decoder was
 * offered what. The waiting matters: the thread runs beside the test, so the log and the counters
 * are settled only once the expected work is known to be done. The cases cover pass order, reply
 * order, split and malformed packets, Vulkan process records, stopping and snapshots.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "base/System.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using cindra::ChannelBuffer;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using cindra::RenderThread;
using nimbrel::testing::DecoderLog;
using nimbrel::testing::expectedRcReply;
using nimbrel::testing::expectedReply;
using nimbrel::testing::makePacket;
using nimbrel::testing::makeRcPacket;
using nimbrel::testing::PacketFamily;
using IoResult = RenderChannel::IoResult;

// Opcodes that steer a packet to the GLES 1.x, GLES 2/3 and Vulkan decoders; the malformed-packet
// test uses 5000 as one that no decoder takes.
constexpr uint32_t kGles1Op = 1024;
constexpr uint32_t kGles2Op = 2048;
constexpr uint32_t kVkOp = 20000;

ChannelBuffer bufferOf(const std::vector<char>& bytes) {
    ChannelBuffer buffer;
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return buffer;
}

std::vector<char> concat(std::initializer_list<std::vector<char>> parts) {
    std::vector<char> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The four bytes a connection opens with, ahead of its first packet. connect() sends them in a
// write of their own, the stub test in one write with a packet.
std::vector<char> handshake() { return std::vector<char>(4, 0); }

// ASSERT_EQ returns from this helper only: a refused write marks the test as failed, but the test
// body carries on.
void write(RenderChannel& channel, const std::vector<char>& bytes) {
    ASSERT_EQ(channel.tryWrite(bufferOf(bytes)), IoResult::Ok);
}

// Waits for one reply (generously, so a broken build fails rather than hangs).
std::vector<char> readReply(RenderChannel& channel) {
    ChannelBuffer reply;
    // The deadline is a point in time in microseconds, here 30 seconds from now. A timeout or a
    // closed channel gives an empty vector, which matches none of the expected replies.
    if (channel.readWithDeadline(&reply, tavoro::base::monotonicUs() + 30'000'000) !=
        IoResult::Ok) {
        return {};
    }
    return std::vector<char>(reply.begin(), reply.end());
}

// Every decoder call of one family that consumed something.
std::vector<DecoderLog::Call> consumingCalls(DecoderLog& log, PacketFamily family) {
    std::vector<DecoderLog::Call> result;
    for (const auto& call : log.calls(family)) {
        // A pass offers bytes to decoders that may take none of them; those calls are dropped
        // here.
        if (call.consumed > 0) result.push_back(call);
    }
    return result;
}

// The fake services are a fixture member, so they outlive the channels, which are locals of the
// test bodies. Render threads need the services until they end.
class RenderThreadTest : public ::testing::Test {
protected:
    std::unique_ptr<RenderChannelImpl> connect() {
        auto channel = std::make_unique<RenderChannelImpl>();
        write(*channel, handshake());
        return channel;
    }
    // Takes the pointer by reference and leaves it null, so a test cannot use the channel by
    // mistake after it is gone.
    static void finish(std::unique_ptr<RenderChannelImpl>& channel) {
        channel->stopFromHost();
        channel.reset();
    }

    nimbrel::testing::FakeRenderThreadServices services;
};

// Within a pass the GLES decoders get their turn before the renderControl one. With GLES first,
// the GLES 2/3 decoder takes its 16 bytes and renderControl takes the rest in the same pass. The
// other way round, the GLES decoders find nothing of theirs at the front, renderControl takes its
// packet, and the GLES packet needs a second pass.
TEST_F(RenderThreadTest, GlesThenRenderControlTakesOnePassAndTheReverseTwo) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
        size_t passes;  // counted by the GLES 1.x decoder, which every pass offers bytes to
    };
    const Case cases[] = {
        {"GLES 2/3 then renderControl",
         concat({makePacket(kGles2Op, 16), makeRcPacket(0)}), 1},
        {"renderControl then GLES 2/3",
         concat({makeRcPacket(0), makePacket(kGles2Op, 16)}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's log is shared by both cases, so the first one's calls would be counted in
        // the second.
        services.log.clear();
        auto channel = connect();
        write(*channel, c.bytes);
        // Stopping before both packets are decoded would leave the counts to timing.
        ASSERT_TRUE(services.log.waitForPackets(2));
        finish(channel);
        EXPECT_EQ(services.log.calls(PacketFamily::Gles1).size(), c.passes);
        EXPECT_EQ(consumingCalls(services.log, PacketFamily::Gles2).size(), 1u);
        EXPECT_EQ(services.log.calls(PacketFamily::RenderControl).size(), 1u);
    }
}

TEST_F(RenderThreadTest, RepliesComeBackInOrder) {
    auto channel = connect();
    write(*channel, concat({makePacket(kGles2Op, 12, 16), makeRcPacket(4000)}));
    // Goes to another decoder in a separate write, so the order is checked across decoders as well
    // as across writes.
    write(*channel, makePacket(kGles1Op, 12, 3));
    // The first two replies share one output buffer until the large one does not fit.
    EXPECT_EQ(readReply(*channel), expectedReply(kGles2Op, 16));
    EXPECT_EQ(readReply(*channel), expectedRcReply(4000));
    EXPECT_EQ(readReply(*channel), expectedReply(kGles1Op, 3));
    finish(channel);
}

TEST_F(RenderThreadTest, SplitPacketIsDecodedOnceComplete) {
    auto channel = connect();
    const std::vector<char> packet = makePacket(kGles2Op, 100, 8);
    // The 100 bytes arrive as 5, 50 and 45. The first piece ends inside the size field, which
    // fills bytes 4 to 7, so not even the length is known; after the second the length is known
    // but 45 bytes are still to come.
    write(*channel, std::vector<char>(packet.begin(), packet.begin() + 5));
    write(*channel, std::vector<char>(packet.begin() + 5, packet.begin() + 55));
    write(*channel, std::vector<char>(packet.begin() + 55, packet.end()));
    EXPECT_EQ(readReply(*channel), expectedReply(kGles2Op, 8));
    finish(channel);
    for (const auto& call : services.log.calls()) {
        // Calls that offer no bytes are allowed; a call with bytes must see the whole packet.
        if (call.offered > 0) {
            EXPECT_GE(call.offered, 100u) << "a decoder saw an incomplete packet";
        }
    }
    EXPECT_EQ(services.log.packetsConsumed(), 1u);
}

TEST_F(RenderThreadTest, StopFromHostEndsTheThread) {
    auto channel = connect();
    // The thread is reached through the channel, so the channel is kept until the last check on
    // the thread is done.
    RenderThread* thread = channel->renderThread();
    EXPECT_FALSE(thread->isFinished());
    channel->stopFromHost();
    EXPECT_TRUE(thread->wait());
    EXPECT_TRUE(thread->isFinished());
    EXPECT_EQ(services.fb.drains.load(), 1);
    channel.reset();
}

// A Vulkan decoder that waits in its first call until it is asked to exit, or gives up long
// after the stop should have reached it. What it saw outlives it (the thread owns the decoder).
struct WaitSeen {
    // Guards both flags; the condition variable is signalled when either of them is set.
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool exitRequested = false;
};

class WaitingVkDecoder : public VkDecoder {
public:
    explicit WaitingVkDecoder(std::shared_ptr<WaitSeen> seen) : mSeen(std::move(seen)) {}
    uint64_t decode(void*, size_t, IOStream*, std::atomic<uint32_t>*,
                    const VkDecoderContext&) override {
        std::unique_lock<std::mutex> lock(mSeen->mutex);
        mSeen->waiting = true;
        mSeen->changed.notify_all();
        // The wait gives up the mutex while it sleeps, which lets requestExit take it from the
        // stopping thread. If no request comes, the wait ends after 20 seconds with exitRequested
        // still false, and the test's check of that flag fails.
        mSeen->changed.wait_for(lock, std::chrono::seconds(20),
                                [this] { return mSeen->exitRequested; });
        return 0;
    }
    void requestExit() override {
        std::lock_guard<std::mutex> lock(mSeen->mutex);
        mSeen->exitRequested = true;
        mSeen->changed.notify_all();
    }

private:
    std::shared_ptr<WaitSeen> mSeen;
};

TEST_F(RenderThreadTest, StoppingTheChannelEndsAVulkanDecodersWait) {
    auto seen = std::make_shared<WaitSeen>();
    // Has to be set before connect(): a thread gets its Vulkan decoder when it starts.
    services.vulkan = true;
    services.vkDecoderFactory = [seen] { return std::make_unique<WaitingVkDecoder>(seen); };
    auto channel = connect();
    write(*channel, makePacket(kVkOp, 12, 4));
    {
        std::unique_lock<std::mutex> lock(seen->mutex);
        // The stop may come only once the decoder is known to be waiting; an earlier one could end
        // the thread before decode() was ever called, and the wait would go untested.
        ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(30),
                                           [&seen] { return seen->waiting; }));
    }
    channel->stopFromHost();
    EXPECT_TRUE(channel->renderThread()->wait());
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_TRUE(seen->exitRequested);
    channel.reset();
}

TEST_F(RenderThreadTest, LargeSendsAreDecodedInPlaceAndSmallOnesGathered) {
    // Everything is queued before the thread reads its first byte.
    services.fb.setInitialized(false);
    auto channel = connect();
    ChannelBuffer large = bufferOf(makePacket(kGles2Op, 64 * 1024));
    // Noted before the move. The address check below holds only if moving the buffer through the
    // channel hands its storage over instead of copying it.
    const void* largeBytes = large.data();
    ASSERT_EQ(channel->tryWrite(std::move(large)), IoResult::Ok);
    for (int i = 0; i < 10; ++i) write(*channel, makePacket(kGles2Op, 16));
    services.fb.setInitialized(true);
    // One large packet and ten small ones.
    ASSERT_TRUE(services.log.waitForPackets(11));
    finish(channel);
    const auto gles2 = consumingCalls(services.log, PacketFamily::Gles2);
    ASSERT_EQ(gles2.size(), 2u);
    // The 64 KiB send is decoded where the guest's bytes arrived, not from a copy.
    EXPECT_EQ(gles2[0].bytes, largeBytes);
    EXPECT_EQ(gles2[0].packets, 1u);
    // The small sends are copied together and taken in one pass.
    EXPECT_EQ(gles2[1].packets, 10u);
}

TEST_F(RenderThreadTest, VulkanPacketsGetTheProcessSequenceNumber) {
    services.vulkan = true;
    services.fb.addProcessResources(42);
    auto channel = connect();
    // The renderControl packet gives the thread process id 42, so the Vulkan packet behind it in
    // the same write is decoded with that process's record.
    write(*channel, concat({nimbrel::testing::makeRcSetPuidPacket(42), makePacket(kVkOp, 12, 4)}));
    EXPECT_EQ(readReply(*channel), expectedReply(kVkOp, 4));
    finish(channel);
    const auto vk = consumingCalls(services.log, PacketFamily::Vulkan);
    ASSERT_EQ(vk.size(), 1u);
    EXPECT_TRUE(vk[0].hadSequenceNumber);
    auto resources = services.fb.takeProcessResources(42);
    ASSERT_NE(resources, nullptr);
    // The single Vulkan packet has raised the record's counter to 1.
    EXPECT_EQ(resources->sequenceNumber.load(), 1u);
}

TEST_F(RenderThreadTest, TheProcessRecordIsLookedUpByTheThreadsIdAfterItLeavesTheTable) {
    services.vulkan = true;
    services.fb.addProcessResources(42);
    auto channel = connect();
    write(*channel, concat({nimbrel::testing::makeRcSetPuidPacket(42), makePacket(kVkOp, 12, 4)}));
    // Reading the reply first makes sure the packet was decoded while its record was still in the
    // table.
    EXPECT_EQ(readReply(*channel), expectedReply(kVkOp, 4));
    // The process went (its record is taken, as its clean-up does) and came back under the same
    // id: the thread decodes with the new record, never with the one that left.
    auto gone = services.fb.takeProcessResources(42);
    ASSERT_NE(gone, nullptr);
    services.fb.addProcessResources(42);
    write(*channel, makePacket(kVkOp, 12, 4));
    EXPECT_EQ(readReply(*channel), expectedReply(kVkOp, 4));
    // With no record at all, the thread decodes without one.
    auto second = services.fb.takeProcessResources(42);
    ASSERT_NE(second, nullptr);
    write(*channel, makePacket(kVkOp, 12, 4));
    EXPECT_EQ(readReply(*channel), expectedReply(kVkOp, 4));
    finish(channel);
    // Each record counted one packet. Had the thread held on to the first record, gone would have
    // counted all three and second none.
    EXPECT_EQ(gone->sequenceNumber.load(), 1u);
    EXPECT_EQ(second->sequenceNumber.load(), 1u);
    const auto vk = consumingCalls(services.log, PacketFamily::Vulkan);
    ASSERT_EQ(vk.size(), 3u);
    EXPECT_FALSE(vk[2].hadSequenceNumber);
}

TEST_F(RenderThreadTest, MalformedPacketEndsOnlyItsConnection) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool badLength;
    };
    std::vector<char> size0 = makePacket(kGles2Op, 8);
    // The size field starts at byte 4, after the opcode. It counts the 8 header bytes too, so 8 is
    // the smallest valid size and both 0 and 7 are too short.
    std::memset(size0.data() + 4, 0, 4);
    std::vector<char> size7 = makePacket(kGles2Op, 8);
    // Changes only the low byte of a little-endian size; the other three are already zero for a
    // size of 8.
    size7[4] = 7;
    std::vector<char> huge = makePacket(kGles2Op, 8);
    const uint32_t hugeSize = RenderThread::kMaxPacketSize + 1;
    std::memcpy(huge.data() + 4, &hugeSize, 4);
    const Case cases[] = {
        {"size 0", size0, true},
        {"size 7", size7, true},
        {"size above the cap", huge, true},
        {"unknown opcode", makePacket(5000, 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event count keeps growing over the cases, so each one compares against its own
        // start.
        const int64_t badBefore = services.fb.badPacketLengthEvents();
        // Connected before the broken channel and used after it has failed, so its reply shows
        // that the failure did not spread.
        auto healthy = connect();
        auto broken = connect();
        write(*broken, c.bytes);
        // Nobody has stopped this channel: the thread must end by itself and leave the channel
        // stopped.
        EXPECT_TRUE(broken->renderThread()->wait());
        EXPECT_TRUE(broken->renderThread()->isFinished());
        EXPECT_TRUE(broken->state() & RenderChannel::Stopped);
        // The unknown opcode has a valid length, so it ends the connection without counting as a
        // bad length.
        EXPECT_EQ(services.fb.badPacketLengthEvents() - badBefore, c.badLength ? 1 : 0);

        write(*healthy, makeRcPacket(2));
        EXPECT_EQ(readReply(*healthy), expectedRcReply(2));
        finish(broken);
        finish(healthy);
    }
}

TEST_F(RenderThreadTest, PauseSaveResumeRestoresIntoANewChannel) {
    services.fb.enableHealthMonitor();  // the decode passes run under watchdogs
    const std::vector<char> partial = makePacket(kGles2Op, 40, 6);
    tavoro::base::MemStream snapshot;
    {
        auto channel = connect();
        write(*channel, concat({makeRcPacket(5),
                                std::vector<char>(partial.begin(), partial.begin() + 20)}));
        // Once the renderControl packet is consumed, the first 20 of the 40 GLES bytes are left
        // over as an incomplete packet.
        ASSERT_TRUE(services.log.waitForPackets(1));
        RenderThread* thread = channel->renderThread();
        thread->pauseForSnapshot();
        // Saving may start only when the thread has reached its pause; until then it could still
        // be changing what is saved.
        thread->waitForSnapshotStep();
        // Sent while paused: stays queued and goes into the snapshot.
        write(*channel, std::vector<char>(partial.begin() + 20, partial.end()));
        channel->saveState(&snapshot);
        thread->resumeAfterSnapshot();
        finish(channel);
    }
    // From here on the log holds only what the restored thread's decoders see.
    services.log.clear();

    auto restored = std::make_unique<RenderChannelImpl>(&snapshot);
    // A restored thread stays paused until it is resumed.
    restored->renderThread()->resumeAfterSnapshot();
    // The reply queued before the save, then the reply of the packet completed from the queue.
    EXPECT_EQ(readReply(*restored), expectedRcReply(5));
    EXPECT_EQ(readReply(*restored), expectedReply(kGles2Op, 6));
    finish(restored);
    const auto gles2 = consumingCalls(services.log, PacketFamily::Gles2);
    ASSERT_EQ(gles2.size(), 1u);
    // The 20 bytes left over in the old thread and the 20 that were still queued reach the decoder
    // as one whole packet.
    EXPECT_EQ(gles2[0].consumed, 40u);
    // Counted on the services and not in the log, so it covers the saving thread as well as the
    // restored one.
    EXPECT_EQ(services.rebinds.load(), 1);
}

TEST_F(RenderThreadTest, ThreadsWithoutWorkEndAtOnce) {
    services.fb.setInitialized(false);  // neither may wait for the frame buffer
    {
        // Without a channel the thread only sets itself up, which still creates its GL part, and
        // then ends.
        RenderThread initOnly(nullptr);
        ASSERT_TRUE(initOnly.start());
        EXPECT_TRUE(initOnly.wait());
        EXPECT_TRUE(initOnly.isFinished());
        EXPECT_EQ(services.glPartsCreated.load(), 1);
    }
    {
        // Saved from a thread that had exited.
        tavoro::base::MemStream exited;
        RenderThread gone(nullptr);
        // Asked for before the start: a thread with no work must run to its end even so, not stay
        // in the pause, or the wait below would not return.
        gone.pauseForSnapshot();
        ASSERT_TRUE(gone.start());
        gone.wait();
        gone.saveSnapshot(&exited);
        // An exited thread saves a single byte and no further state, which is enough for the
        // loaded one to count as finished before it starts.
        EXPECT_EQ(exited.bufferedBytes(), 1);
        RenderThread loaded(nullptr, &exited);
        EXPECT_TRUE(loaded.isFinished());
        ASSERT_TRUE(loaded.start());
        EXPECT_TRUE(loaded.wait());
    }
    services.fb.setInitialized(true);
}

}  // namespace

// Render thread services that leave the thread's renderControl table as it starts out.
struct UnfilledRenderControlServices : nimbrel::testing::FakeRenderThreadServices {
    void initRenderControlContext(renderControl_decoder_context_t*) override {}
};

TEST(RenderThreadStubsTest, AnUnfilledRenderControlTableAnswersWithTheGeneratedStubs) {
    // Declared before the channel and so destroyed after it, which keeps the services in place for
    // the render thread's whole life.
    UnfilledRenderControlServices services;
    auto channel = std::make_unique<RenderChannelImpl>();
    write(*channel, concat({handshake(), makeRcPacket(8)}));
    // The buffer the stub leaves alone comes back as zeros, followed by the stub's result 0; the
    // connection stays open.
    EXPECT_EQ(readReply(*channel), std::vector<char>(12, 0));
    EXPECT_FALSE(channel->isStopped());
    // The fake's own handlers recorded nothing, so the reply came from the stubs.
    EXPECT_TRUE(services.rcRecording.calls.empty());
    channel->stopFromHost();
}
