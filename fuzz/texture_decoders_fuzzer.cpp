// The CPU texture decoders a guest's compressed images go through when the host cannot sample
// them: ETC1/ETC2/EAC, RGTC, the GLES 1.x paletted formats and ASTC, each behind the size checks
// its caller makes. The sizes come from the first input bytes (small, so runs stay fast), the
// image from the rest; input and output buffers are exactly as large as the checks say.

#include <GLES/gl.h>
#include <GLES/glext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedImageSize.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/gl/glestranslator/GLcommon/PalettedTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"

namespace {

constexpr int kMaxDimension = 70;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "texture_decoders_fuzzer: %s\n", what);
    std::abort();
}

// The image bytes, cut or zero-padded to exactly `size`.
std::vector<uint8_t> imageOf(FuzzedDataProvider& in, uint64_t size) {
    std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    bytes.resize(static_cast<size_t>(size));
    return bytes;
}

void checkSizes(const DecodedImageSizes& sizes, int width, int height, uint32_t pixelBytes) {
    if (sizes.stride % 4 != 0 || sizes.stride < uint64_t(width) * pixelBytes ||
        sizes.decodedBytes != sizes.stride * uint64_t(height)) {
        fail("decoded sizes do not describe the image");
    }
}

// An image of 4x4 blocks: the sizes must be those of the accepted dimensions, then the decoder
// gets exactly the encoded bytes and the decoded rows they describe.
template <class Decode>
void decodeBlocks(FuzzedDataProvider& in, const std::optional<DecodedImageSizes>& sizes, int width,
                  int height, int maxSize, uint32_t pixelBytes, uint64_t encodedBytes,
                  Decode decode) {
    if (!sizes) return;
    if (width > maxSize || height > maxSize || width < 0 || height < 0) {
        fail("sizes for refused dimensions");
    }
    checkSizes(*sizes, width, height, pixelBytes);
    if (sizes->encodedBytes != encodedBytes) fail("encoded sizes disagree");
    const std::vector<uint8_t> image = imageOf(in, sizes->encodedBytes);
    std::vector<uint8_t> out(static_cast<size_t>(sizes->decodedBytes));
    decode(image.data(), out.data(), static_cast<size_t>(sizes->stride));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange<int>(0, 4);
    const int code = in.ConsumeIntegralInRange<int>(-1, 12);
    const int width = in.ConsumeIntegralInRange<int>(-1, kMaxDimension);
    const int height = in.ConsumeIntegralInRange<int>(-1, kMaxDimension);
    const int maxSize = in.ConsumeIntegralInRange<int>(0, kMaxDimension);
    const int level = in.ConsumeIntegralInRange<int>(-8, 1);

    switch (kind) {
        case 0: {  // ETC
            const auto etc = static_cast<EtcDecoderFormat>(code);
            decodeBlocks(in, etcImageSizes(etc, width, height, maxSize), width, height, maxSize,
                         static_cast<uint32_t>(etcPixelSize(etc)),
                         etcEncodedDataSize(etc, width, height),
                         [&](const uint8_t* image, uint8_t* out, size_t stride) {
                             decodeEtc2Image(image, etc, out, width, height, stride);
                         });
            break;
        }
        case 1:  // RGTC
            decodeBlocks(in, rgtcImageSizes(code, width, height, maxSize), width, height, maxSize,
                         static_cast<uint32_t>(rgtcPixelSize(code)),
                         rgtcEncodedDataSize(code, width, height),
                         [&](const uint8_t* image, uint8_t* out, size_t stride) {
                             decodeRgtcImage(image, code, out, width, height, stride);
                         });
            break;
        case 2: {  // paletted, as glCompressedTexImage2D takes it: every level of the call
            const uint32_t format = GL_PALETTE4_RGB8_OES - 1 + static_cast<uint32_t>(code);
            const std::vector<uint8_t> image = in.ConsumeRemainingBytes<uint8_t>();
            // Heap storage of exactly the given length, so a read past it is caught.
            const int imageSize = static_cast<int>(image.size());
            const auto levels = palettedLevelCount(level, width, height);
            if (!levels) break;
            for (int i = 0; i < *levels; ++i) {
                uint32_t decodedFormat = 0;
                auto pixels = decodePalettedTexture(format, &decodedFormat, width, height, imageSize,
                                                    image.empty() ? nullptr : image.data(), i);
                if (pixels && decodedFormat != GL_RGB && decodedFormat != GL_RGBA) {
                    fail("a paletted image decoded to another format");
                }
            }
            break;
        }
        case 3: {  // a paletted sub-image
            const uint32_t format = GL_PALETTE4_RGB8_OES - 1 + static_cast<uint32_t>(code);
            const std::vector<uint8_t> image = in.ConsumeRemainingBytes<uint8_t>();
            uint32_t decodedFormat = 0;
            decodePalettedSubImage(format, &decodedFormat, width, height, maxSize,
                                   static_cast<int>(image.size()),
                                   image.empty() ? nullptr : image.data());
            break;
        }
        case 4: {  // ASTC, over the block sizes of the 2D formats
            static const int kBlocks[][2] = {{4, 4},  {5, 4},  {5, 5},   {6, 5},   {6, 6},
                                             {8, 5},  {8, 6},  {8, 8},   {10, 5},  {10, 6},
                                             {10, 8}, {10, 10}, {12, 10}, {12, 12}};
            const int* block = kBlocks[static_cast<size_t>(code + 1) % std::size(kBlocks)];
            const auto sizes = astcImageSizes(width, height, maxSize, block[0], block[1]);
            if (!sizes) break;
            checkSizes(*sizes, width, height, 4);
            const std::vector<uint8_t> image = imageOf(in, sizes->encodedBytes);
            std::vector<uint8_t> out(static_cast<size_t>(sizes->decodedBytes));
            astcDecompress(image.data(), image.size(), width, height, block[0], block[1],
                           out.data(), out.size());
            break;
        }
    }
    return 0;
}
