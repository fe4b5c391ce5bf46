// The table-override helper on lavapipe: overrides reach the driver underneath, injected
// results, the stand-ins, and calls from several threads.
#include "tests/support/VulkanDispatchOverrides.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/LavapipeDevice.h"

namespace nimbrel::test {
namespace {

using zandle_vk::VulkanDispatch;

class DispatchOverridesTest : public testing::Test {
protected:
    void SetUp() override {
        vk = LavapipeDevice::get();
        // A fatal failure in SetUp keeps the test body from running, so the bodies use vk without
        // checking it.
        ASSERT_NE(vk, nullptr);
    }

    // Passing ~0u accepts any memory type index, leaving the property flags as the only filter.
    // Host-coherent memory lets a test write and read through a mapping without flush or
    // invalidate calls.
    VkMemoryAllocateInfo hostMemory(VkDeviceSize size) const {
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = size;
        info.memoryTypeIndex = vk->memoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        return info;
    }

    LavapipeDevice* vk = nullptr;
};

TEST_F(DispatchOverridesTest, OverridesReachTheDriverInjectAndRestore) {
    // Declared outside the block because the test function holds a reference to it and must not
    // outlive it.
    std::atomic<int> calls{0};
    {
        VulkanDispatchOverrides o(vk->deviceTable);
        o.override<&VulkanDispatch::vkAllocateMemory>(
            [&](VkDevice device, const VkMemoryAllocateInfo* info,
                const VkAllocationCallbacks* callbacks, VkDeviceMemory* memory) {
                ++calls;
                // Goes through underlying(), not table(): the table's member leads back to this
                // function, so calling it here would recurse without end.
                return o.underlying().vkAllocateMemory(device, info, callbacks, memory);
            });
        VulkanDispatch* table = o.table();
        // Only the overridden member differs from the driver's pointer; its neighbours are still
        // plain copies.
        EXPECT_NE(table->vkAllocateMemory, vk->deviceTable.vkAllocateMemory);
        EXPECT_EQ(table->vkFreeMemory, vk->deviceTable.vkFreeMemory);

        const VkMemoryAllocateInfo info = hostMemory(4096);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_EQ(table->vkAllocateMemory(vk->device, &info, nullptr, &memory), VK_SUCCESS);
        EXPECT_NE(memory, VK_NULL_HANDLE);
        EXPECT_EQ(calls, 1);
        table->vkFreeMemory(vk->device, memory, nullptr);

        // An injected result replaces the earlier override; the driver is not reached.
        o.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        // Cleared because it still holds the freed handle; the check below can then show that an
        // injected failure leaves the output parameter unwritten.
        memory = VK_NULL_HANDLE;
        EXPECT_EQ(table->vkAllocateMemory(vk->device, &info, nullptr, &memory),
                  VK_ERROR_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(memory, VK_NULL_HANDLE);
        EXPECT_EQ(calls, 1);

        // One restore is enough after two overrides, since the second reused the member's existing
        // claim instead of adding another.
        o.restore<&VulkanDispatch::vkAllocateMemory>();
        EXPECT_EQ(table->vkAllocateMemory, vk->deviceTable.vkAllocateMemory);
        // Left in place on purpose at the end of the block: vkAllocateMemory's slot was freed by
        // restore, while this one is freed by the destructor.
        o.fail<&VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
    }
    // The slots were freed: a later table may claim both members again.
    VulkanDispatchOverrides again(vk->deviceTable);
    // A slot still owned by another table would abort the process here. The result code differs
    // from the earlier ones, so the answer below can only come from this new override.
    again.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_TOO_MANY_OBJECTS);
    again.fail<&VulkanDispatch::vkMapMemory>(VK_ERROR_TOO_MANY_OBJECTS);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkMemoryAllocateInfo info = hostMemory(4096);
    EXPECT_EQ(again.table()->vkAllocateMemory(vk->device, &info, nullptr, &memory),
              VK_ERROR_TOO_MANY_OBJECTS);
}

TEST_F(DispatchOverridesTest, ASecondLiveClaimOfOneMemberEndsTheTest) {
    // The statement runs in a child process, so the abort and the claim made by first do not touch
    // this process's slots. Building two tables is allowed; it is the second fail on the same
    // member that finds a different owner, prints the message to stderr and aborts.
    EXPECT_DEATH(
        {
            VulkanDispatchOverrides first(vk->deviceTable);
            VulkanDispatchOverrides second(vk->deviceTable);
            first.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_UNKNOWN);
            second.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_UNKNOWN);
        },
        "vkAllocateMemory: overridden by another live table already");
}

TEST_F(DispatchOverridesTest, CallsFromEightThreadsWhileAnotherMemberChanges) {
    VulkanDispatchOverrides o(vk->deviceTable);
    std::atomic<int> calls{0};
    // Installed before the threads start, because setting a member writes the table they read. The
    // counter is atomic since the function runs on eight threads at once.
    o.override<&VulkanDispatch::vkGetDeviceQueue>(
        [&](VkDevice device, uint32_t family, uint32_t index, VkQueue* queue) {
            ++calls;
            o.underlying().vkGetDeviceQueue(device, family, index, queue);
        });
    const VulkanDispatch* table = o.table();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                VkQueue queue = VK_NULL_HANDLE;
                table->vkGetDeviceQueue(vk->device, 0, 0, &queue);
                EXPECT_EQ(queue, vk->queue);
            }
        });
    }
    // The workers read only vkGetDeviceQueue, so rewriting another member and its separate slot
    // does not race with them. The list of claims is touched by this thread alone.
    for (int i = 0; i < 50; ++i) {
        o.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_OUT_OF_HOST_MEMORY);
        o.restore<&VulkanDispatch::vkAllocateMemory>();
    }
    // Joining must come before o is destroyed, which would empty the slot and rewrite the member
    // while workers still call through it.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 8 * 200);
}

TEST_F(DispatchOverridesTest, MemoryBudgetStandInFillsTheChainOverTheDriversProperties) {
    VulkanDispatchOverrides o(vk->instanceTable);
    // Values derived from the driver's own heaps show that the callback receives properties
    // already filled in: a heap of 8 GiB gets a budget of 4 GiB, and heap 1 a usage of 1001.
    standInMemoryBudget(o, [](const VkPhysicalDeviceMemoryProperties& properties,
                              VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget) {
        for (uint32_t i = 0; i < properties.memoryHeapCount; ++i) {
            budget->heapBudget[i] = properties.memoryHeaps[i].size / 2;
            budget->heapUsage[i] = 1000 + i;
        }
    });
    VkPhysicalDeviceMemoryProperties plain{};
    vk->instanceTable.vkGetPhysicalDeviceMemoryProperties(vk->physicalDevice, &plain);
    ASSERT_GT(plain.memoryHeapCount, 0u);

    // The two names have separate slots holding copies of the same function, so both are checked.
    for (auto query : {o.table()->vkGetPhysicalDeviceMemoryProperties2,
                       o.table()->vkGetPhysicalDeviceMemoryProperties2KHR}) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        properties.pNext = &budget;
        query(vk->physicalDevice, &properties);
        EXPECT_EQ(properties.pNext, &budget);
        EXPECT_EQ(properties.memoryProperties.memoryHeapCount, plain.memoryHeapCount);
        EXPECT_EQ(properties.memoryProperties.memoryTypes[0].propertyFlags,
                  plain.memoryTypes[0].propertyFlags);
        EXPECT_EQ(budget.heapBudget[0], plain.memoryHeaps[0].size / 2);
        EXPECT_EQ(budget.heapUsage[0], 1000u);

        // Without the budget structure the driver alone answers.
        VkPhysicalDeviceMemoryProperties2 bare{};
        bare.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        query(vk->physicalDevice, &bare);
        EXPECT_EQ(bare.memoryProperties.memoryHeaps[0].size, plain.memoryHeaps[0].size);
    }
}

TEST_F(DispatchOverridesTest, QueueCheckpointStandInCountsThenFills) {
    VulkanDispatchOverrides o(vk->deviceTable);
    // Only the addresses matter, as distinct marker values.
    char a = 0, b = 0;
    standInQueueCheckpoints(o, {{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, &a},
                                {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, nullptr},
                                {VK_PIPELINE_STAGE_TRANSFER_BIT, &b}});
    uint32_t count = 0;
    o.table()->vkGetQueueCheckpointDataNV(vk->queue, &count, nullptr);
    EXPECT_EQ(count, 3u);
    std::vector<VkCheckpointDataNV> data(2, {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr,
                                             VK_PIPELINE_STAGE_NONE, nullptr});
    count = 2;  // room for two of three
    o.table()->vkGetQueueCheckpointDataNV(vk->queue, &count, data.data());
    // The smaller of 2 offered and 3 available. Fatal on mismatch, because the checks below index
    // the array.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(data[0].sType, VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV);
    EXPECT_EQ(data[0].stage, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    EXPECT_EQ(data[0].pCheckpointMarker, &a);
    EXPECT_EQ(data[1].stage, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    EXPECT_EQ(data[1].pCheckpointMarker, nullptr);
}

TEST_F(DispatchOverridesTest, BufferMarkerStandInWritesWhenTheCommandBufferRuns) {
    VulkanDispatchOverrides o(vk->deviceTable);
    standInBufferMarkers(o);
    const VulkanDispatch& d = *o.table();

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 64;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkCreateBuffer(vk->device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements req{};
    d.vkGetBufferMemoryRequirements(vk->device, buffer, &req);
    // The driver may require more than the 64 bytes asked for, so the allocation takes its
    // reported size.
    const VkMemoryAllocateInfo info = hostMemory(req.size);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkAllocateMemory(vk->device, &info, nullptr, &memory), VK_SUCCESS);
    ASSERT_EQ(d.vkBindBufferMemory(vk->device, buffer, memory, 0), VK_SUCCESS);
    void* mapped = nullptr;
    ASSERT_EQ(d.vkMapMemory(vk->device, memory, 0, 64, 0, &mapped), VK_SUCCESS);
    // Zeroed so that words the markers do not touch have a known value.
    std::memset(mapped, 0, 64);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkCreateCommandPool(vk->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cbInfo{};
    cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbInfo.commandPool = pool;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkAllocateCommandBuffers(vk->device, &cbInfo, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(d.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    // Byte offsets 16 and 20 are the 32-bit words 4 and 5. Being adjacent, they would expose a
    // write wider than 4 bytes.
    d.vkCmdWriteBufferMarkerAMD(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, buffer, 16, 0x12345678u);
    d.vkCmdWriteBufferMarkerAMD(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, buffer, 20, 0x9abcdef0u);
    ASSERT_EQ(d.vkEndCommandBuffer(cb), VK_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t*>(mapped)[4], 0u);  // recorded, not yet run

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    ASSERT_EQ(d.vkQueueSubmit(vk->queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The device must be finished before the mapping is read and before the objects below are
    // destroyed.
    ASSERT_EQ(d.vkQueueWaitIdle(vk->queue), VK_SUCCESS);
    const auto* words = static_cast<const uint32_t*>(mapped);
    // Words 3 and 6 border the two markers and must remain zero.
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(words[4], 0x12345678u);
    EXPECT_EQ(words[5], 0x9abcdef0u);
    EXPECT_EQ(words[6], 0u);

    // Destroying the pool also frees its command buffer; freeing the memory at the end also ends
    // the mapping.
    d.vkDestroyCommandPool(vk->device, pool, nullptr);
    d.vkDestroyBuffer(vk->device, buffer, nullptr);
    d.vkFreeMemory(vk->device, memory, nullptr);
}

}  // namespace
}  // namespace nimbrel::test
