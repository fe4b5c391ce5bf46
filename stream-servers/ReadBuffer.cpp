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

bool ReadBuffer::resize(size_t newSize) {
    unsigned char* fresh = static_cast<unsigned char*>(std::malloc(newSize));
    if (!fresh) {
        ERR("Failed to alloc %zu bytes for ReadBuffer", newSize);
        return false;
    }
    std::memcpy(fresh, m_readPtr, m_validData);
    std::free(m_buf);
    m_buf = fresh;
    m_readPtr = fresh;
    m_size = newSize;
    return true;
}

bool ReadBuffer::takeBorrowed() {
    m_borrowed = false;
    if (m_validData > m_size) {
        // resize copies from the lent bytes m_readPtr still points at.
        if (m_validData <= kMaxSize && resize(std::max(std::min(m_size * 2, kMaxSize), m_validData))) {
            return true;
        }
        m_readPtr = m_buf;
        m_validData = 0;
        return false;
    }
    std::memcpy(m_buf, m_readPtr, m_validData);
    m_readPtr = m_buf;
    return true;
}

bool ReadBuffer::makeRoom(size_t want) {
    const size_t room = std::min(want, std::max<size_t>(m_size / 2, 1));
    const size_t tail = m_size - static_cast<size_t>(m_readPtr - m_buf) - m_validData;
    if (tail >= room) {
        return true;
    }
    if (m_size - m_validData >= room) {
        std::memmove(m_buf, m_readPtr, m_validData);
        m_readPtr = m_buf;
        return true;
    }
    // Here more than half of the block holds data that arrived: doubling keeps the block within
    // four times the buffered bytes.
    if (m_size >= kMaxSize) {
        ERR("Failed to alloc room for %zu more bytes in ReadBuffer of %zu bytes", want, m_size);
        return false;
    }
    return resize(std::max(std::min(m_size * 2, kMaxSize), m_validData + room));
}

int64_t ReadBuffer::fillFrom(IOStream* stream, size_t minimum) {
    const size_t need = minimum > m_validData ? minimum - m_validData : 0;
    if (m_borrowed && !takeBorrowed()) {
        return -1;
    }
    size_t total = 0;
    if (m_validData == 0 && need > 0 && stream->readsInPlace()) {
        unsigned char* lent = nullptr;
        size_t length = 0;
        if (!stream->readInPlace(&lent, &length, kMinLent)) {
            return -1;
        }
        if (length > 0) {
            m_readPtr = lent;
            m_validData = length;
            m_borrowed = true;
            if (length >= need) {
                return static_cast<int64_t>(length);
            }
            // A packet that goes on in later sends: its start moves into the own block.
            if (!takeBorrowed()) {
                return -1;
            }
            total = length;
        }
    }

    for (;;) {
        const size_t stillNeeded = need > total ? need - total : 0;
        if (!makeRoom(std::max(stillNeeded, m_minFreeTail))) {
            break;
        }
        size_t length = m_size - static_cast<size_t>(m_readPtr - m_buf) - m_validData;
        if (length == 0 || !stream->readRaw(m_readPtr + m_validData, &length) || length == 0) {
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
    // Lent bytes may outnumber the own block: the saved size covers them.
    stream->writeBe32(static_cast<uint32_t>(std::max(m_size, m_validData)));
    stream->writeBe32(static_cast<uint32_t>(m_validData));
    stream->write(m_readPtr, m_validData);
}

bool ReadBuffer::load(tavoro::base::Stream* stream) {
    const uint32_t size = stream->readBe32();
    m_borrowed = false;
    m_readPtr = m_buf;
    m_validData = 0;
    const uint32_t valid = stream->readBe32();
    if (valid > size || size > tavoro::base::kMaxStreamBufferLength) {
        ERR("Corrupt ReadBuffer snapshot: %u valid bytes in a buffer of %u", valid, size);
        return false;
    }
    // The block grows as the saved bytes arrive, never to a size the stream only claims.
    size_t done = 0;
    while (done < valid) {
        const size_t piece = std::min<size_t>(valid - done, tavoro::base::kStreamLoadChunk);
        if (m_size < done + piece) {
            m_validData = done;
            if (!resize(std::min<size_t>(std::max(m_size * 2, done + piece), valid))) {
                m_validData = 0;
                return false;
            }
        }
        if (stream->read(m_buf + done, piece) != static_cast<ssize_t>(piece)) {
            ERR("Corrupt ReadBuffer snapshot: %u valid bytes stored, the stream ends before byte "
                "%zu",
                valid, done + piece);
            m_validData = 0;
            return false;
        }
        done += piece;
    }
    m_validData = valid;
    return true;
}

void ReadBuffer::printStats() {
    std::printf("ReadBuffer::%s: tail move time %f ms\n", "printStats", m_tailMoveTimeUs / 1000);
    m_tailMoveTimeUs = 0;
}
