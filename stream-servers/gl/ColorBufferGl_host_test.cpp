// GL color buffers and data buffers over the translators on headless Mesa.

#include "stream-servers/gl/ColorBufferGl.h"

#include <gtest/gtest.h>

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "base/MemStream.h"
#include "stream-servers/gl/BufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/TextureDraw.h"
#include "stream-servers/gl/YUVConverter.h"
#include "tests/support/MemTextureSnapshotIo.h"
#include "tests/support/SwitchableContextHelper.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<uint8_t>;

// GLES 1 names the GLES 2 headers lack.
constexpr GLenum kTextureEnv = 0x2300;
constexpr GLenum kTextureEnvMode = 0x2200;
constexpr GLenum kVertexArray = 0x8074;
constexpr GLenum kTextureCoordArray = 0x8078;

using ThreadInfo = RenderThreadInfoGl;

// A guest-like context of a level on a pbuffer of its own, current on the calling thread and
// registered as the thread's current emulated context.
struct GuestContext {
    // Builds the surface and the context from one config, since EGL refuses to make a mismatched
    // pair current. A null config falls back to the emulation's own. A constructor cannot hold a
    // gtest ASSERT, so the outcome goes into `ok`, and the caller has to check that before issuing
    // any GL call.
    GuestContext(EmulationGl& emulation, GlesApiLevel level, int width, int height,
                 EGLConfig config = nullptr)
        : display(emulation.getEGLDisplay()) {
        if (!config) config = emulation.getEGLConfig();
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        surface = s_egl.eglCreatePbufferSurface(display, config, attribs);
        info.currentContext = EmulatedEglContext::create(display, config, EGL_NO_CONTEXT, 7, level);
        // The chain stops at the first failure, so getEGLContext() is called only on a context
        // that exists and eglMakeCurrent only with a real surface.
        ok = surface != EGL_NO_SURFACE && info.currentContext &&
             s_egl.eglMakeCurrent(display, surface, surface,
                                  info.currentContext->getEGLContext());
    }
    // Has to run on the thread that ran the constructor, because currency in EGL is per thread.
    // The context is unbound first: EGL puts off destroying a surface or context for as long as it
    // is current somewhere.
    ~GuestContext() {
        s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        info.currentContext.reset();
        if (surface != EGL_NO_SURFACE) s_egl.eglDestroySurface(display, surface);
    }
    EGLDisplay display;
    EGLSurface surface = EGL_NO_SURFACE;
    // Lives as long as the guest context does, so the calling thread has render thread state for
    // exactly this scope. A bind on a thread without such state is fatal, as the death test at the
    // end shows.
    ThreadInfo info;
    bool ok = false;
};

// Each test gets a fresh emulation and one TextureDraw that the buffers it makes share. mHelper is
// a plain pointer obtained from mEmulation, and the buffers keep plain pointers to both mHelper
// and mDraw, so buffers are locals of the test bodies and are gone before TearDown runs.
class ColorBufferGlOnMesa : public ::testing::Test {
protected:
    // The environment is changed before the first loader call, so the loaders already find it in
    // its final state. The loaders are reached through static getters and the variables belong to
    // the process, which is why this is done once for the suite and not once per test.
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles1DispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
    }
    // TextureDraw is constructed while the helper's context is bound, so whatever GL objects it
    // makes belong to that context. The bind ends with this function; tests bind again when they
    // issue GL calls of their own.
    void SetUp() override {
        mEmulation = EmulationGl::create(16, 16, false);
        ASSERT_NE(mEmulation, nullptr);
        mHelper = mEmulation->getColorBufferContextHelper();
        ScopedContextBind bind(mHelper);
        ASSERT_TRUE(bind.isOk());
        mDraw = std::make_unique<TextureDraw>();
    }
    void TearDown() override {
        // mDraw is still null when SetUp stopped at one of its assertions, and mHelper may then be
        // null as well, so the bind is attempted only when there is something to destroy. The
        // drawer goes before mEmulation, while a context to release it in still exists.
        if (mDraw) {
            ScopedContextBind bind(mHelper);
            mDraw.reset();
        }
        mEmulation.reset();
    }
    // The handle is 5 for every buffer made here. The snapshot test expects it as the first word
    // of the record and the borrowing test expects it as the image's id, so changing it breaks
    // both.
    std::unique_ptr<ColorBufferGl> make(GLenum format, uint32_t w, uint32_t h,
                                        FrameworkFormat ff = FRAMEWORK_FORMAT_GL_COMPATIBLE,
                                        bool fastBlit = false, bool vulkanOnly = false) {
        return ColorBufferGl::create(mEmulation->getEGLDisplay(), w, h, format, ff, 5, mHelper,
                                     mDraw.get(), fastBlit, vulkanOnly);
    }

    // Runs `draw` in the helper's context with `target` as the framebuffer and viewport.
    void drawInto(ColorBufferGl& target, const std::function<void()>& draw) {
        // The bind covers the whole function, so `draw` runs in the helper's context and must not
        // rebind. getTexture() is used for the attachment because it performs the pending restore
        // of a loaded buffer first.
        ScopedContextBind bind(mHelper);
        GLuint fbo = 0;
        s_gles2.glGenFramebuffers(1, &fbo);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       target.getTexture(), 0);
        // The viewport equals the target's size. The post test depends on this: its source buffer
        // is also 2x2, so no scaled copy is made and the plain texture is posted.
        s_gles2.glViewport(0, 0, target.getWidth(), target.getHeight());
        draw();
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glDeleteFramebuffers(1, &fbo);
        // Waits until the drawing is complete, so that a later read sees the finished pixels
        // whichever context it is made in.
        s_gles2.glFinish();
    }

    std::unique_ptr<EmulationGl> mEmulation;
    ContextHelper* mHelper = nullptr;
    std::unique_ptr<TextureDraw> mDraw;
};

// Pixels a storage keeps exactly: half floats in [0, 1), anything for the other types.
Bytes pattern(size_t bytes, GLenum type, uint32_t seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. Different seeds
    // keep the whole contents and the update apart in the tests that compare the two.
    std::mt19937 random(seed);
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(random());
    if (type == GL_HALF_FLOAT) {
        // The high byte of each little-endian half is masked. 0x3B clears the sign and two
        // exponent bits, which leaves an exponent of at most 14: 0xFFFF becomes 0x3BFF, about
        // 0.9995. Exponent 31 cannot occur, so there is no infinity or NaN whose bits a conversion
        // might change.
        for (size_t i = 0; i + 1 < bytes; i += 2) out[i + 1] &= 0x3B;
    }
    return out;
}

// Fills a buffer of each format, overwrites an inner rectangle and compares both the rectangle and
// the whole contents byte by byte. The full comparison is what shows an update that spills outside
// its rectangle or shifts a row.
TEST_F(ColorBufferGlOnMesa, EveryFormatRowKeepsAnUpdateByteExact) {
    struct Row {
        GLenum internalFormat;
        uint32_t bytesPerPixel;
    };
    // The byte counts are those of the storage and not of the bits in the name: GL_RGBA4 and
    // GL_RGB5_A1 are held with four bytes a pixel, like GL_RGBA8.
    const Row rows[] = {{GL_RED, 1},      {GL_R8, 1},       {GL_RGB, 3},      {GL_RGB8, 3},
                        {GL_RGBA, 4},     {GL_RGBA4, 4},    {GL_RGB5_A1, 4},  {GL_RGBA8, 4},
                        {GL_LUMINANCE, 1}, {0x6AF9, 4},     {GL_RGB10_A2, 4}, {GL_BGRA_EXT, 4},
                        {GL_RG, 2},       {GL_RG8, 2},      {GL_RGBA16F, 8},  {GL_RGB16F, 6},
                        {GL_RGB565, 2}};
    // The odd widths matter. A row of three-byte pixels is 99 bytes for the buffer and 51 for the
    // update, neither a multiple of four, so a transfer left at GL's default row alignment of 4
    // would skew the rows. The rectangle ends at column 20 and row 14 and touches no edge.
    constexpr uint32_t W = 33, H = 17, X = 3, Y = 5, UW = 17, UH = 9;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "format 0x" << row.internalFormat);
        auto cb = make(row.internalFormat, W, H);
        ASSERT_NE(cb, nullptr);
        ASSERT_EQ(cb->getNumBytes(), size_t(W) * H * row.bytesPerPixel);
        const GLenum format = cb->getFormat(), type = cb->getType();
        const Bytes whole = pattern(cb->getNumBytes(), type, row.internalFormat);
        ASSERT_TRUE(cb->replaceContents(whole.data(), whole.size()));
        const Bytes update = pattern(size_t(UW) * UH * row.bytesPerPixel, type, 99);
        ASSERT_TRUE(cb->subUpdate(X, Y, UW, UH, format, type, update.data(), update.size()));
        EXPECT_EQ(cb->getFormat(), format);  // the table's own pair never reformats

        // The destination starts as 0xEE instead of zero, so bytes that the read leaves unwritten
        // show up in the comparison.
        Bytes read(update.size(), 0xEE);
        ASSERT_TRUE(cb->readPixels(X, Y, UW, UH, format, type, read.data(), read.size()));
        EXPECT_EQ(read, update);

        Bytes expected = whole;
        // Applies the same update to a copy in host memory, with rows tightly packed. For GL_RGB
        // the first updated row lands at ((5 * 33) + 3) * 3 = byte 504 and covers 51 bytes.
        for (uint32_t r = 0; r < UH; ++r) {
            std::memcpy(&expected[((Y + r) * W + X) * row.bytesPerPixel],
                        &update[r * UW * row.bytesPerPixel], UW * row.bytesPerPixel);
        }
        EXPECT_EQ(cb->getContents(), expected);
    }
    EXPECT_EQ(make(0x8DF6, W, H), nullptr);  // the host has no such texture
}

// Follows one two-pixel buffer through the ways its red and blue can come out: byte readback in
// both orders, a read under its own name, and sampling in a draw.
TEST_F(ColorBufferGlOnMesa, BgrSwizzleAndByteReadback) {
    auto cb = make(0x6AF9, 2, 1);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->getInternalFormat(), GLenum(GL_RGB10_A2));
    // Stored red = 1023, blue = 0, opaque; then the second pixel all blue.
    const uint32_t stored[2] = {0xC00003FFu, 0xFFF00000u};
    // The words hold red in bits 0 to 9, green in 10 to 19, blue in 20 to 29 and alpha in 30 and
    // 31. 0xC00003FF is therefore full red with full alpha, and 0xFFF00000 is full blue with full
    // alpha.
    ASSERT_TRUE(cb->replaceContents(stored, sizeof(stored)));
    Bytes bytes(8, 0);
    cb->readback(bytes.data(), true);  // the swizzle and the flag cancel out: RGBA
    EXPECT_EQ(bytes, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
    cb->readback(bytes.data(), false);
    EXPECT_EQ(bytes, (Bytes{0, 0, 255, 255, 255, 0, 0, 255}));
    // Read in its own name, the pair comes back with red and blue exchanged.
    uint32_t named[2] = {};
    ASSERT_TRUE(cb->readPixels(0, 0, 2, 1, 0x6AF9, GL_UNSIGNED_INT_2_10_10_10_REV, named,
                               sizeof(named)));
    EXPECT_EQ(named[0], 0xFFF00000u);
    EXPECT_EQ(named[1], 0xC00003FFu);

    // Sampling swaps red and blue: drawn into an RGBA8 buffer, the first pixel shows blue.
    auto target = make(GL_RGBA, 2, 1);
    ASSERT_NE(target, nullptr);
    // A draw goes through the texture's swizzle, which a framebuffer read of the same texture does
    // not. Drawing into a plain RGBA8 buffer and reading that one makes the sampled colours
    // visible.
    drawInto(*target, [&] { EXPECT_TRUE(mDraw->drawImpl(cb->getTexture(), 0, 0, 0, false)); });
    Bytes sampled(8, 0);
    ASSERT_TRUE(target->readPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, sampled.data(), 8));
    EXPECT_EQ(sampled, (Bytes{0, 0, 255, 255, 255, 0, 0, 255}));
}

// A whole readback into a pack buffer of `bytes`, waited for and mapped.
Bytes readbackThroughPackBuffer(ContextHelper* helper, ColorBufferGl& cb, size_t bytes,
                                bool bgra) {
    // The bind lasts to the end of the function because the pack buffer, the fence and the mapping
    // are all used in this context. The function returns a value, so only EXPECT can be used here;
    // a failed mapping yields an empty vector that callers notice by its size or contents.
    ScopedContextBind bind(helper);
    GLuint pbo = 0;
    s_gles2.glGenBuffers(1, &pbo);
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    // The storage has to be allocated before the readback, which writes into the buffer but is
    // given no size to allocate it with. `bytes` must cover width x height x 4, whatever the
    // buffer's own format is.
    s_gles2.glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(bytes), nullptr, GL_STREAM_READ);
    // While a pack buffer is bound, glReadPixels takes its pointer as an offset into it. Unbinding
    // leaves the readback to bind the buffer it is handed.
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // readbackAsync deletes the fence it finds in *fence, so the variable has to start as null and
    // not uninitialised; glDeleteSync ignores a null sync.
    GLsync fence = nullptr;
    EXPECT_TRUE(cb.readbackAsync(pbo, bgra, &fence));
    EXPECT_NE(fence, nullptr);
    if (fence) {
        // Mapping comes after this wait, so that the read has been carried out by then. The
        // timeout is in nanoseconds and limits a hang to five seconds. The new fence belongs to
        // the caller, hence the delete that follows.
        s_gles2.glClientWaitSync(fence, 0, 5'000'000'000ull);
        s_gles2.glDeleteSync(fence);
    }
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    const auto* mapped = static_cast<const uint8_t*>(
        s_gles2.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_READ_BIT));
    Bytes read;
    // The bytes are copied while the mapping exists, as the pointer is invalid once glUnmapBuffer
    // has run.
    if (mapped) read.assign(mapped, mapped + bytes);
    s_gles2.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    s_gles2.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    s_gles2.glDeleteBuffers(1, &pbo);
    return read;
}

TEST_F(ColorBufferGlOnMesa, AsyncReadbackFillsAPackBuffer) {
    auto cb = make(GL_RGBA, 2, 1);
    ASSERT_NE(cb, nullptr);
    const Bytes rgba = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_TRUE(cb->replaceContents(rgba.data(), rgba.size()));
    // The same buffer is read in both orders, which also shows that the first read leaves the
    // stored pixels alone. With `bgra` the first pixel 10, 20, 30, 40 arrives as 30, 20, 10, 40,
    // so alpha keeps its place.
    for (bool bgra : {false, true}) {
        const Bytes bgraBytes = {30, 20, 10, 40, 70, 60, 50, 80};
        EXPECT_EQ(readbackThroughPackBuffer(mHelper, *cb, 8, bgra), bgra ? bgraBytes : rgba)
            << bgra;
    }
}

// Splits a half into sign, five exponent bits and ten mantissa bits. 0x3C00 has exponent 15 and
// mantissa 0, so it gives 1024 * 2^-10 = 1; 0x4400 gives 4 and 0xBC00 gives -1. Exponent 0 is the
// subnormal case without the implied leading bit. Exponent 31 gets no special treatment, so inputs
// must hold no infinity or NaN.
float halfToFloat(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const float mantissa = float(h & 0x3FF);
    const float magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                          : std::ldexp(1024.f + mantissa, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

// Clamps before scaling, so values outside the range end at 0 or 255 instead of wrapping in the
// cast: 4 becomes 255 and -1 becomes 0. lround rounds halves away from zero, so 0.5 becomes 128.
uint8_t unorm8(float v) { return uint8_t(std::lround(std::clamp(v, 0.f, 1.f) * 255.f)); }

// What pixel `p`, written in the storage's own layout of `internalFormat`, shows as RGBA8.
std::array<uint8_t, 4> shownAsRgba8(GLenum internalFormat, const uint8_t* p) {
    // Takes `bits` bits at `shift` and scales them so that the largest field value becomes 255.
    // The two-bit alpha value 3 gives 255, and the five-bit value 16 gives 16 / 31 * 255, rounded
    // to 132.
    auto field = [](uint32_t v, int shift, int bits) {
        const uint32_t max = (1u << bits) - 1;
        return unorm8(float((v >> shift) & max) / float(max));
    };
    uint32_t word = 0;
    // This is the reference the GL results are judged by, so it works on the written bytes alone
    // and makes no GL call. Channels that a format lacks come out as 0 for colour and 255 for
    // alpha.
    switch (internalFormat) {
        case GL_RED:
        case GL_R8: return {p[0], 0, 0, 255};
        case GL_LUMINANCE: return {p[0], p[0], p[0], 255};
        case GL_RG:
        case GL_RG8: return {p[0], p[1], 0, 255};
        case GL_RGB:
        case GL_RGB8: return {p[0], p[1], p[2], 255};
        case GL_BGRA_EXT: return {p[2], p[1], p[0], p[3]};
        // The shifts are the mirror of the GL_RGB10_A2 case below: 0xC00003FF, which has its low
        // field full, is shown as 0, 0, 255, 255 here and as 255, 0, 0, 255 there.
        case 0x6AF9:  // red and blue exchanged as it is sampled
            std::memcpy(&word, p, 4);
            return {field(word, 20, 10), field(word, 10, 10), field(word, 0, 10),
                    field(word, 30, 2)};
        case GL_RGB10_A2:
            std::memcpy(&word, p, 4);
            return {field(word, 0, 10), field(word, 10, 10), field(word, 20, 10),
                    field(word, 30, 2)};
        // Red sits in the top five bits, green in the middle six and blue in the low five, so
        // green has its own maximum of 63 where the others have 31.
        case GL_RGB565:
            std::memcpy(&word, p, 2);
            return {field(word, 11, 5), field(word, 5, 6), field(word, 0, 5), 255};
        case GL_RGBA16F:
        case GL_RGB16F: {
            std::array<uint8_t, 4> out{0, 0, 0, 255};
            // Three-channel storage has six bytes a pixel, so a fourth read would take the next
            // pixel's red or run past the last one. Alpha keeps the 255 it was initialised with.
            for (int c = 0; c < (internalFormat == GL_RGBA16F ? 4 : 3); ++c) {
                uint16_t h = 0;
                std::memcpy(&h, p + 2 * c, 2);
                out[size_t(c)] = unorm8(halfToFloat(h));
            }
            return out;
        }
        default: return {p[0], p[1], p[2], p[3]};  // the RGBA8 rows
    }
}

// Whole readbacks of every creatable format, read and into a pack buffer, in both channel
// orders, against what was written (storage that holds more than 8 bits a channel within
// one step). Float storage is read in bands of 64 rows: the buffer is taller than one band.
TEST_F(ColorBufferGlOnMesa, EveryFormatReadsBackWholeAsRgba8) {
    const GLenum formats[] = {GL_RED,     GL_R8,       GL_RGB,      GL_RGB8,    GL_RGBA,
                              GL_RGBA4,   GL_RGB5_A1,  GL_RGBA8,    GL_LUMINANCE, 0x6AF9,
                              GL_RGB10_A2, GL_BGRA_EXT, GL_RG,       GL_RG8,     GL_RGBA16F,
                              GL_RGB16F,  GL_RGB565};
    // Seventy rows make one full band of 64 and a partial one of 6, so a wrong row offset or a
    // wrong height of the last band shows. Seven three-byte pixels make rows of 21 bytes, which
    // again is no multiple of four.
    constexpr uint32_t W = 7, H = 70;
    for (GLenum internalFormat : formats) {
        SCOPED_TRACE(::testing::Message() << std::hex << "format 0x" << internalFormat);
        auto cb = make(internalFormat, W, H);
        ASSERT_NE(cb, nullptr);
        Bytes written = pattern(cb->getNumBytes(), cb->getType(), internalFormat);
        if (cb->getType() == GL_HALF_FLOAT) {
            // Ones, the case a monitor meets most, and values past the range.
            const uint16_t extremes[] = {0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x4400, 0xBC00};
            // The six values cover different channels in the two float formats. With four channels
            // the first pixel is all ones and the second starts with red 4 and green -1; with
            // three, the second pixel is 1, 4, -1. They should show as 255 for 4 and 0 for -1.
            std::memcpy(written.data(), extremes, sizeof(extremes));
        }
        ASSERT_TRUE(cb->replaceContents(written.data(), written.size()));
        const size_t pixelBytes = cb->getNumBytes() / (W * H);
        // Narrow and float channels need a rounding on the way to eight bits, and GL may round the
        // other way than unorm8 does. Formats whose channels already are bytes have to match
        // exactly.
        const int tolerance = internalFormat == GL_RGB10_A2 || internalFormat == 0x6AF9 ||
                                      internalFormat == GL_RGB565 || cb->getType() == GL_HALF_FLOAT
                                  ? 1
                                  : 0;
        for (bool bgra : {false, true}) {
            Bytes expected(W * H * 4);
            for (size_t i = 0; i < W * H; ++i) {
                // The expectation comes from the bytes in host memory and not from a first read,
                // so an error common to both readback paths cannot hide. Swapping elements 0 and 2
                // afterwards turns it into the BGRA order.
                std::array<uint8_t, 4> px = shownAsRgba8(internalFormat, &written[i * pixelBytes]);
                if (bgra) std::swap(px[0], px[2]);
                std::memcpy(&expected[i * 4], px.data(), 4);
            }
            Bytes read(expected.size(), 0xEE);
            cb->readback(read.data(), bgra);
            const Bytes async = readbackThroughPackBuffer(mHelper, *cb, expected.size(), bgra);
            // Has to be an assertion that stops the test: the loop below indexes by the expected
            // size, and a failed mapping gives an empty vector.
            ASSERT_EQ(async.size(), expected.size());
            for (const auto& [what, got] : {std::pair{"readback", static_cast<const Bytes*>(&read)},
                                             std::pair{"readbackAsync", &async}}) {
                for (size_t i = 0; i < expected.size(); ++i) {
                    if (std::abs(int((*got)[i]) - int(expected[i])) > tolerance) {
                        ADD_FAILURE() << what << ", bgra " << bgra << ", byte " << std::dec
                                      << i << ": " << int((*got)[i]) << " for "
                                      << int(expected[i]);
                        // Leaves after the first wrong byte of this readback, as one shifted row
                        // would otherwise report hundreds of failures. The other path and the
                        // other channel order are still checked.
                        break;
                    }
                }
            }
        }
    }
}

TEST_F(ColorBufferGlOnMesa, ReadsInOtherLayoutsRepackOnTheHostSide) {
    auto cb = make(GL_RGBA, 2, 1);
    ASSERT_NE(cb, nullptr);
    const Bytes rgba = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_TRUE(cb->replaceContents(rgba.data(), rgba.size()));
    struct Case {
        GLenum format, type;
        Bytes expected;
    };
    // The sized names GL_RGBA8 and GL_BGRA8_EXT stand next to their unsized forms because a caller
    // may pass either, and both have to give the same bytes.
    const Case cases[] = {
        {GL_RGB, GL_UNSIGNED_BYTE, {10, 20, 30, 50, 60, 70}},
        {GL_BGRA_EXT, GL_UNSIGNED_BYTE, {30, 20, 10, 40, 70, 60, 50, 80}},
        {GL_RGBA, 0x8367, rgba},
        {GL_RGBA8, GL_UNSIGNED_BYTE, rgba},
        {GL_BGRA8_EXT, GL_UNSIGNED_BYTE, {30, 20, 10, 40, 70, 60, 50, 80}},
    };
    for (const Case& c : cases) {
        // The vector has exactly the size of the requested layout. For GL_RGB that is 6 bytes for
        // two pixels, so the read is accepted only if the size check counts the caller's layout
        // and not the four-byte storage.
        Bytes out(c.expected.size(), 0xEE);
        EXPECT_TRUE(cb->readPixels(0, 0, 2, 1, c.format, c.type, out.data(), out.size()));
        EXPECT_EQ(out, c.expected) << std::hex << c.format;
    }
}

// The first update may change the storage to the caller's layout; afterwards the storage is fixed
// and the data is converted instead. The byte count has to follow the change, because
// replaceContents and getContents depend on it.
TEST_F(ColorBufferGlOnMesa, FirstUpdateReformatsOnceAndOnlyToATablePair) {
    auto cb = make(GL_RGB, 4, 2);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->getNumBytes(), 4u * 2 * 3);
    const Bytes rgba = pattern(4 * 2 * 4, GL_UNSIGNED_BYTE, 3);
    // The three-byte storage of 24 bytes becomes four-byte storage of 32. The update covers the
    // whole buffer, so the result can be compared in full.
    ASSERT_TRUE(cb->subUpdate(0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), rgba.size()));
    EXPECT_EQ(cb->getFormat(), GLenum(GL_RGBA));
    EXPECT_EQ(cb->getNumBytes(), 4u * 2 * 4);
    EXPECT_EQ(cb->getContents(), rgba);
    // A later update in another layout keeps the storage and lands repacked.
    const Bytes rgb = {1, 2, 3, 4, 5, 6};
    // The rectangle covers columns 1 and 2 of the last row. Its source has no alpha, so the two
    // pixels read back with alpha 255.
    ASSERT_TRUE(cb->subUpdate(1, 1, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb.data(), rgb.size()));
    EXPECT_EQ(cb->getFormat(), GLenum(GL_RGBA));
    Bytes out(8);
    ASSERT_TRUE(cb->readPixels(1, 1, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data(), out.size()));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));

    // RGBA with floats is no pair of the table: the 3-byte storage stays as it was.
    auto other = make(GL_RGB, 4, 2);
    ASSERT_NE(other, nullptr);
    const std::vector<float> floats(4 * 2 * 4, 0.5f);
    // Only the state afterwards is checked, not the result of the call. The source really holds
    // the 128 bytes that 4 x 2 pixels of four floats need, so the size check cannot be what
    // decides this case.
    other->subUpdate(0, 0, 4, 2, GL_RGBA, GL_FLOAT, floats.data(), floats.size() * 4);
    EXPECT_EQ(other->getFormat(), GLenum(GL_RGB));
    EXPECT_EQ(other->getNumBytes(), 4u * 2 * 3);
    EXPECT_EQ(other->getContents().size(), 4u * 2 * 3);
}

TEST_F(ColorBufferGlOnMesa, ReplaceContentsTakesExactlyTheStorageSize) {
    auto cb = make(GL_RGBA, 4, 4);
    ASSERT_NE(cb, nullptr);
    const Bytes first = pattern(64, GL_UNSIGNED_BYTE, 1);
    ASSERT_TRUE(cb->replaceContents(first.data(), first.size()));
    const Bytes second = pattern(64, GL_UNSIGNED_BYTE, 2);
    ::testing::internal::CaptureStderr();
    // One byte less than 4 x 4 x 4 = 64 is refused as a whole and not written in part; the
    // comparison at the end finds the first pattern untouched. The message is matched with its
    // numbers, so changing its wording changes this test.
    EXPECT_FALSE(cb->replaceContents(second.data(), second.size() - 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "replaceContents: Error: Tried to replace contents of ColorBuffer with 63 bytes "
                  "(expected 64; GL format info: 0x1908 0x1908 0x1401); "),
              std::string::npos);
    EXPECT_EQ(cb->getContents(), first);
}

TEST_F(ColorBufferGlOnMesa, GuestRectanglesAndSizesAreChecked) {
    auto cb = make(GL_RGBA, 8, 4);
    ASSERT_NE(cb, nullptr);
    const Bytes contents = pattern(8 * 4 * 4, GL_UNSIGNED_BYTE, 7);
    ASSERT_TRUE(cb->replaceContents(contents.data(), contents.size()));
    struct Case {
        int x, y, w, h;
        uint64_t size;
    };
    // Each case breaks one rule. The generous size of 1 << 20 is there so that the rectangle and
    // not the byte count is at fault. In the last row x + width is 2^32 - 2, which is -2 in signed
    // 32-bit arithmetic and would pass a plain comparison with the buffer's width.
    const Case refused[] = {
        {0, 0, 8, 4, 8 * 4 * 4 - 1},  // one byte short
        {1, 0, 8, 4, 1 << 20},        // past the right edge
        {0, 3, 1, 2, 1 << 20},        // past the top
        {-1, 0, 1, 1, 1 << 20},
        {0, 0, -1, 1, 1 << 20},
        {0x7FFFFFFF, 0, 0x7FFFFFFF, 1, 1 << 20},  // wraps in 32 bits
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        // The allocation is capped at 4096 bytes, still more than the 128 bytes of the whole
        // buffer, and the size passed on is capped with it. The call never claims more memory than
        // the vector has, so a wrongly accepted case does not overrun it by its claimed size.
        Bytes out(size_t(std::min<uint64_t>(c.size, 4096)), 0xAB);
        EXPECT_FALSE(cb->readPixels(c.x, c.y, c.w, c.h, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                                    std::min<uint64_t>(c.size, out.size())));
        // The whole claimed size has to be zeroed, not just the part a valid rectangle would have
        // filled. A guest would otherwise receive whatever the memory held before.
        EXPECT_EQ(out, Bytes(out.size(), 0));  // never stale bytes
        const Bytes source(out.size(), 0x55);
        EXPECT_FALSE(cb->subUpdate(c.x, c.y, c.w, c.h, GL_RGBA, GL_UNSIGNED_BYTE, source.data(),
                                   std::min<uint64_t>(c.size, source.size())));
    }
    Bytes out(16, 0xAB);  // an unknown pixel type
    // The size is ample for one pixel, so the refusal comes from the unknown type. The destination
    // is cleared in this case too.
    EXPECT_FALSE(cb->readPixels(0, 0, 1, 1, GL_RGBA, 0x1234, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(16, 0));
    // Covers all the refused updates above at once: had one of them written even in part, its 0x55
    // bytes would show here.
    EXPECT_EQ(cb->getContents(), contents);

    GLint maxSize = 0;
    {
        // glGetIntegerv needs a current context. The inner scope ends the bind before the create
        // calls below, which then bind the helper's context themselves.
        ScopedContextBind bind(mHelper);
        s_gles2.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    }
    EXPECT_EQ(make(GL_RGBA, 0, 4), nullptr);
    EXPECT_EQ(make(GL_RGBA, 4, 0), nullptr);
    // Only the width exceeds the limit, by one, and the height is 1, so it is the per-side limit
    // that refuses the buffer and not the amount of memory.
    EXPECT_EQ(make(GL_RGBA, uint32_t(maxSize) + 1, 1), nullptr);
    EXPECT_EQ(make(0x1234, 4, 4), nullptr);
    EXPECT_EQ(make(GL_RGBA, 4, 4, FrameworkFormat(9)), nullptr);
}


TEST_F(ColorBufferGlOnMesa, WithoutItsContextABufferReadsZerosAndWritesNothing) {
    // Declared before the buffer, so it is destroyed after it; the buffer keeps a plain pointer to
    // its helper and uses it until its own end.
    test::SwitchableContextHelper helper(mHelper);
    auto cb = ColorBufferGl::create(mEmulation->getEGLDisplay(), 4, 4, GL_RGBA,
                                    FRAMEWORK_FORMAT_GL_COMPATIBLE, 5, &helper, mDraw.get(),
                                    false, false);
    ASSERT_NE(cb, nullptr);
    const Bytes contents = pattern(64, GL_UNSIGNED_BYTE, 4);
    ASSERT_TRUE(cb->replaceContents(contents.data(), contents.size()));
    helper.fail = true;
    Bytes out(64, 0xAB);
    EXPECT_FALSE(cb->readPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(64, 0));
    out.assign(64, 0xAB);
    // readback returns nothing, so the cleared bytes are the only sign the caller gets that the
    // read did not take place.
    cb->readback(out.data(), false);
    EXPECT_EQ(out, Bytes(64, 0));
    const Bytes other(64, 0x11);
    EXPECT_FALSE(cb->subUpdate(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, other.data(), 64));
    EXPECT_FALSE(cb->replaceContents(other.data(), 64));
    helper.fail = false;
    // With the context available again the first contents are read back, which shows that neither
    // refused write was partly carried out or kept for later.
    EXPECT_EQ(cb->getContents(), contents);
    // Without its context, no buffer is made at all.
    helper.fail = true;
    EXPECT_EQ(ColorBufferGl::create(mEmulation->getEGLDisplay(), 4, 4, GL_RGBA,
                                    FRAMEWORK_FORMAT_GL_COMPATIBLE, 6, &helper, mDraw.get(),
                                    false, false),
              nullptr);
}

TEST_F(ColorBufferGlOnMesa, VulkanOnlyBufferHasNoGlStorage) {
    // A YUV framework format is combined with the Vulkan-only flag, so the paths through the
    // converter are reached while no converter or texture has been made for the buffer.
    auto cb = make(GL_RGBA, 4, 4, FRAMEWORK_FORMAT_NV12, false, true);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->getEglImage(), EGL_NO_IMAGE_KHR);
    EXPECT_FALSE(cb->bindToCurrentTexture());
    const Bytes source(64, 1);
    EXPECT_FALSE(cb->subUpdate(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, source.data(), 64));
    EXPECT_FALSE(cb->replaceContents(source.data(), 64));
    Bytes out(64, 0xAB);
    EXPECT_FALSE(cb->readPixelsYUVCached(0, 0, 4, 4, out.data(), out.size()));  // not fatal
    EXPECT_EQ(out, Bytes(64, 0));
    // The names are arbitrary and belong to no texture. The call has to return without using them,
    // since it has no planes to exchange them with.
    uint32_t textures[3] = {1, 2, 3};
    cb->swapYUVTextures(FRAMEWORK_FORMAT_NV12, textures);  // not fatal
}

// The framebuffer calls of a guest context: the GLES 1 table's OES entries (same enum values)
// or the GLES 2/3 table's.
struct GuestFramebufferCalls {
    // The order of these members is part of the contract: guestFramebufferCalls fills them by
    // position. bindRenderbuffer and bindFramebuffer, among others, have the same type, so
    // exchanging two of them would compile and call the wrong function.
    void(KHRONOS_APIENTRY* genRenderbuffers)(GLsizei, GLuint*);
    void(KHRONOS_APIENTRY* bindRenderbuffer)(GLenum, GLuint);
    void(KHRONOS_APIENTRY* deleteRenderbuffers)(GLsizei, const GLuint*);
    void(KHRONOS_APIENTRY* genFramebuffers)(GLsizei, GLuint*);
    void(KHRONOS_APIENTRY* bindFramebuffer)(GLenum, GLuint);
    void(KHRONOS_APIENTRY* deleteFramebuffers)(GLsizei, const GLuint*);
    void(KHRONOS_APIENTRY* framebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
    void(KHRONOS_APIENTRY* framebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
    void(KHRONOS_APIENTRY* readPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    void(KHRONOS_APIENTRY* getIntegerv)(GLenum, GLint*);
    GLenum(KHRONOS_APIENTRY* getError)();
};

GuestFramebufferCalls guestFramebufferCalls(bool gles1) {
// `ext` is pasted onto each function name. The GLES 1 table is expanded with OES; the other use
// passes an empty argument, which leaves the plain name. The last three functions have no suffix
// in either table and are written out.
#define NIMBREL_GUEST_FRAMEBUFFER_CALLS(table, ext)                                          \
    GuestFramebufferCalls {                                                                  \
        table.glGenRenderbuffers##ext, table.glBindRenderbuffer##ext,                        \
            table.glDeleteRenderbuffers##ext, table.glGenFramebuffers##ext,                  \
            table.glBindFramebuffer##ext, table.glDeleteFramebuffers##ext,                   \
            table.glFramebufferRenderbuffer##ext, table.glFramebufferTexture2D##ext,         \
            table.glReadPixels, table.glGetIntegerv, table.glGetError                        \
    }
    // Reading the table here copies its function pointers as they are at this moment, so the
    // dispatch tables have to be loaded first; the suite's set-up does that.
    return gles1 ? NIMBREL_GUEST_FRAMEBUFFER_CALLS(s_gles1, OES)
                 : NIMBREL_GUEST_FRAMEBUFFER_CALLS(s_gles2, );
#undef NIMBREL_GUEST_FRAMEBUFFER_CALLS
}

// Reads the texel at (0, 0) of the texture bound to GL_TEXTURE_2D in the current guest context,
// at any GLES level: levels 2 and up through a framebuffer, GLES 1 by drawing it.
Bytes sampleBoundTexture(GlesApiLevel level, GLuint texture) {
    Bytes texel(4, 0);
    // From level 2 on, the texture is attached by name and read directly, so neither shaders nor
    // sampling state are involved. The GLES 1 branch uses whatever is bound to GL_TEXTURE_2D and
    // ignores `texture`, so the caller has to have it bound.
    if (level >= GLES_API_LEVEL_2) {
        GLuint fbo = 0;
        s_gles2.glGenFramebuffers(1, &fbo);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       texture, 0);
        s_gles2.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_gles2.glDeleteFramebuffers(1, &fbo);
        return texel;
    }
    // Four corners of clip space in strip order. Both matrices are still the identity in a new
    // GLES 1 context, so the quad covers the full viewport.
    static const GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static const GLfloat kCoords[] = {0, 0, 0, 0, 0, 0, 0, 0};  // every fragment samples (0, 0)
    s_gles1.glViewport(0, 0, 4, 4);
    s_gles1.glEnable(GL_TEXTURE_2D);
    // The default minifying filter uses mipmaps, and a texture with only level 0 is incomplete
    // under it and is not sampled. GL_NEAREST also avoids blending with neighbouring texels.
    s_gles1.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Replaces the fragment colour with the texel. The default mode multiplies the two and would
    // make the result depend on the current vertex colour.
    s_gles1.glTexEnvi(kTextureEnv, kTextureEnvMode, GL_REPLACE);
    // The arrays live in a buffer: plain client pointers carry no size the translator could
    // bound a draw with.
    GLuint buffer = 0;
    s_gles1.glGenBuffers(1, &buffer);
    s_gles1.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    // Allocates room for both arrays, 32 bytes of positions followed by 32 bytes of coordinates;
    // the two uploads below fill one half each.
    s_gles1.glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad) + sizeof(kCoords), nullptr, GL_STATIC_DRAW);
    s_gles1.glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(kQuad), kQuad);
    s_gles1.glBufferSubData(GL_ARRAY_BUFFER, sizeof(kQuad), sizeof(kCoords), kCoords);
    s_gles1.glEnableClientState(kVertexArray);
    s_gles1.glEnableClientState(kTextureCoordArray);
    // With an array buffer bound, the pointer arguments are byte offsets into it: null is the
    // start, and sizeof(kQuad) = 32 is where the coordinates begin.
    s_gles1.glVertexPointer(2, GL_FLOAT, 0, nullptr);
    s_gles1.glTexCoordPointer(2, GL_FLOAT, 0, reinterpret_cast<const void*>(sizeof(kQuad)));
    s_gles1.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    s_gles1.glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
    s_gles1.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles1.glDeleteBuffers(1, &buffer);
    return texel;
}

// The pixels are written in the helper's context and read in guest contexts of three API levels,
// first through a texture and then through a renderbuffer bound to the same image. A uniform
// colour is enough here, as only the sharing is in question.
TEST_F(ColorBufferGlOnMesa, GuestContextsOnOtherThreadsSeeThePixels) {
    auto cb = make(GL_RGBA, 4, 4);
    ASSERT_NE(cb, nullptr);
    const Bytes pixel = {20, 140, 220, 255};
    Bytes whole;
    for (int i = 0; i < 16; ++i) whole.insert(whole.end(), pixel.begin(), pixel.end());
    ASSERT_TRUE(cb->replaceContents(whole.data(), whole.size()));
    for (GlesApiLevel level : {GLES_API_LEVEL_1, GLES_API_LEVEL_2, GLES_API_LEVEL_3_0}) {
        // Render thread state and current contexts belong to a thread, so each level gets one of
        // its own. It is joined at once, which keeps the captured references valid and the levels
        // in sequence. A failed ASSERT leaves only the lambda.
        std::thread([&] {
            SCOPED_TRACE(::testing::Message() << "level " << level);
            GuestContext guest(*mEmulation, level, 4, 4);
            ASSERT_TRUE(guest.ok);
            GLuint texture = 0;
            if (level >= GLES_API_LEVEL_2) {
                s_gles2.glGenTextures(1, &texture);
                s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
            } else {
                s_gles1.glGenTextures(1, &texture);
                s_gles1.glBindTexture(GL_TEXTURE_2D, texture);
            }
            // Works on the texture bound just before in the guest's context; the calling thread's
            // current emulated context determines through which API level the bind is made.
            ASSERT_TRUE(cb->bindToTexture());
            EXPECT_EQ(sampleBoundTexture(level, texture), pixel);
            // The same storage as a renderbuffer, read through a framebuffer of the guest's.
            const bool gles1 = level == GLES_API_LEVEL_1;
            const GuestFramebufferCalls gl = guestFramebufferCalls(gles1);
            GLuint rb = 0, fbo = 0;
            gl.genRenderbuffers(1, &rb);
            gl.bindRenderbuffer(GL_RENDERBUFFER, rb);
            ASSERT_TRUE(cb->bindToRenderbuffer());
            gl.genFramebuffers(1, &fbo);
            gl.bindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
            Bytes texel(4, 0);
            gl.readPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
            EXPECT_EQ(texel, pixel);
            gl.bindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.deleteFramebuffers(1, &fbo);
            gl.deleteRenderbuffers(1, &rb);
        }).join();
    }
    // Without a current guest context there is nothing to bind into.
    std::thread([&] {
        // The thread has render state but no current context in it. This is the case that returns
        // false, unlike a thread without any state, where the same call ends the process.
        ThreadInfo info;
        EXPECT_FALSE(cb->bindToTexture());
    }).join();
}

// One colour per row, so that a flipped copy shows.
Bytes rowColour(int y) { return {uint8_t(16 * y), uint8_t(255 - 16 * y), uint8_t(7 * y), 255}; }

TEST_F(ColorBufferGlOnMesa, BlitFromReadBufferCopiesTheSurfaceTopRowFirst) {
    constexpr int W = 32, H = 16;
    // The buffer keeps the guest's top row first: the surface's rows come in reversed.
    Bytes expected;
    // Expected row y is the surface's row 15 - y. Row 0 therefore holds the colour of surface row
    // 15, which is 240, 15, 105, 255, and a copy made without the flip differs from the first byte
    // on.
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const Bytes c = rowColour(H - 1 - y);
            expected.insert(expected.end(), c.begin(), c.end());
        }
    }
    // Both buffers are made on the test's thread and filled on a guest thread. They differ only in
    // the fast-blit flag, so each level goes through the copy with and without it and both must
    // agree with one expectation.
    for (GlesApiLevel level : {GLES_API_LEVEL_3_0, GLES_API_LEVEL_2, GLES_API_LEVEL_1}) {
        SCOPED_TRACE(::testing::Message() << "level " << level);
        auto fast = make(GL_RGBA, W, H, FRAMEWORK_FORMAT_GL_COMPATIBLE, true);
        auto slow = make(GL_RGBA, W, H, FRAMEWORK_FORMAT_GL_COMPATIBLE, false);
        ASSERT_NE(fast, nullptr);
        ASSERT_NE(slow, nullptr);
        std::thread([&] {
            GuestContext guest(*mEmulation, level, W, H);
            ASSERT_TRUE(guest.ok);
            const bool gles1 = level == GLES_API_LEVEL_1;
            // The entry points of the two tables have the same types, so one variable can hold
            // either and the drawing below is written once.
            auto enable = gles1 ? s_gles1.glEnable : s_gles2.glEnable;
            auto disable = gles1 ? s_gles1.glDisable : s_gles2.glDisable;
            auto scissor = gles1 ? s_gles1.glScissor : s_gles2.glScissor;
            auto clearColor = gles1 ? s_gles1.glClearColor : s_gles2.glClearColor;
            auto clear = gles1 ? s_gles1.glClear : s_gles2.glClear;
            enable(GL_SCISSOR_TEST);
            // Clears restricted to one row paint the stripes without shaders, vertex arrays or
            // matrices, so the same code serves all three levels.
            for (int y = 0; y < H; ++y) {
                const Bytes c = rowColour(y);
                scissor(0, y, W, 1);
                clearColor(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, 1.f);
                clear(GL_COLOR_BUFFER_BIT);
            }
            // The scissor box is still on the last row at this point. It limits framebuffer blits
            // as well as clears, so leaving the test enabled could reduce a copy to one row.
            disable(GL_SCISSOR_TEST);
            // The translator's own copy reads the read framebuffer bound: the surface here. A
            // GLES 1 context takes the copy below whichever the flag.
            EXPECT_TRUE(fast->blitFromCurrentReadBuffer());
            // The guest's own bindings, a texture and a framebuffer of its own, do not change
            // what the copy reads, and are left as they were.
            const GuestFramebufferCalls gl = guestFramebufferCalls(gles1);
            GLuint texture = 0, fbo = 0, fboTexture = 0;
            auto genTextures = gles1 ? s_gles1.glGenTextures : s_gles2.glGenTextures;
            auto bindTexture = gles1 ? s_gles1.glBindTexture : s_gles2.glBindTexture;
            auto texImage = gles1 ? s_gles1.glTexImage2D : s_gles2.glTexImage2D;
            genTextures(1, &fboTexture);
            bindTexture(GL_TEXTURE_2D, fboTexture);
            // The guest's framebuffer gets a texture of another size and with unspecified pixels,
            // so a copy taken from it instead of the surface would not match the stripes.
            texImage(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            gl.genFramebuffers(1, &fbo);
            gl.bindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                    fboTexture, 0);
            genTextures(1, &texture);
            bindTexture(GL_TEXTURE_2D, texture);
            // Runs with the guest's framebuffer and an image-less texture bound. The surface has
            // to be found and read in spite of them, and the queries below then check that both
            // bindings were put back.
            EXPECT_TRUE(slow->blitFromCurrentReadBuffer());
            GLint boundTexture = 0, boundFbo = 0;
            gl.getIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
            gl.getIntegerv(GL_FRAMEBUFFER_BINDING, &boundFbo);
            EXPECT_EQ(GLuint(boundTexture), texture);
            EXPECT_EQ(GLuint(boundFbo), fbo);
            // An error left behind by the copy would be picked up by the guest's next glGetError,
            // so the context's error state has to be as empty as before.
            EXPECT_EQ(gl.getError(), GLenum(GL_NO_ERROR));
        }).join();
        EXPECT_EQ(slow->getContents(), expected);
        EXPECT_EQ(fast->getContents(), expected) << "fast copy";
    }
}

// A YUV buffer's planes: luma `y` everywhere, chroma `u` and `v`, in the layout of `format`.
Bytes uniformPlanes(FrameworkFormat format, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    const uint64_t size = getYUVLayoutSize(w, h, format);
    uint32_t o[15] = {};  // Y, U, V: width, height, offset, stride in pixels, stride in bytes
    getYUVOffsets(w, h, format, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8],
                  &o[9], &o[10], &o[11], &o[12], &o[13], &o[14]);
    // Padding between rows and planes stays zero. The YUV tests compare whole layouts including
    // the padding, so it needs a defined value.
    Bytes planes(size, 0);
    // Interleaved chroma has U and V alternating in one plane, so samples of one kind are two
    // bytes apart. Planar chroma has them side by side in a plane of their own.
    const size_t step = isInterleaved(format) ? 2 : 1;
    for (uint32_t row = 0; row < o[1]; ++row) {
        // Advances by the stride in bytes but fills only the width, which leaves the padding at
        // the end of each row alone.
        std::fill_n(planes.begin() + o[2] + row * o[4], o[0], y);
    }
    for (uint32_t row = 0; row < o[6]; ++row) {
        for (uint32_t col = 0; col < o[5]; ++col) {
            // An interleaved plane's rows hold both chroma samples of each column.
            planes[o[7] + row * o[9] * step + col * step] = u;
            planes[o[12] + row * o[14] * step + col * step] = v;
        }
    }
    return planes;
}

TEST_F(ColorBufferGlOnMesa, YuvUpdatesAndReadsCoverTheWholeBuffer) {
    struct Case {
        FrameworkFormat format;
        int w, h;
    };
    // The sizes are chosen for their layouts: a plain one, a width of 100 for which the planar
    // strides need padding, and odd sizes where half a pixel of chroma has to be rounded.
    const Case cases[] = {{FRAMEWORK_FORMAT_NV12, 64, 48},
                          {FRAMEWORK_FORMAT_YV12, 100, 30},
                          {FRAMEWORK_FORMAT_YUV_420_888, 63, 47}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " " << c.w << "x" << c.h);
        auto cb = make(GL_RGBA, c.w, c.h, c.format);
        ASSERT_NE(cb, nullptr);
        size_t bytes = 0;
        // With a null destination only the size is reported, which is how a caller learns how much
        // memory to provide.
        cb->readContents(&bytes, nullptr);
        ASSERT_EQ(bytes, getYUVLayoutSize(c.w, c.h, c.format));  // the layout, padding and all
        // White in studio range; the rectangle named does not matter.
        const Bytes white = uniformPlanes(c.format, c.w, c.h, 235, 128, 128);
        EXPECT_FALSE(cb->subUpdate(0, 0, c.w, c.h, GL_RGBA, GL_UNSIGNED_BYTE, white.data(),
                                   white.size() - 1));
        // Names a single pixel at (5, 5) but passes the whole layout. The size is checked against
        // the layout, and all pixels are converted, as the full read below shows.
        ASSERT_TRUE(cb->subUpdate(5, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, white.data(),
                                  white.size()));
        Bytes rgba(size_t(c.w) * c.h * 4);
        ASSERT_TRUE(cb->readPixels(0, 0, c.w, c.h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(),
                                   rgba.size()));
        // Luma 235 with neutral chroma 128 is the top of studio range and converts to 255 in each
        // colour channel. Two steps are allowed for rounding in the shader. Alpha is included in
        // the loop and has to be opaque.
        for (size_t i = 0; i < rgba.size(); ++i) ASSERT_NEAR(rgba[i], 255, 2) << i;
        // Its contents are its planes.
        EXPECT_EQ(cb->getContents(), white);
        Bytes shortRead(bytes - 1, 0xAB);
        EXPECT_FALSE(cb->readPixelsYUVCached(0, 0, c.w, c.h, shortRead.data(), shortRead.size()));
        EXPECT_EQ(shortRead, Bytes(shortRead.size(), 0));
        // A null source draws the planes it holds again.
        EXPECT_TRUE(cb->subUpdate(0, 0, c.w, c.h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, 0));
    }
}

// Checks that a read converts back to the layout the guest knows, even after the host has replaced
// the planes with textures in another layout. The luma and chroma values differ between the two
// sets, so stale planes would show.
TEST_F(ColorBufferGlOnMesa, HostNv12PlanesSwappedIntoAPlanarBufferReadPlanar) {
    constexpr int w = 64, h = 48;
    auto cb = make(GL_RGBA, w, h, FRAMEWORK_FORMAT_YUV_420_888);
    ASSERT_NE(cb, nullptr);
    const Bytes planar = uniformPlanes(FRAMEWORK_FORMAT_YUV_420_888, w, h, 100, 60, 200);
    ASSERT_TRUE(cb->subUpdate(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, planar.data(),
                              planar.size()));
    // The host's own decode: NV12 planes of other values, handed to the buffer.
    const Bytes nv12 = uniformPlanes(FRAMEWORK_FORMAT_NV12, w, h, 150, 90, 170);
    // NV12 has two planes, so the third name starts out as 0, which glDeleteTextures silently
    // ignores at the end.
    GLuint textures[3] = {};
    {
        ScopedContextBind bind(mHelper);
        createYUVPlaneTexture(GL_TEXTURE0, w, h, FRAMEWORK_FORMAT_NV12, YUVPlane::Y, &textures[0]);
        createYUVPlaneTexture(GL_TEXTURE1, w / 2, h / 2, FRAMEWORK_FORMAT_NV12, YUVPlane::UV,
                              &textures[1]);
        // Rows are uploaded tightly packed: 64 bytes of luma, and 32 pairs of chroma bytes.
        s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        s_gles2.glBindTexture(GL_TEXTURE_2D, textures[0]);
        s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE,
                                nv12.data());
        s_gles2.glBindTexture(GL_TEXTURE_2D, textures[1]);
        // The chroma plane begins directly after the luma, at byte 64 * 48 = 3072. It is 32 x 24
        // texels of two channels, U in red and V in green.
        s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 2, h / 2, GL_RG, GL_UNSIGNED_BYTE,
                                nv12.data() + w * h);
        cb->swapYUVTextures(FRAMEWORK_FORMAT_NV12, textures);
    }
    // The swap only exchanges textures. A null source makes the buffer run the conversion draw on
    // the planes it now holds, without an upload that would overwrite them.
    ASSERT_TRUE(cb->subUpdate(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, 0));
    // Read in the buffer's own layout: the new values, planar (U, then V).
    EXPECT_EQ(cb->getContents(), uniformPlanes(FRAMEWORK_FORMAT_YUV_420_888, w, h, 150, 90, 170));
    // Another type than NV12 is refused with a line, nothing swapped.
    ::testing::internal::CaptureStderr();
    cb->swapYUVTextures(FRAMEWORK_FORMAT_YV12, textures);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "swapYUVTextures: ERROR: format other than NV12 is not supported: 0x1"),
              std::string::npos);
    // The earlier bind ended with its scope, and deleting the textures needs the context current
    // again.
    ScopedContextBind bind(mHelper);
    s_gles2.glDeleteTextures(3, textures);
}

TEST_F(ColorBufferGlOnMesa, ScaledReadsResizeTheWholeBuffer) {
    auto cb = make(GL_RGBA, 8, 8);
    ASSERT_NE(cb, nullptr);
    Bytes uniform;
    // One colour everywhere makes the result independent of the filter used for resizing. What
    // remains under test is the output size, the channel order and the size check.
    for (int i = 0; i < 64; ++i) uniform.insert(uniform.end(), {30, 160, 90, 255});
    ASSERT_TRUE(cb->replaceContents(uniform.data(), uniform.size()));
    Bytes out(4 * 2 * 4, 0);
    ASSERT_TRUE(cb->readPixelsScaled(4, 2, GL_RGBA, GL_UNSIGNED_BYTE, 0, out.data(), out.size()));
    for (size_t i = 0; i < out.size(); i += 4) {
        EXPECT_NEAR(out[i], 30, 2);
        EXPECT_NEAR(out[i + 1], 160, 2);
        EXPECT_NEAR(out[i + 2], 90, 2);
    }
    // Needs 4 x 2 x 4 = 32 bytes and gets 31. The size that counts is that of the scaled result
    // and not of the 8 x 8 buffer.
    Bytes shortOut(out.size() - 1, 0xAB);
    EXPECT_FALSE(cb->readPixelsScaled(4, 2, GL_RGBA, GL_UNSIGNED_BYTE, 0, shortOut.data(),
                                      shortOut.size()));
    EXPECT_EQ(shortOut, Bytes(shortOut.size(), 0));
}

TEST_F(ColorBufferGlOnMesa, PostDrawsTheBufferIntoTheBoundFramebuffer) {
    auto cb = make(GL_RGBA, 2, 2);
    auto target = make(GL_RGBA, 2, 2);
    ASSERT_NE(cb, nullptr);
    ASSERT_NE(target, nullptr);
    // Four different corners: red and green in the first row, blue and white in the second. With
    // them an exchange of rows can be told from one of columns.
    const Bytes quad = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    ASSERT_TRUE(cb->replaceContents(quad.data(), quad.size()));
    drawInto(*target, [&] {
        EXPECT_EQ(cb->scaledTextureForPost(), cb->getTexture());  // no smaller viewport
        EXPECT_TRUE(cb->post(cb->scaledTextureForPost(), 0, 0, 0));
    });
    // Posts show the buffer top row first: the rows come out exchanged.
    const Bytes flipped = {0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255};
    EXPECT_EQ(target->getContents(), flipped);
}

std::vector<uint32_t> beWords(tavoro::base::MemStream& stream) {
    // Takes the eight words of a complete buffer record and thereby empties the stream, so callers
    // hand it a copy.
    std::vector<uint32_t> words(8);
    for (uint32_t& word : words) word = stream.readBe32();
    return words;
}

TEST_F(ColorBufferGlOnMesa, SnapshotRecordAndLazyRestoreOnce) {
    auto cb = make(GL_RGBA, 64, 32);
    ASSERT_NE(cb, nullptr);
    const Bytes contents = pattern(64 * 32 * 4, GL_UNSIGNED_BYTE, 11);
    ASSERT_TRUE(cb->replaceContents(contents.data(), contents.size()));
    tavoro::base::MemStream saved;
    cb->onSave(&saved);
    ASSERT_EQ(saved.bufferedBytes(), 32);
    tavoro::base::MemStream copy;
    {
        // Reading consumes a stream, so the 32 bytes are taken out once and written into two new
        // ones: `words` for looking at the fields and `copy` for loading.
        std::vector<char> bytes(32);
        saved.read(bytes.data(), bytes.size());
        copy.write(bytes.data(), bytes.size());
        tavoro::base::MemStream words;
        words.write(bytes.data(), bytes.size());
        const std::vector<uint32_t> record = beWords(words);
        // The buffer offers no accessor for its second image, so word 6 is compared with itself
        // here and is only required to be nonzero below.
        EXPECT_EQ(record, (std::vector<uint32_t>{
                              5, 64, 32, GL_RGBA, 0,
                              uint32_t(reinterpret_cast<uintptr_t>(cb->getEglImage())), record[6],
                              1}));
        EXPECT_NE(record[5], 0u);
        EXPECT_NE(record[6], 0u);
    }
    // The images are still alive (as after the EGL images' own load): the loaded buffer
    // rebuilds its textures from them on first use, once, whichever thread comes first.
    auto loaded = ColorBufferGl::onLoad(&copy, mEmulation->getEGLDisplay(), mHelper,
                                        mDraw.get(), false);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->needsRestore());
    // 64 * 32 * 4 = 8192. The count is known from the record alone, before any texture has been
    // rebuilt.
    EXPECT_EQ(loaded->getNumBytes(), 8192u);
    GLuint seen[2] = {};
    Bytes read[2];
    std::thread threads[2];
    // Both threads make first use of the loaded buffer, so they compete for the restore. Each
    // writes only to its own array slots, and `i` is captured by value because the loop variable
    // moves on.
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            read[i] = loaded->getContents();
            seen[i] = loaded->getTexture();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(loaded->needsRestore());
    // Equal names mean that both threads ended up with one texture. A second restore would have
    // replaced it or left the threads with different ones.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(read[0], contents);
    EXPECT_EQ(read[1], contents);
    cb.reset();  // the images' owner; the loaded record's own destroys find them gone
}

TEST_F(ColorBufferGlOnMesa, LoadedBgrBufferKeepsItsRedBlueSwap) {
    // Both save as GL_RGB10_A2; the loaded BGR one still reads and samples with red and blue
    // exchanged, the plain one does not.
    const uint32_t stored[2] = {0xC00003FFu, 0xFFF00000u};  // red, then blue, as stored
    const Bytes storedOrder = {255, 0, 0, 255, 0, 0, 255, 255};
    const Bytes swapped = {0, 0, 255, 255, 255, 0, 0, 255};
    for (GLenum format : {GLenum(0x6AF9), GLenum(GL_RGB10_A2)}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "format 0x" << format);
        const bool bgr = format == 0x6AF9;
        auto cb = make(format, 2, 1);
        ASSERT_NE(cb, nullptr);
        ASSERT_TRUE(cb->replaceContents(stored, sizeof(stored)));
        // A whole round trip: the translator's images saved and gone, then loaded again.
        const EGLDisplay display = mEmulation->getEGLDisplay();
        // Holds the saved pixels in memory. The saver and the loader share it, so the loader can
        // still read them after the saver is gone.
        auto files = std::make_shared<test::TextureFiles>();
        tavoro::base::MemStream saved, images;
        cb->onSave(&saved);
        {
            ScopedContextBind bind(mHelper);
            ASSERT_TRUE(s_egl.eglSaveAllImages(display, &images,
                                               std::make_shared<test::MemTextureSaver>(files)));
        }
        // Drops the original buffer and its images, so that what follows can only come from the
        // saved data.
        cb.reset();
        // The named variable keeps the loader alive until the end of the loop body. A temporary
        // passed to eglLoadAllImages could be gone by the time the textures are read.
        auto loader = std::make_shared<test::MemTextureLoader>(files);  // held weakly
        {
            ScopedContextBind bind(mHelper);
            // The images have to be loaded before the buffer is used, because its lazy restore
            // rebuilds the textures from them.
            ASSERT_TRUE(s_egl.eglLoadAllImages(display, &images, loader));
            ASSERT_TRUE(s_egl.eglPostLoadAllImages(display, nullptr));
        }
        auto loaded = ColorBufferGl::onLoad(&saved, display, mHelper, mDraw.get(), false);
        ASSERT_NE(loaded, nullptr);
        Bytes bytes(8, 0);
        // Read with `bgra` set, the plain format comes out exchanged, while for the BGR format the
        // exchange and the flag cancel and the stored order appears.
        loaded->readback(bytes.data(), true);
        EXPECT_EQ(bytes, bgr ? storedOrder : swapped);
        auto target = make(GL_RGBA, 2, 1);
        ASSERT_NE(target, nullptr);
        drawInto(*target,
                 [&] { EXPECT_TRUE(mDraw->drawImpl(loaded->getTexture(), 0, 0, 0, false)); });
        EXPECT_EQ(target->getContents(), bgr ? swapped : storedOrder);
        // A read in the storage's own format returns the raw words for both formats: the exchange
        // is applied when the pixels are shown and never to what is stored.
        EXPECT_EQ(loaded->getContents(), Bytes(reinterpret_cast<const uint8_t*>(stored),
                                               reinterpret_cast<const uint8_t*>(stored) + 8));
    }
}

TEST_F(ColorBufferGlOnMesa, SnapshotRecordsThatDoNotLoad) {
    // Writes the words as a record and loads it. A nonzero `cut` drops that many bytes from the
    // end, which leaves the last word incomplete.
    auto load = [&](std::vector<uint32_t> words, size_t cut = 0) {
        tavoro::base::MemStream stream;
        for (uint32_t w : words) stream.writeBe32(w);
        if (cut) {
            std::vector<char> bytes(size_t(stream.bufferedBytes()));
            stream.read(bytes.data(), bytes.size());
            tavoro::base::MemStream shorter;
            shorter.write(bytes.data(), bytes.size() - cut);
            return ColorBufferGl::onLoad(&shorter, mEmulation->getEGLDisplay(), mHelper,
                                         mDraw.get(), false);
        }
        return ColorBufferGl::onLoad(&stream, mEmulation->getEGLDisplay(), mHelper, mDraw.get(),
                                     false);
    };
    // No image saved: a fresh, empty buffer of the saved size.
    auto fresh = load({3, 8, 4, GL_RGB, 0, 0, 0, 0});
    // The two image words are zero, so the load creates a new buffer immediately: no restore is
    // pending and an image already exists.
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->needsRestore());
    EXPECT_EQ(fresh->getNumBytes(), 8u * 4 * 3);
    EXPECT_NE(fresh->getEglImage(), EGL_NO_IMAGE_KHR);
    // Apart from the last row, these carry nonzero image words and take the restore path, which
    // makes no textures yet and so has to judge the format and size by itself. The last row takes
    // the path through a fresh buffer.
    const std::vector<std::vector<uint32_t>> bad = {
        {3, 8, 4, 0x1234, 0, 9, 9, 1},         // unknown format
        {3, 0, 4, GL_RGBA, 0, 9, 9, 1},        // empty
        {3, 8, 0xFFFFFFFF, GL_RGBA, 0, 9, 9, 1},
        {3, 8, 4, GL_RGBA, 7, 9, 9, 1},        // no such framework format
        {3, 8, 4, 0x1234, 0, 0, 0, 1},         // fresh, but unknown
    };
    for (const auto& words : bad) EXPECT_EQ(load(words), nullptr) << std::hex << words[3];
    EXPECT_EQ(load({3, 8, 4, GL_RGBA, 0, 9, 9, 1}, 1), nullptr);  // cut short
}

TEST(FlattenComposeRequest, HeaderAndLayersMustFitTheRecord) {
    auto record = [](std::vector<uint32_t> header, uint32_t layers) {
        // `layers` is the number of layers really present and is independent of the count in the
        // header, so a record can claim more than it contains.
        Bytes bytes(header.size() * 4 + layers * sizeof(ComposeLayer));
        std::memcpy(bytes.data(), header.data(), header.size() * 4);
        for (uint32_t i = 0; i < layers; ++i) {
            ComposeLayer layer{};
            // The handle differs per layer, which makes a wrong stride or order visible.
            layer.cbHandle = 100 + i;
            layer.composeMode = kComposeModeSolidColor;
            layer.displayFrame = {1, 2, 3, 4};
            layer.alpha = 0.5f;
            layer.color = {1, 2, 3, 4};
            layer.transform = 7;
            std::memcpy(&bytes[header.size() * 4 + i * sizeof(ComposeLayer)], &layer,
                        sizeof(layer));
        }
        return bytes;
    };
    // The V1 header is three words: version, target and layer count. It has no display, so the
    // flat request reports display 0. No layers at all is a valid request.
    Bytes v1 = record({1, 42, 0}, 0);
    auto empty = flattenComposeRequestV1(v1.data(), v1.size());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->displayId, 0u);
    EXPECT_EQ(empty->targetHandle, 42u);
    EXPECT_TRUE(empty->layers.empty());

    // The V2 header has four words, with the display between version and target. The layers
    // therefore start at byte 16 and not 12.
    Bytes v2 = record({2, 3, 43, 2}, 2);
    auto two = flattenComposeRequestV2(v2.data(), v2.size());
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->displayId, 3u);
    EXPECT_EQ(two->targetHandle, 43u);
    ASSERT_EQ(two->layers.size(), 2u);
    EXPECT_EQ(two->layers[1].cbHandle, 101u);
    EXPECT_EQ(two->layers[1].transform, 7);
    // Compares both layers, 2 * 56 = 112 bytes, with the record, so fields not named above have to
    // come through unchanged too.
    EXPECT_EQ(std::memcmp(&two->layers[0], &v2[16], 2 * sizeof(ComposeLayer)), 0);

    struct Case {
        const char* what;
        Bytes bytes;
        bool v2;
    };
    Bytes claimsMore = record({1, 42, 3}, 2);
    // The count times 56 is about 240 * 10^9 bytes and does not fit in 32 bits, while the record
    // has 16 + 56 = 72. The comparison has to be made in 64 bits to be meaningful.
    Bytes huge = record({2, 0, 1, 0xFFFFFFFF}, 1);
    // All 1025 layers are really present, 12 + 1025 * 56 = 57412 bytes, so the record is long
    // enough and only the cap can refuse it.
    Bytes overCap = record({1, 42, kMaxComposeLayers + 1}, kMaxComposeLayers + 1);
    const Case refused[] = {
        {"count past the record", claimsMore, false},
        {"count wrapping 32 bits", huge, true},
        {"count above the cap", overCap, false},
        {"V1 header cut", Bytes(11, 0), false},
        {"V2 header cut", Bytes(15, 0), true},
    };
    for (const Case& c : refused) {
        auto flat = c.v2 ? flattenComposeRequestV2(c.bytes.data(), c.bytes.size())
                         : flattenComposeRequestV1(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(flat, nullptr) << c.what;
    }
    EXPECT_EQ(flattenComposeRequestV1(nullptr, 100), nullptr);
}

TEST_F(ColorBufferGlOnMesa, BorrowedImageCarriesTheTextureAndSetsTheFence) {
    auto cb = make(GL_RGBA, 6, 3);
    ASSERT_NE(cb, nullptr);
    // The buffer is owned by a unique_ptr here, so the record cannot keep it alive. `borrowed` is
    // declared later and is therefore destroyed first.
    auto borrowed = cb->getBorrowedImageInfo();
    auto* gl = dynamic_cast<BorrowedImageInfoGl*>(borrowed.get());
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->id, 5u);
    EXPECT_EQ(gl->width, 6u);
    EXPECT_EQ(gl->height, 3u);
    EXPECT_EQ(gl->texture, cb->getTexture());
    ScopedContextBind bind(mHelper);
    // Called as a borrower would call it, after its GL commands and with a context current,
    // because a fence is inserted into the current context's command stream.
    gl->onCommandsIssued();
    cb->waitSync();  // waits on the fence the borrower set
}

TEST_F(ColorBufferGlOnMesa, DataBufferKeepsItsBytesUpToTheLargestColorBuffer) {
    auto buffer = BufferGl::create(4096, 12, mHelper);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getHandle(), 12u);
    EXPECT_EQ(buffer->getSize(), 4096u);
    Bytes out(72, 0xAB);
    // The range of 72 bytes at offset 96 starts 4 bytes before the later write and ends 4 bytes
    // after it, so the second read also shows that the neighbouring bytes stay zero.
    ASSERT_TRUE(buffer->read(96, out.size(), out.data()));
    EXPECT_EQ(out, Bytes(72, 0));  // a new buffer reads as zeros
    Bytes in(64);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(buffer->subUpdate(100, in.size(), in.data()));
    ASSERT_TRUE(buffer->read(96, out.size(), out.data()));
    Bytes expected(72, 0);
    // The write starts at 100 and the read at 96, so the written bytes appear 4 bytes into the
    // result.
    std::copy(in.begin(), in.end(), expected.begin() + 4);
    EXPECT_EQ(out, expected);
    // Ranges past the end are refused and touch nothing.
    Bytes untouched(8, 0xAB);
    // 4090 + 8 = 4098 exceeds 4096. Unlike a refused color buffer read, this one leaves the
    // destination as it was.
    EXPECT_FALSE(buffer->read(4090, 8, untouched.data()));
    EXPECT_EQ(untouched, Bytes(8, 0xAB));
    EXPECT_FALSE(buffer->subUpdate(4096, 1, in.data()));
    // The offset plus 2 wraps to 1 in 64 bits, so a check that adds first and then compares would
    // accept it.
    EXPECT_FALSE(buffer->subUpdate(UINT64_MAX, 2, in.data()));

    // Bytes that live elsewhere: nothing is kept, a read gives zeros, never stale memory.
    auto elsewhere = BufferGl::create(4096, 14, mHelper, false);
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_TRUE(elsewhere->subUpdate(0, in.size(), in.data()));
    ASSERT_TRUE(elsewhere->read(0, out.size(), out.data()));
    EXPECT_EQ(out, Bytes(72, 0));

    // No larger than the host's largest colour buffer.
    GLint maxSize = 0;
    {
        ScopedContextBind bind(mHelper);
        s_gles2.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    }
    ASSERT_GT(maxSize, 0);
    // Eight bytes a pixel is the widest row of the format table. With a limit of 16384 texels a
    // side this makes 2 GiB. The product is formed in 64 bits, as it does not fit in 32.
    const uint64_t largest = uint64_t(maxSize) * uint64_t(maxSize) * 8;  // RGBA16F pixels
    testing::internal::CaptureStderr();
    EXPECT_EQ(BufferGl::create(largest + 1, 15, mHelper), nullptr);
    EXPECT_EQ(BufferGl::create(UINT64_MAX, 15, mHelper), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Buffer 15 of"), std::string::npos);
    // Made while the helper is bound: the binding is left as it was.
    ASSERT_TRUE(mHelper->setupContext());
    // Compared with the current context after the create call. A create that bound and released
    // the context unconditionally would leave the thread without one.
    const EGLContext bound = s_egl.eglGetCurrentContext();
    EXPECT_NE(BufferGl::create(16, 13, mHelper), nullptr);
    EXPECT_TRUE(mHelper->isBound());
    EXPECT_EQ(s_egl.eglGetCurrentContext(), bound);
    // Balances the setupContext call made by hand above; no scoped bind does it here. The checks
    // in between are EXPECTs, so a failure still reaches this line.
    mHelper->teardownContext();
}

TEST(ColorBufferGlDeathTest, BindWithoutRenderThreadStateIsFatal) {
    // The image check comes first: an imageless buffer never reaches the fatal path.
    auto imageless = ColorBufferGl::create(EGL_NO_DISPLAY, 4, 4, GL_RGBA,
                                           FRAMEWORK_FORMAT_GL_COMPATIBLE, 1, nullptr, nullptr,
                                           false, true);
    ASSERT_NE(imageless, nullptr);
    EXPECT_FALSE(imageless->bindToTexture());
    tavoro::base::MemStream record;
    // The image words 77 and 78 are nonzero, so the load only marks the buffer as restore-pending
    // and needs neither display nor helper. The buffer then has an image handle, passes the image
    // check and reaches the lookup of the render thread state.
    for (uint32_t word : {1u, 4u, 4u, uint32_t(GL_RGBA), 0u, 77u, 78u, 1u}) record.writeBe32(word);
    auto loaded = ColorBufferGl::onLoad(&record, EGL_NO_DISPLAY, nullptr, nullptr, false);
    ASSERT_NE(loaded, nullptr);
    // EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
    // expression, hence the escaped full stop.
    EXPECT_DEATH(loaded->bindToTexture(), "Render thread GL not available\\.");
}

}  // namespace
}  // namespace nimbrel
