#pragma once

// The EGL configs guests see: built once from the host display, packed for rcGetConfigs and
// chosen from for rcChooseConfig. A guest names a config by its index in the list.

#include <EGL/egl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream-servers/gl/EmulationGl.h"

namespace nimbrel {

class EmulatedEglConfig {
public:
    static constexpr size_t kAttributeCount = 34;
    // The attribute names in the order of every config's values (the packed header row).
    static const EGLint kAttributes[kAttributeCount];

    EmulatedEglConfig(EGLint guestConfigId, EGLConfig hostConfig, EGLDisplay display,
                      GLESDispatchMaxVersion version);

    EGLint getGuestEglConfigId() const { return mGuestConfigId; }
    EGLConfig getHostEglConfig() const { return mHostConfig; }
    // The value of an attribute of the table; 0 for any other name.
    EGLint getAttribValue(EGLint attribute) const;
    const EGLint* attribValues() const { return mValues; }

private:
    EGLint mGuestConfigId;
    EGLConfig mHostConfig;
    EGLint mValues[kAttributeCount] = {};
};

class EmulatedEglConfigList {
public:
    EmulatedEglConfigList(EGLDisplay display, GLESDispatchMaxVersion version);

    size_t size() const { return mConfigs.size(); }
    bool empty() const { return mConfigs.empty(); }
    // The config of a guest index; the caller checks the index against size().
    const EmulatedEglConfig& get(size_t index) const { return mConfigs[index]; }

    // Writes the number of configs and of attributes to the outputs that are not null.
    void getPackInfo(EGLint* numConfigs, EGLint* numAttributes) const;
    // Writes the header row and one row per config; returns the number of configs, or minus
    // the bytes needed (nothing written) when the buffer is null or too small.
    EGLint packConfigs(uint32_t bufferByteSize, uint32_t* buffer) const;
    // The guest configs the host chooses for an attribute list of `attribCount` words (pairs
    // are read up to EGL_NONE and never past the count). Stores up to `capacity` ids when
    // `configs` is not null (capacity 0 or less: no limit); returns the number of matches, 0
    // when nothing can match, or minus the EGL error of a failed host choice.
    EGLint chooseConfig(const EGLint* attribs, EGLint attribCount, uint32_t* configs,
                        EGLint capacity) const;

private:
    bool isCompatible(EGLConfig hostConfig) const;

    EGLDisplay mDisplay;
    GLESDispatchMaxVersion mGlesMaxVersion;
    std::vector<EmulatedEglConfig> mConfigs;
};

}  // namespace nimbrel
