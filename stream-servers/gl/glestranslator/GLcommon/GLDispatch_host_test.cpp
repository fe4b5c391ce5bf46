// Loads the host GL function table on Mesa (llvmpipe) through the EGL services stand-in and
// renders through it. Built once per host kind, since the table is process-wide:
// NIMBREL_TEST_HOST_GLES=1 for a GLES host, 0 for a desktop core-profile host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/MesaGlTest.h"
#include "tests/support/TestEglIface.h"

namespace {

using nimbrel::test::EglTestContext;
using nimbrel::test::contextKindFor;
using nimbrel::test::testEglIface;

#if NIMBREL_TEST_HOST_GLES
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Gles;
#else
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Desktop;
#endif
// One test suite name per host kind, so that the two executables' tests stay apart.
#if NIMBREL_TEST_HOST_GLES
#define GLDispatchOnMesa GLDispatchOnMesaGles
#else
#define GLDispatchOnMesa GLDispatchOnMesaCore
#endif
constexpr bool kGlesHost = kHostKind == HostGlLibrary::Kind::Gles;

constexpr GLenum kGlRenderer = 0x1F01;
constexpr GLenum kGlVersion = 0x1F02;
constexpr GLenum kGlColorBufferBit = 0x4000;
constexpr GLenum kGlRgba = 0x1908;
constexpr GLenum kGlUnsignedByte = 0x1401;
constexpr GLenum kGlPackAlignment = 0x0D05;

std::string glString(GLenum name) {
    const GLubyte* s = GLDispatch::glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

size_t nonNullInGroup(unsigned group) {
    size_t n = 0;
    for (size_t i = 0; i < kGLDispatchEntryCount; ++i) {
        if (GLDispatch::kEntryInfo[i].group == group && GLDispatch::entryAddress(i)) ++n;
    }
    return n;
}

// The version asked is GLES 2.0: the host's GLES 3.x entries come anyway.
class GLDispatchOnMesa : public nimbrel::test::MesaGlTest<kHostKind, GLES_2_0, 32, 16> {};

TEST_F(GLDispatchOnMesa, LoadsTheHostsEntries) {
    EXPECT_TRUE(s_dispatch.isLoaded());
    EXPECT_EQ(s_dispatch.getGLESVersion(), GLES_2_0);
    EXPECT_NE(glString(kGlRenderer).find("llvmpipe"), std::string::npos) << glString(kGlRenderer);
    const std::string version = glString(kGlVersion);
    if (kGlesHost) {
        EXPECT_EQ(version.rfind("OpenGL ES 3.", 0), 0u) << version;
    } else {
        EXPECT_NE(version.find("Core Profile"), std::string::npos) << version;
    }

    // Every entry of both translators' GLES 2.0 core set is there on either host.
    EXPECT_EQ(nonNullInGroup(5), 78u);
    // GLES 3.0 and 3.1 entries although the load asked for GLES 2.0.
    EXPECT_NE(GLDispatch::glGenVertexArrays, nullptr);
    EXPECT_NE(GLDispatch::glBlitFramebuffer, nullptr);
    EXPECT_NE(GLDispatch::glDispatchCompute, nullptr);
    EXPECT_NE(GLDispatch::glGetStringi, nullptr);
    EXPECT_EQ(nonNullInGroup(7), 117u);  // extension kind: eglGetProcAddress answers any name
    EXPECT_EQ(nonNullInGroup(8), 66u);

    if (kGlesHost) {
        // Desktop-only core names stay null; GLES 1 names come from the GLES 1 library.
        EXPECT_EQ(GLDispatch::glPushAttrib, nullptr);
        EXPECT_EQ(GLDispatch::glBegin, nullptr);
        EXPECT_EQ(GLDispatch::glGetTexImage, nullptr);
        EXPECT_NE(GLDispatch::glClearDepthf, nullptr);
        EXPECT_NE(GLDispatch::glAlphaFunc, nullptr);
        EXPECT_NE(GLDispatch::glClipPlanef, nullptr);
        EXPECT_NE(GLDispatch::glOrthox, nullptr);
        // glClearDepth has no GLES export of its own: the alias gives glClearDepthf's address.
        EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glClearDepth),
                  reinterpret_cast<void*>(GLDispatch::glClearDepthf));
    } else {
        EXPECT_NE(GLDispatch::glPushAttrib, nullptr);
        EXPECT_NE(GLDispatch::glGetTexImage, nullptr);
        EXPECT_NE(GLDispatch::glClearDepth, nullptr);
        EXPECT_NE(GLDispatch::glClearDepthf, nullptr);
        EXPECT_EQ(nonNullInGroup(1), 71u);
    }
}

TEST_F(GLDispatchOnMesa, ClearsAndReadsBackThroughTheTable) {
    const int w = s_context->width();
    const int h = s_context->height();
    GLDispatch::glViewport(0, 0, w, h);
    GLDispatch::glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    GLDispatch::glClear(kGlColorBufferBit);
    GLDispatch::glPixelStorei(kGlPackAlignment, 1);
    std::string pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, '\0');
    GLDispatch::glReadPixels(0, 0, w, h, kGlRgba, kGlUnsignedByte, pixels.data());
    EXPECT_EQ(GLDispatch::glGetError(), 0u);
    const uint8_t expected[4] = {64, 128, 191, 255};
    for (size_t px = 0; px < static_cast<size_t>(w) * static_cast<size_t>(h); ++px) {
        for (int c = 0; c < 4; ++c) {
            const int got = static_cast<uint8_t>(pixels[px * 4 + c]);
            ASSERT_NEAR(got, expected[c], 1) << "pixel " << px << " channel " << c;
        }
    }
}

TEST_F(GLDispatchOnMesa, EglServicesStandIn) {
    // The current translator context is per thread.
    GLEScontext* fake = reinterpret_cast<GLEScontext*>(&s_dispatch);
    nimbrel::test::setTestCurrentGLESContext(fake);
    EXPECT_EQ(s_iface->getGLESContext(), fake);
    GLEScontext* seenByOther = fake;
    std::thread([&] { seenByOther = s_iface->getGLESContext(); }).join();
    EXPECT_EQ(seenByOther, nullptr);
    nimbrel::test::setTestCurrentGLESContext(nullptr);

    // Images by handle.
    auto image = std::make_shared<EglImage>();
    image->width = 7;
    nimbrel::test::setTestEglImage(3, image);
    EXPECT_EQ(s_iface->getEGLImage(3), image);
    EXPECT_EQ(s_iface->getEGLImage(4), nullptr);
    nimbrel::test::setTestEglImage(3, nullptr);
    EXPECT_EQ(s_iface->getEGLImage(3), nullptr);

    // An auxiliary context works through the same table.
    void* auxContext = nullptr;
    void* auxSurface = nullptr;
    ASSERT_TRUE(s_iface->createAndBindAuxiliaryContext(&auxContext, &auxSurface));
    EXPECT_NE(glString(kGlRenderer).find("llvmpipe"), std::string::npos);
    EXPECT_TRUE(s_iface->unbindAuxiliaryContext());
    EXPECT_TRUE(s_iface->bindAuxiliaryContext(auxContext, auxSurface));
    EXPECT_TRUE(s_iface->unbindAndDestroyAuxiliaryContext(auxContext, auxSurface));

    // The library answers by name and never from eglGetProcAddress's stubs.
    GlLibrary* lib = s_iface->getGlLibrary();
    EXPECT_NE(lib->findSymbol("glBindTexture"), nullptr);
    EXPECT_EQ(lib->findSymbol("glNoSuchEntryPoint"), nullptr);
    EXPECT_NE(s_iface->getProcAddressThroughEngine("glNoSuchEntryPoint"), nullptr)
        << "Mesa's eglGetProcAddress answers every name";
}

}  // namespace
