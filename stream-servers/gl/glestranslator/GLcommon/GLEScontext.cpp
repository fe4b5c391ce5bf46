/*
 * Keeps the shadow copy of a GLES context's guest-visible state and answers queries from it, with
 * a few helpers that call the host GL table directly. Construction makes the framebuffer and
 * vertex array name spaces; init, which relies on the derived class's virtual methods, then sizes
 * the texture-unit, blend and indexed-buffer arrays, so code using those arrays has to cope with
 * their being empty before that. Buffer and texture records come from the share group, framebuffer
 * records from the context's own name space. Texture and framebuffer lookups leave their results
 * in small caches that have to be dropped when names change. The EGL interface, host table and
 * translator lock are process-wide statics.
 */
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"

#include <algorithm>
#include <atomic>

#include "base/Lock.h"
#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using tavoro::base::Stream;
using D = GLDispatch;

namespace {

// Set once by the first initGlobal; render threads initialise contexts concurrently.
std::atomic<EGLiface*> sEglIface{nullptr};

// Desktop primitive restart with a settable index.
constexpr GLenum kGlPrimitiveRestart = 0x8F9D;

// The function-local static is built on first use, and C++ guarantees a single construction even
// when two threads arrive together, so the lock does not depend on the initialisation order of
// other globals.
tavoro::base::ReadWriteLock& translatorLock() {
    static tavoro::base::ReadWriteLock lock;
    return lock;
}

// Capability values are signed. Casting -1 straight to size_t would ask a resize for an enormous
// vector, so negatives become 0 while 36 stays 36.
size_t nonNegative(int32_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

// Calls a host entry that may be absent.
template <class Fn, class... Args>
void callIfPresent(Fn fn, Args... args) {
    // A null entry is skipped silently; the caller gets no sign that nothing ran.
    if (fn) fn(args...);
}

// Deletes a framebuffer but leaves its renderbuffers alive: colour, depth and stencil attachments
// are first set to renderbuffer 0. Does nothing for name 0 or when the host has no framebuffer
// binding call.
void deleteFramebufferWithAttachments(GLenum target, GLuint framebuffer) {
    if (!framebuffer || !D::glBindFramebuffer) return;
    D::glBindFramebuffer(target, framebuffer);
    callIfPresent(D::glFramebufferRenderbuffer, target, GL_COLOR_ATTACHMENT0,
                  static_cast<GLenum>(GL_RENDERBUFFER), 0u);
    callIfPresent(D::glFramebufferRenderbuffer, target, GL_DEPTH_ATTACHMENT,
                  static_cast<GLenum>(GL_RENDERBUFFER), 0u);
    callIfPresent(D::glFramebufferRenderbuffer, target, GL_STENCIL_ATTACHMENT,
                  static_cast<GLenum>(GL_RENDERBUFFER), 0u);
    // The target is left on host framebuffer 0, not on what was bound before, so a caller that
    // goes on drawing must bind again.
    D::glBindFramebuffer(target, 0);
    callIfPresent(D::glDeleteFramebuffers, 1, static_cast<const GLuint*>(&framebuffer));
}

}  // namespace

// ---- Vertex array object and conversion array records.

VAOState::VAOState(GLuint ebo, std::unique_ptr<ArraysMap> arrays, size_t attribCount)
    : elementBuffer(ebo), vertexAttribInfo(attribCount), bindingState(attribCount),
      legacy(arrays != nullptr), arraysMap(std::move(arrays)) {}

// Makes the current entry own zeroed storage in the converted type. Three vertices of four
// GL_FIXED components need a size of 12 and give 12 floats; the caller fills them in afterwards.
bool GLESConversionArrays::allocArr(uint64_t size, GLenum type) {
    ArrayData& entry = getCurrentArray();
    // The limit is tested on the 64-bit value, before the casts to size_t below, which could cut a
    // huge count down to a small one where size_t has 32 bits. The limit is 1 << 26 = 67108864
    // values.
    if ((type == GL_FIXED || type == GL_BYTE) && size > kMaxValues) {
        ERR("Conversion array of %llu values refused: more than %llu",
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMaxValues));
        return false;
    }
    try {
        if (type == GL_FIXED) {
            entry.floats.assign(static_cast<size_t>(size), 0.0f);
            // The data pointer aims into the entry's own vector, so it holds until that vector is
            // assigned or cleared again.
            entry.data = entry.floats.data();
            entry.type = GL_FLOAT;
        } else if (type == GL_BYTE) {
            entry.shorts.assign(static_cast<size_t>(size), 0);
            entry.data = entry.shorts.data();
            entry.type = GL_SHORT;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory is turned into a false return, so a large guest draw can be
        // refused instead of ending the process with an exception.
        ERR("Conversion array of %llu values: out of memory", static_cast<unsigned long long>(size));
        return false;
    }
    // Stride 0 is GL's way of saying tightly packed, which is how the converted values are laid
    // out.
    entry.stride = 0;
    entry.allocated = true;
    return true;
}

// Points the current entry at memory it does not own; that memory has to outlive the entry's use.
// The pointer must not come from this entry's own vectors, because they are cleared below.
void GLESConversionArrays::setArr(const void* data, unsigned int stride, GLenum type) {
    ArrayData& entry = getCurrentArray();
    entry.data = data;
    entry.stride = stride;
    entry.type = type;
    // Marks the entry as borrowed, which undoes an earlier allocArr on the same index.
    entry.allocated = false;
    entry.floats.clear();
    entry.shorts.clear();
}

// ---- Process-wide state.

void GLEScontext::initGlobal(EGLiface* iface) {
    // Done before the lock is taken: the interface pointer is atomic and needs no lock.
    setEglIface(iface);
    // extensionStringSlot requires its caller to hold the translator lock in order to create a
    // slot.
    tavoro::base::AutoWriteLock lock(translatorLock());
    for (CapsKind kind : {CapsKind::Gles1, CapsKind::Gles2, CapsKind::Gles31}) {
        extensionStringSlot(kind);  // created empty once
    }
}

// The acquire load pairs with the release in setEglIface, so a thread that sees the pointer also
// sees what was written to the interface before it was published. Null until an interface is set.
EGLiface* GLEScontext::getEglIface() { return sEglIface.load(std::memory_order_acquire); }

void GLEScontext::setEglIface(EGLiface* iface) {
    EGLiface* none = nullptr;
    // The exchange succeeds only while the stored pointer is null. A later call with another
    // interface fails without notice and the first one stays; a first call with null leaves the
    // place open.
    sEglIface.compare_exchange_strong(none, iface, std::memory_order_acq_rel);
}

// Takes the lock for writing and must be paired with unlockGlobal. initGlobal takes this same lock
// itself.
void GLEScontext::lockGlobal() { translatorLock().lockWrite(); }

void GLEScontext::unlockGlobal() { translatorLock().unlockWrite(); }

GLDispatch& GLEScontext::dispatcher() {
    static GLDispatch dispatch;
    return dispatch;
}

// ---- Construction.

GLEScontext::GLEScontext() = default;

// With a stream, loadBase has sole charge of filling the base record, and the caller learns of a
// refusal through loadFailed(). The two name spaces below are made here just for a fresh context.
GLEScontext::GLEScontext(GlobalNameSpace* globalNameSpace, Stream* stream, GlLibrary*) {
    if (stream) {
        loadBase(globalNameSpace, stream);
        return;
    }
    m_fboNameSpace = std::make_unique<NameSpace>(NamedObjectType::FRAMEBUFFER, globalNameSpace);
    m_vaoNameSpace =
        std::make_unique<NameSpace>(NamedObjectType::VERTEX_ARRAY_OBJECT, globalNameSpace);
}

// The GL deletions act on whichever host context is current on this thread, so the matching one
// has to be current when the object is destroyed.
GLEScontext::~GLEScontext() {
    // The program name stands for the whole group of EGL-image blit objects: when it is 0 none of
    // them is deleted. The copy blit objects below are handled the same way through their own
    // program.
    if (m_textureEmulationProg) {
        callIfPresent(D::glDeleteProgram, m_textureEmulationProg);
        callIfPresent(D::glDeleteTextures, 1, static_cast<const GLuint*>(m_textureEmulationTextures));
        callIfPresent(D::glDeleteVertexArrays, 1, static_cast<const GLuint*>(&m_textureEmulationVAO));
        callIfPresent(D::glDeleteBuffers, 1, static_cast<const GLuint*>(&m_textureEmulationVBO));
        callIfPresent(D::glDeleteFramebuffers, 1, static_cast<const GLuint*>(&m_textureEmulationFBO));
        callIfPresent(D::glDeleteFramebuffers, 1,
                      static_cast<const GLuint*>(&m_textureEmulationResolveFBO));
        if (m_eglImageTexture) {
            callIfPresent(D::glDeleteTextures, 1, static_cast<const GLuint*>(&m_eglImageTexture));
        }
    }
    if (m_blitState_program) {
        callIfPresent(D::glDeleteProgram, m_blitState_program);
        callIfPresent(D::glDeleteTextures, 2, static_cast<const GLuint*>(m_blitState_textures));
        callIfPresent(D::glDeleteFramebuffers, 1, static_cast<const GLuint*>(&m_blitState_framebuffer));
        callIfPresent(D::glDeleteVertexArrays, 1, static_cast<const GLuint*>(&m_blitState_vao));
    }
    // The surfaces own the default framebuffer's renderbuffers.
    deleteFramebufferWithAttachments(GL_FRAMEBUFFER, m_defaultFBO);
    // Both names are equal when one framebuffer serves draw and read; without this test it would
    // be bound and deleted a second time.
    if (m_defaultReadFBO != m_defaultFBO) {
        deleteFramebufferWithAttachments(GL_READ_FRAMEBUFFER, m_defaultReadFBO);
    }
    // Cleared ahead of the map that holds the VAO records, so the pointer never outlives the
    // record it refers to.
    m_currVao = nullptr;
    m_vaoStateMap.clear();
    m_fboNameSpace.reset();
    // The cached entry has a raw pointer to a record that the name space just destroyed was
    // holding.
    forgetFramebufferEntry();
    m_vaoNameSpace.reset();
}

// Sizes the tables that depend on host limits. It cannot run from the constructor, since it calls
// pure virtual methods that the derived class supplies. The initialized flag is left unset here,
// so the derived init can carry on with its own part.
void GLEScontext::init() {
    if (m_initialized) return;
    initExtensionString();

    // A negative unit count becomes 0, which makes the range checks on unit indices reject every
    // unit.
    m_texUnitCount = std::max(0, getMaxCombinedTexUnits());
    m_texState = std::make_unique<TextureUnitState[]>(static_cast<size_t>(m_texUnitCount));

    // Without a capability record the indexed buffer lists keep their size and a single blend
    // record is used.
    const GLSupport* caps = getCaps();
    if (caps) {
        m_indexedTransformFeedbackBuffers.resize(
            nonNegative(caps->maxTransformFeedbackSeparateAttribs));
        m_indexedUniformBuffers.resize(nonNegative(caps->maxUniformBufferBindings));
        m_indexedAtomicCounterBuffers.resize(nonNegative(caps->maxAtomicCounterBufferBindings));
        m_indexedShaderStorageBuffers.resize(nonNegative(caps->maxShaderStorageBufferBindings));
    }
    // One blend record per draw buffer when the host can set them separately, otherwise one shared
    // record. With indexed support, 8 draw buffers give 8 records and a reported 0 still gives 1,
    // so record 0 exists after init for isEnabled to read.
    const size_t blendCount =
        caps && caps->drawBuffersIndexed ? std::max<size_t>(1, nonNegative(caps->maxDrawBuffers))
                                         : 1;
    m_blendStates.resize(blendCount);
}

// Also true when another context's load left the shared objects waiting, even if this context has
// nothing of its own to restore.
bool GLEScontext::needRestore() const {
    return m_needRestore || (m_shareGroup && m_shareGroup->needRestore());
}

ObjectDataPtr GLEScontext::loadObject(NamedObjectType type, uint64_t, Stream* stream) {
    switch (type) {
        case NamedObjectType::VERTEXBUFFER: return std::make_shared<GLESbuffer>(stream);
        case NamedObjectType::TEXTURE: return std::make_shared<TextureData>(stream);
        case NamedObjectType::RENDERBUFFER: return std::make_shared<RenderbufferData>(stream);
        case NamedObjectType::FRAMEBUFFER: return std::make_shared<FramebufferData>(stream);
        default: return nullptr;
    }
}

// ---- State recorders.

void GLEScontext::setViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    m_isViewport = true;
    m_viewportX = x;
    m_viewportY = y;
    m_viewportWidth = width;
    m_viewportHeight = height;
}

// Until the guest sets a viewport the shadow has no values of its own, so the host is asked. The
// answer is not stored, and the next call asks again.
void GLEScontext::getViewport(GLint out[4]) const {
    if (!m_isViewport) {
        D::glGetIntegerv(GL_VIEWPORT, out);
        return;
    }
    out[0] = m_viewportX;
    out[1] = m_viewportY;
    out[2] = m_viewportWidth;
    out[3] = m_viewportHeight;
}

void GLEScontext::setScissor(GLint x, GLint y, GLsizei width, GLsizei height) {
    m_isScissor = true;
    m_scissorX = x;
    m_scissorY = y;
    m_scissorWidth = width;
    m_scissorHeight = height;
}

void GLEScontext::setPolygonOffset(GLfloat factor, GLfloat units) {
    m_polygonOffsetFactor = factor;
    m_polygonOffsetUnits = units;
}

void GLEScontext::setDepthRange(GLclampf zNear, GLclampf zFar) {
    m_zNear = zNear;
    m_zFar = zFar;
}

void GLEScontext::setSampleCoverage(GLclampf value, GLboolean invert) {
    m_sampleCoverageVal = value;
    m_sampleCoverageInvert = invert;
}

namespace {

// The stencil faces a face enum names: front, back or both; none for anything else.
template <class Fn>
void forStencilFaces(StencilState (&states)[2], GLenum face, Fn fn) {
    // Index 0 is the front face and 1 the back, the order getStencilState reads. GL_FRONT_AND_BACK
    // passes both tests and updates the two records.
    if (face == GL_FRONT || face == GL_FRONT_AND_BACK) fn(states[0]);
    if (face == GL_BACK || face == GL_FRONT_AND_BACK) fn(states[1]);
}

}  // namespace

void GLEScontext::setStencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask) {
    forStencilFaces(m_stencilStates, face, [&](StencilState& s) {
        s.func = func;
        s.ref = ref;
        s.valueMask = mask;
    });
}

void GLEScontext::setStencilMaskSeparate(GLenum face, GLuint mask) {
    forStencilFaces(m_stencilStates, face, [&](StencilState& s) { s.writeMask = mask; });
}

void GLEScontext::setStencilOpSeparate(GLenum face, GLenum fail, GLenum zfail, GLenum zpass) {
    forStencilFaces(m_stencilStates, face, [&](StencilState& s) {
        s.sfail = fail;
        s.dpfail = zfail;
        s.dppass = zpass;
    });
}

namespace {

// Applies `fn` to every blend record, or to record `buf` only when it exists.
template <class Fn>
void forBlendStates(std::vector<BlendState>& states, bool indexed, GLuint buf, Fn fn) {
    // The plain GL calls apply to all draw buffers, so they write each record. An indexed call
    // past the end is dropped: with a single record, buffer 1 changes nothing.
    if (!indexed) {
        for (BlendState& s : states) fn(s);
    } else if (buf < states.size()) {
        fn(states[buf]);
    }
}

}  // namespace

void GLEScontext::setBlendEquationSeparate(GLenum modeRgb, GLenum modeAlpha) {
    forBlendStates(m_blendStates, false, 0, [&](BlendState& s) {
        s.equationRgb = modeRgb;
        s.equationAlpha = modeAlpha;
    });
}

void GLEScontext::setBlendEquationSeparatei(GLuint buf, GLenum modeRgb, GLenum modeAlpha) {
    forBlendStates(m_blendStates, true, buf, [&](BlendState& s) {
        s.equationRgb = modeRgb;
        s.equationAlpha = modeAlpha;
    });
}

void GLEScontext::setBlendFuncSeparate(GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha,
                                       GLenum dstAlpha) {
    forBlendStates(m_blendStates, false, 0, [&](BlendState& s) {
        s.srcRgb = srcRgb;
        s.dstRgb = dstRgb;
        s.srcAlpha = srcAlpha;
        s.dstAlpha = dstAlpha;
    });
}

void GLEScontext::setBlendFuncSeparatei(GLuint buf, GLenum srcRgb, GLenum dstRgb,
                                        GLenum srcAlpha, GLenum dstAlpha) {
    forBlendStates(m_blendStates, true, buf, [&](BlendState& s) {
        s.srcRgb = srcRgb;
        s.dstRgb = dstRgb;
        s.srcAlpha = srcAlpha;
        s.dstAlpha = dstAlpha;
    });
}

// The colour mask is kept inside the blend records, so the plain call overwrites masks set earlier
// for single draw buffers through setColorMaski.
void GLEScontext::setColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha) {
    forBlendStates(m_blendStates, false, 0, [&](BlendState& s) {
        s.colorMask[0] = red;
        s.colorMask[1] = green;
        s.colorMask[2] = blue;
        s.colorMask[3] = alpha;
    });
}

void GLEScontext::setColorMaski(GLuint buf, GLboolean red, GLboolean green, GLboolean blue,
                                GLboolean alpha) {
    forBlendStates(m_blendStates, true, buf, [&](BlendState& s) {
        s.colorMask[0] = red;
        s.colorMask[1] = green;
        s.colorMask[2] = blue;
        s.colorMask[3] = alpha;
    });
}

void GLEScontext::setClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
    m_clearColorR = red;
    m_clearColorG = green;
    m_clearColorB = blue;
    m_clearColorA = alpha;
}

namespace {

// Keeps other capabilities away from the texture slots. textureTargetToIndex maps unknown values
// to TEXTURE_2D, so without this filter enabling GL_DEPTH_TEST would switch on the 2D target of
// the active unit.
bool isTextureEnableTarget(GLenum cap) {
    switch (cap) {
        case GL_TEXTURE_2D:
        case GL_TEXTURE_CUBE_MAP:
        case GL_TEXTURE_2D_ARRAY:
        case GL_TEXTURE_3D:
        case GL_TEXTURE_2D_MULTISAMPLE:
        case GL_TEXTURE_BUFFER: return true;
        default: return false;
    }
}

}  // namespace

// Sends the flag to one of three places: the blend records, the active texture unit, or the
// general map. isEnabled has to look in the same place for the same cap.
void GLEScontext::setEnable(GLenum cap, bool enabled) {
    if (cap == GL_BLEND) {
        for (BlendState& s : m_blendStates) s.enable = enabled ? GL_TRUE : GL_FALSE;
    } else if (isTextureEnableTarget(cap)) {
        setTextureEnabled(cap, enabled);
    } else {
        m_glEnableList[cap] = enabled;
    }
}

// Tracks GL_BLEND alone; other caps and indices beyond the blend records are ignored.
void GLEScontext::setEnablei(GLenum cap, GLuint index, bool enabled) {
    if (cap == GL_BLEND && index < m_blendStates.size()) {
        m_blendStates[index].enable = enabled ? GL_TRUE : GL_FALSE;
    }
}

bool GLEScontext::isEnabled(GLenum cap) const {
    // The non-indexed query reports draw buffer 0. Before init there are no records and the answer
    // is false.
    if (cap == GL_BLEND) return !m_blendStates.empty() && m_blendStates[0].enable;
    if (isTextureEnableTarget(cap) ||
        (cap >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && cap <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z)) {
        // setActiveTexture stores the unit unchecked, so the index is tested here before the array
        // is read.
        if (!m_texState || m_activeTexture >= static_cast<GLuint>(m_texUnitCount)) return false;
        return m_texState[m_activeTexture].target[textureTargetToIndex(cap)].enabled;
    }
    auto it = m_glEnableList.find(cap);
    // A cap with no entry in the map reads as disabled.
    return it != m_glEnableList.end() && it->second;
}

void GLEScontext::setTextureEnabled(GLenum target, bool enabled) {
    if (!m_texState || m_activeTexture >= static_cast<GLuint>(m_texUnitCount)) return;
    m_texState[m_activeTexture].target[textureTargetToIndex(target)].enabled =
        enabled ? GL_TRUE : GL_FALSE;
}

void GLEScontext::setPrimitiveRestartEnabled(bool enabled) {
    // A GLES host has only the fixed restart index, which is the guest's rule as well.
    const GLenum cap = isGles2Gles() ? GL_PRIMITIVE_RESTART_FIXED_INDEX : kGlPrimitiveRestart;
    if (enabled) {
        D::glEnable(cap);
    } else {
        D::glDisable(cap);
    }
    // Recorded after the host call. On a desktop host the flag alone is not enough: the restart
    // index must also match the index type of the draw, which updatePrimitiveRestartIndex sets.
    m_primitiveRestartEnabled = enabled;
}

// The desktop restart index is one value for all index types, so it has to follow the type of each
// draw. Left at 0xFF, a draw with 16-bit indices would restart at the ordinary vertex 255 and miss
// 0xFFFF. Unknown types leave it as it was.
void GLEScontext::updatePrimitiveRestartIndex(GLenum indexType) {
    if (isGles2Gles() || !D::glPrimitiveRestartIndex) return;  // fixed index on a GLES host
    switch (indexType) {
        case GL_UNSIGNED_BYTE: D::glPrimitiveRestartIndex(0xFF); break;
        case GL_UNSIGNED_SHORT: D::glPrimitiveRestartIndex(0xFFFF); break;
        case GL_UNSIGNED_INT: D::glPrimitiveRestartIndex(0xFFFFFFFF); break;
        default: break;
    }
}

GLenum GLEScontext::getHint(GLenum target) const {
    auto it = m_hints.find(target);
    return it == m_hints.end() ? static_cast<GLenum>(GL_DONT_CARE) : it->second;
}

// ---- Shadow-answered queries.

bool GLEScontext::glGetIntegerv(GLenum pname, GLint* params) {
    switch (pname) {
        case GL_MAX_TEXTURE_SIZE: *params = capsOfKind(CapsKind::Gles2).maxTexSize; return true;
        case GL_TEXTURE_BINDING_2D:
            *params = static_cast<GLint>(getBoundTexture(GL_TEXTURE_2D));
            return true;
        case GL_ACTIVE_TEXTURE: *params = static_cast<GLint>(GL_TEXTURE0 + m_activeTexture); return true;
        case GL_TEXTURE_BINDING_CUBE_MAP:
            *params = static_cast<GLint>(getBoundTexture(GL_TEXTURE_CUBE_MAP));
            return true;
        case GL_ARRAY_BUFFER_BINDING: *params = static_cast<GLint>(m_arrayBuffer); return true;
        case GL_ELEMENT_ARRAY_BUFFER_BINDING:
            *params = m_currVao ? static_cast<GLint>(m_currVao->elementBuffer) : 0;
            return true;
        default: return false;
    }
}

bool GLEScontext::glGetBooleanv(GLenum pname, GLboolean* params) {
    GLint value = 0;
    // The typed variants go through the virtual integer query, so a derived class that tracks more
    // there extends them too. The output is untouched when the name is not tracked.
    if (!glGetIntegerv(pname, &value)) return false;
    *params = value != 0 ? GL_TRUE : GL_FALSE;
    return true;
}

bool GLEScontext::glGetFloatv(GLenum pname, GLfloat* params) {
    GLint value = 0;
    if (!glGetIntegerv(pname, &value)) return false;
    *params = static_cast<GLfloat>(value);
    return true;
}

// GLfixed is 16.16, so an integer moves up 16 bits: 3 becomes 196608 (0x30000). The shift is done
// on an unsigned value because shifting a negative or large signed one may be undefined, depending
// on the language version.
bool GLEScontext::glGetFixedv(GLenum pname, GLfixed* params) {
    GLint value = 0;
    if (!glGetIntegerv(pname, &value)) return false;
    *params = static_cast<GLfixed>(static_cast<uint32_t>(value) << 16);
    return true;
}

// ---- Texture units.

void GLEScontext::clearTextureCache() const {
    // The records are released first, then the cache is tagged with the current group and
    // generation, against which later lookups compare. Const because the cache fields are mutable.
    for (TextureCacheEntry& e : m_textureCache) e = TextureCacheEntry{};
    m_textureCacheGroup = m_shareGroup.get();
    m_textureCacheGeneration = m_shareGroup ? m_shareGroup->generation(NamedObjectType::TEXTURE) : 0;
}

// The slow path behind textureRecord, taken when the cached slot does not match or is stale.
ObjectData* GLEScontext::lookUpTextureRecord(uint64_t key) const {
    if (!m_shareGroup) return nullptr;
    // The generation is read before the lookup: a change after it empties the cache next time.
    if (m_textureCacheGroup != m_shareGroup.get() ||
        m_textureCacheGeneration != m_shareGroup->generation(NamedObjectType::TEXTURE)) {
        clearTextureCache();
    }
    ObjectDataPtr data = m_shareGroup->getSharedObjectData(NamedObjectType::TEXTURE, key);
    if (!data || key == 0) return data.get();  // nothing kept for a name without a record
    // The slot is the key modulo 8, so textures 3 and 11 share slot 3 and push each other out. A
    // default key has bit 32 set, which modulo 8 adds nothing: the cube map default key lands in
    // slot 1.
    TextureCacheEntry& e = m_textureCache[key % kTextureCacheSize];
    e.key = key;
    // The slot takes over the reference, which keeps the returned raw pointer valid until the slot
    // is reused or the cache cleared.
    e.record = std::move(data);
    return e.record.get();
}

// Each new name gets an empty record at once, so later lookups find one even before data is
// stored. A count of zero or below makes no names.
void GLEScontext::genBuffers(GLsizei n, GLuint* buffers) {
    if (!m_shareGroup || !buffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name =
            static_cast<GLuint>(m_shareGroup->genName(NamedObjectType::VERTEXBUFFER, 0, true));
        buffers[i] = name;
        m_shareGroup->setObjectData(NamedObjectType::VERTEXBUFFER, name,
                                    std::make_shared<GLESbuffer>());
    }
}

void GLEScontext::deleteBuffers(GLsizei n, const GLuint* buffers) {
    if (!m_shareGroup || !buffers) return;
    for (GLsizei i = 0; i < n; ++i) {
        // The name leaves the share group first, then unbindBuffer removes it from this context's
        // bindings.
        m_shareGroup->deleteName(NamedObjectType::VERTEXBUFFER, buffers[i]);
        unbindBuffer(buffers[i]);
    }
}

void GLEScontext::leaveEglImage(GLenum target, TextureData* texture) {
    if (!texture || !texture->eglImageHandle || !m_shareGroup) return;
    // With name 0 bound the target's default key is used, so a default texture can leave its image
    // as well.
    const uint64_t key = getTextureLocalName(target, getBoundTexture(target));
    // Passing false keeps the existing local key and gives it a new host name, which the next line
    // reads back. The guest's name for the texture does not change.
    m_shareGroup->genName(NamedObjectType::TEXTURE, key, false);
    const GLuint host = m_shareGroup->getGlobalName(NamedObjectType::TEXTURE, key);
    D::glBindTexture(GL_TEXTURE_2D, host);
    // Clearing the handle makes a repeated call return early, so the host texture is not replaced
    // a second time.
    texture->eglImageHandle = 0;
    texture->setGlobalName(host);
}

bool GLEScontext::isTextureUnitEnabled(GLenum unit) const {
    // The subtraction is unsigned: a unit below GL_TEXTURE0 wraps to a huge index and fails the
    // range test.
    const GLuint index = unit - GL_TEXTURE0;
    if (!m_texState || index >= static_cast<GLuint>(m_texUnitCount)) return false;
    for (const TextureTargetState& t : m_texState[index].target) {
        if (t.enabled) return true;
    }
    return false;
}

// ---- Framebuffer names.

GLuint GLEScontext::genFramebufferName(GLuint localName, bool genLocal) {
    if (!m_fboNameSpace) return 0;
    // Giving a local name a new host name would leave the cached entry answering with the old one.
    forgetFramebufferEntry();
    return static_cast<GLuint>(
        m_fboNameSpace->genName(GenNameInfo(NamedObjectType::FRAMEBUFFER), localName, genLocal));
}

void GLEScontext::deleteFramebufferName(GLuint localName) {
    // Dropped before the deletion, which may free the record that the entry points to without
    // owning it.
    forgetFramebufferEntry();
    if (m_fboNameSpace) m_fboNameSpace->deleteName(localName);
}

bool GLEScontext::isFramebuffer(GLuint localName) const {
    return m_fboNameSpace && m_fboNameSpace->isObject(localName);
}

// Fills the single cache entry and returns its address, so the result is overwritten by the next
// lookup of another name. Null for name 0, which marks an empty entry, and for names the name
// space does not know; in those cases the cache keeps its former content.
const GLEScontext::FramebufferCacheEntry* GLEScontext::framebufferEntry(GLuint localName) const {
    if (localName == 0 || !m_fboNameSpace) return nullptr;
    bool found = false;
    const GLuint hostName = m_fboNameSpace->getGlobalName(localName, &found);
    if (!found) return nullptr;
    ObjectData* data = m_fboNameSpace->findObjectData(localName);
    m_fboCache.name = localName;
    m_fboCache.hostName = hostName;
    // The type is checked before the cast. A null record is cached too, and is returned until the
    // entry is forgotten.
    m_fboCache.record = data && data->getDataType() == FRAMEBUFFER_DATA
                            ? static_cast<FramebufferData*>(data)
                            : nullptr;
    return &m_fboCache;
}

GLuint GLEScontext::getFramebufferLocalName(GLuint globalName) const {
    return m_fboNameSpace ? static_cast<GLuint>(m_fboNameSpace->getLocalName(globalName)) : 0;
}

void GLEScontext::setFramebufferData(GLuint localName, FramebufferDataPtr data) {
    // Needed even if the name had no record before, since the cache may hold a null record for it.
    forgetFramebufferEntry();
    if (m_fboNameSpace) m_fboNameSpace->setObjectData(localName, std::move(data));
}

FramebufferData* GLEScontext::lookUpFramebufferData(GLuint localName) const {
    if (const FramebufferCacheEntry* e = framebufferEntry(localName)) return e->record;
    // A record without a name: not kept.
    ObjectData* data = m_fboNameSpace ? m_fboNameSpace->findObjectData(localName) : nullptr;
    return data && data->getDataType() == FRAMEBUFFER_DATA ? static_cast<FramebufferData*>(data)
                                                           : nullptr;
}

// Goes past the cache and returns a shared reference, for callers that must keep the record beyond
// a change to the name space.
FramebufferDataPtr GLEScontext::getSharedFramebufferData(GLuint localName) const {
    if (!m_fboNameSpace) return nullptr;
    ObjectDataPtr data = m_fboNameSpace->getSharedObjectData(localName);
    if (!data || data->getDataType() != FRAMEBUFFER_DATA) return nullptr;
    return std::static_pointer_cast<FramebufferData>(data);
}

// GL_FRAMEBUFFER passes both tests and moves the draw and read bindings together; other targets
// change nothing.
void GLEScontext::setFramebufferBinding(GLenum target, GLuint fb) {
    if (target == GL_FRAMEBUFFER || target == GL_DRAW_FRAMEBUFFER) m_drawFramebuffer = fb;
    if (target == GL_FRAMEBUFFER || target == GL_READ_FRAMEBUFFER) m_readFramebuffer = fb;
}

GLuint GLEScontext::getFramebufferBinding(GLenum target) const {
    // Anything but GL_READ_FRAMEBUFFER gives the draw binding, which is also what GL_FRAMEBUFFER
    // means in a GL query.
    return target == GL_READ_FRAMEBUFFER ? m_readFramebuffer : m_drawFramebuffer;
}

GLuint GLEScontext::shareGroupGlobalName(NamedObjectType type, uint64_t localName) const {
    return m_shareGroup ? m_shareGroup->getGlobalName(type, localName) : 0;
}
