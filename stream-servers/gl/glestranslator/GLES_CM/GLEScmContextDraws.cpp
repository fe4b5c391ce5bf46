// The GLES 1.x context's draws: every array a draw reads is checked against the data it came
// with before anything reaches the host.
#include <algorithm>
#include <cstdio>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"

namespace {

uint64_t componentBytes(GLenum type) {
    switch (type) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT: return 2;
        default: return 4;
    }
}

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
        return p->getBufferOffset() <= size ? size - p->getBufferOffset() : 0;
    }
    if (!p->getArrayData()) return 0;
    return static_cast<uint64_t>(std::max(p->getDataSize(), 0));
}

constexpr GLenum kArrayTypes[] = {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY,
                                  GL_POINT_SIZE_ARRAY_OES};

}  // namespace

// ---- The context's draws.

GLint GLEScmContext::textureGenModeOfUnit(int unit) const {
    const TexEnvMap& gen = m_texGen[static_cast<size_t>(unit)];
    auto it = gen.find(GL_TEXTURE_GEN_MODE_OES);
    return it == gen.end() ? GL_REFLECTION_MAP_OES : it->second.asInt(0);
}

bool GLEScmContext::isTextureTargetEnabledOnUnit(int unit, GLenum target) const {
    const TextureUnitState* units = textureUnits();
    if (!units || unit < 0 || unit >= getTextureUnitCount()) return false;
    return units[unit].target[textureTargetToIndex(target)].enabled;
}

bool GLEScmContext::pointSpriteCoordReplace(int unit) const {
    const TexEnvMap& env = m_texEnv[static_cast<size_t>(unit)];
    auto it = env.find(GL_COORD_REPLACE_OES);
    return it != env.end() && it->second.asInt(0) != 0;
}

const GLESpointer* GLEScmContext::arrayRecord(GLenum arrayType, int unit) const {
    if (!m_currVao || !m_currVao->arraysMap) return nullptr;
    if (arrayType == GL_TEXTURE_COORD_ARRAY && unit != m_clientActiveTexture) {
        return static_cast<size_t>(unit) < m_texCoords.size() ? m_texCoords[unit].get() : nullptr;
    }
    auto it = m_currVao->arraysMap->find(arrayType);
    return it == m_currVao->arraysMap->end() ? nullptr : it->second.get();
}

bool GLEScmContext::arraysHold(uint64_t first, uint64_t vertexCount) {
    auto holds = [&](const GLESpointer* p) {
        if (!p || !p->isEnabled()) return true;
        const uint64_t element = static_cast<uint64_t>(std::max(p->getSize(), 0)) *
                                 componentBytes(p->getType());
        const uint64_t stride = p->getStride() > 0 ? static_cast<uint64_t>(p->getStride()) : element;
        // Every operand is below 2^33, so the sum fits in 64 bits.
        const uint64_t needed = (first + vertexCount - 1) * stride + element;
        return needed <= availableBytes(p);
    };
    for (GLenum type : kArrayTypes) {
        if (!holds(arrayRecord(type, 0))) return false;
    }
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        if (!holds(arrayRecord(GL_TEXTURE_COORD_ARRAY, unit))) return false;
    }
    return true;
}

void GLEScmContext::drawOnHost(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount,
                               GLenum type, const GLvoid* indices) {
    validateBoundFramebuffer();
    if (m_engine) m_engine->draw(mode, first, count, vertexCount, type, indices);
}

void GLEScmContext::drawArrays(GLenum mode, GLint first, GLsizei count) {
    const GLESpointer* vertices = arrayRecord(GL_VERTEX_ARRAY, 0);
    if (!vertices || !vertices->isEnabled() || count == 0) return;
    if (!arraysHold(static_cast<uint64_t>(first), static_cast<uint64_t>(count))) {
        fprintf(stderr, "%s: error: an enabled array holds fewer than the %d vertices from %d\n",
                "glDrawArrays", count, first);
        setError(GL_INVALID_OPERATION);
        return;
    }
    drawOnHost(mode, first, count, count, 0, nullptr);
}

void GLEScmContext::drawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                                 uint64_t indicesSize) {
    const GLESpointer* vertices = arrayRecord(GL_VERTEX_ARRAY, 0);
    if (!vertices || !vertices->isEnabled() || count == 0) return;
    const uint64_t needed = static_cast<uint64_t>(count) * indexBytes(type);
    const GLvoid* data = indices;
    if (isBufferBound(GL_ELEMENT_ARRAY_BUFFER)) {
        uintptr_t offset = reinterpret_cast<uintptr_t>(indices);
        if (offset > UINT32_MAX) {
            fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", __FILE__,
                    __LINE__, indices);
            offset &= 0xFFFFFFFFu;
        }
        GLESbufferPtr buffer = getBufferObj(getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER));
        const uint64_t size = buffer && buffer->getData() ? buffer->getSize() : 0;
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
    const uint64_t vertexCount = static_cast<uint64_t>(findMaxIndex(count, type, data)) + 1;
    if (!arraysHold(0, vertexCount)) {
        fprintf(stderr, "%s: error: an index passes the end of an enabled array\n",
                "glDrawElements");
        setError(GL_INVALID_OPERATION);
        return;
    }
    drawOnHost(mode, 0, count, static_cast<GLsizei>(vertexCount), type, data);
}

void GLEScmContext::drawTexOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height) {
    if (m_engine) m_engine->drawTexOES(x, y, z, width, height);
}
