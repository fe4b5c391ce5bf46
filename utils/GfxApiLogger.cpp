/*
 * Records graphics API packets as time-stamped records in a per-thread ring that a crash report
 * can contain, and on request in captures. ApiStreamLogger checks and splits incoming buffers,
 * writes the records to its ApiLogBuffer ring and copies them to the captures in progress. An
 * ended capture moves to GfxApiLogger, where it waits to be discarded or saved into an
 * ApiLogBuffer of its own. A stream logger belongs to the thread that built it, and its ring and
 * captures take no lock; mLock guards the completed captures and saved buffers shared between
 * threads.
 */
#include "utils/GfxApiLogger.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/Log.h"
#include "base/System.h"
#include "base/Thread.h"

namespace cindra {

namespace {

// Appends one field to a capture when the capture stays within its size limit.
void appendField(ApiCapture& capture, const void* bytes, size_t size) {
    if (capture.bytes.size() + size > kApiLogMaxCaptureBytes) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    capture.bytes.insert(capture.bytes.end(), p, p + size);
}

constexpr size_t kCaptureReserve = 8192;

// Walks the packets {u32 opcode, u32 length, ...} of a buffer given to record(), calling
// `visit(offset, n)` for each packet to record, n being its recorded byte count. Stops after a
// cut last packet, and before a length outside the limits: false then, with that length.
template <class Visit>
bool walkPackets(const uint8_t* bytes, size_t size, bool allowCutPacket, uint32_t* badLength,
                 Visit&& visit) {
    size_t pos = 0;
    // `pos` never passes `size`, since a length at or beyond the remaining bytes ends the walk, so
    // the subtraction can't wrap. Fewer than 8 bytes can't hold an opcode and a length and are
    // ignored.
    while (size - pos >= 8) {
        const size_t left = size - pos;
        uint32_t length;
        std::memcpy(&length, bytes + pos + 4, sizeof(length));
        if (length < kApiLogMinPacketLength || length > kApiLogMaxPacketLength) {
            *badLength = length;
            return false;
        }
        if (left < length && !allowCutPacket) return true;
        visit(pos, static_cast<uint32_t>(
                       std::min<size_t>({length, left, kApiLogMaxRecordedPacketBytes})));
        // A cut packet is the last one: its length reaches past the end of the buffer.
        if (length >= left) return true;
        pos += length;
    }
    return true;
}

void warnBadLength(uint32_t length) {
    WARN("Detected invalid packet length %d. Dropping the rest of the buffer",
         static_cast<int>(length));
}

}  // namespace

// The trailing () zeroes the block, so the write position starts at 0 and unwritten data reads as
// zeros. The range is registered last, when the header is filled in.
ApiLogBuffer::ApiLogBuffer(CrashReporting* reporter, uint32_t dataSize, uint32_t threadId,
                           uint64_t captureId)
    : mReporter(reporter),
      mTotalSize(sizeof(ApiLogHeader) + dataSize),
      mBytes(new uint8_t[mTotalSize]()),
      mHeader(reinterpret_cast<ApiLogHeader*>(mBytes.get())),
      mData(mBytes.get() + sizeof(ApiLogHeader)) {
    std::memcpy(mHeader->magic, "GFXAPILO", 8);
    mHeader->formatTag = kApiLogFormatTag;
    mHeader->threadId = threadId;
    mHeader->captureId = captureId;
    mHeader->dataSize = dataSize;
    if (mReporter) mReporter->addMemoryRange(mBytes.get(), mTotalSize);
}

// Runs before the members are destroyed, so the range is withdrawn while its memory still exists.
ApiLogBuffer::~ApiLogBuffer() {
    if (mReporter) mReporter->removeMemoryRange(mBytes.get(), mTotalSize);
}

bool ApiLogBuffer::write(const void* bytes, size_t size) {
    const uint32_t dataSize = mHeader->dataSize;
    if (size > dataSize) {
        ERR("Trying to write more bytes (%zu) than the buffer size (%u)", size, dataSize);
        return false;
    }
    if (size == 0) return true;  // also keeps an empty data area free of a modulo by zero
    const auto* src = static_cast<const uint8_t*>(bytes);
    const uint32_t pos = mHeader->writePosition;
    // Splits at the end of the data area. With 100 bytes of data, position 90 and size 20, ten
    // bytes go to the end, ten to the start, and the position becomes 110 % 100 = 10.
    const size_t first = std::min<size_t>(size, dataSize - pos);
    std::memcpy(mData + pos, src, first);
    std::memcpy(mData, src + first, size - first);
    mHeader->writePosition = static_cast<uint32_t>((pos + size) % dataSize);
    return true;
}

void ApiLogBuffer::skip(size_t size) {
    const uint32_t dataSize = mHeader->dataSize;
    if (dataSize == 0) return;
    // Leaves the position where writing the same number of bytes would have: from 90 in an area of
    // 100, skipping 250 gives (90 + 50) % 100 = 40.
    mHeader->writePosition =
        static_cast<uint32_t>((mHeader->writePosition + size % dataSize) % dataSize);
}

// A record is 8 bytes of time, the packet and a 4-byte trailer holding n + 8, the size of what
// precedes it, which lets a reader step back from the end of the log. For an 8-byte packet that is
// 20 bytes with a trailer of 16.
void ApiLogBuffer::writeRecord(uint64_t timeUs, const void* bytes, uint32_t n) {
    const uint32_t dataSize = mHeader->dataSize;
    const uint32_t pos = mHeader->writePosition;
    // Widened to 64 bits so that an `n` near the 32-bit limit can't wrap and pass the check below.
    const uint64_t size = uint64_t{n} + 12;
    if (size <= dataSize - pos && n > 0) {
        // The usual record, short of the end of the data area: written in one go.
        detail::putRecord(mData + pos, timeUs, bytes, n);
        // At most the end of the area: no division to wrap it.
        const uint64_t next = pos + size;
        mHeader->writePosition = static_cast<uint32_t>(next == dataSize ? 0 : next);
    } else {
        const uint32_t trailer = n + 8;
        write(&timeUs, sizeof(timeUs));
        write(bytes, n);
        write(&trailer, sizeof(trailer));
    }
    commit(timeUs);
}

void ApiLogBuffer::writeRecords(uint64_t timeUs, const void* first, uint32_t n,
                                const void* second, uint32_t m) {
    const uint32_t dataSize = mHeader->dataSize;
    const uint32_t pos = mHeader->writePosition;
    const uint64_t size = uint64_t{n} + uint64_t{m} + 24;
    if (size <= dataSize - pos && n > 0 && m > 0) {
        // putRecord() returns the place after its record, where the second one begins. Both share
        // one commit; when they don't fit before the end, each is written and committed on its
        // own.
        detail::putRecord(detail::putRecord(mData + pos, timeUs, first, n), timeUs, second, m);
        const uint64_t next = pos + size;
        mHeader->writePosition = static_cast<uint32_t>(next == dataSize ? 0 : next);
        commit(timeUs);
    } else {
        writeRecord(timeUs, first, n);
        writeRecord(timeUs, second, m);
    }
}

ApiStreamLogger::ApiStreamLogger(GfxApiLogger& gfxApiLogger)
    : mGfxApiLogger(&gfxApiLogger),
      mThreadId(tavoro::base::currentThreadId()),
      mRing(gfxApiLogger.reporter(), kApiLogRingDataSize, mThreadId, 0) {}

ApiStreamLogger::~ApiStreamLogger() = default;

// False means a length outside the limits was met, after which nothing more in this data can be
// located. A call from the wrong thread is logged and dropped but returns true, as it says nothing
// about the packets.
bool ApiStreamLogger::record(const void* data, size_t size, bool allowCutPacket) {
    const uint64_t now = tavoro::base::wallClockUs();
    if (tavoro::base::currentThreadId() != mThreadId) {
        ERR("Called record() from the wrong thread.");
        return true;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t badLength = 0;
    bool whole = true;
    if (mCaptures.empty()) {
        // A buffer of many packets overwrites most of its own records in the ring: only the
        // ones it keeps are written.
        ApiRecordSpans walked;
        whole = walkPackets(bytes, size, allowCutPacket, &badLength,
                            [&](size_t pos, uint32_t n) { walked.add(pos, n); });
        writeRingTail(bytes, walked, now);
    } else {
        // A capture needs every packet, so no record can be skipped here.
        whole = walkPackets(bytes, size, allowCutPacket, &badLength, [&](size_t pos, uint32_t n) {
            mRing.writeRecord(now, bytes + pos, n);
            appendToCaptures(now, bytes + pos, n);
        });
    }
    if (!whole) warnBadLength(badLength);
    return whole;
}

// Shortcut for a run whose packets in [start, tail) were already counted: only [tail, end) is
// walked, and the head enters as `headRecordBytes` to skip. It falls back to record() when there
// is no head, when captures need every packet, and for a wrong thread, which record() reports.
bool ApiStreamLogger::recordRun(const uint8_t* bytes, size_t start, size_t tail, size_t end,
                                uint64_t headRecordBytes) {
    if (tail == start || !mCaptures.empty() || tavoro::base::currentThreadId() != mThreadId) {
        return record(bytes + start, end - start, false);
    }
    const uint64_t now = tavoro::base::wallClockUs();
    ApiRecordSpans walked;
    uint32_t badLength = 0;
    const bool whole = walkPackets(bytes + tail, end - tail, false, &badLength,
                                   [&](size_t pos, uint32_t n) { walked.add(tail + pos, n); });
    // A tail too short to fill the ring: the records before it show, so they are walked too.
    if (walked.recordBytes < mRing.header().dataSize) {
        return record(bytes + start, end - start, false);
    }
    walked.recordBytes += headRecordBytes;
    writeRingTail(bytes, walked, now);
    if (!whole) warnBadLength(badLength);
    return whole;
}

void ApiStreamLogger::writeRingTail(const uint8_t* bytes, const ApiRecordSpans& walked,
                                    uint64_t now) {
    // The records that end before the last data-size bytes are overwritten by later ones: their
    // bytes only move the write position.
    const uint64_t area = mRing.header().dataSize;
    uint64_t first = walked.count;
    uint64_t kept = 0;
    // Walks back from the newest record until the kept ones fill the area or the saved spans run
    // out. With an area of 100 and five records of 40 bytes, three are kept (120 bytes) and 200 -
    // 120 = 80 are skipped; the position ends where writing all five would leave it.
    while (first > 0 && walked.count - first < ApiRecordSpans::kSpans && kept < area) {
        --first;
        kept += uint64_t{walked.spans[first % ApiRecordSpans::kSpans].n} + 12;
    }
    if (walked.recordBytes > kept) mRing.skip(walked.recordBytes - kept);
    for (uint64_t i = first; i < walked.count; ++i) {
        const ApiRecordSpans::Span& span = walked.spans[i % ApiRecordSpans::kSpans];
        mRing.writeRecord(now, bytes + span.offset, span.n);
    }
}

void ApiPacketRun::flush() {
    if (!mLogger || mLast.end == mStart.end) return;
    const Mark& tail = mTail.end > mStart.end ? mTail : mStart;
    // Recorded bytes of the packets before the tail: their size, less what the recording limit cut
    // off, plus 12 per record. Ten uncut packets of 100 bytes give 1000 - 0 + 120 = 1120. With no
    // later tail mark, the tail is the start and the result is 0.
    const uint64_t headRecordBytes = (tail.end - mStart.end) - (tail.cutBytes - mStart.cutBytes) +
                                     12 * (tail.packets - mStart.packets);
    if (!mLogger->recordRun(mBuffer, mStart.end, tail.end, mLast.end, headRecordBytes)) {
        mLogger = nullptr;  // nothing past a bad length is recorded
    }
    mStart = mTail = mLast;
}

void ApiStreamLogger::appendToCaptures(uint64_t timeUs, const uint8_t* bytes, uint32_t n) {
    const uint32_t trailer = n + 8;
    for (auto& [id, capture] : mCaptures) {
        appendField(capture, &timeUs, sizeof(timeUs));
        appendField(capture, bytes, n);
        appendField(capture, &trailer, sizeof(trailer));
    }
}

bool ApiStreamLogger::ownedByCaller() const {
    return tavoro::base::currentThreadId() == mThreadId;
}

// Checks neither thread nor length: the caller vouches for both, with ownedByCaller() to ask about
// the first.
void ApiStreamLogger::recordPacket(const void* packet, uint32_t n, uint64_t timeUs) {
    const auto* bytes = static_cast<const uint8_t*>(packet);
    mRing.writeRecord(timeUs, bytes, n);
    if (!mCaptures.empty()) [[unlikely]] {
        appendToCaptures(timeUs, bytes, n);
    }
}

namespace {
constexpr const uint32_t (&kMarkerPacket)[2] = kApiLogMarkerPacket;
}  // namespace

void ApiStreamLogger::recordMarkerPacket() {
    record(kMarkerPacket, sizeof(kMarkerPacket), false);
}

void ApiStreamLogger::recordMarkerPacket(uint64_t timeUs) {
    recordPacket(kMarkerPacket, sizeof(kMarkerPacket), timeUs);
}

void ApiStreamLogger::recordPacketAndMarker(const void* packet, uint32_t n, uint64_t timeUs) {
    mRing.writeRecords(timeUs, packet, n, kMarkerPacket, sizeof(kMarkerPacket));
    if (!mCaptures.empty()) [[unlikely]] {
        appendToCaptures(timeUs, static_cast<const uint8_t*>(packet), n);
        appendToCaptures(timeUs, reinterpret_cast<const uint8_t*>(kMarkerPacket),
                         sizeof(kMarkerPacket));
    }
}

void ApiStreamLogger::startCapture(uint64_t id) {
    if (tavoro::base::currentThreadId() != mThreadId) {
        ERR("Called startCapture() from the wrong thread. (capture id: %llx).",
            static_cast<unsigned long long>(id));
        return;
    }
    const size_t ongoing = mCaptures.size();
    const size_t completed = mGfxApiLogger->completedCaptureCount();
    if (ongoing + completed >= kApiLogMaxCaptures) {
        ERR("New capture not started (id: %llx): Too many captures (%zu ongoing, %zu completed).",
            static_cast<unsigned long long>(id), ongoing, completed);
        return;
    }
    // An id already in progress keeps its bytes; starting it again changes nothing.
    auto [it, inserted] = mCaptures.try_emplace(id);
    if (inserted) {
        it->second.bytes.reserve(kCaptureReserve);
        it->second.threadId = mThreadId;
    }
}

void ApiStreamLogger::endCapture(uint64_t id) {
    const uint32_t caller = tavoro::base::currentThreadId();
    if (caller != mThreadId) {
        ERR("Called endCapture() from the wrong thread (capture id: %llx, thread id: %lu). "
            "Returning without ending capture. This may result in a memory leak",
            static_cast<unsigned long long>(id), static_cast<unsigned long>(caller));
        return;
    }
    auto it = mCaptures.find(id);
    if (it == mCaptures.end()) {
        ERR("endCapture: capture not found. (id: %llx)", static_cast<unsigned long long>(id));
        return;
    }
    mGfxApiLogger->completeCapture(id, std::move(it->second));
    mCaptures.erase(it);
}

GfxApiLogger::GfxApiLogger(CrashReporting* reporter) : mReporter(reporter) {}

GfxApiLogger::~GfxApiLogger() {
    std::lock_guard<std::mutex> lock(mLock);
    // Saved buffers withdraw their ranges as they go, so the reporter must still exist here.
    mSavedBuffers.clear();
    mCompletedCaptures.clear();
}

size_t GfxApiLogger::completedCaptureCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mCompletedCaptures.size();
}

void GfxApiLogger::completeCapture(uint64_t id, ApiCapture&& capture) {
    std::lock_guard<std::mutex> lock(mLock);
    // emplace() doesn't replace an existing entry, so an older capture with this id is erased
    // first.
    mCompletedCaptures.erase(id);
    mCompletedCaptures.emplace(id, std::move(capture));
}

void GfxApiLogger::discardCapture(uint64_t id) {
    std::lock_guard<std::mutex> lock(mLock);
    mCompletedCaptures.erase(id);
}

void GfxApiLogger::saveCapture(uint64_t id) {
    INFO("Saving capture with id %llx", static_cast<unsigned long long>(id));
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mCompletedCaptures.find(id);
    if (it == mCompletedCaptures.end()) {
        ERR("saveCapture: capture not found. (id: %llx)", static_cast<unsigned long long>(id));
        return;
    }
    const ApiCapture& capture = it->second;
    // The data area is exactly the capture's size, so one write fills it and the position wraps to
    // 0. The thread id is the recording thread's, since another thread may do the saving.
    auto buffer = std::make_unique<ApiLogBuffer>(
        mReporter, static_cast<uint32_t>(capture.bytes.size()), capture.threadId, id);
    buffer->write(capture.bytes.data(), capture.bytes.size());
    buffer->commit(tavoro::base::wallClockUs());
    mSavedBuffers.push_back(std::move(buffer));
    // Last, because `capture` refers into this entry.
    mCompletedCaptures.erase(it);
}

}  // namespace cindra
