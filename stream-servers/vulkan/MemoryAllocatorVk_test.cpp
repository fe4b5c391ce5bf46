// The allocator on lavapipe, with a consumer that keeps what it is handed.
#include "stream-servers/vulkan/MemoryAllocatorVk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>
#include <map>
#include <mutex>
#include <thread>

#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/RecordingTraceBackend.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace zandle_vk {
namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::VulkanDispatchOverrides;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Keeps a copy of each event in order of arrival, so a test can pick events by index: 0 is the
// start-up event sent by the allocator's constructor, and the calls follow from 1 on. The
// allocator only borrows its consumer, so a test declares this object first and it is destroyed
// last.
class RecordingConsumer : public MemoryAllocationEventConsumerVk {
public:
    void consumeEvent(std::unique_ptr<MemoryEvent> event) override {
        std::lock_guard<std::mutex> lock(mLock);
        // The event passed in is owned by this call and does not outlive it; the copy does.
        mEvents.push_back(*event);
    }
    void requestReport() override {}
    void setReportPath(std::string) override {}

    // The copy is taken under the lock, so a list a test already holds stays as it was when later
    // calls add events. To see those, the test has to ask again.
    std::vector<MemoryEvent> events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }

private:
    std::mutex mLock;
    std::vector<MemoryEvent> mEvents;
};

class MemoryAllocatorVkTest : public testing::Test {
protected:
    void SetUp() override {
        mLavapipe = LavapipeDevice::get();
        // The fixture borrows the device and does not destroy it. When there is none, this fatal
        // failure makes gtest skip the test body, so the tests use mLavapipe without checking it.
        ASSERT_NE(mLavapipe, nullptr);
    }

    // A null table stands for lavapipe's own. A table that is passed in is kept by pointer, so the
    // tests declare their VulkanDispatchOverrides before the allocator. The default version is the
    // lowest one that has events.
    std::unique_ptr<MemoryAllocatorVk> makeAllocator(
        MemoryAllocationEventConsumerVk* consumer, uint32_t apiVersion = VK_API_VERSION_1_1,
        const VulkanDispatch* instanceTable = nullptr, const VulkanDispatch* deviceTable = nullptr,
        bool trackBudget = false,
        const std::optional<VkPhysicalDeviceMemoryProperties>& override = std::nullopt) {
        return std::make_unique<MemoryAllocatorVk>(
            mLavapipe->device, mLavapipe->physicalDevice,
            instanceTable ? instanceTable : &mLavapipe->instanceTable,
            deviceTable ? deviceTable : &mLavapipe->deviceTable, apiVersion, consumer, override,
            trackBudget);
    }

    // Asks the driver directly rather than through an allocator, which makes the result an
    // independent value to compare deviceUuid() with.
    DeviceUuid lavapipeUuid() const {
        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        // The UUID is not part of the core properties; the driver fills `id` because it is chained
        // here.
        properties.pNext = &id;
        mLavapipe->instanceTable.vkGetPhysicalDeviceProperties2(mLavapipe->physicalDevice,
                                                                &properties);
        DeviceUuid uuid;
        std::memcpy(uuid.data(), id.deviceUUID, VK_UUID_SIZE);
        return uuid;
    }

    // Type 0 fits lavapipe, which has a single memory type. Other indices are used only in infos
    // that play the guest's request and do not reach the driver.
    static VkMemoryAllocateInfo info(VkDeviceSize size, uint32_t type = 0) {
        VkMemoryAllocateInfo i{};
        i.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        i.allocationSize = size;
        i.memoryTypeIndex = type;
        return i;
    }

    LavapipeDevice* mLavapipe = nullptr;
};

// Compared for equality and not as a mask: one property bit more or less on the driver's type
// fails the tests.
constexpr uint32_t kLavapipeTypeFlags =
    VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

TEST_F(MemoryAllocatorVkTest, EachCallIsDescribed) {
    RecordingConsumer consumer;
    auto allocator = makeAllocator(&consumer);
    std::vector<MemoryEvent> events = consumer.events();
    // No call has been made yet, so this event can only come from the constructor.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<StartupEvent>(events[0]));
    // A copy, because `events` is assigned again further down and a reference into the old list
    // would dangle. The UUID is still compared after that.
    const StartupEvent startup = std::get<StartupEvent>(events[0]);
    EXPECT_EQ(startup.deviceUuid, lavapipeUuid());
    EXPECT_EQ(allocator->deviceUuid(), startup.deviceUuid);
    ASSERT_EQ(startup.memoryProperties.memoryTypeCount, 1u);
    EXPECT_EQ(startup.memoryProperties.memoryTypes[0].propertyFlags, kLavapipeTypeFlags);
    ASSERT_EQ(startup.memoryProperties.memoryHeapCount, 1u);
    EXPECT_EQ(startup.memoryProperties.memoryHeaps[0].size, 2ull << 30);
    EXPECT_EQ(startup.memoryProperties.memoryHeaps[0].flags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    // With no override the filtered properties are the device's own. The comparison covers the
    // whole structure, including the array entries past the two counts.
    EXPECT_EQ(std::memcmp(&startup.filteredMemoryProperties, &startup.memoryProperties,
                          sizeof(VkPhysicalDeviceMemoryProperties)),
              0);
    // No VK_EXT_memory_budget on lavapipe, and no tracking asked.
    EXPECT_FALSE(startup.heapBudgets);
    EXPECT_FALSE(startup.heapUsages);

    const VkMemoryAllocateInfo used = info(65536);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(allocator->allocate({AllocationTag::plain("test: 64 KiB"), &used, nullptr}, nullptr,
                                  &memory),
              VK_SUCCESS);
    allocator->free(memory, nullptr);
    events = consumer.events();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<AllocationEvent>(events[1]));
    const AllocationEvent& a = std::get<AllocationEvent>(events[1]);
    EXPECT_EQ(a.tag.text(), "test: 64 KiB");
    // The driver gives out the handle during the call, so the event can only be completed after
    // vkAllocateMemory has returned.
    EXPECT_EQ(a.memory, memory);
    EXPECT_EQ(a.result, VK_SUCCESS);
    EXPECT_EQ(a.deviceUuid, startup.deviceUuid);
    // Without an intended info, what was asked is what was used.
    EXPECT_EQ(a.intendedAllocationSize, 65536u);
    EXPECT_EQ(a.allocationSize, 65536u);
    EXPECT_EQ(a.intendedMemoryTypeIndex, 0u);
    EXPECT_EQ(a.memoryTypeIndex, 0u);
    EXPECT_EQ(a.intendedMemoryPropertyFlags, kLavapipeTypeFlags);
    EXPECT_EQ(a.memoryPropertyFlags, kLavapipeTypeFlags);
    EXPECT_EQ(a.intendedHeapIndex, 0u);
    EXPECT_EQ(a.heapIndex, 0u);
    EXPECT_EQ(a.intendedHeapFlags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    EXPECT_EQ(a.heapFlags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    EXPECT_FALSE(a.heapBudgets);
    ASSERT_TRUE(std::holds_alternative<FreeEvent>(events[2]));
    const FreeEvent& f = std::get<FreeEvent>(events[2]);
    EXPECT_EQ(f.memory, memory);
    EXPECT_EQ(f.deviceUuid, startup.deviceUuid);
    // A free is given a handle and no tag, so the allocator leaves the id at 0. Matching the
    // handle to its tag is left to the consumer's side.
    EXPECT_EQ(f.tagId, 0u);
    EXPECT_FALSE(f.heapBudgets);
}

// The event a thread fills again for each call carries only that call's values.
TEST_F(MemoryAllocatorVkTest, ReusedEventsCarryNothingOfTheirLastUse) {
    RecordingConsumer consumer;
    auto allocator = makeAllocator(&consumer, VK_API_VERSION_1_1, nullptr, nullptr,
                                   /*trackBudget=*/true);
    const VkMemoryAllocateInfo first = info(65536);
    const VkMemoryAllocateInfo second = info(4096);
    // The first allocation asks for 1000 bytes and uses 65536; the second has no intended info and
    // uses 4096. A size left over from the first would therefore show up as 1000 or 65536 in the
    // second event.
    VkMemoryAllocateInfo intended = second;
    intended.allocationSize = 1000;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(allocator->allocate({AllocationTag::plain("a host component's long tag"), &first,
                                   &intended},
                                  nullptr, &memory),
              VK_SUCCESS);
    allocator->free(memory, nullptr);
    // Differs from the first call in the kind of tag, the length of its text and the missing
    // intended info, so each of these has to be replaced and not just partly overwritten.
    ASSERT_EQ(allocator->allocate({AllocationTag::guestProcess("g"), &second, nullptr}, nullptr,
                                  &memory),
              VK_SUCCESS);
    allocator->free(memory, nullptr);

    const std::vector<MemoryEvent> events = consumer.events();
    ASSERT_EQ(events.size(), 5u);
    // The order is start-up, allocation, free, allocation, free, which puts the second allocation
    // at 3 and its free at 4.
    ASSERT_TRUE(std::holds_alternative<AllocationEvent>(events[3]));
    const AllocationEvent& a = std::get<AllocationEvent>(events[3]);
    EXPECT_EQ(a.tag.text(), "(Guest Process) g");
    EXPECT_EQ(a.memory, memory);
    EXPECT_EQ(a.intendedAllocationSize, 4096u);
    EXPECT_EQ(a.allocationSize, 4096u);
    const auto& firstAllocation = std::get<AllocationEvent>(events[1]);
    ASSERT_TRUE(firstAllocation.heapBudgets.has_value() && a.heapBudgets.has_value());
    // A list that was appended to instead of being refilled would be longer the second time.
    EXPECT_EQ(a.heapBudgets->size(), firstAllocation.heapBudgets->size());
    ASSERT_TRUE(std::holds_alternative<FreeEvent>(events[4]));
    const FreeEvent& f = std::get<FreeEvent>(events[4]);
    EXPECT_EQ(f.memory, memory);
    EXPECT_EQ(f.tagId, 0u);
    ASSERT_TRUE(f.heapBudgets.has_value());
    EXPECT_EQ(f.heapBudgets->size(), firstAllocation.heapBudgets->size());
}

TEST_F(MemoryAllocatorVkTest, IntendedValuesComeFromThePresentedProperties) {
    // A guest's view: two types, the second host-visible only, in a second heap.
    VkPhysicalDeviceMemoryProperties presented{};
    presented.memoryTypeCount = 2;
    presented.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    // Index 1 exists only in this view, since the device has one type. Looking it up in the
    // device's own table could not give the flags and heap expected below.
    presented.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
    presented.memoryHeapCount = 2;
    presented.memoryHeaps[0] = {1ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    presented.memoryHeaps[1] = {1ull << 30, 0};
    RecordingConsumer consumer;
    auto allocator = makeAllocator(&consumer, VK_API_VERSION_1_1, nullptr, nullptr, false, presented);
    EXPECT_EQ(allocator->filteredMemoryProperties().memoryTypeCount, 2u);
    EXPECT_EQ(allocator->memoryProperties().memoryTypeCount, 1u);

    const VkMemoryAllocateInfo used = info(8192);
    // Asked: 5000 bytes of type 1. Used: 8192 bytes of type 0. Size, type, flags and heap index
    // all differ between the two, so a mix-up of the intended and the used side is noticed.
    const VkMemoryAllocateInfo asked = info(5000, 1);
    // A type index past every table, as a guest may send.
    const VkMemoryAllocateInfo stray = info(4096, 77);
    VkDeviceMemory memory[2] = {};
    ASSERT_EQ(allocator->allocate({AllocationTag::guestProcess("app"), &used, &asked}, nullptr,
                                  &memory[0]),
              VK_SUCCESS);
    // Succeeds although the asked type does not exist: the driver is given `used`, and `stray`
    // serves only to describe the request.
    ASSERT_EQ(allocator->allocate({AllocationTag::guestProcess("app"), &used, &stray}, nullptr,
                                  &memory[1]),
              VK_SUCCESS);
    for (VkDeviceMemory m : memory) allocator->free(m, nullptr);

    const std::vector<MemoryEvent> events = consumer.events();
    ASSERT_EQ(events.size(), 5u);
    const StartupEvent& startup = std::get<StartupEvent>(events[0]);
    EXPECT_EQ(startup.filteredMemoryProperties.memoryTypeCount, 2u);
    EXPECT_EQ(startup.memoryProperties.memoryTypeCount, 1u);
    const AllocationEvent& a = std::get<AllocationEvent>(events[1]);
    EXPECT_EQ(a.tag.text(), "(Guest Process) app");
    EXPECT_EQ(a.intendedAllocationSize, 5000u);
    EXPECT_EQ(a.allocationSize, 8192u);
    EXPECT_EQ(a.intendedMemoryTypeIndex, 1u);
    // Type 1 of the presented view is host-visible only and lies in heap 1, whose flags are 0.
    EXPECT_EQ(a.intendedMemoryPropertyFlags, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    EXPECT_EQ(a.intendedHeapIndex, 1u);
    EXPECT_EQ(a.intendedHeapFlags, 0u);
    // Type 0 of the presented view is device-local only, so finding the four lavapipe flags here
    // shows that the used values are looked up in the device's own properties.
    EXPECT_EQ(a.memoryPropertyFlags, kLavapipeTypeFlags);
    EXPECT_EQ(a.heapFlags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    const AllocationEvent& s = std::get<AllocationEvent>(events[2]);
    // The index is reported as it was sent, but no table may be read with it. The flags become 0
    // and the heap becomes VK_MAX_MEMORY_HEAPS, one past the last valid heap index, so it cannot
    // be mistaken for heap 0.
    EXPECT_EQ(s.intendedMemoryTypeIndex, 77u);
    EXPECT_EQ(s.intendedMemoryPropertyFlags, 0u);
    EXPECT_EQ(s.intendedHeapIndex, VK_MAX_MEMORY_HEAPS);
    EXPECT_EQ(s.intendedHeapFlags, 0u);
}

TEST_F(MemoryAllocatorVkTest, BelowVulkan11ThereAreNoEvents) {
    RecordingConsumer consumer;
    VulkanDispatchOverrides device(mLavapipe->deviceTable);
    device.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Only the construction is captured, because the message belongs to it and not to the later
    // calls.
    CaptureStderr();
    auto allocator = makeAllocator(&consumer, VK_API_VERSION_1_0, nullptr, device.table());
    const std::string log = GetCapturedStderr();
    const std::string line = "Memory Allocation events not supported below Vulkan 1.1";
    // Has to be fatal: if the line were missing, find and rfind would both return npos and the
    // check for a single occurrence would pass.
    ASSERT_THAT(log, HasSubstr(line));
    EXPECT_EQ(log.find(line), log.rfind(line));

    const VkMemoryAllocateInfo used = info(4096);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The driver's error must come back unchanged in this mode too, where no event would reveal
    // it.
    EXPECT_EQ(allocator->allocate({AllocationTag::plain("t"), &used, nullptr}, nullptr, &memory),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The allocator keeps a pointer to this table, so the change reaches it without building a new
    // one.
    device.restore<&VulkanDispatch::vkAllocateMemory>();
    ASSERT_EQ(allocator->allocate({AllocationTag::plain("t"), &used, nullptr}, nullptr, &memory),
              VK_SUCCESS);
    allocator->free(memory, nullptr);
    EXPECT_THAT(consumer.events(), IsEmpty());
}

TEST_F(MemoryAllocatorVkTest, AFailedAllocationIsDescribedWithItsResult) {
    RecordingConsumer consumer;
    VulkanDispatchOverrides device(mLavapipe->deviceTable);
    // The failure comes from the replaced function and not from the size, so the test does not
    // depend on how the driver treats 3 GiB on its 2 GiB heap.
    device.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_OUT_OF_HOST_MEMORY);
    auto allocator = makeAllocator(&consumer, VK_API_VERSION_1_1, nullptr, device.table());
    const VkMemoryAllocateInfo used = info(3ull << 30);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_EQ(allocator->allocate({AllocationTag::plain("big"), &used, nullptr}, nullptr, &memory),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::vector<MemoryEvent> events = consumer.events();
    // The start-up event and the failed allocation. There is no memory, hence no free.
    ASSERT_EQ(events.size(), 2u);
    const AllocationEvent& a = std::get<AllocationEvent>(events[1]);
    EXPECT_EQ(a.result, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(a.memory, VK_NULL_HANDLE);
    EXPECT_EQ(a.allocationSize, 3ull << 30);
}

TEST_F(MemoryAllocatorVkTest, WithoutAConsumerTheDeviceIsStillQueried) {
    VulkanDispatchOverrides instance(mLavapipe->instanceTable);
    int queries = 0;
    instance.override<&VulkanDispatch::vkGetPhysicalDeviceProperties2>(
        [&](VkPhysicalDevice d, VkPhysicalDeviceProperties2* p) {
            ++queries;
            // Forwards through the underlying table; a call through the overridden one would end
            // up in this lambda again.
            instance.underlying().vkGetPhysicalDeviceProperties2(d, p);
        });
    instance.override<&VulkanDispatch::vkGetPhysicalDeviceMemoryProperties2>(
        [&](VkPhysicalDevice d, VkPhysicalDeviceMemoryProperties2* p) {
            ++queries;
            instance.underlying().vkGetPhysicalDeviceMemoryProperties2(d, p);
        });
    auto allocator = makeAllocator(nullptr, VK_API_VERSION_1_1, instance.table());
    // One query for the UUID and one for the memory properties. Both are made without a consumer
    // because the accessors have to return real values anyway.
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(allocator->deviceUuid(), lavapipeUuid());
    EXPECT_EQ(allocator->memoryProperties().memoryTypes[0].propertyFlags, kLavapipeTypeFlags);

    const VkMemoryAllocateInfo used = info(4096);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(allocator->allocate({AllocationTag::plain("t"), &used, nullptr}, nullptr, &memory),
              VK_SUCCESS);
    allocator->free(memory, nullptr);
    // Still two: with nobody to describe the calls to, neither the allocation nor the free asks
    // the device for anything.
    EXPECT_EQ(queries, 2);
}

TEST_F(MemoryAllocatorVkTest, BudgetsAreListedOnlyWhenTracked) {
    VulkanDispatchOverrides instance(mLavapipe->instanceTable);
    std::atomic<uint64_t> usage{1000};
    int fills = 0;
    nimbrel::test::standInMemoryBudget(
        instance, [&](const VkPhysicalDeviceMemoryProperties& properties,
                      VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget) {
            ++fills;
            for (uint32_t i = 0; i < properties.memoryHeapCount; ++i) {
                budget->heapBudget[i] = properties.memoryHeaps[i].size / 2;
                budget->heapUsage[i] = usage;
            }
            // Each query sees 4096 bytes more than the one before, whatever is really allocated,
            // so the usage in an event tells which query it came from.
            usage += 4096;
        });
    for (bool track : {true, false}) {
        SCOPED_TRACE(track ? "tracked" : "not tracked");
        fills = 0;
        usage = 1000;
        RecordingConsumer consumer;
        auto allocator =
            makeAllocator(&consumer, VK_API_VERSION_1_1, instance.table(), nullptr, track);
        const VkMemoryAllocateInfo used = info(4096);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_EQ(allocator->allocate({AllocationTag::plain("t"), &used, nullptr}, nullptr, &memory),
                  VK_SUCCESS);
        allocator->free(memory, nullptr);
        const std::vector<MemoryEvent> events = consumer.events();
        ASSERT_EQ(events.size(), 3u);
        std::vector<HeapByteList> budgets;
        std::vector<HeapByteList> usages;
        for (const MemoryEvent& event : events) {
            // The three kinds of event have budget and usage lists under the same names, so one
            // generic lambda reads them all.
            std::visit(
                [&](const auto& e) {
                    budgets.push_back(e.heapBudgets);
                    usages.push_back(e.heapUsages);
                },
                event);
        }
        if (track) {
            EXPECT_EQ(fills, 3);
            const std::vector<uint64_t> half = {1ull << 30};
            EXPECT_EQ(budgets, std::vector<HeapByteList>(3, half));
            // One query per event: 1000 at start-up, 5096 for the allocation, 9192 for the free.
            // The free's figure is the higher one because its query is simply the third.
            EXPECT_EQ(usages, (std::vector<HeapByteList>{std::vector<uint64_t>{1000},
                                                          std::vector<uint64_t>{5096},
                                                          std::vector<uint64_t>{9192}}));
        } else {
            // No budget structure was even chained.
            EXPECT_EQ(fills, 0);
            EXPECT_EQ(budgets, std::vector<HeapByteList>(3));
            EXPECT_EQ(usages, std::vector<HeapByteList>(3));
        }
    }
}

// The driver may hand a freed handle to another thread at once: that thread's allocation event
// must come after the free's.
TEST_F(MemoryAllocatorVkTest, AHandleTheDriverReusesIsBookedAfterItsFree) {
    nimbrel::testing::RecordingTraceBackend trace;
    // An invented handle that the replaced functions give out and take back; the real driver does
    // not see it.
    const VkDeviceMemory reused = reinterpret_cast<VkDeviceMemory>(uint64_t{0x1000});
    VulkanDispatchOverrides device(mLavapipe->deviceTable);
    device.override<&VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
            VkDeviceMemory* out) {
            *out = reused;
            return VK_SUCCESS;
        });
    std::function<void()> whileFreeing;
    device.override<&VulkanDispatch::vkFreeMemory>(
        [&](VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) {
            // The hook is emptied before it runs, so it acts during the first free only and the
            // second one does not allocate again.
            if (whileFreeing) std::exchange(whileFreeing, nullptr)();
        });
    {
        auto consumer = createMemoryAllocationEventConsumerVk(nullptr);
        auto allocator = makeAllocator(consumer.get(), VK_API_VERSION_1_1, nullptr, device.table());
        const VkMemoryAllocateInfo small = info(64);
        const VkMemoryAllocateInfo other = info(32);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_EQ(allocator->allocate({AllocationTag::plain("a"), &small, nullptr}, nullptr, &memory),
                  VK_SUCCESS);
        // Plays the other thread inside the driver's free: at this point the handle may already be
        // given out again. It is set after the first allocation and runs on the same thread, which
        // makes the order repeatable.
        whileFreeing = [&] {
            VkDeviceMemory again = VK_NULL_HANDLE;
            allocator->allocate({AllocationTag::plain("b"), &other, nullptr}, nullptr, &again);
        };
        allocator->free(memory, nullptr);
        // Frees the memory of tag b, which got the same handle value from inside the first free.
        allocator->free(memory, nullptr);
    }
    std::vector<std::pair<std::string, uint64_t>> counters;
    // Read after the block has destroyed the allocator and then the consumer, so the events handed
    // over are expected to be booked by now.
    for (const auto& c : nimbrel::testing::RecordingTraceBackend::counters()) {
        counters.emplace_back(c.name, c.value);
    }
    // Tag a goes to 64 and back to 0 before b goes to 32 and 0. Were the first free described only
    // after the driver call, b's allocation would come before it under the same handle, and this
    // sequence would not result.
    EXPECT_THAT(counters, testing::ElementsAre(testing::Pair("vram_heap_0_tag_a", 64),
                                               testing::Pair("vram_heap_0_tag_a", 0),
                                               testing::Pair("vram_heap_0_tag_b", 32),
                                               testing::Pair("vram_heap_0_tag_b", 0)));
}

// Allocating threads, the process consumer and its worker, all at once.
TEST_F(MemoryAllocatorVkTest, ThreadsAllocateThroughOneAllocator) {
    constexpr int kThreads = 4;
    constexpr int kPairs = 50;
    nimbrel::testing::RecordingTraceBackend trace;
    {
        auto consumer = createMemoryAllocationEventConsumerVk(nullptr);
        auto allocator = makeAllocator(consumer.get());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&allocator, t] {
                const AllocationTag tag = AllocationTag::plain("thread " + std::to_string(t));
                // The size tells the threads apart: 4096, 8192, 12288 and 16384 bytes for threads
                // 0 to 3.
                const VkMemoryAllocateInfo used = info(4096 * (t + 1));
                for (int i = 0; i < kPairs; ++i) {
                    VkDeviceMemory memory = VK_NULL_HANDLE;
                    // A failure ends only this thread's lambda; the missing counter values then
                    // fail the size check below as well.
                    ASSERT_EQ(allocator->allocate({tag, &used, nullptr}, nullptr, &memory),
                              VK_SUCCESS);
                    allocator->free(memory, nullptr);
                }
            });
        }
        // Joined inside the block, because the threads use the allocator and, through it, the
        // consumer.
        for (auto& thread : threads) thread.join();
    }
    std::map<std::string, std::vector<uint64_t>> byName;
    for (const auto& c : nimbrel::testing::RecordingTraceBackend::counters()) {
        byName[c.name].push_back(c.value);
    }
    // Exactly one counter per thread; an event booked under some other tag would add a name.
    ASSERT_EQ(byName.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<uint64_t>& values = byName["vram_heap_0_tag_thread " + std::to_string(t)];
        ASSERT_EQ(values.size(), 2u * kPairs);
        for (size_t i = 0; i < values.size(); ++i) {
            // A thread has at most one allocation alive under its own tag, so its counter
            // alternates between the size and 0. For thread 2 that is 12288, 0, 12288, 0 and so
            // on, 100 values in all, even when the driver passes handles from one thread to
            // another.
            EXPECT_EQ(values[i], i % 2 ? 0u : 4096u * (t + 1)) << t << " " << i;
        }
    }
}

}  // namespace
}  // namespace zandle_vk
