// Loading the Vulkan part of a snapshot, over arbitrary bytes, with the real decoder replaying
// the packets on lavapipe: the saved buffers' lengths, the handle list and the packets are all
// the input's. Nothing may crash; a load that fails leaves no object, and one that succeeds is
// torn down again before the next input. The seeds are real saves of guest scenes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzOptions.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/VkStateHarness.h"
#include "utils/GfxApiLogger.h"

// An allocation no process can have fails as the driver expects, instead of ending the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// Inputs up to the fuzzer's largest length from the start, unless the command line says
// otherwise: a load takes long enough that the fuzzer, left to raise the length as it goes,
// never takes an input past the largest seed.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    nimbrel::fuzz::defaultOption(argc, argv, "-len_control=0");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sLive = [] {
        namespace fc = tavoro::featurecontrol;
        // The features the seeds were saved under: ordered packets, optional strings behind
        // markers, snapshots.
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
                   f == fc::VulkanSnapshots;
        });
        return nimbrel::test::VkStateHarness::liveEmulation();
    }();
    if (!sLive) return 0;
    tavoro::base::MemStream stream;
    stream.write(data, size);
    cindra::GfxApiLogger apiLogger(nullptr);
    cindra::ApiStreamLogger logger(apiLogger);
    VkDecoderGlobalState::get()->load(&stream, logger, nullptr);
    zandle_vk::VkDecoderSnapshot::get()->resetState();
    return 0;
}
