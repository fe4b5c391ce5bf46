#pragma once

// What the generated reserved readers share: a raw cursor into the packet with the packet's end
// beside it. Every take is checked against the bytes left, every array's count times its
// elements' least wire size before anything is allocated for it, and the first refusal fails the
// stream (sticky), moves the cursor to the end and makes every later take refuse, so a reader
// returns at once and the decoder refuses the command.
//
// Nothing out of line takes a reader's cursor by address: small readers are inlined into their
// callers, the others get a copy and hand back where it ended (ReadEnd), and the refusal's report
// takes only the stream. The compiler then keeps the cursor in registers across the stores into
// the structure being read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace reserved_support {

// No descriptor type is known: every handle of a descriptor is used.
inline constexpr uint32_t kAnyDescriptorType = 0xFFFFFFFFu;

// The report of a refusal, out of line: refusals are rare.
[[gnu::cold, gnu::noinline]] inline void failStream(VulkanStream* stream, VulkanStreamFailure reason,
                                                   const char* what) {
    stream->fail(reason, what);
}

// Where a copy of a cursor stopped, for the cursor it was copied from.
struct ReadEnd {
    uint8_t* cur;
    bool failed;
};

struct Cursor {
    uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    VulkanStream* stream = nullptr;
    uint32_t featureBits = 0;
    uint32_t chainDepth = 0;        // chain entries being read
    uint32_t descriptorType = kAnyDescriptorType;
    bool failed = false;

    // Refuses: fails the stream, moves to the end; always false.
    __attribute__((always_inline)) bool refuse(VulkanStreamFailure reason, const char* what) {
        if (!failed) failStream(stream, reason, what);
        failed = true;
        cur = const_cast<uint8_t*>(end);
        return false;
    }

    // A copy for a reader out of line, made member by member: the compiler then keeps this
    // cursor in registers rather than in memory beside the copy.
    __attribute__((always_inline)) Cursor branch() const {
        Cursor b;
        b.cur = cur;
        b.end = end;
        b.stream = stream;
        b.featureBits = featureBits;
        b.chainDepth = chainDepth;
        b.descriptorType = descriptorType;
        b.failed = failed;
        return b;
    }
    ReadEnd readEnd() const { return ReadEnd{cur, failed}; }
    // Continues where a copy of this cursor stopped.
    __attribute__((always_inline)) void resume(ReadEnd e) {
        cur = e.cur;
        failed = e.failed;
    }

    size_t left() const { return static_cast<size_t>(end - cur); }

    __attribute__((always_inline)) bool take(void* to, size_t size) {
        if (__builtin_expect(size > left(), 0)) {
            return refuse(VulkanStreamFailure::ReadPastEnd, "a structure past the end of the packet");
        }
        std::memcpy(to, cur, size);
        cur += size;
        return true;
    }
    // One check for a run of members of fixed size; the takes of the run are then unchecked.
    __attribute__((always_inline)) bool need(size_t size) {
        if (__builtin_expect(size > left(), 0)) {
            return refuse(VulkanStreamFailure::ReadPastEnd, "a structure past the end of the packet");
        }
        return true;
    }
    __attribute__((always_inline)) void takeUnchecked(void* to, size_t size) {
        std::memcpy(to, cur, size);
        cur += size;
    }
    __attribute__((always_inline)) void takeBe32Unchecked(uint32_t* value) {
        takeUnchecked(value, 4);
        *value = __builtin_bswap32(*value);
    }
    __attribute__((always_inline)) void takeBe64Unchecked(uint64_t* value) {
        takeUnchecked(value, 8);
        *value = __builtin_bswap64(*value);
    }
    __attribute__((always_inline)) bool takeBe32(uint32_t* value) {
        if (!take(value, 4)) return false;
        *value = __builtin_bswap32(*value);
        return true;
    }
    __attribute__((always_inline)) bool takeBe64(uint64_t* value) {
        if (!take(value, 8)) return false;
        *value = __builtin_bswap64(*value);
        return true;
    }

    // True when `count` elements of at least `wireBytes` bytes each can still be read.
    __attribute__((always_inline)) bool fits(uint64_t count, uint64_t wireBytes, const char* what) {
        if (count == 0) return !failed;
        if (wireBytes == 0) wireBytes = 1;
        if (count > left() / wireBytes) [[unlikely]] {
            return refuse(VulkanStreamFailure::Malformed, what);
        }
        return !failed;
    }

    // Pool memory (not cleared) for `count` elements of `size` bytes; null for 0. A refusal of
    // the pool fails the stream.
    __attribute__((always_inline)) void* alloc(uint64_t count, size_t size) {
        if (count == 0 || failed) return nullptr;
        if (count > std::numeric_limits<size_t>::max() / size) [[unlikely]] {
            return refuse(VulkanStreamFailure::AllocOverCap, "an array larger than memory"), nullptr;
        }
        void* out = nullptr;
        if (!stream->alloc(&out, static_cast<size_t>(count * size))) [[unlikely]] {
            failed = true;
            cur = const_cast<uint8_t*>(end);
            return nullptr;
        }
        return out;
    }

    // A BE32 length and that many bytes: a NUL-terminated pool string ("" for 0).
    __attribute__((always_inline)) bool takeString(const char** out) {
        static const char kEmpty[1] = {};
        *out = kEmpty;
        uint32_t length = 0;
        if (!takeBe32(&length)) return false;
        if (length > left()) {
            return refuse(VulkanStreamFailure::StringLength, "a string longer than the bytes left");
        }
        auto* text = static_cast<char*>(alloc(uint64_t{length} + 1, 1));
        if (!text) return false;
        std::memcpy(text, cur, length);
        text[length] = 0;
        cur += length;
        *out = text;
        return true;
    }
};

// Starts reading at *cursor within the stream's buffer; false (the stream failed, or failing
// it) when the stream has failed already, has no buffer, or the cursor is outside it.
inline bool begin(Cursor& c, VulkanStream* stream, uint8_t** cursor) {
    c.stream = stream;
    c.featureBits = stream->getFeatureBits();
    const uint8_t* first = nullptr;
    const uint8_t* end = nullptr;
    if (stream->failed()) {
        c.failed = true;
        return false;
    }
    // One unsigned compare places the cursor inside [first, end] (a cursor below first wraps
    // to a large offset, a null one too, as a buffer never starts at address 0).
    if (!stream->rawCursorBounds(&first, &end) ||
        reinterpret_cast<uintptr_t>(*cursor) - reinterpret_cast<uintptr_t>(first) >
            reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(first)) {
        stream->fail(VulkanStreamFailure::ReadPastEnd, "a structure outside the packet");
        c.failed = true;
        return false;
    }
    c.cur = *cursor;
    c.end = end;
    return true;
}

// The whole reader of a structure whose wire bytes are its host bytes: `size` bytes at *cursor
// into `out`, bounded as every take is. A stream that cannot be read leaves `out` zero; a
// structure past the packet's end fails the stream and leaves *cursor at the end.
[[gnu::always_inline]] inline void readPlain(VulkanStream* stream, uint8_t** cursor, void* out,
                                             size_t size) {
    Cursor c;
    if (!begin(c, stream, cursor)) {
        std::memset(out, 0, size);
        return;
    }
    c.take(out, size);
    *cursor = c.cur;
}

// The descriptor type whose handles a descriptor write's arrays hold, for the scope.
class DescriptorTypeScope {
public:
    DescriptorTypeScope(Cursor& c, uint32_t type) : mCursor(c), mSaved(c.descriptorType) {
        c.descriptorType = type;
    }
    ~DescriptorTypeScope() { mCursor.descriptorType = mSaved; }
    DescriptorTypeScope(const DescriptorTypeScope&) = delete;
    DescriptorTypeScope& operator=(const DescriptorTypeScope&) = delete;

private:
    Cursor& mCursor;
    uint32_t mSaved;
};

// Whether a descriptor of the cursor's type uses each handle of its arrays (unknown: all).
inline bool descriptorUsesSampler(uint32_t t) { return t == kAnyDescriptorType || t <= 1; }
inline bool descriptorUsesImageView(uint32_t t) {
    return t == kAnyDescriptorType || (t >= 1 && t <= 3) || t == 10;
}
inline bool descriptorUsesBuffer(uint32_t t) {
    return t == kAnyDescriptorType || (t >= 6 && t <= 9);
}
inline bool descriptorUsesTexelBuffer(uint32_t t) {
    return t == kAnyDescriptorType || t == 4 || t == 5;
}

// Whether an extension chain the reader built holds a structure of type `type` (the chain is
// as long as the reader let it be).
inline bool chainHas(const void* chain, VkStructureType type) {
    for (auto* e = static_cast<const VkBaseInStructure*>(chain); e; e = e->pNext) {
        if (e->sType == type) return true;
    }
    return false;
}

}  // namespace reserved_support
}  // namespace zandle_vk
