// EGL images and fence syncs on the host's Mesa, through the EGL and GLES 2/3 translators' own
// entry points: a texture image shared between share groups, its fences, the read-buffer blit,
// a renderbuffer backed by an image, images of the host EGL imported and targeted, malformed
// handles, and waits on fences behind long fragment work that hold up no other thread.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/EglEndToEnd.h"
#include "tests/support/GlesTestProgram.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;
using D = GLDispatch;
using Clock = std::chrono::steady_clock;

namespace {

using Pixels = std::vector<uint8_t>;
constexpr int kSize = 4;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

EGLImageKHR imageValue(uint64_t v) { return reinterpret_cast<EGLImageKHR>(v); }

// Four quadrants of different colours.
Pixels quadrants() {
    Pixels p(kSize * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            uint8_t* px = &p[(y * kSize + x) * 4];
            const int q = (y >= kSize / 2) * 2 + (x >= kSize / 2);
            const uint8_t colours[4][4] = {
                {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
            for (int c = 0; c < 4; ++c) px[c] = colours[q][c];
        }
    }
    return p;
}

Pixels flippedRows(const Pixels& p) {
    Pixels out(p.size());
    const size_t row = kSize * 4;
    for (int y = 0; y < kSize; ++y) {
        std::copy(p.begin() + y * row, p.begin() + (y + 1) * row,
                  out.begin() + (kSize - 1 - y) * row);
    }
    return out;
}

GLuint program(const char* fragment) {
    static const char kVertex[] =
        "#version 300 es\nlayout(location = 0) in vec2 pos;\nout vec2 uv;\n"
        "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n";
    return nimbrel::test::linkTranslatorProgram(kVertex, fragment);
}

void drawQuad() {
    static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    gles2::glEnableVertexAttribArray(0);
    gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad, sizeof(kQuad));
    gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

Pixels readBack() {
    Pixels out(kSize * kSize * 4);
    gles2::glReadPixelsWithDataSize(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                    static_cast<GLsizei>(out.size()));
    return out;
}

// What texture `name` on unit 0 shows, one texel per pixel.
Pixels sample(GLuint name) {
    const GLuint p = program(
        "#version 300 es\nprecision highp float;\nuniform sampler2D t;\nin vec2 uv;\n"
        "out vec4 color;\nvoid main() { color = texture(t, uv); }\n");
    gles2::glUseProgram(p);
    gles2::glBindTexture(GL_TEXTURE_2D, name);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    drawQuad();
    gles2::glUseProgram(0);
    gles2::glDeleteProgram(p);
    return readBack();
}

// Clears the quadrants of the current draw surface to the quadrants() colours.
void clearQuadrants() {
    const Pixels p = quadrants();
    gles2::glEnable(GL_SCISSOR_TEST);
    for (int q = 0; q < 4; ++q) {
        const int x = (q % 2) * kSize / 2;
        const int y = (q / 2) * kSize / 2;
        const uint8_t* c = &p[(y * kSize + x) * 4];
        gles2::glScissor(x, y, kSize / 2, kSize / 2);
        gles2::glClearColor(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, c[3] / 255.f);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }
    gles2::glDisable(GL_SCISSOR_TEST);
}

class ImagesEndToEnd : public ::testing::Test {
protected:
    struct Context {
        EGLSurface surface = EGL_NO_SURFACE;
        EGLContext context = EGL_NO_CONTEXT;
    };

    static void SetUpTestSuite() {
        nimbrel::test::initEndToEndDisplay(&s_dpy, &s_config);
    }
    void TearDown() override {
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (const Context& c : m_made) {
            egl::eglDestroyContext(s_dpy, c.context);
            egl::eglDestroySurface(s_dpy, c.surface);
        }
    }

    // A GLES 3.0 context (sharing with `share` when given) on a pbuffer of its own, current.
    Context makeCurrent(EGLContext share = EGL_NO_CONTEXT, int size = kSize) {
        Context c;
        const EGLint surfaceAttribs[] = {EGL_WIDTH, size, EGL_HEIGHT, size, EGL_NONE};
        c.surface = egl::eglCreatePbufferSurface(s_dpy, s_config, surfaceAttribs);
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3,
                                         EGL_CONTEXT_MINOR_VERSION_KHR, 0, EGL_NONE};
        c.context = egl::eglCreateContext(s_dpy, s_config, share, contextAttribs);
        EXPECT_NE(c.surface, EGL_NO_SURFACE);
        EXPECT_NE(c.context, EGL_NO_CONTEXT);
        m_made.push_back(c);
        bind(c);
        gles2::glViewport(0, 0, size, size);
        return c;
    }
    static void bind(const Context& c) {
        ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, c.surface, c.surface, c.context));
    }
    static GLESv2Context* current() {
        return static_cast<GLESv2Context*>(egl::eglIface()->getGLESContext());
    }
    // Texture `name` of the current context, filled from the default framebuffer showing the
    // quadrants.
    static void drawnTexture(GLuint name) {
        clearQuadrants();
        gles2::glBindTexture(GL_TEXTURE_2D, name);
        gles2::glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, kSize, kSize, 0);
        gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    }
    static EGLImageKHR textureImage(GLuint name) {
        return egl::eglCreateImageKHR(s_dpy, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR,
                                      reinterpret_cast<EGLClientBuffer>(uintptr_t{name}),
                                      nullptr);
    }
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    std::vector<Context> m_made;
};

TEST_F(ImagesEndToEnd, TextureImageIsSharedAcrossShareGroups) {
    const Context a = makeCurrent();
    drawnTexture(3);
    const GLuint hostName = gles2::glGetGlobalTexName(3);
    gles2::glBindTexture(GL_TEXTURE_2D, 4);  // never given storage
    EXPECT_EQ(textureImage(4), EGL_NO_IMAGE_KHR);
    const EGLImageKHR image = textureImage(3);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR);
    EXPECT_EQ(egl::eglGetNativeImageTAVORO(s_dpy, image), nullptr);
    EXPECT_NE(egl::eglSetImageFenceTAVORO(s_dpy, image), nullptr);

    const Context b = makeCurrent();  // a share group of its own
    gles2::glBindTexture(GL_TEXTURE_2D, 5);
    gles2::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles2::glGetGlobalTexName(5), hostName);
    EXPECT_EQ(sample(5), quadrants());
    // The forwarded extension function reaches the same entry on this GLES 3 context.
    using ImageTargetFn = void (*)(GLenum, GLeglImageOES);
    const auto forwarded =
        reinterpret_cast<ImageTargetFn>(egl::eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    ASSERT_NE(forwarded, nullptr);
    gles2::glBindTexture(GL_TEXTURE_2D, 6);
    forwarded(GL_TEXTURE_2D, image);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles2::glGetGlobalTexName(6), hostName);

    // Level 0 given again: texture 5 leaves the image, which keeps its pixels.
    const Pixels grey(kSize * kSize * 4, 0x80);
    gles2::glBindTexture(GL_TEXTURE_2D, 5);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        grey.data());
    EXPECT_NE(gles2::glGetGlobalTexName(5), hostName);
    EXPECT_EQ(sample(5), grey);
    bind(a);
    EXPECT_EQ(sample(3), quadrants());

    // The read-buffer blit copies what B shows into the image, upside down.
    bind(b);
    clearQuadrants();
    egl::eglBlitFromCurrentReadBufferTAVORO(s_dpy, image);
    gles2::glFinish();
    bind(a);
    EXPECT_EQ(sample(3), flippedRows(quadrants()));

    EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, image), EGL_TRUE);
    EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, image), EGL_FALSE);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
}

TEST_F(ImagesEndToEnd, ASecondFenceDeletesTheFirst) {
    makeCurrent();
    drawnTexture(3);
    const EGLImageKHR image = textureImage(3);
    const GLsync first = static_cast<GLsync>(egl::eglSetImageFenceTAVORO(s_dpy, image));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(D::glIsSync(first), GL_TRUE);
    const GLsync second = static_cast<GLsync>(egl::eglSetImageFenceTAVORO(s_dpy, image));
    // The host may hand out the first one's handle again, once it was deleted.
    EXPECT_TRUE(second == first || D::glIsSync(first) == GL_FALSE);
    EXPECT_EQ(D::glIsSync(second), GL_TRUE);
    egl::eglWaitImageFenceTAVORO(s_dpy, second);
    EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, image), EGL_TRUE);
    EXPECT_EQ(D::glIsSync(second), GL_FALSE);
}

// The renderbuffer's record and its framebuffers are set up through the context directly.
TEST_F(ImagesEndToEnd, RenderbufferTargetReattachesItsFramebuffer) {
    const Context a = makeCurrent();
    drawnTexture(3);
    const EGLImageKHR image = textureImage(3);
    const GLuint imageTexture = gles2::glGetGlobalTexName(3);

    makeCurrent();
    GLESv2Context* ctx = current();
    const ShareGroupPtr& group = ctx->shareGroup();
    EXPECT_EQ(quietError([&] {
                  gles2::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, image);
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));  // no renderbuffer bound
    group->genName(NamedObjectType::RENDERBUFFER, 7);
    auto rec = std::make_shared<RenderbufferData>();
    rec->attachedFramebuffer = 2;
    rec->attachedPoint = GL_COLOR_ATTACHMENT0;
    group->setObjectData(NamedObjectType::RENDERBUFFER, 7, rec);
    ctx->setRenderbufferBinding(7);
    ctx->genFramebufferName(2);
    ctx->genFramebufferName(3);
    const GLuint host2 = ctx->getFramebufferGlobalName(2);
    const GLuint host3 = ctx->getFramebufferGlobalName(3);
    ASSERT_NE(host2, 0u);
    ASSERT_NE(host3, 0u);
    ctx->setFramebufferBinding(GL_FRAMEBUFFER, 3);
    D::glBindFramebuffer(GL_FRAMEBUFFER, host3);

    EXPECT_EQ(quietError([&] {
                  gles2::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, imageValue(999));
              }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(quietError([&] { gles2::glEGLImageTargetRenderbufferStorageOES(GL_TEXTURE_2D, image); }),
              static_cast<GLenum>(GL_INVALID_ENUM));
    gles2::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, image);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(rec->eglImageTexture.get() != nullptr, true);
    GLint bound = 0;
    D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), host3);
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), host3);

    // Drawing into framebuffer 2 draws into the image.
    D::glBindFramebuffer(GL_FRAMEBUFFER, host2);
    GLint attached = 0;
    D::glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    EXPECT_EQ(static_cast<GLuint>(attached), imageTexture);
    D::glDisable(GL_SCISSOR_TEST);
    D::glClearColor(0, 1, 0, 1);
    D::glClear(GL_COLOR_BUFFER_BIT);
    D::glFinish();
    D::glBindFramebuffer(GL_FRAMEBUFFER, host3);
    ctx->setRenderbufferBinding(0);

    bind(a);
    Pixels green(kSize * kSize * 4, 0);
    for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
    EXPECT_EQ(sample(3), green);
}

// Images of the host EGL come in through the import entry; destroying the import leaves the
// host's image alone.
TEST_F(ImagesEndToEnd, ImportedHostImageReachesATexture) {
    const Context a = makeCurrent();
    drawnTexture(3);
    auto hostCreate = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(
        ::eglGetProcAddress("eglCreateImageKHR"));
    auto hostDestroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(
        ::eglGetProcAddress("eglDestroyImageKHR"));
    ASSERT_NE(hostCreate, nullptr);
    EGLDisplay hostDpy = static_cast<EGLDisplay>(egl::eglGetNativeDisplayTAVORO(s_dpy));
    EGLContext hostCtx = static_cast<EGLContext>(egl::eglGetNativeContextTAVORO(s_dpy, a.context));
    EGLImageKHR hostImage = hostCreate(
        hostDpy, hostCtx, EGL_GL_TEXTURE_2D_KHR,
        reinterpret_cast<EGLClientBuffer>(uintptr_t{gles2::glGetGlobalTexName(3)}), nullptr);
    ASSERT_NE(hostImage, EGL_NO_IMAGE_KHR) << std::hex << ::eglGetError();
    gles2::glFinish();

    const EGLImageKHR image = egl::eglImportImageTAVORO(s_dpy, hostImage);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR);
    EXPECT_EQ(egl::eglGetNativeImageTAVORO(s_dpy, image), hostImage);
    // Nothing is copied into an image whose size is not known yet.
    testing::internal::CaptureStderr();
    egl::eglBlitFromCurrentReadBufferTAVORO(s_dpy, image);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Tried to blit to internal image"), std::string::npos) << log;
    EXPECT_EQ(egl::eglSetImageInfoTAVORO(s_dpy, image, kSize, kSize, GL_RGBA8), EGL_TRUE);

    makeCurrent();
    gles2::glBindTexture(GL_TEXTURE_2D, 6);
    gles2::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(sample(6), quadrants());

    EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, image), EGL_TRUE);
    EXPECT_EQ(hostDestroy(hostDpy, hostImage), EGL_TRUE);  // still the host's to destroy
}

TEST_F(ImagesEndToEnd, MalformedImageHandles) {
    makeCurrent();
    drawnTexture(3);
    const EGLImageKHR image = textureImage(3);
    const uint64_t handle = reinterpret_cast<uintptr_t>(image);
    // A value wider than 32 bits is reported and stands for its low half.
    testing::internal::CaptureStderr();
    gles2::glBindTexture(GL_TEXTURE_2D, 8);
    gles2::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, imageValue((uint64_t{1} << 32) + handle));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("bad generic pointer"), std::string::npos) << log;
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles2::glGetGlobalTexName(8), gles2::glGetGlobalTexName(3));

    for (uint64_t bad : {uint64_t{0}, uint64_t{0xdead}, (uint64_t{1} << 32) + 0xdead}) {
        SCOPED_TRACE(bad);
        gles2::glBindTexture(GL_TEXTURE_2D, 9);
        const GLuint before = gles2::glGetGlobalTexName(9);
        EXPECT_EQ(quietError([&] {
                      gles2::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, imageValue(bad));
                      egl::eglBlitFromCurrentReadBufferTAVORO(s_dpy, imageValue(bad));
                      egl::eglWaitImageFenceTAVORO(s_dpy, nullptr);
                  }),
                  static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(gles2::glGetGlobalTexName(9), before);
        EXPECT_EQ(quietError([&] {
                      gles2::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER,
                                                                    imageValue(bad));
                  }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        testing::internal::CaptureStderr();
        EXPECT_EQ(egl::eglGetNativeImageTAVORO(s_dpy, imageValue(bad)), nullptr);
        EXPECT_EQ(egl::eglSetImageInfoTAVORO(s_dpy, imageValue(bad), 1, 1, GL_RGBA8), EGL_FALSE);
        EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, imageValue(bad)), EGL_FALSE);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(egl::eglDestroyImageKHR(s_dpy, imageValue((uint64_t{1} << 32) + handle)), EGL_TRUE);
    testing::internal::GetCapturedStderr();
}

// ---- Syncs.

// Fragment work long enough to keep a fence unsignalled for a while: `iterations` per pixel of
// a size x size surface.
class FragmentLoad {
public:
    FragmentLoad() {
        m_program = program(
            "#version 300 es\nprecision highp float;\nuniform int n;\nin vec2 uv;\n"
            "out vec4 color;\nvoid main() {\n  float c = uv.x;\n"
            "  for (int i = 0; i < n; ++i) c = fract(sin(c * 12.9898 + float(i)) * 43758.5);\n"
            "  color = vec4(c, 0.0, 0.0, 1.0);\n}\n");
    }
    ~FragmentLoad() { gles2::glDeleteProgram(m_program); }
    void draw(int iterations) {
        gles2::glUseProgram(m_program);
        gles2::glUniform1i(gles2::glGetUniformLocation(m_program, "n"), iterations);
        drawQuad();
        gles2::glUseProgram(0);
    }

private:
    GLuint m_program = 0;
};

constexpr int kLoadSize = 128;

TEST_F(ImagesEndToEnd, EglSyncTimesOutThenIsSatisfied) {
    makeCurrent(EGL_NO_CONTEXT, kLoadSize);
    FragmentLoad load;
    load.draw(20000);
    const EGLSyncKHR sync = egl::eglCreateSyncKHR(s_dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    ASSERT_NE(sync, reinterpret_cast<EGLSyncKHR>(0x42));
    EXPECT_EQ(egl::eglClientWaitSyncKHR(s_dpy, sync, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EGLint status = 0;
    EXPECT_EQ(egl::eglGetSyncAttribKHR(s_dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_TRUE);
    EXPECT_EQ(status, EGL_UNSIGNALED_KHR);
    EXPECT_EQ(egl::eglClientWaitSyncKHR(s_dpy, sync, 0, EGL_FOREVER_KHR),
              EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(egl::eglGetSyncAttribKHR(s_dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_TRUE);
    EXPECT_EQ(status, EGL_SIGNALED_KHR);
    EXPECT_EQ(egl::eglWaitSyncKHR(s_dpy, sync, 0), EGL_TRUE);
    EXPECT_EQ(egl::eglDestroySyncKHR(s_dpy, sync), EGL_TRUE);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
}

// Two threads wait on fences behind long fragment work, one through the GL entry, one through
// the EGL entry. Meanwhile a third thread's sync calls and make-current come back at once, and
// it deletes the name the first thread waits on: that wait still ends well. Nothing is timed:
// every call of the third thread must return while both waits still go on. On a loaded machine
// the work may end before the calls return; such a round shows nothing and runs again with four
// times the work.
TEST_F(ImagesEndToEnd, LongWaitsHoldUpNoOtherThread) {
    const Context main = makeCurrent();
    // The first round's work: enough for a wait of a good fraction of a second as measured now.
    int iterations = 2000;
    {
        makeCurrent(EGL_NO_CONTEXT, kLoadSize);  // the probe's own context
        FragmentLoad load;
        for (;;) {
            load.draw(iterations);
            const GLsync s = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            const auto start = Clock::now();
            gles2::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, 30'000'000'000);
            gles2::glDeleteSync(s);
            if (msSince(start) >= 300 || iterations >= (1 << 24)) break;
            iterations *= 4;
        }
    }
    const Context sharing = makeCurrent(main.context, kLoadSize);
    const Context own = makeCurrent(EGL_NO_CONTEXT, kLoadSize);
    bind(main);

    constexpr int kRounds = 3;
    bool shown = false;
    bool allEndedBeforeTheCalls = true;
    for (int round = 0; round < kRounds && !shown; ++round, iterations *= 4) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", iterations " << iterations);
        std::atomic<uint64_t> sharedName{0};
        std::atomic<int> waiting{0};
        std::atomic<int> ended{0};
        GLenum glResult = 0;
        EGLint eglResult = 0;
        std::thread first([&] {
            bind(sharing);
            {
                FragmentLoad load;
                load.draw(iterations);
                const GLsync s = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                sharedName = reinterpret_cast<uintptr_t>(s);
                ++waiting;
                glResult = gles2::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, 30'000'000'000);
                ++ended;
            }
            egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        });
        std::thread second([&] {
            bind(own);
            {
                FragmentLoad load;
                load.draw(iterations);
                const EGLSyncKHR s = egl::eglCreateSyncKHR(s_dpy, EGL_SYNC_FENCE_KHR, nullptr);
                ++waiting;
                eglResult = egl::eglClientWaitSyncKHR(s_dpy, s, 0, EGL_FOREVER_KHR);
                ++ended;
                egl::eglDestroySyncKHR(s_dpy, s);
            }
            egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        });
        while (waiting < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time for both to enter their waits; one that enters late only weakens the round.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        // Work the host finished before the calls began (a renderer without worker threads
        // runs it in the waiter's own flush) leaves nothing to show.
        const bool endedBeforeTheCalls = ended.load() != 0;
        // The first call that returned after a wait had ended, if any.
        const char* late = endedBeforeTheCalls ? "the first call" : nullptr;
        auto call = [&](const char* what, const std::function<void()>& body) {
            body();
            if (!late && ended.load() != 0) late = what;
        };
        GLsync mine = nullptr;
        call("glFenceSync", [&] { mine = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0); });
        call("glClientWaitSync", [&] { gles2::glClientWaitSync(mine, 0, 0); });
        call("glIsSync", [&] { EXPECT_EQ(gles2::glIsSync(mine), GL_TRUE); });
        call("glDeleteSync", [&] { gles2::glDeleteSync(mine); });
        call("eglCreateSyncKHR and a wait without timeout", [&] {
            const EGLSyncKHR s = egl::eglCreateSyncKHR(s_dpy, EGL_SYNC_FENCE_KHR, nullptr);
            egl::eglClientWaitSyncKHR(s_dpy, s, 0, 0);
            egl::eglDestroySyncKHR(s_dpy, s);
        });
        call("eglMakeCurrent", [&] {
            egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            egl::eglMakeCurrent(s_dpy, main.surface, main.surface, main.context);
        });
        // The first thread's name, deleted while it waits on it.
        call("glDeleteSync of a name being waited on",
             [&] { gles2::glDeleteSync(reinterpret_cast<GLsync>(sharedName.load())); });
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(gles2::glIsSync(reinterpret_cast<GLsync>(sharedName.load())), GL_FALSE);
        first.join();
        second.join();

        EXPECT_TRUE(glResult == GL_CONDITION_SATISFIED || glResult == GL_ALREADY_SIGNALED)
            << std::hex << glResult;
        EXPECT_EQ(eglResult, EGL_CONDITION_SATISFIED_KHR);
        shown = late == nullptr;
        allEndedBeforeTheCalls = allEndedBeforeTheCalls && endedBeforeTheCalls;
        if (!shown) {
            std::printf("round %d: a wait ended before %s returned; again with more work\n",
                        round, late);
        }
    }
    if (!shown && allEndedBeforeTheCalls) {
        GTEST_SKIP() << "the host finished every round's work before the waits began";
    }
    EXPECT_TRUE(shown) << "in every round a wait ended before the other thread's calls returned";
    EXPECT_EQ(gles2::liveSyncCountForTesting(), 0u);
}

// Threads of one share group make, wait on and delete fences while deleting and waiting on
// each other's: a name deleted elsewhere is refused from then on, also to the thread that made
// it and last waited on it, and every name is gone at the end.
TEST_F(ImagesEndToEnd, FenceNamesSharedBetweenThreads) {
    const Context main = makeCurrent();
    const GLsync made = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(gles2::glClientWaitSync(made, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000),
              static_cast<GLenum>(GL_WAIT_FAILED));
    const Context other = makeCurrent(main.context);
    bind(main);
    std::thread([&] {
        bind(other);
        gles2::glDeleteSync(made);
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }).join();
    EXPECT_EQ(quietError([&] { gles2::glClientWaitSync(made, 0, 0); }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(quietError([&] { gles2::glWaitSync(made, 0, GL_TIMEOUT_IGNORED); }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(gles2::glIsSync(made), GL_FALSE);
    EXPECT_EQ(quietError([&] { gles2::glDeleteSync(made); }),
              static_cast<GLenum>(GL_INVALID_VALUE));

    constexpr int kThreads = 3;
    constexpr int kRounds = 300;
    std::vector<Context> contexts;
    for (int i = 0; i < kThreads; ++i) contexts.push_back(makeCurrent(main.context));
    bind(main);
    std::atomic<uint64_t> latest[kThreads] = {};
    std::atomic<int> unexpected{0};
    auto allowed = [&](GLenum error) {
        if (error != GL_NO_ERROR && error != GL_INVALID_VALUE) ++unexpected;
    };
    testing::internal::CaptureStderr();  // refused calls log
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            bind(contexts[t]);
            for (int round = 0; round < kRounds; ++round) {
                const GLsync own = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                latest[t] = reinterpret_cast<uintptr_t>(own);
                gles2::glClientWaitSync(own, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
                allowed(gles2::glGetError());
                const auto theirs =
                    reinterpret_cast<GLsync>(latest[(t + 1) % kThreads].load());
                gles2::glClientWaitSync(theirs, 0, 0);
                allowed(gles2::glGetError());
                if (round % 2) {
                    gles2::glDeleteSync(theirs);
                    allowed(gles2::glGetError());
                }
                gles2::glDeleteSync(own);
                allowed(gles2::glGetError());
            }
            egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        });
    }
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(gles2::liveSyncCountForTesting(), 0u);
}

}  // namespace
