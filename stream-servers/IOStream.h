#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"

// The stream through which a render thread and its decoders talk to one guest connection: raw
// reads of the guest's command bytes, and an output buffer that decoders fill with replies.
class IOStream {
public:
    // Largest output buffer a stream hands out: a commit reports its size as a signed 32-bit
    // count, so anything larger is refused instead of being cut short.
    static constexpr size_t kMaxBufferSize = 0x7fffffff;
    // Output buffers grow to the largest reply so far, so that replies share them, but not past
    // this: a larger reply gets a buffer of its own size, and the replies after it are not each
    // given that much.
    static constexpr size_t kMaxSharedBufferSize = 64 * 1024;

    explicit IOStream(size_t bufferSize) : m_bufsize(bufferSize), m_configuredSize(bufferSize) {}
    virtual ~IOStream() = default;

    IOStream(const IOStream&) = delete;
    IOStream& operator=(const IOStream&) = delete;

    // Makes the write storage at least `size` bytes long (contents kept); null on failure.
    virtual void* reserveBuffer(size_t size) = 0;
    // Sends the first `size` bytes of the write storage; bytes sent, negative on failure.
    virtual int commitBuffer(size_t size) = 0;
    // alloc, copy and flush; 0, or -1 when no output buffer could be had.
    virtual int writeAll(const void* buffer, size_t size);
    virtual const unsigned char* readFully(void* buffer, size_t length) = 0;
    virtual void* mapDmaForReading(uint64_t guestPhysicalAddress) = 0;
    virtual void releaseDma(uint64_t guestPhysicalAddress) = 0;
    // The same lookup, also giving the size of the guest region behind the address (0 when
    // unknown); only that many bytes may be touched.
    virtual void* mapDmaRegionForReading(uint64_t guestPhysicalAddress, uint64_t* regionSize) {
        *regionSize = 0;
        return mapDmaForReading(guestPhysicalAddress);
    }
    // Reads up to *length bytes into `buffer`; *length becomes the count delivered. Null when the
    // stream is finished (closed, exiting, or paused for a snapshot with nothing delivered).
    virtual const unsigned char* readRaw(void* buffer, size_t* length) = 0;
    // Streams that keep the guest's bytes in buffers of their own can lend them instead of
    // copying. readInPlace blocks like readRaw until bytes are there; when the next run of unread
    // bytes held in one piece is at least `minLent` long it is lent (*bytes, *length) and counts
    // as read, valid until the next read of either kind; a shorter run is left for readRaw
    // (*length 0). False when the stream is finished.
    virtual bool readsInPlace() const { return false; }
    virtual bool readInPlace(unsigned char** bytes, size_t* length, size_t minLent) {
        (void)minLent;
        *bytes = nullptr;
        *length = 0;
        return false;
    }
    virtual void saveState(tavoro::base::Stream* stream) = 0;
    // Restores the buffered input and output; the start of the restored write storage, or null
    // when the stream data is corrupt.
    virtual unsigned char* loadState(tavoro::base::Stream* stream) = 0;
    // Bytes the write storage holds now (after loadState: the bytes it restored).
    virtual size_t writeStorageSize() const = 0;

    // Room for `length` bytes of output, handed out from one buffer until it is full. Null after
    // a failed flush or reservation, and for a length above kMaxBufferSize.
    unsigned char* alloc(size_t length);
    // Commits the pending bytes and drops the output buffer. The commit's result, 0 when nothing
    // was pending.
    int flush();

    void save(tavoro::base::Stream* stream);
    // False, with an error line, when the saved state is corrupt. The saved buffer size is a
    // hint: it is kept only as far as the restored write storage or the configured size backs it.
    bool load(tavoro::base::Stream* stream);

    size_t bufferSize() const { return m_bufsize; }
    size_t pendingBytes() const { return m_buf ? m_bufsize - m_free : 0; }

private:
    // Forgets the output buffer once its bytes are committed.
    void dropBuffer();

    unsigned char* m_buf = nullptr;
    size_t m_bufsize;
    const size_t m_configuredSize;
    size_t m_free = 0;
};
