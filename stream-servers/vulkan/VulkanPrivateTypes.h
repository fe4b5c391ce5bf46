#pragma once

// Structures of the guest protocol's own Vulkan extensions, which the Khronos headers do not
// declare. Layouts are fixed by the guest drivers.

#include <cstdint>

// Display timing: the refresh cycle of a swapchain's display.
struct VkRefreshCycleDurationBRONTEL {
    uint64_t refreshDuration;  // nanoseconds
};

// Display timing: what happened to one earlier presentation.
struct VkPastPresentationTimingBRONTEL {
    uint32_t presentID;
    uint64_t desiredPresentTime;
    uint64_t actualPresentTime;
    uint64_t earliestPresentTime;
    uint64_t presentMargin;
};
