#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

using tavoro::base::Stream;

namespace {

// Resizes the shadow copy, new bytes zero; false when there is no memory for it.
bool resizeShadow(std::vector<unsigned char>& shadow, size_t size) {
    try {
        shadow.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

GLESbuffer::GLESbuffer(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(BUFFER_DATA, "Buffer")) return;
    const uint32_t size = stream->readBe32();
    m_usage = stream->readBe32();
    if (size > kMaxSize) {
        ERR("Buffer record of %u bytes, more than %lld", size, static_cast<long long>(kMaxSize));
        setLoadFailed();
        return;
    }
    if (size != 0) {
        // Read in pieces, so a corrupt size on a short stream costs only what the stream holds.
        std::vector<unsigned char> data;
        size_t done = 0;
        while (done < size) {
            const size_t piece = std::min<size_t>(size - done, tavoro::base::kStreamLoadChunk);
            if (!resizeShadow(data, done + piece)) {
                ERR("Buffer record of %u bytes: out of memory", size);
                setLoadFailed();
                return;
            }
            if (!readExactly(stream, data.data() + done, piece)) {
                ERR("Buffer record cut short: %u bytes stored, the stream ends before byte %zu",
                    size, done + piece);
                setLoadFailed();
                return;
            }
            done += piece;
        }
        m_size = size;
        m_data = std::move(data);
        m_conversions.add(Range(0, static_cast<int>(size)));
    }
    m_everBound = stream->readByte() != 0;
}

GLESbuffer::~GLESbuffer() = default;

bool GLESbuffer::setBuffer(int64_t size, GLenum usage, const void* data, size_t dataLength) {
    if (size < 0 || size > kMaxSize) {
        ERR("Buffer data of %lld bytes refused", static_cast<long long>(size));
        return false;
    }
    if (data && dataLength < static_cast<uint64_t>(size)) {
        ERR("Buffer data of %lld bytes refused: only %zu bytes given",
            static_cast<long long>(size), dataLength);
        return false;
    }
    std::vector<unsigned char> shadow;
    if (!resizeShadow(shadow, static_cast<size_t>(size))) {
        ERR("Buffer data of %lld bytes: out of memory", static_cast<long long>(size));
        return false;
    }
    if (data && size != 0) memcpy(shadow.data(), data, static_cast<size_t>(size));
    m_size = static_cast<unsigned int>(size);
    m_usage = usage;
    m_data = std::move(shadow);
    m_conversions.clear();
    m_conversions.add(Range(0, static_cast<int>(size)));
    return true;
}

bool GLESbuffer::setSubBuffer(int64_t offset, int64_t size, const void* data, size_t dataLength) {
    if (offset < 0 || size < 0 || offset > UINT32_MAX || size > UINT32_MAX ||
        offset + size > UINT32_MAX || offset + size > m_size) {
        return false;
    }
    if (size == 0) return true;
    if (!data || dataLength < static_cast<uint64_t>(size)) return false;
    memcpy(m_data.data() + offset, data, static_cast<size_t>(size));
    m_conversions.add(Range(static_cast<int>(offset), static_cast<int>(size)));
    m_conversions.coalesce();
    return true;
}

void GLESbuffer::claimConversions(const RangeList& requested, RangeList& result) {
    m_conversions.removeAll(requested, result);
    result.coalesce();
}

void GLESbuffer::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    stream->writeBe32(m_size);
    stream->writeBe32(m_usage);
    bool written = false;
    if (!needRestore() && m_size != 0 && GLDispatch::glMapBufferRange && GLDispatch::glUnmapBuffer &&
        GLDispatch::glGetIntegerv && GLDispatch::glBindBuffer) {
        GLint previous = 0;
        GLDispatch::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, globalName);
        void* mapped = GLDispatch::glMapBufferRange(GL_ARRAY_BUFFER, 0, m_size, GL_MAP_READ_BIT);
        if (mapped) {
            stream->write(mapped, m_size);
            GLDispatch::glUnmapBuffer(GL_ARRAY_BUFFER);
            written = true;
        }
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous));
    }
    if (!written && m_size != 0) stream->write(m_data.data(), m_size);
    stream->writeByte(m_everBound);
}

void GLESbuffer::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    const int globalName = lookup(NamedObjectType::VERTEXBUFFER, localName);
    if (GLDispatch::glBindBuffer) {
        GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(globalName));
    }
    if (GLDispatch::glBufferData) {
        GLDispatch::glBufferData(GL_ARRAY_BUFFER, m_size, getData(), m_usage);
    }
}
