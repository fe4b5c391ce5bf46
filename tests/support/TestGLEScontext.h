#pragma once

// A minimal translator context for tests of the context base: the pure operations do nothing,
// init adds VAO 0 as the derived contexts do, and the capabilities come from the process-wide
// record of the chosen kind.

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"

namespace nimbrel::test {

class TestGLEScontext : public GLEScontext {
public:
    explicit TestGLEScontext(GlobalNameSpace* globalNameSpace = nullptr, int major = 2,
                             int minor = 0, int maxTexUnits = 8)
        : GLEScontext(globalNameSpace, nullptr, nullptr), m_maxTexUnits(maxTexUnits) {
        m_glesMajorVersion = major;
        m_glesMinorVersion = minor;
    }

    void init() override {
        if (m_initialized) return;
        GLEScontext::init();
        addVertexArrayObject(0);
        setVertexArrayObject(0);
        m_initialized = true;
    }
    const GLSupport* getCaps() const override {
        return &capsOfKind(capsKind(m_glesMajorVersion == 1));
    }
    int getMaxTexUnits() override { return m_maxTexUnits; }
    void setupArrays(GLESConversionArrays&, GLint, GLsizei, GLenum, const GLvoid*,
                     bool) override {}
    bool convertArrayIfNeeded(GLESConversionArrays&, GLint, GLsizei, GLenum, const GLvoid*, bool,
                              GLESpointer*, GLenum) override {
        return false;
    }
    void initExtensionString() override { ++extensionStringCalls; }

    // What a snapshot load sets: the state stays as it is and init does nothing.
    void markInitialized() { m_initialized = true; }
    void setVersion(int major, int minor) {
        m_glesMajorVersion = major;
        m_glesMinorVersion = minor;
    }
    GLfloat sampleCoverageValue() const { return m_sampleCoverageVal; }
    GLfloat depthRangeNear() const { return m_zNear; }
    GLfloat depthRangeFar() const { return m_zFar; }
    size_t indexedUniformCount() const { return m_indexedUniformBuffers.size(); }
    const BufferBinding& indexedUniform(size_t i) const { return m_indexedUniformBuffers[i]; }

    int extensionStringCalls = 0;

private:
    int m_maxTexUnits;
};

}  // namespace nimbrel::test
