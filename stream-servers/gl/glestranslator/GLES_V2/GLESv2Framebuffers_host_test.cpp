// Framebuffers and renderbuffers of the GLES 2/3 translator on Mesa's GLES: rendering into
// textures and renderbuffers through our entries only, the guest's default framebuffer as a
// host framebuffer object of the context's own (multisampled too), the records, and refused
// arguments that leave records, host state and outputs as they were.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using nimbrel::test::setTestCurrentGLESContext;

namespace {

// One side length serves the surface, the textures and the stored renderbuffers, so quads, blits
// and reads map pixel to pixel. A quad that ends at x = 0 covers columns 0 to 7 of the 16, which
// is why the tests probe columns 2 and 13.
constexpr int kSize = 16;
using Rgba = std::vector<uint8_t>;
// Channels of 0.0 and 1.0 become exactly 0 and 255 in 8 bits, so the tests compare whole pixels
// without a tolerance.
const Rgba kRed = {255, 0, 0, 255};
const Rgba kGreen = {0, 255, 0, 255};
const Rgba kBlue = {0, 0, 255, 255};

// A full-screen quad in one colour at one depth.
constexpr char kFlatVertex[] =
    "#version 300 es\n"
    "layout(location = 0) in vec2 pos;\n"
    "uniform float z;\n"
    "out vec2 uv;\n"
    "void main() { gl_Position = vec4(pos, z, 1.0); uv = pos * 0.5 + 0.5; }\n";
// The second output is the inverse of the colour with alpha kept at 1: red (1, 0, 0, 1) gives (0,
// 1, 1, 1). It reaches an image only when a second draw buffer is enabled; otherwise it is
// dropped.
constexpr char kFlatFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform vec4 color;\n"
    "layout(location = 0) out vec4 out0;\n"
    "layout(location = 1) out vec4 out1;\n"
    "void main() { out0 = color; out1 = vec4(1.0) - vec4(color.rgb, 0.0); }\n";
// It has no `color` uniform, so what it draws can come only from the texture bound to
// GL_TEXTURE_2D.
constexpr char kSampleFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform sampler2D tex;\n"
    "in vec2 uv;\n"
    "out vec4 outColor;\n"
    "void main() { outColor = texture(tex, uv); }\n";

// Fixture for all the tests here. Work goes through the gles2 entries, then is checked from three
// sides: the guest's queries, the records (fbRecord, rbRecord) and the host itself through D,
// which bypasses the translator. A test that needs a default framebuffer must call
// initDefaultFramebuffer first.
class Gles2Framebuffers : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize> {
protected:
    // The variables are set before the base class sets up, so that whatever it starts already sees
    // them. The last argument of 1 replaces a value inherited from the shell.
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Tests may end with another context current, so ctx is made current again before the host
    // deletion and the base teardown. Deleting name 0 is a no-op in GL, so a test that never
    // called initDefaultFramebuffer needs no special case.
    void TearDown() override {
        for (GLESv2Context* extra : extraContexts) s_gles->deleteGLESContext(extra);
        setTestCurrentGLESContext(ctx);
        const GLuint surface[] = {colorRb, depthRb};
        D::glDeleteRenderbuffers(2, surface);
        Gles2MesaTest::TearDown();
    }

    // The default framebuffer as make-current gives a pbuffer: a host framebuffer object.
    void initDefaultFramebuffer(GLESv2Context* c, GLint samples) {
        // Both groups of arguments give the same size, formats, sample count and renderbuffers, so
        // drawing and reading share one surface. The renderbuffers are host names kept in the
        // fixture, which TearDown deletes.
        c->initDefaultFramebuffer(kSize, kSize, GL_RGBA8, GL_DEPTH24_STENCIL8, samples,
                                  &colorRb, &depthRb, kSize, kSize, GL_RGBA8,
                                  GL_DEPTH24_STENCIL8, samples, &colorRb, &depthRb);
        // Sets the record to guest name 0, then binds 0 through the entry, which puts the
        // context's own framebuffer object in place on the host. Rendering to name 0 in the tests
        // depends on that bind.
        c->setFramebufferBinding(GL_FRAMEBUFFER, 0);
        gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // Another context of the same share group, current from now on.
    GLESv2Context* makeCurrentContext(int major) {
        // The context is listed for TearDown at once and made current before initContext runs.
        // Passing the fixture's group is what makes its textures and renderbuffers common with
        // ctx; framebuffers stay separate.
        auto* c = static_cast<GLESv2Context*>(
            s_gles->createGLESContext(major, 0, &globalNameSpace, nullptr));
        extraContexts.push_back(c);
        setTestCurrentGLESContext(c);
        s_gles->initContext(c, group);
        return c;
    }

    // Runs a call that is expected to be refused, keeps its messages out of the test log and
    // returns the guest error. Reading the error also clears it, so one case does not leak into
    // the next; callers must leave no error pending beforehand. GoogleTest allows one stderr
    // capture at a time, so the call must not use attachmentParam, which captures too.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
    // Asks the host directly, so object names come back as host names and must be compared with
    // global names. A failed query leaves the -1 in place.
    static GLint hostInt(GLenum pname) {
        GLint v = -1;
        D::glGetIntegerv(pname, &v);
        return v;
    }
    // Builds a program through the guest entries. `linked` starts at 0, so a status query that
    // writes nothing also fails the check; the name is returned either way, since EXPECT does not
    // stop the test.
    static GLuint program(const char* vs, const char* fs) {
        const GLuint p = gles2::glCreateProgram();
        for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, {GL_FRAGMENT_SHADER, fs}}) {
            const GLuint s = gles2::glCreateShader(type);
            gles2::glShaderSource(s, 1, &text, nullptr);
            gles2::glCompileShader(s);
            gles2::glAttachShader(p, s);
        }
        gles2::glLinkProgram(p);
        GLint linked = 0;
        gles2::glGetProgramiv(p, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        return p;
    }
    // A quad over x in [x0, x1] at depth z, in colour.
    static void drawQuad(GLuint prog, float x0, float x1, float z, const float color[4]) {
        // Four corners in strip order, always the full height. With the default depth range, z
        // maps to z * 0.5 + 0.5, so z = 0.5 is stored as 0.75.
        const float quad[] = {x0, -1, x1, -1, x0, 1, x1, 1};
        gles2::glUseProgram(prog);
        gles2::glUniform1f(gles2::glGetUniformLocation(prog, "z"), z);
        // For a program without this uniform the location is -1, which GL ignores silently, so the
        // sampling program can use the same helper.
        gles2::glUniform4fv(gles2::glGetUniformLocation(prog, "color"), 1, color);
        gles2::glEnableVertexAttribArray(0);
        // The vertices are a client array on this function's stack, read when the draw is issued.
        // The draw must therefore stay in this function, and no buffer may be bound to
        // GL_ARRAY_BUFFER, or the pointer would be taken as an offset.
        gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, quad, sizeof(quad));
        gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    // Reads from whatever is bound for reading, through its current read buffer. A refused read
    // leaves four zeros, which match no expected colour because those all have alpha 255.
    static Rgba pixel(int x, int y) {
        Rgba rgba(4);
        gles2::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }
    // Returns a texture with level 0 only, left bound to GL_TEXTURE_2D. The nearest filters are
    // needed: the default minification filter uses mipmaps, and without them the texture would be
    // incomplete and could not be sampled.
    static GLuint texture2D(GLenum internalformat, GLenum format, GLenum type) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(GL_TEXTURE_2D, t);
        gles2::glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalformat), kSize, kSize, 0,
                            format, type, nullptr);
        gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return t;
    }
    // A renderbuffer with storage, left bound.
    static GLuint storedRenderbuffer(GLenum internalformat) {
        GLuint rb = 0;
        gles2::glGenRenderbuffers(1, &rb);
        gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
        gles2::glRenderbufferStorage(GL_RENDERBUFFER, internalformat, kSize, kSize);
        return rb;
    }
    // The default target binds the new framebuffer for both drawing and reading. Passing
    // GL_DRAW_FRAMEBUFFER leaves the read binding alone, which several tests use to keep two
    // different framebuffers bound.
    static GLuint boundFramebuffer(GLenum target = GL_FRAMEBUFFER) {
        GLuint fb = 0;
        gles2::glGenFramebuffers(1, &fb);
        gles2::glBindFramebuffer(target, fb);
        return fb;
    }
    // The starting value 0x7777 shows whether the getter wrote at all: a refused query has to
    // answer 0. Unlike quietError, this leaves the error pending, so the caller checks it with
    // glGetError afterwards.
    static GLint attachmentParam(GLenum target, GLenum attachment, GLenum pname) {
        GLint v = 0x7777;
        testing::internal::CaptureStderr();
        gles2::glGetFramebufferAttachmentParameteriv(target, attachment, pname, &v);
        testing::internal::GetCapturedStderr();
        return v;
    }
    // Looks in the fixture's ctx, not in the current context, so it does not suit framebuffers
    // made on a context from makeCurrentContext.
    FramebufferData* fbRecord(GLuint name) { return ctx->getFramebufferData(name); }
    RenderbufferData* rbRecord(GLuint name) {
        return static_cast<RenderbufferData*>(
            group->getObjectData(NamedObjectType::RENDERBUFFER, name));
    }

    // Host names, not guest names; 0 until initDefaultFramebuffer has run.
    GLuint colorRb = 0;
    GLuint depthRb = 0;
    std::vector<GLESv2Context*> extraContexts;
};

// Renders to a texture with a depth renderbuffer, then samples that texture while drawing on the
// default framebuffer, so both the attachments and the way back to name 0 have to work.
TEST_F(Gles2Framebuffers, DepthTestedRenderToTextureIsSampledOnTheDefaultFramebuffer) {
    initDefaultFramebuffer(ctx, 0);
    const GLuint flat = program(kFlatVertex, kFlatFragment);
    const GLuint sample = program(kFlatVertex, kSampleFragment);
    const GLuint tex = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint depth = storedRenderbuffer(GL_DEPTH24_STENCIL8);
    const GLuint fb = boundFramebuffer();
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                     depth);
    ASSERT_EQ(gles2::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    gles2::glViewport(0, 0, kSize, kSize);
    gles2::glClearColor(0, 0, 0, 1);
    // The depth clear value is 1.0 by default, so the first quad passes everywhere under the
    // default GL_LESS test.
    gles2::glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gles2::glEnable(GL_DEPTH_TEST);
    const float red[] = {1, 0, 0, 1}, green[] = {0, 1, 0, 1}, blue[] = {0, 0, 1, 1};
    // Stored depths in order are 0.5, 0.75 and 0.25. Red passes against 1.0, green fails against
    // 0.5, and blue passes on the left half only. Without a working depth attachment green would
    // show on the right.
    drawQuad(flat, -1, 1, 0.0f, red);
    drawQuad(flat, -1, 1, 0.5f, green);   // behind: rejected
    drawQuad(flat, -1, 0, -0.5f, blue);   // in front, left half
    // The later draw on the default framebuffer clears only colour, so it must not depend on depth
    // values there.
    gles2::glDisable(GL_DEPTH_TEST);
    EXPECT_EQ(pixel(2, 8), kBlue);
    EXPECT_EQ(pixel(13, 8), kRed);

    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The guest's name 0 must reach the host as the context's own object, not as host framebuffer
    // 0.
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_DRAW_FRAMEBUFFER_BINDING)),
              ctx->getDefaultFBOGlobalName());
    // Clears to opaque black, so the blue and red checked below can only come from the sampled
    // texture. The texture is no longer attached to the bound framebuffer, so sampling it makes no
    // feedback loop.
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    gles2::glBindTexture(GL_TEXTURE_2D, tex);
    drawQuad(sample, -1, 1, 0.0f, red);
    EXPECT_EQ(pixel(2, 8), kBlue);
    EXPECT_EQ(pixel(13, 8), kRed);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glDeleteFramebuffers(1, &fb);
}

// One draw writes a colour to the first texture and its inverse to the second; switching the read
// buffer then picks which of them glReadPixels sees.
TEST_F(Gles2Framebuffers, OneDrawFillsTwoColourAttachmentsReadThroughReadBuffer) {
    const GLuint flat = program(kFlatVertex, kFlatFragment);
    const GLuint tex0 = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint tex1 = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint fb = boundFramebuffer();
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex0, 0);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, tex1, 0);
    const GLenum bufs[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    // A new framebuffer object draws only to GL_COLOR_ATTACHMENT0. Without this call the second
    // texture would get nothing from the draw.
    gles2::glDrawBuffers(2, bufs);
    EXPECT_EQ(fbRecord(fb)->getDrawBuffers(), (std::vector<GLenum>{bufs[0], bufs[1]}));
    gles2::glViewport(0, 0, kSize, kSize);
    const float red[] = {1, 0, 0, 1};
    drawQuad(flat, -1, 1, 0.0f, red);
    EXPECT_EQ(pixel(5, 5), kRed);
    gles2::glReadBuffer(GL_COLOR_ATTACHMENT1);
    EXPECT_EQ(fbRecord(fb)->getReadBuffer(), static_cast<GLenum>(GL_COLOR_ATTACHMENT1));
    // The inverse of red: 1 - 1 = 0 in the red channel, 1 - 0 = 1 in green and blue, and alpha
    // unchanged.
    EXPECT_EQ(pixel(5, 5), (Rgba{0, 255, 255, 255}));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Framebuffers, BlitFromFourSampleRenderbufferResolvesIntoTexture) {
    GLuint ms = 0;
    gles2::glGenRenderbuffers(1, &ms);
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, ms);
    gles2::glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, kSize, kSize);
    // The record and the guest query are both expected to give exactly 4, although GLES permits a
    // host to allocate more samples than were asked for.
    EXPECT_EQ(rbRecord(ms)->samples, 4);
    GLint samples = 0;
    gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
    EXPECT_EQ(samples, 4);
    const GLuint msFb = boundFramebuffer();
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, ms);
    gles2::glClearColor(0, 1, 0, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);

    const GLuint tex = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    // Binding for drawing only keeps the multisampled framebuffer as the read binding, and so as
    // the source of the blit.
    const GLuint resolved = boundFramebuffer(GL_DRAW_FRAMEBUFFER);
    gles2::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex,
                                  0);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), msFb);
    // A multisampled source needs equal rectangles and matching colour formats, which is why both
    // images are GL_RGBA8 and neither side is scaled.
    gles2::glBlitFramebuffer(0, 0, kSize, kSize, 0, 0, kSize, kSize, GL_COLOR_BUFFER_BIT,
                             GL_NEAREST);
    // GLES refuses glReadPixels on a multisampled framebuffer object, so the resolved one has to
    // become the read binding before the pixel is checked.
    gles2::glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved);
    EXPECT_EQ(pixel(7, 7), kGreen);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The read framebuffer is the one that must be complete, whatever is bound for drawing.
    boundFramebuffer(GL_DRAW_FRAMEBUFFER);
    // The new draw framebuffer has no attachments, hence incomplete. The host is asked directly to
    // prove this before the read; a check made on the draw binding would refuse the read below.
    ASSERT_NE(D::glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_EQ(pixel(7, 7), kGreen);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The guest sees the names GLES gives a default framebuffer (GL_BACK, GL_DEPTH, GL_STENCIL), while
// the host works on an object with attachment points. Each part checks one direction of that
// translation.
TEST_F(Gles2Framebuffers, DefaultFramebufferTranslatesItsNames) {
    initDefaultFramebuffer(ctx, 0);
    const GLuint own = ctx->getDefaultFBOGlobalName();
    ASSERT_NE(own, 0u);
    const GLuint fb = boundFramebuffer();
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_DRAW_FRAMEBUFFER_BINDING)), own);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_READ_FRAMEBUFFER_BINDING)), own);
    // The record keeps the guest's 0 while the host has the object's name, so guest queries never
    // need the host name.
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), 0u);

    // On the host the colour image is a renderbuffer attachment, yet the guest has to be told
    // GL_FRAMEBUFFER_DEFAULT.
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE),
              GL_FRAMEBUFFER_DEFAULT);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE), 24);
    struct Refused {
        GLenum attachment, pname, error;
    };
    // The first two name attachment points, which exist only on framebuffer objects, so the
    // operation is invalid. The third uses a valid name but asks for an object name, which a
    // default framebuffer does not have, so the parameter is the invalid enum.
    for (const Refused& r : {
             Refused{GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                     GL_INVALID_OPERATION},
             Refused{GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE,
                     GL_INVALID_OPERATION},
             Refused{GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, GL_INVALID_ENUM},
         }) {
        EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, r.attachment, r.pname), 0) << r.attachment;
        EXPECT_EQ(gles2::glGetError(), r.error) << r.attachment;
    }

    // Draw and read buffers: GL_BACK is the object's colour attachment on the host.
    const GLenum none = GL_NONE, back = GL_BACK;
    // GL_NONE goes first so that the following GL_BACK is a visible change on the host, not the
    // value that was there already.
    gles2::glDrawBuffers(1, &none);
    EXPECT_EQ(hostInt(GL_DRAW_BUFFER0), GL_NONE);
    gles2::glDrawBuffers(1, &back);
    EXPECT_EQ(hostInt(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT0);
    // The record holds the translated attachment point, not the GL_BACK that the guest passed.
    EXPECT_EQ(ctx->getDefaultFBODrawBuffer(), static_cast<GLenum>(GL_COLOR_ATTACHMENT0));
    const GLenum two[] = {GL_BACK, GL_NONE};
    // Both entries are acceptable by themselves; it is the count that is refused, since a default
    // framebuffer takes exactly one draw buffer.
    EXPECT_EQ(quietError([&] { gles2::glDrawBuffers(2, two); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    const GLenum attachment0 = GL_COLOR_ATTACHMENT0;
    EXPECT_EQ(quietError([&] { gles2::glDrawBuffers(1, &attachment0); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    gles2::glReadBuffer(GL_BACK);
    EXPECT_EQ(hostInt(GL_READ_BUFFER), GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(quietError([] { gles2::glReadBuffer(GL_COLOR_ATTACHMENT0); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // Invalidation: the default names become attachment points only on the default
    // framebuffer; on an object the host refuses GL_DEPTH itself.
    const GLenum depthOnly = GL_DEPTH;
    const GLenum defaultNames[] = {GL_COLOR, GL_DEPTH, GL_STENCIL};
    gles2::glInvalidateFramebuffer(GL_FRAMEBUFFER, 3, defaultNames);
    gles2::glInvalidateSubFramebuffer(GL_FRAMEBUFFER, 1, &depthOnly, 0, 0, 4, 4);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fb);
    gles2::glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &depthOnly);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// Sets up one framebuffer with a known texture and draw buffer, then runs every refused call
// against it and checks after each that nothing moved.
TEST_F(Gles2Framebuffers, RefusedArgumentsChangeNothing) {
    const GLuint fb = boundFramebuffer();
    const GLuint tex = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    const GLenum one = GL_COLOR_ATTACHMENT0;
    gles2::glDrawBuffers(1, &one);
    const GLint maxDrawBuffers = ctx->getCaps()->maxDrawBuffers;
    // One entry more than the limit, each of them valid, so that only the count can be the reason
    // for the refusal.
    std::vector<GLenum> tooMany(static_cast<size_t>(maxDrawBuffers) + 1, GL_NONE);
    GLint maxColor = 0;
    gles2::glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxColor);
    // The first point past the limit: with 8 colour attachments the valid ones are 0 to 7 and this
    // is number 8.
    const GLenum pastColor = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(maxColor);
    // Only the last of 100000 entries is wrong, so the list has to be checked to its end, and its
    // length exceeds the number of attachment points by far.
    std::vector<GLenum> longList(100000, GL_COLOR_ATTACHMENT0);
    longList.back() = pastColor;
    struct Case {
        const char* what;
        std::function<void()> call;
        GLenum error;
    };
    // Several cases pass a null list, or INT_MAX with a short one. They pass only if the count is
    // refused before any entry is read.
    const Case cases[] = {
        {"draw buffers n < 0", [] { gles2::glDrawBuffers(-1, nullptr); }, GL_INVALID_VALUE},
        {"draw buffers n > max",
         [&] { gles2::glDrawBuffers(static_cast<GLsizei>(tooMany.size()), tooMany.data()); },
         GL_INVALID_VALUE},
        {"draw buffers INT_MAX", [&] { gles2::glDrawBuffers(INT_MAX, tooMany.data()); },
         GL_INVALID_VALUE},
        {"invalidate n < 0",
         [] { gles2::glInvalidateFramebuffer(GL_FRAMEBUFFER, -1, nullptr); }, GL_INVALID_VALUE},
        {"invalidate sub n = INT_MIN",
         [] { gles2::glInvalidateSubFramebuffer(GL_FRAMEBUFFER, INT_MIN, nullptr, 0, 0, 1, 1); },
         GL_INVALID_VALUE},
        {"invalidate past the colour points",
         [&] {
             gles2::glInvalidateFramebuffer(GL_FRAMEBUFFER,
                                            static_cast<GLsizei>(longList.size()),
                                            longList.data());
         },
         GL_INVALID_OPERATION},
        {"invalidate target", [&] { gles2::glInvalidateFramebuffer(GL_TEXTURE_2D, 1, &one); },
         GL_INVALID_ENUM},
        {"bind target", [] { gles2::glBindFramebuffer(GL_RENDERBUFFER, 0); }, GL_INVALID_ENUM},
        {"attach past the points",
         [&] {
             // The texture, target and level are the valid ones used in the setup, which leaves
             // the attachment point as the only reason for the error.
             gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + 16,
                                           GL_TEXTURE_2D, tex, 0);
         },
         GL_INVALID_ENUM},
        {"attach unknown texture",
         [] {
             // Attaching a texture name that was never generated is refused, and
             // GL_COLOR_ATTACHMENT1 must stay empty in the record; the loop checks that point for
             // this case.
             gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D,
                                           0xFFFFFFF0u, 0);
         },
         GL_INVALID_OPERATION},
        {"storage with nothing bound",
         [] { gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4); },
         GL_INVALID_OPERATION},
        {"multisample storage with nothing bound",
         [] { gles2::glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, 4, 4); },
         GL_INVALID_OPERATION},
        {"gen framebuffers n < 0", [] { gles2::glGenFramebuffers(-5, nullptr); },
         GL_INVALID_VALUE},
        {"delete renderbuffers n < 0", [] { gles2::glDeleteRenderbuffers(-5, nullptr); },
         GL_INVALID_VALUE},
    };
    // The two storage cases depend on no renderbuffer being bound.
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(quietError(c.call), c.error) << c.what;
        EXPECT_EQ(fbRecord(fb)->getDrawBuffers(), (std::vector<GLenum>{one})) << c.what;
        EXPECT_EQ(fbRecord(fb)->getAttachment(GL_COLOR_ATTACHMENT0), tex) << c.what;
        EXPECT_EQ(fbRecord(fb)->getAttachment(GL_COLOR_ATTACHMENT1), 0u) << c.what;
        // quietError has already taken the guest's error; this makes sure that none remains on the
        // host either.
        EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.what;
    }

    // Status: no answer for a refused target or without a context, never "complete".
    EXPECT_EQ(gles2::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Starts at 1 so that the 0 expected after the refused target has to be written by the call.
    GLenum status = 1;
    EXPECT_EQ(quietError([&] { status = gles2::glCheckFramebufferStatus(GL_TEXTURE_2D); }),
              static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(status, 0u);
    // From here until ctx is set again there is no current context. stderr is captured by hand
    // because quietError would go on to call glGetError. Restoring ctx is needed for the checks
    // that follow.
    setTestCurrentGLESContext(nullptr);
    testing::internal::CaptureStderr();
    status = gles2::glCheckFramebufferStatus(GL_FRAMEBUFFER);
    GLint out = 0x7777;
    gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &out);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out, 0);
    setTestCurrentGLESContext(ctx);

    // Refusing getters answer 0.
    out = 0x7777;
    EXPECT_EQ(quietError([&] {
                  gles2::glGetRenderbufferParameteriv(GL_TEXTURE_2D, GL_RENDERBUFFER_WIDTH, &out);
              }),
              static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(out, 0);
    // Nothing is attached at this point, so it has no texture level to report: the answer is 0 and
    // the error is read on the next statement.
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1,
                              GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL),
              0);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

TEST_F(Gles2Framebuffers, RecordsAnswerInGuestNames) {
    GLuint rb = 0;
    gles2::glGenRenderbuffers(1, &rb);
    // Generating only reserves a name; it becomes a renderbuffer with its first bind. Framebuffers
    // follow the same rule below.
    EXPECT_FALSE(gles2::glIsRenderbuffer(rb));
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
    EXPECT_TRUE(gles2::glIsRenderbuffer(rb));
    // Unequal sides make a swap of width and height show up in the record.
    gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 4, 2);
    EXPECT_EQ(rbRecord(rb)->internalFormat, static_cast<GLenum>(GL_RGB565));
    EXPECT_EQ(rbRecord(rb)->width, 4u);
    EXPECT_EQ(rbRecord(rb)->height, 2u);
    GLint width = 0;
    gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    EXPECT_EQ(width, 4);

    GLuint fb = 0;
    gles2::glGenFramebuffers(1, &fb);
    EXPECT_FALSE(gles2::glIsFramebuffer(fb));
    EXPECT_FALSE(gles2::glIsFramebuffer(0));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fb);
    EXPECT_TRUE(gles2::glIsFramebuffer(fb));
    // Names never generated are taken at first use (the host, as GLES, refuses to attach an
    // object that was never bound: that error is the host's own, kept for the guest).
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 321);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_TRUE(gles2::glIsRenderbuffer(321));
    // The record keeps the attachment even though the host refused it, so record and host differ
    // here. The queries for GL_DEPTH_ATTACHMENT further down answer 321 from that record.
    EXPECT_EQ(rbRecord(321)->attachedFramebuffer, fb);
    EXPECT_EQ(rbRecord(321)->attachedPoint, static_cast<GLenum>(GL_DEPTH_ATTACHMENT));
    gles2::glBindFramebuffer(GL_READ_FRAMEBUFFER, 55);
    EXPECT_TRUE(gles2::glIsFramebuffer(55));
    EXPECT_NE(ctx->getFramebufferGlobalName(55), 0u);
    // Name 0 in a deletion list is passed over: the read binding stays.
    gles2::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The draw binding is 0 at this moment. A deletion that merely compared names would take 0 for
    // the bound framebuffer and reset both bindings, losing 55.
    const GLuint zero = 0;
    gles2::glDeleteFramebuffers(1, &zero);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), 55u);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fb);

    // Texture 7 at colour 0 answers 7 (not its host name) and GL_TEXTURE.
    gles2::glBindTexture(GL_TEXTURE_2D, 7);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // If guest and host names happened to be equal, the next check could not tell which of them
    // the query returned.
    ASSERT_NE(gles2::glGetGlobalTexName(7), 7u);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 7, 0);
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME),
              7);
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE),
              GL_TEXTURE);
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME),
              321);
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE),
              GL_RENDERBUFFER);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // Deleting a framebuffer bound for drawing returns both bindings to the default.
    gles2::glDeleteFramebuffers(1, &fb);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER), 0u);
    EXPECT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), 0u);
    EXPECT_FALSE(gles2::glIsFramebuffer(fb));
}

// Three framebuffers are used: one not bound at deletion time, one bound for reading and one for
// drawing. Deleting an object must clear it from the bound ones that hold it and leave the rest as
// they are.
TEST_F(Gles2Framebuffers, DeletionDetachesFromBoundFramebuffersOnly) {
    const GLuint tex = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint other = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint rb = storedRenderbuffer(GL_DEPTH_COMPONENT16);

    // Its attachment is made while it is bound; the next boundFramebuffer call then replaces it on
    // both targets.
    const GLuint unbound = boundFramebuffer();
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
    const GLuint read = boundFramebuffer();
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
    const GLuint draw = boundFramebuffer(GL_DRAW_FRAMEBUFFER);
    gles2::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                  other, 0);
    ASSERT_EQ(ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER), read);

    gles2::glDeleteTextures(1, &tex);
    EXPECT_EQ(fbRecord(read)->getAttachment(GL_COLOR_ATTACHMENT0), 0u);
    GLint hostType = -1;
    // The host is asked as well as the record, because the attachment has to be gone on both
    // sides.
    D::glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &hostType);
    EXPECT_EQ(hostType, GL_NONE);
    EXPECT_EQ(fbRecord(draw)->getAttachment(GL_COLOR_ATTACHMENT0), other);

    gles2::glDeleteRenderbuffers(1, &rb);
    EXPECT_EQ(fbRecord(read)->getAttachment(GL_DEPTH_ATTACHMENT), 0u);
    // The record of an unbound framebuffer goes on naming rb after the renderbuffer is deleted, so
    // a name found in a record need not belong to a living object.
    EXPECT_EQ(fbRecord(unbound)->getAttachment(GL_DEPTH_ATTACHMENT), rb);
    EXPECT_FALSE(gles2::glIsRenderbuffer(rb));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Framebuffers, ImageBackedRenderbufferAnswersFromItsTexture) {
    // Storage from an EGL image: the record links the image's host texture.
    auto image = std::make_shared<NamedObject>(GenNameInfo(NamedObjectType::TEXTURE),
                                               &globalNameSpace);
    // Fills the image's texture on the host directly, without the translator knowing. The 8 by 4
    // size differs from kSize, so answers taken from any other texture would be noticed.
    D::glBindTexture(GL_TEXTURE_2D, image->getGlobalName());
    D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Binding a guest texture through the entry afterwards brings host and record back into step,
    // and gives a known binding to compare with once the queries are done.
    const GLuint bound = texture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint rb = 0;
    gles2::glGenRenderbuffers(1, &rb);
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
    // Links the image by hand, which is all the getters and the attachment below need to treat the
    // renderbuffer as image-backed.
    rbRecord(rb)->eglImageTexture = image;

    const std::pair<GLenum, GLint> answers[] = {
        {GL_RENDERBUFFER_WIDTH, 8}, {GL_RENDERBUFFER_HEIGHT, 4},
        {GL_RENDERBUFFER_INTERNAL_FORMAT, GL_RGBA8}, {GL_RENDERBUFFER_RED_SIZE, 8},
        {GL_RENDERBUFFER_STENCIL_SIZE, 0}, {GL_RENDERBUFFER_SAMPLES, 0}};
    for (const auto& [pname, expected] : answers) {
        GLint v = -1;
        gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, pname, &v);
        EXPECT_EQ(v, expected) << pname;
    }
    // Reading the image's values must not disturb the guest's own texture binding on the host.
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_TEXTURE_BINDING_2D)),
              gles2::glGetGlobalTexName(bound));

    // Attached, the image's texture stands in for it on the host.
    boundFramebuffer();
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    GLint hostName = 0;
    D::glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &hostName);
    // The two sides differ on purpose: the host reports the image's texture, while the guest must
    // still get back the renderbuffer name it attached.
    EXPECT_EQ(static_cast<GLuint>(hostName), image->getGlobalName());
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME),
              static_cast<GLint>(rb));

    // New storage ends the link.
    gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 2, 2);
    // Only the record's reference is dropped; the local `image` still holds the texture. The width
    // below must be the new 2, not the image's 8.
    EXPECT_EQ(rbRecord(rb)->eglImageTexture, nullptr);
    GLint width = 0;
    gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Framebuffers, LayersAndFramebufferParameters) {
    GLuint array = 0;
    gles2::glGenTextures(1, &array);
    gles2::glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    gles2::glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 4, 4, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        nullptr);
    const GLuint fb = boundFramebuffer();
    // Layer 2 is the last of the three. The call takes no texture target, so the
    // GL_TEXTURE_2D_ARRAY expected in the record has to come from the texture itself.
    gles2::glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0, 2);
    GLenum target = 0;
    EXPECT_EQ(fbRecord(fb)->getAttachment(GL_COLOR_ATTACHMENT0, &target), array);
    EXPECT_EQ(target, static_cast<GLenum>(GL_TEXTURE_2D_ARRAY));
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LAYER),
              2);
    EXPECT_EQ(attachmentParam(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE),
              GL_TEXTURE);
    EXPECT_EQ(gles2::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    // A framebuffer without attachments takes its size from its parameters.
    boundFramebuffer();
    // The default width is 0 on a new framebuffer, so reading back 8 shows that the value was
    // stored.
    gles2::glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 8);
    GLint width = 0;
    gles2::glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, &width);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The multisampled default framebuffer reads back resolved, on GLES 3 and GLES 2 contexts; the
// scissor test, the renderbuffer and draw bindings survive and the read binding is the default.
class Gles2MultisampledDefault : public Gles2Framebuffers,
                                 public testing::WithParamInterface<int> {};

// Clears the whole surface blue, then the 4 by 4 corner red under the scissor, and reads
// everything back with the scissor still on. The rest checks that the resolve on the way left no
// trace in bindings, state or names.
TEST_P(Gles2MultisampledDefault, ReadPixelsResolvesUnderScissor) {
    GLESv2Context* c = GetParam() == 3 ? ctx : makeCurrentContext(2);
    initDefaultFramebuffer(c, 4);
    ASSERT_EQ(c->getDefaultFBOSamples(), 4);
    GLint hostSamples = 0;
    // The record alone would not show that the host surface is really multisampled; without that
    // the read would never take the resolving path.
    D::glGetIntegerv(GL_SAMPLES, &hostSamples);
    ASSERT_EQ(hostSamples, 4);
    gles2::glClearColor(0, 0, 1, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    gles2::glEnable(GL_SCISSOR_TEST);
    gles2::glScissor(0, 0, 4, 4);
    gles2::glClearColor(1, 0, 0, 1);
    gles2::glClear(GL_COLOR_BUFFER_BIT);

    const GLuint rb = storedRenderbuffer(GL_RGBA8);
    GLuint draw = 0;
    // On GLES 3 a separate draw framebuffer is bound, so the read must restore two different
    // bindings. The GLES 2 run keeps name 0 for both and `draw` stays 0.
    if (GetParam() == 3) {
        draw = boundFramebuffer(GL_DRAW_FRAMEBUFFER);
        gles2::glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                         GL_RENDERBUFFER, rb);
    }
    const GLuint hostDraw = static_cast<GLuint>(hostInt(GL_DRAW_FRAMEBUFFER_BINDING));

    // The filler 0x11 appears in neither colour, so pixels that the read did not write fail the
    // comparison.
    std::vector<uint8_t> all(kSize * kSize * 4, 0x11);
    gles2::glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, all.data());
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Rgba(all.begin(), all.begin() + 4), kRed);
    // Pixel (15, 15) starts at byte 255 * 4 = 1020 and lies outside the 4 by 4 scissor box. A blit
    // obeys the scissor test, so this pixel is blue only if the test was off during the resolve.
    const size_t farCorner = (kSize * kSize - 1) * 4;
    EXPECT_EQ(Rgba(all.begin() + farCorner, all.begin() + farCorner + 4), kBlue);

    // The guest's view and the host's are checked separately, since turning the test off for the
    // resolve and not restoring it could show in just one of them.
    EXPECT_TRUE(gles2::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(D::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_RENDERBUFFER_BINDING)),
              group->getGlobalName(NamedObjectType::RENDERBUFFER, rb));
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_DRAW_FRAMEBUFFER_BINDING)), hostDraw);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_READ_FRAMEBUFFER_BINDING)),
              c->getDefaultFBOGlobalName());
    EXPECT_EQ(c->getFramebufferBinding(GL_READ_FRAMEBUFFER), 0u);
    EXPECT_EQ(c->getFramebufferBinding(GL_DRAW_FRAMEBUFFER), draw);
    EXPECT_EQ(c->getRenderbufferBinding(), rb);
    // Nothing of the copy is left in the context's names.
    EXPECT_FALSE(c->isFramebuffer(draw + 1));
    // The names directly after the ones made here must be unused, as guest names spent on the
    // temporary copy would probably have landed there.
    EXPECT_FALSE(group->isObject(NamedObjectType::RENDERBUFFER, rb + 1));
    gles2::glDisable(GL_SCISSOR_TEST);
}

// The parameter is the GLES major version: 3 runs on the fixture's own context, 2 on an extra one
// in the same share group.
INSTANTIATE_TEST_SUITE_P(GlesMajor, Gles2MultisampledDefault, testing::Values(3, 2));

}  // namespace
