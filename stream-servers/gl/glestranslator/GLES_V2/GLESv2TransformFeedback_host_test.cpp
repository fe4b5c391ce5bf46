// Query objects and transform feedback objects of the GLES 2/3 translator on Mesa's GLES:
// occlusion and primitive queries over real draws, captured vertex outputs read back (capture
// paused on the host around client-array uploads), the per-object indexed bindings, the bind
// and delete rules, a GLES 2 context without a record, and the record's snapshot form, its
// loader's limits and its restore onto host objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using tavoro::base::MemStream;

namespace {

// Typed as GLenum so that the gtest comparisons against glGetError() results compare like with
// like; the GL macros are plain int literals and would mix signed with unsigned.
constexpr GLenum kNoError = GL_NO_ERROR;
constexpr GLenum kInvalidOperation = GL_INVALID_OPERATION;
constexpr GLenum kInvalidValue = GL_INVALID_VALUE;

// Fixture of every test here. Guest calls go through gles2::, host calls through the function
// pointers of D, which a test may swap for a counting wrapper as long as it puts the original
// back.
class Gles2TransformFeedback : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    // Both variables are set before the base class sets up the suite, so whatever it starts
    // already sees them. The last argument of setenv makes the value replace one inherited from
    // the shell.
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // The program goes first, while the base class still has the context up. It is 0 in tests that
    // never called useCapturingProgram().
    void TearDown() override {
        if (program) gles2::glDeleteProgram(program);
        Gles2MesaTest::TearDown();
    }
    // Runs a call that is expected to be refused, swallowing its log lines, and returns its error.
    // glGetError() also clears the error, so the next check starts clean; an error left pending by
    // earlier calls would be taken for this one's, hence the kNoError assertions before such
    // checks.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
    // The -1 start value keeps a query that wrote nothing from passing as a binding of name 0.
    static GLint binding(GLenum pname) {
        GLint value = -1;
        gles2::glGetIntegerv(pname, &value);
        return value;
    }
    // Answers for the transform feedback object bound at the time, since the indexed bindings
    // belong to that object.
    static GLint indexedBinding(GLuint index) {
        GLint value = -1;
        gles2::glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, index, &value);
        return value;
    }
    // A program whose vertex stage writes twice its position to the captured output.
    void useCapturingProgram() {
        static const char* const kSources[] = {
            "#version 300 es\nlayout(location = 0) in vec4 pos;\nout vec4 doubled;\n"
            "void main() { doubled = pos * 2.0; gl_Position = pos; }\n",
            "#version 300 es\nprecision mediump float;\nout vec4 color;\n"
            "void main() { color = vec4(1.0); }\n"};
        program = gles2::glCreateProgram();
        // Entry 0 is the vertex shader and entry 1 the fragment shader. Deleting a shader right
        // after attaching it only marks it; it lives on until the program releases it.
        for (int i = 0; i < 2; ++i) {
            const GLuint shader = gles2::glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
            gles2::glShaderSource(shader, 1, &kSources[i], nullptr);
            gles2::glCompileShader(shader);
            gles2::glAttachShader(program, shader);
            gles2::glDeleteShader(shader);
        }
        const char* const varying = "doubled";
        // Captured outputs take effect at link time, so they must be named before glLinkProgram.
        // One interleaved vec4 gives 16 bytes per captured vertex, the unit behind the buffer
        // sizes in the tests.
        gles2::glTransformFeedbackVaryings(program, 1, &varying, GL_INTERLEAVED_ATTRIBS);
        gles2::glLinkProgram(program);
        GLint linked = 0;
        gles2::glGetProgramiv(program, GL_LINK_STATUS, &linked);
        // A failed assertion leaves only this helper, not the test that called it. The program
        // name is already stored by then, so TearDown() still deletes it.
        ASSERT_EQ(linked, GL_TRUE);
        gles2::glUseProgram(program);
    }
    // A buffer of `bytes` zero bytes, bound whole at transform feedback index `index`.
    static GLuint captureBuffer(GLuint index, size_t bytes) {
        // The zero fill lets a test tell slots that were captured from slots that were not. The
        // indexed bind lands in the currently bound transform feedback object, so callers bind the
        // object they mean first.
        GLuint b = 0;
        gles2::glGenBuffers(1, &b);
        gles2::glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, b);
        const std::vector<uint8_t> zeros(bytes);
        gles2::glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, static_cast<GLsizeiptr>(bytes),
                            zeros.data(), GL_STREAM_READ);
        gles2::glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, index, b);
        return b;
    }
    // Taking the array by reference keeps its size in the type: sizeof(vertices) is 48 bytes, not
    // the size of a pointer. The vertices stay in client memory, which is what makes the
    // translator upload them at the draw.
    static void drawTriangle(const float (&vertices)[12]) {
        gles2::glEnableVertexAttribArray(0);
        gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, vertices,
                                                 sizeof(vertices));
        gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    // Reads from the start of whatever buffer the generic transform feedback target holds. A
    // failed map gives an empty vector, so the comparison fails instead of reading through null.
    static std::vector<float> mapped(size_t floats) {
        const void* data = gles2::glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0,
                                                   static_cast<GLsizeiptr>(floats * 4),
                                                   GL_MAP_READ_BIT);
        if (!data) return {};
        // Copied out before the unmap, after which the pointer is no longer valid.
        std::vector<float> out(static_cast<const float*>(data),
                               static_cast<const float*>(data) + floats);
        gles2::glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        return out;
    }

    // Stays 0 until useCapturingProgram() stores a name, and TearDown() relies on that.
    GLuint program = 0;
};

// The counter and the saved pointer sit at namespace scope because only a lambda without captures
// converts to the plain function pointer that D holds.
int g_hostPauses = 0;
decltype(D::glPauseTransformFeedback) g_hostPause = nullptr;

// Three (x, y, z, w) vertices each. The two triangles differ, so a capture of the wrong draw would
// show up in the values read back.
constexpr float kTriangle[12] = {-0.5f, -0.5f, 0, 1, 0.5f, -0.5f, 0, 1, 0, 0.5f, 0, 1};
constexpr float kOther[12] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1};

// The buffer holds two triangles of three 16-byte vertices, 96 bytes, while only one triangle is
// captured. The second half then shows whether the paused draw wrote anything.
TEST_F(Gles2TransformFeedback, CapturesOutputsCountsThemAndSkipsPausedDraws) {
    useCapturingProgram();
    // Bound on the default object, which then survives a switch to another object and back.
    const GLuint out = captureBuffer(0, 2 * 3 * 16);
    // Generating and binding a second object must leave the default object's index 0 alone; an
    // indexed binding kept per context instead of per object would be lost or shared here.
    GLuint other = 0;
    gles2::glGenTransformFeedbacks(1, &other);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, other);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    EXPECT_EQ(indexedBinding(0), static_cast<GLint>(out));

    // Host pauses: the emulated draw's around its client-array upload while capture runs,
    // and the guest's own.
    g_hostPause = D::glPauseTransformFeedback;
    // The wrapper still calls the host, so capture really pauses and the data read back later
    // stays meaningful.
    D::glPauseTransformFeedback = [] {
        ++g_hostPauses;
        g_hostPause();
    };
    GLuint written = 0;
    gles2::glGenQueries(1, &written);
    // The query spans the whole capture, including the paused draw. Only primitives written to the
    // buffer count, so the expected result is 1 although two triangles are drawn.
    gles2::glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, written);
    gles2::glBeginTransformFeedback(GL_TRIANGLES);
    drawTriangle(kTriangle);
    gles2::glPauseTransformFeedback();
    drawTriangle(kOther);
    gles2::glResumeTransformFeedback();
    gles2::glEndTransformFeedback();
    gles2::glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    // Unhooked before the assertion below, which would otherwise return on failure and leave the
    // wrapper in place for later tests.
    D::glPauseTransformFeedback = g_hostPause;
    ASSERT_EQ(gles2::glGetError(), kNoError);
    // One pause comes from the upload of kTriangle while capture runs and one from the guest's own
    // call. The draw of kOther uploads too, but capture is already paused then and no further host
    // pause is needed.
    EXPECT_EQ(g_hostPauses, 2);

    GLuint primitives = 0;
    gles2::glGetQueryObjectuiv(written, GL_QUERY_RESULT, &primitives);
    EXPECT_EQ(primitives, 1u);
    std::vector<float> expected(24, 0.0f);  // the paused draw's slots stay zero
    // The shader doubles all four components: the first vertex (-0.5, -0.5, 0, 1) is captured as
    // (-1, -1, 0, 2). Floats 12 to 23 belong to the second triangle.
    for (int i = 0; i < 12; ++i) expected[i] = 2 * kTriangle[i];
    // mapped() reads through the generic target, so the buffer is bound by name rather than
    // trusting what the draws left there.
    gles2::glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, out);
    EXPECT_EQ(mapped(24), expected);
    gles2::glDeleteQueries(1, &written);
    EXPECT_EQ(gles2::glGetError(), kNoError);
}

TEST_F(Gles2TransformFeedback, SamplesPassedQueriesAnswerInGuestNames) {
    // Host query names run ahead of the guest's.
    GLuint hostOnly[3] = {};
    // Taken straight from the host, behind the translator's back, so guest and host numbering
    // drift apart. If both count from 1, guest query 1 stands for host query 4, and a host name
    // leaking to the guest is noticed.
    D::glGenQueries(3, hostOnly);
    useCapturingProgram();
    gles2::glEnable(GL_DEPTH_TEST);
    gles2::glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    GLuint q[2] = {};
    gles2::glGenQueries(2, q);
    GLuint results[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The triangle lies at z = 0, which is window depth 0.5 against a cleared depth of 1.0.
        // GL_LESS therefore passes, and GL_NEVER rejects every fragment of the same draw.
        gles2::glDepthFunc(i == 0 ? GL_LESS : GL_NEVER);  // visible, then depth-rejected
        gles2::glBeginQuery(GL_ANY_SAMPLES_PASSED, q[i]);
        GLint current = -1;
        // Asked between begin and end, because outside that span no query is current and the
        // answer would be 0.
        gles2::glGetQueryiv(GL_ANY_SAMPLES_PASSED, GL_CURRENT_QUERY, &current);
        EXPECT_EQ(current, static_cast<GLint>(q[i]));
        drawTriangle(kTriangle);
        gles2::glEndQuery(GL_ANY_SAMPLES_PASSED);
        // GL_QUERY_RESULT waits for the result to be ready, so no polling is needed. This query
        // kind answers yes or no, not a sample count.
        gles2::glGetQueryObjectuiv(q[i], GL_QUERY_RESULT, &results[i]);
    }
    EXPECT_EQ(results[0], 1u);
    EXPECT_EQ(results[1], 0u);
    EXPECT_TRUE(gles2::glIsQuery(q[0]));
    gles2::glDeleteQueries(2, q);
    EXPECT_FALSE(gles2::glIsQuery(q[0]));
    gles2::glDisable(GL_DEPTH_TEST);
    ASSERT_EQ(gles2::glGetError(), kNoError);

    // Refused queries leave 0 behind, not what the output held.
    GLuint result = 0xDEAD;
    EXPECT_EQ(quietError([&] { gles2::glGetQueryObjectuiv(77, GL_QUERY_RESULT, &result); }),
              kInvalidOperation);
    EXPECT_EQ(result, 0u);
    GLint value = 0xDEAD;
    // Only some error is required here, not a particular one; the zeroed output is the part that
    // is pinned down.
    EXPECT_NE(quietError([&] { gles2::glGetQueryiv(GL_TEXTURE_2D, GL_CURRENT_QUERY, &value); }),
              kNoError);
    EXPECT_EQ(value, 0);
    // A negative count has to be refused before the list is touched, which the null pointer checks
    // along the way.
    EXPECT_EQ(quietError([] { gles2::glGenQueries(-1, nullptr); }), kInvalidValue);
    EXPECT_EQ(quietError([] { gles2::glDeleteQueries(-1, nullptr); }), kInvalidValue);
    // The translator never knew these names, so they are deleted on the host directly.
    D::glDeleteQueries(3, hostOnly);
}

TEST_F(Gles2TransformFeedback, ObjectsKeepTheirOwnIndexedBindings) {
    GLuint t[2] = {};
    gles2::glGenTransformFeedbacks(2, t);
    EXPECT_FALSE(gles2::glIsTransformFeedback(t[0]));  // generated, never bound
    EXPECT_FALSE(gles2::glIsTransformFeedback(0));
    GLuint b[2] = {};
    gles2::glGenBuffers(2, b);
    // The 64-byte stores have to exist for the range bound below, which ends at byte 16 + 32 = 48.
    for (GLuint buffer : b) {
        gles2::glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        gles2::glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    }
    // The first bind turns a generated name into an object, which is why glIsTransformFeedback
    // changes its answer from here on.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[0]);
    EXPECT_TRUE(gles2::glIsTransformFeedback(t[0]));
    gles2::glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 1, b[0]);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[1]);
    // A fresh object starts with an empty table, although index 1 was just set on the other
    // object.
    EXPECT_EQ(indexedBinding(1), 0);
    gles2::glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 1, b[1]);
    gles2::glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 2, b[0], 16, 32);
    // Back on the first object, index 1 answers its own buffer, and index 2, set only on the
    // second object, is empty.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[0]);
    EXPECT_EQ(indexedBinding(1), static_cast<GLint>(b[0]));
    EXPECT_EQ(indexedBinding(2), 0);
    EXPECT_EQ(binding(GL_TRANSFORM_FEEDBACK_BINDING), static_cast<GLint>(t[0]));

    // Deleting a buffer clears it from the bound object only.
    gles2::glDeleteBuffers(1, &b[0]);
    EXPECT_EQ(indexedBinding(1), 0);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[1]);
    // The second object was not bound during the deletion, so its index 2 still answers the
    // deleted buffer's guest name.
    EXPECT_EQ(indexedBinding(1), static_cast<GLint>(b[1]));
    EXPECT_EQ(indexedBinding(2), static_cast<GLint>(b[0]));
    ASSERT_EQ(gles2::glGetError(), kNoError);

    // Indices past the table: the query refuses with a zeroed output, the bind changes nothing.
    const GLuint past = static_cast<GLuint>(ctx->indexedBufferCount(GL_TRANSFORM_FEEDBACK_BUFFER));
    // The first index outside the table. GLES 3 guarantees at least 4 separate transform feedback
    // buffers, so indices 1 and 2 used above are within any conforming limit.
    ASSERT_GE(past, 4u);
    GLint value = 0xDEAD;
    EXPECT_EQ(quietError([&] {
                  gles2::glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, past, &value);
              }),
              kInvalidValue);
    EXPECT_EQ(value, 0);
    // The largest index catches bounds checks done in the wrong type: as a signed int it is -1,
    // and adding 1 to it wraps to 0.
    GLint64 wide = 0xDEAD;
    EXPECT_EQ(quietError([&] {
                  gles2::glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0xFFFFFFFFu,
                                           &wide);
              }),
              kInvalidValue);
    EXPECT_EQ(wide, 0);
    // 0xAB is neither GL_TRUE nor GL_FALSE, so a GL_FALSE afterwards must have been written by the
    // call.
    GLboolean flag = 0xAB;
    EXPECT_EQ(quietError([&] {
                  gles2::glGetBooleani_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, past, &flag);
              }),
              kInvalidValue);
    EXPECT_EQ(flag, GL_FALSE);
    EXPECT_NE(quietError([&] {
                  gles2::glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0xFFFFFFFFu, b[1]);
              }),
              kNoError);
    // The refused bind must not have grown the table to make room for its index.
    EXPECT_EQ(ctx->indexedBufferCount(GL_TRANSFORM_FEEDBACK_BUFFER), past);
    gles2::glDeleteTransformFeedbacks(2, t);
    gles2::glDeleteBuffers(1, &b[1]);
}

TEST_F(Gles2TransformFeedback, BindAndDeleteRules) {
    EXPECT_EQ(quietError([] { gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 42); }),
              kInvalidOperation);
    // The refused bind leaves the previous binding, the default object, in place.
    EXPECT_EQ(binding(GL_TRANSFORM_FEEDBACK_BINDING), 0);
    EXPECT_EQ(quietError([] { gles2::glGenTransformFeedbacks(-1, nullptr); }), kInvalidValue);
    EXPECT_EQ(quietError([] { gles2::glDeleteTransformFeedbacks(-1, nullptr); }), kInvalidValue);

    useCapturingProgram();
    GLuint t[2] = {};
    gles2::glGenTransformFeedbacks(2, t);
    EXPECT_EQ(quietError([&] { gles2::glBindTransformFeedback(GL_TEXTURE_2D, t[0]); }),
              static_cast<GLenum>(GL_INVALID_ENUM));
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[0]);
    // Bound after t[0], so the buffer goes into that object's table; a begin without a buffer
    // would be refused. 48 bytes hold exactly the one triangle drawn later.
    const GLuint out = captureBuffer(0, 3 * 16);
    gles2::glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(gles2::glGetError(), kNoError);

    // While capture runs: no switch, and no deletion of the active object or its list.
    EXPECT_EQ(quietError([&] { gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[1]); }),
              kInvalidOperation);
    // The list holds the active t[0] and the idle t[1]. Neither may go: the check on t[1] below
    // asks for its host name, since glIsTransformFeedback would be false anyway for a name that
    // was never bound.
    EXPECT_EQ(quietError([&] { gles2::glDeleteTransformFeedbacks(2, t); }), kInvalidOperation);
    EXPECT_EQ(binding(GL_TRANSFORM_FEEDBACK_BINDING), static_cast<GLint>(t[0]));
    EXPECT_TRUE(gles2::glIsTransformFeedback(t[0]));
    EXPECT_NE(ctx->getTransformFeedbackGlobalName(t[1]), 0u);
    // Paused, it may be unbound; it is still active, so still not deleted.
    gles2::glPauseTransformFeedback();
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[1]);
    EXPECT_EQ(quietError([&] { gles2::glDeleteTransformFeedbacks(1, &t[0]); }),
              kInvalidOperation);
    // Resume and end act on the bound object, so t[0] has to be bound again before its capture can
    // go on.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[0]);
    gles2::glResumeTransformFeedback();
    drawTriangle(kTriangle);
    gles2::glEndTransformFeedback();
    ASSERT_EQ(gles2::glGetError(), kNoError);

    // Once capture has ended, the object may be deleted even while bound, and the binding falls
    // back to 0.
    gles2::glDeleteTransformFeedbacks(1, &t[0]);
    EXPECT_EQ(gles2::glGetError(), kNoError);
    EXPECT_EQ(binding(GL_TRANSFORM_FEEDBACK_BINDING), 0);
    EXPECT_FALSE(gles2::glIsTransformFeedback(t[0]));
    EXPECT_EQ(ctx->getTransformFeedbackGlobalName(t[0]), 0u);
    // The host is back on the object that stands for name 0.
    GLint host = -1;
    D::glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &host);
    EXPECT_EQ(static_cast<GLuint>(host), ctx->getTransformFeedbackGlobalName(0));
    EXPECT_EQ(quietError([&] { gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[0]); }),
              kInvalidOperation);
    // A begin the host refuses (no buffer bound on name 0) leaves the object inactive.
    EXPECT_EQ(quietError([] { gles2::glBeginTransformFeedback(GL_TRIANGLES); }),
              kInvalidOperation);
    // This bind doubles as the check for the refused begin: a record wrongly marked active and
    // unpaused would refuse the switch.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, t[1]);
    EXPECT_EQ(gles2::glGetError(), kNoError);
    gles2::glDeleteTransformFeedbacks(1, &t[1]);
    gles2::glDeleteBuffers(1, &out);
}

TEST_F(Gles2TransformFeedback, Gles2ContextHasNoRecordAndRefusesWithoutAFault) {
    // Kept so that the fixture's own context can be made current again at the end.
    GLESv2Context* gles3 = ctx;
    auto* gles2ctx = static_cast<GLESv2Context*>(
        s_gles->createGLESContext(2, 0, &globalNameSpace, nullptr));
    ASSERT_NE(gles2ctx, nullptr);
    nimbrel::test::setTestCurrentGLESContext(gles2ctx);
    s_gles->initContext(gles2ctx, group);
    EXPECT_EQ(gles2ctx->boundTransformFeedbackData(), nullptr);

    // Each of these needs the bound record, which is null here; the expected outcome is an error
    // rather than a null dereference.
    const std::vector<std::function<void()>> refused = {
        [] { gles2::glBeginTransformFeedback(GL_TRIANGLES); },
        [] { gles2::glEndTransformFeedback(); },
        [] { gles2::glPauseTransformFeedback(); },
        [] { gles2::glResumeTransformFeedback(); },
    };
    for (const auto& call : refused) EXPECT_EQ(quietError(call), kInvalidOperation);
    GLint value = 0xDEAD;
    EXPECT_EQ(quietError([&] {
                  gles2::glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &value);
              }),
              kInvalidOperation);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(gles2ctx->getIndexedBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, 0), 0u);
    // Called on the context itself, below the entry points and their checks. No value is compared
    // afterwards: the calls only have to return without touching the absent record.
    gles2ctx->bindIndexedBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 5, 0, 16);
    gles2ctx->unbindBuffer(5);
    EXPECT_FALSE(gles2::glIsTransformFeedback(0));

    s_gles->deleteGLESContext(gles2ctx);
    // The fixture's teardown expects its own context to be current.
    nimbrel::test::setTestCurrentGLESContext(gles3);
}

// A record of 4 bindings: 1 bound whole, 3 a range, 0 and 2 unbound.
std::shared_ptr<TransformFeedbackData> fourBindings(GLuint wholeBuffer, GLuint rangeBuffer) {
    auto record = std::make_shared<TransformFeedbackData>();
    record->setMaxBindings(4);
    // The last argument marks a bind of the whole buffer, which decides between glBindBufferBase
    // and glBindBufferRange on restore.
    record->bindIndexedBuffer(1, wholeBuffer, 0, 64, 0, true);
    record->bindIndexedBuffer(3, rangeBuffer, 16, 32, 0, false);
    record->bindIndexedBuffer(9, rangeBuffer, 0, 4, 0, false);  // past the table: ignored
    // Both flags are set on purpose, so the round trip can show that a loaded record comes back
    // idle.
    record->active = true;
    record->paused = true;
    return record;
}

// Host binds seen during restore, counted by wrappers that keep the real pointers beside them.
int g_baseBinds = 0;
int g_rangeBinds = 0;
decltype(D::glBindBufferBase) g_hostBindBase = nullptr;
decltype(D::glBindBufferRange) g_hostBindRange = nullptr;

TEST_F(Gles2TransformFeedback, RecordRoundTripsAndRestoresOneBindPerBoundEntry) {
    MemStream stream;
    fourBindings(7, 9)->onSave(&stream, 0);
    // A 4-byte tag, a 4-byte count and four bindings of 21 bytes, 92 bytes in all. A binding is
    // five big-endian 32-bit values followed by one flag byte.
    ASSERT_EQ(stream.unreadBytes(), 4 + 4 + 4 * 21);
    std::vector<uint8_t> saved(static_cast<size_t>(stream.unreadBytes()));
    stream.read(saved.data(), saved.size());
    // Rewinds the stream so that the loader below reads the same bytes that were just copied out.
    stream.resetRead();
    const std::vector<uint8_t> head = {0, 0, 0, 7, 0, 0, 0, 4};
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + 8), head);
    const std::vector<uint8_t> third = {0, 0, 0, 9, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0};
    // Entry 3 starts at byte 8 + 3 * 21 = 71 and runs to the end at 92.
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 8 + 3 * 21, saved.end()), third);
    // Entry 1 starts at byte 29, and its flag is the last of its 21 bytes, at 49.
    EXPECT_EQ(saved[8 + 21 + 20], 1);  // entry 1 bound whole

    ObjectDataPtr loadedData = ctx->loadObject(NamedObjectType::TRANSFORM_FEEDBACK, 5, &stream);
    ASSERT_NE(loadedData, nullptr);
    auto* loaded = static_cast<TransformFeedbackData*>(loadedData.get());
    ASSERT_EQ(loaded->bindings().size(), 4u);
    EXPECT_FALSE(loaded->active);
    EXPECT_FALSE(loaded->paused);
    // The bindings still hold the saved names 7 and 9; nothing exists on the host for them until
    // restore() has run.
    EXPECT_TRUE(loaded->needRestore());
    EXPECT_EQ(loaded->getIndexedBuffer(1), 7u);
    EXPECT_TRUE(loaded->bindings()[1].isBindBase);
    EXPECT_EQ(loaded->bindings()[3].offset, 16);
    EXPECT_EQ(loaded->bindings()[3].size, 32);
    EXPECT_EQ(loaded->getIndexedBuffer(4), 0u);

    // Restored onto new host objects, counting the host's buffer binds.
    GLuint hostObject = 0;
    D::glGenTransformFeedbacks(1, &hostObject);
    GLuint hostBuffers[2] = {};
    D::glGenBuffers(2, hostBuffers);
    for (GLuint buffer : hostBuffers) {
        D::glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        D::glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    }
    // Stands in for the share group's name mapping: saved names 5, 7 and 9 lead to the host
    // objects above, and everything else to 0.
    auto lookup = [&](NamedObjectType type, uint64_t name) -> int {
        if (type == NamedObjectType::TRANSFORM_FEEDBACK) {
            return static_cast<int>(name == 5 ? hostObject : 0);
        }
        if (type != NamedObjectType::VERTEXBUFFER) return 0;
        return static_cast<int>(name == 7 ? hostBuffers[0] : name == 9 ? hostBuffers[1] : 0);
    };
    g_hostBindBase = D::glBindBufferBase;
    g_hostBindRange = D::glBindBufferRange;
    D::glBindBufferBase = [](GLenum target, GLuint index, GLuint buffer) {
        ++g_baseBinds;
        g_hostBindBase(target, index, buffer);
    };
    D::glBindBufferRange = [](GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                              GLsizeiptr size) {
        ++g_rangeBinds;
        g_hostBindRange(target, index, buffer, offset, size);
    };
    loaded->restore(5, lookup);
    D::glBindBufferBase = g_hostBindBase;
    D::glBindBufferRange = g_hostBindRange;
    EXPECT_FALSE(loaded->needRestore());
    // Entry 1 was bound whole and entry 3 as a range, so each kind of bind happens once. The
    // unbound entries 0 and 2 cost no host call.
    EXPECT_EQ(g_baseBinds, 1);
    EXPECT_EQ(g_rangeBinds, 1);

    auto hostIndexed = [](GLenum pname, GLuint index) {
        GLint64 value = -1;
        D::glGetInteger64i_v(pname, index, &value);
        return value;
    };
    GLint boundObject = 0;
    D::glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &boundObject);
    // restore() leaves its object bound, so the indexed queries below read that object's state.
    EXPECT_EQ(static_cast<GLuint>(boundObject), hostObject);
    EXPECT_EQ(hostIndexed(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0), 0);
    EXPECT_EQ(hostIndexed(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 1), GLint64{hostBuffers[0]});
    EXPECT_EQ(hostIndexed(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 3), GLint64{hostBuffers[1]});
    EXPECT_EQ(hostIndexed(GL_TRANSFORM_FEEDBACK_BUFFER_START, 3), 16);
    EXPECT_EQ(hostIndexed(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 3), 32);
    EXPECT_EQ(D::glGetError(), kNoError);
    // The restore changed the host binding without the context knowing. Its object for name 0 is
    // put back before the deletion, which would otherwise drop the host to its own default object.
    D::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, ctx->getTransformFeedbackGlobalName(0));
    D::glDeleteTransformFeedbacks(1, &hostObject);
    D::glDeleteBuffers(2, hostBuffers);
}

TEST_F(Gles2TransformFeedback, LoaderCapsBindingsAndFailsCleanly) {
    auto load = [&](const std::vector<uint8_t>& data) {
        MemStream stream;
        stream.write(data.data(), data.size());
        testing::internal::CaptureStderr();
        ObjectDataPtr record = ctx->loadObject(NamedObjectType::TRANSFORM_FEEDBACK, 1, &stream);
        testing::internal::GetCapturedStderr();
        return record;
    };
    // The loader's limit comes from the host, so the cases are built around it instead of a fixed
    // number.
    const uint32_t limit = static_cast<uint32_t>(ctx->getCaps()->maxTransformFeedbackSeparateAttribs);
    ASSERT_GE(limit, 4u);
    // The count written in the head and the number of entries that follow are separate, so a
    // record can claim more than it carries. Tag and count are big-endian: tag 7 becomes the bytes
    // 0, 0, 0, 7.
    auto record = [](uint32_t tag, uint32_t count, size_t entries) {
        std::vector<uint8_t> out(8 + entries * 21, 0);  // zeroed bindings after the head
        for (int i = 0; i < 4; ++i) {
            out[i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
            out[4 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool loads;
    };
    // The huge count claims 4294967295 * 21 bytes, about 90 GB, and has to be refused without
    // allocating for it. The cut record has 4 of the 21 bytes of its one binding.
    const std::vector<Case> cases = {
        {"empty", record(7, 0, 0), true},
        {"at the host limit", record(7, limit, limit), true},
        {"above the host limit", record(7, limit + 1, limit + 1), false},
        {"a count far beyond the stream", record(7, 0xFFFFFFFFu, 1), false},
        {"cut short inside a binding", {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 5}, false},
        {"no count", {0, 0, 0, 7}, false},
        {"a sampler's tag", record(6, 0, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.bytes) != nullptr, c.loads) << c.what;
    }
    // Without a known host limit the loader still has a ceiling.
    MemStream stream;
    // All entries are really present in the stream, so the refusal can come only from the ceiling
    // and not from running out of data.
    const std::vector<uint8_t> many = record(7, TransformFeedbackData::kMaxLoadedBindings + 1,
                                             TransformFeedbackData::kMaxLoadedBindings + 1);
    stream.write(many.data(), many.size());
    testing::internal::CaptureStderr();
    // Built directly, without a context to supply a host limit. A constructor cannot return null,
    // so failure shows in loadFailed().
    EXPECT_TRUE(TransformFeedbackData(&stream).loadFailed());
    testing::internal::GetCapturedStderr();
}

}  // namespace
