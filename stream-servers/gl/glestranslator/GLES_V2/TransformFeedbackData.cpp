/*
 * Keeps the indexed buffer bindings of a transform feedback object under guest buffer names and
 * rebuilds them on the host after a snapshot load. The table is empty until setMaxBindings or a
 * loaded record sizes it, and bindIndexedBuffer ignores indexes outside it. onSave writes the
 * count and then lets each binding write itself, in the layout the stream constructor reads;
 * restore turns each guest name into a host name.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

using tavoro::base::Stream;

TransformFeedbackData::TransformFeedbackData(Stream* stream, size_t maxBindings)
    : ObjectData(stream) {
    if (!expectLoadedTag(TRANSFORM_FEEDBACK_DATA, "Transform feedback")) return;
    const size_t limit = maxBindings ? maxBindings : kMaxLoadedBindings;
    uint32_t count = 0;
    if (!readBe32Exactly(stream, &count)) {
        ERR("Transform feedback record cut short before its binding count");
        setLoadFailed();
        return;
    }
    // Checked before reserve, so a count from the stream cannot ask for more entries than the
    // limit.
    if (count > limit) {
        ERR("Transform feedback record lists %u bindings, more than %zu", count, limit);
        setLoadFailed();
        return;
    }
    // Entries are kept as they arrive: a record cut short holds no more than it delivered.
    m_bindings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t fields[5] = {};
        uint8_t whole = 0;
        bool read = true;
        // Once a read fails the rest are skipped. A whole entry takes 5 * 4 + 1 = 21 bytes.
        for (uint32_t& field : fields) read = read && readBe32Exactly(stream, &field);
        if (!read || !readExactly(stream, &whole, 1)) {
            ERR("Transform feedback record cut short inside its %u bindings", count);
            setLoadFailed();
            return;
        }
        BufferBinding binding;
        binding.buffer = fields[0];
        binding.offset = static_cast<GLintptr>(fields[1]);
        binding.size = static_cast<GLsizeiptr>(fields[2]);
        binding.stride = static_cast<GLintptr>(fields[3]);
        binding.divisor = fields[4];
        binding.isBindBase = whole != 0;
        m_bindings.push_back(binding);
    }
}

void TransformFeedbackData::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    stream->writeBe32(static_cast<uint32_t>(m_bindings.size()));
    for (const BufferBinding& b : m_bindings) b.onSave(stream);
}

void TransformFeedbackData::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    using D = GLDispatch;
    if (!D::glBindTransformFeedback) return;
    // Indexed buffer bindings belong to the transform feedback object bound at the time, so this
    // has to come before the loop.
    D::glBindTransformFeedback(
        GL_TRANSFORM_FEEDBACK,
        static_cast<GLuint>(lookup(NamedObjectType::TRANSFORM_FEEDBACK, localName)));
    for (size_t i = 0; i < m_bindings.size(); ++i) {
        const BufferBinding& b = m_bindings[i];
        // Unbound entries are skipped, yet i still advances, so each buffer returns to its own
        // index.
        if (!b.buffer) continue;
        const GLuint host = static_cast<GLuint>(lookup(NamedObjectType::VERTEXBUFFER, b.buffer));
        const GLuint index = static_cast<GLuint>(i);
        if (b.isBindBase) {
            D::glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, index, host);
        } else {
            D::glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, index, host, b.offset, b.size);
        }
    }
}

void TransformFeedbackData::bindIndexedBuffer(GLuint index, GLuint buffer, GLintptr offset,
                                              GLsizeiptr size, GLintptr stride,
                                              bool isBindBase) {
    if (index >= m_bindings.size()) return;
    BufferBinding& b = m_bindings[index];
    b.buffer = buffer;
    b.offset = offset;
    b.size = size;
    b.stride = stride;
    b.isBindBase = isBindBase;
}

void TransformFeedbackData::unbindBuffer(GLuint buffer) {
    for (BufferBinding& b : m_bindings) {
        // The whole entry is reset, divisor included, unlike bindIndexedBuffer, which leaves the
        // divisor.
        if (b.buffer == buffer) b = BufferBinding{};
    }
}

GLuint TransformFeedbackData::getIndexedBuffer(GLuint index) const {
    return index < m_bindings.size() ? m_bindings[index].buffer : 0;
}
