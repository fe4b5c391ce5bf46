// ScopedGLState on Mesa: every state it saved is back after it was changed. Built once per host
// kind, since the host GL function table is process-wide: NIMBREL_TEST_HOST_GLES=1 for a GLES
// host, 0 for a desktop core-profile host.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/ScopedGLState.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/MesaGlTest.h"

namespace {

using D = GLDispatch;

#if NIMBREL_TEST_HOST_GLES
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Gles;
// Renames the fixture, and with it the test suite, so results of the GLES build and the desktop
// build can be told apart.
#define ScopedGLStateOnMesa ScopedGLStateOnMesaGles
// Goes in front of each shader body, because #version has to come first. ES fragment shaders have
// no default float precision, hence the second line.
const char* const kVersionLine = "#version 300 es\nprecision mediump float;\n";
#else
constexpr HostGlLibrary::Kind kHostKind = HostGlLibrary::Kind::Desktop;
#define ScopedGLStateOnMesa ScopedGLStateOnMesaCore
const char* const kVersionLine = "#version 330 core\n";
#endif

// The states the tests set, as they read back.
struct Snapshot {
    // The nine capabilities come first and the seven bindings after them, in the order of the two
    // tables below, which makes 16. Index 9 is therefore GL_TEXTURE_BINDING_2D. A new table entry
    // needs a larger array here, since readState writes one element per entry.
    std::array<GLint, 16> ints{};
    std::array<GLfloat, 2> depthRange{};
    std::array<GLint, 4> viewport{};
    std::array<GLint, 4> colorMask{};
    bool operator==(const Snapshot&) const = default;
};

const GLenum kCapabilities[] = {GL_CULL_FACE,           GL_DEPTH_TEST,
                                GL_STENCIL_TEST,        GL_BLEND,
                                GL_SCISSOR_TEST,        GL_POLYGON_OFFSET_FILL,
                                GL_SAMPLE_ALPHA_TO_COVERAGE, GL_SAMPLE_COVERAGE,
                                GL_RASTERIZER_DISCARD};
const GLenum kBindings[] = {GL_TEXTURE_BINDING_2D,        GL_TEXTURE_BINDING_CUBE_MAP,
                            GL_VERTEX_ARRAY_BINDING,      GL_ARRAY_BUFFER_BINDING,
                            GL_CURRENT_PROGRAM,           GL_DRAW_FRAMEBUFFER_BINDING,
                            GL_READ_FRAMEBUFFER_BINDING};

Snapshot readState() {
    Snapshot s;
    size_t i = 0;
    for (GLenum cap : kCapabilities) s.ints[i++] = D::glIsEnabled(cap);
    for (GLenum binding : kBindings) D::glGetIntegerv(binding, &s.ints[i++]);
    D::glGetFloatv(GL_DEPTH_RANGE, s.depthRange.data());
    D::glGetIntegerv(GL_VIEWPORT, s.viewport.data());
    D::glGetIntegerv(GL_COLOR_WRITEMASK, s.colorMask.data());
    return s;
}

// GL copies the source text during glShaderSource, so the local string may go when this returns.
// The compile status isn't queried here: a shader that failed to compile makes the link check in
// makeProgram fail.
GLuint compile(GLenum kind, const std::string& body) {
    const std::string source = std::string(kVersionLine) + body;
    const char* text = source.c_str();
    GLuint shader = D::glCreateShader(kind);
    D::glShaderSource(shader, 1, &text, nullptr);
    D::glCompileShader(shader);
    return shader;
}

GLuint makeProgram() {
    GLuint program = D::glCreateProgram();
    D::glAttachShader(program, compile(GL_VERTEX_SHADER, "void main() { gl_Position = vec4(0); }\n"));
    D::glAttachShader(program, compile(GL_FRAGMENT_SHADER,
                                       "out vec4 c;\nvoid main() { c = vec4(1); }\n"));
    D::glLinkProgram(program);
    GLint linked = 0;
    D::glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    return program;
}

// One set of objects to bind: a texture of each kind, a VAO, a buffer, a program and two
// framebuffers with a colour texture each.
struct Objects {
    GLuint tex2d, cube, vao, buffer, program, drawFb, readFb;
};

// A generated name becomes a real object only when it is first bound, so the cube map, buffer and
// textures are bound here once. The bindings left behind don't matter to the tests, because
// bindAll sets them again.
Objects makeObjects() {
    Objects o{};
    D::glGenTextures(1, &o.tex2d);
    D::glGenTextures(1, &o.cube);
    D::glGenVertexArrays(1, &o.vao);
    D::glGenBuffers(1, &o.buffer);
    o.program = makeProgram();
    GLuint fbs[2];
    D::glGenFramebuffers(2, fbs);
    o.drawFb = fbs[0];
    o.readFb = fbs[1];
    D::glBindTexture(GL_TEXTURE_CUBE_MAP, o.cube);
    D::glBindBuffer(GL_ARRAY_BUFFER, o.buffer);
    for (GLuint fb : fbs) {
        GLuint color;
        D::glGenTextures(1, &color);
        D::glBindTexture(GL_TEXTURE_2D, color);
        D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // GL_FRAMEBUFFER binds both the draw and the read target; the attachment call then applies
        // to this framebuffer.
        D::glBindFramebuffer(GL_FRAMEBUFFER, fb);
        D::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    }
    D::glBindTexture(GL_TEXTURE_2D, o.tex2d);
    return o;
}

// Puts one full set of objects and capability values in place. Draw and read get different
// framebuffers, so a restore that left both targets on the draw framebuffer would show up in the
// comparison.
void bindAll(const Objects& o, bool on) {
    for (GLenum cap : kCapabilities) {
        if (on) {
            D::glEnable(cap);
        } else {
            D::glDisable(cap);
        }
    }
    D::glBindTexture(GL_TEXTURE_2D, o.tex2d);
    D::glBindTexture(GL_TEXTURE_CUBE_MAP, o.cube);
    D::glBindVertexArray(o.vao);
    D::glBindBuffer(GL_ARRAY_BUFFER, o.buffer);
    D::glUseProgram(o.program);
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, o.drawFb);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, o.readFb);
}

class ScopedGLStateOnMesa : public nimbrel::test::MesaGlTest<kHostKind, GLES_3_1> {
protected:
    static void SetUpTestSuite() {
        // The translator's flag has to agree with the host library kind this build was compiled
        // for, and it is set before the base class does its own setup.
        setGles2Gles(kHostKind == HostGlLibrary::Kind::Gles);
        MesaGlTest::SetUpTestSuite();
    }
};

// Two separate object sets make each binding differ between the saved and the changed state, and
// the capabilities flip from on to off. The comparison is between two readbacks, not against the
// literals, so it doesn't depend on how the driver reports a value.
TEST_F(ScopedGLStateOnMesa, RestoresEverySavedState) {
    const Objects saved = makeObjects();
    const Objects other = makeObjects();
    bindAll(saved, true);
    D::glDepthRangef(0.25f, 0.75f);
    D::glViewport(1, 2, 3, 4);
    D::glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    // Also ensures that no earlier error is pending, so an error found after the scope comes from
    // the scope itself.
    ASSERT_EQ(D::glGetError(), GLenum(GL_NO_ERROR));
    const Snapshot before = readState();
    {
        ScopedGLState state;
        state.pushForTextureEmulation();
        // The preset covers 13 of the 16 integers in Snapshot, plus depth range, viewport and
        // colour mask. These three are the remaining integers.
        state.pushList({GL_STENCIL_TEST, GL_ARRAY_BUFFER_BINDING, GL_TEXTURE_BINDING_CUBE_MAP});
        bindAll(other, false);
        D::glDepthRangef(0.5f, 1.0f);
        D::glViewport(5, 6, 7, 8);
        D::glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
        // Guards against a pass in which nothing had been changed. A failure here returns from the
        // test, and the destructor still runs.
        ASSERT_NE(readState(), before);
    }
    EXPECT_EQ(D::glGetError(), GLenum(GL_NO_ERROR));
    const Snapshot after = readState();
    for (size_t i = 0; i < before.ints.size(); ++i) {
        // Compared one by one so that a failure names its index: "state 9" is the 2D texture
        // binding.
        EXPECT_EQ(after.ints[i], before.ints[i]) << "state " << i;
    }
    EXPECT_EQ(after.depthRange, before.depthRange);
    EXPECT_EQ(after.viewport, before.viewport);
    EXPECT_EQ(after.colorMask, before.colorMask);
}

// The viewport is pushed as (1, 1, 2, 2) and again as (3, 3, 4, 4), then changed to 9s; the second
// push replaces the first, so 3 and 4 come back. GL_LINE_WIDTH, printed as 0xb21, stands for a
// state the class doesn't handle.
TEST_F(ScopedGLStateOnMesa, LaterPushWinsAndUnknownStatesOnlyWarn) {
    D::glViewport(0, 0, 16, 16);
    // Capturing spans the whole inner scope, because one of the two expected warnings is printed
    // by the destructor.
    testing::internal::CaptureStderr();
    {
        ScopedGLState state;
        D::glViewport(1, 1, 2, 2);
        state.push(GL_VIEWPORT);
        D::glViewport(3, 3, 4, 4);
        state.push(GL_VIEWPORT);
        state.push(GL_LINE_WIDTH);
        D::glViewport(9, 9, 9, 9);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string tail =
        ": ScopedGLState doesn't support 0xb21 yet, it's mainly for texture emulation by drawing "
        "fullscreen quads.\n";
    EXPECT_NE(err.find("push" + tail), std::string::npos) << err;
    EXPECT_NE(err.find("~ScopedGLState" + tail), std::string::npos) << err;
    GLint viewport[4];
    D::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 3);
    EXPECT_EQ(viewport[3], 4);
}

}  // namespace
