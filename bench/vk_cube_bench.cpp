// The textured cube (render pass, pipeline, vertex and index buffers, uniform transform,
// sampled texture, depth; each frame submitted behind a semaphore, waited for with a fence and
// copied out) through a guest's encoder and the decoder in this process, against the same
// scene source on lavapipe directly. Each iteration runs a whole scene of Arg frames, bring-up
// and tear-down included: the difference between the 9-frame and the 1-frame runs, divided by
// 8, is the cost of one frame each way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/VkCubeScene.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "bench/shaders/CubeScene_frag.spv.h"
#include "bench/shaders/CubeScene_vert.spv.h"

namespace {

nimbrel::testing::VkCubeOptions options(int64_t frames) {
    nimbrel::testing::VkCubeOptions o;
    o.frames = static_cast<uint32_t>(frames);
    o.vertexCode = CubeScene_vert;
    o.vertexBytes = sizeof(CubeScene_vert);
    o.fragmentCode = CubeScene_frag;
    o.fragmentBytes = sizeof(CubeScene_frag);
    return o;
}

void BM_CubeDirect(benchmark::State& state) {
    for (auto _ : state) {
        const auto seen = nimbrel::testing::runVkCubeScene(*vkDispatch(false), options(state.range(0)));
        if (!seen.failure.empty()) {
            state.SkipWithError(seen.failure.c_str());
            break;
        }
    }
}

void BM_CubeThroughDecoder(benchmark::State& state) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    if (!nimbrel::test::VkStateHarness::liveEmulation()) {
        state.SkipWithError("no Vulkan here");
        return;
    }
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkInProcessTransport transport(&counter);
    nimbrel::testing::VkGuestEncoder encoder(transport, process,
                                             nimbrel::testing::VkGuestEncoderOptions{true});
    nimbrel::testing::VkGuestEncoder::Current current(encoder);
    nimbrel::testing::VkCubeOptions o = options(state.range(0));
    // The frames stay on the host: reading them back is the direct run's map, not the decoder's.
    o.readMemory = [](VkDevice, VkDeviceMemory, VkDeviceSize, void*) { return true; };
    for (auto _ : state) {
        const auto seen = nimbrel::testing::runVkCubeScene(nimbrel::testing::vkGuestDispatch(), o);
        if (!seen.failure.empty()) {
            state.SkipWithError(seen.failure.c_str());
            break;
        }
    }
}

BENCHMARK(BM_CubeDirect)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CubeThroughDecoder)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
