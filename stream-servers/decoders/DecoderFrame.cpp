#include "stream-servers/decoders/DecoderFrame.h"

#include <new>

#include "base/Log.h"
#include "base/MemoryCopy.h"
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
    tavoro::base::copyBytes(copy, in.bytes, in.count);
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
    if (m_temporary) tavoro::base::copyBytes(m_reply, m_temporary, m_count);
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
    if (bytes && count) tavoro::base::copyBytes(m_area, bytes, count);
    return m_area;
}

void ScratchView::copyTo(unsigned char* reply, uint32_t count) const {
    if (m_area && count) tavoro::base::copyBytes(reply, m_area, count);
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
