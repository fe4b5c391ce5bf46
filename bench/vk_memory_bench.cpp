// Device-memory allocate/free pairs through the accounting allocator as a guest device has it
// (Vulkan 1.1, heap budgets tracked, since lavapipe has VK_EXT_memory_budget; the process's event
// consumer with its worker and a metrics logger; a guest process's tag), against the same pairs
// made on the driver directly, and against the floor the accounting cannot go below, step by
// step: the pair with the two heap-budget queries its events carry (one after the allocation,
// one before the free), made directly; then the allocator building both events and handing them
// to a consumer that lets each go at once; then a consumer that puts each in a ring, as the
// process's consumer does, for a thread of its own that takes them every millisecond and lets
// them go (the hand-over to another thread, short of the accounting there). Each iteration runs
// a batch of each, in turn first; the counters give the time per pair of each, the time the
// allocator adds and its ratios to all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Metrics.h"
#include "base/System.h"
#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/MemoryEventRing.h"
#include "tests/support/LavapipeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks at every event the allocator built and lets it be.
class DroppingConsumer : public zandle_vk::MemoryAllocationEventConsumerVk {
public:
    void consumeEvent(std::unique_ptr<zandle_vk::MemoryEvent> event) override {
        benchmark::DoNotOptimize(event.get());
    }
    void consumeEventCopy(const zandle_vk::MemoryEvent& event) override {
        benchmark::DoNotOptimize(&event);
    }
    void requestReport() override {}
    void setReportPath(std::string) override {}
};

// Puts every event in a ring as the process's consumer does, stamped, and has a thread of its own
// take them and let them go, gathering as the process's worker does: the hand-over to another
// thread without the accounting that follows it there.
class BareThreadRingConsumer : public zandle_vk::MemoryAllocationEventConsumerVk {
public:
    BareThreadRingConsumer() : mTaker([this] { takeUntilStopped(); }) {}
    ~BareThreadRingConsumer() override {
        mStop.store(true);
        mTaker.join();
    }
    void consumeEvent(std::unique_ptr<zandle_vk::MemoryEvent> event) override {
        if (event) consumeEventCopy(*event);
    }
    void consumeEventCopy(const zandle_vk::MemoryEvent& event) override {
        while (mRing.put(event, tavoro::base::coarseWallClockUs()) ==
               zandle_vk::MemoryEventRing::PutResult::Full) {
            std::this_thread::yield();
        }
    }
    void requestReport() override {}
    void setReportPath(std::string) override {}

private:
    void takeUntilStopped() {
        while (!mStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            zandle_vk::MemoryEvent* taken = nullptr;
            uint64_t timestamp = 0;
            while (mRing.take(taken, timestamp) !=
                   zandle_vk::MemoryEventRing::TakeResult::Empty) {
                benchmark::DoNotOptimize(taken);
            }
            mRing.releaseTaken();
        }
    }

    zandle_vk::MemoryEventRing mRing{
        zandle_vk::MemoryAllocationEventConsumerVkImpl::kDefaultRingSlots};
    std::atomic<bool> mStop{false};
    std::thread mTaker;
};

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
    const zandle_vk::VulkanDispatch& instance = vk->instanceTable;
    if (!instance.vkGetPhysicalDeviceMemoryProperties2) {
        state.SkipWithError("no vkGetPhysicalDeviceMemoryProperties2");
        return;
    }
    // The worker starts before the clock, for every side.
    // One consumer for every run, as the process has one: its ring of recent events is a large
    // block, and one freed between runs would raise the C library's threshold for mapping
    // blocks of their own, which changes what a 1 MiB pair costs the driver.
    static tavoro::base::MetricsLoggerImpl metrics;
    static zandle_vk::MemoryAllocationEventConsumerVk* consumer =
        zandle_vk::createMemoryAllocationEventConsumerVk(&metrics).release();
    VkPhysicalDeviceMemoryProperties properties{};
    instance.vkGetPhysicalDeviceMemoryProperties(vk->physicalDevice, &properties);
    zandle_vk::MemoryAllocatorVk allocator(vk->device, vk->physicalDevice, &instance, &table,
                                           VK_API_VERSION_1_1, consumer, properties,
                                           /*trackMemoryBudget=*/true);
    DroppingConsumer dropping;
    zandle_vk::MemoryAllocatorVk building(vk->device, vk->physicalDevice, &instance, &table,
                                          VK_API_VERSION_1_1, &dropping, properties,
                                          /*trackMemoryBudget=*/true);
    BareThreadRingConsumer bareThread;
    zandle_vk::MemoryAllocatorVk handed(vk->device, vk->physicalDevice, &instance, &table,
                                        VK_API_VERSION_1_1, &bareThread, properties,
                                        /*trackMemoryBudget=*/true);
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = static_cast<VkDeviceSize>(state.range(0));
    info.memoryTypeIndex = vk->memoryType(~0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::guestProcess("com.example.guest"), &info, nullptr};

    // The budget query an event's lists come from.
    auto queryBudget = [&] {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 queried{};
        queried.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        queried.pNext = &budget;
        instance.vkGetPhysicalDeviceMemoryProperties2(vk->physicalDevice, &queried);
        benchmark::DoNotOptimize(budget.heapBudget[0]);
    };
    bool failed = false;
    auto directPairs = [&](bool withBudgets) {
        for (int i = 0; i < kBatch; ++i) {
            VkDeviceMemory memory = VK_NULL_HANDLE;
            if (table.vkAllocateMemory(vk->device, &info, nullptr, &memory) != VK_SUCCESS) {
                failed = true;
                return;
            }
            if (withBudgets) queryBudget();
            if (withBudgets) queryBudget();
            table.vkFreeMemory(vk->device, memory, nullptr);
        }
    };
    auto allocatorPairs = [&](const zandle_vk::MemoryAllocatorVk& through) {
        for (int i = 0; i < kBatch; ++i) {
            VkDeviceMemory memory = VK_NULL_HANDLE;
            if (through.allocate(request, nullptr, &memory) != VK_SUCCESS) {
                failed = true;
                return;
            }
            through.free(memory, nullptr);
        }
    };
    constexpr int kSides = 5;
    Clock::duration sides[kSides]{};
    const std::function<void()> runs[kSides] = {
        [&] { directPairs(false); }, [&] { directPairs(true); },
        [&] { allocatorPairs(building); }, [&] { allocatorPairs(handed); },
        [&] { allocatorPairs(allocator); }};
    int64_t iteration = 0;
    for (auto _ : state) {
        Clock::duration total{};
        for (int k = 0; k < kSides; ++k) {
            const int side = static_cast<int>((iteration + k) % kSides);
            const Clock::time_point start = Clock::now();
            runs[side]();
            const Clock::duration took = Clock::now() - start;
            sides[side] += took;
            total += took;
        }
        ++iteration;
        if (failed) {
            state.SkipWithError("an allocation failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(total).count());
    }
    const double pairs = static_cast<double>(state.iterations()) * kBatch;
    auto perPair = [&](int side) {
        return std::chrono::duration<double, std::nano>(sides[side]).count() / pairs;
    };
    const double directNs = perPair(0);
    const double floorNs = perPair(1);
    const double builtNs = perPair(2);
    const double handedNs = perPair(3);
    const double accountedNs = perPair(4);
    state.counters["direct_ns"] = directNs;
    state.counters["floor_ns"] = floorNs;
    state.counters["events_built_ns"] = builtNs;
    state.counters["built_ratio"] = builtNs / directNs;
    state.counters["handed_over_ns"] = handedNs;
    state.counters["handed_over_ratio"] = handedNs / directNs;
    state.counters["over_handed_over"] = accountedNs / handedNs;
    state.counters["allocator_ns"] = accountedNs;
    state.counters["added_ns"] = accountedNs - directNs;
    state.counters["ratio"] = accountedNs / directNs;
    state.counters["floor_ratio"] = floorNs / directNs;
    state.counters["over_floor"] = accountedNs / floorNs;
    state.counters["over_built"] = accountedNs / builtNs;
    state.SetItemsProcessed(static_cast<int64_t>(pairs) * 2);
}

// 1 MiB first: a large block the process frees before can raise the C library's threshold for
// mapping blocks of their own, which changes what a 1 MiB pair costs the driver.
BENCHMARK(BM_AllocateFreePair)->Arg(1 << 20)->Arg(64 << 10)->UseManualTime();

}  // namespace
