#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "base/System.h"
#include "stream-servers/ChannelStream.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using cindra::ChannelBuffer;
using cindra::ChannelStream;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using cindra::RenderThread;
using IoResult = RenderChannel::IoResult;

ChannelBuffer bufferOf(const std::string& text) {
    ChannelBuffer buffer;
    buffer.resize(text.size());
    std::memcpy(buffer.data(), text.data(), text.size());
    return buffer;
}

std::string textOf(const ChannelBuffer& buffer) { return std::string(buffer.data(), buffer.size()); }

// A channel whose render thread is held before its first read (the frame buffer is not ready),
// so the test can play the host side itself.
class RenderChannelTest : public ::testing::Test {
protected:
    RenderChannelTest() {
        services.fb.setInitialized(false);
        channel = std::make_unique<RenderChannelImpl>();
    }
    ~RenderChannelTest() override {
        channel->stopFromHost();
        services.fb.setInitialized(true);
        channel.reset();
    }

    std::vector<uint32_t> events;
    RenderChannel::StateCallback recorder() {
        return [this](RenderChannel::State state) { events.push_back(state); };
    }

    nimbrel::testing::FakeRenderThreadServices services;
    std::unique_ptr<RenderChannelImpl> channel;
};

TEST_F(RenderChannelTest, GuestToHostQueueHolds1024Buffers) {
    EXPECT_EQ(channel->state(), RenderChannel::CanWrite);
    ASSERT_EQ(channel->tryWrite(bufferOf("a")), IoResult::Ok);
    EXPECT_EQ(channel->state(), RenderChannel::CanWrite);
    for (int i = 1; i < 1024; ++i) {
        ASSERT_EQ(channel->tryWrite(bufferOf("b")), IoResult::Ok);
    }
    EXPECT_EQ(channel->state(), RenderChannel::Empty);
    ChannelBuffer extra = bufferOf("kept");
    EXPECT_EQ(channel->tryWrite(std::move(extra)), IoResult::TryAgain);
    EXPECT_EQ(textOf(extra), "kept");
}

TEST_F(RenderChannelTest, WantedBitIsReportedOnceUntilAskedAgain) {
    channel->setStateCallback(recorder());
    channel->pushToGuest(bufferOf("reply1"));
    EXPECT_TRUE(events.empty());
    channel->addWantedEvents(RenderChannel::CanRead);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] & RenderChannel::CanRead);
    channel->pushToGuest(bufferOf("reply2"));
    EXPECT_EQ(events.size(), 1u);
    channel->addWantedEvents(RenderChannel::CanRead);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(RenderChannelTest, StopFromHostReportsStoppedOnceThenNothing) {
    channel->setStateCallback(recorder());
    channel->stopFromHost();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] & RenderChannel::Stopped);
    channel->addWantedEvents(RenderChannel::Stopped);
    channel->pushToGuest(bufferOf("dropped"));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(channel->isStopped());
}

TEST_F(RenderChannelTest, GuestReadResults) {
    ChannelBuffer out;
    EXPECT_EQ(channel->tryRead(&out), IoResult::TryAgain);
    EXPECT_EQ(channel->readWithDeadline(&out, tavoro::base::monotonicUs() + 100),
              IoResult::Timeout);
    channel->pushToGuest(bufferOf("r"));
    EXPECT_EQ(channel->readWithDeadline(&out, tavoro::base::monotonicUs() + 100), IoResult::Ok);
    EXPECT_EQ(textOf(out), "r");
    channel->stop();
    EXPECT_EQ(channel->tryRead(&out), IoResult::Closed);
    EXPECT_EQ(channel->readWithDeadline(&out, tavoro::base::monotonicUs() + 100),
              IoResult::Closed);
}

TEST_F(RenderChannelTest, FullQueueGrowsWhilePaused) {
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(channel->tryWrite(bufferOf("x")), IoResult::Ok);
    }
    channel->pauseForSnapshot();
    EXPECT_EQ(channel->tryWrite(bufferOf("1025")), IoResult::Ok);
    channel->resumeAfterSnapshot();
    for (int i = 1025; i < 2048; ++i) {
        ASSERT_EQ(channel->tryWrite(bufferOf("y")), IoResult::Ok) << i;
    }
    EXPECT_EQ(channel->tryWrite(bufferOf("z")), IoResult::TryAgain);
    // Order is kept across the growth.
    ChannelStream host(channel.get(), 0);
    char bytes[1025] = {};
    size_t length = sizeof(bytes);
    ASSERT_NE(host.readRaw(bytes, &length), nullptr);
    EXPECT_EQ(std::string(bytes + 1020, 5), "xxxx1");
}

TEST_F(RenderChannelTest, StateCallbackMustNotCallIntoItsChannel) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            channel->setStateCallback([this](RenderChannel::State) { channel->state(); });
            channel->pushToGuest(bufferOf("r"));
            channel->addWantedEvents(RenderChannel::CanRead);
        },
        "state callback called into its channel");
}

TEST_F(RenderChannelTest, ChannelStreamReadsInPieces) {
    ChannelStream host(channel.get(), 512);
    channel->tryWrite(bufferOf(std::string(1000, 'a')));
    std::vector<size_t> sizes;
    char bytes[300];
    for (int i = 0; i < 4; ++i) {
        size_t length = sizeof(bytes);
        ASSERT_NE(host.readRaw(bytes, &length), nullptr);
        sizes.push_back(length);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 100}));

    // Two 5-byte buffers and an empty one in between: 8 bytes are 5 + 3, two stay unread.
    channel->tryWrite(bufferOf("01234"));
    channel->tryWrite(ChannelBuffer());
    channel->tryWrite(bufferOf("56789"));
    size_t length = 8;
    ASSERT_NE(host.readRaw(bytes, &length), nullptr);
    EXPECT_EQ(std::string(bytes, length), "01234567");
    length = 8;
    ASSERT_NE(host.readRaw(bytes, &length), nullptr);
    EXPECT_EQ(std::string(bytes, length), "89");

    channel->stopFromHost();
    length = 8;
    EXPECT_EQ(host.readRaw(bytes, &length), nullptr);
}

TEST_F(RenderChannelTest, RepliesArriveAsOneBufferEach) {
    ChannelStream host(channel.get(), 512);
    for (size_t size : {size_t{100}, size_t{4000}}) {
        unsigned char* out = host.alloc(size);
        ASSERT_NE(out, nullptr);
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i);
        host.flush();
        ChannelBuffer reply;
        ASSERT_EQ(channel->tryRead(&reply), IoResult::Ok);
        ASSERT_EQ(reply.size(), size);
        EXPECT_EQ(static_cast<unsigned char>(reply[size - 1]),
                  static_cast<unsigned char>(size - 1));
        // A large reply's heap storage is handed over, not copied.
        EXPECT_EQ(reply.isInline(), size <= 512);
    }
}

TEST_F(RenderChannelTest, RepliesReuseTheBlocksTheGuestHandsBack) {
    ChannelStream host(channel.get(), 512);
    ChannelBuffer reply;  // the guest keeps one buffer for its reads
    auto roundTrip = [&](uint8_t tag) {
        unsigned char* out = host.alloc(4000);
        ASSERT_NE(out, nullptr);
        std::memset(out, tag, 4000);
        host.flush();
        ASSERT_EQ(channel->tryRead(&reply), IoResult::Ok);
        ASSERT_EQ(reply.size(), 4000u);
        EXPECT_EQ(static_cast<uint8_t>(reply[3999]), tag);
    };
    // The channel's render thread sets itself up concurrently: let it finish first.
    while (services.fb.initWaits.load() == 0) std::this_thread::yield();
    // Until every slot of the reply queue has seen a block, replies allocate.
    for (int i = 0; i < 2 * RenderChannelImpl::kHostToGuestCapacity; ++i) roundTrip(1);
    // Counted on this thread only: the channel's render thread runs beside the test.
    const int64_t before = nimbrel::testing::AllocationCounter::threadAllocations();
    for (int i = 0; i < 100; ++i) roundTrip(static_cast<uint8_t>(i));
    EXPECT_EQ(nimbrel::testing::AllocationCounter::threadAllocations() - before, 0);
}

TEST_F(RenderChannelTest, FarDeadlinesWaitForTheReply) {
    for (uint64_t deadline : {std::numeric_limits<uint64_t>::max(),
                              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())}) {
        SCOPED_TRACE(deadline);
        std::thread host([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            channel->pushToGuest(bufferOf("late"));
        });
        ChannelBuffer out;
        EXPECT_EQ(channel->readWithDeadline(&out, deadline), IoResult::Ok);
        EXPECT_EQ(textOf(out), "late");
        host.join();
    }
}

// A guest whose replies come later than any spin could wait for stops spinning for them, so it
// leaves the core to the host's work; a reply already there needs no spin at all.
TEST_F(RenderChannelTest, ASpinThatNeverSavesAWaitStops) {
    EXPECT_EQ(channel->guestSpinBudgetUs(), RenderChannelImpl::kSpinBeforeBlockingUs);
    // Halving from the whole spin takes six such waits; a reply that is there before the read
    // (a slow machine) leaves the budget as it was, so a few more rounds are allowed.
    for (int i = 0; i < 40 && channel->guestSpinBudgetUs() > 0; ++i) {
        std::thread host([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            channel->pushToGuest(bufferOf("late"));
        });
        ChannelBuffer out;
        EXPECT_EQ(channel->readWithDeadline(&out, tavoro::base::monotonicUs() + 10'000'000),
                  IoResult::Ok);
        host.join();
    }
    EXPECT_EQ(channel->guestSpinBudgetUs(), 0u);
    channel->pushToGuest(bufferOf("ready"));
    ChannelBuffer out;
    EXPECT_EQ(channel->readWithDeadline(&out, tavoro::base::monotonicUs() + 10'000'000),
              IoResult::Ok);
    EXPECT_EQ(textOf(out), "ready");
}

// Hostile snapshots and guest bytes. Each must end (or keep waiting on) only its own connection,
// tell the guest so, and cost memory in proportion to the bytes that really arrived.
class HostileInputTest : public ::testing::Test {
protected:
    using Bytes = std::vector<char>;

    static Bytes be32(uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                static_cast<char>(v)};
    }
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    // Two open, empty queues and the state bits: what precedes the render thread's part.
    static Bytes emptyQueues(uint32_t state = RenderChannel::CanWrite) {
        return cat({{0}, be32(0), {0}, be32(0), be32(state), be32(0)});
    }
    // A live connection saved while its thread waits for guest bytes: the queues, then the
    // thread's part {1, length, read buffer {size, valid 0}, stream {buffer size, ...}, ...}.
    Bytes savedIdleConnection() {
        auto channel = std::make_unique<RenderChannelImpl>();
        EXPECT_EQ(channel->tryWrite(bufferOf(std::string(4, '\0'))), IoResult::Ok);
        for (int i = 0; i < 2000 && channel->state() != RenderChannel::CanWrite; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RenderThread* thread = channel->renderThread();
        thread->pauseForSnapshot();
        tavoro::base::MemStream saved;
        channel->saveState(&saved);
        thread->resumeAfterSnapshot();
        channel->stopFromHost();
        channel.reset();
        Bytes bytes(static_cast<size_t>(saved.bufferedBytes()));
        saved.read(bytes.data(), bytes.size());
        return bytes;
    }
    static constexpr size_t kThreadPart = 18;  // offset of the thread's flag byte
    static constexpr size_t kStreamBufferSize = kThreadPart + 1 + 4 + 8;

    std::unique_ptr<RenderChannelImpl> restore(const Bytes& bytes) {
        tavoro::base::MemStream snapshot{tavoro::base::MemStream::Buffer(bytes)};
        auto channel = std::make_unique<RenderChannelImpl>(&snapshot);
        channel->renderThread()->resumeAfterSnapshot();
        return channel;
    }
    static std::vector<char> reply(RenderChannel& channel) {
        ChannelBuffer out;
        if (channel.readWithDeadline(&out, tavoro::base::monotonicUs() + 10'000'000) !=
            IoResult::Ok) {
            return {};
        }
        return std::vector<char>(out.begin(), out.end());
    }
    // A connection that has nothing to do with the hostile one answers as before.
    void expectHealthyAnswers() {
        const std::vector<char> packet = nimbrel::testing::makeRcPacket(3);
        ASSERT_EQ(healthy->tryWrite(bufferOf(std::string(packet.data(), packet.size()))),
                  IoResult::Ok);
        EXPECT_EQ(reply(*healthy), nimbrel::testing::expectedRcReply(3));
    }

    void SetUp() override {
        {
            // The counter sees this build's allocations, or every bound below means nothing.
            nimbrel::testing::PeakHeapScope probe;
            void* block = ::operator new(1 << 20);
            ::operator delete(block);
            ASSERT_GE(probe.peakAboveStart(), 1 << 20);
        }
        healthy = std::make_unique<RenderChannelImpl>();
        ASSERT_EQ(healthy->tryWrite(bufferOf(std::string(4, '\0'))), IoResult::Ok);
    }
    void TearDown() override {
        healthy->stop();
        healthy.reset();
    }

    // Fixed costs of a restored connection (queues, read buffer, thread state) are allowed on
    // top of a small multiple of the input.
    static constexpr int64_t kConnectionCost = 4 << 20;

    nimbrel::testing::FakeRenderThreadServices services;
    std::unique_ptr<RenderChannelImpl> healthy;
};

TEST_F(HostileInputTest, FailedRestoreStopsTheChannel) {
    const Bytes idle = savedIdleConnection();
    ASSERT_GT(idle.size(), kStreamBufferSize + 4);
    Bytes readBufferClaim(idle.begin(), idle.begin() + kThreadPart + 1);
    readBufferClaim = cat({readBufferClaim, be32(18), be32(1u << 30), be32(1u << 30), Bytes(10)});
    // The thread's GL record closes the snapshot: three handles, then the context count.
    Bytes glCountClaim = idle;
    glCountClaim[idle.size() - 24] = 0x10;
    const struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        {"thread part missing", emptyQueues(), "fail loading a RenderThread"},
        {"thread flagged 0", cat({emptyQueues(), {0}}), "fail loading a RenderThread"},
        {"thread snapshot empty", cat({emptyQueues(), {1}, be32(0)}), "fail loading a RenderThread"},
        {"thread snapshot truncated", cat({emptyQueues(), {1}, be32(100), Bytes(10)}),
         "fail loading a RenderThread"},
        {"thread snapshot of length 0xFFFFFFFF", cat({emptyQueues(), {1}, be32(0xffffffffu)}),
         "fail loading a RenderThread"},
        {"queue claims 65536 buffers, holds none", cat({{0}, be32(65536)}), "queued buffer 0"},
        {"queue claims 0xFFFFFFFF buffers", cat({{0}, be32(0xffffffffu)}), "queued buffers"},
        {"queued buffer claims 1 GiB", cat({{0}, be32(1), be32(1u << 30), Bytes(10)}),
         "cut short"},
        {"read buffer claims 1 GiB", readBufferClaim, "Corrupt ReadBuffer snapshot"},
        {"GL record claims 2^28 contexts", glCountClaim, "Render thread GL record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        std::unique_ptr<RenderChannelImpl> restored;
        {
            nimbrel::testing::PeakHeapScope heap;
            restored = restore(c.bytes);
            EXPECT_TRUE(restored->renderThread()->wait());
            EXPECT_LE(heap.peakAboveStart(),
                      kConnectionCost + 16 * static_cast<int64_t>(c.bytes.size()));
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(restored->state() & RenderChannel::Stopped);
        ChannelBuffer out;
        EXPECT_EQ(restored->readWithDeadline(&out, tavoro::base::monotonicUs() + 100'000),
                  IoResult::Closed);
        restored->stop();
        restored.reset();
        expectHealthyAnswers();
    }
}

TEST_F(HostileInputTest, ClaimedSizesCostNothingUntilTheirBytesArrive) {
    // A restored stream whose saved buffer size is 64 MiB: its replies stay small.
    Bytes saved = savedIdleConnection();
    const Bytes big = be32(64u << 20);
    std::copy(big.begin(), big.end(), saved.begin() + kStreamBufferSize);
    {
        auto restored = restore(saved);
        ASSERT_FALSE(restored->renderThread()->isFinished());
        nimbrel::testing::PeakHeapScope heap;
        for (int i = 0; i < 8; ++i) {
            const std::vector<char> packet = nimbrel::testing::makeRcPacket(4);
            ASSERT_EQ(restored->tryWrite(bufferOf(std::string(packet.data(), packet.size()))),
                      IoResult::Ok);
            EXPECT_EQ(reply(*restored), nimbrel::testing::expectedRcReply(4));
        }
        EXPECT_LE(heap.peakAboveStart(), 1 << 20);
        restored->stop();
    }
    // An 8-byte header announcing 256 MiB, with little behind it: the connection waits for the
    // rest without reserving room for it.
    {
        auto channel = std::make_unique<RenderChannelImpl>();
        nimbrel::testing::PeakHeapScope heap;
        std::vector<char> header = nimbrel::testing::makePacket(2048, 8);
        const uint32_t claimed = RenderThread::kMaxPacketSize;
        std::memcpy(header.data() + 4, &claimed, 4);
        ASSERT_EQ(channel->tryWrite(bufferOf(std::string(4, '\0'))), IoResult::Ok);
        ASSERT_EQ(channel->tryWrite(bufferOf(std::string(header.data(), 8))), IoResult::Ok);
        ASSERT_EQ(channel->tryWrite(bufferOf(std::string(1000, 'p'))), IoResult::Ok);
        for (int i = 0; i < 2000 && channel->state() != RenderChannel::CanWrite; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LE(heap.peakAboveStart(), 1 << 20);
        EXPECT_FALSE(channel->renderThread()->isFinished());
        expectHealthyAnswers();
        channel->stop();
        EXPECT_TRUE(channel->renderThread()->wait());
        EXPECT_TRUE(channel->state() & RenderChannel::Stopped);
    }
}

TEST_F(HostileInputTest, LoadedStateBitsFollowTheQueues) {
    // All bits stored on a live connection with nothing queued: only CanWrite holds.
    Bytes saved = savedIdleConnection();
    const Bytes allBits = be32(0xffffffffu);
    std::copy(allBits.begin(), allBits.end(), saved.begin() + 10);
    auto restored = restore(saved);
    EXPECT_EQ(restored->state(), RenderChannel::CanWrite);
    restored->stop();
}

}  // namespace
