#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"

#include <GLES3/gl32.h>

#include <cstdio>

#include "base/GLObjectCounter.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"

namespace {

// Holds the global name space's lock, when there is one, for the scope.
class GlobalLockScope {
public:
    explicit GlobalLockScope(GlobalNameSpace* ns) : m_ns(ns) {
        if (m_ns) m_ns->lockGlobal();
    }
    ~GlobalLockScope() {
        if (m_ns) m_ns->unlockGlobal();
    }

private:
    GlobalNameSpace* m_ns;
};

// Calls a host entry that may be absent; 0 when it is.
template <class Fn, class... Args>
void callIfPresent(Fn fn, Args... args) {
    if (fn) fn(args...);
}

unsigned int genOne(void (*gen)(GLsizei, GLuint*)) {
    GLuint name = 0;
    if (gen) gen(1, &name);
    return name;
}

unsigned int createHostObject(GenNameInfo info) {
    switch (info.m_type) {
        case NamedObjectType::VERTEXBUFFER: return genOne(GLDispatch::glGenBuffers);
        case NamedObjectType::TEXTURE: return genOne(GLDispatch::glGenTextures);
        case NamedObjectType::RENDERBUFFER: return genOne(GLDispatch::glGenRenderbuffers);
        case NamedObjectType::FRAMEBUFFER: return genOne(GLDispatch::glGenFramebuffers);
        case NamedObjectType::SAMPLER: return genOne(GLDispatch::glGenSamplers);
        case NamedObjectType::QUERY: return genOne(GLDispatch::glGenQueries);
        case NamedObjectType::VERTEX_ARRAY_OBJECT: return genOne(GLDispatch::glGenVertexArrays);
        case NamedObjectType::TRANSFORM_FEEDBACK:
            return genOne(GLDispatch::glGenTransformFeedbacks);
        case NamedObjectType::SHADER_OR_PROGRAM:
            switch (info.m_shaderType) {
                case ShaderProgramType::PROGRAM:
                    return GLDispatch::glCreateProgram ? GLDispatch::glCreateProgram() : 0;
                case ShaderProgramType::VERTEX_SHADER:
                    return GLDispatch::glCreateShader ? GLDispatch::glCreateShader(GL_VERTEX_SHADER)
                                                      : 0;
                case ShaderProgramType::FRAGMENT_SHADER:
                    return GLDispatch::glCreateShader
                               ? GLDispatch::glCreateShader(GL_FRAGMENT_SHADER)
                               : 0;
                case ShaderProgramType::COMPUTE_SHADER:
                    return GLDispatch::glCreateShader
                               ? GLDispatch::glCreateShader(GL_COMPUTE_SHADER)
                               : 0;
            }
            return 0;
        default: return 0;
    }
}

void deleteHostObject(NamedObjectType type, GLuint name) {
    switch (type) {
        case NamedObjectType::VERTEXBUFFER: callIfPresent(GLDispatch::glDeleteBuffers, 1, &name); break;
        case NamedObjectType::TEXTURE: callIfPresent(GLDispatch::glDeleteTextures, 1, &name); break;
        case NamedObjectType::RENDERBUFFER:
            callIfPresent(GLDispatch::glDeleteRenderbuffers, 1, &name);
            break;
        case NamedObjectType::FRAMEBUFFER:
            callIfPresent(GLDispatch::glDeleteFramebuffers, 1, &name);
            break;
        case NamedObjectType::SAMPLER: callIfPresent(GLDispatch::glDeleteSamplers, 1, &name); break;
        case NamedObjectType::QUERY: callIfPresent(GLDispatch::glDeleteQueries, 1, &name); break;
        case NamedObjectType::VERTEX_ARRAY_OBJECT:
            callIfPresent(GLDispatch::glDeleteVertexArrays, 1, &name);
            break;
        case NamedObjectType::TRANSFORM_FEEDBACK:
            callIfPresent(GLDispatch::glDeleteTransformFeedbacks, 1, &name);
            break;
        case NamedObjectType::SHADER_OR_PROGRAM:
            if (GLDispatch::glIsProgram && GLDispatch::glIsProgram(name)) {
                callIfPresent(GLDispatch::glDeleteProgram, name);
            } else {
                callIfPresent(GLDispatch::glDeleteShader, name);
            }
            break;
        default: break;
    }
}

}  // namespace

NamedObject::NamedObject(GenNameInfo info, GlobalNameSpace* globalNameSpace)
    : m_type(info.m_type), m_globalNameSpace(globalNameSpace) {
    if (info.m_existingGlobal != 0) {
        fprintf(stderr, "%s: global name %u exists already\n", "NamedObject",
                info.m_existingGlobal);
        m_globalName = info.m_existingGlobal;
        return;
    }
    GlobalLockScope lock(m_globalNameSpace);
    m_globalName = createHostObject(info);
    tavoro::base::GLObjectCounter::get()->increment(static_cast<int>(m_type));
}

NamedObject::~NamedObject() {
    GlobalLockScope lock(m_globalNameSpace);
    deleteHostObject(m_type, m_globalName);
    tavoro::base::GLObjectCounter::get()->decrement(static_cast<int>(m_type));
}
