#pragma once

// What the Vulkan benchmarks share: a steady clock in nanoseconds and one headless frame buffer
// with the Vulkan emulation live on lavapipe (unless the environment names another driver).

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace nimbrel::bench {

using Clock = std::chrono::steady_clock;

inline double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Runs both, each first every other iteration, so neither inherits the other's caches.
template <typename Subject, typename Baseline>
void alternate(int64_t iteration, Subject& subject, Baseline& baseline) {
    if (iteration % 2) {
        subject();
        baseline();
    } else {
        baseline();
        subject();
    }
}

// Null when the frame buffer or its Vulkan emulation could not be had.
inline FrameBuffer* vulkanFrameBuffer() {
    static FrameBuffer* const sFb = []() -> FrameBuffer* {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        if (!getenv("VK_ICD_FILENAMES")) {
            setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        }
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
        if (!FrameBuffer::initialize(64, 64, false, true) || !getGlobalVkEmulation()) {
            return nullptr;
        }
        return FrameBuffer::getFB();
    }();
    return sFb;
}

}  // namespace nimbrel::bench
