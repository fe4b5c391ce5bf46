/*
 * Buffers replies until they are committed, decodes length-prefixed strings into capped pool
 * memory and records bad input as a failure of the stream. Writes pass through makeRoom, which
 * grows the buffer, and then advance mWritePos; commitWrite sends the bytes and resets that
 * position, and a read on a connection commits first. String loading exists in two forms: one goes
 * through the virtual read, so it serves connections and in-memory packets alike, the other walks
 * a raw cursor between bounds. Both check lengths against the bytes left before they allocate, and
 * both draw on the same per-command byte count.
 */
#include "stream-servers/vulkan/VulkanStream.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/IOStream.h"
#include "stream-servers/vulkan/VkGuestLimits.h"

namespace zandle_vk {

namespace {

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 00 00 01 02 give 258.
uint32_t readBe32At(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Needs from <= to, or the difference wraps to a huge count; callers test the cursor with
// cursorInside first.
uint64_t bytesBetween(const uint8_t* from, const uint8_t* to) {
    return reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
}

// A cursor inside [begin, end] (begin null: only the end is known).
bool cursorInside(const uint8_t* cursor, const uint8_t* begin, const uint8_t* end) {
    // Compared as integers, because ordering pointers from unrelated buffers has no defined
    // result. A cursor equal to end counts as inside, with 0 bytes left.
    const uintptr_t c = reinterpret_cast<uintptr_t>(cursor);
    return cursor && end && c <= reinterpret_cast<uintptr_t>(end) &&
           (!begin || c >= reinterpret_cast<uintptr_t>(begin));
}

}  // namespace

const char* vulkanStreamFailureName(VulkanStreamFailure failure) {
    switch (failure) {
        case VulkanStreamFailure::None: return "None";
        case VulkanStreamFailure::ReadPastEnd: return "ReadPastEnd";
        case VulkanStreamFailure::StringLength: return "StringLength";
        case VulkanStreamFailure::AllocOverCap: return "AllocOverCap";
        case VulkanStreamFailure::AllocFailed: return "AllocFailed";
        case VulkanStreamFailure::ReadFailed: return "ReadFailed";
        case VulkanStreamFailure::WriteOverCap: return "WriteOverCap";
        case VulkanStreamFailure::CommitFailed: return "CommitFailed";
        case VulkanStreamFailure::Malformed: return "Malformed";
    }
    // Reached only by a value that matches no enumerator.
    return "Unknown";
}

VulkanStreamFaultCounts& vulkanStreamFaultCounts() {
    static VulkanStreamFaultCounts counts;
    return counts;
}

// With no packet yet, the cap is the one for length 0; a reading stream replaces it in setBuf.
VulkanStream::VulkanStream(IOStream* stream)
    : mPool(4096), mStream(stream), mPoolCap(decodePoolCapForPacket(0)) {
    using namespace tavoro::featurecontrol;
    // Read once, in this order; a flag changed later does not reach this stream.
    if (isEnabled(VulkanNullOptionalStrings)) mFeatureBits |= kVulkanStreamFeatureNullOptionalStrings;
    if (isEnabled(VulkanIgnoredHandles)) mFeatureBits |= kVulkanStreamFeatureIgnoredHandles;
    if (isEnabled(VulkanShaderFloat16Int8)) mFeatureBits |= kVulkanStreamFeatureShaderFloat16Int8;
}

VulkanStream::~VulkanStream() = default;

// The first mark wins. Only the pointer to the name is kept, so the name must outlive the mark.
void VulkanStream::markUnresolvedHandle(const char* typeName, uint64_t boxed) {
    if (hasUnresolvedHandle()) return;
    mUnresolvedType = typeName ? typeName : "unknown handle type";
    mUnresolvedValue = boxed;
}

void VulkanStream::fail(VulkanStreamFailure reason, const char* detail) {
    if (failed() || reason == VulkanStreamFailure::None) return;
    mFailure = reason;
    // The reason is the index into 9 counters, 0 (None) to 8 (Malformed). A new enumerator needs
    // kVulkanStreamFailureCount raised with it, or this goes past the array.
    const uint64_t n =
        vulkanStreamFaultCounts().byReason[static_cast<size_t>(reason)].fetch_add(1) + 1;
    // Shared by all streams and reasons, unlike n, which counts this reason alone.
    static std::atomic<uint64_t> sLogged{0};
    const uint64_t logged = sLogged.fetch_add(1) + 1;
    // The first few, then one in a thousand: a guest repeating a bad packet cannot flood the log.
    if (logged <= 16 || logged % 1000 == 0) {
        ERR("VulkanStream: %s: %s (%" PRIu64 " of this kind so far)",
            vulkanStreamFailureName(reason), detail, n);
    }
}

// The maximum makes the length checks in the string loaders pass for a connection; a short
// delivery is caught in read, and the pool cap still limits the allocation.
uint64_t VulkanStream::readableBytes() const { return std::numeric_limits<uint64_t>::max(); }

ssize_t VulkanStream::read(void* buffer, size_t size) {
    // Bytes written earlier leave before this read can block, even when size is 0.
    commitWrite();
    if (size == 0) return 0;
    if (!failed() && mStream && mStream->readFully(buffer, size)) {
        return static_cast<ssize_t>(size);
    }
    // Clears the whole buffer, including what a partial read may have left, so a caller decoding
    // it sees zeros.
    std::memset(buffer, 0, size);
    fail(VulkanStreamFailure::ReadFailed, "the connection delivered nothing to read");
    return 0;
}

bool VulkanStream::makeRoom(size_t size) {
    // Only a lost reply blocks writing; a stream that failed on a read still accepts bytes.
    if (mFailure == VulkanStreamFailure::WriteOverCap ||
        mFailure == VulkanStreamFailure::CommitFailed) {
        return false;
    }
    if (size > IOStream::kMaxBufferSize - mWritePos) {
        // mWritePos never exceeds kMaxBufferSize, so the subtraction cannot wrap.
        fail(VulkanStreamFailure::WriteOverCap, "a reply larger than one commit may carry");
        return false;
    }
    if (mWriteBuffer.size() - mWritePos < size) {
        try {
            // Twice the needed length, so many small writes cause few reallocations: 100 pending
            // bytes plus 50 new ones give 300. Growing may move the storage, which invalidates
            // pointers handed out by beginAppend.
            mWriteBuffer.resize(2 * (mWritePos + size));
        } catch (const std::bad_alloc&) {
            fail(VulkanStreamFailure::WriteOverCap, "no memory for the reply");
            return false;
        }
    }
    return true;
}

ssize_t VulkanStream::write(const void* buffer, size_t size) {
    if (!makeRoom(size)) return 0;
    // With size 0 the source may be null, which memcpy does not permit.
    if (size) std::memcpy(mWriteBuffer.data() + mWritePos, buffer, size);
    mWritePos += size;
    return static_cast<ssize_t>(size);
}

uint8_t* VulkanStream::beginAppend(size_t size, uint8_t** limit) {
    // Room for at least one byte, so that an empty buffer still yields a real pointer.
    if (!makeRoom(size ? size : 1)) {
        *limit = nullptr;
        return nullptr;
    }
    *limit = mWriteBuffer.data() + appendRoom();
    return mWriteBuffer.data() + mWritePos;
}

// Doubling can push the buffer past kMaxBufferSize, so the usable part is clamped. Otherwise an
// in-place writer could fill more than one commit may carry.
size_t VulkanStream::appendRoom() const {
    return mWriteBuffer.size() < IOStream::kMaxBufferSize ? mWriteBuffer.size()
                                                           : IOStream::kMaxBufferSize;
}

void VulkanStream::endAppend(const uint8_t* cursor) {
    const uintptr_t c = reinterpret_cast<uintptr_t>(cursor);
    const uintptr_t from = reinterpret_cast<uintptr_t>(mWriteBuffer.data()) + mWritePos;
    // The c < from test comes first so that c - from cannot wrap. A cursor equal to from is
    // accepted and adds nothing.
    if (!cursor || c < from || c - from > appendRoom() - mWritePos) return;
    mWritePos += c - from;
}

void VulkanStream::commitWrite() {
    const uint64_t pending = mWritePos;
    // Reset before any outcome is known, so neither a refused nor an incomplete reply is offered
    // again by a later commit.
    mWritePos = 0;
    if (mFailure == VulkanStreamFailure::CommitFailed) return;  // out of step: send nothing more
    // A reply that has already lost bytes is not sent in part; it goes straight to the commit
    // failure below.
    const bool incomplete = mFailure == VulkanStreamFailure::WriteOverCap;
    // Without a connection an empty commit succeeds, but pending bytes have nowhere to go and fail
    // the stream.
    if (!mStream) {
        if (pending == 0 && !incomplete) return;
    } else if (!incomplete) {
        // Never a null source, also for an empty commit before the buffer exists.
        static const uint8_t kNothing = 0;
        const uint8_t* bytes = mWriteBuffer.empty() ? &kNothing : mWriteBuffer.data();
        if (mStream->writeAll(bytes, pending) == 0) return;
    }
    // fail keeps the first reason, so without this reset CommitFailed would not be recorded on a
    // stream that had already failed.
    mFailure = VulkanStreamFailure::None;  // the commit failure replaces an incomplete reply
    char detail[96];
    std::snprintf(detail, sizeof(detail), "Did not write exactly %" PRIu64 " bytes!", pending);
    fail(VulkanStreamFailure::CommitFailed, detail);
}

void* VulkanStream::allocCapped(size_t size) {
    if (size == 0) return nullptr;
    // Adding 7 to anything larger would wrap to a small number and slip under the cap.
    if (size > std::numeric_limits<uint64_t>::max() - 7) {
        fail(VulkanStreamFailure::AllocOverCap, "the allocation size wraps when rounded");
        return nullptr;
    }
    // Rounds up to a multiple of 8: 5 becomes 8, 8 stays, 9 becomes 16. The inline alloc in the
    // header charges the same way, and the two must agree because they share mPoolUsed.
    const uint64_t rounded = (uint64_t{size} + 7) & ~uint64_t{7};
    // A cap lowered below what is used (a smaller packet set before the pool was cleared) gives
    // nothing: the difference would wrap.
    if (mPoolUsed > mPoolCap || rounded > mPoolCap - mPoolUsed) {
        char detail[128];
        std::snprintf(detail, sizeof(detail),
                      "alloc of %zu bytes is over the command's cap (%" PRIu64 " of %" PRIu64
                      " used)",
                      size, mPoolUsed, mPoolCap);
        fail(VulkanStreamFailure::AllocOverCap, detail);
        return nullptr;
    }
    void* result = mPool.alloc(size);
    if (!result) {
        allocFailed(size);
        return nullptr;
    }
    // Charged only after success, so a refused request uses up none of the cap.
    mPoolUsed += rounded;
    return result;
}

bool VulkanStream::allocFailed(size_t size) {
    char detail[64];
    std::snprintf(detail, sizeof(detail), "alloc failed. Wanted size: %zu", size);
    fail(VulkanStreamFailure::AllocFailed, detail);
    return false;
}

void* VulkanStream::CappedPool::alloc(size_t size) {
    // A request for 0 bytes gets whatever the pool returns for it, not the null that allocCapped
    // would give.
    if (size == 0) return mOwner->mPool.alloc(0);
    return mOwner->allocCapped(size);
}

void VulkanStream::loadStringInPlace(char** out) {
    *out = failedString();
    const uint32_t length = readBe32();
    // A failed read leaves the length 0, which would otherwise pass for a valid empty string.
    if (failed()) return;
    if (length == std::numeric_limits<uint32_t>::max() || length > readableBytes()) {
        fail(VulkanStreamFailure::StringLength, "a string longer than the bytes left");
        return;
    }
    char* text = nullptr;
    // Widened to 64 bits before the 1 for the terminator is added.
    if (!alloc(reinterpret_cast<void**>(&text), uint64_t{length} + 1)) return;
    // Pool memory is not cleared; this supplies the terminator, and if the read below fails the
    // text is "".
    std::memset(text, 0, uint64_t{length} + 1);
    if (length != 0) read(text, length);
    *out = text;
}

void VulkanStream::loadStringArrayInPlace(char*** out) {
    *out = nullptr;
    const uint32_t count = readBe32();
    if (failed() || count == 0) return;
    // Each string needs at least its 4-byte length, so with 10 bytes left a count of 3 is refused
    // before the pointer array is allocated.
    if (count > readableBytes() / 4) {
        fail(VulkanStreamFailure::ReadPastEnd, "a string count larger than the bytes left");
        return;
    }
    char** strings = nullptr;
    if (!alloc(reinterpret_cast<void**>(&strings), uint64_t{count} * sizeof(char*))) return;
    // Runs on after a failure on purpose: the array is uninitialised, and each call first stores
    // the empty string in its entry.
    for (uint32_t i = 0; i < count; ++i) loadStringInPlace(&strings[i]);
    *out = strings;
}

void VulkanStream::failAtEnd(uint8_t** cursor, const uint8_t* end, VulkanStreamFailure reason,
                             const char* detail) {
    fail(reason, detail);
    // At the end the cursor has 0 bytes left, so a caller that goes on decoding takes nothing
    // more.
    if (end) *cursor = const_cast<uint8_t*>(end);
}

bool VulkanStream::takeRawLength(uint8_t** cursor, const uint8_t* begin, const uint8_t* end,
                                 const char* what, uint32_t* value) {
    if (failed()) return false;
    uint8_t* p = *cursor;
    // cursorInside has to be tested first; bytesBetween is meaningless for a cursor beyond the
    // end.
    if (!cursorInside(p, begin, end) || bytesBetween(p, end) < 4) {
        failAtEnd(cursor, end, VulkanStreamFailure::ReadPastEnd, what);
        return false;
    }
    *value = readBe32At(p);
    *cursor = p + 4;
    return true;
}

void VulkanStream::readStringRaw(char** out, uint8_t** cursor, const uint8_t* begin,
                                 const uint8_t* end) {
    *out = failedString();
    uint32_t length = 0;
    if (!takeRawLength(cursor, begin, end, "a string length past the end of the buffer",
                       &length)) {
        return;
    }
    if (length == std::numeric_limits<uint32_t>::max()) {
        failAtEnd(cursor, end, VulkanStreamFailure::StringLength,
                  "VulkanStream can't allocate UINT32_MAX bytes");
        return;
    }
    if (length > bytesBetween(*cursor, end)) {
        failAtEnd(cursor, end, VulkanStreamFailure::StringLength,
                  "a string longer than the bytes left");
        return;
    }
    char* text = nullptr;
    // alloc has already failed the stream with its own reason, so only the cursor is moved.
    if (!alloc(reinterpret_cast<void**>(&text), uint64_t{length} + 1)) {
        *cursor = const_cast<uint8_t*>(end);
        return;
    }
    if (length != 0) std::memcpy(text, *cursor, length);
    // The terminator is not among the guest's bytes. For 00 00 00 03 "abc" the text takes 4 bytes
    // and the cursor moves 7 in total.
    text[length] = 0;
    *cursor += length;
    *out = text;
}

void VulkanStream::readStringArrayRaw(char*** out, uint8_t** cursor, const uint8_t* begin,
                                      const uint8_t* end) {
    *out = nullptr;
    uint32_t count = 0;
    // A count of 0 is no failure: the result is null and the cursor stands after the 4 bytes.
    if (!takeRawLength(cursor, begin, end, "a string count past the end of the buffer",
                       &count) ||
        count == 0) {
        return;
    }
    if (count > bytesBetween(*cursor, end) / 4) {
        failAtEnd(cursor, end, VulkanStreamFailure::ReadPastEnd,
                  "a string count larger than the bytes left");
        return;
    }
    char** strings = nullptr;
    if (!alloc(reinterpret_cast<void**>(&strings), uint64_t{count} * sizeof(char*))) {
        *cursor = const_cast<uint8_t*>(end);
        return;
    }
    // Once one string fails, the calls for the rest take nothing and store the empty string.
    for (uint32_t i = 0; i < count; ++i) readStringRaw(&strings[i], cursor, begin, end);
    *out = strings;
}

void VulkanStream::loadStringInPlaceWithStreamPtr(char** out, uint8_t** cursor) {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    cursorBounds(&begin, &end);  // without a buffer both stay null and the load is refused
    readStringRaw(out, cursor, begin, end);
}

void VulkanStream::loadStringInPlaceWithStreamPtr(char** out, uint8_t** cursor,
                                                  const uint8_t* end) {
    // With no begin only the end is checked, so the caller vouches that the cursor is not before
    // its buffer.
    readStringRaw(out, cursor, nullptr, end);
}

void VulkanStream::loadStringArrayInPlaceWithStreamPtr(char*** out, uint8_t** cursor) {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    cursorBounds(&begin, &end);  // without a buffer both stay null and the load is refused
    readStringArrayRaw(out, cursor, begin, end);
}

void VulkanStream::loadStringArrayInPlaceWithStreamPtr(char*** out, uint8_t** cursor,
                                                       const uint8_t* end) {
    readStringArrayRaw(out, cursor, nullptr, end);
}

VulkanMemReadingStream::VulkanMemReadingStream(uint8_t* start, size_t length)
    : VulkanStream(nullptr) {
    // Called from the body because setBuf assigns members whose default initialisers run after the
    // base constructor.
    setBuf(start, length);
}

ssize_t VulkanMemReadingStream::read(void* buffer, size_t size) {
    if (size == 0) return 0;
    // mReadPos stays at or below mLength, so the subtraction cannot wrap, whereas mReadPos + size
    // could. At position 8 of 10, a read of 2 succeeds and one of 4 fails.
    if (failed() || size > mLength - mReadPos) {
        std::memset(buffer, 0, size);
        char detail[112];
        std::snprintf(detail, sizeof(detail),
                      "a read of %zu bytes at %" PRIu64 " of a buffer of %" PRIu64 " bytes", size,
                      mReadPos, mLength);
        fail(VulkanStreamFailure::ReadPastEnd, detail);
        // Moved only after the message has recorded the old position; later reads then find
        // nothing left.
        mReadPos = mLength;
        return 0;
    }
    std::memcpy(buffer, mStart + mReadPos, size);
    mReadPos += size;
    return static_cast<ssize_t>(size);
}

ssize_t VulkanMemReadingStream::write(const void*, size_t) {
    NIMBREL_FATAL_GENERIC() << "VulkanMemReadingStream does not support writing";
}

// Overridden as well as write, since the base version would hand out the write buffer without
// passing through write.
uint8_t* VulkanMemReadingStream::beginAppend(size_t, uint8_t**) {
    NIMBREL_FATAL_GENERIC() << "VulkanMemReadingStream does not support writing";
}

void VulkanMemReadingStream::readPosPastEnd() {
    fail(VulkanStreamFailure::ReadPastEnd, "a read position past the end of the buffer");
    // Stopping at the end keeps the position within the buffer, which read and readableBytes rely
    // on when they subtract.
    mReadPos = mLength;
}

}  // namespace zandle_vk
