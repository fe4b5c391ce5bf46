#pragma once

// The context's record of a transform feedback object: its indexed buffer bindings and whether
// capture is active or paused, so the indexed queries answer guest names and a snapshot can
// re-create the bindings on a new host object.

#include <GLES3/gl32.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class TransformFeedbackData : public ObjectData {
public:
    // Bindings a loaded record may list when the host's limit is not known yet; no host
    // offers more separate attributes.
    static constexpr uint32_t kMaxLoadedBindings = 64;

    TransformFeedbackData() : ObjectData(TRANSFORM_FEEDBACK_DATA) {}
    // Reads a saved record; loadFailed() on a wrong tag, more bindings than `maxBindings`
    // (kMaxLoadedBindings when 0) or a record cut short. Active and paused start false.
    explicit TransformFeedbackData(tavoro::base::Stream* stream, size_t maxBindings = 0);

    // Type, binding count, then per binding the buffer, the low 32 bits of offset, size and
    // stride, the divisor (all big-endian) and the bind-base byte.
    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    // Binds the host object on the host, then every binding that names a buffer.
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    // Truncates, or appends unbound entries.
    void setMaxBindings(size_t count) { m_bindings.resize(count); }
    // An index past the table changes nothing; the entry's divisor stays.
    void bindIndexedBuffer(GLuint index, GLuint buffer, GLintptr offset, GLsizeiptr size,
                           GLintptr stride, bool isBindBase);
    // Every entry naming the buffer becomes unbound.
    void unbindBuffer(GLuint buffer);
    // The buffer of an entry; 0 past the table.
    GLuint getIndexedBuffer(GLuint index) const;
    const std::vector<BufferBinding>& bindings() const { return m_bindings; }

    bool active = false;
    bool paused = false;

private:
    std::vector<BufferBinding> m_bindings;
};
