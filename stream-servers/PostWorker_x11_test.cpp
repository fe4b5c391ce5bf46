// Posts of the post worker into a sub-window on the test's X server (Xvfb): the GL display bound
// to a window surface on the child shows each posted buffer in the child window.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <map>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/NativeSubWindow.h"
#include "stream-servers/PostWorker.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "tests/support/GlEmulationTest.h"
#include "tests/support/GlEmulationX11Test.h"
#include "tests/support/X11WindowPixel.h"

using namespace nimbrel;

namespace {

// All red bits must be set and no green or blue ones. Working with the window's own masks keeps
// the test free of any pixel layout and ignores bits outside the three channels: with a red mask
// of 0xff0000, 0xff0000 passes and 0xfe0000 does not.
bool isRed(const WindowPixel& p) {
    return (p.pixel & p.redMask) == p.redMask && (p.pixel & (p.greenMask | p.blueMask)) == 0;
}

// Owns its buffers, unlike a table of bare pointers. With default geometry and no agents, each
// post is a plain one: no rotation, no offset, a pixel ratio of 1.
class BufferTable : public PostWorkerFrameBuffer {
public:
    ColorBufferGl* findColorBuffer(uint32_t handle) override {
        auto it = buffers.find(handle);
        return it == buffers.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<BorrowedImageInfo> borrowColorBufferForDisplay(uint32_t handle) override {
        ColorBufferGl* buffer = findColorBuffer(handle);
        return buffer ? buffer->getBorrowedImageInfo() : nullptr;
    }
    std::unique_ptr<BorrowedImageInfo> borrowColorBufferForComposition(uint32_t handle,
                                                                       bool) override {
        return borrowColorBufferForDisplay(handle);
    }
    PostGeometry postGeometry() override { return {}; }
    const QTavoroEmulatorWindowAgent* windowAgent() override { return nullptr; }
    const QTavoroMultiDisplayAgent* multiDisplayAgent() override { return nullptr; }

    std::map<uint32_t, std::unique_ptr<ColorBufferGl>> buffers;
};

class PostWorkerOnX11 : public test::GlEmulationX11Test<64, 48> {
protected:
    void SetUp() override {
        GlEmulationX11Test::SetUp();
        // The assertions and skips of the base return just from its own function, so they are
        // checked here before the X connection is used.
        if (IsSkipped() || HasFatalFailure()) return;
        mParent = createMappedWindow(s_x, 160, 120);
    }
    void TearDown() override {
        // Runs after a skipped or failed set-up too, where `mParent` is still 0.
        if (mParent) destroyWindow(s_x, mParent);
    }

    static bool addBuffer(BufferTable* table, uint32_t handle, test::Rgba colour) {
        table->buffers[handle] = test::makeFilledColorBuffer(s_emulation, handle, 64, 48, colour);
        // A failed creation leaves a null entry in the table, so callers assert on the result.
        return table->buffers[handle] != nullptr;
    }

    Window mParent = 0;
};

// Posting red and then green shows that the window follows each post and does not just keep the
// first image.
TEST_F(PostWorkerOnX11, PostedBuffersShowInTheSubWindow) {
    const FBNativeWindowType child =
        createSubWindow(mParent, 16, 8, 64, 48, nullptr, nullptr, false);
    ASSERT_NE(child, 0u);
    std::unique_ptr<DisplaySurface> surface = s_emulation->createWindowSurface(64, 48, child);
    ASSERT_NE(surface, nullptr) << "EGL finds the child as soon as it is created";

    BufferTable table;
    ASSERT_TRUE(addBuffer(&table, 1, {255, 0, 0, 255}));
    ASSERT_TRUE(addBuffer(&table, 2, {0, 255, 0, 255}));
    DisplayGl display;
    // The worker posts through this display, so it needs its surface before the first post.
    display.bindToSurface(surface.get());
    {
        PostWorker worker(&table, false, s_emulation->getCompositor(), &display, nullptr);
        worker.viewport(64, 48);
        int callbacks = 0;
        worker.post(1, 0, [&](std::shared_future<void>) { ++callbacks; });
        // Samples the centre of the 64 by 48 child. The read retries because the X server may show
        // the frame some time after the post returns.
        WindowPixel p = readWindowPixelUntil(s_x, child, 32, 24, isRed);
        EXPECT_TRUE(isRed(p)) << std::hex << p.pixel;
        worker.post(2, 0, [&](std::shared_future<void>) { ++callbacks; });
        p = readWindowPixelUntil(s_x, child, 32, 24, isGreen);
        EXPECT_TRUE(isGreen(p)) << std::hex << p.pixel;
        EXPECT_EQ(callbacks, 2);
    }
    // The order matters: the display lets go of the surface before it is destroyed, and the
    // surface goes before the window it was made on. The scope above has already ended the worker.
    display.unbindFromSurface();
    surface.reset();
    destroySubWindow(child);
}

}  // namespace
