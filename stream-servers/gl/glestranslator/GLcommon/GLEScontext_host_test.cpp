// The context base on Mesa: host capabilities, the default framebuffer, the flipped and
// emulated-format copies and framebuffer validation. Built once per host kind, since the host
// GL function table is process-wide: NIMBREL_TEST_HOST_GLES=1 for a GLES host, 0 for a desktop
// core-profile host.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/MesaGlTest.h"
#include "tests/support/TestGLEScontext.h"

namespace {

using D = GLDispatch;
using nimbrel::test::TestGLEScontext;

#if NIMBREL_TEST_HOST_GLES
// The host kind is a template argument of the fixture base, so it is fixed at compile time; kGles
// is the same choice as a plain flag for branches inside the tests.
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Gles;
constexpr bool kGles = true;
// Renames the fixture itself, so the suites of the two builds report under different names
// although the tests below are written once.
#define ContextOnMesa ContextOnMesaGles
#else
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Desktop;
constexpr bool kGles = false;
#define ContextOnMesa ContextOnMesaCore
#endif

using Pixel = std::array<uint8_t, 4>;

// Every test gets a new name space, share group and version 3.0 context, while the host function
// table, the translator flags and the capability record are set once for the suite. Tests drive
// the context and the host side by side: the ctx calls record guest state, and the D calls change
// or read the host.
class ContextOnMesa : public nimbrel::test::MesaGlTest<kHostKind, GLES_3_0> {
protected:
    static void SetUpTestSuite() {
        // The base goes first because the capability query below already talks to the host through
        // the dispatcher.
        MesaGlTest::SetUpTestSuite();
        // This flag and the core-profile flag are opposites here, and both are set before
        // capabilities are read or a context is made.
        setGles2Gles(kGles);
        ::setCoreProfile(!kGles);
        // Fills the static Gles2 record that CapabilitiesOfTheHost reads back and that the
        // contexts made in SetUp work with.
        GLEScontext::initCapsLocked(
            GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher()).c_str(),
            GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2));
    }

    void SetUp() override {
        MesaGlTest::SetUp();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = std::make_unique<TestGLEScontext>(&globalNameSpace, 3, 0);
        // The profile is also a setting of the context, apart from the global flag; it and the
        // share group are in place before init runs.
        ctx->setCoreProfile(!kGles);
        ctx->setShareGroup(group);
        ctx->init();
    }
    void TearDown() override {
        // The context is released before the fixture's hold on the group, and both go while the
        // name space they were built on still exists.
        ctx.reset();
        group.reset();
        D::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // Catches a host error that a test raised without looking for it, so a call that is meant
        // to be refused must be refused before it reaches the host.
        EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // A default framebuffer of one surface of that size and colour format.
    void makeDefaultFramebuffer(GLint width, GLint height, GLenum colorFormat = GL_RGBA8) {
        // Draw and read side get the same sizes, formats and name pointers, which is what makes
        // this one surface. The names are passed by address and kept in the fixture, so a second
        // call hands in the renderbuffers made by the first.
        ctx->initDefaultFramebuffer(width, height, colorFormat, GL_DEPTH24_STENCIL8, 0, &colorRb,
                                    &depthRb, width, height, colorFormat, GL_DEPTH24_STENCIL8, 0,
                                    &colorRb, &depthRb);
    }

    // Clears the lower `split` rows of the bound framebuffer to `low`, the rest to `high`.
    static void clearHalves(GLint width, GLint height, GLint split, const float (&low)[4],
                            const float (&high)[4]) {
        // glClear respects the scissor box, so two clears paint two bands: with height 8 and split
        // 2 the first covers rows 0 to 1 and the second, 6 high, rows 2 to 7. These are host calls
        // alone; the upper box and clear colour stay set on the host afterwards.
        D::glEnable(GL_SCISSOR_TEST);
        D::glScissor(0, 0, width, split);
        D::glClearColor(low[0], low[1], low[2], low[3]);
        D::glClear(GL_COLOR_BUFFER_BIT);
        D::glScissor(0, split, width, height - split);
        D::glClearColor(high[0], high[1], high[2], high[3]);
        D::glClear(GL_COLOR_BUFFER_BIT);
        D::glDisable(GL_SCISSOR_TEST);
    }

    // The pixels of a host texture, row 0 first, read through a framebuffer of its own.
    static std::vector<Pixel> readTexture(GLuint texture, GLint width, GLint height) {
        // The read binding is saved and put back because tests check framebuffer bindings after
        // reading pixels.
        GLint previousRead = 0;
        D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
        GLuint fbo = 0;
        D::glGenFramebuffers(1, &fbo);
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                  texture, 0);
        // An EXPECT, since the fatal ASSERT forms of googletest work only in functions that return
        // void.
        EXPECT_EQ(D::glCheckFramebufferStatus(GL_READ_FRAMEBUFFER),
                  static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        // A pixel is four bytes, so rows are multiples of the default pack alignment of 4 and
        // arrive without padding, straight into the array of Pixel.
        std::vector<Pixel> pixels(static_cast<size_t>(width * height));
        D::glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // Restored before the delete, because deleting a bound framebuffer would reset that
        // binding to 0.
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previousRead));
        D::glDeleteFramebuffers(1, &fbo);
        return pixels;
    }

    // An RGBA8 texture with every byte `fill`.
    static GLuint makeTexture(GLint width, GLint height, uint8_t fill = 0) {
        const std::vector<uint8_t> bytes(static_cast<size_t>(width * height * 4), fill);
        GLuint texture = 0;
        D::glGenTextures(1, &texture);
        D::glBindTexture(GL_TEXTURE_2D, texture);
        D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        bytes.data());
        // Leaves no 2D texture bound on the active unit; a test that needs a binding has to make
        // it after its last call of this helper.
        D::glBindTexture(GL_TEXTURE_2D, 0);
        return texture;
    }

    // Declared first and therefore destroyed last: the group and the context are given its
    // address.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    std::unique_ptr<TestGLEScontext> ctx;
    // Both names are 0 until initDefaultFramebuffer writes the host renderbuffers here.
    GLuint colorRb = 0;
    GLuint depthRb = 0;
};

TEST_F(ContextOnMesa, CapabilitiesOfTheHost) {
    const GLSupport& caps = GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2);
    // An exact number, while most limits below are minimums that a more capable host may exceed.
    EXPECT_EQ(caps.maxVertexAttribs, 16);
    EXPECT_GE(caps.maxTexSize, 2048);
    EXPECT_GE(caps.maxDrawBuffers, 4);
    EXPECT_GE(caps.maxCombinedTexImageUnits, 16);
    EXPECT_GE(caps.maxUniformBufferBindings, 24);
    EXPECT_GE(caps.maxShaderStorageBufferBindings, 4);
    EXPECT_GE(caps.maxVertexAttribBindings, 16);
    EXPECT_TRUE(caps.bgra);
    EXPECT_TRUE(caps.bptc);  // listed under its ARB name on desktop
    EXPECT_TRUE(caps.astcLdr);
    EXPECT_TRUE(caps.rgb8Rgba8);
    EXPECT_TRUE(caps.npotTextures);
    if (kGles) {
        EXPECT_TRUE(caps.drawBuffersIndexed);
        EXPECT_TRUE(caps.es2Compatibility);
        EXPECT_TRUE(caps.packedDepthStencil);
        EXPECT_EQ(caps.maxTexUnits, 8);  // no fixed-function units on GLES 3
    } else {
        EXPECT_TRUE(caps.framebufferObjects);
        EXPECT_TRUE(caps.colorBufferFloat);
        EXPECT_FALSE(caps.drawBuffersIndexed);
        EXPECT_GE(caps.glslVersion, Version(3, 30, 0));
        EXPECT_GE(caps.maxTexUnits, 1);
    }
    const std::string extensions = GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher());
    // With one space at both ends and single spaces between, a search for a name wrapped in spaces
    // finds whole names and not the start of a longer one.
    EXPECT_EQ(extensions.front(), ' ');
    EXPECT_EQ(extensions.back(), ' ');
    EXPECT_EQ(extensions.find("  "), std::string::npos);
    // Without indexed draw buffers, as on the desktop host here, one blend record serves them all;
    // a GLES host gets one record per draw buffer.
    EXPECT_EQ(ctx->getBlendStates().size(), kGles ? static_cast<size_t>(caps.maxDrawBuffers) : 1u);
}

TEST_F(ContextOnMesa, DefaultFramebufferOfOneSurface) {
    makeDefaultFramebuffer(640, 480);
    ASSERT_NE(ctx->getDefaultFBOGlobalName(), 0u);
    EXPECT_EQ(ctx->getDefaultReadFBOGlobalName(), ctx->getDefaultFBOGlobalName());
    ASSERT_NE(colorRb, 0u);
    ASSERT_NE(depthRb, 0u);
    EXPECT_EQ(D::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // The first call with a surface sets viewport and scissor box to the surface size, as the
    // guest expects of a context made current for the first time.
    GLint box[4] = {};
    D::glGetIntegerv(GL_VIEWPORT, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{0, 0, 640, 480}));
    D::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{0, 0, 640, 480}));
    // Guest name 0 stands for the default framebuffer, although the host object behind it has a
    // non-zero name. The 8 stencil bits follow from GL_DEPTH24_STENCIL8 and the 8 red bits from
    // GL_RGBA8.
    EXPECT_EQ(ctx->queryFramebufferBits(0, GL_STENCIL_BITS), 8);
    EXPECT_EQ(ctx->queryFramebufferBits(0, GL_RED_BITS), 8);
    EXPECT_EQ(ctx->queryFramebufferBits(0, GL_SAMPLES), 0);

    // Made current again with the same surface: nothing new, a recorded viewport stays.
    ctx->setViewport(1, 2, 3, 4);
    // Sent to the host as well as recorded, since the check after the second call reads the host
    // and must find 1, 2, 3, 4 instead of 0, 0, 640, 480.
    D::glViewport(1, 2, 3, 4);
    const GLuint fbo = ctx->getDefaultFBOGlobalName();
    const GLuint rb = colorRb;
    makeDefaultFramebuffer(640, 480);
    EXPECT_EQ(ctx->getDefaultFBOGlobalName(), fbo);
    EXPECT_EQ(colorRb, rb);
    D::glGetIntegerv(GL_VIEWPORT, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{1, 2, 3, 4}));

    // A guest that set its viewport first gets only the scissor box.
    TestGLEScontext other(&globalNameSpace, 3, 0);
    other.setShareGroup(group);
    other.init();
    other.setViewport(5, 5, 10, 10);
    D::glViewport(5, 5, 10, 10);
    // Names apart from the fixture's, so this context gets renderbuffers of its own; the test
    // deletes them at its end.
    GLuint c = 0, d = 0;
    other.initDefaultFramebuffer(32, 16, GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &c, &d, 32, 16,
                                 GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &c, &d);
    D::glGetIntegerv(GL_VIEWPORT, box);
    // The width stays at the guest's 10 although the surface is 32 wide.
    EXPECT_EQ(box[2], 10);
    D::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{0, 0, 32, 16}));
    D::glDeleteRenderbuffers(1, &c);
    D::glDeleteRenderbuffers(1, &d);
}

TEST_F(ContextOnMesa, SeparateReadSurfaceGetsItsOwnFramebuffer) {
    GLuint readColor = 0, readDepth = 0;
    // Different name pointers and sizes for the read side, 64 by 64 against 32 by 32, ask for a
    // second framebuffer.
    ctx->initDefaultFramebuffer(64, 64, GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &colorRb, &depthRb, 32,
                                32, GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &readColor, &readDepth);
    const GLuint draw = ctx->getDefaultFBOGlobalName();
    const GLuint read = ctx->getDefaultReadFBOGlobalName();
    EXPECT_NE(draw, 0u);
    EXPECT_NE(read, 0u);
    EXPECT_NE(draw, read);
    const std::vector<GLuint> rbs = {colorRb, depthRb, readColor, readDepth};
    // Compares every pair once, six comparisons for four names, so no renderbuffer may be shared
    // between the two surfaces.
    for (size_t i = 0; i < rbs.size(); ++i) {
        EXPECT_NE(rbs[i], 0u);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(rbs[i], rbs[j]);
    }
    GLint bound = 0;
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), read);
    D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), draw);
    EXPECT_EQ(D::glCheckFramebufferStatus(GL_READ_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    D::glDeleteRenderbuffers(1, &readColor);
    D::glDeleteRenderbuffers(1, &readDepth);
}

TEST_F(ContextOnMesa, FlippedBlitMirrorsTheReadBuffer) {
    constexpr GLint kSize = 8;
    makeDefaultFramebuffer(kSize, kSize);
    const float red[4] = {1, 0, 0, 1};
    const float green[4] = {0, 1, 0, 1};
    clearHalves(kSize, kSize, 2, green, red);  // rows 0-1 green, rows 2-7 red
    // Guest state the blit has to work around and put back. clearHalves left the host box at 0, 2,
    // 8, 6, so a blit drawn with the scissor test on would miss rows 0 and 1 of the destination.
    ctx->setEnable(GL_SCISSOR_TEST, true);
    D::glEnable(GL_SCISSOR_TEST);
    ctx->setDepthRange(0.25f, 0.75f);
    setHostDepthRange(0.25f, 0.75f);
    // Filled with zero bytes, which match neither expected colour, so a pixel the blit skipped
    // fails the comparison.
    const GLuint destination = makeTexture(kSize, kSize);

    ctx->blitFromReadBufferToTextureFlipped(destination, kSize, kSize, GL_RGBA);
    const std::vector<Pixel> pixels = readTexture(destination, kSize, kSize);
    for (GLint y = 0; y < kSize; ++y) {
        // Source row y lands in row 7 - y: the green rows 0 and 1 become rows 7 and 6, and
        // everything below them is red.
        const Pixel expected = y >= kSize - 2 ? Pixel{0, 255, 0, 255} : Pixel{255, 0, 0, 255};
        for (GLint x = 0; x < kSize; ++x) {
            EXPECT_EQ(pixels[size_t(y * kSize + x)], expected) << x << "," << y;
        }
    }
    // The guest's state is back.
    EXPECT_TRUE(D::glIsEnabled(GL_SCISSOR_TEST));
    GLint value = 0;
    D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), ctx->getDefaultFBOGlobalName());
    // No program was current before the call, so one left behind by the blit would show here.
    D::glGetIntegerv(GL_CURRENT_PROGRAM, &value);
    EXPECT_EQ(value, 0);
    GLint box[4] = {};
    D::glGetIntegerv(GL_VIEWPORT, box);
    EXPECT_EQ(box[2], kSize);
    GLfloat depthRange[2] = {};
    D::glGetFloatv(GL_DEPTH_RANGE, depthRange);  // single precision reaches a GLES host intact
    EXPECT_FLOAT_EQ(depthRange[0], 0.25f);
    EXPECT_FLOAT_EQ(depthRange[1], 0.75f);
    D::glDeleteTextures(1, &destination);
}

TEST_F(ContextOnMesa, FlippedBlitRefusesIntegerColorBuffers) {
    constexpr GLint kSize = 4;
    // Unsigned integer colour has no conversion to the normalized RGBA of the destination, so the
    // request must be dropped.
    makeDefaultFramebuffer(kSize, kSize, GL_RGBA32UI);
    // A fill of 0x11 makes any write visible, including a clear to zero.
    const GLuint destination = makeTexture(kSize, kSize, 0x11);
    const GLuint bound = makeTexture(kSize, kSize);
    // Bound as the guest's texture, to show that the refused call leaves the binding alone too.
    D::glBindTexture(GL_TEXTURE_2D, bound);
    ctx->blitFromReadBufferToTextureFlipped(destination, kSize, kSize, GL_RGBA);
    GLint value = 0;
    D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<GLuint>(value), bound);
    for (const Pixel& p : readTexture(destination, kSize, kSize)) {
        EXPECT_EQ(p, (Pixel{0x11, 0x11, 0x11, 0x11}));
    }
    D::glDeleteTextures(1, &destination);
    D::glDeleteTextures(1, &bound);
}

TEST_F(ContextOnMesa, CopyIntoEmulatedLegacyFormats) {
    if (kGles) GTEST_SKIP() << "a GLES host keeps the legacy formats itself";
    constexpr GLint kSize = 4;
    makeDefaultFramebuffer(kSize, kSize);
    // In bytes this is red 204, green 102, blue 51 and alpha 153, four distinct values that tell
    // which channel was copied where.
    D::glClearColor(0.8f, 0.4f, 0.2f, 0.6f);
    D::glClear(GL_COLOR_BUFFER_BIT);
    struct Case {
        GLenum format;
        Pixel expected;  // read back from the red / red-green host texture
    };
    // Alpha and luminance are kept in red, and the alpha of luminance-alpha in green. Luminance is
    // taken from the source's red, 204. Channels the host texture lacks read back as 0 for colour
    // and 255 for alpha.
    const Case cases[] = {
        {GL_ALPHA, {153, 0, 0, 255}},
        {GL_LUMINANCE, {204, 0, 0, 255}},
        {GL_LUMINANCE_ALPHA, {204, 153, 0, 255}},
    };
    GLuint name = 10;
    for (const Case& c : cases) {
        group->genName(NamedObjectType::TEXTURE, name, false);
        const GLuint host = group->getGlobalName(NamedObjectType::TEXTURE, name);
        // The context tracks the guest's name and the host its own, so the binding is made on both
        // sides before the copy.
        ctx->setBoundTexture(GL_TEXTURE_2D, name);
        D::glBindTexture(GL_TEXTURE_2D, host);
        TextureData texData;
        // The record carries the format the guest asked for; the red or red-green host format goes
        // in as a separate argument.
        texData.internalFormat = c.format;
        texData.format = c.format;
        const GLint hostFormat = getCoreProfileEmulatedInternalFormat(c.format, GL_UNSIGNED_BYTE);
        ctx->copyTexImageWithEmulation(&texData, false, GL_TEXTURE_2D, 0,
                                       static_cast<GLenum>(hostFormat), 0, 0, 0, 0, kSize, kSize,
                                       0);
        GLint bound = 0;
        D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(static_cast<GLuint>(bound), host);
        for (const Pixel& p : readTexture(host, kSize, kSize)) {
            // Stops at the first wrong pixel, since one wrong channel would repeat for all 16.
            ASSERT_EQ(p, c.expected) << std::hex << c.format;
        }
        ++name;
    }
    GLint value = 0;
    D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), ctx->getDefaultFBOGlobalName());
}

TEST_F(ContextOnMesa, DepthOnlyFramebufferGainsAColorTexture) {
    const GLuint local = ctx->genFramebufferName(0, true);
    const GLuint hostFbo = ctx->getFramebufferGlobalName(local);
    auto fbData = std::make_shared<FramebufferData>(local, hostFbo);
    ctx->setFramebufferData(local, fbData);

    group->genName(NamedObjectType::RENDERBUFFER, 3, false);
    const GLuint hostRb = group->getGlobalName(NamedObjectType::RENDERBUFFER, 3);
    // Left at its defaults, so the 64 by 32 expected of the new texture has to be found out from
    // the host renderbuffer.
    auto rbData = std::make_shared<RenderbufferData>();
    D::glBindRenderbuffer(GL_RENDERBUFFER, hostRb);
    D::glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 64, 32);
    D::glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
    D::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, hostRb);
    // The attachment is made twice, on the host by host name and in the record by guest name;
    // validation learns from the record that a colour attachment is missing.
    fbData->setAttachment(ctx.get(), GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 3, rbData);
    ctx->setFramebufferBinding(GL_FRAMEBUFFER, local);

    ctx->validateBoundFramebuffer();
    GLenum target = 0;
    const GLuint texture = fbData->getAttachment(GL_COLOR_ATTACHMENT0, &target);
    if (kGles) {
        EXPECT_EQ(texture, 0u);  // a GLES host takes depth-only framebuffers as they are
        return;
    }
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(target, static_cast<GLenum>(GL_TEXTURE_2D));
    // Owned means the framebuffer record must delete the texture itself, as no guest name refers
    // to it; the end of the test checks that.
    EXPECT_TRUE(fbData->attachmentAt(0).owned);
    EXPECT_FALSE(fbData->isDirty());
    EXPECT_EQ(D::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    D::glBindTexture(GL_TEXTURE_2D, texture);
    GLint width = 0, height = 0;
    D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    D::glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);

    // Attaching texture 0 detaches the colour texture, and the owned host texture has to go with
    // it.
    fbData->setAttachment(ctx.get(), GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, nullptr);
    EXPECT_FALSE(D::glIsTexture(texture));
}

}  // namespace
