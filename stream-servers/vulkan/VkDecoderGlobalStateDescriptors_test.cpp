// The decoder state's handlers of descriptor layouts, pools, sets, update templates and batched
// commits on lavapipe, called as the decoder calls them: the device boxed, every other handle
// the host's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/testdata/DescriptorSquares_comp.spv.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::HostBuffer;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VulkanDispatch;
namespace fc = tavoro::featurecontrol;

// Scoped switch for the feature override: while one lives, VulkanBatchedDescriptorSetUpdate
// answers with the given value and every other feature answers false. The destructor installs an
// empty override instead of restoring an earlier one, so two of these must not overlap. Each test
// that collects pool ids makes one before it creates its pool.
struct BatchedUpdates {
    explicit BatchedUpdates(bool on) {
        fc::installEnabledOverride([on](fc::Feature f) {
            return f == fc::VulkanBatchedDescriptorSetUpdate ? on : false;
        });
    }
    ~BatchedUpdates() { fc::installEnabledOverride({}); }
};

// Visible to the compute stage only and without immutable samplers. A count of 0 is a legal layout
// entry that takes no descriptors, and the pool accounting test relies on that.
VkDescriptorSetLayoutBinding binding(uint32_t number, VkDescriptorType type, uint32_t count) {
    return {number, type, count, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
}

// Wraps the state's descriptor handlers so that a test passes host handles in and gets host
// handles back; the boxes the handlers hand out are unwrapped here. The using-declaration is
// needed because the allocate for descriptor sets would otherwise hide the base class's allocate
// for command buffers, which the compute test also calls.
struct DescriptorHarness : CommandHarness {
    using CommandHarness::allocate;
    // Host handles, as the decoder passes them after unboxing.
    VkDescriptorSetLayout layout(std::vector<VkDescriptorSetLayoutBinding> bindings,
                                 VkDevice onDevice = VK_NULL_HANDLE) {
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = static_cast<uint32_t>(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout boxed = VK_NULL_HANDLE;
        // A null onDevice means the harness's own boxed device. A failed create comes back as a
        // null handle, so callers check the handle and do not see the result code.
        if (state->on_vkCreateDescriptorSetLayout(&pool, onDevice ? onDevice : device, &info,
                                                  nullptr, &boxed) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return zandle_vk::try_unbox_VkDescriptorSetLayout(boxed);
    }
    VkDescriptorPool descriptorPool(uint32_t maxSets, std::vector<VkDescriptorPoolSize> sizes,
                                    VkDevice onDevice = VK_NULL_HANDLE) {
        VkDescriptorPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Vulkan allows sets to be freed one by one only from a pool made with this flag, and
        // free() below depends on it.
        info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        info.maxSets = maxSets;
        info.poolSizeCount = static_cast<uint32_t>(sizes.size());
        info.pPoolSizes = sizes.data();
        VkDescriptorPool boxed = VK_NULL_HANDLE;
        if (state->on_vkCreateDescriptorPool(&pool, onDevice ? onDevice : device, &info, nullptr,
                                             &boxed) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return zandle_vk::try_unbox_VkDescriptorPool(boxed);
    }
    // Host sets (empty on failure, with the result in *result).
    std::vector<VkDescriptorSet> allocate(VkDescriptorPool from,
                                          std::vector<VkDescriptorSetLayout> layouts,
                                          VkResult* result = nullptr) {
        VkDescriptorSetAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        info.descriptorPool = from;
        info.descriptorSetCount = static_cast<uint32_t>(layouts.size());
        info.pSetLayouts = layouts.data();
        // The handler fills this array with boxed sets, and the loop after the result check swaps
        // each for its host handle in place. On failure an empty vector is returned, so a caller's
        // check on the size also covers the result.
        std::vector<VkDescriptorSet> sets(layouts.size());
        const VkResult r = state->on_vkAllocateDescriptorSets(&pool, device, &info, sets.data());
        if (result) *result = r;
        if (r != VK_SUCCESS) return {};
        for (VkDescriptorSet& s : sets) s = zandle_vk::try_unbox_VkDescriptorSet(s);
        return sets;
    }
    VkResult free(VkDescriptorPool from, std::vector<VkDescriptorSet> sets) {
        return state->on_vkFreeDescriptorSets(&pool, device, from,
                                              static_cast<uint32_t>(sets.size()), sets.data());
    }
    // Refers to the live record, so a later handler call changes what it shows. It throws if the
    // pool has no record, for instance after the pool was destroyed.
    const VkDecoderGlobalState::Impl::DescriptorPoolInfo& poolRecord(VkDescriptorPool p) {
        return records().descriptorPoolInfo.at(p);
    }
    // Descriptors charged so far, one number per entry of the pool's size list and in that order.
    // A pool with entries of 2 and 4 storage buffers and one 3-descriptor set reads {0, 3}.
    std::vector<uint32_t> used(VkDescriptorPool p) {
        std::vector<uint32_t> out;
        for (const auto& b : poolRecord(p).descriptorBudgets) out.push_back(b.used);
        return out;
    }

    // A host-visible storage buffer with its record.
    HostBuffer storageBuffer(VkDeviceSize size) {
        // Uniform usage is added so that a write of type UNIFORM_BUFFER has a buffer that permits
        // it. In the type mismatch case the layout's type is then the only thing that disagrees.
        return hostBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    }

    // Keeps the pointer to infos without copying, so the array must outlive the handler call that
    // takes the write. The set may be null for a commit, where the pool id names the set, and
    // infos may be null if the write is not passed on.
    VkWriteDescriptorSet bufferWrite(VkDescriptorSet set, uint32_t dstBinding, uint32_t element,
                                     const VkDescriptorBufferInfo* infos, uint32_t count,
                                     VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = dstBinding;
        w.dstArrayElement = element;
        w.descriptorCount = count;
        w.descriptorType = type;
        w.pBufferInfo = infos;
        return w;
    }

    // A template of one descriptor (a storage buffer unless given) over binding 0 of the layout.
    VkDescriptorUpdateTemplate oneDescriptorTemplate(
        VkDescriptorSetLayout setLayout,
        VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        // Array element, offset and stride stay zero: with a single descriptor its data starts at
        // byte 0 and no stride is ever applied.
        VkDescriptorUpdateTemplateEntry entry{};
        entry.dstBinding = 0;
        entry.descriptorCount = 1;
        entry.descriptorType = type;
        VkDescriptorUpdateTemplateCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
        info.descriptorUpdateEntryCount = 1;
        info.pDescriptorUpdateEntries = &entry;
        info.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
        info.descriptorSetLayout = setLayout;
        VkDescriptorUpdateTemplate boxed = VK_NULL_HANDLE;
        if (state->on_vkCreateDescriptorUpdateTemplate(&pool, device, &info, nullptr, &boxed) !=
            VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return zandle_vk::try_unbox_VkDescriptorUpdateTemplate(boxed);
    }
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. It declares h in the caller's scope, so the harness lives until that scope closes.
#define START_OR_SKIP(h)                                   \
    DescriptorHarness h;                                   \
    if (!h.start()) GTEST_SKIP() << "no lavapipe device"

// Pool accounting, as one scenario per row of the table in its comments.
TEST(VkDecoderGlobalStateDescriptors, PoolAccountingRefusesBeforeTheDriver) {
    START_OR_SKIP(h);
    // Declared before the overrides because the lambda holds it by reference and must not outlive
    // it. It counts calls to the driver, not sets: one call for two sets adds 1.
    int allocations = 0;
    InPlaceOverrides count(h.vk);
    // Forwards to the saved entry, so real sets are still made while the calls are counted.
    // Nothing is counted until apply() has run.
    count.o.override<&VulkanDispatch::vkAllocateDescriptorSets>(
        [&](VkDevice d, const VkDescriptorSetAllocateInfo* i, VkDescriptorSet* s) {
            ++allocations;
            return count.saved.vkAllocateDescriptorSets(d, i, s);
        });
    count.apply();

    // Four demands on a pool: one storage buffer, three in a single binding, one binding of count
    // 0, and no bindings at all. The last two need no descriptors, yet a pool without sizes tells
    // them apart.
    const VkDescriptorSetLayout one = h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)});
    const VkDescriptorSetLayout three =
        h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3)});
    const VkDescriptorSetLayout empty = h.layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 0)});
    const VkDescriptorSetLayout none = h.layout({});
    ASSERT_TRUE(one && three && empty && none);

    // maxSets 2: a third set is refused with no driver call, and accepted after a free.
    const VkDescriptorPool two = h.descriptorPool(2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8}});
    ASSERT_TRUE(two);
    // Uses 2 of the pool's 8 storage buffers but both of its sets, so the next refusal can only
    // come from the set limit.
    std::vector<VkDescriptorSet> sets = h.allocate(two, {one, one});
    ASSERT_EQ(2u, sets.size());
    VkResult r = VK_SUCCESS;
    const int before = allocations;
    EXPECT_TRUE(h.allocate(two, {one}, &r).empty());
    EXPECT_EQ(VK_ERROR_OUT_OF_POOL_MEMORY, r);
    EXPECT_EQ(before, allocations);
    // Brings the live count from 2 to 1, which makes room for exactly one more set.
    ASSERT_EQ(VK_SUCCESS, h.free(two, {sets[0]}));
    EXPECT_EQ(1u, h.poolRecord(two).liveSets);
    EXPECT_EQ(1u, h.allocate(two, {one}).size());

    // A type listed twice: a binding past the first entry's room is charged to the second.
    const VkDescriptorPool spill = h.descriptorPool(
        4, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}});
    // The binding of 3 does not fit the first entry's 2, and it is not split as 2 + 1: all 3 go to
    // the second entry, giving {0, 3}.
    ASSERT_EQ(1u, h.allocate(spill, {three}).size());
    EXPECT_EQ((std::vector<uint32_t>{0, 3}), h.used(spill));
    // Three descriptors are still free in total, 2 in the first entry and 1 in the second, but
    // neither entry holds 3 alone. Adding up the free room would wrongly accept this set.
    EXPECT_TRUE(h.allocate(spill, {three}, &r).empty());
    EXPECT_EQ(VK_ERROR_OUT_OF_POOL_MEMORY, r);

    // Count-0 bindings charge nothing; without pool sizes only a layout without bindings fits.
    EXPECT_EQ(1u, h.allocate(spill, {empty}).size());
    // The pool lists no sampler entry, and still the count-0 sampler binding was accepted with the
    // budgets unchanged.
    EXPECT_EQ((std::vector<uint32_t>{0, 3}), h.used(spill));
    // Room for two sets with one taken by the layout without bindings, so the refusal that follows
    // is about the missing pool sizes and not about the set limit.
    const VkDescriptorPool sizeless = h.descriptorPool(2, {});
    ASSERT_TRUE(sizeless);
    EXPECT_EQ(1u, h.allocate(sizeless, {none}).size());
    EXPECT_TRUE(h.allocate(sizeless, {empty}, &r).empty());
    EXPECT_EQ(VK_ERROR_OUT_OF_POOL_MEMORY, r);

    // A reset zeroes every count and forgets the sets.
    const VkDescriptorSet spilled = h.records().descriptorPoolInfo.at(spill).setHandles.begin()->first;
    // The set's handle had to be read before this call, since the reset empties the pool's record.
    // Two sets are live here, one of three and one of empty, and whichever comes first in the map
    // serves the check on its record.
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkResetDescriptorPool(&h.pool, h.device, spill, 0));
    EXPECT_EQ(0u, h.poolRecord(spill).liveSets);
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), h.used(spill));
    EXPECT_FALSE(h.records().descriptorSetInfo.count(spilled));

    // A destroyed layout leaves its sets working: a write to one still reaches the driver.
    std::vector<VkDescriptorSet> kept = h.allocate(spill, {one});
    ASSERT_EQ(1u, kept.size());
    // The set is allocated before its layout goes, because an allocation needs the layout. The
    // write afterwards is still checked against the bindings, so those must outlive the layout's
    // own handle.
    h.state->on_vkDestroyDescriptorSetLayout(&h.pool, h.device, one, nullptr);
    HostBuffer buffer = h.storageBuffer(64);
    const VkDescriptorBufferInfo info{buffer.buffer, 0, VK_WHOLE_SIZE};
    const VkWriteDescriptorSet write = h.bufferWrite(kept[0], 0, 0, &info, 1);
    // The update handler's result is not looked at, so acceptance is read from the refusal counter
    // staying where it was.
    const uint64_t refused = h.refusals();
    h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 1, &write, 0, nullptr);
    EXPECT_EQ(refused, h.refusals());
    h.destroy(buffer);
}

// Calls the layout function directly with hand-made entries, so it needs no device and is not
// skipped where lavapipe is missing.
TEST(VkDecoderGlobalStateDescriptors, TemplateAreasAndOffsets) {
    using Entry = VkDescriptorUpdateTemplateEntry;
    // One template and the payload expected for it. Offsets follow the order of the entries, not
    // the order in memory; offsets and payload are read only when made is true.
    struct Case {
        std::vector<Entry> entries;
        std::vector<size_t> offsets;
        size_t payload;
        bool made;
    };
    // Binding and element are 0, while offset and stride are 999 on purpose: the results must come
    // from the linearized layout and not from what the guest gave. An offset of 999 leaking
    // through would match no expected value.
    auto e = [](VkDescriptorType type, uint32_t count) {
        return Entry{0, 0, count, type, 999, 999};
    };
    // Image infos come first, then buffer infos, whatever the entry order. In the first case two
    // combined samplers take bytes 0 to 48 at 24 each, the sampled image 48 to 72 and the uniform
    // buffer 72 to 96, hence offsets {0, 72, 48}. Texel views take 8 bytes: two fill 0 to 16 and
    // the third ends at 24. No entries at all is a valid template with an empty payload.
    const Case cases[] = {
        {{e(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2), e(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
          e(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1)},
         {0, 72, 48},
         96,
         true},
        {{e(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2), e(VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1)},
         {0, 16},
         24,
         true},
        {{}, {}, 0, true},
        {{e(VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16)}, {}, 0, false},
        // Counts whose payload passes the cap (and 32 bits) are refused.
        {{e(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0xFFFFFFFFu),
          e(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0xFFFFFFFFu)},
         {},
         0,
         false},
    };
    for (const Case& c : cases) {
        VkDescriptorUpdateTemplateCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
        info.descriptorUpdateEntryCount = static_cast<uint32_t>(c.entries.size());
        info.pDescriptorUpdateEntries = c.entries.data();
        VkDecoderGlobalState::Impl::DescriptorUpdateTemplateInfo out;
        // Returns null on success and otherwise the reason as text, which the assertion prints.
        // The set layout in info is still null, so only the entries are described.
        const char* why = zandle_vk::decoder_state::linearizeDescriptorUpdateTemplate(info, &out);
        ASSERT_EQ(c.made, why == nullptr) << (why ? why : "");
        if (!c.made) continue;
        EXPECT_EQ(c.payload, out.payload.size());
        ASSERT_EQ(c.offsets.size(), out.linearizedEntries.size());
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(c.offsets[i], out.linearizedEntries[i].offset) << i;
            const bool texel = c.entries[i].descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
                               c.entries[i].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
            // An image info or a buffer info is 24 bytes with 64-bit handles, and a texel buffer
            // view is a bare 8-byte handle.
            EXPECT_EQ(texel ? 8u : 24u,
                      out.linearizedEntries[i].stride);
        }
    }
}

// Commands that name what the set, the layout or the device lacks are refused whole: no driver
// call, one more refusal, the process alive.
// A binding is found by its number whether the layout's numbers are small (indexed) or not
// (searched), and a buffer named by several writes of one update is checked in each.
TEST(VkDecoderGlobalStateDescriptors, BindingsAndRepeatedBuffersAreCheckedInEveryLayout) {
    START_OR_SKIP(h);
    int updates = 0;
    InPlaceOverrides count(h.vk);
    count.o.override<&VulkanDispatch::vkUpdateDescriptorSets>(
        [&](VkDevice d, uint32_t wc, const VkWriteDescriptorSet* w, uint32_t cc,
            const VkCopyDescriptorSet* c) {
            ++updates;
            count.saved.vkUpdateDescriptorSets(d, wc, w, cc, c);
        });
    count.apply();
    // Each layout below takes 4 storage buffers, so both sets use 8 of the 16 and the pool is not
    // what limits this test.
    const VkDescriptorPool pool = h.descriptorPool(2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16}});
    // Bindings 0, 2 (two elements) and 7, or 0, 2 and 300.
    const VkDescriptorSetLayout small =
        h.layout({binding(7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                  binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                  binding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2)});
    // As in the small layout, the highest number is listed first. Place in the list therefore
    // differs from binding number, and taking one for the other would find the wrong binding:
    // place 1 holds binding 0.
    const VkDescriptorSetLayout large =
        h.layout({binding(300, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                  binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                  binding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2)});
    ASSERT_TRUE(pool && small && large);
    const std::vector<VkDescriptorSet> sets = h.allocate(pool, {small, large});
    ASSERT_EQ(2u, sets.size());
    HostBuffer buffer = h.storageBuffer(256);
    // Two adjoining ranges inside the 256 bytes. In pastEnd the offset 200 lies inside the buffer
    // but 200 + 100 = 300 does not. The unknown handle was never created, so it must be refused by
    // lookup before the driver sees it.
    const VkDescriptorBufferInfo good[2] = {{buffer.buffer, 0, 64}, {buffer.buffer, 64, 64}};
    const VkDescriptorBufferInfo pastEnd[1] = {{buffer.buffer, 200, 100}};
    const VkDescriptorBufferInfo unknown[1] = {
        {reinterpret_cast<VkBuffer>(uintptr_t{0xb0f}), 0, 64}};

    // One update command: a first write of good ranges to the given binding and element, and a
    // second write to binding 0 if second is set. accepted speaks for the whole command, not for
    // one write.
    struct Case {
        const char* name;
        uint32_t binding, element, descriptors;
        const VkDescriptorBufferInfo* second;  // a second write to binding 0, or none
        bool accepted;
    };
    // Number 1 lies below the highest binding yet names none, so a bounds check alone would let it
    // through. Binding 2 has elements 0 and 1, which puts element 2 outside. 301 and 70000 are
    // past the end of both layouts. In the later rows the first write has already named the buffer
    // with good ranges, and the second must still be checked by its own range.
    const Case cases[] = {
        {"first binding", 0, 0, 1, nullptr, true},
        {"a number between bindings", 1, 0, 1, nullptr, false},
        {"both elements of a binding", 2, 0, 2, nullptr, true},
        {"an element past the binding", 2, 2, 1, nullptr, false},
        {"past the last binding", 301, 0, 1, nullptr, false},
        {"far past the last binding", 70000, 0, 1, nullptr, false},
        {"the buffer again", 2, 0, 2, good, true},
        {"the buffer again past its end", 2, 0, 2, pastEnd, false},
        {"then an unknown buffer", 2, 0, 2, unknown, false},
    };
    for (size_t s = 0; s < sets.size(); ++s) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (s ? " (large numbers)" : " (small numbers)"));
            // The second write is built even when the case has none, with null infos. The count of
            // 1 passed to the handler keeps it from being read.
            const VkWriteDescriptorSet writes[2] = {
                h.bufferWrite(sets[s], c.binding, c.element, good, c.descriptors),
                h.bufferWrite(sets[s], 0, 0, c.second, 1)};
            const int before = updates;
            const uint64_t refusals = h.refusals();
            h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, c.second ? 2 : 1, writes, 0,
                                               nullptr);
            // An accepted command makes one driver call even with two writes in it. A refused one
            // makes none and adds one refusal.
            EXPECT_EQ(c.accepted ? before + 1 : before, updates);
            EXPECT_EQ(c.accepted ? refusals : refusals + 1, h.refusals());
        }
        // The last binding of each layout by its own number.
        const VkWriteDescriptorSet last = h.bufferWrite(sets[s], s ? 300 : 7, 0, good, 1);
        const int before = updates;
        h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 1, &last, 0, nullptr);
        EXPECT_EQ(before + 1, updates);
    }
    h.destroy(buffer);
}

// Runs through the ways a descriptor command can be refused while counting driver calls, so the
// order of the steps matters: the expected totals carry over from one part to the next.
TEST(VkDecoderGlobalStateDescriptors, RefusedWritesCopiesUpdatesAndCommits) {
    START_OR_SKIP(h);
    // Has to come before the pools are made, because the commits at the end need their pool ids.
    BatchedUpdates batched(true);
    int updates = 0, templateUpdates = 0, frees = 0, allocations = 0;
    InPlaceOverrides count(h.vk);
    count.o.override<&VulkanDispatch::vkUpdateDescriptorSets>(
        [&](VkDevice d, uint32_t wc, const VkWriteDescriptorSet* w, uint32_t cc,
            const VkCopyDescriptorSet* c) {
            ++updates;
            count.saved.vkUpdateDescriptorSets(d, wc, w, cc, c);
        });
    // Only counts and does not forward, so a template update reaching the driver this way would
    // show in the total and change no set.
    count.o.override<&VulkanDispatch::vkUpdateDescriptorSetWithTemplate>(
        [&](VkDevice, VkDescriptorSet, VkDescriptorUpdateTemplate, const void*) {
            ++templateUpdates;
        });
    count.o.override<&VulkanDispatch::vkFreeDescriptorSets>(
        [&](VkDevice d, VkDescriptorPool p, uint32_t n, const VkDescriptorSet* s) {
            ++frees;
            return count.saved.vkFreeDescriptorSets(d, p, n, s);
        });
    count.o.override<&VulkanDispatch::vkAllocateDescriptorSets>(
        [&](VkDevice d, const VkDescriptorSetAllocateInfo* i, VkDescriptorSet* s) {
            ++allocations;
            return count.saved.vkAllocateDescriptorSets(d, i, s);
        });
    count.apply();

    // Bindings 0 (two storage buffers) and 1 (one): a write of three from 0 rolls over into 1.
    const VkDescriptorSetLayout layout =
        h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2),
                  binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                  binding(2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1)});
    const VkDescriptorPool pool = h.descriptorPool(
        4, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4}});
    // Same shape as the first pool, so that a set or an id taken from it is wrong only in where it
    // belongs.
    const VkDescriptorPool otherPool =
        h.descriptorPool(4, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4}});
    ASSERT_TRUE(layout && pool && otherPool);
    std::vector<VkDescriptorSet> sets = h.allocate(pool, {layout, layout});
    std::vector<VkDescriptorSet> others = h.allocate(otherPool, {layout});
    ASSERT_EQ(2u, sets.size());
    ASSERT_EQ(1u, others.size());
    HostBuffer buffer = h.storageBuffer(256);
    // The last range starts at 128 and runs to the end, which makes 128 of the 256 bytes.
    const VkDescriptorBufferInfo good[3] = {{buffer.buffer, 0, 64}, {buffer.buffer, 64, 64},
                                            {buffer.buffer, 128, VK_WHOLE_SIZE}};

    // A second device's buffer.
    DescriptorHarness second;
    // An assertion and not a skip: the first device has already started, so a second one that
    // fails to start is a real failure.
    ASSERT_TRUE(second.start());
    HostBuffer foreign = second.storageBuffer(64);
    const VkDescriptorBufferInfo foreignInfo[1] = {{foreign.buffer, 0, VK_WHOLE_SIZE}};
    const VkDescriptorBufferInfo pastEnd[1] = {{buffer.buffer, 200, 100}};
    // A destroyed view in the sampled-image binding.
    VkImageView destroyedView = reinterpret_cast<VkImageView>(uintptr_t{0x5eed});
    VkDescriptorImageInfo viewInfo{VK_NULL_HANDLE, destroyedView, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet viewWrite{};
    viewWrite.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    viewWrite.dstSet = sets[0];
    viewWrite.dstBinding = 2;
    viewWrite.descriptorCount = 1;
    viewWrite.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    viewWrite.pImageInfo = &viewInfo;

    struct Case {
        const char* name;
        VkWriteDescriptorSet write;
    };
    // In the array overflow, element 1 of binding 0 and element 0 of binding 1 take the first two
    // descriptors, and the third would land in binding 2, a sampled image. Binding 1 has a single
    // element, so starting at element 1 is already outside. The other rows each have one fault:
    // number, type, view, owning device, range or set.
    const Case refusedWrites[] = {
        {"binding past the layout", h.bufferWrite(sets[0], 7, 0, good, 1)},
        {"array overflow", h.bufferWrite(sets[0], 0, 1, good, 3)},
        {"element past the binding", h.bufferWrite(sets[0], 1, 1, good, 1)},
        {"type mismatch", h.bufferWrite(sets[0], 0, 0, good, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)},
        {"destroyed view", viewWrite},
        {"another device's buffer", h.bufferWrite(sets[0], 0, 0, foreignInfo, 1)},
        {"range past the buffer", h.bufferWrite(sets[0], 0, 0, pastEnd, 1)},
        {"unknown set", h.bufferWrite(reinterpret_cast<VkDescriptorSet>(uintptr_t{0xbad}), 0, 0,
                                      good, 1)},
    };
    const VkWriteDescriptorSet fine = h.bufferWrite(sets[0], 0, 0, good, 3);
    for (const Case& c : refusedWrites) {
        const uint64_t refused = h.refusals();
        // With a good write before it: the command is refused whole.
        const VkWriteDescriptorSet writes[2] = {fine, c.write};
        h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 2, writes, 0, nullptr);
        EXPECT_EQ(refused + 1, h.refusals()) << c.name;
        EXPECT_EQ(0, updates) << c.name;
    }
    // The roll-over write itself is accepted.
    h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 1, &fine, 0, nullptr);
    EXPECT_EQ(1, updates);

    // Copies: past the source binding; into a set of another device's records.
    VkCopyDescriptorSet copy{};
    // Bindings and elements stay 0 on both sides. Four descriptors from binding 0 are its two
    // buffers, the one of binding 1 and then the sampled image of binding 2, so the copy is
    // refused.
    copy.sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
    copy.srcSet = sets[0];
    copy.dstSet = sets[1];
    copy.descriptorCount = 4;
    uint64_t refused = h.refusals();
    h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 0, nullptr, 1, &copy);
    EXPECT_EQ(refused + 1, h.refusals());
    // Three stop at the end of binding 1. These are the descriptors the accepted write has just
    // filled in sets[0], so the copy has defined contents to read.
    copy.descriptorCount = 3;
    h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 0, nullptr, 1, &copy);
    EXPECT_EQ(2, updates);

    // A free naming a set of another pool.
    refused = h.refusals();
    // The first set does belong to the pool. It must survive because of the second one, which the
    // unchanged count of driver frees and its remaining record show.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.free(pool, {sets[0], others[0]}));
    EXPECT_EQ(refused + 1, h.refusals());
    EXPECT_EQ(0, frees);
    EXPECT_TRUE(h.records().descriptorSetInfo.count(sets[0]));

    // A sized update with more buffer infos than the template holds, or a bad handle.
    const VkDescriptorUpdateTemplate tmpl = h.oneDescriptorTemplate(layout);
    ASSERT_TRUE(tmpl);
    refused = h.refusals();
    // The template holds one 24-byte buffer info, and copying two would run past its payload. The
    // call after this one has a fitting count but the other device's buffer.
    h.state->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
        &h.pool, h.device, sets[0], tmpl, 0, 2, 0, nullptr, nullptr, nullptr, nullptr, good,
        nullptr);
    h.state->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
        &h.pool, h.device, sets[0], tmpl, 0, 1, 0, nullptr, nullptr, nullptr, nullptr,
        foreignInfo, nullptr);
    EXPECT_EQ(refused + 2, h.refusals());
    // The total was 2 before these calls. Summing both counters catches a call however the handler
    // passes template updates to the driver.
    EXPECT_EQ(2, updates + templateUpdates);

    // Commits: a pool index past the list, starting indices out of order, an id of another pool.
    uint32_t idCount = 0;
    // With a null array only the count is returned: 4, one id for each set the pool may hold. The
    // second call then fills the ids.
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &idCount, nullptr);
    ASSERT_EQ(4u, idCount);
    std::vector<uint64_t> ids(idCount);
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &idCount, ids.data());
    uint64_t otherId = 0;
    uint32_t one = 1;
    // Room for one id yields one, though this pool also has 4.
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, otherPool, &one, &otherId);
    EXPECT_EQ(1u, one);
    // A commit of two pending sets. For each set, whichPool indexes the pool list, starts gives
    // its first write and ids names the pool id to fill. With two writes, {0, 0}, {0, 1} and the
    // pool's own two ids would be well formed.
    struct Commit {
        const char* name;
        uint32_t whichPool[2];
        uint32_t starts[2];
        uint64_t ids[2];
    };
    // Each row departs from that form once: index 1 in a list of one pool, starts that fall from 1
    // to 0, a start of 3 with only 2 writes, and an id collected from otherPool. The first set is
    // often fine by itself, so a set-by-set check would begin work before it met the fault.
    const Commit badCommits[] = {
        {"pool index past the list", {0, 1}, {0, 1}, {ids[0], ids[1]}},
        {"starting indices decreasing", {0, 0}, {1, 0}, {ids[0], ids[1]}},
        {"starting index past the writes", {0, 0}, {0, 3}, {ids[0], ids[1]}},
        {"id of another pool", {0, 0}, {0, 1}, {ids[0], otherId}},
    };
    const VkDescriptorSetLayout layouts[2] = {layout, layout};
    // Both sets ask to be allocated, so a commit that allocated before it had checked everything
    // would raise the allocation count tested at the end.
    const uint32_t pending[2] = {1, 1};
    const VkWriteDescriptorSet commitWrites[2] = {h.bufferWrite(VK_NULL_HANDLE, 0, 0, good, 1),
                                                  h.bufferWrite(VK_NULL_HANDLE, 1, 0, good, 1)};
    for (const Commit& c : badCommits) {
        // The counter is static and shared by the whole process, so only its change is compared.
        // The test reads the refusal of a commit here, as it takes no result from the call.
        const uint64_t dropped = VkDecoderGlobalState::droppedDescriptorCommits();
        h.state->on_vkQueueCommitDescriptorSetUpdatesBRONTEL(
            &h.pool, h.queue, 1, &pool, 2, layouts, c.ids, c.whichPool, pending, c.starts, 2,
            commitWrites);
        EXPECT_EQ(dropped + 1, VkDecoderGlobalState::droppedDescriptorCommits()) << c.name;
    }
    EXPECT_EQ(2, allocations);  // only the two allocations above
    EXPECT_EQ(2, updates);

    // The foreign buffer goes back through the harness that made it, since it belongs to that
    // device.
    second.destroy(foreign);
    h.destroy(buffer);
}

// Pool ids: made with the pool, emptied by a free and a reset, gone with the pool; a set that
// is not a pool id loses its box at free.
TEST(VkDecoderGlobalStateDescriptors, PoolIdsAndSetBoxes) {
    START_OR_SKIP(h);
    BatchedUpdates batched(true);
    const VkDescriptorSetLayout layout = h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)});
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // A pool gets one id per set it may hold, so this asks for one id more than the limit. The
    // output handle must stay null on refusal.
    info.maxSets = VkDecoderGlobalState::kMaxDescriptorPoolIds + 1;
    VkDescriptorPool refusedPool = VK_NULL_HANDLE;
    EXPECT_NE(VK_SUCCESS,
              h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &info, nullptr, &refusedPool));
    EXPECT_EQ(VK_NULL_HANDLE, refusedPool);

    const VkDescriptorPool pool = h.descriptorPool(2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}});
    ASSERT_TRUE(pool);
    // The guest's room bounds what is written; the count says how many were.
    uint64_t ids[3] = {0, 0, 0xabcd};
    // Asks for one id from a pool that has two. The third slot of the array holds a marker, which
    // a later call with room for 3 must leave alone.
    uint32_t room = 1;
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &room, ids);
    EXPECT_EQ(1u, room);
    EXPECT_EQ(0u, ids[1]);
    // Now there is more room than ids: the count comes back as 2 and the marker in the third slot
    // is unchanged.
    room = 3;
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &room, ids);
    EXPECT_EQ(2u, room);
    EXPECT_EQ(0xabcdu, ids[2]);
    // The ids exist from the pool's creation, but until a commit or an allocation stands behind
    // them they resolve to no host set.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0u, zandle_vk::decoder_state::hostOfDescriptorSetBox(ids[i]) + 0);

    // A set allocated directly is not a pool id: its box goes at free.
    VkDescriptorSetAllocateInfo allocate{};
    // Calls the handler itself because the harness's allocate returns only host handles, and this
    // part needs the box to see what happens to it.
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    VkDescriptorSet boxed = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkAllocateDescriptorSets(&h.pool, h.device, &allocate, &boxed));
    const VkDescriptorSet host = zandle_vk::try_unbox_VkDescriptorSet(boxed);
    ASSERT_EQ(VK_SUCCESS, h.free(pool, {host}));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDescriptorSet(boxed));

    // A commit gives an id a host set; a reset empties it and keeps the id.
    const uint32_t which = 0, pendingOne = 1, start = 0;
    // One pending allocation and no writes at all: a start of 0 with 0 writes is accepted, so a
    // start may equal the number of writes.
    h.state->on_vkQueueCommitDescriptorSetUpdatesBRONTEL(&h.pool, h.queue, 1, &pool, 1, &layout,
                                                         &ids[0], &which, &pendingOne, &start, 0,
                                                         nullptr);
    EXPECT_NE(0u, zandle_vk::decoder_state::hostOfDescriptorSetBox(ids[0]));
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkResetDescriptorPool(&h.pool, h.device, pool, 0));
    // Empty and gone are different states. After the reset the id resolves to 0 but the store
    // still holds its box, so it can be committed again; only destroying the pool removes the box.
    EXPECT_EQ(0u, zandle_vk::decoder_state::hostOfDescriptorSetBox(ids[0]));
    EXPECT_TRUE(zandle_vk::boxedHandleManager().store.get(ids[0]).has_value());
    h.state->on_vkDestroyDescriptorPool(&h.pool, h.device, pool, nullptr);
    EXPECT_FALSE(zandle_vk::boxedHandleManager().store.get(ids[0]).has_value());
}

// The compute scene: a storage buffer bound through a set the handlers made, filled by a
// dispatch writing the square of each invocation's index. The set is written three ways:
// directly, by a sized template update, and by a batched commit with a pending allocation.
TEST(VkDecoderGlobalStateDescriptors, ComputeWritesSquaresThroughEachUpdatePath) {
    START_OR_SKIP(h);
    BatchedUpdates batched(true);
    // Must stay a multiple of 16, as the dispatch below divides by it. With 70, 70 / 16 = 4 groups
    // would leave the last 6 values unwritten.
    constexpr uint32_t kCount = 64;
    const VkDescriptorSetLayout layout = h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)});
    // Each of the three paths takes one set and none is freed in between, so 3 of the 4 sets and
    // descriptors are used by the end.
    const VkDescriptorPool pool = h.descriptorPool(4, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}});
    ASSERT_TRUE(layout && pool);

    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = sizeof(DescriptorSquares_comp);
    moduleInfo.pCode = DescriptorSquares_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    // Shader module, pipeline layout and pipeline are made on the driver directly. This mixes with
    // the handlers because the set layout is already a host handle and the bind handlers take host
    // handles as well.
    ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateShaderModule(h.hostDevice, &moduleInfo, nullptr, &module));
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &layout;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS,
              h.vk->vkCreatePipelineLayout(h.hostDevice, &layoutInfo, nullptr, &pipelineLayout));
    VkComputePipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = pipelineLayout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateComputePipelines(h.hostDevice, VK_NULL_HANDLE, 1,
                                                         &pipelineInfo, nullptr, &pipeline));
    const VkCommandPool commandPool = h.createPool();
    ASSERT_TRUE(commandPool);

    uint32_t idCount = 4;
    uint64_t ids[4] = {};
    h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &idCount, ids);
    ASSERT_EQ(4u, idCount);

    enum class Path { Write, SizedTemplate, Commit };
    for (Path path : {Path::Write, Path::SizedTemplate, Path::Commit}) {
        SCOPED_TRACE(static_cast<int>(path));
        HostBuffer buffer = h.storageBuffer(kCount * sizeof(uint32_t));
        ASSERT_TRUE(buffer.buffer);
        // Every value starts as 0xffffffff, while the largest square expected is 63 * 63 = 3969,
        // so an element the shader did not write cannot pass.
        memset(buffer.mapped, 0xff, kCount * sizeof(uint32_t));
        const VkDescriptorBufferInfo info{buffer.buffer, 0, VK_WHOLE_SIZE};
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (path == Path::Commit) {
            const uint32_t which = 0, pending = 1, start = 0;
            // The set is null since it does not exist yet; the commit allocates it for ids[0] and
            // applies this write to it.
            const VkWriteDescriptorSet write = h.bufferWrite(VK_NULL_HANDLE, 0, 0, &info, 1);
            h.state->on_vkQueueCommitDescriptorSetUpdatesBRONTEL(
                &h.pool, h.queue, 1, &pool, 1, &layout, &ids[0], &which, &pending, &start, 1,
                &write);
            // Can only be read after the commit. Had the commit been dropped, the id would resolve
            // to 0 and the check for a null set below would stop the test.
            set = reinterpret_cast<VkDescriptorSet>(
                zandle_vk::decoder_state::hostOfDescriptorSetBox(ids[0]));
        } else {
            std::vector<VkDescriptorSet> sets = h.allocate(pool, {layout});
            ASSERT_EQ(1u, sets.size());
            set = sets[0];
            if (path == Path::Write) {
                const VkWriteDescriptorSet write = h.bufferWrite(set, 0, 0, &info, 1);
                h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 1, &write, 0, nullptr);
            } else {
                const VkDescriptorUpdateTemplate tmpl = h.oneDescriptorTemplate(layout);
                ASSERT_TRUE(tmpl);
                h.state->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
                    &h.pool, h.device, set, tmpl, 0, 1, 0, nullptr, nullptr, nullptr, nullptr,
                    &info, nullptr);
                // The template goes before anything is recorded, so the set must hold the buffer
                // by itself from here on.
                h.state->on_vkDestroyDescriptorUpdateTemplate(&h.pool, h.device, tmpl, nullptr);
            }
        }
        ASSERT_TRUE(set);
        std::vector<VkCommandBuffer> cbs = h.allocate(commandPool, 1);
        ASSERT_EQ(1u, cbs.size());
        ASSERT_EQ(VK_SUCCESS, h.begin(cbs[0]));
        // The bind handlers take the boxed command buffer, while the record and the driver's own
        // calls are keyed by the host one, so both are kept at hand.
        const VkCommandBuffer cb = CommandHarness::host(cbs[0]);
        h.state->on_vkCmdBindPipeline(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        h.state->on_vkCmdBindDescriptorSets(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_COMPUTE,
                                            pipelineLayout, 0, 1, &set, 0, nullptr);
        {
            // The command buffer's record keeps what the guest bound for compute.
            const auto& record = h.records().commandBufferInfo.at(cb);
            EXPECT_EQ(pipeline, record.boundComputePipeline);
            EXPECT_EQ(pipelineLayout, record.boundComputeLayout);
            EXPECT_EQ(std::vector<VkDescriptorSet>{set}, record.boundComputeSets);
        }
        // 64 / 16 = 4 groups, which have to cover all 64 values between them. The call goes
        // straight to the driver and works on what the two handlers above have bound.
        h.vk->vkCmdDispatch(cb, kCount / 16, 1, 1);
        ASSERT_EQ(VK_SUCCESS, h.end(cbs[0]));
        // The wait is what makes the mapped values readable in the loop below, and what allows the
        // buffer to be destroyed before the next path starts.
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait(cbs));
        const auto* values = static_cast<const uint32_t*>(buffer.mapped);
        for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i * i, values[i]) << i;
        h.destroy(buffer);
    }
    // A set the device does not have refuses the bind and the recording: the driver never sees
    // the handle.
    std::vector<VkCommandBuffer> cbs = h.allocate(commandPool, 1);
    ASSERT_EQ(1u, cbs.size());
    ASSERT_EQ(VK_SUCCESS, h.begin(cbs[0]));
    const VkDescriptorSet stranger = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x5e7});
    h.state->on_vkCmdBindDescriptorSets(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_COMPUTE,
                                        pipelineLayout, 0, 1, &stranger, 0, nullptr);
    // The refusal is stored in the command buffer's record and surfaces when recording ends, so
    // one bad bind makes the entire recording unusable.
    EXPECT_TRUE(h.records().commandBufferInfo.at(CommandHarness::host(cbs[0])).refused);
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.end(cbs[0]));
    h.vk->vkDestroyPipeline(h.hostDevice, pipeline, nullptr);
    h.vk->vkDestroyPipelineLayout(h.hostDevice, pipelineLayout, nullptr);
    h.vk->vkDestroyShaderModule(h.hostDevice, module, nullptr);
}

// A combined image sampler pairing an emulated-alpha view with a sampler that could show a
// transparent border reaches the host with the opaque-border sampler, made once; when the host
// cannot make it the guest's sampler stays and a later update tries again.
TEST(VkDecoderGlobalStateDescriptors, EmulatedAlphaViewsGetAnOpaqueBorderSampler) {
    START_OR_SKIP(h);
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {4, 4, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateImage(h.hostDevice, &imageInfo, nullptr, &image));
    VkMemoryRequirements req{};
    h.vk->vkGetImageMemoryRequirements(h.hostDevice, image, &req);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = req.size;
    // Takes the lowest memory type the image allows. The texels are neither uploaded nor read, so
    // it need not be host visible.
    allocate.memoryTypeIndex = static_cast<uint32_t>(__builtin_ctz(req.memoryTypeBits));
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.vk->vkAllocateMemory(h.hostDevice, &allocate, nullptr, &memory));
    ASSERT_EQ(VK_SUCCESS, h.vk->vkBindImageMemory(h.hostDevice, image, memory, 0));
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    // Image and view are made behind the state's back, so no record of the view exists. The one
    // added next by hand lets writes naming the view pass the checks, and its flag marks the alpha
    // as emulated.
    ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateImageView(h.hostDevice, &viewInfo, nullptr, &view));
    // As an emulated ETC2 RGB image's view is recorded.
    h.records().imageViewInfo[view] = {h.hostDevice, true};

    // Samplers do go through the handler, since the substitution depends on the record it keeps.
    // Both are made before the create override is applied, so that counter sees only substitutes.
    // A failed create shows up as a null handle in the assertion below.
    auto sampler = [&](VkSamplerAddressMode mode) {
        VkSamplerCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        info.addressModeU = info.addressModeV = info.addressModeW = mode;
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        VkSampler boxed = VK_NULL_HANDLE;
        h.state->on_vkCreateSampler(&h.pool, h.device, &info, nullptr, &boxed);
        return zandle_vk::try_unbox_VkSampler(boxed);
    };
    // Both have a transparent border colour, but clamping to the edge never samples the border.
    // Only the first needs a substitute, so the decision has to look at the address mode too.
    const VkSampler border = sampler(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
    const VkSampler edge = sampler(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
    ASSERT_TRUE(border && edge);
    const VkDescriptorSetLayout layout =
        h.layout({binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1)});
    const VkDescriptorPool pool =
        h.descriptorPool(1, {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}});
    std::vector<VkDescriptorSet> sets = h.allocate(pool, {layout});
    ASSERT_EQ(1u, sets.size());

    VkSampler seen = VK_NULL_HANDLE;
    int creates = 0;
    bool failCreate = false;
    InPlaceOverrides watch(h.vk);
    // Records the sampler the driver is really given. Reading the first image info is enough
    // because each update in this test carries one write of one descriptor.
    watch.o.override<&VulkanDispatch::vkUpdateDescriptorSets>(
        [&](VkDevice d, uint32_t wc, const VkWriteDescriptorSet* w, uint32_t cc,
            const VkCopyDescriptorSet* c) {
            seen = w[0].pImageInfo[0].sampler;
            watch.saved.vkUpdateDescriptorSets(d, wc, w, cc, c);
        });
    // Counts attempts, failed ones included. A substitute must be asked for with an opaque black
    // border.
    watch.o.override<&VulkanDispatch::vkCreateSampler>(
        [&](VkDevice d, const VkSamplerCreateInfo* i, const VkAllocationCallbacks* a, VkSampler* o) {
            ++creates;
            if (failCreate) return VK_ERROR_OUT_OF_HOST_MEMORY;
            EXPECT_EQ(VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, i->borderColor);
            return watch.saved.vkCreateSampler(d, i, a, o);
        });
    watch.apply();
    auto update = [&](VkSampler with) {
        const VkDescriptorImageInfo info{with, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = sets[0];
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &info;
        // Cleared for each update, so one that is refused returns null and not the sampler left
        // from the update before.
        seen = VK_NULL_HANDLE;
        h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 1, &w, 0, nullptr);
        return seen;
    };
    // Edge needs no substitute: 0 creates. Border with a failing driver makes 1 attempt, passes
    // the guest's sampler on and leaves the record null, so the next update tries again and makes
    // the second. The last update finds it in the record, and the count stays at 2.
    EXPECT_EQ(edge, update(edge));
    EXPECT_EQ(0, creates);
    failCreate = true;
    EXPECT_EQ(border, update(border));
    EXPECT_EQ(VK_NULL_HANDLE, h.records().samplerInfo.at(border).emulatedBorderSampler);
    failCreate = false;
    const VkSampler substituted = update(border);
    EXPECT_NE(border, substituted);
    EXPECT_EQ(substituted, h.records().samplerInfo.at(border).emulatedBorderSampler);
    EXPECT_EQ(substituted, update(border));
    EXPECT_EQ(2, creates);

    // A sized template update of the same descriptor takes the same sampler, made before.
    const VkDescriptorUpdateTemplate tmpl =
        h.oneDescriptorTemplate(layout, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    ASSERT_NE(VK_NULL_HANDLE, tmpl);
    const VkDescriptorImageInfo templateInfo{border, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    seen = VK_NULL_HANDLE;
    h.state->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(&h.pool, h.device, sets[0], tmpl, 1,
                                                              0, 0, nullptr, nullptr, nullptr,
                                                              &templateInfo, nullptr, nullptr);
    // Only the override of vkUpdateDescriptorSets sets seen, so a sized template update reaches
    // the driver as ordinary writes and gets the substitution there as well.
    EXPECT_EQ(substituted, seen);
    EXPECT_EQ(2, creates);

    // The hand-made record goes first, so that the harness's tear-down does not meet a view that
    // no longer exists. View, image and memory then go in reverse order of creation.
    h.records().imageViewInfo.erase(view);
    h.vk->vkDestroyImageView(h.hostDevice, view, nullptr);
    h.vk->vkDestroyImage(h.hostDevice, image, nullptr);
    h.vk->vkFreeMemory(h.hostDevice, memory, nullptr);
}

// An instance's tear-down takes its devices' pools (with their sets and pool ids), layouts,
// buffer views and templates, host objects and records alike.
TEST(VkDecoderGlobalStateDescriptors, InstanceTeardownTakesDescriptorObjects) {
    // Stands outside the inner block together with the two values below, so the feature stays on
    // during the tear-down and the values can be compared after it.
    BatchedUpdates batched(true);
    uint64_t poolId = 0;
    VkDevice hostDevice = VK_NULL_HANDLE;
    {
        // The harness lives in this block alone, and its destruction at the closing brace is the
        // tear-down under test. Nothing is destroyed by hand inside the block, so whatever
        // disappears was taken by the tear-down.
        START_OR_SKIP(h);
        hostDevice = h.hostDevice;
        const VkDescriptorSetLayout layout =
            h.layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)});
        const VkDescriptorPool pool = h.descriptorPool(2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}});
        ASSERT_EQ(1u, h.allocate(pool, {layout}).size());
        ASSERT_TRUE(h.oneDescriptorTemplate(layout));
        uint32_t one = 1;
        h.state->on_vkCollectDescriptorPoolIdsBRONTEL(&h.pool, h.device, pool, &one, &poolId);
        ASSERT_EQ(1u, one);
    }
    // The harness is gone, so the records are reached through the process-wide state.
    auto& im = *VkDecoderGlobalState::get()->impl();
    // Compares the device handle as a plain value, which is fine after the device is destroyed.
    // Counting by device keeps records of other devices in the same process out of the result.
    auto ofDevice = [&](const auto& map) {
        return std::count_if(map.begin(), map.end(),
                             [&](const auto& e) { return e.second.device == hostDevice; });
    };
    EXPECT_EQ(0, ofDevice(im.descriptorPoolInfo));
    EXPECT_EQ(0, ofDevice(im.descriptorSetLayoutInfo));
    EXPECT_EQ(0, ofDevice(im.descriptorSetInfo));
    EXPECT_EQ(0, ofDevice(im.descriptorUpdateTemplateInfo));
    // The id's box lives in the global handle store and not in the maps above, so it needs a check
    // of its own.
    EXPECT_FALSE(zandle_vk::boxedHandleManager().store.get(poolId).has_value());
}

}  // namespace
