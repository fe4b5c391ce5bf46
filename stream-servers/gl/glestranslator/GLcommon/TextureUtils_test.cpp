/*
 * Checks the format helpers against tables of literal results, or against values worked out here
 * independently of the code under test. Helpers that can warn run under a stderr capture, so the
 * exact text, or its absence, is part of the expectation. The tests for the translator flags and
 * for renderbuffer deletion change process-wide state and put it back before they end, because
 * other tests in the same process would see it.
 */
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/Gles3TexImageCombinations.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace {

constexpr GLenum kTextureSwizzleRgba = 0x8E46;  // desktop GL only

// Runs `call` with stderr captured and returns what it wrote.
template <typename F>
std::string stderrOf(F&& call) {
    // gtest allows one stderr capture at a time, so `call` must not use stderrOf itself. Failed
    // EXPECTs inside `call` still count, and gtest prints them to stdout, so they do not mix into
    // the returned text.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// Relies on both flags still being false when it starts and leaves them false at the end. Each
// setter runs while the other flag is in a known state, so a setter that wrote to the wrong flag
// would show.
TEST(TranslatorFlags, StoreAndReadBothFlagsIndependently) {
    EXPECT_FALSE(isGles2Gles());
    EXPECT_FALSE(isCoreProfile());
    setGles2Gles(true);
    EXPECT_TRUE(isGles2Gles());
    EXPECT_FALSE(isCoreProfile());
    setCoreProfile(true);
    setGles2Gles(false);
    EXPECT_FALSE(isGles2Gles());
    EXPECT_TRUE(isCoreProfile());
    setCoreProfile(false);
    EXPECT_FALSE(isCoreProfile());
}

// Probes both sides of each range. 0 has no bit set and INT_MIN has exactly one, so both pass as
// powers of two, while -1 has all 32 bits set and fails. The cube faces are six consecutive enum
// values, so +X - 1 and -Z + 1 are the nearest values that must be refused.
TEST(TextureUtils, Predicates) {
    // The calls run while the array is being initialised; the loop below only compares the stored
    // results, and `what` names the failing row.
    struct Case {
        const char* what;
        bool actual;
        bool expected;
    } cases[] = {
        {"isPowerOf2(0)", isPowerOf2(0), true},
        {"isPowerOf2(1)", isPowerOf2(1), true},
        {"isPowerOf2(1024)", isPowerOf2(1024), true},
        {"isPowerOf2(6)", isPowerOf2(6), false},
        {"isPowerOf2(-1)", isPowerOf2(-1), false},
        {"isPowerOf2(INT_MIN)", isPowerOf2(INT_MIN), true},
        {"isPowerOf2(INT_MAX)", isPowerOf2(INT_MAX), false},
        {"cube face below +X", isCubeMapFaceTarget(GL_TEXTURE_CUBE_MAP_POSITIVE_X - 1), false},
        {"cube face +X", isCubeMapFaceTarget(GL_TEXTURE_CUBE_MAP_POSITIVE_X), true},
        {"cube face -Z", isCubeMapFaceTarget(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z), true},
        {"cube face past -Z", isCubeMapFaceTarget(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z + 1), false},
        {"swizzle R", isSwizzleParam(GL_TEXTURE_SWIZZLE_R), true},
        {"swizzle A", isSwizzleParam(GL_TEXTURE_SWIZZLE_A), true},
        {"swizzle RGBA", isSwizzleParam(kTextureSwizzleRgba), false},
        {"swizzle below R", isSwizzleParam(GL_TEXTURE_SWIZZLE_R - 1), false},
        {"emulated ALPHA", isCoreProfileEmulatedFormat(GL_ALPHA), true},
        {"emulated LUMINANCE_ALPHA", isCoreProfileEmulatedFormat(GL_LUMINANCE_ALPHA), true},
        {"emulated RED", isCoreProfileEmulatedFormat(GL_RED), false},
        {"integer R8I", isIntegerInternalFormat(GL_R8I), true},
        {"integer RG32UI", isIntegerInternalFormat(GL_RG32UI), true},
        {"integer RG32F", isIntegerInternalFormat(GL_RG32F), false},
        {"integer RGBA8UI", isIntegerInternalFormat(GL_RGBA8UI), true},
        {"integer RGB8I", isIntegerInternalFormat(GL_RGB8I), true},
        {"integer RGB10_A2UI", isIntegerInternalFormat(GL_RGB10_A2UI), false},
        {"integer RGBA8", isIntegerInternalFormat(GL_RGBA8), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

// Every sized internal format of the GLES 3.0 table maps to the format the table pairs it with,
// and to one of the types the table allows for it.
TEST(TextureUtils, InternalFormatMappingAgreesWithGles3Table) {
    for (const TexImageCombination& c : kGles3TexImageCombinations) {
        SCOPED_TRACE(testing::Message() << std::hex << "internalformat 0x" << c.internalformat);
        std::string err = stderrOf([&] {
            EXPECT_EQ(baseFormatOfInternalFormat(c.internalformat), c.format);
        });
        // Silence shows that the format was really matched: the fallback for unknown values also
        // returns a value, but it warns.
        EXPECT_EQ(err, "");
        const GLenum type = accurateTypeOfInternalFormat(c.internalformat);
        bool allowed = false;
        // An internal format can occupy several rows, one for each type it accepts, so the result
        // may match any of them and not just the row of the outer loop. GLES 3.0, for example,
        // pairs GL_RGB565 with both GL_UNSIGNED_BYTE and GL_UNSIGNED_SHORT_5_6_5.
        for (const TexImageCombination& d : kGles3TexImageCombinations) {
            allowed |= d.internalformat == c.internalformat && d.type == type;
        }
        // The signed-normalised formats read back as unsigned bytes.
        const bool snorm = c.internalformat == GL_R8_SNORM || c.internalformat == GL_RG8_SNORM ||
                           c.internalformat == GL_RGB8_SNORM || c.internalformat == GL_RGBA8_SNORM;
        // GLES 3.0 pairs the signed-normalised formats with GL_BYTE, so the table lookup would
        // reject the GL_UNSIGNED_BYTE expected for them; they are compared directly instead.
        EXPECT_TRUE(snorm ? type == GL_UNSIGNED_BYTE : allowed) << std::hex << type;
    }
}

// Separates formats that are known without being in the table, which stay silent, from the
// fallback. Unsized GL_RED and GL_DEPTH_COMPONENT take the fallback too: they come back unchanged
// with GL_UNSIGNED_BYTE, and both functions warn.
TEST(TextureUtils, InternalFormatsOutsideTheTable) {
    struct Case {
        GLenum internalformat;
        GLenum base;
        GLenum type;
        bool warns;
    } cases[] = {
        {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, false},
        {GL_STENCIL_INDEX8, GL_STENCIL, GL_UNSIGNED_BYTE, false},
        {GL_RG8_SNORM, GL_RG, GL_UNSIGNED_BYTE, false},
        {GL_RED, GL_RED, GL_UNSIGNED_BYTE, true},
        {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE, true},
        {0x1234, 0x1234, GL_UNSIGNED_BYTE, true},
    };
    for (const Case& c : cases) {
        // Both calls share one capture, so the expected text below holds two warnings in this call
        // order.
        std::string err = stderrOf([&] {
            EXPECT_EQ(baseFormatOfInternalFormat(c.internalformat), c.base);
            EXPECT_EQ(accurateTypeOfInternalFormat(c.internalformat), c.type);
        });
        // The longest text, 0xffffffff with its newline and terminator, takes 12 bytes. The
        // newline is part of the buffer, so it ends both warnings.
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%x\n", c.internalformat);
        const std::string expected =
            c.warns ? "baseFormatOfInternalFormat: warning: unrecognized internal format " +
                          std::string(hex) +
                          "accurateTypeOfInternalFormat: warning: unrecognized internal format " +
                          hex
                    : "";
        EXPECT_EQ(err, expected);
    }
}

// Pins the mapping where it differs from the exact one above: GL_LUMINANCE gives GL_UNSIGNED_SHORT
// here, and GL_RGBA32F is unknown, so it maps to itself. GL_BGRA8_EXT has a known base format but
// no known type, so it gets GL_BGRA_EXT and still warns.
TEST(TextureUtils, ImageFormatMappingForEglImages) {
    struct Case {
        GLenum internalformat;
        GLenum format;
        GLenum type;
        bool warns;  // only the type mapping warns
    } cases[] = {
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, false},
        {GL_RG, GL_RG, GL_UNSIGNED_BYTE, false},
        {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_SHORT, false},
        {GL_BGRA_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, false},
        {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, false},
        {GL_RGBA4, GL_RGBA, GL_UNSIGNED_BYTE, false},
        {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, false},
        {GL_RGB16F, GL_RGB, GL_HALF_FLOAT, false},
        {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, false},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, false},
        {0x8DF6, GL_RGBA, GL_UNSIGNED_SHORT, false},
        {GL_R8, GL_RED, GL_UNSIGNED_BYTE, false},
        {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, false},
        {GL_BGRA8_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, true},
        {GL_RGBA32F, GL_RGBA32F, GL_UNSIGNED_BYTE, true},
    };
    for (const Case& c : cases) {
        // The two mappings are captured separately so that a warning can be pinned on the type
        // mapping alone.
        std::string formatErr =
            stderrOf([&] { EXPECT_EQ(getFormatFromInternalFormat(c.internalformat), c.format); });
        std::string typeErr =
            stderrOf([&] { EXPECT_EQ(getTypeFromInternalFormat(c.internalformat), c.type); });
        EXPECT_EQ(formatErr, "");
        char expected[80];
        snprintf(expected, sizeof(expected), "getTypeFromInternalFormat: Unknown format 0x%x\n",
                 c.internalformat);
        EXPECT_EQ(typeErr, c.warns ? expected : "") << std::hex << c.internalformat;
    }
}

// Each argument fills only its own counts, so a combined depth-stencil format has to be passed in
// both positions to report both. With GL_STENCIL_INDEX8 as depth and GL_DEPTH_COMPONENT24 as
// stencil, both counts stay 0. Luminance bits are not reported in any channel, so
// GL_LUMINANCE_ALPHA shows just its 8 alpha bits, and GL_RGB9_E5 leaves out the shared exponent.
TEST(TextureUtils, FormatBits) {
    struct Case {
        GLenum color, depth, stencil;
        FormatBits expected;
    } cases[] = {
        {GL_RG16F, GL_DEPTH24_STENCIL8, GL_DEPTH24_STENCIL8, {16, 16, 0, 0, 24, 8}},
        {GL_RGBA8, GL_DEPTH_COMPONENT16, GL_STENCIL_INDEX8, {8, 8, 8, 8, 16, 8}},
        {GL_RGB565, GL_DEPTH32F_STENCIL8, GL_DEPTH32F_STENCIL8, {5, 6, 5, 0, 32, 8}},
        {GL_LUMINANCE_ALPHA, GL_STENCIL_INDEX8, GL_DEPTH_COMPONENT24, {0, 0, 0, 8, 0, 0}},
        {GL_LUMINANCE, GL_DEPTH_COMPONENT32F, 0, {0, 0, 0, 0, 32, 0}},
        {GL_RGB10_A2UI, 0, 0, {10, 10, 10, 2, 0, 0}},
        {GL_R11F_G11F_B10F, 0, 0, {11, 11, 10, 0, 0, 0}},
        {GL_RGB9_E5, 0, 0, {9, 9, 9, 0, 0, 0}},
        {GL_RGBA32UI, 0, 0, {32, 32, 32, 32, 0, 0}},
        {0x1234, 0x1234, 0x1234, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        FormatBits bits{1, 2, 3, 4, 5, 6};  // every count is overwritten
        getFormatBits(bits, c.color, c.depth, c.stencil);
        // FormatBits has no operator==, and comparing field by field also tells which count is
        // wrong.
        EXPECT_EQ(bits.red, c.expected.red) << std::hex << c.color;
        EXPECT_EQ(bits.green, c.expected.green) << std::hex << c.color;
        EXPECT_EQ(bits.blue, c.expected.blue) << std::hex << c.color;
        EXPECT_EQ(bits.alpha, c.expected.alpha) << std::hex << c.color;
        EXPECT_EQ(bits.depth, c.expected.depth) << std::hex << c.depth;
        EXPECT_EQ(bits.stencil, c.expected.stencil) << std::hex << c.stencil;
    }
}

// Bytes per pixel worked out from the GL definitions: components of the format times the size
// of the component type, or the size of a packed type.
uint32_t referenceBytesPerPixel(GLenum format, GLenum type) {
    // A packed type already covers the whole pixel, so it returns before any multiplication:
    // GL_RGB with GL_UNSIGNED_SHORT_5_6_5 is 2 bytes, not 3 x 2.
    switch (type) {
        case GL_UNSIGNED_SHORT_4_4_4_4: case GL_UNSIGNED_SHORT_5_5_5_1:
        case GL_UNSIGNED_SHORT_5_6_5:
            return 2;
        case GL_UNSIGNED_INT_2_10_10_10_REV: case GL_UNSIGNED_INT_10F_11F_11F_REV:
        case GL_UNSIGNED_INT_5_9_9_9_REV: case GL_UNSIGNED_INT_24_8:
            return 4;
        case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
            return 8;
    }
    // An unlisted format or type leaves a factor at 0 and makes the product 0. The caller asserts
    // a nonzero result, so a table row this reference does not cover fails instead of matching a 0
    // from the code under test.
    uint32_t components = 0;
    switch (format) {
        case GL_RED: case GL_RED_INTEGER: case GL_DEPTH_COMPONENT: components = 1; break;
        case GL_RG: case GL_RG_INTEGER: components = 2; break;
        case GL_RGB: case GL_RGB_INTEGER: components = 3; break;
        case GL_RGBA: case GL_RGBA_INTEGER: components = 4; break;
    }
    uint32_t size = 0;
    switch (type) {
        case GL_BYTE: case GL_UNSIGNED_BYTE: size = 1; break;
        case GL_SHORT: case GL_UNSIGNED_SHORT: case GL_HALF_FLOAT: size = 2; break;
        case GL_INT: case GL_UNSIGNED_INT: case GL_FLOAT: size = 4; break;
    }
    // For example, GL_RGB with GL_HALF_FLOAT gives 3 x 2 = 6.
    return components * size;
}

TEST(TextureUtils, PixelSizeOfEveryGles3Combination) {
    for (const TexImageCombination& c : kGles3TexImageCombinations) {
        const uint32_t bpp = referenceBytesPerPixel(c.format, c.type);
        ASSERT_NE(bpp, 0u);
        // A single pixel with alignment 1 has no row padding, so the image size is exactly the
        // bytes per pixel.
        EXPECT_EQ(s_computePixelSize(c.format, c.type, 1, 1, 1), bpp)
            << std::hex << c.format << " " << c.type;
    }
}

// The last row is padded like the others: 5 GL_RGB pixels are 15 bytes, padded to 16, so two rows
// take 32 bytes and not 31. GL_RED half floats at width 3 are 6 bytes, padded to 8. The 8-byte
// depth-stencil pixels make rows of 24, already a multiple of 8, so three rows take 72. A zero
// width or height gives 0 for a known pair.
TEST(TextureUtils, PixelSizeFollowsThePackRule) {
    struct Case {
        GLenum format, type;
        uint32_t alignment, width, height;
        uint64_t expected;
    } cases[] = {
        {GL_RGB, GL_UNSIGNED_BYTE, 4, 5, 2, 32},  // rows of 15 bytes padded to 16
        {GL_RGB, GL_UNSIGNED_BYTE, 1, 5, 2, 30},
        {GL_RGB, GL_UNSIGNED_BYTE, 8, 3, 2, 32},  // 9 -> 16
        {GL_RGBA, GL_UNSIGNED_BYTE, 4, 3, 3, 36},  // rows already aligned: one 3x3 layer
        {GL_RGBA, GL_UNSIGNED_BYTE, 8, 3, 3, 48},  // 12 -> 16
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 2, 3, 4, 16},
        {GL_RED, GL_HALF_FLOAT_OES, 4, 3, 1, 8},
        {GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 8, 3, 3, 72},
        {GL_RGBA16UI, GL_UNSIGNED_SHORT, 1, 2, 2, 32},
        {GL_BGRA8_EXT, GL_UNSIGNED_BYTE, 4, 0, 9, 0},
        {GL_RGBA, GL_UNSIGNED_BYTE, 4, 7, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_computePixelSize(c.format, c.type, c.alignment, c.width, c.height), c.expected)
            << std::hex << c.format << " " << c.type << std::dec << " align " << c.alignment
            << " " << c.width << "x" << c.height;
    }
}

// The number after the colon is part of the compared text and goes with the type in these rows: 7
// for GL_FLOAT, 2 for GL_UNSIGNED_BYTE and 0 for the unlisted type.
TEST(TextureUtils, PixelSizeOfUnknownPairWarnsAndIsZero) {
    struct Case {
        GLenum format, type;
        const char* message;
    } cases[] = {
        {GL_GREEN, GL_FLOAT, "s_computePixelSize:7 unknown format/type 0x1904 0x1406\n"},
        {GL_BLUE, GL_UNSIGNED_BYTE, "s_computePixelSize:2 unknown format/type 0x1905 0x1401\n"},
        {0x8817, GL_FLOAT, "s_computePixelSize:7 unknown format/type 0x8817 0x1406\n"},
        {GL_RGBA, 0x140A, "s_computePixelSize:0 unknown format/type 0x1908 0x140a\n"},
    };
    for (const Case& c : cases) {
        std::string err =
            stderrOf([&] { EXPECT_EQ(s_computePixelSize(c.format, c.type, 1, 1, 1), 0u); });
        EXPECT_EQ(err, c.message);
    }
}

// GL_HALF_FLOAT and GL_HALF_FLOAT_OES are different enum values. Only the first selects a 16-bit
// float format here; the OES one is expected to give the 8-bit format, without its warning being
// checked.
TEST(TextureUtils, CoreProfileEmulatedFormats) {
    struct Case {
        GLenum format, type;
        GLenum emulatedFormat;
        GLint emulatedInternal;
    } cases[] = {
        {GL_ALPHA, GL_UNSIGNED_BYTE, GL_RED, GL_R8},
        {GL_LUMINANCE, GL_HALF_FLOAT, GL_RED, GL_R16F},
        {GL_LUMINANCE, GL_FLOAT, GL_RED, GL_R32F},
        {GL_ALPHA, GL_HALF_FLOAT_OES, GL_RED, GL_R8},
        {GL_LUMINANCE_ALPHA, GL_HALF_FLOAT, GL_RG, GL_RG16F},
        {GL_LUMINANCE_ALPHA, GL_FLOAT, GL_RG, GL_RG32F},
        {GL_LUMINANCE_ALPHA, GL_HALF_FLOAT_OES, GL_RG, GL_RG8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getCoreProfileEmulatedFormat(c.format), c.emulatedFormat);
        EXPECT_EQ(getCoreProfileEmulatedInternalFormat(c.format, c.type), c.emulatedInternal)
            << std::hex << c.format << " " << c.type;
    }
    // A format that needs no emulation passes through unchanged, but asking for its emulated
    // internal format warns and falls back to GL_R8.
    EXPECT_EQ(getCoreProfileEmulatedFormat(GL_RGBA), GLenum(GL_RGBA));
    std::string err = stderrOf(
        [] { EXPECT_EQ(getCoreProfileEmulatedInternalFormat(GL_RGBA, GL_FLOAT), GL_R8); });
    EXPECT_EQ(err,
              "getCoreProfileEmulatedInternalFormat: warning: unsupported alpha/luminance "
              "internal format 0x1908 type 0x1406\n");
}

// Packing and then reading must give back what the legacy format would show. For
// GL_LUMINANCE_ALPHA a source (r, g, b, a) is stored as (r, a, 0, 0) and read as (r, r, r, a); for
// GL_ALPHA it is stored as (a, 0, 0, 0) and read as (0, 0, 0, a).
TEST(TextureUtils, Swizzles) {
    const TextureSwizzle identity{GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    struct Case {
        GLenum format;
        TextureSwizzle read, pack;
    } cases[] = {
        {GL_ALPHA, {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED}, {GL_ALPHA, GL_ZERO, GL_ZERO, GL_ZERO}},
        {GL_LUMINANCE, {GL_RED, GL_RED, GL_RED, GL_ONE}, {GL_RED, GL_ZERO, GL_ZERO, GL_ZERO}},
        {GL_LUMINANCE_ALPHA,
         {GL_RED, GL_RED, GL_RED, GL_GREEN},
         {GL_RED, GL_ALPHA, GL_ZERO, GL_ZERO}},
        {GL_RGBA, identity, identity},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getSwizzleForEmulatedFormat(c.format), c.read) << std::hex << c.format;
        EXPECT_EQ(getPackingSwizzleForEmulatedFormat(c.format), c.pack) << std::hex << c.format;
        // The identity changes nothing on either side of a composition.
        EXPECT_EQ(composeSwizzle(c.read, identity), c.read);
        EXPECT_EQ(composeSwizzle(identity, c.read), c.read);
    }

    // The guest swizzle is looked up through the emulated one. Red asks for GL_ALPHA, which
    // luminance reads as GL_ONE; green asks for GL_GREEN, which is stored in GL_RED; the constants
    // GL_ZERO and GL_ONE pass through. Swapping the arguments would give a different result.
    const TextureSwizzle luminance = getSwizzleForEmulatedFormat(GL_LUMINANCE);
    EXPECT_EQ(composeSwizzle(luminance, {GL_ALPHA, GL_GREEN, GL_ZERO, GL_ONE}),
              (TextureSwizzle{GL_ONE, GL_RED, GL_ZERO, GL_ONE}));
    EXPECT_EQ(luminance.channel(GL_ALPHA), GLenum(GL_ONE));
    EXPECT_EQ(luminance.channel(GL_ZERO), GLenum(GL_ZERO));
    EXPECT_EQ(luminance.channel(0x1234), 0x1234u);
}

}  // namespace

namespace {
// Global because the host entry point is a plain function pointer and cannot carry a context for
// the recorder.
std::vector<GLuint> gDeletedRenderbuffers;
// The signature and the KHRONOS_APIENTRY calling convention have to match the dispatch table's
// pointer type.
void KHRONOS_APIENTRY recordDeleteRenderbuffers(GLsizei n, const GLuint* names) {
    gDeletedRenderbuffers.insert(gDeletedRenderbuffers.end(), names, names + n);
}
}  // namespace

TEST(DeleteRenderbufferGlobal, NameZeroMakesNoHostCall) {
    // The dispatch pointer is shared by the whole process, so it is restored at the end. The
    // checks in between are EXPECTs, which carry on after a failure; a failing ASSERT would return
    // before the restore.
    auto saved = GLDispatch::glDeleteRenderbuffers;
    GLDispatch::glDeleteRenderbuffers = &recordDeleteRenderbuffers;
    gDeletedRenderbuffers.clear();
    deleteRenderbufferGlobal(0);
    EXPECT_TRUE(gDeletedRenderbuffers.empty());
    // A nonzero name proves that the recorder is really reached, so the empty list above means no
    // call was made.
    deleteRenderbufferGlobal(17);
    EXPECT_EQ(gDeletedRenderbuffers, std::vector<GLuint>{17});
    GLDispatch::glDeleteRenderbuffers = saved;
}
