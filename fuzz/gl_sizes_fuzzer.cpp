// The GL size utilities a decoder sizes guest buffers with: the pixel sizes of images under the
// pack rule, the byte sizes of data types, the value counts of queries, the bits per pixel of a
// format and type pair, and the packing of strided vertex data. Enumerants are mostly drawn from
// the ones that matter, sometimes arbitrary; sizes are arbitrary.

#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "stream-servers/apigen-codec-common/glUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

namespace {

// Each input becomes a run of operations: a selector picks one of three routines, and each draws
// its arguments from the same FuzzedDataProvider until the bytes run out. pixelSizes compares the
// size functions with one another and aborts through fail() when they disagree. formatMappings and
// packPointerData compare nothing, so a defect there shows as a crash or a sanitizer report.
// Nothing but the provider is shared between operations, so their order does not matter.
constexpr GLenum kEnums[] = {
    GL_ALPHA, GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_RED, GL_RG, GL_RGB, GL_RGBA, GL_BGRA_EXT,
    GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER, GL_DEPTH_COMPONENT,
    GL_DEPTH_STENCIL, GL_STENCIL_INDEX8, GL_R8, GL_RG8, GL_RGB8, GL_RGBA8, GL_SRGB8_ALPHA8,
    GL_R16F, GL_RG16F, GL_RGBA16F, GL_R32F, GL_RGBA32F, GL_R11F_G11F_B10F, GL_RGB9_E5,
    GL_RGB10_A2, GL_RGB10_A2UI, GL_RGBA32UI, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24,
    GL_DEPTH_COMPONENT32F, GL_DEPTH24_STENCIL8, GL_DEPTH32F_STENCIL8, GL_RGB565, GL_RGBA4,
    GL_RGB5_A1, GL_BYTE, GL_UNSIGNED_BYTE, GL_SHORT, GL_UNSIGNED_SHORT, GL_INT, GL_UNSIGNED_INT,
    GL_FLOAT, GL_FIXED, GL_HALF_FLOAT, GL_HALF_FLOAT_OES, GL_UNSIGNED_SHORT_5_6_5,
    GL_UNSIGNED_SHORT_4_4_4_4, GL_UNSIGNED_SHORT_5_5_5_1, GL_UNSIGNED_INT_2_10_10_10_REV,
    GL_UNSIGNED_INT_10F_11F_11F_REV, GL_UNSIGNED_INT_5_9_9_9_REV, GL_UNSIGNED_INT_24_8,
    GL_FLOAT_32_UNSIGNED_INT_24_8_REV, GL_FLOAT_VEC4, GL_FLOAT_MAT4, GL_INT_VEC3, GL_BOOL_VEC2,
    GL_SAMPLER_2D, GL_VIEWPORT, GL_MAX_TEXTURE_SIZE, GL_COMPRESSED_TEXTURE_FORMATS,
    GL_TEXTURE_CROP_RECT_OES, GL_LIGHT_MODEL_AMBIENT, GL_PALETTE4_RGB8_OES,
    GL_ETC1_RGB8_OES, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_TEXTURE_2D, GL_DEPTH_RANGE,
};

// Aborting turns a broken size rule into a crash that libFuzzer records with its input; the
// message tells which rule it was.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gl_sizes_fuzzer: %s\n", what);
    std::abort();
}

// About one draw in eight is an arbitrary 32-bit value, the rest come from the table. Once the
// input is spent the provider returns range minimums, so the first test succeeds and the result is
// 0.
GLenum pickEnum(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<uint32_t>();
    return kEnums[in.ConsumeIntegralInRange<size_t>(0, std::size(kEnums) - 1)];
}

// Alignment 0 can come from the arbitrary branch, and also comes from spent input; pixelSizes has
// a rule of its own for it.
uint32_t pickAlignment(FuzzedDataProvider& in) {
    static constexpr uint32_t kAlignments[] = {1, 2, 4, 8};
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<uint32_t>();
    return kAlignments[in.ConsumeIntegralInRange<size_t>(0, 3)];
}

void pixelSizes(FuzzedDataProvider& in) {
    const GLenum format = pickEnum(in);
    const GLenum type = pickEnum(in);
    const uint32_t alignment = pickAlignment(in);
    const uint32_t width = in.ConsumeIntegral<uint32_t>();
    const uint32_t height = in.ConsumeIntegral<uint32_t>();
    const uint32_t depth = in.ConsumeIntegral<uint32_t>();
    // Alignment 1 adds no row padding, so this is the baseline for the aligned size.
    const uint64_t tight = s_computePixelSize(format, type, 1, width, height);
    const uint64_t aligned = s_computePixelSize(format, type, alignment, width, height);
    const uint64_t packed = computePackedImageSize(format, type, alignment, width, height, depth);
    // Checked before the alignment 0 case, so the two functions must agree on overflow results
    // too, not just on real sizes.
    if (computePackedImageSize(format, type, alignment, width, height, 1) != aligned) {
        fail("one layer differs from the image size");
    }
    if (alignment == 0) {
        if (aligned != kPixelSizeOverflow) fail("alignment 0 gave a size");
        return;
    }
    // Overflow is a marker and not a size, so both must be real before they are ordered. Three
    // GL_RGB, GL_UNSIGNED_BYTE pixels take 9 bytes tight and 12 at alignment 4.
    if (tight != kPixelSizeOverflow && aligned != kPixelSizeOverflow && aligned < tight) {
        fail("an aligned image is smaller than the tight one");
    }
    // This holds for depth 0 as well. The reverse is not required: one layer may fit while many
    // overflow.
    if (aligned == kPixelSizeOverflow && packed != kPixelSizeOverflow) {
        fail("layers of an overflowing image gave a size");
    }
    // Dividing avoids a product that could wrap in 64 bits, and depth > 0 guards the division.
    // With 36 bytes a layer and 5 layers, 180 / 5 gives 36 back.
    if (aligned != kPixelSizeOverflow && packed != kPixelSizeOverflow && depth > 0 &&
        packed / depth != aligned) {
        fail("layers do not multiply");
    }
    // A one-row image of one pixel is one pixel, rounded up to the alignment.
    const uint64_t one = s_computePixelSize(format, type, 1, 1, 1);
    // The largest pixel expected is four 32-bit channels, such as GL_RGBA with GL_FLOAT: 4 * 4 =
    // 16.
    if (one > 16) fail("a pixel of more than 16 bytes");
}

void formatMappings(FuzzedDataProvider& in) {
    const GLenum a = pickEnum(in);
    const GLenum b = pickEnum(in);
    const GLenum c = pickEnum(in);
    baseFormatOfInternalFormat(a);
    accurateTypeOfInternalFormat(a);
    getFormatFromInternalFormat(a);
    getTypeFromInternalFormat(a);
    FormatBits bits;
    getFormatBits(bits, a, b, c);
    isIntegerInternalFormat(a);
    isCoreProfileEmulatedFormat(a);
    getCoreProfileEmulatedFormat(a);
    // The emulation lookups are made just for formats the predicate accepts; calling them for
    // others would test inputs outside that condition.
    if (isCoreProfileEmulatedFormat(a)) {
        getCoreProfileEmulatedInternalFormat(a, b);
        composeSwizzle(getSwizzleForEmulatedFormat(a), getPackingSwizzleForEmulatedFormat(a));
    }
    // The cast makes enumerants from 0x80000000 up negative, so negative numbers are tried too.
    isPowerOf2(static_cast<int32_t>(b));
    glUtilsTypeSize(a);
    glUtilsParamSize(a);
    glUtilsPixelBitSize(a, b);
}

// The source holds exactly the bytes the packing reads: the elements `stride` apart, the last
// one cut at `datalen`.
void packPointerData(FuzzedDataProvider& in) {
    // GL arrays have 1 to 4 components; -1, 0 and 5 lie outside, so the element size below can be
    // zero or negative.
    const int size = in.ConsumeIntegralInRange<int>(-1, 5);
    const GLenum type = pickEnum(in);
    const uint32_t stride = in.ConsumeIntegralInRange<uint32_t>(0, 256);
    const uint32_t datalen = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
    const int64_t element = int64_t(size) * glUtilsTypeSize(type);
    uint64_t sourceBytes = datalen;
    // With stride 0 or a stride equal to the element, the data is contiguous and datalen bytes
    // suffice. Otherwise the extent is worked out, and stays 0 for an element size of zero or
    // less.
    if (stride != 0 && stride != element) {
        sourceBytes = 0;
        if (element > 0) {
            // The furthest byte any element reads: elements may overlap when the stride is short.
            const uint64_t e = uint64_t(element);
            // Rounds up so that a cut last element counts. For 12-byte elements and datalen 32
            // this is (32 + 11) / 12 = 3.
            const uint64_t elements = (datalen + e - 1) / e;
            // The last two elements are enough, since earlier ones are whole and start sooner.
            // With 12-byte elements and datalen 32, stride 16 gives ends 28 and 40, so 40 bytes;
            // stride 2 gives 14 and 12, so the last but one decides.
            for (uint64_t k = elements > 2 ? elements - 2 : 0; k < elements; ++k) {
                sourceBytes = std::max(sourceBytes, k * stride + std::min(e, datalen - k * e));
            }
        }
    }
    std::vector<unsigned char> source = in.ConsumeBytes<unsigned char>(sourceBytes);
    // ConsumeBytes returns fewer bytes when the input runs short; the resize pads with zeros to
    // the exact extent.
    source.resize(static_cast<size_t>(sourceBytes));
    std::vector<unsigned char> dst(datalen);
    glUtilsPackPointerData(dst.data(), source.data(), size, type, stride, datalen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                pixelSizes(in);
                break;
            case 1:
                formatMappings(in);
                break;
            case 2:
                packPointerData(in);
                break;
        }
    }
    return 0;
}
