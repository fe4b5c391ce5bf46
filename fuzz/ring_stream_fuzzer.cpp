// A ring stream over one guest instance's rings, with a fake guest driven by the input on the same
// thread: the guest acts between the host's reads and whenever the stream runs out of data and
// asks the context what to do. The guest sends descriptors, large transfers and drains replies;
// or it misbehaves: descriptors outside the buffer, stray transfer mode and size words, junk on the
// rings, rewritten positions and host state. While the guest behaves, the stream must deliver
// exactly the bytes the guest sent, in order, and the guest must read exactly the replies the host
// wrote; whatever the guest does, the stream ends or carries on without touching memory outside
// the rings (ASan) and without waiting for ever.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/RingStream.h"
#include "tests/support/AsgGuestRings.h"

namespace {

using cindra::RingStream;
using nimbrel::testing::AsgGuestRings;

constexpr uint32_t kBufferSize = 1u << 14;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ring_stream_fuzzer: %s\n", what);
    std::abort();
}

uint32_t load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

class FakeGuest {
public:
    explicit FakeGuest(FuzzedDataProvider& in) : in(in) { rings.context.host_exiting = &exiting; }

    asg_ring_config& config() { return rings.config(); }
    asg_context& context() { return rings.context; }

    // One action of the guest; false when the script has ended.
    bool act() {
        if (in.remaining_bytes() == 0) return false;
        switch (in.ConsumeIntegralInRange<int>(0, 13)) {
            case 0:
            case 1:
            case 2:
                sendDescriptor();
                break;
            case 3:
                startLarge();
                break;
            case 4:
                endLarge();
                break;
            case 5:
                drainReplies();
                break;
            case 6:  // a descriptor anywhere
                misbehave();
                postDescriptor(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>());
                break;
            case 7:
                misbehave();
                store(&config().transfer_mode, in.ConsumeIntegralInRange<uint32_t>(0, 4));
                break;
            case 8:
                misbehave();
                store(&config().transfer_size, in.ConsumeIntegral<uint32_t>());
                break;
            case 9: {  // junk on a ring, or part of a descriptor
                misbehave();
                const std::vector<uint8_t> junk =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
                const uint32_t n = static_cast<uint32_t>(junk.size());
                if (in.ConsumeBool()) {
                    shared_ring_write(context().to_host, junk.data(), n, 1);
                } else {
                    shared_ring_view_write(context().to_host_large_xfer.ring,
                                           &context().to_host_large_xfer.view, junk.data(), n, 1);
                }
                break;
            }
            case 10: {  // positions the guest owns or not
                misbehave();
                shared_ring* ring = in.ConsumeBool() ? context().to_host
                                  : in.ConsumeBool() ? context().to_host_large_xfer.ring
                                                     : context().from_host_large_xfer.ring;
                store(in.ConsumeBool() ? &ring->write_pos : &ring->read_pos,
                      in.ConsumeIntegral<uint32_t>());
                break;
            }
            case 11:
                misbehave();
                store(context().host_state, in.ConsumeIntegralInRange<uint32_t>(0, 5));
                break;
            case 12:
                misbehave();
                store(&config().buffer_size, in.ConsumeIntegral<uint32_t>());
                break;
            case 13:  // the context goes away
                exiting.store(1);
                break;
        }
        return true;
    }

    // The host's reply bytes as the guest should read them.
    void expectReply(const unsigned char* bytes, size_t n) {
        replies.insert(replies.end(), bytes, bytes + n);
    }
    uint32_t replyRoom() {
        return shared_ring_available_write(context().from_host_large_xfer.ring,
                                           &context().from_host_large_xfer.view);
    }

    FuzzedDataProvider& in;
    AsgGuestRings rings{kBufferSize};
    std::atomic<uint32_t> exiting{0};
    std::deque<uint8_t> sent;     // bytes the stream has still to deliver, while honest
    std::deque<uint8_t> replies;  // reply bytes the guest has still to read
    bool honest = true;

private:
    void misbehave() { honest = false; }

    void postDescriptor(uint32_t offset, uint32_t size) {
        const asg_type1_xfer descriptor{offset, size};
        shared_ring_write(context().to_host, &descriptor, sizeof(descriptor), 1);
    }

    uint32_t consumed() { return load(&config().host_consumed_pos); }

    // The transfer buffer carries commands and replies alike: a guest writes commands only once
    // it has read the replies, and the host replies only to commands it has taken whole.
    bool repliesPending() {
        return !replies.empty() ||
               shared_ring_available_read(context().from_host_large_xfer.ring,
                                          &context().from_host_large_xfer.view) != 0;
    }

    void sendDescriptor() {
        const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(1, kBufferSize);
        if (!honest || largeUnderWay() || repliesPending()) return;
        if (shared_ring_available_write(context().to_host, nullptr) < sizeof(asg_type1_xfer)) {
            return;
        }
        if (mWriteOffset + n > kBufferSize) {
            if (consumed() != mPosted) return;  // the start of the buffer is still in use
            mWriteOffset = 0;
        }
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
        bytes.resize(n, 0x5c);
        std::memcpy(context().buffer + mWriteOffset, bytes.data(), n);
        postDescriptor(mWriteOffset, n);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        mWriteOffset += n;
        mPosted += n;
    }

    bool largeUnderWay() { return load(&config().transfer_mode) == kAsgTransferModeLarge; }

    // A large transfer no larger than the ring has room for: with one thread, a larger one would
    // leave the stream polling for bytes the guest can only write once the stream gives up.
    void startLarge() {
        asg_ring_with_view& ring = context().to_host_large_xfer;
        const uint32_t room = shared_ring_available_write(ring.ring, &ring.view);
        const uint32_t n = std::min(in.ConsumeIntegralInRange<uint32_t>(1, kBufferSize), room);
        if (!honest || largeUnderWay() || repliesPending() || n == 0 || consumed() != mPosted ||
            shared_ring_available_read(context().to_host, nullptr) != 0) {
            return;  // descriptors first: the buffer is shared
        }
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
        bytes.resize(n, 0x3a);
        store(&config().transfer_mode, kAsgTransferModeLarge);
        __atomic_fetch_add(&config().transfer_size, n, __ATOMIC_SEQ_CST);
        if (shared_ring_view_write(ring.ring, &ring.view, bytes.data(), n, 1) != 1) {
            fail("the large ring refused bytes it had room for");
        }
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }

    // Back to descriptors once the stream has taken the whole large transfer.
    void endLarge() {
        if (!honest || !largeUnderWay() || load(&config().transfer_size) != 0) return;
        store(&config().transfer_mode, kAsgTransferModeDescriptors);
        mWriteOffset = 0;
        mPosted = consumed();
    }

    void drainReplies() {
        asg_ring_with_view& ring = context().from_host_large_xfer;
        const uint32_t n = shared_ring_available_read(ring.ring, &ring.view);
        std::vector<uint8_t> bytes(n);
        if (n == 0 || shared_ring_view_read(ring.ring, &ring.view, bytes.data(), n, 1) != 1) {
            return;
        }
        if (!honest) return;
        if (n > replies.size()) fail("the guest read more reply bytes than the host wrote");
        for (uint8_t b : bytes) {
            if (b != replies.front()) fail("reply bytes differ from those the host wrote");
            replies.pop_front();
        }
    }

    uint32_t mWriteOffset = 0;
    uint32_t mPosted = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FakeGuest guest(in);
    bool scriptEnded = false;
    tavoro::emulation::asg::ConsumerCallbacks callbacks;
    // The context's answer when the rings are empty: the guest's turn.
    callbacks.onUnavailableRead = [&] {
        if (!guest.act()) {
            scriptEnded = true;
            return -1;
        }
        return 0;
    };
    auto stream = std::make_unique<RingStream>(guest.context(), callbacks, 131072);
    std::vector<uint8_t> out;
    uint8_t replyByte = 0;

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
            case 1: {  // the render thread reads
                const size_t want = in.ConsumeIntegralInRange<size_t>(1, 3 * kBufferSize);
                out.assign(want, 0);
                size_t length = want;
                const unsigned char* got = stream->readRaw(out.data(), &length);
                if (!got) {
                    if (guest.honest && !scriptEnded && guest.exiting.load() == 0) {
                        fail("the stream ended while the guest behaved");
                    }
                    return 0;
                }
                if (length == 0 || length > want) fail("a read delivered nothing or too much");
                if (stream->protocolError()) fail("a read delivered after a protocol error");
                if (!guest.honest) break;
                if (length > guest.sent.size()) fail("the stream delivered bytes never sent");
                for (size_t i = 0; i < length; ++i) {
                    if (out[i] != guest.sent.front()) fail("delivered bytes differ from those sent");
                    guest.sent.pop_front();
                }
                break;
            }
            case 2: {  // a reply, no larger than the guest has room for (one thread only)
                const size_t n = in.ConsumeIntegralInRange<size_t>(1, guest.replyRoom() + 1);
                if (n > guest.replyRoom() || (guest.honest && !guest.sent.empty())) break;
                unsigned char* reply = stream->alloc(n);
                if (!reply) fail("no room for a reply");
                for (size_t i = 0; i < n; ++i) reply[i] = replyByte++;
                guest.expectReply(reply, n);
                const int sent = stream->flush();
                if (sent < 0 || static_cast<size_t>(sent) > n) fail("flush sent too much");
                if (static_cast<size_t>(sent) != n && guest.honest && guest.exiting.load() == 0) {
                    fail("a reply the guest had room for was cut short");
                }
                break;
            }
            case 3:
                if (!guest.act()) return 0;
                break;
            case 4: {  // a snapshot of the stream, taken up by a new one over the same rings
                tavoro::base::MemStream saved;
                stream->saveState(&saved);
                auto restored = std::make_unique<RingStream>(guest.context(), callbacks, 131072);
                if (!restored->loadState(&saved)) fail("a saved ring stream does not load");
                if (stream->protocolError() || guest.exiting.load() != 0) break;
                stream = std::move(restored);
                break;
            }
        }
    }
    return 0;
}
