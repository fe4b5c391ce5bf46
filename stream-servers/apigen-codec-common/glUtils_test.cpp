/*
 * Checks three size lookups against tables of expected values, together with what they log. Each
 * table row runs with stderr captured, so a lookup is held both to its number and to the count of
 * lines it writes. Known names must be silent, while an unknown one must log a single line and
 * give its fallback value.
 */
#include "stream-servers/apigen-codec-common/glUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr GLenum kGlDouble = 0x140A;  // desktop GL only

// Runs `call` with stderr captured and returns the number of lines it wrote.
template <typename F>
int errorLinesOf(F&& call) {
    // A capture cannot be nested, so `call` must not start one itself. GoogleTest prints failed
    // expectations to stdout, so an EXPECT inside `call` does not change the count.
    testing::internal::CaptureStderr();
    call();
    const std::string text = testing::internal::GetCapturedStderr();
    // Lines are counted by their line feeds; text without one counts as no line.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(glUtils, TypeSize) {
    struct Case {
        GLenum type;
        uint32_t bytes;
    } cases[] = {
        {GL_UNSIGNED_BYTE, 1},
        {GL_HALF_FLOAT_OES, 2},
        {GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT, 2},
        {GL_FIXED, 4},
        {GL_BOOL, 4},
        {GL_INT_2_10_10_10_REV, 4},
        {GL_UNSIGNED_INT_SAMPLER_2D_ARRAY, 4},
        {GL_IMAGE_3D, 4},
        {GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 8},
        {GL_BOOL_VEC2, 8},
        {GL_UNSIGNED_INT_VEC3, 12},
        {GL_FLOAT_MAT2, 16},
        {GL_FLOAT_MAT3x2, 24},
        {GL_FLOAT_MAT4x2, 32},
        {GL_FLOAT_MAT3, 36},
        {GL_FLOAT_MAT4x3, 48},
        {GL_FLOAT_MAT4, 64},
    };
    for (const Case& c : cases) {
        int lines = errorLinesOf([&] { EXPECT_EQ(glUtilsTypeSize(c.type), c.bytes); });
        EXPECT_EQ(lines, 0) << std::hex << c.type;
    }
    testing::internal::CaptureStderr();
    // A desktop GL double takes 8 bytes, so the 4 here is the fallback and not a size looked up
    // for the type.
    EXPECT_EQ(glUtilsTypeSize(kGlDouble), 4u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] **** ERROR unknown type 0x140a\n"), std::string::npos) << err;
    // On an empty string err[0] reads the terminating zero, so a missing log line fails here
    // without an access out of bounds.
    EXPECT_EQ(err[0], 'E');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(glUtils, ParamSize) {
    struct Case {
        GLenum name;
        int32_t count;
        int errorLines;
    } cases[] = {
        {GL_VIEWPORT, 4, 0},
        {GL_PROJECTION_MATRIX, 16, 0},
        {GL_TEXTURE_CROP_RECT_OES, 4, 0},
        {GL_CURRENT_VERTEX_ATTRIB, 4, 0},
        {GL_POINT_DISTANCE_ATTENUATION, 3, 0},
        {GL_ALIASED_LINE_WIDTH_RANGE, 2, 0},
        {GL_SMOOTH_POINT_SIZE_RANGE, 2, 0},
        {GL_MAX_TEXTURE_SIZE, 1, 0},
        {GL_TEXTURE_SWIZZLE_R, 1, 0},
        {GL_SYNC_STATUS, 1, 0},
        {GL_SHININESS, 1, 0},
        {0x9999, 1, 1},
    };
    for (const Case& c : cases) {
        int lines = errorLinesOf([&] { EXPECT_EQ(glUtilsParamSize(c.name), c.count); });
        EXPECT_EQ(lines, c.errorLines) << std::hex << c.name;
    }
    testing::internal::CaptureStderr();
    glUtilsParamSize(0x9999);
    const std::string err = testing::internal::GetCapturedStderr();
    // The name is padded to eight hex digits here, unlike the type in the glUtilsTypeSize message.
    EXPECT_NE(err.find("glUtilsParamSize: unknown param 0x00009999"), std::string::npos) << err;
}

TEST(glUtils, PixelBitSize) {
    // The byte types count 8 bits per component, so GL_RGB gives 3 * 8 = 24, and GL_DEPTH_STENCIL
    // counts as one component. A packed type such as GL_UNSIGNED_SHORT_5_6_5 fixes the whole pixel
    // by itself.
    struct Case {
        GLenum format, type;
        int32_t bits;
        int errorLines;
    } cases[] = {
        {GL_RGBA, GL_UNSIGNED_BYTE, 32, 0},
        {GL_RGB, GL_UNSIGNED_BYTE, 24, 0},
        {GL_LUMINANCE_ALPHA, GL_BYTE, 16, 0},
        {GL_BGRA_EXT, GL_UNSIGNED_BYTE, 32, 0},
        {GL_DEPTH_STENCIL, GL_UNSIGNED_BYTE, 8, 0},
        {GL_RGBA, GL_FLOAT, 32, 0},  // the whole pixel, whatever the format
        {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 16, 0},
        {GL_RGB, GL_RGB565, 16, 0},
        {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 32, 0},
        {GL_RED, GL_UNSIGNED_BYTE, 0, 1},
        {GL_GREEN, GL_BYTE, 0, 1},
        {GL_RGBA, GL_HALF_FLOAT, 0, 1},
    };
    for (const Case& c : cases) {
        int lines =
            errorLinesOf([&] { EXPECT_EQ(glUtilsPixelBitSize(c.format, c.type), c.bits); });
        EXPECT_EQ(lines, c.errorLines) << std::hex << c.format << " " << c.type;
    }
}

}  // namespace
