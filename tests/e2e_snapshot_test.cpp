// A GL snapshot through the EGL translator's own entries on the host's Mesa: contexts sharing a
// group and one of their own, with textures, a framebuffer with a depth renderbuffer, buffers,
// a vertex array, a program with a uniform, a sampler and an EGL image across groups, render a
// frame; saved into memory streams in the frame buffer's order, destroyed, loaded in the saved
// order, they render the same frame.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <memory>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSnapshot.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "tests/support/EglEndToEnd.h"
#include "tests/support/GlesTestProgram.h"
#include "tests/support/MemTextureSnapshotIo.h"

// Known leak of the host driver: after contexts loaded from a snapshot are destroyed, Mesa's
// software driver leaves 4 small allocations (about 1.2 KB) that the leak checker cannot reach;
// they appear once eglPostLoadAllImages has started the background texture loader, even when it
// has no texture data to restore and no transform feedback object is re-created, and not when it
// is never started. Driver memory only, never the translator's own.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }

namespace egl = translator::egl;
namespace gles2 = translator::gles2;
using tavoro::base::MemStream;

namespace {

using Pixels = std::vector<uint8_t>;
constexpr int kSize = 8;
const EGLint kContextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3,
                                  EGL_CONTEXT_MINOR_VERSION_KHR, 0, EGL_NONE};

// Local names, the same before and after the load.
constexpr GLuint kTexture = 1;
constexpr GLuint kCube = 2;
constexpr GLuint kTarget = 3;
constexpr GLuint kImageTexture = 7;
constexpr GLuint kEtc = 4;

Pixels gradient() {
    Pixels p(kSize * kSize * 4);
    for (int i = 0; i < kSize * kSize; ++i) {
        p[i * 4 + 0] = static_cast<uint8_t>(i * 4);
        p[i * 4 + 1] = static_cast<uint8_t>(255 - i * 3);
        p[i * 4 + 2] = static_cast<uint8_t>((i * 37) & 0xFF);
        p[i * 4 + 3] = 255;
    }
    return p;
}

GLuint makeProgram() {
    static const char kVertex[] =
        "#version 300 es\nlayout(location = 0) in vec2 pos;\nout vec2 uv;\n"
        "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.5, 1.0); }\n";
    static const char kFragment[] =
        "#version 300 es\nprecision highp float;\nuniform sampler2D t;\nuniform samplerCube c;\n"
        "uniform vec4 tint;\nin vec2 uv;\nout vec4 color;\n"
        "void main() { color = texture(t, uv) * tint + 0.25 * texture(c, vec3(1.0, uv - 0.5)); }\n";
    return nimbrel::test::linkTranslatorProgram(kVertex, kFragment);
}

Pixels readBack() {
    Pixels out(kSize * kSize * 4);
    gles2::glReadPixelsWithDataSize(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                    static_cast<GLsizei>(out.size()));
    return out;
}

// The pixels of a texture's level 0, through a framebuffer of its own.
Pixels attachedPixels(GLuint texture, int size) {
    GLuint fbo = 0;
    gles2::glGenFramebuffers(1, &fbo);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    Pixels out(static_cast<size_t>(size * size * 4));
    gles2::glReadPixelsWithDataSize(0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                    static_cast<GLsizei>(out.size()));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gles2::glDeleteFramebuffers(1, &fbo);
    return out;
}

// Frame P: the quad into the framebuffer with the bound state, read back.
Pixels frame(GLuint program, GLuint fbo, GLuint vao) {
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gles2::glViewport(0, 0, kSize, kSize);
    gles2::glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gles2::glUseProgram(program);
    gles2::glBindVertexArray(vao);
    gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    return readBack();
}

class SnapshotEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nimbrel::test::initEndToEndDisplay(&s_dpy, &s_config); }

    EGLSurface pbuffer() {
        const EGLint attribs[] = {EGL_WIDTH, kSize, EGL_HEIGHT, kSize, EGL_NONE};
        EGLSurface s = egl::eglCreatePbufferSurface(s_dpy, s_config, attribs);
        EXPECT_NE(s, EGL_NO_SURFACE);
        m_surfaces.push_back(s);
        return s;
    }
    void TearDown() override {
        egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLContext c : m_contexts) egl::eglDestroyContext(s_dpy, c);
        for (EGLSurface s : m_surfaces) egl::eglDestroySurface(s_dpy, s);
    }
    // A context of its own, current, whose texture `name` holds the gradient.
    EGLContext contextWithTexture(GLuint name) {
        EGLSurface surface = pbuffer();
        EGLContext c = egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, kContextAttribs);
        m_contexts.push_back(c);
        EXPECT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, c));
        const Pixels image = gradient();
        gles2::glBindTexture(GL_TEXTURE_2D, name);
        gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, image.data());
        return c;
    }
    static std::vector<char> bytesOf(MemStream& stream) {
        std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
        stream.resetRead();
        stream.read(bytes.data(), bytes.size());
        return bytes;
    }

    static inline EGLDisplay s_dpy = EGL_NO_DISPLAY;
    static inline EGLConfig s_config = nullptr;
    std::vector<EGLContext> m_contexts;
    std::vector<EGLSurface> m_surfaces;
};

TEST_F(SnapshotEndToEnd, LoadedContextsRenderTheSavedFrame) {
    EGLSurface surface = pbuffer();
    EGLContext a = egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, kContextAttribs);
    EGLContext b = egl::eglCreateContext(s_dpy, s_config, a, kContextAttribs);
    EGLContext c = egl::eglCreateContext(s_dpy, s_config, EGL_NO_CONTEXT, kContextAttribs);
    ASSERT_TRUE(a && b && c);
    std::vector<EGLContext> contexts = {a, b, c};

    // Context A: the scene.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, a));
    const Pixels image = gradient();
    gles2::glBindTexture(GL_TEXTURE_2D, kTexture);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        image.data());
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    gles2::glActiveTexture(GL_TEXTURE1);
    gles2::glBindTexture(GL_TEXTURE_CUBE_MAP, kCube);
    for (int face = 0; face < 6; ++face) {
        const uint8_t texel[4] = {static_cast<uint8_t>(40 * face), 200, 100, 255};
        gles2::glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA, 1, 1, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, texel);
    }
    gles2::glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glActiveTexture(GL_TEXTURE0);
    GLuint sampler = 0;
    gles2::glGenSamplers(1, &sampler);
    gles2::glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gles2::glBindSampler(0, sampler);
    gles2::glBindTexture(GL_TEXTURE_2D, kTarget);
    gles2::glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kSize, kSize);
    GLuint fbo = 0, depth = 0, vbo = 0, vao = 0;
    gles2::glGenRenderbuffers(1, &depth);
    gles2::glBindRenderbuffer(GL_RENDERBUFFER, depth);
    gles2::glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, kSize, kSize);
    gles2::glGenFramebuffers(1, &fbo);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, kTarget,
                                  0);
    gles2::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    ASSERT_EQ(gles2::glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    gles2::glEnable(GL_DEPTH_TEST);
    static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    gles2::glGenBuffers(1, &vbo);
    gles2::glGenVertexArrays(1, &vao);
    gles2::glBindVertexArray(vao);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, vbo);
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
    gles2::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glEnableVertexAttribArray(0);
    gles2::glBindTexture(GL_TEXTURE_2D, kTexture);
    const GLuint program = makeProgram();
    gles2::glUseProgram(program);
    gles2::glUniform1i(gles2::glGetUniformLocation(program, "t"), 0);
    gles2::glUniform1i(gles2::glGetUniformLocation(program, "c"), 1);
    gles2::glUniform4f(gles2::glGetUniformLocation(program, "tint"), 0.5f, 1.0f, 0.75f, 1.0f);
    const Pixels framePA = frame(program, fbo, vao);
    ASSERT_NE(framePA, Pixels(framePA.size(), 0));
    // An ETC1 texture (decoded on upload).
    static const uint8_t kEtc1Block[8] = {0xF0, 0x40, 0x20, 0x00, 0xFF, 0x00, 0x0F, 0xF0};
    gles2::glBindTexture(GL_TEXTURE_2D, kEtc);
    gles2::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 4, 4, 0,
                                  sizeof(kEtc1Block), kEtc1Block);
    const Pixels etcBefore = attachedPixels(kEtc, 4);
    gles2::glBindTexture(GL_TEXTURE_2D, kTexture);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const EGLImageKHR eglImage = egl::eglCreateImageKHR(
        s_dpy, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR,
        reinterpret_cast<EGLClientBuffer>(uintptr_t{kTexture}), nullptr);
    ASSERT_NE(eglImage, EGL_NO_IMAGE_KHR);

    // Context C, a group of its own: a texture of the image.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, c));
    gles2::glBindTexture(GL_TEXTURE_2D, kImageTexture);
    gles2::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, eglImage);
    GLuint readFbo = 0;
    gles2::glGenFramebuffers(1, &readFbo);
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, readFbo);
    gles2::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                  kImageTexture, 0);
    const Pixels framePC = readBack();
    EXPECT_EQ(framePC, image);

    // Save, in the frame buffer's order.
    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    auto saver = std::make_shared<nimbrel::test::MemTextureSaver>(files);
    MemStream images;
    std::vector<std::unique_ptr<MemStream>> records;
    for (EGLContext context : contexts) ASSERT_TRUE(egl::eglPreSaveContext(s_dpy, context));
    ASSERT_TRUE(egl::eglSaveAllImages(s_dpy, &images, saver));
    for (EGLContext context : contexts) {
        records.push_back(std::make_unique<MemStream>());
        ASSERT_TRUE(egl::eglSaveConfig(s_dpy, s_config, records.back().get()));
        ASSERT_TRUE(egl::eglSaveContext(s_dpy, context, records.back().get()));
    }
    for (EGLContext context : contexts) {
        ASSERT_TRUE(egl::eglPostSaveContext(s_dpy, context, records.back().get()));
    }
    // Only the first context of a group holds the group: B's record is far smaller than A's.
    EXPECT_LT(records[1]->bufferedBytes() * 2, records[0]->bufferedBytes());
    const std::vector<char> imageBlock = bytesOf(images);

    // Everything goes.
    egl::eglMakeCurrent(s_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl::eglDestroyImageKHR(s_dpy, eglImage);
    for (EGLContext context : contexts) egl::eglDestroyContext(s_dpy, context);

    // Load in the saved order.
    auto loader = std::make_shared<nimbrel::test::MemTextureLoader>(files);
    MemStream imagesIn{std::vector<char>(imageBlock)};
    ASSERT_TRUE(egl::eglLoadAllImages(s_dpy, &imagesIn, loader));
    std::vector<EGLContext> loaded;
    for (auto& record : records) {
        record->resetRead();
        EXPECT_EQ(egl::eglLoadConfig(s_dpy, record.get()), s_config);
        loaded.push_back(egl::eglLoadContext(s_dpy, kContextAttribs, record.get()));
        ASSERT_NE(loaded.back(), EGL_NO_CONTEXT);
        m_contexts.push_back(loaded.back());
    }
    MemStream none;
    ASSERT_TRUE(egl::eglPostLoadAllImages(s_dpy, &none));

    // The same frame after each first make-current.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, loaded[0]));
    EXPECT_EQ(frame(program, fbo, vao), framePA);
    EXPECT_EQ(attachedPixels(kEtc, 4), etcBefore);
    // B shares A's group again: the same objects under the same names.
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, loaded[1]));
    EXPECT_TRUE(gles2::glIsProgram(program));
    EXPECT_TRUE(gles2::glIsTexture(kCube));
    EXPECT_EQ(gles2::glGetGlobalTexName(kTexture),
              (egl::eglMakeCurrent(s_dpy, surface, surface, loaded[0]),
               gles2::glGetGlobalTexName(kTexture)));
    ASSERT_TRUE(egl::eglMakeCurrent(s_dpy, surface, surface, loaded[2]));
    gles2::glBindFramebuffer(GL_FRAMEBUFFER, readFbo);
    EXPECT_EQ(readBack(), framePC);

    // Saved again at once: the textures nothing touched are written from their loaded bytes.
    auto files2 = std::make_shared<nimbrel::test::TextureFiles>();
    auto saver2 = std::make_shared<nimbrel::test::MemTextureSaver>(files2);
    MemStream images2;
    for (EGLContext context : loaded) ASSERT_TRUE(egl::eglPreSaveContext(s_dpy, context));
    ASSERT_TRUE(egl::eglSaveAllImages(s_dpy, &images2, saver2));
    for (EGLContext context : loaded) {
        MemStream record;
        ASSERT_TRUE(egl::eglSaveContext(s_dpy, context, &record));
    }
    for (EGLContext context : loaded) ASSERT_TRUE(egl::eglPostSaveContext(s_dpy, context, nullptr));
    size_t same = 0;
    for (const auto& [name, bytes] : *files2) {
        for (const auto& [oldName, oldBytes] : *files) same += bytes == oldBytes ? 1 : 0;
    }
    EXPECT_GE(same, 2u);  // the mipmapped texture and the cube map
}

TEST_F(SnapshotEndToEnd, UnknownConfigIdFallsBackToTheDefault) {
    MemStream stream;
    stream.writeBe32(987654);
    testing::internal::CaptureStderr();
    EGLConfig config = egl::eglLoadConfig(s_dpy, &stream);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARNING: EGL config mismatch, fallback to default configs"),
              std::string::npos);
    ASSERT_NE(config, nullptr);
    EGLint id = 0;
    ASSERT_TRUE(egl::eglGetConfigAttrib(s_dpy, config, EGL_CONFIG_ID, &id));
    EXPECT_EQ(id, 2);
    MemStream empty;
    EXPECT_EQ(egl::eglLoadConfig(s_dpy, &empty), nullptr);
}

TEST_F(SnapshotEndToEnd, LoadOverLiveImagesWarnsAndForgetsThem) {
    contextWithTexture(5);
    const EGLImageKHR live = egl::eglCreateImageKHR(
        s_dpy, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR,
        reinterpret_cast<EGLClientBuffer>(uintptr_t{5}), nullptr);
    ASSERT_NE(live, EGL_NO_IMAGE_KHR);
    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    MemStream block;
    block.writeBe32(0);  // no saved textures
    block.writeBe32(0);  // no images
    testing::internal::CaptureStderr();
    EXPECT_TRUE(egl::eglLoadAllImages(
        s_dpy, &block, std::make_shared<nimbrel::test::MemTextureLoader>(files)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: unreleased EGL image handles"),
              std::string::npos);
    EXPECT_FALSE(egl::eglDestroyImageKHR(s_dpy, live));
    // An unreadable texture file fails the load.
    MemStream again;
    again.writeBe32(0);
    again.writeBe32(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(egl::eglLoadAllImages(
        s_dpy, &again, std::make_shared<nimbrel::test::MemTextureLoader>(files, false)));
    testing::internal::GetCapturedStderr();
}

// An image list cut short is refused whole: the images before the cut are not kept either.
TEST_F(SnapshotEndToEnd, RefusedImageListLeavesNoImage) {
    contextWithTexture(5);  // images are looked up through the current context
    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    MemStream block;
    block.writeBe32(0);       // no saved textures
    block.writeBe32(2);       // two images, one there
    block.writeBe32(41);      // its handle
    block.writeBe32(5);       // its texture
    testing::internal::CaptureStderr();
    EXPECT_FALSE(egl::eglLoadAllImages(
        s_dpy, &block, std::make_shared<nimbrel::test::MemTextureLoader>(files)));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(egl::eglDestroyImageKHR(s_dpy, reinterpret_cast<EGLImageKHR>(uintptr_t{41})));
}

// An imported image of the host EGL has no texture object: the save skips it with a log line.
TEST_F(SnapshotEndToEnd, SaveWithAnImportedImageSkipsIt) {
    const EGLContext a = contextWithTexture(5);
    gles2::glFinish();
    auto hostCreate = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(
        ::eglGetProcAddress("eglCreateImageKHR"));
    auto hostDestroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(
        ::eglGetProcAddress("eglDestroyImageKHR"));
    ASSERT_NE(hostCreate, nullptr);
    EGLDisplay hostDpy = static_cast<EGLDisplay>(egl::eglGetNativeDisplayTAVORO(s_dpy));
    EGLContext hostCtx = static_cast<EGLContext>(egl::eglGetNativeContextTAVORO(s_dpy, a));
    EGLImageKHR hostImage = hostCreate(
        hostDpy, hostCtx, EGL_GL_TEXTURE_2D_KHR,
        reinterpret_cast<EGLClientBuffer>(uintptr_t{gles2::glGetGlobalTexName(5)}), nullptr);
    ASSERT_NE(hostImage, EGL_NO_IMAGE_KHR);
    const EGLImageKHR imported = egl::eglImportImageTAVORO(s_dpy, hostImage);
    ASSERT_NE(imported, EGL_NO_IMAGE_KHR);

    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    MemStream block;
    ASSERT_TRUE(egl::eglPreSaveContext(s_dpy, a));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(egl::eglSaveAllImages(s_dpy, &block,
                                      std::make_shared<nimbrel::test::MemTextureSaver>(files)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("it is not saved"), std::string::npos) << log;
    ASSERT_TRUE(egl::eglPostSaveContext(s_dpy, a, &block));
    const std::vector<char> bytes = bytesOf(block);
    ASSERT_GE(bytes.size(), 8u);
    // The saved textures, then an image count of 0.
    EXPECT_EQ(std::vector<char>(bytes.end() - 4, bytes.end()), std::vector<char>(4, 0));
    egl::eglDestroyImageKHR(s_dpy, imported);
    hostDestroy(hostDpy, hostImage);
}

}  // namespace
