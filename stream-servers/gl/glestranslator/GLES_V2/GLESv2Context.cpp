/*
 * Runs a GLES 2 or 3 guest context on the host GL: it sets up version-dependent state, tracks
 * vertex attributes and issues draws whose data may still sit in client memory. drawWithEmulations
 * works out how many vertices are read, uploads client arrays into per-attribute host buffers,
 * feeds attribute 0 from its constant value when needed, draws, then undoes its temporary host
 * state. initGlobal has to load the function table first, and initEmulatedBuffers has to run
 * before client data is uploaded. Capabilities and extension strings are shared by contexts of one
 * kind, while transform feedback bindings live in the bound object's record.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/SamplerData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using D = GLDispatch;

namespace {

// Atomic because setMaxGlesVersion and maxGlesVersion take no lock. initGlobal passes the value to
// the function loader, so a limit set after that has no effect on the table already loaded.
std::atomic<GLESVersion> s_maxGlesVersion{GLES_2_0};

// Matches the 16 flags of the reenable arrays. setupArrWithDataSize records only indices below 16
// there, so raising this alone would leave higher arrays disabled after a draw that had to switch
// them off.
constexpr GLuint kVaoAttribs = 16;

// The fixed names every GLES 2/3 context offers, then the groups the host capabilities allow.
void buildExtensionString(const GLSupport& caps, std::string& out) {
    // The slot may hold earlier text, so it is emptied before names are appended. Each name is
    // followed by one space, the last one included.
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
    // Either host capability is enough, and the linear filtering name comes along without a check
    // of its own.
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
    // Static storage starts out false, so nothing counts as built at first. The kind indexes the
    // array directly and must therefore have a value from 0 to 2; the reference returned lets the
    // caller set the flag.
    static bool built[3] = {};
    return built[static_cast<int>(kind)];
}

}  // namespace

GLESv2Context::GLESv2Context(int major, int minor, GlobalNameSpace* globalNameSpace,
                             tavoro::base::Stream* stream, GlLibrary* glLib)
    : GLEScontext(globalNameSpace, stream, glLib) {
    // Set ahead of the stream test so that new and loaded contexts both get it.
    m_entryKind = EntryKind::Gles2;
    if (stream) {
        // The saved version holds; the arguments are ignored.
        loadOwnRecord(globalNameSpace, stream);
        // The version and the transform feedback name space are not set up here for a loaded
        // context; falling through would overwrite the saved version with the arguments.
        return;
    }
    m_glesMajorVersion = major;
    m_glesMinorVersion = minor;
    // Created for GLES 2 contexts as well, but init gives name 0 a record only from version 3 on,
    // so boundTransformFeedbackData can still be null.
    m_transformFeedbackNameSpace =
        std::make_unique<NameSpace>(NamedObjectType::TRANSFORM_FEEDBACK, globalNameSpace);
}

GLESv2Context::~GLESv2Context() {
    // The function pointer is tested because a context can be destroyed in a process whose host
    // table was never loaded. A name of 0 means that no index buffer was generated.
    if (m_emulatedClientIBO && D::glDeleteBuffers) D::glDeleteBuffers(1, &m_emulatedClientIBO);
    if (!m_emulatedClientVBOs.empty() && D::glDeleteBuffers) {
        D::glDeleteBuffers(static_cast<GLsizei>(m_emulatedClientVBOs.size()),
                           m_emulatedClientVBOs.data());
    }
    deleteVAOName(0);
    // Released in the destructor body, and so before the other members and the base class are
    // destroyed.
    m_transformFeedbackNameSpace.reset();
}

void GLESv2Context::setMaxGlesVersion(GLESVersion version) { s_maxGlesVersion = version; }

GLESVersion GLESv2Context::maxGlesVersion() { return s_maxGlesVersion; }

GLESVersion GLESv2Context::versionOf(int major, int minor) {
    if (major == 2 && minor == 0) return GLES_2_0;
    if (major == 3 && minor == 0) return GLES_3_0;
    // For example, 3.1 and 3.2 both give GLES_3_1, while 3.3 and 2.1 fall through to GLES_NONE.
    if (major == 3 && minor >= 1 && minor <= 2) return GLES_3_1;  // 3.2 has no level of its own
    return GLES_NONE;
}

bool GLESv2Context::initGlobal(EGLiface* eglIface) {
    // The tests run left to right, so the loader is called only when there is an interface that
    // can name a library. A null interface skips loading and still reaches the base setup below.
    if (eglIface && eglIface->getGlLibrary &&
        !dispatcher().loadFunctions(maxGlesVersion(), eglIface->getGlLibrary(),
                                    eglIface->getProcAddressThroughEngine)) {
        return false;
    }
    GLEScontext::initGlobal(eglIface);
    return true;
}

void GLESv2Context::init() {
    // The lock covers the test of m_initialized as well as the work, so two threads cannot both
    // initialise the context, and a repeated call does nothing. It also protects the capability
    // tables and strings shared between contexts.
    lockGlobal();
    if (!m_initialized) {
        GLEScontext::init();
        // Name 0 is the default vertex array object. It must exist and be current before vertex
        // attribute calls, since the setters silently return while m_currVao is null.
        addVertexArrayObject(0);
        setVertexArrayObject(0);
        // (0, 0, 0, 1) is the value GL gives a generic attribute by default. The member starts
        // with w at 0, so this call is what establishes the right default for draws without an
        // array on attribute 0.
        setAttribute0Value(0.0f, 0.0f, 0.0f, 1.0f);

        // Stays null for a version with no text of its own, and buildStrings is then handed that
        // null.
        const char* versionText = nullptr;
        if (m_glesMajorVersion == 2) {
            versionText = "OpenGL ES 2.0";
        } else if (m_glesMajorVersion == 3) {
            static const char* const kTexts[] = {"OpenGL ES 3.0", "OpenGL ES 3.1",
                                                 "OpenGL ES 3.2"};
            // The minor version indexes the table directly, so it is range-checked first; 3.1
            // picks entry 1, "OpenGL ES 3.1".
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
            // GLES 3 filters cube maps across face edges at all times, whereas desktop GL has a
            // switch for it that starts off.
            D::glEnable(kTextureCubeMapSeamless);
        }
        // A core profile has no usable vertex array object 0, so guest name 0 gets a real host
        // object. Without one bound, the host would reject attribute setup and draws that use the
        // guest's default object.
        if (isCoreProfile() && D::glBindVertexArray) {
            genVAOName(0, false);
            D::glBindVertexArray(getVAOGlobalName(0));
        }
        initEmulatedBuffers();
        if (m_glesMajorVersion >= 3) initDefaultTransformFeedback();
        // Set last, once the strings, buffers and default objects have been set up.
        m_initialized = true;
    }
    unlockGlobal();
}

void GLESv2Context::initEmulatedBuffers() {
    // The test for an empty list, and the one for 0 on the index buffer, make repeated calls
    // harmless: buffers already generated are kept instead of leaked.
    if (m_emulatedClientVBOs.empty() && D::glGenBuffers) {
        GLint maxAttribs = 0;
        D::glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxAttribs);
        // One buffer per attribute, and at least 16 so that every index below kVaoAttribs has its
        // own. A host reporting 8 or 16 gives 16 buffers, one reporting 32 gives 32.
        const size_t count = maxAttribs >= 17 ? static_cast<size_t>(maxAttribs) : 16;
        m_emulatedClientVBOs.resize(count, 0);
        D::glGenBuffers(static_cast<GLsizei>(count), m_emulatedClientVBOs.data());
    }
    if (m_emulatedClientIBO == 0 && D::glGenBuffers) D::glGenBuffers(1, &m_emulatedClientIBO);
}

void GLESv2Context::setAttribute0Value(float x, float y, float z, float w) {
    const std::array<float, 4> value = {x, y, z, w};
    for (size_t i = 0; i < 4; ++i) {
        // The flag is raised here but never lowered; emulateAttribute0BeforeDraw clears it after
        // refilling its array. Negating the equality, unlike a plain copy of the last value, also
        // catches NaN, which never equals itself and so forces a refill each time it is set.
        if (!(value[i] == m_attribute0Value[i])) m_attribute0ValueChanged = true;  // NaN too
    }
    m_attribute0Value = value;
}

void GLESv2Context::addVertexArrayObject(GLuint name) {
    m_vaoStateMap[name] = VAOState(0, nullptr, kVaoAttribs);
    if (m_currVaoName == name) setVertexArrayObject(name);  // the entry was replaced
}

void GLESv2Context::setVertexAttribEnabled(GLenum index, bool enabled) {
    // The index comes from the guest and is unsigned, so a single upper comparison per limit is
    // enough. An index out of range is ignored without raising a GL error.
    if (!m_currVao || index >= m_currVao->vertexAttribInfo.size() || index >= kVaoAttribs) return;
    m_currVao->vertexAttribInfo[index].setEnabled(enabled);
    m_currVao->arraysChanged();
}

const GLESpointer* GLESv2Context::getVertexAttribPointer(GLenum index) {
    if (!m_currVao || index >= m_currVao->vertexAttribInfo.size() || index >= kVaoAttribs) {
        return nullptr;
    }
    // Points into the current vertex array's own table, so the pointer should be used at once and
    // not kept across a change or replacement of that object.
    return &m_currVao->vertexAttribInfo[index];
}

void GLESv2Context::setupArrays(GLESConversionArrays&, GLint, GLsizei, GLenum, const GLvoid*,
                                bool) {
    // Client arrays are uploaded by the draw entry points.
}

bool GLESv2Context::convertArrayIfNeeded(GLESConversionArrays&, GLint, GLsizei, GLenum,
                                         const GLvoid*, bool, GLESpointer*, GLenum) {
    // Reports false for any array and leaves the output arguments alone; client data reaches the
    // host with its guest type through setupArrWithDataSize.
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
    // These bindings belong to the transform feedback object, not to the context, so binding
    // another object brings another set into view. With no record bound the call has no effect.
    if (TransformFeedbackData* record = boundTransformFeedbackData()) {
        record->bindIndexedBuffer(index, buffer, offset, size, stride, isBindBase);
    }
}

void GLESv2Context::unbindBuffer(GLuint buffer) {
    if (m_glesMajorVersion >= 3) {
        // Only the bound object's record is searched; other transform feedback objects keep their
        // reference to the buffer. The base then handles the bindings the context itself holds.
        if (TransformFeedbackData* record = boundTransformFeedbackData()) {
            record->unbindBuffer(buffer);
        }
    }
    GLEScontext::unbindBuffer(buffer);
}

GLuint GLESv2Context::getIndexedBuffer(GLenum target, GLuint index) {
    if (target != GL_TRANSFORM_FEEDBACK_BUFFER) return GLEScontext::getIndexedBuffer(target, index);
    const TransformFeedbackData* record = boundTransformFeedbackData();
    // With no record the answer is 0, the GL name for no buffer.
    return record ? record->getIndexedBuffer(index) : 0;
}

size_t GLESv2Context::indexedBufferCount(GLenum target) const {
    switch (target) {
        case GL_UNIFORM_BUFFER: return m_indexedUniformBuffers.size();
        case GL_ATOMIC_COUNTER_BUFFER: return m_indexedAtomicCounterBuffers.size();
        case GL_SHADER_STORAGE_BUFFER: return m_indexedShaderStorageBuffers.size();
        case GL_TRANSFORM_FEEDBACK_BUFFER: {
            const TransformFeedbackData* record = boundTransformFeedbackData();
            // Zero entries make every index out of range for a caller that uses the count as its
            // limit.
            return record ? record->bindings().size() : 0;
        }
        // Any target not listed above lands here, so a mistyped target yields the vertex binding
        // count instead of an error.
        default: return m_currVao ? m_currVao->bindingState.size() : 0;
    }
}

// Returns the table shared by contexts of this kind. initExtensionString fills it, so values read
// before that are not yet the host's.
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
        case NamedObjectType::SHADER_OR_PROGRAM: {
            // Shaders and programs share one name space in GL, so the saved record starts with a
            // byte that says which one follows: 0 for a shader, 1 for a program. Reading it first
            // keeps the stream aligned for the constructor.
            const uint8_t kind = stream->readByte();
            ObjectDataPtr record;
            if (kind == 0) {
                record = std::make_shared<ShaderParser>(stream);
            } else if (kind == 1) {
                record = std::make_shared<ProgramData>(stream);
            } else {
                fprintf(stderr, "corrupted snapshot\n");
                return nullptr;
            }
            // A half-read record is dropped here, so callers have to treat null as a failed load.
            return record->loadFailed() ? nullptr : record;
        }
        case NamedObjectType::SAMPLER: {
            auto record = std::make_shared<SamplerData>(stream);
            return record->loadFailed() ? nullptr : record;
        }
        case NamedObjectType::TRANSFORM_FEEDBACK: {
            const GLSupport* caps = getCaps();
            // The host's count of separate attributes is handed over as the limit for the saved
            // bindings. A count of zero or less becomes 0, because casting a negative one to
            // size_t would give a huge limit.
            const size_t limit = caps && caps->maxTransformFeedbackSeparateAttribs > 0
                                     ? static_cast<size_t>(caps->maxTransformFeedbackSeparateAttribs)
                                     : 0;
            auto record = std::make_shared<TransformFeedbackData>(stream, limit);
            return record->loadFailed() ? nullptr : record;
        }
        default: return nullptr;
    }
}

void GLESv2Context::initExtensionString() {
    // Runs from init, under the translator-wide lock.
    const CapsKind kind = capsKind(false);
    bool& built = extensionStringBuilt(kind);
    // The first context of a kind does the work for the whole process; later ones of that kind
    // reuse its capabilities and string.
    if (built) return;
    GLSupport& caps = capsOfKind(kind);
    const std::string hostExtensions = getHostExtensionsString(&dispatcher());
    // Must come before the string is built, since buildExtensionString picks names from the flags
    // filled in here.
    initCapsLocked(hostExtensions.c_str(), caps);
    buildExtensionString(caps, extensionStringSlot(kind));
    // Set only after both the capabilities and the string are in place, because the next context
    // skips straight past them.
    built = true;
}

GLuint GLESv2Context::getTransformFeedbackGlobalName(GLuint name) const {
    return m_transformFeedbackNameSpace ? m_transformFeedbackNameSpace->getGlobalName(name) : 0;
}

void GLESv2Context::setUseProgram(GLuint program, ObjectDataPtr record) {
    setProgramInUse(program);
    // The shared pointer keeps the record alive even if the program's name is deleted while in
    // use. Assigning it drops the previous program's record, which is destroyed if nothing else
    // holds it.
    m_programInUse = std::move(record);
}

// ---- Vertex attributes.

void GLESv2Context::setVertexAttribBindingIndex(GLuint index, GLuint binding) {
    if (!m_currVao || index >= kVaoAttribs || index >= m_currVao->vertexAttribInfo.size()) return;
    // Attributes reach their divisor through this index, so changing it can turn a per-vertex
    // array into an instanced one in setupClientArrays.
    m_currVao->vertexAttribInfo[index].setBindingIndex(binding);
    m_currVao->arraysChanged();
}

void GLESv2Context::setVertexBindingDivisor(GLuint binding, GLuint divisor) {
    if (!m_currVao || binding >= m_currVao->bindingState.size()) return;
    // The divisor is kept on the binding and not on the attribute, so attributes that share a
    // binding advance together.
    m_currVao->bindingState[binding].divisor = divisor;
}

void GLESv2Context::setVertexAttribFormat(GLuint index, GLint size, GLenum type,
                                          GLboolean normalized, GLuint relativeOffset,
                                          bool isInteger) {
    if (!m_currVao || index >= kVaoAttribs || index >= m_currVao->vertexAttribInfo.size()) return;
    // GL treats any non-zero boolean as true, hence the comparison with GL_FALSE instead of
    // GL_TRUE.
    m_currVao->vertexAttribInfo[index].setFormat(size, type, normalized != GL_FALSE,
                                                 relativeOffset, isInteger);
}

void GLESv2Context::setVertexAttribValues(GLuint index, unsigned int count,
                                          const GLfloat* values) {
    if (!m_currVao || index >= kVaoAttribs || index >= m_currVao->vertexAttribInfo.size()) return;
    m_currVao->vertexAttribInfo[index].setValues(count, values);
}

// ---- Emulated draws.

namespace {

// The default of 4 covers 32-bit integers, fixed and float. The two half-float names are distinct
// GL values and both need listing, or such arrays would be counted at twice their size.
uint64_t typeBytes(GLenum type) {
    switch (type) {
        case GL_BYTE: case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT: case GL_UNSIGNED_SHORT: case GL_HALF_FLOAT: case GL_HALF_FLOAT_OES: return 2;
        default: return 4;
    }
}

// Bytes one vertex of the array occupies (the packed 10-10-10-2 types hold all components in 4).
uint64_t elementBytes(const GLESpointer& p) {
    // Multiplying would count a packed vertex of four components as 16 bytes and refuse arrays
    // that are long enough.
    if (p.getType() == GL_INT_2_10_10_10_REV || p.getType() == GL_UNSIGNED_INT_2_10_10_10_REV) {
        return 4;
    }
    // Three GL_SHORT components give 3 * 2 = 6 bytes. A negative size is clamped to 0 before the
    // cast, which would otherwise turn it into a huge number.
    return static_cast<uint64_t>(std::max(p.getSize(), 0)) * typeBytes(p.getType());
}

uint64_t indexBytes(GLenum type) {
    // Any type other than the byte and 32-bit ones counts as 2 bytes, the same fallback maxIndex
    // uses, so the size checked and the bytes read agree.
    return type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_INT ? 4 : 2;
}

// The largest index among `count` indices, the primitive-restart value left out when it is on.
uint64_t maxIndex(const void* data, GLsizei count, GLenum type, bool restart) {
    // The result is 0 both when the highest index is 0 and when only restart values were found.
    // Callers add 1, so a list of nothing but restart values is treated as reading one vertex.
    uint64_t best = 0;
    const uint64_t restartValue = type == GL_UNSIGNED_BYTE ? 0xFF
                                  : type == GL_UNSIGNED_INT ? 0xFFFFFFFFull
                                                            : 0xFFFF;
    for (GLsizei i = 0; i < count; ++i) {
        uint64_t v = 0;
        switch (type) {
            case GL_UNSIGNED_BYTE: v = static_cast<const uint8_t*>(data)[i]; break;
            case GL_UNSIGNED_INT: {
                uint32_t x;
                // Copied byte by byte because client pointers and buffer offsets need not be
                // aligned to the index size.
                std::memcpy(&x, static_cast<const uint8_t*>(data) + 4 * i, 4);
                v = x;
                break;
            }
            default: {
                uint16_t x;
                std::memcpy(&x, static_cast<const uint8_t*>(data) + 2 * i, 2);
                v = x;
                break;
            }
        }
        // With restart on, byte indices {0, 7, 255, 3} give 7. Counting the 255 would demand 256
        // vertices from arrays that the draw reads only up to vertex 7.
        if (restart && v == restartValue) continue;
        best = std::max(best, v);
    }
    return best;
}

}  // namespace

bool GLESv2Context::drawWithEmulations(DrawCallCmd cmd, GLenum mode, GLint first, GLsizei count,
                                       GLenum type, const GLvoid* indices, size_t indicesSize,
                                       GLsizei primcount, GLuint start, GLuint end) {
    if (m_glesMajorVersion <= 2) validateBoundFramebuffer();
    const bool allBuffers = vertexAttributesBufferBacked();
    const bool elements = cmd == DrawCallCmd::DrawElements ||
                          cmd == DrawCallCmd::DrawElementsInstanced ||
                          cmd == DrawCallCmd::DrawRangeElements;
    const GLuint elementBuffer = getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER);
    const bool clientIndices = elements && elementBuffer == 0;
    // Widened to 64 bits before multiplying, so a large count of 4-byte indices cannot wrap and
    // slip past the size check below.
    const uint64_t indexDataBytes = elements ? static_cast<uint64_t>(count) * indexBytes(type) : 0;

    // The vertices the draw reads: [0, vertexCount).
    uint64_t vertexCount = 0;
    if (!elements) {
        if (first < 0) {
            setError(GL_INVALID_VALUE);
            return false;
        }
        // The sum is also taken in 64 bits, since first plus count can exceed a signed 32-bit
        // value. For first 10 and count 6 the result is 16: vertices 0 to 9 are uploaded too,
        // because the host still applies first.
        vertexCount = count ? static_cast<uint64_t>(first) + static_cast<uint64_t>(count) : 0;
    } else if (clientIndices) {
        // Checked before maxIndex reads the client memory. A count of 0 passes even with a null
        // pointer, as nothing is read.
        if (count > 0 && (!indices || indexDataBytes > indicesSize)) {
            fprintf(stderr, "%s: index data of %zu bytes is shorter than %llu indices\n",
                    "drawWithEmulations", indicesSize, static_cast<unsigned long long>(count));
            setError(GL_INVALID_OPERATION);
            return false;
        }
        // Indices {0, 5, 2} have a maximum of 5 and therefore need 6 vertices.
        vertexCount = count ? maxIndex(indices, count, type, primitiveRestartEnabled()) + 1 : 0;
    } else if (!allBuffers) {
        // Indices in the bound element buffer: an offset into it, never an address.
        if (!elementBufferMaxIndex(elementBuffer, reinterpret_cast<uintptr_t>(indices), count,
                                   type, &vertexCount)) {
            setError(GL_INVALID_OPERATION);
            return false;
        }
    }

    const bool points = mode == GL_POINTS && !isGles2Gles();
    // Filled in by setupArrWithDataSize for the arrays it disables on the host. Each way out after
    // that point has to enable them again, or the host would drift from the guest's state.
    bool reenable[16] = {};
    if (!allBuffers) {
        // Every client array must hold what the draw fetches from it.
        const bool instanced = cmd == DrawCallCmd::DrawArraysInstanced ||
                               cmd == DrawCallCmd::DrawElementsInstanced;
        // A non-instanced draw counts as one instance. An instanced draw with a primcount of 0 or
        // less counts as none, so its instanced arrays need no data.
        const uint64_t instances =
            !instanced ? 1 : primcount > 0 ? static_cast<uint64_t>(primcount) : 0;
        // Running capture is paused on the host while the client arrays are uploaded.
        const TransformFeedbackData* capture = boundTransformFeedbackData();
        const bool pauseCapture = capture && capture->active && !capture->paused &&
                                  D::glPauseTransformFeedback && D::glResumeTransformFeedback;
        if (pauseCapture) D::glPauseTransformFeedback();
        const bool arraysReady = setupClientArrays(vertexCount, instances, reenable);
        // Resumed before the result is looked at, so a refused draw does not leave capture paused.
        // The record's paused flag is untouched, as the guest did not ask for the pause.
        if (pauseCapture) D::glResumeTransformFeedback();
        if (!arraysReady) {
            // The upload stops at the first array that is too short, by which time earlier arrays
            // may already have been disabled.
            for (GLuint i = 0; i < 16; ++i) {
                if (reenable[i]) D::glEnableVertexAttribArray(i);
            }
            setError(GL_INVALID_OPERATION);
            return false;
        }
        if (needAttribute0Emulation() && !emulateAttribute0BeforeDraw(vertexCount)) {
            for (GLuint i = 0; i < 16; ++i) {
                if (reenable[i]) D::glEnableVertexAttribArray(i);
            }
            return false;
        }
    }
    if (points) {
        D::glEnable(0x8642);
        if (!m_coreProfile) D::glEnable(0x8861);
    }
    GLint savedElementBuffer = 0;
    if (clientIndices) {
        // The element buffer binding is part of the host's vertex array object, so it is saved
        // here and put back after the draw.
        D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &savedElementBuffer);
        D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_emulatedClientIBO);
        D::glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexDataBytes), indices,
                        GL_STREAM_DRAW);
        // The indices now start at offset 0 of the bound buffer; the client address would be taken
        // for an offset.
        indices = nullptr;
    }
    switch (cmd) {
        case DrawCallCmd::DrawElements: D::glDrawElements(mode, count, type, indices); break;
        case DrawCallCmd::DrawElementsInstanced:
            D::glDrawElementsInstanced(mode, count, type, indices, primcount);
            break;
        case DrawCallCmd::DrawRangeElements:
            D::glDrawRangeElements(mode, start, end, count, type, indices);
            break;
        case DrawCallCmd::DrawArrays: D::glDrawArrays(mode, first, count); break;
        case DrawCallCmd::DrawArraysInstanced:
            D::glDrawArraysInstanced(mode, first, count, primcount);
            break;
    }
    if (clientIndices) {
        D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(savedElementBuffer));
    }
    // Attribute 0 is emulated only on the path with client arrays, so the undo follows the same
    // condition. Its own flag makes it do nothing if the emulation did not run.
    if (!allBuffers) restoreAttribute0AfterDraw();
    if (points) {
        D::glDisable(0x8642);
        if (!m_coreProfile) D::glDisable(0x8861);
    }
    for (GLuint i = 0; i < 16; ++i) {
        if (reenable[i]) D::glEnableVertexAttribArray(i);
    }
    return true;
}

bool GLESv2Context::elementBufferMaxIndex(GLuint elementBuffer, uint64_t offset, GLsizei count,
                                          GLenum type, uint64_t* vertexCount) {
    *vertexCount = 0;
    // Also keeps the mapping below from being asked for an empty range, which GL rejects.
    if (count <= 0) return true;
    GLESbufferPtr buffer = getBufferObj(elementBuffer);
    const uint64_t bytes = static_cast<uint64_t>(count) * indexBytes(type);
    const uint64_t size = buffer ? buffer->getSize() : 0;
    // The offset is compared first so that the subtraction cannot wrap. With 100 bytes, offset 90
    // and six 16-bit indices, the 12 bytes needed exceed the 10 left and the draw is refused.
    if (!buffer || offset > size || size - offset < bytes) {
        fprintf(stderr, "%s: %llu bytes of indices at offset %llu pass the element buffer's %llu\n",
                "drawWithEmulations", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
        return false;
    }
    // The host holds the indices as they are now, however they were written (data, mapped
    // writes, copies, transform feedback, shaders); the shadow copy is only the guest's data.
    const bool restart = primitiveRestartEnabled();
    if (D::glMapBufferRange && D::glUnmapBuffer) {
        const void* mapped =
            D::glMapBufferRange(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLintptr>(offset),
                                static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
        if (!mapped) {
            fprintf(stderr, "%s: the element buffer's indices cannot be read\n",
                    "drawWithEmulations");
            return false;
        }
        *vertexCount = maxIndex(mapped, count, type, restart) + 1;
        // The maximum is taken before unmapping, as the pointer is invalid afterwards. GL also
        // refuses to draw from a buffer that is still mapped this way.
        D::glUnmapBuffer(GL_ELEMENT_ARRAY_BUFFER);
        return true;
    }
    GLESbuffer::ShadowAccess access(buffer.get());
    // Checked again against the storage read: another context may have given it new storage.
    if (!buffer->getData() || offset > buffer->getSize() || buffer->getSize() - offset < bytes) {
        return false;
    }
    *vertexCount = maxIndex(buffer->getData() + offset, count, type, restart) + 1;
    return true;
}

bool GLESv2Context::setupClientArrays(uint64_t vertexCount, uint64_t instances,
                                      bool reenable[16]) {
    if (!m_currVao) return true;
    const size_t attribs = std::min<size_t>(kVaoAttribs, m_currVao->vertexAttribInfo.size());
    for (size_t i = 0; i < attribs; ++i) {
        const GLESpointer& p = m_currVao->vertexAttribInfo[i];
        // Disabled arrays and attributes set to a constant value read no array memory, so they are
        // neither measured nor uploaded.
        if (!p.isEnabled() || p.getAttribType() == GLESpointer::VALUE) continue;
        // An instanced array (a divisor on its binding) gives one element per `divisor`
        // instances; the others one per vertex. A draw with no vertices fetches nothing.
        const GLuint binding = p.getBindingIndex();
        const GLuint divisor =
            binding < m_currVao->bindingState.size() ? m_currVao->bindingState[binding].divisor : 0;
        // With 5 instances and a divisor of 2 the draw reads (5 - 1) / 2 + 1 = 3 elements, for
        // instances 0-1, 2-3 and 4. The zero-instance case comes before the subtraction, which
        // would wrap.
        const uint64_t elements = vertexCount == 0 ? 0
                                  : divisor == 0   ? vertexCount
                                  : instances == 0 ? 0
                                                   : (instances - 1) / divisor + 1;
        if (p.getArrayData() && elements > 0) {
            // A stride of 0 means tightly packed in GL, so the element size stands in for it.
            const uint64_t stride = p.getStride() > 0 ? static_cast<uint64_t>(p.getStride())
                                                      : elementBytes(p);
            // The last element needs only its own bytes and not a full stride. Three elements of
            // 12 bytes at stride 16 need 2 * 16 + 12 = 44 bytes, where 48 would refuse valid
            // arrays.
            const uint64_t needed = (elements - 1) * stride + elementBytes(p);
            if (p.getStride() < 0 || needed > static_cast<uint64_t>(std::max(p.getDataSize(), 0))) {
                fprintf(stderr, "%s: attribute %zu holds %d bytes, the draw reads %llu\n",
                        "setupArrWithDataSize", i, p.getDataSize(),
                        static_cast<unsigned long long>(needed));
                return false;
            }
        }
        setupArrWithDataSize(p.getDataSize(), p.getArrayData(), static_cast<GLuint>(i),
                             p.getType(), p.getSize(), p.getStride(),
                             p.isNormalized() ? GL_TRUE : GL_FALSE, p.isIntPointer(),
                             p.getBufferName(), reenable);
    }
    return true;
}

void GLESv2Context::setupArrWithDataSize(GLsizei dataSize, const GLvoid* data, GLuint index,
                                         GLenum type, GLint size, GLsizei stride,
                                         GLboolean normalized, bool isInt, GLuint bufferName,
                                         bool reenable[16]) {
    // No client data means either a buffer-backed array, which is left as it is, or an enabled
    // array with no source at all. The second is disabled for this draw, so the host does not
    // fetch from a null address, and is marked for re-enabling.
    if (!data) {
        GLint enabled = 0;
        D::glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        if (bufferName || !enabled) return;
        D::glDisableVertexAttribArray(index);
        if (index < 16) reenable[index] = true;
        return;
    }
    GLint saved = 0;
    // The guest's array buffer binding is borrowed for the upload and restored at the end.
    // Restoring it is harmless to the attribute, because the pointer call records the buffer bound
    // at that moment.
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &saved);
    if (index < m_emulatedClientVBOs.size()) {
        D::glBindBuffer(GL_ARRAY_BUFFER, m_emulatedClientVBOs[index]);
    } else {
        fprintf(stderr, "%s: invalid attribute index: %d\n", "setupArrWithDataSize",
                static_cast<int>(index));
    }
    D::glBufferData(GL_ARRAY_BUFFER, dataSize, data, GL_STREAM_DRAW);
    if (isInt) {
        D::glVertexAttribIPointer(index, size, type, stride, nullptr);
    } else {
        D::glVertexAttribPointer(index, size, type, normalized, stride, nullptr);
    }
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(saved));
}

bool GLESv2Context::needAttribute0Emulation() {
    // Cleared on each query, so restoreAttribute0AfterDraw acts only if the emulation really ran
    // for this draw.
    m_attribute0ArrayEnabledByEmulation = false;
    const GLESpointer* p = getVertexAttribPointer(0);
    return p && !p->isEnabled();
}

bool GLESv2Context::emulateAttribute0BeforeDraw(uint64_t count) {
    if (count == 0) return true;
    if (count > kMaxEmulatedVertices) {
        fprintf(stderr, "%s: %llu vertices are above the limit of %llu\n",
                "emulateAttribute0BeforeDraw", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(kMaxEmulatedVertices));
        setError(GL_OUT_OF_MEMORY);
        return false;
    }
    if (count > m_attribute0ArrayLength) {
        // Doubling keeps slowly growing draws from reallocating each time: a length of 100 and a
        // count of 150 give 200, while a count of 500 gives 500. The cap holds the result at
        // kMaxEmulatedVertices, which is never below count here, so it also fits the unsigned
        // length.
        const uint64_t capacity =
            std::min<uint64_t>(std::max<uint64_t>(2ull * m_attribute0ArrayLength, count),
                               kMaxEmulatedVertices);
        std::unique_ptr<std::array<float, 4>[]> grown(
            new (std::nothrow) std::array<float, 4>[capacity]);
        if (!grown) {
            setError(GL_OUT_OF_MEMORY);
            return false;
        }
        m_attribute0Array = std::move(grown);
        m_attribute0ArrayLength = static_cast<unsigned int>(capacity);
        // The new storage holds no values yet, so a refill is forced even though the constant
        // itself is unchanged.
        m_attribute0ValueChanged = true;
    }
    if (m_attribute0ValueChanged) {
        // The whole capacity is filled, not just count, so a later draw that is longer but still
        // fits needs no refill.
        for (unsigned int i = 0; i < m_attribute0ArrayLength; ++i) {
            m_attribute0Array[i] = m_attribute0Value;
        }
        m_attribute0ValueChanged = false;
    }
    GLint saved = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &saved);
    D::glBindBuffer(GL_ARRAY_BUFFER, m_emulatedClientVBOs.empty() ? 0 : m_emulatedClientVBOs[0]);
    // Each vertex takes 16 bytes, four floats. The full array is uploaded on each emulated draw,
    // because the same host buffer also carries attribute 0's client array in other draws.
    D::glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(m_attribute0ArrayLength) * 16,
                    m_attribute0Array.get(), GL_STREAM_DRAW);
    D::glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    D::glEnableVertexAttribArray(0);
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(saved));
    m_attribute0ArrayEnabledByEmulation = true;
    return true;
}

void GLESv2Context::restoreAttribute0AfterDraw() {
    if (!m_attribute0ArrayEnabledByEmulation) return;
    // The guest has attribute 0 disabled whenever the emulation runs, so disabling it returns the
    // host to the guest's view.
    D::glDisableVertexAttribArray(0);
    m_attribute0ArrayEnabledByEmulation = false;
}
