// The snapshot record of a GLES context's shared state, its load, and the passes that re-create
// the host state on the first make-current after a load.

#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;
using tavoro::base::Stream;

// ---- Checked reads.

uint8_t RecordReader::byte() {
    // The first failure is sticky: m_ok goes false, later reads leave the stream alone and yield
    // zero. Callers can therefore read a run of fields and test ok() once at the end, as long as
    // zero does no harm in between.
    uint8_t value = 0;
    if (m_ok && m_stream->read(&value, 1) != 1) fail("a byte");
    return m_ok ? value : 0;
}

// Assembles the word most significant byte first, whatever the host order: bytes 00 00 01 02 give
// 258. Each of the upper bytes is widened before its shift, because a byte of 0x80 or more shifted
// by 24 as a plain int would reach the sign bit.
uint32_t RecordReader::be32() {
    uint8_t b[4] = {};
    if (m_ok && m_stream->read(b, 4) != 4) fail("a 32-bit word");
    if (!m_ok) return 0;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t RecordReader::be64() {
    // The high half gets its own statement to fix the read order. Two be32() calls joined by | in
    // one expression could run in either order and swap the halves.
    const uint64_t high = be32();
    return (high << 32) | be32();
}

// Copies the float's bytes in host order, with none of the byte swapping be32() does. After a
// failure raw() has zeroed the value, so the result is 0.0.
float RecordReader::flt() {
    float value = 0.0f;
    raw(&value, sizeof(value));
    return value;
}

void RecordReader::raw(void* out, size_t size) {
    if (m_ok && m_stream->read(out, size) != static_cast<ssize_t>(size)) fail("raw bytes");
    // A short read may have filled part of the buffer, so the whole of it is cleared and callers
    // never see half a structure.
    if (!m_ok) memset(out, 0, size);
}

// Reads an element count and refuses the record when it exceeds the inclusive limit: with a limit
// of 64, 64 passes and 65 fails. A refused count comes back as 0, so the caller's resize allocates
// nothing and its loop does not run.
uint32_t RecordReader::count(uint32_t limit, const char* what) {
    const uint32_t value = be32();
    if (m_ok && value > limit) {
        ERR("%s: %s count %u is above %u", m_record, what, value, limit);
        m_ok = false;
    }
    return m_ok ? value : 0;
}

// Logs only while m_ok is still true, so a truncated record gives one message about the first
// field that was lost rather than one for each field after it.
void RecordReader::fail(const char* what) {
    if (m_ok) ERR("%s cut short while reading %s", m_record, what);
    m_ok = false;
}

// For data that was read in full but cannot be accepted. It has the same sticky effect as fail(),
// so loaders need only one check for both kinds of error.
void RecordReader::invalidate(const char* what) {
    if (m_ok) ERR("%s refused: %s", m_record, what);
    m_ok = false;
}

// ---- Records.

void BufferBinding::onSave(Stream* stream) const {
    // The order and width of these fields are the format loadBinding() reads back. The stream
    // carries no field tags, so a change here needs the same change there.
    stream->writeBe32(buffer);
    stream->writeBe32(static_cast<uint32_t>(offset));
    stream->writeBe32(static_cast<uint32_t>(size));
    stream->writeBe32(static_cast<uint32_t>(stride));
    stream->writeBe32(divisor);
    stream->writeByte(isBindBase ? 1 : 0);
}

namespace {

// Inclusive ceilings for counts taken from a record, applied before a container is sized from
// them. Saving does not consult them, so raise a ceiling before letting the live state outgrow it,
// or a context's own snapshot will be refused.
constexpr uint32_t kMaxLoadedVaos = 1u << 16;
constexpr uint32_t kMaxLoadedKeyedArrays = 64;
constexpr uint32_t kMaxLoadedBindings = 1024;
constexpr uint32_t kMaxLoadedEnables = 4096;
constexpr uint32_t kMaxLoadedBlendStates = 64;
constexpr uint32_t kMaxLoadedPixelStores = 64;
constexpr uint32_t kMaxLoadedTextureUnits = 1024;
// Number of list-form attribute records written for each vertex array. No count goes into the
// stream, so changing this value shifts every field that follows and makes existing records
// unreadable.
constexpr size_t kListAttribs = 16;

void loadBinding(RecordReader& in, BufferBinding* binding) {
    binding->buffer = in.be32();
    binding->offset = static_cast<GLintptr>(in.be32());
    binding->size = static_cast<GLsizeiptr>(in.be32());
    binding->stride = static_cast<GLintptr>(in.be32());
    binding->divisor = in.be32();
    binding->isBindBase = in.byte() != 0;
}

void saveBindings(Stream* stream, const std::vector<BufferBinding>& bindings) {
    stream->writeBe32(static_cast<uint32_t>(bindings.size()));
    for (const BufferBinding& binding : bindings) binding.onSave(stream);
}

// Replaces whatever the vector held. A refused count leaves it empty; a read cut short partway
// leaves n entries, with zeros from the point of the failure on.
void loadBindings(RecordReader& in, std::vector<BufferBinding>* bindings) {
    const uint32_t n = in.count(kMaxLoadedBindings, "buffer binding");
    bindings->assign(n, BufferBinding());
    for (BufferBinding& binding : *bindings) loadBinding(in, &binding);
}

// A list-form attribute without a record of its own is written as a fresh one.
GLESpointer defaultAttrib() {
    GLESpointer p;
    return p;
}

// Writes the element buffer, a fixed run of attributes, the optional keyed arrays, the buffer
// bindings and two flags, in the order loadVao() expects.
void saveVao(Stream* stream, const VAOState& vao) {
    stream->writeBe32(vao.elementBuffer);
    // The run has a constant length, so a short list is padded: with 10 entries, indexes 0 to 9
    // are written from the list and 10 to 15 as defaults.
    for (size_t i = 0; i < kListAttribs; ++i) {
        if (i < vao.vertexAttribInfo.size()) {
            vao.vertexAttribInfo[i].onSave(stream);
        } else {
            defaultAttrib().onSave(stream);
        }
    }
    // The presence flag takes a full 64-bit word, and loadVao() must read it at that width. It
    // also keeps a null map distinct from an empty one, which writes 1 followed by a count of 0.
    stream->writeBe64(vao.arraysMap ? 1 : 0);
    if (vao.arraysMap) {
        stream->writeBe32(static_cast<uint32_t>(vao.arraysMap->size()));
        // A null pointer in the map is written as a default attribute, so after a load its key
        // maps to a real object instead of null.
        for (const auto& [key, pointer] : *vao.arraysMap) {
            stream->writeBe32(key);
            (pointer ? *pointer : defaultAttrib()).onSave(stream);
        }
    }
    saveBindings(stream, vao.bindingState);
    stream->writeByte(vao.reserved ? 1 : 0);
    stream->writeByte(vao.everBound ? 1 : 0);
}

bool loadAttrib(RecordReader& in, Stream* stream, GLESpointer* p) {
    // The attribute reads straight from the stream, outside the reader's checks. It must not start
    // once the reader has failed, since the stream position no longer matches the layout.
    if (!in.ok()) return false;
    if (!p->onLoad(stream)) {
        // Passes the attribute's refusal on to the reader, so that loadBase() sees it through the
        // same ok() as a short read.
        in.invalidate("an attribute array record was refused");
        return false;
    }
    return true;
}

void loadVao(RecordReader& in, Stream* stream, VAOState* vao) {
    vao->arraysChanged();
    vao->elementBuffer = in.be32();
    vao->vertexAttribInfo.clear();
    // Clearing before the resize makes all 16 entries fresh objects, so nothing from an earlier
    // state survives under the loaded fields.
    vao->vertexAttribInfo.resize(kListAttribs);
    for (GLESpointer& p : vao->vertexAttribInfo) {
        // Returns with the vertex array only partly filled. The caller learns of it from in.ok(),
        // as this function has no result of its own.
        if (!loadAttrib(in, stream, &p)) return;
    }
    if (in.be64() != 0) {
        const uint32_t n = in.count(kMaxLoadedKeyedArrays, "keyed attribute");
        vao->arraysMap = std::make_unique<ArraysMap>();
        // The record has no field for this flag; it is derived from the presence of the keyed
        // arrays.
        vao->legacy = true;
        for (uint32_t i = 0; i < n && in.ok(); ++i) {
            const GLenum key = in.be32();
            auto p = std::make_unique<GLESpointer>();
            // The pointer enters the map only after it has loaded, so a refused attribute leaves
            // no entry. If a key is repeated, the later record replaces the earlier one.
            if (!loadAttrib(in, stream, p.get())) return;
            (*vao->arraysMap)[key] = std::move(p);
        }
    }
    loadBindings(in, &vao->bindingState);
    vao->reserved = in.byte() != 0;
    vao->everBound = in.byte() != 0;
}

// Maps a slot of TextureUnitState::target to its GL binding target. The table must follow the
// order of those slots, or textures would be rebound to the wrong target. The index is not checked
// and must lie in 0 to NUM_TEXTURE_TARGETS - 1.
GLenum targetOfIndex(int index) {
    static constexpr GLenum kTargets[NUM_TEXTURE_TARGETS] = {
        GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_2D_ARRAY,
        GL_TEXTURE_3D, GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BUFFER};
    return kTargets[index];
}

}  // namespace

// The record is a bare sequence of values, so loadBase() must mirror every write here in order and
// width. An uninitialized context writes just its flag, its version and its framebuffer names.
void GLEScontext::onSave(Stream* stream) const {
    stream->writeByte(m_initialized ? 1 : 0);
    stream->writeBe32(static_cast<uint32_t>(m_glesMajorVersion));
    stream->writeBe32(static_cast<uint32_t>(m_glesMinorVersion));
    if (m_initialized) {
        stream->writeBe32(m_activeTexture);
        stream->writeBe32(static_cast<uint32_t>(m_vaoStateMap.size()));
        for (const auto& [name, vao] : m_vaoStateMap) {
            stream->writeBe32(name);
            saveVao(stream, vao);
        }
        stream->writeBe32(m_currVaoName);
        // loadBase() lists the same eleven bindings in the same order. Swapping two in one place
        // only would exchange those buffers without any read error.
        for (GLuint binding : {m_copyReadBuffer, m_copyWriteBuffer, m_pixelPackBuffer,
                               m_pixelUnpackBuffer, m_transformFeedbackBuffer, m_uniformBuffer,
                               m_atomicCounterBuffer, m_dispatchIndirectBuffer,
                               m_drawIndirectBuffer, m_shaderStorageBuffer, m_textureBuffer}) {
            stream->writeBe32(binding);
        }
        saveBindings(stream, m_indexedTransformFeedbackBuffers);
        saveBindings(stream, m_indexedUniformBuffers);
        saveBindings(stream, m_indexedAtomicCounterBuffers);
        saveBindings(stream, m_indexedShaderStorageBuffers);
        stream->writeByte(m_isViewport ? 1 : 0);
        // Signed values travel as their 32-bit pattern: an x of -1 is written as 0xFFFFFFFF and
        // cast back to -1 on load.
        for (GLint v : {m_viewportX, m_viewportY, m_viewportWidth, m_viewportHeight}) {
            stream->writeBe32(static_cast<uint32_t>(v));
        }
        stream->writeFloat(m_polygonOffsetFactor);
        stream->writeFloat(m_polygonOffsetUnits);
        stream->writeByte(m_isScissor ? 1 : 0);
        for (GLint v : {m_scissorX, m_scissorY, m_scissorWidth, m_scissorHeight}) {
            stream->writeBe32(static_cast<uint32_t>(v));
        }
        stream->writeBe32(static_cast<uint32_t>(m_glEnableList.size()));
        for (const auto& [cap, enabled] : m_glEnableList) {
            stream->writeBe32(cap);
            stream->writeByte(enabled ? 1 : 0);
        }
        stream->writeBe32(static_cast<uint32_t>(m_blendStates.size()));
        if (!m_blendStates.empty()) {
            // Written as a memory image, which makes the struct's layout, padding and host byte
            // order part of the format. Adding or reordering a BlendState field changes the
            // record; the stencil and texture unit states below are stored the same way.
            stream->write(m_blendStates.data(), m_blendStates.size() * sizeof(BlendState));
        }
        stream->writeBe32(static_cast<uint32_t>(m_pixelStorei.size()));
        for (const auto& [pname, value] : m_pixelStorei) {
            stream->writeBe32(pname);
            stream->writeBe32(static_cast<uint32_t>(value));
        }
        stream->writeBe32(m_cullFace);
        stream->writeBe32(m_frontFace);
        stream->writeBe32(m_depthFunc);
        stream->writeByte(m_depthMask);
        for (GLfloat v : {m_zNear, m_zFar, m_lineWidth, m_sampleCoverageVal}) {
            stream->writeFloat(v);
        }
        stream->writeByte(m_sampleCoverageInvert);
        stream->write(m_stencilStates, sizeof(m_stencilStates));
        for (GLfloat v : {m_clearColorR, m_clearColorG, m_clearColorB, m_clearColorA,
                          m_clearDepth}) {
            stream->writeFloat(v);
        }
        stream->writeBe32(static_cast<uint32_t>(m_clearStencil));
        stream->writeBe32(m_glError);
        stream->writeBe32(static_cast<uint32_t>(m_texUnitCount));
        stream->writeBe32(m_maxUsedTexUnit);
        if (m_texUnitCount > 0) {
            stream->write(m_texState.get(),
                          sizeof(TextureUnitState) * static_cast<size_t>(m_texUnitCount));
        }
        stream->writeBe32(m_arrayBuffer);
        // Zero is written whatever m_reservedWord holds. loadBase() still consumes the word, so
        // removing it on one side would shift the five fields after it.
        stream->writeBe32(0);  // reserved word
        stream->writeBe32(m_renderbuffer);
        stream->writeBe32(m_drawFramebuffer);
        stream->writeBe32(m_readFramebuffer);
        stream->writeBe32(m_defaultFBODrawBuffer);
        stream->writeBe32(m_defaultFBOReadBuffer);
    }
    // Stands outside the initialized block and comes last, since loadBase() hands the stream to
    // the framebuffer name space after its own fields are read.
    m_fboNameSpace->onSave(stream);
}

void GLEScontext::loadBase(GlobalNameSpace* globalNameSpace, Stream* stream) {
    m_vaoNameSpace =
        std::make_unique<NameSpace>(NamedObjectType::VERTEX_ARRAY_OBJECT, globalNameSpace);
    RecordReader in(stream, "Context record");
    m_initialized = in.byte() != 0;
    m_glesMajorVersion = static_cast<int>(in.be32());
    m_glesMinorVersion = static_cast<int>(in.be32());
    if (m_initialized && in.ok()) {
        m_activeTexture = in.be32();
        const uint32_t vaos = in.count(kMaxLoadedVaos, "vertex array");
        for (uint32_t i = 0; i < vaos && in.ok(); ++i) {
            const GLuint name = in.be32();
            VAOState vao;
            loadVao(in, stream, &vao);
            // A vertex array that failed partway is stored too, but the loop then stops and the
            // whole context is marked as failed below. A repeated name keeps the later record.
            m_vaoStateMap[name] = std::move(vao);
        }
        m_currVaoName = in.be32();
        auto current = m_vaoStateMap.find(m_currVaoName);
        // This points into the map, so it is taken only after the map is filled. A current name
        // with no record gives null, which postLoadRestoreCtx() turns into element buffer 0.
        m_currVao = current == m_vaoStateMap.end() ? nullptr : &current->second;
        for (GLuint* binding : {&m_copyReadBuffer, &m_copyWriteBuffer, &m_pixelPackBuffer,
                                &m_pixelUnpackBuffer, &m_transformFeedbackBuffer, &m_uniformBuffer,
                                &m_atomicCounterBuffer, &m_dispatchIndirectBuffer,
                                &m_drawIndirectBuffer, &m_shaderStorageBuffer, &m_textureBuffer}) {
            *binding = in.be32();
        }
        loadBindings(in, &m_indexedTransformFeedbackBuffers);
        loadBindings(in, &m_indexedUniformBuffers);
        loadBindings(in, &m_indexedAtomicCounterBuffers);
        loadBindings(in, &m_indexedShaderStorageBuffers);
        m_isViewport = in.byte() != 0;
        m_viewportX = static_cast<GLint>(in.be32());
        m_viewportY = static_cast<GLint>(in.be32());
        m_viewportWidth = static_cast<GLsizei>(in.be32());
        m_viewportHeight = static_cast<GLsizei>(in.be32());
        m_polygonOffsetFactor = in.flt();
        m_polygonOffsetUnits = in.flt();
        m_isScissor = in.byte() != 0;
        m_scissorX = static_cast<GLint>(in.be32());
        m_scissorY = static_cast<GLint>(in.be32());
        m_scissorWidth = static_cast<GLsizei>(in.be32());
        m_scissorHeight = static_cast<GLsizei>(in.be32());
        const uint32_t enables = in.count(kMaxLoadedEnables, "enable");
        for (uint32_t i = 0; i < enables && in.ok(); ++i) {
            const GLenum cap = in.be32();
            m_glEnableList[cap] = in.byte() != 0;
        }
        const uint32_t blends = in.count(kMaxLoadedBlendStates, "blend state");
        m_blendStates.resize(blends);
        // Skipped when there are no states, including after a refused count, which has already
        // sized the vector to 0.
        if (blends) in.raw(m_blendStates.data(), blends * sizeof(BlendState));
        const uint32_t stores = in.count(kMaxLoadedPixelStores, "pixel store");
        for (uint32_t i = 0; i < stores && in.ok(); ++i) {
            const GLenum pname = in.be32();
            m_pixelStorei[pname] = static_cast<GLint>(in.be32());
        }
        m_cullFace = in.be32();
        m_frontFace = in.be32();
        m_depthFunc = in.be32();
        m_depthMask = in.byte();
        m_zNear = in.flt();
        m_zFar = in.flt();
        m_lineWidth = in.flt();
        m_sampleCoverageVal = in.flt();
        m_sampleCoverageInvert = in.byte();
        in.raw(m_stencilStates, sizeof(m_stencilStates));
        m_clearColorR = in.flt();
        m_clearColorG = in.flt();
        m_clearColorB = in.flt();
        m_clearColorA = in.flt();
        m_clearDepth = in.flt();
        m_clearStencil = static_cast<GLint>(in.be32());
        m_glError = in.be32();
        const uint32_t units = in.count(kMaxLoadedTextureUnits, "texture unit");
        m_maxUsedTexUnit = in.be32();
        // Both values are used as unit numbers later, so they must be below the count: with 8
        // units, 7 passes and 8 is refused. A record with no units skips the test, and the restore
        // loop is then stopped by m_texUnitCount.
        if (in.ok() && units > 0 && (m_activeTexture >= units || m_maxUsedTexUnit >= units)) {
            in.invalidate("the active or highest texture unit is not below the unit count");
        }
        m_texUnitCount = static_cast<int>(units);
        m_texState = std::make_unique<TextureUnitState[]>(units);
        // If the check above refused the record, the array still has its full size, and raw()
        // zeroes it instead of reading.
        if (units) in.raw(m_texState.get(), sizeof(TextureUnitState) * units);
        m_arrayBuffer = in.be32();
        m_reservedWord = in.be32();
        m_renderbuffer = in.be32();
        m_drawFramebuffer = in.be32();
        m_readFramebuffer = in.be32();
        m_defaultFBODrawBuffer = in.be32();
        m_defaultFBOReadBuffer = in.be32();
        // The host state is replayed later only when every field above was read and accepted.
        m_needRestore = in.ok();
    }
    if (!in.ok()) {
        m_loadFailed = true;
        m_needRestore = false;
        // After a failure the stream position is unreliable, so no framebuffer names are read. An
        // empty name space takes their place because postSave() and postLoad() use the pointer
        // without a null test.
        m_fboNameSpace = std::make_unique<NameSpace>(NamedObjectType::FRAMEBUFFER, globalNameSpace);
        forgetFramebufferEntry();
        return;
    }
    m_fboNameSpace = std::make_unique<NameSpace>(
        NamedObjectType::FRAMEBUFFER, globalNameSpace, stream,
        [this](NamedObjectType type, uint64_t localName, Stream* s) {
            // The qualified call goes to this class's loadObject() and would bypass an override in
            // a derived class.
            return GLEScontext::loadObject(type, localName, s);
        });
    forgetFramebufferEntry();
    if (m_fboNameSpace->loadFailed()) m_loadFailed = true;
}

// Compares a loaded record with what the present host context offers. It has to run after
// loadBase(), which fills the fields, and before postLoadRestore(), which replays them. The result
// is false if loading had already failed or a limit does not match.
bool GLEScontext::checkLoadedLimits(const GLSupport* caps, int textureUnits) {
    // An uninitialized record carries no texture units or blend states to compare, so it passes
    // unless its load failed.
    if (m_loadFailed || !m_initialized) return !m_loadFailed;
    // The counts must be equal; a record with fewer units is refused just like one with more.
    if (m_texUnitCount != textureUnits) {
        ERR("Context record holds %d texture units where this context has %d", m_texUnitCount,
            textureUnits);
        m_loadFailed = true;
    }
    // One blend state is allowed unless indexed draw buffers are supported. With support,
    // maxDrawBuffers of 8 allows 8, and a reported 0 is raised to 1. An empty list is refused as
    // well, so an accepted initialized record has at least state 0.
    const size_t blendLimit =
        caps && caps->drawBuffersIndexed ? std::max<int32_t>(1, caps->maxDrawBuffers) : 1;
    if (m_blendStates.empty() || m_blendStates.size() > blendLimit) {
        ERR("Context record holds %zu blend states where this context has %zu",
            m_blendStates.size(), blendLimit);
        m_loadFailed = true;
    }
    // Keeps postLoadRestore() from replaying the refused state onto the host.
    if (m_loadFailed) m_needRestore = false;
    return !m_loadFailed;
}

// ---- Save and load passes.

ObjectDataLookup GLEScontext::objectLookup() {
    // Framebuffers are looked up in this context's own name space, all other types in the share
    // group, where a missing group yields null. The lambda captures this and must not outlive the
    // context.
    return [this](NamedObjectType type, uint64_t localName) -> ObjectDataPtr {
        if (type == NamedObjectType::FRAMEBUFFER) {
            return m_fboNameSpace->getSharedObjectData(localName);
        }
        return m_shareGroup ? m_shareGroup->getSharedObjectData(type, localName) : nullptr;
    };
}

GlobalNameLookup GLEScontext::nameLookup() {
    // Follows the same split as objectLookup() but yields the host name, with 0 standing for a
    // missing share group.
    return [this](NamedObjectType type, uint64_t localName) -> int {
        if (type == NamedObjectType::FRAMEBUFFER) {
            return static_cast<int>(m_fboNameSpace->getGlobalName(localName));
        }
        return m_shareGroup ? static_cast<int>(m_shareGroup->getGlobalName(type, localName)) : 0;
    };
}

void GLEScontext::postSave(Stream*) {
    const ObjectDataLookup lookup = objectLookup();
    for (const auto& [localName, data] : *m_fboNameSpace) {
        // Names without data are skipped. The cast relies on this name space holding nothing but
        // FramebufferData.
        if (data) static_cast<FramebufferData*>(data.get())->makeTextureDirty(lookup);
    }
}

void GLEScontext::postLoad() {
    forgetFramebufferEntry();
    // The lookup resolves non-framebuffer objects through m_shareGroup, so without a group each of
    // those lookups gives null.
    m_fboNameSpace->postLoad(objectLookup());
}

void GLEScontext::postLoadRestore() {
    // The share group comes first because the context pass asks it for the host names of buffers
    // and textures. This call is made every time, while the context's own state is replayed once
    // per load.
    postLoadRestoreShareGroup();
    if (m_needRestore) {
        postLoadRestoreCtx();
        m_needRestore = false;
    }
}

void GLEScontext::postLoadRestoreShareGroup() {
    if (m_shareGroup) m_shareGroup->postLoadRestore();
}

void GLEScontext::postLoadRestoreCtx() {
    forgetFramebufferEntry();
    // Must precede the framebuffer binds below, which take their host names from this name space.
    m_fboNameSpace->postLoadRestore(nameLookup());
    D::glBindBuffer(GL_ARRAY_BUFFER,
                    shareGroupGlobalName(NamedObjectType::VERTEXBUFFER, m_arrayBuffer));
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,
                    m_currVao ? shareGroupGlobalName(NamedObjectType::VERTEXBUFFER,
                                                       m_currVao->elementBuffer)
                              : 0);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER,
                         m_readFramebuffer ? m_fboNameSpace->getGlobalName(m_readFramebuffer) : 0);
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER,
                         m_drawFramebuffer ? m_fboNameSpace->getGlobalName(m_drawFramebuffer) : 0);
    // The highest used unit is inclusive, so with no units at all unit 0 would still satisfy it;
    // the test against m_texUnitCount stops that case.
    for (GLuint unit = 0; m_texState && unit <= m_maxUsedTexUnit &&
                          unit < static_cast<GLuint>(m_texUnitCount);
         ++unit) {
        for (int i = 0; i < NUM_TEXTURE_TARGETS; ++i) {
            const TextureTargetState& t = m_texState[unit].target[i];
            // A target can be enabled while texture 0 is bound, so a slot is skipped only when
            // neither applies.
            if (t.texture == 0 && !t.enabled) continue;
            const GLenum target = targetOfIndex(i);
            D::glActiveTexture(GL_TEXTURE0 + unit);
            D::glBindTexture(target,
                             shareGroupGlobalName(NamedObjectType::TEXTURE,
                                                    getTextureLocalName(target, t.texture)));
            // Enabling a texture target is fixed-function state, which a core profile rejects with
            // an error.
            if (!m_coreProfile && t.enabled && D::glEnable) D::glEnable(target);
        }
    }
    // The loop leaves the last unit it touched active, so the saved selection has to be set after
    // it.
    D::glActiveTexture(GL_TEXTURE0 + m_activeTexture);
    // When the flag is clear, the host's current rectangle is left alone. The scissor box follows
    // the same rule.
    if (m_isViewport) D::glViewport(m_viewportX, m_viewportY, m_viewportWidth, m_viewportHeight);
    if (m_isScissor) D::glScissor(m_scissorX, m_scissorY, m_scissorWidth, m_scissorHeight);
    D::glPolygonOffset(m_polygonOffsetFactor, m_polygonOffsetUnits);
    for (const auto& [cap, enabled] : m_glEnableList) {
        // These two enables belong to a texture unit and were replayed from the unit states above.
        // Applied here they would affect only the active unit.
        if (cap == GL_TEXTURE_2D || cap == GL_TEXTURE_CUBE_MAP) continue;
        // The init-capture is needed because C++17 does not allow a structured binding to be
        // captured directly.
        auto apply = [enabled = enabled](GLenum c) {
            if (enabled) {
                D::glEnable(c);
            } else {
                D::glDisable(c);
            }
        };
        // GLES has one enable for texture coordinate generation where desktop GL has one per
        // coordinate, so the single entry is spread over S, T and R.
        if (cap == 0x8D60) {  // GL_TEXTURE_GEN_STR_OES
            apply(0xC60);  // GL_TEXTURE_GEN_S
            apply(0xC61);  // GL_TEXTURE_GEN_T
            apply(0xC62);  // GL_TEXTURE_GEN_R
        } else {
            apply(cap);
        }
    }
    const GLSupport* caps = getCaps();
    // Follows the enable list, so these states have the last word on GL_BLEND. With indexed
    // support each draw buffer gets its own state; otherwise state 0 is applied to all of them.
    if (caps && caps->drawBuffersIndexed && D::glEnableiEXT) {
        for (size_t i = 0; i < m_blendStates.size(); ++i) {
            const BlendState& b = m_blendStates[i];
            const auto index = static_cast<GLuint>(i);
            if (b.enable) {
                D::glEnableiEXT(GL_BLEND, index);
            } else {
                D::glDisableiEXT(GL_BLEND, index);
            }
            D::glBlendEquationSeparateiEXT(index, b.equationRgb, b.equationAlpha);
            D::glBlendFuncSeparateiEXT(index, b.srcRgb, b.dstRgb, b.srcAlpha, b.dstAlpha);
            D::glColorMaskiEXT(index, b.colorMask[0], b.colorMask[1], b.colorMask[2],
                               b.colorMask[3]);
        }
    } else if (!m_blendStates.empty()) {
        const BlendState& b = m_blendStates[0];
        if (b.enable) {
            D::glEnable(GL_BLEND);
        } else {
            D::glDisable(GL_BLEND);
        }
        D::glBlendEquationSeparate(b.equationRgb, b.equationAlpha);
        D::glBlendFuncSeparate(b.srcRgb, b.dstRgb, b.srcAlpha, b.dstAlpha);
        D::glColorMask(b.colorMask[0], b.colorMask[1], b.colorMask[2], b.colorMask[3]);
    }
    for (const auto& [pname, value] : m_pixelStorei) D::glPixelStorei(pname, value);
    D::glCullFace(m_cullFace);
    D::glFrontFace(m_frontFace);
    D::glDepthFunc(m_depthFunc);
    D::glDepthMask(m_depthMask);
    D::glLineWidth(m_lineWidth);
    D::glSampleCoverage(m_sampleCoverageVal, m_sampleCoverageInvert);
    // Index 0 of m_stencilStates is the front face and index 1 the back.
    for (int face = 0; face < 2; ++face) {
        const GLenum f = face == 0 ? GL_FRONT : GL_BACK;
        const StencilState& s = m_stencilStates[face];
        D::glStencilFuncSeparate(f, s.func, s.ref, s.valueMask);
        D::glStencilMaskSeparate(f, s.writeMask);
        D::glStencilOpSeparate(f, s.sfail, s.dpfail, s.dppass);
    }
    D::glClearColor(m_clearColorR, m_clearColorG, m_clearColorB, m_clearColorA);
    // A GLES host takes clear depth and depth range as floats; desktop GL takes doubles, to which
    // the stored floats widen.
    if (isGles2Gles()) {
        D::glClearDepthf(m_clearDepth);
        D::glDepthRangef(m_zNear, m_zFar);
    } else {
        D::glClearDepth(m_clearDepth);
        D::glDepthRange(m_zNear, m_zFar);
    }
    D::glClearStencil(m_clearStencil);
    // glGetError() reports and clears one flag per call, so it is repeated until none is left.
    // Errors raised by the replay then do not surface as the application's own, and the loaded
    // m_glError stays as it was.
    while (D::glGetError() != GL_NO_ERROR) {
    }
}
