#pragma once

// The saved form shared by the streams that buffer guest input and replies in channel buffers:
// the undelivered input bytes, then the write storage, each with a big-endian 32-bit length.

#include <cstddef>

#include "base/Stream.h"
#include "stream-servers/RenderChannel.h"

namespace cindra {

inline void saveBufferedState(tavoro::base::Stream* stream, const ChannelBuffer& readBuffer,
                              size_t unread, const ChannelBuffer& writeBuffer) {
    tavoro::base::saveBuffer(stream, readBuffer.data() + readBuffer.size() - unread, unread);
    tavoro::base::saveBuffer(stream, writeBuffer.data(), writeBuffer.size());
}

// The start of the restored write storage, or null when the stream data is corrupt.
inline unsigned char* loadBufferedState(tavoro::base::Stream* stream, ChannelBuffer* readBuffer,
                                        size_t* unread, ChannelBuffer* writeBuffer) {
    *unread = 0;
    if (!tavoro::base::loadSmallBuffer(stream, readBuffer)) {
        return nullptr;
    }
    *unread = readBuffer->size();
    if (!tavoro::base::loadSmallBuffer(stream, writeBuffer)) {
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(writeBuffer->data());
}

}  // namespace cindra
