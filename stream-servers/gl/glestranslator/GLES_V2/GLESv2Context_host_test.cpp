// A GLES 3.0 translator context on Mesa's GLES: the reported strings, state reaching the host,
// queries in guest names and the emulated answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

// Runs the tests in a GLES 3.0 context. Calls through `gles2` take the guest's path through the
// translator, while calls through `D` go straight to the host, so a test can compare the two
// sides.
class Gles2OnMesa : public nimbrel::test::Gles2MesaTest<GLES_3_0> {
protected:
    // A null answer becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    static std::string str(GLenum name) {
        const GLubyte* s = gles2::glGetString(name);
        return s ? reinterpret_cast<const char*>(s) : "";
    }
};

TEST_F(Gles2OnMesa, ReportedStrings) {
    const std::string extensions = str(GL_EXTENSIONS);
    // rfind with position 0 can match only at the start, so a result of 0 means that the list
    // begins with exactly these names in this order.
    EXPECT_EQ(extensions.rfind(
                  "GL_OES_EGL_sync GL_OES_EGL_image GL_OES_EGL_image_external GL_OES_depth24 "
                  "GL_OES_depth32 GL_OES_element_index_uint GL_OES_texture_float "
                  "GL_OES_texture_float_linear GL_OES_compressed_paletted_texture "
                  "GL_OES_compressed_ETC1_RGB8_texture GL_OES_depth_texture ",
                  0),
              0u)
        << extensions;
    // Mesa offers these; the groups follow the fixed names in their order.
    const size_t halfFloat = extensions.find("GL_OES_texture_half_float ");
    const size_t bgra = extensions.find("GL_EXT_texture_format_BGRA8888 ");
    ASSERT_NE(halfFloat, std::string::npos);
    ASSERT_NE(bgra, std::string::npos);
    EXPECT_LT(halfFloat, bgra);
    // The list ends with a space, so the last name can be searched for in the same way as the
    // others.
    EXPECT_EQ(extensions.back(), ' ');

    EXPECT_EQ(str(GL_VENDOR).rfind("Brontel (", 0), 0u);
    EXPECT_EQ(str(GL_VENDOR).back(), ')');
    EXPECT_EQ(str(GL_RENDERER).rfind("Tavoro Emulator OpenGL ES Translator (", 0), 0u);
    // The host's minor version is left open, as it depends on the installed Mesa.
    EXPECT_EQ(str(GL_VERSION).rfind("OpenGL ES 3.0 (OpenGL ES 3.", 0), 0u) << str(GL_VERSION);
    EXPECT_EQ(str(GL_SHADING_LANGUAGE_VERSION), "OpenGL ES GLSL ES 3.00");
    testing::internal::CaptureStderr();
    // An unsupported name gives null and also leaves an error for glGetError.
    EXPECT_EQ(gles2::glGetString(0x1F04), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// Covers both sources of an error: one recorded by the translator's own check, and one that only
// the host knows about.
TEST_F(Gles2OnMesa, GlGetErrorAsksTheHostWhenNothingIsPending) {
    testing::internal::CaptureStderr();
    // Alignment has to be 1, 2, 4 or 8, so 3 is refused.
    gles2::glPixelStorei(GL_UNPACK_ALIGNMENT, 3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glStencilFuncSeparate(0x0406, GL_ALWAYS, 0, 0xFF);  // the host decides
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // Reading an error clears it, so the second read finds nothing on either side.
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Each setter's value reaches the host and matches the shadow.
TEST_F(Gles2OnMesa, StateReachesTheHost) {
    gles2::glBlendEquationSeparate(GL_FUNC_SUBTRACT, GL_MAX);
    // GL_SRC_ALPHA_SATURATE as a destination factor is allowed from GLES 3.0 on, so this also
    // checks that the version's wider list is accepted.
    gles2::glBlendFuncSeparate(GL_SRC_ALPHA, GL_SRC_ALPHA_SATURATE, GL_ONE, GL_DST_COLOR);
    gles2::glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    gles2::glCullFace(GL_FRONT);
    gles2::glFrontFace(GL_CW);
    gles2::glDepthFunc(GL_GEQUAL);
    gles2::glDepthMask(GL_FALSE);
    gles2::glDepthRangef(0.25f, 0.75f);
    gles2::glClearDepthf(0.5f);
    gles2::glClearStencil(7);
    gles2::glLineWidth(1.0f);
    // Only the back face gets new operations. The front face must still answer GL_KEEP below.
    gles2::glStencilOpSeparate(GL_BACK, GL_INCR, GL_DECR, GL_INVERT);
    // glStencilMask sets both faces, so the mask is checked on the front face although the
    // operations above went to the back.
    gles2::glStencilMask(0x3C);
    gles2::glViewport(1, 2, 3, 4);
    gles2::glScissor(5, 6, 7, 8);
    gles2::glEnable(GL_BLEND);
    gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, 16);
    // Checked before the comparisons, so that a refused setter is reported as such and not as a
    // wrong value further down.
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // Returns the first value. The array has four slots so that a query with several results
    // cannot write past it.
    auto hostInt = [](GLenum pname) {
        GLint v[4] = {};
        D::glGetIntegerv(pname, v);
        return v[0];
    };
    // Entry 0 is the state that the calls without a draw buffer index are compared with. It is
    // held by reference, so the checks read the context's own record.
    const BlendState& blend = ctx->getBlendStates()[0];
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_BLEND_EQUATION_RGB)), blend.equationRgb);
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_BLEND_EQUATION_ALPHA)), static_cast<GLenum>(GL_MAX));
    EXPECT_EQ(blend.equationAlpha, static_cast<GLenum>(GL_MAX));
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_BLEND_DST_RGB)),
              static_cast<GLenum>(GL_SRC_ALPHA_SATURATE));
    EXPECT_EQ(blend.dstRgb, static_cast<GLenum>(GL_SRC_ALPHA_SATURATE));
    EXPECT_EQ(blend.dstAlpha, static_cast<GLenum>(GL_DST_COLOR));
    EXPECT_TRUE(blend.enable);
    EXPECT_EQ(D::glIsEnabled(GL_BLEND), GL_TRUE);
    GLboolean mask[4] = {};
    D::glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ(mask[1], GL_FALSE);
    EXPECT_EQ(blend.colorMask[1], GL_FALSE);
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_CULL_FACE_MODE)), ctx->getCullFace());
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_FRONT_FACE)), ctx->getFrontFace());
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_DEPTH_FUNC)), ctx->getDepthFunc());
    EXPECT_EQ(hostInt(GL_DEPTH_WRITEMASK), GL_FALSE);
    EXPECT_EQ(hostInt(GL_STENCIL_CLEAR_VALUE), 7);
    // The argument selects the face: true for back, false for front.
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_STENCIL_BACK_FAIL)), ctx->getStencilState(true).sfail);
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_STENCIL_FAIL)), static_cast<GLenum>(GL_KEEP));
    EXPECT_EQ(hostInt(GL_STENCIL_WRITEMASK), 0x3C);
    EXPECT_EQ(ctx->getStencilState(false).writeMask, 0x3Cu);
    EXPECT_EQ(hostInt(GL_UNPACK_ROW_LENGTH), 16);
    EXPECT_EQ(ctx->getPixelStorei().at(GL_UNPACK_ROW_LENGTH), 16);
    GLfloat range[2] = {};
    // Read as floats, since an integer query would scale the depth range to the integer range.
    D::glGetFloatv(GL_DEPTH_RANGE, range);
    EXPECT_FLOAT_EQ(range[0], 0.25f);
    EXPECT_FLOAT_EQ(ctx->getClearDepth(), 0.5f);

    GLint viewport[4] = {};
    gles2::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[3], 4);
    GLint scissor[4] = {};
    D::glGetIntegerv(GL_SCISSOR_BOX, scissor);
    EXPECT_EQ(scissor[0], 5);

    // A failed check leaves the host unchanged.
    testing::internal::CaptureStderr();
    // Both calls carry invalid values. The host must still hold GL_FUNC_SUBTRACT and the row
    // length of 16 from above, which shows that the values were stopped or refused without
    // changing anything.
    gles2::glBlendEquation(0x1234);
    gles2::glPixelStorei(GL_UNPACK_ROW_LENGTH, -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<GLenum>(hostInt(GL_BLEND_EQUATION_RGB)),
              static_cast<GLenum>(GL_FUNC_SUBTRACT));
    EXPECT_EQ(hostInt(GL_UNPACK_ROW_LENGTH), 16);
}

// Checks that queries return the guest's names, converted to the type asked for, and that some
// answers are the translator's own.
TEST_F(Gles2OnMesa, QueriesAnswerInGuestNamesAndEmulatedValues) {
    // Binding a name that was never generated creates the buffer, which GLES permits. It fixes the
    // guest name at 5 without asking for one.
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 5);
    const GLuint host = group->getGlobalName(NamedObjectType::VERTEXBUFFER, 5);
    ASSERT_NE(host, 0u);
    ASSERT_NE(host, 5u);  // the guest must see its own name, not this one
    GLint i = 0;
    GLfloat f = 0;
    GLboolean b = GL_FALSE;
    GLint64 wide = 0;
    // The same binding is read through four result types. As a boolean, a nonzero name is GL_TRUE.
    gles2::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &i);
    gles2::glGetFloatv(GL_ARRAY_BUFFER_BINDING, &f);
    gles2::glGetBooleanv(GL_ARRAY_BUFFER_BINDING, &b);
    gles2::glGetInteger64v(GL_ARRAY_BUFFER_BINDING, &wide);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(f, 5.0f);
    EXPECT_EQ(b, GL_TRUE);
    EXPECT_EQ(wide, 5);

    gles2::glClearColor(1.0f, 0.0f, 0.5f, 1.0f);
    GLint clear[4] = {};
    gles2::glGetIntegerv(GL_COLOR_CLEAR_VALUE, clear);
    // Colour components are scaled to the integer range: 1.0 becomes 2147483647, and 0.5 gives
    // 1073741823.5, which is cut to 1073741823.
    EXPECT_EQ(clear[0], 2147483647);
    EXPECT_EQ(clear[1], 0);
    EXPECT_EQ(clear[2], 1073741823);
    EXPECT_EQ(clear[3], 2147483647);

    gles2::glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &i);
    // The expected numbers are exact, so a change to either answer has to be made here as well.
    EXPECT_EQ(i, 16);
    gles2::glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &i);
    EXPECT_EQ(i, 40);

    GLuint vao = 0;
    gles2::glGenVertexArrays(1, &vao);
    // A generated name counts as a vertex array only after its first bind, so the bind has to come
    // before glIsVertexArray.
    gles2::glBindVertexArray(vao);
    EXPECT_TRUE(gles2::glIsVertexArray(vao));
    gles2::glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &i);
    EXPECT_EQ(static_cast<GLuint>(i), vao);
    gles2::glBindVertexArray(0);
    gles2::glDeleteVertexArrays(1, &vao);

    // glBindBufferBase sets the indexed binding and the general one, so both queries below answer
    // 5.
    gles2::glBindBufferBase(GL_UNIFORM_BUFFER, 1, 5);
    gles2::glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 1, &i);
    EXPECT_EQ(i, 5);
    gles2::glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &i);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Every vertex array name carries a state record here and an object on the host, so a context
// holds a bounded number of them: a request past the bound makes none and answers
// GL_OUT_OF_MEMORY, and the context goes on working.
TEST_F(Gles2OnMesa, VertexArrayNamesAreBoundedPerContext) {
    // One name more than the bound, requested in a single call. The array starts out as zeros, so
    // comparing it with zeros afterwards shows that no name was handed out, not even for the part
    // that would have fitted.
    std::vector<GLuint> names(GLEScontext::kMaxVertexArrayObjects + 1, 0);
    gles2::glGenVertexArrays(static_cast<GLsizei>(names.size()), names.data());
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    EXPECT_EQ(names, std::vector<GLuint>(names.size(), 0));
    GLuint vao = 0;
    // A refused request must not use up any of the allowance, so a single name can still be
    // generated and bound.
    gles2::glGenVertexArrays(1, &vao);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glBindVertexArray(vao);
    EXPECT_TRUE(gles2::glIsVertexArray(vao));
    gles2::glBindVertexArray(0);
    gles2::glDeleteVertexArrays(1, &vao);
}

// The default framebuffer is drawn through a host framebuffer object, where the read buffer is an
// attachment. The guest must not see that and gets GL_BACK, as it would with a real window
// surface.
TEST_F(Gles2OnMesa, DefaultFramebufferReadsAsBack) {
    GLuint colorRb = 0;
    GLuint depthRb = 0;
    // Draw and read sides are given the same size, formats and renderbuffers. The renderbuffer
    // names come back through the pointers, and the test deletes them at the end.
    ctx->initDefaultFramebuffer(8, 8, GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &colorRb, &depthRb, 8, 8,
                                GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &colorRb, &depthRb);
    GLint hostAnswer = 0;
    D::glGetIntegerv(GL_READ_BUFFER, &hostAnswer);
    EXPECT_EQ(hostAnswer, GL_COLOR_ATTACHMENT0);
    GLint answer = 0;
    gles2::glGetIntegerv(GL_READ_BUFFER, &answer);
    EXPECT_EQ(answer, GL_BACK);
    D::glDeleteRenderbuffers(1, &colorRb);
    D::glDeleteRenderbuffers(1, &depthRb);
}

// Writing through a mapping changes the contents but must leave the recorded size and the mapped
// flag right once the buffer is unmapped.
TEST_F(Gles2OnMesa, BufferShadowKeepsTheGuestSizeAfterMappedWrites) {
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 9);
    const unsigned char bytes[32] = {1, 2, 3};
    gles2::glBufferData(GL_ARRAY_BUFFER, 32, bytes, GL_DYNAMIC_DRAW);
    void* mapped = gles2::glMapBufferRange(GL_ARRAY_BUFFER, 0, 32, GL_MAP_WRITE_BIT);
    ASSERT_NE(mapped, nullptr);
    static_cast<unsigned char*>(mapped)[0] = 42;
    EXPECT_EQ(gles2::glUnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);
    GLint size = 0;
    gles2::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 32);
    // Starts at 7, which is neither GL_TRUE nor GL_FALSE, so an output that was never written
    // would fail the check.
    GLint mappedFlag = 7;
    gles2::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_MAPPED, &mappedFlag);
    EXPECT_EQ(mappedFlag, GL_FALSE);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A query the translator or the host refuses leaves zeroed outputs, not what the caller's
// buffer held before.
TEST_F(Gles2OnMesa, RefusedQueriesLeaveNoStaleOutput) {
    const GLuint program = gles2::glCreateProgram();  // never linked: no active uniforms
    // One refused query per entry. The query fills its variable with the stale value, makes the
    // call and returns what is left there, widened to GLint64 so that the different result types
    // fit one signature.
    struct Case {
        const char* what;
        std::function<GLint64(GLint64 stale)> query;  // fills a buffer holding `stale`
        GLenum error;
    };
    // The boolean query ignores the stale value and starts from GL_TRUE, which is nonzero as well.
    // For programs an unknown name gives GL_INVALID_VALUE, while a known program with an unknown
    // pname gives GL_INVALID_ENUM.
    const Case cases[] = {
        {"glGetIntegerv unknown pname",
         [](GLint64 stale) { GLint v = static_cast<GLint>(stale); gles2::glGetIntegerv(0xDEAD, &v); return GLint64{v}; },
         GL_INVALID_ENUM},
        {"glGetFloatv unknown pname",
         [](GLint64 stale) { GLfloat v = static_cast<GLfloat>(stale); gles2::glGetFloatv(0xDEAD, &v); return static_cast<GLint64>(v); },
         GL_INVALID_ENUM},
        {"glGetBooleanv unknown pname",
         [](GLint64) { GLboolean v = GL_TRUE; gles2::glGetBooleanv(0xDEAD, &v); return GLint64{v}; },
         GL_INVALID_ENUM},
        {"glGetInteger64v unknown pname",
         [](GLint64 stale) { GLint64 v = stale; gles2::glGetInteger64v(0xDEAD, &v); return v; },
         GL_INVALID_ENUM},
        {"glGetProgramiv unknown name",
         [](GLint64 stale) { GLint v = static_cast<GLint>(stale); gles2::glGetProgramiv(999, GL_LINK_STATUS, &v); return GLint64{v}; },
         GL_INVALID_VALUE},
        {"glGetProgramiv unknown pname",
         [program](GLint64 stale) { GLint v = static_cast<GLint>(stale); gles2::glGetProgramiv(program, 0xDEAD, &v); return GLint64{v}; },
         GL_INVALID_ENUM},
        {"glGetShaderiv unknown name",
         [](GLint64 stale) { GLint v = static_cast<GLint>(stale); gles2::glGetShaderiv(999, GL_COMPILE_STATUS, &v); return GLint64{v}; },
         GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // 77 goes in and 0 must come out, so an untouched output is told apart from a cleared one.
        EXPECT_EQ(c.query(77), 0) << c.what;
        testing::internal::GetCapturedStderr();
        // Reads the error once per case, which also clears it, so it cannot be taken for the
        // result of the next case.
        EXPECT_EQ(gles2::glGetError(), c.error) << c.what;
    }

    // Past the uniform count: every output of glGetActiveUniform and glGetActiveAttrib.
    for (bool uniform : {true, false}) {
        GLsizei length = 9;
        GLint size = 9;
        GLenum type = 9;
        // The name must come back as an empty string, so the terminator has to be written even
        // though the call is refused.
        char name[8] = "stale";
        testing::internal::CaptureStderr();
        (uniform ? gles2::glGetActiveUniform : gles2::glGetActiveAttrib)(program, 0, sizeof(name),
                                                                       &length, &size, &type, name);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
        EXPECT_EQ(length, 0);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(type, 0u);
        EXPECT_STREQ(name, "");
    }
    gles2::glDeleteProgram(program);
}

// The GLES 3.0 attribute queries answer from the attribute's record, like the host does.
TEST_F(Gles2OnMesa, IntegerAndDivisorAttributeQueries) {
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 3);
    gles2::glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    gles2::glVertexAttribIPointer(2, 2, GL_INT, 0, nullptr);
    gles2::glVertexAttribPointer(4, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glVertexAttribDivisor(2, 3);
    struct Case {
        GLuint index;
        GLenum pname;
        GLint expected;
    };
    for (const Case& c : {Case{2, GL_VERTEX_ATTRIB_ARRAY_INTEGER, GL_TRUE},
                          Case{4, GL_VERTEX_ATTRIB_ARRAY_INTEGER, GL_FALSE},
                          Case{2, GL_VERTEX_ATTRIB_ARRAY_DIVISOR, 3},
                          Case{4, GL_VERTEX_ATTRIB_ARRAY_DIVISOR, 0}}) {
        // Outputs start at -1, which none of the cases expects, so a query that writes nothing is
        // noticed.
        GLint hostAnswer = -1;
        // The host is asked first. This confirms the expected value before the translator's
        // integer and float answers are compared with the same number.
        D::glGetVertexAttribiv(c.index, c.pname, &hostAnswer);
        EXPECT_EQ(hostAnswer, c.expected) << c.index << " 0x" << std::hex << c.pname;
        GLint answer = -1;
        GLfloat floatAnswer = -1;
        gles2::glGetVertexAttribiv(c.index, c.pname, &answer);
        gles2::glGetVertexAttribfv(c.index, c.pname, &floatAnswer);
        EXPECT_EQ(answer, c.expected) << c.index << " 0x" << std::hex << c.pname;
        EXPECT_EQ(floatAnswer, static_cast<GLfloat>(c.expected));
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    gles2::glVertexAttribDivisor(2, 0);
}

}  // namespace
