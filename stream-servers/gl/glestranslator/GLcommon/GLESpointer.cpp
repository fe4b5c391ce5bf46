/*
 * Keeps one vertex attribute's source as client memory, a buffer object or constant values, and
 * moves it through snapshots. The setters switch m_attribType and drop the sources that no longer
 * apply; getData then picks the pointer by that type. onSave and onLoad must handle the same
 * fields in the same order. A loaded buffer-backed record holds only a name, so
 * restoreBufferObject has to run before its data can be reached.
 */
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"

using tavoro::base::Stream;

// onLoad's result is kept here because a constructor cannot return it; callers check loadFailed()
// before using the record.
GLESpointer::GLESpointer(Stream* stream) { m_loadFailed = !onLoad(stream); }

// Keeps the caller's pointer without copying, so the client memory must outlive its use here.
// Enable flag, divisor, binding index and relative offset stay as they were.
void GLESpointer::setArray(GLint size, GLenum type, GLsizei stride, const GLvoid* data,
                           GLsizei dataSize, bool normalized, bool isInteger) {
    m_ownData.clear();
    m_size = size;
    m_type = type;
    m_stride = stride;
    m_data = data;
    m_dataSize = dataSize;
    m_normalized = normalized;
    m_isInteger = isInteger;
    m_buffer.reset();
    m_bufferName = 0;
    m_bufferOffset = 0;
    m_attribType = ARRAY;
}

void GLESpointer::setBuffer(GLint size, GLenum type, GLsizei stride, GLESbufferPtr buffer,
                            GLuint bufferName, GLuint offset, bool normalized, bool isInteger) {
    m_ownData.clear();
    m_size = size;
    m_type = type;
    m_stride = stride;
    m_buffer = std::move(buffer);
    m_bufferName = bufferName;
    m_bufferOffset = offset;
    m_normalized = normalized;
    m_isInteger = isInteger;
    m_data = nullptr;
    m_dataSize = 0;
    m_attribType = BUFFER;
}

// Copies raw 32-bit words, so floats keep their bit patterns. A count of 6 is cut to 4, which fits
// m_values exactly; size and type keep the last array's format.
void GLESpointer::setValues(unsigned int count, const void* values) {
    count = std::min(count, 4u);
    memcpy(m_values, values, count * sizeof(GLuint));
    m_valueCount = count;
    m_data = nullptr;
    m_buffer.reset();
    m_attribType = VALUE;
}

void GLESpointer::setFormat(GLint size, GLenum type, bool normalized, GLuint relativeOffset,
                            bool isInteger) {
    m_size = size;
    m_type = type;
    m_normalized = normalized;
    m_relativeOffset = relativeOffset;
    m_isInteger = isInteger;
}

const GLvoid* GLESpointer::getBufferData() const {
    // An offset equal to the size passes and yields the end pointer, with no readable bytes behind
    // it.
    if (!m_buffer || !m_buffer->getData() || m_bufferOffset > m_buffer->getSize()) return nullptr;
    return m_buffer->getData() + m_bufferOffset;
}

const GLvoid* GLESpointer::getData() const {
    switch (m_attribType) {
        case VALUE: return m_values;
        case BUFFER: return getBufferData();
        case ARRAY: return m_data;
    }
    return nullptr;
}

// Refreshes m_data from the buffer's current shadow copy; without a buffer it becomes null.
void GLESpointer::rebindBufferData() {
    m_ownData.clear();
    m_data = getBufferData();
}

void GLESpointer::getBufferConversions(const RangeList& requested, RangeList& result) {
    if (m_buffer) m_buffer->claimConversions(requested, result);
}

void GLESpointer::restoreBufferObject(BufferLookup lookup) {
    // The lookup result replaces m_buffer even when it is null, and getData then returns null.
    if (m_attribType == BUFFER) m_buffer = lookup(m_bufferName);
}

void GLESpointer::onSave(Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(m_size));
    stream->writeBe32(m_type);
    stream->writeBe32(static_cast<uint32_t>(m_stride));
    stream->writeByte(m_enabled);
    stream->writeByte(m_normalized);
    stream->writeByte(static_cast<uint8_t>(m_attribType));
    stream->writeBe32(m_bufferName);
    // Only client arrays carry this length and data block, so the reader must know the type first.
    if (m_attribType == ARRAY) {
        const uint32_t size = m_dataSize > 0 ? static_cast<uint32_t>(m_dataSize) : 0;
        stream->writeBe32(size);
        if (size && m_data) {
            stream->write(m_data, size);
        } else if (size) {
            // A recorded size without client memory: keep the record's length, write zeroes.
            const std::vector<unsigned char> zeroes(size);
            stream->write(zeroes.data(), size);
        }
    }
    stream->writeBe32(m_bufferOffset);
    stream->writeByte(m_isInteger);
    stream->writeBe32(m_divisor);
    stream->writeBe32(m_bindingIndex);
    stream->writeBe32(m_relativeOffset);
    stream->writeBe32(m_valueCount);
    stream->write(m_values, m_valueCount * sizeof(GLuint));  // raw, host order
}

bool GLESpointer::onLoad(Stream* stream) {
    m_size = static_cast<GLint>(stream->readBe32());
    m_type = stream->readBe32();
    m_stride = static_cast<GLsizei>(stream->readBe32());
    m_enabled = stream->readByte() != 0;
    m_normalized = stream->readByte() != 0;
    m_attribType = static_cast<AttribType>(stream->readByte());
    m_bufferName = stream->readBe32();
    m_data = nullptr;
    m_buffer.reset();
    if (m_attribType == ARRAY) {
        // The bytes land in m_ownData, which m_data points into, since the saved client address
        // means nothing after a load.
        if (!tavoro::base::stream_detail::loadLengthPrefixed(
                stream, &m_ownData, tavoro::base::kMaxStreamBufferLength, "Attribute array data")) {
            m_dataSize = 0;
            return false;
        }
        m_dataSize = static_cast<GLsizei>(m_ownData.size());
        m_data = m_ownData.empty() ? nullptr : m_ownData.data();
    }
    m_bufferOffset = stream->readBe32();
    m_isInteger = stream->readByte() != 0;
    m_divisor = stream->readBe32();
    m_bindingIndex = stream->readBe32();
    m_relativeOffset = stream->readBe32();
    const uint32_t count = stream->readBe32();
    // Checked before the read because m_values has room for only four words, 16 bytes.
    if (count > 4) {
        ERR("Attribute array record holds %u constant values, more than 4", count);
        m_valueCount = 0;
        return false;
    }
    m_valueCount = count;
    if (stream->read(m_values, count * sizeof(GLuint)) != static_cast<ssize_t>(count * 4)) {
        ERR("Attribute array record cut short inside its %u constant values", count);
        return false;
    }
    return true;
}
