#pragma once

// What the shader, program and uniform entry points share: the shader-debug switch, the
// record lookups and the translation of guest uniform locations.

#include <atomic>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace translator::gles2 {

// "TAVORO_CINDRA_SHADER_PRINT" equal to "1", read by the first glCreateShader of the process.
// Every draw asks, so the answer is a load inline.
extern std::atomic<bool> g_shaderDebug;
inline bool shaderDebugEnabled() { return g_shaderDebug.load(std::memory_order_relaxed); }
void readShaderDebugSwitch();

// The record of a shader-or-program name as a shader or a program; null for another kind or
// none.
ShaderParser* shaderRecord(GLESv2Context* ctx, GLuint name);
ProgramData* programRecord(GLESv2Context* ctx, GLuint name);

// The log lines and GL_INVALID_OPERATION of a uniform location that has no host location (no
// host entry, no program in use or no entry in its table); returns -2.
[[gnu::cold]] GLint refuseUniformLocation(GLESv2Context* ctx, GLint location, const char* file,
                                          const char* function, int line, bool hostHasEntry);

// The host location of a guest location on the program in use; below -1 (after the log lines
// and GL_INVALID_OPERATION) when there is none. A missing host entry is refused the same way.
// Every uniform setter runs this: the common case stays inline.
inline GLint hostUniformLocation(GLESv2Context* ctx, GLint location, const char* file,
                                 const char* function, int line, bool hostHasEntry) {
    if (hostHasEntry) [[likely]] {
        if (const ObjectData* record = ctx->programInUse()) [[likely]] {
            const GLint host = static_cast<const ProgramData*>(record)->mapToHostLocation(location);
            if (host >= -1) [[likely]] return host;
        }
    }
    return refuseUniformLocation(ctx, location, file, function, line, hostHasEntry);
}
// The same through a named program, whose host name goes to *hostProgram. Below -1 also, with
// no error, when the context has no share group.
GLint programUniformHostLocation(GLESv2Context* ctx, GLuint program, GLint location,
                                 const char* file, const char* function, int line,
                                 bool hostHasEntry, GLuint* hostProgram);

// Copies the name of an active attribute or uniform the host reports into the caller's buffer.
void getActiveAttribOrUniform(bool isUniform, GLuint hostProgram, GLuint index, GLsizei bufSize,
                              GLsizei* length, GLint* size, GLenum* type, GLchar* name);

}  // namespace translator::gles2
