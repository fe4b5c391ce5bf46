#pragma once

#include <cstddef>

namespace tavoro::base {

// Heap block aligned to `alignment` bytes (at least 8). Never returns null: exhaustion, or an
// alignment the allocator cannot honour (not a power of two), ends the process.
void* alignedAlloc(size_t alignment, size_t size);
// Releases a block from alignedAlloc; null is ignored.
void alignedFree(void* block);

}  // namespace tavoro::base
