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

// Writers put their bytes into a per-thread staging block, handed to the stream in one write
// when the outermost writer returns (or when the block is full): a structure's many small
// members cost no stream call each. Every writer holds a WriteScope for its whole run.
class WriteStaging {
public:
    static constexpr size_t kCapacity = 16384;

    __attribute__((always_inline)) void put(VulkanStream* stream, const void* bytes, size_t size) {
        if (size > kCapacity - mUsed) {
            flush(stream);
            if (size > kCapacity) {
                stream->write(bytes, size);
                return;
            }
        }
        std::memcpy(mBytes + mUsed, bytes, size);
        mUsed += size;
    }
    void flush(VulkanStream* stream) {
        if (mUsed) stream->write(mBytes, mUsed);
        mUsed = 0;
    }
    uint32_t depth = 0;       // writers running on this thread
    uint32_t chainDepth = 0;  // chain entries they are inside

private:
    size_t mUsed = 0;
    uint8_t mBytes[kCapacity];
};

WriteStaging& writeStaging();

class WriteScope {
public:
    explicit WriteScope(VulkanStream* stream) : mStream(stream), mStaging(writeStaging()) {
        ++mStaging.depth;
    }
    ~WriteScope() {
        if (--mStaging.depth == 0) mStaging.flush(mStream);
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    // One entry of an extension chain being written; past the limit it refuses.
    class ChainLevel {
    public:
        explicit ChainLevel(WriteScope& scope)
            : mStaging(scope.mStaging), mTooDeep(++mStaging.chainDepth > kMaxExtensionChainLength) {}
        ~ChainLevel() { --mStaging.chainDepth; }
        ChainLevel(const ChainLevel&) = delete;
        ChainLevel& operator=(const ChainLevel&) = delete;
        bool tooDeep() const { return mTooDeep; }

    private:
        WriteStaging& mStaging;
        bool mTooDeep;
    };

    __attribute__((always_inline)) void put(const void* bytes, size_t size) {
        mStaging.put(mStream, bytes, size);
    }
    void putBe32(uint32_t value) {
        const uint32_t be = __builtin_bswap32(value);
        put(&be, sizeof(be));
    }
    void putBe64(uint64_t value) {
        const uint64_t be = __builtin_bswap64(value);
        put(&be, sizeof(be));
    }

private:
    VulkanStream* mStream;
    WriteStaging& mStaging;
};

inline void put(VulkanStream* stream, const void* bytes, size_t size) {
    writeStaging().put(stream, bytes, size);
}
inline void putBe32(VulkanStream* stream, uint32_t value) {
    const uint32_t be = __builtin_bswap32(value);
    put(stream, &be, sizeof(be));
}
inline void putBe64(VulkanStream* stream, uint64_t value) {
    const uint64_t be = __builtin_bswap64(value);
    put(stream, &be, sizeof(be));
}
// A BE32 length and the bytes of a string that is not null.
void putCString(VulkanStream* stream, const char* text);

// The raw 32 bits of an enumeration member, which a guest may set to any value.
template <typename E>
inline uint32_t rawValue(const E& value) {
    static_assert(sizeof(E) == 4, "a 32-bit enumeration");
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}

// Reads a structure's sType; a value no structure type can have (the top bit set) fails the
// stream and reads as 0.
uint32_t readStructureType(VulkanStream* stream);

// Bytes a reader may still take: the rest of a reading stream's buffer, unbounded for a
// connection (whose reads fail the stream when they come up short).
uint64_t bytesLeft(VulkanStream* stream);

// True when `count` elements of at least `elementWireBytes` bytes each can still be read; else
// fails the stream with `what` and returns false.
bool countFits(VulkanStream* stream, uint64_t count, uint64_t elementWireBytes, const char* what);

// Pool memory for `count` elements of `elementSize` host bytes, zeroed; null for 0 or on a
// failure (which fails the stream).
void* allocArray(VulkanStream* stream, uint64_t count, size_t elementSize);

// A null member the encoding needs: one line (rate-limited), then the caller writes zeros.
void noteNullMember(const char* structure, const char* member);
// A chained structure the writers have no codec for is left out of the chain, with a line.
void noteChainMemberLeftOut(uint32_t sType);
// Writes `bytes` zero bytes.
void writeZeros(VulkanStream* stream, uint64_t bytes);
// A string as a BE32 length and its bytes; a null one is written as length 0, with a line.
void writeString(VulkanStream* stream, const char* text, const char* structure,
                 const char* member);
// `count` strings after a BE32 count; a null array is written as `count` empty strings.
void writeStringArray(VulkanStream* stream, const char* const* strings, uint32_t count,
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
