#pragma once

// Keeps the most recent guest command packets of every render thread, and captures of the packets
// between a start and an end, in memory registered with the crash reporter.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "utils/CrashReporting.h"

namespace cindra {

// Header at the start of every crash-reported buffer (little-endian, read from crash dumps).
struct ApiLogHeader {
    char magic[8];           // "GFXAPILO"
    uint32_t formatTag;      // 196679
    uint32_t threadId;       // OS id of the thread that wrote the data
    uint64_t lastWriteTime;  // microseconds since 1970 of the last complete record; 0 until then
    uint32_t writePosition;  // offset in the data area where the next byte goes
    uint32_t committedPosition;  // write position after the last complete record
    uint64_t captureId;      // 0 in a thread's ring
    uint32_t dataSize;       // bytes of the data area
    uint32_t reserved;       // 0
};
static_assert(sizeof(ApiLogHeader) == 48, "crash dumps expect a 48-byte header");

inline constexpr uint32_t kApiLogFormatTag = 196679;
inline constexpr uint32_t kApiLogRingDataSize = 12288;
inline constexpr size_t kApiLogMaxCaptures = 1000;
inline constexpr size_t kApiLogMaxCaptureBytes = 999999;
inline constexpr size_t kApiLogMaxRecordedPacketBytes = 1024;
inline constexpr uint32_t kApiLogMinPacketLength = 8;
inline constexpr uint32_t kApiLogMaxPacketLength = 400u * 1024 * 1024;
// The marker packet {90000, 8} recorded after a packet that runs.
inline constexpr uint32_t kApiLogMarkerPacket[2] = {90000, 8};

namespace detail {

// Copies n bytes. The usual command packet (up to 64 bytes) is copied as overlapping 16-byte
// chunks, without a library call; a marker as one word.
[[gnu::always_inline]] inline void copyPacketBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
    using Chunk = uint8_t[16];
    if (n == 8) {
        std::memcpy(to, from, 8);
    } else if (n >= 16 && n <= 64) {
        Chunk head, tail, second, third;
        std::memcpy(head, from, 16);
        std::memcpy(tail, from + n - 16, 16);
        if (n > 32) {
            std::memcpy(second, from + 16, 16);
            std::memcpy(third, from + n - 32, 16);
            std::memcpy(to + 16, second, 16);
            std::memcpy(to + n - 32, third, 16);
        }
        std::memcpy(to, head, 16);
        std::memcpy(to + n - 16, tail, 16);
    } else {
        std::memcpy(to, from, n);
    }
}

// A record {time, the n bytes, n + 8} at `at`, which has room for its n + 12 bytes.
[[gnu::always_inline]] inline uint8_t* putRecord(uint8_t* at, uint64_t timeUs, const void* bytes,
                                                 uint32_t n) {
    const uint32_t trailer = n + 8;
    std::memcpy(at, &timeUs, sizeof(timeUs));
    copyPacketBytes(at + 8, static_cast<const uint8_t*>(bytes), n);
    std::memcpy(at + 8 + n, &trailer, sizeof(trailer));
    return at + 12 + n;
}

}  // namespace detail

// One crash-reported block: the header followed by a data area written as a ring. Registered with
// the reporter for its whole lifetime (a null reporter registers nothing).
class ApiLogBuffer {
public:
    ApiLogBuffer(CrashReporting* reporter, uint32_t dataSize, uint32_t threadId, uint64_t captureId);
    ~ApiLogBuffer();
    ApiLogBuffer(const ApiLogBuffer&) = delete;
    ApiLogBuffer& operator=(const ApiLogBuffer&) = delete;

    // Writes one field at the write position, wrapping at the end of the data area. A field larger
    // than the data area is refused with an error.
    bool write(const void* bytes, size_t size);
    // Moves the write position on by `size` bytes as if they were written, leaving the data
    // area as it is: for bytes the caller's next writes overwrite anyway.
    void skip(size_t size);
    // Marks everything written so far as complete.
    void commit(uint64_t timeUs) {
        // The crash reporter may read at any time: the record's bytes come before the commit.
        std::atomic_signal_fence(std::memory_order_release);
        mHeader->committedPosition = mHeader->writePosition;
        mHeader->lastWriteTime = timeUs;
    }
    // One whole record {time, the n bytes, n + 8}, committed: the three writes and the commit.
    void writeRecord(uint64_t timeUs, const void* bytes, uint32_t n);
    // Two whole records of the same time, committed once: what writeRecord() of each leaves.
    void writeRecords(uint64_t timeUs, const void* first, uint32_t n, const void* second,
                      uint32_t m);
    // writeRecords() of a packet of n bytes (16 to 64) and an 8-byte second packet, inline
    // where both records fit before the end of the data area (the usual case of a command
    // packet and its marker); writeRecords() otherwise.
    [[gnu::always_inline]] void writeShortRecordAndWord(uint64_t timeUs, const void* first,
                                                        uint32_t n, const void* second) {
        const uint32_t dataSize = mHeader->dataSize;
        const uint32_t pos = mHeader->writePosition;
        const uint64_t size = uint64_t{n} + 32;
        if (n < 16 || n > 64 || size > dataSize - pos) [[unlikely]] {
            writeRecords(timeUs, first, n, second, 8);
            return;
        }
        detail::putRecord(detail::putRecord(mData + pos, timeUs, first, n), timeUs, second, 8);
        const uint64_t next = pos + size;
        mHeader->writePosition = static_cast<uint32_t>(next == dataSize ? 0 : next);
        commit(timeUs);
    }

    const ApiLogHeader& header() const { return *mHeader; }
    const uint8_t* bytes() const { return mBytes.get(); }
    size_t totalSize() const { return mTotalSize; }

private:
    CrashReporting* mReporter;
    size_t mTotalSize;
    std::unique_ptr<uint8_t[]> mBytes;
    ApiLogHeader* mHeader;
    uint8_t* mData;
};

// The records of one capture.
struct ApiCapture {
    std::vector<uint8_t> bytes;
    uint32_t threadId = 0;
};

class GfxApiLogger;

// The offsets and recorded byte counts of the last packets of a walk over a buffer, and the
// record bytes of every packet walked: enough to leave the ring as if all their records were
// written, writing only those it keeps.
struct ApiRecordSpans {
    // A record is at least 20 bytes (an 8-byte packet), so this many cover a ring's data area.
    static constexpr size_t kSpans = 1024;
    static_assert(kSpans * 20 >= kApiLogRingDataSize);
    struct Span {
        size_t offset;
        uint32_t n;
    };

    void add(size_t offset, uint32_t n) {
        spans[count % kSpans] = {offset, n};
        ++count;
        recordBytes += uint64_t{n} + 12;
    }

    Span spans[kSpans];
    uint64_t count = 0;
    uint64_t recordBytes = 0;
};

class ApiPacketRun;

// Per render thread; used only by the thread that created it.
class ApiStreamLogger {
public:
    explicit ApiStreamLogger(GfxApiLogger& gfxApiLogger);
    ~ApiStreamLogger();
    ApiStreamLogger(const ApiStreamLogger&) = delete;
    ApiStreamLogger& operator=(const ApiStreamLogger&) = delete;

    // Records the packets {u32 opcode, u32 length, ...} of `data`: each as {u64 time, the first
    // min(length, bytes left, 1024) bytes, u32 that count + 8}, in the ring and in every ongoing
    // capture. A last packet longer than what is left is recorded only when `allowCutPacket`.
    // False when a length outside the limits stopped the walk (after a warning).
    bool record(const void* data, size_t size, bool allowCutPacket);
    // Records the packet {90000, 8}.
    void recordMarkerPacket();
    // Whether the calling thread owns this logger (the others' records are refused).
    bool ownedByCaller() const;
    // record() of one packet whose length lies within the limits, for a caller that walks the
    // packets itself on the owning thread: its first `n` bytes (n <= 1024, at most the bytes the
    // caller has of it), stamped `timeUs`.
    void recordPacket(const void* packet, uint32_t n, uint64_t timeUs);
    // recordMarkerPacket() stamped `timeUs`, on the owning thread.
    void recordMarkerPacket(uint64_t timeUs);
    // recordPacket(), then recordMarkerPacket(timeUs).
    void recordPacketAndMarker(const void* packet, uint32_t n, uint64_t timeUs);
    // The same, inline for the loop that calls it for every packet.
    [[gnu::always_inline]] void recordPacketAndMarkerInline(const void* packet, uint32_t n,
                                                            uint64_t timeUs) {
        if (!mCaptures.empty()) [[unlikely]] {
            recordPacketAndMarker(packet, n, timeUs);
            return;
        }
        mRing.writeShortRecordAndWord(timeUs, packet, n, kApiLogMarkerPacket);
    }
    void startCapture(uint64_t id);
    void endCapture(uint64_t id);

    const ApiLogBuffer& ring() const { return mRing; }

private:
    friend class ApiPacketRun;
    // The records of `walked` (spans of `bytes`) in the ring, written or skipped: only those the
    // ring still holds at the end are written.
    void writeRingTail(const uint8_t* bytes, const ApiRecordSpans& walked, uint64_t now);
    // record() of bytes [start, end), whose packets before `tail` (a packet boundary) make
    // `headRecordBytes` bytes of records: only [tail, end) is walked when its records fill the
    // ring.
    bool recordRun(const uint8_t* bytes, size_t start, size_t tail, size_t end,
                   uint64_t headRecordBytes);

    // Appends the record {time, the n bytes, n + 8} to every ongoing capture.
    void appendToCaptures(uint64_t timeUs, const uint8_t* bytes, uint32_t n);

    GfxApiLogger* mGfxApiLogger;
    uint32_t mThreadId;
    ApiLogBuffer mRing;
    std::unordered_map<uint64_t, ApiCapture> mCaptures;
};

// Records the packets of a buffer that its caller walks itself, one whole packet after the
// other from the start (a deferred command stream): the ring and the open captures end as
// record() of the same packets leaves them. The caller says now and then how far its walk has
// come, with its counts; the packets up to there are written once kFlushBytes of them wait, and
// at the end of the run. Only the ring's tail is walked again to be written: the records before
// it only move the ring's position, by the caller's counts, so that the walk itself pays almost
// nothing per packet. The buffer must stay readable, its packet headers unchanged, until then.
// A null logger records nothing.
class ApiPacketRun {
public:
    static constexpr size_t kFlushBytes = 1024 * 1024;

    // How far a walk has come: the end of the last packet handed, the packets handed in all and
    // their bytes past kApiLogMaxRecordedPacketBytes in all (what their records leave out).
    struct Mark {
        size_t end = 0;
        uint64_t packets = 0;
        uint64_t cutBytes = 0;
    };

    ApiPacketRun(ApiStreamLogger* logger, const uint8_t* buffer)
        : mLogger(logger), mBuffer(buffer) {}
    ~ApiPacketRun() { flush(); }
    ApiPacketRun(const ApiPacketRun&) = delete;
    ApiPacketRun& operator=(const ApiPacketRun&) = delete;

    // The packets handed so far, never fewer than at the last call. A last packet whose length
    // is outside the logger's limits is handed as its 8-byte header (and not counted): it ends
    // the run there, with record()'s warning.
    void reach(const Mark& mark) {
        mTail = mLast;
        mLast = mark;
        if (mLast.end - mStart.end >= kFlushBytes) flush();
    }
    // Writes the packets handed since the last flush.
    void flush();

private:
    ApiStreamLogger* mLogger;
    const uint8_t* mBuffer;
    Mark mStart;  // the first packet not yet written
    Mark mTail;   // the reach before the last: where the walk of the ring's tail starts
    Mark mLast;   // the last reach
};

// Process-wide: the completed captures and the saved capture buffers.
class GfxApiLogger {
public:
    explicit GfxApiLogger(CrashReporting* reporter);
    ~GfxApiLogger();
    GfxApiLogger(const GfxApiLogger&) = delete;
    GfxApiLogger& operator=(const GfxApiLogger&) = delete;

    void discardCapture(uint64_t id);
    // Copies a completed capture into its own crash-reported buffer, kept until this logger goes.
    void saveCapture(uint64_t id);

    CrashReporting* reporter() const { return mReporter; }

private:
    friend class ApiStreamLogger;
    size_t completedCaptureCount();
    // Replaces a completed capture with the same id.
    void completeCapture(uint64_t id, ApiCapture&& capture);

    CrashReporting* mReporter;
    std::unordered_map<uint64_t, ApiCapture> mCompletedCaptures;
    std::mutex mLock;
    std::vector<std::unique_ptr<ApiLogBuffer>> mSavedBuffers;
};

}  // namespace cindra
