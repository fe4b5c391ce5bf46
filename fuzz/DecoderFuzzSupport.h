#pragma once

// What the generated decoders' fuzz targets share: a stream that refuses large replies, and the
// render thread's way of offering bytes until a pass consumes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"

namespace nimbrel::fuzz {

// Replies larger than this are refused by the stream, as a stream without memory would.
inline constexpr size_t kMaxReservation = 1 << 20;

class BoundedStream : public nimbrel::testing::MemoryIOStream {
public:
    void* reserveBuffer(size_t size) override {
        if (size > kMaxReservation) return nullptr;
        return MemoryIOStream::reserveBuffer(size);
    }
};

// Decodes whole packets only, never more than given; aborts otherwise.
template <typename Decoder>
void decodeUntilStuck(Decoder& decoder, std::vector<unsigned char>& bytes, BoundedStream* stream,
                      ChecksumCalculator* checksum) {
    size_t position = 0;
    while (position < bytes.size()) {
        const size_t n = decoder.decode(bytes.data() + position, bytes.size() - position, stream,
                                        checksum);
        if (n > bytes.size() - position) std::abort();
        if (n == 0) break;
        position += n;
    }
}

// One input of a generated decoder's fuzz target over its recording table: a configuration
// byte (bit 0: checksum version 1 from the start; bit 1: replies cannot get a buffer), then the
// guest bytes, decoded as a render thread offers them.
template <typename Decoder, typename Recording, typename Install>
int fuzzRecordingDecoder(const uint8_t* data, size_t size, Recording& recording, Install install) {
    if (size < 1) return 0;
    const uint8_t config = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);
    Decoder decoder;
    install(&decoder, &recording);
    BoundedStream stream;
    stream.keepReplies = false;
    stream.keepEvents = false;
    stream.failReservations = (config & 2) != 0;
    ChecksumCalculator checksum;
    if (config & 1) checksum.setVersion(1);
    decodeUntilStuck(decoder, bytes, &stream, &checksum);
    recording.calls.clear();
    return 0;
}

}  // namespace nimbrel::fuzz
