#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"

class IOStream;

// The render thread's read-ahead buffer: pulls bytes from an IOStream until at least one whole
// packet is buffered. Sizes are 64-bit throughout.
class ReadBuffer {
public:
    explicit ReadBuffer(size_t size);
    ~ReadBuffer();

    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Keeps at least `n` free bytes behind the buffered data when reading.
    void setMinGrowth(size_t n) { m_minFreeTail = n; }

    // Reads until at least `minimum` bytes are buffered, moving the buffered bytes to the front
    // or growing the block when the free tail is too short. The bytes read by this call, or -1
    // when nothing could be read or growing failed.
    int64_t fillFrom(IOStream* stream, size_t minimum);

    void consume(size_t n) {
        m_validData -= n;
        m_readPtr += n;
    }

    unsigned char* buf() { return m_readPtr; }
    size_t validData() const { return m_validData; }
    size_t size() const { return m_size; }

    void save(tavoro::base::Stream* stream) const;
    // False, with an error line and nothing buffered, when the saved state is corrupt.
    bool load(tavoro::base::Stream* stream);

    void printStats();

private:
    unsigned char* m_buf;
    unsigned char* m_readPtr;
    size_t m_size;
    size_t m_validData = 0;
    double m_tailMoveTimeUs = 0;
    size_t m_minFreeTail = 0;
};
