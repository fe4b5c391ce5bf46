// CPU texture decoding in decoded megapixels per second, for ETC2 RGB8 and ASTC 4x4, each next to
// a memcpy of the same decoded bytes (the bound no decoder can beat) measured in the same run.
#include <benchmark/benchmark.h>

#include <astcenc.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSize = 1024;  // 1024 x 1024 texels per image

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic filler bytes, so every block mode is exercised.
std::vector<uint8_t> pseudoRandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = 0x12345678;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

void reportAgainstMemcpy(benchmark::State& state, double decodeSeconds, double copySeconds,
                         size_t decodedBytes) {
    const double megapixels = static_cast<double>(state.iterations()) * kSize * kSize / 1e6;
    state.counters["decode_Mpix_per_s"] = megapixels / decodeSeconds;
    state.counters["memcpy_Mpix_per_s"] = megapixels / copySeconds;
    state.counters["decode_over_memcpy"] = copySeconds / decodeSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decodedBytes));
}

template <typename Decode>
void runAgainstMemcpy(benchmark::State& state, size_t decodedBytes, Decode decode) {
    std::vector<uint8_t> decoded(decodedBytes);
    std::vector<uint8_t> copy(decodedBytes);
    double decodeSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        decode(decoded.data());
        benchmark::ClobberMemory();
        decodeSeconds += secondsSince(start);

        start = Clock::now();
        std::memcpy(copy.data(), decoded.data(), decodedBytes);
        benchmark::ClobberMemory();
        copySeconds += secondsSince(start);
    }
    reportAgainstMemcpy(state, decodeSeconds, copySeconds, decodedBytes);
}

void BM_Etc2Rgb8Decode(benchmark::State& state) {
    const auto blocks = pseudoRandomBytes(etcEncodedDataSize(EtcRGB8, kSize, kSize));
    const size_t stride = kSize * 3;
    runAgainstMemcpy(state, stride * kSize, [&](uint8_t* out) {
        decodeEtc2Image(blocks.data(), EtcRGB8, out, kSize, kSize, stride);
    });
}
BENCHMARK(BM_Etc2Rgb8Decode)->Unit(benchmark::kMillisecond);

// ASTC 4x4 through the process-wide decompressor (both workers). The blocks come from
// compressing a synthetic image, so they are valid encodings.
void BM_Astc4x4Decode(benchmark::State& state) {
    std::vector<uint8_t> rgba = pseudoRandomBytes(size_t{kSize} * kSize * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<uint8_t>((rgba[i] & 0x1F) + (i / 4 % kSize) / 8);
    }
    std::vector<uint8_t> blocks(size_t{kSize / 4} * (kSize / 4) * 16);
    astcenc_config config;
    astcenc_context* context = nullptr;
    if (astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, 0, &config) !=
            ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        state.SkipWithError("astc-encoder cannot compress here");
        return;
    }
    void* slices[1] = {rgba.data()};
    astcenc_image image = {kSize, kSize, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const astcenc_error status =
        astcenc_compress_image(context, &image, &swizzle, blocks.data(), blocks.size(), 0);
    astcenc_context_free(context);
    if (status != ASTCENC_SUCCESS) {
        state.SkipWithError("compression failed");
        return;
    }
    auto& decompressor = zandle_vk::AstcCpuDecompressor::get();
    runAgainstMemcpy(state, size_t{kSize} * kSize * 4, [&](uint8_t* out) {
        decompressor.decompress(kSize, kSize, 4, 4, blocks.data(), blocks.size(), out);
    });
}
BENCHMARK(BM_Astc4x4Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
