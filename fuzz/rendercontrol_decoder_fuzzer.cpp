// The renderControl decoder over arbitrary guest bytes, as a render thread offers them.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start; bit 1: replies cannot
// get a buffer), then the guest bytes. Handlers read every input byte and write every output
// byte that their command's length rules give them, so that a view shorter than the rules
// promise shows up under the sanitizers. Decoding must consume only whole packets, never more
// than it was given, and stop when a pass consumes nothing.

#include <cstdint>
#include <vector>

#include "decoders/renderControl_dec.h"
#include "decoders/renderControl_enc.h"
#include "fuzz/DecoderFuzzSupport.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

namespace {

alignas(8) unsigned char sGuestMemory[4096];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t config = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);

    static nimbrel::testing::renderControlRecording recording;
    renderControl_decoder_context_t decoder;
    nimbrel::testing::installRenderControlRecordingHandlers(&decoder, &recording);
    nimbrel::fuzz::BoundedStream stream;
    stream.keepReplies = false;
    stream.keepEvents = false;
    stream.failReservations = (config & 2) != 0;
    stream.regions.push_back({0x40000, sGuestMemory, sizeof(sGuestMemory)});
    ChecksumCalculator checksum;
    if (config & 1) checksum.setVersion(1);

    nimbrel::fuzz::decodeUntilStuck(decoder, bytes, &stream, &checksum);
    recording.calls.clear();
    return 0;
}
