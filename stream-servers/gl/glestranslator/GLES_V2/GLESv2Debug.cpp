// Debug output, the host driver performance test and the external semaphore entries. None of
// them keeps translator state; whether the host has an extension is decided from its extension
// string, never from a resolved pointer (the host's loader hands out one for any name).
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Metrics.h"
#include "base/System.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Each KHR entry below tests this flag together with its own function pointer: the flag says the
// host advertises the extension, and the pointer test keeps an unresolved entry from being called.
// Dropping either half lets a call through that the other cannot catch. A refusal is reported as
// GL_INVALID_OPERATION.
bool hostHasDebug(GLESv2Context* ctx) { return ctx->getCaps()->khrDebug; }
// The same pairing of flag and pointer for the semaphore entries. Importing a descriptor needs one
// more flag, semaphoreFd.
bool hostHasSemaphores(GLESv2Context* ctx) { return ctx->getCaps()->semaphore; }

// ---- Debug output.

// The host's messages, logged: at most kHostDebugLines in any window of kHostDebugWindow.
constexpr uint64_t kHostDebugLines = 20;
constexpr auto kHostDebugWindow = std::chrono::seconds(10);

// Installed on the host by glDebugMessageCallbackKHR in place of the guest's function. The user
// parameter is ignored, since nullptr is what gets registered with it.
void GL_APIENTRY logHostDebugMessage(GLenum source, GLenum type, GLuint id, GLenum severity,
                                     GLsizei length, const GLchar* message, const void*) {
    // The lock and the limiter are function statics, so all contexts in the process share one
    // budget of 20 lines per 10 seconds. A driver may call back from threads of its own, hence the
    // lock around the limiter.
    static std::mutex lock;
    static tavoro::base::RateLimiter limiter("host GL debug message", kHostDebugLines,
                                             kHostDebugWindow);
    {
        // The guard covers only the limiter. A message over the budget is dropped here, before any
        // text is copied, and the logging below runs with the lock released.
        std::lock_guard<std::mutex> guard(lock);
        if (!limiter.tryAcquire()) return;
    }
    // A null message becomes an empty string, a negative length means the text ends at its NUL,
    // and otherwise exactly `length` characters are copied, so the text need not be terminated.
    // With length 3, "abcdef" is logged as "abc".
    const std::string text = !message ? std::string()
                             : length < 0 ? std::string(message)
                                          : std::string(message, static_cast<size_t>(length));
    WARN("host GL debug message 0x%x (source 0x%x, type 0x%x, severity 0x%x): %s", id, source,
         type, severity, text.c_str());
}

// The unsuffixed GLES 3.2 debug entries: the host function table never holds them.
constexpr char kGles32File[] = "stream-servers/gl/glestranslator/GLES_V2/GLESv32Imp.cpp";

// Forms the whole body of an entry: it declares ctx and ends in a return, so it cannot follow an
// unbraced `if` or appear twice in one scope. Being a macro, it makes __func__ and __LINE__ those
// of the entry that uses it. The argument is the value to return; left empty, both returns become
// plain `return`. Without a context the entry returns before any error is recorded.
#define GLES32_DEBUG_REFUSE(...)                                                        \
    GLESv2Context* ctx = frameContext(kGles32File, __func__, __LINE__);                 \
    if (!ctx) return __VA_ARGS__;                                                       \
    frameError(ctx, kGles32File, __func__, __LINE__, GL_INVALID_OPERATION);             \
    return __VA_ARGS__

// ---- Host driver performance test.

constexpr char kPerfVertexBody[] = R"(
    precision highp float;

    layout (location = 0) in vec2 pos;
    layout (location = 1) in vec3 color;

    uniform mat4 transform;

    out vec3 color_varying;

    void main() {
        gl_Position = transform * vec4(pos, 0.0, 1.0);
        color_varying = (transform * vec4(color, 1.0)).xyz;
    }
    )";

// Neither shader body has a #version line. GLSL wants that directive ahead of everything but white
// space and comments, so glTestHostDriverPerformance puts it in front of the body, chosen for the
// host.
constexpr char kPerfFragmentBody[] = R"(
    precision highp float;

    in vec3 color_varying;

    out vec4 fragColor;

    void main() {
        fragColor = vec4(color_varying, 1.0);
    }
    )";

// The info log of a shader or program, zero-terminated.
template <class GetIv, class GetLog>
std::string infoLog(GLuint object, GetIv getIv, GetLog getLog) {
    // GL counts the terminator in this length and reports 0 when there is no log.
    GLint length = 0;
    getIv(object, GL_INFO_LOG_LENGTH, &length);
    // One zeroed character more than reported, so the buffer is terminated even if the host writes
    // nothing. A length of 0 gives a single NUL and therefore an empty string; a negative one is
    // clamped to 0 for the allocation.
    std::vector<GLchar> buffer(static_cast<size_t>(std::max(length, 0)) + 1, 0);
    getLog(object, length, nullptr, buffer.data());
    return buffer.data();
}

GLuint compileShader(GLenum type, const char* source) {
    const GLuint shader = D::glCreateShader(type);
    // With no length array, the host reads the source up to its NUL.
    D::glShaderSource(shader, 1, &source, nullptr);
    D::glCompileShader(shader);
    GLint status = GL_FALSE;
    D::glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    // A failed compile is only printed. The shader name is returned either way, and the caller
    // goes on to link it.
    if (status != GL_TRUE) {
        fprintf(stderr, "Failed to compile shader. Info log: [%s]\n",
                infoLog(shader, D::glGetShaderiv, D::glGetShaderInfoLog).c_str());
    }
    return shader;
}

GLuint compileAndLinkProgram(const char* vertexSource, const char* fragmentSource) {
    const GLuint vertex = compileShader(GL_VERTEX_SHADER, vertexSource);
    const GLuint fragment = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
    const GLuint program = D::glCreateProgram();
    D::glAttachShader(program, vertex);
    D::glAttachShader(program, fragment);
    D::glLinkProgram(program);
    // Deleting an attached shader only marks it. The host frees both when the program they are
    // attached to is deleted, so the caller has just the program to clean up.
    D::glDeleteShader(vertex);
    D::glDeleteShader(fragment);
    GLint status = GL_FALSE;
    D::glGetProgramiv(program, GL_LINK_STATUS, &status);
    // As with a shader, a failed link is printed and the program name still returned, so the
    // caller must delete it in both cases.
    if (status != GL_TRUE) {
        fprintf(stderr, "Failed to link program. Info log: [%s]\n",
                infoLog(program, D::glGetProgramiv, D::glGetProgramInfoLog).c_str());
    }
    return program;
}

// The host state the test changes, taken before it and put back after it, with the objects it
// draws with: a 1 x 1 framebuffer, a vertex array and a buffer of its own, so that neither the
// guest's pixels nor its attribute arrays are touched.
class PerformanceTestScope {
public:
    // Every binding is read before the first own object is bound; read later, the saved value
    // would be the test's own object, and the destructor would restore that instead of the
    // guest's.
    PerformanceTestScope() {
        D::glGetIntegerv(GL_VIEWPORT, m_viewport);
        D::glGetFloatv(GL_COLOR_CLEAR_VALUE, m_clearColor);
        D::glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
        // The GL_ARRAY_BUFFER binding is not part of a vertex array object, so switching vertex
        // arrays does not preserve it and it is saved separately.
        D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_arrayBuffer);
        D::glGetIntegerv(GL_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
        D::glGetIntegerv(GL_RENDERBUFFER_BINDING, &m_renderbuffer);
        // The GLES 3.0 entries are resolved only for hosts that have them.
        m_hasVertexArrays = D::glGenVertexArrays && D::glBindVertexArray && D::glDeleteVertexArrays;
        // A host with glBlitFramebuffer has separate read and draw bindings. Binding only the draw
        // one leaves the guest's read framebuffer alone, so there is nothing to save for it. Other
        // hosts have the single GL_FRAMEBUFFER binding.
        m_framebufferTarget = D::glBlitFramebuffer ? GL_DRAW_FRAMEBUFFER : GL_FRAMEBUFFER;
        if (m_framebufferTarget == GL_DRAW_FRAMEBUFFER) {
            D::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
        }
        // With vertex arrays, the attribute setup of the test lands in a fresh object that is
        // thrown away afterwards. Without them, the enable flags of attributes 0 and 1, the two
        // the test switches on, are remembered instead.
        if (m_hasVertexArrays) {
            D::glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_vertexArray);
            D::glGenVertexArrays(1, &m_ownVertexArray);
            D::glBindVertexArray(m_ownVertexArray);
        } else {
            for (GLuint i = 0; i < 2; ++i) {
                D::glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &m_attribEnabled[i]);
            }
        }
        // Binding the renderbuffer gives it its object and makes it the target of the storage
        // call. That storage is the only attachment of the framebuffer made next, which has no
        // depth buffer.
        D::glGenRenderbuffers(1, &m_ownRenderbuffer);
        D::glBindRenderbuffer(GL_RENDERBUFFER, m_ownRenderbuffer);
        D::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1);
        D::glGenFramebuffers(1, &m_ownFramebuffer);
        D::glBindFramebuffer(m_framebufferTarget, m_ownFramebuffer);
        D::glFramebufferRenderbuffer(m_framebufferTarget, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                     m_ownRenderbuffer);
    }

    // Runs at the end of the test's inner block, after the test has deleted its program and
    // buffer, and needs the same host context to be current as in the constructor.
    ~PerformanceTestScope() {
        if (m_hasVertexArrays) {
            D::glBindVertexArray(static_cast<GLuint>(m_vertexArray));
            D::glDeleteVertexArrays(1, &m_ownVertexArray);
        } else {
            for (GLuint i = 0; i < 2; ++i) {
                // The test enabled both attributes, so only those that were off before need a
                // call; one that was already on stays on.
                if (!m_attribEnabled[i]) D::glDisableVertexAttribArray(i);
            }
        }
        // Must use the target chosen in the constructor. With GL_FRAMEBUFFER on a host that has
        // two bindings, the read binding would be overwritten as well.
        D::glBindFramebuffer(m_framebufferTarget, static_cast<GLuint>(m_drawFramebuffer));
        D::glDeleteFramebuffers(1, &m_ownFramebuffer);
        D::glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(m_renderbuffer));
        // The framebuffer that had this attached is already gone, so no attachment keeps the
        // storage alive.
        D::glDeleteRenderbuffers(1, &m_ownRenderbuffer);
        D::glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
        D::glClearColor(m_clearColor[0], m_clearColor[1], m_clearColor[2], m_clearColor[3]);
        D::glUseProgram(static_cast<GLuint>(m_program));
        D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(m_arrayBuffer));
    }

    // A copy would restore the host state a second time and delete the same host names twice,
    // names the host may have handed out again by then.
    PerformanceTestScope(const PerformanceTestScope&) = delete;
    PerformanceTestScope& operator=(const PerformanceTestScope&) = delete;

private:
    // GL_VIEWPORT writes four integers: x, y, width and height.
    GLint m_viewport[4] = {};
    GLfloat m_clearColor[4] = {};
    GLint m_program = 0;
    GLint m_arrayBuffer = 0;
    GLint m_drawFramebuffer = 0;
    GLint m_renderbuffer = 0;
    GLint m_vertexArray = 0;
    GLint m_attribEnabled[2] = {};
    // Set once in the constructor and read again in the destructor, as is m_hasVertexArrays; both
    // must keep their values in between so that the undo matches the setup.
    GLenum m_framebufferTarget = GL_FRAMEBUFFER;
    bool m_hasVertexArrays = false;
    GLuint m_ownVertexArray = 0;
    GLuint m_ownRenderbuffer = 0;
    GLuint m_ownFramebuffer = 0;
};

}  // namespace

// ---- Debug output: the KHR forms reach the host when it has the extension.

void glDebugMessageControlKHR(GLenum source, GLenum type, GLenum severity, GLsizei count,
                              const GLuint* ids, GLboolean enabled) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glDebugMessageControlKHR, GL_INVALID_OPERATION);
    D::glDebugMessageControlKHR(source, type, severity, count, ids, enabled);
}

void glDebugMessageControlKHRWithDataSize(GLenum source, GLenum type, GLenum severity,
                                          GLsizei count, const GLuint* ids, GLboolean enabled,
                                          GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glDebugMessageControlKHR, GL_INVALID_OPERATION);
    // The host will read `count` ids, so the caller's bytes must cover them: 3 ids need 12 bytes,
    // so a dataSize of 12 passes and 11 is refused. The product is taken in 64 bits because
    // 0x40000000 ids would wrap to 0 bytes in 32. A count of zero or less skips this test and is
    // left for the host to judge.
    GLES2_ERROR_IF(count > 0 && (!ids || dataSize < 0 ||
                                 static_cast<uint64_t>(count) * sizeof(GLuint) >
                                     static_cast<uint64_t>(dataSize)),
                   GL_INVALID_OPERATION);
    D::glDebugMessageControlKHR(source, type, severity, count, ids, enabled);
}

void glDebugMessageInsertKHR(GLenum source, GLenum type, GLuint id, GLenum severity,
                             GLsizei length, const GLchar* buf) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glDebugMessageInsertKHR, GL_INVALID_OPERATION);
    // The length goes on as given; in KHR_debug a negative one makes the host look for the NUL
    // itself. The WithDataSize form below resolves it first.
    D::glDebugMessageInsertKHR(source, type, id, severity, length, buf);
}

namespace {

// The length to hand the host for a message of `length` characters (negative: up to its NUL)
// when the caller holds `dataSize` bytes of it; -1 when they do not hold the message.
GLsizei boundedMessageLength(GLsizei length, const GLchar* text, GLsizei dataSize) {
    // Null text is accepted only with a dataSize of 0, where a length of 0 gives an empty message.
    if (dataSize < 0 || (dataSize > 0 && !text)) return -1;
    // An explicit length must fit in the held bytes and need not leave room for a NUL: with 5
    // bytes, length 5 passes and 6 gives -1.
    if (length >= 0) return length <= dataSize ? length : -1;
    // The search for the NUL stops at dataSize. For the 5 bytes of "abcd" with its terminator the
    // result is 4; for 4 bytes without one it is -1, as it is for an empty buffer.
    const void* end = dataSize > 0 ? std::memchr(text, '\0', static_cast<size_t>(dataSize))
                                   : nullptr;
    return end ? static_cast<GLsizei>(static_cast<const GLchar*>(end) - text) : -1;
}

}  // namespace

void glDebugMessageInsertKHRWithDataSize(GLenum source, GLenum type, GLuint id,
                                         GLenum severity, GLsizei length, const GLchar* buf,
                                         GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glDebugMessageInsertKHR, GL_INVALID_OPERATION);
    const GLsizei bounded = boundedMessageLength(length, buf, dataSize);
    GLES2_ERROR_IF(bounded < 0, GL_INVALID_OPERATION);
    // The host is given the bounded length, which is never negative here, so it does not search
    // for a terminator beyond the caller's bytes.
    D::glDebugMessageInsertKHR(source, type, id, severity, bounded, buf);
}

void glPushDebugGroupKHRWithDataSize(GLenum source, GLuint id, GLsizei length,
                                     const GLchar* message, GLsizei dataSize) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glPushDebugGroupKHR, GL_INVALID_OPERATION);
    const GLsizei bounded = boundedMessageLength(length, message, dataSize);
    // -1 is the only negative result, and it means the message is not fully held. It has to be
    // caught here, because the host would take a negative length as "up to the NUL".
    GLES2_ERROR_IF(bounded < 0, GL_INVALID_OPERATION);
    D::glPushDebugGroupKHR(source, id, bounded, message);
}

void glDebugMessageCallbackKHR(GLDEBUGPROCKHR callback, const void* userParam) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glDebugMessageCallbackKHR, GL_INVALID_OPERATION);
    // The caller's function and parameter are neither handed to the host nor called: while a
    // callback is asked for, the host reports to the translator's own logger.
    (void)userParam;
    // A null callback unregisters the logger again. Any other value serves only as a request to
    // switch logging on.
    D::glDebugMessageCallbackKHR(callback ? logHostDebugMessage : nullptr, nullptr);
}

GLuint glGetDebugMessageLogKHR(GLuint count, GLsizei bufSize, GLenum* sources, GLenum* types,
                               GLuint* ids, GLenum* severities, GLsizei* lengths,
                               GLchar* messageLog) {
    GLES2_CTX_OR_RETURN(0);
    // The last argument is what the entry returns on refusal: 0, meaning no messages were fetched.
    // The output arrays are left unwritten in that case.
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glGetDebugMessageLogKHR, GL_INVALID_OPERATION, 0);
    return D::glGetDebugMessageLogKHR(count, bufSize, sources, types, ids, severities, lengths,
                                      messageLog);
}

void glPushDebugGroupKHR(GLenum source, GLuint id, GLsizei length, const GLchar* message) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glPushDebugGroupKHR, GL_INVALID_OPERATION);
    D::glPushDebugGroupKHR(source, id, length, message);
}

void glPopDebugGroupKHR() {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasDebug(ctx) || !D::glPopDebugGroupKHR, GL_INVALID_OPERATION);
    D::glPopDebugGroupKHR();
}

void glDebugMessageControl(GLenum, GLenum, GLenum, GLsizei, const GLuint*, GLboolean) {
    GLES32_DEBUG_REFUSE();
}

void glDebugMessageInsert(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*) {
    GLES32_DEBUG_REFUSE();
}

void glDebugMessageCallback(GLDEBUGPROC, const void*) { GLES32_DEBUG_REFUSE(); }

GLuint glGetDebugMessageLog(GLuint, GLsizei, GLenum*, GLenum*, GLuint*, GLenum*, GLsizei*,
                            GLchar*) {
    // The 0 is the returned message count, on the path without a context too.
    GLES32_DEBUG_REFUSE(0);
}

void glPushDebugGroup(GLenum, GLuint, GLsizei, const GLchar*) { GLES32_DEBUG_REFUSE(); }

void glPopDebugGroup() { GLES32_DEBUG_REFUSE(); }

// ---- Host driver performance test.

void glTestHostDriverPerformance(GLuint count, uint64_t* wallTimeUs, uint64_t* cpuTimeUs) {
    GLES2_CTX_OR_RETURN();
    // Both versions accept the bodies as written, including `layout (location = ...)` on vertex
    // inputs, which is why the attribute indices 0 and 1 can be fixed below without asking the
    // program.
    const char* version = isGles2Gles() ? "#version 300 es" : "#version 330 core";
    const std::string vertexSource = std::string("    ") + version + "\n" + kPerfVertexBody;
    const std::string fragmentSource = std::string("    ") + version + "\n" + kPerfFragmentBody;
    // Declared outside the block so that the result outlives the scope object; the host state is
    // back in place before the times are written out and printed.
    tavoro::base::ThreadCpuTime elapsed;
    {
        // Must come before any host call that changes state, since its constructor takes the
        // snapshot.
        PerformanceTestScope scope;
        const GLuint program = compileAndLinkProgram(vertexSource.c_str(), fragmentSource.c_str());
        const GLint location = D::glGetUniformLocation(program, "transform");

        // Each row is one vertex: x and y, then red, green and blue.
        static constexpr GLfloat kVertices[] = {
            -0.5f, -0.5f, 0.2f, 0.1f, 0.9f,  //
            0.5f,  -0.5f, 0.8f, 0.3f, 0.1f,  //
            0.0f,  0.5f,  0.1f, 0.9f, 0.6f,
        };
        GLuint buffer = 0;
        D::glGenBuffers(1, &buffer);
        D::glBindBuffer(GL_ARRAY_BUFFER, buffer);
        D::glBufferData(GL_ARRAY_BUFFER, sizeof(kVertices), kVertices, GL_STATIC_DRAW);
        // The pointer call records the buffer bound to GL_ARRAY_BUFFER at that moment, so the bind
        // has to come first, and the last argument is a byte offset into it. A vertex is 5 floats,
        // or 20 bytes: the position starts at 0 and the colour at 8.
        D::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat), nullptr);
        D::glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat),
                                 reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
        D::glEnableVertexAttribArray(0);
        D::glEnableVertexAttribArray(1);

        // The identity leaves positions and colours unchanged, and being symmetric it reads the
        // same by rows or by columns.
        static constexpr GLfloat kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        D::glUseProgram(program);
        D::glClearColor(0.2f, 0.2f, 0.3f, 0.0f);
        // Matches the 1 x 1 renderbuffer, so each draw covers at most one pixel and the time goes
        // mainly to the calls rather than to filling.
        D::glViewport(0, 0, 1, 1);
        D::glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

        // The clock starts after the shaders are compiled and the buffer is filled, so the time
        // spent in those calls is not counted. The two log lines below are.
        const tavoro::base::ThreadCpuTime start = tavoro::base::threadCpuTimes();
        fprintf(stderr, "%s: transform loc %d\n", "glTestHostDriverPerformance", location);
        fprintf(stderr, "%s: begin count %d\n", "glTestHostDriverPerformance",
                static_cast<int>(count));
        // Every round sets the uniform and binds the buffer again although neither changes, so one
        // count stands for three host calls: a count of 1000 makes 3000. A count of 0 makes none.
        for (GLuint i = 0; i < count; ++i) {
            D::glUniformMatrix4fv(location, 1, GL_FALSE, kIdentity);
            D::glBindBuffer(GL_ARRAY_BUFFER, buffer);
            D::glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        // Draw calls may only be queued when they return. Waiting for the host here makes the wall
        // time include their execution.
        D::glFinish();
        elapsed = tavoro::base::threadCpuTimes() - start;

        // A program still in use would only be marked for deletion, so it is released first. The
        // scope then puts the guest's program back.
        D::glUseProgram(0);
        D::glDeleteProgram(program);
        D::glDeleteBuffers(1, &buffer);
    }
    // Either output may be null if the caller does not want it.
    if (wallTimeUs) *wallTimeUs = elapsed.wallTimeUs;
    if (cpuTimeUs) *cpuTimeUs = elapsed.cpuTimeUs();
    const float wallMs = static_cast<float>(elapsed.wallTimeUs) / 1000.0f;
    // Microseconds are turned into seconds here and into milliseconds above. For 1000 draws in
    // 5000 us, this prints 5 ms and 1000 / 0.005 = 200000 Hz.
    const float rate =
        static_cast<float>(count) / (static_cast<float>(elapsed.wallTimeUs) / 1000000.0f);
    fprintf(stdout, "Drew %u times in %f ms. Rate: %f Hz\n", count, static_cast<double>(wallMs),
            static_cast<double>(rate));
}

// ---- External semaphores: host names, passed on unchanged.

void glGenSemaphoresEXT(GLsizei n, GLuint* semaphores) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glGenSemaphoresEXT, GL_INVALID_OPERATION);
    D::glGenSemaphoresEXT(n, semaphores);
}

void glDeleteSemaphoresEXT(GLsizei n, const GLuint* semaphores) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glDeleteSemaphoresEXT, GL_INVALID_OPERATION);
    D::glDeleteSemaphoresEXT(n, semaphores);
}

GLboolean glIsSemaphoreEXT(GLuint semaphore) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // A refused query answers GL_FALSE besides recording the error.
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glIsSemaphoreEXT, GL_INVALID_OPERATION,
                   GL_FALSE);
    return D::glIsSemaphoreEXT(semaphore);
}

void glSemaphoreParameterui64vEXT(GLuint semaphore, GLenum pname, const GLuint64* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glSemaphoreParameterui64vEXT,
                   GL_INVALID_OPERATION);
    D::glSemaphoreParameterui64vEXT(semaphore, pname, params);
}

void glGetSemaphoreParameterui64vEXT(GLuint semaphore, GLenum pname, GLuint64* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glGetSemaphoreParameterui64vEXT,
                   GL_INVALID_OPERATION);
    D::glGetSemaphoreParameterui64vEXT(semaphore, pname, params);
}

void glWaitSemaphoreEXT(GLuint semaphore, GLuint numBufferBarriers, const GLuint* buffers,
                        GLuint numTextureBarriers, const GLuint* textures,
                        const GLenum* srcLayouts) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glWaitSemaphoreEXT, GL_INVALID_OPERATION);
    D::glWaitSemaphoreEXT(semaphore, numBufferBarriers, buffers, numTextureBarriers, textures,
                          srcLayouts);
}

void glSignalSemaphoreEXT(GLuint semaphore, GLuint numBufferBarriers, const GLuint* buffers,
                          GLuint numTextureBarriers, const GLuint* textures,
                          const GLenum* dstLayouts) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !D::glSignalSemaphoreEXT, GL_INVALID_OPERATION);
    D::glSignalSemaphoreEXT(semaphore, numBufferBarriers, buffers, numTextureBarriers, textures,
                            dstLayouts);
}

void glImportSemaphoreFdEXT(GLuint semaphore, GLenum handleType, GLint fd) {
    // Descriptor import is an extension of its own, so a host may have semaphores and still lack
    // it; all three tests must pass before the descriptor is handed over.
    GLES2_CTX_OR_RETURN();
    // On success the host owns the descriptor; a refused import leaves it with the caller.
    GLES2_ERROR_IF(!hostHasSemaphores(ctx) || !ctx->getCaps()->semaphoreFd ||
                       !D::glImportSemaphoreFdEXT,
                   GL_INVALID_OPERATION);
    D::glImportSemaphoreFdEXT(semaphore, handleType, fd);
}

void glImportSemaphoreWin32HandleEXT(GLuint, GLenum, void*) {
    // Handles on this host are descriptors.
    GLES2_CTX_OR_RETURN();
    // The condition is constant: with a current context, every call records the error and no
    // argument is looked at.
    GLES2_ERROR_IF(true, GL_INVALID_OPERATION);
}

}  // namespace translator::gles2
