// The GLES 1.x decoder over guest bytes, as a render thread offers them.
//
// Input: see fuzzGlDecoder: guest bytes as they stand, or packets encoded from the commands'
// wire layouts. The recording table's entries read every input byte and write every output
// byte that their command's rules give them, so that a view shorter than the rules promise
// shows up under the sanitizers. Decoding must consume only whole packets, never more than it
// was given, and stop when a pass consumes nothing; an encoded packet must reach its entry
// with the arguments it was encoded with (or be refused) and reply as long as its layout says.

#include <cstdint>

#include "decoders/gles1_dec.h"
#include "decoders/gles1_test_tables.h"
#include "fuzz/GlPacketLayout.h"
#include "fuzz_layouts/gles1_packet_layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static nimbrel::testing::Gles1Recording recording;
    return nimbrel::fuzz::fuzzGlDecoder<gles1_decoder_context_t>(
        data, size, recording, &nimbrel::testing::installGles1RecordingTable,
        nimbrel::fuzz::kgles1Layouts);
}
