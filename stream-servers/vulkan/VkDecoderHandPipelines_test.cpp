// The hand-written pipeline-layout and compute-pipeline cases on lavapipe, one packet at a time:
// a destroyed layout that keeps resolving until its device's next submission, the create's
// failure paths, and a compute create whose host answers with a partial result.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/BumpPool.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "stream-servers/vulkan/testdata/PipelineBind_comp.spv.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"
#include "tests/support/VkCaseRig.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;
using Dispatch = zandle_vk::VulkanDispatch;
using Bytes = nimbrel::testing::VkWireBytes;

// One packet through its case, as the packet loop hands it over; the reply is read back in order.
struct OnePacket : nimbrel::testing::VkCaseRig {
    VkCommandOutcome run(uint32_t opcode, const Bytes& params) {
        io.written.clear();
        at = 0;
        return VkCaseRig::run(opcode, params);
    }
    int32_t result() {
        int32_t v = 0;
        take(&v, 4);
        return v;
    }
    // The opcodes of the out-of-memory events so far.
    std::vector<uint32_t> oomOpcodes() const {
        std::vector<uint32_t> ops;
        for (const auto& e : metrics.events) ops.push_back(e.opCode.value_or(0));
        return ops;
    }
};

template <typename T>
T as(uint64_t v) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(v));
}

// A guest allocator: its marker, no user data, five callback addresses.
[[maybe_unused]] Bytes& guestAllocator(Bytes& p) {
    return p.be64(0xA110C).be64(0).be64(0x1234).be64(0x1235).be64(0x1236).be64(0).be64(0);
}

// vkCreatePipelineLayout: device, a create info without set layouts or push constants, the
// allocator (present when `allocator`), the placeholder.
[[maybe_unused]] Bytes createLayoutPacket(VkDevice device, bool allocator = false) {
    Bytes p;
    p.handle(device).head(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO).u32(0).u32(0).be64(0);
    p.u32(0).be64(0);
    if (allocator) {
        guestAllocator(p);
    } else {
        p.be64(0);
    }
    return p.u64(0x77);
}

[[maybe_unused]] Bytes destroyLayoutPacket(VkDevice device, uint64_t layout, bool allocator = false) {
    Bytes p;
    p.handle(device).u64(layout);
    if (allocator) {
        guestAllocator(p);
    } else {
        p.be64(0);
    }
    return p;
}

#ifdef NIMBREL_HAND_PIPELINES_ON_STUB

// On the stub library, which makes every output handle: a two-pipeline compute create answered
// with an injected partial result replies both pipelines boxed (the guest can destroy them),
// then that result, and nothing more.
TEST(ComputePipelinesOnTheStub, APartialResultRepliesBoxedPipelinesAndTheResult) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    ASSERT_TRUE(stub.loaded());
    CommandHarness h;
    ASSERT_TRUE(h.start());
    OnePacket r;
    ASSERT_EQ(stub.injectResult("vkCreateComputePipelines", VK_PIPELINE_COMPILE_REQUIRED), 1);
    // The module and layout Vulkan requires, as boxes of made-up host values (the stub reads
    // neither).
    const VkShaderModule module = zandle_vk::new_boxed_non_dispatchable_VkShaderModule(
        reinterpret_cast<VkShaderModule>(uintptr_t{0x6e00}));
    const VkPipelineLayout layout = zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(
        reinterpret_cast<VkPipelineLayout>(uintptr_t{0x6e10}));
    Bytes p;
    p.handle(h.device).u64(0).u32(2);
    for (int i = 0; i < 2; ++i) {
        p.head(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO).u32(0);
        p.head(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO).u32(0);
        p.u32(VK_SHADER_STAGE_COMPUTE_BIT).handle(module).be32(4).raw("main", 4).be64(0);
        p.handle(layout).u64(0).u32(static_cast<uint32_t>(-1));
    }
    p.be64(0).u64(0x11).u64(0x22);
    const size_t boxes = zandle_vk::boxedHandleManager().reverseCount();
    const uint64_t calls = stub.calls("vkCreateComputePipelines");
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateComputePipelines, p), VkCommandOutcome::Done);
    ASSERT_EQ(r.io.written.size(), 8u + 8u + 4u);
    const uint64_t boxed[2] = {r.u64(), r.u64()};
    EXPECT_EQ(r.result(), VK_PIPELINE_COMPILE_REQUIRED);
    EXPECT_EQ(stub.calls("vkCreateComputePipelines"), calls + 1);
    EXPECT_EQ(zandle_vk::boxedHandleManager().reverseCount(), boxes + 2);
    for (uint64_t b : boxed) {
        const VkPipeline host = zandle_vk::try_unbox_VkPipeline(as<VkPipeline>(b));
        EXPECT_NE(host, VK_NULL_HANDLE);
        EXPECT_NE(reinterpret_cast<uint64_t>(host), b);
        zandle_vk::delete_VkPipeline(as<VkPipeline>(b));
    }
    zandle_vk::delete_VkShaderModule(module);
    zandle_vk::delete_VkPipelineLayout(layout);
}

#else

class PipelineLayoutCases : public ::testing::Test {
protected:
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    }
    uint64_t createLayout() {
        EXPECT_EQ(r.run(zandle_vk::OP_vkCreatePipelineLayout, createLayoutPacket(h.device)),
                  VkCommandOutcome::Done);
        const uint64_t boxed = r.u64();
        EXPECT_EQ(r.result(), VK_SUCCESS);
        EXPECT_EQ(r.left(), 0u);
        return boxed;
    }
    size_t pending() {
        return zandle_vk::boxedHandleManager().delayedRemoveCount(
            reinterpret_cast<uint64_t>(h.hostDevice));
    }
    CommandHarness h;
    OnePacket r;
};

TEST_F(PipelineLayoutCases, DestroyedLayoutsResolveUntilTheNextSubmitThenGoInTheirOrder) {
    const uint64_t first = createLayout();
    const uint64_t second = createLayout();
    const VkPipelineLayout firstHost = zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(first));
    const VkPipelineLayout secondHost =
        zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(second));
    ASSERT_NE(firstHost, VK_NULL_HANDLE);
    ASSERT_NE(secondHost, VK_NULL_HANDLE);
    EXPECT_NE(reinterpret_cast<uint64_t>(firstHost), first);   // the guest holds boxes

    InPlaceOverrides table(h.vk);
    std::vector<VkPipelineLayout> destroyed;
    std::vector<const VkAllocationCallbacks*> allocators;
    table.o.override<&Dispatch::vkDestroyPipelineLayout>(
        [&](VkDevice device, VkPipelineLayout layout, const VkAllocationCallbacks* allocator) {
            destroyed.push_back(layout);
            allocators.push_back(allocator);
            table.saved.vkDestroyPipelineLayout(device, layout, allocator);
        });
    table.apply();

    // The guest's allocator is read past and never reaches the host, now or later.
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyPipelineLayout, destroyLayoutPacket(h.device, second, true)),
              VkCommandOutcome::Done);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyPipelineLayout, destroyLayoutPacket(h.device, first)),
              VkCommandOutcome::Done);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyPipelineLayout, destroyLayoutPacket(h.device, 0)),
              VkCommandOutcome::Done);
    EXPECT_EQ(r.io.written.size(), 0u);   // a destroy has no reply
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(pending(), 2u);
    EXPECT_EQ(zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(second)), secondHost);
    EXPECT_EQ(zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(first)), firstHost);

    ASSERT_EQ(r.state->on_vkQueueSubmit(&r.pool, h.queue, 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    // The boxes went with the submission; the host destroys wait past the direct driver calls
    // until the next drain (the submitting packet's, on the decoder's road).
    zandle_vk::drainPastDriverCalls();
    EXPECT_EQ(destroyed, (std::vector<VkPipelineLayout>{secondHost, firstHost}));
    EXPECT_EQ(allocators, (std::vector<const VkAllocationCallbacks*>{nullptr, nullptr}));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(first)), VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::try_unbox_VkPipelineLayout(as<VkPipelineLayout>(second)), VK_NULL_HANDLE);
}

TEST_F(PipelineLayoutCases, AnUnknownLayoutQueuesNothing) {
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyPipelineLayout, destroyLayoutPacket(h.device, 0xBAD0BAD)),
              VkCommandOutcome::Done);
    EXPECT_EQ(pending(), 0u);
}

// A failed create answers the host's result with nothing boxed, is counted when it is out of
// memory, and leaves the decoder state's lock free, also after a lost device's handler ran.
TEST_F(PipelineLayoutCases, AFailedCreateReleasesTheLockAndIsCounted) {
    struct Case {
        VkResult result;
        bool counted;
    } cases[] = {
        {VK_ERROR_DEVICE_LOST, false},
        {VK_ERROR_OUT_OF_HOST_MEMORY, true},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        InPlaceOverrides table(h.vk);
        const VkResult failure = c.result;
        table.o.override<&Dispatch::vkCreatePipelineLayout>(
            [failure](VkDevice, const VkPipelineLayoutCreateInfo*, const VkAllocationCallbacks*,
                      VkPipelineLayout* out) {
                *out = VK_NULL_HANDLE;
                return failure;
            });
        table.apply();
        r.metrics.events.clear();
        ASSERT_EQ(r.run(zandle_vk::OP_vkCreatePipelineLayout, createLayoutPacket(h.device)),
                  VkCommandOutcome::Done);
        EXPECT_EQ(r.u64(), 0u);
        EXPECT_EQ(r.result(), c.result);
        EXPECT_EQ(r.left(), 0u);
        EXPECT_EQ(r.oomOpcodes(),
                  c.counted ? std::vector<uint32_t>{zandle_vk::OP_vkCreatePipelineLayout}
                            : std::vector<uint32_t>{});
        // Another thread takes the lock at once; a leaked hold would keep it waiting.
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> done = taken->get_future();
        std::thread([taken] {
            VkDecoderGlobalState::get()->lock();
            VkDecoderGlobalState::get()->unlock();
            taken->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
}

// Two compute pipelines of which the host made only the first: the guest gets that one boxed
// (it can destroy it) and a null second one, with the host's result.
TEST_F(PipelineLayoutCases, APartialComputeCreateBoxesWhatTheHostMade) {
    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = sizeof(PipelineBind_comp);
    moduleInfo.pCode = PipelineBind_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(r.state->on_vkCreateShaderModule(&r.pool, h.device, &moduleInfo, nullptr, &module),
              VK_SUCCESS);
    const uint64_t layout = createLayout();

    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkCreateComputePipelines>(
        [&](VkDevice device, VkPipelineCache cache, uint32_t count,
            const VkComputePipelineCreateInfo* infos, const VkAllocationCallbacks* allocator,
            VkPipeline* out) {
            const VkResult made = table.saved.vkCreateComputePipelines(device, cache, count, infos,
                                                                      allocator, out);
            if (made != VK_SUCCESS || count < 2) return made;
            table.saved.vkDestroyPipeline(device, out[1], nullptr);
            out[1] = VK_NULL_HANDLE;
            return VK_PIPELINE_COMPILE_REQUIRED;
        });
    table.apply();

    Bytes p;
    p.handle(h.device).u64(0).u32(2);
    for (int i = 0; i < 2; ++i) {
        p.head(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO).u32(0);
        p.head(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO).u32(0);
        p.u32(VK_SHADER_STAGE_COMPUTE_BIT).handle(module);
        p.be32(4).raw("main", 4);   // the entry point's length, then its bytes
        p.be64(0);                  // no specialisation
        p.u64(layout).u64(0).u32(static_cast<uint32_t>(-1));
    }
    p.be64(0).u64(0x11).u64(0x22);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateComputePipelines, p), VkCommandOutcome::Done);
    const uint64_t first = r.u64();
    const uint64_t second = r.u64();
    EXPECT_EQ(r.result(), VK_PIPELINE_COMPILE_REQUIRED);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(second, 0u);
    const VkPipeline firstHost = zandle_vk::try_unbox_VkPipeline(as<VkPipeline>(first));
    ASSERT_NE(firstHost, VK_NULL_HANDLE);
    EXPECT_NE(reinterpret_cast<uint64_t>(firstHost), first);
    // Its record goes with it (the device's tear-down destroys those left).
    r.state->on_vkDestroyPipeline(&r.pool, h.device, firstHost, nullptr);
    zandle_vk::delete_VkPipeline(as<VkPipeline>(first));
    r.state->on_vkDestroyShaderModule(&r.pool, h.device,
                                      zandle_vk::try_unbox_VkShaderModule(module), nullptr);
    zandle_vk::delete_VkShaderModule(module);
}

// The pipeline cache's size query: a present size and no data; the reply is a nonzero marker,
// the host's size, a zero marker and the result. With neither (the driver needs the size), the
// call is refused: two zero markers and the refusal's result.
TEST_F(PipelineLayoutCases, PipelineCacheDataAnswersTheSizeQueryAndTheEmptyQuery) {
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(r.state->on_vkCreatePipelineCache(&r.pool, h.device, &info, nullptr, &cache),
              VK_SUCCESS);
    const VkPipelineCache host = zandle_vk::try_unbox_VkPipelineCache(cache);
    size_t expected = 0;
    ASSERT_EQ(h.vk->vkGetPipelineCacheData(h.hostDevice, host, &expected, nullptr), VK_SUCCESS);
    ASSERT_GT(expected, 0u);

    Bytes sizeQuery;
    sizeQuery.handle(h.device).handle(cache).be64(0x5150).be64(0).be64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkGetPipelineCacheData, sizeQuery), VkCommandOutcome::Done);
    std::vector<uint8_t> got = r.io.written;
    ASSERT_EQ(got.size(), 8u + 8u + 8u + 4u);
    EXPECT_NE(std::vector<uint8_t>(got.begin(), got.begin() + 8), std::vector<uint8_t>(8, 0));
    Bytes rest;
    rest.be64(expected).be64(0).u32(VK_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), rest.b);

    Bytes neither;
    neither.handle(h.device).handle(cache).be64(0).be64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkGetPipelineCacheData, neither), VkCommandOutcome::Done);
    Bytes empty;
    empty.be64(0).be64(0).u32(static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED));
    EXPECT_EQ(r.io.written, empty.b);

    r.state->on_vkDestroyPipelineCache(&r.pool, h.device, host, nullptr);
    zandle_vk::delete_VkPipelineCache(cache);
}

#endif  // NIMBREL_HAND_PIPELINES_ON_STUB

}  // namespace
