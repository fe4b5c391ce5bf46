// vkCmdBindPipeline through the decoder state's handler (boxed command buffer; a compute bind
// also writes the command buffer's record under the global lock) against the same bind made
// directly on lavapipe with the host handle. The Pair rows time both sides in alternating
// batches of one loop and give their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/shaders/PipelineBind_comp.spv.h"
#include "tests/support/VkStateHarness.h"

namespace {

struct Fixture {
    nimbrel::test::CommandHarness h;
    VkCommandBuffer boxed = VK_NULL_HANDLE;
    VkCommandBuffer host = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline compute = VK_NULL_HANDLE;

    Fixture() {
        if (!h.start()) return;
        VkShaderModuleCreateInfo m{};
        m.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        m.codeSize = sizeof(PipelineBind_comp);
        m.pCode = PipelineBind_comp;
        VkPipelineLayoutCreateInfo l{};
        l.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        if (h.vk->vkCreateShaderModule(h.hostDevice, &m, nullptr, &module) != VK_SUCCESS ||
            h.vk->vkCreatePipelineLayout(h.hostDevice, &l, nullptr, &layout) != VK_SUCCESS) {
            return;
        }
        // Made as the decoder makes compute pipelines: on the host.
        VkComputePipelineCreateInfo c{};
        c.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        c.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        c.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        c.stage.module = module;
        c.stage.pName = "main";
        c.layout = layout;
        if (h.vk->vkCreateComputePipelines(h.hostDevice, VK_NULL_HANDLE, 1, &c, nullptr,
                                           &compute) != VK_SUCCESS) {
            return;
        }
        const std::vector<VkCommandBuffer> cbs = h.allocate(h.createPool(), 1);
        if (cbs.empty() || h.begin(cbs[0]) != VK_SUCCESS) return;
        boxed = cbs[0];
        host = nimbrel::test::CommandHarness::host(boxed);
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
    bool ready(benchmark::State& state) {
        if (host) return true;
        state.SkipWithError("no Vulkan emulation on this host");
        return false;
    }
    // The binds pile up in the host's command buffer: start it over now and then.
    void restart() {
        h.vk->vkResetCommandBuffer(host, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        h.vk->vkBeginCommandBuffer(host, &begin);
    }
};

constexpr int kBatch = 64;
constexpr int kBatchesPerRestart = 64;

void handlerBind(Fixture& f) {
    f.h.state->on_vkCmdBindPipeline(&f.h.pool, f.boxed, VK_PIPELINE_BIND_POINT_COMPUTE,
                                    f.compute);
}
void directBind(Fixture& f) {
    f.h.vk->vkCmdBindPipeline(f.host, VK_PIPELINE_BIND_POINT_COMPUTE, f.compute);
}

template <class Bind>
void runOne(benchmark::State& state, Bind bind) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    int batches = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) bind(f);
        if (++batches % kBatchesPerRestart == 0) {
            state.PauseTiming();
            f.restart();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BindComputePipelineHandler(benchmark::State& state) { runOne(state, handlerBind); }
BENCHMARK(BM_BindComputePipelineHandler);
void BM_BindComputePipelineDirect(benchmark::State& state) { runOne(state, directBind); }
BENCHMARK(BM_BindComputePipelineDirect);

// Both sides in alternating batches of kBatch binds (which goes first alternates too); the
// counters are per batch. Restarts are untimed.
void BM_BindComputePipelinePair(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    nimbrel::bench::SideBySide sides;
    int batches = 0;
    for (auto _ : state) {
        sides.frame([&] { for (int i = 0; i < kBatch; ++i) handlerBind(f); },
                    [&] { for (int i = 0; i < kBatch; ++i) directBind(f); });
        if (++batches % (kBatchesPerRestart / 2) == 0) f.restart();
    }
    sides.report(state, {"handler_ns_per_batch", "direct_ns_per_batch", "handler_over_direct", 1.0});
}
BENCHMARK(BM_BindComputePipelinePair);

}  // namespace


