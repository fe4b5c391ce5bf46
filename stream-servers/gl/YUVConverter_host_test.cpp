// The YUV converter on headless Mesa: every layout converted pixel by pixel against a CPU
// model of the conversion, planes read back as uploaded, and short buffers refused.

#include "stream-servers/gl/YUVConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

namespace fc = tavoro::featurecontrol;
using test::Rgba;

// Holds what getYUVOffsets reports for one buffer. The first letter names the plane; then w and h
// are its size, o its byte offset, sp and sb its stride in pixels and in bytes. The fields stand
// in the order of that function's output arguments.
struct Layout {
    uint32_t yw, yh, yo, ysp, ysb, uw, uh, uo, usp, usb, vw, vh, vo, vsp, vsb;
};

Layout layoutOf(int w, int h, FrameworkFormat format) {
    // Zeroed first because getYUVOffsets writes nothing for a non-YUV format; such a layout comes
    // back as all zeros rather than garbage.
    Layout l{};
    getYUVOffsets(w, h, format, &l.yw, &l.yh, &l.yo, &l.ysp, &l.ysb, &l.uw, &l.uh, &l.uo, &l.usp,
                  &l.usb, &l.vw, &l.vh, &l.vo, &l.vsp, &l.vsb);
    return l;
}

// Forces the YUV420888toNV21 answer for the life of the object. The layout functions depend on
// that flag, so an instance has to exist before any layout or converter is asked for, and has to
// outlive their use.
class FeatureFlag {
public:
    explicit FeatureFlag(bool on) {
        // The lambda copies `on`, so the installed function keeps no reference to this object. It
        // answers false for every other feature.
        fc::installEnabledOverride([on](fc::Feature f) { return on && f == fc::YUV420888toNV21; });
    }
    ~FeatureFlag() { fc::installEnabledOverride({}); }
};

// Pure layout arithmetic, run without the GL fixture: constructing a converter, asking its data
// size and destroying it undrawn must work with no context set up by the test.
TEST(YUVLayout, PlaneOffsetsAndDataSizes) {
    FeatureFlag flag(false);
    // YV12 keeps Y, then V, then U, on 32-aligned strides.
    Layout l = layoutOf(100, 30, FRAMEWORK_FORMAT_YV12);
    EXPECT_EQ(l.ysp, 128u);
    EXPECT_EQ(l.usp, 64u);
    EXPECT_EQ(l.vo, 128u * 30);
    EXPECT_EQ(l.uo, 128u * 30 + 15 * 64);
    // The data size follows that layout, not a 16-aligned one (which would be 5040 bytes).
    EXPECT_EQ(YUVConverter(100, 30, FRAMEWORK_FORMAT_YV12).getDataSize(), 128u * 30 + 2 * 15 * 64);

    // Interleaved chroma: U starts right after 64 * 48 = 3072 luma bytes and V one byte later. The
    // stride of 32 counts U/V pairs, so a chroma row takes 64 bytes and the total is 3072 + 24 *
    // 64 = 4608.
    l = layoutOf(64, 48, FRAMEWORK_FORMAT_NV12);
    EXPECT_EQ(l.uo, 3072u);
    EXPECT_EQ(l.vo, 3073u);
    EXPECT_EQ(l.usp, 32u);
    EXPECT_EQ(l.uh, 24u);
    EXPECT_EQ(YUVConverter(64, 48, FRAMEWORK_FORMAT_NV12).getDataSize(), 4608u);

    // Odd sizes round chroma down: 63x47 gives 31x23 planes. Luma takes 2961 bytes, V starts 713
    // bytes after U, and the total is 4387.
    l = layoutOf(63, 47, FRAMEWORK_FORMAT_YUV_420_888);
    EXPECT_EQ(l.uo, 63u * 47);
    EXPECT_EQ(l.vo, 63u * 47 + 23 * 31);
    EXPECT_EQ(YUVConverter(63, 47, FRAMEWORK_FORMAT_YUV_420_888).getDataSize(),
              63u * 47 + 2 * 23 * 31);

    // P010 samples are two bytes each: the interleaved chroma rows hold 2 x (w / 2) samples.
    EXPECT_EQ(YUVConverter(64, 48, FRAMEWORK_FORMAT_P010).getDataSize(), 64u * 48 * 3);

    {
        // With the flag on, the same format becomes interleaved with V first, so the two chroma
        // offsets trade places compared with NV12.
        FeatureFlag on(true);
        l = layoutOf(64, 48, FRAMEWORK_FORMAT_YUV_420_888);
        EXPECT_EQ(l.vo, 3072u);
        EXPECT_EQ(l.uo, 3073u);
        EXPECT_TRUE(isInterleaved(FRAMEWORK_FORMAT_YUV_420_888));
        EXPECT_EQ(getInterleaveDirection(FRAMEWORK_FORMAT_YUV_420_888), YUVInterleaveDirection::VU);
    }
    EXPECT_FALSE(isInterleaved(FRAMEWORK_FORMAT_YUV_420_888));
    EXPECT_EQ(getGlTextureFormat(FRAMEWORK_FORMAT_P010, YUVPlane::UV), GL_RG16UI);
    EXPECT_EQ(getGlPixelFormat(FRAMEWORK_FORMAT_NV12, YUVPlane::U), 0u);  // NV12 has no U plane
    EXPECT_EQ(getGlPixelType(FRAMEWORK_FORMAT_GL_COMPATIBLE, YUVPlane::Y), 0u);
    EXPECT_EQ(getYUVLayoutSize(64, 48, FRAMEWORK_FORMAT_GL_COMPATIBLE), 0u);
    EXPECT_EQ(YUVConverter(0, 48, FRAMEWORK_FORMAT_NV12).getDataSize(), 0u);
    // 40000 x 40000 P010 is 4.8 GB: no 32-bit size, rather than a wrapped one.
    EXPECT_EQ(getYUVLayoutSize(40000, 40000, FRAMEWORK_FORMAT_P010), 4'800'000'000u);
    // Cut to 32 bits, the size would be 505,032,704, a plausible number far too small for the
    // buffer; 0 lets a caller tell that there is no usable size.
    EXPECT_EQ(YUVConverter(40000, 40000, FRAMEWORK_FORMAT_P010).getDataSize(), 0u);
}

struct YuvCase {
    FrameworkFormat format;
    bool nv21Flag;
    int width;
    int height;
};

// Builds names such as "Yuv420Nv21_63x47". The table is indexed by the numeric value of the
// format, so its order must follow the enum. The flag suffix keeps the two YUV_420_888 variants
// apart, since gtest needs unique names.
std::string caseName(const ::testing::TestParamInfo<YuvCase>& info) {
    static const char* kNames[] = {"Gl", "Yv12", "Yuv420", "Nv12", "P010"};
    return std::string(kNames[info.param.format]) + (info.param.nv21Flag ? "Nv21" : "") + "_" +
           std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// What the conversion program computes for one pixel.
Rgba convert(float y, float u, float v) {
    // Inputs are normalised to 0..1. Limited-range black does not come out as exact zero: Y 16
    // with U = V = 128 gives (1, 0, 1), because 16/255 and 128/255 lie slightly above the offsets
    // subtracted here. Comparisons therefore need a tolerance of one level.
    y -= 0.0625f;
    u = 0.96f * (u - 0.5f);
    v -= 0.5f;
    const float ys = 1.1643835616438356f;
    const float rgb[3] = {ys * y + 1.5960267857142856f * v,
                          ys * y - 0.39176229009491365f * u - 0.8129676472377708f * v,
                          ys * y + 2.017232142857143f * u};
    Rgba out{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i) {
        // Random samples often land outside the RGB range. Clamping before scaling keeps the
        // rounded value within 0..255, so the narrowing cast cannot wrap.
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(rgb[i], 0.0f, 1.0f) * 255.0f));
    }
    return out;
}

// Nearest-texel sampling of a plane `texels` wide at the centre of output column `x` of `w`,
// with the horizontal cutoff that hides stride padding.
uint32_t texel(int x, int w, float cutoff, uint32_t texels) {
    // For a 100-wide YV12 buffer the luma cutoff is 100/128, so column 99 gives 99.5 and picks
    // texel 99, short of the padding. Halving x would not do for chroma at odd widths: column 62
    // of 63 would give 31, past the last of 31 texels, while this gives 30.
    const float coord = (static_cast<float>(x) + 0.5f) / static_cast<float>(w) * cutoff;
    return std::min(static_cast<uint32_t>(coord * static_cast<float>(texels)), texels - 1);
}

class YuvConversion : public test::GlEmulationTest,
                      public ::testing::WithParamInterface<YuvCase> {};

// Draws random guest bytes, recomputes each pixel on the CPU from those bytes through the reported
// layout, then reads the planes back and expects the identical buffer.
TEST_P(YuvConversion, MatchesTheFormulaAndReadsBackThePlanes) {
    const YuvCase c = GetParam();
    FeatureFlag flag(c.nv21Flag);
    const int w = c.width, h = c.height;
    const Layout l = layoutOf(w, h, c.format);
    YUVConverter converter(w, h, c.format);
    const uint32_t size = converter.getDataSize();
    ASSERT_GT(size, 0u);

    // Seeding from the size and format makes a failing case repeat with the same bytes. Stride
    // padding is random too, so a draw that samples it, or a readback that drops it, shows up.
    std::mt19937 random(static_cast<uint32_t>(w * 1000 + h + c.format));
    std::vector<uint8_t> guest(size);
    for (auto& b : guest) b = static_cast<uint8_t>(random());

    test::RenderTarget target(w, h);
    target.clear(0, 0, 0, 0);
    ASSERT_TRUE(converter.drawConvert(0, 0, w, h, guest.data(), guest.size()));
    const std::vector<uint8_t> pixels = target.read();

    const bool p010 = c.format == FRAMEWORK_FORMAT_P010;
    const bool yv12 = c.format == FRAMEWORK_FORMAT_YV12;
    const float yCutoff = yv12 ? static_cast<float>(l.yw) / l.ysp : 1.0f;
    const float uvCutoff = yv12 ? static_cast<float>(l.uw) / l.usp : 1.0f;
    EXPECT_FLOAT_EQ(converter.getYWidthCutoff(), yCutoff);
    EXPECT_FLOAT_EQ(converter.getUVWidthCutoff(), uvCutoff);
    const bool interleaved = isInterleaved(c.format);
    const uint32_t cb = p010 ? 2 : 1;
    // P010 keeps its 10 bits at the top of a little-endian 16-bit word: bytes 0x00, 0x80 form
    // 0x8000, and shifting by 6 gives 512 of 1023. The six low bits do not affect the colour but
    // must still survive the readback.
    auto sample = [&](uint64_t offset) {
        if (!p010) return guest[offset] / 255.0f;
        const uint16_t raw = static_cast<uint16_t>(guest[offset] | guest[offset + 1] << 8);
        return static_cast<float>(raw >> 6) / 1023.0f;
    };
    int mismatches = 0;
    // Stops after five bad pixels, so a broken conversion does not flood the log.
    for (int y = 0; y < h && mismatches < 5; ++y) {
        for (int x = 0; x < w && mismatches < 5; ++x) {
            const uint32_t tx = texel(x, w, yCutoff, l.ysp);
            const uint32_t cx = texel(x, w, uvCutoff, l.usp);
            const uint32_t cy = texel(y, h, 1.0f, l.uh);
            const float luma = sample(l.yo + static_cast<uint64_t>(y) * l.ysp * cb + tx * cb);
            float u = 0, v = 0;
            if (interleaved) {
                // The lower offset is where the first pair starts, and comparing the offsets tells
                // which component leads. In 64x48 NV12, pair 3 of chroma row 1 lies 1 * 64 + 3 * 2
                // = 70 bytes in: U at 3142, V at 3143.
                const uint64_t pair =
                    std::min(l.uo, l.vo) + uint64_t{cy} * l.usp * 2 * cb + cx * 2 * cb;
                u = sample(pair + (l.uo < l.vo ? 0 : cb));
                v = sample(pair + (l.uo < l.vo ? cb : 0));
            } else {
                u = sample(l.uo + uint64_t{cy} * l.usb + cx);
                v = sample(l.vo + uint64_t{cy} * l.vsb + cx);
            }
            const Rgba expected = convert(luma, u, v);
            const Rgba got = target.at(pixels, x, y);
            if (!test::near(got, expected, 1)) {
                ++mismatches;
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << int{got[0]} << ","
                              << int{got[1]} << "," << int{got[2]} << "," << int{got[3]}
                              << " expected " << int{expected[0]} << "," << int{expected[1]}
                              << "," << int{expected[2]};
            }
        }
    }

    // The planes come back in the guest's layout, padding included.
    std::vector<uint8_t> back(size, 0xCD);
    ASSERT_TRUE(converter.readPixels(back.data(), back.size()));
    EXPECT_TRUE(back == guest);
    // A destination one byte short is refused and left alone.
    std::vector<uint8_t> shortBack(size - 1, 0xCD);
    EXPECT_FALSE(converter.readPixels(shortBack.data(), shortBack.size()));
    EXPECT_TRUE(
        std::all_of(shortBack.begin(), shortBack.end(), [](uint8_t b) { return b == 0xCD; }));
    // GL keeps an error flag until it is read, so this one check also covers the earlier draw and
    // readbacks.
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// For YV12, 64x48 needs no padding, 100x30 pads luma and chroma, and 63x47 adds odd dimensions.
// Only YUV_420_888 runs with the flag on, as the other formats' layouts do not depend on it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, YuvConversion,
    ::testing::Values(YuvCase{FRAMEWORK_FORMAT_YV12, false, 64, 48},
                      YuvCase{FRAMEWORK_FORMAT_YV12, false, 100, 30},
                      YuvCase{FRAMEWORK_FORMAT_YV12, false, 63, 47},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, false, 64, 48},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, false, 100, 30},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, false, 63, 47},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, true, 64, 48},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, true, 100, 30},
                      YuvCase{FRAMEWORK_FORMAT_YUV_420_888, true, 63, 47},
                      YuvCase{FRAMEWORK_FORMAT_NV12, false, 64, 48},
                      YuvCase{FRAMEWORK_FORMAT_NV12, false, 100, 30},
                      YuvCase{FRAMEWORK_FORMAT_NV12, false, 63, 47},
                      YuvCase{FRAMEWORK_FORMAT_P010, false, 64, 48},
                      YuvCase{FRAMEWORK_FORMAT_P010, false, 100, 30},
                      YuvCase{FRAMEWORK_FORMAT_P010, false, 63, 47}),
    caseName);

using YuvConverterGl = test::GlEmulationTest;

TEST_F(YuvConverterGl, ShortUploadsAndNonYuvBuffersAreRefused) {
    FeatureFlag flag(false);
    test::RenderTarget target(64, 48);
    target.clear(0, 1, 0, 1);
    YUVConverter converter(64, 48, FRAMEWORK_FORMAT_NV12);
    std::vector<uint8_t> guest(converter.getDataSize(), 0x10);
    EXPECT_FALSE(converter.drawConvert(0, 0, 64, 48, guest.data(), guest.size() - 1));
    // A request at another size is checked against that size's layout.
    EXPECT_FALSE(converter.drawConvert(0, 0, 128, 48, guest.data(), guest.size()));
    const std::vector<uint8_t> untouched = target.read();
    EXPECT_EQ(target.at(untouched, 10, 10), (Rgba{0, 255, 0, 255}));
    // The size check comes before the lazy GL setup, so a refused draw leaves no program behind.
    EXPECT_FALSE(converter.hasProgram());

    // Nothing to read before a conversion made the planes.
    std::vector<uint8_t> back(guest.size(), 0xCD);
    EXPECT_FALSE(converter.readPixels(back.data(), back.size()));

    YUVConverter plain(64, 48, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    EXPECT_FALSE(plain.drawConvert(0, 0, 64, 48, guest.data(), guest.size()));
    EXPECT_FALSE(plain.readPixels(back.data(), back.size()));
    EXPECT_EQ(plain.getDataSize(), 0u);

    // Black (Y 16, U = V 128) then a null source redraws what the planes hold.
    ASSERT_TRUE(converter.drawConvert(0, 0, 64, 48, guest.data(), guest.size()));
    std::fill(guest.begin(), guest.begin() + 64 * 48, 16);
    std::fill(guest.begin() + 64 * 48, guest.end(), 128);
    ASSERT_TRUE(converter.drawConvert(0, 0, 64, 48, guest.data(), guest.size()));
    // Clearing to green again means a null-source draw that did nothing could not pass for black.
    target.clear(0, 1, 0, 1);
    ASSERT_TRUE(converter.drawConvert(0, 0, 64, 48, nullptr, 0));
    EXPECT_TRUE(test::near(target.at(target.read(), 20, 20), Rgba{0, 0, 0, 255}, 1));
}

TEST_F(YuvConverterGl, NoProgramForP010OnAGles2Host) {
    int major = 0, minor = 0;
    cindra::getGlesVersion(&major, &minor);
    // P010 uses integer textures, which GLES 2 does not have. The version is set before the
    // converter exists and put back at the end; the checks between are EXPECTs, since a failing
    // ASSERT would return early and leave 2.0 in force for later tests.
    cindra::setGlesVersion(2, 0);
    YUVConverter converter(64, 48, FRAMEWORK_FORMAT_P010);
    std::vector<uint8_t> guest(converter.getDataSize(), 0);
    test::RenderTarget target(64, 48);
    EXPECT_FALSE(converter.drawConvert(0, 0, 64, 48, guest.data(), guest.size()));
    EXPECT_FALSE(converter.hasProgram());
    cindra::setGlesVersion(major, minor);
}

TEST_F(YuvConverterGl, Nv12SwappedIntoAPlanarBufferReadsPlanar) {
    FeatureFlag flag(false);
    const int w = 64, h = 48;
    YUVConverter converter(w, h, FRAMEWORK_FORMAT_YUV_420_888);
    std::vector<uint8_t> planar(converter.getDataSize(), 0);
    test::RenderTarget target(w, h);
    // This draw makes the converter's own three planar textures, which the swap later hands to the
    // caller.
    ASSERT_TRUE(converter.drawConvert(0, 0, w, h, planar.data(), planar.size()));

    // The host's NV12 planes: Y, then U/V pairs.
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2);
    // Neighbouring bytes differ by 7, so exchanged U and V, or a shifted plane, give visibly
    // different values.
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 7 + 3);
    // The third name stays 0 because NV12 has only two planes. It goes into the converter with the
    // other two.
    GLuint textures[3] = {};
    createYUVPlaneTexture(GL_TEXTURE0, w, h, FRAMEWORK_FORMAT_NV12, YUVPlane::Y, &textures[0]);
    createYUVPlaneTexture(GL_TEXTURE1, w / 2, h / 2, FRAMEWORK_FORMAT_NV12, YUVPlane::UV,
                          &textures[1]);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_gles2.glBindTexture(GL_TEXTURE_2D, textures[0]);
    s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, nv12.data());
    s_gles2.glBindTexture(GL_TEXTURE_2D, textures[1]);
    s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 2, h / 2, GL_RG, GL_UNSIGNED_BYTE,
                            nv12.data() + w * h);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    // Ownership crosses over here: the converter now holds the NV12 names, and the array holds its
    // former planar ones, which this test deletes below.
    converter.swapTextures(FRAMEWORK_FORMAT_NV12, textures);
    EXPECT_EQ(converter.getFormat(), FRAMEWORK_FORMAT_NV12);
    // The caller got the converter's three planar textures back.
    EXPECT_NE(textures[0], 0u);
    EXPECT_NE(textures[1], 0u);
    EXPECT_NE(textures[2], 0u);

    // A draw after the swap samples the new planes as NV12 (V from the second component).
    ASSERT_TRUE(converter.drawConvert(0, 0, w, h, nullptr, 0));
    const std::vector<uint8_t> drawn = target.read();
    for (const auto& [x, y] : {std::pair{0, 0}, {5, 3}, {40, 17}, {63, 47}}) {
        // Width and height are even here, so halving finds the right pair. For (63, 47) that is
        // 3072 + 23 * 64 + 62 = 4606, the last pair in the buffer.
        const size_t pair = static_cast<size_t>(w) * h + (y / 2) * w + (x / 2) * 2;
        const Rgba expected = convert(nv12[y * w + x] / 255.0f, nv12[pair] / 255.0f,
                                      nv12[pair + 1] / 255.0f);
        EXPECT_TRUE(test::near(target.at(drawn, x, y), expected, 1)) << x << "," << y;
    }

    // The readback still follows the layout the converter was built with, although getFormat now
    // says NV12. The pairs must be split: U number i moves from 3072 + 2i to 3072 + i, and V from
    // the byte after it to 3840 + i.
    std::vector<uint8_t> back(planar.size(), 0xCD);
    ASSERT_TRUE(converter.readPixels(back.data(), back.size()));
    const size_t yBytes = static_cast<size_t>(w) * h, quarter = yBytes / 4;
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + yBytes, nv12.begin()));
    for (size_t i = 0; i < quarter; ++i) {
        ASSERT_EQ(back[yBytes + i], nv12[yBytes + 2 * i]) << "U " << i;
        ASSERT_EQ(back[yBytes + quarter + i], nv12[yBytes + 2 * i + 1]) << "V " << i;
    }
    s_gles2.glDeleteTextures(3, textures);

    // Planes of another size swapped in are not read into this buffer's layout.
    GLuint wrong[3] = {};
    // These planes fit each other but are twice the converter's size in both directions. The
    // destination is long enough, so the refusal has to come from the texture sizes.
    createYUVPlaneTexture(GL_TEXTURE0, 2 * w, 2 * h, FRAMEWORK_FORMAT_NV12, YUVPlane::Y, &wrong[0]);
    createYUVPlaneTexture(GL_TEXTURE1, w, h, FRAMEWORK_FORMAT_NV12, YUVPlane::UV, &wrong[1]);
    converter.swapTextures(FRAMEWORK_FORMAT_NV12, wrong);
    std::fill(back.begin(), back.end(), 0xCD);
    EXPECT_FALSE(converter.readPixels(back.data(), back.size()));
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xCD; }));
    // After the second swap the array holds the earlier NV12 textures and a 0, which
    // glDeleteTextures ignores.
    s_gles2.glDeleteTextures(3, wrong);
}

}  // namespace
}  // namespace nimbrel
