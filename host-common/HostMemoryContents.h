#pragma once

#include <cstdint>

#include "host-common/CheckedStreamReader.h"

namespace tavoro::emulation {

inline constexpr uint64_t kHostPageSize = 4096;

// `size` raised to a multiple of kHostPageSize; false when that does not fit in 64 bits.
inline bool roundUpToHostPage(uint64_t size, uint64_t* rounded) {
    if (size > UINT64_MAX - (kHostPageSize - 1)) return false;
    *rounded = (size + kHostPageSize - 1) & ~(kHostPageSize - 1);
    return true;
}

// Fresh zeroed host memory of `size` bytes, page aligned, from tavoro::base::alignedAlloc.
void* allocateHostPages(uint64_t size);
void freeHostPages(void* memory);

// Reads `size` saved bytes into fresh page-aligned memory of `capacity` bytes (at least `size`;
// the rest is zero). The bytes are gathered in pieces first, so a corrupt size on a short stream
// costs no more memory than the stream holds. Null when the stream ends first.
void* loadHostPages(tavoro::base::CheckedStreamReader& in, uint64_t size, uint64_t capacity);

}  // namespace tavoro::emulation
