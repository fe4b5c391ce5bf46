// Two render threads on Mesa, each with its own translator context and host context, sharing
// one share group and one host object space: the contexts are set up at the same time, and
// one thread links programs and locates their uniforms while the other sets uniforms of them,
// or both bind the same textures.
// Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles2 = translator::gles2;

namespace {

constexpr int kElements = 48;

const char kVertex[] =
    "#version 300 es\n"
    "uniform vec4 u[48];\n"
    "void main() {\n"
    "  vec4 sum = vec4(0.0);\n"
    "  for (int i = 0; i < 48; ++i) sum += u[i];\n"
    "  gl_Position = sum;\n"
    "}\n";
const char kFragment[] =
    "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";

GLuint buildProgram() {
    const GLuint program = gles2::glCreateProgram();
    for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}}) {
        const GLuint shader = gles2::glCreateShader(type);
        const char* source = text;
        gles2::glShaderSource(shader, 1, &source, nullptr);
        gles2::glCompileShader(shader);
        gles2::glAttachShader(program, shader);
    }
    gles2::glLinkProgram(program);
    return program;
}

std::string element(int i) { return "u[" + std::to_string(i) + "]"; }

// Two translator contexts of one share group, each current on its own thread when started.
class Gles2TwoThreads : public ::testing::Test {
protected:
    void SetUp() override {
        const EGLiface* egl = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        gles = static_translator_glesv2_getIfaces(egl);
        gles->initGles2GlesMode(true);
        gles->setMaxGlesVersion(GLES_3_1);
        std::string error;
        hostA = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 4, 4,
                                                      &error);
        ASSERT_NE(hostA, nullptr) << error;
        hostB = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 4, 4,
                                                      &error, hostA.get());
        ASSERT_NE(hostB, nullptr) << error;
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctxA = gles->createGLESContext(3, 0, &globalNameSpace, nullptr);
        ctxB = gles->createGLESContext(3, 0, &globalNameSpace, nullptr);
        ASSERT_NE(ctxA, nullptr);
        ASSERT_NE(ctxB, nullptr);
    }

    void TearDown() override {
        if (ctxA && hostA && hostA->makeCurrent()) {
            nimbrel::test::setTestCurrentGLESContext(ctxA);
            gles->deleteGLESContext(ctxA);
        }
        if (ctxB && hostB && hostB->makeCurrent()) {
            nimbrel::test::setTestCurrentGLESContext(ctxB);
            gles->deleteGLESContext(ctxB);
        }
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        nimbrel::test::EglTestContext::releaseCurrent();
    }

    // Makes the context current on the calling thread, sets it up (both threads at once: the
    // first loads the table) and waits for the other thread to get there.
    void start(nimbrel::test::EglTestContext* host, GLEScontext* ctx) {
        if (!host->makeCurrent()) ++failures;
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles->initContext(ctx, group);
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    }
    void finish() {
        gles2::glFinish();
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        nimbrel::test::EglTestContext::releaseCurrent();
    }

    GLESiface* gles = nullptr;
    std::unique_ptr<nimbrel::test::EglTestContext> hostA;
    std::unique_ptr<nimbrel::test::EglTestContext> hostB;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLEScontext* ctxA = nullptr;
    GLEScontext* ctxB = nullptr;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
};

TEST_F(Gles2TwoThreads, SharedProgramsUsedWhileAnotherThreadLocatesTheirUniforms) {
    std::atomic<GLuint> program{0};
    std::atomic<GLuint> inUse{0};
    std::atomic<bool> done{false};

    // Each round links a new program, publishes it, and then locates its names in ascending
    // order, so that its location table grows while the other thread already sets uniforms
    // through it. (A relink of a program another context draws with is left out: the host
    // driver does not take that.)
    std::thread locator([&] {
        start(hostA.get(), ctxA);
        for (int round = 0; round < 20; ++round) {
            const GLuint p = buildProgram();
            gles2::glUseProgram(p);
            program = p;
            while (inUse.load() != p) std::this_thread::yield();  // the setter has it now
            for (int i = 0; i < kElements; ++i) {
                if (gles2::glGetUniformLocation(p, element(i).c_str()) < 0) ++failures;
            }
        }
        done = true;
        finish();
    });
    std::thread setter([&] {
        start(hostB.get(), ctxB);
        while (program.load() == 0) std::this_thread::yield();
        GLuint used = 0;
        int calls = 0;
        while (!done.load() || calls < 1000) {
            if (program.load() != used) {
                used = program.load();
                gles2::glUseProgram(used);
                inUse = used;
            }
            const int i = calls % kElements;
            // Nothing else on this path: the setter takes no lock of the share group.
            gles2::glUniform4f(i, static_cast<float>(calls), 0.f, 0.f, 1.f);
            gles2::glGetError();
            ++calls;
        }
        finish();
    });
    locator.join();
    setter.join();
    EXPECT_EQ(failures.load(), 0);

    // The last values set reach the host program through either context.
    ASSERT_TRUE(hostA->makeCurrent());
    nimbrel::test::setTestCurrentGLESContext(ctxA);
    const GLint location = gles2::glGetUniformLocation(program, element(3).c_str());
    ASSERT_GE(location, 0);
    gles2::glUniform4f(location, 0.5f, 0.25f, 0.f, 1.f);
    GLfloat value[4] = {};
    gles2::glGetUniformfv(program, location, value);
    EXPECT_EQ(value[0], 0.5f);
    EXPECT_EQ(value[1], 0.25f);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glUseProgram(0);
}

// Both contexts bind the same shared textures on two units at once, as two render threads
// drawing with them do: each sees its own bindings and no error.
TEST_F(Gles2TwoThreads, SharedTexturesBoundOnBothThreadsAtOnce) {
    constexpr int kTextures = 4;
    GLuint textures[kTextures] = {};
    std::atomic<bool> made{false};
    auto bindAll = [&] {
        for (int i = 0; i < 2000; ++i) {
            const GLuint name = textures[i % kTextures];
            gles2::glActiveTexture(GL_TEXTURE0 + (i & 1));
            gles2::glBindTexture(GL_TEXTURE_2D, name);
            GLint bound = 0;
            gles2::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            if (bound != static_cast<GLint>(name)) ++failures;
        }
        if (gles2::glGetError() != GL_NO_ERROR) ++failures;
    };
    std::thread maker([&] {
        start(hostA.get(), ctxA);
        gles2::glGenTextures(kTextures, textures);
        const uint8_t texel[4] = {255, 0, 0, 255};
        for (GLuint name : textures) {
            gles2::glBindTexture(GL_TEXTURE_2D, name);
            gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                texel);
        }
        gles2::glFinish();
        made = true;
        bindAll();
        finish();
    });
    std::thread user([&] {
        start(hostB.get(), ctxB);
        while (!made.load()) std::this_thread::yield();
        bindAll();
        finish();
    });
    maker.join();
    user.join();
    EXPECT_EQ(failures.load(), 0);
    for (GLuint name : textures) EXPECT_NE(name, 0u);
}

// One context writes a shared buffer while the other deletes its name and binds it again (a
// new, empty record): every write lands in a record that is alive (the one the writer still
// held, or is refused by the new one), and afterwards both contexts answer the name's last
// record.
TEST_F(Gles2TwoThreads, SharedBufferWrittenWhileAnotherThreadDeletesAndRemakesIt) {
    constexpr GLuint kName = 5;
    constexpr int kBytes = 64;
    const std::vector<uint8_t> data(kBytes, 0x5A);
    std::atomic<bool> writing{false};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        start(hostA.get(), ctxA);
        gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
        gles2::glBufferData(GL_ARRAY_BUFFER, kBytes, nullptr, GL_DYNAMIC_DRAW);
        writing = true;
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
            gles2::glBufferSubData(GL_ARRAY_BUFFER, 0, kBytes, data.data());
        }
        gles2::glGetError();  // writes after a deletion may be refused
        finish();
    });
    std::thread remaker([&] {
        start(hostB.get(), ctxB);
        while (!writing.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            gles2::glDeleteBuffers(1, &kName);
            gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
        }
        if (gles2::glGetError() != GL_NO_ERROR) ++failures;
        stop = true;
        finish();
    });
    writer.join();
    remaker.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(hostB->makeCurrent());
    nimbrel::test::setTestCurrentGLESContext(ctxB);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
    gles2::glBufferData(GL_ARRAY_BUFFER, 2 * kBytes, nullptr, GL_DYNAMIC_DRAW);
    for (auto [host, ctx] : {std::pair{hostA.get(), ctxA}, {hostB.get(), ctxB}}) {
        ASSERT_TRUE(host->makeCurrent());
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
        GLint size = 0;
        gles2::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
        EXPECT_EQ(size, 2 * kBytes);
        gles2::glBufferSubData(GL_ARRAY_BUFFER, kBytes, kBytes, data.data());
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    nimbrel::test::setTestCurrentGLESContext(nullptr);
    nimbrel::test::EglTestContext::releaseCurrent();
}

// One context writes a shared buffer while the other gives it new storage of another size, over
// and over: every write lands in storage that is alive and of the size the write was checked
// against, and neither thread sees an error (the buffer never gets smaller than a write).
TEST_F(Gles2TwoThreads, SharedBufferWrittenWhileAnotherThreadGivesItNewStorage) {
    constexpr GLuint kName = 6;
    constexpr int kBytes = 64;
    const std::vector<uint8_t> data(kBytes, 0x5A);
    std::atomic<bool> writing{false};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        start(hostA.get(), ctxA);
        gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
        gles2::glBufferData(GL_ARRAY_BUFFER, kBytes, nullptr, GL_DYNAMIC_DRAW);
        gles2::glFinish();
        writing = true;
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            const int offset = (i % 16) * 4;
            gles2::glBufferSubData(GL_ARRAY_BUFFER, offset, kBytes - offset, data.data());
        }
        if (gles2::glGetError() != GL_NO_ERROR) ++failures;
        finish();
    });
    std::thread resizer([&] {
        start(hostB.get(), ctxB);
        while (!writing.load()) std::this_thread::yield();
        gles2::glBindBuffer(GL_ARRAY_BUFFER, kName);
        for (int i = 0; i < 20000; ++i) {
            gles2::glBufferData(GL_ARRAY_BUFFER, (i % 2) ? 4096 : kBytes, nullptr, GL_DYNAMIC_DRAW);
        }
        if (gles2::glGetError() != GL_NO_ERROR) ++failures;
        stop = true;
        finish();
    });
    writer.join();
    resizer.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
