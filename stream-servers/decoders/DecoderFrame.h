#pragma once

// The packet frame shared by the generated decoders: bounded reads of a packet's fields, the
// 8-byte-aligned views that handlers get of pointer arguments, the reply, and the fault reports.
//
// Two kinds of malformed packet: a framing fault (the layout or a count runs past the packet, the
// out counts exceed the packet cap, no reply buffer, a checksum mismatch) leaves the packet
// unconsumed, and the render thread then closes the connection; an argument fault (a count breaks
// its command's length rule) refuses the command: its handler is not called and every reply byte
// is still written, zeros and a result of 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "stream-servers/IOStream.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

namespace nimbrel::decoders {

// Largest reply a packet may ask for, outputs, result and checksum together: the render thread's
// cap on a packet.
inline constexpr uint64_t kMaxReplyBytes = 256u << 20;
// Pointer arguments up to this size that need aligning use a fixed buffer instead of the heap.
inline constexpr uint32_t kFixedTemporaryBytes = 1024;

// Process-wide counts of refused packets.
struct DecoderFaultCounts {
    std::atomic<uint64_t> framing{0};
    std::atomic<uint64_t> checksum{0};
    std::atomic<uint64_t> argument{0};
};
DecoderFaultCounts& decoderFaultCounts();

// Each logs its line and counts the fault; the argument fault's line is rate-limited. The framing
// and checksum reports return false, so that a decoder can end on them; the checksum report also
// marks the stream broken.
bool framingFault(const char* context, const char* command, const char* reason);
bool checksumFault(ChecksumCalculator* checksum, const char* message);
void argumentFault(const char* command, const char* reason);

template <typename T>
inline T readLe(const unsigned char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;  // guest packets are little-endian, as is the host
}

// Asks for the stream bytes a few packets ahead of `position`, so that they are in the cache when
// their packets are reached. The guest wrote them on another core, and every call the decoder makes
// runs the host driver's own work between two packets: without it each packet's first bytes are a
// miss the decoder waits for. Nothing is read; nothing past `length` is named.
inline constexpr size_t kDecodePrefetchDistance = 256;
inline void prefetchStreamAhead(const unsigned char* start, size_t position, size_t length) {
    if (length - position > kDecodePrefetchDistance) {
        __builtin_prefetch(start + position + kDecodePrefetchDistance);
    }
}

// Reads the fields of one packet in order. A read past the packet marks it broken and yields
// zeros; nothing beyond `length` bytes from `packet` is touched.
class PacketReader {
public:
    struct In {
        const unsigned char* bytes;
        uint32_t count;
    };

    PacketReader(const unsigned char* packet, uint32_t length) : m_packet(packet), m_length(length) {}

    uint8_t u8() { return scalar<uint8_t>(); }
    int16_t i16() { return scalar<int16_t>(); }
    uint32_t u32() { return scalar<uint32_t>(); }
    int32_t i32() { return scalar<int32_t>(); }
    uint64_t u64() { return scalar<uint64_t>(); }
    int64_t i64() { return scalar<int64_t>(); }
    float f32() { return scalar<float>(); }
    // An input pointer: its count, then its bytes.
    In in() {
        const uint32_t count = u32();
        if (!take(count)) return {nullptr, 0};
        return {m_packet + m_position - count, count};
    }
    // An output pointer: its count only.
    uint32_t outCount() { return u32(); }

    // True when every field lay inside the packet and a checksum of `checksumSize` bytes follows.
    bool finish(uint32_t checksumSize) const {
        return m_ok && m_position + checksumSize <= m_length;
    }
    // Bytes of header and arguments: where the checksum starts.
    uint64_t covered() const { return m_position; }
    const unsigned char* packet() const { return m_packet; }

private:
    bool take(uint64_t n) {
        if (!m_ok || n > m_length - m_position) {
            m_ok = false;
            return false;
        }
        m_position += n;
        return true;
    }
    template <typename T>
    T scalar() {
        if (!take(sizeof(T))) return 0;
        return readLe<T>(m_packet + m_position - sizeof(T));
    }

    const unsigned char* m_packet;
    uint64_t m_length;
    uint64_t m_position = 8;
    bool m_ok = true;
};

// A block of at least the bytes asked for, for a view's temporary above its fixed buffer. It is
// one of its thread's reusable blocks, which grow to the largest temporary the thread has needed
// (so a stream of large packets takes no heap block per packet); a block above
// kMaxKeptTemporaryBytes goes back to the heap when released, so a guest cannot keep a huge one
// pinned. When the thread's blocks are all taken (several views at once) it is a heap block of
// its own. Used on the thread that made it.
//
// The bytes it gives start on a 64-byte boundary half a page away (modulo a page) from `peer`,
// the guest bytes the temporary is copied from or to: a copy between two blocks whose distance
// modulo a page is small runs several times slower (the loads wait on the stores they seem to
// alias), and a guest's in-buffer lies at any address.
inline constexpr size_t kMaxKeptTemporaryBytes = 1u << 20;

class TemporaryBlock {
public:
    TemporaryBlock() = default;
    ~TemporaryBlock() { release(); }
    TemporaryBlock(const TemporaryBlock&) = delete;
    TemporaryBlock& operator=(const TemporaryBlock&) = delete;

    // Null when no memory could be had; an earlier block of this object is released first.
    unsigned char* take(size_t bytes, const void* peer);

    // The thread's reusable blocks (for tests): how many exist and the bytes they hold.
    static size_t threadBlockCount();
    static size_t threadBlockBytes();

private:
    void release();

    struct Slot;
    static Slot* threadSlots();
    Slot* m_slot = nullptr;  // a thread block, or null
    std::unique_ptr<unsigned char[]> m_own;
};

// An 8-byte-aligned, read-only view of an input pointer's bytes: in place when they are aligned,
// else a copy in a fixed buffer or, when larger, in a TemporaryBlock.
class InputView {
public:
    // Null when `nullWhenEmpty` and there are no bytes, or when no heap block could be had
    // (`failed` tells the two apart).
    const void* view(const PacketReader::In& in, bool nullWhenEmpty);
    bool failed() const { return m_failed; }

private:
    alignas(8) unsigned char m_fixed[kFixedTemporaryBytes];
    TemporaryBlock m_heap;
    bool m_failed = false;
};

// An 8-byte-aligned, zeroed area for an output pointer: the reply itself when its place there is
// aligned, else a temporary whose bytes are copied into the reply after the call.
class OutputView {
public:
    void* view(unsigned char* replyArea, uint32_t count, bool nullWhenEmpty);
    bool failed() const { return m_failed; }
    void copyBack();

private:
    alignas(8) unsigned char m_fixed[kFixedTemporaryBytes];
    TemporaryBlock m_heap;
    unsigned char* m_reply = nullptr;
    unsigned char* m_temporary = nullptr;
    uint32_t m_count = 0;
    bool m_failed = false;
};

// A zeroed, 8-byte-aligned host area of at least kScratchBytes for an entry whose reads or
// writes through a pointer its arguments alone decide: it holds a copy of the guest's bytes (an
// input) or becomes the reply's bytes (an output), and never lets the entry touch the packet.
inline constexpr uint32_t kScratchBytes = 4096;

class ScratchView {
public:
    // Null only when no heap block could be had for more than kScratchBytes.
    void* view(const unsigned char* bytes, uint32_t count);
    bool failed() const { return m_failed; }
    // Bytes of the area.
    uint32_t size() const { return m_size; }
    void copyTo(unsigned char* reply, uint32_t count) const;

private:
    alignas(8) unsigned char m_fixed[kScratchBytes];
    TemporaryBlock m_heap;
    unsigned char* m_area = nullptr;
    uint32_t m_size = 0;
    bool m_failed = false;
};

// The reply of one packet: output areas, the result, the checksum, in one allocation from the
// stream, zeroed before the handler runs.
class Reply {
public:
    // False when the reply is over the cap or the stream has no room for it.
    bool begin(IOStream* stream, uint64_t outputBytes, uint32_t resultBytes, uint32_t checksumSize);
    unsigned char* output(uint64_t offset) { return m_bytes + offset; }
    void putResult(const void* result) {
        std::memcpy(m_bytes + m_outputBytes, result, m_resultBytes);
    }
    // Writes the checksum and commits the reply.
    void finish(ChecksumCalculator* checksum);

private:
    IOStream* m_stream = nullptr;
    unsigned char* m_bytes = nullptr;
    uint64_t m_outputBytes = 0;
    uint32_t m_resultBytes = 0;
    uint32_t m_checksumSize = 0;
};

// Validates the checksum after a packet's arguments (a no-op when the checksum is off).
inline bool packetChecksumValid(ChecksumCalculator* checksum, const PacketReader& reader,
                                uint32_t checksumSize) {
    if (checksumSize == 0) return true;
    return checksum->validatePacket(reader.covered(), reader.packet() + reader.covered(),
                                    checksumSize);
}

// The size argument that a handler gets for an output area of `count` bytes holding elements of
// `unit` bytes: never more than the area holds.
inline int64_t clampToArea(int64_t size, uint32_t count, uint32_t unit) {
    const int64_t elements = count / unit;
    return size > elements ? elements : size;
}

// Bytes of one index of a GL index type (GL_UNSIGNED_BYTE, _SHORT, _INT); 0 for another type,
// which the GL refuses itself.
inline int64_t indexBytes(uint32_t type) {
    switch (type) {
        case 0x1401: return 1;
        case 0x1403: return 2;
        case 0x1405: return 4;
        default: return 0;
    }
}

// Whether `in` holds a terminating zero.
inline bool hasTerminator(const PacketReader::In& in) {
    return in.count > 0 && std::memchr(in.bytes, 0, in.count) != nullptr;
}

}  // namespace nimbrel::decoders

namespace nimbrel::decoders {

// Releases a DMA mapping once: where the frame says, or when the packet is given up.
class DmaRelease {
public:
    DmaRelease(IOStream* stream, const void* mapped, uint64_t address)
        : m_stream(mapped ? stream : nullptr), m_address(address) {}
    ~DmaRelease() { release(); }
    DmaRelease(const DmaRelease&) = delete;
    DmaRelease& operator=(const DmaRelease&) = delete;
    void release() {
        if (m_stream) m_stream->releaseDma(m_address);
        m_stream = nullptr;
    }

private:
    IOStream* m_stream;
    uint64_t m_address;
};

}  // namespace nimbrel::decoders
