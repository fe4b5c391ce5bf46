// The host pipe services end to end: "opengles" pipes over real render channels and render
// threads (with the fake decoders), "GLProcessPipe" and "refcount" pipes, their snapshots, all
// driven through the pipe framework as a monitor drives them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "host-common/PipeSnapshot.h"
#include "stream-servers/CindraPipe.h"
#include "stream-servers/GLProcessPipe.h"
#include "stream-servers/RefcountPipe.h"
#include "stream-servers/RenderThread.h"
#include "tests/support/FakePipeRenderer.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

using cindra::RenderChannel;
using nimbrel::testing::expectedReply;
using nimbrel::testing::makePacket;
using nimbrel::testing::TestHwPipe;
using nimbrel::testing::VmLockScope;
using tavoro::TavoroPipe;
using tavoro::TavoroPipeBuffer;
using tavoro::base::MemStream;
using Bytes = std::vector<char>;

constexpr uint32_t kGles2Op = 2048;

// The result points into `bytes` and copies nothing, so the vector must outlive the buffer's use
// and must not be resized meanwhile. An empty vector gives size 0, perhaps with a null pointer,
// which the refcount cases make use of.
TavoroPipeBuffer bufferOf(Bytes& bytes) {
    return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Taking the bytes by value lets callers pass a temporary. The slot is this function's own copy of
// `pipe`, so a send that swaps the pipe goes unnoticed by the caller; connect() therefore calls
// handleGuestSend itself.
int sendBytes(TavoroPipe* pipe, Bytes bytes) {
    TavoroPipeBuffer buffer = bufferOf(bytes);
    return pipe->handleGuestSend(&buffer, 1, &pipe);
}

// Receives until something arrives or a generous limit passes (the reply comes from the render
// thread, so the first receives may find nothing yet).
int recvWhenReady(TavoroPipe* pipe, std::vector<TavoroPipeBuffer> buffers) {
    // With 1 ms of sleep after each empty receive, the limit is at least ten seconds.
    for (int i = 0; i < 10000; ++i) {
        const int result = pipe->handleGuestRecv(buffers.data(), int(buffers.size()));
        // Errors and a 0 result end the wait as well, so callers compare the returned value with
        // the exact byte count they expect.
        if (result != tavoro::kPipeErrorAgain) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return tavoro::kPipeErrorAgain;
}

// Forwards to a real channel, counting the guest side's reads.
class CountingChannel : public RenderChannel {
public:
    explicit CountingChannel(std::shared_ptr<RenderChannel> inner) : mInner(std::move(inner)) {}
    void setStateCallback(StateCallback callback) override { mInner->setStateCallback(callback); }
    void addWantedEvents(State state) override { mInner->addWantedEvents(state); }
    State state() override { return mInner->state(); }
    IoResult tryWrite(cindra::ChannelBuffer&& buffer) override {
        return mInner->tryWrite(std::move(buffer));
    }
    IoResult tryRead(cindra::ChannelBuffer* buffer) override {
        // Counted before forwarding, so reads that find nothing count too; those are the ones
        // ReceiveModesWaitAsConfigured measures.
        ++tryReads;
        return mInner->tryRead(buffer);
    }
    IoResult readWithDeadline(cindra::ChannelBuffer* buffer, uint64_t deadlineUs) override {
        ++deadlineReads;
        return mInner->readWithDeadline(buffer, deadlineUs);
    }
    void stop() override { mInner->stop(); }
    void saveState(tavoro::base::Stream* stream) override { mInner->saveState(stream); }

    std::atomic<int> tryReads{0};
    std::atomic<int> deadlineReads{0};

private:
    std::shared_ptr<RenderChannel> mInner;
};

// The fakes are members, so they exist before the constructor body registers the services and are
// still alive while the destructor body drains the ids and resets the registry.
class HostPipesTest : public ::testing::Test {
protected:
    HostPipesTest() {
        tavoro::opengl::registerGraphicsPipeServices();
        tavoro::emulation::registerRefcountPipeService();
        // The mode is process-wide and one test changes it, so it is set again for each test.
        tavoro::opengl::setPipeRecvMode(2);
        // Process ids start from 1 in every test.
        MemStream zero;
        // preLoad takes the counter as a big-endian 64-bit value, so a stream holding just 0
        // rewinds it without a real snapshot.
        zero.writeBe64(0);
        tavoro::findPipeServiceByName("GLProcessPipe")->preLoad(&zero);
    }
    ~HostPipesTest() override {
        // RefcountPipes installs a callback that captures a local vector by reference; it must not
        // stay installed once that test has returned.
        tavoro::emulation::setRefcountLastRefCallback(nullptr);
        // The set of live ids is shared by the whole process. An id left behind by one test would
        // be skipped or refused in the next, so the set is emptied here, with a callback that does
        // nothing.
        tavoro::opengl::drainGLProcessIds([](uint64_t) {});
        tavoro::resetPipeServices();
    }

    // A pipe the guest opened and connected to `service`.
    TavoroPipe* connect(TestHwPipe* hw, const std::string& service, int32_t flags = 0) {
        TavoroPipe* pipe = tavoro::openPipeFromGuestWithFlags(hw, flags);
        Bytes name(service.begin(), service.end());
        // The connect message is "pipe:", the service name and a terminating NUL: for "opengles"
        // that is 5 + 8 + 1 = 14 bytes, and the send must report all 14.
        name.insert(name.begin(), {'p', 'i', 'p', 'e', ':'});
        name.push_back('\0');
        TavoroPipeBuffer buffer = bufferOf(name);
        // The slot is the local variable itself: on success the service's pipe replaces the
        // connection in it, and the name check below and the returned pointer rely on that.
        EXPECT_EQ(pipe->handleGuestSend(&buffer, 1, &pipe), int(name.size()));
        EXPECT_EQ(pipe->service()->name(), service);
        return pipe;
    }
    // An "opengles" connection with its handshake sent.
    TavoroPipe* connectGraphics(TestHwPipe* hw) {
        TavoroPipe* pipe = connect(hw, "opengles");
        EXPECT_EQ(sendBytes(pipe, Bytes(4, 0)), 4);
        return pipe;
    }
    // Any send makes the id readable once, so every call sends four bytes before it receives;
    // without them the receive would return 0. The eight bytes are the id in host byte order,
    // hence the plain memcpy.
    uint64_t idOf(TavoroPipe* pipe) {
        Bytes out(8);
        TavoroPipeBuffer buffer = bufferOf(out);
        EXPECT_EQ(sendBytes(pipe, Bytes(4, 1)), 4);
        EXPECT_EQ(pipe->handleGuestRecv(&buffer, 1), 8);
        uint64_t id;
        std::memcpy(&id, out.data(), sizeof(id));
        return id;
    }

    nimbrel::testing::FakeRenderThreadServices services;
    nimbrel::testing::TestPipeMonitor monitor;
    nimbrel::testing::FakePipeRenderer renderer;
};

TEST_F(HostPipesTest, SendsReachTheDecodersAndRepliesFillGuestBuffers) {
    TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
    // Three buffers of one send become one 600-byte channel buffer: one packet.
    Bytes packet = makePacket(kGles2Op, 600);
    TavoroPipeBuffer parts[3];
    // The parts start at offsets 0, 200 and 400 of the same packet.
    for (int i = 0; i < 3; ++i) parts[i] = {reinterpret_cast<uint8_t*>(packet.data()) + 200 * i, 200};
    EXPECT_EQ(pipe->handleGuestSend(parts, 3, &pipe), 600);
    // Packets are decoded on the render thread, so the log may be read only after this wait.
    ASSERT_TRUE(services.log.waitForPackets(1));
    const auto calls = services.log.calls(nimbrel::testing::PacketFamily::Gles2);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().consumed, 600u);

    // The arguments are the opcode, the packet's size (16 bytes) and the size of the reply it asks
    // for (50 bytes).
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 50)), 16);
    Bytes first(4), second(100);
    // One receive scatters the reply over both buffers: 4 bytes fill the first and the other 46 go
    // to the start of the second, which is why only 46 of its 100 bytes are compared.
    EXPECT_EQ(recvWhenReady(pipe, {bufferOf(first), bufferOf(second)}), 50);
    Bytes got = first;
    got.insert(got.end(), second.begin(), second.begin() + 46);
    EXPECT_EQ(got, expectedReply(kGles2Op, 50));
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, PartialReadLeavesPendingBytesThatPollReports) {
    TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
    // No reply is waiting yet, so the pipe is writable but not readable.
    EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollOut);
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 30)), 16);
    Bytes head(10);
    // The guest's buffer takes 10 of the 30 reply bytes; the pipe has to keep the other 20.
    EXPECT_EQ(recvWhenReady(pipe, {bufferOf(head)}), 10);
    EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollIn | tavoro::kPipePollOut);
    Bytes rest(100);
    // No retry loop is needed, because the remaining 20 bytes are already held by the pipe. The
    // temporary vector lives until the call has returned.
    EXPECT_EQ(pipe->handleGuestRecv(std::vector<TavoroPipeBuffer>{bufferOf(rest)}.data(), 1), 20);
    head.insert(head.end(), rest.begin(), rest.begin() + 20);
    EXPECT_EQ(head, expectedReply(kGles2Op, 30));
    EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollOut);
    // A receive without buffers reports 0 bytes rather than asking the guest to try again.
    EXPECT_EQ(pipe->handleGuestRecv(nullptr, 0), 0);
    tavoro::closePipeFromGuest(pipe, 0);
}

// Two monitor threads receiving from one pipe share its replies: every byte arrives once.
TEST_F(HostPipesTest, ConcurrentReceivesDeliverEveryByteOnce) {
    // The expected total is 200 * 37 = 7400 bytes. Each receive takes at most 5, so a 37-byte
    // reply is split into seven full reads and one of 2 bytes, and the two threads keep competing
    // for the leftovers of the same reply.
    TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
    constexpr int kReplies = 200;
    constexpr uint32_t kReplySize = 37;
    std::atomic<int> received{0};
    std::atomic<bool> sending{true};
    // The deadline turns a lost byte into a failed count instead of a test that hangs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto drain = [&] {
        uint8_t bytes[5];
        // The threads go on while packets are still being sent, even if all replies so far have
        // been read, and afterwards until the full total has arrived.
        while ((sending.load() || received.load() < kReplies * int(kReplySize)) &&
               std::chrono::steady_clock::now() < giveUp) {
            TavoroPipeBuffer buffer{bytes, sizeof(bytes)};
            const int got = pipe->handleGuestRecv(&buffer, 1);
            if (got > 0) received += got;
            if (got == tavoro::kPipeErrorIo) return;
        }
    };
    std::thread a(drain), b(drain);
    for (int i = 0; i < kReplies; ++i) {
        // A send may be turned away with "again" when the channel has no room. The packet is built
        // anew for each try, since sendBytes consumes its argument.
        while (sendBytes(pipe, makePacket(kGles2Op, 16, kReplySize)) == tavoro::kPipeErrorAgain) {
            std::this_thread::yield();
        }
    }
    // Cleared only after the last packet was accepted; from here on the byte count alone decides
    // when the threads stop.
    sending = false;
    a.join();
    b.join();
    EXPECT_EQ(received.load(), kReplies * int(kReplySize));
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, WakeRequestSignalsWriteAtOnceAndReadOnceWhenTheReplyArrives) {
    TestHwPipe* hw = monitor.newHwPipe();
    TavoroPipe* pipe = connectGraphics(hw);
    {
        // The request is made with the VM lock held, and the write wake must be recorded before
        // the call returns. The scope ends before the sends, so the later read wake can be
        // signalled with the lock taken by the signalling side.
        VmLockScope held(monitor.vmLock);
        pipe->handleGuestWakeRequest(tavoro::kPipeWakeRead | tavoro::kPipeWakeWrite);
        ASSERT_EQ(hw->events().size(), 1u);
    }
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 8)), 16);
    ASSERT_TRUE(hw->waitForEvents(2));
    // A second reply while nobody asked: no further wake.
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 8)), 16);
    // Absence of a wake can only be shown by waiting: first for the second packet to be decoded,
    // then up to about 100 ms for its reply to become readable, then 20 ms more in which a wrong
    // third event would show up.
    ASSERT_TRUE(services.log.waitForPackets(2));
    for (int i = 0; i < 100 && !(renderer.channel(0)->state() & RenderChannel::CanRead); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto events = hw->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].wakeFlags, tavoro::kPipeWakeWrite);
    EXPECT_EQ(events[1].wakeFlags, tavoro::kPipeWakeRead);
    // The read wake comes after this test has released the lock, so whoever signalled it must have
    // taken the lock itself.
    EXPECT_TRUE(events[0].vmLockHeld && events[1].vmLockHeld);
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, ReceiveModesWaitAsConfigured) {
    struct Mode {
        int32_t mode;
        int tryReads;
        int deadlineReads;
    };
    std::shared_ptr<CountingChannel> counting;
    // The wrapper is put in when the renderer hands out a channel, so each connection gets a new
    // one and its counts start from 0.
    renderer.wrapChannel = [&](std::shared_ptr<cindra::RenderChannelImpl> channel) {
        counting = std::make_shared<CountingChannel>(std::move(channel));
        return counting;
    };
    // On an empty channel mode 0 tries 20 times without blocking and then gives up, while modes 1
    // and 2 make a single read with a deadline.
    for (const Mode& m : {Mode{0, 20, 0}, Mode{1, 0, 1}, Mode{2, 0, 1}}) {
        SCOPED_TRACE(m.mode);
        tavoro::opengl::setPipeRecvMode(m.mode);
        TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
        Bytes out(8);
        TavoroPipeBuffer buffer = bufferOf(out);
        // No packet was sent, so no reply can cut the wait short and the receive runs through its
        // whole read strategy.
        EXPECT_EQ(pipe->handleGuestRecv(&buffer, 1), tavoro::kPipeErrorAgain);
        EXPECT_EQ(counting->tryReads.load(), m.tryReads);
        EXPECT_EQ(counting->deadlineReads.load(), m.deadlineReads);
        tavoro::closePipeFromGuest(pipe, 0);
    }
}

TEST_F(HostPipesTest, HostStopReachesTheGuestAsAClose) {
    TestHwPipe* hw = monitor.newHwPipe();
    TavoroPipe* pipe = connectGraphics(hw);
    renderer.stopFromHost(0);
    // The stop reaches the hardware pipe as an event, so it is waited for before the close count
    // is read.
    ASSERT_TRUE(hw->waitForEvents(1));
    EXPECT_EQ(hw->closes(), 1);
    EXPECT_TRUE(pipe->handleGuestPoll() & tavoro::kPipePollHup);
    Bytes out(8);
    TavoroPipeBuffer buffer = bufferOf(out);
    // After a host stop the receive gives an I/O error and not "again", so a guest does not keep
    // retrying. The pipe object stays usable until the guest closes it.
    EXPECT_EQ(pipe->handleGuestRecv(&buffer, 1), tavoro::kPipeErrorIo);
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, GuestCloseEndsTheRenderThreadAndNoRendererMeansNoPipe) {
    TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
    tavoro::closePipeFromGuest(pipe, 0);
    auto channel = renderer.channel(0);
    // Closing the pipe does not wait for the render thread to end, so its finish is polled for,
    // for at least five seconds before giving up.
    for (int i = 0; i < 5000 && !channel->renderThread()->isFinished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(channel->renderThread()->isFinished());

    // No renderer, or a renderer that gives no channel: the connect fails.
    for (std::atomic<bool>* off : {&renderer.present, &renderer.acceptChannels}) {
        *off = false;
        pipe = tavoro::openPipeFromGuest(monitor.newHwPipe());
        // The connect message is written out here because connect() expects success.
        EXPECT_EQ(sendBytes(pipe, Bytes{'p', 'i', 'p', 'e', ':', 'o', 'p', 'e', 'n', 'g', 'l', 'e',
                                        's', 0}),
                  tavoro::kPipeErrorInvalid);
        // The failed connect leaves the connection object in place, and that is what gets closed.
        // The switch is then turned on again so that each of the two is tested alone.
        tavoro::closePipeFromGuest(pipe, 0);
        *off = true;
    }
    // The one channel is from the start of the test; neither failed connect added another.
    EXPECT_EQ(renderer.channelCount(), 1u);
    // Process pipes without a renderer create no resources.
    renderer.present = false;
    // The process pipe itself still opens and closes without a renderer.
    tavoro::closePipeFromGuest(connect(monitor.newHwPipe(), "GLProcessPipe"), 0);
    EXPECT_TRUE(renderer.createdProcesses().empty());
    EXPECT_TRUE(renderer.cleanedProcesses().empty());
    renderer.present = true;
}

// Scatter-gather sizes come from the guest: their sum is taken in 64 bits and capped, so sizes
// that wrap a 32-bit total are refused before anything is allocated or copied.
TEST_F(HostPipesTest, OversizedSendsAreRefused) {
    TavoroPipe* pipe = connectGraphics(monitor.newHwPipe());
    // The buffers below claim far more memory than these 16 bytes, so a send that copied before
    // checking the total would read past the array.
    uint8_t small[16] = {};
    const uint64_t cap = cindra::RenderThread::kMaxPacketSize;
    // The first two totals are 2^32 and 2^32 + 16. The last two both come to cap + 1, in one
    // buffer and in two, which shows that the cap applies to the sum and not to each buffer.
    const std::vector<std::vector<uint64_t>> lies = {
        {0x80000000u, 0x80000000u},  // 0 in 32 bits
        {0xffffffffu, 17},           // 16 in 32 bits
        {cap + 1},
        {cap, 1},
    };
    for (const auto& sizes : lies) {
        std::vector<TavoroPipeBuffer> buffers;
        for (uint64_t size : sizes) buffers.push_back({small, size});
        EXPECT_EQ(pipe->handleGuestSend(buffers.data(), int(buffers.size()), &pipe),
                  tavoro::kPipeErrorIo);
    }
    // A refused send must leave the connection working: a normal packet still gets its 4-byte
    // reply.
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 4)), 16);
    Bytes out(4);
    EXPECT_EQ(recvWhenReady(pipe, {bufferOf(out)}), 4);
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, GraphicsPipeSavedWithPendingReplyBytesGoesOnAfterLoad) {
    TestHwPipe* hw = monitor.newHwPipe();
    TavoroPipe* pipe = connectGraphics(hw);
    EXPECT_EQ(sendBytes(pipe, makePacket(kGles2Op, 16, 30)), 16);
    Bytes head(10);
    // Reading 10 of 30 bytes leaves 20 inside the pipe, which the snapshot has to carry along with
    // the channel's state.
    ASSERT_EQ(recvWhenReady(pipe, {bufferOf(head)}), 10);

    MemStream snapshot;
    // The render threads are paused before anything is saved, so the state being written does not
    // change underneath; the post-save step resumes them, as the count shows.
    renderer.pauseAll();
    tavoro::pipeServicesPreSave(&snapshot);
    tavoro::savePipeForGuest(pipe, &snapshot);
    tavoro::pipeServicesPostSave(&snapshot);
    EXPECT_EQ(renderer.resumes.load(), 1);
    tavoro::closePipeFromGuest(pipe, 0);

    // Loading must read in the order of saving: the services' pre part, the pipe, then the post
    // part.
    ASSERT_TRUE(tavoro::pipeServicesPreLoad(&snapshot));
    // Preset to 1 so that the 0 checked below proves the load wrote it.
    char forceClose = 1;
    TavoroPipe* loaded = tavoro::loadPipeForGuest(&snapshot, hw, &forceClose);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(forceClose, 0);
    ASSERT_TRUE(tavoro::pipeServicesPostLoad(&snapshot));
    // Nothing left over means that load consumed exactly what save wrote.
    EXPECT_EQ(snapshot.unreadBytes(), 0);
    EXPECT_EQ(renderer.resumes.load(), 2);

    // The 20 restored bytes make the pipe readable at once, before any new packet is sent.
    EXPECT_EQ(loaded->handleGuestPoll() & tavoro::kPipePollIn, tavoro::kPipePollIn);
    Bytes rest(100);
    EXPECT_EQ(recvWhenReady(loaded, {bufferOf(rest)}), 20);
    head.insert(head.end(), rest.begin(), rest.begin() + 20);
    EXPECT_EQ(head, expectedReply(kGles2Op, 30));
    // The restored channel and render thread serve the connection on.
    EXPECT_EQ(sendBytes(loaded, makePacket(kGles2Op, 16, 5)), 16);
    Bytes more(5);
    EXPECT_EQ(recvWhenReady(loaded, {bufferOf(more)}), 5);
    EXPECT_EQ(more, expectedReply(kGles2Op, 5));
    tavoro::closePipeFromGuest(loaded, 0);
}

TEST_F(HostPipesTest, CorruptGraphicsPipeRecordsGiveNoPipe) {
    TestHwPipe* hw = monitor.newHwPipe();
    // {valid, data buffer, pending} with more pending bytes than the buffer holds; and a channel
    // part that is cut short.
    const std::vector<Bytes> states = {
        {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 3},
        {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    // The first state claims 3 pending bytes in a buffer of 2 ('a', 'b'); the second has an empty
    // buffer, no pending bytes and then a single byte where the channel's part should be.
    for (const Bytes& state : states) {
        MemStream blob;
        blob.writeByte(1);
        blob.writeBe32(0);
        blob.write(state.data(), state.size());
        blob.writeBe32(0);
        MemStream record;
        record.writeByte(1);
        record.writeString("opengles");
        blob.saveTo(&record);
        // Preset to 0, the opposite of the tests that load successfully, so that the 1 checked
        // below must come from the failed load.
        char forceClose = 0;
        EXPECT_EQ(tavoro::loadPipeForGuest(&record, hw, &forceClose), nullptr);
        EXPECT_EQ(forceClose, 1);
    }
}

TEST_F(HostPipesTest, ProcessPipeIds) {
    TavoroPipe* first = connect(monitor.newHwPipe(), "GLProcessPipe");
    TavoroPipe* second = connect(monitor.newHwPipe(), "GLProcessPipe");
    // With open flag 1 the hardware pipe value is the process id and not a real object, so the
    // pointer is made from the number 7.
    TavoroPipe* context = connect(reinterpret_cast<TestHwPipe*>(uintptr_t{7}), "GLProcessPipe", 1);
    TavoroPipe* next = connect(monitor.newHwPipe(), "GLProcessPipe");
    EXPECT_EQ(idOf(first), 1u);
    EXPECT_EQ(idOf(second), 2u);
    EXPECT_EQ(idOf(context), 7u);
    // Taking context id 7 moved the counter past it, so the next id is 8 although 3 to 6 were
    // never used.
    EXPECT_EQ(idOf(next), 8u);
    EXPECT_EQ(renderer.createdProcesses(), (std::vector<uint64_t>{1, 2, 7, 8}));

    // An id a live pipe holds is refused, whether a device pipe (2) or another context (7)
    // holds it, and so is 0, which names no process: no resources, and no pipe that could
    // clean up another process's objects when it closes.
    Bytes connectName = {'p', 'i', 'p', 'e', ':', 'G', 'L', 'P', 'r', 'o', 'c',
                               'e', 's', 's', 'P', 'i', 'p', 'e', '\0'};
    for (uintptr_t id : {uintptr_t{2}, uintptr_t{7}, uintptr_t{0}}) {
        SCOPED_TRACE(id);
        TavoroPipe* refused =
            tavoro::openPipeFromGuestWithFlags(reinterpret_cast<TestHwPipe*>(id), 1);
        TavoroPipeBuffer buffer = bufferOf(connectName);
        EXPECT_EQ(refused->handleGuestSend(&buffer, 1, &refused), tavoro::kPipeErrorInvalid);
        tavoro::closePipeFromGuest(refused, 0);  // the connection, never a process pipe
    }
    EXPECT_EQ(renderer.createdProcesses(), (std::vector<uint64_t>{1, 2, 7, 8}));
    EXPECT_TRUE(renderer.cleanedProcesses().empty());

    // A counter restored below live ids hands out none of them.
    MemStream zero;
    zero.writeBe64(0);
    tavoro::findPipeServiceByName("GLProcessPipe")->preLoad(&zero);
    TavoroPipe* after = connect(monitor.newHwPipe(), "GLProcessPipe");
    // From 0 the counter would give 1 and then 2, but live pipes hold both, so 3 is the first free
    // id.
    EXPECT_EQ(idOf(after), 3u);

    std::vector<uint64_t> walked;
    tavoro::opengl::forEachGLProcessId([&](uint64_t id) { walked.push_back(id); });
    // The walk promises no order, so the ids are sorted before they are compared.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<uint64_t>{1, 2, 3, 7, 8}));

    tavoro::closePipeFromGuest(first, 0);
    tavoro::closePipeFromGuest(second, 0);
    EXPECT_EQ(renderer.cleanedProcesses(), (std::vector<uint64_t>{1, 2}));

    walked.clear();
    tavoro::opengl::drainGLProcessIds([&](uint64_t id) { walked.push_back(id); });
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<uint64_t>{3, 7, 8}));
    // The drain emptied the set, so a single call of this callback is a failure.
    tavoro::opengl::forEachGLProcessId([](uint64_t id) { ADD_FAILURE() << id; });
    for (TavoroPipe* pipe : {context, next, after}) tavoro::closePipeFromGuest(pipe, 0);
    EXPECT_EQ(renderer.cleanedProcesses().size(), 2u);  // drained ids are not cleaned up again
}

TEST_F(HostPipesTest, ProcessPipeReceives) {
    TavoroPipe* pipe = connect(monitor.newHwPipe(), "GLProcessPipe");
    EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollIn | tavoro::kPipePollOut);
    Bytes out(8, 'x');
    TavoroPipeBuffer full = bufferOf(out);
    // With no id pending the receive returns 0, not "again", although poll always reports the pipe
    // readable.
    EXPECT_EQ(pipe->handleGuestRecv(&full, 1), 0);  // nothing sent yet
    // Neither the length nor the content of a send matters: all 13 bytes are accepted and one id
    // becomes pending.
    EXPECT_EQ(sendBytes(pipe, Bytes(13, 1)), 13);
    // The id never goes past a guest buffer shorter than itself.
    uint8_t guard[16];
    std::memset(guard, 0xee, sizeof(guard));
    // The buffer is declared 4 bytes long inside a 16-byte array, so both a partial copy and an
    // overrun would change the 0xee pattern.
    TavoroPipeBuffer shortBuffer{guard, 4};
    EXPECT_EQ(pipe->handleGuestRecv(&shortBuffer, 1), tavoro::kPipeErrorIo);
    EXPECT_EQ(pipe->handleGuestRecv(nullptr, 0), tavoro::kPipeErrorIo);
    for (uint8_t byte : guard) EXPECT_EQ(byte, 0xee);
    // The two failed receives did not use up the id, so a buffer of full size still gets it; the
    // receive after this one returns 0.
    EXPECT_EQ(pipe->handleGuestRecv(&full, 1), 8);
    EXPECT_EQ(out, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pipe->handleGuestRecv(&full, 1), 0);
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, ProcessIdCounterIsRestoredBeforeAnyPipe) {
    TavoroPipe* first = connect(monitor.newHwPipe(), "GLProcessPipe");
    TavoroPipe* second = connect(monitor.newHwPipe(), "GLProcessPipe");
    EXPECT_EQ(sendBytes(second, Bytes(4, 1)), 4);  // an id waiting to be read
    MemStream snapshot;
    tavoro::pipeServicesPreSave(&snapshot);
    // Pipes are loaded in the order they were saved, so loaded1 and loaded2 below stand for first
    // and second.
    tavoro::savePipeForGuest(first, &snapshot);
    tavoro::savePipeForGuest(second, &snapshot);
    tavoro::pipeServicesPostSave(&snapshot);
    // These pipes push the counter from 2 to 5. If the snapshot did not restore it, the fresh pipe
    // at the end would get 6 and not 3.
    for (int i = 0; i < 3; ++i) tavoro::closePipeFromGuest(connect(monitor.newHwPipe(), "GLProcessPipe"), 0);
    // Both originals must be closed before the load, since an id still held by a live pipe is
    // refused.
    tavoro::closePipeFromGuest(first, 0);
    tavoro::closePipeFromGuest(second, 0);

    ASSERT_TRUE(tavoro::pipeServicesPreLoad(&snapshot));
    char forceClose = 1;
    TavoroPipe* loaded1 = tavoro::loadPipeForGuest(&snapshot, monitor.newHwPipe(), &forceClose);
    TavoroPipe* loaded2 = tavoro::loadPipeForGuest(&snapshot, monitor.newHwPipe(), &forceClose);
    ASSERT_TRUE(loaded1 && loaded2);
    ASSERT_TRUE(tavoro::pipeServicesPostLoad(&snapshot));
    Bytes out(8);
    TavoroPipeBuffer buffer = bufferOf(out);
    EXPECT_EQ(loaded1->handleGuestRecv(&buffer, 1), 0);
    // The pending flag travels with each pipe: only the second had a send before the save, so only
    // it has an id to read.
    EXPECT_EQ(loaded2->handleGuestRecv(&buffer, 1), 8);
    EXPECT_EQ(out, Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    TavoroPipe* fresh = connect(monitor.newHwPipe(), "GLProcessPipe");
    EXPECT_EQ(idOf(fresh), 3u);
    for (TavoroPipe* pipe : {loaded1, loaded2, fresh}) tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(HostPipesTest, RefcountPipes) {
    std::vector<uint32_t> released;
    tavoro::emulation::setRefcountLastRefCallback([&](uint32_t handle) { released.push_back(handle); });
    // `result` is what the send returns and `released` the handle reported when the pipe closes, 0
    // if no complete handle arrived.
    struct Case {
        std::vector<Bytes> buffers;
        int result;
        uint32_t released;
    };
    const Case cases[] = {
        {{{1, 2, 3, 4}}, 4, 0x04030201},
        {{{5, 6}, {7, 8}}, 4, 0x08070605},
        {{Bytes(8, 9)}, 0, 0},
        {{{1}, {2}, {3}}, 3, 0},
        {{{1, 2, 3}, {4, 5}}, 3, 0},
        // Empty buffers, with no memory behind them, take nothing wherever they are.
        {{{}, {1, 2, 3, 4}, {}}, 4, 0x04030201},
    };
    // A handle is four bytes, lowest first, and may be split: {5, 6} and {7, 8} give 0x08070605. A
    // buffer that would go past four bytes is not taken at all: after {1, 2, 3}, the buffer {4, 5}
    // would make five, so the send returns 3 and no handle is set.
    for (const Case& c : cases) {
        released.clear();
        TavoroPipe* pipe = connect(monitor.newHwPipe(), "refcount");
        EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollOut);
        EXPECT_EQ(pipe->handleGuestRecv(nullptr, 0), tavoro::kPipeErrorIo);
        std::vector<Bytes> bytes = c.buffers;
        std::vector<TavoroPipeBuffer> buffers;
        // The buffers point into `bytes`, a writable copy of the const case that lives until the
        // pipe is closed.
        for (Bytes& b : bytes) buffers.push_back(bufferOf(b));
        EXPECT_EQ(pipe->handleGuestSend(buffers.data(), int(buffers.size()), &pipe), c.result);
        tavoro::closePipeFromGuest(pipe, 0);
        // Each close reports exactly one handle, even when it is 0.
        EXPECT_EQ(released, std::vector<uint32_t>{c.released});
    }

    // A saved handle comes back and is released once, by the restored pipe.
    released.clear();
    TavoroPipe* pipe = connect(monitor.newHwPipe(), "refcount");
    EXPECT_EQ(sendBytes(pipe, {0x2a, 0, 0, 0}), 4);
    MemStream snapshot;
    tavoro::savePipeForGuest(pipe, &snapshot);
    char forceClose = 1;
    TavoroPipe* loaded = tavoro::loadPipeForGuest(&snapshot, monitor.newHwPipe(), &forceClose);
    ASSERT_NE(loaded, nullptr);
    tavoro::closePipeFromGuest(loaded, 0);
    // Checked before the original pipe is closed, so that only the restored pipe's close is
    // counted.
    EXPECT_EQ(released, std::vector<uint32_t>{0x2a});
    tavoro::closePipeFromGuest(pipe, 0);
}

}  // namespace
