// Texture records, argument bounds and read-back of the GLES 2/3 translator on Mesa's GLES:
// what a bind, a question and an image leave in the share group, malformed levels, sizes and
// client memory refused before any record change, the read-back of texture images through a
// framebuffer (a GLES host has no glGetTexImage) and host errors kept for the guest.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

// Tests call the translator through gles2:: as a guest would, and use D only to plant an error in
// the host or ask it for its own state. The share group (group) and the context (ctx) show what
// the translator recorded, so a test can compare all three views of one texture.
class Gles2Textures : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    // GoogleTest finds this static method by name on the fixture, so it hides the base one and has
    // to call it. The variable is set first, so that whatever the base set-up starts already sees
    // it; the last argument replaces an inherited value.
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Looks the texture up by its guest name and gives null when the group holds no record for it.
    // The pointer is borrowed from the group and a delete drops the record, so the tests look it
    // up again for each check instead of keeping it.
    TextureData* record(uint64_t name) {
        ObjectData* data = group->getObjectData(NamedObjectType::TEXTURE, name);
        return data ? static_cast<TextureData*>(data) : nullptr;
    }
    // Runs the call with stderr captured, so that messages about expected errors stay out of the
    // test log, and returns the guest's error. glGetError also clears it, so the next check starts
    // afresh; an error pending from before would be taken for this call's. The call must not
    // capture stderr itself, as GoogleTest does not nest captures.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
    // Gives a fresh name bound on the active unit. The bind matters as much as the name, because a
    // name that was only generated has no record. The texture stays bound and the caller deletes
    // it if it needs to.
    static GLuint boundTexture(GLenum target) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(target, t);
        return t;
    }
};

// Follows one name through its states: generated, bound, refused for another target, deleted. Only
// the bind may create a record, and the delete must remove it.
TEST_F(Gles2Textures, BindRecordsAndQuestionsDoNot) {
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    EXPECT_FALSE(gles2::glIsTexture(t));
    // 777 was never generated and t was never bound; the answer is the same for both, and neither
    // question may leave a record behind.
    EXPECT_FALSE(gles2::glIsTexture(777));
    // Asking grows nothing.
    EXPECT_EQ(record(t), nullptr);
    EXPECT_EQ(record(777), nullptr);

    gles2::glBindTexture(GL_TEXTURE_2D, t);
    EXPECT_TRUE(gles2::glIsTexture(t));
    ASSERT_NE(record(t), nullptr);
    EXPECT_EQ(record(t)->target, static_cast<GLenum>(GL_TEXTURE_2D));
    // The name in the record and the one given out by glGetGlobalTexName have to agree, and it is
    // not zero once the texture is bound.
    EXPECT_EQ(record(t)->getGlobalName(), gles2::glGetGlobalTexName(t));
    EXPECT_NE(gles2::glGetGlobalTexName(t), 0u);

    // The first target sticks: a cube bind fails and leaves the binding; 2D again works.
    EXPECT_EQ(quietError([&] { gles2::glBindTexture(GL_TEXTURE_CUBE_MAP, t); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // The cube target still reads 0, so the refused bind did not get as far as the context's
    // binding.
    EXPECT_EQ(ctx->getBoundTexture(GL_TEXTURE_CUBE_MAP), 0u);
    gles2::glBindTexture(GL_TEXTURE_2D, t);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // Deleting unbinds on the active unit only.
    gles2::glActiveTexture(GL_TEXTURE1);
    // t is now bound on units 0 and 1. Unit 0 is made active again before the delete, so unit 1 is
    // the one that shows what happens to a binding on an inactive unit.
    gles2::glBindTexture(GL_TEXTURE_2D, t);
    gles2::glActiveTexture(GL_TEXTURE0);
    gles2::glDeleteTextures(1, &t);
    EXPECT_EQ(ctx->getBoundTexture(GL_TEXTURE_2D), 0u);
    // The binding on unit 1 still names t although its record is gone, so a bound name does not
    // prove that a record exists.
    EXPECT_EQ(ctx->getBoundTextureOfUnit(GL_TEXTURE1, GL_TEXTURE_2D), t);
    EXPECT_FALSE(gles2::glIsTexture(t));
    EXPECT_EQ(record(t), nullptr);

    EXPECT_EQ(quietError([] { gles2::glActiveTexture(GL_TEXTURE0 + 4096); }),
              static_cast<GLenum>(GL_INVALID_ENUM));
    // The negative count has to be refused before the null array is used.
    EXPECT_EQ(quietError([] { gles2::glGenTextures(-1, nullptr); }),
              static_cast<GLenum>(GL_INVALID_VALUE));
}

// Malformed images are refused before the record or the host sees them.
TEST_F(Gles2Textures, MalformedImagesAreRefusedFirst) {
    // This texture is the one whose record is checked after each case. The data is 16 * 16 * 4 =
    // 1024 bytes, exactly one full image.
    const GLuint t = boundTexture(GL_TEXTURE_2D);
    std::vector<uint8_t> data(16 * 16 * 4);
    // A good image first, so that the record holds a width of 16 that a refused call could spoil:
    // most refused cases ask for 4 or -4.
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        data.data());
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto size = static_cast<GLsizei>(data.size());
    // Each row goes to three entries (2D image, 2D sub-image, array image) and must give the same
    // error in all of them, so a new row has to be valid or malformed for all three.
    struct Case {
        const char* what;
        GLint level;
        GLsizei width, height;
        // The size is signed, so a negative one can be given; that is a bad value, while a size
        // that is merely too small is a bad operation.
        GLsizei dataSize;
        // 0 means rows as long as the image is wide. With 17, rows start 17 * 4 = 68 bytes apart
        // and the last needs 64, so the image spans 15 * 68 + 64 = 1084 bytes and no longer fits
        // in 1024.
        GLint rowLength;
        GLenum error;
    } cases[] = {
        {"fits", 0, 16, 16, size, 0, GL_NO_ERROR},
        {"negative level", -1, 4, 4, size, 0, GL_INVALID_VALUE},
        {"level 31", 31, 4, 4, size, 0, GL_INVALID_VALUE},
        {"level INT_MAX", INT_MAX, 4, 4, size, 0, GL_INVALID_VALUE},
        {"negative width", 0, -4, 4, size, 0, GL_INVALID_VALUE},
        {"huge height", 0, 4, INT_MAX, size, 0, GL_INVALID_VALUE},
        {"one byte short", 0, 16, 16, size - 1, 0, GL_INVALID_OPERATION},
        {"negative data size", 0, 4, 4, -1, 0, GL_INVALID_VALUE},
        {"row length past the data", 0, 16, 16, size, 17, GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pixel-store state outlives the call, so each row sets its own length, 0 included. The
        // last row leaves 17 behind, which is why it is reset after the loop.
        gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, c.rowLength);
        EXPECT_EQ(quietError([&] {
                      gles2::glTexImage2DWithDataSize(GL_TEXTURE_2D, c.level, GL_RGBA, c.width,
                                                      c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      data.data(), c.dataSize);
                  }),
                  c.error);
        // The update starts at offset 0 and covers the whole image in the fitting row, so the
        // level given by the call above is just large enough for it.
        EXPECT_EQ(quietError([&] {
                      gles2::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, c.level, 0, 0, c.width,
                                                         c.height, GL_RGBA, GL_UNSIGNED_BYTE,
                                                         data.data(), c.dataSize);
                  }),
                  c.error);
        // The test binds nothing to the array target, so an accepted image goes to that target's
        // default texture and the record of t is not involved.
        EXPECT_EQ(quietError([&] {
                      gles2::glTexImage3DWithDataSize(GL_TEXTURE_2D_ARRAY, c.level, GL_RGBA8,
                                                      c.width, c.height, 1, 0, GL_RGBA,
                                                      GL_UNSIGNED_BYTE, data.data(), c.dataSize);
                  }),
                  c.error);
        // The record kept the last good image, and no level past the range was recorded.
        EXPECT_EQ(record(t)->width, 16u);
        // A 16 x 16 texture has levels 0 to 4 (16, 8, 4, 2, 1), so a recorded 31 or INT_MAX would
        // show up here.
        EXPECT_LE(record(t)->getSaveableTextureRef()->getMaxLevel(), 4u);
    }
    gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    // Skipped rows and pixels count too; an unpack buffer's offset is never read.
    gles2::glPixelStorei(GL_UNPACK_SKIP_ROWS, 1);
    // One skipped row adds 64 bytes to the 1024 of the image, so the span is 1088 and the same
    // data is too small.
    EXPECT_EQ(quietError([&] {
                  gles2::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA,
                                                     GL_UNSIGNED_BYTE, data.data(), size);
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    gles2::glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    GLuint buffer = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    gles2::glBufferData(GL_PIXEL_UNPACK_BUFFER, size, nullptr, GL_STATIC_DRAW);
    // The null pointer is offset 0 here and the buffer holds the 1024 bytes needed. The data size
    // of 0 must not matter, though it would be refused for client memory.
    EXPECT_EQ(quietError([&] {
                  gles2::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA,
                                                     GL_UNSIGNED_BYTE, nullptr, 0);
              }),
              static_cast<GLenum>(GL_NO_ERROR));
    // While a buffer stays bound, the pointer of an upload is taken as an offset, so it is unbound
    // as soon as the case is done.
    gles2::glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    // Storage levels and sizes.
    for (auto [levels, width] : {std::pair{0, 4}, {4, 4}, {-1, 4}, {1, -4}, {1, INT_MAX}}) {
        // Side 4 allows three levels (4, 2, 1), so four are one too many, and zero or fewer make
        // no texture. The last two pairs have a valid count and fail on the width alone.
        SCOPED_TRACE(levels);
        boundTexture(GL_TEXTURE_2D);
        // The bindings are copied by name into the lambda because C++17 does not let a lambda
        // capture structured bindings directly.
        EXPECT_EQ(quietError([&, levels = levels, width = width] {
                      gles2::glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, width, 4);
                  }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        boundTexture(GL_TEXTURE_3D);
        EXPECT_EQ(quietError([&, levels = levels, width = width] {
                      gles2::glTexStorage3D(GL_TEXTURE_3D, levels, GL_RGBA8, width, 4, 4);
                  }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
    }
}

// The region of a sub-image update must fit the level it updates; a refused update records
// nothing.
TEST_F(Gles2Textures, SubImageFitsItsOwnLevel) {
    // Level 2 has no image, while level 0 is 8 x 8. An 8 x 8 update of level 2 would pass if it
    // were checked against level 0, so its refusal shows that the level's own size is used.
    const GLuint t = boundTexture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    std::vector<uint8_t> data(8 * 8 * 4);
    EXPECT_EQ(quietError([&] {
                  gles2::glTexSubImage2D(GL_TEXTURE_2D, 2, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                         data.data());
              }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    // The highest recorded level is still 0: the refused update did not bring level 2 into being.
    EXPECT_EQ(record(t)->getSaveableTextureRef()->getMaxLevel(), 0u);
    // Once level 1 has its own 4 x 4 image, an update that covers all of it is accepted.
    gles2::glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles2::glTexSubImage2D(GL_TEXTURE_2D, 1, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, data.data());
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Checks the recorded chain at both ends: a texture with no image at all, and one whose sides
// differ and are not both powers of two.
TEST_F(Gles2Textures, GenerateMipmapRecordsTheChain) {
    const GLuint t = boundTexture(GL_TEXTURE_2D);
    // Nothing to record for an empty level 0 (no level wrapping to the largest value).
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    // Drops whatever error the empty texture gave, so that it is not blamed on the calls below.
    // The test leaves open which error that is and checks the record alone.
    gles2::glGetError();
    EXPECT_EQ(record(t)->getSaveableTextureRef()->getMaxLevel(), 0u);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 256, 100, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        nullptr);
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The longer side decides: 256 halves eight times to reach 1. The shorter side, 100, would
    // reach 1 at level 6.
    EXPECT_EQ(record(t)->getSaveableTextureRef()->getMaxLevel(), 8u);  // levels 0 to 8
}

// A host error left by an earlier call is not lost when the image entry asks the host.
TEST_F(Gles2Textures, PendingHostErrorStaysTheGuests) {
    // The translator asks the host for errors of its own calls, and by then the host may hold an
    // older one. That older error has to reach the guest through glGetError.
    boundTexture(GL_TEXTURE_2D);
    D::glBindBuffer(0x1234, 0);  // a host GL_INVALID_ENUM the translator never saw
    testing::internal::CaptureStderr();
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    testing::internal::GetCapturedStderr();
    // The image call is valid, so the error read here can only be the one planted before it.
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // The glGetError above consumed the first error, so a second one is planted for the read-back
    // path.
    D::glBindBuffer(0x1234, 0);
    std::vector<uint8_t> out(16);
    testing::internal::CaptureStderr();
    gles2::glGetTexImageWithDataSize(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                     static_cast<GLsizei>(out.size()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// Layers read back at their packed distance under the pack alignment, and a destination too
// small for them all is refused.
TEST_F(Gles2Textures, TextureImageReadBackThroughAFramebuffer) {
    // Two layers of 3 x 3 texels at 4 bytes make 72 bytes, 36 for each layer.
    constexpr int w = 3, h = 3, layers = 2;
    std::vector<uint8_t> image(w * h * layers * 4);
    // The factor 7 is odd, so the 72 bytes all differ modulo 256. A layer that is swapped,
    // repeated or shifted cannot compare equal: byte 0 is 1, and byte 36, the first of layer 1, is
    // 253.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    gles2::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gles2::glPixelStorei(GL_PACK_ALIGNMENT, 4);
    for (GLenum target : {GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY}) {
        SCOPED_TRACE(target);
        boundTexture(target);
        gles2::glTexImage3D(target, 0, GL_RGBA8, w, h, layers, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                            image.data());
        ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // Rows of 12 bytes are already 4-aligned: layer 1 starts at byte 36.
        const uint64_t layerBytes = s_computePixelSize(GL_RGBA, GL_UNSIGNED_BYTE, 4, w, h);
        ASSERT_EQ(layerBytes, 36u);
        // The destination is exactly as large as both layers and is filled with 0xEE, so a layer
        // that was not written would differ from the image.
        std::vector<uint8_t> out(layerBytes * layers, 0xEE);
        gles2::glGetTexImageWithDataSize(target, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                         static_cast<GLsizei>(out.size()));
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(out, image);
        // At 71 bytes the first layer would still fit and only the last byte of the second is
        // missing.
        std::vector<uint8_t> small(out.size() - 1, 0xEE);
        EXPECT_EQ(quietError([&] {
                      gles2::glGetTexImageWithDataSize(target, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                       small.data(),
                                                       static_cast<GLsizei>(small.size()));
                  }),
                  static_cast<GLenum>(GL_INVALID_OPERATION));
        // The fill is untouched, so the size of all layers is checked before the first is read,
        // not when the second runs out of room.
        EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0xEE));
    }
    gles2::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// The destination holds 4 x 4 texels at 4 bytes, 64 in all. The clear gives the one accepted read
// a known colour to bring back.
TEST_F(Gles2Textures, ReadPixelsBounds) {
    gles2::glClearColor(0, 1, 0, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    std::vector<uint8_t> out(4 * 4 * 4, 0);
    struct Case {
        const char* what;
        GLsizei width;
        GLsizei dataSize;
        // A pack row length of 5 puts rows 20 bytes apart, so four rows of 16 bytes span 3 * 20 +
        // 16 = 76 bytes and the 64 are too few.
        GLint rowLength;
        // GL_UNSIGNED_SHORT_5_6_5 packs three components and cannot go with GL_RGBA, so that row
        // fails although the destination is large enough.
        GLenum type;
        GLenum error;
    } cases[] = {
        {"fits", 4, 64, 0, GL_UNSIGNED_BYTE, GL_NO_ERROR},
        {"short", 4, 63, 0, GL_UNSIGNED_BYTE, GL_INVALID_OPERATION},
        {"row length", 4, 64, 5, GL_UNSIGNED_BYTE, GL_INVALID_OPERATION},
        {"negative width", -1, 64, 0, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {"packed type of another format", 4, 64, 0, GL_UNSIGNED_SHORT_5_6_5,
         GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gles2::glPixelStorei(GL_PACK_ROW_LENGTH, c.rowLength);
        EXPECT_EQ(quietError([&] {
                      gles2::glReadPixelsWithDataSize(0, 0, c.width, 4, GL_RGBA, c.type,
                                                      out.data(), c.dataSize);
                  }),
                  c.error);
    }
    gles2::glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The green texel came from the first row, as the buffer started at zero. The refused reads
    // that followed must have left it alone.
    EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)),
              (std::vector<uint8_t>{0, 255, 0, 255}));
    // Nothing to read from: refused before the host, which crashed on it.
    gles2::glReadBuffer(GL_NONE);
    EXPECT_EQ(quietError([&] {
                  gles2::glReadPixelsWithDataSize(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                                  out.data(), 64);
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // Gives the default framebuffer a colour buffer to read from again.
    gles2::glReadBuffer(GL_BACK);
}

// Copies out of the read framebuffer: a read framebuffer the host cannot copy from (nothing
// behind the read buffer, incomplete) and offsets past any level are refused before the host,
// which crashed on some of them; a source far outside the framebuffer still makes the image.
TEST_F(Gles2Textures, CopiesCheckTheReadFramebufferFirst) {
    gles2::glClearColor(1, 0, 0, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    // The depth of 2 is needed because the 3D copies below write to layer 1.
    const GLuint t3 = boundTexture(GL_TEXTURE_3D);
    gles2::glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 8, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        nullptr);
    const GLuint t2 = boundTexture(GL_TEXTURE_2D);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Two framebuffer objects stand for two kinds of trouble. One is complete but has an image at
    // attachment 0 only, so reading from attachment 1 finds nothing; the other has no attachment
    // and is incomplete.
    GLuint rb = 0, complete = 0, empty = 0;
    gles2::glGenRenderbuffers(1, &rb);
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
    gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 16);
    gles2::glGenFramebuffers(1, &complete);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, complete);
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    gles2::glGenFramebuffers(1, &empty);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    enum Copy { Image2D, Sub2D, Sub3D };
    // Makes one copy of the chosen kind; a target of 0 stands for the usual one of that kind. x is
    // where the source starts and offset where the destination does. The image copy takes 8 x 8
    // texels and the sub-image copies 4 x 4.
    auto copy = [](Copy kind, GLint x, GLint offset, GLenum target) {
        switch (kind) {
            case Image2D:
                gles2::glCopyTexImage2D(target ? target : GL_TEXTURE_2D, 0, GL_RGBA, x, 0, 8, 8,
                                        0);
                break;
            case Sub2D:
                gles2::glCopyTexSubImage2D(target ? target : GL_TEXTURE_2D, 0, offset, 0, x, 0,
                                           4, 4);
                break;
            case Sub3D:
                gles2::glCopyTexSubImage3D(target ? target : GL_TEXTURE_3D, 0, offset, 0, 1, x,
                                           0, 4, 4);
                break;
        }
    };
    struct Case {
        const char* what;
        GLuint framebuffer;
        GLenum readBuffer;
        Copy kind;
        // Sums with the copy size must not overflow 32 bits. A source at INT_MAX - 4 that is 8
        // wide ends past INT_MAX and is still accepted, as texels outside the framebuffer may be
        // asked for. An offset of INT_MAX - 2 with a width of 4 also ends past it, but no level is
        // that wide, so it is GL_INVALID_VALUE.
        GLint x, offset;
        GLenum target;
        GLenum error;
    };
    const Case cases[] = {
        {"default, read buffer none", 0, GL_NONE, Image2D, 0, 0, 0, GL_INVALID_OPERATION},
        {"default, read buffer none, sub", 0, GL_NONE, Sub2D, 0, 0, 0, GL_INVALID_OPERATION},
        {"default, read buffer none, 3D", 0, GL_NONE, Sub3D, 0, 0, 0, GL_INVALID_OPERATION},
        {"read buffer without an image", complete, GL_COLOR_ATTACHMENT1, Image2D, 0, 0, 0,
         GL_INVALID_OPERATION},
        {"read buffer without an image, sub", complete, GL_COLOR_ATTACHMENT1, Sub2D, 0, 0, 0,
         GL_INVALID_OPERATION},
        {"read buffer without an image, 3D", complete, GL_COLOR_ATTACHMENT1, Sub3D, 0, 0, 0,
         GL_INVALID_OPERATION},
        {"incomplete", empty, GL_COLOR_ATTACHMENT0, Image2D, 0, 0, 0,
         GL_INVALID_FRAMEBUFFER_OPERATION},
        {"incomplete, sub", empty, GL_COLOR_ATTACHMENT0, Sub2D, 0, 0, 0,
         GL_INVALID_FRAMEBUFFER_OPERATION},
        {"incomplete, 3D", empty, GL_COLOR_ATTACHMENT0, Sub3D, 0, 0, 0,
         GL_INVALID_FRAMEBUFFER_OPERATION},
        {"framebuffer object", complete, GL_COLOR_ATTACHMENT0, Sub2D, 0, 0, 0, GL_NO_ERROR},
        {"source at the top of the range", 0, GL_BACK, Image2D, INT_MAX - 4, 0, 0, GL_NO_ERROR},
        {"source at the bottom of the range", 0, GL_BACK, Image2D, INT_MIN + 1, 0, 0,
         GL_NO_ERROR},
        {"sub source at the top of the range", 0, GL_BACK, Sub2D, INT_MAX - 2, 0, 0,
         GL_NO_ERROR},
        {"3D source at the bottom of the range", 0, GL_BACK, Sub3D, INT_MIN, 0, 0, GL_NO_ERROR},
        {"offset past any level", 0, GL_BACK, Sub2D, 0, INT_MAX - 2, 0, GL_INVALID_VALUE},
        {"3D offset past any level", 0, GL_BACK, Sub3D, 0, INT_MAX - 2, 0, GL_INVALID_VALUE},
        {"negative offset", 0, GL_BACK, Sub2D, 0, -1, 0, GL_INVALID_VALUE},
        {"3D copy into a 2D target", 0, GL_BACK, Sub3D, 0, 0, GL_TEXTURE_2D, GL_INVALID_ENUM},
        {"3D copy into no target", 0, GL_BACK, Sub3D, 0, 0, 0x1234, GL_INVALID_ENUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gles2::glBindFramebuffer(GL_FRAMEBUFFER, c.framebuffer);
        // The read buffer belongs to the framebuffer just bound, so the order of these two calls
        // matters. GL_BACK is valid for the default framebuffer only, and colour attachments for
        // framebuffer objects only.
        gles2::glReadBuffer(c.readBuffer);
        ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(quietError([&] { copy(c.kind, c.x, c.offset, c.target); }), c.error);
        // Put back while the same framebuffer is still bound, so no case leaves its read buffer to
        // a later one or to the copy after the loop.
        gles2::glReadBuffer(c.framebuffer ? GL_COLOR_ATTACHMENT0 : GL_BACK);
    }
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // What a copy from inside the framebuffer reads.
    gles2::glBindTexture(GL_TEXTURE_2D, t2);
    // The cases above replaced level 0 of t2 with copies from far outside the framebuffer. This
    // one lies inside it, so its texels are defined and must be the red of the clear.
    gles2::glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 8, 8, 0);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<uint8_t> out(8 * 8 * 4);
    gles2::glGetTexImageWithDataSize(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                     static_cast<GLsizei>(out.size()));
    EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)),
              (std::vector<uint8_t>{255, 0, 0, 255}));
    gles2::glDeleteFramebuffers(1, &complete);
    gles2::glDeleteFramebuffers(1, &empty);
    gles2::glDeleteRenderbuffers(1, &rb);
    gles2::glDeleteTextures(1, &t2);
    gles2::glDeleteTextures(1, &t3);
}

// A base level past every level a texture can have is the guest's to set (the texture is then
// never complete): images are still given at any level, queries answer the value set, and no
// chain is made from a base image there cannot be. The host driver read past its table of
// levels on each of these image calls.
TEST_F(Gles2Textures, ImagesOfATextureWhoseBaseLevelIsPastEveryLevel) {
    // 2 to the power of 30 is still a positive GLint but far beyond any level a texture can have.
    constexpr GLint kFar = 1 << 30;
    gles2::glClearColor(0, 1, 0, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    // 256 bytes cover the largest image here, 4 x 4 x 4 texels at 4 bytes. Smaller and compressed
    // images read only the start. All bytes are equal, so the read-back further down does not
    // depend on which part was used.
    const std::vector<uint8_t> texels(4 * 4 * 4 * 4, 0x7f);
    const void* data = texels.data();
    struct Case {
        const char* what;
        GLenum target;  // of the bind and the parameters
        std::function<void()> specify;
        // Level queries on a cube map name one face, whereas binds and parameters name the whole
        // cube, hence two targets.
        GLenum imageTarget;
        GLint level;
    };
    const Case cases[] = {
        {"image", GL_TEXTURE_2D,
         [&] {
             gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                 data);
         },
         GL_TEXTURE_2D, 0},
        {"image at level 1", GL_TEXTURE_2D,
         [&] {
             gles2::glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                 data);
         },
         GL_TEXTURE_2D, 1},
        {"copy", GL_TEXTURE_2D,
         [] { gles2::glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 4, 4, 0); },
         GL_TEXTURE_2D, 0},
        {"copy of the red channel", GL_TEXTURE_2D,
         [] { gles2::glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RED, 3, 0, 4, 4, 0); },
         GL_TEXTURE_2D, 0},
        {"cube face image", GL_TEXTURE_CUBE_MAP,
         [&] {
             gles2::glTexImage2D(GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, 0, GL_RGBA, 4, 4, 0, GL_RGBA,
                                 GL_UNSIGNED_BYTE, data);
         },
         GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, 0},
        {"cube face copy", GL_TEXTURE_CUBE_MAP,
         [] { gles2::glCopyTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_Z, 0, GL_RGBA, 0, 0, 4, 4, 0); },
         GL_TEXTURE_CUBE_MAP_POSITIVE_Z, 0},
        {"compressed", GL_TEXTURE_2D,
         [&] {
             // The format stores a 4 x 4 block in 16 bytes, so this image is a single block.
             gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA8_ETC2_EAC, 4, 4,
                                           0, 16, data);
         },
         GL_TEXTURE_2D, 0},
        {"compressed, decoded before the host", GL_TEXTURE_2D,
         [&] {
             // The palette has 16 colours of 4 bytes, 64 in all, followed by 16 texels of half a
             // byte each, 8 more: 72 bytes.
             gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_PALETTE4_RGBA8_OES, 4, 4, 0,
                                           16 * 4 + 8, data);
         },
         GL_TEXTURE_2D, 0},
        {"3D image", GL_TEXTURE_3D,
         [&] {
             gles2::glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA, 4, 4, 4, 0, GL_RGBA,
                                 GL_UNSIGNED_BYTE, data);
         },
         GL_TEXTURE_3D, 0},
        {"compressed layers", GL_TEXTURE_2D_ARRAY,
         [&] {
             // One block of 16 bytes for each of the two layers makes 32.
             gles2::glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_COMPRESSED_RGBA8_ETC2_EAC,
                                           4, 4, 2, 0, 32, data);
         },
         GL_TEXTURE_2D_ARRAY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GLuint t = boundTexture(c.target);
        // The base level is set before the image is given, since the image calls have to cope with
        // it already being far away.
        gles2::glTexParameteri(c.target, GL_TEXTURE_BASE_LEVEL, kFar);
        ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        c.specify();
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        GLint width = 0, base = 0, hostBase = 0;
        gles2::glGetTexLevelParameteriv(c.imageTarget, c.level, GL_TEXTURE_WIDTH, &width);
        // The query names its level outright, so the far base level must not change the answer.
        EXPECT_EQ(width, 4);
        gles2::glGetTexParameteriv(c.target, GL_TEXTURE_BASE_LEVEL, &base);
        EXPECT_EQ(base, kFar);
        // The host is asked directly, after the image call: it has to hold the guest's value at
        // this point as well, not only the translator's answer.
        D::glGetTexParameteriv(c.target, GL_TEXTURE_BASE_LEVEL, &hostBase);
        EXPECT_EQ(hostBase, kFar);
        // Nothing to make a chain from, wherever past the last level the base lies.
        for (GLint past : {kFar, 500}) {
            // 500 is a far smaller number than kFar but still past the last level, so the refusal
            // must not depend on the base being huge.
            gles2::glTexParameteri(c.target, GL_TEXTURE_BASE_LEVEL, past);
            EXPECT_EQ(quietError([&] { gles2::glGenerateMipmap(c.target); }),
                      static_cast<GLenum>(GL_INVALID_OPERATION));
        }
        gles2::glDeleteTextures(1, &t);
    }

    // Back at level 0, what was given while the base lay far is the texture's image.
    GLuint t = boundTexture(GL_TEXTURE_2D);
    // 1e10 does not fit in 32 bits; the value is held at INT32_MAX, as the query below shows,
    // instead of wrapping to something negative.
    gles2::glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 1e10f);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
    GLint base = 0;
    gles2::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
    EXPECT_EQ(base, INT32_MAX);
    // With the base back at 0 the image given meanwhile can be read, and below a chain can be made
    // from it.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // A quarter of the 256 bytes: one 4 x 4 image at 4 bytes a texel.
    std::vector<uint8_t> out(texels.size() / 4);
    gles2::glGetTexImageWithDataSize(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                     static_cast<GLsizei>(out.size()));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x7f));
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The levels are never negative; a refused value leaves the one set before, which the
    // host keeps too. A fraction goes to the nearest level.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, kFar);
    // -0.75 lies nearest to -1, so it is refused like the integer -1 and not cut off to level 0.
    for (GLenum pname : {GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL}) {
        EXPECT_EQ(quietError([&] { gles2::glTexParameteri(GL_TEXTURE_2D, pname, -1); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        EXPECT_EQ(quietError([&] { gles2::glTexParameterf(GL_TEXTURE_2D, pname, -0.75f); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
    }
    gles2::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
    // Still kFar after the refused values for both parameters; the image call below then works
    // with that base in place.
    EXPECT_EQ(base, kFar);
    gles2::glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const GLfloat fraction[1] = {2.6f};
    gles2::glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, fraction);
    GLint max = 0;
    gles2::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max);
    // 2.6 goes to 3 where cutting it off would give 2. The array form of the call must round just
    // as the single-value form does.
    EXPECT_EQ(max, 3);
    gles2::glDeleteTextures(1, &t);
}

// After deleting the texture bound on the active unit, the target's default texture is bound on
// the host too: what is uploaded next lands in the texture the records name.
TEST_F(Gles2Textures, DeletingTheBoundTextureBindsTheDefaultOne) {
    // The delete is the only thing that changes the binding: no bind follows it, so the upload
    // goes wherever the delete left the host.
    GLuint t = boundTexture(GL_TEXTURE_2D);
    gles2::glDeleteTextures(1, &t);
    const std::vector<uint8_t> texels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        texels.data());
    std::vector<uint8_t> out(16, 0);
    gles2::glGetTexImageWithDataSize(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data(), 16);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // All sixteen bytes differ, so an equal result means that the upload and the read-back used
    // the same texture.
    EXPECT_EQ(out, texels);
    GLint host = 0;
    D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &host);
    // The guest's name 0 is first turned into the context's local name for the default texture of
    // this target, and the group then gives the host's name for that. The host's binding must be
    // this name.
    EXPECT_EQ(static_cast<GLuint>(host),
              group->getGlobalName(NamedObjectType::TEXTURE,
                                   ctx->getTextureLocalName(GL_TEXTURE_2D, 0)));
}

// Lookup by name has to reach entries that a guest cannot link to as core functions. The first
// check also pins the address to the translator's own function, not one of the host driver.
TEST_F(Gles2Textures, ExtensionEntriesByName) {
    EXPECT_EQ(gles2::getProcAddressGles2("glGetTexImage"),
              reinterpret_cast<void*>(&gles2::glGetTexImage));
    EXPECT_NE(gles2::getProcAddressGles2("glTexBufferOES"), nullptr);
    // The two suffixes lead to separate functions, so one must not stand in for the other.
    EXPECT_NE(gles2::getProcAddressGles2("glTexBufferOES"),
              gles2::getProcAddressGles2("glTexBufferEXT"));
    // The name without a suffix is not offered, so a caller gets null and has to ask for one of
    // the extension names.
    EXPECT_EQ(gles2::getProcAddressGles2("glTexBuffer"), nullptr);
    EXPECT_NE(gles2::getProcAddressGles2("glTexParameteriHOST"), nullptr);
    EXPECT_NE(gles2::getProcAddressGles2("glGetGlobalTexName"), nullptr);
}

}  // namespace
