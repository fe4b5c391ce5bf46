// The GLES 1.x context's draws: every array a draw reads is checked against the data it came
// with before anything reaches the host.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"

using D = GLDispatch;

namespace {

// Bytes in one component. Types not listed count as four, which covers GL_FLOAT and GL_FIXED. An
// element of three GL_SHORT values is thus 3 * 2 = 6 bytes.
uint64_t componentBytes(GLenum type) {
    switch (type) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT: return 2;
        default: return 4;
    }
}

// Types other than the two small ones count as four bytes. That includes the type 0 drawArrays
// passes down; it has no indices, so the result goes unused there.
uint64_t indexBytes(GLenum type) {
    return type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
}

// The bytes an array's record may be read from: the client data's size, or what its buffer
// holds after the offset (0 when the buffer has no shadow copy).
uint64_t availableBytes(const GLESpointer* p) {
    if (p->getAttribType() == GLESpointer::BUFFER) {
        const GLESbufferPtr& buffer = p->getBuffer();
        if (!buffer || !buffer->getData()) return 0;
        const uint64_t size = buffer->getSize();
        // The offset is compared first because the subtraction is unsigned: size 100 with offset
        // 120 would wrap to a huge count, where this gives 0.
        return p->getBufferOffset() <= size ? size - p->getBufferOffset() : 0;
    }
    if (!p->getArrayData()) return 0;
    // A negative size counts as nothing. Cast straight to uint64_t it would look like an almost
    // endless array.
    return static_cast<uint64_t>(std::max(p->getDataSize(), 0));
}

// Texture coordinates are absent because they exist once per unit; each loop over this list is
// paired with one over the units.
constexpr GLenum kArrayTypes[] = {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY,
                                  GL_POINT_SIZE_ARRAY_OES};

// Only enabled, buffer-backed arrays matter, since a draw reads no other shadow copy. A null
// record is accepted because arrayRecord returns null when there is none.
void collectBuffer(GLESbuffer::ShadowAccessSet& access, const GLESpointer* p) {
    if (p && p->isEnabled() && p->getAttribType() == GLESpointer::BUFFER) {
        access.collect(p->getBuffer().get());
    }
}

}  // namespace

// A draw reads the shadow copies of its buffer-backed arrays (and of its element buffer) from
// the checks to the host call: another context of the share group may store into them at the
// same moment, so the draw holds them all.
void GLEScmContext::holdArrayShadows(GLESbuffer::ShadowAccessSet& access,
                                     const GLESbuffer* elements) {
    for (GLenum type : kArrayTypes) collectBuffer(access, arrayRecord(type, 0));
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        collectBuffer(access, arrayRecord(GL_TEXTURE_COORD_ARRAY, unit));
    }
    // All buffers are collected before the single lock() below. The set belongs to the caller,
    // whose local variable keeps it until the host call has returned. `elements` is null for
    // drawArrays.
    access.collect(elements);
    access.lock();
}

// ---- The context's draws.

GLint GLEScmContext::textureGenModeOfUnit(int unit) const {
    // A unit with no stored mode reads as reflection mapping. The unit is used as an index
    // unchecked, so the caller must pass a valid one.
    const TexEnvMap& gen = m_texGen[static_cast<size_t>(unit)];
    auto it = gen.find(GL_TEXTURE_GEN_MODE_OES);
    return it == gen.end() ? GL_REFLECTION_MAP_OES : it->second.asInt(0);
}

bool GLEScmContext::isTextureTargetEnabledOnUnit(int unit, GLenum target) const {
    const TextureUnitState* units = textureUnits();
    // The range is tested before indexing, so an unknown unit, or a context without unit state,
    // reads as disabled.
    if (!units || unit < 0 || unit >= getTextureUnitCount()) return false;
    return units[unit].target[textureTargetToIndex(target)].enabled;
}

bool GLEScmContext::pointSpriteCoordReplace(int unit) const {
    const TexEnvMap& env = m_texEnv[static_cast<size_t>(unit)];
    auto it = env.find(GL_COORD_REPLACE_OES);
    return it != env.end() && it->second.asInt(0) != 0;
}

// Finds the record of an array, or null. Texture coordinates live in two places: the client-active
// unit's in the vertex array object's map, the other units' in m_texCoords. With unit 2
// client-active, unit 2 is read from the map and unit 0 from m_texCoords[0]. For other array types
// the unit is ignored.
const GLESpointer* GLEScmContext::arrayRecord(GLenum arrayType, int unit) const {
    if (!m_currVao || !m_currVao->arraysMap) return nullptr;
    if (arrayType == GL_TEXTURE_COORD_ARRAY && unit != m_clientActiveTexture) {
        // The list may be shorter than the number of units; a unit past its end has no record.
        return static_cast<size_t>(unit) < m_texCoords.size() ? m_texCoords[unit].get() : nullptr;
    }
    auto it = m_currVao->arraysMap->find(arrayType);
    return it == m_currVao->arraysMap->end() ? nullptr : it->second.get();
}

// Tells whether every enabled array covers the vertices [first, first + vertexCount). vertexCount
// must be at least 1, because the formula subtracts one; both draws return early on a count of
// zero.
bool GLEScmContext::arraysHold(uint64_t first, uint64_t vertexCount) {
    auto holds = [&](const GLESpointer* p) {
        // A missing or disabled array passes, since the draw does not read it.
        if (!p || !p->isEnabled()) return true;
        const uint64_t element = static_cast<uint64_t>(std::max(p->getSize(), 0)) *
                                 componentBytes(p->getType());
        // A stride of 0 means tightly packed elements. The last element needs only its own bytes,
        // not a whole stride: three floats at stride 16, first 2 and 4 vertices need (2 + 4 - 1) *
        // 16 + 12 = 92 bytes, not 96.
        const uint64_t stride = p->getStride() > 0 ? static_cast<uint64_t>(p->getStride()) : element;
        // Every operand is below 2^33, so the sum fits in 64 bits.
        const uint64_t needed = (first + vertexCount - 1) * stride + element;
        return needed <= availableBytes(p);
    };
    for (GLenum type : kArrayTypes) {
        if (!holds(arrayRecord(type, 0))) return false;
    }
    // Units are checked whether or not their texture is enabled, because forwardDraw sets up each
    // enabled coordinate array.
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        if (!holds(arrayRecord(GL_TEXTURE_COORD_ARRAY, unit))) return false;
    }
    return true;
}

// The last step of both draws, reached only once their checks have passed. vertexCount is how many
// vertices from `first` the arrays must supply: count itself for drawArrays, the highest index
// plus one for drawElements. Null indices mean an array draw.
void GLEScmContext::drawOnHost(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount,
                               GLenum type, const GLvoid* indices) {
    validateBoundFramebuffer();
    if (m_engine) {
        m_engine->draw(mode, first, count, vertexCount, type, indices);
    } else {
        forwardDraw(mode, first, count, vertexCount, type, indices);
    }
}

void GLEScmContext::drawArrays(GLenum mode, GLint first, GLsizei count) {
    const GLESpointer* vertices = arrayRecord(GL_VERTEX_ARRAY, 0);
    // Without an enabled vertex array, or with a zero count, nothing is drawn and no error is set.
    if (!vertices || !vertices->isEnabled() || count == 0) return;
    GLESbuffer::ShadowAccessSet shadows;
    // The shadows are held before the check, so the sizes it sees are still true when the host
    // reads the data. Locking afterwards would let another context change a buffer in between.
    holdArrayShadows(shadows, nullptr);
    if (!arraysHold(static_cast<uint64_t>(first), static_cast<uint64_t>(count))) {
        fprintf(stderr, "%s: error: an enabled array holds fewer than the %d vertices from %d\n",
                "glDrawArrays", count, first);
        setError(GL_INVALID_OPERATION);
        return;
    }
    drawOnHost(mode, first, count, count, 0, nullptr);
}

// With an element buffer bound, `indices` is a byte offset into it and indicesSize is not used.
// Otherwise `indices` points to client data of indicesSize bytes.
void GLEScmContext::drawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                 uint64_t indicesSize) {
    const GLESpointer* vertices = arrayRecord(GL_VERTEX_ARRAY, 0);
    if (!vertices || !vertices->isEnabled() || count == 0) return;
    // Computed in 64 bits: 2^30 indices of four bytes need 2^32 bytes, which would wrap to 0 in 32
    // bits.
    const uint64_t needed = static_cast<uint64_t>(count) * indexBytes(type);
    const GLvoid* data = indices;
    // Declared before the shadow set so that it is destroyed after it: the set is handed only a
    // raw pointer to this buffer.
    GLESbufferPtr buffer;
    if (isBufferBound(GL_ELEMENT_ARRAY_BUFFER)) {
        buffer = getBufferObj(getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER));
    }
    GLESbuffer::ShadowAccessSet shadows;
    holdArrayShadows(shadows, buffer.get());
    if (isBufferBound(GL_ELEMENT_ARRAY_BUFFER)) {
        uintptr_t offset = reinterpret_cast<uintptr_t>(indices);
        if (offset > UINT32_MAX) {
            fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", __FILE__,
                    __LINE__, indices);
            // Only the low 32 bits are kept, so 0x100000010 becomes 0x10. The result still goes
            // through the range check below.
            offset &= 0xFFFFFFFFu;
        }
        // A missing buffer or one without a shadow copy has size 0. As `needed` is above 0 here,
        // the check below then refuses the draw, and buffer->getData() is reached only with a real
        // buffer.
        const uint64_t size = buffer && buffer->getData() ? buffer->getSize() : 0;
        // The offset is tested first so that the subtraction cannot wrap. Three GL_UNSIGNED_SHORT
        // indices at offset 8 of a 12-byte buffer need 6 bytes where 4 are left, and are refused.
        if (offset > size || size - offset < needed) {
            fprintf(stderr, "%s: error: %d indices at offset %zu pass the element buffer's end\n",
                    "glDrawElements", count, static_cast<size_t>(offset));
            setError(GL_INVALID_OPERATION);
            return;
        }
        data = buffer->getData() + offset;
    } else if (!indices || needed > indicesSize) {
        fprintf(stderr, "%s: error: %d indices need more than the %llu bytes given\n",
                "glDrawElements", count, static_cast<unsigned long long>(indicesSize));
        setError(GL_INVALID_OPERATION);
        return;
    }
    // The highest index decides how many vertices the arrays must hold: indices 0, 5, 2 need 6.
    // The scan reads all count indices, so it has to follow the byte checks above. The cast comes
    // first so that the addition is done in 64 bits.
    const uint64_t vertexCount = static_cast<uint64_t>(findMaxIndex(count, type, data)) + 1;
    if (!arraysHold(0, vertexCount)) {
        fprintf(stderr, "%s: error: an index passes the end of an enabled array\n",
                "glDrawElements");
        setError(GL_INVALID_OPERATION);
        return;
    }
    // The host gets `data`, a real address in the shadow copy or client memory, not the guest's
    // offset.
    drawOnHost(mode, 0, count, static_cast<GLsizei>(vertexCount), type, data);
}

// ---- A host with the fixed-function API: the guest's arrays go to its array calls.

namespace {

// The elements [0, vertexCount) of an array the host's array calls do not take (16.16 values,
// or bytes as vertices and coordinates) as floats. The caller has checked the range.
std::vector<GLfloat> toFloats(const GLESpointer* p, uint64_t vertexCount) {
    // The result is tightly packed, `size` floats per vertex whatever the source stride, so
    // callers use it with stride 0.
    const GLint size = p->getSize();
    const uint64_t element = static_cast<uint64_t>(size) * componentBytes(p->getType());
    const uint64_t stride = p->getStride() > 0 ? static_cast<uint64_t>(p->getStride()) : element;
    const auto* data = static_cast<const unsigned char*>(p->getData());
    std::vector<GLfloat> out(vertexCount * static_cast<uint64_t>(size));
    for (uint64_t v = 0; v < vertexCount; ++v) {
        const unsigned char* e = data + v * stride;
        for (GLint k = 0; k < size; ++k) {
            GLfloat value = 0.0f;
            if (p->getType() == GL_FIXED) {
                // Copied rather than dereferenced, because the guest's offset and stride need not
                // keep the value aligned. A stored 98304 gives 98304 / 65536 = 1.5.
                GLfixed f;
                std::memcpy(&f, e + 4 * k, sizeof(f));
                value = static_cast<GLfloat>(f) / 65536.0f;
            } else {
                // Anything but GL_FIXED is read as signed bytes, without normalizing: 0xFF becomes
                // -1.0.
                value = static_cast<GLfloat>(static_cast<const int8_t*>(
                    static_cast<const void*>(e))[k]);
            }
            out[v * static_cast<uint64_t>(size) + static_cast<uint64_t>(k)] = value;
        }
    }
    return out;
}

// GL_BYTE normals are not converted, since the host's glNormalPointer takes them directly.
bool needsFloats(GLenum arrayType, GLenum type) {
    return type == GL_FIXED ||
           (type == GL_BYTE && (arrayType == GL_VERTEX_ARRAY || arrayType == GL_TEXTURE_COORD_ARRAY));
}

}  // namespace

void GLEScmContext::forwardDraw(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount,
                                GLenum type, const GLvoid* indices) {
    // The arrays are passed as plain addresses. With a buffer bound the host would take them as
    // offsets into it, so both bindings are remembered, cleared for the draw and put back at the
    // end.
    GLint arrayBuffer = 0, elementBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
    D::glBindBuffer(GL_ARRAY_BUFFER, 0);
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // Counted from the start of the arrays, not from `first`, because the host call still gets
    // `first`: 5 vertices from 10 convert 15 elements.
    const uint64_t elements = static_cast<uint64_t>(first) + static_cast<uint64_t>(vertexCount);
    std::vector<std::vector<GLfloat>> converted;  // lives for the draw
    // Eight is the most there can be: the four types of kArrayTypes and one coordinate array for
    // each of the four units.
    converted.reserve(8);
    const GLESpointer* pointSizes = nullptr;
    auto setUp = [&](GLenum arrayType, const GLESpointer* p) {
        const void* data = p->getData();
        GLenum t = p->getType();
        GLsizei stride = p->getStride();
        if (needsFloats(arrayType, t)) {
            converted.push_back(toFloats(p, elements));
            data = converted.back().data();
            t = GL_FLOAT;
            stride = 0;
        }
        switch (arrayType) {
            case GL_VERTEX_ARRAY: D::glVertexPointer(p->getSize(), t, stride, data); break;
            case GL_NORMAL_ARRAY: D::glNormalPointer(t, stride, data); break;
            case GL_COLOR_ARRAY: D::glColorPointer(p->getSize(), t, stride, data); break;
            case GL_TEXTURE_COORD_ARRAY: D::glTexCoordPointer(p->getSize(), t, stride, data); break;
            // Point sizes have no host array call here. The record is kept and turned into
            // glPointSize calls by drawPointRuns.
            default: pointSizes = p; break;
        }
    };
    // The host's array enables follow the record, whatever the host context saw before.
    auto hostState = [](GLenum arrayType, bool enabled) {
        if (arrayType == GL_POINT_SIZE_ARRAY_OES) return;
        if (enabled) {
            D::glEnableClientState(arrayType);
        } else {
            D::glDisableClientState(arrayType);
        }
    };
    for (GLenum arrayType : kArrayTypes) {
        const GLESpointer* p = arrayRecord(arrayType, 0);
        const bool enabled = p && p->isEnabled();
        hostState(arrayType, enabled);
        if (enabled) setUp(arrayType, p);
    }
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        const GLESpointer* p = arrayRecord(GL_TEXTURE_COORD_ARRAY, unit);
        const bool enabled = p && p->isEnabled();
        D::glClientActiveTexture(GL_TEXTURE0 + unit);
        hostState(GL_TEXTURE_COORD_ARRAY, enabled);
        if (enabled) setUp(GL_TEXTURE_COORD_ARRAY, p);
    }
    // The loop left the last unit client-active; the host goes back to the recorded one.
    D::glClientActiveTexture(GL_TEXTURE0 + m_clientActiveTexture);

    // Float sizes are read in place. Other types are converted first and wrapped in a temporary
    // record, so drawPointRuns meets only floats; `sizes` stays alive through that call.
    if (mode == GL_POINTS && pointSizes && pointSizes->getType() == GL_FLOAT) {
        drawPointRuns(pointSizes, first, count, type, indices);
    } else if (mode == GL_POINTS && pointSizes) {
        const std::vector<GLfloat> sizes = toFloats(pointSizes, elements);
        GLESpointer floats;
        floats.setArray(1, GL_FLOAT, 0, sizes.data(),
                        static_cast<GLsizei>(sizes.size() * sizeof(GLfloat)));
        drawPointRuns(&floats, first, count, type, indices);
    } else if (indices) {
        D::glDrawElements(mode, count, type, indices);
    } else {
        D::glDrawArrays(mode, first, count);
    }
    // drawPointRuns leaves the last run's size on the host, so the context's own size is set
    // again.
    D::glPointSize(m_raster.pointSize);
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementBuffer));
}

// Splits a point draw into runs of neighbouring points with equal size, as glPointSize holds for a
// whole host call. Sizes 2, 2, 5, 2 give three draws of 2, 1 and 1 points, which keeps the drawing
// order. The record must hold GL_FLOAT values.
void GLEScmContext::drawPointRuns(const GLESpointer* sizes, GLint first, GLsizei count,
                                  GLenum type, const GLvoid* indices) {
    const auto* data = static_cast<const unsigned char*>(sizes->getData());
    const uint64_t stride = sizes->getStride() > 0 ? static_cast<uint64_t>(sizes->getStride()) : 4;
    const uint64_t indexSize = indexBytes(type);
    // Maps the i-th point of the draw to its vertex number, through the indices if there are any.
    // They are copied out because they may be unaligned.
    auto vertexAt = [&](GLsizei i) -> uint64_t {
        if (!indices) return static_cast<uint64_t>(first) + static_cast<uint64_t>(i);
        const auto* p = static_cast<const unsigned char*>(indices) + static_cast<uint64_t>(i) * indexSize;
        if (indexSize == 1) return *p;
        if (indexSize == 2) {
            GLushort v;
            std::memcpy(&v, p, 2);
            return v;
        }
        GLuint v;
        std::memcpy(&v, p, 4);
        return v;
    };
    auto sizeAt = [&](GLsizei i) {
        GLfloat v;
        // The size belongs to the vertex, not to the position in the draw: with indices 7, 3 the
        // second point takes the size of vertex 3.
        std::memcpy(&v, data + vertexAt(i) * stride, sizeof(v));
        return v;
    };
    for (GLsizei start = 0; start < count;) {
        const GLfloat size = sizeAt(start);
        // Starting one past `start` makes each pass draw at least one point, so the loop ends even
        // for a NaN size, which never equals itself.
        GLsizei end = start + 1;
        while (end < count && sizeAt(end) == size) ++end;
        D::glPointSize(size);
        if (indices) {
            // The index pointer advances in bytes: a run starting at point 3 with two-byte indices
            // begins 6 bytes in.
            D::glDrawElements(GL_POINTS, end - start, type,
                              static_cast<const unsigned char*>(indices) +
                                  static_cast<uint64_t>(start) * indexSize);
        } else {
            D::glDrawArrays(GL_POINTS, first + start, end - start);
        }
        start = end;
    }
}

// Draws a screen-aligned textured rectangle given in window coordinates. Without an engine it
// borrows the host's fixed-function state: matrices, client arrays, buffer bindings and clip
// planes are saved or remembered, changed for one quad and restored.
void GLEScmContext::drawTexOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height) {
    if (m_engine) {
        m_engine->drawTexOES(x, y, z, width, height);
        return;
    }
    z = std::clamp(z, 0.0f, 1.0f);
    // The corners run lower left, upper left, upper right, lower right, as a fan needs. The
    // texture coordinates below follow the same order.
    const GLfloat quad[] = {x, y, z, x, y + height, z, x + width, y + height, z, x + width, y, z};
    // One row per unit, declared outside the loop because the host reads the pointers only at
    // glDrawArrays.
    GLfloat coords[kMaxTexUnits][8] = {};
    D::glPushClientAttrib(0x2);   // GL_CLIENT_VERTEX_ARRAY_BIT
    D::glPushAttrib(0x1000);      // GL_TRANSFORM_BIT
    GLint viewport[4] = {};
    D::glGetIntegerv(GL_VIEWPORT, viewport);
    D::glMatrixMode(GL_PROJECTION);
    D::glPushMatrix();
    D::glLoadIdentity();
    // Makes x and y window coordinates. With near 0 and far -1 the depth maps to 2z - 1, so z 0
    // lands on the near plane and z 1 on the far one.
    D::glOrtho(viewport[0], viewport[0] + viewport[2], viewport[1], viewport[1] + viewport[3], 0,
               -1);
    for (GLenum mode : {GL_TEXTURE, GL_MODELVIEW}) {
        D::glMatrixMode(mode);
        D::glPushMatrix();
        D::glLoadIdentity();
    }
    GLint arrayBuffer = 0, elementBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
    // The quad and its coordinates are client memory, so no buffer may be bound while their
    // pointers are set.
    D::glBindBuffer(GL_ARRAY_BUFFER, 0);
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GLint planes = 0;
    D::glGetIntegerv(GL_MAX_CLIP_PLANES, &planes);
    // User clip planes would cut the rectangle. Their enables belong to the attributes pushed
    // above, so glPopAttrib brings them back.
    for (GLint i = 0; i < planes; ++i) D::glDisable(GL_CLIP_PLANE0 + static_cast<GLenum>(i));
    int textured = 0;
    for (int u = 0; u < kMaxTexUnits; ++u) {
        if (!isTextureUnitEnabled(GL_TEXTURE0 + u)) continue;
        D::glClientActiveTexture(GL_TEXTURE0 + u);
        const TextureData* rec = translator::gles1::getTextureData(
            this, getTextureLocalName(GL_TEXTURE_2D, getBoundTextureOfUnit(GL_TEXTURE0 + u, GL_TEXTURE_2D)));
        // Skips a unit without texture data; a zero width or height would also divide by zero
        // below.
        if (!rec || !rec->width || !rec->height) continue;
        const GLfloat w = static_cast<GLfloat>(rec->width), h = static_cast<GLfloat>(rec->height);
        // The crop rectangle is x, y, width, height in texels. In a texture 64 wide, x 16 and
        // width 32 give s0 = 16 / 64 = 0.25 and s1 = 48 / 64 = 0.75. A negative width mirrors the
        // image.
        const GLfloat s0 = rec->cropRect[0] / w, t0 = rec->cropRect[1] / h;
        const GLfloat s1 = (rec->cropRect[0] + rec->cropRect[2]) / w;
        const GLfloat t1 = (rec->cropRect[1] + rec->cropRect[3]) / h;
        const GLfloat st[8] = {s0, t0, s0, t1, s1, t1, s1, t0};
        std::memcpy(coords[u], st, sizeof(st));
        D::glTexCoordPointer(2, GL_FLOAT, 0, coords[u]);
        D::glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        ++textured;
    }
    // With no usable texture on any unit, nothing is drawn, but the state is still restored.
    if (textured) {
        D::glEnableClientState(GL_VERTEX_ARRAY);
        D::glVertexPointer(3, GL_FLOAT, 0, quad);
        D::glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    }
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementBuffer));
    // Each mode has its own stack, so the order among them is free, but the pops must come before
    // glPopAttrib, which restores the matrix mode.
    for (GLenum mode : {GL_MODELVIEW, GL_TEXTURE, GL_PROJECTION}) {
        D::glMatrixMode(mode);
        D::glPopMatrix();
    }
    D::glPopAttrib();
    D::glPopClientAttrib();
    D::glClientActiveTexture(GL_TEXTURE0 + m_clientActiveTexture);
}
