#pragma once

// The pieces of the monitor's start-up call that decide the feature flags, for the call itself
// and its tests.

#include <cstdint>

namespace nimbrel::startup {

// The ASTC texture emulation choice; its defaults hold when the monitor names no mode.
struct AstcChoice {
    bool emulation = true;
    bool gpuDecompression = true;
    bool transcoding = false;

    // Modes 1 to 4; any other value changes nothing.
    void applyMode(uint64_t mode);
};

// What the feature flags are set from.
struct FeatureInputs {
    uint32_t rendererFlags = 0;
    AstcChoice astc;
    bool astcEmulationInGuestDriver = false;
};

// Sets every feature start-up decides, in its fixed order, the platform defaults last.
void setStartupFeatures(const FeatureInputs& inputs);

}  // namespace nimbrel::startup
