#pragma once

// What the GLES decoder objects' handlers share: their log line and the widening of a 32-bit
// buffer offset into GL's pointer argument.

#include <cstdint>

namespace nimbrel {

// A handler's line on standard error, after its name. A guest can provoke these at will, so
// past the first lines only every 1000th is written.
void handlerLog(const char* handler, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// An offset into the bound buffer object as GL's pointer argument.
inline const void* offsetPointer(uint32_t offset) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(offset));
}

}  // namespace nimbrel
