#pragma once

// The streams of the Vulkan codec. VulkanStream buffers what the structure writers write and
// hands it to the guest connection in one piece on commitWrite; it owns the arena that decoded
// data is allocated from, the handle mapping the structure codecs apply, and the stream feature
// bits. VulkanMemReadingStream reads a packet that is already in memory, within the byte count
// it was given.
//
// Guest bytes never end the process here. A read past the end of the buffer, a string length
// that cannot be met, an allocation over the per-command cap and a failed commit fail the
// stream instead: the first failure is kept (sticky) with its reason until the stream is given
// a new buffer or cleared, reads then yield zeros and string loads empty strings, and the caller
// refuses the command (or, after a failed commit, closes the connection).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/BumpPool.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanHandleMapping.h"

class IOStream;

namespace zandle_vk {

// Stream feature bits, fixed when a stream is built from the feature flags.
inline constexpr uint32_t kVulkanStreamFeatureNullOptionalStrings = 1u << 0;
inline constexpr uint32_t kVulkanStreamFeatureIgnoredHandles = 1u << 1;
inline constexpr uint32_t kVulkanStreamFeatureShaderFloat16Int8 = 1u << 2;

// Why a stream failed. Only the first reason is kept.
enum class VulkanStreamFailure : uint8_t {
    None = 0,
    ReadPastEnd,      // a read, cursor or count ran past the bytes the buffer holds
    StringLength,     // a string length of 0xFFFFFFFF, or longer than the bytes left
    AllocOverCap,     // an allocation over the per-command cap, or one whose rounding wraps
    AllocFailed,      // the heap could not supply an allocation under the cap
    ReadFailed,       // the connection delivered no bytes for a read
    WriteOverCap,     // a reply larger than a connection can take in one commit
    CommitFailed,     // the connection refused a reply: it is to be closed
    Malformed,        // a structure reader refused what it read
};
inline constexpr size_t kVulkanStreamFailureCount = 9;

// "ReadPastEnd", ...; "None" for None.
const char* vulkanStreamFailureName(VulkanStreamFailure failure);

// Process-wide counts of stream failures, by reason.
struct VulkanStreamFaultCounts {
    std::atomic<uint64_t> byReason[kVulkanStreamFailureCount] = {};
    uint64_t count(VulkanStreamFailure failure) const {
        return byReason[static_cast<size_t>(failure)].load(std::memory_order_relaxed);
    }
};
VulkanStreamFaultCounts& vulkanStreamFaultCounts();

// A stream is also the sink of the handles that do not resolve while it is read: a decoder makes
// its packet stream the thread's current sink (ScopedUnresolvedHandleSink) and refuses the
// command when the stream carries the mark.
class VulkanStream : public tavoro::base::Stream, public UnresolvedHandleSink {
public:
    // `stream` may be null. The feature flags are read here, once.
    explicit VulkanStream(IOStream* stream);
    // Drops pending bytes without committing them.
    ~VulkanStream() override;

    VulkanStream(const VulkanStream&) = delete;
    VulkanStream& operator=(const VulkanStream&) = delete;

    // Commits pending bytes, then reads exactly `size` bytes from the connection. When the
    // connection delivers nothing the stream fails and `buffer` is zeroed. Returns `size`, or 0
    // when the stream has failed.
    ssize_t read(void* buffer, size_t size) override;
    // Appends to the pending reply; nothing reaches the connection before commitWrite. Returns
    // `size`, or 0 (bytes dropped) once the reply is lost (WriteOverCap, CommitFailed).
    ssize_t write(const void* buffer, size_t size) override;

    // Appending in place, for writers that fill the reply straight into the write buffer:
    // beginAppend makes room for at least `size` bytes after the pending ones and returns where
    // they go, with *limit the end of the room (which may reach past `size`); the bytes filled
    // count once endAppend is given the cursor one past the last of them. Between the two
    // nothing else may write to the stream. Once the reply is lost, or when `size` more bytes
    // would take it over what one commit may carry (the stream then fails with WriteOverCap),
    // beginAppend returns null and *limit is null.
    virtual uint8_t* beginAppend(size_t size, uint8_t** limit);
    // A cursor outside the room beginAppend gave is ignored.
    void endAppend(const uint8_t* cursor);

    // Hands every pending byte to the connection in one call, also when there are none. A
    // refused commit logs, is counted and fails the stream with CommitFailed: the connection is
    // then out of step and its owner closes it. After that nothing more is sent.
    void commitWrite();

    // Stores in *out `size` bytes of pool memory (not cleared), or null for 0 bytes. Over the
    // per-command cap, or when the memory cannot be had, stores null, fails the stream and
    // returns false.
    // Inline for the fast path: every array a reader takes allocates here.
    [[gnu::always_inline]] bool alloc(void** out, size_t size) {
        if (size != 0 && size <= tavoro::base::kMaxBumpAllocation) [[likely]] {
            const uint64_t rounded = (uint64_t{size} + 7) & ~uint64_t{7};
            if (mPoolUsed <= mPoolCap && rounded <= mPoolCap - mPoolUsed) [[likely]] {
                void* result = mPool.alloc(size);
                if (!result) [[unlikely]] {
                    *out = nullptr;
                    return allocFailed(size);
                }
                mPoolUsed += rounded;
                *out = result;
                return true;
            }
        }
        *out = allocCapped(size);
        return size == 0 || *out != nullptr;
    }

    // A big-endian 32-bit length L, then L bytes, through read: a NUL-terminated string of L
    // bytes in pool memory (L = 0 gives "", never null). On failure *out is "".
    void loadStringInPlace(char** out);
    // A big-endian 32-bit count C, then C strings as above: an array of C pointers in pool
    // memory, null for C = 0. On failure the entries not read are "" (or *out is null when the
    // array itself could not be had).
    void loadStringArrayInPlace(char*** out);

    // The same from raw bytes at *cursor, which advances past what was taken (by 4 + L for a
    // string). The forms without `end` bound the cursor by the buffer of a reading stream (a
    // stream with no buffer refuses them). When the load fails *out is as above and *cursor =
    // end; on a stream that has already failed nothing is taken and the cursor stays.
    void loadStringInPlaceWithStreamPtr(char** out, uint8_t** cursor);
    void loadStringInPlaceWithStreamPtr(char** out, uint8_t** cursor, const uint8_t* end);
    void loadStringArrayInPlaceWithStreamPtr(char*** out, uint8_t** cursor);
    void loadStringArrayInPlaceWithStreamPtr(char*** out, uint8_t** cursor, const uint8_t* end);

    // Releases everything allocated from the pool, and the per-command count toward the cap.
    void clearPool() {
        mPool.releaseAll();
        mPoolUsed = 0;
    }

    void setStream(IOStream* stream) { mStream = stream; }
    IOStream* stream() const { return mStream; }

    // The mapping the structure codecs apply to handles. The stream does not own it; the
    // embedded identity mapping is current after construction, after unsetHandleMapping and
    // after setHandleMapping(nullptr).
    void setHandleMapping(VulkanHandleMapping* mapping) {
        mCurrentMapping = mapping ? mapping : &mDefaultMapping;
    }
    void unsetHandleMapping() { mCurrentMapping = &mDefaultMapping; }
    VulkanHandleMapping* handleMapping() const { return mCurrentMapping; }

    uint32_t getFeatureBits() const { return mFeatureBits; }

    // The pool for decoded data allocated outside the stream; the per-command cap holds there
    // too (a refused allocation returns null and fails the stream).
    tavoro::base::Allocator* pool() { return &mCappedPool; }

    // Sticky failure.
    bool failed() const { return mFailure != VulkanStreamFailure::None; }
    VulkanStreamFailure failure() const { return mFailure; }
    const char* failureName() const { return vulkanStreamFailureName(mFailure); }
    // Fails the stream (a reader's own refusal: Malformed); the first reason is kept, logged
    // (rate-limited across the process) and counted.
    void fail(VulkanStreamFailure reason, const char* detail);
    // Forgets the failure (not a CommitFailed: a connection out of step stays so).
    void clearFailure() {
        if (mFailure != VulkanStreamFailure::CommitFailed) mFailure = VulkanStreamFailure::None;
    }

    // The "unresolved handle" mark: the first handle that did not resolve since the mark was
    // last cleared (type name and boxed value). Cleared by clearUnresolvedHandle and setBuf.
    void markUnresolvedHandle(const char* typeName, uint64_t boxed) override;
    bool hasUnresolvedHandle() const { return mUnresolvedType != nullptr; }
    const char* unresolvedHandleType() const { return mUnresolvedType; }
    uint64_t unresolvedHandleValue() const { return mUnresolvedValue; }
    void clearUnresolvedHandle() {
        mUnresolvedType = nullptr;
        mUnresolvedValue = 0;
    }

    // The cap on the pool bytes of one command (between two clearPool calls).
    uint64_t poolCap() const { return mPoolCap; }
    uint64_t poolBytesUsed() const { return mPoolUsed; }

    // Pending reply bytes and the write buffer's length (which only grows).
    uint64_t pendingBytes() const { return mWritePos; }
    size_t writeBufferSize() const { return mWriteBuffer.size(); }

    // What a reader may still take through read: the rest of a reading stream's buffer,
    // unbounded for a connection (whose reads fail the stream when they come up short).
    uint64_t bytesLeftToRead() const { return readableBytes(); }
    // The bytes a raw cursor into a reading stream's buffer may cover; false for a stream with
    // no buffer (a connection), whose packets raw readers cannot take.
    bool rawCursorBounds(const uint8_t** begin, const uint8_t** end) const {
        return cursorBounds(begin, end);
    }

protected:
    void setPoolCap(uint64_t cap) { mPoolCap = cap; }
    // What a reader may still take through read: unbounded for a connection.
    virtual uint64_t readableBytes() const;
    // The bytes a raw cursor may cover when the caller gives no end: none without a buffer.
    // Inline and not virtual: every reserved read of every structure asks.
    bool cursorBounds(const uint8_t** begin, const uint8_t** end) const {
        if (!mBufferFirst) return false;
        *begin = mBufferFirst;
        *end = mBufferEnd;
        return true;
    }
    // The buffer a reading stream reads (null: none).
    void setCursorBounds(const uint8_t* first, const uint8_t* end) {
        mBufferFirst = first;
        mBufferEnd = first ? end : nullptr;
    }

private:
    class CappedPool final : public tavoro::base::Allocator {
    public:
        explicit CappedPool(VulkanStream* owner) : mOwner(owner) {}
        void* alloc(size_t size) override;

    private:
        VulkanStream* mOwner;
    };

    void* allocCapped(size_t size);
    // Fails the stream for a pool that could not give `size` bytes; false.
    [[gnu::cold]] bool allocFailed(size_t size);
    // Fails the stream and moves a raw cursor to the end, when one is known.
    void failAtEnd(uint8_t** cursor, const uint8_t* end, VulkanStreamFailure reason,
                   const char* detail);
    // The big-endian 32-bit value at *cursor, which moves past it; false once the stream has
    // failed or when the four bytes are not inside [begin, end] (begin null: not checked).
    bool takeRawLength(uint8_t** cursor, const uint8_t* begin, const uint8_t* end,
                       const char* what, uint32_t* value);
    // Grows the write buffer so that `size` more bytes fit after the pending ones; false (the
    // bytes to be dropped) once the reply is lost or would pass what one commit may carry.
    bool makeRoom(size_t size);
    // The part of the write buffer a reply may fill.
    size_t appendRoom() const;
    void readStringRaw(char** out, uint8_t** cursor, const uint8_t* begin, const uint8_t* end);
    void readStringArrayRaw(char*** out, uint8_t** cursor, const uint8_t* begin,
                            const uint8_t* end);
    char* failedString() { return mFailedString; }

    tavoro::base::BumpPool mPool;
    CappedPool mCappedPool{this};
    uint64_t mWritePos = 0;
    std::vector<uint8_t> mWriteBuffer;
    IOStream* mStream = nullptr;
    DefaultHandleMapping mDefaultMapping;
    VulkanHandleMapping* mCurrentMapping = &mDefaultMapping;
    uint32_t mFeatureBits = 0;
    const uint8_t* mBufferFirst = nullptr;
    const uint8_t* mBufferEnd = nullptr;
    VulkanStreamFailure mFailure = VulkanStreamFailure::None;
    uint64_t mPoolCap;
    uint64_t mPoolUsed = 0;
    const char* mUnresolvedType = nullptr;
    uint64_t mUnresolvedValue = 0;
    // What a failed string load hands back: readers always get a valid string.
    char mFailedString[8] = {};
};

class VulkanMemReadingStream : public VulkanStream {
public:
    // Reads [start, start + length); a stream made with no length has nothing to read until
    // setBuf.
    explicit VulkanMemReadingStream(uint8_t* start = nullptr, size_t length = 0);

    // Copies `size` bytes from the read position and advances it. A read that would pass the
    // end copies nothing, zeroes `buffer`, moves the position to the end and fails the stream;
    // returns 0 then, else `size`.
    ssize_t read(void* buffer, size_t size) override;
    // A reading stream has no reply: writing to one is a host bug and ends the process.
    ssize_t write(const void* buffer, size_t size) override;
    uint8_t* beginAppend(size_t size, uint8_t** limit) override;

    // A new buffer of `length` bytes: read position 0, trace start at the buffer, the failure
    // forgotten, the pool cap sized for a command of that many bytes. Inline, as are the read
    // position and the trace start: every packet sets them.
    void setBuf(uint8_t* buffer, size_t length) {
        mStart = buffer;
        mLength = buffer ? length : 0;
        mReadPos = 0;
        mTraceStart = buffer;
        setCursorBounds(mStart, mStart + mLength);
        clearFailure();
        clearUnresolvedHandle();
        setPoolCap(decodePoolCapForPacket(mLength));
    }
    uint8_t* getBuf() const { return mStart; }
    // One past the last byte of the buffer.
    uint8_t* getBufEnd() const { return mStart + mLength; }
    size_t bufLength() const { return mLength; }
    uint64_t readPos() const { return mReadPos; }
    // A position past the end fails the stream and stops at the end.
    void setReadPos(uint64_t position) {
        if (position > mLength) [[unlikely]] {
            readPosPastEnd();
            return;
        }
        mReadPos = position;
    }

    // Marks the start of the bytes of one command; returns start + position.
    uint8_t* beginTrace() {
        mTraceStart = mStart + mReadPos;
        return mTraceStart;
    }
    // Bytes consumed since the trace began.
    size_t endTrace() const {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(mStart + mReadPos) -
                                   reinterpret_cast<uintptr_t>(mTraceStart));
    }

protected:
    uint64_t readableBytes() const override { return mLength - mReadPos; }

private:
    [[gnu::cold]] void readPosPastEnd();

    uint8_t* mStart = nullptr;
    uint8_t* mTraceStart = nullptr;
    uint64_t mReadPos = 0;
    uint64_t mLength = 0;
};

}  // namespace zandle_vk
