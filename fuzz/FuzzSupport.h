#pragma once

// Helpers shared by the fuzz targets.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/MemStream.h"
#include "stream-servers/RenderChannel.h"

namespace nimbrel::fuzz {

inline cindra::ChannelBuffer channelBufferOf(const uint8_t* data, size_t size) {
    cindra::ChannelBuffer buffer;
    buffer.resize(size);
    if (size > 0) std::memcpy(buffer.data(), data, size);
    return buffer;
}

// A memory stream holding a copy of the bytes.
inline tavoro::base::MemStream memStreamOf(const uint8_t* data, size_t size) {
    return tavoro::base::MemStream(tavoro::base::MemStream::Buffer(data, data + size));
}

}  // namespace nimbrel::fuzz
