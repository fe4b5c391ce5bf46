/*
 * Holds the state changes of the packet checksum that are not inline: choosing a version, closing
 * a written packet, saving and restoring, and the instance of each thread. addBuffer opens a
 * packet, and a successful writeChecksum, a validate or a resetChecksum closes it. Both directions
 * share one running length but count their packets separately, so one packet must be closed before
 * the next is added.
 */
#include "stream-servers/decoders/ChecksumCalculator.h"

#include <cstring>

bool ChecksumCalculator::setVersion(uint32_t version) {
    if (version > kMaxVersion || m_isEncodingChecksum) {
        return false;
    }
    m_version = version;
    m_checksumSize = version == 1 ? 8 : 0;
    return true;
}

bool ChecksumCalculator::writeChecksum(void* out, size_t outLength) {
    // The packet stays open with its length kept, so the call can be repeated with a larger
    // buffer. In version 0 the size is 0, so this passes for any `outLength` and `out` is not
    // touched.
    if (outLength < m_checksumSize) {
        return false;
    }
    if (m_version == 1) {
        const uint32_t words[2] = {computeV1Checksum(), m_writeCounter};
        std::memcpy(out, words, sizeof(words));
        m_v1BufferTotalLength = 0;
    }
    m_isEncodingChecksum = false;
    // Version 0 packets are counted too.
    ++m_writeCounter;
    return true;
}

void ChecksumCalculator::resetChecksum() {
    m_v1BufferTotalLength = 0;
    m_isEncodingChecksum = false;
}

void ChecksumCalculator::save(tavoro::base::Stream* stream) const {
    stream->writeByte(static_cast<uint8_t>(m_checksumSize));
    stream->writeBe32(m_version);
    stream->writeBe32(m_readCounter);
    stream->writeBe32(m_writeCounter);
}

void ChecksumCalculator::load(tavoro::base::Stream* stream) {
    // Read only to reach the version that follows it in the stream.
    const uint32_t size = stream->readByte();
    const uint32_t version = stream->readBe32();
    const uint32_t readCounter = stream->readBe32();
    const uint32_t writeCounter = stream->readBe32();
    // A saved state that no version gives is not taken over: the size always follows the version.
    m_version = version == 1 ? 1 : 0;
    m_checksumSize = m_version == 1 ? 8 : 0;
    (void)size;
    m_readCounter = readCounter;
    m_writeCounter = writeCounter;
}

ChecksumCalculator* threadChecksumCalculator() {
    thread_local ChecksumCalculator calculator;
    return &calculator;
}

bool setThreadChecksumVersion(uint32_t version) {
    return threadChecksumCalculator()->setVersion(version);
}

bool writeChecksumForPacket(ChecksumCalculator* calculator, const void* buffer, size_t length,
                            void* out, size_t outLength) {
    calculator->addBuffer(buffer, length);
    return calculator->writeChecksum(out, outLength);
}

bool validateChecksumForPacket(ChecksumCalculator* calculator, const void* buffer, size_t length,
                               const void* checksum, size_t checksumLength) {
    (void)buffer;
    return calculator->validatePacket(length, checksum, checksumLength);
}
