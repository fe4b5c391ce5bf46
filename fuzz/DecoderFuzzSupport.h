#pragma once

// What the generated decoders' fuzz targets share: a stream that refuses large replies, and the
// render thread's way of offering bytes until a pass consumes nothing.

#include <cstddef>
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

}  // namespace nimbrel::fuzz
