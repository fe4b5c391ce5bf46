#pragma once

// Guest packets written out by hand, field by field, little-endian, for decoder tests: no
// generated encoder stands between a test and the bytes it checks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace nimbrel::testing {

using Bytes = std::vector<unsigned char>;

inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}
inline void putBytes(Bytes& b, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    b.insert(b.end(), p, p + n);
}
inline uint32_t get32(const Bytes& b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
inline Bytes words(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) put32(b, v);
    return b;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
// Writes the packet length (bytes 4 to 7) of a packet that `b` holds whole.
inline Bytes& sealed(Bytes& b) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 4, &n, 4);
    return b;
}
// What the generated recording tables' outputs hold: byte i is (opcode + i) & 0xff.
inline Bytes pattern(uint32_t opcode, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((opcode + i) & 0xff);
    return b;
}

}  // namespace nimbrel::testing
