#pragma once

#include <cstddef>

namespace tavoro::base {

// memcpy of `count` bytes between blocks that do not overlap, at the same speed whatever their
// relative placement.
void copyBytes(void* destination, const void* source, size_t count);

}  // namespace tavoro::base
