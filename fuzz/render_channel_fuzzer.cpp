// The guest side of a render channel, fed with the input: a render thread behind a real
// RenderChannelImpl decodes it with the decoder fakes (packets {u32 opcode, u32 size, payload};
// see tests/support/FakeRenderNeighbours.h).
//
// Input: one configuration byte (bit 0: Vulkan emulation, bit 1: the guest renders GLES itself so
// the thread has no GL part, bit 2: save a snapshot halfway through the writes and afterwards
// restore it into a second channel that gets the second half again, bit 3: register process
// resources for the process id 1), then writes, each a length
// byte (0..255) followed by that many bytes. The first four bytes the thread reads are the
// connection's handshake word. The run ends when the guest closes the connection: the thread
// must drain what is queued and end, whatever the bytes were.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzRenderServices.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"

namespace {

using cindra::ChannelBuffer;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using IoResult = RenderChannel::IoResult;

// Fewer writes than the guest-to-host queue holds, so a write never has to wait for room.
constexpr int kMaxWrites = RenderChannelImpl::kGuestToHostCapacity / 2;

// Takes every reply that is ready, so the thread never waits long on a full reply queue.
void drainReplies(RenderChannel& channel) {
    ChannelBuffer reply;
    while (channel.tryRead(&reply) == IoResult::Ok) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& s = nimbrel::fuzz::renderServices();
    const uint8_t config = data[0];
    s.vulkan = (config & 1) != 0;
    s.guestRendersGles = (config & 2) != 0;
    const bool snapshot = (config & 4) != 0;
    const bool withResources = (config & 8) != 0;
    if (withResources && !s.fb.getProcessResources(1)) s.fb.addProcessResources(1);
    if (!withResources) s.fb.takeProcessResources(1);

    // The writes, split by their length bytes.
    std::vector<std::pair<const uint8_t*, size_t>> writes;
    for (size_t pos = 1; pos < size && writes.size() < kMaxWrites;) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        writes.emplace_back(data + pos + 1, length);
        pos += 1 + length;
    }
    const size_t snapshotAt = writes.size() / 2;

    // The guest side as a driver runs it: writes, asking to be told when replies arrive, and
    // taking them without blocking.
    auto send = [&](RenderChannelImpl& channel, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            // Closed once the thread has ended the connection; the rest is then refused too.
            channel.tryWrite(nimbrel::fuzz::channelBufferOf(writes[i].first, writes[i].second));
            channel.addWantedEvents(RenderChannel::CanRead);
            drainReplies(channel);
        }
    };
    std::atomic<int> events{0};
    auto connect = [&](tavoro::base::Stream* load) {
        auto channel = std::make_unique<RenderChannelImpl>(load);
        channel->setStateCallback([&events](RenderChannel::State) { ++events; });
        return channel;
    };

    tavoro::base::MemStream saved;
    bool haveSnapshot = false;
    {
        auto channel = connect(nullptr);
        send(*channel, 0, snapshot ? snapshotAt : writes.size());
        if (snapshot) {
            cindra::RenderThread* thread = channel->renderThread();
            thread->pauseForSnapshot();
            thread->waitForSnapshotStep();
            channel->saveState(&saved);
            thread->resumeAfterSnapshot();
            haveSnapshot = true;
            send(*channel, snapshotAt, writes.size());
        }
        channel->stop();
    }
    if (haveSnapshot) {
        // The guest goes on after a load with the writes it had not made when the state was saved.
        auto restored = connect(&saved);
        restored->renderThread()->resumeAfterSnapshot();
        send(*restored, snapshotAt, writes.size());
        restored->stop();
    }
    return 0;
}
