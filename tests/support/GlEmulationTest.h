#pragma once

// Tests of the back-end's GL helpers on headless Mesa through the library's own translators:
// one GL emulation for the suite, its colour-buffer context bound around each test, and small
// render targets read back as RGBA8.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel::test {

class GlEmulationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
        s_emulation = EmulationGl::create(64, 64, false).release();
        ASSERT_NE(s_emulation, nullptr);
    }
    static void TearDownTestSuite() {
        delete s_emulation;
        s_emulation = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_emulation, nullptr);
        mBind = std::make_unique<ScopedContextBind>(s_emulation->getColorBufferContextHelper());
        ASSERT_TRUE(mBind->isOk());
        while (s_gles2.glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override { mBind.reset(); }

    // The first guest config a GLES 2/3 RGBA8 pbuffer can be made with, or -1.
    static int32_t pbufferConfigIndex() {
        const EmulatedEglConfigList& configs = s_emulation->getEmulationEglConfigs();
        for (size_t i = 0; i < configs.size(); ++i) {
            const EmulatedEglConfig& c = configs.get(i);
            if ((c.getAttribValue(EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) &&
                (c.getAttribValue(EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES2_BIT) &&
                c.getAttribValue(EGL_RED_SIZE) == 8 && c.getAttribValue(EGL_ALPHA_SIZE) == 8) {
                return int32_t(i);
            }
        }
        return -1;
    }

    // Runs `body` on a new render thread with its GL record, nothing current at its start; the
    // thread leaves nothing current.
    static void onRenderThread(const std::function<void(RenderThreadInfoGl&)>& body) {
        std::thread([&] {
            RenderThreadInfoGl info;
            body(info);
            s_egl.eglMakeCurrent(s_emulation->getEGLDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE,
                                 EGL_NO_CONTEXT);
            s_egl.eglReleaseThread();
        }).join();
    }

    static inline EmulationGl* s_emulation = nullptr;

private:
    std::unique_ptr<ScopedContextBind> mBind;
};

// The bytes of an object's snapshot record.
template <class T>
std::vector<char> savedBytes(const T& object) {
    tavoro::base::MemStream saved;
    object.onSave(&saved);
    std::vector<char> bytes(size_t(saved.unreadBytes()));
    saved.read(bytes.data(), bytes.size());
    return bytes;
}

using Rgba = std::array<uint8_t, 4>;

// An RGBA8 color buffer of the emulation filled with one colour; null when it cannot be made.
inline std::unique_ptr<ColorBufferGl> makeFilledColorBuffer(EmulationGl* emulation,
                                                            uint32_t handle, int width,
                                                            int height, Rgba colour) {
    auto buffer = ColorBufferGl::create(emulation->getEGLDisplay(), width, height, GL_RGBA,
                                        FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
                                        emulation->getColorBufferContextHelper(),
                                        emulation->getTextureDraw(), false, false);
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        std::copy(colour.begin(), colour.end(), pixels.begin() + i);
    }
    if (!buffer || !buffer->replaceContents(pixels.data(), pixels.size())) return nullptr;
    return buffer;
}

// A 2D RGBA8 texture with nearest filtering and edge clamping; rows bottom (t = 0) first.
inline GLuint makeRgbaTexture(int width, int height, const uint8_t* pixels) {
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         pixels);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The RGBA8 pixels of a texture (or of the bound framebuffer), rows bottom first.
inline std::vector<uint8_t> readTexture(GLuint texture, int width, int height) {
    GLint previous = 0;
    s_gles2.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    GLuint framebuffer = 0;
    s_gles2.glGenFramebuffers(1, &framebuffer);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                   0);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0xEE);
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    s_gles2.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    s_gles2.glDeleteFramebuffers(1, &framebuffer);
    return pixels;
}

// A program linked from two shader texts through the GLES 2/3 dispatch table in the current
// context; a failed link is a test failure.
inline GLuint linkDispatchProgram(const char* vertex, const char* fragment) {
    const GLuint program = s_gles2.glCreateProgram();
    for (const auto& [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, vertex},
                                     {GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = s_gles2.glCreateShader(type);
        s_gles2.glShaderSource(shader, 1, &text, nullptr);
        s_gles2.glCompileShader(shader);
        s_gles2.glAttachShader(program, shader);
        s_gles2.glDeleteShader(shader);
    }
    s_gles2.glLinkProgram(program);
    GLint linked = 0;
    s_gles2.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    return program;
}

// An RGBA8 texture bound as the draw framebuffer with a viewport over all of it.
class RenderTarget {
public:
    RenderTarget(int width, int height) : mWidth(width), mHeight(height) {
        mTexture = makeRgbaTexture(width, height, nullptr);
        s_gles2.glGenFramebuffers(1, &mFramebuffer);
        bind();
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       mTexture, 0);
    }
    ~RenderTarget() {
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glDeleteFramebuffers(1, &mFramebuffer);
        s_gles2.glDeleteTextures(1, &mTexture);
    }
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    void bind() {
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
        s_gles2.glViewport(0, 0, mWidth, mHeight);
    }
    void clear(float r, float g, float b, float a) {
        bind();
        s_gles2.glClearColor(r, g, b, a);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
    }
    std::vector<uint8_t> read() {
        bind();
        std::vector<uint8_t> pixels(static_cast<size_t>(mWidth) * mHeight * 4, 0xEE);
        s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        s_gles2.glReadPixels(0, 0, mWidth, mHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return pixels;
    }
    // The pixel at column x of row y, rows counted from the bottom.
    static Rgba at(const std::vector<uint8_t>& pixels, int width, int x, int y) {
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
    Rgba at(const std::vector<uint8_t>& pixels, int x, int y) const {
        return at(pixels, mWidth, x, y);
    }
    GLuint texture() const { return mTexture; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }

private:
    int mWidth;
    int mHeight;
    GLuint mTexture = 0;
    GLuint mFramebuffer = 0;
};

inline bool near(const Rgba& a, const Rgba& b, int tolerance) {
    for (int i = 0; i < 4; ++i) {
        if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
    }
    return true;
}

}  // namespace nimbrel::test
