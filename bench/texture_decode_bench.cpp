// CPU texture decoding in decoded megapixels per second for every decoder family (ETC2 and
// EAC, RGTC, paletted, ASTC), each next to a memcpy of the same decoded bytes (the bound no
// decoder can beat) measured in the same run. The small ASTC image is also measured against
// one direct single-threaded library decode, the cost floor of a decode on the calling thread.
#include <benchmark/benchmark.h>

#include <astcenc.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSize = 1024;  // 1024 x 1024 texels per large image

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

// Times decode and a memcpy of its output alternately, so both see the same cache and clock.
template <typename Decode>
void runAgainstMemcpy(benchmark::State& state, uint32_t width, uint32_t height,
                      size_t decodedBytes, Decode decode) {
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
    const double megapixels = static_cast<double>(state.iterations()) * width * height / 1e6;
    state.counters["decode_Mpix_per_s"] = megapixels / decodeSeconds;
    state.counters["memcpy_Mpix_per_s"] = megapixels / copySeconds;
    state.counters["decode_over_memcpy"] = copySeconds / decodeSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decodedBytes));
}

// ---- ETC2 and EAC.

void BM_EtcDecode(benchmark::State& state, EtcDecoderFormat code) {
    const auto blocks = pseudoRandomBytes(etcEncodedDataSize(code, kSize, kSize));
    const size_t stride = size_t{kSize} * static_cast<size_t>(etcPixelSize(code));
    runAgainstMemcpy(state, kSize, kSize, stride * kSize, [&](uint8_t* out) {
        decodeEtc2Image(blocks.data(), code, out, kSize, kSize, stride);
    });
}
BENCHMARK_CAPTURE(BM_EtcDecode, Etc2Rgb8, EtcRGB8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EtcDecode, Etc2Rgba8Eac, EtcRGBA8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EtcDecode, Etc2Rgb8A1, EtcRGB8A1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EtcDecode, EacR11, EtcR11)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EtcDecode, EacSignedRg11, EtcSignedRG11)->Unit(benchmark::kMillisecond);

// ---- RGTC (codes: 0 red, 1 signed red, 2 red-green, 3 signed red-green).

void BM_RgtcDecode(benchmark::State& state, int code) {
    const auto blocks = pseudoRandomBytes(rgtcEncodedDataSize(code, kSize, kSize));
    const size_t stride = size_t{kSize} * static_cast<size_t>(rgtcPixelSize(code));
    runAgainstMemcpy(state, kSize, kSize, stride * kSize, [&](uint8_t* out) {
        decodeRgtcImage(blocks.data(), code, out, kSize, kSize, stride);
    });
}
BENCHMARK_CAPTURE(BM_RgtcDecode, Red, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RgtcDecode, SignedRedGreen, 3)->Unit(benchmark::kMillisecond);

// ---- Paletted, as the upload path calls it: one decode (and its allocation) per image.

constexpr uint32_t kPalette4Rgb8 = 0x8B90;   // 16 entries of 3 bytes, 4-bit indices
constexpr uint32_t kPalette8Rgba8 = 0x8B96;  // 256 entries of 4 bytes, 8-bit indices

void BM_PalettedDecode(benchmark::State& state, uint32_t format) {
    PaletteInfo info;
    getPaletteInfo(format, &info);
    const size_t paletteBytes = (size_t{1} << info.indexBits) * info.entryBytes;
    const auto data =
        pseudoRandomBytes(paletteBytes + size_t{kSize} * kSize * info.indexBits / 8);
    const size_t decodedPixel = info.decodedFormat == 0x1908 /* GL_RGBA */ ? 4 : 3;
    runAgainstMemcpy(state, kSize, kSize, size_t{kSize} * kSize * decodedPixel,
                     [&](uint8_t* out) {
                         uint32_t decodedFormat = 0;
                         auto pixels = decodePalettedTexture(format, &decodedFormat, kSize,
                                                             kSize, static_cast<int>(data.size()),
                                                             data.data(), 0);
                         std::memcpy(out, pixels.get(), size_t{kSize} * kSize * decodedPixel);
                     });
}
BENCHMARK_CAPTURE(BM_PalettedDecode, Palette4Rgb8, kPalette4Rgb8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PalettedDecode, Palette8Rgba8, kPalette8Rgba8)
    ->Unit(benchmark::kMillisecond);

// ---- ASTC, through the process-wide decompressor. The blocks come from compressing a
// synthetic image, so they are valid encodings.

std::vector<uint8_t> astcBlocks(uint32_t width, uint32_t height, uint32_t block) {
    std::vector<uint8_t> rgba = pseudoRandomBytes(size_t{width} * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<uint8_t>((rgba[i] & 0x1F) + (i / 4 % width) / 8);
    }
    const uint32_t blocksX = (width + block - 1) / block;
    const uint32_t blocksY = (height + block - 1) / block;
    std::vector<uint8_t> blocks(size_t{blocksX} * blocksY * 16);
    astcenc_config config;
    astcenc_context* context = nullptr;
    if (astcenc_config_init(ASTCENC_PRF_LDR, block, block, 1, ASTCENC_PRE_FASTEST, 0, &config) !=
            ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        return {};
    }
    void* slices[1] = {rgba.data()};
    astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const astcenc_error status =
        astcenc_compress_image(context, &image, &swizzle, blocks.data(), blocks.size(), 0);
    astcenc_context_free(context);
    return status == ASTCENC_SUCCESS ? blocks : std::vector<uint8_t>{};
}

void BM_AstcDecode(benchmark::State& state, uint32_t size, uint32_t block) {
    const auto blocks = astcBlocks(size, size, block);
    if (blocks.empty()) {
        state.SkipWithError("astc-encoder cannot compress here");
        return;
    }
    auto& decompressor = zandle_vk::AstcCpuDecompressor::get();
    runAgainstMemcpy(state, size, size, size_t{size} * size * 4, [&](uint8_t* out) {
        decompressor.decompress(size, size, block, block, blocks.data(), blocks.size(), out);
    });

    // The same image decoded by one library call on this thread, with a context of its own
    // made once: what a decode on the calling thread cannot beat.
    astcenc_config config;
    astcenc_context* context = nullptr;
    if (astcenc_config_init(ASTCENC_PRF_LDR, block, block, 1, 0, ASTCENC_FLG_DECOMPRESS_ONLY,
                            &config) != ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        return;
    }
    std::vector<uint8_t> out(size_t{size} * size * 4);
    void* slices[1] = {out.data()};
    astcenc_image image = {size, size, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const auto direct = [&] {
        astcenc_decompress_image(context, blocks.data(), blocks.size(), &image, &swizzle, 0);
        astcenc_decompress_reset(context);
    };
    // As many direct decodes as the loop above ran, alternating with the decompressor again so
    // that both ratios come from the same stretch of the run.
    double directSeconds = 0;
    double viaSeconds = 0;
    for (int64_t i = 0; i < state.iterations(); ++i) {
        auto start = Clock::now();
        direct();
        benchmark::ClobberMemory();
        directSeconds += secondsSince(start);
        start = Clock::now();
        decompressor.decompress(size, size, block, block, blocks.data(), blocks.size(),
                                out.data());
        benchmark::ClobberMemory();
        viaSeconds += secondsSince(start);
    }
    astcenc_context_free(context);
    state.counters["decode_over_direct"] = directSeconds / viaSeconds;
}
BENCHMARK_CAPTURE(BM_AstcDecode, Astc4x4Large, kSize, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AstcDecode, Astc8x8Large, kSize, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AstcDecode, Astc4x4Small16, 16, 4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AstcDecode, Astc4x4Medium128, 128, 4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
