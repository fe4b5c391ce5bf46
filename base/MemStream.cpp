#include "base/MemStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavoro::base {

MemStream::MemStream(int capacity) {
    if (capacity < 0) {
        throw std::length_error("MemStream: negative capacity");
    }
    mData.reserve(static_cast<size_t>(capacity));
}

MemStream::MemStream(Buffer&& data) : mData(std::move(data)) {}

ssize_t MemStream::read(void* buffer, size_t size) {
    const size_t unread = mData.size() - static_cast<size_t>(mReadPos);
    const size_t count = std::min(size, unread);
    if (count > 0) {
        std::memcpy(buffer, mData.data() + mReadPos, count);
        mReadPos += static_cast<int32_t>(count);
    }
    return static_cast<ssize_t>(count);
}

ssize_t MemStream::write(const void* buffer, size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    mData.insert(mData.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

void MemStream::saveTo(Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(mData.size()));
    if (!mData.empty()) {
        stream->write(mData.data(), mData.size());
    }
}

bool MemStream::loadFrom(Stream* stream) {
    mReadPos = 0;
    return stream_detail::loadLengthPrefixed(stream, &mData, kMaxMemStreamLength, "Memory stream");
}

void saveStream(Stream* stream, const MemStream* memStream) { memStream->saveTo(stream); }
bool loadStream(Stream* stream, MemStream* memStream) { return memStream->loadFrom(stream); }

}  // namespace tavoro::base
