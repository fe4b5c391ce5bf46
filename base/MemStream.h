#pragma once

#include <cstdint>
#include <vector>

#include "base/Stream.h"

namespace tavoro::base {

// Largest memory stream a load accepts; read positions are signed 32-bit.
inline constexpr uint32_t kMaxMemStreamLength = 1u << 30;

// A stream held in memory: writes append to the contents, reads consume them from the read
// position. Snapshot writers fill one and store it in the outer stream as one length-prefixed
// blob (saveTo / loadFrom).
class MemStream : public Stream {
public:
    using Buffer = std::vector<char>;

    // An empty stream with room for `capacity` bytes; a negative capacity throws
    // std::length_error.
    explicit MemStream(int capacity = 0);
    // Takes over `data` as the contents.
    explicit MemStream(Buffer&& data);

    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    void* auxData() override { return mAux; }

    int unreadBytes() const { return static_cast<int>(mData.size()) - mReadPos; }
    int bufferedBytes() const { return static_cast<int>(mData.size()); }
    int readOffset() const { return mReadPos; }
    void resetRead() { mReadPos = 0; }

    // writeBe32 of the contents' size, then the contents.
    void saveTo(Stream* stream) const;
    // Replaces the contents by a blob saveTo wrote and rewinds. False, with an error line and the
    // contents empty, when the stored length exceeds kMaxMemStreamLength or `stream` runs short.
    bool loadFrom(Stream* stream);

private:
    Buffer mData;
    int32_t mReadPos = 0;
    void* mAux = nullptr;
};

void saveStream(Stream* stream, const MemStream* memStream);
bool loadStream(Stream* stream, MemStream* memStream);

}  // namespace tavoro::base
