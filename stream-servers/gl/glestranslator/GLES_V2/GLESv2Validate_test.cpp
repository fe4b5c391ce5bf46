// Argument checks of the GLES 2/3 entry points, per version level, on guest-supplied values.

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/Gles3TexImageCombinations.h"
#include "tests/support/TestGLEScontext.h"

namespace {

// A context of a given version whose capability record belongs to the test.
class FakeContext : public nimbrel::test::TestGLEScontext {
public:
    // The version is fixed when the object is built, so a test that needs another level builds
    // another context. The base class receives a null first argument.
    FakeContext(int major, int minor) : TestGLEScontext(nullptr, major, minor) {}
    // Hands out the address of this object's own record, worked out on each call. A test can
    // therefore edit caps after construction and the next check sees the change. The pointer is
    // valid only as long as the context.
    const GLSupport* getCaps() const override { return &caps; }
    // Public so that tests can set single flags and limits. The level rows and the unflagged
    // contexts below count on the capability flags being off in a fresh record.
    GLSupport caps;
};

// The order carries meaning: levels are compared with <=, so they must rise with the version.
// kNever has to stay last, above kEs32, so that no tested level reaches it.
enum Level { kEs2, kEs3, kEs31, kEs32, kNever };
// Indexed by Level from kEs2 to kEs32. kNever has no entry here and must not be used as an index;
// a new level needs its name at the same position.
constexpr const char* kLevelNames[] = {"ES2 (2.0)", "ES3 (3.0)", "ES3.1", "ES3.2"};

using Predicate = bool (*)(const GLEScontext*, GLenum);

// Pairs one predicate with one value, so a single loop can run checks of many kinds. Only
// predicates with the (context, value) signature fit; arrayIndex does too, because GLuint and
// GLenum are both unsigned int.
struct Row {
    const char* what;
    Predicate check;
    GLenum value;
    // One threshold is enough because each value listed stays accepted on the levels above the
    // first that takes it. A value accepted only on a lower level cannot be expressed here;
    // Combination uses a separate flag per level for that.
    Level acceptedFrom;
};

// The # operator keeps the spelling of the argument, so a failure prints
// "bufferTarget(GL_ARRAY_BUFFER)" rather than a number. Comments inside an argument are gone
// before that happens: a row written with a bare hex value and a comment prints only the hex
// value.
#define ROW(pred, value, level) {#pred "(" #value ")", &GLESv2Validate::pred, value, level}

// One row per value: the first version level that accepts it.
const Row kLevelRows[] = {
    ROW(bufferTarget, GL_ARRAY_BUFFER, kEs2),
    ROW(bufferTarget, GL_ELEMENT_ARRAY_BUFFER, kEs2),
    ROW(bufferTarget, GL_PIXEL_PACK_BUFFER, kEs3),
    ROW(bufferTarget, GL_COPY_WRITE_BUFFER, kEs3),
    ROW(bufferTarget, GL_TRANSFORM_FEEDBACK_BUFFER, kEs3),
    ROW(bufferTarget, GL_DRAW_INDIRECT_BUFFER, kEs31),
    ROW(bufferTarget, GL_ATOMIC_COUNTER_BUFFER, kEs31),
    ROW(bufferTarget, GL_TEXTURE_BUFFER, kEs32),  // without the capability flags
    ROW(bufferTarget, GL_RENDERBUFFER, kNever),
    ROW(bufferUsage, GL_STATIC_DRAW, kEs2),
    ROW(bufferUsage, GL_DYNAMIC_COPY, kEs3),
    ROW(bufferUsage, GL_STREAM_READ, kEs3),
    ROW(bufferUsage, 0x88E3, kNever),  // between STREAM_COPY and STATIC_DRAW
    ROW(bufferParam, GL_BUFFER_SIZE, kEs2),
    ROW(bufferParam, GL_BUFFER_MAP_OFFSET, kEs3),
    ROW(bufferParam, GL_BUFFER_MAPPED, kEs3),
    ROW(bufferParam, GL_BUFFER_MAP_POINTER, kNever),
    ROW(framebufferTarget, GL_FRAMEBUFFER, kEs2),
    ROW(framebufferTarget, GL_READ_FRAMEBUFFER, kEs3),
    ROW(framebufferTarget, GL_DRAW_FRAMEBUFFER, kEs3),
    ROW(framebufferAttachment, GL_COLOR_ATTACHMENT0, kEs2),
    ROW(framebufferAttachment, GL_STENCIL_ATTACHMENT, kEs2),
    ROW(framebufferAttachment, GL_COLOR_ATTACHMENT1, kEs3),
    ROW(framebufferAttachment, GL_COLOR_ATTACHMENT15, kEs3),
    ROW(framebufferAttachment, GL_COLOR_ATTACHMENT15 + 1, kNever),
    ROW(framebufferAttachment, GL_DEPTH_STENCIL_ATTACHMENT, kEs3),
    ROW(renderbufferParam, GL_RENDERBUFFER_WIDTH, kEs2),
    ROW(renderbufferParam, GL_RENDERBUFFER_STENCIL_SIZE, kEs2),
    ROW(renderbufferParam, GL_RENDERBUFFER_SAMPLES, kEs3),
    ROW(renderbufferParam, GL_RENDERBUFFER_STENCIL_SIZE + 1, kNever),
    ROW(blendEquationMode, GL_FUNC_REVERSE_SUBTRACT, kEs2),
    ROW(blendEquationMode, GL_MIN, kEs3),
    ROW(blendEquationMode, GL_MAX, kEs3),
    ROW(blendEquationMode, GL_FUNC_ADD + 3, kNever),  // 0x8009, GL_BLEND_EQUATION
    ROW(pixelStoreParam, GL_UNPACK_ALIGNMENT, kEs2),
    ROW(pixelStoreParam, GL_PACK_ALIGNMENT, kEs2),
    ROW(pixelStoreParam, GL_UNPACK_ROW_LENGTH, kEs3),
    ROW(pixelStoreParam, GL_PACK_SKIP_PIXELS, kEs3),
    ROW(pixelStoreParam, GL_UNPACK_IMAGE_HEIGHT, kEs3),
    ROW(pixelStoreParam, 0x0CF0 /* GL_UNPACK_SWAP_BYTES */, kNever),
    ROW(textureTarget, GL_TEXTURE_2D, kEs2),
    ROW(textureTarget, GL_TEXTURE_CUBE_MAP, kEs2),
    ROW(textureTarget, GL_TEXTURE_3D, kEs3),
    ROW(textureTarget, GL_TEXTURE_2D_ARRAY, kEs3),
    ROW(textureTarget, GL_TEXTURE_2D_MULTISAMPLE, kEs31),
    ROW(textureTarget, GL_TEXTURE_BUFFER, kEs32),
    ROW(textureTarget, GL_TEXTURE_CUBE_MAP_ARRAY, kNever),
    ROW(textureTarget, GL_TEXTURE_2D_MULTISAMPLE_ARRAY, kNever),
    ROW(textureTarget, GL_TEXTURE_CUBE_MAP_POSITIVE_X, kNever),
    ROW(textureParams, GL_TEXTURE_WRAP_T, kEs2),
    ROW(textureParams, GL_TEXTURE_MAX_ANISOTROPY_EXT, kEs2),
    ROW(textureParams, GL_TEXTURE_WRAP_R, kEs3),
    ROW(textureParams, GL_TEXTURE_MAX_LEVEL, kEs3),
    ROW(textureParams, GL_TEXTURE_SWIZZLE_A, kEs3),
    ROW(textureParams, GL_TEXTURE_IMMUTABLE_FORMAT, kEs3),
    ROW(textureParams, GL_DEPTH_STENCIL_TEXTURE_MODE, kEs31),
    ROW(textureParams, 0x8E46 /* GL_TEXTURE_SWIZZLE_RGBA */, kNever),
    ROW(textureImageTarget, GL_TEXTURE_2D, kEs2),
    ROW(textureImageTarget, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, kEs2),
    ROW(textureImageTarget, GL_TEXTURE_2D_MULTISAMPLE, kEs31),
    ROW(textureImageTarget, GL_TEXTURE_CUBE_MAP, kNever),
    ROW(textureImageTarget, GL_TEXTURE_3D, kNever),
    ROW(shaderType, GL_VERTEX_SHADER, kEs2),
    ROW(shaderType, GL_FRAGMENT_SHADER, kEs2),
    ROW(shaderType, GL_COMPUTE_SHADER, kEs31),
    ROW(shaderType, GL_GEOMETRY_SHADER, kNever),
    ROW(programParam, GL_LINK_STATUS, kEs2),
    ROW(programParam, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, kEs2),
    ROW(programParam, GL_PROGRAM_SEPARABLE, kEs3),
    ROW(programParam, GL_TRANSFORM_FEEDBACK_VARYINGS, kEs3),
    ROW(programParam, GL_COMPUTE_WORK_GROUP_SIZE, kEs31),
    ROW(programParam, GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, kEs31),
    ROW(programParam, GL_COMPILE_STATUS, kNever),
    ROW(programParam, GL_SHADER_TYPE, kNever),
    ROW(pixelType, GL_UNSIGNED_BYTE, kEs2),
    ROW(pixelType, GL_UNSIGNED_SHORT, kEs2),
    ROW(pixelType, GL_UNSIGNED_INT_10F_11F_11F_REV, kEs2),
    ROW(pixelType, GL_BYTE, kEs3),
    ROW(pixelType, GL_INT, kEs3),
    ROW(pixelType, GL_HALF_FLOAT_OES, kEs3),  // on GLES 2 only with the host's flags
    ROW(pixelType, GL_UNSIGNED_INT_24_8, kEs3),
    ROW(pixelType, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, kEs3),
    ROW(pixelType, GL_FIXED, kNever),
    ROW(pixelType, GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT, kNever),
    ROW(pixelFormat, GL_RED, kEs2),
    ROW(pixelFormat, GL_DEPTH_COMPONENT, kEs2),
    ROW(pixelFormat, GL_LUMINANCE_ALPHA, kEs2),
    ROW(pixelFormat, GL_RGBA_INTEGER, kEs3),
    ROW(pixelFormat, GL_RG_INTEGER, kEs3),
    ROW(pixelFormat, GL_DEPTH_STENCIL, kEs3),  // on GLES 2 only with the host's flag
    ROW(pixelFormat, 0x8D95 /* GL_GREEN_INTEGER */, kNever),
    ROW(pixelFormat, 0x8D97 /* GL_ALPHA_INTEGER */, kNever),
    ROW(pixelFormat, GL_BGRA_EXT, kNever),  // only with the host's flag
    ROW(pixelInternalFormat, GL_RGB8, kEs2),
    ROW(pixelInternalFormat, GL_R11F_G11F_B10F, kEs2),
    ROW(pixelInternalFormat, GL_RG, kEs2),
    ROW(pixelInternalFormat, GL_RGB, kEs2),  // the base formats
    ROW(pixelInternalFormat, GL_LUMINANCE, kEs2),
    ROW(pixelInternalFormat, GL_RGBA4, kEs3),
    ROW(pixelInternalFormat, GL_SRGB8_ALPHA8, kEs3),
    ROW(pixelInternalFormat, GL_R8I, kEs3),
    ROW(pixelInternalFormat, GL_RG32UI, kEs3),
    ROW(pixelInternalFormat, GL_RGB10_A2UI, kEs3),
    ROW(pixelInternalFormat, GL_RGBA_INTEGER, kEs3),
    ROW(pixelInternalFormat, GL_COMPRESSED_R11_EAC, kEs3),
    ROW(pixelInternalFormat, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, kEs3),
    ROW(pixelInternalFormat, GL_COMPRESSED_RGBA_ASTC_12x12_KHR, kEs3),
    ROW(pixelInternalFormat, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR, kEs3),
    ROW(pixelInternalFormat, 0x93C0 /* 3D ASTC 3x3x3 */, kNever),
    ROW(pixelInternalFormat, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, kNever),
    ROW(pixelInternalFormat, GL_ETC1_RGB8_OES, kNever),
    ROW(pixelInternalFormat, 0x822A /* GL_R16 */, kNever),
    ROW(pixelInternalFormat, GL_BGRA8_EXT, kNever),
    ROW(arrayIndex, 0, kEs2),  // with 16 vertex attributes
    ROW(arrayIndex, 15, kEs2),
    ROW(arrayIndex, 16, kNever),
    ROW(arrayIndex, 0xFFFFFFFFu, kNever),
};

#undef ROW

// Turns a level back into the version pair the predicates read. The default branch serves kEs32,
// and would also give 3.2 for kNever, which the level loop never passes.
FakeContext contextOf(Level level) {
    switch (level) {
        case kEs2: return FakeContext(2, 0);
        case kEs3: return FakeContext(3, 0);
        case kEs31: return FakeContext(3, 1);
        default: return FakeContext(3, 2);
    }
}

// Runs each row on four contexts and expects acceptance exactly from its threshold on.
// GL_DRAW_INDIRECT_BUFFER, for instance, has kEs31 (2): on levels 0 and 1 the comparison 2 <=
// level is false and a refusal is expected, on levels 2 and 3 acceptance. A kNever row (4) expects
// a refusal on all four.
TEST(GLESv2Validate, VersionLevelTables) {
    for (int level = kEs2; level <= kEs32; ++level) {
        FakeContext ctx = contextOf(static_cast<Level>(level));
        // Needed by the arrayIndex rows, which expect 0 and 15 to pass and 16 to be the first
        // index refused. The other flags stay at their defaults, since the thresholds describe a
        // host without the extensions.
        ctx.caps.maxVertexAttribs = 16;
        for (const Row& row : kLevelRows) {
            // A mismatch does not stop the loop, so one run reports all rows that differ, each
            // with its level.
            EXPECT_EQ(row.check(&ctx, row.value), row.acceptedFrom <= level)
                << row.what << " on " << kLevelNames[level];
        }
    }
}

// GL_TEXTURE_BUFFER has a threshold that depends on the capability record, which a level row
// cannot express. On 3.0 both flags together do not help, on 3.1 either one is enough and having
// neither refuses, and on 3.2 the value is accepted with both off.
TEST(GLESv2Validate, TextureBufferOnGles31FollowsTheHostFlags) {
    struct Case {
        int minor;
        bool oes;
        bool ext;
        bool accepted;
    } cases[] = {
        {0, true, true, false},   {1, false, false, false}, {1, true, false, true},
        {1, false, true, true},   {2, false, false, true},
    };
    for (const Case& c : cases) {
        // A new context for each case keeps the flags of one case from leaking into the next.
        FakeContext ctx(3, c.minor);
        ctx.caps.oesTextureBuffer = c.oes;
        ctx.caps.extTextureBuffer = c.ext;
        EXPECT_EQ(GLESv2Validate::bufferTarget(&ctx, GL_TEXTURE_BUFFER), c.accepted)
            << "3." << c.minor << " oes " << c.oes << " ext " << c.ext;
        // The same value is both a buffer target and a texture target, and the two predicates must
        // agree. Otherwise a guest could bind the buffer but not the texture that reads from it,
        // or the reverse.
        EXPECT_EQ(GLESv2Validate::textureTarget(&ctx, GL_TEXTURE_BUFFER), c.accepted)
            << "3." << c.minor << " oes " << c.oes << " ext " << c.ext;
    }
    // Major version 2 refuses the target whatever the flags say: they matter only from 3.1 on.
    FakeContext es2(2, 0);
    es2.caps.oesTextureBuffer = es2.caps.extTextureBuffer = true;
    EXPECT_FALSE(GLESv2Validate::bufferTarget(&es2, GL_TEXTURE_BUFFER));
}

// Compares two GLES 2 contexts that differ only in their flags. The values tested are refused by
// the plain one and accepted by the flagged one, which shows that the answer comes from the
// capability record and not from the version.
TEST(GLESv2Validate, Gles2PixelChecksFallBackToTheHostFlags) {
    FakeContext plain(2, 0);
    FakeContext flagged(2, 0);
    // The three flags are on together, so the loops below check their joint effect on the
    // half-float type, the packed depth-stencil type and format, and the BGRA format.
    flagged.caps.halfFloatPixel = true;
    flagged.caps.packedDepthStencil = true;
    flagged.caps.bgra = true;
    for (GLenum type : {GLenum(GL_HALF_FLOAT_OES), GLenum(GL_UNSIGNED_INT_24_8)}) {
        EXPECT_FALSE(GLESv2Validate::pixelType(&plain, type)) << std::hex << type;
        EXPECT_TRUE(GLESv2Validate::pixelType(&flagged, type)) << std::hex << type;
    }
    for (GLenum format : {GLenum(GL_DEPTH_STENCIL), GLenum(GL_BGRA_EXT)}) {
        EXPECT_FALSE(GLESv2Validate::pixelFormat(&plain, format)) << std::hex << format;
        EXPECT_TRUE(GLESv2Validate::pixelFormat(&flagged, format)) << std::hex << format;
        // These unsized formats can also be given as the internal format of an image, so that
        // check has to follow the same flags as pixelFormat.
        EXPECT_FALSE(GLESv2Validate::pixelInternalFormat(&plain, format)) << std::hex << format;
        EXPECT_TRUE(GLESv2Validate::pixelInternalFormat(&flagged, format)) << std::hex << format;
    }
    // A context without a capability record takes only the base lists.
    class NoCaps : public FakeContext {
    public:
        // Still a 2.0 context, but the override below hides the inherited caps member from the
        // predicates. The context pointer itself may not be null; its capability record may, and
        // the predicates have to test for that before reading a flag.
        NoCaps() : FakeContext(2, 0) {}
        const GLSupport* getCaps() const override { return nullptr; }
    } noCaps;
    // GL_FLOAT is accepted on GLES 2 without any flag, so a missing record must not turn it into a
    // refusal.
    EXPECT_TRUE(GLESv2Validate::pixelType(&noCaps, GL_FLOAT));
    EXPECT_FALSE(GLESv2Validate::pixelType(&noCaps, GL_HALF_FLOAT_OES));
    EXPECT_FALSE(GLESv2Validate::bufferTarget(&noCaps, GL_TEXTURE_BUFFER));
    // Without a record there is no known attribute limit, so even index 0 is refused.
    EXPECT_FALSE(GLESv2Validate::arrayIndex(&noCaps, 0));
}

// Guards the mix of signed limit and unsigned index. Converted to unsigned, a limit of -1 becomes
// 0xFFFFFFFF and index 0 would pass as smaller; the limit therefore has to be found positive
// before the unsigned comparison.
TEST(GLESv2Validate, ArrayIndexNeedsAPositiveLimit) {
    FakeContext ctx(3, 0);
    for (int limit : {0, -1}) {
        ctx.caps.maxVertexAttribs = limit;
        EXPECT_FALSE(GLESv2Validate::arrayIndex(&ctx, 0)) << limit;
        // The opposite trap: read as a signed int this index is -1, which is below a limit of 0
        // and would be accepted.
        EXPECT_FALSE(GLESv2Validate::arrayIndex(&ctx, 0xFFFFFFFFu)) << limit;
    }
}

// Two independent flags, because acceptance does not simply grow with the version. GL_RGB8 with
// GL_RGB and GL_UNSIGNED_SHORT_5_6_5 is taken on GLES 2 and refused on GLES 3, while GL_RGB565
// with the same pair is the other way round.
struct Combination {
    GLenum internalformat;
    GLenum format;
    GLenum type;
    bool onEs2;
    bool onEs3;
};

// Checks triples, since three values that are each accepted alone may still not go together. The
// check also stands apart from pixelInternalFormat: GL_BGRA8_EXT is refused there but forms a
// valid triple here, with no flag set. GL_HALF_FLOAT and GL_HALF_FLOAT_OES are different numbers,
// so GL_R16F with GL_RED takes the first and refuses the second on every level tested.
TEST(GLESv2Validate, PixelCombinationPerLevel) {
    const Combination cases[] = {
        // The internal format equals the format: any type, any level.
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, true, true},
        {GL_RGBA, GL_RGBA, GL_FLOAT, true, true},
        {GL_RGBA, GL_RGBA, 0x1234, true, true},
        {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, true, true},
        // GLES 2 takes the colour formats by its own rules, GLES 3 by the standard's table.
        {GL_RGB8, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, true, false},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, false, true},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_BYTE, false, true},
        {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, true, true},
        {GL_RGB16F, GL_RGB, GL_FLOAT, true, true},
        {GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, true, true},
        {GL_RGB16F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, false, false},
        {GL_RGB9_E5, GL_RGB, GL_HALF_FLOAT, false, true},
        {GL_RGB9_E5, GL_RGB, GL_UNSIGNED_BYTE, false, false},
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, true, false},
        {GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, false, true},
        {GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, false, true},
        {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, true, true},
        {GL_RGBA32F, GL_RGBA, GL_HALF_FLOAT, false, false},
        {GL_R16F, GL_RED, GL_HALF_FLOAT, true, true},
        {GL_R16F, GL_RED, GL_HALF_FLOAT_OES, false, false},
        {GL_R32F, GL_RED, GL_FLOAT, false, true},
        {GL_R8_SNORM, GL_RED, GL_BYTE, true, true},
        {GL_R8, GL_RED, GL_UNSIGNED_SHORT, false, false},
        {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, true, true},
        {GL_RG8_SNORM, GL_RG, GL_BYTE, false, true},
        {GL_RG16F, GL_RG, GL_FLOAT, true, true},
        // Other formats follow the standard's table on GLES 2 as well.
        {GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, true, true},
        {GL_R8UI, GL_RED_INTEGER, GL_BYTE, false, false},
        {GL_RGBA8, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, false, false},
        {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, true, true},
        {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, false, false},
        {GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, true, true},
        {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, false, false},
        // Beyond the table.
        {GL_BGRA8_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, true, true},
        {GL_BGRA8_EXT, GL_BGRA_EXT, GL_FLOAT, false, false},
        {GL_BGRA8_EXT, GL_RGBA, GL_UNSIGNED_BYTE, false, false},
        {GL_COMPRESSED_R11_EAC, GL_RED, GL_FLOAT, false, true},
        {GL_COMPRESSED_SIGNED_RG11_EAC, GL_RG, GL_FLOAT, false, true},
        {GL_COMPRESSED_R11_EAC, GL_RED, GL_UNSIGNED_BYTE, false, false},
        {GL_COMPRESSED_RGB8_ETC2, GL_RGB, GL_UNSIGNED_BYTE, false, true},
        {GL_COMPRESSED_RGBA8_ETC2_EAC, GL_RGBA, GL_UNSIGNED_BYTE, false, true},
        {GL_COMPRESSED_RGBA_ASTC_4x4_KHR, GL_RGBA, GL_UNSIGNED_BYTE, false, true},
        {GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR, GL_RGBA, GL_UNSIGNED_BYTE, false, true},
        {GL_COMPRESSED_RGBA_ASTC_4x4_KHR, GL_RGB, GL_UNSIGNED_BYTE, false, false},
        {GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, GL_RGBA, GL_UNSIGNED_BYTE, false, false},
        {GL_ETC1_RGB8_OES, GL_RGB, GL_UNSIGNED_BYTE, false, false},
    };
    FakeContext es2(2, 0);
    FakeContext es3(3, 0);
    // Shares the onEs3 expectation with 3.0, which pins down that the minor version does not
    // change the outcome for these triples.
    FakeContext es31(3, 1);
    for (const Combination& c : cases) {
        // Large enough for the longest text: 29 fixed characters, three values of up to 8 hex
        // digits and the terminator make 54 bytes.
        char what[80];
        snprintf(what, sizeof(what), "internal 0x%x format 0x%x type 0x%x", c.internalformat,
                 c.format, c.type);
        EXPECT_EQ(GLESv2Validate::pixelCombination(&es2, c.internalformat, c.format, c.type),
                  c.onEs2)
            << what << " on GLES 2";
        EXPECT_EQ(GLESv2Validate::pixelCombination(&es3, c.internalformat, c.format, c.type),
                  c.onEs3)
            << what << " on GLES 3.0";
        EXPECT_EQ(GLESv2Validate::pixelCombination(&es31, c.internalformat, c.format, c.type),
                  c.onEs3)
            << what << " on GLES 3.1";
    }
}

// Covers the values chosen for a sized format, which need not be the most compact ones: GL_RGB565
// yields GL_UNSIGNED_BYTE, not the packed 5_6_5 type. GL_R16F yields GL_FLOAT while GL_RG16F
// yields GL_HALF_FLOAT, so one entry cannot be inferred from its neighbour. Compressed formats get
// the format and type of their uncompressed counterpart, such as GL_RGBA with GL_UNSIGNED_BYTE for
// ASTC.
TEST(GLESv2Validate, FormatAndTypeForSizedFormat) {
    struct Case {
        GLenum internalformat;
        GLenum format;
        GLenum type;
    } cases[] = {
        {GL_R16F, GL_RED, GL_FLOAT},
        {GL_RG16F, GL_RG, GL_HALF_FLOAT},
        {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_BYTE},
        {GL_RGBA4, GL_RGBA, GL_UNSIGNED_BYTE},
        {GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV},
        {GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT},
        {GL_RGB32I, GL_RGB_INTEGER, GL_INT},
        {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
        {GL_COMPRESSED_SIGNED_R11_EAC, GL_RED, GL_FLOAT},
        {GL_COMPRESSED_SRGB8_ETC2, GL_RGB, GL_UNSIGNED_BYTE},
        {GL_COMPRESSED_RGBA_ASTC_10x8_KHR, GL_RGBA, GL_UNSIGNED_BYTE},
        {GL_BGRA8_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE},
    };
    for (const Case& c : cases) {
        // Starting from GL_NONE makes an output that was not written show up as a mismatch, as no
        // case expects that value.
        GLenum format = GL_NONE;
        GLenum type = GL_NONE;
        GLESv2Validate::formatAndTypeForSizedFormat(c.internalformat, &format, &type);
        EXPECT_EQ(format, c.format) << std::hex << c.internalformat;
        EXPECT_EQ(type, c.type) << std::hex << c.internalformat;
    }
    // Unsized and unknown formats leave the caller's values as they are.
    for (GLenum internalformat : {GLenum(GL_RGBA), GLenum(GL_LUMINANCE), GLenum(0x822A /* GL_R16 */),
                                  GLenum(GL_ETC1_RGB8_OES), GLenum(0x12345678)}) {
        // Two distinct markers, neither of them zero, so that a reset to GL_NONE, a stray write or
        // a swap of the outputs would be noticed.
        GLenum format = 0xAAAA;
        GLenum type = 0xBBBB;
        GLESv2Validate::formatAndTypeForSizedFormat(internalformat, &format, &type);
        EXPECT_EQ(format, 0xAAAAu) << std::hex << internalformat;
        EXPECT_EQ(type, 0xBBBBu) << std::hex << internalformat;
    }
}

// Every sized format the storage entries describe must be storable with that description.
TEST(GLESv2Validate, SizedFormatDescriptionsAreValidCombinations) {
    // GLES 3 is the level to ask, because some descriptions are not valid on GLES 2: GL_RGB565
    // with GL_RGB and GL_UNSIGNED_BYTE is refused there.
    FakeContext es3(3, 0);
    std::vector<GLenum> sized;
    // Taking the formats from the shared table means that a format added to it is tested here
    // without further work, and fails until formatAndTypeForSizedFormat describes it. A format
    // found in several combinations is pushed several times, which merely repeats its check.
    for (const TexImageCombination& c : kGles3TexImageCombinations) {
        sized.push_back(c.internalformat);
    }
    // The ten ETC2 and EAC formats have consecutive values, 0x9270 to 0x9279, so counting from the
    // first to the last reaches each of them.
    for (GLenum f = GL_COMPRESSED_R11_EAC; f <= GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC; ++f) {
        sized.push_back(f);
    }
    // The fourteen 2D ASTC block sizes are consecutive as well, 0x93B0 to 0x93BD. The loop ends
    // before 0x93C0, where the 3D block sizes begin, which are not accepted.
    for (GLenum f = GL_COMPRESSED_RGBA_ASTC_4x4_KHR; f <= GL_COMPRESSED_RGBA_ASTC_12x12_KHR; ++f) {
        sized.push_back(f);
        // The sRGB variants follow the same order at a fixed distance of 0x20: 0x93B0 gives 0x93D0
        // and 0x93BD gives 0x93DD.
        sized.push_back(f + (GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR -
                             GL_COMPRESSED_RGBA_ASTC_4x4_KHR));
    }
    sized.push_back(GL_BGRA8_EXT);
    for (GLenum internalformat : sized) {
        GLenum format = GL_NONE;
        GLenum type = GL_NONE;
        GLESv2Validate::formatAndTypeForSizedFormat(internalformat, &format, &type);
        // Ends the test at the first format without a description, since asking about a
        // combination with GL_NONE would only add a misleading second failure.
        ASSERT_NE(format, GLenum(GL_NONE)) << std::hex << internalformat;
        // Ties the two functions together: a change to the description of a format or to the
        // accepted triples has to keep this true, or an image given storage by its sized format
        // would be refused by the combination check.
        EXPECT_TRUE(GLESv2Validate::pixelCombination(&es3, internalformat, format, type))
            << std::hex << internalformat << " " << format << " " << type;
    }
}

// Gathers the predicates that take no context, mostly at the edges of their ranges: the last
// accepted value and the one after it. For attribName the reserved prefix counts only at the start
// and only with all three characters, so "gl" and "my_gl_pos" pass while "gl_" fails. An empty
// name passes, a null one does not.
TEST(GLESv2Validate, VersionIndependentChecks) {
    // The predicates have already run when the array is filled, so only their results are stored.
    // The text in what is thus the sole hint to which call gave a wrong answer.
    struct Check {
        const char* what;
        bool actual;
        bool expected;
    } checks[] = {
        {"src ZERO", GLESv2Validate::blendSrc(GL_ZERO), true},
        {"src SRC_ALPHA_SATURATE", GLESv2Validate::blendSrc(GL_SRC_ALPHA_SATURATE), true},
        {"dst SRC_ALPHA_SATURATE", GLESv2Validate::blendDst(GL_SRC_ALPHA_SATURATE), true},
        {"dst ONE_MINUS_CONSTANT_ALPHA", GLESv2Validate::blendDst(GL_ONE_MINUS_CONSTANT_ALPHA),
         true},
        {"dst 0x0309", GLESv2Validate::blendDst(GL_SRC_ALPHA_SATURATE + 1), false},
        {"src 2", GLESv2Validate::blendSrc(2), false},
        {"src 0x8005", GLESv2Validate::blendSrc(GL_ONE_MINUS_CONSTANT_ALPHA + 1), false},
        {"hint derivative NICEST",
         GLESv2Validate::hintValue(GL_FRAGMENT_SHADER_DERIVATIVE_HINT, GL_NICEST), true},
        {"hint mipmap DONT_CARE", GLESv2Validate::hintValue(GL_GENERATE_MIPMAP_HINT, GL_DONT_CARE),
         true},
        {"hint mipmap 0x1103", GLESv2Validate::hintValue(GL_GENERATE_MIPMAP_HINT, GL_NICEST + 1),
         false},
        {"hint line smooth", GLESv2Validate::hintValue(0x0C52, GL_FASTEST), false},
        {"precision LOW_FLOAT", GLESv2Validate::precisionType(GL_LOW_FLOAT), true},
        {"precision HIGH_INT", GLESv2Validate::precisionType(GL_HIGH_INT), true},
        {"precision 0x8DF6", GLESv2Validate::precisionType(GL_HIGH_INT + 1), false},
        {"face +X", GLESv2Validate::cubeMapFace(GL_TEXTURE_CUBE_MAP_POSITIVE_X), true},
        {"face -Z", GLESv2Validate::cubeMapFace(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z), true},
        {"face CUBE_MAP", GLESv2Validate::cubeMapFace(GL_TEXTURE_CUBE_MAP), false},
        {"face 0x851B", GLESv2Validate::cubeMapFace(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z + 1), false},
        {"compressed DXT1", GLESv2Validate::isCompressedFormat(GL_COMPRESSED_RGB_S3TC_DXT1_EXT),
         true},
        {"compressed sRGB DXT5", GLESv2Validate::isCompressedFormat(0x8C4F), true},
        {"compressed ETC1", GLESv2Validate::isCompressedFormat(GL_ETC1_RGB8_OES), true},
        {"compressed RGTC", GLESv2Validate::isCompressedFormat(0x8DBE), true},
        {"compressed BPTC", GLESv2Validate::isCompressedFormat(0x8E8C), true},
        {"compressed EAC", GLESv2Validate::isCompressedFormat(GL_COMPRESSED_R11_EAC), true},
        {"compressed ASTC sRGB 12x12",
         GLESv2Validate::isCompressedFormat(GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR), true},
        {"compressed ASTC 3D", GLESv2Validate::isCompressedFormat(0x93C0), false},
        {"compressed paletted", GLESv2Validate::isCompressedFormat(0x8B90), false},
        {"compressed RGBA8", GLESv2Validate::isCompressedFormat(GL_RGBA8), false},
        {"attrib name", GLESv2Validate::attribName("position"), true},
        {"attrib name with gl_ inside", GLESv2Validate::attribName("my_gl_pos"), true},
        {"attrib name gl_Position", GLESv2Validate::attribName("gl_Position"), false},
        {"attrib name gl_", GLESv2Validate::attribName("gl_"), false},
        {"attrib name gl", GLESv2Validate::attribName("gl"), true},
        {"attrib name empty", GLESv2Validate::attribName(""), true},
        {"attrib name null", GLESv2Validate::attribName(nullptr), false},
        {"attrib 0 of 16", GLESv2Validate::attribIndex(0, 16), true},
        {"attrib 15 of 16", GLESv2Validate::attribIndex(15, 16), true},
        {"attrib 16 of 16", GLESv2Validate::attribIndex(16, 16), false},
        {"attrib -1 of 16", GLESv2Validate::attribIndex(-1, 16), false},
        {"attrib 0 of 0", GLESv2Validate::attribIndex(0, 0), false},
    };
    for (const Check& c : checks) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

// Sizes are for one whole element. A matrix counts columns times rows times 4 bytes, so
// GL_FLOAT_MAT3x2 is 3 * 2 * 4 = 24. A packed type counts once for all its components, and a
// sampler counts as the 4-byte integer that selects its texture unit.
TEST(GLESv2Validate, SizeOfType) {
    struct Case {
        GLenum type;
        int bytes;
    } cases[] = {
        {GL_UNSIGNED_BYTE, 1},
        {GL_HALF_FLOAT_OES, 2},
        {GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT, 2},
        {GL_FIXED, 4},
        {GL_INT_2_10_10_10_REV, 4},
        {GL_SAMPLER_CUBE, 4},
        {GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 8},
        {GL_UNSIGNED_INT_VEC3, 12},
        {GL_FLOAT_MAT2, 16},
        {GL_FLOAT_MAT3x2, 24},
        {GL_FLOAT_MAT4x2, 32},
        {GL_FLOAT_MAT3, 36},
        {GL_FLOAT_MAT4x3, 48},
        {GL_FLOAT_MAT4, 64},
    };
    // The size alone cannot prove that a 4-byte type is known, because an unknown type is counted
    // as 4 too. Capturing the log tells them apart: GL_FIXED must give 4 without a warning.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        EXPECT_EQ(sizeOfType(c.type), c.bytes) << std::hex << c.type;
    }
    // Reading the text also ends the capture. This has to happen before the next CaptureStderr, as
    // googletest allows only one capture of a stream at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (GLenum unknown : {GLenum(GL_SAMPLER_3D), GLenum(0x140A /* GL_DOUBLE */), GLenum(0)}) {
        // A separate capture for each value, so that the comparison below sees exactly one message
        // and would notice a missing or a doubled one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(sizeOfType(unknown), 4);
        char expected[80];
        // The whole line is compared, including the lower-case hex digits and the final newline,
        // so rewording the warning in sizeOfType means changing it here too. Type 0 appears as
        // 0x0.
        snprintf(expected, sizeof(expected),
                 "sizeOfType: WARNING: unknown type 0x%x. assuming 32 bits.\n", unknown);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    }
}

}  // namespace
