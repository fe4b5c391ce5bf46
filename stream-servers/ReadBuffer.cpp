#include "stream-servers/ReadBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/IOStream.h"

ReadBuffer::ReadBuffer(size_t size) : m_size(size) {
    m_buf = static_cast<unsigned char*>(std::malloc(size));
    NIMBREL_CHECK(m_buf != nullptr) << "out of memory for a read buffer of " << size << " bytes";
    m_readPtr = m_buf;
}

ReadBuffer::~ReadBuffer() { std::free(m_buf); }

int64_t ReadBuffer::fillFrom(IOStream* stream, size_t minimum) {
    const size_t need = minimum > m_validData ? minimum - m_validData : 0;
    const size_t want = std::max(need, m_minFreeTail);
    size_t tail = m_size - static_cast<size_t>(m_readPtr - m_buf) - m_validData;

    if (tail < want) {
        if (m_size - m_validData >= want) {
            std::memmove(m_buf, m_readPtr, m_validData);
        } else {
            // Grow to at least twice the size, or to room for twice what is missing.
            if (need > (SIZE_MAX - m_validData) / 2 || m_size > SIZE_MAX / 2) {
                ERR("Failed to alloc room for %zu more bytes in ReadBuffer", need);
                return -1;
            }
            const size_t newSize =
                std::max({m_size * 2, m_validData + 2 * need, m_validData + want});
            unsigned char* fresh = static_cast<unsigned char*>(std::malloc(newSize));
            if (!fresh) {
                ERR("Failed to alloc %zu bytes for ReadBuffer", newSize);
                return -1;
            }
            std::memcpy(fresh, m_readPtr, m_validData);
            std::free(m_buf);
            m_buf = fresh;
            m_size = newSize;
        }
        m_readPtr = m_buf;
        tail = m_size - m_validData;
    }

    size_t total = 0;
    while (total < tail) {
        size_t length = tail - total;
        if (!stream->readRaw(m_readPtr + m_validData, &length) || length == 0) {
            break;
        }
        m_validData += length;
        total += length;
        if (total >= need) {
            return static_cast<int64_t>(total);
        }
    }
    return total > 0 ? static_cast<int64_t>(total) : -1;
}

void ReadBuffer::save(tavoro::base::Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(m_size));
    stream->writeBe32(static_cast<uint32_t>(m_validData));
    stream->write(m_readPtr, m_validData);
}

bool ReadBuffer::load(tavoro::base::Stream* stream) {
    const uint32_t size = stream->readBe32();
    m_readPtr = m_buf;
    m_validData = 0;
    if (size > m_size) {
        if (size > tavoro::base::kMaxStreamBufferLength) {
            ERR("Corrupt ReadBuffer snapshot: size %u", size);
            return false;
        }
        unsigned char* fresh = static_cast<unsigned char*>(std::malloc(size));
        if (!fresh) {
            ERR("Failed to alloc %u bytes for ReadBuffer", size);
            return false;
        }
        std::free(m_buf);
        m_buf = fresh;
        m_readPtr = m_buf;
        m_size = size;
    }
    const uint32_t valid = stream->readBe32();
    if (valid > m_size) {
        ERR("Corrupt ReadBuffer snapshot: %u valid bytes in a buffer of %zu", valid, m_size);
        return false;
    }
    if (stream->read(m_buf, valid) != static_cast<ssize_t>(valid)) {
        ERR("Corrupt ReadBuffer snapshot: %u valid bytes stored, the stream ends early", valid);
        return false;
    }
    m_validData = valid;
    return true;
}

void ReadBuffer::printStats() {
    std::printf("ReadBuffer::%s: tail move time %f ms\n", "printStats", m_tailMoveTimeUs / 1000);
    m_tailMoveTimeUs = 0;
}
