// Debug output, the host driver performance test and the external semaphore and memory entries
// of the GLES 2/3 translator on Mesa's GLES: what reaches the host, what is refused, and the
// guest state the performance test must leave alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int kSize = 16;

// The position sits at location 0, so the program reads the same attribute that the performance
// test enables and points at a buffer.
const char* const kVertex =
    "#version 300 es\n"
    "layout(location = 0) in vec2 pos;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
// Opaque blue differs from the red picture the performance test expects, so pixels written through
// this program would show in the read-back.
const char* const kFragment =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(0.0, 0.0, 1.0, 1.0); }\n";

class Gles2Debug : public nimbrel::test::Gles2MesaTest<GLES_3_1, kSize, kSize> {
protected:
    // Reads through the dispatch table, past the translator's own records, so the answer is the
    // host's state. The value starts at -1, so a query that writes nothing cannot pass for a group
    // depth of 1 or 2.
    static GLint hostInteger(GLenum pname) {
        GLint value = -1;
        D::glGetIntegerv(pname, &value);
        return value;
    }
    // The messages in the host's log, oldest first; the log is emptied.
    static std::vector<std::string> takeLoggedMessages() {
        std::vector<std::string> messages;
        // The buffer is reused for each message. A message that does not fit in 1024 characters
        // with its terminator is not fetched, which would end the loop below early.
        std::vector<GLchar> text(1024);
        GLsizei length = 0;
        // Asks for one message per call; the host removes what it returns, so the loop ends at the
        // first call that returns 0, with the log empty. The null arguments skip the source, type,
        // id and severity.
        while (gles2::glGetDebugMessageLogKHR(1, static_cast<GLsizei>(text.size()), nullptr,
                                              nullptr, nullptr, nullptr, &length,
                                              text.data()) == 1) {
            messages.emplace_back(text.data());
        }
        return messages;
    }
    // Id 7 matters to the callers: the callback test looks for 0x7 in the translator's output, and
    // the bounded test silences ids 7 and 8. The length of -1 means that the text is
    // null-terminated.
    static void insertMessage(const char* text) {
        gles2::glDebugMessageInsertKHR(GL_DEBUG_SOURCE_APPLICATION_KHR, GL_DEBUG_TYPE_MARKER_KHR,
                                       7, GL_DEBUG_SEVERITY_NOTIFICATION_KHR, -1, text);
    }

    // Static, because the callback is a plain function without access to the fixture, and atomic,
    // because a host may deliver debug messages from another thread. Nothing resets it, so the
    // count covers every test in the process.
    static inline std::atomic<int> s_guestCallbackCalls{0};
    static void GL_APIENTRY guestCallback(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*,
                                          const void*) {
        ++s_guestCallbackCalls;
    }
};

TEST_F(Gles2Debug, KhrFormsReachTheHostAndUnsuffixedFormsAreRefused) {
    gles2::glEnable(GL_DEBUG_OUTPUT_KHR);
    // Empties the log, so that messages from before this point cannot disturb the checks below.
    // The other tests of the log start in the same way.
    takeLoggedMessages();

    gles2::glPushDebugGroupKHR(GL_DEBUG_SOURCE_APPLICATION_KHR, 1, -1, "group");
    // The default group counts as one level, so a single push gives a depth of 2 and the matching
    // pop gives 1 again.
    EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 2);
    insertMessage("first marker");
    std::vector<std::string> logged = takeLoggedMessages();
    // The push itself is logged by the host as well.
    ASSERT_FALSE(logged.empty());
    // Looks at the newest entry alone, because the push has put its own message in front of the
    // marker.
    EXPECT_EQ(logged.back(), "first marker");
    gles2::glPopDebugGroupKHR();
    EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 1);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Drops the message that the pop left behind. Without this the check for an empty log after
    // the refused calls would fail.
    takeLoggedMessages();

    // The unsuffixed forms never reach the host: the group stack and the log stay as they are.
    struct Refused {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas in the table captures
        // anything.
        void (*call)();
    };
    const Refused refused[] = {
        {"glPushDebugGroup",
         [] { gles2::glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 2, -1, "unsuffixed"); }},
        {"glPopDebugGroup", [] { gles2::glPopDebugGroup(); }},
        {"glDebugMessageInsert",
         [] {
             gles2::glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, 8,
                                         GL_DEBUG_SEVERITY_NOTIFICATION, -1, "unsuffixed");
         }},
        {"glDebugMessageControl",
         [] {
             // If it got through, this call would switch off messages of every source, type and
             // severity. The second marker further down shows that it did not.
             gles2::glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr,
                                          GL_FALSE);
         }},
        {"glDebugMessageCallback", [] { gles2::glDebugMessageCallback(guestCallback, nullptr); }},
        {"glGetDebugMessageLog",
         [] {
             // The return value is checked inside the lambda, because the table's function type
             // returns nothing. A refused query reports 0 messages.
             EXPECT_EQ(gles2::glGetDebugMessageLog(1, 0, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr),
                       0u);
         }},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        r.call();
        // The error belongs to the translator and reading it clears it for the next round. The
        // host's own error must stay clear too: a pop that reached the host at depth 1, for
        // example, would raise a stack underflow there.
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
        EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 1);
    }
    EXPECT_TRUE(takeLoggedMessages().empty());
    // Still on: the refused control call did not reach the host.
    insertMessage("second marker");
    // Compares the whole log, so a leftover message from one of the refused calls would fail here
    // as well as a missing marker.
    EXPECT_EQ(takeLoggedMessages(), std::vector<std::string>{"second marker"});
    gles2::glDisable(GL_DEBUG_OUTPUT_KHR);
}

TEST_F(Gles2Debug, GuestCallbackIsNeverCalledAndTheTranslatorLogsInstead) {
    gles2::glEnable(GL_DEBUG_OUTPUT_KHR);
    takeLoggedMessages();
    static int userParam = 0;
    // The translator accepts the guest's function without an error, yet the checks below show that
    // messages end up on stderr and that the guest's function is not run.
    gles2::glDebugMessageCallbackKHR(guestCallback, &userParam);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    CaptureStderr();
    insertMessage("routed marker");
    // The text is read directly after the insertion, so the translator's line has to be written by
    // the time the insert call returns.
    const std::string err = GetCapturedStderr();
    // The id 7 given by insertMessage appears here in hexadecimal.
    EXPECT_NE(err.find("host GL debug message 0x7"), std::string::npos) << err;
    EXPECT_NE(err.find("routed marker"), std::string::npos) << err;
    EXPECT_EQ(s_guestCallbackCalls.load(), 0);
    // While a callback is installed the host does not keep messages in its log.
    EXPECT_TRUE(takeLoggedMessages().empty());

    // A null callback removes the translator's: messages go to the log again.
    gles2::glDebugMessageCallbackKHR(nullptr, &userParam);
    insertMessage("logged marker");
    EXPECT_EQ(takeLoggedMessages(), std::vector<std::string>{"logged marker"});
    EXPECT_EQ(s_guestCallbackCalls.load(), 0);
    gles2::glDisable(GL_DEBUG_OUTPUT_KHR);
}

// The forms for guest memory read no byte past what the caller holds.
TEST_F(Gles2Debug, BoundedFormsReadOnlyTheCallersBytes) {
    gles2::glEnable(GL_DEBUG_OUTPUT_KHR);
    takeLoggedMessages();
    // There is no terminator, so a search for one that ignored the byte count would run off the
    // end of the array.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    struct Case {
        const char* what;
        GLsizei length;
        const char* text;
        // The number of bytes the caller holds. With length -1 the terminator must lie within
        // them: "xyz" takes three characters and a terminator, which just fits in 4, while four
        // letters without a terminator are refused.
        GLsizei dataSize;
        const char* logged;  // null: refused
    };
    const Case cases[] = {
        {"explicit length within the bytes", 3, unterminated, 4, "abc"},
        {"explicit length past the bytes", 5, unterminated, 4, nullptr},
        {"terminated within the bytes", -1, "xyz", 4, "xyz"},
        {"no terminator within the bytes", -1, unterminated, 4, nullptr},
        {"negative byte count", 1, unterminated, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gles2::glDebugMessageInsertKHRWithDataSize(GL_DEBUG_SOURCE_APPLICATION_KHR,
                                                   GL_DEBUG_TYPE_MARKER_KHR, 7,
                                                   GL_DEBUG_SEVERITY_NOTIFICATION_KHR, c.length,
                                                   c.text, c.dataSize);
        // The same text and sizes go through the group form before any error is read. In the
        // refused cases one error stands for both calls, and the unchanged depth together with the
        // empty log shows that neither reached the host.
        gles2::glPushDebugGroupKHRWithDataSize(GL_DEBUG_SOURCE_APPLICATION_KHR, 1, c.length,
                                               c.text, c.dataSize);
        if (c.logged) {
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            // The push went through, so the depth is 2. The pop that follows keeps the stack at 1
            // for the next case.
            EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 2);
            gles2::glPopDebugGroupKHR();
            // The message, then the group's push and pop.
            EXPECT_EQ(takeLoggedMessages(),
                      (std::vector<std::string>{c.logged, c.logged, c.logged}));
        } else {
            EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
            EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 1);
            EXPECT_TRUE(takeLoggedMessages().empty());
        }
    }
    // Two ids need eight bytes.
    const GLuint ids[2] = {7, 8};
    // A size of 4 covers one id of the two that are announced, so the call has to be refused
    // instead of reading the second id from beyond the caller's bytes.
    gles2::glDebugMessageControlKHRWithDataSize(GL_DEBUG_SOURCE_APPLICATION_KHR,
                                                GL_DEBUG_TYPE_MARKER_KHR, GL_DONT_CARE, 2, ids,
                                                GL_FALSE, 4);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gles2::glDebugMessageControlKHRWithDataSize(GL_DEBUG_SOURCE_APPLICATION_KHR,
                                                GL_DEBUG_TYPE_MARKER_KHR, GL_DONT_CARE, 2, ids,
                                                GL_FALSE, 8);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Carries id 7, the first of the two disabled ids, so an empty log proves that the accepted
    // control call took effect on the host.
    insertMessage("silenced");
    EXPECT_TRUE(takeLoggedMessages().empty());
    // Switches both ids on again through the form without a size, undoing the filter set above.
    gles2::glDebugMessageControlKHR(GL_DEBUG_SOURCE_APPLICATION_KHR, GL_DEBUG_TYPE_MARKER_KHR,
                                    GL_DONT_CARE, 2, ids, GL_TRUE);
    gles2::glDisable(GL_DEBUG_OUTPUT_KHR);
}

// Presence comes from the host's extension string: the host's loader resolves every name.
TEST_F(Gles2Debug, EntriesOfExtensionsTheHostLacksAreRefusedWithoutAHostCall) {
    GLSupport& caps = GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2);
    // The flags are changed through this reference, so the context under test must be using the
    // very same object. Otherwise the changes below would have no effect on it.
    ASSERT_EQ(ctx->getCaps(), &caps);
    ASSERT_TRUE(caps.khrDebug);
    // The host function is resolved, so the refusal that follows can come from the flag alone and
    // not from a missing entry point.
    ASSERT_NE(D::glPushDebugGroupKHR, nullptr);
    caps.khrDebug = false;
    gles2::glPushDebugGroupKHR(GL_DEBUG_SOURCE_APPLICATION_KHR, 1, -1, "group");
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(hostInteger(GL_DEBUG_GROUP_STACK_DEPTH_KHR), 1);
    EXPECT_EQ(gles2::glGetDebugMessageLogKHR(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
              0u);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    // Puts the flag back for whatever uses these capabilities next. The checks since it was
    // cleared are EXPECTs, which do not leave the test, so this line is reached even when one of
    // them fails.
    caps.khrDebug = true;

    // This host has memory objects but no semaphores; descriptors are its only handles, and
    // they suffice for interop.
    EXPECT_TRUE(caps.memoryObject && caps.memoryObjectFd);
    EXPECT_FALSE(caps.semaphore);
    EXPECT_TRUE(s_gles->vulkanInteropSupported());
    struct Refused {
        const char* name;
        void (*call)();
    };
    const Refused refused[] = {
        {"glGenSemaphoresEXT",
         [] {
             // 99 is a marker value: a refused call must leave the caller's array as it was,
             // without even writing a zero.
             GLuint s = 99;
             gles2::glGenSemaphoresEXT(1, &s);
             EXPECT_EQ(s, 99u);
         }},
        {"glIsSemaphoreEXT", [] { EXPECT_EQ(gles2::glIsSemaphoreEXT(1), GL_FALSE); }},
        {"glImportSemaphoreFdEXT",
         [] { gles2::glImportSemaphoreFdEXT(1, GL_HANDLE_TYPE_OPAQUE_FD_EXT, -1); }},
        {"glWaitSemaphoreEXT",
         [] { gles2::glWaitSemaphoreEXT(1, 0, nullptr, 0, nullptr, nullptr); }},
        {"glSignalSemaphoreEXT",
         [] { gles2::glSignalSemaphoreEXT(1, 0, nullptr, 0, nullptr, nullptr); }},
        {"glImportSemaphoreWin32HandleEXT",
         [] { gles2::glImportSemaphoreWin32HandleEXT(1, 0x9588, nullptr); }},
        {"glImportMemoryWin32HandleEXT",
         [] { gles2::glImportMemoryWin32HandleEXT(1, 64, 0x9587, nullptr); }},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        r.call();
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
        // A clear host error shows that the host did not receive a call it would have rejected.
        EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Without the memory-object extension nothing is created on the host.
    caps.memoryObject = false;
    GLuint memory = 0;
    gles2::glCreateMemoryObjectsEXT(1, &memory);
    EXPECT_EQ(memory, 0u);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    caps.memoryObject = true;
    // The same call now succeeds with nothing but the flag changed, which ties the earlier refusal
    // to that flag.
    gles2::glCreateMemoryObjectsEXT(1, &memory);
    EXPECT_NE(memory, 0u);
    EXPECT_EQ(gles2::glIsMemoryObjectEXT(memory), GL_TRUE);
    gles2::glDeleteMemoryObjectsEXT(1, &memory);
    EXPECT_EQ(gles2::glIsMemoryObjectEXT(memory), GL_FALSE);
}

TEST_F(Gles2Debug, PerformanceTestTimesItsDrawsAndLeavesGuestStateAndPixelsAlone) {
    // Guest state: a program, a vertex array with attribute 0 on a buffer, a clear colour, a
    // viewport and a red picture in its framebuffer.
    const GLuint program = gles2::glCreateProgram();
    for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}}) {
        const GLuint shader = gles2::glCreateShader(type);
        gles2::glShaderSource(shader, 1, &text, nullptr);
        gles2::glCompileShader(shader);
        gles2::glAttachShader(program, shader);
        // A shader that is still attached is merely flagged for deletion here. It goes away when
        // the program that holds it is deleted at the end of the test.
        gles2::glDeleteShader(shader);
    }
    gles2::glLinkProgram(program);
    GLuint buffer = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const float data[4] = {};
    gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(data), data, GL_STATIC_DRAW);
    GLuint vao = 0;
    gles2::glGenVertexArrays(1, &vao);
    gles2::glBindVertexArray(vao);
    gles2::glEnableVertexAttribArray(0);
    // With an array buffer bound, the null pointer means byte offset 0 in that buffer.
    gles2::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Four different numbers, so that swapped or partly restored values would be noticed.
    gles2::glViewport(1, 2, 3, 4);
    gles2::glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    gles2::glClear(GL_COLOR_BUFFER_BIT);
    // Set after the clear, so the picture is red while the current clear colour is green. A stray
    // clear with the guest's colour would turn the pixel read below from red to green.
    gles2::glClearColor(0.0f, 0.5f, 0.0f, 1.0f);

    struct HostState {
        GLint viewport[4], program, arrayBuffer, drawFramebuffer, readFramebuffer, vertexArray;
        GLint enabled0, enabled1, binding0;
        GLfloat clearColor[4];
    };
    // Asks the host directly, since the point is what the host is left with. The attribute values
    // belong to the vertex array bound at the time, so they are comparable while the same one is
    // bound.
    auto hostState = [] {
        HostState s{};
        D::glGetIntegerv(GL_VIEWPORT, s.viewport);
        D::glGetFloatv(GL_COLOR_CLEAR_VALUE, s.clearColor);
        D::glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.arrayBuffer);
        D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.drawFramebuffer);
        D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.readFramebuffer);
        D::glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertexArray);
        D::glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &s.enabled0);
        D::glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &s.enabled1);
        D::glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &s.binding0);
        return s;
    };
    gles2::glUseProgram(program);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const HostState before = hostState();
    // With a program of 0 the later comparison would hold even if the performance test had unbound
    // the guest's program.
    ASSERT_NE(before.program, 0);

    uint64_t wall = 0;
    uint64_t cpu = 0;
    // Both streams are needed: the summary of the draws goes to stdout and the progress line to
    // stderr.
    CaptureStdout();
    CaptureStderr();
    gles2::glTestHostDriverPerformance(1000, &wall, &cpu);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_GT(wall, 0u);
    EXPECT_GT(cpu, 0u);
    EXPECT_NE(out.find("Drew 1000 times in "), std::string::npos) << out;
    EXPECT_NE(err.find("glTestHostDriverPerformance: begin count 1000"), std::string::npos);
    EXPECT_EQ(err.find("Failed to"), std::string::npos) << err;
    EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    const HostState after = hostState();
    // The arrays are copied into vectors because comparing them directly would compare addresses
    // and not contents.
    EXPECT_EQ(std::vector<GLint>(after.viewport, after.viewport + 4),
              std::vector<GLint>(before.viewport, before.viewport + 4));
    EXPECT_EQ(std::vector<GLfloat>(after.clearColor, after.clearColor + 4),
              std::vector<GLfloat>(before.clearColor, before.clearColor + 4));
    EXPECT_EQ(after.program, before.program);
    EXPECT_EQ(after.arrayBuffer, before.arrayBuffer);
    EXPECT_EQ(after.drawFramebuffer, before.drawFramebuffer);
    EXPECT_EQ(after.readFramebuffer, before.readFramebuffer);
    EXPECT_EQ(after.vertexArray, before.vertexArray);
    EXPECT_EQ(after.enabled0, before.enabled0);
    EXPECT_EQ(after.enabled1, before.enabled1);
    EXPECT_EQ(after.binding0, before.binding0);

    // The guest's picture is untouched (the test draws into a framebuffer of its own).
    gles2::glUseProgram(0);
    std::vector<uint8_t> pixel(4, 0);
    // A clear ignores the viewport, so the corner pixel is red although the guest's viewport
    // starts at (1, 2).
    D::glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    EXPECT_EQ(pixel, (std::vector<uint8_t>{255, 0, 0, 255}));

    // No draws: the times are still written.
    wall = cpu = UINT64_MAX;
    CaptureStdout();
    gles2::glTestHostDriverPerformance(0, &wall, &cpu);
    EXPECT_NE(GetCapturedStdout().find("Drew 0 times in "), std::string::npos);
    // The start value of UINT64_MAX is not a plausible time, so any other value means that the
    // call wrote its result, zero included.
    EXPECT_NE(wall, UINT64_MAX);
    EXPECT_NE(cpu, UINT64_MAX);

    gles2::glBindVertexArray(0);
    gles2::glDeleteVertexArrays(1, &vao);
    gles2::glDeleteBuffers(1, &buffer);
    gles2::glDeleteProgram(program);
}

TEST_F(Gles2Debug, WithoutAContextNothingIsWritten) {
    // Takes the current context away, so each of the following entries has to stop at its context
    // check.
    nimbrel::test::setTestCurrentGLESContext(nullptr);
    uint64_t wall = 7;
    uint64_t cpu = 7;
    CaptureStderr();
    gles2::glTestHostDriverPerformance(10, &wall, &cpu);
    // Entries that return a value must still return something harmless without a context: 0
    // messages here and GL_FALSE for the semaphore below.
    EXPECT_EQ(gles2::glGetDebugMessageLogKHR(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
              0u);
    EXPECT_EQ(gles2::glIsSemaphoreEXT(1), GL_FALSE);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("glTestHostDriverPerformance"), std::string::npos);
    EXPECT_NE(err.find("null ctx"), std::string::npos);
    // Both outputs keep their start value of 7, unlike the run with zero draws, which does write
    // them.
    EXPECT_EQ(wall, 7u);
    EXPECT_EQ(cpu, 7u);
    // Makes the fixture's context current again for the code that runs after the test body.
    nimbrel::test::setTestCurrentGLESContext(ctx);
}

}  // namespace
