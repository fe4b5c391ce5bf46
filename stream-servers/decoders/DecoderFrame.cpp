/*
 * Carries a packet's pointer arguments and its reply between the stream's memory and the handlers.
 * The views hand out the stream's own bytes when these are 8-byte aligned, and otherwise a fixed
 * buffer or a TemporaryBlock drawn from a few blocks kept per thread. Reply::begin reserves and
 * zeroes the whole reply, handlers fill it directly or through copyBack and copyTo, and
 * Reply::finish must come last because it flushes the stream. Faults are counted for the whole
 * process.
 */
#include "stream-servers/decoders/DecoderFrame.h"

#include <algorithm>
#include <cstdint>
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
    // The length is tested first so that an empty message does not read the byte before it.
    const bool lineFeed = length > 0 && message[length - 1] == '\n';
    ERR("%.*s", static_cast<int>(lineFeed ? length - 1 : length), message);
    return false;
}

void argumentFault(const char* command, const char* reason) {
    // The atomic increment gives each caller its own number, so threads cannot both take the same
    // place in the log limit.
    const uint64_t n = ++decoderFaultCounts().argument;
    // The first few, then one in a thousand: a guest repeating a bad call cannot flood the log.
    if (n <= 16 || n % 1000 == 0) {
        ERR("%s: %s: the command is refused (%llu so far)", command, reason,
            static_cast<unsigned long long>(n));
    }
}

// `size` includes the spare page that placeFor needs, and is 0 when there is no block.
struct TemporaryBlock::Slot {
    std::unique_ptr<unsigned char[]> block;
    size_t size = 0;
    bool taken = false;
};

namespace {
// A packet's views use at most a few temporaries at once (one per pointer argument).
constexpr size_t kThreadSlots = 4;
}  // namespace

TemporaryBlock::Slot* TemporaryBlock::threadSlots() {
    static thread_local Slot slots[kThreadSlots];
    return slots;
}

namespace {

constexpr size_t kPage = 4096;

// The place in a block of `bytes` + kPage bytes at `block` for bytes copied from or to `peer`.
unsigned char* placeFor(unsigned char* block, const void* peer) {
    // Half a page past the peer's page offset, rounded up to 64. A peer at offset 100 gives 100 +
    // 2048 + 63 = 2211, rounded down to 2176.
    const uintptr_t wanted =
        ((reinterpret_cast<uintptr_t>(peer) + kPage / 2 + 63) & ~uintptr_t{63}) & (kPage - 1);
    // The unsigned difference may wrap, and the mask brings it back into one page. A block at page
    // offset 3000 with 2176 wanted moves on by 3272, to 6272 = 4096 + 2176. The result is at most
    // 4095, which the spare page covers.
    const uintptr_t offset = (wanted - reinterpret_cast<uintptr_t>(block)) & (kPage - 1);
    return block + offset;
}

}  // namespace

unsigned char* TemporaryBlock::take(size_t bytes, const void* peer) {
    // Done first so that this object's own slot is free to be chosen again.
    release();
    if (bytes > SIZE_MAX - kPage) return nullptr;
    const size_t needed = bytes + kPage;
    Slot* slots = threadSlots();
    Slot* slot = nullptr;
    for (size_t i = 0; i < kThreadSlots && !slot; ++i) {
        if (!slots[i].taken) slot = &slots[i];
    }
    if (!slot) {
        m_own.reset(new (std::nothrow) unsigned char[needed]);
        return m_own ? placeFor(m_own.get(), peer) : nullptr;
    }
    // A slot of 8192 bytes asked for 10000 grows to 16384. Doubling stops at
    // kMaxKeptTemporaryBytes; a larger need gets just its own size.
    if (slot->size < needed) {
        // Grown in steps, so a run of slowly growing temporaries reallocates a few times only.
        const size_t grown = std::max(needed, std::min(2 * slot->size, kMaxKeptTemporaryBytes));
        // The old contents are not needed, so the block is freed before the new one is allocated.
        // With the size at 0, a failed allocation leaves an empty slot that is not taken.
        slot->block.reset();
        slot->size = 0;
        slot->block.reset(new (std::nothrow) unsigned char[grown]);
        if (!slot->block) return nullptr;
        slot->size = grown;
    }
    slot->taken = true;
    m_slot = slot;
    return placeFor(slot->block.get(), peer);
}

void TemporaryBlock::release() {
    m_own.reset();
    if (!m_slot) return;
    if (m_slot->size > kMaxKeptTemporaryBytes) {
        m_slot->block.reset();
        m_slot->size = 0;
    }
    m_slot->taken = false;
    m_slot = nullptr;
}

size_t TemporaryBlock::threadBlockCount() {
    size_t n = 0;
    for (size_t i = 0; i < kThreadSlots; ++i) n += threadSlots()[i].size != 0;
    return n;
}

size_t TemporaryBlock::threadBlockBytes() {
    size_t n = 0;
    for (size_t i = 0; i < kThreadSlots; ++i) n += threadSlots()[i].size;
    return n;
}

const void* InputView::view(const PacketReader::In& in, bool nullWhenEmpty) {
    m_failed = false;
    if (in.count == 0 && nullWhenEmpty) return nullptr;
    // An aligned view points into the packet itself; a copy lasts only until this object's next
    // view or its end.
    if (reinterpret_cast<uintptr_t>(in.bytes) % 8 == 0) return in.bytes;
    unsigned char* copy = m_fixed;
    if (in.count > kFixedTemporaryBytes) {
        copy = m_heap.take(in.count, in.bytes);
        if (!copy) {
            m_failed = true;
            return nullptr;
        }
    }
    tavoro::base::copyBytes(copy, in.bytes, in.count);
    return copy;
}

void* OutputView::view(unsigned char* replyArea, uint32_t count, bool nullWhenEmpty) {
    m_failed = false;
    // Makes copyBack do nothing when the view is null or is the reply itself.
    m_temporary = nullptr;
    if (count == 0 && nullWhenEmpty) return nullptr;
    if (reinterpret_cast<uintptr_t>(replyArea) % 8 == 0) return replyArea;
    unsigned char* area = m_fixed;
    if (count > kFixedTemporaryBytes) {
        area = m_heap.take(count, replyArea);
        if (!area) {
            m_failed = true;
            return nullptr;
        }
    }
    // Temporaries are reused, so without this, bytes of an earlier packet could reach the reply
    // wherever the handler writes less than `count`.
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
        m_area = m_heap.take(count, bytes);
        if (!m_area) {
            m_failed = true;
            return nullptr;
        }
        m_size = count;
    }
    // Clears the whole area and not just `count` bytes: with 10 guest bytes, the other 4086 read
    // as zeros.
    std::memset(m_area, 0, m_size);
    if (bytes && count) tavoro::base::copyBytes(m_area, bytes, count);
    return m_area;
}

void ScratchView::copyTo(unsigned char* reply, uint32_t count) const {
    if (m_area && count) tavoro::base::copyBytes(reply, m_area, count);
}

bool Reply::begin(IOStream* stream, uint64_t outputBytes, uint32_t resultBytes,
                  uint32_t checksumSize) {
    // Summed in 64 bits and compared with the cap before it is narrowed to size_t.
    const uint64_t total = outputBytes + resultBytes + checksumSize;
    if (total > kMaxReplyBytes) return false;
    m_bytes = stream->alloc(static_cast<size_t>(total));
    if (!m_bytes) return false;
    // A command that is refused sends these zeros as its reply.
    std::memset(m_bytes, 0, static_cast<size_t>(total));
    m_stream = stream;
    m_outputBytes = outputBytes;
    m_resultBytes = resultBytes;
    m_checksumSize = checksumSize;
    return true;
}

void Reply::finish(ChecksumCalculator* checksum) {
    if (m_checksumSize != 0) {
        // The checksum lies right after the bytes it covers: 12 output bytes and a 4-byte result
        // put it at offset 16, with 0x08000000 as its length word in version 1.
        const uint64_t covered = m_outputBytes + m_resultBytes;
        writeChecksumForPacket(checksum, m_bytes, covered, m_bytes + covered, m_checksumSize);
    }
    m_stream->flush();
}

}  // namespace nimbrel::decoders
