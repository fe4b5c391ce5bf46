// The GLES 2/3 decoder over arbitrary guest bytes, as a render thread offers them.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start; bit 1: replies cannot
// get a buffer), then the guest bytes. The recording table's entries read every input byte and
// write every output byte that their command's rules give them, so that a view shorter than the
// rules promise shows up under the sanitizers. Decoding must consume only whole packets, never
// more than it was given, and stop when a pass consumes nothing.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoders/gles2_dec.h"
#include "decoders/gles2_test_tables.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"

namespace {

// Replies larger than this are refused by the stream, as a stream without memory would.
constexpr size_t kMaxReservation = 1 << 20;

class BoundedStream : public nimbrel::testing::MemoryIOStream {
public:
    void* reserveBuffer(size_t size) override {
        if (size > kMaxReservation) return nullptr;
        return MemoryIOStream::reserveBuffer(size);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t config = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);

    static nimbrel::testing::Gles2Recording recording;
    static gles2_decoder_context_t decoder;
    static const bool installed = (nimbrel::testing::installGles2RecordingTable(&decoder, &recording), true);
    static_cast<void>(installed);
    BoundedStream stream;
    stream.keepReplies = false;
    stream.keepEvents = false;
    stream.failReservations = (config & 2) != 0;
    ChecksumCalculator checksum;
    if (config & 1) checksum.setVersion(1);

    size_t position = 0;
    while (position < bytes.size()) {
        const size_t n = decoder.decode(bytes.data() + position, bytes.size() - position, &stream,
                                        &checksum);
        if (n > bytes.size() - position) std::abort();
        if (n == 0) break;
        position += n;
    }
    recording.calls.clear();
    return 0;
}
