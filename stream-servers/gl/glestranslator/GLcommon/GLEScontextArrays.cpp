// Buffer bindings, vertex array objects, attribute array records and the conversion of vertex
// arrays the host cannot take as they are.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"

namespace {

// Upper bound on how many generic attribute records computeBufferBacked walks, however many
// records the array object holds.
constexpr GLuint kMaxListAttribs = 16;

// Bytes of one element of `size` components of `type`.
uint64_t elementBytes(GLint size, GLenum type) {
    // A negative size counts as zero components. Cast straight to unsigned it would become a huge
    // length, and the fit check in setVertexAttribPointer would then refuse for the wrong reason.
    const uint64_t components = size > 0 ? static_cast<uint64_t>(size) : 0;
    switch (type) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return components;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_HALF_FLOAT:
        case GL_HALF_FLOAT_OES: return components * 2;
        case GL_INT_2_10_10_10_REV:
        case GL_UNSIGNED_INT_2_10_10_10_REV:
        // For the packed types `size` is ignored: four components of GL_INT_2_10_10_10_REV still
        // take 4 bytes, not 16.
        case GL_UNSIGNED_INT_10F_11F_11F_REV: return 4;  // packed: one word per element
        case GL_FIXED:
        case GL_FLOAT:
        case GL_INT:
        case GL_UNSIGNED_INT: return components * 4;
        // A type not listed counts as one byte per component, the smallest length the fit check
        // can ask for.
        default: return components;
    }
}

// Bytes per component of the two converted types; 0 for types that are not converted.
uint32_t convertedComponentBytes(GLenum type) {
    return type == GL_FIXED ? 4 : type == GL_BYTE ? 1 : 0;
}

// The element layout of a record for the conversions.
struct Layout {
    uint64_t size = 0;     // components per element
    uint64_t bytes = 0;    // bytes the components of one element take
    uint64_t stride = 0;   // bytes from one element to the next
};

// False (with an error line) for a record the conversions cannot lay out.
bool layoutOf(const GLESpointer* p, uint32_t componentBytes, Layout* out) {
    // Both values are cast to unsigned below, so a negative one has to be turned away first or it
    // would wrap to an enormous size or step.
    if (p->getSize() < 1 || p->getStride() < 0) {
        ERR("Array conversion refused: %d components, stride %d", p->getSize(), p->getStride());
        return false;
    }
    out->size = static_cast<uint64_t>(p->getSize());
    out->bytes = out->size * componentBytes;
    // Stride 0 means tightly packed. Three 4-byte components give bytes 12 and stride 12; with a
    // record stride of 20 the stride is 20 and 8 bytes of each step belong to other data.
    out->stride = p->getStride() ? static_cast<uint64_t>(p->getStride()) : out->bytes;
    return true;
}

bool isKnownIndexType(GLenum type) {
    return type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_SHORT || type == GL_UNSIGNED_INT;
}

// Index i of an index array; 0 for an unknown index type.
uint32_t readIndex(GLenum type, const GLvoid* indices, GLsizei i) {
    const auto* bytes = static_cast<const uint8_t*>(indices);
    switch (type) {
        case GL_UNSIGNED_BYTE: return bytes[i];
        case GL_UNSIGNED_SHORT: {
            uint16_t value;
            std::memcpy(&value, bytes + size_t(i) * 2, 2);
            return value;
        }
        case GL_UNSIGNED_INT: {
            uint32_t value;
            std::memcpy(&value, bytes + size_t(i) * 4, 4);
            return value;
        }
        default: return 0;
    }
}

void warnUnknownIndexType(GLenum type) { ERR("**** ERROR unknown type 0x%x", type); }

// Checks every index of an indexed draw against `limit` bytes of array data starting at
// `offset`; gives the largest index. False (with an error line) when one reaches past.
bool checkIndices(GLsizei count, GLenum type, const GLvoid* indices, const Layout& layout,
                  uint64_t offset, uint64_t limit, uint32_t* maxIndex) {
    // A null index pointer is accepted only with a count of zero, when the loop below never reads
    // it.
    if (count > 0 && !indices) {
        ERR("Array conversion refused: %d indices without index data", count);
        return false;
    }
    // Logged once here rather than per index. The loop then reads every index as 0, so only
    // element 0 is checked and the largest index comes out as 0.
    if (!isKnownIndexType(type)) warnUnknownIndexType(type);
    uint32_t max = 0;
    for (GLsizei i = 0; i < count; ++i) {
        const uint32_t index = readIndex(type, indices, i);
        // The sum is done in 64 bits, so a 32-bit index times a 31-bit stride cannot wrap. With
        // offset 8, stride 12, 12 bytes per element and limit 44, index 2 ends at 8 + 24 + 12 = 44
        // and passes, while index 3 ends at 56 and is refused.
        if (offset + uint64_t(index) * layout.stride + layout.bytes > limit) {
            ERR("Array conversion refused: index %u reads past the %llu bytes of the array", index,
                static_cast<unsigned long long>(limit));
            return false;
        }
        max = std::max(max, index);
    }
    *maxIndex = max;
    return true;
}

// Reads a signed 16.16 number: 0x00018000 is 98304, and 98304 / 65536 gives 1.5. The memcpy lets
// the source sit at any byte address, as interleaved client data may.
GLfloat fixedToFloat(const uint8_t* src) {
    int32_t value;
    std::memcpy(&value, src, 4);
    return static_cast<GLfloat>(value) * 0x1p-16f;
}

// Converts the components of one element into `out` at position `pos`, at most `limit`
// positions in all.
void convertElement(GLESConversionArrays::ArrayData& out, GLenum type, const uint8_t* src,
                    uint64_t pos, uint64_t size, uint64_t limit) {
    for (uint64_t c = 0; c < size && pos + c < limit; ++c) {
        if (type == GL_FIXED) {
            out.floats[pos + c] = fixedToFloat(src + c * 4);
        } else {
            // Going through int8_t keeps the sign: byte 0xFF becomes the short -1, not 255.
            out.shorts[pos + c] = static_cast<GLshort>(static_cast<int8_t>(src[c]));
        }
    }
}

// False (with an error line) for a negative first element or count.
bool validDrawRange(GLint first, GLsizei count) {
    if (first >= 0 && count >= 0) return true;
    ERR("Array conversion refused: first %d, count %d", first, count);
    return false;
}

// The layout and data of a client-array record; false (with an error line) when it cannot
// be laid out. Types other than GL_FIXED and GL_BYTE are laid out but not converted.
struct ClientArray {
    GLenum type = 0;
    uint32_t componentBytes = 0;  // 0: not converted
    Layout layout;
    // Borrowed from the attribute record; the struct does not own or copy the client's memory.
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

bool clientArrayOf(const GLESpointer* p, ClientArray* out) {
    out->type = p->getType();
    out->componentBytes = convertedComponentBytes(out->type);
    // Types that are not converted are laid out as if they had one byte per component, so their
    // size and stride still pass through the same refusals.
    if (!layoutOf(p, out->componentBytes ? out->componentBytes : 1, &out->layout)) return false;
    out->data = static_cast<const uint8_t*>(p->getArrayData());
    // A size of zero or less becomes 0, which makes the later range checks refuse any element that
    // would have to be converted.
    out->size = p->getDataSize() > 0 ? static_cast<uint64_t>(p->getDataSize()) : 0;
    return true;
}

}  // namespace

// ---- Plain bindings.

GLuint* GLEScontext::plainBinding(GLenum target) {
    // The switch lives in the const overload alone. Casting the const away is allowed because this
    // overload is only reached through a non-const context.
    return const_cast<GLuint*>(static_cast<const GLEScontext*>(this)->plainBinding(target));
}

const GLuint* GLEScontext::plainBinding(GLenum target) const {
    switch (target) {
        case GL_COPY_READ_BUFFER: return &m_copyReadBuffer;
        case GL_COPY_WRITE_BUFFER: return &m_copyWriteBuffer;
        case GL_PIXEL_PACK_BUFFER: return &m_pixelPackBuffer;
        case GL_PIXEL_UNPACK_BUFFER: return &m_pixelUnpackBuffer;
        case GL_TRANSFORM_FEEDBACK_BUFFER: return &m_transformFeedbackBuffer;
        case GL_UNIFORM_BUFFER: return &m_uniformBuffer;
        case GL_ATOMIC_COUNTER_BUFFER: return &m_atomicCounterBuffer;
        case GL_DISPATCH_INDIRECT_BUFFER: return &m_dispatchIndirectBuffer;
        case GL_DRAW_INDIRECT_BUFFER: return &m_drawIndirectBuffer;
        case GL_SHADER_STORAGE_BUFFER: return &m_shaderStorageBuffer;
        case GL_TEXTURE_BUFFER: return &m_textureBuffer;
        // The element array binding is part of the vertex array object, so it changes with the
        // current array object, and there is none to point at while no array object is current.
        case GL_ELEMENT_ARRAY_BUFFER: return m_currVao ? &m_currVao->elementBuffer : nullptr;
        // Every target without its own case, GL_ARRAY_BUFFER included, ends up on the array buffer
        // binding.
        default: return &m_arrayBuffer;
    }
}

// Empties every slot, then stamps the cache with the share group and the buffer generation it now
// stands for. Without a share group the generation is recorded as 0.
void GLEScontext::clearBufferCache() const {
    for (BufferCacheEntry& e : m_bufferCache) e = BufferCacheEntry{};
    m_bufferCacheGroup = m_shareGroup.get();
    m_bufferCacheGeneration =
        m_shareGroup ? m_shareGroup->generation(NamedObjectType::VERTEXBUFFER) : 0;
}

GLEScontext::BufferCacheEntry& GLEScontext::bufferCacheSlot(GLuint buffer) const {
    if (!bufferCacheCurrent()) clearBufferCache();
    // The cache is direct mapped: two names that differ by kBufferCacheSize share a slot and evict
    // each other. The reference returned therefore describes `buffer` only until another name is
    // looked up.
    BufferCacheEntry& e = m_bufferCache[buffer % kBufferCacheSize];
    // A slot held by another name is wiped, so callers see either an entry for this buffer or an
    // empty one that they must fill, name included.
    if (e.name != buffer) e = BufferCacheEntry{};
    return e;
}

// The binding is stored before anything can return early, so binding 0 or binding without a share
// group still updates the context. Both of those cases answer host name 0.
GLuint GLEScontext::bindBufferSlow(GLenum target, GLuint buffer) {
    if (GLuint* binding = plainBinding(target)) *binding = buffer;
    if (buffer == 0 || !m_shareGroup) return 0;
    BufferCacheEntry& e = bufferCacheSlot(buffer);
    // Only `bound` proves that hostName is filled in. An entry left by lookUpBufferRecord has a
    // record but host name 0, and must go on to ensureObjectOnBind.
    if (e.bound) return e.hostName;
    ObjectDataPtr data;
    const GLuint hostName =
        m_shareGroup->ensureObjectOnBind(NamedObjectType::VERTEXBUFFER, buffer, &data);
    e.name = buffer;
    e.hostName = hostName;
    e.bound = true;
    // The data type is tested before the static cast, since the cast itself checks nothing. Data
    // of another kind leaves the record null while the entry stays valid for its host name.
    e.record = data && data->getDataType() == BUFFER_DATA
                   ? std::static_pointer_cast<GLESbuffer>(std::move(data))
                   : nullptr;
    return hostName;
}

// The pointer returned is owned by the cache slot and the share group, not by the caller. Code
// that keeps a record beyond the next lookup should take it from getBufferObj.
GLESbuffer* GLEScontext::lookUpBufferRecord(GLuint buffer) const {
    if (buffer == 0 || !m_shareGroup) return nullptr;
    BufferCacheEntry& e = bufferCacheSlot(buffer);
    // A bound entry with a null record is a hit as well: the bind already found no record, so null
    // is the remembered answer and the share group is not asked again.
    if (e.name == buffer && (e.record || e.bound)) return e.record.get();
    ObjectDataPtr data = m_shareGroup->getSharedObjectData(NamedObjectType::VERTEXBUFFER, buffer);
    if (!data || data->getDataType() != BUFFER_DATA) return nullptr;  // not kept: may come later
    e.name = buffer;
    e.hostName = 0;
    // Left unbound on purpose: a later bindBufferSlow for this name still has to call
    // ensureObjectOnBind to get a host name.
    e.bound = false;
    e.record = std::static_pointer_cast<GLESbuffer>(std::move(data));
    return e.record.get();
}

// Relies on a successful bufferRecord leaving its entry in this name's slot. Copying the shared
// pointer out keeps the record alive even if another name takes the slot afterwards.
GLESbufferPtr GLEScontext::getBufferObj(GLuint buffer) const {
    if (!bufferRecord(buffer)) return nullptr;
    return m_bufferCache[buffer % kBufferCacheSize].record;
}

GLESpointer::BufferLookup GLEScontext::bufferLookup() const {
    // The lambda holds the raw context pointer, so it must not be called after the context is
    // gone.
    return [this](GLuint buffer) { return getBufferObj(buffer); };
}

GLvoid* GLEScontext::getBoundBufferData(GLenum target) {
    GLESbuffer* buffer = boundBufferRecord(target);
    return buffer ? buffer->getData() : nullptr;
}

namespace {

// A 64-bit size as a GLint query answers it: clamped to the largest GLint.
GLint clampedSize(const GLESbuffer* buffer) {
    // A buffer of 3 GiB answers 2147483647, where a plain cast would give a negative size. No
    // buffer answers 0.
    return buffer ? static_cast<GLint>(std::min<uint64_t>(buffer->getSize(), INT32_MAX)) : 0;
}

}  // namespace

void GLEScontext::getBufferSize(GLenum target, GLint* out) {
    *out = clampedSize(boundBufferRecord(target));
}

void GLEScontext::getBufferUsage(GLenum target, GLint* out) {
    GLESbuffer* buffer = boundBufferRecord(target);
    *out = buffer ? static_cast<GLint>(buffer->getUsage()) : 0;
}

void GLEScontext::getBufferSizeById(GLuint buffer, GLint* out) {
    *out = clampedSize(bufferRecord(buffer));
}

// ---- Indexed bindings.

std::vector<BufferBinding>* GLEScontext::indexedList(GLenum target) {
    return const_cast<std::vector<BufferBinding>*>(
        static_cast<const GLEScontext*>(this)->indexedList(target));
}

const std::vector<BufferBinding>* GLEScontext::indexedList(GLenum target) const {
    switch (target) {
        case GL_UNIFORM_BUFFER: return &m_indexedUniformBuffers;
        case GL_ATOMIC_COUNTER_BUFFER: return &m_indexedAtomicCounterBuffers;
        case GL_SHADER_STORAGE_BUFFER: return &m_indexedShaderStorageBuffers;
        // Any target outside the three above means the vertex buffer bindings, which belong to the
        // current array object; without one there is no list.
        default: return m_currVao ? &m_currVao->bindingState : nullptr;
    }
}

void GLEScontext::bindIndexedBufferRange(GLenum target, GLuint index, GLuint buffer,
                                         GLintptr offset, GLsizeiptr size, GLintptr stride,
                                         bool isBindBase) {
    std::vector<BufferBinding>* list = indexedList(target);
    // An index past the list is dropped silently and no state changes.
    if (!list || index >= list->size()) return;
    BufferBinding& binding = (*list)[index];
    // The remembered answer of vertexAttributesBufferBacked depends on these buffer names, so the
    // array object must be told whenever one may change.
    if (m_currVao && list == &m_currVao->bindingState) m_currVao->arraysChanged();
    // The fields are set one by one so that the binding's divisor, which is not an argument here,
    // keeps its value.
    binding.buffer = buffer;
    binding.offset = offset;
    binding.size = size;
    binding.stride = stride;
    binding.isBindBase = isBindBase;
}

void GLEScontext::bindIndexedBuffer(GLenum target, GLuint index, GLuint buffer) {
    GLESbufferPtr object = getBufferObj(buffer);
    // The size is a snapshot taken at bind time. Name 0 or a buffer without a record is bound with
    // size 0.
    const GLsizeiptr size = object ? static_cast<GLsizeiptr>(object->getSize()) : 0;
    bindIndexedBufferRange(target, index, buffer, 0, size, 0, true);
}

GLuint GLEScontext::getIndexedBuffer(GLenum target, GLuint index) {
    const std::vector<BufferBinding>* list = indexedList(target);
    return list && index < list->size() ? (*list)[index].buffer : 0;
}

// Clears the name from the context's own bindings and from the current array object only. Other
// array objects keep naming the buffer, in line with what GL does when a buffer is deleted.
void GLEScontext::unbindBuffer(GLuint buffer) {
    for (GLuint* binding :
         {&m_copyReadBuffer, &m_copyWriteBuffer, &m_pixelPackBuffer, &m_pixelUnpackBuffer,
          &m_transformFeedbackBuffer, &m_uniformBuffer, &m_atomicCounterBuffer,
          &m_dispatchIndirectBuffer, &m_drawIndirectBuffer, &m_shaderStorageBuffer,
          &m_textureBuffer, &m_arrayBuffer}) {
        if (*binding == buffer) *binding = 0;
    }
    if (m_currVao && m_currVao->elementBuffer == buffer) m_currVao->elementBuffer = 0;
    auto reset = [buffer](std::vector<BufferBinding>& list) {
        for (BufferBinding& b : list) {
            if (b.buffer != buffer) continue;
            // The divisor is vertex binding state rather than buffer state, so it is carried
            // across the reset of everything else.
            const GLuint divisor = b.divisor;
            b = BufferBinding{};
            b.divisor = divisor;
        }
    };
    reset(m_indexedUniformBuffers);
    reset(m_indexedAtomicCounterBuffers);
    reset(m_indexedShaderStorageBuffers);
    if (m_currVao) {
        reset(m_currVao->bindingState);
        m_currVao->arraysChanged();
    }
}

// ---- Vertex array objects.

void GLEScontext::addVertexArrayObject(GLuint name) {
    const GLSupport& caps = capsOfKind(CapsKind::Gles2);
    const GLuint n = static_cast<GLuint>(std::max(0, caps.maxVertexAttribs));
    auto arrays = std::make_unique<ArraysMap>();
    // One record for each attribute index from 0 up to the limit, created here so that later
    // lookups find an entry to change rather than having to add one.
    for (GLuint i = 0; i < n; ++i) (*arrays)[i] = std::make_unique<GLESpointer>();
    // Sized for the larger of the two limits because attributes and buffer bindings are both
    // indexed by these records. With 16 attributes and 32 bindings, 32 records are made.
    const size_t records = std::max<size_t>(n, static_cast<size_t>(std::max(0, caps.maxVertexAttribBindings)));
    // An array object already stored under this name is replaced by a fresh one.
    m_vaoStateMap[name] = VAOState(0, std::move(arrays), records);
}

void GLEScontext::addVertexArrayObjects(GLsizei n, const GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) addVertexArrayObject(names[i]);
}

void GLEScontext::removeVertexArrayObjects(GLsizei n, const GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) removeVertexArrayObject(names[i]);
}

void GLEScontext::removeVertexArrayObject(GLuint name) {
    // Name 0 is the array object that removal falls back to, so it is never erased.
    if (name == 0) return;
    auto it = m_vaoStateMap.find(name);
    if (it == m_vaoStateMap.end()) return;
    if (name == m_currVaoName) {
        // m_currVao points into the map entry about to be erased, so the switch to array object 0
        // has to come first. If 0 was never added, the context is left with no current array
        // object, a state the other methods test for.
        if (!setVertexArrayObject(0)) {
            m_currVao = nullptr;
            m_currVaoName = 0;
        }
    }
    m_vaoStateMap.erase(it);
}

// An unknown name leaves the current array object as it was. Switching does not count as a bind
// for isVAO; markVertexArrayBound records that separately.
bool GLEScontext::setVertexArrayObject(GLuint name) {
    auto it = m_vaoStateMap.find(name);
    if (it == m_vaoStateMap.end()) return false;
    m_currVao = &it->second;
    m_currVaoName = name;
    return true;
}

void GLEScontext::markVertexArrayBound() {
    if (m_currVao) m_currVao->everBound = true;
}

bool GLEScontext::isVAO(GLuint name) const {
    auto it = m_vaoStateMap.find(name);
    // As with glIsVertexArray, a name that has been created but never bound is not yet an array
    // object.
    return it != m_vaoStateMap.end() && it->second.everBound;
}

GLuint GLEScontext::genVAOName(GLuint localName, bool genLocal) {
    if (!m_vaoNameSpace) return 0;
    return static_cast<GLuint>(m_vaoNameSpace->genName(
        GenNameInfo(NamedObjectType::VERTEX_ARRAY_OBJECT), localName, genLocal));
}

void GLEScontext::deleteVAOName(GLuint localName) {
    if (m_vaoNameSpace) m_vaoNameSpace->deleteName(localName);
}

GLuint GLEScontext::getVAOGlobalName(GLuint localName) const {
    return m_vaoNameSpace ? m_vaoNameSpace->getGlobalName(localName) : 0;
}

GLuint GLEScontext::getVAOLocalName(GLuint globalName) const {
    return m_vaoNameSpace ? static_cast<GLuint>(m_vaoNameSpace->getLocalName(globalName)) : 0;
}

namespace {

bool computeBufferBacked(const VAOState& vao) {
    const size_t count = std::min<size_t>(kMaxListAttribs, vao.vertexAttribInfo.size());
    for (size_t i = 0; i < count; ++i) {
        const GLESpointer& p = vao.vertexAttribInfo[i];
        if (!p.isEnabled()) continue;
        // An attribute reaches its buffer through a binding index: attribute 2 with binding index
        // 5 is judged by bindingState[5], not by entry 2.
        const GLuint binding = p.getBindingIndex();
        if (binding >= vao.bindingState.size() || vao.bindingState[binding].buffer == 0) {
            return false;
        }
    }
    // Disabled attributes were skipped, so an array object with nothing enabled also counts as
    // buffer backed.
    return true;
}

}  // namespace

// Every draw asks; the answer is kept on the array object until its arrays change, so that a
// draw reads one byte instead of every attribute record.
bool GLEScontext::vertexAttributesBufferBacked() {
    if (!m_currVao) return true;
    // The field has three states: negative means not computed, 0 means some enabled attribute
    // lacks a buffer, and anything above means all have one. Code that changes an input of
    // computeBufferBacked must call arraysChanged, or draws go on using the old answer.
    if (m_currVao->bufferBacked < 0) m_currVao->bufferBacked = computeBufferBacked(*m_currVao);
    return m_currVao->bufferBacked != 0;
}

// ---- Attribute array records.

GLESpointer* GLEScontext::findAttribRecord(GLenum arrayType) {
    if (!m_currVao) return nullptr;
    if (m_currVao->legacy) {
        if (!m_currVao->arraysMap) return nullptr;
        auto it = m_currVao->arraysMap->find(arrayType);
        return it == m_currVao->arraysMap->end() ? nullptr : it->second.get();
    }
    if (arrayType > kMaxListAttribs || arrayType >= m_currVao->vertexAttribInfo.size()) {
        return nullptr;
    }
    return &m_currVao->vertexAttribInfo[arrayType];
}

// `data` has two meanings. With no array buffer bound it is a client pointer, stored with dataSize
// and returned; with one bound it is a byte offset, and the result points into the buffer's own
// bytes. The early null returns leave the record unchanged.
const GLvoid* GLEScontext::setVertexAttribPointer(GLenum arrayType, GLint size, GLenum type,
                                                  GLsizei stride, const GLvoid* data,
                                                  GLsizei dataSize, bool normalize, bool isInt) {
    GLESpointer* p = findAttribRecord(arrayType);
    if (!p) return nullptr;
    if (m_arrayBuffer == 0) {
        p->setArray(size, type, stride, data, dataSize, normalize, isInt);
        return data;
    }
    uintptr_t offset = reinterpret_cast<uintptr_t>(data);
    if (offset > UINT32_MAX) {
        fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", __FILE__, __LINE__,
                data);
        // Offsets are stored as 32-bit values, so the upper half is dropped here and the check
        // below judges the offset that will really be used.
        offset &= 0xFFFFFFFFu;
    }
    GLESbufferPtr buffer = getBufferObj(m_arrayBuffer);
    if (!buffer) return nullptr;
    const uint64_t bufferSize = buffer->getSize();
    // One whole element must fit after the offset.
    if (offset >= bufferSize || bufferSize - offset < elementBytes(size, type)) return nullptr;
    p->setBuffer(size, type, stride, buffer, m_arrayBuffer, static_cast<GLuint>(offset),
                 normalize, isInt);
    // A buffer beyond the shadow limit has no bytes here: the record still reads from it.
    GLESbuffer::ShadowAccess access(buffer.get());
    return buffer->getData() ? buffer->getData() + offset : nullptr;
}

void GLEScontext::setVertexAttribEnabled(GLenum arrayType, bool enabled) {
    if (!m_currVao || !m_currVao->arraysMap) return;
    auto it = m_currVao->arraysMap->find(arrayType);
    if (it != m_currVao->arraysMap->end()) it->second->setEnabled(enabled);
    m_currVao->arraysChanged();
}

bool GLEScontext::isVertexAttribEnabled(GLenum arrayType) {
    const GLESpointer* p = findAttribRecord(arrayType);
    return p && p->isEnabled();
}

const GLESpointer* GLEScontext::getVertexAttribPointer(GLenum arrayType) {
    if (!m_currVao || !m_currVao->arraysMap) return nullptr;
    auto it = m_currVao->arraysMap->find(arrayType);
    return it == m_currVao->arraysMap->end() ? nullptr : it->second.get();
}

// ---- Array conversion.

unsigned int GLEScontext::findMaxIndex(GLsizei count, GLenum type, const GLvoid* indices) {
    unsigned int max = 0;
    // Types other than the byte and short ones are read as 32-bit indices, so each entry then
    // takes 4 bytes. readIndex on its own would answer 0 for an unknown type.
    const GLenum readAs =
        type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_SHORT ? type : GL_UNSIGNED_INT;
    for (GLsizei i = 0; i < count; ++i) max = std::max(max, readIndex(readAs, indices, i));
    return max;
}

// Works in three steps: check that every drawn element lies in the client data, allocate the
// output, then convert. A refusal in the first step leaves `arrays` untouched.
bool GLEScontext::convertFixedArrayDirect(GLESConversionArrays& arrays, GLint first,
                                          GLsizei count, GLenum, GLESpointer* p) {
    if (!validDrawRange(first, count)) return false;
    ClientArray array;
    if (!clientArrayOf(p, &array)) return false;
    // An empty draw reads nothing: nothing is converted or allocated.
    if (count == 0) return arrays.allocArr(0, array.type);
    const GLenum type = array.type;
    const uint32_t componentBytes = array.componentBytes;
    const Layout& layout = array.layout;
    const uint8_t* data = array.data;
    const uint64_t dataSize = array.size;
    if (componentBytes) {
        // End of the last drawn element, which counts only the components and not a full stride.
        // With first 2, count 3, stride 20 and 12-byte elements it is 4 x 20 + 12 = 92, so the
        // padding after the last element need not exist.
        const uint64_t end = (uint64_t(first) + uint64_t(count) - 1) * layout.stride + layout.bytes;
        if (!data || end > dataSize) {
            ERR("Array conversion refused: elements %d to %lld read past the %llu bytes of the "
                "client array",
                first, static_cast<long long>(first) + count - 1,
                static_cast<unsigned long long>(dataSize));
            return false;
        }
    }
    // The output length is an element count plus a component count; the consumer positions
    // element k (source element first + k) at k x size.
    const uint64_t n = uint64_t(first) + uint64_t(count) * layout.size;
    if (!arrays.allocArr(n, type)) return false;
    // For other types the array has been allocated but nothing is written into it.
    if (!componentBytes) return true;
    GLESConversionArrays::ArrayData& out = arrays.getCurrentArray();
    // Because n includes `first`, the loop can run past the drawn elements. With first 2, count 3
    // and size 3, n is 11: k = 0 to 2 convert source elements 2 to 4, and k = 3 writes only two
    // components of element 5.
    for (uint64_t k = 0; k * layout.size < n; ++k) {
        const uint64_t source = (uint64_t(first) + k) * layout.stride;
        // Still needed after the check above, which covered only the drawn elements; the extra
        // ones can lie beyond the client data.
        if (source + layout.bytes > dataSize) break;  // past the client data: left zero
        convertElement(out, type, data + source, k * layout.size, layout.size, n);
    }
    return true;
}

bool GLEScontext::convertFixedArrayIndirect(GLESConversionArrays& arrays, GLsizei count,
                                            GLenum indicesType, const GLvoid* indices, GLenum,
                                            GLESpointer* p) {
    if (!validDrawRange(0, count)) return false;
    ClientArray array;
    if (!clientArrayOf(p, &array)) return false;
    const GLenum type = array.type;
    const uint32_t componentBytes = array.componentBytes;
    const Layout& layout = array.layout;
    const uint8_t* data = array.data;
    const uint64_t dataSize = array.size;
    uint32_t maxIndex = 0;
    if (componentBytes) {
        if (count > 0 && !data) {
            ERR("Array conversion refused: no client data");
            return false;
        }
        if (!checkIndices(count, indicesType, indices, layout, 0, dataSize, &maxIndex)) {
            return false;
        }
    }
    // Elements keep their own index in the output, so the index array can be used unchanged.
    // Indices 0, 2, 2 with size 3 allocate 9 positions, and element 2 lands at 6 to 8. Types that
    // are not converted leave maxIndex at 0 and get room for one element.
    const uint64_t n = (uint64_t(maxIndex) + 1) * layout.size;
    if (!arrays.allocArr(n, type)) return false;
    if (!componentBytes) return true;
    GLESConversionArrays::ArrayData& out = arrays.getCurrentArray();
    for (GLsizei i = 0; i < count; ++i) {
        const uint64_t index = readIndex(indicesType, indices, i);
        // No bounds test is needed here: checkIndices has covered each source element, and n has
        // room for the largest index. A repeated index converts the same element again with the
        // same result.
        convertElement(out, type, data + index * layout.stride, index * layout.size, layout.size,
                       n);
    }
    return true;
}

namespace {

// Converts the elements of the requested ranges that changed since they were last converted,
// whole elements from the guest's bytes in the shadow copy into the buffer's converted copy.
void convertBufferRanges(GLESpointer* p, const RangeList& requested, const Layout& layout,
                         uint64_t limit, const uint8_t* source, uint8_t* converted) {
    RangeList pending;
    p->getBufferConversions(requested, pending);
    if (pending.isEmpty()) return;
    std::vector<GLuint> indices;
    // Ranges count bytes from the start of the buffer, but the indices count elements from the
    // start of the array. `source`, `converted` and `limit` are therefore all relative to the
    // array's offset.
    GLEScontext::bufferRangesToIndices(pending, p, indices);
    for (GLuint index : indices) {
        const uint64_t at = uint64_t(index) * layout.stride;
        // A changed range can touch an element that runs past the end of the buffer, so such a
        // partial element is skipped.
        if (at + layout.bytes > limit) continue;
        for (uint64_t c = 0; c < layout.size; ++c) {
            const GLfloat value = fixedToFloat(source + at + c * 4);
            // A float is as wide as a GL_FIXED component, so each value goes to the same offset it
            // came from and the record's stride still holds for the converted copy.
            std::memcpy(converted + at + c * 4, &value, 4);
        }
    }
}

// The layout of a buffer-backed GL_FIXED record, its offset and its buffer's size; false
// (with an error line) when the record cannot be converted.
struct BufferArray {
    Layout layout;
    GLESbuffer* buffer = nullptr;
    // Byte offset of the array inside the buffer, whereas `size` covers the whole buffer. Bounds
    // checks therefore add `base`, while the conversion gets size - base as its limit.
    uint64_t base = 0;
    uint64_t size = 0;
    const uint8_t* source = nullptr;  // the guest's bytes of the array
    uint8_t* converted = nullptr;     // where they go converted
};

bool bufferArrayOf(GLESpointer* p, BufferArray* out) {
    if (!layoutOf(p, 4, &out->layout)) return false;
    out->buffer = p->getBuffer().get();
    if (!out->buffer || !p->getBufferData()) {
        ERR("Array conversion refused: the array's buffer holds no data");
        return false;
    }
    out->base = p->getBufferOffset();
    out->size = out->buffer->getSize();
    // The converted copy first: when it is new, every byte becomes pending.
    uint8_t* converted = out->buffer->getConvertedData();
    if (!converted) return false;
    out->source = static_cast<const uint8_t*>(p->getBufferData());
    // getConvertedData gives the start of the whole buffer, so the array's offset is added.
    // `source` gets no such step, as both pointers are later indexed with the same array-relative
    // position.
    out->converted = converted + out->base;
    return true;
}

}  // namespace

bool GLEScontext::convertFixedBufferDirect(GLESConversionArrays& arrays, GLint first,
                                           GLsizei count, GLenum, GLESpointer* p) {
    if (!validDrawRange(first, count)) return false;
    BufferArray array;
    if (!bufferArrayOf(p, &array)) return false;
    const Layout& layout = array.layout;
    const uint64_t base = array.base;
    const uint64_t bufferSize = array.size;
    // The test for count > 0 guards the count - 1 below from wrapping. It also means that whenever
    // the conversion runs, base lies inside the buffer and bufferSize - base cannot underflow.
    if (count > 0 &&
        base + (uint64_t(first) + uint64_t(count) - 1) * layout.stride + layout.bytes > bufferSize) {
        ERR("Array conversion refused: elements %d to %lld read past the %llu bytes of the "
            "buffer",
            first, static_cast<long long>(first) + count - 1,
            static_cast<unsigned long long>(bufferSize));
        return false;
    }
    if (array.buffer->hasPendingConversions() && count > 0) {
        RangeList requested;
        const uint64_t start = base + uint64_t(first) * layout.stride;
        // Strided elements are requested one by one so that bytes between them, which may belong
        // to other attributes, are left out. Offset 16, stride 20, first 1, count 2 and 12-byte
        // elements request 36 to 47 and 56 to 67; packed, the same draw requests 28 to 51 in one
        // range.
        if (p->getStride() != 0) {
            for (GLsizei i = 0; i < count; ++i) {
                requested.add(Range(static_cast<int>(start + uint64_t(i) * layout.stride),
                                    static_cast<int>(layout.bytes)));
            }
        } else {
            requested.add(Range(static_cast<int>(start),
                                static_cast<int>(uint64_t(count) * layout.bytes)));
        }
        convertBufferRanges(p, requested, layout, bufferSize - base, array.source,
                            array.converted);
    }
    // The pointer is that of element 0, not of `first`, so the draw still has to apply its own
    // first. Nothing is copied: the array lives in the buffer's converted copy and is only usable
    // as long as that is.
    arrays.setArr(array.converted, static_cast<unsigned int>(p->getStride()), GL_FLOAT);
    return true;
}

bool GLEScontext::convertFixedBufferIndirect(GLESConversionArrays& arrays, GLsizei count,
                                             GLenum indicesType, const GLvoid* indices, GLenum,
                                             GLESpointer* p) {
    if (!validDrawRange(0, count)) return false;
    BufferArray array;
    if (!bufferArrayOf(p, &array)) return false;
    const Layout& layout = array.layout;
    const uint64_t base = array.base;
    const uint64_t bufferSize = array.size;
    uint32_t maxIndex = 0;
    // Here the limit is the whole buffer and the array's offset is added to each index, unlike the
    // client-array case, which starts at 0. Every index is checked before any range is built, so a
    // refused draw converts nothing.
    if (!checkIndices(count, indicesType, indices, layout, base, bufferSize, &maxIndex)) {
        return false;
    }
    if (array.buffer->hasPendingConversions()) {
        RangeList requested;
        for (GLsizei i = 0; i < count; ++i) {
            const uint64_t index = readIndex(indicesType, indices, i);
            // One range for each index, repeats included; bufferRangesToIndices later drops an
            // element it has just given.
            requested.add(Range(static_cast<int>(base + index * layout.stride),
                                static_cast<int>(layout.bytes)));
        }
        convertBufferRanges(p, requested, layout, bufferSize - base, array.source,
                            array.converted);
    }
    arrays.setArr(array.converted, static_cast<unsigned int>(p->getStride()), GL_FLOAT);
    return true;
}

int GLEScontext::bufferRangesToIndices(const RangeList& ranges, const GLESpointer* p,
                                       std::vector<GLuint>& out) {
    // Four bytes per component, the width of GL_FIXED. A size of zero or less yields no elements,
    // which also keeps the step for a packed array from being 0.
    const int64_t elementSize = int64_t(std::max(0, p->getSize())) * 4;
    if (elementSize == 0) return 0;
    // The loop below ends only if the step is positive; the conversions ensure this by refusing
    // negative strides in layoutOf.
    const int64_t step = p->getStride() ? p->getStride() : elementSize;
    const int64_t base = p->getBufferOffset();
    // Every element a range touches, whole: a part of an element that changed makes the whole
    // element change. Ranges in ascending order give each element once.
    int written = 0;
    int64_t last = -1;
    for (const Range& range : ranges.ranges()) {
        // The part of a range that lies before the array is cut off; a range entirely before it
        // ends up empty and is skipped.
        const int64_t start = std::max<int64_t>(range.getStart(), base) - base;
        const int64_t end = int64_t(range.getEnd()) - base;  // exclusive
        if (end <= start) continue;
        // Elements whose bytes [k x step, k x step + elementSize) meet [start, end).
        const int64_t first = start >= elementSize ? (start - elementSize) / step + 1 : 0;
        for (int64_t k = first; k * step < end; ++k) {
            // `last` carries over between ranges: if 0 to 4 and 8 to 12 both changed in a 12-byte
            // element 0, the second range finds k equal to last and adds nothing.
            if (k * step + elementSize <= start || k <= last) continue;
            out.push_back(static_cast<GLuint>(k));
            last = k;
            ++written;
        }
    }
    // Counts only what this call appended; entries already in `out` are kept and not included.
    return written;
}
