// The GLES 2/3 decoder alone, into a table of entries that do nothing: packets per second for
// small commands without a reply (glUniform4f, glDrawArrays, glBindTexture), checksum off and
// on, the batch at an aligned and at an odd start (a 9-byte glDepthMask in front), and with a
// small reply (glGetError); memcpy of the same batch in the same run is the limit.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/DecoderBatch.h"
#include "decoders/gles2_dec.h"
#include "decoders/gles2_test_tables.h"

namespace {

using namespace nimbrel::testing;
using namespace nimbrel::bench;

constexpr uint32_t kBindTexture = 2054;
constexpr uint32_t kDepthMask = 2083;
constexpr uint32_t kDrawArrays = 2088;
constexpr uint32_t kGetError = 2108;
constexpr uint32_t kUniform4f = 2171;

Batch makeBatch(bool reply, bool checksumOn, bool odd) {
    return nimbrel::bench::makeBatch(
        kDepthMask, kGetError, reply, checksumOn, odd,
        [](Bytes& bytes, ChecksumCalculator& guest, uint32_t value) {
            float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            append(bytes, words({kUniform4f, 0, value & 15, bits, bits, bits, bits}), guest);
            append(bytes, words({kDrawArrays, 0, 4, value & 7, 3}), guest);
            append(bytes, words({kBindTexture, 0, 0x0de1, value}), guest);
            return 3;
        });
}

// Arguments: reply (0/1), checksum (0/1), odd start (0/1).
void BM_SmallPackets(benchmark::State& state) {
    const bool checksumOn = state.range(1) != 0;
    const Batch b = makeBatch(state.range(0) != 0, checksumOn, state.range(2) != 0);
    gles2_decoder_context_t decoder;
    installGles2NoopTable(&decoder);
    decodeBatch(state, decoder, b, checksumOn);
}
BENCHMARK(BM_SmallPackets)
    ->ArgNames({"reply", "checksum", "odd"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}});

// The limit: copying the same batch once.
void BM_MemcpyBatch(benchmark::State& state) { memcpyBatch(state, makeBatch(false, false, false)); }
BENCHMARK(BM_MemcpyBatch);

}  // namespace
