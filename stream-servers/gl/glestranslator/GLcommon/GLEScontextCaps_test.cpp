// Host capabilities and reported strings against a fake host: limits, extension names, the
// compressed-format probe and the strings guests see.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/TestGLEScontext.h"

namespace {

using nimbrel::test::TestGLEScontext;

// Everything the fake entry points below answer from. A test edits it between probes to pose as a
// different host, and SetUp assigns a fresh one so that no answer leaks into the next test.
struct FakeHost {
    std::map<GLenum, GLint> integers;
    std::vector<GLint> compressedFormats;
    std::map<GLenum, std::string> strings;
    std::vector<std::string> extensions;  // answered through glGetStringi
    GLenum pendingError = GL_NO_ERROR;
};
// Global because GL entry points are plain function pointers with no argument that could carry a
// fake object.
FakeHost g_host;

// The list query writes every stored format and has no idea how large the buffer is, so a test
// must set GL_NUM_COMPRESSED_TEXTURE_FORMATS in the integers map to match the vector.
void KHRONOS_APIENTRY fakeGetIntegerv(GLenum pname, GLint* out) {
    if (pname == GL_COMPRESSED_TEXTURE_FORMATS) {
        for (size_t i = 0; i < g_host.compressedFormats.size(); ++i) {
            out[i] = g_host.compressedFormats[i];
        }
        return;
    }
    auto it = g_host.integers.find(pname);
    if (it != g_host.integers.end()) {
        *out = it->second;
    } else {
        g_host.pendingError = GL_INVALID_ENUM;  // unknown: untouched, as a host does
    }
}
// The pointer leads into the map's own string and stays good until that entry is changed or
// erased. A name that was not set gives null.
const GLubyte* KHRONOS_APIENTRY fakeGetString(GLenum name) {
    auto it = g_host.strings.find(name);
    return it == g_host.strings.end() ? nullptr
                                      : reinterpret_cast<const GLubyte*>(it->second.c_str());
}
const GLubyte* KHRONOS_APIENTRY fakeGetStringi(GLenum, GLuint i) {
    return i < g_host.extensions.size()
               ? reinterpret_cast<const GLubyte*>(g_host.extensions[i].c_str())
               : nullptr;
}
// Reading clears the error, as glGetError does. There is one slot, so several unknown queries in a
// row leave a single error behind.
GLenum KHRONOS_APIENTRY fakeGetError() {
    const GLenum error = g_host.pendingError;
    g_host.pendingError = GL_NO_ERROR;
    return error;
}

class CapsTest : public ::testing::Test {
protected:
    // Clears the table before installing the three fakes, so an entry point that one test adds,
    // such as glGetStringi, has to be added again by the next test that wants it.
    void SetUp() override {
        GLDispatch::clearEntries();
        GLDispatch::glGetIntegerv = fakeGetIntegerv;
        GLDispatch::glGetString = fakeGetString;
        GLDispatch::glGetError = fakeGetError;
        g_host = FakeHost{};
        // Below 1.2 on purpose: BGRA then has to come from the extension name, until a test raises
        // the version.
        g_host.strings[GL_VERSION] = "1.1";
        ::setCoreProfile(false);
        setGles2Gles(false);
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::NativeTextureDecompression,
                                              false);
    }
    void TearDown() override {
        ::setCoreProfile(false);
        setGles2Gles(false);
        GLDispatch::clearEntries();
    }

    // Takes the record by value: the argument is the state before the probe and the result is the
    // state after it, which lets a test see which fields were left alone.
    GLSupport probe(const char* extensions, GLSupport caps = GLSupport{}) {
        GLEScontext::initCapsLocked(extensions, caps);
        return caps;
    }
};

TEST_F(CapsTest, LimitsAreReadCappedAndDefaulted) {
    // Pairs of host answer and expected result: 32 is cut to 16, 16 passes unchanged, and 8 shows
    // that a smaller answer is not raised.
    for (auto [host, expected] : {std::pair{32, 16}, {16, 16}, {8, 8}}) {
        g_host.integers[GL_MAX_VERTEX_ATTRIBS] = host;
        EXPECT_EQ(probe("").maxVertexAttribs, expected) << host;
    }
    g_host.integers[GL_MAX_DRAW_BUFFERS] = 8;
    g_host.integers[GL_MAX_UNIFORM_BUFFER_BINDINGS] = 36;
    const GLSupport desktop = probe("");
    EXPECT_EQ(desktop.maxDrawBuffers, 8);
    EXPECT_EQ(desktop.maxUniformBufferBindings, 36);
    EXPECT_EQ(desktop.maxTexUnits, 0);     // a compatibility host that answers nothing
    EXPECT_EQ(desktop.maxLights, 0);       // a failed query keeps the record's value
    // The fake raised GL_INVALID_ENUM for the limits it does not know, so a clear slot here proves
    // that the probe consumed the error.
    EXPECT_EQ(g_host.pendingError, static_cast<GLenum>(GL_NO_ERROR));  // dropped once

    ::setCoreProfile(true);
    // The same unanswered query gives 8 under the core profile. The answer of 4 that follows shows
    // that 8 is a default and not a minimum.
    EXPECT_EQ(probe("").maxTexUnits, 8);
    g_host.integers[0x84E2] = 4;  // GL_MAX_TEXTURE_UNITS
    EXPECT_EQ(probe("").maxTexUnits, 4);
}

TEST_F(CapsTest, ExtensionNamesAreMatchedAsTheirTablesSay) {
    // "GL_EXT_bgra " needs its trailing blank; a GL 1.2 host has BGRA anyway.
    EXPECT_FALSE(probe(" GL_EXT_bgra_ext ").bgra);
    EXPECT_TRUE(probe(" GL_EXT_bgra ").bgra);
    g_host.strings[GL_VERSION] = "1.2";
    EXPECT_TRUE(probe(" GL_EXT_bgra_ext ").bgra);
    EXPECT_FALSE(probe("").rgb8Rgba8);
    // The words after the number must not disturb the parse: 4.5 alone grants the flag, with no
    // extension listed.
    g_host.strings[GL_VERSION] = "4.5 (Core Profile) Mesa";
    EXPECT_TRUE(probe("").rgb8Rgba8);

    // One string mixes names that must match with near misses, so the expectations below also show
    // that a rejected name does not hide those after it.
    const GLSupport caps = probe(
        " GL_EXT_framebuffer_object_x GL_ARB_texture_non_power_of_two_extra "
        "GL_ARB_texture_compression_bptc GL_EXT_draw_buffers_indexed GL_OES_packed_depth_stencil "
        "GL_KHR_texture_compression_astc_ldr GL_EXT_memory_object ");
    EXPECT_FALSE(caps.framebufferObjects);  // blank-terminated name only
    EXPECT_TRUE(caps.npotTextures);         // prefix match
    EXPECT_TRUE(caps.bptc);                 // the desktop name of BPTC
    EXPECT_TRUE(caps.drawBuffersIndexed);
    EXPECT_TRUE(caps.packedDepthStencil);
    EXPECT_TRUE(caps.astcLdr);
    EXPECT_TRUE(caps.memoryObject);
    EXPECT_FALSE(caps.semaphore);
    EXPECT_FALSE(caps.es2Compatibility);

    // The memory, semaphore and debug names are whole names: a longer name is not the shorter.
    const GLSupport fdOnly = probe(" GL_EXT_semaphore_fd GL_EXT_memory_object_fd GL_KHR_debugX ");
    EXPECT_FALSE(fdOnly.semaphore);
    EXPECT_TRUE(fdOnly.semaphoreFd);
    EXPECT_FALSE(fdOnly.memoryObject);
    EXPECT_TRUE(fdOnly.memoryObjectFd);
    EXPECT_FALSE(fdOnly.khrDebug);
    // No blank at either end here: whole-name matching has to accept a name at the very start and
    // at the very end of the string.
    const GLSupport interop = probe("GL_EXT_memory_object GL_EXT_semaphore GL_KHR_debug");
    EXPECT_TRUE(interop.memoryObject && interop.semaphore && interop.khrDebug);
    EXPECT_FALSE(interop.memoryObjectFd || interop.semaphoreFd);

    GLSupport already;
    already.s3tc = true;
    EXPECT_TRUE(probe("", already).s3tc);  // flags are never cleared

    ::setCoreProfile(true);
    // With an empty extension string these four flags can come only from the profile.
    const GLSupport core = probe("");
    EXPECT_TRUE(core.framebufferObjects && core.npotTextures && core.colorBufferFloat &&
                core.colorBufferHalfFloat);

    // A GLES host: BGRA from its own extension, never from the version.
    ::setCoreProfile(false);
    setGles2Gles(true);
    g_host.strings[GL_VERSION] = "OpenGL ES 3.2 Mesa";
    EXPECT_FALSE(probe("").bgra);
    const GLSupport gles = probe(" GL_EXT_texture_format_BGRA8888 ");
    EXPECT_TRUE(gles.bgra);
    // No listed name grants this flag. It comes with the GLES host, whereas the desktop probe
    // above left it false.
    EXPECT_TRUE(gles.es2Compatibility);
}

TEST_F(CapsTest, CompressedFormatProbe) {
    using namespace tavoro::featurecontrol;
    // These ten values are what allEtc2Native needs; the extra format pushed next must neither
    // help nor spoil the result.
    for (GLint f = 0x9270; f <= 0x9279; ++f) g_host.compressedFormats.push_back(f);
    g_host.compressedFormats.push_back(0x83F0);  // S3TC: ignored
    g_host.integers[GL_NUM_COMPRESSED_TEXTURE_FORMATS] =
        static_cast<GLint>(g_host.compressedFormats.size());

    GLSupport before;
    // Both flags start true so that an unwanted write would show up as false.
    before.allEtc2Native = before.allAstcNative = true;
    GLSupport off = probe("", before);  // feature off: the flags keep their values
    EXPECT_TRUE(off.allEtc2Native && off.allAstcNative);

    setFeatureBit(NativeTextureDecompression, true);
    ::testing::internal::CaptureStderr();
    // The single probe inside the stderr capture, so the counts below are not mixed with output
    // from the others.
    const GLSupport caps = probe("");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caps.allEtc2Native);
    EXPECT_FALSE(caps.allAstcNative);
    EXPECT_EQ(log.find("Not supporting etc2"), std::string::npos);
    EXPECT_NE(log.find("Not supporting astc: 0 vs 28"), std::string::npos);
    size_t lines = 0;
    // Each search resumes one character past the previous hit, so a line is counted once.
    for (size_t at = log.find("Not found: 0x"); at != std::string::npos;
         at = log.find("Not found: 0x", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 28u);
    // Missing formats are logged in ascending order.
    EXPECT_LT(log.find("Not found: 0x93b0"), log.find("Not found: 0x93b1"));

    g_host.integers[GL_NUM_COMPRESSED_TEXTURE_FORMATS] = 0;
    // With the feature on, the two flags are assigned rather than merged: they go in true and come
    // out false when the host lists nothing.
    const GLSupport none = probe("", before);
    EXPECT_FALSE(none.allEtc2Native || none.allAstcNative);
    setFeatureBit(NativeTextureDecompression, false);
}

TEST_F(CapsTest, HostExtensionStringIsBlankFramed) {
    GLDispatch::glGetStringi = fakeGetStringi;
    g_host.extensions = {"A", "B"};
    g_host.integers[GL_NUM_EXTENSIONS] = 2;
    // The names are joined with a blank before the first and after the last, which is what
    // blank-terminated matching relies on.
    EXPECT_EQ(GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher()), " A B ");

    g_host.integers[GL_NUM_EXTENSIONS] = 0;  // none listed one by one: the single string
    g_host.strings[GL_EXTENSIONS] = "X Y";
    EXPECT_EQ(GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher()), " X Y ");

    GLDispatch::glGetStringi = nullptr;
    // Blanks that are already present are not doubled.
    g_host.strings[GL_EXTENSIONS] = " X ";
    EXPECT_EQ(GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher()), " X ");
    // glGetString now returns null, which the call has to survive.
    g_host.strings.erase(GL_EXTENSIONS);
    EXPECT_EQ(GLEScontext::getHostExtensionsString(&GLEScontext::dispatcher()), "");
}

TEST_F(CapsTest, VersionTexts) {
    // The minor part is read as a whole number, so "4.50" is minor 50, and an absent third part
    // counts as zero.
    EXPECT_EQ(Version("4.50"), Version(4, 50, 0));
    EXPECT_EQ(Version("3.30 NVIDIA"), Version(3, 30, 0));
    // A text that does not begin with a number gives the default version, as a null pointer does.
    EXPECT_EQ(Version("OpenGL ES GLSL ES 3.20"), Version());
    EXPECT_EQ(Version(nullptr), Version());
    // The major number decides first, then the minor, then the release: 1.9.9 stays below 2.0.0.
    EXPECT_LT(Version(1, 2, 0), Version(1, 2, 1));
    EXPECT_LT(Version(1, 9, 9), Version(2, 0, 0));
}

TEST_F(CapsTest, ReportedStringsPerContextKind) {
    // Strings are stored per version. The null vendor here and the null renderer of the 1.1 set
    // are reported as N/A.
    GLEScontext::buildStrings(3, 1, nullptr, "llvmpipe", "4.5 Mesa", "OpenGL ES 3.1");
    GLEScontext::buildStrings(3, 0, "Mesa", "llvmpipe", "4.5 Mesa", "OpenGL ES 3.0");
    GLEScontext::buildStrings(1, 1, "Mesa", nullptr, "4.5 Mesa", "OpenGL ES-CM 1.1");
    GLEScontext::buildStrings(3, 0, "Other", "Other", "9.9", "OpenGL ES 3.0");  // kept once

    TestGLEScontext gles31(nullptr, 3, 1);
    EXPECT_STREQ(gles31.getVendorString(false), "Brontel (N/A)");
    EXPECT_STREQ(gles31.getRendererString(false),
                 "Tavoro Emulator OpenGL ES Translator (llvmpipe)");
    EXPECT_STREQ(gles31.getVersionString(false), "OpenGL ES 3.1 (4.5 Mesa)");
    // Passing true selects the 1.1 set whatever the context's own version, hence the N/A renderer
    // on a 3.1 context.
    EXPECT_STREQ(gles31.getRendererString(true), "Tavoro Emulator OpenGL ES Translator (N/A)");
    TestGLEScontext gles2(nullptr, 2, 0);
    // A 2.0 context reads the 3.0 set, and the vendor is still Mesa because the second 3.0 call
    // was ignored.
    EXPECT_STREQ(gles2.getVendorString(false), "Brontel (Mesa)");
    EXPECT_STREQ(gles2.getVersionString(false), "OpenGL ES 3.0 (4.5 Mesa)");
    EXPECT_STREQ(gles2.getVersionString(true), "OpenGL ES-CM 1.1 (4.5 Mesa)");

    GLEScontext::initGlobal(nullptr);
    EXPECT_EQ(gles2.getExtensionString(false), "");
}

}  // namespace
