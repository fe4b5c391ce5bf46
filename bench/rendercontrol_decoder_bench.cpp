// The renderControl decoder's frame: cost per packet with and without a reply, checksum off and
// on, from an aligned and an odd start; and unaligned in-buffers of 4 KiB to 1 MiB against
// memcpy of the same size in the same run, both from the placement the decoder meets (an odd
// source into an aligned block) and between aligned blocks, the figure the decoder's copy is held
// to.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "decoders/renderControl_dec.h"
#include "decoders/renderControl_enc.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MemoryIOStream.h"

namespace {

using nimbrel::testing::renderControlEncoder;

constexpr size_t kBatchBytes = 128 * 1024;

struct Setup {
    renderControl_decoder_context_t decoder;
    nimbrel::testing::MemoryIOStream stream;
    std::vector<unsigned char> storage;
    unsigned char* packets = nullptr;
    size_t length = 0;
    uint64_t count = 0;

    Setup() {
        stream.keepReplies = false;
        stream.keepEvents = false;
    }
    // Places the encoder's bytes `offset` bytes past an 8-byte boundary.
    void place(const renderControlEncoder& e, size_t offset) {
        storage.assign(e.bytes.size() + 16, 0);
        const uintptr_t p = reinterpret_cast<uintptr_t>(storage.data());
        packets = storage.data() + (8 - p % 8) % 8 + offset;
        std::memcpy(packets, e.bytes.data(), e.bytes.size());
        length = e.bytes.size();
        count = e.packets;
    }
    void decodeAll(benchmark::State& state, bool checksumOn) {
        for (auto _ : state) {
            ChecksumCalculator checksum;
            if (checksumOn) checksum.setVersion(1);
            const size_t n = decoder.decode(packets, length, &stream, &checksum);
            if (n != length) {
                state.SkipWithError("not every packet was decoded");
                break;
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    }
};

// Arguments: reply (0/1), checksum (0/1), start offset.
void BM_PacketCost(benchmark::State& state) {
    const bool reply = state.range(0) != 0;
    const bool checksumOn = state.range(1) != 0;
    renderControlEncoder e;
    if (checksumOn) e.setChecksumVersion(1);
    uint32_t value = 0;
    while (e.bytes.size() + 32 < kBatchBytes) {
        if (reply) {
            e.rcGetFBParam(++value);
        } else {
            e.rcFBPost(++value);
        }
    }
    Setup s;
    s.place(e, static_cast<size_t>(state.range(2)));
    s.decodeAll(state, checksumOn);
}
BENCHMARK(BM_PacketCost)
    ->ArgNames({"reply", "checksum", "offset"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}});

// An in-buffer whose bytes lie at an odd address: copied before the handler sees it.
void BM_UnalignedInBuffer(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> payload(n, 0x5a);
    renderControlEncoder e;
    e.rcComposeAsync(n, payload.data(), n);
    Setup s;
    s.place(e, 1);
    s.decodeAll(state, false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_UnalignedInBuffer)->RangeMultiplier(4)->Range(4 << 10, 1 << 20);

// Argument 1: the source's offset past a 64-byte boundary (1: the decoder's odd in-buffer; 0:
// aligned). The destination is a separate, aligned block, as the decoder's copy is.
void BM_MemcpyBaseline(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t offset = static_cast<size_t>(state.range(1));
    std::vector<unsigned char> fromStorage(n + 128, 0x5a);
    std::vector<unsigned char> toStorage(n + 128);
    const uintptr_t f = reinterpret_cast<uintptr_t>(fromStorage.data());
    const uintptr_t t = reinterpret_cast<uintptr_t>(toStorage.data());
    const unsigned char* from = fromStorage.data() + (64 - f % 64) % 64 + offset;
    unsigned char* to = toStorage.data() + (64 - t % 64) % 64;
    for (auto _ : state) {
        std::memcpy(to, from, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_MemcpyBaseline)
    ->ArgNames({"bytes", "offset"})
    ->ArgsProduct({{4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20}, {1, 0}});

}  // namespace
