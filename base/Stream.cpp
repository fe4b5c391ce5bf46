/*
 * Encodes and decodes the snapshot format on top of the two virtual calls, read and write.
 * Integers pass through a small byte array in big-endian order, and strings, buffers and arrays
 * put a 32-bit length or count in front. On loading, readLength checks that prefix against a limit
 * before memory is sized or a destination is written from it. The plain integer and float readers
 * do not report a short read, whereas the length-checked loaders return a failure or an empty
 * result.
 */
#include "base/Stream.h"

namespace tavoro::base {
namespace {

template <class U>
U fromBigEndian(const uint8_t* bytes) {
    U value = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
        // Shifts in one byte at a time: 0x12, 0x34 gives 0x12, then 0x1234. The result does not
        // depend on the host's byte order.
        value = static_cast<U>((value << 8) | bytes[i]);
    }
    return value;
}

template <class U>
void toBigEndian(U value, uint8_t* bytes) {
    // Fills from the last byte backwards, as the lowest bits go last. Testing before the decrement
    // lets the unsigned index stop after 0 without wrapping round.
    for (size_t i = sizeof(U); i-- > 0;) {
        bytes[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<U>(value >> 8);
    }
}

template <class U>
U readBigEndian(Stream* stream) {
    uint8_t bytes[sizeof(U)] = {};
    // The count is ignored, so a caller cannot tell a short read from stored zeros; readLength
    // does its own read for that reason.
    stream->read(bytes, sizeof(U));
    return fromBigEndian<U>(bytes);
}

template <class U>
ssize_t writeBigEndian(Stream* stream, U value) {
    uint8_t bytes[sizeof(U)];
    toBigEndian(value, bytes);
    return stream->write(bytes, sizeof(U));
}

template <class U>
U swapInPlace(void* value) {
    U v;
    // Copying through a local lets `value` have any alignment. On a big-endian host the bytes go
    // back unchanged.
    std::memcpy(&v, value, sizeof(U));
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(U) == 2) {
            v = __builtin_bswap16(v);
        } else if constexpr (sizeof(U) == 4) {
            v = __builtin_bswap32(v);
        } else if constexpr (sizeof(U) == 8) {
            v = __builtin_bswap64(v);
        }
    }
    std::memcpy(value, &v, sizeof(U));
    return v;
}

}  // namespace

bool stream_detail::readLength(Stream* stream, uint32_t limit, const char* what,
                              uint32_t* length) {
    uint8_t bytes[4] = {};
    if (stream->read(bytes, 4) != 4) {
        ERR("%s: length missing", what);
        return false;
    }
    *length = fromBigEndian<uint32_t>(bytes);
    // A value equal to the limit is accepted. A larger one is still left in *length, so callers
    // must go by the return value.
    if (*length > limit) {
        ERR("%s: %u exceeds the limit of %u", what, *length, limit);
        return false;
    }
    return true;
}

void Stream::writeByte(uint8_t value) { write(&value, 1); }

uint8_t Stream::readByte() {
    uint8_t value = 0;
    read(&value, 1);
    return value;
}

// The cast keeps the value modulo 65536: 0x12345 is stored as 23 45, and -1 as FF FF.
void Stream::writeBe16(int value) { writeBigEndian(this, static_cast<uint16_t>(value)); }
uint16_t Stream::readBe16() { return readBigEndian<uint16_t>(this); }
void Stream::writeBe32(uint32_t value) { writeBigEndian(this, value); }
uint32_t Stream::readBe32() { return readBigEndian<uint32_t>(this); }
ssize_t Stream::writeBe64(uint64_t value) { return writeBigEndian(this, value); }
uint64_t Stream::readBe64() { return readBigEndian<uint64_t>(this); }

void Stream::writeFloat(float value) { write(&value, sizeof(value)); }

float Stream::readFloat() {
    float value = 0.0f;
    read(&value, sizeof(value));
    return value;
}

void Stream::writeCString(const char* text) { writeStringWithLength(text, std::strlen(text)); }

void Stream::writeStringWithLength(const char* text, size_t length) {
    writeBe32(static_cast<uint32_t>(length));
    if (length > 0) {
        write(text, length);
    }
}

void Stream::writeString(const std::string& text) {
    // The size bounds the search for a NUL, so a string without one is written whole.
    writeStringWithLength(text.data(), ::strnlen(text.data(), text.size()));
}

bool Stream::readString(std::string* out) {
    return stream_detail::loadLengthPrefixed(this, out, kMaxStreamStringLength, "Snapshot string");
}

std::string Stream::readString() {
    std::string text;
    // The result can be dropped because a failed load leaves the text empty.
    readString(&text);
    return text;
}

void Stream::writeVarint(uint64_t value) {
    // Ten groups of 7 bits cover 64 bits; nine would hold only 63.
    uint8_t bytes[10];
    size_t count = 0;
    // The body runs at least once, so 0 still takes one byte. For 300 the low group 0x2C gets the
    // high bit and becomes 0xAC, and the remaining 2 ends the number.
    do {
        bytes[count++] = static_cast<uint8_t>((value & 0x7F) | (value > 127 ? 0x80 : 0));
        value >>= 7;
    } while (value != 0);
    write(bytes, count);
}

uint64_t Stream::readVarint() {
    uint64_t result = 0;
    for (unsigned i = 0; i < 10; ++i) {
        // Cleared on each round, so an exhausted stream supplies a 0 without the continuation bit
        // and ends the loop.
        uint8_t b = 0;
        read(&b, 1);
        // The tenth group is shifted by 63, so just its lowest bit survives.
        result |= static_cast<uint64_t>(b & 0x7F) << ((7 * i) % 64);
        if (!(b & 0x80)) {
            break;
        }
    }
    return result;
}

void Stream::writeSignedVarint(int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    // Works on unsigned values, where wrapping is defined: -64 gives 1 + 128 = 129, stored as 81
    // 01.
    writeVarint(value >= 0 ? bits * 2 : 1 - bits * 2);
}

int64_t Stream::readSignedVarint() {
    const uint64_t n = readVarint();
    const int64_t half = static_cast<int64_t>(n >> 1);
    // An odd number means negative: 129 halves to 64 and yields -64. The shift clears the top bit,
    // so the negation cannot overflow.
    return (n & 1) ? -half : half;
}

void saveBuffer(Stream* stream, const void* data, size_t size) {
    stream->writeBe32(static_cast<uint32_t>(size));
    if (size > 0) {
        stream->write(data, size);
    }
}

bool loadBuffer(Stream* stream, void* destination, size_t capacity) {
    uint32_t size = 0;
    // Clamped before narrowing; a capacity of exactly 2^32 would otherwise turn into a limit of 0.
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX));
    if (!stream_detail::readLength(stream, limit, "Snapshot buffer for its destination", &size)) {
        return false;
    }
    return size == 0 || stream->read(destination, size) == static_cast<ssize_t>(size);
}

void saveStringArray(Stream* stream, const char* const* strings, uint32_t count) {
    stream->writeBe32(count);
    for (uint32_t i = 0; i < count; ++i) {
        stream->writeCString(strings[i]);
    }
}

std::vector<std::string> loadStringArray(Stream* stream) {
    uint32_t count = 0;
    if (!stream_detail::readLength(stream, kMaxStreamStringArrayCount, "Snapshot string array",
                                   &count)) {
        return {};
    }
    std::vector<std::string> strings;
    // The count is so far only a claim, so the reservation stops at 1024 and the vector grows
    // further as strings really arrive.
    strings.reserve(std::min<uint32_t>(count, 1024));
    for (uint32_t i = 0; i < count; ++i) {
        std::string text;
        if (!stream->readString(&text)) {
            ERR("Snapshot string array cut short at string %u of %u", i, count);
            // Strings already read are dropped. A stored count of 0 also gives an empty result,
            // but without an error line.
            return {};
        }
        strings.push_back(std::move(text));
    }
    return strings;
}

uint8_t swapBe8InPlace(void* value) { return *static_cast<uint8_t*>(value); }
uint16_t swapBe16InPlace(void* value) { return swapInPlace<uint16_t>(value); }
uint32_t swapBe32InPlace(void* value) { return swapInPlace<uint32_t>(value); }
uint64_t swapBe64InPlace(void* value) { return swapInPlace<uint64_t>(value); }

}  // namespace tavoro::base
