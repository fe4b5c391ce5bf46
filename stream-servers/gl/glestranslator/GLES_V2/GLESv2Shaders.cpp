// The GLES 2.0 and 3.0 entry points of shader objects, program objects and uniforms (the value
// setters are generated), and the record lookups they share.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/System.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Uniforms.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Validate.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Entry points here turn the caller's shader or program name into the host's name through the
// context's share group, update a ShaderParser or ProgramData record, and call the host through
// GLDispatch. Shaders and programs share one name space. Entries that need a record mostly answer
// an unmapped name with GL_INVALID_VALUE and a name of the other kind with GL_INVALID_OPERATION.
// Deletion is deferred by flags in the records: a shader waits until no program holds it, a
// program until it is no longer current. Link status, info logs and uniform locations come from
// the record, so it has to be kept in step with the host.
constexpr NamedObjectType kShaderOrProgram = NamedObjectType::SHADER_OR_PROGRAM;
// Set by the first readShaderDebugSwitch call, so the environment is consulted once per process.
std::atomic<bool> s_shaderDebugRead{false};

// Callers check that the share group exists before coming here. A result of 0 is what they take as
// an unknown name.
GLuint hostNameOf(GLESv2Context* ctx, GLuint name) {
    return ctx->shareGroup()->getGlobalName(kShaderOrProgram, name);
}

// Copies a text the way the info-log and source getters do.
void copyOut(const std::string& text, GLsizei bufSize, GLsizei* length, GLchar* out) {
    // With bufSize 4 and the text "hello", "hel" and a NUL are written and the length is 3, as the
    // NUL is not counted. A null output or a bufSize of 0 or less writes no text and reports 0.
    GLsizei n = 0;
    if (bufSize > 0 && out) {
        n = static_cast<GLsizei>(std::min<size_t>(static_cast<size_t>(bufSize) - 1, text.size()));
        std::memcpy(out, text.data(), static_cast<size_t>(n));
        out[n] = 0;
    }
    if (length) *length = n;
}

// Length reported for a text: 0 when empty, else up to its first NUL plus 1.
GLint reportedLength(const char* text) {
    // The text must not be null, since strlen reads it. "abc" gives 4, the buffer size a caller
    // needs to receive it whole from copyOut.
    const size_t n = std::strlen(text);
    return n ? static_cast<GLint>(n + 1) : 0;
}

// A program's info log from the host (kept when the host has none).
void fetchProgramInfoLog(ProgramData* record) {
    // Preset to 0 and clamped below, so a host that leaves it alone or reports a negative value
    // still gives a valid buffer size.
    GLint length = 0;
    D::glGetProgramiv(record->hostProgram, GL_INFO_LOG_LENGTH, &length);
    length = std::max(length, 0);
    // One byte more than the host is told about, filled with zeros, so the text is terminated
    // whatever the host writes.
    std::vector<GLchar> buffer(static_cast<size_t>(length) + 1, 0);
    GLsizei written = 0;
    D::glGetProgramInfoLog(record->hostProgram, length, &written, buffer.data());
    if (written >= 1) record->setInfoLog(buffer.data());
}

// Lets a program go of a shader; a delete-pending shader no program holds goes too.
void detachShaderRecord(GLESv2Context* ctx, GLuint program, GLuint shader) {
    // An empty slot of a program is passed in as shader 0 and needs no work.
    if (!shader || !ctx->shareGroup()) return;
    ShaderParser* record = shaderRecord(ctx, shader);
    if (!record) return;
    // The link has to be cut before the test below, or this program would still count as a holder.
    // A shader marked for deletion and attached to two programs survives the first detach and goes
    // with the second.
    record->unsetAttachedProgram(program);
    if (record->deletePending && !record->hasAttachedPrograms()) {
        ctx->shareGroup()->deleteName(kShaderOrProgram, shader);
    }
}

// The attached shader names are read from the record first; deleting the program's name comes last
// because the share group may then let the record go.
void releaseProgram(GLESv2Context* ctx, GLuint program, ProgramData* record) {
    detachShaderRecord(ctx, program, record->getAttachedVertexShader());
    detachShaderRecord(ctx, program, record->getAttachedFragmentShader());
    detachShaderRecord(ctx, program, record->getAttachedComputeShader());
    ctx->shareGroup()->deleteName(kShaderOrProgram, program);
}

void unUseCurrentProgram() {
    GLESv2Context* ctx = frameContext(GLES2_SOURCE_FILE, "s_unUseCurrentProgram", __LINE__);
    if (!ctx) return;
    GLint current = 0;
    // This is the translator's own query, and the name it gives is looked up among the caller's
    // names below. It has to run before the new program is set, while the old one is still
    // current.
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    if (!current) return;
    ProgramData* record = programRecord(ctx, static_cast<GLuint>(current));
    if (!record) {
        frameError(ctx, GLES2_SOURCE_FILE, "s_unUseCurrentProgram", __LINE__,
                   GL_INVALID_OPERATION);
        return;
    }
    // Clearing the flag completes a glDeleteProgram that was put off because the program was
    // current: the release it skipped is done here.
    record->inUse = false;
    if (record->deletePending) releaseProgram(ctx, static_cast<GLuint>(current), record);
}

}  // namespace

std::atomic<bool> g_shaderDebug{false};

void readShaderDebugSwitch() {
    // exchange returns the previous value, so exactly one caller gets past this line and later
    // changes to the variable have no effect.
    if (s_shaderDebugRead.exchange(true)) return;
    g_shaderDebug = tavoro::base::getEnvironmentVariable("TAVORO_CINDRA_SHADER_PRINT") == "1";
}

// Shaders and programs are stored under one object type, so the data type tag is checked before
// the cast; a program's name gives null here. The pointer does not own the record, so it must not
// be kept past the name's deletion.
ShaderParser* shaderRecord(GLESv2Context* ctx, GLuint name) {
    ObjectData* data = ctx->shareGroup()->getObjectData(kShaderOrProgram, name);
    return data && data->getDataType() == SHADER_DATA ? static_cast<ShaderParser*>(data)
                                                      : nullptr;
}

// The counterpart of shaderRecord: a shader's name gives null. Callers must already have checked
// that the share group exists.
ProgramData* programRecord(GLESv2Context* ctx, GLuint name) {
    ObjectData* data = ctx->shareGroup()->getObjectData(kShaderOrProgram, name);
    return data && data->getDataType() == PROGRAM_DATA ? static_cast<ProgramData*>(data)
                                                       : nullptr;
}

GLint refuseUniformLocation(GLESv2Context* ctx, GLint, const char* file, const char* function,
                            int line, bool hostHasEntry) {
    // With no program in use, the error is reported twice, first under the lookup's name and then
    // under the entry point's own.
    if (hostHasEntry && !ctx->programInUse()) {
        frameError(ctx, GLES2_SOURCE_FILE, "s_getHostLocOrSetError", __LINE__,
                   GL_INVALID_OPERATION);
    }
    frameError(ctx, file, function, line, GL_INVALID_OPERATION);
    // The value is -2 and not -1 because GL accepts -1 as a location whose value is silently
    // ignored, while a refused call must not reach the host.
    return -2;
}

// Maps a caller's location for the entries that name their program explicitly. A result below -1
// means that an error was raised or there is no share group, and the caller must stop; -1 and
// above may go to the host. hostProgram is written only on that successful path.
GLint programUniformHostLocation(GLESv2Context* ctx, GLuint program, GLint location,
                                 const char* file, const char* function, int line,
                                 bool hostHasEntry, GLuint* hostProgram) {
    if (!hostHasEntry) {
        frameError(ctx, file, function, line, GL_INVALID_OPERATION);
        return -2;
    }
    if (!ctx->shareGroup()) return -2;
    ProgramData* record = programRecord(ctx, program);
    if (!record) {
        frameError(ctx, GLES2_SOURCE_FILE, "s_getHostLocOrSetError", __LINE__,
                   GL_INVALID_OPERATION);
        frameError(ctx, file, function, line, GL_INVALID_OPERATION);
        return -2;
    }
    const GLint host = record->mapToHostLocation(location);
    // -1 passes this test on purpose, as it is a legal location that the host ignores. Lower
    // values are the record's sign for a location it cannot map.
    if (host < -1) {
        frameError(ctx, file, function, line, GL_INVALID_OPERATION);
        return host;
    }
    *hostProgram = hostNameOf(ctx, program);
    return host;
}

void getActiveAttribOrUniform(bool isUniform, GLuint hostProgram, GLuint index, GLsizei bufSize,
                              GLsizei* length, GLint* size, GLenum* type, GLchar* name) {
    // This size is used if the host does not answer the length query.
    GLint maxLength = 256;
    D::glGetProgramiv(hostProgram,
                      isUniform ? GL_ACTIVE_UNIFORM_MAX_LENGTH : GL_ACTIVE_ATTRIBUTE_MAX_LENGTH,
                      &maxLength);
    maxLength = std::max(maxLength, 0);
    std::vector<GLchar> buffer(static_cast<size_t>(maxLength) + 1, 0);
    // A marker that no GLSL name can start with. If the host call fails it writes no name, the
    // marker stays, and the function returns without touching the caller's outputs.
    buffer[0] = static_cast<GLchar>(0xFE);
    GLsizei hostLength = 0;
    GLint hostSize = 0;
    GLenum hostType = 0;
    if (isUniform) {
        D::glGetActiveUniform(hostProgram, index, maxLength, &hostLength, &hostSize, &hostType,
                              buffer.data());
    } else {
        D::glGetActiveAttrib(hostProgram, index, maxLength, &hostLength, &hostSize, &hostType,
                             buffer.data());
    }
    if (buffer[0] == static_cast<GLchar>(0xFE)) return;
    // The name is taken up to its first NUL, so the length reported to the caller comes from
    // copyOut and reflects the caller's buffer, not the host's.
    const std::string text(buffer.data());
    if (size) *size = hostSize;
    if (type) *type = hostType;
    copyOut(text, bufSize, length, name);
}

// ---- Shader objects.

GLuint glCreateShader(GLenum type) {
    GLES2_CTX_OR_RETURN(0);
    readShaderDebugSwitch();
    GLES2_ERROR_IF(!GLESv2Validate::shaderType(ctx, type), GL_INVALID_ENUM, 0);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return 0;
    const ShaderProgramType kind = type == GL_COMPUTE_SHADER    ? ShaderProgramType::COMPUTE_SHADER
                                   : type == GL_FRAGMENT_SHADER ? ShaderProgramType::FRAGMENT_SHADER
                                                                : ShaderProgramType::VERTEX_SHADER;
    // The name is created first and the record attached to it afterwards; until setObjectData
    // runs, shaderRecord would find nothing under it.
    const GLuint name = static_cast<GLuint>(group->genShaderOrProgramName(kind, 0, true));
    group->setObjectData(kShaderOrProgram, name,
                         std::make_shared<ShaderParser>(type, ctx->isCoreProfile()));
    return name;
}

void glShaderSource(GLuint shader, GLsizei count, const GLchar* const* strings,
                    const GLint* lengths) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    if (!ctx->shareGroup()) return;
    // The host name is tested before the record, so an unknown name and a program's name give
    // different errors.
    const GLuint hostName = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostName == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    GLES2_ERROR_IF(count > 0 && !strings, GL_INVALID_VALUE);
    // The record has to take the text before the host call, because the translated source sent
    // below is made from it.
    record->setSrc(count, strings, lengths);
    if (isGles2Gles()) {
        if (shaderDebugEnabled()) {
            for (GLsizei i = 0; i < count; ++i) {
                printf("shader_debug: %s: (GLES->GLES) shader %u source %d of %d: [%s]\n\n",
                       "glShaderSource", shader, i, count, strings[i] ? strings[i] : "");
            }
        }
        // On a GLES host the caller's strings go through as they are, with their own lengths.
        D::glShaderSource(hostName, count, strings, lengths);
    } else {
        if (shaderDebugEnabled()) {
            printf("shader_debug: %s: (GLES->GL translated) shader %u source %d of %d: [%s]\n\n",
                   "glShaderSource", shader, 0, count, record->getTranslatedSource().c_str());
        }
        // The translated source is one string, and the null lengths argument tells the host to
        // read it up to its NUL.
        D::glShaderSource(hostName, 1, record->translatedLines(), nullptr);
    }
}

// Variant of glShaderSource for callers that also know how many bytes each string really has;
// setSrc receives those sizes along with the lengths.
void glShaderSourceWithDataSize(GLuint shader, GLsizei count, const GLchar* const* strings,
                                const GLint* lengths, const size_t* available) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(count < 0, GL_INVALID_VALUE);
    if (!ctx->shareGroup()) return;
    const GLuint hostName = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostName == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    // Null arrays are accepted when count is 0, which sets an empty source.
    GLES2_ERROR_IF(count > 0 && (!strings || !available), GL_INVALID_VALUE);
    record->setSrc(count, strings, lengths, available);
    // The host gets the concatenation, never more than the caller holds of each string.
    const GLchar* text =
        isGles2Gles() ? record->getSource().c_str() : record->getTranslatedSource().c_str();
    // The length is passed explicitly, so the host does not search for a terminator, and the size
    // comes from the same string as the text pointer.
    const GLint length = static_cast<GLint>(
        isGles2Gles() ? record->getSource().size() : record->getTranslatedSource().size());
    D::glShaderSource(hostName, 1, &text, &length);
}

void glCompileShader(GLuint shader) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostName = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostName == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    GLES2_ERROR_IF(record->deletePending, GL_INVALID_VALUE);
    // The host compiles even when the record is invalid, but in that case its verdict does not
    // decide the status stored below.
    D::glCompileShader(hostName);
    GLint status = 0;
    if (record->isValid()) {
        GLint length = 0;
        D::glGetShaderiv(hostName, GL_INFO_LOG_LENGTH, &length);
        length = std::max(length, 0);
        // The extra zeroed byte keeps the log terminated even when the host reports a length of 0.
        auto* buffer = new GLchar[static_cast<size_t>(length) + 1]();
        D::glGetShaderInfoLog(hostName, length, nullptr, buffer);
        if (length == 0) buffer[0] = 0;
        record->setInfoLog(buffer);
        D::glGetShaderiv(hostName, GL_COMPILE_STATUS, &status);
        // glLinkProgram reads this stored status for contexts below 3.1 and refuses to link a
        // shader that did not compile.
        record->setCompileStatus(status != 0);
    } else {
        // An invalid record fails the compile whatever the host says. The host's log is not
        // fetched here, so the record keeps the log it already has.
        record->setCompileStatus(false);
        D::glGetShaderiv(hostName, GL_COMPILE_STATUS, &status);
        if (status) fprintf(stderr, "%s: Warning: underlying GL compiled invalid shader!\n",
                            "glCompileShader");
    }
}

void glDeleteShader(GLuint shader) {
    GLES2_CTX_OR_RETURN();
    // Name 0 is ignored without an error, as GL requires.
    if (shader == 0 || !ctx->shareGroup()) return;
    GLES2_ERROR_IF(hostNameOf(ctx, shader) == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    GLES2_ERROR_IF(record->deletePending, GL_INVALID_VALUE);
    if (!record->hasAttachedPrograms()) {
        ctx->shareGroup()->deleteName(kShaderOrProgram, shader);
    } else {
        // The shader stays usable by the programs holding it, and its name stays valid.
        // detachShaderRecord deletes it when the last of them lets go.
        record->deletePending = true;
    }
}

void glGetShaderiv(GLuint shader, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (params) params[0] = 0;  // a refused query leaves no stale value
    if (!ctx->shareGroup()) return;
    const GLuint hostName = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostName == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    switch (pname) {
        case GL_SHADER_SOURCE_LENGTH: {
            // Answered from the record because the host may hold the translated text, which has
            // another length. A source of 10 characters gives 11, counting the NUL, and an empty
            // one gives 0.
            const size_t n = record->getSource().size();
            params[0] = n ? static_cast<GLint>(n + 1) : 0;
            return;
        }
        // Measured on the same stored log that glGetShaderInfoLog copies, so the two agree.
        case GL_INFO_LOG_LENGTH: params[0] = reportedLength(record->getInfoLog()); return;
        // The host is not told about a deferred deletion, so only the record knows of it.
        case GL_DELETE_STATUS: params[0] = record->deletePending ? 1 : 0; return;
        default: D::glGetShaderiv(hostName, pname, params); return;
    }
}

void glGetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    GLES2_ERROR_IF(hostNameOf(ctx, shader) == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    copyOut(record->getInfoLog(), bufSize, length, infoLog);
}

void glGetShaderSource(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    GLES2_ERROR_IF(hostNameOf(ctx, shader) == 0, GL_INVALID_VALUE);
    ShaderParser* record = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    // The caller gets back its own source, not the translated text that a desktop GL host was
    // given.
    copyOut(record->getSource(), bufSize, length, source);
}

void glGetShaderPrecisionFormat(GLenum shaderType, GLenum precisionType, GLint* range,
                                GLint* precision) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!GLESv2Validate::shaderType(ctx, shaderType) ||
                       !GLESv2Validate::precisionType(precisionType),
                   GL_INVALID_ENUM);
    // Integer formats get fixed values without asking the host. Float formats use the host's
    // answer, or the fixed values at the end if the host lacks the query.
    switch (precisionType) {
        case GL_LOW_INT:
        case GL_MEDIUM_INT:
        case GL_HIGH_INT:
            range[0] = 31;
            range[1] = 30;
            *precision = 0;
            return;
        default:
            if (D::glGetShaderPrecisionFormat) {
                D::glGetShaderPrecisionFormat(shaderType, precisionType, range, precision);
            } else {
                range[0] = 127;
                range[1] = 127;
                *precision = 24;
            }
    }
}

void glShaderBinary(GLsizei count, const GLuint* shaders, GLenum binaryFormat,
                    const void* binary, GLsizei length) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glShaderBinary, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The host is called once per shader, so that each name can be translated just before its
    // call.
    for (GLsizei i = 0; i < count; ++i) {
        const GLuint hostName = hostNameOf(ctx, shaders[i]);
        GLES2_ERROR_IF(hostName == 0, GL_INVALID_VALUE);
        D::glShaderBinary(1, &hostName, binaryFormat, binary, length);
    }
}

void glReleaseShaderCompiler() {
    const char* lib = std::getenv("TAVORO_GL_LIB");
    // With this library selected the call does nothing, and it returns before a context is even
    // looked for.
    if (lib && std::strcmp(lib, "mesa") == 0) return;
    GLES2_CTX_OR_RETURN();
    if (D::glReleaseShaderCompiler) D::glReleaseShaderCompiler();
}

GLboolean glIsShader(GLuint shader) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // Names are checked in the share group first, so an unknown one never reaches the host.
    if (shader == 0 || !ctx->shareGroup() ||
        !ctx->shareGroup()->isObject(kShaderOrProgram, shader)) {
        return GL_FALSE;
    }
    // A known name may be a shader or a program, as the two share a name space, so the host
    // decides which.
    return D::glIsShader(hostNameOf(ctx, shader));
}

// ---- Program objects.

GLuint glCreateProgram() {
    GLES2_CTX_OR_RETURN(0);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return 0;
    auto record = std::make_shared<ProgramData>(ctx->getMajorVersion(), ctx->getMinorVersion());
    const GLuint name =
        static_cast<GLuint>(group->genShaderOrProgramName(ShaderProgramType::PROGRAM, 0, true));
    // Cached in the record because fetchProgramInfoLog works from the record alone and has no name
    // to look up.
    record->hostProgram = group->getGlobalName(kShaderOrProgram, name);
    group->setObjectData(kShaderOrProgram, name, record);
    return name;
}

void glDeleteProgram(GLuint program) {
    GLES2_CTX_OR_RETURN();
    if (program == 0 || !ctx->shareGroup()) return;
    GLES2_ERROR_IF(hostNameOf(ctx, program) == 0, GL_INVALID_VALUE);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    // A current program must keep working, so it is only marked. unUseCurrentProgram releases it
    // when another program, or none, is made current.
    if (record->inUse) {
        record->deletePending = true;
        return;
    }
    releaseProgram(ctx, program, record);
}

void glAttachShader(GLuint program, GLuint shader) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    // Both names are resolved before any record changes, so a bad shader name leaves the program
    // as it was.
    const GLuint hostShader = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostShader == 0, GL_INVALID_VALUE);
    ProgramData* programData = programRecord(ctx, program);
    ShaderParser* shaderData = shaderRecord(ctx, shader);
    GLES2_ERROR_IF(!programData || !shaderData, GL_INVALID_OPERATION);
    // The record may refuse the shader; that has to be known before the shader is linked back to
    // the program or the host is called.
    GLES2_ERROR_IF(!programData->attachShader(shader, shaderData, shaderData->getType()),
                   GL_INVALID_OPERATION);
    // This back link is what makes glDeleteShader defer, and detachShaderRecord removes it again.
    shaderData->setAttachedProgram(program);
    if (shaderDebugEnabled()) {
        printf("shader_debug: %s: attach shader %u to program %u\n", "glAttachShader", shader,
               program);
    }
    D::glAttachShader(hostProgram, hostShader);
}

void glDetachShader(GLuint program, GLuint shader) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    // Resolved up front because detachShaderRecord may delete the shader's name, after which it
    // could no longer be looked up for the host call at the end.
    const GLuint hostShader = hostNameOf(ctx, shader);
    GLES2_ERROR_IF(hostShader == 0, GL_INVALID_VALUE);
    ProgramData* programData = programRecord(ctx, program);
    GLES2_ERROR_IF(!programData, GL_INVALID_OPERATION);
    // Without this check, detaching a shader the program does not hold would still run the
    // bookkeeping below.
    GLES2_ERROR_IF(!programData->isAttached(shader), GL_INVALID_OPERATION);
    programData->detachShader(shader);
    // The program's slot is already cleared here; this clears the shader's side and finishes a
    // deletion that was waiting for it.
    detachShaderRecord(ctx, program, shader);
    D::glDetachShader(hostProgram, hostShader);
}

void glBindAttribLocation(GLuint program, GLuint index, const GLchar* name) {
    GLES2_CTX_OR_RETURN();
    // The name is checked before the program, so a bad name is reported even when the program is
    // unknown too.
    GLES2_ERROR_IF(!name || !GLESv2Validate::attribName(name), GL_INVALID_OPERATION);
    GLES2_ERROR_IF(!GLESv2Validate::arrayIndex(ctx, index), GL_INVALID_VALUE);
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    D::glBindAttribLocation(hostProgram, index, name);
    // The binding is also kept in the record, next to the locations that glGetAttribLocation
    // learns from the host.
    record->bindAttribLocation(name, index);
}

GLint glGetAttribLocation(GLuint program, const GLchar* name) {
    GLES2_CTX_OR_RETURN(-1);
    if (!ctx->shareGroup()) return -1;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE, -1);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION, -1);
    const GLint location = D::glGetAttribLocation(hostProgram, name);
    // -1 means that there is no such active attribute, and casting it to unsigned would record a
    // huge location, so it is skipped.
    if (location != -1 && name) record->recordAttribLocation(name, static_cast<GLuint>(location));
    return location;
}

namespace {

// glGetActiveAttrib and glGetActiveUniform: the checks, then the host's name copied out.
void activeAttribOrUniform(bool isUniform, const char* function, GLuint program, GLuint index,
                           GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type,
                           GLchar* name) {
    // The function name comes from the caller, so an error is reported under the public entry
    // point and not under this shared helper.
    GLESv2Context* ctx = frameContext(GLES2_SOURCE_FILE, function, __LINE__);
    if (!ctx) return;
    // A refused query leaves the outputs empty rather than stale.
    if (length) *length = 0;
    if (size) *size = 0;
    if (type) *type = 0;
    if (name && bufSize > 0) name[0] = '\0';
    if (!ctx->shareGroup()) return;
    auto refuse = [&](GLenum error) { frameError(ctx, GLES2_SOURCE_FILE, function, __LINE__, error); };
    const GLuint hostProgram = hostNameOf(ctx, program);
    if (hostProgram == 0) return refuse(GL_INVALID_VALUE);
    if (!programRecord(ctx, program)) return refuse(GL_INVALID_OPERATION);
    GLint active = 0;
    D::glGetProgramiv(hostProgram, isUniform ? GL_ACTIVE_UNIFORMS : GL_ACTIVE_ATTRIBUTES, &active);
    // With 3 active entries, indices 0 to 2 pass. A negative count is clamped to 0 before the
    // cast, since it would otherwise become a huge limit.
    if (index >= static_cast<GLuint>(std::max(active, 0)) || bufSize < 0) {
        return refuse(GL_INVALID_VALUE);
    }
    // If the host gives no name, this returns without writing, and the caller sees the cleared
    // outputs from above.
    getActiveAttribOrUniform(isUniform, hostProgram, index, bufSize, length, size, type, name);
}

}  // namespace

void glGetActiveAttrib(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                       GLint* size, GLenum* type, GLchar* name) {
    activeAttribOrUniform(false, __func__, program, index, bufSize, length, size, type, name);
}

void glGetAttachedShaders(GLuint program, GLsizei maxCount, GLsizei* count, GLuint* shaders) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    // The host fills the caller's array with its own names, which the loop below replaces in place
    // with the caller's.
    D::glGetAttachedShaders(hostProgram, maxCount, count, shaders);
    GLES2_ERROR_IF(!programRecord(ctx, program), GL_INVALID_OPERATION);
    if (maxCount < 1 || !shaders) return;
    GLint attached = 0;
    D::glGetProgramiv(hostProgram, GL_ATTACHED_SHADERS, &attached);
    // Only entries the host has written may be translated: with 2 shaders attached and room for 1,
    // the loop touches one element.
    const GLint n = std::min(attached, maxCount);
    for (GLint i = 0; i < n; ++i) {
        shaders[i] = static_cast<GLuint>(
            ctx->shareGroup()->getLocalName(kShaderOrProgram, shaders[i]));
    }
}

void glLinkProgram(GLuint program) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    GLint status = 0;
    // True for 3.1 and 3.2, false for 2.0 and 3.0. The newer contexts leave the judgement to the
    // host, as a compute program has no vertex or fragment shader.
    const bool es31 = ctx->getMajorVersion() > 2 && ctx->getMinorVersion() > 0;
    bool link = es31;
    if (!es31) {
        const ShaderParser* vs = record->slot(ProgramData::VERTEX).shader;
        const ShaderParser* fs = record->slot(ProgramData::FRAGMENT).shader;
        // Older contexts need both shaders attached and both compiled. Otherwise the host is not
        // asked to link at all and the status stays 0.
        link = record->getAttachedVertexShader() && record->getAttachedFragmentShader() && vs &&
               fs && vs->compileStatus && fs->compileStatus;
    }
    if (link) {
        D::glLinkProgram(hostProgram);
        D::glGetProgramiv(hostProgram, GL_LINK_STATUS, &status);
        // The host's own result is stored only when it was asked to link, while the status below
        // is set on each call, so a refused link also replaces an earlier success.
        record->setHostLinkStatus(status);
    }
    record->setLinkStatus(status);
    fetchProgramInfoLog(record);
}

void glValidateProgram(GLuint program) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    D::glValidateProgram(hostProgram);
    GLint status = 0;
    D::glGetProgramiv(hostProgram, GL_VALIDATE_STATUS, &status);
    // The result is stored because glGetProgramiv answers GL_VALIDATE_STATUS from the record.
    record->validateStatus = status != 0;
    fetchProgramInfoLog(record);
}

void glUseProgram(GLuint program) {
    GLES2_CTX_OR_RETURN();
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    // Program 0 is legal and means that no program is used, so it is let through even though it
    // has no host name.
    GLES2_ERROR_IF(program != 0 && hostProgram == 0, GL_INVALID_VALUE);
    // A shared pointer is taken here, so the record stays alive while the previous program is
    // released and until the context has been given it.
    ObjectDataPtr data = group->getSharedObjectData(kShaderOrProgram, program);
    GLES2_ERROR_IF(data && data->getDataType() != PROGRAM_DATA, GL_INVALID_OPERATION);
    // The old program's flag is cleared before the new one's is set. When the same program is
    // selected again, the opposite order would leave it marked as unused.
    unUseCurrentProgram();
    if (data) static_cast<ProgramData*>(data.get())->inUse = true;
    ctx->setUseProgram(program, data);
    if (shaderDebugEnabled()) printf("shader_debug: %s: use program %u\n", "glUseProgram", program);
    D::glUseProgram(hostProgram);
}

void glGetProgramiv(GLuint program, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (params) params[0] = 0;  // a refused query leaves no stale value
    GLES2_ERROR_IF(!GLESv2Validate::programParam(ctx, pname), GL_INVALID_ENUM);
    if (!ctx->shareGroup()) return;
    const GLuint hostProgram = hostNameOf(ctx, program);
    GLES2_ERROR_IF(hostProgram == 0, GL_INVALID_VALUE);
    // These four come from the record because the host's answer can differ: a refused link never
    // reached it, and a deferred deletion is known only here.
    switch (pname) {
        case GL_DELETE_STATUS:
        case GL_LINK_STATUS:
        case GL_VALIDATE_STATUS:
        case GL_INFO_LOG_LENGTH: {
            ProgramData* record = programRecord(ctx, program);
            GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
            params[0] = pname == GL_DELETE_STATUS     ? record->deletePending
                        : pname == GL_LINK_STATUS     ? record->getLinkStatus()
                        : pname == GL_VALIDATE_STATUS ? record->validateStatus
                                                      : reportedLength(record->getInfoLog());
            return;
        }
        default: D::glGetProgramiv(hostProgram, pname, params); return;
    }
}

void glGetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    GLES2_ERROR_IF(hostNameOf(ctx, program) == 0, GL_INVALID_VALUE);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION);
    // Copies the log last stored by glLinkProgram or glValidateProgram; the host is not asked
    // again.
    copyOut(record->getInfoLog(), bufSize, length, infoLog);
}

GLboolean glIsProgram(GLuint program) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // The same two steps as in glIsShader: the share group rules out unknown names, then the host
    // tells programs from shaders.
    if (program == 0 || !ctx->shareGroup() ||
        !ctx->shareGroup()->isObject(kShaderOrProgram, program)) {
        return GL_FALSE;
    }
    return D::glIsProgram(hostNameOf(ctx, program));
}

// GLES 3.0 program entries without a record of their own.
void glTransformFeedbackVaryings(GLuint program, GLsizei count, const GLchar* const* varyings,
                                 GLenum bufferMode) {
    GLES2_CTX_OR_RETURN();
    // The dispatch pointer is null when the host lacks this entry, so it must be tested before the
    // call. The other 3.0 entries here start with the same test.
    GLES2_ERROR_IF(!D::glTransformFeedbackVaryings, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // Neither the mapped name nor the record is checked here, so judging the program and the other
    // arguments is left to the host.
    D::glTransformFeedbackVaryings(hostNameOf(ctx, program), count, varyings, bufferMode);
}

void glGetTransformFeedbackVarying(GLuint program, GLuint index, GLsizei bufSize,
                                   GLsizei* length, GLsizei* size, GLenum* type, GLchar* name) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetTransformFeedbackVarying, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    D::glGetTransformFeedbackVarying(hostNameOf(ctx, program), index, bufSize, length, size,
                                     type, name);
}

void glProgramParameteri(GLuint program, GLenum pname, GLint value) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glProgramParameteri, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The value goes straight to the host and is not kept in the record.
    D::glProgramParameteri(hostNameOf(ctx, program), pname, value);
}

void glProgramBinary(GLuint program, GLenum binaryFormat, const void* binary, GLsizei length) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glProgramBinary, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    D::glProgramBinary(hostNameOf(ctx, program), binaryFormat, binary, length);
}

void glGetProgramBinary(GLuint program, GLsizei bufSize, GLsizei* length, GLenum* binaryFormat,
                        void* binary) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetProgramBinary, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The binary and its format are the host's own and are passed through unchanged.
    D::glGetProgramBinary(hostNameOf(ctx, program), bufSize, length, binaryFormat, binary);
}

GLint glGetFragDataLocation(GLuint program, const GLchar* name) {
    GLES2_CTX_OR_RETURN(0);
    GLES2_ERROR_IF(!D::glGetFragDataLocation, GL_INVALID_OPERATION, 0);
    if (!ctx->shareGroup()) return 0;
    return D::glGetFragDataLocation(hostNameOf(ctx, program), name);
}

// ---- Uniform locations, values and blocks (the setters are generated).

GLint glGetUniformLocation(GLuint program, const GLchar* name) {
    GLES2_CTX_OR_RETURN(-1);
    if (!ctx->shareGroup()) return -1;
    GLES2_ERROR_IF(hostNameOf(ctx, program) == 0, GL_INVALID_VALUE, -1);
    ProgramData* record = programRecord(ctx, program);
    GLES2_ERROR_IF(!record, GL_INVALID_OPERATION, -1);
    // The location comes from the record, not straight from the host. It is the caller's number,
    // which mapToHostLocation turns back into the host's whenever a value is read or set.
    return record->locateUniform(name);
}

namespace {

// The checks the value queries share; the host program name, or 0 after a refusal.
GLuint uniformQueryProgram(GLESv2Context* ctx, GLuint program, GLint location,
                           const char* function, ProgramData** record) {
    // A query has no value to return for -1, so it is refused here, although the setters accept
    // that location. This check comes before the program is looked up.
    if (location < 0) {
        frameError(ctx, GLES2_SOURCE_FILE, function, __LINE__, GL_INVALID_OPERATION);
        return 0;
    }
    if (!ctx->shareGroup()) return 0;
    const GLuint hostProgram = hostNameOf(ctx, program);
    if (hostProgram == 0) {
        frameError(ctx, GLES2_SOURCE_FILE, function, __LINE__, GL_INVALID_VALUE);
        return 0;
    }
    *record = programRecord(ctx, program);
    if (!*record) {
        frameError(ctx, GLES2_SOURCE_FILE, function, __LINE__, GL_INVALID_OPERATION);
        return 0;
    }
    // A nonzero result also promises that the record is set, so callers test just this value
    // before they use the pointer.
    return hostProgram;
}

}  // namespace

void glGetUniformfv(GLuint program, GLint location, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    ProgramData* record = nullptr;
    const GLuint hostProgram = uniformQueryProgram(ctx, program, location, __func__, &record);
    if (!hostProgram) return;
    // The caller's location is mapped on each query, since the host knows only its own numbering.
    D::glGetUniformfv(hostProgram, record->mapToHostLocation(location), params);
}

void glGetUniformiv(GLuint program, GLint location, GLint* params) {
    GLES2_CTX_OR_RETURN();
    ProgramData* record = nullptr;
    const GLuint hostProgram = uniformQueryProgram(ctx, program, location, __func__, &record);
    if (!hostProgram) return;
    D::glGetUniformiv(hostProgram, record->mapToHostLocation(location), params);
}

void glGetUniformuiv(GLuint program, GLint location, GLuint* params) {
    GLES2_CTX_OR_RETURN();
    // The unsigned query is a 3.0 entry that a host may lack, unlike the float and integer ones
    // above, so its pointer is tested first.
    GLES2_ERROR_IF(!D::glGetUniformuiv, GL_INVALID_OPERATION);
    ProgramData* record = nullptr;
    const GLuint hostProgram = uniformQueryProgram(ctx, program, location, __func__, &record);
    if (!hostProgram) return;
    const GLint hostLocation = record->mapToHostLocation(location);
    // Below -1 the record could not map the location, and the host must not be given that number.
    GLES2_ERROR_IF(hostLocation < -1, GL_INVALID_OPERATION);
    D::glGetUniformuiv(hostProgram, hostLocation, params);
}

void glGetActiveUniform(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                        GLint* size, GLenum* type, GLchar* name) {
    activeAttribOrUniform(true, __func__, program, index, bufSize, length, size, type, name);
}

void glUniformBlockBinding(GLuint program, GLuint blockIndex, GLuint binding) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glUniformBlockBinding, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // Block indices and bindings are passed on as they are; only the program name is translated.
    D::glUniformBlockBinding(hostNameOf(ctx, program), blockIndex, binding);
}

GLuint glGetUniformBlockIndex(GLuint program, const GLchar* name) {
    GLES2_CTX_OR_RETURN(0);
    GLES2_ERROR_IF(!D::glGetUniformBlockIndex, GL_INVALID_OPERATION, 0);
    if (!ctx->shareGroup()) return 0;
    // The index is the host's own, so it can be passed back unchanged to glUniformBlockBinding and
    // the block queries below.
    return D::glGetUniformBlockIndex(hostNameOf(ctx, program), name);
}

void glGetUniformIndices(GLuint program, GLsizei count, const GLchar* const* names,
                         GLuint* indices) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetUniformIndices, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The host writes its own uniform indices, which glGetActiveUniformsiv takes back without any
    // mapping. They are not the locations that glGetUniformLocation returns.
    D::glGetUniformIndices(hostNameOf(ctx, program), count, names, indices);
}

void glGetActiveUniformBlockiv(GLuint program, GLuint index, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetActiveUniformBlockiv, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    D::glGetActiveUniformBlockiv(hostNameOf(ctx, program), index, pname, params);
}

void glGetActiveUniformBlockName(GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                                 GLchar* name) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetActiveUniformBlockName, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The host writes straight into the caller's buffer, so it is the host that truncates the name
    // to bufSize.
    D::glGetActiveUniformBlockName(hostNameOf(ctx, program), index, bufSize, length, name);
}

void glGetActiveUniformsiv(GLuint program, GLsizei count, const GLuint* indices, GLenum pname,
                           GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetActiveUniformsiv, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    // The host writes one value per index, so params needs room for count entries.
    D::glGetActiveUniformsiv(hostNameOf(ctx, program), count, indices, pname, params);
}

}  // namespace translator::gles2
