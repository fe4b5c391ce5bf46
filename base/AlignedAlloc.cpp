#include "base/AlignedAlloc.h"

#include <cstdlib>

namespace tavoro::base {

void* alignedAlloc(size_t alignment, size_t size) {
    if (alignment < 9) alignment = 8;
    // posix_memalign takes only powers of two (8 and above are multiples of sizeof(void*)).
    if ((alignment & (alignment - 1)) != 0) abort();
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size) != 0) abort();
    return block;
}

void alignedFree(void* block) { free(block); }

}  // namespace tavoro::base
