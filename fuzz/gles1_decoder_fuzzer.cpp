// The GLES 1.x decoder over arbitrary guest bytes, as a render thread offers them.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start; bit 1: replies cannot
// get a buffer), then the guest bytes. The recording table's entries read every input byte and
// write every output byte that their command's rules give them, so that a view shorter than the
// rules promise shows up under the sanitizers. Decoding must consume only whole packets, never
// more than it was given, and stop when a pass consumes nothing.

#include <cstdint>

#include "decoders/gles1_dec.h"
#include "decoders/gles1_test_tables.h"
#include "fuzz/DecoderFuzzSupport.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static nimbrel::testing::Gles1Recording recording;
    return nimbrel::fuzz::fuzzRecordingDecoder<gles1_decoder_context_t>(
        data, size, recording, &nimbrel::testing::installGles1RecordingTable);
}
