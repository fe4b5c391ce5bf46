/*
 * Collects output in a buffer obtained from reserveBuffer and hands the filled part to
 * commitBuffer. Callers take space with alloc and write into it; flush, or an alloc that no longer
 * fits, sends what was collected. The filled bytes lie at the front, m_bufsize - m_free of them,
 * and save and load carry these numbers through a snapshot.
 */
#include "stream-servers/IOStream.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"

// The caller must fill the returned bytes before the next flush. With 100 bytes of size and 30
// free, a request for 20 returns offset 70; one for 40 commits the first 70 bytes and reserves
// again.
unsigned char* IOStream::alloc(size_t length) {
    if (m_buf && m_free >= length) {
        unsigned char* result = m_buf + (m_bufsize - m_free);
        m_free -= length;
        return result;
    }
    if (m_buf && m_bufsize != m_free) {
        const int committed = commitBuffer(m_bufsize - m_free);
        // Dropped even if the commit failed, so the same bytes are never committed twice.
        dropBuffer();
        if (committed < 0) {
            ERR("Failed to flush in alloc");
            return nullptr;
        }
    }
    if (length > kMaxBufferSize) {
        ERR("Alloc (%zu bytes) failed: larger than a stream buffer may be", length);
        return nullptr;
    }
    const size_t size = std::max(m_bufsize, length);
    void* storage = reserveBuffer(size);
    if (!storage) {
        ERR("Alloc (%zu bytes) failed", size);
        return nullptr;
    }
    m_buf = static_cast<unsigned char*>(storage);
    m_bufsize = size;
    m_free = size - length;
    return m_buf;
}

int IOStream::flush() {
    int result = 0;
    if (m_buf && m_bufsize != m_free) {
        result = commitBuffer(m_bufsize - m_free);
    }
    dropBuffer();
    return result;
}

// Also shrinks the size after an unusually large request, so that later buffers are not reserved
// that big.
void IOStream::dropBuffer() {
    m_buf = nullptr;
    m_free = 0;
    m_bufsize = std::min(m_bufsize, std::max(kMaxSharedBufferSize, m_configuredSize));
}

int IOStream::writeAll(const void* buffer, size_t size) {
    unsigned char* out = alloc(size);
    if (!out) {
        return -1;
    }
    std::memcpy(out, buffer, size);
    flush();
    return 0;
}

void IOStream::save(tavoro::base::Stream* stream) {
    stream->writeBe32(static_cast<uint32_t>(m_bufsize));
    stream->writeBe32(static_cast<uint32_t>(m_free));
    stream->writeByte(m_buf ? 1 : 0);
    saveState(stream);
}

bool IOStream::load(tavoro::base::Stream* stream) {
    const uint32_t bufsize = stream->readBe32();
    const uint32_t freeBytes = stream->readBe32();
    const bool hasBuffer = stream->readByte() != 0;
    m_buf = nullptr;
    m_free = 0;
    // Without this check the subtraction for `pending` below would wrap around.
    if (freeBytes > bufsize) {
        ERR("Corrupt stream snapshot: buffer size %u, free %u", bufsize, freeBytes);
        return false;
    }
    unsigned char* storage = loadState(stream);
    if (!storage) {
        ERR("Corrupt stream snapshot: the buffered bytes could not be restored");
        return false;
    }
    const size_t restored = writeStorageSize();
    // Later output buffers are reserved at the buffer size, so a size nothing in the stream
    // backs would cost that much memory on every reply.
    const size_t backed = std::max(m_configuredSize, restored);
    m_bufsize = std::min({size_t{bufsize}, backed, std::max(kMaxSharedBufferSize, m_configuredSize)});
    if (hasBuffer) {
        const size_t pending = bufsize - freeBytes;
        if (pending > restored) {
            ERR("Corrupt stream snapshot: %zu pending output bytes, %zu restored", pending,
                restored);
            return false;
        }
        // The limits above may have cut the size below the pending bytes, which must still fit.
        m_bufsize = std::max(m_bufsize, pending);
        // The restored storage must hold the whole output buffer.
        storage = static_cast<unsigned char*>(reserveBuffer(m_bufsize));
        if (!storage) {
            ERR("Alloc (%zu bytes) failed", m_bufsize);
            return false;
        }
        m_buf = storage;
        m_free = m_bufsize - pending;
    }
    return true;
}
