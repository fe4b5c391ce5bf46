// Guest window surfaces on headless Mesa through the translators: a frame rendered into the
// pbuffer reaches the attached colour buffer, resizes keep the thread's binding, and the record
// round-trips with its handles resolved.

#include "stream-servers/gl/EmulatedEglWindowSurface.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/MemStream.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

using test::GlEmulationTest;
using test::savedBytes;
using Surface = EmulatedEglWindowSurface;

using ThreadInfo = RenderThreadInfoGl;

struct Binding {
    EGLContext context;
    EGLSurface draw;
    EGLSurface read;
};

Binding currentBinding() {
    return {s_egl.eglGetCurrentContext(), s_egl.eglGetCurrentSurface(EGL_DRAW),
            s_egl.eglGetCurrentSurface(EGL_READ)};
}

class WindowSurfaceOnMesa : public GlEmulationTest {
protected:
    // The render threads bind their own contexts; the helper's context stays free for the
    // colour buffers' own work.
    void SetUp() override { ASSERT_NE(s_emulation, nullptr); }
    void TearDown() override {}
    static std::shared_ptr<ColorBufferGl> colorBuffer(uint32_t w, uint32_t h, uint32_t handle,
                                                      bool fastBlit = false) {
        return ColorBufferGl::create(s_emulation->getEGLDisplay(), w, h, GL_RGBA,
                                     FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
                                     s_emulation->getColorBufferContextHelper(),
                                     s_emulation->getTextureDraw(), fastBlit, false);
    }
    std::shared_ptr<EmulatedEglContext> context(uint32_t handle) {
        return s_emulation->createEmulatedEglContext(pbufferConfigIndex(), nullptr,
                                                     GLES_API_LEVEL_3_0, handle);
    }
    std::unique_ptr<Surface> surface(uint32_t w, uint32_t h, uint32_t handle = 9) {
        return s_emulation->createEmulatedEglWindowSurface(pbufferConfigIndex(), w, h, handle);
    }
    EGLDisplay display() const { return s_emulation->getEGLDisplay(); }
};

// Four horizontal bands in four colours, bottom first.
constexpr uint8_t kBands[4][4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};

void drawBands(int w, int h) {
    s_gles2.glViewport(0, 0, w, h);
    s_gles2.glEnable(GL_SCISSOR_TEST);
    for (int band = 0; band < 4; ++band) {
        s_gles2.glScissor(0, band * h / 4, w, h / 4);
        s_gles2.glClearColor(kBands[band][0] / 255.f, kBands[band][1] / 255.f,
                             kBands[band][2] / 255.f, 1.f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
    }
    s_gles2.glDisable(GL_SCISSOR_TEST);
}

// The bands as a colour buffer holds them: the guest's top row first.
std::vector<uint8_t> bands(int w, int h) {
    std::vector<uint8_t> pixels;
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* band = kBands[y * 4 / h];
        for (int x = 0; x < w; ++x) pixels.insert(pixels.end(), band, band + 4);
    }
    return pixels;
}

TEST_F(WindowSurfaceOnMesa, FlushCopiesTheFrameIntoTheAttachedBuffer) {
    ASSERT_GE(pbufferConfigIndex(), 0);
    for (const bool fastBlit : {false, true}) {
        SCOPED_TRACE(fastBlit ? "fast copy" : "draw copy");
        auto target = colorBuffer(32, 32, 5, fastBlit);
        auto other = colorBuffer(32, 32, 6, fastBlit);
        ASSERT_TRUE(target && other);
        std::shared_ptr<EmulatedEglContext> guest = context(3);
        std::unique_ptr<Surface> window = surface(32, 32);
        ASSERT_TRUE(guest && window);
        onRenderThread([&](ThreadInfo& info) {
            info.currentContext = guest;
            window->setColorBuffer(target);
            window->bind(guest, Surface::BindType::ReadDraw);
            ASSERT_TRUE(s_egl.eglMakeCurrent(display(), window->getEGLSurface(),
                                             window->getEGLSurface(), guest->getEGLContext()));
            drawBands(32, 32);
            // Already current: copied in place, the binding untouched.
            EXPECT_TRUE(window->flushColorBuffer());
            const Binding bound = currentBinding();
            EXPECT_EQ(bound.context, guest->getEGLContext());
            EXPECT_EQ(bound.draw, window->getEGLSurface());
            EXPECT_EQ(bound.read, window->getEGLSurface());
            // From another binding: made current for the copy, the caller's binding put back.
            window->setColorBuffer(other);
            s_egl.eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            EXPECT_TRUE(window->flushColorBuffer());
            EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
            // A copy that fails (no emulated context on the thread) fails the flush.
            info.currentContext.reset();
            EXPECT_FALSE(window->flushColorBuffer());
        });
        EXPECT_EQ(target->getContents(), bands(32, 32));
        EXPECT_EQ(other->getContents(), bands(32, 32));
    }
}

TEST_F(WindowSurfaceOnMesa, FlushRefusesWhatItCannotCopy) {
    auto buffer = colorBuffer(16, 16, 5);
    std::shared_ptr<EmulatedEglContext> guest = context(3);
    ASSERT_TRUE(buffer && guest);
    struct Case {
        const char* name;
        uint32_t w, h;
        bool attach, bindDraw, expected;
    } cases[] = {
        {"nothing attached", 16, 16, false, true, true},
        {"0 x 0 surface", 0, 0, true, true, false},
        {"size differs", 8, 16, true, true, false},
        {"no draw context", 16, 16, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Surface> window = surface(c.w, c.h);
        ASSERT_NE(window, nullptr);
        if (c.attach) window->setColorBuffer(buffer);
        // Attaching resizes to the buffer; put the size under test back.
        ASSERT_TRUE(window->resize(c.w, c.h));
        if (c.bindDraw) window->bind(guest, Surface::BindType::Draw);
        EXPECT_EQ(window->flushColorBuffer(), c.expected);
    }
}

TEST_F(WindowSurfaceOnMesa, ResizeKeepsTheThreadBoundToTheSurface) {
    std::shared_ptr<EmulatedEglContext> guest = context(3);
    std::unique_ptr<Surface> window = surface(32, 32);
    std::unique_ptr<Surface> drawOnly = surface(8, 8, 10);
    ASSERT_TRUE(guest && window && drawOnly);
    auto big = colorBuffer(64, 64, 5);
    ASSERT_NE(big, nullptr);
    onRenderThread([&](ThreadInfo&) {
        ASSERT_TRUE(s_egl.eglMakeCurrent(display(), window->getEGLSurface(),
                                         window->getEGLSurface(), guest->getEGLContext()));
        // A buffer of the same size does not touch the pbuffer.
        const EGLSurface first = window->getEGLSurface();
        auto same = colorBuffer(32, 32, 6);
        window->setColorBuffer(same);
        EXPECT_EQ(window->getEGLSurface(), first);

        window->setColorBuffer(big);
        EXPECT_EQ(window->getWidth(), 64u);
        EXPECT_EQ(window->getHeight(), 64u);
        Binding bound = currentBinding();
        EXPECT_EQ(bound.context, guest->getEGLContext());
        EXPECT_EQ(bound.draw, window->getEGLSurface());
        EXPECT_EQ(bound.read, window->getEGLSurface());
        EGLint w = 0;
        s_egl.eglQuerySurface(display(), window->getEGLSurface(), EGL_WIDTH, &w);
        EXPECT_EQ(w, 64);

        // Current only for reading: only the read position is replaced.
        ASSERT_TRUE(s_egl.eglMakeCurrent(display(), drawOnly->getEGLSurface(),
                                         window->getEGLSurface(), guest->getEGLContext()));
        ASSERT_TRUE(window->resize(16, 16));
        bound = currentBinding();
        EXPECT_EQ(bound.context, guest->getEGLContext());
        EXPECT_EQ(bound.draw, drawOnly->getEGLSurface());
        EXPECT_EQ(bound.read, window->getEGLSurface());

        // Above the host's largest pbuffer: refused, the pbuffer and the binding kept.
        const EGLSurface kept = window->getEGLSurface();
        EXPECT_FALSE(window->resize(8192, 8192));
        EXPECT_EQ(window->getEGLSurface(), kept);
        EXPECT_EQ(window->getWidth(), 16u);
        EXPECT_EQ(currentBinding().read, kept);
    });
    EXPECT_EQ(surface(8192, 8192), nullptr);
    EXPECT_EQ(surface(8192, 16), nullptr);
}

TEST_F(WindowSurfaceOnMesa, BindFillsTheSlotsOfItsType) {
    std::shared_ptr<EmulatedEglContext> a = context(3), b = context(4);
    std::unique_ptr<Surface> window = surface(4, 4);
    ASSERT_TRUE(a && b && window);
    window->bind(a, Surface::BindType::ReadDraw);
    EXPECT_EQ(window->getReadContext(), a);
    EXPECT_EQ(window->getDrawContext(), a);
    window->bind(b, Surface::BindType::Draw);
    EXPECT_EQ(window->getReadContext(), a);
    EXPECT_EQ(window->getDrawContext(), b);
    window->bind(b, static_cast<Surface::BindType>(7));
    EXPECT_EQ(window->getReadContext(), a);
    window->bind(nullptr, Surface::BindType::Read);
    EXPECT_EQ(window->getReadContext(), nullptr);
    EXPECT_EQ(window->getDrawContext(), b);
}

TEST_F(WindowSurfaceOnMesa, RecordRoundTripsWithItsHandlesResolved) {
    std::shared_ptr<EmulatedEglContext> reader = context(3), drawer = context(4);
    auto buffer = colorBuffer(24, 12, 5);
    std::unique_ptr<Surface> window = surface(24, 12, 9);
    ASSERT_TRUE(reader && drawer && buffer && window);
    window->setColorBuffer(buffer);
    window->bind(reader, Surface::BindType::Read);
    window->bind(drawer, Surface::BindType::Draw);
    const std::vector<char> bytes = savedBytes(*window);
    ASSERT_EQ(bytes.size(), 28u);  // six fields and the config's id
    const std::vector<char> head = {0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 3,
                                    0, 0, 0, 4, 0, 0, 0, 24, 0, 0, 0, 12};
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 24), head);

    const ColorBufferGlTable buffers = {{5, buffer}};
    const EmulatedEglContextTable contexts = {{3, reader}, {4, drawer}};
    tavoro::base::MemStream in{std::vector<char>(bytes)};
    std::unique_ptr<Surface> loaded = s_emulation->loadEmulatedEglWindowSurface(&in, buffers,
                                                                                contexts);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getHandle(), 9u);
    EXPECT_EQ(loaded->getWidth(), 24u);
    EXPECT_EQ(loaded->getHeight(), 12u);
    EXPECT_NE(loaded->getEGLSurface(), EGL_NO_SURFACE);
    EXPECT_EQ(loaded->getAttachedColorBuffer(), buffer);
    EXPECT_EQ(loaded->getReadContext(), reader);
    EXPECT_EQ(loaded->getDrawContext(), drawer);

    // Handles the tables lack restore nothing.
    tavoro::base::MemStream again{std::vector<char>(bytes)};
    loaded = s_emulation->loadEmulatedEglWindowSurface(&again, {}, {});
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getAttachedColorBuffer(), nullptr);
    EXPECT_EQ(loaded->getReadContext(), nullptr);
    EXPECT_EQ(loaded->getDrawContext(), nullptr);
}

TEST_F(WindowSurfaceOnMesa, CorruptRecordsLoadNothing) {
    std::unique_ptr<Surface> window = surface(8, 8, 9);
    ASSERT_NE(window, nullptr);
    const std::vector<char> good = savedBytes(*window);
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"short fields", std::vector<char>(good.begin(), good.begin() + 20)},
        {"no config", std::vector<char>(good.begin(), good.begin() + 24)},
    };
    std::vector<char> huge = good;
    huge[16] = huge[20] = 0x7f;  // width and height near 2^31
    cases.push_back({"huge size", huge});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavoro::base::MemStream in{std::move(c.bytes)};
        EXPECT_EQ(s_emulation->loadEmulatedEglWindowSurface(&in, {}, {}), nullptr);
    }
}

TEST_F(WindowSurfaceOnMesa, FactoriesRefuseConfigIndicesOutsideTheList) {
    const int32_t count = int32_t(s_emulation->getEmulationEglConfigs().size());
    for (const int32_t index : {-1, count, INT32_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(s_emulation->createEmulatedEglContext(index, nullptr, GLES_API_LEVEL_2, 1),
                  nullptr);
        EXPECT_EQ(s_emulation->createEmulatedEglWindowSurface(index, 4, 4, 1), nullptr);
    }
    // A context sharing with another shares its objects.
    std::shared_ptr<EmulatedEglContext> first = context(3);
    ASSERT_NE(first, nullptr);
    auto second = s_emulation->createEmulatedEglContext(pbufferConfigIndex(), first.get(),
                                                        GLES_API_LEVEL_3_0, 4);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getHandle(), 4u);
    EXPECT_EQ(second->getGlesVersion(), GLES_API_LEVEL_3_0);
    // Images are made only from 2D textures: another target gives none.
    EXPECT_EQ(s_emulation->createEmulatedEglImage(first.get(), EGL_GL_RENDERBUFFER_KHR,
                                                  reinterpret_cast<EGLClientBuffer>(1)),
              nullptr);
    // A saved context loads through the emulation.
    tavoro::base::MemStream saved;
    first->onSave(&saved);
    auto loaded = s_emulation->loadEmulatedEglContext(&saved);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getHandle(), 3u);
}

}  // namespace
}  // namespace nimbrel
