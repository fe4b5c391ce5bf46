// A render thread's GL state on headless Mesa through the translators: its record names the
// current context and surfaces and the objects the thread made, and a record loaded on another
// render thread and rebound through the frame buffer's tables makes the same context current
// there again.

#include "stream-servers/RenderThreadInfoGl.h"

#include <gtest/gtest.h>

#include <array>
#include <unordered_set>
#include <vector>

#include "base/MemStream.h"
#include "tests/support/GlEmulationTest.h"
#include "tests/support/GlFrameBufferStandIn.h"

namespace nimbrel {
namespace {

using testing::GlFrameBufferStandIn;

std::vector<char> be32(std::initializer_list<uint32_t> words) {
    std::vector<char> bytes;
    for (uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((w >> shift) & 0xff));
    }
    return bytes;
}

class RenderThreadGlOnMesa : public test::GlEmulationTest {
protected:
    void SetUp() override {
        ASSERT_NE(s_emulation, nullptr);
        ASSERT_GE(pbufferConfigIndex(), 0);
        frameBuffer = std::make_unique<GlFrameBufferStandIn>(s_emulation->getEGLDisplay());
    }
    void TearDown() override { frameBuffer.reset(); }

    void addContext(uint32_t handle) {
        frameBuffer->m_contexts[handle] = s_emulation->createEmulatedEglContext(
            pbufferConfigIndex(), nullptr, GLES_API_LEVEL_3_0, handle);
        ASSERT_NE(frameBuffer->m_contexts[handle], nullptr);
    }
    void addSurface(uint32_t handle, uint32_t size) {
        frameBuffer->m_windowSurfaces[handle] =
            s_emulation->createEmulatedEglWindowSurface(pbufferConfigIndex(), size, size, handle);
        ASSERT_NE(frameBuffer->m_windowSurfaces[handle], nullptr);
    }
    std::unique_ptr<GlFrameBufferStandIn> frameBuffer;
};

TEST_F(RenderThreadGlOnMesa, LoadedRecordMakesTheContextCurrentAgain) {
    addContext(3);
    addContext(4);
    addSurface(9, 32);
    std::vector<char> record;
    onRenderThread([&](RenderThreadInfoGl& info) {
        // What the frame buffer records when the thread makes them and binds 3 on 9.
        info.contextHandles = {3, 4};
        info.windowSurfaceHandles = {9};
        ASSERT_TRUE(frameBuffer->bindContext(3, 9, 9));
        record = test::savedBytes(info);
        ASSERT_TRUE(frameBuffer->bindContext(0, 0, 0));
    });
    // Current context, draw and read surface; two contexts in the set's order; one surface; the
    // reserved value and a closing 0.
    ASSERT_EQ(record.size(), 48u);
    EXPECT_EQ(std::vector<char>(record.begin(), record.begin() + 16), be32({3, 9, 9, 2}));
    const std::vector<char> contexts(record.begin() + 16, record.begin() + 24);
    EXPECT_TRUE(contexts == be32({3, 4}) || contexts == be32({4, 3}));
    EXPECT_EQ(std::vector<char>(record.begin() + 24, record.end()),
              be32({1, 9, 0, 0, 0, 0}));

    const auto& context = frameBuffer->m_contexts[3];
    const auto& surface = frameBuffer->m_windowSurfaces[9];
    onRenderThread([&](RenderThreadInfoGl& info) {
        tavoro::base::MemStream in{std::vector<char>(record)};
        ASSERT_TRUE(info.onLoad(&in));
        EXPECT_EQ(in.unreadBytes(), 0);
        EXPECT_EQ(info.loadedContextHandle, 3u);
        EXPECT_EQ(info.currentContext, context);
        EXPECT_EQ(info.currentDrawSurface, surface);
        EXPECT_EQ(info.currentReadSurface, surface);
        EXPECT_EQ(info.contextHandles, (std::unordered_set<uint32_t>{3, 4}));
        EXPECT_EQ(info.windowSurfaceHandles, std::unordered_set<uint32_t>{9});
        // Loading looks up; only the rebind makes current.
        EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);

        info.rebindAfterLoad();
        EXPECT_EQ(s_egl.eglGetCurrentContext(), context->getEGLContext());
        EXPECT_EQ(s_egl.eglGetCurrentSurface(EGL_DRAW), surface->getEGLSurface());
        EXPECT_EQ(surface->getDrawContext(), context);
        // GL through the translator draws into the surface on this thread.
        s_gles2.glViewport(0, 0, 32, 32);
        s_gles2.glClearColor(0, 1, 0, 1);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        uint8_t pixel[4] = {};
        s_gles2.glReadPixels(16, 16, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
        ASSERT_TRUE(frameBuffer->bindContext(0, 0, 0));
    });
    EXPECT_EQ(frameBuffer->bindCalls.back(), (std::array<uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(frameBuffer->bindCalls[frameBuffer->bindCalls.size() - 2],
              (std::array<uint32_t, 3>{3, 9, 9}));
}

TEST_F(RenderThreadGlOnMesa, ThreadWithNothingCurrentRebindsNothing) {
    addContext(3);
    std::vector<char> record;
    onRenderThread([&](RenderThreadInfoGl& info) { record = test::savedBytes(info); });
    EXPECT_EQ(record, std::vector<char>(36, 0));

    onRenderThread([&](RenderThreadInfoGl& info) {
        tavoro::base::MemStream in{std::vector<char>(record)};
        ASSERT_TRUE(info.onLoad(&in));
        EXPECT_EQ(info.currentContext, nullptr);
        EXPECT_EQ(info.currentDrawSurface, nullptr);
        EXPECT_EQ(info.currentReadSurface, nullptr);
        info.rebindAfterLoad();
        EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
    });
    ASSERT_EQ(frameBuffer->bindCalls.size(), 1u);
    EXPECT_EQ(frameBuffer->bindCalls[0], (std::array<uint32_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace nimbrel
