/*
 * Holds the texts and state of a shader object from source submission to snapshot. setSrc joins
 * the strings the guest passed and picks the text for the host compiler, translatedLines hands out
 * that text, and setInfoLog and setCompileStatus take in the outcome. On a GLES host the source
 * goes through unchanged; elsewhere kInvalidShaderText replaces it and the shader is marked
 * invalid. onSave and the stream constructor share one field order, and restore replays source and
 * compilation on the host object the lookup gives.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"

#include <cstring>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

const char ShaderParser::kInvalidShaderText[] =
    "When shader translation fails, passing an empty string to underlying GL may result in "
    "GL_COMPILE_STATUS == GL_TRUE and letting us link an invalid shader program, due to "
    "tripping the underlying GL's separable shader program capability.This shader is meant to "
    "make the underlying GL agree that the shader isindeed invalid when translation fails.";
static_assert(sizeof(ShaderParser::kInvalidShaderText) == 343 + 1);

ShaderParser::ShaderParser(GLenum shaderType, bool coreProfile)
    : ObjectData(SHADER_DATA), m_shaderType(shaderType), m_coreProfile(coreProfile) {}

ShaderParser::ShaderParser(tavoro::base::Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(SHADER_DATA, "shader")) return;
    // Each && skips the remaining reads once one has failed, so ok sums up the whole record and
    // the single check further down can reject it.
    bool ok = stream->readString(&m_source) && stream->readString(&m_receivedSource) &&
              stream->readString(&m_translatedSource) &&
              stream->readString(&m_compiledSource) && stream->readString(&m_infoLog);
    uint32_t programs = 0;
    ok = ok && readBe32Exactly(stream, &programs);
    if (ok && programs > kMaxLoadedPrograms) {
        fprintf(stderr, "%s: too many attached programs: %u\n", "ShaderParser", programs);
        ok = false;
    }
    for (uint32_t i = 0; ok && i < programs; ++i) {
        uint32_t program = 0;
        ok = readBe32Exactly(stream, &program);
        if (ok) m_attachedPrograms.insert(program);
    }
    uint32_t type = 0;
    uint8_t flags[4] = {};
    ok = ok && readBe32Exactly(stream, &type) && readExactly(stream, flags, sizeof(flags));
    if (!ok) {
        setLoadFailed();
        return;
    }
    // Set only after the whole record has been read, so a failed load keeps the default type and
    // flags.
    m_shaderType = type;
    compileStatus = flags[0] != 0;
    deletePending = flags[1] != 0;
    m_valid = flags[2] != 0;
    m_coreProfile = flags[3] != 0;
    // The pointer is not part of the record; it has to point into this object's own string.
    m_translatedSourcePointer = m_translatedSource.c_str();
}

void ShaderParser::onSave(tavoro::base::Stream* stream, unsigned int globalName) const {
    // The stream constructor has no read for this byte, so the stream must already stand past it
    // when loading starts.
    stream->writeByte(0);  // record kind: shader
    ObjectData::onSave(stream, globalName);
    stream->writeString(m_source);
    stream->writeString(m_receivedSource);
    stream->writeString(m_translatedSource);
    stream->writeString(m_compiledSource);
    stream->writeString(m_infoLog);
    stream->writeBe32(static_cast<uint32_t>(m_attachedPrograms.size()));
    for (GLuint program : m_attachedPrograms) stream->writeBe32(program);
    stream->writeBe32(m_shaderType);
    stream->writeByte(compileStatus);
    stream->writeByte(deletePending);
    stream->writeByte(m_valid);
    stream->writeByte(m_coreProfile);
}

void ShaderParser::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    if (m_translatedSource.empty()) return;
    const GLuint hostName =
        static_cast<GLuint>(lookup(NamedObjectType::SHADER_OR_PROGRAM, localName));
    if (isGles2Gles()) {
        const GLchar* text = m_source.c_str();
        D::glShaderSource(hostName, 1, &text, nullptr);
    } else {
        D::glShaderSource(hostName, 1, translatedLines(), nullptr);
    }
    // Only a shader whose compile had succeeded is compiled again.
    if (compileStatus) D::glCompileShader(hostName);
}

GenNameInfo ShaderParser::getGenNameInfo() const {
    ShaderProgramType kind = ShaderProgramType::PROGRAM;
    switch (m_shaderType) {
        case GL_VERTEX_SHADER: kind = ShaderProgramType::VERTEX_SHADER; break;
        case GL_FRAGMENT_SHADER: kind = ShaderProgramType::FRAGMENT_SHADER; break;
        case GL_COMPUTE_SHADER: kind = ShaderProgramType::COMPUTE_SHADER; break;
        default: break;
    }
    return GenNameInfo(kind);
}

void ShaderParser::setSrc(GLsizei count, const GLchar* const* strings, const GLint* lengths,
                          const size_t* available) {
    m_receivedSource.clear();
    for (GLsizei i = 0; i < count; ++i) {
        const GLchar* text = strings ? strings[i] : nullptr;
        if (!text) continue;
        const size_t limit = available ? available[i] : SIZE_MAX;
        size_t length = 0;
        if (lengths && lengths[i] >= 0) {
            // A length of 10 with 6 bytes available takes 6; a negative length falls to the branch
            // below and stops at the NUL or at the limit.
            length = std::min(static_cast<size_t>(lengths[i]), limit);
        } else {
            length = limit == SIZE_MAX ? std::strlen(text) : ::strnlen(text, limit);
        }
        m_receivedSource.append(text, length);
    }
    m_source = m_receivedSource;
    if (isGles2Gles()) {
        m_translatedSource = m_source;
    } else {
        m_valid = false;
        m_infoLog.clear();
        m_translatedSource = kInvalidShaderText;
    }
    m_translatedSourcePointer = m_translatedSource.c_str();
}

const GLchar** ShaderParser::translatedLines() {
    // Assigning to the string can move its buffer, so the pointer is taken afresh before its
    // address is handed out. The text it leads to holds until the next setSrc.
    m_translatedSourcePointer = m_translatedSource.c_str();
    return &m_translatedSourcePointer;
}

void ShaderParser::setInfoLog(GLchar* buffer) {
    m_infoLog = buffer ? buffer : "";
    // The buffer belongs to this object from the call on and is freed once its text is copied;
    // deleting null does nothing.
    delete[] buffer;
}

void ShaderParser::setCompileStatus(bool status) {
    compileStatus = status;
    // Going through c_str() copies up to the first NUL, even if the string is longer.
    m_compiledSource = m_translatedSource.c_str();
}

void ShaderParser::setAttachedProgram(GLuint program) {
    std::lock_guard<std::mutex> lock(m_attachedProgramsLock);
    m_attachedPrograms.insert(program);
}

void ShaderParser::unsetAttachedProgram(GLuint program) {
    std::lock_guard<std::mutex> lock(m_attachedProgramsLock);
    m_attachedPrograms.erase(program);
}

bool ShaderParser::hasAttachedPrograms() const {
    std::lock_guard<std::mutex> lock(m_attachedProgramsLock);
    return !m_attachedPrograms.empty();
}
