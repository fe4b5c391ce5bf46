/*
 * Keeps a CPU copy of a guest's buffer in step with the stores made to it, and carries buffers
 * through snapshots. A store changes the shadow and marks the written bytes pending;
 * claimConversions later hands those ranges to the code that converts them into the separate
 * converted copy. Saving prefers the bytes held by the host and falls back to the shadow, while
 * loading fills only the shadow, which restore then uploads. Callers hold the shadow lock around
 * stores, and onSave takes it itself when it reads the shadow.
 */
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

using tavoro::base::Stream;

namespace {

// Resizes the shadow copy, new bytes zero; false when there is no memory for it.
bool resizeShadow(std::vector<unsigned char>& shadow, size_t size) {
    try {
        shadow.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// memcpy of a write, with the few-byte writes guests make most often copied in place rather
// than through a library call: overlapping loads and stores cover every length up to 16.
void copyWrite(unsigned char* to, const unsigned char* from, size_t n) {
    // Both loads come before either store in the two middle branches. For n = 11, head covers
    // bytes 0 to 7 and tail bytes 3 to 10; for n = 6 the 4-byte pair covers 0 to 3 and 2 to 5.
    if (n > 16) {
        memcpy(to, from, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        // Covers 1 to 3 bytes without a loop: n = 1 writes byte 0 three times, n = 2 writes bytes
        // 0, 1 and 1, and n = 3 writes 0, 1 and 2.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace

// Reads the fields in the order onSave writes them: size, usage, contents, bound mark.
GLESbuffer::GLESbuffer(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(BUFFER_DATA, "Buffer")) return;
    const uint32_t size = stream->readBe32();
    m_usage = stream->readBe32();
    // The stored size is unsigned and can reach 4294967295, but pending ranges are signed 32-bit,
    // so anything above 2147483647 is refused.
    if (size > kMaxSize) {
        ERR("Buffer record of %u bytes, more than %lld", size, static_cast<long long>(kMaxSize));
        setLoadFailed();
        return;
    }
    if (size != 0) {
        // Read in pieces, so a corrupt size on a short stream costs only what the stream holds.
        std::vector<unsigned char> data;
        size_t done = 0;
        while (done < size) {
            const size_t piece = std::min<size_t>(size - done, tavoro::base::kStreamLoadChunk);
            if (!resizeShadow(data, done + piece)) {
                ERR("Buffer record of %u bytes: out of memory", size);
                setLoadFailed();
                return;
            }
            if (!readExactly(stream, data.data() + done, piece)) {
                ERR("Buffer record cut short: %u bytes stored, the stream ends before byte %zu",
                    size, done + piece);
                setLoadFailed();
                return;
            }
            done += piece;
        }
        // Set only once all the bytes have arrived, so a record cut short keeps size 0 and no
        // shadow.
        m_size = size;
        m_data = std::move(data);
        // The converted copy is not part of a snapshot, so every byte counts as unconverted.
        m_conversions.add(Range(0, static_cast<int>(size)));
    }
    m_everBound = stream->readByte() != 0;
}

GLESbuffer::~GLESbuffer() = default;

void GLESbuffer::ShadowLock::lockContended() {
    for (uint32_t round = 0;; ++round) {
        // Waiters first read the flag, which is cheaper than an exchange, and try to take it only
        // when it looks free. The acquire pairs with the release in unlock, so the new holder sees
        // the previous holder's writes.
        if (!m_held.load(std::memory_order_relaxed) &&
            !m_held.exchange(true, std::memory_order_acquire)) {
            return;
        }
        if (round < 64) {
            _mm_pause();
        } else {
            // The holder may be in a host call for a large store or a draw.
            const uint32_t us = std::min<uint32_t>(1u << std::min<uint32_t>(round - 64, 10), 500);
            // The sleep doubles from 1 microsecond at round 64 to 256 at round 72, and stays at
            // 500 from then on.
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
    }
}

void GLESbuffer::ShadowAccessSet::collect(const GLESbuffer* record) {
    // A record added after lock() would be unlocked by the destructor without ever having been
    // locked.
    if (!record || m_locked) return;
    for (size_t i = 0; i < m_count; ++i) {
        // The lock is not recursive: taking the same record twice would wait forever.
        if (m_records[i] == record) return;
    }
    if (m_count == kMaxRecords) {
        ERR("Shadow access of more than %zu buffers", kMaxRecords);
        return;
    }
    m_records[m_count++] = record;
}

void GLESbuffer::ShadowAccessSet::lock() {
    if (m_locked) return;
    // With one order for all threads, two sets that share records A and B both take the lower
    // address first, so neither can hold one while waiting for the other.
    std::sort(m_records, m_records + m_count);
    for (size_t i = 0; i < m_count; ++i) m_records[i]->m_shadowLock.lock();
    m_locked = true;
}

GLESbuffer::ShadowAccessSet::~ShadowAccessSet() {
    if (!m_locked) return;
    for (size_t i = m_count; i > 0; --i) m_records[i - 1]->m_shadowLock.unlock();
}

bool GLESbuffer::setBuffer(int64_t size, GLenum usage, const void* data, size_t dataLength) {
    if (size < 0) {
        ERR("Buffer data of %lld bytes refused", static_cast<long long>(size));
        return false;
    }
    if (data && dataLength < static_cast<uint64_t>(size)) {
        ERR("Buffer data of %lld bytes refused: only %zu bytes given",
            static_cast<long long>(size), dataLength);
        return false;
    }
    // Built aside, so a failed allocation leaves the record untouched.
    std::vector<unsigned char> shadow;
    const bool shadowed = size <= kMaxSize;
    if (shadowed && !resizeShadow(shadow, static_cast<size_t>(size))) {
        ERR("Buffer data of %lld bytes: out of memory", static_cast<long long>(size));
        return false;
    }
    if (data && shadowed && size != 0) memcpy(shadow.data(), data, static_cast<size_t>(size));
    m_size.store(static_cast<uint64_t>(size), std::memory_order_relaxed);
    m_usage.store(usage, std::memory_order_relaxed);
    m_data = std::move(shadow);
    // The old converted copy has the old size; the next getConvertedData allocates one to match.
    m_converted = {};
    m_conversions.clear();
    if (shadowed) m_conversions.add(Range(0, static_cast<int>(size)));
    return true;
}

bool GLESbuffer::setSubBuffer(int64_t offset, int64_t size, const void* data, size_t dataLength) {
    if (offset < 0 || size < 0) return false;
    if (size != 0 && (!data || dataLength < static_cast<uint64_t>(size))) return false;
    const uint64_t bufferSize = getSize();
    // Subtracting avoids overflow in offset + size. In a 100-byte buffer, offset 90 leaves 10
    // bytes, so a 20-byte write is refused.
    if (static_cast<uint64_t>(offset) > bufferSize ||
        static_cast<uint64_t>(size) > bufferSize - static_cast<uint64_t>(offset)) {
        return false;
    }
    // Comes after the range checks, so a buffer too large for a shadow still has its writes
    // validated; there is just nothing to copy.
    if (size == 0 || !hasShadow()) return true;
    copyWrite(m_data.data() + offset, static_cast<const unsigned char*>(data),
              static_cast<size_t>(size));
    m_conversions.add(Range(static_cast<int>(offset), static_cast<int>(size)));
    return true;
}

void GLESbuffer::claimConversions(const RangeList& requested, RangeList& result) {
    m_conversions.claim(requested, result);
}

unsigned char* GLESbuffer::getConvertedData() {
    if (m_data.empty()) return nullptr;
    if (m_converted.empty()) {
        if (!resizeShadow(m_converted, m_data.size())) {
            ERR("Converted copy of a %llu-byte buffer: out of memory",
                static_cast<unsigned long long>(getSize()));
            return nullptr;
        }
        // A new converted copy holds only zeroes, so ranges claimed earlier have to be converted
        // again.
        m_conversions.clear();
        m_conversions.add(Range(0, static_cast<int>(m_data.size())));
    }
    return m_converted.data();
}

void GLESbuffer::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    // The record holds a 32-bit size and a reader takes at most kMaxSize bytes.
    const uint64_t bufferSize = getSize();
    const bool kept = bufferSize <= static_cast<uint64_t>(kMaxSize);
    if (!kept) {
        ERR("Buffer of %llu bytes is larger than a snapshot keeps: saved empty",
            static_cast<unsigned long long>(bufferSize));
    }
    const uint32_t size = kept ? static_cast<uint32_t>(bufferSize) : 0;
    stream->writeBe32(size);
    stream->writeBe32(getUsage());
    bool written = false;
    // While a restore is still due, the loaded contents are only in the shadow, so the host is not
    // asked.
    if (!needRestore() && size != 0 && GLDispatch::glMapBufferRange && GLDispatch::glUnmapBuffer &&
        GLDispatch::glGetIntegerv && GLDispatch::glBindBuffer) {
        GLint previous = 0;
        // The guest's binding is remembered and put back, so saving does not disturb the current
        // context.
        GLDispatch::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, globalName);
        void* mapped = GLDispatch::glMapBufferRange(GL_ARRAY_BUFFER, 0, size, GL_MAP_READ_BIT);
        if (mapped) {
            stream->write(mapped, size);
            GLDispatch::glUnmapBuffer(GL_ARRAY_BUFFER);
            written = true;
        }
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous));
    }
    // Also reached when the mapping failed, so the contents are still written.
    if (!written && size != 0) {
        ShadowAccess access(this);
        // Another context may have given the buffer new storage since the size was written:
        // the record keeps that size, zero-filled past the bytes there are.
        const size_t have = std::min<size_t>(size, m_data.size());
        if (have) stream->write(m_data.data(), have);
        if (have < size) {
            const std::vector<unsigned char> zeroes(size - have);
            stream->write(zeroes.data(), zeroes.size());
        }
    }
    stream->writeByte(wasEverBound());
}

void GLESbuffer::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    const int globalName = lookup(NamedObjectType::VERTEXBUFFER, localName);
    if (GLDispatch::glBindBuffer) {
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(globalName));
    }
    if (GLDispatch::glBufferData) {
        // Uploads the guest's own bytes, not the converted copy. An empty shadow passes null, and
        // the host then only allocates the size.
        GLDispatch::glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(getSize()), getData(),
                                 getUsage());
    }
}
