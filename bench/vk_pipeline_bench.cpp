// vkCmdBindPipeline and a compute vkCmdBindDescriptorSets through the decoder state's handlers
// (boxed command buffer; a compute bind also writes the command buffer's record under the
// global lock, and a set bind checks each set's record) against the same binds made directly on
// lavapipe with the host handles; and, for the floor, the direct bind under the global lock. The
// Pair rows time both sides in alternating batches of one loop and give their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/shaders/PipelineBind_comp.spv.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "tests/support/VkStateHarness.h"

namespace {

struct Fixture {
    nimbrel::test::CommandHarness h;
    VkCommandBuffer boxed = VK_NULL_HANDLE;
    VkCommandBuffer host = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline compute = VK_NULL_HANDLE;
    // One storage-buffer set made through the handlers (so it has its record) and a pipeline
    // layout that takes it.
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout setPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;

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
        if (!makeSet()) return;
        const std::vector<VkCommandBuffer> cbs = h.allocate(h.createPool(), 1);
        if (cbs.empty() || h.begin(cbs[0]) != VK_SUCCESS) return;
        boxed = cbs[0];
        host = nimbrel::test::CommandHarness::host(boxed);
    }
    bool makeSet() {
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        VkDescriptorSetLayout boxedLayout = VK_NULL_HANDLE;
        h.state->on_vkCreateDescriptorSetLayout(&h.pool, h.device, &layoutInfo, nullptr,
                                                &boxedLayout);
        setLayout = zandle_vk::try_unbox_VkDescriptorSetLayout(boxedLayout);
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        VkDescriptorPool boxedPool = VK_NULL_HANDLE;
        h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &poolInfo, nullptr, &boxedPool);
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = zandle_vk::try_unbox_VkDescriptorPool(boxedPool);
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &setLayout;
        VkDescriptorSet boxedSet = VK_NULL_HANDLE;
        if (!setLayout || !allocate.descriptorPool ||
            h.state->on_vkAllocateDescriptorSets(&h.pool, h.device, &allocate, &boxedSet) !=
                VK_SUCCESS) {
            return false;
        }
        set = zandle_vk::try_unbox_VkDescriptorSet(boxedSet);
        VkPipelineLayoutCreateInfo l{};
        l.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        l.setLayoutCount = 1;
        l.pSetLayouts = &setLayout;
        return set && h.vk->vkCreatePipelineLayout(h.hostDevice, &l, nullptr,
                                                   &setPipelineLayout) == VK_SUCCESS;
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
template <class Handler, class Direct>
void runPair(benchmark::State& state, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    nimbrel::bench::SideBySide sides;
    int batches = 0;
    for (auto _ : state) {
        sides.frame([&] { for (int i = 0; i < kBatch; ++i) handler(f); },
                    [&] { for (int i = 0; i < kBatch; ++i) direct(f); });
        if (++batches % (kBatchesPerRestart / 2) == 0) f.restart();
    }
    sides.report(state, {"handler_ns_per_batch", "direct_ns_per_batch", "handler_over_direct", 1.0});
}

void BM_BindComputePipelinePair(benchmark::State& state) {
    runPair(state, handlerBind, directBind);
}
BENCHMARK(BM_BindComputePipelinePair);

// The floor: the direct bind made while holding the decoder state's global lock, as the
// handler holds it to write the command buffer's record.
void BM_BindComputePipelineUnderLockPair(benchmark::State& state) {
    runPair(
        state,
        [](Fixture& f) {
            zandle_vk::decoder_state::StateLock hold;
            directBind(f);
        },
        directBind);
}
BENCHMARK(BM_BindComputePipelineUnderLockPair);

// A compute bind of one set.
void handlerBindSet(Fixture& f) {
    f.h.state->on_vkCmdBindDescriptorSets(&f.h.pool, f.boxed, VK_PIPELINE_BIND_POINT_COMPUTE,
                                          f.setPipelineLayout, 0, 1, &f.set, 0, nullptr);
}
void directBindSet(Fixture& f) {
    f.h.vk->vkCmdBindDescriptorSets(f.host, VK_PIPELINE_BIND_POINT_COMPUTE, f.setPipelineLayout,
                                    0, 1, &f.set, 0, nullptr);
}

void BM_BindComputeDescriptorSetPair(benchmark::State& state) {
    runPair(state, handlerBindSet, directBindSet);
}
BENCHMARK(BM_BindComputeDescriptorSetPair);

}  // namespace
