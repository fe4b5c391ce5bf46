#pragma once

#include <GLES3/gl32.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/RangeList.h"

// The record of a GL buffer object: its size and usage, a shadow copy of the contents exactly as
// the guest supplied them, and the byte ranges written since anybody last claimed them for
// conversion. Sizes are 64-bit and the host decides what it can hold; the shadow copy is kept
// only up to kMaxSize bytes. A larger buffer has no shadow: its contents live on the host alone,
// it cannot be converted, and a snapshot keeps it as an empty buffer.
class GLESbuffer : public ObjectData {
public:
    // Largest buffer the shadow copy takes: byte ranges are signed 32-bit.
    static constexpr int64_t kMaxSize = INT32_MAX;

    GLESbuffer() : ObjectData(BUFFER_DATA) {}
    explicit GLESbuffer(tavoro::base::Stream* stream);
    ~GLESbuffer() override;

    // Replaces the whole record with `size` bytes, copied into the shadow from `data` when given
    // (zeroes otherwise); `dataLength` bytes are readable at `data`. Above kMaxSize only the size
    // and usage are kept. False, with nothing changed, for a negative size, data shorter than
    // `size`, or no memory for the shadow: the caller raises GL_INVALID_VALUE or
    // GL_OUT_OF_MEMORY.
    bool setBuffer(int64_t size, GLenum usage, const void* data, size_t dataLength);
    // Copies `size` bytes at `offset` (into the shadow, when the buffer has one); false, with
    // nothing changed, when the range does not fit the buffer or `dataLength` is shorter than
    // `size`.
    bool setSubBuffer(int64_t offset, int64_t size, const void* data, size_t dataLength);
    // Moves the parts of `requested` still pending conversion into `result`, merged. The
    // pending set may hold more than was written (it is bounded), never less.
    void claimConversions(const RangeList& requested, RangeList& result);
    bool hasPendingConversions() const { return !m_conversions.isEmpty(); }
    size_t pendingRangeCount() const { return m_conversions.count(); }
    // The converted copy of the shadow, which fixed-point arrays are converted into so that the
    // shadow keeps the guest's bytes. Allocated on first use, when every byte becomes pending
    // again; null without a shadow or without memory.
    unsigned char* getConvertedData();

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    uint64_t getSize() const { return m_size; }
    bool hasShadow() const { return m_size <= static_cast<uint64_t>(kMaxSize); }
    GLenum getUsage() const { return m_usage; }
    unsigned char* getData() { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* getData() const { return m_data.empty() ? nullptr : m_data.data(); }
    bool wasEverBound() const { return m_everBound; }
    void setEverBound() { m_everBound = true; }

private:
    uint64_t m_size = 0;
    GLenum m_usage = GL_STATIC_DRAW;
    std::vector<unsigned char> m_data;
    std::vector<unsigned char> m_converted;
    RangeSet m_conversions;
    bool m_everBound = false;
};

using GLESbufferPtr = std::shared_ptr<GLESbuffer>;
