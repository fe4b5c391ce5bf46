#include "stream-servers/decoders/DecoderFrame.h"

#include <cstdint>
#include <new>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "base/Log.h"
#include "stream-servers/RenderThread.h"

namespace nimbrel::decoders {

static_assert(kMaxReplyBytes == cindra::RenderThread::kMaxPacketSize,
              "a reply may be as large as a packet, and no larger");

DecoderFaultCounts& decoderFaultCounts() {
    static DecoderFaultCounts counts;
    return counts;
}

bool framingFault(const char* context, const char* command, const char* reason) {
    ++decoderFaultCounts().framing;
    ERR("%s::decode, OP_%s: %s: the packet is refused", context, command, reason);
    return false;
}

bool checksumFault(ChecksumCalculator* checksum, const char* message) {
    checksum->markStreamBroken();
    ++decoderFaultCounts().checksum;
    const size_t length = std::strlen(message);
    const bool lineFeed = length > 0 && message[length - 1] == '\n';
    ERR("%.*s", static_cast<int>(lineFeed ? length - 1 : length), message);
    return false;
}

void copyBytes(void* destination, const void* source, size_t count) {
#if defined(__x86_64__)
    // The library's copy takes the string-move instruction for mid-sized blocks, which runs
    // several times slower when source and destination are not placed alike, as a guest's odd
    // in-buffer and its aligned copy are; unaligned vector loads and stores keep such a copy at
    // the speed of an aligned one.
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    if (count >= 64 && (reinterpret_cast<uintptr_t>(out) ^ reinterpret_cast<uintptr_t>(in)) % 16 != 0) {
        size_t done = 0;
        for (; done + 64 <= count; done += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 48), d);
        }
        if (done < count) std::memcpy(out + done, in + done, count - done);
        return;
    }
#endif
    std::memcpy(destination, source, count);
}

void argumentFault(const char* command, const char* reason) {
    const uint64_t n = ++decoderFaultCounts().argument;
    // The first few, then one in a thousand: a guest repeating a bad call cannot flood the log.
    if (n <= 16 || n % 1000 == 0) {
        ERR("%s: %s: the command is refused (%llu so far)", command, reason,
            static_cast<unsigned long long>(n));
    }
}

const void* InputView::view(const PacketReader::In& in, bool nullWhenEmpty) {
    m_failed = false;
    if (in.count == 0 && nullWhenEmpty) return nullptr;
    if (reinterpret_cast<uintptr_t>(in.bytes) % 8 == 0) return in.bytes;
    unsigned char* copy = m_fixed;
    if (in.count > kFixedTemporaryBytes) {
        m_heap.reset(new (std::nothrow) unsigned char[in.count]);
        if (!m_heap) {
            m_failed = true;
            return nullptr;
        }
        copy = m_heap.get();
    }
    copyBytes(copy, in.bytes, in.count);
    return copy;
}

void* OutputView::view(unsigned char* replyArea, uint32_t count, bool nullWhenEmpty) {
    m_failed = false;
    m_temporary = nullptr;
    if (count == 0 && nullWhenEmpty) return nullptr;
    if (reinterpret_cast<uintptr_t>(replyArea) % 8 == 0) return replyArea;
    unsigned char* area = m_fixed;
    if (count > kFixedTemporaryBytes) {
        m_heap.reset(new (std::nothrow) unsigned char[count]);
        if (!m_heap) {
            m_failed = true;
            return nullptr;
        }
        area = m_heap.get();
    }
    std::memset(area, 0, count);
    m_reply = replyArea;
    m_temporary = area;
    m_count = count;
    return area;
}

void OutputView::copyBack() {
    if (m_temporary) copyBytes(m_reply, m_temporary, m_count);
}

void* ScratchView::view(const unsigned char* bytes, uint32_t count) {
    m_area = m_fixed;
    m_size = kScratchBytes;
    if (count > kScratchBytes) {
        m_heap.reset(new (std::nothrow) unsigned char[count]);
        if (!m_heap) {
            m_failed = true;
            return nullptr;
        }
        m_area = m_heap.get();
        m_size = count;
    }
    std::memset(m_area, 0, m_size);
    if (bytes && count) copyBytes(m_area, bytes, count);
    return m_area;
}

void ScratchView::copyTo(unsigned char* reply, uint32_t count) const {
    if (m_area && count) copyBytes(reply, m_area, count);
}

bool Reply::begin(IOStream* stream, uint64_t outputBytes, uint32_t resultBytes,
                  uint32_t checksumSize) {
    const uint64_t total = outputBytes + resultBytes + checksumSize;
    if (total > kMaxReplyBytes) return false;
    m_bytes = stream->alloc(static_cast<size_t>(total));
    if (!m_bytes) return false;
    std::memset(m_bytes, 0, static_cast<size_t>(total));
    m_stream = stream;
    m_outputBytes = outputBytes;
    m_resultBytes = resultBytes;
    m_checksumSize = checksumSize;
    return true;
}

void Reply::finish(ChecksumCalculator* checksum) {
    if (m_checksumSize != 0) {
        const uint64_t covered = m_outputBytes + m_resultBytes;
        writeChecksumForPacket(checksum, m_bytes, covered, m_bytes + covered, m_checksumSize);
    }
    m_stream->flush();
}

}  // namespace nimbrel::decoders
