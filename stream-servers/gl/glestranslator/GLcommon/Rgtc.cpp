/*
 * Turns RGTC blocks into one or two bytes per pixel. The image decoder walks the input block by
 * block, expands each 4x4 block into a small scratch buffer and passes that on to be stored at its
 * place in the output. A block is expanded by building eight values from its two endpoints and
 * then looking up sixteen 3-bit indices. Two-channel formats run the same step twice with
 * interleaved output. No state is kept between calls.
 */
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kBlockBytes[4] = {8, 8, 16, 16};

// The eight palette entries of a block from its endpoints: interpolated in single precision,
// + 0.5 and truncated toward zero.
void buildPalette(int r0, int r1, int value6, int value7, int palette[8]) {
    palette[0] = r0;
    palette[1] = r1;
    // The order of the endpoints selects the mode. 200, 10 gives six steps between them, the first
    // being (6 x 200 + 10) / 7 = 172.86, stored as 173. 10, 200 gives four steps and the two fixed
    // values; equal endpoints also take that branch.
    if (r0 > r1) {
        for (int i = 1; i <= 6; ++i) {
            palette[i + 1] = static_cast<int>(static_cast<float>((7 - i) * r0 + i * r1) / 7.0f + 0.5f);
        }
    } else {
        for (int i = 1; i <= 4; ++i) {
            // Truncation is toward zero for negative values too: endpoints -10 and 20 give -4 +
            // 0.5 = -3.5, stored as -3.
            palette[i + 1] = static_cast<int>(static_cast<float>((5 - i) * r0 + i * r1) / 5.0f + 0.5f);
        }
        palette[6] = value6;
        palette[7] = value7;
    }
}

uint64_t readIndices(const uint8_t* in) {
    uint64_t bits = 0;
    // Runs from the last byte down so that byte 2 ends up lowest; texel i then sits at bits 3i to
    // 3i + 2.
    for (int i = 7; i >= 2; --i) bits = (bits << 8) | in[i];
    return bits;
}

}  // namespace

int rgtcPixelSize(int code) { return code >= 0 && code <= 3 ? (code < 2 ? 1 : 2) : 0; }

uint64_t rgtcEncodedDataSize(int code, uint32_t width, uint32_t height) {
    if (code < 0 || code > 3) return 0;
    return encodedImageBytes(width, height, 4, 4, kBlockBytes[code]);
}

std::optional<DecodedImageSizes> rgtcImageSizes(int code, int width, int height, int maxSize) {
    if (code < 0 || code > 3) return std::nullopt;
    return blockImageSizes("RGTC", width, height, maxSize, 4, 4, kBlockBytes[code],
                           static_cast<uint32_t>(rgtcPixelSize(code)));
}

void decodeBc4Block(const uint8_t* in, uint8_t* out, size_t step, int value6, int value7) {
    int palette[8];
    buildPalette(in[0], in[1], value6, value7, palette);
    const uint64_t indices = readIndices(in);
    for (int i = 0; i < 16; ++i) {
        out[i * step] = static_cast<uint8_t>(palette[(indices >> (3 * i)) & 7]);
    }
}

void decodeSignedBc4Block(const uint8_t* in, int8_t* out, size_t step, int value6, int value7) {
    int palette[8];
    // The sign must be applied before the endpoints are compared: 0xF6 with 20 is -10 with 20 and
    // takes the six-value branch, where 246 would have taken the other.
    buildPalette(static_cast<int8_t>(in[0]), static_cast<int8_t>(in[1]), value6, value7,
                 palette);
    const uint64_t indices = readIndices(in);
    for (int i = 0; i < 16; ++i) {
        // Endpoints and interpolated values already fit, so the clamp matters only for a value6 or
        // value7 outside the int8_t range.
        out[i * step] = static_cast<int8_t>(std::clamp(palette[(indices >> (3 * i)) & 7], -128, 127));
    }
}

int decodeRgtcImage(const uint8_t* in, int code, uint8_t* out, uint32_t width, uint32_t height,
                    size_t stride) {
    const int pixelBytes = rgtcPixelSize(code);
    // An unknown code writes nothing, and the return value is the same 0 as after a decode.
    if (pixelBytes == 0) return 0;
    uint8_t block[16 * 2];
    for (uint32_t y = 0; y < height; y += 4) {
        for (uint32_t x = 0; x < width; x += 4) {
            switch (code) {
                case 0:
                    decodeBc4Block(in, block, 1, 0, 255);
                    break;
                case 1:
                    decodeSignedBc4Block(in, reinterpret_cast<int8_t*>(block), 1, -127, 127);
                    break;
                case 2:
                    // Red fills the even bytes of the scratch block from the first 8 input bytes,
                    // green the odd ones from the next 8.
                    decodeBc4Block(in, block, 2, 0, 255);
                    decodeBc4Block(in + 8, block + 1, 2, 0, 255);
                    break;
                case 3:
                    decodeSignedBc4Block(in, reinterpret_cast<int8_t*>(block), 2, -127, 127);
                    decodeSignedBc4Block(in + 8, reinterpret_cast<int8_t*>(block + 1), 2, -127,
                                         127);
                    break;
            }
            in += kBlockBytes[code];
            storeDecodedBlock(block, pixelBytes, x, y, width, height, out, stride);
        }
    }
    return 0;
}
