#pragma once

#include <cstddef>
#include <cstdint>

namespace tavoro::base {
class Stream;
}  // namespace tavoro::base

// Reads the fields of one snapshot record and remembers the first failure: a stream that ends
// early, or a count above its limit, logs one line naming the record, and every later read
// gives 0, so nothing past the end becomes state.
class RecordReader {
public:
    RecordReader(tavoro::base::Stream* stream, const char* record)
        : m_stream(stream), m_record(record) {}

    uint8_t byte();
    uint32_t be32();
    uint64_t be64();
    float flt();  // 4 bytes in host order
    void raw(void* out, size_t size);
    // A big-endian count; above `limit` fails the record.
    uint32_t count(uint32_t limit, const char* what);
    // Fails the record for a reason found by the caller.
    void invalidate(const char* what);
    bool ok() const { return m_ok; }

private:
    void fail(const char* what);

    tavoro::base::Stream* m_stream;
    const char* m_record;
    bool m_ok = true;
};
