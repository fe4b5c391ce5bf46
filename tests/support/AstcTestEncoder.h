#pragma once

// ASTC blocks for tests, made by the astc-encoder library's own compressor.

#include <astcenc.h>

#include <cstdint>
#include <vector>

namespace nimbrel::test {

// Compresses a tightly packed RGBA8 image into LDR blocks of blockWidth x blockHeight with the
// fastest preset unless another quality is given; empty when this build of the library cannot
// compress. Higher qualities try more partitionings, dual planes and endpoint modes.
inline std::vector<uint8_t> astcCompress(const std::vector<uint8_t>& rgba, uint32_t width,
                                         uint32_t height, uint32_t blockWidth,
                                         uint32_t blockHeight,
                                         float quality = ASTCENC_PRE_FASTEST) {
    astcenc_config config;
    if (astcenc_config_init(ASTCENC_PRF_LDR, blockWidth, blockHeight, 1, quality, 0, &config) !=
        ASTCENC_SUCCESS) {
        return {};
    }
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) return {};
    std::vector<uint8_t> out(((width + blockWidth - 1) / blockWidth) *
                             ((height + blockHeight - 1) / blockHeight) * 16);
    void* slices[1] = {const_cast<uint8_t*>(rgba.data())};
    astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const auto status =
        astcenc_compress_image(context, &image, &swizzle, out.data(), out.size(), 0);
    astcenc_context_free(context);
    return status == ASTCENC_SUCCESS ? out : std::vector<uint8_t>{};
}

}  // namespace nimbrel::test
