// Two render threads on Mesa's GLES, each with its own GLES 1.x translator context and host
// context, sharing one share group and one host object space: one draws from a buffer while the
// other gives that buffer new storage. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles1 = translator::gles1;

namespace {

// Every array a draw reads from a buffer comes from storage that is alive and at least as large
// as the draw was checked against, whatever the other context stores meanwhile; neither thread
// sees an error (the buffer never gets smaller than the draw's triangle).
TEST(GLEScmTwoThreads, DrawFromASharedBufferWhileAnotherThreadGivesItNewStorage) {
    const EGLiface* egl = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
    GLESiface* gles = static_translator_glescm_getIfaces(egl);
    gles->initGles2GlesMode(true);
    std::string error;
    auto hostA = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 8, 8,
                                                       &error);
    ASSERT_NE(hostA, nullptr) << error;
    auto hostB = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 8, 8,
                                                       &error, hostA.get());
    ASSERT_NE(hostB, nullptr) << error;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
    GLEScontext* ctxA = gles->createGLESContext(1, 1, &globalNameSpace, nullptr);
    GLEScontext* ctxB = gles->createGLESContext(1, 1, &globalNameSpace, nullptr);
    ASSERT_NE(ctxA, nullptr);
    ASSERT_NE(ctxB, nullptr);

    constexpr GLuint kName = 3;
    const std::vector<GLfloat> triangle = {-1, -1, 1, -1, 0, 1};
    std::vector<GLfloat> large(1024, 0.5f);
    std::copy(triangle.begin(), triangle.end(), large.begin());
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    // The contexts are set up one after the other (`turn`), then run together.
    auto start = [&](nimbrel::test::EglTestContext* host, GLEScontext* ctx, int turn) {
        if (!host->makeCurrent()) ++failures;
        nimbrel::test::setTestCurrentGLESContext(ctx);
        while (ready.load() < turn) std::this_thread::yield();
        gles->initContext(ctx, group);
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    };
    auto finish = [&] {
        if (gles1::glGetError() != GL_NO_ERROR) ++failures;
        gles1::glFinish();
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        nimbrel::test::EglTestContext::releaseCurrent();
    };
    std::atomic<bool> made{false};
    std::thread drawer([&] {
        start(hostA.get(), ctxA, 0);
        gles1::glBindBuffer(GL_ARRAY_BUFFER, kName);
        gles1::glBufferData(GL_ARRAY_BUFFER, sizeof(GLfloat) * triangle.size(), triangle.data(),
                            GL_DYNAMIC_DRAW);
        gles1::glFinish();
        made = true;
        gles1::glVertexPointer(2, GL_FLOAT, 0, nullptr);
        gles1::glEnableClientState(GL_VERTEX_ARRAY);
        for (int i = 0; i < 3000 && !stop.load(); ++i) gles1::glDrawArrays(GL_TRIANGLES, 0, 3);
        finish();
    });
    std::thread storer([&] {
        start(hostB.get(), ctxB, 1);
        while (!made.load()) std::this_thread::yield();
        gles1::glBindBuffer(GL_ARRAY_BUFFER, kName);
        for (int i = 0; i < 3000; ++i) {
            if (i % 2) {
                gles1::glBufferData(GL_ARRAY_BUFFER, sizeof(GLfloat) * large.size(), large.data(),
                                    GL_DYNAMIC_DRAW);
            } else {
                gles1::glBufferData(GL_ARRAY_BUFFER, sizeof(GLfloat) * triangle.size(),
                                    triangle.data(), GL_DYNAMIC_DRAW);
            }
        }
        stop = true;
        finish();
    });
    drawer.join();
    storer.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto [host, ctx] : {std::pair{hostA.get(), ctxA}, {hostB.get(), ctxB}}) {
        ASSERT_TRUE(host->makeCurrent());
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles->deleteGLESContext(ctx);
    }
    nimbrel::test::setTestCurrentGLESContext(nullptr);
    nimbrel::test::EglTestContext::releaseCurrent();
}

}  // namespace
