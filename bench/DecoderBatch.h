#pragma once

// A batch of guest packets for the decoder benchmarks: packets as a guest writes them, each
// sealed with its length and ending with its checksum when the guest has one, laid out from an
// 8-byte boundary; and the memcpy of such a batch, the limit a decoder is read against.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/PacketBytes.h"

namespace nimbrel::bench {

using nimbrel::testing::Bytes;

constexpr size_t kBatchBytes = 128 * 1024;

struct Batch {
    Bytes storage;
    unsigned char* packets = nullptr;
    size_t length = 0;
    int64_t count = 0;
};

// Appends one packet, with its length and, when `guest` has one, its checksum.
inline void append(Bytes& out, Bytes packet, ChecksumCalculator& guest) {
    const uint32_t c = guest.checksumByteSize();
    const size_t covered = packet.size();
    packet.resize(covered + c);
    nimbrel::testing::sealed(packet);
    if (c) writeChecksumForPacket(&guest, packet.data(), covered, packet.data() + covered, c);
    out.insert(out.end(), packet.begin(), packet.end());
}

// Places the bytes of a batch of `count` packets at an 8-byte boundary.
inline Batch placed(const Bytes& bytes, int64_t count) {
    Batch b;
    b.count = count;
    b.storage.assign(bytes.size() + 16, 0);
    const uintptr_t p = reinterpret_cast<uintptr_t>(b.storage.data());
    b.packets = b.storage.data() + (8 - p % 8) % 8;
    std::memcpy(b.packets, bytes.data(), bytes.size());
    b.length = bytes.size();
    return b;
}

// A batch of kBatchBytes: a 9-byte glDepthMask (opcode `depthMask`) first when `odd`, then
// either replying glGetError packets (`getError`) or the small packets that
// appendSmall(bytes, guest, value) appends for value 1, 2, ..., returning how many it added.
template <typename AppendSmall>
Batch makeBatch(uint32_t depthMask, uint32_t getError, bool reply, bool checksumOn, bool odd,
                AppendSmall appendSmall) {
    ChecksumCalculator guest;
    if (checksumOn) guest.setVersion(1);
    Bytes bytes;
    int64_t count = 0;
    if (odd) {
        Bytes mask = nimbrel::testing::words({depthMask, 0});
        nimbrel::testing::put8(mask, 1);
        append(bytes, mask, guest);
        ++count;
    }
    uint32_t value = 0;
    while (bytes.size() + 64 < kBatchBytes) {
        ++value;
        if (reply) {
            append(bytes, nimbrel::testing::words({getError, 0}), guest);
            ++count;
        } else {
            count += appendSmall(bytes, guest, value);
        }
    }
    return placed(bytes, count);
}

// Decodes the whole batch once per iteration, into a stream that keeps nothing.
template <typename Decoder>
void decodeBatch(benchmark::State& state, Decoder& decoder, const Batch& b, bool checksumOn) {
    nimbrel::testing::MemoryIOStream stream;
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

// Copies the batch once per iteration.
inline void memcpyBatch(benchmark::State& state, const Batch& b) {
    std::vector<unsigned char> to(b.length);
    for (auto _ : state) {
        std::memcpy(to.data(), b.packets, b.length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * b.count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.length));
}

}  // namespace nimbrel::bench
