// Compressed textures of the GLES 2/3 translator on Mesa's GLES with the start-up default
// (ETC2/EAC and ASTC decoded on the CPU): ETC1, paletted, ETC2 and ASTC images read back as
// their decoded pixels while the texture still reports its compressed format, the ETC2
// sub-image rules, 3D images decoded layer by layer, and compressed data bounded by the
// caller's byte count.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable pseudo-random bytes: the same seed gives the same data on every run, so a failure can
// be reproduced. Bits 16 to 23 of the state are used because the low bits of such a generator
// repeat after short periods. Seed 1 gives the state 1103527590 and a first byte of 198.
Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto& v : b) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// RGB rows (stride 3 x width, as the decoder writes for 4-wide images) to RGBA8.
Bytes rgbToRgba(const Bytes& rgb) {
    Bytes out;
    // Alpha is set to 255 because the RGB formats carry none, which is what an RGBA read-back
    // reports for them. The i + 2 bound drops an incomplete last triple instead of reading past
    // the end.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

class Gles2Compressed : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    // Hides the base class's static function, so gtest calls only this one and the base set-up has
    // to be called by hand. The variable is set first so that it is already in place while that
    // set-up runs.
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Leaves a new texture bound to the target; later calls reach it through the binding, so the
    // tests can ignore the returned name.
    static GLuint bound(GLenum target) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(target, t);
        return t;
    }
    static Bytes readBack(GLenum target, size_t bytes) {
        // The 0xEE fill makes a read that fails or stops short show up as a mismatch, since the
        // helper itself checks no GL error.
        Bytes out(bytes, 0xEE);
        gles2::glGetTexImageWithDataSize(target, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                         static_cast<GLsizei>(out.size()));
        return out;
    }
    static GLint level0(GLenum pname) {
        // Stays -1 if the query writes nothing, which equals none of the values the tests expect.
        GLint v = -1;
        gles2::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, pname, &v);
        return v;
    }
    // Runs a call that may be refused and keeps what it prints to stderr out of the test log.
    // Reading the error also clears it, so the next case starts without a leftover one.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
};

TEST_F(Gles2Compressed, Etc1DecodesAndKeepsReportingItsFormat) {
    // One ETC1 block is 8 bytes and covers 4 x 4 texels.
    const Bytes block = noise(8, 1);
    bound(GL_TEXTURE_2D);
    gles2::glCompressedTexImage2DWithDataSize(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 4, 4, 0, 8,
                                              block.data(), 8);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(level0(GL_TEXTURE_INTERNAL_FORMAT), 0x8D64);
    EXPECT_EQ(level0(GL_TEXTURE_COMPRESSED), 1);
    Bytes rgb(4 * 4 * 3);
    // The expected pixels come from calling the decoder directly, so the test covers the upload
    // path and not the decoder's own correctness. The last argument is the row stride: 4 texels of
    // 3 bytes.
    decodeEtc2Image(block.data(), EtcRGB8, rgb.data(), 4, 4, 12);
    EXPECT_EQ(readBack(GL_TEXTURE_2D, 64), rgbToRgba(rgb));
}

TEST_F(Gles2Compressed, PalettedDecodes) {
    // 16 RGBA8 palette entries, then 4-bit indices, high nibble first.
    Bytes data;
    // Entry i is (10 * i, 255 - i, i, 200), so each texel read back tells which index was used.
    // The palette takes 64 bytes and the indices 2, for 66 in all.
    for (uint8_t i = 0; i < 16; ++i) data.insert(data.end(), {static_cast<uint8_t>(i * 10), static_cast<uint8_t>(255 - i), i, 200});
    data.insert(data.end(), {0x12, 0x3F});
    bound(GL_TEXTURE_2D);
    gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_PALETTE4_RGBA8_OES, 2, 2, 0,
                                  static_cast<GLsizei>(data.size()), data.data());
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // 0x12 selects entries 1 and 2 for the first row, 0x3F entries 3 and 15 for the second; entry
    // 15 is (150, 240, 15, 200).
    const Bytes expected = {10, 254, 1, 200, 20, 253, 2, 200, 30, 252, 3, 200, 150, 240, 15, 200};
    EXPECT_EQ(readBack(GL_TEXTURE_2D, 16), expected);
}

TEST_F(Gles2Compressed, Etc2AndAstcDecodeOnTheCpu) {
    const Bytes etc = noise(32, 7);  // ETC2 RGBA8: two 16-byte blocks, 8 x 4 texels
    bound(GL_TEXTURE_2D);
    gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA8_ETC2_EAC, 8, 4, 0, 32,
                                  etc.data());
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Bytes expected(8 * 4 * 4);
    decodeEtc2Image(etc.data(), EtcRGBA8, expected.data(), 8, 4, 32);
    EXPECT_EQ(readBack(GL_TEXTURE_2D, expected.size()), expected);
    EXPECT_EQ(level0(GL_TEXTURE_INTERNAL_FORMAT), GL_COMPRESSED_RGBA8_ETC2_EAC);

    // An 8 x 8 image takes four blocks at 4x4 but a single one at 8x8, each of 16 bytes.
    for (auto [format, block] : {std::pair{GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 4u},
                                 {GL_COMPRESSED_RGBA_ASTC_8x8_KHR, 8u}}) {
        SCOPED_TRACE(block);
        Bytes image(8 * 8 * 4);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + (i / 32) * 17);
        const Bytes astc = nimbrel::test::astcCompress(image, 8, 8, block, block);
        ASSERT_FALSE(astc.empty());
        bound(GL_TEXTURE_2D);
        gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, 8, 8, 0,
                                      static_cast<GLsizei>(astc.size()), astc.data());
        ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        Bytes decoded(image.size());
        // ASTC is lossy, so the read-back is compared with the decoder's output for the same
        // blocks and not with the source image.
        ASSERT_TRUE(astcDecompress(astc.data(), astc.size(), 8, 8, static_cast<int>(block),
                                   static_cast<int>(block), decoded.data(), decoded.size()));
        EXPECT_EQ(readBack(GL_TEXTURE_2D, image.size()), decoded);
    }
}

TEST_F(Gles2Compressed, Etc2SubImageRules) {
    bound(GL_TEXTURE_2D);
    const Bytes level = noise(4 * 16, 3);  // 8 x 8: four blocks
    gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA8_ETC2_EAC, 8, 8, 0,
                                  static_cast<GLsizei>(level.size()), level.data());
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Two blocks, so the cases that pass an image size of 32 have enough bytes behind them and
    // fail only for the rule they name.
    const Bytes block = noise(32, 9);
    // Only the first case changes the texture. "6 wide to the edge" does end at the edge (2 + 6 =
    // 8) but starts off the 4-texel grid, so it is still refused. "Wrong size first" breaks two
    // rules at once: its offset alone would give GL_INVALID_OPERATION, so GL_INVALID_VALUE shows
    // that the size is checked before the alignment.
    struct Case {
        const char* what;
        GLint x, y;
        GLsizei w, h, size;
        GLenum format;
        GLenum error;
    } cases[] = {
        {"whole blocks", 4, 0, 4, 4, 16, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_NO_ERROR},
        {"x offset 2", 2, 0, 4, 4, 16, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_INVALID_OPERATION},
        {"6 wide short of the edge", 0, 0, 6, 4, 32, GL_COMPRESSED_RGBA8_ETC2_EAC,
         GL_INVALID_OPERATION},
        {"6 wide to the edge", 2, 0, 6, 4, 32, GL_COMPRESSED_RGBA8_ETC2_EAC,
         GL_INVALID_OPERATION},
        {"wrong size first", 2, 0, 4, 4, 15, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_INVALID_VALUE},
        {"other format", 0, 0, 4, 4, 16, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC,
         GL_INVALID_OPERATION},
        {"negative offset", -4, 0, 4, 4, 16, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_INVALID_VALUE},
        {"huge level", 0, 0, 4, 4, 16, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The level is not a column of the table; the case is picked out by its name, so renaming
        // it would silently test level 0.
        const GLint lvl = std::string(c.what) == "huge level" ? 40 : 0;
        EXPECT_EQ(quietError([&] {
                      gles2::glCompressedTexSubImage2DWithDataSize(
                          GL_TEXTURE_2D, lvl, c.x, c.y, c.w, c.h, c.format, c.size,
                          block.data(), static_cast<GLsizei>(block.size()));
                  }),
                  c.error);
    }
    // Too few bytes held for the image size.
    EXPECT_EQ(quietError([&] {
                  // The image size 16 is right for one block, but only 15 bytes are held. That
                  // gives GL_INVALID_OPERATION, whereas a wrong image size gives GL_INVALID_VALUE.
                  gles2::glCompressedTexSubImage2DWithDataSize(
                      GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_COMPRESSED_RGBA8_ETC2_EAC, 16,
                      block.data(), 15);
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // The update at (4, 0) shows in the read-back.
    Bytes expected(8 * 8 * 4), sub(4 * 4 * 4);
    decodeEtc2Image(level.data(), EtcRGBA8, expected.data(), 8, 8, 32);
    decodeEtc2Image(block.data(), EtcRGBA8, sub.data(), 4, 4, 16);
    // Rows of the full image are 32 bytes, and x = 4 lies 16 bytes into a row. The comparison that
    // follows also proves that the refused updates left the texture alone.
    for (int row = 0; row < 4; ++row)
        std::copy_n(sub.begin() + row * 16, 16, expected.begin() + row * 32 + 16);
    EXPECT_EQ(readBack(GL_TEXTURE_2D, expected.size()), expected);
}

// A 3D image in a format the host lacks is decoded one layer at a time.
TEST_F(Gles2Compressed, ArrayImagesDecodeLayerByLayer) {
    const Bytes layers = noise(2 * 8, 11);  // two 4x4 ETC1 layers
    bound(GL_TEXTURE_2D_ARRAY);
    gles2::glCompressedTexImage3DWithDataSize(GL_TEXTURE_2D_ARRAY, 0, GL_ETC1_RGB8_OES, 4, 4, 2,
                                              0, 16, layers.data(), 16);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Bytes rgb(4 * 4 * 3 * 2);
    decodeEtc2Image(layers.data(), EtcRGB8, rgb.data(), 4, 4, 12);
    // The second layer starts 8 bytes into the compressed data and 48 bytes (4 * 4 * 3) into the
    // decoded pixels.
    decodeEtc2Image(layers.data() + 8, EtcRGB8, rgb.data() + 48, 4, 4, 12);
    EXPECT_EQ(readBack(GL_TEXTURE_2D_ARRAY, 128), rgbToRgba(rgb));

    const Bytes update = noise(8, 12);
    gles2::glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 1, 4, 4, 1, GL_ETC1_RGB8_OES,
                                     8, update.data());
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Only layer 1 is decoded again, so the read-back also checks that the update left layer 0
    // unchanged.
    decodeEtc2Image(update.data(), EtcRGB8, rgb.data() + 48, 4, 4, 12);
    EXPECT_EQ(readBack(GL_TEXTURE_2D_ARRAY, 128), rgbToRgba(rgb));

    for (auto [imageSize, dataSize, error] :
         {std::tuple{16, 15, GL_INVALID_OPERATION}, {15, 16, GL_INVALID_VALUE},
          {-1, 16, GL_INVALID_VALUE}}) {
        SCOPED_TRACE(imageSize);
        // The bindings are copied by init-captures because C++17 does not let a lambda capture
        // structured bindings directly.
        EXPECT_EQ(quietError([&, imageSize = imageSize, dataSize = dataSize] {
                      gles2::glCompressedTexImage3DWithDataSize(GL_TEXTURE_2D_ARRAY, 0,
                                                                GL_ETC1_RGB8_OES, 4, 4, 2, 0,
                                                                imageSize, layers.data(),
                                                                dataSize);
                  }),
                  static_cast<GLenum>(error));
    }
    EXPECT_EQ(quietError([&] {
                  gles2::glCompressedTexImage2DWithDataSize(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES,
                                                            4, 4, 0, 8, layers.data(), 7);
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // A region past any level is refused before the layers are walked (2^31 empty layers kept
    // the host busy for many minutes, one layer at a time).
    for (auto [zoffset, width, depth] :
         {std::tuple{0, 0, INT_MAX}, {INT_MAX - 1, 4, 2}, {0, INT_MAX, 1}}) {
        SCOPED_TRACE(depth);
        // The image size of 0 is the right one for the empty first region, so a size check alone
        // would let it through. In the second, zoffset + depth is INT_MAX + 1, which overflows a
        // 32-bit sum, so the bounds check must not wrap.
        EXPECT_EQ(quietError([&, zoffset = zoffset, width = width, depth = depth] {
                      gles2::glCompressedTexSubImage3DWithDataSize(
                          GL_TEXTURE_2D_ARRAY, 0, 0, 0, zoffset, width, 4, depth,
                          GL_ETC1_RGB8_OES, 0, update.data(), 8);
                  }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
    }
}

}  // namespace
