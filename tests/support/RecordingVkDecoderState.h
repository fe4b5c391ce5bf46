#pragma once

// The Vulkan decoder state's double: linked in place of the no-Vulkan body, it records every
// fence wait and callback registration and answers what the test set.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace nimbrel::testing {

struct RecordingVkDecoderState {
    // Forgets everything recorded and kept; waits answer VK_SUCCESS, registrations 0.
    static void reset();
    static void setWaitResult(VkResult result);
    static void setQsriResult(int result);

    // (fence, timeout in ns) of every wait, in call order.
    static std::vector<std::pair<uint64_t, uint64_t>> fenceWaits();
    // The images of every registration, in call order.
    static std::vector<uint64_t> qsriImages();
    // Runs and drops the callbacks a registration kept (as the decoder state does once the
    // images' QSRI completes); returns how many ran.
    static int completeQsri();

    // Snapshots: a save writes the 32-bit value set here (0x564b5354 by default); a load reads
    // 32 bits, records them, runs the probe (a lock probe, for example) and answers what was
    // set (true by default). Both count their calls.
    static void setSavedValue(uint32_t value);
    static void setLoadResult(bool result);
    static void setLoadProbe(std::function<void()> probe);
    static int saveCalls();
    static std::vector<uint32_t> loadedValues();

    // One call of a structure transform hook, which the double records and answers by changing
    // nothing: the hook's name after "transformImpl_" ("VkExternalMemoryImageCreateInfo_tohost",
    // "VkDeviceMemory_fromhost", ...), the structures and their count (for the device-memory
    // hooks: the memory term), and for the device-memory hooks all five terms in argument order.
    struct TransformHookCall {
        std::string hook;
        const void* structures = nullptr;
        uint32_t count = 0;
        std::array<std::pair<const void*, uint32_t>, 5> memoryTerms{};
    };
    static std::vector<TransformHookCall> transformHookCalls();
};

// The Vulkan emulation's double: createGlobalVkEmulation hands out the emulation the test set
// (none by default), and every decision made through the seam is recorded.
struct RecordingVkEmulation {
    // Forgets everything; no emulation will be created.
    static void reset();
    // What createGlobalVkEmulation creates from now on (a new record from each call of the
    // maker, published as the global record and live); none without a maker.
    static void setEmulation(std::function<std::unique_ptr<VkEmulation>()> makeEmulation);
    // Whether createDisplayVk makes a display (default true).
    static void setCreatesDisplays(bool creates);
    // Runs inside every teardownVkColorBuffer, with its handle (a lock probe, for example).
    static void setTeardownProbe(std::function<void(uint32_t handle)> probe);

    static int createCalls();
    static int teardownCalls();
    static int displaysCreated();
    // The features handed over, in call order (moved out: a second call returns none).
    static std::vector<std::unique_ptr<VkEmulationFeatures>> takeFeatures();
    static std::vector<uint32_t> colorBufferTeardowns();
};

}  // namespace nimbrel::testing
