// The emulation's native-window display surfaces on an X11 window of the test's X server
// (Xvfb): a frame drawn in the surface's own context shows in the window, and so do the GL
// display's posts once it is bound to such a surface.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream-servers/DisplaySurface.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/GlEmulationX11Test.h"
#include "tests/support/X11WindowPixel.h"

namespace nimbrel {
namespace {

class EmulationGlOnX11 : public test::GlEmulationX11Test<48, 40> {
protected:
    void SetUp() override {
        GlEmulationX11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mWindow = createMappedWindow(s_x, 48, 40);
    }
    void TearDown() override {
        if (!mWindow) return;
        destroyWindow(s_x, mWindow);
    }

    Window mWindow = 0;
};

TEST_F(EmulationGlOnX11, WindowSurfaceShowsItsFrameInTheWindow) {
    std::unique_ptr<DisplaySurface> surface = s_emulation->createWindowSurface(48, 40, mWindow);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->getWidth(), 48u);
    EXPECT_EQ(surface->getHeight(), 40u);
    auto* gl = static_cast<DisplaySurfaceGl*>(surface->getImpl());
    {
        ScopedContextBind bind(gl->getContextHelper());
        ASSERT_TRUE(bind.isOk());
        // Its context shares with the emulation's: GLES of the emulation's level is served.
        EXPECT_EQ(s_egl.eglGetCurrentContext(), gl->getContext());
        s_gles2.glViewport(0, 0, 48, 40);
        s_gles2.glClearColor(0.f, 1.f, 0.f, 1.f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_TRUE(s_egl.eglSwapBuffers(gl->getDisplay(), gl->getSurface()));
    }
    const WindowPixel p = readWindowPixelUntil(s_x, mWindow, 24, 20, isGreen);
    EXPECT_TRUE(isGreen(p)) << std::hex << p.pixel;
}

using Rgb = std::array<uint8_t, 3>;
using Image = std::vector<Rgb>;

// A buffer of 8 x 8 blocks, each of its own colour; (x, y) counts rows from the top, as guests
// store their images.
Rgb blockColour(int x, int y) {
    const int bx = x / 8, by = y / 8;
    return {uint8_t(bx * 32 + 16), uint8_t(by * 32 + 16), uint8_t((bx ^ by) * 30)};
}

// How many pixels of `got` are further than `tolerance` in a channel from `want` (and from
// `alternative`, when given, at the same place); the first few are described in `where`.
int mismatches(const Image& got, const Image& want, int width, int tolerance, std::string* where,
               const Image* alternative = nullptr) {
    if (got.size() != want.size()) return int(want.size());
    auto near = [&](const Rgb& a, const Rgb& b) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(a[c] - b[c]) > tolerance) return false;
        }
        return true;
    };
    int count = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (near(got[i], want[i]) || (alternative && near(got[i], (*alternative)[i]))) continue;
        if (++count <= 4 && where) {
            char text[96];
            std::snprintf(text, sizeof(text), "(%zu, %zu): got %d,%d,%d expected %d,%d,%d; ",
                          i % size_t(width), i / size_t(width), int(got[i][0]), int(got[i][1]),
                          int(got[i][2]), int(want[i][0]), int(want[i][1]), int(want[i][2]));
            *where += text;
        }
    }
    return count;
}

// The GL display moved from the fake window onto a window surface: a post turned a quarter,
// a post downscaled into half the window and a clear show in the window as a CPU model of
// them.
TEST_F(EmulationGlOnX11, DisplayPostsIntoAWindowSurface) {
    constexpr int kSize = 64;
    const Window window = createMappedWindow(s_x, kSize, kSize, 100, 0);
    std::unique_ptr<DisplaySurface> surface =
        s_emulation->createWindowSurface(kSize, kSize, window);
    ASSERT_NE(surface, nullptr);
    auto buffer = ColorBufferGl::create(s_emulation->getEGLDisplay(), kSize, kSize, GL_RGBA,
                                        FRAMEWORK_FORMAT_GL_COMPATIBLE, 1,
                                        s_emulation->getColorBufferContextHelper(),
                                        s_emulation->getTextureDraw(), false, false);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> pixels;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const Rgb c = blockColour(x, y);
            pixels.insert(pixels.end(), {c[0], c[1], c[2], 255});
        }
    }
    ASSERT_TRUE(buffer->replaceContents(pixels.data(), pixels.size()));

    DisplayGl* displayGl = s_emulation->getDisplay();
    displayGl->unbindFromSurface();
    displayGl->bindToSurface(surface.get());
    auto post = [&](float rotation) {
        DisplayGl::FrameLayer layer;
        layer.colorBuffer = buffer.get();
        layer.overlayOptions = DisplayGl::PostWithOverlay{rotation, 0, 0};
        displayGl->post({kSize, kSize, {layer}});
    };
    auto expectShown = [&](const Image& want, int tolerance, const Image* alternative) {
        const Image got = readWindowImageUntil(s_x, window, kSize, kSize, [&](const Image& im) {
            return mismatches(im, want, kSize, tolerance, nullptr, alternative) == 0;
        });
        std::string where;
        EXPECT_EQ(mismatches(got, want, kSize, tolerance, &where, alternative), 0) << where;
    };

    // A quarter turn clockwise: the window's top row is the buffer's left column, bottom up.
    displayGl->viewport(kSize, kSize);
    post(90);
    Image turned(kSize * kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) turned[y * kSize + x] = blockColour(y, kSize - 1 - x);
    }
    expectShown(turned, 1, nullptr);

    // Half the size into the lower-left quarter, the rest black. The resizer averages 2 x 2
    // boxes of nearest samples in linear light; its sampling offset starts each box one pixel
    // right of its own corner and one or two pixels below it (its first pass samples rows on
    // texel edges), clamped at the buffer's edges.
    displayGl->viewport(kSize / 2, kSize / 2);
    post(0);
    auto halfSize = [&](int rowOffset) {
        Image half(kSize * kSize, Rgb{0, 0, 0});
        for (int y = kSize / 2; y < kSize; ++y) {
            for (int x = 0; x < kSize / 2; ++x) {
                for (int c = 0; c < 3; ++c) {
                    double linear = 0;
                    for (const int dy : {0, 1}) {
                        for (const int dx : {1, 2}) {
                            const Rgb p = blockColour(
                                std::min(2 * x + dx, kSize - 1),
                                std::min(2 * (y - kSize / 2) + rowOffset + dy, kSize - 1));
                            linear += std::pow(p[c] / 255.0, 2.2) / 4;
                        }
                    }
                    half[y * kSize + x][c] =
                        uint8_t(std::lround(std::pow(linear, 1 / 2.2) * 255));
                }
            }
        }
        return half;
    };
    const Image halfBelow = halfSize(2);
    expectShown(halfSize(1), 2, &halfBelow);

    displayGl->clear();
    expectShown(Image(kSize * kSize, Rgb{0, 0, 0}), 0, nullptr);

    displayGl->unbindFromSurface();
    displayGl->bindToSurface(s_emulation->getFakeWindowSurface());
    buffer.reset();
    surface.reset();
    destroyWindow(s_x, window);
}

TEST_F(EmulationGlOnX11, WindowSurfaceOnNoWindowIsRefused) {
    EXPECT_EQ(s_emulation->createWindowSurface(48, 40, 0x7fffff0), nullptr);
}

}  // namespace
}  // namespace nimbrel
