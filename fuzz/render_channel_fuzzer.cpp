// The guest side of a render channel, fed with the input: a render thread behind a real
// RenderChannelImpl decodes it with the decoder fakes (packets {u32 opcode, u32 size, payload};
// see tests/support/FakeRenderNeighbours.h) and the real renderControl decoder with recording
// handlers.
//
// Input: one configuration byte (bit 0: Vulkan emulation, bit 1: the guest renders GLES itself so
// the thread has no GL part, bit 2: save a snapshot halfway through the writes and afterwards
// restore it into a second channel that gets the second half again, bit 3: register process
// resources for the process id 1), then writes, each a length byte (0..255) followed by that many
// bytes. The first four bytes the thread reads are the connection's handshake word.
//
// The replies must be exactly those the packets ask for, in order, up to the first packet that
// ends the connection (a size outside [8, kMaxPacketSize], no decoder for its opcode, or a
// renderControl packet its decoder refuses). What a renderControl packet gets is what the same
// decoder answers to the same packets on the fuzzing thread; inputs whose renderControl replies
// are large are skipped, as they only cost time. A run
// interrupted by a save and a load must answer the second half as the uninterrupted run does.
// When the input ends cleanly a last packet is sent whose reply proves nothing else came back.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "base/System.h"
#include "fuzz/FuzzRenderServices.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"

namespace {

using cindra::ChannelBuffer;
using cindra::RenderChannel;
using cindra::RenderChannelImpl;
using cindra::RenderThread;
using IoResult = RenderChannel::IoResult;
using Bytes = std::vector<char>;
namespace fakes = nimbrel::testing;

// Fewer writes than the guest-to-host queue holds, so a write never has to wait for room.
constexpr int kMaxWrites = RenderChannelImpl::kGuestToHostCapacity / 2;
// A trailing incomplete packet is completed with zeros when this little is missing.
constexpr uint64_t kMaxCompletion = 64 * 1024;
// Replies that do not come within this long are missing.
constexpr uint64_t kReplyWaitUs = 10'000'000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "render_channel_fuzzer: %s\n", what);
    std::abort();
}

uint32_t le32(const char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

bool within(uint32_t opcode, fakes::OpcodeRange range) {
    return opcode >= range.first && opcode <= range.last;
}

// A renderControl reply larger than this makes the input one to skip.
constexpr size_t kMaxRenderControlReply = 64 * 1024;

// The renderControl decoder as a render thread of the fakes has it, answering on the calling
// thread with that thread's checksum state, which starts anew as a render thread's does.
class RenderControlAnswers {
public:
    RenderControlAnswers() {
        nimbrel::fuzz::renderServices().initRenderControlContext(&mDecoder);
        *threadChecksumCalculator() = ChecksumCalculator();
        mStream.keepEvents = false;
    }

    // Appends the packet's reply; false when the decoder refuses the packet.
    bool answer(const char* packet, uint32_t size, Bytes* replies) {
        mPacket.assign(packet, packet + size);
        mStream.written.clear();
        const size_t n = mDecoder.decode(mPacket.data(), mPacket.size(), &mStream,
                                         threadChecksumCalculator());
        if (n != 0 && n != size) fail("the renderControl decoder split a packet");
        replies->insert(replies->end(), mStream.written.begin(), mStream.written.end());
        return n == size;
    }
    bool replyTooLarge() const { return mStream.tooLarge; }
    // Whether the next packet carries no checksum.
    static bool checksumFree() { return threadChecksumCalculator()->checksumByteSize() == 0; }

private:
    struct BoundedStream : nimbrel::testing::MemoryIOStream {
        void* reserveBuffer(size_t size) override {
            if (size > kMaxRenderControlReply) {
                tooLarge = true;
                return nullptr;
            }
            return MemoryIOStream::reserveBuffer(size);
        }
        bool tooLarge = false;
    };

    renderControl_decoder_context_t mDecoder;
    BoundedStream mStream;
    std::vector<unsigned char> mPacket;
};

// What the decoders answer to a guest byte stream (after its handshake word).
struct Expectation {
    Bytes replies;
    bool endsConnection = false;  // a packet the thread refuses
    uint64_t missing = 0;         // bytes a trailing incomplete packet still needs
    bool partialHeader = false;   // fewer than 8 bytes of a last header
    bool skip = false;            // a renderControl reply too large to wait for
    bool renderControlChecksumFree = true;  // a renderControl packet may follow without checksum
};

Expectation expect(const Bytes& stream, bool vulkan, bool glPart) {
    Expectation e;
    RenderControlAnswers renderControl;
    size_t pos = 0;
    while (pos < stream.size()) {
        if (stream.size() - pos < 8) {
            e.partialHeader = true;
            break;
        }
        const uint32_t opcode = le32(&stream[pos]);
        const uint32_t size = le32(&stream[pos + 4]);
        if (size < RenderThread::kMinPacketSize || size > RenderThread::kMaxPacketSize) {
            e.endsConnection = true;
            break;
        }
        if (stream.size() - pos < size) {
            e.missing = size - (stream.size() - pos);
            break;
        }
        if (within(opcode, fakes::kRenderControlOpcodes)) {
            const bool answered = renderControl.answer(&stream[pos], size, &e.replies);
            if (renderControl.replyTooLarge()) {
                e.skip = true;
                break;
            }
            if (!answered) {
                e.endsConnection = true;
                break;
            }
            pos += size;
            continue;
        }
        const bool known = (glPart && (within(opcode, fakes::kGles1Opcodes) ||
                                       within(opcode, fakes::kGles2Opcodes))) ||
                           (vulkan && within(opcode, fakes::kFakeVulkanOpcodes));
        if (!known) {
            e.endsConnection = true;
            break;
        }
        if (size >= 12) {
            const uint32_t replySize = le32(&stream[pos + 8]);
            if (replySize > 0 && replySize <= nimbrel::fuzz::kMaxFakeReplySize) {
                const Bytes reply = fakes::expectedReply(opcode, replySize);
                e.replies.insert(e.replies.end(), reply.begin(), reply.end());
            }
        }
        pos += size;
    }
    e.renderControlChecksumFree = RenderControlAnswers::checksumFree();
    return e;
}

// Takes every reply that is ready, so the thread never waits long on a full reply queue.
void drainReplies(RenderChannel& channel, Bytes* received) {
    ChannelBuffer reply;
    while (channel.tryRead(&reply) == IoResult::Ok) {
        received->insert(received->end(), reply.begin(), reply.end());
    }
}

// Waits until `want` reply bytes have come or the connection is closed and drained.
void awaitReplies(RenderChannel& channel, Bytes* received, size_t want) {
    const uint64_t deadline = tavoro::base::monotonicUs() + kReplyWaitUs;
    ChannelBuffer reply;
    while (received->size() < want) {
        const IoResult result = channel.readWithDeadline(&reply, deadline);
        if (result == IoResult::Closed) return;
        if (result == IoResult::Timeout) fail("replies missing");
        if (result == IoResult::Ok) received->insert(received->end(), reply.begin(), reply.end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& s = nimbrel::fuzz::renderServices();
    nimbrel::fuzz::forgetRenderControlCalls();
    const uint8_t config = data[0];
    const bool vulkan = (config & 1) != 0;
    const bool glPart = (config & 2) == 0;
    s.vulkan = vulkan;
    s.guestRendersGles = !glPart;
    const bool snapshot = (config & 4) != 0;  // when the input allows (below)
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
    // The handshake word is read in one go: when the first send is shorter, whether the next one
    // is there in time decides, so the replies are only known up to a prefix.
    size_t firstSend = 0;
    for (const auto& write : writes) {
        if (write.second > 0) {
            firstSend = write.second;
            break;
        }
    }
    const bool handshakeRaced = firstSend < 4;
    size_t snapshotAt = writes.size();
    if (snapshot && !handshakeRaced) {
        // Saved once the handshake is in, as a restored thread does not read it again.
        size_t sent = 0;
        for (size_t i = 0; i < writes.size() / 2; ++i) sent += writes[i].second;
        if (sent >= 4) snapshotAt = writes.size() / 2;
    }
    const bool takeSnapshot = snapshotAt < writes.size();

    // The stream the thread decodes, past its 4-byte handshake word, and what it must answer.
    Bytes guestBytes;
    for (const auto& [bytes, length] : writes) guestBytes.insert(guestBytes.end(), bytes, bytes + length);
    Bytes tail;  // sent after the input when it ends cleanly
    bool proven = false;  // the tail ends with a packet whose reply proves the count
    Bytes decoded(guestBytes.begin() + static_cast<long>(std::min<size_t>(4, guestBytes.size())),
                  guestBytes.end());
    Expectation e = expect(decoded, vulkan, glPart);
    if (e.skip) return 0;
    if (!handshakeRaced && !e.endsConnection && !e.partialHeader && e.missing <= kMaxCompletion) {
        // Completed with zeros, then a packet whose reply the thread sends only after everything
        // before it: a renderControl one while the guest has selected no checksum, else a fake
        // one the thread has a decoder for.
        tail.assign(e.missing, 0);
        Bytes completed = decoded;
        completed.insert(completed.end(), tail.begin(), tail.end());
        const Expectation c = expect(completed, vulkan, glPart);
        if (c.skip) return 0;
        Bytes last;
        if (!c.endsConnection) {
            if (c.renderControlChecksumFree) {
                last = fakes::makeRcPacket(8);
            } else if (glPart) {
                last = fakes::makePacket(fakes::kGles2Opcodes.first, 12, 8);
            } else if (vulkan) {
                last = fakes::makePacket(fakes::kFakeVulkanOpcodes.first, 12, 8);
            }
        }
        proven = !last.empty();
        tail.insert(tail.end(), last.begin(), last.end());
        decoded.insert(decoded.end(), tail.begin(), tail.end());
        e = expect(decoded, vulkan, glPart);
        if (e.skip) return 0;
    }
    // With the last packet answered, no reply can still be on its way: the count is exact.
    const bool exact = proven || e.endsConnection;

    // The guest side as a driver runs it: writes, asking to be told when replies arrive, and
    // taking them without blocking.
    auto send = [&](RenderChannelImpl& channel, size_t from, size_t to, Bytes* received) {
        for (size_t i = from; i < to; ++i) {
            // Closed once the thread has ended the connection; the rest is then refused too.
            channel.tryWrite(nimbrel::fuzz::channelBufferOf(writes[i].first, writes[i].second));
            channel.addWantedEvents(RenderChannel::CanRead);
            drainReplies(channel, received);
        }
    };
    auto finish = [&](RenderChannelImpl& channel, Bytes* received) {
        if (!tail.empty()) channel.tryWrite(nimbrel::fuzz::channelBufferOf(
            reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
        awaitReplies(channel, received, e.replies.size());
        if (exact) {
            // A refused packet closes the connection: wait for that, then take what is left.
            if (e.endsConnection && !channel.renderThread()->wait()) fail("thread not joined");
            drainReplies(channel, received);
        }
        const bool match =
            exact ? *received == e.replies
                  : received->size() <= e.replies.size() &&
                        std::equal(received->begin(), received->end(), e.replies.begin());
        if (!match) fail("replies differ from what the packets ask");
        channel.stop();
    };
    std::atomic<int> events{0};
    auto connect = [&](tavoro::base::Stream* load) {
        auto channel = std::make_unique<RenderChannelImpl>(load);
        channel->setStateCallback([&events](RenderChannel::State) { ++events; });
        return channel;
    };

    tavoro::base::MemStream saved;
    bool restoreLive = false;
    Bytes beforeSave;
    {
        auto channel = connect(nullptr);
        Bytes received;
        send(*channel, 0, snapshotAt, &received);
        if (takeSnapshot) {
            RenderThread* thread = channel->renderThread();
            thread->pauseForSnapshot();
            thread->waitForSnapshotStep();
            channel->saveState(&saved);
            // A connection the thread had already closed is saved without its queues.
            restoreLive = !channel->isStopped();
            thread->resumeAfterSnapshot();
            beforeSave = received;
        }
        send(*channel, snapshotAt, writes.size(), &received);
        finish(*channel, &received);
    }
    if (takeSnapshot) {
        // The guest goes on after a load with the writes it had not made when the state was
        // saved, and must get the same answers as the uninterrupted run.
        auto restored = connect(&saved);
        restored->renderThread()->resumeAfterSnapshot();
        Bytes received = beforeSave;
        send(*restored, snapshotAt, writes.size(), &received);
        if (restoreLive) {
            finish(*restored, &received);
        } else {
            if (!restored->renderThread()->wait()) fail("thread not joined");
            if (!restored->isStopped()) fail("a closed connection restored as live");
            restored->stop();
        }
    }
    return 0;
}
