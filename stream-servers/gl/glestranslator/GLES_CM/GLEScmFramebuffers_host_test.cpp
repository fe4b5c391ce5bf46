// GLES 1.x framebuffer objects, renderbuffers, EGL image targets and pixel reads on the host's
// Mesa, built once per host kind (GLES, desktop core, desktop compatibility): every kind takes
// its own host entries, so each runs the same cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"

namespace gles1 = translator::gles1;
using D = GLDispatch;

namespace {

// Draws, attaches and reads back through the gles1 entry points, then checks the result from two
// sides: what the translator answers, and what the host holds when asked through D. The fixture
// supplies a fresh context for each case and small helpers that clear, upload, draw and read
// single pixels. A case on the plain pbuffer uses the host's own framebuffer 0, while one that
// calls initDefaultFramebuffer first gets a host framebuffer object behind guest name 0. The
// helpers change the current bindings and the clear colour, so the order of calls inside a case
// matters.
constexpr int kSize = 16;


using Rgba = std::vector<int>;
// Channels are held as int so that gtest prints numbers, not characters. Exact comparison works
// because the clears use only 0 and 1, which normalised 8-bit channels hold as exactly 0 and 255.
const Rgba kRed = {255, 0, 0, 255};
const Rgba kGreen = {0, 255, 0, 255};
const Rgba kBlue = {0, 0, 255, 255};

// Keeps the names of the renderbuffers behind a made default framebuffer, because the context
// fills them in but the test has to delete them on the host.
class GLEScmFramebuffers : public gles1_host_test::OwnHostContextTest<kSize, kSize> {
protected:
    void SetUp() override {
        OwnHostContextTest::SetUp();
        gles1::glViewport(0, 0, kSize, kSize);
    }
    // The renderbuffers are host objects, so they go while the test's host context still exists:
    // the base TearDown destroys that context. The base call has to stay last for the same reason.
    void TearDown() override {
        if (colorRb || depthRb) {
            ASSERT_TRUE(host->makeCurrent());
            const GLuint surface[] = {colorRb, depthRb};
            // If only one of the two names was filled in, the other is 0, which
            // glDeleteRenderbuffers silently ignores.
            D::glDeleteRenderbuffers(2, surface);
        }
        OwnHostContextTest::TearDown();
    }

    // The default framebuffer as a make-current on a pbuffer gives it: a host framebuffer
    // object of the context's own.
    void initDefaultFramebuffer(GLint samples) {
        // The size, formats, sample count and renderbuffer pair are each passed twice with the
        // same values, so both halves of the call describe one surface and write their names into
        // the same two fields.
        ctx->initDefaultFramebuffer(kSize, kSize, GL_RGBA8, GL_DEPTH24_STENCIL8, samples,
                                    &colorRb, &depthRb, kSize, kSize, GL_RGBA8,
                                    GL_DEPTH24_STENCIL8, samples, &colorRb, &depthRb);
        // Binding guest name 0 again after the setup makes the host's current framebuffer the
        // object just created. Without it the following clears and reads could go to whatever was
        // bound before.
        gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
    }
    // Runs a call that is expected to fail, drops what it logs on stderr, and returns the error it
    // left. glGetError also clears that error, so the next call starts without one. gtest allows
    // one stderr capture at a time, so the call must not start its own.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles1::glGetError();
    }
    // Asks the host directly, past the translator's own records. The -1 start value stays if the
    // host refuses the query, and it equals no object name once cast to GLuint.
    static GLint hostInt(GLenum pname) {
        GLint v = -1;
        D::glGetIntegerv(pname, &v);
        return v;
    }
    // A parameter of the bound framebuffer's colour attachment, through the translator.
    static GLint colorAttachment(GLenum pname) {
        // A refused query leaves -1 here, so it can't be mistaken for name 0 or for a valid
        // attachment type.
        GLint value = -1;
        gles1::glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES,
                                                        GL_COLOR_ATTACHMENT0_OES, pname, &value);
        return value;
    }
    // The pixel at (x, y) of what is bound for reading, through the translator.
    static Rgba pixel(int x, int y) {
        // One RGBA pixel of unsigned bytes is exactly 4 bytes, so the pack alignment has no
        // effect. The iterator constructor then widens each byte to int for comparison with the
        // colour constants.
        uint8_t p[4] = {};
        gles1::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return Rgba(p, p + 4);
    }
    // Obeys the scissor test, which the cases use to paint part of a surface, and leaves its
    // colour behind as the current clear colour.
    static void clear(GLfloat r, GLfloat g, GLfloat b) {
        gles1::glClearColor(r, g, b, 1.0f);
        gles1::glClear(GL_COLOR_BUFFER_BIT);
    }
    // A texture of the given size and content, sampled without mipmaps.
    static GLuint texture(int size, const std::vector<uint8_t>* rgba) {
        // Leaves the new texture bound, which callers rely on. With a null `rgba` the texture has
        // storage but undefined content.
        GLuint tex = 0;
        gles1::glGenTextures(1, &tex);
        gles1::glBindTexture(GL_TEXTURE_2D, tex);
        gles1::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba ? rgba->data() : nullptr);
        // Needed because the default minifying filter expects mipmaps: with only level 0 uploaded
        // the texture would be incomplete and would not be sampled.
        gles1::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gles1::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return tex;
    }
    static std::vector<uint8_t> solid(int size, const Rgba& c) {
        std::vector<uint8_t> v;
        // Appends four channel values for each texel, narrowing int to byte, so solid(4, kRed)
        // gives 4 * 4 * 4 = 64 bytes.
        for (int i = 0; i < size * size; ++i) v.insert(v.end(), c.begin(), c.end());
        return v;
    }
    // The bound texture, all of its `size` texels, over the whole default framebuffer.
    static void drawBoundTexture(int size) {
        // The crop rectangle belongs to the texture object, not to the context, so it is set for
        // each draw on whichever texture is bound. It picks the source texels, and glDrawTexiOES
        // stretches them over the 16 by 16 target: with size 4, each texel covers 4 by 4 pixels.
        const GLint crop[] = {0, 0, size, size};
        gles1::glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
        gles1::glEnable(GL_TEXTURE_2D);
        gles1::glDrawTexiOES(0, 0, 0, kSize, kSize);
        gles1::glDisable(GL_TEXTURE_2D);
    }

    // Both stay 0 unless initDefaultFramebuffer runs, and TearDown uses that to tell whether there
    // is anything to delete.
    GLuint colorRb = 0;
    GLuint depthRb = 0;
};

TEST_F(GLEScmFramebuffers, RenderToTextureThenSampleIt) {
    // No data is uploaded, so the colours found later can only come from rendering into the
    // texture.
    const GLuint tex = texture(kSize, nullptr);
    GLuint fb = 0;
    gles1::glGenFramebuffersOES(1, &fb);
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, fb);
    EXPECT_EQ(gles1::glIsFramebufferOES(fb), GL_TRUE);
    gles1::glFramebufferTexture2DOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D,
                                     tex, 0);
    ASSERT_EQ(gles1::glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_OES));
    // Left half red, right half blue.
    clear(0, 0, 1);
    gles1::glEnable(GL_SCISSOR_TEST);
    // Limits the red clear to columns 0 to 7; columns 8 to 15 keep the blue of the full clear
    // before it.
    gles1::glScissor(0, 0, kSize / 2, kSize);
    clear(1, 0, 0);
    // Left on, the scissor would also clip the later clear and draw on the default framebuffer to
    // the left half, and the check at column 13 would fail.
    gles1::glDisable(GL_SCISSOR_TEST);
    // The attachment queries answer the guest's name.
    const GLint name = colorAttachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES);
    const GLint type = colorAttachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES);
    EXPECT_EQ(name, static_cast<GLint>(tex));
    EXPECT_EQ(type, GL_TEXTURE);

    // The texture must stop being the render target before it is sampled, since reading and
    // writing the same image has undefined results. The black clear that follows makes sure red
    // and blue come from the draw.
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
    clear(0, 0, 0);
    gles1::glBindTexture(GL_TEXTURE_2D, tex);
    drawBoundTexture(kSize);
    // The 16-texel crop lands on 16 pixels one to one, so column 2 falls in the red half and
    // column 13 in the blue half.
    EXPECT_EQ(pixel(2, 8), kRed);
    EXPECT_EQ(pixel(13, 8), kBlue);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmFramebuffers, RenderbufferStorageIsRecordedAndRgb565BecomesRgb8) {
    GLuint rb = 0, fb = 0;
    gles1::glGenRenderbuffersOES(1, &rb);
    gles1::glBindRenderbufferOES(GL_RENDERBUFFER_OES, rb);
    gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGB565_OES, 8, 4);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // A borrowed pointer to the share group's record, which the attach step below updates. It is
    // last read before the renderbuffer is deleted.
    const auto* rec = static_cast<RenderbufferData*>(
        group->getObjectData(NamedObjectType::RENDERBUFFER, rb));
    ASSERT_NE(rec, nullptr);
    // The record keeps the format the guest asked for beside the one the host was given, while the
    // parameter query further down answers with the host's.
    EXPECT_EQ(rec->internalFormat, static_cast<GLenum>(GL_RGB565_OES));
    EXPECT_EQ(rec->hostInternalFormat, static_cast<GLenum>(GL_RGB8_OES));
    EXPECT_EQ(rec->width, 8u);
    EXPECT_EQ(rec->height, 4u);
    EXPECT_EQ(rec->samples, 0);
    GLint format = 0;
    gles1::glGetRenderbufferParameterivOES(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_INTERNAL_FORMAT_OES,
                                           &format);
    EXPECT_EQ(format, GL_RGB8_OES);

    gles1::glGenFramebuffersOES(1, &fb);
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, fb);
    gles1::glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                        GL_RENDERBUFFER_OES, rb);
    // Attaching also writes the framebuffer's name into the renderbuffer's record, so the link can
    // be followed from either side.
    EXPECT_EQ(rec->attachedFramebuffer, fb);
    const GLint name = colorAttachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES);
    const GLint type = colorAttachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES);
    EXPECT_EQ(name, static_cast<GLint>(rb));
    EXPECT_EQ(type, GL_RENDERBUFFER_OES);
    clear(0, 1, 0);
    // The last pixel of the 8 by 4 buffer, so the clear must have reached its full extent.
    EXPECT_EQ(pixel(7, 3), kGreen);

    // Deleting the bound renderbuffer keeps the binding's name, which has no storage to set.
    gles1::glDeleteRenderbuffersOES(1, &rb);
    EXPECT_EQ(ctx->getRenderbufferBinding(), rb);
    // Format and size are valid here, which leaves the missing object behind the bound name as the
    // reason for the refusal.
    EXPECT_EQ(quietError([] { gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA4_OES,
                                                              4, 4); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // Deleting the bound framebuffer leaves the default one bound.
    gles1::glDeleteFramebuffersOES(1, &fb);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER), 0u);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), 0u);
    EXPECT_EQ(gles1::glIsFramebufferOES(fb), GL_FALSE);
}

TEST_F(GLEScmFramebuffers, BindingsReachTheHostByTheirHostNames) {
    initDefaultFramebuffer(0);
    // The comparisons with this name below would prove nothing if it were 0, because the host's
    // own framebuffer is also 0.
    ASSERT_NE(ctx->getDefaultFBOGlobalName(), 0u);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_FRAMEBUFFER_BINDING)), ctx->getDefaultFBOGlobalName());
    // A name never generated becomes a framebuffer of its own.
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, 7);
    EXPECT_EQ(gles1::glIsFramebufferOES(7), GL_TRUE);
    // Guest and host names are separate number spaces: guest name 7 may have another number on the
    // host, so the expected value is looked up instead of assumed.
    const GLuint host7 = ctx->getFramebufferGlobalName(7);
    EXPECT_NE(host7, 0u);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_FRAMEBUFFER_BINDING)), host7);
    // GL_FRAMEBUFFER_OES sets the read binding together with the draw binding.
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), 7u);
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_FRAMEBUFFER_BINDING)), ctx->getDefaultFBOGlobalName());
    // A renderbuffer name first met in a bind is made with that name.
    gles1::glBindRenderbufferOES(GL_RENDERBUFFER_OES, 9);
    EXPECT_EQ(gles1::glIsRenderbufferOES(9), GL_TRUE);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_RENDERBUFFER_BINDING)),
              group->getGlobalName(NamedObjectType::RENDERBUFFER, 9));
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmFramebuffers, RefusedCalls) {
    GLint value = 0;
    // Room for two RGBA pixels. Reads that would need more have to be refused before a byte is
    // written.
    uint8_t small[8] = {};
    struct Case {
        const char* what;
        std::function<void()> call;
        GLenum error;
    };
    // These run in order on one context, with framebuffer 0 and no renderbuffer bound, and several
    // expected errors depend on that. The bad storage format is tried without a renderbuffer too,
    // so GL_INVALID_ENUM shows that the format is checked before the binding.
    const Case cases[] = {
        {"bind to the read binding",
         [] { gles1::glBindFramebufferOES(GL_READ_FRAMEBUFFER, 1); }, GL_INVALID_ENUM},
        {"renderbuffer bind target", [] { gles1::glBindRenderbufferOES(GL_TEXTURE_2D, 1); },
         GL_INVALID_ENUM},
        {"negative count", [] { gles1::glGenFramebuffersOES(-1, nullptr); }, GL_INVALID_VALUE},
        {"storage format",
         [] { gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA, 4, 4); },
         GL_INVALID_ENUM},
        {"storage without a bound renderbuffer",
         [] { gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA4_OES, 4, 4); },
         GL_INVALID_OPERATION},
        {"texture attachment to the default framebuffer",
         [] {
             gles1::glFramebufferTexture2DOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                              GL_TEXTURE_2D, 0, 0);
         },
         GL_INVALID_OPERATION},
        {"attachment query on the default framebuffer",
         [&] {
             gles1::glGetFramebufferAttachmentParameterivOES(
                 GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES, &value);
         },
         GL_INVALID_OPERATION},
        {"status target", [] { EXPECT_EQ(gles1::glCheckFramebufferStatusOES(GL_TEXTURE_2D), 0u); },
         GL_INVALID_ENUM},
        {"read pair", [&] { gles1::glReadPixels(0, 0, 1, 1, GL_RGB, GL_UNSIGNED_SHORT_4_4_4_4, small); },
         GL_INVALID_OPERATION},
        {"read format", [&] { gles1::glReadPixels(0, 0, 1, 1, 0x1234, GL_UNSIGNED_BYTE, small); },
         GL_INVALID_ENUM},
        {"read past the caller's bytes",
         [&] {
             // Needs 2 * 2 * 4 = 16 bytes and declares 15, so it is one byte short.
             gles1::glReadPixelsWithDataSize(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, small, 15);
         },
         GL_INVALID_OPERATION},
        {"read with a negative byte count",
         [&] {
             gles1::glReadPixelsWithDataSize(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, small, -1);
         },
         GL_INVALID_VALUE},
        {"image renderbuffer without an image",
         [] {
             gles1::glEGLImageTargetRenderbufferStorageOES(
                 GL_RENDERBUFFER_OES, reinterpret_cast<GLeglImageOES>(uintptr_t{77}));
         },
         GL_INVALID_VALUE},
        {"image texture without an image is silent",
         [] {
             // No image is registered under 77. The texture call ignores that quietly, while the
             // renderbuffer call above reports GL_INVALID_VALUE for the same handle.
             gles1::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D,
                                                 reinterpret_cast<GLeglImageOES>(uintptr_t{77}));
         },
         GL_NO_ERROR},
        {"image texture target",
         [] { gles1::glEGLImageTargetTexture2DOES(GL_TEXTURE_CUBE_MAP_OES, nullptr); },
         GL_INVALID_ENUM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quietError(c.call), c.error) << c.what;
    }
    // The bounded read takes exactly the bytes it writes: one row of 8.
    gles1::glReadPixelsWithDataSize(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, small, 8);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A texture targeted at an image shows the image until a level-0 upload gives it storage of its
// own; the image keeps its texture. A renderbuffer targeted at the image answers its sizes from
// the image's texture.
TEST_F(GLEScmFramebuffers, EglImageTargets) {
    auto image = std::make_shared<EglImage>();
    // The image owns its host texture through this object, which is why the texture can outlive a
    // guest texture that pointed at it.
    image->globalTexObj =
        std::make_shared<NamedObject>(GenNameInfo(NamedObjectType::TEXTURE), &globalNameSpace);
    const GLuint imageTexture = image->globalTexObj->getGlobalName();
    const std::vector<uint8_t> red = solid(4, kRed);
    // Filled through the host directly, so the translator has no part in this content. The texture
    // helper later binds through the translator, which replaces this binding.
    D::glBindTexture(GL_TEXTURE_2D, imageTexture);
    D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
    // Set by hand because no EGL call creates this image; the width answered for the renderbuffer
    // below has to match them.
    image->width = image->height = 4;
    image->internalFormat = image->format = GL_RGBA;
    image->type = GL_UNSIGNED_BYTE;
    nimbrel::test::setTestEglImage(5, image);
    const auto handle = reinterpret_cast<GLeglImageOES>(uintptr_t{5});

    const GLuint tex = texture(4, nullptr);
    gles1::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, handle);
    EXPECT_EQ(group->getGlobalName(NamedObjectType::TEXTURE, tex), imageTexture);
    // The guest name now stands for another host texture, which was given only level 0, so the
    // filter is set again to keep it complete. The upload below changes the host texture once more
    // and needs the same step.
    gles1::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    clear(0, 0, 0);
    drawBoundTexture(4);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel(5, 5), kRed);

    const std::vector<uint8_t> green = solid(4, kGreen);
    gles1::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        green.data());
    gles1::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // The upload must have moved the guest name to a new host texture. Writing into the shared one
    // would have turned the image green.
    EXPECT_NE(group->getGlobalName(NamedObjectType::TEXTURE, tex), imageTexture);
    clear(0, 0, 0);
    drawBoundTexture(4);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel(5, 5), kGreen);
    EXPECT_TRUE(D::glIsTexture(imageTexture));

    GLuint rb = 0;
    gles1::glGenRenderbuffersOES(1, &rb);
    gles1::glBindRenderbufferOES(GL_RENDERBUFFER_OES, rb);
    gles1::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER_OES, handle);
    // The start values differ from the expected 4 and 0, so an answer that was never written is
    // noticed.
    GLint width = 0, stencil = 9;
    gles1::glGetRenderbufferParameterivOES(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_WIDTH_OES, &width);
    gles1::glGetRenderbufferParameterivOES(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_STENCIL_SIZE_OES,
                                           &stencil);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(stencil, 0);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Attached, the image's texture is what the framebuffer renders into.
    GLuint fb = 0;
    gles1::glGenFramebuffersOES(1, &fb);
    gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, fb);
    gles1::glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                        GL_RENDERBUFFER_OES, rb);
    clear(0, 0, 1);
    EXPECT_EQ(pixel(1, 1), kBlue);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The registration is made through a free function, outside the fixture, so it is withdrawn
    // here and handle 5 finds no image afterwards.
    nimbrel::test::setTestEglImage(5, nullptr);
}

// The multisampled default framebuffer is read resolved on every host; the scissor test and
// the bindings come back.
TEST_F(GLEScmFramebuffers, MultisampledDefaultFramebufferReadsBack) {
    initDefaultFramebuffer(4);
    // With a single-sample framebuffer the read would need no resolve, and the rest of the case
    // would pass without testing one.
    ASSERT_EQ(ctx->getDefaultFBOSamples(), 4);
    clear(0, 0, 1);
    gles1::glEnable(GL_SCISSOR_TEST);
    // The scissor stays on during the read on purpose. A framebuffer blit obeys it, so a resolve
    // that left it enabled would copy only this 4 by 4 corner and miss the blue far corner.
    gles1::glScissor(0, 0, 4, 4);
    clear(1, 0, 0);
    // The filler matches no expected channel value, so bytes the read leaves untouched show up.
    std::vector<uint8_t> all(kSize * kSize * 4, 0x11);
    gles1::glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, all.data());
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Rgba(all.begin(), all.begin() + 4), kRed);
    // Byte offset (256 - 1) * 4 = 1020, the pixel at (15, 15), outside the scissored corner.
    const size_t farCorner = (kSize * kSize - 1) * 4;
    EXPECT_EQ(Rgba(all.begin() + farCorner, all.begin() + farCorner + 4), kBlue);
    EXPECT_TRUE(D::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_DRAW_FRAMEBUFFER_BINDING)),
              ctx->getDefaultFBOGlobalName());
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_READ_FRAMEBUFFER_BINDING)),
              ctx->getDefaultFBOGlobalName());
    gles1::glDisable(GL_SCISSOR_TEST);
}

TEST_F(GLEScmFramebuffers, ExtensionLookupOffersTheFramebufferRows) {
    ASSERT_TRUE(ctx->getCaps()->framebufferObjects);
    // Compares addresses: the lookup must hand out the translator's own entry, not the host
    // function of a similar name.
    EXPECT_EQ(gles1::getProcAddressGles1("glFramebufferTexture2DOES"),
              reinterpret_cast<void*>(&gles1::glFramebufferTexture2DOES));
    EXPECT_EQ(gles1::getProcAddressGles1("glEGLImageTargetTexture2DOES"),
              reinterpret_cast<void*>(&gles1::glEGLImageTargetTexture2DOES));
}

}  // namespace
