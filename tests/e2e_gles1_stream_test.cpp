// Guest GLES 1.x streams end to end on Mesa's GLES host, headless, checksum off and on: the
// guest's packets go through a render channel to its render thread, whose GL part holds the
// production GLES 1.x decoder object over the translator, on a GLES 1.x translator context that
// the test's GL part makes current there. A lit, fogged, two-unit textured scene, from inline
// arrays and from a buffer object reached by offsets, comes back in the glReadPixels reply as
// Mesa's own GLES-CM 1.1 context draws it. Malformed packets are refused with a zero reply or
// close their connection, and another connection keeps drawing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/gl/GLESv1Decoder.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"
#include "tests/support/Gles1TestScene.h"
#include "tests/support/GuestRoad.h"

namespace {

using namespace nimbrel::testing;

constexpr int kSize = kGles1SceneSize;
constexpr size_t kPictureBytes = kSize * kSize * 4;

// The GL part of a render thread in these tests: a Mesa context of its own and a GLES 1.x
// translator context over it, current on the render thread, with the thread's production GLES
// 1.x decoder pointed at the context's client arrays as a make-current does.
class TranslatorGlPart : public nimbrel::testing::TestHostGlPart {
public:
    static constexpr int kGlesLevel = 1;

    explicit TranslatorGlPart(GLESiface* gles) : TestHostGlPart(kSize, kSize), mGles(gles) {
        if (!host()) return;
        mContext =
            static_cast<GLEScmContext*>(mGles->createGLESContext(1, 1, &nameSpace, nullptr));
        mContext->setCoreProfile(false);
        nimbrel::test::setTestCurrentGLESContext(mContext);
        mGles->initContext(mContext, group);
        install(nimbrel::createRenderThreadGles1Decoder());
    }
    ~TranslatorGlPart() override {
        release();
        if (!host()) return;
        mGles->deleteGLESContext(mContext);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
    }

private:
    GLESiface* mGles;
    GLEScmContext* mContext = nullptr;
};

using Connection = GuestConnection<Gles1GuestPackets>;

// Nothing in this executable fills the GLES 1.x dispatch but the decoder's maker, so every
// test here also shows that the maker fills it before the decoder's table is built.
class Gles1StreamTest : public gles1_host_test::HostBase<kSize, kSize>,
                        public ::testing::WithParamInterface<uint32_t> {
protected:
    using Base = gles1_host_test::HostBase<kSize, kSize>;

    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        Base::SetUpTestSuite();
        s_gles = static_translator_glescm_getIfaces(Base::s_iface);
        s_gles->initGles2GlesMode(true);
    }
    // The translator contexts live on the render threads; the test thread holds Mesa's own
    // GLES-CM 1.1 context, which draws the reference picture.
    void SetUp() override {
        reference = drawMesaScene(&expected);
        ASSERT_NE(reference, nullptr);
    }
    void TearDown() override { reference.reset(); }

    // Sends the scene's packets, the last of which reads the picture back; checks the reply.
    void expectScene(Connection& c, void (*scene)(Gles1GuestPackets&)) {
        scene(c.guest);
        expectMatchesMesaScene(expected, c.reply(kPictureBytes));
    }

    static inline GLESiface* s_gles = nullptr;
    std::unique_ptr<nimbrel::test::EglTestContext> reference;
    Picture expected;
    TranslatorRenderServices<TranslatorGlPart> services{s_gles};
};

TEST_P(Gles1StreamTest, TheSceneFromInlineArraysAndFromBufferOffsetsMatchesMesa) {
    Connection c(GetParam());
    {
        SCOPED_TRACE("inline arrays");
        expectScene(c, dataScene);
    }
    {
        SCOPED_TRACE("buffer offsets");
        expectScene(c, bufferScene);
    }
    c.guest.cmd("glGetError", {});
    EXPECT_EQ(c.replyU32(), uint32_t{GL_NO_ERROR});
}

// Packets whose fields break their command's rules are refused: the handler is not called and a
// reply holds zeros; the arrays stay as they were, so the scene draws again unchanged.
TEST_P(Gles1StreamTest, MalformedCommandsAreRefusedWithZeroReplies) {
    Connection c(GetParam());
    expectScene(c, dataScene);
    Gles1GuestPackets& g = c.guest;
    // Arrays of the scene's sizes that would change its picture.
    const std::vector<float> junk(18, 0.5f);
    // A data length above the bytes sent.
    g.begin("glVertexPointerData").u(3).u(GL_FLOAT).u(0).in(junk.data(), 72).u(4096).end();
    // Texture coordinates for unit 4, past the units that have a location of their own, and for
    // a unit whose 64-bit location would wrap around.
    for (uint32_t unit : {4u, 0xFFFFFFFCu}) {
        g.begin("glTexCoordPointerData").u(unit).u(2).u(GL_FLOAT).u(0);
        g.in(junk.data(), 48).u(48).end();
    }
    testing::internal::CaptureStderr();
    // A short out count: four names asked for, room for one; the replies are zeros.
    g.cmd("glGenTextures", {4, 4});
    EXPECT_EQ(c.reply(4), Bytes(4, 0));
    g.cmd("glGenBuffers", {2, 4});
    EXPECT_EQ(c.reply(4), Bytes(4, 0));
    // A read whose out count is shorter than its rectangle: the bounded read refuses it.
    g.cmd("glReadPixels", {0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, 4});
    const Bytes shortRead = c.reply(4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shortRead, Bytes(4, 0));

    // The same arrays draw the same picture.
    g.cmd("glClear", {GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT});
    g.cmd("glDrawArrays", {GL_TRIANGLES, 0, 6});
    g.cmd("glReadPixels", {0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, kPictureBytes});
    expectMatchesMesaScene(expected, c.reply(kPictureBytes));
}

// Packets the decoder cannot frame close their own connection; another connection, on a render
// thread of its own, keeps drawing.
TEST_P(Gles1StreamTest, UnframablePacketsCloseOnlyTheirConnection) {
    struct Case {
        const char* what;
        void (*write)(Gles1GuestPackets&);
        const char* refusal;  // what the log says of it
    };
    const Case cases[] = {
        {"input past the packet",
         [](Gles1GuestPackets& g) {
             g.begin("glVertexPointerData").u(3).u(GL_FLOAT).u(0).u(0x1000).u(0x1000).end();
         },
         "OP_glVertexPointerData: the arguments run past the packet"},
        {"huge output",
         [](Gles1GuestPackets& g) {
             g.cmd("glReadPixels", {0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0x7FFFFFF0u});
         },
         "OP_glReadPixels: no room for the reply"},
        {"the packet ends before its fields",
         [](Gles1GuestPackets& g) { g.cmd("glGenTextures", {1}); },
         "OP_glGenTextures: the arguments run past the packet"},
    };
    Connection healthy(GetParam());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection broken(GetParam());
        k.write(broken.guest);
        testing::internal::CaptureStderr();
        broken.send();
        EXPECT_TRUE(broken.closed());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(k.refusal), std::string::npos) << log;

        expectScene(healthy, dataScene);
    }
}

INSTANTIATE_TEST_SUITE_P(Checksum, Gles1StreamTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
