// Guest window surfaces on headless Mesa through the translators: a frame rendered into the
// pbuffer reaches the attached colour buffer and, posted, the emulation's fake window; resizes
// keep the thread's binding, and the record round-trips with its handles resolved.

#include "stream-servers/gl/EmulatedEglWindowSurface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/MemStream.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel {
namespace {

using test::GlEmulationTest;
using test::savedBytes;
using Surface = EmulatedEglWindowSurface;

using ThreadInfo = RenderThreadInfoGl;

// One thread's EGL binding at a moment. The draw and read surfaces are kept apart because a
// context can be current on two different surfaces, which the resize test makes use of.
struct Binding {
    EGLContext context;
    EGLSurface draw;
    EGLSurface read;
};

// EGL's current context and surfaces belong to the calling thread, so this must run on the render
// thread whose binding is being checked, not on the test's main thread.
Binding currentBinding() {
    return {s_egl.eglGetCurrentContext(), s_egl.eglGetCurrentSurface(EGL_DRAW),
            s_egl.eglGetCurrentSurface(EGL_READ)};
}

// Makes colour buffers, contexts and window surfaces through the shared emulation, with small
// fixed handles that the record test can look for byte by byte.
class WindowSurfaceOnMesa : public GlEmulationTest {
protected:
    // The render threads bind their own contexts; the helper's context stays free for the
    // colour buffers' own work.
    void SetUp() override { ASSERT_NE(s_emulation, nullptr); }
    // The base's teardown is skipped along with its setup, so the two stay paired.
    void TearDown() override {}
    // The buffer does its own GL work through the emulation's colour buffer context, whichever
    // thread uses it. Null means creation failed, so callers assert the result before using it.
    static std::shared_ptr<ColorBufferGl> colorBuffer(uint32_t w, uint32_t h, uint32_t handle,
                                                      bool fastBlit = false) {
        return ColorBufferGl::create(s_emulation->getEGLDisplay(), w, h, GL_RGBA,
                                     FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
                                     s_emulation->getColorBufferContextHelper(),
                                     s_emulation->getTextureDraw(), fastBlit, false);
    }
    // The null share context gives each guest context its own object space; the handle is what a
    // saved surface record later refers to.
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

// glClear ignores the viewport but obeys the scissor box, so each band is a scissored clear. With
// h = 32 the bands start at rows 0, 8, 16 and 24 and are 8 rows high. The height has to be a
// multiple of 4: at h = 30 they start at 0, 7, 15 and 22 with 7 rows each, and row 14 is never
// painted.
void drawBands(int w, int h) {
    s_gles2.glViewport(0, 0, w, h);
    s_gles2.glEnable(GL_SCISSOR_TEST);
    for (int band = 0; band < 4; ++band) {
        s_gles2.glScissor(0, band * h / 4, w, h / 4);
        // The band colours hold just 0 and 255, so the quotients are exactly 0 or 1 and the bytes
        // can be compared without a tolerance.
        s_gles2.glClearColor(kBands[band][0] / 255.f, kBands[band][1] / 255.f,
                             kBands[band][2] / 255.f, 1.f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
    }
    // The scissor box also clips later clears and framebuffer blits in this context, so it must
    // not stay enabled.
    s_gles2.glDisable(GL_SCISSOR_TEST);
}

// The bands as a colour buffer holds them: the guest's top row first.
std::vector<uint8_t> bands(int w, int h) {
    std::vector<uint8_t> pixels;
    // Walks from the top row down. With h = 32, y = 31 gives band 31 * 4 / 32 = 3, which is
    // written first, and y = 0 gives band 0, which is written last.
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* band = kBands[y * 4 / h];
        for (int x = 0; x < w; ++x) pixels.insert(pixels.end(), band, band + 4);
    }
    return pixels;
}

// Runs both copy paths through three states of the thread: the surface already current, nothing
// current, and no emulated context recorded. The contents are compared at the end, after the flush
// that has to fail.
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
        // An ASSERT inside the lambda returns from the lambda alone, so the content checks after
        // it still run and report as well.
        onRenderThread([&](ThreadInfo& info) {
            // The copy depends on the thread's emulated context as well as on EGL's current one,
            // so both are set here; the last flush below shows what happens without it.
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
            // The pixels belong to the pbuffer and not to the binding, so the frame drawn earlier
            // is still there to be copied into the second buffer.
            s_egl.eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            EXPECT_TRUE(window->flushColorBuffer());
            // Having nothing current is a binding too, and the flush has to put it back rather
            // than leave its own context behind.
            EXPECT_EQ(s_egl.eglGetCurrentContext(), EGL_NO_CONTEXT);
            // A copy that fails (no emulated context on the thread) fails the flush.
            info.currentContext.reset();
            EXPECT_FALSE(window->flushColorBuffer());
        });
        EXPECT_EQ(target->getContents(), bands(32, 32));
        EXPECT_EQ(other->getContents(), bands(32, 32));
    }
}

// A red triangle over blue, drawn with a program and a vertex buffer of the current context.
void drawTriangle(int w, int h) {
    // Linked in whatever context is current and deleted again before returning, so a second call
    // in another context starts from nothing.
    const GLuint program = test::linkDispatchProgram(
        "#version 300 es\nlayout(location = 0) in vec2 pos;\n"
        "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n",
        "#version 300 es\nprecision mediump float;\nout vec4 color;\n"
        "void main() { color = vec4(1.0, 0.0, 0.0, 1.0); }\n");
    // Clip coordinates map to pixels as (c + 1) / 2 * size: for 32 x 32 the corners land on (8,
    // 8), (24, 8) and (16, 24), the same points triangleCoverage computes as fractions of the
    // size.
    static const float kCorners[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
    GLuint vertices = 0;
    s_gles2.glGenBuffers(1, &vertices);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, vertices);
    s_gles2.glBufferData(GL_ARRAY_BUFFER, sizeof(kCorners), kCorners, GL_STATIC_DRAW);
    s_gles2.glViewport(0, 0, w, h);
    s_gles2.glClearColor(0.f, 0.f, 1.f, 1.f);
    s_gles2.glClear(GL_COLOR_BUFFER_BIT);
    s_gles2.glUseProgram(program);
    s_gles2.glEnableVertexAttribArray(0);
    // With a buffer bound to GL_ARRAY_BUFFER the last argument is an offset into it, so null means
    // its first byte. The pointer captures that buffer, which is why the bind comes first.
    s_gles2.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    s_gles2.glDrawArrays(GL_TRIANGLES, 0, 3);
    s_gles2.glDisableVertexAttribArray(0);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glDeleteBuffers(1, &vertices);
    // A program in use is merely marked for deletion, so it is taken out of use before being
    // deleted.
    s_gles2.glUseProgram(0);
    s_gles2.glDeleteProgram(program);
    // GL keeps an error flag until it is read, so one check here covers the whole sequence above.
    EXPECT_EQ(s_gles2.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Where the triangle lies at the pixel (x, y), rows from the bottom: 1 inside, 0 outside, -1
// within a pixel of an edge, where rasterisation rules decide.
int triangleCoverage(int w, int h, int x, int y) {
    // Samples at the pixel's centre, as rasterisation does. The corners run counterclockwise, so
    // the cross product of an edge with the vector to the point, divided by the edge's length, is
    // a signed distance that is positive on the inner side.
    const double px = x + 0.5, py = y + 0.5;
    const double corners[3][2] = {{w * 0.25, h * 0.25}, {w * 0.75, h * 0.25}, {w * 0.5, h * 0.75}};
    double nearest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double* a = corners[i];
        const double* b = corners[(i + 1) % 3];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        // The smallest of the three distances decides, since a point is inside only when it is
        // inside all edges. In a 32 x 32 image pixel (16, 12) lies 4.5 above the bottom edge and
        // farther from the other two, so it is inside.
        nearest = std::min(nearest, (ex * (py - a[1]) - ey * (px - a[0])) / std::hypot(ex, ey));
    }
    // The band around the edges is tested before the sign. Pixel (16, 8) is 0.5 above the bottom
    // edge, so it yields -1 although its centre is inside.
    return std::abs(nearest) < 1.0 ? -1 : nearest > 0 ? 1 : 0;
}

// Checks RGBA pixels (rows from the bottom when `bottomFirst`, else from the top) against the
// triangle, alpha left out.
void expectTriangle(const std::vector<uint8_t>& pixels, int w, int h, bool bottomFirst) {
    // Both loops stop at five mismatches, so a wholly wrong image does not bury the log under a
    // thousand failures.
    int mismatches = 0;
    for (int row = 0; row < h && mismatches < 5; ++row) {
        // The triangle is not symmetric top to bottom, so a flipped image fails here instead of
        // passing by chance.
        const int y = bottomFirst ? row : h - 1 - row;
        for (int x = 0; x < w && mismatches < 5; ++x) {
            const int inside = triangleCoverage(w, h, x, y);
            if (inside < 0) continue;
            // Four bytes a pixel without row padding: row 1, x 2 at width 32 starts at byte (32 +
            // 2) * 4 = 136.
            const uint8_t* p = &pixels[(size_t(row) * w + x) * 4];
            const bool red = p[0] == 255 && p[1] == 0 && p[2] == 0;
            const bool blue = p[0] == 0 && p[1] == 0 && p[2] == 255;
            if (inside ? red : blue) continue;
            ++mismatches;
            ADD_FAILURE() << "(" << x << ", " << y << "): " << int{p[0]} << "," << int{p[1]}
                          << "," << int{p[2]} << (inside ? ", expected red" : ", expected blue");
        }
    }
}

// A guest frame end to end on a render thread: a triangle drawn in a level-3 context into the
// window surface, flushed into the attached buffer by either copy, and posted by the display
// onto the fake-window surface.
TEST_F(WindowSurfaceOnMesa, TriangleReachesTheBufferAndThePostedWindow) {
    ASSERT_GE(pbufferConfigIndex(), 0);
    DisplayGl* displayGl = s_emulation->getDisplay();
    ASSERT_NE(displayGl, nullptr);
    // The downcast holds because the emulation builds its fake window around a DisplaySurfaceGl.
    auto* fakeWindow =
        static_cast<DisplaySurfaceGl*>(s_emulation->getFakeWindowSurface()->getImpl());
    for (const bool fastBlit : {false, true}) {
        SCOPED_TRACE(fastBlit ? "fast copy" : "draw copy");
        auto buffer = colorBuffer(32, 32, 5, fastBlit);
        std::shared_ptr<EmulatedEglContext> guest = context(3);
        std::unique_ptr<Surface> window = surface(32, 32);
        ASSERT_TRUE(buffer && guest && window);
        onRenderThread([&](ThreadInfo& info) {
            info.currentContext = guest;
            window->setColorBuffer(buffer);
            window->bind(guest, Surface::BindType::ReadDraw);
            ASSERT_TRUE(s_egl.eglMakeCurrent(display(), window->getEGLSurface(),
                                             window->getEGLSurface(), guest->getEGLContext()));
            drawTriangle(32, 32);
            EXPECT_TRUE(window->flushColorBuffer());
        });
        // Checked before posting, so a failure tells a bad flush from a bad post.
        expectTriangle(buffer->getContents(), 32, 32, false);  // the guest's top row first

        // Limits the post to the 32 x 32 corner that is read back below; the layer carries a plain
        // pointer, so the buffer has to outlive the post.
        displayGl->viewport(32, 32);
        DisplayGl::FrameLayer layer;
        layer.colorBuffer = buffer.get();
        layer.overlayOptions = DisplayGl::PostWithOverlay{};
        displayGl->post({32, 32, {layer}});
        // The display belongs to the shared emulation and outlives this iteration, so the small
        // viewport is not left on it.
        displayGl->viewport(64, 64);
        std::vector<uint8_t> shown(32 * 32 * 4);
        {
            // glReadPixels reads the surface that is current, so the fake window's own context is
            // bound for the read. The scope ends before the next iteration creates and posts
            // anything.
            ScopedContextBind bind(fakeWindow->getContextHelper());
            ASSERT_TRUE(bind.isOk());
            s_gles2.glReadPixels(0, 0, 32, 32, GL_RGBA, GL_UNSIGNED_BYTE, shown.data());
        }
        // glReadPixels returns the bottom row first while getContents gives the top row first,
        // hence the opposite flag for the same upright picture.
        expectTriangle(shown, 32, 32, true);  // upright, as the guest drew it
    }
}

// An empty attachment counts as success because there is nothing to copy; the other cases have a
// buffer attached and must report failure. In the last one the sizes agree, leaving the absent
// draw context as the reason.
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
        // Attaching the 16 x 16 buffer turns an 8 x 16 surface into a 16 x 16 one, so this must
        // come before the resize that sets up the mismatch.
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
    // The thread's record is left unused: what a resize has to carry over is the EGL binding
    // itself.
    onRenderThread([&](ThreadInfo&) {
        ASSERT_TRUE(s_egl.eglMakeCurrent(display(), window->getEGLSurface(),
                                         window->getEGLSurface(), guest->getEGLContext()));
        // A buffer of the same size does not touch the pbuffer.
        const EGLSurface first = window->getEGLSurface();
        auto same = colorBuffer(32, 32, 6);
        window->setColorBuffer(same);
        EXPECT_EQ(window->getEGLSurface(), first);

        // Growing from 32 to 64 replaces the pbuffer, so any EGLSurface fetched earlier is stale
        // and the checks below ask the window for its handle again.
        window->setColorBuffer(big);
        EXPECT_EQ(window->getWidth(), 64u);
        EXPECT_EQ(window->getHeight(), 64u);
        Binding bound = currentBinding();
        EXPECT_EQ(bound.context, guest->getEGLContext());
        EXPECT_EQ(bound.draw, window->getEGLSurface());
        EXPECT_EQ(bound.read, window->getEGLSurface());
        // Asks EGL for the real pbuffer's width, since getWidth reports just the recorded number.
        EGLint w = 0;
        s_egl.eglQuerySurface(display(), window->getEGLSurface(), EGL_WIDTH, &w);
        EXPECT_EQ(w, 64);

        // Current only for reading: only the read position is replaced.
        ASSERT_TRUE(s_egl.eglMakeCurrent(display(), drawOnly->getEGLSurface(),
                                         window->getEGLSurface(), guest->getEGLContext()));
        // The draw surface belongs to another window here, so putting the new pbuffer in both
        // positions would redirect the guest's drawing.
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
    // Creation applies the same limit as resizing, and one side over it is enough to be refused,
    // as the 8192 x 16 case shows.
    EXPECT_EQ(surface(8192, 8192), nullptr);
    EXPECT_EQ(surface(8192, 16), nullptr);
}

// Each step changes one slot and checks the other too, so a bind that spills into the wrong slot
// is noticed.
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
    // The enum has a declared underlying type, so 7 is a value it can hold without being one of
    // the named ones; neither slot may react to it.
    window->bind(b, static_cast<Surface::BindType>(7));
    EXPECT_EQ(window->getReadContext(), a);
    // An empty context clears the slot of its type and leaves the draw slot holding b.
    window->bind(nullptr, Surface::BindType::Read);
    EXPECT_EQ(window->getReadContext(), nullptr);
    EXPECT_EQ(window->getDrawContext(), b);
}

// The six values are all different (9, 5, 3, 4, 24, 12), so two fields written or read in swapped
// order cannot go unnoticed.
TEST_F(WindowSurfaceOnMesa, RecordRoundTripsWithItsHandlesResolved) {
    std::shared_ptr<EmulatedEglContext> reader = context(3), drawer = context(4);
    auto buffer = colorBuffer(24, 12, 5);
    std::unique_ptr<Surface> window = surface(24, 12, 9);
    ASSERT_TRUE(reader && drawer && buffer && window);
    window->setColorBuffer(buffer);
    window->bind(reader, Surface::BindType::Read);
    window->bind(drawer, Surface::BindType::Draw);
    const std::vector<char> bytes = savedBytes(*window);
    // Seven 32-bit values make 28 bytes. The last four are checked for presence alone, because the
    // config's id depends on the host; the first 24 are compared as big-endian numbers.
    ASSERT_EQ(bytes.size(), 28u);  // six fields and the config's id
    const std::vector<char> head = {0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 3,
                                    0, 0, 0, 4, 0, 0, 0, 24, 0, 0, 0, 12};
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 24), head);

    // The record holds handles, not objects, so loading needs tables that map them to live ones;
    // the loaded surface must end up with these very objects.
    const ColorBufferGlTable buffers = {{5, buffer}};
    const EmulatedEglContextTable contexts = {{3, reader}, {4, drawer}};
    // The stream gets its own copy, because the same bytes are loaded a second time below.
    tavoro::base::MemStream in{std::vector<char>(bytes)};
    std::unique_ptr<Surface> loaded = s_emulation->loadEmulatedEglWindowSurface(&in, buffers,
                                                                                contexts);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getHandle(), 9u);
    EXPECT_EQ(loaded->getWidth(), 24u);
    EXPECT_EQ(loaded->getHeight(), 12u);
    // The record carries no EGLSurface, so the load has to create a pbuffer of its own.
    EXPECT_NE(loaded->getEGLSurface(), EGL_NO_SURFACE);
    EXPECT_EQ(loaded->getAttachedColorBuffer(), buffer);
    EXPECT_EQ(loaded->getReadContext(), reader);
    EXPECT_EQ(loaded->getDrawContext(), drawer);

    // Handles the tables lack restore nothing.
    tavoro::base::MemStream again{std::vector<char>(bytes)};
    // A handle without an entry is no error: the surface still loads, with the matching members
    // empty.
    loaded = s_emulation->loadEmulatedEglWindowSurface(&again, {}, {});
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getAttachedColorBuffer(), nullptr);
    EXPECT_EQ(loaded->getReadContext(), nullptr);
    EXPECT_EQ(loaded->getDrawContext(), nullptr);
}

// The first three records end early: before any field, before the height, and before the config's
// id. The fourth is complete, so its size alone has to make the load fail.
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
    // Fields are big-endian, so bytes 16 and 20 are the top bytes of width and height: 8 becomes
    // 0x7f000008, or 2130706440.
    huge[16] = huge[20] = 0x7f;  // width and height near 2^31
    cases.push_back({"huge size", huge});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavoro::base::MemStream in{std::move(c.bytes)};
        EXPECT_EQ(s_emulation->loadEmulatedEglWindowSurface(&in, {}, {}), nullptr);
    }
}

// A config record is written even for a config or display the translator does not know: it
// loads as the default config (id 2), and what follows it is read where it was written.
TEST_F(WindowSurfaceOnMesa, AConfigRecordIsWrittenForAConfigTheDisplayLacks) {
    const EGLDisplay display = s_emulation->getEGLDisplay();
    int notAConfig = 0;
    // A null config, a pointer that is no config at all, and a real config on no display: the save
    // has to recognise each without relying on the pointer.
    const std::pair<EGLDisplay, EGLConfig> cases[] = {
        {display, nullptr},
        {display, static_cast<EGLConfig>(&notAConfig)},
        {EGL_NO_DISPLAY, s_emulation->getEGLConfig()},
    };
    for (auto [savedDisplay, config] : cases) {
        SCOPED_TRACE(config);
        tavoro::base::MemStream stream;
        // The failures are expected, so their log output is captured and dropped around both
        // calls.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s_egl.eglSaveConfig(savedDisplay, config, &stream));
        testing::internal::GetCapturedStderr();
        // A marker directly after the config record: it reads back intact only if the load
        // consumes exactly as many bytes as the failed save wrote.
        stream.writeBe32(0x5EED);
        testing::internal::CaptureStderr();
        const EGLConfig loaded = s_egl.eglLoadConfig(display, &stream);
        testing::internal::GetCapturedStderr();
        EGLint id = 0;
        ASSERT_TRUE(s_egl.eglGetConfigAttrib(display, loaded, EGL_CONFIG_ID, &id));
        EXPECT_EQ(id, 2);
        EXPECT_EQ(stream.readBe32(), 0x5EEDu);
    }
}

TEST_F(WindowSurfaceOnMesa, FactoriesRefuseConfigIndicesOutsideTheList) {
    // The list's size is itself the first index past the end, so the cases cover both borders and
    // the largest value.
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
    // Sharing is asked for through a borrowed pointer to the first context; the new one keeps its
    // own handle and is a separate object.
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
    // The handle travels in the record, so the loaded context reports 3 without being told.
    first->onSave(&saved);
    auto loaded = s_emulation->loadEmulatedEglContext(&saved);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getHandle(), 3u);
}

}  // namespace
}  // namespace nimbrel
