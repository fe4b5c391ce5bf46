#include "stream-servers/IOStream.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"

unsigned char* IOStream::alloc(size_t length) {
    if (m_buf && m_free >= length) {
        unsigned char* result = m_buf + (m_bufsize - m_free);
        m_free -= length;
        return result;
    }
    if (m_buf && m_bufsize != m_free) {
        const int committed = commitBuffer(m_bufsize - m_free);
        m_buf = nullptr;
        m_free = 0;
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
    m_buf = nullptr;
    m_free = 0;
    return result;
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
    if (bufsize > tavoro::base::kMaxStreamBufferLength || freeBytes > bufsize) {
        ERR("Corrupt stream snapshot: buffer size %u, free %u", bufsize, freeBytes);
        return false;
    }
    unsigned char* storage = loadState(stream);
    if (!storage) {
        ERR("Corrupt stream snapshot: the buffered bytes could not be restored");
        return false;
    }
    m_bufsize = bufsize;
    if (hasBuffer) {
        // The restored storage must hold the whole output buffer the saved state describes.
        storage = static_cast<unsigned char*>(reserveBuffer(bufsize));
        if (!storage) {
            ERR("Alloc (%u bytes) failed", bufsize);
            return false;
        }
        m_buf = storage;
        m_free = freeBytes;
    }
    return true;
}
