#pragma once

// The Vulkan decoder state's double: linked in place of the no-Vulkan body, it records every
// fence wait and callback registration and answers what the test set.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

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
};

}  // namespace nimbrel::testing
