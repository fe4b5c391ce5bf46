// The GLES 2/3 decoder alone, into a table of entries that do nothing: packets per second for
// small commands without a reply (glUniform4f, glDrawArrays, glBindTexture), checksum off and
// on, the batch at an aligned and at an odd start (a 9-byte glDepthMask in front), and with a
// small reply (glGetError); memcpy of the same batch in the same run is the limit.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "decoders/gles2_dec.h"
#include "decoders/gles2_test_tables.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace {

using namespace nimbrel::testing;

constexpr size_t kBatchBytes = 128 * 1024;
constexpr uint32_t kBindTexture = 2054;
constexpr uint32_t kDepthMask = 2083;
constexpr uint32_t kDrawArrays = 2088;
constexpr uint32_t kGetError = 2108;
constexpr uint32_t kUniform4f = 2171;

struct Batch {
    Bytes storage;
    unsigned char* packets = nullptr;
    size_t length = 0;
    int64_t count = 0;
};

// Packets as a guest writes them, each ending with its checksum when `guest` has one.
void append(Bytes& out, Bytes packet, ChecksumCalculator& guest) {
    const uint32_t c = guest.checksumByteSize();
    const size_t covered = packet.size();
    packet.resize(covered + c);
    sealed(packet);
    if (c) writeChecksumForPacket(&guest, packet.data(), covered, packet.data() + covered, c);
    out.insert(out.end(), packet.begin(), packet.end());
}

Batch makeBatch(bool reply, bool checksumOn, bool odd) {
    ChecksumCalculator guest;
    if (checksumOn) guest.setVersion(1);
    Bytes bytes;
    Batch b;
    if (odd) {
        Bytes mask = words({kDepthMask, 0});
        put8(mask, 1);
        append(bytes, mask, guest);
        ++b.count;
    }
    uint32_t value = 0;
    while (bytes.size() + 64 < kBatchBytes) {
        ++value;
        if (reply) {
            append(bytes, words({kGetError, 0}), guest);
            ++b.count;
            continue;
        }
        float f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        append(bytes, words({kUniform4f, 0, value & 15, bits, bits, bits, bits}), guest);
        append(bytes, words({kDrawArrays, 0, 4, value & 7, 3}), guest);
        append(bytes, words({kBindTexture, 0, 0x0de1, value}), guest);
        b.count += 3;
    }
    b.storage.assign(bytes.size() + 16, 0);
    const uintptr_t p = reinterpret_cast<uintptr_t>(b.storage.data());
    b.packets = b.storage.data() + (8 - p % 8) % 8;
    std::memcpy(b.packets, bytes.data(), bytes.size());
    b.length = bytes.size();
    return b;
}

// Arguments: reply (0/1), checksum (0/1), odd start (0/1).
void BM_SmallPackets(benchmark::State& state) {
    const bool checksumOn = state.range(1) != 0;
    const Batch b = makeBatch(state.range(0) != 0, checksumOn, state.range(2) != 0);
    gles2_decoder_context_t decoder;
    installGles2NoopTable(&decoder);
    MemoryIOStream stream;
    stream.keepReplies = false;
    stream.keepEvents = false;
    for (auto _ : state) {
        ChecksumCalculator checksum;
        if (checksumOn) checksum.setVersion(1);
        const size_t n = decoder.decode(b.packets, b.length, &stream, &checksum);
        if (n != b.length) {
            state.SkipWithError("not every packet was decoded");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * b.count);
}
BENCHMARK(BM_SmallPackets)
    ->ArgNames({"reply", "checksum", "odd"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}});

// The limit: copying the same batch once.
void BM_MemcpyBatch(benchmark::State& state) {
    const Batch b = makeBatch(false, false, false);
    std::vector<unsigned char> to(b.length);
    for (auto _ : state) {
        std::memcpy(to.data(), b.packets, b.length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * b.count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.length));
}
BENCHMARK(BM_MemcpyBatch);

}  // namespace
