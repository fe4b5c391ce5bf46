// Command pools and command buffers destroyed on one connection while another still records into
// them, begins, ends or submits them, on lavapipe: rows of the race table (VkLifetimeRace.h), in
// which no round may corrupt the host (the sanitizer builds watch the memory) and the guest's use
// after the destroy is refused as an unknown handle; then the device destroyed under a flush, and
// a long flush against its pool's destroy.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkLifetimeRace.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using nimbrel::test::CommandHarness;

// `count` packets of vkCmdSetViewport with one viewport each.
std::vector<uint8_t> viewportStream(uint32_t count) {
    Bytes params;
    params.u32(0).u32(1).f32(0).f32(0).f32(64).f32(64).f32(0).f32(1);
    const Bytes packet = Bytes::packet(zandle_vk::OP_vkCmdSetViewport, params);
    std::vector<uint8_t> out;
    out.reserve(packet.b.size() * count);
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), packet.b.begin(), packet.b.end());
    return out;
}

using nimbrel::test::LifetimeRaceObjects;
using nimbrel::test::LifetimeRaceRow;
using nimbrel::test::LifetimeRaceUser;

// The user thread's own stream logger, and the guest's shared block for the flushes from memory:
// host memory standing in for a device memory (its record is made by the fixture).
cindra::GfxApiLogger gUserApiLogger{nullptr};
cindra::ApiStreamLogger gUserStreamLogger{gUserApiLogger};
const std::vector<uint8_t> gStream = viewportStream(200);
std::vector<uint8_t> gBlock;
const auto kMemory = reinterpret_cast<VkDeviceMemory>(0x5eed0001);

// A pool with one primary command buffer, begun (and ended, for a submission): the row's object
// is the boxed command buffer, its host handle `host`, the host pool `other`.
LifetimeRaceRow::SetUp recording(bool ended) {
    return [ended](CommandHarness& h, LifetimeRaceObjects& o) {
        const VkCommandPool pool = h.createPool();
        if (!pool) return false;
        const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 1);
        if (buffers.size() != 1 || h.begin(buffers[0]) != VK_SUCCESS) return false;
        if (ended && h.end(buffers[0]) != VK_SUCCESS) return false;
        o.object = reinterpret_cast<uint64_t>(buffers[0]);
        o.host = reinterpret_cast<uint64_t>(CommandHarness::host(buffers[0]));
        o.other = reinterpret_cast<uint64_t>(pool);
        return true;
    };
}

VkCommandBuffer boxedOf(const LifetimeRaceObjects& o) {
    return reinterpret_cast<VkCommandBuffer>(o.object);
}
VkCommandPool poolOf(const LifetimeRaceObjects& o) {
    return reinterpret_cast<VkCommandPool>(o.other);
}

// A void command answers a refusal when it made one.
template <class F>
VkResult refusalOf(F&& command) {
    const uint64_t before = VkDecoderGlobalState::refusedCommands();
    command();
    return VkDecoderGlobalState::refusedCommands() > before ? VK_ERROR_INITIALIZATION_FAILED
                                                            : VK_SUCCESS;
}

VkResult flush(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    static const VkDecoderContext context{};
    return refusalOf([&] {
        u.state->on_vkQueueFlushCommandsBRONTEL(&u.pool, o.queue, boxedOf(o), gStream.size(),
                                                gStream.data(), context);
    });
}

VkResult flushFromMemory(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    static const VkDecoderContext context{};
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gBlock.data())).store(1);
    return refusalOf([&] {
        u.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(&u.pool, o.queue, boxedOf(o),
                                                             kMemory, 0, gStream.size(), context);
    });
}

VkResult begin(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    return u.state->on_vkBeginCommandBuffer(&u.pool, boxedOf(o), &info, gUserStreamLogger);
}

VkResult end(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    return u.state->on_vkEndCommandBuffer(&u.pool, boxedOf(o), gUserStreamLogger);
}

// As the decoder hands it over: the host handle the guest's value unboxed to. Each submission is
// waited for, so that the queue holds no pile of them when the destroy waits for it.
VkResult submit(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    VkCommandBuffer host = reinterpret_cast<VkCommandBuffer>(o.host);
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &host;
    const VkResult result = u.state->on_vkQueueSubmit(&u.pool, o.queue, 1, &info, VK_NULL_HANDLE);
    u.state->on_vkQueueWaitIdle(&u.pool, o.queue);
    return result;
}

void destroyPool(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, poolOf(o), nullptr);
}

void freeBuffer(CommandHarness& h, LifetimeRaceObjects& o) {
    const VkCommandBuffer host = reinterpret_cast<VkCommandBuffer>(o.host);
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, poolOf(o), 1, &host);
}

// After the round: nothing of the command buffer is left, and a free's pool goes too.
LifetimeRaceRow::Step afterRound(bool freed) {
    return [freed](CommandHarness& h, LifetimeRaceObjects& o) {
        EXPECT_EQ(0u, h.records().commandBufferInfo.count(reinterpret_cast<VkCommandBuffer>(o.host)));
        if (freed) destroyPool(h, o);
        EXPECT_EQ(0u, h.records().commandPoolInfo.count(poolOf(o)));
    };
}

class CommandLifetimeRace : public ::testing::TestWithParam<LifetimeRaceRow> {
protected:
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        // The ends record the rendering monitor's commands, under the command buffer's share.
        ASSERT_NE(nullptr, h.records().deviceInfo.at(h.hostDevice).monitorTimestamp);
        gBlock.assign(8 + gStream.size(), 0);
        std::memcpy(gBlock.data() + 8, gStream.data(), gStream.size());
        auto& memory = h.records().memoryInfo[kMemory];
        memory.device = h.hostDevice;
        memory.hostAddress = gBlock.data();
        memory.size = gBlock.size();
    }
    void TearDown() override {
        if (!h.emulation) return;
        // The submissions' work is done before the device goes.
        EXPECT_EQ(VK_SUCCESS, h.vk->vkQueueWaitIdle(zandle_vk::try_unbox_VkQueue(h.queue)));
        h.records().memoryInfo.erase(kMemory);
    }
    CommandHarness h;
};

TEST_P(CommandLifetimeRace, TheHostStaysSoundAndALaterUseIsRefused) {
    nimbrel::test::runLifetimeRace(h, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLifetimeRace,
    ::testing::Values(
        LifetimeRaceRow("PoolDestroyVsFlush", recording(false), flush, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsFlush", recording(false), flush, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true)),
        LifetimeRaceRow("PoolDestroyVsFlushFromMemory", recording(false), flushFromMemory,
                        destroyPool, VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("PoolDestroyVsBegin", recording(false), begin, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("PoolDestroyVsEnd", recording(false), end, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsEnd", recording(false), end, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true)),
        LifetimeRaceRow("PoolDestroyVsSubmit", recording(true), submit, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsSubmit", recording(true), submit, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true))),
    [](const ::testing::TestParamInfo<LifetimeRaceRow>& info) { return info.param.name; });

// The device itself destroyed while a flush records into one of its command buffers: the device,
// its pool and command buffer go once the flush is done, and the guest's next use is refused.
TEST(CommandLifetimeDevice, ADeviceDestroyedUnderAFlushGoesAfterIt) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    const std::vector<uint8_t> stream = viewportStream(2000);
    VkDecoderContext context{};
    for (int round = 0; round < 100; ++round) {
        const VkDevice device = h.createDevice(h.physicalDevice(h.instance));
        ASSERT_NE(VK_NULL_HANDLE, device);
        const VkCommandPool pool = h.createPool(device);
        const VkCommandBuffer boxed = h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 device)[0];
        ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
        std::atomic<bool> go{false};
        std::thread flush([&] {
            go.store(true);
            h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, stream.size(),
                                                    stream.data(), context);
        });
        while (!go.load()) std::this_thread::yield();
        h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
        flush.join();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(boxed)) << "round " << round;
        EXPECT_EQ(0u, h.records().commandPoolInfo.count(pool));
    }
}

// A flush of 60 000 viewports, and the pool's destroy on the next sequence number (from another
// connection, at once): the host destroys the pool only once the last viewport is recorded, and
// the guest's next use of the command buffer is refused at once.
TEST(CommandLifetimeReproducer, APoolDestroyedUnderAFlushGoesWhenTheFlushIsDone) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    constexpr uint32_t kViewports = 60000;
    static std::atomic<uint32_t> recorded{0};
    static std::atomic<uint32_t> recordedAtDestroy{0};
    static std::atomic<bool> flushing{false};
    static PFN_vkCmdSetViewport setViewport = h.vk->vkCmdSetViewport;
    static PFN_vkDestroyCommandPool destroyPool = h.vk->vkDestroyCommandPool;
    recorded = 0;
    recordedAtDestroy = 0;
    nimbrel::test::InPlaceOverrides table(h.vk);
    table.o.override<&zandle_vk::VulkanDispatch::vkCmdSetViewport>(
        [](VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* viewports) {
            flushing.store(true);
            recorded.fetch_add(1);
            setViewport(cb, first, count, viewports);
        });
    table.o.override<&zandle_vk::VulkanDispatch::vkDestroyCommandPool>(
        [](VkDevice device, VkCommandPool pool, const VkAllocationCallbacks* allocator) {
            recordedAtDestroy.store(recorded.load());
            destroyPool(device, pool, allocator);
        });
    table.apply();

    const VkCommandPool pool = h.createPool();
    const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    const std::vector<uint8_t> stream = viewportStream(kViewports);
    VkDecoderContext context{};
    flushing = false;
    std::thread flush([&] {
        h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, stream.size(),
                                                stream.data(), context);
    });
    while (!flushing.load()) std::this_thread::yield();
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
    // The box went at once: the guest's next use is refused.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(boxed));
    flush.join();
    EXPECT_EQ(kViewports, recorded.load());
    EXPECT_EQ(kViewports, recordedAtDestroy.load());
}

}  // namespace
