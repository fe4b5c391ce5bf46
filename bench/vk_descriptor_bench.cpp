// Descriptor updates through the decoder state's handlers (boxed device, every write checked
// against the set's records under the global lock) against the same update made directly on
// lavapipe: an update of eight storage-buffer writes, and a sized template update of the same
// eight descriptors; and, for the floor, the direct update made under the global lock. Each Pair
// row times both sides in alternating batches of one loop and gives their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/HandlerPair.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "tests/support/VkStateHarness.h"

namespace {

constexpr uint32_t kWrites = 8;

struct Fixture {
    nimbrel::test::CommandHarness h;
    bool ok = false;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorUpdateTemplate tmpl = VK_NULL_HANDLE;
    nimbrel::test::HostBuffer buffer;
    std::vector<VkDescriptorBufferInfo> infos;
    std::vector<VkWriteDescriptorSet> writes;

    Fixture() {
        if (!h.start()) return;
        buffer = h.hostBuffer(4096);
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (uint32_t i = 0; i < kWrites; ++i) {
            bindings.push_back({i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        }
        VkDescriptorSetLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layoutInfo.bindingCount = kWrites;
        layoutInfo.pBindings = bindings.data();
        VkDescriptorSetLayout boxedLayout = VK_NULL_HANDLE;
        h.state->on_vkCreateDescriptorSetLayout(&h.pool, h.device, &layoutInfo, nullptr,
                                                &boxedLayout);
        layout = zandle_vk::try_unbox_VkDescriptorSetLayout(boxedLayout);
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kWrites};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        VkDescriptorPool boxedPool = VK_NULL_HANDLE;
        h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &poolInfo, nullptr, &boxedPool);
        pool = zandle_vk::try_unbox_VkDescriptorPool(boxedPool);
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = pool;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &layout;
        VkDescriptorSet boxedSet = VK_NULL_HANDLE;
        if (h.state->on_vkAllocateDescriptorSets(&h.pool, h.device, &allocate, &boxedSet) !=
            VK_SUCCESS) {
            return;
        }
        set = zandle_vk::try_unbox_VkDescriptorSet(boxedSet);
        std::vector<VkDescriptorUpdateTemplateEntry> entries;
        for (uint32_t i = 0; i < kWrites; ++i) {
            infos.push_back({buffer.buffer, 256u * i, 256});
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = set;
            w.dstBinding = i;
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes.push_back(w);
            entries.push_back({i, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0, 0});
        }
        // Pointed at once `infos` stops growing.
        for (uint32_t i = 0; i < kWrites; ++i) writes[i].pBufferInfo = &infos[i];
        VkDescriptorUpdateTemplateCreateInfo t{};
        t.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
        t.descriptorUpdateEntryCount = kWrites;
        t.pDescriptorUpdateEntries = entries.data();
        t.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
        t.descriptorSetLayout = layout;
        VkDescriptorUpdateTemplate boxedTemplate = VK_NULL_HANDLE;
        h.state->on_vkCreateDescriptorUpdateTemplate(&h.pool, h.device, &t, nullptr,
                                                     &boxedTemplate);
        tmpl = zandle_vk::try_unbox_VkDescriptorUpdateTemplate(boxedTemplate);
        ok = tmpl != VK_NULL_HANDLE;
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
};

template <class Handler, class Direct>
void runPair(benchmark::State& state, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ok) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    auto batch = [&](auto call) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) call(f);
        return Clock::now() - start;
    };
    nimbrel::bench::timeHandlerPair(
        state, kBatch, [&] { return batch(handler); }, [&] { return batch(direct); });
}

void BM_UpdateEightWritesPair(benchmark::State& state) {
    runPair(
        state,
        [](Fixture& f) {
            f.h.state->on_vkUpdateDescriptorSets(&f.h.pool, f.h.device, kWrites, f.writes.data(),
                                                 0, nullptr);
        },
        [](Fixture& f) {
            f.h.vk->vkUpdateDescriptorSets(f.h.hostDevice, kWrites, f.writes.data(), 0, nullptr);
        });
}
BENCHMARK(BM_UpdateEightWritesPair);

// The floor's first step: the same direct update made while holding the decoder state's global
// lock, as every handler holds it for the whole command. What the handler adds beyond this
// row's subject is the device's resolution and the checks of the writes.
void BM_UpdateEightWritesUnderLockPair(benchmark::State& state) {
    runPair(
        state,
        [](Fixture& f) {
            zandle_vk::decoder_state::StateLock hold;
            f.h.vk->vkUpdateDescriptorSets(f.h.hostDevice, kWrites, f.writes.data(), 0, nullptr);
        },
        [](Fixture& f) {
            f.h.vk->vkUpdateDescriptorSets(f.h.hostDevice, kWrites, f.writes.data(), 0, nullptr);
        });
}
BENCHMARK(BM_UpdateEightWritesUnderLockPair);

void BM_SizedTemplateUpdatePair(benchmark::State& state) {
    runPair(
        state,
        [](Fixture& f) {
            f.h.state->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
                &f.h.pool, f.h.device, f.set, f.tmpl, 0, kWrites, 0, nullptr, nullptr, nullptr,
                nullptr, f.infos.data(), nullptr);
        },
        [](Fixture& f) {
            f.h.vk->vkUpdateDescriptorSetWithTemplate(f.h.hostDevice, f.set, f.tmpl,
                                                      f.infos.data());
        });
}
BENCHMARK(BM_SizedTemplateUpdatePair);

}  // namespace
