/*
 * Exercises the ring stream directly and then behind a real render thread. The fixture tests fill
 * the rings as the guest would and look at the bytes, the ring positions and the calls to the
 * unavailable-read callback. The render thread tests run a thread on its own, then let a graphics
 * context or the device create and end it through consumer hooks. Those hooks are global, so they
 * are installed before the context exists and cleared at the end. The two tests with a hostile
 * guest wait through std::async with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/AlignedAlloc.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AsgGlobalState.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/RingStream.h"
#include "tests/support/AsgGuestRings.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

using cindra::RingStream;
using nimbrel::testing::AsgGuestRings;
using nimbrel::testing::expectedReply;
using nimbrel::testing::makePacket;
using tavoro::emulation::asg::ConsumerCallbacks;

// The last term keeps the pattern from repeating every 256 bytes, so data shifted by a whole block
// is noticed. With seed 1, byte 0 is 1, while byte 256 is 1 + 3328 + 1 = 3330, which is 2 in its
// low eight bits.
std::vector<char> bytesOf(size_t n, int seed) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i * 13 + (i >> 8));
    return bytes;
}

// The callback counts its calls and returns answer, so a test picks what the context says. The
// count is atomic because a producer thread may watch it while a read runs. A stream keeps copies
// of the context and the callbacks, so changes to either member have to come before stream().
class RingStreamTest : public ::testing::Test {
protected:
    RingStreamTest() {
        callbacks.onUnavailableRead = [this] {
            ++unavailableCalls;
            return answer.load();
        };
    }
    std::unique_ptr<RingStream> stream() {
        return std::make_unique<RingStream>(guest.context, callbacks, 131072);
    }
    // An empty vector stands for readRaw returning null, a shorter one for a read that returned
    // before want was reached.
    std::vector<char> read(RingStream& s, size_t want) {
        std::vector<char> out(want);
        size_t length = want;
        if (!s.readRaw(out.data(), &length)) return {};
        out.resize(length);
        return out;
    }

    AsgGuestRings guest;
    ConsumerCallbacks callbacks;
    std::atomic<int> answer{0};
    std::atomic<int> unavailableCalls{0};
};

TEST_F(RingStreamTest, OneDescriptorPerRead) {
    const auto a = bytesOf(100, 1);
    const auto b = bytesOf(100, 2);
    guest.sendDescriptor(a.data(), 100);
    guest.sendDescriptor(b.data(), 100);
    auto s = stream();
    // The read asks for 1000 bytes yet stops after the first descriptor's 100, because readRaw
    // does not go on once it has something. The second descriptor, 8 bytes, stays queued.
    EXPECT_EQ(read(*s, 1000), a);
    EXPECT_EQ(shared_ring_available_read(guest.context.to_host, nullptr), 8u);
    EXPECT_EQ(guest.config().host_consumed_pos, 100u);
    EXPECT_EQ(*guest.context.host_state, kAsgHostStateRendering);
    EXPECT_EQ(read(*s, 1000), b);
}

// The whole payload goes into the stream's own buffer: the first read takes 1000 bytes of it, and
// the second asks for the 4000 left and gets them from there.
TEST_F(RingStreamTest, DescriptorLargerThanTheRequestIsDeliveredOverSeveralReads) {
    const auto big = bytesOf(5000, 3);
    guest.sendDescriptor(big.data(), 5000);
    auto s = stream();
    std::vector<char> all = read(*s, 1000);
    EXPECT_EQ(all.size(), 1000u);
    while (all.size() < 5000) {
        const auto more = read(*s, 5000 - all.size());
        ASSERT_FALSE(more.empty());
        all.insert(all.end(), more.begin(), more.end());
    }
    EXPECT_EQ(all, big);
}

TEST_F(RingStreamTest, EmptyRingsAskTheContextUntilItSaysExit) {
    // The first two calls answer 0 and the third -1. Each call comes after 30 empty passes, so the
    // read gives up after 90 of them.
    callbacks.onUnavailableRead = [this] { return ++unavailableCalls < 3 ? 0 : -1; };
    auto s = stream();
    EXPECT_TRUE(read(*s, 8).empty());
    EXPECT_EQ(unavailableCalls.load(), 3);
    EXPECT_TRUE(read(*s, 8).empty());  // exit is for good
    EXPECT_EQ(unavailableCalls.load(), 3);
}

TEST_F(RingStreamTest, PauseForSnapshotReturnsNullUntilResumed) {
    auto s = stream();
    s->setSnapshotPause(true);
    answer = -2;
    // The first 30 empty passes lead to the call that answers -2; the next 30 find the pause
    // marked on both sides and return null without a further call.
    EXPECT_TRUE(read(*s, 8).empty());
    const int callsWhilePaused = unavailableCalls.load();
    EXPECT_GE(callsWhilePaused, 1);
    s->setSnapshotPause(false);
    const auto data = bytesOf(16, 4);
    // The data is held back until the callback has been asked again, so the read has to go through
    // the -3 answer before anything arrives.
    std::thread producer([&] {
        while (unavailableCalls.load() == callsWhilePaused) std::this_thread::yield();
        guest.sendDescriptor(data.data(), 16);
    });
    answer = -3;
    EXPECT_EQ(read(*s, 16), data);
    producer.join();
}

TEST_F(RingStreamTest, LargeTransfersArriveIntact) {
    const auto big = bytesOf(3 << 20, 5);  // three times the transfer buffer
    // The transfer does not fit the rings at once, so the guest needs its own thread: it can
    // finish only while the reads below make room.
    std::thread producer([&] { guest.sendLarge(big.data(), static_cast<uint32_t>(big.size())); });
    auto s = stream();
    std::vector<char> all;
    while (all.size() < big.size()) {
        const auto more = read(*s, big.size() - all.size());
        ASSERT_FALSE(more.empty());
        all.insert(all.end(), more.begin(), more.end());
    }
    producer.join();
    EXPECT_TRUE(all == big);
}

TEST_F(RingStreamTest, ReplyToAnExitingContextIsCutShort) {
    auto s = stream();
    // The ring holds one byte less than its size. The reply is 100 bytes longer than that, so
    // commitBuffer fills the ring, finds no room on the next pass and only then sees the exit.
    const uint32_t room = guest.bufferSize() - 1;
    unsigned char* out = s->alloc(room + 100);
    ASSERT_NE(out, nullptr);
    std::memset(out, 7, room + 100);
    *guest.context.host_state = 2;
    EXPECT_EQ(s->flush(), static_cast<int>(room));
}

// A guest that never drains its replies and keeps rewriting host_state: the host's own exit flag
// still ends the reply, and the stream delivers nothing after it.
TEST_F(RingStreamTest, HostExitEndsAReplyTheGuestNeverDrains) {
    std::atomic<uint32_t> exiting{0};
    // Set before the stream is built, since the stream copies the context and this pointer with
    // it.
    guest.context.host_exiting = &exiting;
    auto s = stream();
    const uint32_t room = guest.bufferSize() - 1;
    unsigned char* out = s->alloc(room + 4096);
    ASSERT_NE(out, nullptr);
    std::memset(out, 7, room + 4096);
    std::atomic<bool> stopGuest{false};
    std::thread hostile([&] {
        while (!stopGuest.load()) {
            __atomic_store_n(guest.context.host_state, kAsgHostStateCanConsume, __ATOMIC_RELEASE);
            std::this_thread::yield();
        }
    });
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        exiting.store(1);
    });
    auto flushed = std::async(std::launch::async, [&] { return s->flush(); });
    const bool done = flushed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!done) {
        std::fprintf(stderr, "commitBuffer still waits on a guest that never drains\n");
        std::_Exit(1);  // the stream's thread cannot be joined
    }
    EXPECT_EQ(flushed.get(), static_cast<int>(room));
    // commitBuffer kept the exit in mShouldExit, so this read ends even though host_state is still
    // being rewritten.
    EXPECT_TRUE(read(*s, 8).empty());
    stopGuest = true;
    hostile.join();
    host.join();
}

// Malformed guest input ends the stream with an error line; nothing outside the transfer buffer is
// touched (checked by the sanitizer build).
TEST_F(RingStreamTest, MalformedInputEndsTheStream) {
    const uint32_t b = guest.bufferSize();
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t offset;
        uint32_t size;
        bool descriptor;  // else raw bytes on the large ring with nothing announced
    };
    // With b as the buffer size, offset b - 10 leaves 10 bytes for a size of 11. 0xffffff00 plus
    // 0x200 would wrap to 0x100 in 32 bits, but that offset alone is already past the end. The two
    // mode 3 cases end only once the stray-pass limit has run out.
    const Case cases[] = {
        {"offset past the end", 1, b + 1, 0, true},
        {"size past the end", 1, 0, b + 1, true},
        {"end past the end", 1, b - 10, 11, true},
        {"wrapped sum", 1, 0xffffff00u, 0x200, true},
        {"offset at the end with bytes", 1, b, 1, true},
        {"unsupported mode 2", 2, 0, 8, true},
        {"unknown mode", 77, 0, 8, true},
        {"large bytes never announced", 3, 0, 0, false},
        {"descriptors in large mode", 3, 0, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh rings, because a refused descriptor is not advanced past and would
        // still be there for the next stream.
        AsgGuestRings rings;
        rings.config().transfer_mode = c.mode;
        if (c.descriptor) {
            rings.postDescriptor(c.offset, c.size);
        } else {
            const auto junk = bytesOf(64, 6);
            shared_ring_view_write(rings.context.to_host_large_xfer.ring,
                                   &rings.context.to_host_large_xfer.view, junk.data(), 64, 1);
        }
        RingStream s(rings.context, callbacks, 131072);
        std::vector<char> out(1 << 16);
        size_t length = out.size();
        EXPECT_EQ(s.readRaw(out.data(), &length), nullptr);
        EXPECT_TRUE(s.protocolError());
        EXPECT_EQ(unavailableCalls.load(), 0);
    }
    // The limits themselves are fine: a descriptor ending exactly at the end of the buffer.
    guest.postDescriptor(b - 16, 16);
    auto s = stream();
    // Offset b - 16 leaves exactly 16 bytes, and a size equal to what is left passes. The read
    // wants 64 bytes but returns with the 16.
    EXPECT_EQ(read(*s, 64).size(), 16u);
}

// A render thread on a ring stream: a guest producer thread sends its packets through the rings,
// the fake decoders decode them and replies come back, also for a packet larger than the buffer.
TEST(RingRenderThreadTest, GuestCommandsAreDecodedAndAnswered) {
    nimbrel::testing::FakeRenderThreadServices services;
    AsgGuestRings guest;
    std::atomic<bool> exitNow{false};
    ConsumerCallbacks callbacks;
    callbacks.onUnavailableRead = [&] { return exitNow.load() ? -1 : 0; };
    cindra::RenderThread thread(guest.context, nullptr, callbacks, 7, 3, "asg-test");
    ASSERT_TRUE(thread.start());

    constexpr uint32_t kGles2 = 2048;
    const uint32_t handshake = 0;
    guest.sendDescriptor(&handshake, 4);
    const auto first = makePacket(kGles2, 64);
    guest.sendDescriptor(first.data(), 64);
    const auto second = nimbrel::testing::makeRcPacket(300);
    guest.sendDescriptor(second.data(), static_cast<uint32_t>(second.size()));
    // Waiting for this reply also lets the stream take both descriptors before the large transfer
    // starts; descriptors that readRaw found under mode 3 would count as stray passes.
    EXPECT_EQ(guest.readReply(304), nimbrel::testing::expectedRcReply(300));

    // A 3 MiB packet through the large ring, with a reply.
    auto big = makePacket(kGles2, 3 << 20, 5000);
    guest.sendLarge(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(guest.readReply(5000), expectedReply(kGles2, 5000));
    // Three packets, because the four handshake bytes are not counted as one.
    ASSERT_TRUE(services.log.waitForPackets(3));

    // The stream asks the callback only after empty passes, and its -1 is final, so the flag is
    // set after the last packet was decoded.
    exitNow = true;
    thread.wait();
    EXPECT_TRUE(thread.isFinished());
    EXPECT_EQ(thread.contextId(), 7u);
    EXPECT_EQ(services.log.packetsConsumed(), 3u);
}

// The whole road: a graphics context whose consumer is a real render thread, and a guest that asks
// for a reply larger than the reply ring, never drains it and keeps rewriting host_state. The
// context's destruction still ends the render thread.
TEST(RingRenderThreadTest, ContextDestructionEndsARenderThreadStuckOnAHostileGuest) {
    using namespace tavoro::emulation;
    using namespace tavoro::emulation::asg;
    using nimbrel::testing::FakeAddressSpaceMonitor;
    nimbrel::testing::FakeRenderThreadServices services;
    FakeAddressSpaceMonitor monitor;
    asgSetControlOps(addressSpaceDeviceOps());
    AsgConsumerHooks hooks;
    hooks.create = [](asg_context context, tavoro::base::Stream* load, ConsumerCallbacks cb,
                      uint32_t contextId, uint32_t capsetId,
                      std::optional<std::string> name) -> ConsumerHandle {
        auto* thread = new cindra::RenderThread(context, load, cb, contextId, capsetId, name);
        if (!thread->start()) {
            delete thread;
            return nullptr;
        }
        return thread;
    };
    // The guest keeps at it until the render thread has ended, before the rings go away.
    std::atomic<bool> stopGuest{false};
    std::thread hostile;
    uint32_t* hostState = nullptr;
    hooks.destroy = [&](ConsumerHandle handle) {
        // Called right after the context told the guest to exit: the guest takes it back.
        if (hostState) __atomic_store_n(hostState, kAsgHostStateCanConsume, __ATOMIC_RELEASE);
        auto* thread = static_cast<cindra::RenderThread*>(handle);
        thread->wait();
        delete thread;
        stopGuest = true;
        if (hostile.joinable()) hostile.join();
    };
    asgInstallConsumerHooks(hooks);

    // Whether host_state alone would show the exit depends on the guest's timing: several rounds.
    for (int round = 0; round < 4; ++round) {
        // The destroy hook of the round before has set the flag, and a guest thread started with
        // it set would stop at once.
        stopGuest = false;
        AddressSpaceCreateInfo info;
        auto context = std::make_unique<AddressSpaceGraphicsContext>(info);
        ASSERT_TRUE(context->hasMemory());
        AddressSpaceDevicePingInfo version{0, 1, AsgPingSetVersion};
        context->handlePing(&version);
        ASSERT_NE(context->consumer(), nullptr);

        // The handshake and a packet asking for a 2 MiB reply, as descriptors.
        const asg_context& rings = context->hostContext();
        const uint32_t handshake = 0;
        const auto packet = nimbrel::testing::makeRcPacket(2u << 20);
        std::memcpy(rings.buffer, &handshake, 4);
        std::memcpy(rings.buffer + 4, packet.data(), packet.size());
        // The handshake takes bytes 0 to 3 of the transfer buffer and the 16-byte packet bytes 4
        // to 19, which gives the pairs {0, 4} and {4, 16}.
        const asg_type1_xfer descriptors[2] = {{0, 4}, {4, 16}};
        ASSERT_EQ(shared_ring_write(rings.to_host, descriptors, sizeof(descriptors), 1), 1);
        AddressSpaceDevicePingInfo notify{0, 0, AsgPingNotifyAvailable};
        context->handlePing(&notify);
        // The mask is the ring's size less one, which is all it can hold. Once that much is
        // readable, the ring is full with part of the 2 MiB reply still unsent, so the render
        // thread has to wait in commitBuffer.
        const uint32_t full = rings.from_host_large_xfer.view.mask;
        while (shared_ring_available_read(rings.from_host_large_xfer.ring,
                                          &rings.from_host_large_xfer.view) < full) {
            std::this_thread::yield();
        }

        hostState = rings.host_state;
        // The pointer is captured by value, because rings refers into the context, which is
        // destroyed while this thread still runs.
        hostile = std::thread([&stopGuest, state = rings.host_state] {
            while (!stopGuest.load()) {
                __atomic_store_n(state, kAsgHostStateCanConsume, __ATOMIC_RELEASE);
            }
        });
        // Destruction runs on its own thread so that a render thread that does not end shows as a
        // timeout here.
        auto destroyed = std::async(std::launch::async, [&] { context.reset(); });
        if (destroyed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            std::fprintf(stderr, "the render thread is still pinned by the guest\n");
            std::_Exit(1);  // it cannot be joined
        }
    }
    asgClearAll();
    // The destroy hook refers to locals of this test, so it has to be replaced before they go out
    // of scope.
    asgInstallConsumerHooks({});
}

// A virtio-gpu instance that the device creates from a create info over the caller's memory,
// with its render thread started at once: what the guest writes into the instance's rings is
// decoded after notify pings through the device, and releasing the handle ends the thread.
TEST(RingRenderThreadTest, DeviceInstanceOverExternalMemoryDecodesAfterNotifyPings) {
    using namespace tavoro::emulation;
    using namespace tavoro::emulation::asg;
    nimbrel::testing::FakeRenderThreadServices services;
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    AsgConsumerHooks hooks;
    hooks.create = [](asg_context context, tavoro::base::Stream* load, ConsumerCallbacks cb,
                      uint32_t contextId, uint32_t capsetId,
                      std::optional<std::string> name) -> ConsumerHandle {
        auto* thread = new cindra::RenderThread(context, load, cb, contextId, capsetId, name);
        if (!thread->start()) {
            delete thread;
            return nullptr;
        }
        return thread;
    };
    std::atomic<int> ended{0};
    hooks.destroy = [&ended](ConsumerHandle handle) {
        auto* thread = static_cast<cindra::RenderThread*>(handle);
        thread->wait();
        ended += thread->isFinished() ? 1 : 0;
        delete thread;
    };
    asgInstallConsumerHooks(hooks);

    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    constexpr size_t kExternalSize = 12288 + 1048576;
    // Three times 4096 bytes plus 1 MiB, aligned to 4096. The memory belongs to the test and is
    // freed last, after the render thread that works in it has ended.
    void* external = tavoro::base::alignedAlloc(4096, kExternalSize);
    AddressSpaceCreateInfo info;
    info.handle = ops->addressSpaceNewHandle();
    info.type = static_cast<uint32_t>(AddressSpaceDeviceType::VirtioGpuGraphics);
    // With this set the consumer is expected right after creation, without the version ping that
    // the context in the test above is given first.
    info.createRenderThread = true;
    info.externalAddr = external;
    info.externalAddrSize = kExternalSize;
    info.virtioGpuContextId = 9;
    ops->addressSpaceNewContextFromInfo(&info);
    auto* context = static_cast<AddressSpaceGraphicsContext*>(ops->addressSpaceContextFor(info.handle));
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->consumer(), nullptr);
    // The small ring lies at the very start of the caller's block, which shows that the instance
    // works in that memory and not in its own.
    ASSERT_EQ(static_cast<void*>(context->hostContext().to_host), external);

    AsgGuestRings guest(context->hostContext());
    const auto notify = [&] {
        AddressSpaceDevicePingInfo ping{0, 0, AsgPingNotifyAvailable};
        ops->addressSpacePingWithHostInfo(info.handle, &ping);
        EXPECT_EQ(ping.metadata, 0u);
    };
    const uint32_t handshake = 0;
    guest.sendDescriptor(&handshake, 4);
    const auto first = makePacket(2048, 64);
    guest.sendDescriptor(first.data(), 64);
    notify();
    ASSERT_TRUE(services.log.waitForPackets(1));
    const auto second = nimbrel::testing::makeRcPacket(300);
    guest.sendDescriptor(second.data(), static_cast<uint32_t>(second.size()));
    notify();
    EXPECT_EQ(guest.readReply(304), nimbrel::testing::expectedRcReply(300));
    ASSERT_TRUE(services.log.waitForPackets(2));

    // The hook has waited for the thread by the time this returns, so the count can be checked
    // right away.
    ops->addressSpaceReleaseHandle(info.handle);
    EXPECT_EQ(ops->addressSpaceContextFor(info.handle), nullptr);
    EXPECT_EQ(ended.load(), 1);
    asgClearAll();
    asgInstallConsumerHooks({});
    tavoro::base::alignedFree(external);
}

// Without callbacks of its own the stream reaches the address-space device's DMA operations;
// installed callbacks take their place.
TEST_F(RingStreamTest, DmaGoesToTheDeviceOrTheInstalledCallbacks) {
    using nimbrel::testing::FakeAddressSpaceMonitor;
    FakeAddressSpaceMonitor monitor;
    std::vector<char> memory(4096);
    // Maps guest addresses 0x1000 to 0x1fff onto memory, so 0x1010 is 0x10 bytes in, while 0x9000
    // lies outside and gives null.
    ASSERT_EQ(addressSpaceDeviceOps()->addressSpaceMapMemory(0x1000, memory.data(), 4096), 1);
    auto s = stream();
    EXPECT_EQ(s->mapDmaForReading(0x1010), memory.data() + 0x10);
    EXPECT_EQ(s->mapDmaForReading(0x9000), nullptr);
    s->releaseDma(0x1010);  // no DMA map: nothing to wake

    // Static because the callbacks are lambdas without captures, which could not reach ordinary
    // locals.
    static std::atomic<int> unlocks{0};
    static std::vector<char>* other = new std::vector<char>(64);
    cindra::set_cindra_dma_get_host_addr([](uint64_t) -> void* { return other->data(); });
    cindra::set_cindra_dma_unlock([](uint64_t) { ++unlocks; });
    EXPECT_EQ(s->mapDmaForReading(0x1010), other->data());
    s->releaseDma(0x1010);
    EXPECT_EQ(unlocks.load(), 1);
    // Null takes the callbacks out again. They are global, so a later test would otherwise still
    // be sent to this test's buffer.
    cindra::set_cindra_dma_get_host_addr(nullptr);
    cindra::set_cindra_dma_unlock(nullptr);
}

}  // namespace
