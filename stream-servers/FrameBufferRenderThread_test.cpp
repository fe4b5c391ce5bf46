// Render threads reach the frame buffer through the process-wide adapter: a thread that starts
// before initialisation waits, then decodes.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/System.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderChannelImpl.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/FrameBufferTest.h"

namespace {

using cindra::ChannelBuffer;
using cindra::RenderChannel;
using nimbrel::testing::expectedReply;
using nimbrel::testing::makePacket;

// The fake neighbours, with the real frame buffer behind the adapter.
struct AdapterServices : nimbrel::testing::FakeRenderThreadServices {
    FrameBufferServices* frameBuffer() override { return &frameBufferServices(); }
};

void write(RenderChannel& channel, const std::vector<char>& bytes) {
    ChannelBuffer buffer;
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    ASSERT_EQ(channel.tryWrite(std::move(buffer)), RenderChannel::IoResult::Ok);
}

TEST(FrameBufferRenderThread, ThreadStartedBeforeInitialisationWaitsThenDecodes) {
    FrameBufferTestPeer::prepareProcess();
    AdapterServices services;
    constexpr uint32_t kGles2Op = 2048;

    auto channel = std::make_unique<cindra::RenderChannelImpl>();
    write(*channel, std::vector<char>(4, 0));  // the connection's first word
    write(*channel, makePacket(kGles2Op, 16, 8));
    ASSERT_TRUE(FrameBufferTestPeer::waitForWaiters(1));
    EXPECT_EQ(services.log.packetsConsumed(), 0u);

    ASSERT_TRUE(FrameBuffer::initialize(64, 64, false, true));
    ASSERT_TRUE(services.log.waitForPackets(1));
    ChannelBuffer reply;
    ASSERT_EQ(channel->readWithDeadline(&reply, tavoro::base::monotonicUs() + 30'000'000),
              RenderChannel::IoResult::Ok);
    EXPECT_EQ(std::vector<char>(reply.begin(), reply.end()), expectedReply(kGles2Op, 8));

    // The thread got the frame buffer's own loggers through the adapter.
    FrameBufferServices& adapter = frameBufferServices();
    EXPECT_EQ(adapter.healthMonitor(), FrameBuffer::getFB()->getHealthMonitor());
    EXPECT_EQ(adapter.gfxApiLogger(), FrameBuffer::getFB()->getGfxApiLogger());
    EXPECT_EQ(&adapter.contextStructureLock(), &FrameBuffer::getFB()->contextStructureLock());
    EXPECT_EQ(adapter.getProcessResources(77), nullptr);  // no such process

    channel->stopFromHost();
    channel.reset();
    FrameBuffer::getFB()->finalize();
}

}  // namespace
