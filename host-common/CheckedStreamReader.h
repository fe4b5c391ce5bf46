#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"

namespace tavoro::base {

// Reads the big-endian fields of a saved record and remembers whether the stream delivered every
// byte asked for. The plain Stream readers answer zero past the end, which a loader cannot tell
// from a stored zero; a loader checks ok() before it acts on what it read.
class CheckedStreamReader {
public:
    explicit CheckedStreamReader(Stream* stream) : mStream(stream) {}

    uint32_t be32() {
        uint8_t bytes[4] = {};
        take(bytes, sizeof(bytes));
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               bytes[3];
    }
    uint64_t be64() {
        const uint64_t high = be32();
        return high << 32 | be32();
    }
    // Copies `size` bytes; false (and not ok from then on) when the stream ends first.
    bool bytes(void* out, size_t size) { return take(out, size); }

    bool ok() const { return mOk; }
    Stream* stream() const { return mStream; }

private:
    bool take(void* out, size_t size) {
        if (!mOk) return false;
        if (size > 0 && mStream->read(out, size) != static_cast<ssize_t>(size)) {
            mOk = false;
        }
        return mOk;
    }

    Stream* mStream;
    bool mOk = true;
};

}  // namespace tavoro::base
