// The facade's window-texture operations on the test's X server (Xvfb): a texture drawn into the
// frame buffer's sub-window, upright and upside down, read back from the window.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <GLES3/gl3.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "gl-host-common/opengles.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/X11WindowPixel.h"

namespace {

// One size for the frame buffer, the sub-window and the texture, so the blit does not scale and
// sample positions carry over directly.
constexpr int kSize = 64;
using Rgb = std::array<uint8_t, 3>;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};

// SetUp starts a renderer, shows it inside a parent window of the test and looks up the sub-window
// it made there; the tests then compare that window's pixels. TearDown also runs after a skipped
// or failed SetUp, so the members start out null or 0.
class WindowTextureOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        // The back-end is chosen before the library is created, and a choice inherited from the
        // environment is removed.
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        unsetenv("TAVORO_EGL_ON_EGL");
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        // Xlib wants this call before its others when several threads use it.
        XInitThreads();
        m_x = XOpenDisplay(nullptr);
        ASSERT_NE(m_x, nullptr);
        // The parent is larger than the 64 by 64 sub-window, which thus lies wholly inside it.
        m_parent = createMappedWindow(m_x, 100, 100);

        initCindraLogging();
        m_lib = initLibrary();
        ASSERT_NE(m_lib, nullptr);
        tavoro_setRenderLib(m_lib.get(), m_lib->getEglDispatchTable(),
                            m_lib->getGles2DispatchTable());
        const tavoro::emulation::GraphicsAgents* agents =
            tavoro::emulation::currentGraphicsAgents();
        ASSERT_EQ(tavoro_startOpenglesRenderer(kSize, kSize, true, 28, agents->vm, agents->window,
                                               agents->multiDisplay, nullptr, nullptr),
                  0);
        ASSERT_EQ(tavoro_showRendererWindow(m_parent, 0, 0, 0, kSize, kSize, kSize, kSize, 1.0f,
                                            0.0f, false, false),
                  0);
        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned count = 0;
        ASSERT_TRUE(XQueryTree(m_x, m_parent, &root, &parent, &list, &count));
        // The parent was made by the test and has no other children, so its single child is the
        // renderer's sub-window.
        ASSERT_EQ(count, 1u);
        m_child = list[0];
        XFree(list);
    }
    void TearDown() override {
        // The renderer goes first, while the parent of its sub-window still exists; the display
        // connection is closed last.
        tavoro_stopOpenglesRenderer(true);
        if (m_x) {
            if (m_parent) destroyWindow(m_x, m_parent);
            XCloseDisplay(m_x);
        }
    }

    // A texture whose top half (in window terms, rows from the top) is `top` and bottom half
    // `bottom`, on the current context. GL rows run from the bottom.
    uint32_t makeTexture(Rgb top, Rgb bottom) {
        std::vector<uint8_t> pixels;
        // Rows 0 to 31 are the bottom half in GL, hence `bottom` comes first.
        for (int y = 0; y < kSize; ++y) {
            const Rgb& c = y < kSize / 2 ? bottom : top;
            for (int x = 0; x < kSize; ++x) pixels.insert(pixels.end(), {c[0], c[1], c[2], 255});
        }
        uint32_t texture = 0;
        s_gles2.glGenTextures(1, &texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, pixels.data());
        return texture;
    }

    // The colours at the window's upper and lower quarter, once they are `top` and `bottom`.
    std::pair<Rgb, Rgb> shown(Rgb top, Rgb bottom) {
        // Image rows run from the top here, unlike in GL: index 16 * 64 + 32 = 1056 is in the
        // upper half and 48 * 64 + 32 = 3104 in the lower.
        auto rgb = readWindowImageUntil(m_x, m_child, kSize, kSize, [&](const auto& image) {
            return image[size_t(kSize / 4) * kSize + kSize / 2] == top &&
                   image[size_t(3 * kSize / 4) * kSize + kSize / 2] == bottom;
        });
        // An empty image gives two black colours, which match neither red nor green, so the
        // comparison fails.
        if (rgb.empty()) return {};
        return {rgb[size_t(kSize / 4) * kSize + kSize / 2],
                rgb[size_t(3 * kSize / 4) * kSize + kSize / 2]};
    }

    ::Display* m_x = nullptr;
    Window m_parent = 0;
    // Belongs to the renderer; the test only reads it.
    Window m_child = 0;
    // Destroyed with the fixture, after TearDown has stopped the renderer.
    cindra::RenderLibPtr m_lib;
};

TEST_F(WindowTextureOnX11, ATextureIsBlittedIntoTheWindow) {
    void* context = tavoro_createWindowTextureContext();
    ASSERT_NE(context, nullptr);
    // makeTexture and the later delete need this context to be current.
    tavoro_makeWindowTextureContextCurrent(context);
    const uint32_t texture = makeTexture(kRed, kGreen);

    tavoro_prepareWindowTexture(texture, true, kSize, kSize);
    tavoro_presentWindowTexture();
    EXPECT_EQ(shown(kRed, kGreen), std::make_pair(kRed, kGreen));

    // Not upright: turned upside down.
    tavoro_prepareWindowTexture(texture, false, kSize, kSize);
    tavoro_presentWindowTexture();
    EXPECT_EQ(shown(kGreen, kRed), std::make_pair(kGreen, kRed));

    s_gles2.glDeleteTextures(1, &texture);
    tavoro_makeWindowTextureContextCurrent(nullptr);
    tavoro_destroyWindowTextureContext(context);
}

}  // namespace
