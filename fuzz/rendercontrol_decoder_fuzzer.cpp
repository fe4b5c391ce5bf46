// The renderControl decoder over guest bytes, as a render thread offers them.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start; bit 1: replies cannot
// get a buffer; bit 2: encoded packets first), then, with bit 2, one byte per packet: the
// command (its opcode less 10000, modulo the command count; 0xff ends the list), followed for
// rcSelectChecksumHelper by the version it selects; then guest bytes as they stand.
//
// Handlers read every input byte and write every output byte that their command's length rules
// give them, so that a view shorter than the rules promise shows up under the sanitizers.
// rcSelectChecksumHelper switches the checksum state the decoder was given, as the render
// thread's handler does, so that the checksum path runs from the next packet on. Decoding must
// consume only whole packets, never more than it was given, and stop when a pass consumes
// nothing; each encoded packet must reach its handler with the arguments it was encoded with,
// and its reply must be as long as the command's rules say, carry the handler's result and a
// checksum that verifies.

#include <algorithm>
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

// Encodes the packets the input picks; returns the bytes of the input it used.
// `unanswered` gets the number of packets before the first that has a reply.
size_t encodePicks(const uint8_t* data, size_t size, renderControlEncoder& encoder,
                   std::vector<renderControlRecordedCall>& expected, size_t& unanswered) {
    size_t used = 0;
    unanswered = SIZE_MAX;
    while (used < size && data[used] != 0xff) {
        const uint32_t opcode = kFirstOpcode + data[used++] % kCommands;
        if (opcode != kSelectChecksum) {
            const size_t replies = encoder.replies.size();
            expected.push_back(nimbrel::testing::encodeRenderControlSample(encoder, opcode));
            if (encoder.replies.size() != replies && unanswered == SIZE_MAX) {
                unanswered = expected.size() - 1;
            }
            continue;
        }
        const uint32_t version = used < size ? data[used++] : 0;
        encoder.rcSelectChecksumHelper(version, 0);
        expected.push_back({kSelectChecksum, {version, 0}, {}, true});
        // The replies are checked later, each with the version it was sent with.
        encoder.sendChecksum.setVersion(version);
    }
    if (used < size) ++used;  // the end marker
    return used;
}

void checkReplies(const std::vector<unsigned char>& written, renderControlEncoder& encoder) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t config = data[0];
    renderControlEncoder encoder;
    if (config & 1) encoder.setChecksumVersion(1);
    std::vector<renderControlRecordedCall> expected;
    size_t used = 1;
    size_t unanswered = SIZE_MAX;
    if (config & 4) used += encodePicks(data + 1, size - 1, encoder, expected, unanswered);
    std::vector<unsigned char> bytes = encoder.bytes;
    bytes.insert(bytes.end(), data + used, data + size);

    renderControl_decoder_context_t decoder;
    nimbrel::testing::installRenderControlRecordingHandlers(&decoder, &sRecording);
    decoder.rcSelectChecksumHelper = &selectChecksum;
    nimbrel::fuzz::BoundedStream stream;
    stream.keepReplies = (config & 4) != 0;
    stream.keepEvents = false;
    stream.failReservations = (config & 2) != 0;
    stream.regions.push_back({0x40000, sGuestMemory, sizeof(sGuestMemory)});
    ChecksumCalculator checksum;
    if (config & 1) checksum.setVersion(1);
    sChecksum = &checksum;

    nimbrel::fuzz::decodeUntilStuck(decoder, bytes, &stream, &checksum);

    // A reply that cannot get a buffer stops the stream before its command runs.
    const size_t reached = stream.failReservations ? std::min(unanswered, expected.size())
                                                   : expected.size();
    if (sRecording.calls.size() < reached) mismatch("call count", 0);
    if (stream.failReservations && reached < expected.size() && sRecording.calls.size() != reached) {
        mismatch("unanswered call", expected[reached].opcode);
    }
    for (size_t i = 0; i < reached; ++i) {
        const renderControlRecordedCall& want = expected[i];
        const renderControlRecordedCall& got = sRecording.calls[i];
        if (got.opcode != want.opcode || got.scalars != want.scalars ||
            got.inputs != want.inputs || !got.pointersAligned) {
            mismatch("call", want.opcode);
        }
    }
    if (!stream.failReservations) checkReplies(stream.written, encoder);
    sRecording.calls.clear();
    return 0;
}
