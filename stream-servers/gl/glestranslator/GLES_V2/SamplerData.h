#pragma once

// The share group's record of a sampler object: the parameters set through the setters, so a
// snapshot can save them and re-create them on the host.

#include <GLES3/gl32.h>

#include <cstdint>
#include <unordered_map>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class SamplerData : public ObjectData {
public:
    // Parameters of each kind a loaded record may list.
    static constexpr uint32_t kMaxLoadedParameters = 1024;

    SamplerData() : ObjectData(SAMPLER_DATA) {}
    // Reads a saved record; loadFailed() on a wrong tag, a count above the limit or a record
    // cut short. A negative count lists no pairs; a repeated name keeps its first value.
    explicit SamplerData(tavoro::base::Stream* stream);

    // Type, integer count and pairs (big-endian), float count and pairs (name big-endian,
    // value in the host's byte order).
    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    // Every integer parameter, then every float parameter, on the host sampler.
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    void setParami(GLenum pname, GLint value) { m_intParams[pname] = value; }
    void setParamf(GLenum pname, GLfloat value) { m_floatParams[pname] = value; }
    const std::unordered_map<GLenum, GLint>& intParams() const { return m_intParams; }
    const std::unordered_map<GLenum, GLfloat>& floatParams() const { return m_floatParams; }

private:
    std::unordered_map<GLenum, GLint> m_intParams;
    std::unordered_map<GLenum, GLfloat> m_floatParams;
};
