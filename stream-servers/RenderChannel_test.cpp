#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/System.h"
#include "stream-servers/ChannelStream.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using cindra::ChannelBuffer;
using cindra::ChannelStream;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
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

}  // namespace
