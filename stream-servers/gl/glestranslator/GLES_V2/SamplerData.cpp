/*
 * Keeps a sampler's integer and float parameters in two maps and carries them through a snapshot:
 * onSave writes them, the stream constructor reads them back, and restore sends them to the host
 * sampler that the lookup gives for the local name. The constructor reads the sections in the
 * order onSave writes them, integers before floats, so a change to one needs the same change in
 * the other.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/SamplerData.h"

#include <cstring>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

using tavoro::base::Stream;

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads a count and its 8-byte pairs; false (with a log line) when the count is above the
// limit or the stream ends first. A negative count reads nothing.
bool readPairs(Stream* stream, const char* kind, std::vector<uint8_t>* pairs) {
    uint32_t raw = 0;
    if (!readBe32Exactly(stream, &raw)) {
        ERR("Sampler record cut short before its %s parameter count", kind);
        return false;
    }
    const int32_t count = static_cast<int32_t>(raw);
    if (count <= 0) return true;
    if (static_cast<uint32_t>(count) > SamplerData::kMaxLoadedParameters) {
        ERR("Sampler record lists %d %s parameters, more than %u", count, kind,
            SamplerData::kMaxLoadedParameters);
        return false;
    }
    // The limit check above keeps this allocation to at most 1024 * 8 = 8192 bytes, whatever count
    // the stream claims.
    pairs->resize(static_cast<size_t>(count) * 8);
    if (!readExactly(stream, pairs->data(), pairs->size())) {
        ERR("Sampler record cut short inside its %d %s parameters", count, kind);
        return false;
    }
    return true;
}

}  // namespace

SamplerData::SamplerData(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(SAMPLER_DATA, "Sampler")) return;
    std::vector<uint8_t> pairs;
    if (!readPairs(stream, "integer", &pairs)) {
        setLoadFailed();
        return;
    }
    for (size_t i = 0; i < pairs.size(); i += 8) {
        m_intParams.emplace(be32(&pairs[i]), static_cast<GLint>(be32(&pairs[i + 4])));
    }
    // readPairs leaves the vector alone when the count is zero or negative, so without this the
    // integer pairs would be read again as floats.
    pairs.clear();
    if (!readPairs(stream, "float", &pairs)) {
        setLoadFailed();
        return;
    }
    for (size_t i = 0; i < pairs.size(); i += 8) {
        GLfloat value = 0;
        // The four bytes are copied unswapped to match the raw write in onSave; be32 here would
        // reverse the value on a little-endian host.
        std::memcpy(&value, &pairs[i + 4], sizeof(value));
        m_floatParams.emplace(be32(&pairs[i]), value);
    }
}

void SamplerData::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    stream->writeBe32(static_cast<uint32_t>(m_intParams.size()));
    for (const auto& [pname, value] : m_intParams) {
        stream->writeBe32(pname);
        stream->writeBe32(static_cast<uint32_t>(value));
    }
    stream->writeBe32(static_cast<uint32_t>(m_floatParams.size()));
    for (const auto& [pname, value] : m_floatParams) {
        stream->writeBe32(pname);
        stream->write(&value, sizeof(value));
    }
}

void SamplerData::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    const GLuint host = static_cast<GLuint>(lookup(NamedObjectType::SAMPLER, localName));
    for (const auto& [pname, value] : m_intParams) GLDispatch::glSamplerParameteri(host, pname, value);
    for (const auto& [pname, value] : m_floatParams) GLDispatch::glSamplerParameterf(host, pname, value);
}
