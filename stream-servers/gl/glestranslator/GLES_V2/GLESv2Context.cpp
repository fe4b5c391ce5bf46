#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using D = GLDispatch;

namespace {

std::atomic<GLESVersion> s_maxGlesVersion{GLES_2_0};

constexpr GLuint kVaoAttribs = 16;

// The fixed names every GLES 2/3 context offers, then the groups the host capabilities allow.
void buildExtensionString(const GLSupport& caps, std::string& out) {
    out.clear();
    auto add = [&out](const char* name) {
        out += name;
        out += ' ';
    };
    for (const char* name :
         {"GL_OES_EGL_sync", "GL_OES_EGL_image", "GL_OES_EGL_image_external", "GL_OES_depth24",
          "GL_OES_depth32", "GL_OES_element_index_uint", "GL_OES_texture_float",
          "GL_OES_texture_float_linear", "GL_OES_compressed_paletted_texture",
          "GL_OES_compressed_ETC1_RGB8_texture", "GL_OES_depth_texture"}) {
        add(name);
    }
    if (caps.halfFloatPixel || caps.nvHalfFloat) {
        add("GL_OES_texture_half_float");
        add("GL_OES_texture_half_float_linear");
    }
    if (caps.packedDepthStencil) add("GL_OES_packed_depth_stencil");
    if (caps.halfFloatVertex) add("GL_OES_vertex_half_float");
    if (caps.standardDerivatives) add("GL_OES_standard_derivatives");
    if (caps.npotTextures) add("GL_OES_texture_npot");
    if (caps.rgb8Rgba8) add("GL_OES_rgb8_rgba8");
    if (caps.colorBufferFloat) add("GL_EXT_color_buffer_float");
    if (caps.colorBufferHalfFloat) add("GL_EXT_color_buffer_half_float");
    if (caps.shaderFramebufferFetch) add("GL_EXT_shader_framebuffer_fetch");
    if (caps.bgra) {
        add("GL_EXT_texture_format_BGRA8888");
        add("GL_APPLE_texture_format_BGRA8888");
    }
    if (caps.extTextureBuffer) add("GL_EXT_texture_buffer");
    if (caps.oesTextureBuffer) add("GL_OES_texture_buffer");
    if (caps.drawBuffersIndexed) add("GL_EXT_draw_buffers_indexed");
    if (caps.bptc) add("GL_EXT_texture_compression_bptc");
    if (caps.s3tc) add("GL_EXT_texture_compression_s3tc");
    if (caps.rgtc) add("GL_EXT_texture_compression_rgtc");
    if (caps.dxt1) add("GL_EXT_texture_compression_dxt1");
    if (caps.dxt3) add("GL_MORVEL_texture_compression_dxt3");
    if (caps.dxt5) add("GL_MORVEL_texture_compression_dxt5");
}

// One extension string per kind, with its built flag; guarded by the translator-wide lock.
bool& extensionStringBuilt(GLEScontext::CapsKind kind) {
    static bool built[3] = {};
    return built[static_cast<int>(kind)];
}

}  // namespace

GLESv2Context::GLESv2Context(int major, int minor, GlobalNameSpace* globalNameSpace,
                             tavoro::base::Stream* stream, GlLibrary* glLib)
    : GLEScontext(globalNameSpace, stream, glLib) {
    m_glesMajorVersion = major;
    m_glesMinorVersion = minor;
    m_transformFeedbackNameSpace = std::make_unique<NameSpace>(
        NamedObjectType::TRANSFORM_FEEDBACK, globalNameSpace, nullptr,
        [this](NamedObjectType type, uint64_t localName, tavoro::base::Stream* s) {
            return loadObject(type, localName, s);
        });
}

GLESv2Context::~GLESv2Context() {
    if (m_emulatedClientIBO && D::glDeleteBuffers) D::glDeleteBuffers(1, &m_emulatedClientIBO);
    if (!m_emulatedClientVBOs.empty() && D::glDeleteBuffers) {
        D::glDeleteBuffers(static_cast<GLsizei>(m_emulatedClientVBOs.size()),
                           m_emulatedClientVBOs.data());
    }
    deleteVAOName(0);
    m_transformFeedbackNameSpace.reset();
}

void GLESv2Context::setMaxGlesVersion(GLESVersion version) { s_maxGlesVersion = version; }

GLESVersion GLESv2Context::maxGlesVersion() { return s_maxGlesVersion; }

GLESVersion GLESv2Context::versionOf(int major, int minor) {
    if (major == 2 && minor == 0) return GLES_2_0;
    if (major == 3 && minor == 0) return GLES_3_0;
    if (major == 3 && minor >= 1 && minor <= 2) return GLES_3_1;  // 3.2 has no level of its own
    return GLES_NONE;
}

void GLESv2Context::initGlobal(EGLiface* eglIface) {
    if (eglIface && eglIface->getGlLibrary) {
        dispatcher().loadFunctions(maxGlesVersion(), eglIface->getGlLibrary(),
                                   eglIface->getProcAddressThroughEngine);
    }
    GLEScontext::initGlobal(eglIface);
}

void GLESv2Context::init() {
    lockGlobal();
    if (!m_initialized) {
        GLEScontext::init();
        addVertexArrayObject(0);
        setVertexArrayObject(0);
        setAttribute0Value(0.0f, 0.0f, 0.0f, 1.0f);

        const char* versionText = nullptr;
        if (m_glesMajorVersion == 2) {
            versionText = "OpenGL ES 2.0";
        } else if (m_glesMajorVersion == 3) {
            static const char* const kTexts[] = {"OpenGL ES 3.0", "OpenGL ES 3.1",
                                                 "OpenGL ES 3.2"};
            if (m_glesMinorVersion >= 0 && m_glesMinorVersion <= 2) {
                versionText = kTexts[m_glesMinorVersion];
            }
        }
        auto hostString = [](GLenum name) {
            return D::glGetString ? reinterpret_cast<const char*>(D::glGetString(name)) : nullptr;
        };
        buildStrings(m_glesMajorVersion, m_glesMinorVersion, hostString(GL_VENDOR),
                     hostString(GL_RENDERER), hostString(GL_VERSION), versionText);

        if (m_glesMajorVersion >= 3 && !isGles2Gles()) {
            constexpr GLenum kFramebufferSrgb = 0x8DB9;
            constexpr GLenum kTextureCubeMapSeamless = 0x884F;
            D::glDisable(kFramebufferSrgb);
            D::glEnable(kTextureCubeMapSeamless);
        }
        if (isCoreProfile() && D::glBindVertexArray) {
            genVAOName(0, false);
            D::glBindVertexArray(getVAOGlobalName(0));
        }
        initEmulatedBuffers();
        // The default transform feedback object's record comes with transform feedback.
        m_initialized = true;
    }
    unlockGlobal();
}

void GLESv2Context::initEmulatedBuffers() {
    if (m_emulatedClientVBOs.empty() && D::glGenBuffers) {
        GLint maxAttribs = 0;
        D::glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxAttribs);
        const size_t count = maxAttribs >= 17 ? static_cast<size_t>(maxAttribs) : 16;
        m_emulatedClientVBOs.resize(count, 0);
        D::glGenBuffers(static_cast<GLsizei>(count), m_emulatedClientVBOs.data());
    }
    if (m_emulatedClientIBO == 0 && D::glGenBuffers) D::glGenBuffers(1, &m_emulatedClientIBO);
}

void GLESv2Context::setAttribute0Value(float x, float y, float z, float w) {
    const std::array<float, 4> value = {x, y, z, w};
    for (size_t i = 0; i < 4; ++i) {
        if (!(value[i] == m_attribute0Value[i])) m_attribute0ValueChanged = true;  // NaN too
    }
    m_attribute0Value = value;
}

void GLESv2Context::addVertexArrayObject(GLuint name) {
    m_vaoStateMap[name] = VAOState(0, nullptr, kVaoAttribs);
    if (m_currVaoName == name) setVertexArrayObject(name);  // the entry was replaced
}

void GLESv2Context::setVertexAttribEnabled(GLenum index, bool enabled) {
    if (!m_currVao || index >= m_currVao->vertexAttribInfo.size() || index >= kVaoAttribs) return;
    m_currVao->vertexAttribInfo[index].setEnabled(enabled);
}

const GLESpointer* GLESv2Context::getVertexAttribPointer(GLenum index) {
    if (!m_currVao || index >= m_currVao->vertexAttribInfo.size() || index >= kVaoAttribs) {
        return nullptr;
    }
    return &m_currVao->vertexAttribInfo[index];
}

void GLESv2Context::setupArrays(GLESConversionArrays&, GLint, GLsizei, GLenum, const GLvoid*,
                                bool) {
    // Client arrays are uploaded by the draw entry points.
}

bool GLESv2Context::convertArrayIfNeeded(GLESConversionArrays&, GLint, GLsizei, GLenum,
                                         const GLvoid*, bool, GLESpointer*, GLenum) {
    return false;
}

void GLESv2Context::bindIndexedBufferRange(GLenum target, GLuint index, GLuint buffer,
                                           GLintptr offset, GLsizeiptr size, GLintptr stride,
                                           bool isBindBase) {
    if (target != GL_TRANSFORM_FEEDBACK_BUFFER) {
        GLEScontext::bindIndexedBufferRange(target, index, buffer, offset, size, stride,
                                            isBindBase);
        return;
    }
    if (index >= m_indexedTransformFeedbackBuffers.size()) return;
    BufferBinding& binding = m_indexedTransformFeedbackBuffers[index];
    binding.buffer = buffer;
    binding.offset = offset;
    binding.size = size;
    binding.stride = stride;
    binding.isBindBase = isBindBase;
}

void GLESv2Context::unbindBuffer(GLuint buffer) {
    GLEScontext::unbindBuffer(buffer);
    for (BufferBinding& b : m_indexedTransformFeedbackBuffers) {
        if (b.buffer != buffer) continue;
        const GLuint divisor = b.divisor;
        b = BufferBinding{};
        b.divisor = divisor;
    }
}

GLuint GLESv2Context::getIndexedBuffer(GLenum target, GLuint index) {
    if (target != GL_TRANSFORM_FEEDBACK_BUFFER) return GLEScontext::getIndexedBuffer(target, index);
    return index < m_indexedTransformFeedbackBuffers.size()
               ? m_indexedTransformFeedbackBuffers[index].buffer
               : 0;
}

size_t GLESv2Context::indexedBufferCount(GLenum target) const {
    switch (target) {
        case GL_UNIFORM_BUFFER: return m_indexedUniformBuffers.size();
        case GL_ATOMIC_COUNTER_BUFFER: return m_indexedAtomicCounterBuffers.size();
        case GL_SHADER_STORAGE_BUFFER: return m_indexedShaderStorageBuffers.size();
        case GL_TRANSFORM_FEEDBACK_BUFFER: return m_indexedTransformFeedbackBuffers.size();
        default: return m_currVao ? m_currVao->bindingState.size() : 0;
    }
}

const GLSupport* GLESv2Context::getCaps() const { return &capsOfKind(capsKind(false)); }

int GLESv2Context::getMaxTexUnits() { return getCaps()->maxTexImageUnits; }

int GLESv2Context::getMaxCombinedTexUnits() { return getCaps()->maxCombinedTexImageUnits; }

ObjectDataPtr GLESv2Context::loadObject(NamedObjectType type, uint64_t localName,
                                        tavoro::base::Stream* stream) {
    switch (type) {
        case NamedObjectType::VERTEXBUFFER:
        case NamedObjectType::TEXTURE:
        case NamedObjectType::RENDERBUFFER:
        case NamedObjectType::FRAMEBUFFER: return GLEScontext::loadObject(type, localName, stream);
        default: return nullptr;  // shader, program, sampler and transform feedback records
    }
}

void GLESv2Context::initExtensionString() {
    // Runs from init, under the translator-wide lock.
    const CapsKind kind = capsKind(false);
    bool& built = extensionStringBuilt(kind);
    if (built) return;
    GLSupport& caps = capsOfKind(kind);
    const std::string hostExtensions = getHostExtensionsString(&dispatcher());
    initCapsLocked(hostExtensions.c_str(), caps);
    buildExtensionString(caps, extensionStringSlot(kind));
    built = true;
}

GLuint GLESv2Context::getTransformFeedbackGlobalName(GLuint name) const {
    return m_transformFeedbackNameSpace ? m_transformFeedbackNameSpace->getGlobalName(name) : 0;
}
