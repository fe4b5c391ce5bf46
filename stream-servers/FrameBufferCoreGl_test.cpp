// The frame buffer's core calls that need GL, on an initialised headless frame buffer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "tests/support/FrameBufferTest.h"

namespace {

using Peer = FrameBufferTestPeer;

// Buffers added here go straight into the frame buffer's table through the test peer, so each test
// picks its own fixed handle.
class FrameBufferCoreGl : public nimbrel::testing::FrameBufferTest {
protected:
    // A GL color buffer in the table under `handle`, made as the frame buffer makes them.
    std::shared_ptr<ColorBuffer> addColorBuffer(uint32_t handle) {
        nimbrel::EmulationGl& gl = fb().getEmulationGl();
        std::shared_ptr<ColorBuffer> cb = ColorBuffer::create(
            fb().getDisplay(), 8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
            fb().getPbufferSurfaceContextHelper(), gl.getTextureDraw(), gl.isFastBlitSupported(),
            false);
        // A failed creation leaves the table untouched and returns null, which the tests assert
        // on. On success the table and the caller share one object.
        if (cb) Peer::colorBuffers(fb())[handle] = ColorBufferRef{cb, 1, false, 0};
        return cb;
    }
};

TEST_F(FrameBufferCoreGl, TheFrameBuffersOwnContextAndDisplayAreTheGlEmulations) {
    EXPECT_EQ(fb().getDisplay(), fb().getEmulationGl().getEGLDisplay());
    nimbrel::ContextHelper* helper = fb().getPbufferSurfaceContextHelper();
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(helper->setupContext());
    // A non-fatal check, so that a failure still reaches teardownContext and the context does not
    // stay current on the test thread.
    EXPECT_TRUE(helper->isBound());
    helper->teardownContext();
}

TEST_F(FrameBufferCoreGl, InUseMarksOnlyTheNamedColorBuffer) {
    auto cb = addColorBuffer(0x51);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(fb().findColorBuffer(0x51), cb);
    EXPECT_EQ(fb().findColorBuffer(0x52), nullptr);
    fb().setColorBufferInUse(0x51, true);
    // The flag was set through the handle and is read through the pointer; this works because the
    // table holds this same object.
    EXPECT_TRUE(cb->isInUse());
    fb().setColorBufferInUse(0x51, false);
    EXPECT_FALSE(cb->isInUse());
}

TEST_F(FrameBufferCoreGl, AnImportThatDoesNotTakeTheFdClosesIt) {
    // With 0x61 in the table, the refusal below cannot be put down to an unknown handle.
    ASSERT_NE(addColorBuffer(0x61), nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    // A pipe is no memory object: the host refuses the import.
    VkImageCreateInfo imageCi{};
    imageCi.tiling = VK_IMAGE_TILING_LINEAR;
    // The temporary ManagedExternalMemory takes over fds[0], so the test must not close it
    // afterwards, even though the import fails.
    EXPECT_FALSE(fb().importMemoryToColorBuffer(nimbrel::ManagedExternalMemory{fds[0]}, 4096,
                                                true, false, 0x61, VK_NULL_HANDLE, imageCi));
    // F_GETFD on a closed descriptor gives -1 with EBADF. Open nothing between the import and this
    // check: the system could reuse the number and the call would succeed.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FrameBufferCoreGl, FinalizeReleasesPlatformContextsAndLeavesTheirTable) {
    // Copied before finalize, because the last check still needs the display afterwards.
    const EGLDisplay display = fb().getDisplay();
    const EGLint attribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLConfig config = fb().getEmulationGl().getEGLConfig();
    EGLSurface surface = s_egl.eglCreatePbufferSurface(display, config, attribs);
    EGLContext context = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    // From here finalize has to release the pair; the test destroys neither itself beforehand.
    Peer::platformEglContexts(fb())[context] = PlatformEglContextInfo{context, surface};

    fb().finalize();
    // The entry outlives its EGL context, so after finalize the table's key is a stale handle.
    EXPECT_EQ(Peer::platformEglContexts(fb()).size(), 1u);
    // Gone: a second destruction is refused. (The translator destroys surfaces lazily, so only
    // the context shows it.)
    EXPECT_FALSE(s_egl.eglDestroyContext(display, context));
}

}  // namespace
