#pragma once

// The double of the Vulkan emulation's colour-buffer and data-buffer storage (set-ups, copies and
// data-buffer tear-downs; colour-buffer tear-downs belong to the emulation's double): linked in
// place of the no-Vulkan body, it records every call, answers what the test set and, at each
// call, asks an optional probe (for instance whether a lock of the caller is free) and keeps
// its answer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel::testing {

struct RecordingVkStorage {
    struct Call {
        std::string name;  // the seam function, e.g. "setupVkColorBuffer"
        uint32_t handle = 0;
        bool vulkanOnly = false;
        uint32_t memoryProperty = 0;
        int32_t x = 0, y = 0;
        uint32_t width = 0, height = 0;
        uint64_t offset = 0;
        uint64_t size = 0;  // a buffer copy's size, or the caller's byte count of an image copy
        int32_t frameworkFormat = 0;
        bool probe = false;  // the probe's answer at the call (false without a probe)
    };

    // Forgets the calls, removes the probe; every call answers true.
    static void reset();
    static void setSetupColorBufferResult(bool ok);
    static void setSetupBufferResult(bool ok);
    // Reads, updates and YUV conversions. A read that succeeds fills the caller's bytes (the
    // whole count for images, [offset, offset + size) for buffers) with `fill`.
    static void setCopyResult(bool ok);
    static void setReadFill(uint8_t fill);
    static void setProbe(std::function<bool()> probe);

    static std::vector<Call> calls();
    // The calls of one function, in order.
    static std::vector<Call> calls(const std::string& name);
};

}  // namespace nimbrel::testing
