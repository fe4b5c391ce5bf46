#pragma once

// What the generated deep copies share: allocation that never hands back null, and the copies
// of arrays, bytes, strings, string arrays and extension chains.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <vulkan/vulkan_core.h>

#include "base/BumpPool.h"

namespace zandle_vk {
namespace deepcopy_support {

// `size` bytes from the allocator. An allocator that has none ends the process through the
// fatal path with the size: a copy never writes through null. 0 bytes may give null.
void* allocate(tavoro::base::Allocator* alloc, uint64_t size);

template <typename T>
T* allocateArray(tavoro::base::Allocator* alloc, uint64_t count) {
    const uint64_t size = count > std::numeric_limits<uint64_t>::max() / sizeof(T)
                              ? std::numeric_limits<uint64_t>::max()
                              : count * sizeof(T);
    return static_cast<T*>(allocate(alloc, size));
}

template <typename T>
T* copyArray(tavoro::base::Allocator* alloc, const T* from, uint64_t count) {
    T* to = allocateArray<T>(alloc, count);
    if (count) std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
    return to;
}

void* copyBytes(tavoro::base::Allocator* alloc, const void* from, uint64_t size);
// The string with its NUL; null for null.
const char* copyString(tavoro::base::Allocator* alloc, const char* from);
// Null unless both the array and the count are not: then `count` copies, a null element
// staying null.
const char* const* copyStringArray(tavoro::base::Allocator* alloc, const char* const* from,
                                   uint32_t count);

// The copy of the chain at `from` under the root type: the first structure the size table
// knows for the root, copied with the rest of its chain behind it; structures it does not know
// are passed over. Null when none is left. A chain that goes on past the number of known
// structure types (no valid chain does) is cut there with a line.
void* copyChain(tavoro::base::Allocator* alloc, VkStructureType rootType, const void* from);

}  // namespace deepcopy_support
}  // namespace zandle_vk
