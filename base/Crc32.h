#pragma once

#include <cstddef>
#include <cstdint>

namespace tavoro::base {

// The CRC-32 of zlib and PNG: reflected polynomial 0xEDB88320, initial value and final
// exclusive-or 0xFFFFFFFF. An empty input gives 0. `crc` continues an earlier result.
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace tavoro::base
