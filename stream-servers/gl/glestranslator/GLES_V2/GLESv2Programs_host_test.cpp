// Shaders, programs, uniforms, compute and draws of the GLES 2/3 translator on Mesa's GLES: the
// first triangle in its four forms, the compile and link rules, uniform location translation
// and a program record carried through a snapshot stream onto a new host program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/Gles2TestScene.h"
#include "tests/support/MesaGlTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

// Drives the guest GL calls of the translator on a real host driver and checks the outcome from
// both sides: with guest queries, and with direct host calls through D. A guest name leads through
// the share group to its host name or to the translator's record. Every test starts with a fresh
// share group and a 3.0 context, and some swap in another version midway while keeping the group.
// The drawing tests share one picture, a red triangle on blue, and calls expected to fail run with
// stderr captured before their error is read.
constexpr int kSize = 64;

// The draws below count on attribute 0 being the four-component colour and attribute 1 the
// two-component position.
constexpr const char* kVertex = nimbrel::testing::kTriangleVertexShader;
constexpr const char* kFragment = nimbrel::testing::kTriangleFragmentShader;
// All four array elements enter the sum, so each stays active and can be located by name. The
// input colour is referenced but multiplied by zero, so it does not affect the output.
const char kUniformFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform vec4 u_color;\n"
    "uniform float u_arr[4];\n"
    "in vec4 vColor;\n"
    "out vec4 outColor;\n"
    "void main() { outColor = u_color + vec4(u_arr[0] + u_arr[1] + u_arr[2] + u_arr[3]) + vColor * 0.0; }\n";

constexpr const auto& kTriangle = nimbrel::testing::kTrianglePositions;
constexpr const auto& kRed = nimbrel::testing::kTriangleRed;

class Gles2Programs
    : public nimbrel::test::MesaGlTest<HostGlLibrary::Kind::Gles, GLES_3_1, kSize, kSize> {
protected:
    // The interface is fetched once for the suite. The host mode and the highest version are set
    // here, ahead of the first context, which SetUp creates.
    static void SetUpTestSuite() {
        MesaGlTest::SetUpTestSuite();
        s_gles = static_translator_glesv2_getIfaces(s_iface);
        s_gles->initGles2GlesMode(true);
        s_gles->setMaxGlesVersion(GLES_3_1);
    }
    void SetUp() override {
        MesaGlTest::SetUp();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        makeContext(3, 0);
    }
    // Replaces the current context with one of the given version. The group must already exist: it
    // is handed to initContext, and because it is kept, objects made under the previous context
    // can still be looked up in it.
    void makeContext(int major, int minor) {
        if (ctx) s_gles->deleteGLESContext(ctx);
        ctx = static_cast<GLESv2Context*>(
            s_gles->createGLESContext(major, minor, &globalNameSpace, nullptr));
        ASSERT_NE(ctx, nullptr);
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
    }
    // The program is released while the context is still current, as the call acts on that
    // context. The group is dropped only after the context that used it is gone.
    void TearDown() override {
        gles2::glUseProgram(0);
        s_gles->deleteGLESContext(ctx);
        ctx = nullptr;
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        group.reset();
        // One call returns and clears a single error, so the loop drains them all and the next
        // test starts with none pending.
        while (D::glGetError() != GL_NO_ERROR) {
        }
    }

    // Leaves the compile status unchecked, so that it also serves for sources meant to fail.
    static GLuint shader(GLenum type, const char* text) {
        const GLuint s = gles2::glCreateShader(type);
        gles2::glShaderSource(s, 1, &text, nullptr);
        gles2::glCompileShader(s);
        return s;
    }
    // The shader names are not returned. A test that needs them asks for the program's attached
    // shaders, and the link status is left to the caller.
    static GLuint program(const char* vs, const char* fs) {
        const GLuint p = gles2::glCreateProgram();
        gles2::glAttachShader(p, shader(GL_VERTEX_SHADER, vs));
        gles2::glAttachShader(p, shader(GL_FRAGMENT_SHADER, fs));
        gles2::glLinkProgram(p);
        return p;
    }
    static GLint programInt(GLuint p, GLenum pname) {
        // -7 is not a value these queries are expected to give, so a query that writes nothing
        // cannot pass for a status of 0 or 1.
        GLint v = -7;
        gles2::glGetProgramiv(p, pname, &v);
        return v;
    }
    static GLint shaderInt(GLuint s, GLenum pname) {
        GLint v = -7;
        gles2::glGetShaderiv(s, pname, &v);
        return v;
    }
    static std::vector<uint8_t> pixel(int x, int y) {
        std::vector<uint8_t> rgba(4);
        // Reads through the host directly, so a picture check does not depend on the guest
        // readback path. Row 0 is the bottom one.
        D::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }
    static void clear() {
        gles2::glViewport(0, 0, kSize, kSize);
        gles2::glClearColor(0, 0, 1, 1);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
    }
    // The triangle from client arrays, red at every vertex.
    static void drawClientTriangle() {
        // Both arrays live in client memory, so their byte sizes go along with the pointers.
        // Stride 0 means tightly packed elements.
        gles2::glEnableVertexAttribArray(0);
        gles2::glEnableVertexAttribArray(1);
        gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, kRed, sizeof(kRed));
        gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                                 sizeof(kTriangle));
        gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    // The centre red, the corners still the clear colour.
    static void expectTriangle() {
        // Exact comparison works because the channels are 0 or 1, which 8 bits hold without
        // rounding. The centre is pixel (32, 32).
        EXPECT_EQ(pixel(kSize / 2, kSize / 2), (std::vector<uint8_t>{255, 0, 0, 255}));
        // The corners run from 0 to 63. A triangle that was too large or misplaced would overwrite
        // the blue in at least one of them or miss the centre.
        for (auto [x, y] : {std::pair{0, 0}, {kSize - 1, 0}, {0, kSize - 1}, {kSize - 1, kSize - 1}}) {
            EXPECT_EQ(pixel(x, y), (std::vector<uint8_t>{0, 0, 255, 255})) << x << "," << y;
        }
    }

    static inline GLESiface* s_gles = nullptr;
    // Declared before the group, which was built with its address: members are destroyed in
    // reverse order, so the name space outlives the group.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;
};

TEST_F(Gles2Programs, CompileRulesAndSourceLengths) {
    const GLuint s = gles2::glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(shaderInt(s, GL_SHADER_SOURCE_LENGTH), 0);
    EXPECT_EQ(shaderInt(s, GL_INFO_LOG_LENGTH), 0);
    // An explicit length takes exactly that many bytes, NUL included.
    const char withNul[] = {'a', 0, 'b'};
    const char* strings[] = {withNul, kVertex};
    // A length of -1 means the string ends at its NUL. The first string gives 3 bytes, the second
    // strlen(kVertex), and the reported length adds one for the terminator.
    const GLint lengths[] = {3, -1};
    gles2::glShaderSource(s, 2, strings, lengths);
    EXPECT_EQ(shaderInt(s, GL_SHADER_SOURCE_LENGTH), static_cast<GLint>(3 + strlen(kVertex) + 1));
    char buffer[4] = {'x', 'x', 'x', 'x'};
    GLsizei length = -1;
    // Room for two bytes takes one character and the terminator. The returned length leaves the
    // terminator out, hence 1.
    gles2::glGetShaderSource(s, 2, &length, buffer);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(buffer[1], 0);
    gles2::glGetShaderSource(s, 0, &length, buffer);
    EXPECT_EQ(length, 0);

    // A good source compiles; a bad one fails with a log.
    const GLuint good = shader(GL_VERTEX_SHADER, kVertex);
    EXPECT_EQ(shaderInt(good, GL_COMPILE_STATUS), GL_TRUE);
    const GLuint bad = shader(GL_FRAGMENT_SHADER, "#version 300 es\nnot glsl");
    EXPECT_EQ(shaderInt(bad, GL_COMPILE_STATUS), GL_FALSE);
    GLint logLength = shaderInt(bad, GL_INFO_LOG_LENGTH);
    // The log length counts the terminator, so a value above 1 means there is some text. The copy
    // below then reports one less.
    ASSERT_GT(logLength, 1);
    std::string log(static_cast<size_t>(logLength), '\0');
    gles2::glGetShaderInfoLog(bad, logLength, &length, log.data());
    EXPECT_EQ(length, logLength - 1);

    // Compute shaders need a GLES 3.1 context.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gles2::glCreateShader(GL_COMPUTE_SHADER), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    GLint range[2] = {}, precision = -1;
    // Integer ranges are given as base 2 logarithms. A 32-bit signed int goes from -2^31 to 2^31 -
    // 1, which rounds down to 31 and 30, and its precision is 0.
    gles2::glGetShaderPrecisionFormat(GL_VERTEX_SHADER, GL_HIGH_INT, range, &precision);
    EXPECT_EQ(range[0], 31);
    EXPECT_EQ(range[1], 30);
    EXPECT_EQ(precision, 0);
}

TEST_F(Gles2Programs, DesktopHostGetsTheInvalidText) {
    // Makes the translator act as on a desktop GL host although the driver underneath is still
    // GLES. The switch takes no context, so it has to be set back before the test ends.
    setGles2Gles(false);
    const GLuint s = gles2::glCreateShader(GL_VERTEX_SHADER);
    const char* text = kVertex;
    gles2::glShaderSource(s, 1, &text, nullptr);
    // Shaders and programs share one object type, so the cast is right only because s is known to
    // name a shader.
    auto* record = static_cast<ShaderParser*>(group->getObjectData(NamedObjectType::SHADER_OR_PROGRAM, s));
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->isValid());
    EXPECT_EQ(record->getTranslatedSource().size(), 343u);
    EXPECT_EQ(record->getTranslatedSource(), ShaderParser::kInvalidShaderText);
    // The replacement text is only what goes to the host; the guest's own source stays in the
    // record.
    EXPECT_EQ(record->getSource(), kVertex);
    gles2::glCompileShader(s);
    setGles2Gles(true);
    EXPECT_EQ(shaderInt(s, GL_COMPILE_STATUS), GL_FALSE);
    // This failure carries no log, unlike the broken shader in CompileRulesAndSourceLengths, whose
    // log holds text.
    EXPECT_EQ(shaderInt(s, GL_INFO_LOG_LENGTH), 0);
    EXPECT_FALSE(record->compileStatus);
}

TEST_F(Gles2Programs, LinkRulesAndDeferredDeletion) {
    // GLES 3.0: no host link without both compiled shaders.
    const GLuint vsOnly = gles2::glCreateProgram();
    gles2::glAttachShader(vsOnly, shader(GL_VERTEX_SHADER, kVertex));
    gles2::glLinkProgram(vsOnly);
    EXPECT_EQ(programInt(vsOnly, GL_LINK_STATUS), 0);
    GLint hostStatus = -1;
    // The guest status could come from the translator's record alone, so the host is asked too,
    // under the host name the group keeps for this program.
    D::glGetProgramiv(group->getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, vsOnly),
                      GL_LINK_STATUS, &hostStatus);
    EXPECT_EQ(hostStatus, GL_FALSE);  // never linked on the host
    testing::internal::CaptureStderr();
    // The program already has a vertex shader, and GLES allows one shader per stage.
    gles2::glAttachShader(vsOnly, shader(GL_VERTEX_SHADER, kVertex));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));

    const GLuint p = program(kVertex, kFragment);
    EXPECT_EQ(programInt(p, GL_LINK_STATUS), 1);
    // A length of 1 would mean a log of nothing but its terminator, so an empty log has to be
    // reported as 0.
    EXPECT_EQ(programInt(p, GL_INFO_LOG_LENGTH) == 0 || programInt(p, GL_INFO_LOG_LENGTH) > 1, true);
    GLuint attached[2] = {};
    GLsizei count = 0;
    gles2::glGetAttachedShaders(p, 2, &count, attached);
    ASSERT_EQ(count, 2);
    // Takes whichever shader is listed first. The checks below are about deletion and hold for
    // either stage.
    const GLuint vs = attached[0] == 0 ? 0 : gles2::glIsShader(attached[0]) ? attached[0] : 0;
    ASSERT_NE(vs, 0u);

    // A shader deleted while attached lives on, marked.
    gles2::glDeleteShader(vs);
    EXPECT_EQ(shaderInt(vs, GL_DELETE_STATUS), 1);
    testing::internal::CaptureStderr();
    gles2::glCompileShader(vs);
    // Each error is read right after its call, because reading clears it: compiling the marked
    // shader and deleting it a second time are both refused.
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glDeleteShader(vs);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    testing::internal::GetCapturedStderr();

    // A program deleted in use goes (with the pending shader) at the next glUseProgram.
    gles2::glUseProgram(p);
    gles2::glDeleteProgram(p);
    EXPECT_EQ(programInt(p, GL_DELETE_STATUS), 1);
    EXPECT_TRUE(gles2::glIsProgram(p));
    // The chain still holds here: the context uses the program, and the program's attachment keeps
    // the marked shader.
    EXPECT_TRUE(group->isObject(NamedObjectType::SHADER_OR_PROGRAM, vs));
    // Dropping the last use frees the program, which lets go of its shaders, and the one already
    // marked is freed with it. The order of the checks before and after shows that neither went
    // early.
    gles2::glUseProgram(0);
    EXPECT_FALSE(gles2::glIsProgram(p));
    EXPECT_FALSE(group->isObject(NamedObjectType::SHADER_OR_PROGRAM, vs));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The four roads of the first triangle.
TEST_F(Gles2Programs, RedTriangleFromClientArrays) {
    const GLuint p = program(kVertex, kFragment);
    gles2::glUseProgram(p);
    clear();
    drawClientTriangle();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    expectTriangle();
}

TEST_F(Gles2Programs, RedTriangleFromBuffers) {
    const GLuint p = program(kVertex, kFragment);
    gles2::glUseProgram(p);
    clear();
    GLuint buffers[2];
    gles2::glGenBuffers(2, buffers);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(kRed), kRed, GL_STATIC_DRAW);
    // The pointer call takes the array buffer bound at that moment, so each bind has to come
    // before its pointer call. The null pointer is then offset 0 in that buffer.
    gles2::glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    gles2::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles2::glEnableVertexAttribArray(0);
    gles2::glEnableVertexAttribArray(1);
    // Guards the purpose of the test: with an array still in client memory the draw would repeat
    // the client array case.
    ASSERT_TRUE(ctx->vertexAttributesBufferBacked());
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    expectTriangle();
    gles2::glDeleteBuffers(2, buffers);
}

TEST_F(Gles2Programs, RedTriangleFromClientIndices) {
    const GLuint p = program(kVertex, kFragment);
    gles2::glUseProgram(p);
    clear();
    // A guest element buffer stays bound on the host around the draw only when bound; none
    // here, so the host binding must come back to what it was.
    gles2::glEnableVertexAttribArray(0);
    gles2::glEnableVertexAttribArray(1);
    gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, kRed, sizeof(kRed));
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    // The triangle is listed twice, once in each winding. Six indices of two bytes make the 12
    // bytes expected in the index buffer below.
    const GLushort indices[] = {0, 1, 2, 2, 1, 0};
    GLint before = -1;
    D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &before);
    gles2::glDrawElementsWithDataSize(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices,
                                      sizeof(indices));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint after = -1, uploaded = -1;
    D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &after);
    EXPECT_EQ(after, before);
    // The emulation's index buffer is bound only to ask its size, then the earlier binding is put
    // back.
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ctx->emulatedIndexBuffer());
    D::glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &uploaded);
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(before));
    EXPECT_EQ(uploaded, 12);
    expectTriangle();
}

TEST_F(Gles2Programs, RedTriangleWithConstantAttributeZero) {
    const GLuint p = program(kVertex, kFragment);
    gles2::glUseProgram(p);
    clear();
    gles2::glDisableVertexAttribArray(0);
    // With its array off, attribute 0 gives every vertex this constant red, so the picture must
    // match the one drawn from a colour array.
    gles2::glVertexAttrib4f(0, 1, 0, 0, 1);
    gles2::glEnableVertexAttribArray(1);
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kTriangle,
                                             sizeof(kTriangle));
    gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    expectTriangle();
    GLint enabled = -1;
    D::glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0);  // the emulation's own array is switched off again
    GLfloat value[4] = {};
    // Setting two components fills the others with the defaults 0 and 1, so (5, 6) reads back as
    // (5, 6, 0, 1).
    gles2::glVertexAttrib2f(0, 5, 6);
    gles2::glGetVertexAttribfv(0, GL_CURRENT_VERTEX_ATTRIB, value);
    EXPECT_EQ((std::vector<float>(value, value + 4)), (std::vector<float>{5, 6, 0, 1}));
}

// Malformed draw arguments are refused with an error and never read outside the data.
TEST_F(Gles2Programs, MalformedDrawsAreRefused) {
    const GLuint p = program(kVertex, kFragment);
    gles2::glUseProgram(p);
    gles2::glEnableVertexAttribArray(0);
    // Only attribute 0 stays enabled, so kRed with its three vertices sets the limit for the cases
    // below.
    gles2::glDisableVertexAttribArray(1);
    gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, kRed, sizeof(kRed));
    const GLushort shortIndices[] = {0, 1, 2};
    const GLuint hugeIndex[] = {0, 1, 0xFFFFFFF0u};
    struct Case {
        const char* what;
        std::function<void()> draw;
        GLenum error;
    };
    // A draw from vertex 1 with count 3 needs vertices 1 to 3, while the array ends at 2. For the
    // huge count, 0x7FFFFFF0 + 0x7FFFFFFF is beyond a signed 32-bit int and must still be refused
    // as out of range.
    const Case cases[] = {
        {"negative count", [] { gles2::glDrawArrays(GL_TRIANGLES, 0, -1); }, GL_INVALID_VALUE},
        {"bad mode", [] { gles2::glDrawArrays(7, 0, 3); }, GL_INVALID_ENUM},
        {"negative first", [] { gles2::glDrawArrays(GL_TRIANGLES, -3, 3); }, GL_INVALID_VALUE},
        {"past the client array", [] { gles2::glDrawArrays(GL_TRIANGLES, 1, 3); },
         GL_INVALID_OPERATION},
        {"huge count", [] { gles2::glDrawArrays(GL_TRIANGLES, 0x7FFFFFF0, 0x7FFFFFFF); },
         GL_INVALID_OPERATION},
        {"bad index type",
         [&] { gles2::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_FLOAT, shortIndices, 6); },
         GL_INVALID_ENUM},
        {"indices past the data",
         [&] {
             // These indices would take 6,000,000 bytes, and the data holds 6.
             gles2::glDrawElementsWithDataSize(GL_TRIANGLES, 3000000, GL_UNSIGNED_SHORT,
                                               shortIndices, sizeof(shortIndices));
         },
         GL_INVALID_OPERATION},
        {"index past the client array",
         [&] {
             // The 12 bytes of index data are all there. It is the value of the third index that
             // points far outside the vertex array.
             gles2::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_INT, hugeIndex,
                                               sizeof(hugeIndex));
         },
         GL_INVALID_OPERATION},
        {"element buffer offset past its data",
         [&] {
             // The buffer is made and unbound inside the case, so the other cases keep reading
             // their indices from client memory.
             GLuint ebo = 0;
             gles2::glGenBuffers(1, &ebo);
             gles2::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
             gles2::glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(shortIndices), shortIndices,
                                 GL_STATIC_DRAW);
             // With an element buffer bound, the pointer is a byte offset: 256 MiB into a buffer
             // of 6 bytes.
             gles2::glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT,
                                   reinterpret_cast<const void*>(uintptr_t{0x10000000}));
             gles2::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
             gles2::glDeleteBuffers(1, &ebo);
         },
         GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        c.draw();
        testing::internal::GetCapturedStderr();
        // Reading the error also clears it, so each case is judged on its own.
        EXPECT_EQ(gles2::glGetError(), c.error) << c.what;
    }
    // Attribute 0 emulated for a huge vertex count: refused as out of memory, not allocated.
    gles2::glDisableVertexAttribArray(0);
    gles2::glEnableVertexAttribArray(1);
    // The array covers all 16,777,218 vertices of attribute 1, two floats each, 134,217,744 bytes
    // in all. The draw is thus within its client data, and the refusal comes from attribute 0.
    // Being static, the memory outlives the pointer left on the context.
    static std::vector<float> big(2 * ((1u << 24) + 2), 0.0f);
    gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, big.data(),
                                             static_cast<GLsizei>(big.size() * sizeof(float)));
    testing::internal::CaptureStderr();
    gles2::glDrawArrays(GL_POINTS, 0, (1 << 24) + 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
}

TEST_F(Gles2Programs, UniformLocationsTranslateAndCache) {
    const GLuint p = program(kVertex, kUniformFragment);
    ASSERT_EQ(programInt(p, GL_LINK_STATUS), 1);
    auto* record = static_cast<ProgramData*>(group->getObjectData(NamedObjectType::SHADER_OR_PROGRAM, p));
    ASSERT_NE(record, nullptr);
    // In this mode the guest sees the host's own locations, which the comparison with the host's
    // answer relies on.
    ASSERT_TRUE(record->usesDriverLocations());
    const GLint loc = gles2::glGetUniformLocation(p, "u_color");
    ASSERT_GE(loc, 0);
    EXPECT_EQ(loc, D::glGetUniformLocation(record->hostProgram, "u_color"));
    EXPECT_EQ(record->uniformNameTable().size(), 1u);
    EXPECT_EQ(gles2::glGetUniformLocation(p, "u_color"), loc);  // from the table
    // The second lookup of the same name must not add another entry.
    EXPECT_EQ(record->uniformNameTable().size(), 1u);
    EXPECT_EQ(gles2::glGetUniformLocation(p, "nothing"), -1);

    // No program in use: two error lines.
    testing::internal::CaptureStderr();
    gles2::glUniform4f(loc, 1, 0, 0, 1);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("s_getHostLocOrSetError"), std::string::npos);
    EXPECT_NE(lines.find("glUniform4f"), std::string::npos);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));

    gles2::glUseProgram(p);
    gles2::glUniform4f(loc, 0.25f, 0.5f, 0.75f, 1.0f);
    gles2::glUniform1f(-1, 3.0f);  // -1 reaches the host and does nothing
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLfloat v[4] = {};
    gles2::glGetUniformfv(p, loc, v);
    EXPECT_EQ((std::vector<float>(v, v + 4)), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    testing::internal::CaptureStderr();
    // Reading at -1 is an error, though writing to -1 is silently ignored. Only -1 has that
    // exemption: the write to -2 below is refused.
    gles2::glGetUniformfv(p, -1, v);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gles2::glUniform1f(-2, 1.0f);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    testing::internal::GetCapturedStderr();
    // A location the record never handed out is the host's own on a GLES host: the host
    // refuses one it does not know.
    gles2::glUniform4f(4000, 1, 1, 1, 1);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));

    // Transpose is refused on a GLES 2 context before anything else.
    makeContext(2, 0);
    const GLfloat m[16] = {};
    testing::internal::CaptureStderr();
    // The new context has no program in use, which by itself would give GL_INVALID_OPERATION.
    // Getting GL_INVALID_VALUE shows that the transpose check comes first.
    gles2::glUniformMatrix4fv(0, 1, GL_TRUE, m);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
}

// Copies the whole stream and rewinds it before and after, so the result does not depend on how
// much was read earlier and the stream can be compared again.
std::vector<char> bytesOf(tavoro::base::MemStream& stream) {
    stream.resetRead();
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    stream.resetRead();
    return bytes;
}

// Where two records part, for the failure message.
std::string difference(const std::vector<char>& a, const std::vector<char>& b) {
    // Ends at the first unequal byte, or at the shorter length when one record is the start of the
    // other: "abc" and "abd" part at byte 2.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at byte " + std::to_string(i);
}

TEST_F(Gles2Programs, ProgramRecordSurvivesASnapshotOntoANewHostProgram) {
    const GLuint p = gles2::glCreateProgram();
    gles2::glAttachShader(p, shader(GL_VERTEX_SHADER, kVertex));
    gles2::glAttachShader(p, shader(GL_FRAGMENT_SHADER, kUniformFragment));
    // No shader has this attribute, so the binding shows up only as a requested one. It gives the
    // table of bound locations something to carry through the stream.
    gles2::glBindAttribLocation(p, 3, "unused");
    gles2::glLinkProgram(p);
    gles2::glUseProgram(p);
    const GLint color = gles2::glGetUniformLocation(p, "u_color");
    ASSERT_GE(color, 0);
    // Several names, located in an order of their own, so that the tables hold more than one.
    std::vector<std::pair<std::string, GLint>> located;
    for (const char* name : {"u_arr[2]", "u_arr[0]", "u_arr[3]", "u_arr[1]", "u_color"}) {
        located.emplace_back(name, gles2::glGetUniformLocation(p, name));
        ASSERT_GE(located.back().second, 0) << name;
    }
    const GLint arr2 = located[0].second;
    gles2::glUniform4f(color, 0.5f, 0.25f, 0.125f, 1.0f);
    gles2::glUniform1f(arr2, 7.0f);
    auto* record = static_cast<ProgramData*>(group->getObjectData(NamedObjectType::SHADER_OR_PROGRAM, p));

    tavoro::base::MemStream stream;
    record->onSave(&stream, record->hostProgram);
    // The kind byte is taken off here because the loading constructor reads what follows it.
    ASSERT_EQ(stream.readByte(), 1);  // record kind: program
    ProgramData loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    // Loading must consume exactly what was saved. Leftover bytes would shift everything read
    // after this record in a longer stream.
    EXPECT_EQ(stream.unreadBytes(), 0);
    EXPECT_TRUE(loaded.needRestore());
    EXPECT_TRUE(loaded.getLinkStatus());
    EXPECT_EQ(loaded.uniformNameTable(), record->uniformNameTable());
    EXPECT_EQ(loaded.boundAttribLocations(), record->boundAttribLocations());
    EXPECT_EQ(loaded.linkedAttribLocations(), record->linkedAttribLocations());

    // Saved again before its restore, the record writes the same bytes it was loaded from.
    tavoro::base::MemStream again;
    // The loaded record has not been given a host program of its own yet, so this save has to work
    // from the loaded data.
    loaded.onSave(&again, record->hostProgram);
    EXPECT_TRUE(bytesOf(again) == bytesOf(stream)) << difference(bytesOf(again), bytesOf(stream));

    const GLuint newHost = D::glCreateProgram();
    // The callback stands for the name lookup and answers each request with the new host program,
    // which is empty until the restore. The link status below shows that the restore rebuilt it.
    loaded.restore(p, [&](NamedObjectType, uint64_t) { return static_cast<int>(newHost); });
    EXPECT_FALSE(loaded.needRestore());
    GLint linked = 0;
    D::glGetProgramiv(newHost, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    // The host program answers as the saved one did: attributes, every located uniform and
    // the values set.
    for (const char* attribute : {"color", "pos"}) {
        EXPECT_EQ(D::glGetAttribLocation(newHost, attribute),
                  D::glGetAttribLocation(record->hostProgram, attribute))
            << attribute;
    }
    for (const auto& [name, guest] : located) {
        // The guest keeps the location numbers it got before the snapshot, so the record must map
        // each one to wherever the new host program placed that uniform.
        EXPECT_EQ(loaded.mapToHostLocation(guest), D::glGetUniformLocation(newHost, name.c_str()))
            << name;
    }
    GLfloat v[4] = {};
    D::glGetUniformfv(newHost, loaded.mapToHostLocation(color), v);
    EXPECT_EQ((std::vector<float>(v, v + 4)), (std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f}));
    D::glGetUniformfv(newHost, loaded.mapToHostLocation(arr2), v);
    // A float uniform writes one value, so the rest of v still holds the colour and is not
    // checked.
    EXPECT_EQ(v[0], 7.0f);
    // Saved after its restore, it still writes the same record.
    tavoro::base::MemStream restored;
    loaded.onSave(&restored, record->hostProgram);
    EXPECT_TRUE(bytesOf(restored) == bytesOf(stream))
        << difference(bytesOf(restored), bytesOf(stream));
    D::glUseProgram(0);
    D::glDeleteProgram(newHost);
}

// Explicit uniform locations are the host's own on a GLES host: they work without a lookup,
// inside and above the dense range of the location table, and the lookup agrees.
TEST_F(Gles2Programs, ExplicitUniformLocations) {
    makeContext(3, 1);
    GLint maxLocations = 0;
    D::glGetIntegerv(GL_MAX_UNIFORM_LOCATIONS, &maxLocations);
    ASSERT_GT(maxLocations, 8);
    // Stays below the host's limit: a limit of 1024 gives 1023, a very large one gives 12345. As
    // the limit is above 8, the result is at least 8 and cannot collide with location 5.
    const GLint high = std::min(maxLocations - 1, 12345);
    const std::string fragment =
        "#version 310 es\n"
        "precision mediump float;\n"
        "layout(location = 5) uniform vec4 u_low;\n"
        "layout(location = " + std::to_string(high) + ") uniform vec4 u_high;\n"
        "in vec4 vColor;\n"
        "out vec4 outColor;\n"
        "void main() { outColor = u_low + u_high + vColor * 0.0; }\n";
    std::string vertex = kVertex;
    // Replaces the first "300" in the text, which has to be the one in the version line.
    vertex.replace(vertex.find("300"), 3, "310");  // one language version for both stages
    const GLuint p = program(vertex.c_str(), fragment.c_str());
    ASSERT_EQ(programInt(p, GL_LINK_STATUS), 1);
    gles2::glUseProgram(p);
    gles2::glUniform4f(5, 1, 0, 0, 0);
    gles2::glUniform4f(high, 0, 0, 0, 1);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles2::glGetUniformLocation(p, "u_low"), 5);
    EXPECT_EQ(gles2::glGetUniformLocation(p, "u_high"), high);
    for (auto [location, expected] : {std::pair{5, std::vector<float>{1, 0, 0, 0}},
                                      {high, std::vector<float>{0, 0, 0, 1}}}) {
        GLfloat v[4] = {};
        gles2::glGetUniformfv(p, location, v);
        EXPECT_EQ(std::vector<float>(v, v + 4), expected) << location;
    }
    // Drawn with them: the two add up to opaque red.
    clear();
    drawClientTriangle();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    expectTriangle();
}

// A uniform block fed from a guest buffer through an indexed binding colours the triangle.
TEST_F(Gles2Programs, UniformBlockFromABoundBuffer) {
    const char* fragment =
        "#version 300 es\n"
        "precision mediump float;\n"
        "layout(std140) uniform Paint { vec4 tint; vec4 unused; };\n"
        "in vec4 vColor;\n"
        "out vec4 outColor;\n"
        "void main() { outColor = tint + vColor * 0.0; }\n";
    const GLuint p = program(kVertex, fragment);
    ASSERT_EQ(programInt(p, GL_LINK_STATUS), 1);
    const GLuint block = gles2::glGetUniformBlockIndex(p, "Paint");
    ASSERT_NE(block, GL_INVALID_INDEX);
    GLint size = 0;
    gles2::glGetActiveUniformBlockiv(p, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    // Two vec4 of 16 bytes each. The std140 layout keeps the member the shader does not read, so
    // it counts in the size.
    EXPECT_EQ(size, 32);
    char name[16] = {};
    GLsizei length = 0;
    gles2::glGetActiveUniformBlockName(p, block, sizeof(name), &length, name);
    EXPECT_STREQ(name, "Paint");
    EXPECT_EQ(length, 5);
    // The block index and the binding point are separate numbers. The block is pointed at binding
    // 2, and the buffer is attached to that same binding further down.
    gles2::glUniformBlockBinding(p, block, 2);
    GLint binding = -1;
    gles2::glGetActiveUniformBlockiv(p, block, GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 2);

    // The first vec4 is red and the second green, so reading from the wrong offset would show in
    // the picture.
    const float paint[8] = {1, 0, 0, 1, 0, 1, 0, 1};
    // The name 11 is bound without having been generated, which GLES allows: the bind creates the
    // buffer.
    gles2::glBindBuffer(GL_UNIFORM_BUFFER, 11);
    gles2::glBufferData(GL_UNIFORM_BUFFER, sizeof(paint), paint, GL_STATIC_DRAW);
    gles2::glBindBufferBase(GL_UNIFORM_BUFFER, 2, 11);
    gles2::glUseProgram(p);
    clear();
    drawClientTriangle();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    expectTriangle();
    GLuint buffer = 11;
    gles2::glDeleteBuffers(1, &buffer);
}

TEST_F(Gles2Programs, ComputeShaderWritesAStorageBuffer) {
    makeContext(3, 1);
    const GLuint cs = shader(GL_COMPUTE_SHADER, nimbrel::testing::kStorageBufferComputeShader);
    ASSERT_EQ(shaderInt(cs, GL_COMPILE_STATUS), GL_TRUE);
    const GLuint p = gles2::glCreateProgram();
    gles2::glAttachShader(p, cs);
    // A compute shader alone makes a complete program, so the rule asking for a vertex and a
    // fragment shader does not apply.
    gles2::glLinkProgram(p);
    ASSERT_EQ(programInt(p, GL_LINK_STATUS), 1);
    nimbrel::testing::expectComputeFillsStorageBuffer(p);

    // A separable program made in one call answers like any program; pipelines name it.
    const char* vs = kVertex;
    const GLuint separable = gles2::glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vs);
    ASSERT_NE(separable, 0u);
    EXPECT_TRUE(gles2::glIsProgram(separable));
    GLuint pipeline = 0;
    gles2::glGenProgramPipelines(1, &pipeline);
    // The stage is given as a bit here but as a shader type in the query below. The answer has to
    // be the guest's name for the program, not the host's.
    gles2::glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, separable);
    GLint answered = 0;
    gles2::glGetProgramPipelineiv(pipeline, GL_VERTEX_SHADER, &answered);
    EXPECT_EQ(static_cast<GLuint>(answered), separable);
    const GLint loc = gles2::glGetUniformLocation(separable, "nothing");
    EXPECT_EQ(loc, -1);
    gles2::glProgramUniform1f(separable, -1, 1.0f);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    testing::internal::CaptureStderr();
    // Shader and program names come from one name space, so cs is a known name of the wrong kind,
    // and the call is refused with GL_INVALID_OPERATION.
    gles2::glProgramUniform1f(cs, 0, 1.0f);  // a shader's name
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("s_getHostLocOrSetError"), std::string::npos);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    testing::internal::CaptureStderr();
    gles2::glGenProgramPipelines(-1, &pipeline);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glDeleteProgramPipelines(1, &pipeline);
}

}  // namespace
