#pragma once

// The checksum that a guest connection may put at the end of every packet and the host at the end
// of every reply. Only lengths and sequence numbers enter it, never the bytes: it catches a packet
// of the wrong length or out of order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/Stream.h"

class ChecksumCalculator {
public:
    static constexpr uint32_t kMaxVersion = 1;

    static uint32_t getMaxVersion() { return kMaxVersion; }
    static const char* getMaxVersionStr() { return "TAVORO_EMU_CHECKSUM_HELPER_v1"; }
    static const char* getMaxVersionStrPrefix() { return "TAVORO_EMU_CHECKSUM_HELPER_v"; }

    // Accepted for 0 and 1 outside a packet; the change applies to the next packet.
    bool setVersion(uint32_t version);
    uint32_t getVersion() const { return m_version; }
    // Bytes of checksum per packet: 0 or 8.
    uint32_t checksumByteSize() const { return m_checksumSize; }

    // Adds a packet's byte count (the bytes are not read).
    void addBuffer(const void*, size_t length) {
        m_isEncodingChecksum = true;
        if (m_version == 1) m_v1BufferTotalLength += static_cast<uint32_t>(length);
    }
    // Writes the checksum of what was added; false, changing nothing, when `outLength` is short.
    bool writeChecksum(void* out, size_t outLength);
    // Checks `expected` against what was added; the read counter moves on either way.
    bool validate(const void* expected, size_t expectedLength) {
        bool ok = expectedLength == m_checksumSize;
        if (ok && m_version == 1) {
            uint32_t words[2];
            std::memcpy(words, expected, sizeof(words));
            ok = words[0] == computeV1Checksum() && words[1] == m_readCounter;
        }
        ++m_readCounter;
        if (m_version == 1) m_v1BufferTotalLength = 0;
        m_isEncodingChecksum = false;
        return ok;
    }
    // addBuffer of a packet's `length` bytes then validate: what the decoders run for every
    // packet, inline.
    bool validatePacket(size_t length, const void* expected, size_t expectedLength) {
        addBuffer(nullptr, length);
        return validate(expected, expectedLength);
    }
    // The running length with its bits in reverse order.
    uint32_t computeV1Checksum() const { return reverseBits(m_v1BufferTotalLength); }
    // Drops a partly added packet.
    void resetChecksum();

    // One byte of checksum size, then version, read counter and write counter big-endian.
    void save(tavoro::base::Stream* stream) const;
    void load(tavoro::base::Stream* stream);

    // A decoder marks the stream broken on a mismatch: its packets are out of step for good, so
    // that none of them may pass on a later try with a counter that has moved on.
    void markStreamBroken() { m_streamBroken = true; }
    bool streamBroken() const { return m_streamBroken; }

    uint32_t readCounter() const { return m_readCounter; }
    uint32_t writeCounter() const { return m_writeCounter; }

    static uint32_t reverseBits(uint32_t value) {
        value = __builtin_bswap32(value);
        value = ((value & 0xf0f0f0f0u) >> 4) | ((value & 0x0f0f0f0fu) << 4);
        value = ((value & 0xccccccccu) >> 2) | ((value & 0x33333333u) << 2);
        value = ((value & 0xaaaaaaaau) >> 1) | ((value & 0x55555555u) << 1);
        return value;
    }

private:
    uint32_t m_version = 0;
    uint32_t m_checksumSize = 0;
    uint32_t m_readCounter = 0;
    uint32_t m_writeCounter = 0;
    bool m_isEncodingChecksum = false;
    uint32_t m_v1BufferTotalLength = 0;
    bool m_streamBroken = false;
};

// The calling thread's checksum state, made zeroed on first use; it lives as long as the thread.
ChecksumCalculator* threadChecksumCalculator();
// setVersion on the calling thread's state.
bool setThreadChecksumVersion(uint32_t version);

// addBuffer then writeChecksum.
bool writeChecksumForPacket(ChecksumCalculator* calculator, const void* buffer, size_t length,
                            void* out, size_t outLength);
// addBuffer then validate.
bool validateChecksumForPacket(ChecksumCalculator* calculator, const void* buffer, size_t length,
                               const void* checksum, size_t checksumLength);
