#pragma once

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Log.h"
#include "base/SmallVector.h"

namespace tavoro::base {

// Limits on what a stream may claim. Snapshot data is untrusted: a length or count above its
// limit fails the load with an error line instead of allocating for it.
inline constexpr uint32_t kMaxStreamStringLength = 64u << 20;    // one string: 64 MiB
inline constexpr uint32_t kMaxStreamBufferLength = 1u << 30;     // one buffer: 1 GiB
inline constexpr uint32_t kMaxStreamStringArrayCount = 1u << 20;  // strings in one array
// Long payloads are read in pieces of this size, so a corrupt length on a short stream costs no
// more memory than the bytes the stream really holds.
inline constexpr size_t kStreamLoadChunk = 1u << 20;

// The byte stream every snapshot writer and reader works on. Integers go big-endian, floats raw
// in host order, strings and buffers with a big-endian 32-bit length in front.
class Stream {
public:
    virtual ~Stream() = default;
    // Copies up to `size` bytes into `buffer`; returns how many were delivered, fewer at the end.
    virtual ssize_t read(void* buffer, size_t size) = 0;
    // Appends `size` bytes; returns how many were accepted.
    virtual ssize_t write(const void* buffer, size_t size) = 0;
    // Extra data a particular stream carries; none here.
    virtual void* auxData() { return nullptr; }

    // Readers start from zero, so bytes the stream does not deliver read as zero.
    void writeByte(uint8_t value);
    uint8_t readByte();
    void writeBe16(int value);  // the low 16 bits
    uint16_t readBe16();
    void writeBe32(uint32_t value);
    uint32_t readBe32();
    ssize_t writeBe64(uint64_t value);  // returns what write returned
    uint64_t readBe64();
    void writeFloat(float value);  // the 4 bytes in host order, not swapped
    float readFloat();             // 0.0 on a short read

    void writeCString(const char* text);
    void writeStringWithLength(const char* text, size_t length);
    // Writes the string up to its first NUL.
    void writeString(const std::string& text);
    // Empty when the stored length exceeds kMaxStreamStringLength or the bytes are not all there.
    std::string readString();
    // As readString, but says whether the string was read whole.
    bool readString(std::string* out);

    // 7-bit groups, least significant first, high bit set while more follow; at most 10 bytes.
    void writeVarint(uint64_t value);
    uint64_t readVarint();
    // v >= 0 is written as 2v, v < 0 as 1 - 2v (so -1 is 3). This is not the zig-zag mapping.
    // Arithmetic is modulo 2^64: the lowest value writes 1, which reads back as 0.
    void writeSignedVarint(int64_t value);
    int64_t readSignedVarint();
};

// writeBe32 of the size, then the bytes.
void saveBuffer(Stream* stream, const void* data, size_t size);
// Reads the stored size and that many bytes into `destination`, which holds `capacity` bytes.
// False, with an error line and nothing more read, when the stored size exceeds the capacity;
// false also when the stream delivers fewer bytes than stored.
bool loadBuffer(Stream* stream, void* destination, size_t capacity);

void saveStringArray(Stream* stream, const char* const* strings, uint32_t count);
// Empty, with an error line, when the count exceeds kMaxStreamStringArrayCount or a string is
// cut short.
std::vector<std::string> loadStringArray(Stream* stream);

// Byte-order reversal between big-endian and host order, in place; each returns the new value.
uint8_t swapBe8InPlace(void* value);
uint16_t swapBe16InPlace(void* value);
uint32_t swapBe32InPlace(void* value);
uint64_t swapBe64InPlace(void* value);

namespace stream_detail {
// Reads a big-endian 32-bit length or count and checks it against `limit`. False, with an error
// line naming `what`, when the stream does not deliver all four bytes or the value is too large.
bool readLength(Stream* stream, uint32_t limit, const char* what, uint32_t* length);

// Replaces the contents of a byte container by a length-prefixed blob, read in pieces of
// kStreamLoadChunk. False, with an error line and `out` empty, when the length is missing or
// above `limit`, or the stream runs short.
template <class Container>
bool loadLengthPrefixed(Stream* stream, Container* out, uint32_t limit, const char* what) {
    static_assert(sizeof(*out->data()) == 1, "byte containers only");
    out->clear();
    uint32_t length = 0;
    if (!readLength(stream, limit, what, &length)) {
        return false;
    }
    size_t done = 0;
    while (done < length) {
        const size_t piece = std::min(length - done, kStreamLoadChunk);
        out->resize(done + piece);
        if (stream->read(out->data() + done, piece) != static_cast<ssize_t>(piece)) {
            ERR("%s cut short: %u bytes stored, the stream ends before byte %zu", what, length,
                done + piece);
            out->clear();
            return false;
        }
        done += piece;
    }
    return true;
}
}  // namespace stream_detail

// Reads the stored size into a SmallVector of bytes, then the bytes. The old contents are not
// kept; a size above the capacity takes new storage of max(1.5 x capacity, size) bytes. False,
// with an error line and the vector empty, when the size exceeds kMaxStreamBufferLength or the
// stream runs short.
template <class T, size_t N>
bool loadSmallBuffer(Stream* stream, SmallVector<T, N>* buffer) {
    static_assert(sizeof(T) == 1 && std::is_trivially_copyable_v<T>, "a buffer of bytes");
    return stream_detail::loadLengthPrefixed(stream, buffer, kMaxStreamBufferLength,
                                             "Snapshot buffer");
}

}  // namespace tavoro::base
