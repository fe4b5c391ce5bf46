#pragma once

#include <cstdint>

namespace tavoro::emulation::asg {

// Process-wide address-space-graphics settings. Start-up sets them before the renderer starts;
// the values here are the ones it sets.
struct AsgSettings {
    uint32_t perContextBufferSize = 1048576;
    uint32_t flushInterval = 262144;
    uint32_t reserved0 = 524288;  // not read by the graphics context
    uint32_t reserved1 = 10000;   // not read by the graphics context
};

AsgSettings& getAsgSettings();

}  // namespace tavoro::emulation::asg
