#pragma once

// Vulkan streams built while one of these lives have the given stream feature bits (1 optional
// strings with markers, 2 ignored handles, 4 16-bit float and 8-bit integer shader features).

#include <atomic>
#include <cstdint>

#include "gl-host-common/FeatureControl.h"

namespace nimbrel::testing {

inline bool vulkanStreamFeatureFromBits(tavoro::featurecontrol::Feature f, uint32_t bits) {
    namespace fc = tavoro::featurecontrol;
    return (f == fc::VulkanNullOptionalStrings && (bits & 1)) ||
           (f == fc::VulkanIgnoredHandles && (bits & 2)) ||
           (f == fc::VulkanShaderFloat16Int8 && (bits & 4));
}

// For a process that changes the bits per input (a fuzz target): one override, installed at
// the first call, reads the bits of the last call. The feature library keeps every override it
// was given until exit, so installing one per input would grow without end.
inline void setProcessVulkanStreamFeatureBits(uint32_t bits) {
    static std::atomic<uint32_t> current{0};
    current.store(bits, std::memory_order_relaxed);
    static const bool installed = [] {
        tavoro::featurecontrol::installEnabledOverride([](tavoro::featurecontrol::Feature f) {
            return vulkanStreamFeatureFromBits(f, current.load(std::memory_order_relaxed));
        });
        return true;
    }();
    (void)installed;
}

class ScopedVulkanStreamFeatureBits {
public:
    explicit ScopedVulkanStreamFeatureBits(uint32_t bits) {
        tavoro::featurecontrol::installEnabledOverride([bits](tavoro::featurecontrol::Feature f) {
            return vulkanStreamFeatureFromBits(f, bits);
        });
    }
    ~ScopedVulkanStreamFeatureBits() { tavoro::featurecontrol::installEnabledOverride({}); }
    ScopedVulkanStreamFeatureBits(const ScopedVulkanStreamFeatureBits&) = delete;
    ScopedVulkanStreamFeatureBits& operator=(const ScopedVulkanStreamFeatureBits&) = delete;
};

}  // namespace nimbrel::testing
