#pragma once

// Vulkan streams built while one of these lives have the given stream feature bits (1 optional
// strings with markers, 2 ignored handles, 4 16-bit float and 8-bit integer shader features).

#include <cstdint>

#include "gl-host-common/FeatureControl.h"

namespace nimbrel::testing {

class ScopedVulkanStreamFeatureBits {
public:
    explicit ScopedVulkanStreamFeatureBits(uint32_t bits) {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([bits](fc::Feature f) {
            return (f == fc::VulkanNullOptionalStrings && (bits & 1)) ||
                   (f == fc::VulkanIgnoredHandles && (bits & 2)) ||
                   (f == fc::VulkanShaderFloat16Int8 && (bits & 4));
        });
    }
    ~ScopedVulkanStreamFeatureBits() { tavoro::featurecontrol::installEnabledOverride({}); }
    ScopedVulkanStreamFeatureBits(const ScopedVulkanStreamFeatureBits&) = delete;
    ScopedVulkanStreamFeatureBits& operator=(const ScopedVulkanStreamFeatureBits&) = delete;
};

}  // namespace nimbrel::testing
