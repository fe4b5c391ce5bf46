// Device-memory allocate/free pairs through the accounting allocator, with the process's event
// consumer and its worker, against the same pairs made on the driver directly, on lavapipe. Each
// iteration runs a batch of each side by side; the counters give the time per pair of both, the
// time the allocator adds and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "tests/support/LavapipeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;

nimbrel::test::LavapipeDevice* lavapipe() {
    static nimbrel::test::LavapipeDevice* device = [] {
        setenv("VK_ICD_FILENAMES", NIMBREL_LAVAPIPE_ICD, 0);
        return nimbrel::test::LavapipeDevice::get();
    }();
    return device;
}

void BM_AllocateFreePair(benchmark::State& state) {
    nimbrel::test::LavapipeDevice* vk = lavapipe();
    if (!vk) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const zandle_vk::VulkanDispatch& table = vk->deviceTable;
    // The worker starts before the clock, for both sides.
    std::unique_ptr<zandle_vk::MemoryAllocationEventConsumerVk> consumer =
        zandle_vk::createMemoryAllocationEventConsumerVk(nullptr);
    zandle_vk::MemoryAllocatorVk allocator(vk->device, vk->physicalDevice, &vk->instanceTable,
                                           &vk->deviceTable, VK_API_VERSION_1_1, consumer.get(),
                                           std::nullopt, false);
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = static_cast<VkDeviceSize>(state.range(0));
    info.memoryTypeIndex = vk->memoryType(~0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::plain("vk_memory_bench"), &info, nullptr};

    Clock::duration direct{};
    Clock::duration accounted{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            VkDeviceMemory memory = VK_NULL_HANDLE;
            if (table.vkAllocateMemory(vk->device, &info, nullptr, &memory) != VK_SUCCESS) {
                state.SkipWithError("vkAllocateMemory failed");
                return;
            }
            table.vkFreeMemory(vk->device, memory, nullptr);
        }
        const Clock::time_point middle = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            VkDeviceMemory memory = VK_NULL_HANDLE;
            if (allocator.allocate(request, nullptr, &memory) != VK_SUCCESS) {
                state.SkipWithError("allocate failed");
                return;
            }
            allocator.free(memory, nullptr);
        }
        const Clock::time_point end = Clock::now();
        direct += middle - start;
        accounted += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const double pairs = static_cast<double>(state.iterations()) * kBatch;
    const double directNs = std::chrono::duration<double, std::nano>(direct).count() / pairs;
    const double accountedNs = std::chrono::duration<double, std::nano>(accounted).count() / pairs;
    state.counters["direct_ns"] = directNs;
    state.counters["allocator_ns"] = accountedNs;
    state.counters["added_ns"] = accountedNs - directNs;
    state.counters["ratio"] = accountedNs / directNs;
    state.SetItemsProcessed(static_cast<int64_t>(pairs) * 2);
}

// 1 MiB first: a large block the process frees before can raise the C library's threshold for
// mapping blocks of their own, which changes what a 1 MiB pair costs the driver.
BENCHMARK(BM_AllocateFreePair)->Arg(1 << 20)->Arg(64 << 10)->UseManualTime();

}  // namespace
