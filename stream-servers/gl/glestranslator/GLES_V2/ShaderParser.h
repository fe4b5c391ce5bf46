#pragma once

// The share group's record of a shader object: the guest's source, the text the host compiler
// gets, the compile status and info log, the programs it is attached to and the deferred
// deletion flag.

#include <GLES3/gl32.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class ShaderParser : public ObjectData {
public:
    // What the host compiler gets on a host that is not GLES: no compiler accepts it.
    static const char kInvalidShaderText[];

    ShaderParser(GLenum shaderType, bool coreProfile);
    // Load form; see loadFailed().
    explicit ShaderParser(tavoro::base::Stream* stream);

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;
    GenNameInfo getGenNameInfo() const override;

    // Concatenates the strings: lengths[i] bytes when lengths is given and lengths[i] >= 0,
    // else up to the string's NUL. `available`, when given, bounds each string's bytes (what
    // the caller holds of it); a null string counts as empty.
    void setSrc(GLsizei count, const GLchar* const* strings, const GLint* lengths,
                const size_t* available = nullptr);
    const std::string& getSource() const { return m_source; }
    const std::string& getTranslatedSource() const { return m_translatedSource; }
    const GLchar** translatedLines();
    GLenum getType() const { return m_shaderType; }
    bool isValid() const { return m_valid; }
    void setInfoLog(GLchar* buffer);  // takes a new[] buffer
    const GLchar* getInfoLog() const { return m_infoLog.c_str(); }
    void setCompileStatus(bool status);
    void setAttachedProgram(GLuint program);
    void unsetAttachedProgram(GLuint program);
    bool hasAttachedPrograms() const;

    bool compileStatus = false;
    bool deletePending = false;

    // Attached programs a loaded record may list.
    static constexpr uint32_t kMaxLoadedPrograms = 1u << 16;

private:
    std::string m_source;
    std::string m_receivedSource;
    std::string m_translatedSource;
    const GLchar* m_translatedSourcePointer = nullptr;
    std::string m_compiledSource;
    std::string m_infoLog;
    mutable std::mutex m_attachedProgramsLock;
    std::unordered_set<GLuint> m_attachedPrograms;
    GLenum m_shaderType = 0;
    bool m_valid = true;
    bool m_coreProfile = false;
};
