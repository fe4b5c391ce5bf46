#pragma once

#include <GLES3/gl32.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/RangeList.h"

// The record of a GL buffer object: a shadow copy of the contents exactly as the guest supplied
// them, and the byte ranges written since anybody last claimed them for conversion.
class GLESbuffer : public ObjectData {
public:
    // Largest buffer the shadow copy takes: byte ranges are signed 32-bit.
    static constexpr int64_t kMaxSize = INT32_MAX;

    GLESbuffer() : ObjectData(BUFFER_DATA) {}
    explicit GLESbuffer(tavoro::base::Stream* stream);
    ~GLESbuffer() override;

    // Replaces the whole shadow copy with `size` bytes, copied from `data` when given (zeroes
    // otherwise); `dataLength` bytes are readable at `data`. False, with nothing changed, for a
    // negative size or one above kMaxSize, data shorter than `size`, or no memory: the caller
    // raises GL_INVALID_VALUE (GL_OUT_OF_MEMORY for the last).
    bool setBuffer(int64_t size, GLenum usage, const void* data, size_t dataLength);
    // Copies `size` bytes at `offset`; false, with nothing changed, when the range does not fit
    // the buffer or `dataLength` is shorter than `size`.
    bool setSubBuffer(int64_t offset, int64_t size, const void* data, size_t dataLength);
    // Moves the parts of `requested` still pending conversion into `result`, merged.
    void claimConversions(const RangeList& requested, RangeList& result);
    bool hasPendingConversions() const { return !m_conversions.isEmpty(); }

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    unsigned int getSize() const { return m_size; }
    GLenum getUsage() const { return m_usage; }
    unsigned char* getData() { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* getData() const { return m_data.empty() ? nullptr : m_data.data(); }
    bool wasEverBound() const { return m_everBound; }
    void setEverBound() { m_everBound = true; }

private:
    unsigned int m_size = 0;
    GLenum m_usage = GL_STATIC_DRAW;
    std::vector<unsigned char> m_data;
    RangeList m_conversions;
    bool m_everBound = false;
};

using GLESbufferPtr = std::shared_ptr<GLESbuffer>;
