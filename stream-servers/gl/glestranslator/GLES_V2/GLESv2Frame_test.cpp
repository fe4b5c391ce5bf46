// The entry-point frame, the interface table and the guest-facing checks of buffers, vertex
// arrays and indexed queries, over a small fake host (no GL context).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/FakeHostGlNames.h"
#include "tests/support/TestGLEScontext.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using nimbrel::test::FakeHostGlNames;

namespace {

// Drives the GLES 2/3 entry points against host function pointers replaced by small lambdas, then
// checks guest-visible results, captured log lines and counts of host calls. t_current plays EGL's
// current context for the thread: currentContext() hands it to the translator through the
// EGLiface, so a test switches or drops contexts by assigning it. The fixture builds a fresh
// context and share group around each of its tests. The interface pointer, the host entries and
// the g_ globals outlive a test, which is why the first test must come before any interface is
// handed over and some tests put values back.
thread_local GLEScontext* t_current = nullptr;
GLEScontext* currentContext() { return t_current; }

// Host calls the tests look at, by entry name.
std::map<std::string, int> g_hostCalls;
// The fake host's answer to glGetError. Unlike a real GL error flag it is not cleared by being
// read, and installFakeHost() does not reset it, so a test that sets it has to restore
// GL_NO_ERROR.
GLenum g_hostError = GL_NO_ERROR;

// The lambdas capture nothing, so whatever they record goes to globals. Clearing the counts here
// lets each fixture test compare against absolute numbers. Entries a test replaces itself return
// to these versions at the next SetUp, but only if they are listed here.
void installFakeHost() {
    FakeHostGlNames::install();
    g_hostCalls.clear();
    D::glGetError = [] { return g_hostError; };
    D::glGetString = [](GLenum name) -> const GLubyte* {
        return reinterpret_cast<const GLubyte*>(name == GL_VERSION ? "OpenGL ES 3.1 Fake" : "");
    };
    // Whatever limit is asked for, the answer is 4. The indexed-buffer test rests on this: its
    // uniform binding table has the indices 0 to 3.
    D::glGetIntegerv = [](GLenum, GLint* out) { *out = 4; };
    D::glEnable = [](GLenum) {};
    D::glBindTexture = [](GLenum, GLuint) {};
    D::glDisable = [](GLenum) {};
    D::glBindBuffer = [](GLenum, GLuint) { ++g_hostCalls["glBindBuffer"]; };
    D::glBufferData = [](GLenum, GLsizeiptr, const void*, GLenum) { ++g_hostCalls["glBufferData"]; };
    D::glBufferSubData = [](GLenum, GLintptr, GLsizeiptr, const void*) {
        ++g_hostCalls["glBufferSubData"];
    };
    D::glBindBufferRange = [](GLenum, GLuint, GLuint, GLintptr, GLsizeiptr) {
        ++g_hostCalls["glBindBufferRange"];
    };
    D::glBindBufferBase = [](GLenum, GLuint, GLuint) { ++g_hostCalls["glBindBufferBase"]; };
    D::glBindVertexArray = [](GLuint) { ++g_hostCalls["glBindVertexArray"]; };
    // Counted so that a test can show indexed queries being answered without the host.
    D::glGetIntegeri_v = [](GLenum, GLuint, GLint* out) {
        ++g_hostCalls["glGetIntegeri_v"];
        *out = 0;
    };
}

// The translator keeps the pointer it is given, so the interface is a function-local static that
// is built once and lives as long as the process. Each SetUp hands over the same address.
EGLiface& fakeEglIface() {
    static EGLiface iface = [] {
        EGLiface i;
        i.getGLESContext = currentContext;
        return i;
    }();
    return iface;
}

// Runs first: the translator has no EGL interface yet.
TEST(GLESv2FrameTest, WithoutEglInterfaceNothingHappens) {
    // The interface pointer is still null here, so frameContext() fails before it asks for a
    // context. glGetError then returns the macro's fallback value, and glClearColor returns
    // without touching the host. Once a fixture has run, this state does not come back.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles2::glClearColor(1, 0, 0, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(":glGetError:"), std::string::npos) << log;
    // Matching the newline as well pins the message to the end of its log line.
    EXPECT_NE(log.find("error null s_eglIface\n"), std::string::npos) << log;
}

// Gives each test an initialised 3.1 context that is current on the thread, with its own name
// space and share group.
class GLESv2ContextFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake entries have to be in place before the context is initialised, because the
        // context's limits come from the host's answers.
        installFakeHost();
        // Selects the paths for a host that is itself GLES, so the format substitutions and the
        // sRGB and depth-clamp switching meant for a desktop host stay out of these tests.
        setGles2Gles(true);
        iface = static_translator_glesv2_getIfaces(&fakeEglIface());
        ASSERT_NE(iface, nullptr);
        // Has to precede createGLESContext(): a request above the highest version gives null, and
        // 3.1 is asked for next.
        iface->setMaxGlesVersion(GLES_3_1);
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = iface->createGLESContext(3, 1, &globalNameSpace, nullptr);
        ASSERT_NE(ctx, nullptr);
        t_current = ctx;
        iface->initContext(ctx, group);
        ASSERT_TRUE(ctx->isInitialized());
    }
    // The context stops being current first, so no entry point can reach it while it is taken
    // apart. It then gives up its share group, is deleted, and the fixture's own group reference
    // goes. The fake host is removed last, so the releases before it still find its entries. gtest
    // also runs this after a failed assertion in SetUp; a null ctx is accepted by both calls.
    void TearDown() override {
        t_current = nullptr;
        iface->setShareGroup(ctx, nullptr);
        iface->deleteGLESContext(ctx);
        group.reset();
        FakeHostGlNames::uninstall();
    }
    // The downcast holds because ctx comes from this translator's own createGLESContext().
    GLESv2Context* v2() { return static_cast<GLESv2Context*>(ctx); }

    GLESiface* iface = nullptr;
    // Declared before group, which holds a pointer to it: members are destroyed in reverse order,
    // so the name space outlives the group.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLEScontext* ctx = nullptr;
};

TEST_F(GLESv2ContextFixture, PendingErrorIsReportedOnceThenTheHostIsAsked) {
    testing::internal::CaptureStderr();
    // Both failures are logged, but the context holds a single pending error. The log therefore
    // contains 0x501 from glClear, while glGetError reports the later GL_INVALID_ENUM.
    gles2::glClear(0x1);              // GL_INVALID_VALUE
    gles2::glBlendEquation(0x1234);   // GL_INVALID_ENUM, replaces it
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(":glClear:"), std::string::npos) << log;
    EXPECT_NE(log.find("error 0x501\n"), std::string::npos) << log;
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // The previous glGetError consumed the pending error, so this one falls through to the host
    // and returns its code.
    g_hostError = GL_OUT_OF_MEMORY;
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    g_hostError = GL_NO_ERROR;
}

TEST_F(GLESv2ContextFixture, ContextsAboveTheHighestVersionAreRefused) {
    iface->setMaxGlesVersion(GLES_3_0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iface->createGLESContext(3, 1, &globalNameSpace, nullptr), nullptr);
    EXPECT_EQ(iface->createGLESContext(4, 0, &globalNameSpace, nullptr), nullptr);
    EXPECT_EQ(iface->createGLESContext(1, 1, &globalNameSpace, nullptr), nullptr);
    // Called only to end the capture; the text is not looked at. gtest allows one stderr capture
    // at a time, so a capture left open would break the next one.
    testing::internal::GetCapturedStderr();
    GLEScontext* gles3 = iface->createGLESContext(3, 0, &globalNameSpace, nullptr);
    ASSERT_NE(gles3, nullptr);
    EXPECT_EQ(gles3->getMajorVersion(), 3);
    iface->deleteGLESContext(gles3);
    // Null contexts are accepted by both calls and do nothing.
    iface->deleteGLESContext(nullptr);
    iface->setShareGroup(nullptr, group);
}

TEST_F(GLESv2ContextFixture, ExtensionLookupNeedsAContext) {
    // Names are matched exactly and with case: the core spelling without the suffix and the
    // all-lowercase one both give null. Different entries must also have different addresses,
    // which rules out one shared stub.
    EXPECT_NE(gles2::getProcAddressGles2("glEnableiEXT"), nullptr);
    EXPECT_NE(gles2::getProcAddressGles2("glEnableiEXT"),
              gles2::getProcAddressGles2("glDisableiEXT"));
    EXPECT_EQ(gles2::getProcAddressGles2("glEnablei"), nullptr);
    EXPECT_EQ(gles2::getProcAddressGles2("glenableiext"), nullptr);
    // Even a known name gives null without a current context. TearDown clears t_current anyway, so
    // nothing is restored here.
    t_current = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gles2::getProcAddressGles2("glEnableiEXT"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error null ctx"), std::string::npos);
}

// Every entry point of the lookup table that is built answers with its own address.
TEST_F(GLESv2ContextFixture, ExtensionLookupAnswersEveryBuiltEntry) {
    const std::pair<const char*, void*> rows[] = {
        {"glVertexAttribPointerWithDataSize",
         reinterpret_cast<void*>(gles2::glVertexAttribPointerWithDataSize)},
        {"glVertexAttribIPointerWithDataSize",
         reinterpret_cast<void*>(gles2::glVertexAttribIPointerWithDataSize)},
        {"glDrawArraysNullQUARN", reinterpret_cast<void*>(gles2::glDrawArraysNullQUARN)},
        {"glDrawElementsNullQUARN", reinterpret_cast<void*>(gles2::glDrawElementsNullQUARN)},
        {"glGetUnsignedBytevEXT", reinterpret_cast<void*>(gles2::glGetUnsignedBytevEXT)},
        {"glGetUnsignedBytei_vEXT", reinterpret_cast<void*>(gles2::glGetUnsignedBytei_vEXT)},
        {"glBufferStorageMemEXT", reinterpret_cast<void*>(gles2::glBufferStorageMemEXT)},
        {"glIsEnablediEXT", reinterpret_cast<void*>(gles2::glIsEnablediEXT)},
    };
    for (const auto& [name, fn] : rows) EXPECT_EQ(gles2::getProcAddressGles2(name), fn) << name;
}

// The other translator's context current on the thread is no context for these entry points.
TEST_F(GLESv2ContextFixture, AContextOfAnotherTranslatorIsNoContext) {
    // Its entry kind is not Gles2, so frameContext() turns it away before the static_cast to
    // GLESv2Context, and the log says "null ctx" although a context is current.
    nimbrel::test::TestGLEScontext gles1(&globalNameSpace, 1, 1);
    t_current = &gles1;
    testing::internal::CaptureStderr();
    gles2::glClearColor(1, 0, 0, 1);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(":glClearColor:"), std::string::npos) << log;
    EXPECT_NE(log.find("error null ctx\n"), std::string::npos) << log;
    // gles1 is destroyed when this scope ends, so the thread must stop pointing at it first.
    t_current = ctx;
}

TEST_F(GLESv2ContextFixture, BindingANeverGeneratedBufferCreatesIt) {
    // A generated name is only reserved: glIsBuffer stays false until the first bind. Name 77 was
    // never generated, yet binding it creates the object and gives it a host name in the share
    // group. The two binds make exactly two host calls.
    GLuint generated = 0;
    gles2::glGenBuffers(1, &generated);
    EXPECT_FALSE(gles2::glIsBuffer(generated));
    gles2::glBindBuffer(GL_ARRAY_BUFFER, generated);
    EXPECT_TRUE(gles2::glIsBuffer(generated));
    EXPECT_FALSE(gles2::glIsBuffer(77));
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 77);
    EXPECT_TRUE(gles2::glIsBuffer(77));
    EXPECT_NE(group->getGlobalName(NamedObjectType::VERTEXBUFFER, 77), 0u);
    EXPECT_EQ(g_hostCalls["glBindBuffer"], 2);
}

// Sizes and offsets a guest may send: each is refused with its error and no host call.
TEST_F(GLESv2ContextFixture, BadSizesAndOffsetsAreRefusedBeforeTheHost) {
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 5);
    const std::vector<uint8_t> bytes(64, 0xAB);
    gles2::glBufferData(GL_ARRAY_BUFFER, 64, bytes.data(), GL_STATIC_DRAW);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(g_hostCalls["glBufferData"], 1);

    // With a 64-byte buffer, 60 + 8 = 68 and 64 + 1 = 65 both pass the end. In the last two cases
    // offset + size does not fit a signed 64-bit value, so a check that simply added them would
    // see a negative sum and let them through. Reading the error after each call keeps the cases
    // independent.
    struct Case {
        GLintptr offset;
        GLsizeiptr size;
        GLenum error;
    };
    testing::internal::CaptureStderr();
    for (const Case& c : {Case{-1, 4, GL_INVALID_VALUE}, Case{0, -1, GL_INVALID_VALUE},
                          Case{60, 8, GL_INVALID_VALUE}, Case{64, 1, GL_INVALID_VALUE},
                          Case{INT64_MAX, 2, GL_INVALID_VALUE},
                          Case{1, INT64_MAX, GL_INVALID_VALUE}}) {
        gles2::glBufferSubData(GL_ARRAY_BUFFER, c.offset, c.size, bytes.data());
        EXPECT_EQ(gles2::glGetError(), c.error) << c.offset << " " << c.size;
    }
    gles2::glBufferData(GL_ARRAY_BUFFER, -1, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glBufferData(GL_ARRAY_BUFFER, 4, nullptr, 0x88E3);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // The target is a valid one but has no buffer bound, hence GL_INVALID_OPERATION and not
    // GL_INVALID_ENUM.
    gles2::glBufferData(GL_PIXEL_PACK_BUFFER, 4, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_hostCalls["glBufferSubData"], 0);
    EXPECT_EQ(g_hostCalls["glBufferData"], 1);

    GLint size = 0;
    // The refused calls left the record alone, so the size is still 64. A write of 4 bytes at 60
    // ends exactly at 64 and is accepted.
    gles2::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 64);
    gles2::glBufferSubData(GL_ARRAY_BUFFER, 60, 4, bytes.data());
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(g_hostCalls["glBufferSubData"], 1);
}

// The size the fake host claims for the buffer, and below it the size last passed to its
// glBufferData.
GLint64 g_hostBufferSize = 0;
GLsizeiptr g_hostBufferAsked = 0;

// Sizes are 64-bit: past the shadow limit the host alone holds the contents, and the record
// takes the size the host answers.
TEST_F(GLESv2ContextFixture, BufferSizesPastTheShadowLimitGoToTheHost) {
    D::glBufferData = [](GLenum, GLsizeiptr size, const void*, GLenum) {
        g_hostBufferAsked = size;
    };
    D::glGetBufferParameteri64v = [](GLenum, GLenum, GLint64* out) { *out = g_hostBufferSize; };
    gles2::glBindBuffer(GL_ARRAY_BUFFER, 5);
    const uint8_t bytes[8] = {};
    // 3 << 30 is 3221225472, just past what a GLint holds, and the shift is done in 64 bits
    // because 3 is converted first. INT64_MAX is the largest size a guest can pass.
    for (const GLsizeiptr size : {GLsizeiptr(3) << 30, GLsizeiptr{INT64_MAX}}) {
        for (const bool hostTakesIt : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << (hostTakesIt ? " taken" : " refused"));
            // A host that could not allocate answers 0. The record must follow that answer and not
            // the size requested, or later range checks would allow writes into storage that does
            // not exist.
            g_hostBufferSize = hostTakesIt ? size : 0;
            gles2::glBufferData(GL_ARRAY_BUFFER, size, nullptr, GL_DYNAMIC_DRAW);
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            EXPECT_EQ(g_hostBufferAsked, size);
            EXPECT_EQ(ctx->getBufferObj(5)->getSize(), static_cast<uint64_t>(g_hostBufferSize));
            GLint size32 = -1;
            gles2::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size32);
            EXPECT_EQ(size32, hostTakesIt ? INT32_MAX : 0);  // clamped to a GLint
            if (!hostTakesIt) continue;
            const int calls = g_hostCalls["glBufferSubData"];
            // size - 8 plus 8 ends exactly at the end and reaches the host. One byte further, size
            // - 7 plus 8, is refused; for INT64_MAX that sum would overflow. The count therefore
            // grows by one, not two.
            gles2::glBufferSubData(GL_ARRAY_BUFFER, size - 8, 8, bytes);
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            testing::internal::CaptureStderr();
            gles2::glBufferSubData(GL_ARRAY_BUFFER, size - 7, 8, bytes);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
            EXPECT_EQ(g_hostCalls["glBufferSubData"], calls + 1);
        }
    }
    // installFakeHost() does not set this entry, so it would otherwise stay in place for the tests
    // that follow.
    D::glGetBufferParameteri64v = nullptr;
}

// Indices past the context's binding tables: the recorded tables stay unchanged, the queries
// give GL_INVALID_VALUE with a zeroed answer.
TEST_F(GLESv2ContextFixture, OutOfRangeIndicesAreRefused) {
    GLESv2Context* c = v2();
    const GLuint uniforms = static_cast<GLuint>(c->indexedBufferCount(GL_UNIFORM_BUFFER));
    ASSERT_EQ(uniforms, 4u);  // the fake host's limit
    gles2::glBindBufferBase(GL_UNIFORM_BUFFER, uniforms - 1, 9);
    gles2::glBindBufferRange(GL_UNIFORM_BUFFER, uniforms, 9, 0, 4);
    // Read as a signed value this index is -1, which a signed upper-bound check would let through
    // to the table.
    gles2::glBindBufferRange(GL_UNIFORM_BUFFER, 0xFFFFFFFFu, 9, 0, 4);
    EXPECT_EQ(g_hostCalls["glBindBufferRange"], 2);  // the host still decides

    GLint value = 0;
    gles2::glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, uniforms - 1, &value);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    testing::internal::CaptureStderr();
    for (GLenum target : {GL_UNIFORM_BUFFER_BINDING, GL_TRANSFORM_FEEDBACK_BUFFER_BINDING,
                          GL_SHADER_STORAGE_BUFFER_BINDING, GL_ATOMIC_COUNTER_BUFFER_BINDING}) {
        // Index 4 is the first one past a four-entry table. The largest values catch index
        // arithmetic or comparisons done in signed 32 bits.
        for (GLuint index : {4u, 5u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            // Filled with a pattern so that a zero afterwards proves the call wrote the answer.
            GLint answer = 0x55555555;
            gles2::glGetIntegeri_v(target, index, &answer);
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
            GLint64 wide = 0x5555555555555555;
            gles2::glGetInteger64i_v(target, index, &wide);
            EXPECT_EQ(wide, 0);
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
        }
    }
    testing::internal::GetCapturedStderr();
    // This covers the valid query for index 3 too: its answer, 9, is the guest's buffer name from
    // the context's own table.
    EXPECT_EQ(g_hostCalls["glGetIntegeri_v"], 0);

    // Negative counts.
    testing::internal::CaptureStderr();
    // The count is checked before the array is looked at, so a null array goes with it here.
    gles2::glGenBuffers(-1, nullptr);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glDeleteBuffers(-5, nullptr);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glGenVertexArrays(-1, nullptr);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glDeleteVertexArrays(-1, nullptr);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    testing::internal::GetCapturedStderr();
}

TEST_F(GLESv2ContextFixture, DeletingTheElementBufferClearsTheVertexArrayBinding) {
    GLuint vao = 0;
    gles2::glGenVertexArrays(1, &vao);
    gles2::glBindVertexArray(vao);
    // Buffer 3 sits at two kinds of binding point: the element array binding belongs to the vertex
    // array, the uniform binding to the context. Deleting the buffer has to clear both.
    gles2::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 3);
    gles2::glBindBuffer(GL_UNIFORM_BUFFER, 3);
    GLint bound = 0;
    gles2::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 3);
    const GLuint name = 3;
    gles2::glDeleteBuffers(1, &name);
    gles2::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(ctx->getBoundBuffer(GL_UNIFORM_BUFFER), 0u);
    EXPECT_FALSE(gles2::glIsBuffer(3));

    // A never-generated vertex array keeps the current state but binds host array 0.
    g_hostCalls.clear();
    gles2::glBindVertexArray(1234);
    EXPECT_EQ(v2()->getVertexArrayObject(), vao);
    EXPECT_EQ(g_hostCalls["glBindVertexArray"], 1);
    // Deleting the bound vertex array puts the binding back to 0.
    gles2::glDeleteVertexArrays(1, &vao);
    EXPECT_EQ(v2()->getVertexArrayObject(), 0u);
}

TEST_F(GLESv2ContextFixture, ExportedNoOpsReturnZero) {
    EXPECT_EQ(gles2::glIsRenderbufferEXT(1), GL_FALSE);
    EXPECT_EQ(gles2::glIsFramebufferEXT(1), GL_FALSE);
    EXPECT_EQ(gles2::glCheckFramebufferStatusEXT(GL_FRAMEBUFFER), 0u);
    gles2::glPushAttrib(0);
    gles2::glDepthRange(0.0, 1.0);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A host library that lacks the entry points every context needs: the table does not load,
// and the context made current on it stays unusable instead of calling null entries.
class EmptyGlLibrary : public GlLibrary {
public:
    // Together with the null getProcAddressThroughEngine below, this leaves the loader no way to
    // find a host function.
    void* findSymbol(const char*) override { return nullptr; }
};

TEST(GLESv2LoadFailureTest, AContextOnATableThatDidNotLoadIsUnusable) {
    // Drops the entries the fixture tests put in, so that none of them can pass for a loaded
    // function.
    GLDispatch::clearEntries();
    static EmptyGlLibrary library;
    // Static for the same reason as fakeEglIface(): the translator holds on to the pointer. The
    // library is static too, which lets the lambda return its address without a capture.
    static EGLiface failing = [] {
        EGLiface i;
        i.getGLESContext = currentContext;
        i.getGlLibrary = []() -> GlLibrary* { return &library; };
        i.getProcAddressThroughEngine = [](const char*) -> void* { return nullptr; };
        return i;
    }();
    GLESiface* iface = static_translator_glesv2_getIfaces(&failing);
    iface->setMaxGlesVersion(GLES_3_0);
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
    GLEScontext* ctx = iface->createGLESContext(3, 0, &globalNameSpace, nullptr);
    // Creating a context succeeds without a working host; the failure only shows once
    // initContext() runs.
    ASSERT_NE(ctx, nullptr);
    t_current = ctx;
    testing::internal::CaptureStderr();
    iface->initContext(ctx, group);
    EXPECT_FALSE(ctx->isInitialized());
    GLuint color = 0, depth = 0;
    // Nothing is expected of the names afterwards. The point is that the call returns instead of
    // jumping through a null host entry.
    ctx->initDefaultFramebuffer(8, 8, GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &color, &depth, 8, 8,
                                GL_RGBA8, GL_DEPTH24_STENCIL8, 0, &color, &depth);
    // t_current does name a context, but one that never got set up, so the frame reports "null
    // ctx" exactly as if there were none.
    gles2::glClearColor(1, 0, 0, 1);
    EXPECT_EQ(iface->getProcAddress("glEnableiEXT"), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the host GL function table did not load"), std::string::npos) << log;
    EXPECT_NE(log.find(":glClearColor:"), std::string::npos) << log;
    EXPECT_NE(log.find("error null ctx\n"), std::string::npos) << log;
    t_current = nullptr;
    iface->setShareGroup(ctx, nullptr);
    iface->deleteGLESContext(ctx);
}

}  // namespace
