// The renderControl decoder over guest bytes, as a render thread offers them.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start; bit 1: replies cannot
// get a buffer, for the guest bytes; bit 2: encoded packets first), then, with bit 2, one byte
// per packet, b: the command's opcode is 10000 + b % 70 and b / 70 picks the packet:
//   0: as a guest encodes it;
//   1: one byte short (its length field too), which the decoder must refuse;
//   2: with a wrong checksum (while one is in effect), which the decoder must refuse;
//   3: with no room for its reply, which the decoder must refuse (commands that reply).
// rcSelectChecksumHelper is followed by the version it selects; 0xff ends the list; the rest
// of the input is guest bytes as they stand.
//
// Handlers read every input byte and write every output byte that their command's length rules
// give them, so that a view shorter than the rules promise shows up under the sanitizers.
// rcSelectChecksumHelper switches the checksum state the decoder was given, as the render
// thread's handler does, so that the checksum path runs from the next packet on. Decoding must
// consume only whole packets, never more than it was given, and stop when a pass consumes
// nothing. An encoded packet must reach its handler with the arguments it was encoded with, and
// its reply must be as long as the command's rules say, carry the handler's result and a
// checksum that verifies; a refused packet must be left unconsumed, with no handler called.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoders/renderControl_dec.h"
#include "decoders/renderControl_enc.h"
#include "fuzz/DecoderFuzzSupport.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

namespace {

using nimbrel::testing::renderControlEncoder;
using nimbrel::testing::renderControlExpectedReply;
using nimbrel::testing::renderControlRecordedCall;

constexpr uint32_t kFirstOpcode = 10000;
constexpr uint32_t kCommands = 70;
constexpr uint32_t kSelectChecksum = 10028;
constexpr uint8_t kEndOfPackets = 0xff;

enum Variant { kEncoded, kShort, kBadChecksum, kNoReplyRoom };

alignas(8) unsigned char sGuestMemory[4096];
nimbrel::testing::renderControlRecording sRecording;
ChecksumCalculator* sChecksum = nullptr;

void selectChecksum(uint32_t protocol, uint32_t reserved) {
    sRecording.calls.push_back({kSelectChecksum, {protocol, reserved}, {}, true});
    sChecksum->setVersion(protocol);
}

[[noreturn]] void mismatch(const char* what, uint32_t opcode) {
    std::fprintf(stderr, "decoded %s of opcode %u differs from the encoded one\n", what, opcode);
    std::abort();
}

struct Session {
    renderControl_decoder_context_t decoder;
    nimbrel::fuzz::BoundedStream stream;
    ChecksumCalculator checksum;
    renderControlEncoder encoder;

    explicit Session(uint8_t config) {
        nimbrel::testing::installRenderControlRecordingHandlers(&decoder, &sRecording);
        decoder.rcSelectChecksumHelper = &selectChecksum;
        stream.keepEvents = false;
        stream.regions.push_back({0x40000, sGuestMemory, sizeof(sGuestMemory)});
        if (config & 1) {
            checksum.setVersion(1);
            encoder.setChecksumVersion(1);
        }
        sChecksum = &checksum;
    }

    // Decodes what the encoder wrote since `from`: one whole packet, whose call must be `want`.
    void decodeEncoded(size_t from, const renderControlRecordedCall& want) {
        const size_t calls = sRecording.calls.size();
        const size_t n = encoder.bytes.size() - from;
        if (decoder.decode(encoder.bytes.data() + from, n, &stream, &checksum) != n) {
            mismatch("packet length", want.opcode);
        }
        if (sRecording.calls.size() != calls + 1) mismatch("call count", want.opcode);
        const renderControlRecordedCall& got = sRecording.calls.back();
        if (got.opcode != want.opcode || got.scalars != want.scalars || got.inputs != want.inputs ||
            !got.pointersAligned) {
            mismatch("call", want.opcode);
        }
    }

    // Encodes `opcode` as `variant` asks in a copy of the guest's state and offers it to the
    // decoder with a copy of its own: the packet must be refused. False when the command has no
    // reply to be refused for.
    bool refuse(uint32_t opcode, Variant variant) {
        renderControlEncoder side;
        side.sendChecksum = encoder.sendChecksum;
        side.receiveChecksum = encoder.receiveChecksum;
        nimbrel::testing::encodeRenderControlSample(side, opcode);
        std::vector<unsigned char> packet = side.bytes;
        nimbrel::fuzz::BoundedStream sideStream;
        sideStream.keepReplies = false;
        sideStream.keepEvents = false;
        sideStream.regions = stream.regions;
        if (variant == kShort) {
            packet.pop_back();
            const uint32_t length = static_cast<uint32_t>(packet.size());
            std::memcpy(packet.data() + 4, &length, 4);
        } else if (variant == kBadChecksum) {
            packet.back() ^= 0x80;
        } else {
            if (side.replies.empty()) return false;
            sideStream.failReservations = true;
        }
        ChecksumCalculator sideChecksum = checksum;
        sChecksum = &sideChecksum;
        const size_t calls = sRecording.calls.size();
        if (decoder.decode(packet.data(), packet.size(), &sideStream, &sideChecksum) != 0) {
            mismatch("refused packet length", opcode);
        }
        if (sRecording.calls.size() != calls) mismatch("refused packet's call", opcode);
        sChecksum = &checksum;
        return true;
    }

    // Encodes and decodes the packets the input picks; returns the bytes of the input it used.
    size_t run(const uint8_t* data, size_t size) {
        size_t used = 0;
        while (used < size && data[used] != kEndOfPackets) {
            const uint8_t pick = data[used++];
            const uint32_t opcode = kFirstOpcode + pick % kCommands;
            const Variant variant = static_cast<Variant>(pick / kCommands);
            const size_t from = encoder.bytes.size();
            if (opcode == kSelectChecksum) {
                const uint32_t version = used < size ? data[used++] : 0;
                encoder.rcSelectChecksumHelper(version, 0);
                decodeEncoded(from, {kSelectChecksum, {version, 0}, {}, true});
                // The replies are checked later, each with the version it was sent with.
                encoder.sendChecksum.setVersion(version);
                continue;
            }
            const bool checksummed = checksum.checksumByteSize() != 0;
            if (variant == kShort || (variant == kBadChecksum && checksummed) ||
                variant == kNoReplyRoom) {
                if (refuse(opcode, variant)) continue;
            }
            decodeEncoded(from, nimbrel::testing::encodeRenderControlSample(encoder, opcode));
        }
        if (used < size) ++used;  // the end marker
        return used;
    }

    void checkReplies() {
        const std::vector<unsigned char>& written = stream.written;
        size_t at = 0;
        for (const renderControlExpectedReply& reply : encoder.replies) {
            if (written.size() - at < reply.size()) mismatch("reply length", reply.opcode);
            const unsigned char* p = written.data() + at;
            uint64_t outputs = 0;
            for (uint32_t o : reply.outputs) outputs += o;
            if (reply.resultBytes == 4) {
                uint32_t result = 0;
                std::memcpy(&result, p + outputs, 4);
                if (result != reply.opcode - kFirstOpcode + 1) mismatch("result", reply.opcode);
            }
            encoder.receiveChecksum.setVersion(reply.checksumBytes ? 1 : 0);
            if (!encoder.checkReply(p, reply)) mismatch("reply checksum", reply.opcode);
            at += reply.size();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t config = data[0];
    Session s(config);
    size_t used = 1;
    if (config & 4) {
        used += s.run(data + 1, size - 1);
        s.checkReplies();
    }
    std::vector<unsigned char> bytes(data + used, data + size);
    s.stream.keepReplies = false;
    s.stream.failReservations = (config & 2) != 0;
    nimbrel::fuzz::decodeUntilStuck(s.decoder, bytes, &s.stream, &s.checksum);
    sRecording.calls.clear();
    return 0;
}
