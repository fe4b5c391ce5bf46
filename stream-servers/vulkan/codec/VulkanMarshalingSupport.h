#pragma once

// What the generated structure writers and readers share: the chain framing, the bounds a
// reader checks before it allocates, and the writers' answers to null members the encoding
// needs. Readers never trust a count: an array, string or byte run must fit in the bytes the
// stream still holds before anything is allocated for it, and a refusal fails the stream
// (Malformed), after which reads yield zeros and nothing more is allocated.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace marshal_support {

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
