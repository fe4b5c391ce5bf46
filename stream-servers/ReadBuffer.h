#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"

class IOStream;

// The render thread's read-ahead buffer: pulls bytes from an IOStream until at least one whole
// packet is buffered. Sizes are 64-bit throughout. The block grows with the bytes that arrive,
// never ahead of them: a packet header that claims a large size costs nothing until its payload
// is there. A stream that can lend its own storage (IOStream::readsInPlace) is read without a
// copy while whole packets arrive in one piece.
class ReadBuffer {
public:
    // The block never grows past this; a larger packet cannot be buffered.
    static constexpr size_t kMaxSize = size_t{1} << 30;
    // Shorter runs are copied: gathering many small sends into one block lets one decode pass
    // take them all.
    static constexpr size_t kMinLent = 4096;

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
    // The size of the buffer's own block (bytes lent by the stream are not counted).
    size_t size() const { return m_size; }

    void save(tavoro::base::Stream* stream) const;
    // False, with an error line and nothing buffered, when the saved state is corrupt. The
    // saved block size is only a hint: the block grows as the saved bytes are read, no further.
    bool load(tavoro::base::Stream* stream);

    void printStats();

private:
    // Makes room for `want` more bytes behind the buffered ones, by moving them to the front or
    // growing the block; a want above half the block asks only for half of it, so the block
    // grows in bounded steps as data comes. False when growing failed.
    bool makeRoom(size_t want);
    // Replaces the block by one of `newSize` bytes holding the buffered bytes at its start.
    bool resize(size_t newSize);
    // Copies lent bytes into the own block, so the stream may reuse its storage.
    bool takeBorrowed();

    unsigned char* m_buf;
    unsigned char* m_readPtr;
    size_t m_size;
    size_t m_validData = 0;
    double m_tailMoveTimeUs = 0;
    size_t m_minFreeTail = 0;
    bool m_borrowed = false;  // m_readPtr points into storage the stream lent
};
