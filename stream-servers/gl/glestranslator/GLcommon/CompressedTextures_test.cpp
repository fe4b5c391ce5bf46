// Compressed images a guest hands to the translator: format tables, the host-or-CPU decision,
// the size checks and the decode-and-upload path. The host GL is a small fake installed in the
// host GL function table (pixel-store values, the pixel-unpack buffer binding and a mappable
// buffer), so every host call the path makes is visible.
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace {

// --- Fake host -------------------------------------------------------------------------------

struct FakeHost {
    // Read through operator[], so a parameter nobody has set reports 0. That matches GL's initial
    // row length and skip values, but not the alignment, which installFakeHost sets itself.
    std::map<GLenum, GLint> pixelStore;
    // Kept apart from pixelStore because fakeBindBuffer changes it, not fakePixelStorei;
    // fakeGetIntegerv joins the two again.
    GLuint unpackBinding = 0;
    // Buffer contents by buffer name. A mapping points straight into the vector, so an entry must
    // not be resized or replaced while it is mapped.
    std::map<GLuint, std::vector<uint8_t>> buffers;
    // Name of the buffer currently mapped, 0 when there is none. Tests read it after an upload to
    // see that the mapping was closed.
    GLuint mappedBuffer = 0;
    bool failMap = false;
    int mapCalls = 0;
    int unmapCalls = 0;
    struct NativeCall {
        GLenum target;
        GLint level;
        GLenum format;
        GLsizei width, height;
        GLint border;
        GLsizei imageSize;
        const void* data;
    };
    // Calls in arrival order. The data pointer is stored as received and never read, so tests may
    // compare it by address only.
    std::vector<NativeCall> native;
};

// Global because the GL entry points are plain function pointers with no room for a context
// argument. SetUp rebuilds it, so nothing carries over between tests.
FakeHost g_host;

void KHRONOS_APIENTRY fakeGetIntegerv(GLenum pname, GLint* data) {
    if (pname == GL_PIXEL_UNPACK_BUFFER_BINDING) {
        *data = static_cast<GLint>(g_host.unpackBinding);
    } else {
        *data = g_host.pixelStore[pname];
    }
}

void KHRONOS_APIENTRY fakePixelStorei(GLenum pname, GLint param) {
    g_host.pixelStore[pname] = param;
}

void KHRONOS_APIENTRY fakeBindBuffer(GLenum target, GLuint buffer) {
    // Other targets are ignored, so binding a vertex buffer, for instance, leaves the unpack
    // binding as it was.
    if (target == GL_PIXEL_UNPACK_BUFFER) g_host.unpackBinding = buffer;
}

void* KHRONOS_APIENTRY fakeMapBufferRange(GLenum target, GLintptr offset, GLsizeiptr length,
                                          GLbitfield access) {
    // Counted before any refusal, so a count of 0 means that mapping was not even attempted.
    ++g_host.mapCalls;
    if (target != GL_PIXEL_UNPACK_BUFFER || access != GL_MAP_READ_BIT || g_host.failMap) {
        return nullptr;
    }
    auto it = g_host.buffers.find(g_host.unpackBinding);
    // The sign checks are needed besides the size check: offset -8 with length 16 sums to 8 and
    // would pass the size test while pointing before the buffer. For a 48-byte buffer, offset 16
    // with length 32 just fits and length 33 is refused.
    if (it == g_host.buffers.end() || offset < 0 || length <= 0 ||
        static_cast<size_t>(offset + length) > it->second.size()) {
        return nullptr;
    }
    g_host.mappedBuffer = g_host.unpackBinding;
    return it->second.data() + offset;
}

GLboolean KHRONOS_APIENTRY fakeUnmapBuffer(GLenum target) {
    ++g_host.unmapCalls;
    // The mapping is cleared only while the mapped buffer is still the bound one. Code that binds
    // 0 first and unmaps afterwards leaves mappedBuffer set, which is how a wrong order shows up
    // in a test.
    if (target == GL_PIXEL_UNPACK_BUFFER && g_host.unpackBinding == g_host.mappedBuffer) {
        g_host.mappedBuffer = 0;
    }
    return GL_TRUE;
}

void KHRONOS_APIENTRY fakeCompressedTexImage2D(GLenum target, GLint level, GLenum format,
                                               GLsizei width, GLsizei height, GLint border,
                                               GLsizei imageSize, const void* data) {
    g_host.native.push_back({target, level, format, width, height, border, imageSize, data});
}

// Must run before any code that calls the host GL. The function table keeps pointing at these
// fakes after a test ends; they stay callable because they touch only the global g_host.
void installFakeHost() {
    g_host = FakeHost();
    // 4 is GL's initial unpack alignment. It also has to be non-zero here because the recorder
    // divides by it.
    g_host.pixelStore[GL_UNPACK_ALIGNMENT] = 4;
    GLDispatch::glGetIntegerv = fakeGetIntegerv;
    GLDispatch::glPixelStorei = fakePixelStorei;
    GLDispatch::glBindBuffer = fakeBindBuffer;
    GLDispatch::glMapBufferRange = fakeMapBufferRange;
    GLDispatch::glUnmapBuffer = fakeUnmapBuffer;
    GLDispatch::glCompressedTexImage2D = fakeCompressedTexImage2D;
}

// --- Fake context and upload recorder ----------------------------------------------------------

struct TestContext : CompressedTextureContext {
    // The limit of 4096 is what makes 4097 the smallest refused size in the tests below.
    explicit TestContext(int major) : major(major) { caps.maxTexSize = 4096; }
    int getMajorVersion() const override { return major; }
    const GLSupport& getCaps() const override { return caps; }
    // Keeps the latest error, whereas a real GL context holds the first until it is queried. A
    // context that already failed still shows its old error after a later success, so most checks
    // start from a fresh one.
    void setError(GLenum e) override { error = e; }

    int major;
    GLSupport caps;
    GLenum error = GL_NO_ERROR;
};

// One upload as the host would have seen it. The unpack state is copied during the call because
// the decode path restores the guest's values before it returns, when it would be too late to
// look.
struct Upload {
    GLenum target;
    GLint level;
    GLint internalformat;
    GLsizei width, height;
    GLint border;
    GLenum format, type;
    std::vector<uint8_t> pixels;  // the rows the host reads, laid out by its unpack alignment
    GLint alignmentSeen;
    GLint rowLengthSeen;
    GLuint unpackBindingSeen;
};

// Covers the formats the decoders upload: GL_FLOAT takes 4 bytes a channel and other types 1, so
// GL_RG with GL_FLOAT gives 8. A format not named here counts as one channel, so a new upload
// format needs its own case.
size_t bytesPerPixel(GLenum format, GLenum type) {
    const size_t channels = format == GL_RGBA ? 4 : format == GL_RGB ? 3 : format == GL_RG ? 2 : 1;
    return channels * (type == GL_FLOAT ? 4 : 1);
}

// The returned callback holds the raw vector pointer, so the vector must outlive it. Pixels are
// always read as client memory; row length and the buffer binding are only recorded, and tests
// have to check them separately.
CompressedImageUpload recorder(std::vector<Upload>* uploads) {
    return [uploads](GLenum target, GLint level, GLint internalformat, GLsizei width,
                     GLsizei height, GLint border, GLenum format, GLenum type,
                     const GLvoid* pixels) {
        const size_t alignment = static_cast<size_t>(g_host.pixelStore[GL_UNPACK_ALIGNMENT]);
        // Rounds the row up to the unpack alignment, as GL does: 5 RGB pixels are 15 bytes, and
        // (15 + 3) / 4 * 4 = 16 at alignment 4, but 15 at alignment 1.
        const size_t row = (width * bytesPerPixel(format, type) + alignment - 1) / alignment *
                           alignment;
        // Row padding is never read by the host: it is recorded as zeros.
        const size_t used = width * bytesPerPixel(format, type);
        const auto* p = static_cast<const uint8_t*>(pixels);
        std::vector<uint8_t> rows(row * height, 0);
        // Copies only the used bytes of each row, so the source need not have padding after its
        // last row, and stray padding bytes cannot upset a comparison with the expected image.
        for (GLsizei y = 0; y < height; ++y) std::memcpy(&rows[y * row], p + y * row, used);
        uploads->push_back({target, level, internalformat, width, height, border, format, type,
                            std::move(rows),
                            g_host.pixelStore[GL_UNPACK_ALIGNMENT],
                            g_host.pixelStore[GL_UNPACK_ROW_LENGTH], g_host.unpackBinding});
    };
}

class CompressedTextures : public ::testing::Test {
protected:
    // The core-profile flag is not part of g_host, so resetting the fake host does not clear it.
    void SetUp() override {
        installFakeHost();
        setCoreProfile(false);
    }
    // Also runs after a failed ASSERT, so a test that stops with the flag on does not change the
    // ones that follow.
    void TearDown() override { setCoreProfile(false); }

    // Runs the decode path and returns what was uploaded.
    std::vector<Upload> decode(TestContext& context, GLenum format, GLint level, GLsizei width,
                               GLsizei height, GLsizei imageSize, const void* data,
                               GLint border = 0) {
        // The recorder writes into this local only while the call below runs. An empty result
        // means nothing reached the host; the reason is then in context.error.
        std::vector<Upload> uploads;
        doCompressedTexImage2D(&context, GL_TEXTURE_2D, level, format, width, height, border,
                               imageSize, data, recorder(&uploads));
        return uploads;
    }
};

// Repeatable pseudo-random bytes: the same seed gives the same data, so a failure can be
// reproduced. The multiplication wraps modulo 2^32, which is defined for unsigned types.
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // Seed 1 becomes 1015568748, whose top byte is 60.
        out[i] = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

// --- Format tables ---------------------------------------------------------------------------

TEST_F(CompressedTextures, ReportedFormatLists) {
    // A null output pointer asks for the count alone. The 40 are 12 ETC entries plus 2 x 14 ASTC
    // entries; a GLES 1 context adds 10 paletted formats.
    EXPECT_EQ(getCompressedFormats(1, nullptr), 50);
    EXPECT_EQ(getCompressedFormats(2, nullptr), 40);
    EXPECT_EQ(getCompressedFormats(3, nullptr), 40);

    // One slot more than the count, filled with -1, so a write past the end lands in the vector
    // and is noticed.
    std::vector<GLint> es2(41, -1);
    ASSERT_EQ(getCompressedFormats(2, es2.data()), 40);
    EXPECT_EQ(es2[40], -1);  // nothing past the count
    // The order is pinned as well as the content. 0x9274 is listed twice, so 11 distinct formats
    // take 12 slots, and the ASTC indices below start at 12 because of that.
    const std::vector<GLint> etc = {0x8D64, 0x9274, 0x9271, 0x9272, 0x9273, 0x9274,
                                    0x9275, 0x9276, 0x9277, 0x9278, 0x9279, 0x9270};
    EXPECT_EQ(std::vector<GLint>(es2.begin(), es2.begin() + 12), etc);
    // The first ASTC range fills slots 12 to 25 and its sRGB twin slots 26 to 39.
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(es2[12 + i], 0x93B0 + i);
        EXPECT_EQ(es2[26 + i], 0x93D0 + i);
    }

    std::vector<GLint> es1(50);
    ASSERT_EQ(getCompressedFormats(1, es1.data()), 50);
    // Not in numeric order, so a loop over 0x8B90 to 0x8B99 would fail this check.
    const std::vector<GLint> palettes = {0x8B91, 0x8B93, 0x8B96, 0x8B98, 0x8B90,
                                         0x8B95, 0x8B94, 0x8B99, 0x8B92, 0x8B97};
    EXPECT_EQ(std::vector<GLint>(es1.begin(), es1.begin() + 10), palettes);
    EXPECT_EQ(std::vector<GLint>(es1.begin() + 10, es1.end()),
              std::vector<GLint>(es2.begin(), es2.begin() + 40));
}

// The table probes the edges of the enum ranges: mostly the first and last member, with the value
// just outside where a range could be drawn one too wide. A change to a range test should show up
// in one of these rows.
TEST_F(CompressedTextures, FamiliesAndWalks) {
    struct Case {
        GLenum format;
        bool palette, etc2, etc, astc, rgtc, s3tc, bptc;
    } cases[] = {
        {0x8B8F, false, false, false, false, false, false, false},
        {0x8B90, true, false, false, false, false, false, false},
        {0x8B99, true, false, false, false, false, false, false},
        {0x8B9A, false, false, false, false, false, false, false},
        {0x8D64, false, false, true, false, false, false, false},
        {0x926F, false, false, false, false, false, false, false},
        {0x9270, false, true, true, false, false, false, false},
        {0x9279, false, true, true, false, false, false, false},
        {0x927A, false, false, false, false, false, false, false},
        {0x93B0, false, false, false, true, false, false, false},
        {0x93BD, false, false, false, true, false, false, false},
        {0x93BE, false, false, false, false, false, false, false},  // between the two ranges
        {0x93CF, false, false, false, false, false, false, false},
        {0x93D0, false, false, false, true, false, false, false},
        {0x93DD, false, false, false, true, false, false, false},
        {0x93DE, false, false, false, false, false, false, false},
        {0x8DBA, false, false, false, false, false, false, false},
        {0x8DBB, false, false, false, false, true, false, false},
        {0x8DBE, false, false, false, false, true, false, false},
        {0x83F0, false, false, false, false, false, true, false},
        {0x83F3, false, false, false, false, false, true, false},
        {0x83F4, false, false, false, false, false, false, false},
        {0x8C4C, false, false, false, false, false, true, false},
        {0x8C4F, false, false, false, false, false, true, false},
        {0x8E8C, false, false, false, false, false, false, true},
        {0x8E8F, false, false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format);
        EXPECT_EQ(isPaletteFormat(c.format), c.palette);
        EXPECT_EQ(isEtc2Format(c.format), c.etc2);
        EXPECT_EQ(isEtcFormat(c.format), c.etc);
        EXPECT_EQ(isAstcFormat(c.format), c.astc);
        // ETC1 (0x8D64) is an ETC format but not an ETC2 one, so this combined test must be false
        // for it.
        EXPECT_EQ(isEtc2OrAstcFormat(c.format), c.etc2 || c.astc);
        EXPECT_EQ(isRgtcFormat(c.format), c.rgtc);
        EXPECT_EQ(isS3tcFormat(c.format), c.s3tc);
        EXPECT_EQ(isBptcFormat(c.format), c.bptc);
    }
    EXPECT_TRUE(isDxt1Format(0x83F0) && isDxt1Format(0x83F1) && !isDxt1Format(0x83F2));
    EXPECT_TRUE(isDxt3Format(0x83F2) && !isDxt3Format(0x83F3));
    EXPECT_TRUE(isDxt5Format(0x83F3) && !isDxt5Format(0x8C4F));

    // Indexed by the distance from 0x9270. An sRGB format shares the code of its linear twin, as
    // 0x9274 and 0x9275 both give 0, because the block data is the same and only the internal
    // format differs.
    const int codes[] = {2, 3, 4, 5, 0, 0, 6, 6, 1, 1};
    for (GLenum f = 0x9270; f <= 0x9279; ++f) EXPECT_EQ(getEtcFormat(f), codes[f - 0x9270]);
    EXPECT_EQ(getEtcFormat(GL_ETC1_RGB8_OES), EtcRGB8);
    // A format outside the family falls back to EtcRGB8, so the result alone does not show that
    // the format was ETC; isEtcFormat has to be asked first.
    EXPECT_EQ(getEtcFormat(0x93B0), EtcRGB8);

    const int blocks[14][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                               {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    for (int i = 0; i < 14; ++i) {
        for (bool srgb : {false, true}) {
            int w = 0, h = 0;
            // Starts as the opposite of the expected value, so the check fails if the function
            // never writes the flag.
            bool s = !srgb;
            getAstcFormatInfo((srgb ? 0x93D0 : 0x93B0) + i, &w, &h, &s);
            EXPECT_EQ(w, blocks[i][0]);
            EXPECT_EQ(h, blocks[i][1]);
            EXPECT_EQ(s, srgb);
        }
    }
    // An unknown format leaves all three outputs alone, so a caller has to initialise them or test
    // the format first. 0x93BE lies just past the first ASTC range.
    int w = 7, h = 9;
    bool s = true;
    getAstcFormatInfo(0x93BE, &w, &h, &s);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
    EXPECT_TRUE(s);

    // Collects what a walk visits, in order, so the comparisons below catch a missing, repeated or
    // reordered format.
    auto walk = [](void (*each)(const std::function<void(GLenum)>&)) {
        std::vector<GLenum> seen;
        each([&seen](GLenum f) { seen.push_back(f); });
        return seen;
    };
    EXPECT_EQ(walk(forEachEtcFormat), (std::vector<GLenum>{0x9274, 0x9275, 0x9278, 0x9279, 0x9270,
                                                          0x9271, 0x9272, 0x9273, 0x9276, 0x9277}));
    const auto astc = walk(forEachAstcFormat);
    ASSERT_EQ(astc.size(), 28u);
    EXPECT_EQ(astc[0], 0x93B0u);
    EXPECT_EQ(astc[13], 0x93BDu);
    EXPECT_EQ(astc[14], 0x93D0u);
    EXPECT_EQ(astc[27], 0x93DDu);
    EXPECT_EQ(walk(forEachBptcFormat), (std::vector<GLenum>{0x8E8C, 0x8E8D, 0x8E8E, 0x8E8F}));
    EXPECT_EQ(walk(forEachS3tcFormat), (std::vector<GLenum>{0x83F0, 0x83F1, 0x83F2, 0x83F3, 0x8C4C,
                                                           0x8C4D, 0x8C4E, 0x8C4F}));
}

TEST_F(CompressedTextures, DecompressedInternalFormats) {
    // {format, sized, unsized}
    const GLenum cases[][3] = {
        {0x8B90, GL_RGB8, GL_RGB},   {0x8B91, GL_RGBA8, GL_RGBA}, {0x8B92, GL_RGB8, GL_RGB},
        {0x8B93, GL_RGBA8, GL_RGBA}, {0x8B94, GL_RGBA8, GL_RGBA}, {0x8B95, GL_RGB8, GL_RGB},
        {0x8B96, GL_RGBA8, GL_RGBA}, {0x8B97, GL_RGB8, GL_RGB},   {0x8B98, GL_RGBA8, GL_RGBA},
        {0x8B99, GL_RGBA8, GL_RGBA}, {0x8D64, GL_RGB8, GL_RGB},   {0x9274, GL_RGB8, GL_RGB},
        {0x9276, GL_RGBA8, GL_RGBA}, {0x9278, GL_RGBA8, GL_RGBA}, {0x93B0, GL_RGBA8, GL_RGBA},
        {0x93BD, GL_RGBA8, GL_RGBA},
        {0x9270, GL_R32F, GL_R32F},  {0x9271, GL_R32F, GL_R32F},  {0x9272, GL_RG32F, GL_RG32F},
        {0x9273, GL_RG32F, GL_RG32F}, {0x9275, GL_SRGB8, GL_SRGB8},
        {0x9277, GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8}, {0x9279, GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8},
        {0x93D0, GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8}, {0x93DD, GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8},
        {0x8DBB, GL_R8, GL_R8}, {0x8DBC, GL_R8_SNORM, GL_R8_SNORM}, {0x8DBD, GL_RG8, GL_RG8},
        {0x8DBE, GL_RG8_SNORM, GL_RG8_SNORM}, {0x83F3, 0x83F3, 0x83F3}, {0x93BE, 0x93BE, 0x93BE},
    };
    // One context on each side of the sized/unsized split. With the core profile off, GLES 3 gets
    // the second column and GLES 2 the third.
    TestContext es2(2), es3(3);
    // The two columns differ only for linear RGB and RGBA: 0x9274 is GL_RGB8 or GL_RGB. Float,
    // sRGB and RGTC results keep their sized format everywhere, and formats with no decoder, such
    // as 0x83F3, come back unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c[0]);
        EXPECT_EQ(getDecompressedInternalFormat(es3, c[0]), c[1]);
        EXPECT_EQ(getDecompressedInternalFormat(es2, c[0]), c[2]);
        setCoreProfile(true);  // a core-profile host makes every context sized
        EXPECT_EQ(getDecompressedInternalFormat(es2, c[0]), c[1]);
        // Switched off again inside the loop, since the next row's GLES 2 check expects the
        // unsized format.
        setCoreProfile(false);
    }
}

TEST_F(CompressedTextures, HostSupportByCapabilityFlags) {
    // Relies on a default GLSupport having every capability flag off.
    GLSupport none;
    GLSupport all;
    all.allEtc2Native = all.allAstcNative = all.bptc = all.s3tc = all.rgtc = true;
    GLSupport dxt5Only;
    dxt5Only.dxt5 = true;
    GLSupport dxt1Only;
    dxt1Only.dxt1 = true;

    // Samples each family, so a flag wired to the wrong family, or to only part of its range,
    // fails here.
    for (GLenum f : {0x9270u, 0x9279u, 0x93B0u, 0x93DDu, 0x8E8Cu, 0x83F0u, 0x83F3u, 0x8C4Fu,
                     0x8DBBu, 0x8DBEu}) {
        EXPECT_TRUE(hostSupportsCompressedFormat(all, f)) << std::hex << f;
        EXPECT_FALSE(hostSupportsCompressedFormat(none, f)) << std::hex << f;
    }
    // ETC1 and the paletted formats are decoded whatever the host has.
    for (GLenum f : {0x8D64u, 0x8B90u, 0x8B99u, 0x93BEu}) {
        EXPECT_FALSE(hostSupportsCompressedFormat(all, f)) << std::hex << f;
    }
    // The narrow DXT flags open their own format only: with dxt5 alone, 0x83F3 is native while
    // DXT3 (0x83F2) is not.
    EXPECT_TRUE(hostSupportsCompressedFormat(dxt5Only, 0x83F3));
    EXPECT_FALSE(hostSupportsCompressedFormat(dxt5Only, 0x83F2));
    EXPECT_TRUE(hostSupportsCompressedFormat(dxt1Only, 0x83F1));
    EXPECT_FALSE(hostSupportsCompressedFormat(dxt1Only, 0x8C4C));  // sRGB needs general S3TC

    // The native paths hand the arguments over unchanged.
    TestContext context(3);
    const uint8_t data[8] = {};
    doCompressedTexImage2DNative(&context, GL_TEXTURE_2D, 2, 0x9274, 4, 4, 0, 8, data);
    ASSERT_EQ(g_host.native.size(), 1u);
    EXPECT_EQ(g_host.native[0].level, 2);
    EXPECT_EQ(g_host.native[0].format, 0x9274u);
    EXPECT_EQ(g_host.native[0].imageSize, 8);
    // Compared by address: the guest's pointer must arrive as it is, not as a pointer to a copy.
    EXPECT_EQ(g_host.native[0].data, data);
}

// --- Decode and upload -----------------------------------------------------------------------

TEST_F(CompressedTextures, EtcImageSizeAndUpload) {
    // 5 x 5 RGB8 ETC2: 2 x 2 blocks of 8 bytes; rows of 3 x 5 = 15 bytes padded to 16.
    const auto data = patternBytes(32, 1);
    std::vector<uint8_t> expected(16 * 5, 0);
    // The expected image comes from the same decoder the path uses. The test therefore covers
    // block counts, stride, formats and unpack state, not whether the decoder's colours are right.
    decodeEtc2Image(data.data(), EtcRGB8, expected.data(), 5, 5, 16);

    // One byte short, one too many, nothing, and a negative size: the size must match exactly, so
    // surplus data is refused too.
    for (GLsizei wrong : {31, 33, 0, -32}) {
        TestContext context(3);
        EXPECT_TRUE(decode(context, GL_COMPRESSED_RGB8_ETC2, 0, 5, 5, wrong, data.data()).empty());
        EXPECT_EQ(context.error, GL_INVALID_VALUE) << wrong;
    }

    TestContext es3(3);
    // Guest values that would garble the upload if left in force: with row length 9 and alignment
    // 1 the host would step 27 bytes per row instead of the decoder's 16.
    g_host.pixelStore[GL_UNPACK_ALIGNMENT] = 1;
    g_host.pixelStore[GL_UNPACK_ROW_LENGTH] = 9;
    g_host.pixelStore[GL_UNPACK_SKIP_PIXELS] = 2;
    auto uploads = decode(es3, GL_COMPRESSED_RGB8_ETC2, 3, 5, 5, 32, data.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(es3.error, GL_NO_ERROR);
    // Refers into uploads, so it must not be used once uploads is assigned again below.
    const Upload& u = uploads[0];
    EXPECT_EQ(u.level, 3);
    EXPECT_EQ(u.internalformat, GL_RGB8);
    EXPECT_EQ(u.format, GL_RGB);
    EXPECT_EQ(u.type, GL_UNSIGNED_BYTE);
    EXPECT_EQ(u.alignmentSeen, 4);
    EXPECT_EQ(u.rowLengthSeen, 0);
    EXPECT_EQ(u.pixels, expected);
    // The host's unpack state is back as it was.
    EXPECT_EQ(g_host.pixelStore[GL_UNPACK_ALIGNMENT], 1);
    EXPECT_EQ(g_host.pixelStore[GL_UNPACK_ROW_LENGTH], 9);
    EXPECT_EQ(g_host.pixelStore[GL_UNPACK_SKIP_PIXELS], 2);

    // Unsized on a GLES 2 context; the sRGB twin stays sized.
    TestContext es2(2);
    uploads = decode(es2, GL_COMPRESSED_RGB8_ETC2, 0, 5, 5, 32, data.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].internalformat, GL_RGB);
    // The same blocks give the same pixels as the linear format; only the internal format tells
    // the host to treat them as sRGB.
    uploads = decode(es2, GL_COMPRESSED_SRGB8_ETC2, 0, 5, 5, 32, data.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].internalformat, GL_SRGB8);
    EXPECT_EQ(uploads[0].pixels, expected);

    // No data and no unpack buffer: zeros are decoded.
    const std::vector<uint8_t> zeros(32, 0);
    std::vector<uint8_t> zerosDecoded(16 * 5, 0);
    decodeEtc2Image(zeros.data(), EtcRGB8, zerosDecoded.data(), 5, 5, 16);
    // The size must still be right although the pointer is null. ETC1 goes through the ETC2
    // decoder with the EtcRGB8 code, hence the expected image above.
    uploads = decode(es2, GL_ETC1_RGB8_OES, 0, 5, 5, 32, nullptr);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].pixels, zerosDecoded);
}

// Covers the codes that do not upload as RGB bytes. The EAC one- and two-channel formats are
// uploaded as floats, and even a GLES 2 context keeps the sized GL_R32F and GL_RG32F for them.
TEST_F(CompressedTextures, EtcUploadFormatsPerCode) {
    struct Case {
        GLenum format;
        GLenum uploadFormat, type, internalEs2;
        size_t blockBytes;
    } cases[] = {
        {GL_COMPRESSED_R11_EAC, GL_RED, GL_FLOAT, GL_R32F, 8},
        {GL_COMPRESSED_SIGNED_R11_EAC, GL_RED, GL_FLOAT, GL_R32F, 8},
        {GL_COMPRESSED_RG11_EAC, GL_RG, GL_FLOAT, GL_RG32F, 16},
        {GL_COMPRESSED_SIGNED_RG11_EAC, GL_RG, GL_FLOAT, GL_RG32F, 16},
        {GL_COMPRESSED_RGBA8_ETC2_EAC, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA, 16},
        {GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, GL_RGBA, GL_UNSIGNED_BYTE, GL_SRGB8_ALPHA8,
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format);
        TestContext es2(2);
        // 6 pixels need two 4-wide blocks and 3 rows need one, so the second block is half used
        // and the bottom row of both is dropped. Seeding with the format gives each case its own
        // data.
        const auto data = patternBytes(c.blockBytes * 2, c.format);  // 6 x 3: two blocks
        const auto uploads = decode(es2, c.format, 0, 6, 3, static_cast<GLsizei>(data.size()),
                                    data.data());
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].format, c.uploadFormat);
        EXPECT_EQ(uploads[0].type, c.type);
        EXPECT_EQ(uploads[0].internalformat, static_cast<GLint>(c.internalEs2));
        const EtcDecoderFormat code = getEtcFormat(c.format);
        // Rounds up to the path's alignment of 4, and has to agree with the row size the recorder
        // works out. Four-byte pixels give 24, already a multiple.
        const size_t stride = (etcPixelSize(code) * 6 + 3) & ~size_t{3};
        std::vector<uint8_t> expected(stride * 3);
        decodeEtc2Image(data.data(), code, expected.data(), 6, 3, stride);
        EXPECT_EQ(uploads[0].pixels, expected);
    }
}

TEST_F(CompressedTextures, RgtcImageSizeAndUpload) {
    // 5 x 3 RG RGTC2: 2 x 1 blocks of 16 bytes.
    const auto data = patternBytes(32, 7);
    TestContext context(2);
    // One byte less than the 2 x 16 needed.
    EXPECT_TRUE(decode(context, 0x8DBD, 0, 5, 3, 31, data.data()).empty());
    EXPECT_EQ(context.error, GL_INVALID_VALUE);

    // Two blocks in each case: 2 x 8 = 16 bytes for one channel, 2 x 16 = 32 for two. The signed
    // formats must go up as GL_BYTE, or negative values would be read as large positive ones.
    struct Case {
        GLenum format;
        GLenum uploadFormat, type, internal;
        size_t bytes;
    } cases[] = {{0x8DBB, GL_RED, GL_UNSIGNED_BYTE, GL_R8, 16},
                 {0x8DBC, GL_RED, GL_BYTE, GL_R8_SNORM, 16},
                 {0x8DBD, GL_RG, GL_UNSIGNED_BYTE, GL_RG8, 32},
                 {0x8DBE, GL_RG, GL_BYTE, GL_RG8_SNORM, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format);
        TestContext es2(2);
        const auto uploads = decode(es2, c.format, 0, 5, 3, static_cast<GLsizei>(c.bytes),
                                    data.data());
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].format, c.uploadFormat);
        EXPECT_EQ(uploads[0].type, c.type);
        EXPECT_EQ(uploads[0].internalformat, static_cast<GLint>(c.internal));
        // The decoder's code is the distance from 0x8DBB, giving 0 to 3 in the order of the rows
        // above.
        const int code = static_cast<int>(c.format - 0x8DBB);
        // Here the rounding matters: 5 one-byte pixels take a stride of 8, and 5 two-byte pixels
        // take 12.
        const size_t stride = (rgtcPixelSize(code) * 5 + 3) & ~size_t{3};
        std::vector<uint8_t> expected(stride * 3);
        decodeRgtcImage(data.data(), code, expected.data(), 5, 3, stride);
        EXPECT_EQ(uploads[0].pixels, expected);
    }
}

// A 2D LDR void-extent block: every texel (0, 255, 128, 64).
const uint8_t kAstcConstantBlock[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x00, 0x00, 0xFF, 0xFF, 0x80, 0x80, 0x40, 0x40};

// Repeats the block, so an image of any size has one colour and each pixel can be checked against
// fixed numbers without a second decoder.
std::vector<uint8_t> astcConstantImage(size_t blocks) {
    std::vector<uint8_t> data(blocks * sizeof(kAstcConstantBlock));
    for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(data.data() + i * sizeof(kAstcConstantBlock), kAstcConstantBlock,
                    sizeof(kAstcConstantBlock));
    }
    return data;
}

TEST_F(CompressedTextures, AstcDecodeAndUpload) {
    // 7 x 6 in 6 x 5 blocks: 2 x 2 blocks, the right and bottom ones partial.
    const auto data = astcConstantImage(4);
    TestContext es2(2);
    // 7 / 6 and 6 / 5 both round up to 2, so 4 blocks of 16 bytes make the 64 passed here.
    auto uploads = decode(es2, 0x93B3, 1, 7, 6, 64, data.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(es2.error, GL_NO_ERROR);
    // getDecompressedInternalFormat would answer GL_RGBA for this context, so the ASTC path must
    // not take its format from there on GLES 2.
    EXPECT_EQ(uploads[0].internalformat, GL_RGBA8);  // sized even on GLES 2
    EXPECT_EQ(uploads[0].format, GL_RGBA);
    EXPECT_EQ(uploads[0].type, GL_UNSIGNED_BYTE);
    EXPECT_EQ(uploads[0].level, 1);
    // Rows of 7 x 4 = 28 bytes are already a multiple of 4, so there is no padding and the pixels
    // can be walked as one flat array.
    ASSERT_EQ(uploads[0].pixels.size(), 7u * 6 * 4);
    for (size_t i = 0; i < 7 * 6; ++i) {
        ASSERT_EQ(uploads[0].pixels[i * 4 + 0], 0);
        ASSERT_EQ(uploads[0].pixels[i * 4 + 1], 255);
        ASSERT_EQ(uploads[0].pixels[i * 4 + 2], 128);
        ASSERT_EQ(uploads[0].pixels[i * 4 + 3], 64);
    }
    uploads = decode(es2, 0x93D3, 0, 7, 6, 64, data.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].internalformat, GL_SRGB8_ALPHA8);

    // The data must be exactly the image's blocks, and the image within the maximum size,
    // before anything is decoded or allocated.
    struct Bad {
        GLsizei width, height, imageSize;
    } bad[] = {{7, 6, 63}, {7, 6, 65}, {7, 6, -1}, {4097, 4, 16 * 1025}, {4, -4, 16},
               {65535, 65535, 64}, {INT_MAX, INT_MAX, 64}};
    for (const auto& b : bad) {
        TestContext context(3);
        EXPECT_TRUE(
            decode(context, 0x93B3, 0, b.width, b.height, b.imageSize, data.data()).empty());
        EXPECT_EQ(context.error, GL_INVALID_VALUE) << b.width << " x " << b.height;
    }
}

TEST_F(CompressedTextures, AstcDecompressWarnings) {
    const auto data = astcConstantImage(1);
    // 4 x 4 RGBA pixels need exactly 64 bytes, so dropping one byte below is enough to be refused.
    std::vector<uint8_t> out(4 * 4 * 4);
    EXPECT_TRUE(astcDecompress(data.data(), 16, 4, 4, 4, 4, out.data(), out.size()));

    // Each capture ends when its text is fetched, so the second failure has to start a new one.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(astcDecompress(data.data(), 16, 4, 4, 4, 4, out.data(), out.size() - 1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ASTC output buffer too small: 63 bytes for 4 x 4"), std::string::npos)
        << log;

    testing::internal::CaptureStderr();
    // 15 bytes cannot hold one 16-byte block. This refusal comes with the ASTC library's own error
    // name in the log, unlike the output-size check above.
    EXPECT_FALSE(astcDecompress(data.data(), 15, 4, 4, 4, 4, out.data(), out.size()));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("astc decompression failed: ASTCENC_ERR_BAD_PARAM"), std::string::npos)
        << log;
}

// With a buffer bound on GLES 3, the data argument is a byte offset into that buffer. The steps
// share buffer 7 and its binding, so their order matters.
TEST_F(CompressedTextures, PixelUnpackBuffer) {
    // Buffer 7 holds 16 bytes of padding, then the 5 x 5 ETC2 image.
    const auto image = patternBytes(32, 3);
    // The filler differs from the image, so a decode that ignores the offset starts in the wrong
    // bytes and does not match.
    std::vector<uint8_t> contents(16 + image.size(), 0xAB);
    std::copy(image.begin(), image.end(), contents.begin() + 16);
    std::vector<uint8_t> expected(16 * 5);
    decodeEtc2Image(image.data(), EtcRGB8, expected.data(), 5, 5, 16);

    TestContext es3(3);
    g_host.buffers[7] = contents;
    g_host.unpackBinding = 7;
    // Not a valid address: reading through it directly would most likely crash the test instead of
    // failing it quietly.
    const void* offset = reinterpret_cast<const void*>(uintptr_t{16});
    // 16 + 32 is the whole 48-byte buffer, so the fake would refuse a mapping even one byte
    // longer.
    auto uploads = decode(es3, GL_COMPRESSED_RGB8_ETC2, 0, 5, 5, 32, offset);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].pixels, expected);
    EXPECT_EQ(uploads[0].unpackBindingSeen, 0u);  // pixels come from client memory
    EXPECT_EQ(g_host.unpackBinding, 7u);
    // Zero only if the unmap came while buffer 7 was still bound. The path therefore has to unmap
    // before it binds 0 for the upload.
    EXPECT_EQ(g_host.mappedBuffer, 0u);
    EXPECT_EQ(g_host.unmapCalls, 1);

    // A size mismatch is refused before any mapping.
    g_host.mapCalls = 0;
    // 40 bytes at offset 16 would not fit the buffer either, but that would be
    // GL_INVALID_OPERATION; GL_INVALID_VALUE shows that the image size was judged first.
    EXPECT_TRUE(decode(es3, GL_COMPRESSED_RGB8_ETC2, 0, 5, 5, 40, offset).empty());
    EXPECT_EQ(es3.error, GL_INVALID_VALUE);
    EXPECT_EQ(g_host.mapCalls, 0);

    // A failed mapping: GL_INVALID_OPERATION, the binding untouched, nothing unmapped.
    for (GLenum format : {GLenum{GL_COMPRESSED_RGB8_ETC2}, GLenum{0x93B0}, GLenum{0x8DBB}}) {
        g_host.failMap = true;
        g_host.unmapCalls = 0;
        TestContext context(3);
        // A 4 x 4 image is a single block here, 16 bytes for ASTC and 8 for the other two. The
        // size is right, so the mapping is the only thing left to fail.
        EXPECT_TRUE(decode(context, format, 0, 4, 4, format == 0x93B0 ? 16 : 8, offset).empty());
        EXPECT_EQ(context.error, GL_INVALID_OPERATION);
        EXPECT_EQ(g_host.unpackBinding, 7u);
        EXPECT_EQ(g_host.unmapCalls, 0);
    }
    g_host.failMap = false;

    // A paletted image with a buffer bound is read from the buffer, never from the offset as
    // an address: a 2 x 2 PALETTE8_RGB8 image (palette of 256 entries, then 4 indices).
    std::vector<uint8_t> paletted(256 * 3 + 4, 0);
    // Entry 5 starts at byte 15 of the palette and becomes (10, 20, 30); the other entries stay
    // black.
    paletted[3 * 5 + 0] = 10;
    paletted[3 * 5 + 1] = 20;
    paletted[3 * 5 + 2] = 30;
    // The third index byte is the first pixel of the second row, so only that pixel is coloured.
    paletted[256 * 3 + 2] = 5;
    g_host.buffers[7] = std::vector<uint8_t>(16 + paletted.size(), 0);
    std::copy(paletted.begin(), paletted.end(), g_host.buffers[7].begin() + 16);
    TestContext context(3);
    uploads = decode(context, GL_PALETTE8_RGB8_OES, 0, 2, 2,
                     static_cast<GLsizei>(paletted.size()), offset);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(context.error, GL_NO_ERROR);
    // Rows are tightly packed at 6 bytes, so the third pixel lies at bytes 6 to 8. At an alignment
    // of 4 each row would take 8 bytes.
    EXPECT_EQ(uploads[0].pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 10, 20, 30, 0, 0, 0}));
    EXPECT_EQ(g_host.unpackBinding, 7u);

    // Below GLES 3 the binding is not consulted at all.
    TestContext es2(2);
    uploads = decode(es2, GL_COMPRESSED_RGB8_ETC2, 0, 5, 5, 32, image.data());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].pixels, expected);
}

TEST_F(CompressedTextures, PalettedLevels) {
    // GL_PALETTE4_RGB8_OES, 8 x 2 with level -2: three levels 8 x 2, 4 x 1, 2 x 1. Entry 1 is
    // (1, 2, 3); every index is 1.
    std::vector<uint8_t> data(16 * 3, 0);
    data[3] = 1;
    data[4] = 2;
    data[5] = 3;
    // Two 4-bit indices share a byte, so 0x11 is index 1 twice. The levels have 16, 4 and 2
    // pixels, which take 8 + 2 + 1 = 11 bytes.
    data.resize(data.size() + (16 + 4 + 2) / 2, 0x11);
    const GLsizei size = static_cast<GLsizei>(data.size());
    TestContext context(1);
    g_host.pixelStore[GL_UNPACK_ALIGNMENT] = 8;
    // For paletted formats a negative level says how many further mipmap levels follow the base in
    // the same data, so one call yields three uploads.
    const auto uploads = decode(context, GL_PALETTE4_RGB8_OES, -2, 8, 2, size, data.data());
    ASSERT_EQ(uploads.size(), 3u);
    // Each side halves and stops at 1, so the height goes 2, 1, 1 while the width goes on
    // shrinking.
    const int dims[3][2] = {{8, 2}, {4, 1}, {2, 1}};
    for (int i = 0; i < 3; ++i) {
        // The host gets ordinary levels 0, 1 and 2, never the guest's negative number.
        EXPECT_EQ(uploads[i].level, i);
        EXPECT_EQ(uploads[i].width, dims[i][0]);
        EXPECT_EQ(uploads[i].height, dims[i][1]);
        EXPECT_EQ(uploads[i].internalformat, GL_RGB);
        EXPECT_EQ(uploads[i].format, GL_RGB);
        EXPECT_EQ(uploads[i].alignmentSeen, 1);
        // Stepping by 3 with no skips works because the upload alignment is 1, which leaves no
        // padding between rows.
        for (size_t p = 0; p < uploads[i].pixels.size(); p += 3) {
            ASSERT_EQ(uploads[i].pixels[p], 1);
            ASSERT_EQ(uploads[i].pixels[p + 1], 2);
            ASSERT_EQ(uploads[i].pixels[p + 2], 3);
        }
    }
    EXPECT_EQ(g_host.pixelStore[GL_UNPACK_ALIGNMENT], 8);

    // Each row breaks one rule. INT_MIN is listed because negating it overflows an int, so the
    // level must be range-checked before its sign is flipped. Null data is an error here, while
    // the ETC path decodes zeros for it.
    struct Bad {
        GLint level;
        GLsizei width, height;
        GLint border;
        const void* data;
        GLenum error;
    } bad[] = {
        {1, 8, 2, 0, data.data(), GL_INVALID_VALUE},
        {0, 8, 2, 1, data.data(), GL_INVALID_VALUE},
        {0, 6, 2, 0, data.data(), GL_INVALID_VALUE},      // not a power of two
        {0, 8192, 2, 0, data.data(), GL_INVALID_VALUE},   // above the maximum size + 2
        {-4, 8, 2, 0, data.data(), GL_INVALID_VALUE},     // 8 x 2 has only four levels
        {INT_MIN, 8, 2, 0, data.data(), GL_INVALID_VALUE},
        {0, 8, 2, 0, nullptr, GL_INVALID_OPERATION},
    };
    for (const auto& b : bad) {
        TestContext c(1);
        EXPECT_TRUE(decode(c, GL_PALETTE4_RGB8_OES, b.level, b.width, b.height, size, b.data,
                           b.border)
                        .empty());
        EXPECT_EQ(c.error, b.error) << b.level << " " << b.width;
    }
    // The deepest level -3 is accepted: four levels, down to 1 x 1.
    TestContext c(1);
    EXPECT_EQ(decode(c, GL_PALETTE4_RGB8_OES, -3, 8, 2, size, data.data()).size(), 4u);

    // A level too large to decode is refused as out of memory, like the other decoders.
    TestContext large(1);
    // Raised so that the dimension check passes and the call gets as far as the memory limit: 2^20
    // x 2^20 pixels at 4 bytes each are 2^42 bytes, more than 32 bits can count.
    large.caps.maxTexSize = 1 << 20;
    // Captured only to keep the expected failure out of the test output; the text is dropped.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(decode(large, GL_PALETTE8_RGBA8_OES, 0, 1 << 20, 1 << 20, size, data.data())
                    .empty());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(large.error, static_cast<GLenum>(GL_OUT_OF_MEMORY));
}

TEST_F(CompressedTextures, UndecodableFormatsAndTheErrorLine) {
    TestContext context(3);
    // A value other than the default, so the last check shows that a refused call leaves the
    // guest's unpack state as it was.
    g_host.pixelStore[GL_UNPACK_ALIGNMENT] = 2;
    testing::internal::CaptureStderr();
    const uint8_t data[16] = {};
    EXPECT_TRUE(decode(context, 0x83F3, 0, 4, 4, 16, data).empty());  // DXT5 is never decoded
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(context.error, GL_INVALID_ENUM);
    EXPECT_NE(log.find(":doCompressedTexImage2D:"), std::string::npos) << log;
    // 0x500 is GL_INVALID_ENUM in hex. The newline in the search string requires the code to end
    // its line.
    EXPECT_NE(log.find(" error 0x500\n"), std::string::npos) << log;
    EXPECT_EQ(g_host.pixelStore[GL_UNPACK_ALIGNMENT], 2);

    // Dimensions are checked against the maximum texture size before any size is formed.
    for (GLenum format : {GLenum{GL_COMPRESSED_RG11_EAC}, GLenum{0x8DBE}}) {
        // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, and INT_MAX overflows when rounded
        // up to whole blocks. A size computed first could therefore look small enough to accept,
        // so the limits have to be tested before it.
        for (auto [w, h] : {std::pair{65536, 65536}, std::pair{4097, 4}, std::pair{-4, 4},
                            std::pair{INT_MAX, 1}}) {
            TestContext c(3);
            EXPECT_TRUE(decode(c, format, 0, w, h, 16, data).empty());
            EXPECT_EQ(c.error, GL_INVALID_VALUE) << w << " x " << h;
        }
    }
}

}  // namespace
