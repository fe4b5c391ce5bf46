// Command pools and command buffers destroyed on one connection while another still records into
// them, begins, ends or submits them, on lavapipe. Each row races the pair for many rounds: no
// round may corrupt the host (the sanitizer builds watch the memory), and once the destroy is
// done the guest's next use of the command buffer is refused as an unknown handle.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkOpcodes.h"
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

// What one round's user does with the command buffer, and what the destroyer does.
enum class Use { Flush, AuxFlush, Begin, End, Submit };
enum class Destroy { Pool, Free };

struct Row {
    const char* name;
    Use use;
    Destroy destroy;
    int rounds;
};

class CommandLifetimeRace : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        stream = viewportStream(200);
        // The guest's shared block, in host memory standing in for a device memory.
        block.assign(8 + stream.size(), 0);
        std::memcpy(block.data() + 8, stream.data(), stream.size());
        auto& memory = h.records().memoryInfo[kMemory];
        memory.device = h.hostDevice;
        memory.hostAddress = block.data();
        memory.size = block.size();
    }
    void TearDown() override {
        if (h.emulation) h.records().memoryInfo.erase(kMemory);
    }

    void use(Use what, VkCommandBuffer boxed) {
        switch (what) {
            case Use::Flush:
                h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, stream.size(),
                                                        stream.data(), context);
                break;
            case Use::AuxFlush:
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block.data())).store(1);
                h.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(
                    &h.pool, h.queue, boxed, kMemory, 0, stream.size(), context);
                break;
            case Use::Begin:
                h.begin(boxed);
                break;
            case Use::End:
                h.end(boxed);
                break;
            case Use::Submit: {
                VkCommandBuffer host = CommandHarness::host(boxed);
                VkSubmitInfo submit{};
                submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
                submit.commandBufferCount = host ? 1 : 0;
                submit.pCommandBuffers = &host;
                h.state->on_vkQueueSubmit(&h.pool, h.queue, 1, &submit, VK_NULL_HANDLE);
                break;
            }
        }
    }

    CommandHarness h;
    VkDecoderContext context{};
    std::vector<uint8_t> stream;
    std::vector<uint8_t> block;
    static inline const auto kMemory = reinterpret_cast<VkDeviceMemory>(0x5eed0001);
};

TEST_P(CommandLifetimeRace, TheDestroyWaitsForTheUseAndALaterUseIsRefused) {
    const Row row = GetParam();
    for (int round = 0; round < row.rounds; ++round) {
        const VkCommandPool pool = h.createPool();
        ASSERT_NE(VK_NULL_HANDLE, pool);
        const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
        const VkCommandBuffer host = CommandHarness::host(boxed);
        if (row.use != Use::Begin) {
            ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
        }
        if (row.use == Use::Submit) {
            ASSERT_EQ(VK_SUCCESS, h.end(boxed));
        }

        std::atomic<bool> go{false};
        std::thread user([&] {
            go.store(true);
            use(row.use, boxed);
        });
        while (!go.load()) std::this_thread::yield();
        if (row.destroy == Destroy::Pool) {
            h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
        } else {
            h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &host);
        }
        user.join();

        const uint64_t refusals = h.refusals();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(boxed)) << "round " << round;
        EXPECT_EQ(refusals + 1, h.refusals());
        EXPECT_EQ(0u, h.records().commandBufferInfo.count(host));
        if (row.destroy == Destroy::Free) {
            h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
        }
        ASSERT_EQ(0u, h.records().commandPoolInfo.count(pool));
    }
    // The submissions' work is done before the device goes.
    EXPECT_EQ(VK_SUCCESS, h.vk->vkQueueWaitIdle(zandle_vk::try_unbox_VkQueue(h.queue)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLifetimeRace,
    ::testing::Values(Row{"PoolDestroyVsFlush", Use::Flush, Destroy::Pool, 300},
                      Row{"FreeVsFlush", Use::Flush, Destroy::Free, 300},
                      Row{"PoolDestroyVsAuxFlush", Use::AuxFlush, Destroy::Pool, 300},
                      Row{"PoolDestroyVsBegin", Use::Begin, Destroy::Pool, 300},
                      Row{"FreeVsEnd", Use::End, Destroy::Free, 300},
                      Row{"PoolDestroyVsEnd", Use::End, Destroy::Pool, 300},
                      Row{"PoolDestroyVsSubmit", Use::Submit, Destroy::Pool, 300},
                      Row{"FreeVsSubmit", Use::Submit, Destroy::Free, 300}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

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
