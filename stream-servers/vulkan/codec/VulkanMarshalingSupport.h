#pragma once

// What the generated structure writers and readers share: the chain framing, the bounds a
// reader checks before it allocates, and the writers' answers to null members the encoding
// needs. Readers never trust a count: an array, string or byte run must fit in the bytes the
// stream still holds before anything is allocated for it, and a refusal fails the stream
// (Malformed), after which reads yield zeros and nothing more is allocated.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace marshal_support {

// Writers fill the reply straight into the stream's write buffer: the outermost writer's
// WriteScope takes the room the stream gives (VulkanStream::beginAppend), nested members and
// chain entries write through the same scope, and the bytes count when the scope closes. A
// structure's many small members cost a bounds test and a copy each, no stream call. Once the
// stream refuses room (the reply is lost) the rest is dropped.
class WriteScope {
public:
    explicit WriteScope(VulkanStream* stream) : mStream(stream) {}
    ~WriteScope() {
        if (mAppending) mStream->endAppend(mCursor);
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    // One entry of an extension chain being written; past the limit it refuses.
    class ChainLevel {
    public:
        explicit ChainLevel(WriteScope& scope)
            : mScope(scope), mTooDeep(++scope.mChainDepth > kMaxExtensionChainLength) {}
        ~ChainLevel() { --mScope.mChainDepth; }
        ChainLevel(const ChainLevel&) = delete;
        ChainLevel& operator=(const ChainLevel&) = delete;
        bool tooDeep() const { return mTooDeep; }

    private:
        WriteScope& mScope;
        bool mTooDeep;
    };

    __attribute__((always_inline)) void put(const void* bytes, size_t size) {
        if (__builtin_expect(size > static_cast<size_t>(mLimit - mCursor), 0)) {
            if (!makeRoom(size)) return;
        }
        if (__builtin_constant_p(size) && size > kInlineCopyBytes) {
            copyOut(mCursor, bytes, size);
        } else {
            std::memcpy(mCursor, bytes, size);
        }
        mCursor += size;
    }
    void putBe32(uint32_t value) {
        const uint32_t be = __builtin_bswap32(value);
        put(&be, sizeof(be));
    }
    void putBe64(uint64_t value) {
        const uint64_t be = __builtin_bswap64(value);
        put(&be, sizeof(be));
    }
    // The BE32 size word and the raw sType that open a chain entry.
    __attribute__((always_inline)) void putChainEntryHead(uint32_t size, uint32_t sType) {
        const uint32_t head[2] = {__builtin_bswap32(size), sType};
        put(head, sizeof(head));
    }
    // The first `bytes` bytes of each of `count` elements `stride` bytes apart, back to back.
    __attribute__((always_inline)) void putStrided(const void* first, size_t stride, size_t bytes,
                                                   size_t count) {
        const size_t total = bytes * count;
        if (__builtin_expect(total > static_cast<size_t>(mLimit - mCursor), 0)) {
            if (!makeRoom(total)) return;
        }
        const auto* from = static_cast<const uint8_t*>(first);
        uint8_t* to = mCursor;
        for (size_t i = 0; i < count; ++i) std::memcpy(to + i * bytes, from + i * stride, bytes);
        mCursor = to + total;
    }
    void putZeros(uint64_t bytes);
    // A BE32 length and the bytes of a string that is not null.
    void putCString(const char* text);

private:
    // Longer runs of a known size go to the library's copy, whose vector loop beats the string
    // instructions a compiler puts in place of a copy of a known size.
    static constexpr size_t kInlineCopyBytes = 64;
    static void copyOut(uint8_t* to, const void* from, size_t size);

    // Hands what was filled to the stream and takes room for `size` more bytes; false when the
    // stream has none (the bytes are dropped).
    bool makeRoom(size_t size);

    VulkanStream* mStream;
    // Until the first put, and after a refusal, the cursor sits on an empty room of its own.
    uint8_t mNoRoom[1] = {};
    uint8_t* mCursor = mNoRoom;
    uint8_t* mLimit = mNoRoom;
    bool mAppending = false;
    uint32_t mChainDepth = 0;  // chain entries being written
};

// The raw 32 bits of an enumeration member, which a guest may set to any value.
template <typename E>
inline uint32_t rawValue(const E& value) {
    static_assert(sizeof(E) == 4, "a 32-bit enumeration");
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}

// Stores `raw` into a 32- or 64-bit enumeration or flags member.
template <typename T>
inline void setRaw(T& member, uint64_t raw) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a 32- or 64-bit value");
    if constexpr (sizeof(T) == 4) {
        const auto narrow = static_cast<uint32_t>(raw);
        std::memcpy(&member, &narrow, sizeof(narrow));
    } else {
        std::memcpy(&member, &raw, sizeof(raw));
    }
}

// Reads a structure's sType; a value no structure type can have (the top bit set) fails the
// stream and reads as 0.
uint32_t readStructureType(VulkanStream* stream);

// True when `count` elements of at least `elementWireBytes` bytes each can still be read; else
// fails the stream with `what` and returns false.
bool countFits(VulkanStream* stream, uint64_t count, uint64_t elementWireBytes, const char* what);

// Pool memory for `count` elements of `elementSize` host bytes, zeroed; null for 0 or on a
// failure (which fails the stream).
void* allocArray(VulkanStream* stream, uint64_t count, size_t elementSize);

// A null member the encoding needs: one line (rate-limited), then the caller writes zeros.
void noteNullMember(const char* structure, const char* member);
// A pointer member that holds a value of the guest's choosing, not host memory: its byte is
// written as 0, with a line (rate-limited).
void noteGuestValue(const char* structure, const char* member);
// A chained structure the writers have no codec for is left out of the chain, with a line.
void noteChainMemberLeftOut(uint32_t sType);
// A string as a BE32 length and its bytes; a null one is written as length 0, with a line.
void writeString(WriteScope& scope, const char* text, const char* structure, const char* member);
// `count` strings after a BE32 count; a null array is written as `count` empty strings.
void writeStringArray(WriteScope& scope, const char* const* strings, uint32_t count,
                      const char* structure, const char* member);
// Reads a string array whose BE32 count must equal `count` (the count member read before).
void readStringArray(VulkanStream* stream, uint32_t count, const char* const** out,
                     const char* structure, const char* member);

// Reads the head of an extension chain into *pNext: the BE32 size word (0 ends the chain),
// the member's sType, its structure in pool memory and its body through
// unmarshal_extension_struct. A member the stream does not carry, one without a reader and a
// chain nested deeper than the known structure types fail the stream; *pNext is then null.
void readChain(VulkanStream* stream, VkStructureType rootType, const void** pNext);

// Counts the chain members being written or read on this thread; past the limit the guard
// refuses.
class ChainDepthGuard {
public:
    ChainDepthGuard();
    ~ChainDepthGuard();
    ChainDepthGuard(const ChainDepthGuard&) = delete;
    ChainDepthGuard& operator=(const ChainDepthGuard&) = delete;
    bool tooDeep() const { return mTooDeep; }

private:
    bool mTooDeep;
};

}  // namespace marshal_support
}  // namespace zandle_vk
