// Image sizes from guest-controlled widths, heights and depths.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

namespace {

// The GL pack rule written out: each row's bytes rounded up to the alignment, for every row of
// every layer.
uint64_t referencePackedSize(uint64_t bpp, uint64_t alignment, uint64_t width, uint64_t height,
                             uint64_t depth) {
    const uint64_t row = (width * bpp + alignment - 1) / alignment * alignment;
    return row * height * depth;
}

// Writes a width x height x depth image the way a read-back does: layer z at z times the layer
// stride, row y at y times the aligned row length, width x bpp bytes per row.
void readBackInto(unsigned char* dst, uint32_t bpp, uint32_t alignment, uint32_t width,
                  uint32_t height, uint32_t depth, uint64_t layerStride) {
    const uint64_t row = (uint64_t(width) * bpp + alignment - 1) / alignment * alignment;
    for (uint32_t z = 0; z < depth; ++z) {
        for (uint32_t y = 0; y < height; ++y) {
            memset(dst + z * layerStride + y * row, 0xA5, uint64_t(width) * bpp);
        }
    }
}

// A caller that sizes its buffer by the GL rule is never written past, for every alignment and
// row length around the alignment boundaries.
TEST(TextureUtilsGuestSizes, LayerStrideStaysInsideABufferSizedByThePackRule) {
    struct Format {
        GLenum format, type;
        uint32_t bpp;
    } formats[] = {
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 1}, {GL_RGB, GL_UNSIGNED_BYTE, 3},
        {GL_RGBA, GL_UNSIGNED_BYTE, 4},      {GL_RGB, GL_HALF_FLOAT, 6},
        {GL_RGB, GL_FLOAT, 12},
    };
    for (const Format& f : formats) {
        for (uint32_t alignment : {1u, 2u, 4u, 8u}) {
            for (uint32_t width = 1; width <= 9; ++width) {
                const uint32_t height = 3, depth = 2;
                const uint64_t expected =
                    referencePackedSize(f.bpp, alignment, width, height, depth);
                ASSERT_EQ(computePackedImageSize(f.format, f.type, alignment, width, height,
                                                 depth),
                          expected)
                    << std::hex << f.format << std::dec << " align " << alignment << " width "
                    << width;
                const uint64_t stride =
                    s_computePixelSize(f.format, f.type, alignment, width, height);
                ASSERT_EQ(stride * depth, expected);
                // Exactly sized heap buffer: an overrun shows under the address sanitiser.
                std::vector<unsigned char> buffer(expected);
                readBackInto(buffer.data(), f.bpp, alignment, width, height, depth, stride);
            }
        }
    }
}

TEST(TextureUtilsGuestSizes, SizesThatDoNotFitIn64BitsAreReported) {
    constexpr uint32_t kMax = UINT32_MAX;  // also what a negative GLsizei becomes
    struct Case {
        const char* what;
        uint64_t actual;
        uint64_t expected;
    } cases[] = {
        {"widest single row", s_computePixelSize(GL_RGBA, GL_UNSIGNED_BYTE, 4, kMax, 1),
         uint64_t(kMax) * 4},
        {"widest odd row, aligned", s_computePixelSize(GL_RGB, GL_UNSIGNED_BYTE, 8, kMax, 1),
         (uint64_t(kMax) * 3 + 7) / 8 * 8},
        {"largest 2D float image", s_computePixelSize(GL_RGBA, GL_FLOAT, 8, kMax, kMax),
         kPixelSizeOverflow},
        {"largest 2D byte image", s_computePixelSize(GL_RED, GL_UNSIGNED_BYTE, 1, kMax, kMax),
         uint64_t(kMax) * kMax},
        {"fits as 3D",
         computePackedImageSize(GL_RGBA, GL_UNSIGNED_BYTE, 4, 65536, 65536, 65536),
         uint64_t(1) << 50},
        {"depth overflows",
         computePackedImageSize(GL_RGBA, GL_UNSIGNED_BYTE, 4, 65536, 65536, kMax),
         kPixelSizeOverflow},
        {"layer overflows", computePackedImageSize(GL_RGBA, GL_FLOAT, 8, kMax, kMax, 1),
         kPixelSizeOverflow},
        {"no layers", computePackedImageSize(GL_RGBA, GL_FLOAT, 4, kMax, 2, 0), 0},
        {"alignment 0", s_computePixelSize(GL_RGBA, GL_UNSIGNED_BYTE, 0, 4, 4),
         kPixelSizeOverflow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // The error value is refused by the plain comparison with a buffer size.
    EXPECT_GT(kPixelSizeOverflow, uint64_t(SIZE_MAX) - 1);
}

TEST(TextureUtilsGuestSizes, UnknownPairIsZeroWhateverTheSize) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(computePackedImageSize(GL_GREEN, GL_FLOAT, 4, UINT32_MAX, UINT32_MAX, UINT32_MAX),
              0u);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
