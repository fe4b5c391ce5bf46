#include "stream-servers/vulkan/MemoryEventRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace zandle_vk {
namespace {

VkDeviceMemory handle(uint64_t value) { return reinterpret_cast<VkDeviceMemory>(value); }

MemoryEvent allocation(AllocationTag tag, uint64_t memory, HeapByteList budgets = std::nullopt,
                       HeapByteList usages = std::nullopt) {
    AllocationEvent e;
    e.tag = std::move(tag);
    e.memory = handle(memory);
    e.result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    e.deviceUuid.fill(0xab);
    e.intendedAllocationSize = 1000;
    e.allocationSize = 4096;
    e.intendedMemoryTypeIndex = 1;
    e.memoryTypeIndex = 2;
    e.intendedMemoryPropertyFlags = 3;
    e.memoryPropertyFlags = 4;
    e.intendedHeapIndex = 5;
    e.heapIndex = 6;
    e.intendedHeapFlags = 7;
    e.heapFlags = 8;
    e.heapBudgets = std::move(budgets);
    e.heapUsages = std::move(usages);
    return e;
}

bool sameAllocation(const AllocationEvent& a, const AllocationEvent& b) {
    return a.tag.value.index() == b.tag.value.index() && a.tag.text() == b.tag.text() &&
           a.memory == b.memory && a.result == b.result &&
           a.deviceUuid == b.deviceUuid && a.intendedAllocationSize == b.intendedAllocationSize &&
           a.allocationSize == b.allocationSize &&
           a.intendedMemoryTypeIndex == b.intendedMemoryTypeIndex &&
           a.memoryTypeIndex == b.memoryTypeIndex &&
           a.intendedMemoryPropertyFlags == b.intendedMemoryPropertyFlags &&
           a.memoryPropertyFlags == b.memoryPropertyFlags &&
           a.intendedHeapIndex == b.intendedHeapIndex && a.heapIndex == b.heapIndex &&
           a.intendedHeapFlags == b.intendedHeapFlags && a.heapFlags == b.heapFlags &&
           a.heapBudgets == b.heapBudgets && a.heapUsages == b.heapUsages;
}

bool sameEvent(const MemoryEvent& a, const MemoryEvent& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<AllocationEvent>(&a)) {
        return sameAllocation(*x, std::get<AllocationEvent>(b));
    }
    if (const auto* x = std::get_if<FreeEvent>(&a)) {
        const auto& y = std::get<FreeEvent>(b);
        return x->memory == y.memory && x->deviceUuid == y.deviceUuid && x->tagId == y.tagId &&
               x->heapBudgets == y.heapBudgets && x->heapUsages == y.heapUsages;
    }
    const auto& x = std::get<StartupEvent>(a);
    const auto& y = std::get<StartupEvent>(b);
    return x.deviceUuid == y.deviceUuid &&
           std::memcmp(&x.memoryProperties, &y.memoryProperties, sizeof(x.memoryProperties)) == 0 &&
           std::memcmp(&x.filteredMemoryProperties, &y.filteredMemoryProperties,
                       sizeof(x.filteredMemoryProperties)) == 0 &&
           x.heapBudgets == y.heapBudgets && x.heapUsages == y.heapUsages;
}

// Every kind comes out as it went in, one after the other through the same ring and so through
// the ring's one event of each kind: a field the last event of the kind had and this one has not
// (a tag of the other kind, a budget list) is not left over.
TEST(MemoryEventRingTest, EventsComeOutAsTheyWentIn) {
    std::vector<MemoryEvent> events;
    events.push_back(allocation(AllocationTag::guestProcess("com.example.guest"), 1,
                                HeapBytes{1, 2, 3}, HeapBytes{4, 5, 6}));
    events.push_back(allocation(AllocationTag::plain(""), 2));
    events.push_back(allocation(AllocationTag::plain(std::string(300, 't')), 3, HeapBytes{},
                                HeapBytes{}));
    HeapBytes sixteen;
    for (uint64_t i = 0; i < HeapBytes::kCapacity; ++i) sixteen.push_back(~i);
    events.push_back(allocation(AllocationTag::guestProcess("g"), 4, sixteen, std::nullopt));
    FreeEvent free;
    free.memory = handle(9);
    free.deviceUuid.fill(7);
    free.heapBudgets = HeapBytes{10};
    free.heapUsages = HeapBytes{11};
    events.push_back(free);
    free.heapBudgets.reset();
    free.heapUsages.reset();
    events.push_back(free);
    StartupEvent startup;
    startup.deviceUuid.fill(3);
    startup.memoryProperties.memoryHeapCount = 2;
    startup.memoryProperties.memoryHeaps[1] = {1ull << 40, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    startup.filteredMemoryProperties.memoryTypeCount = 1;
    startup.filteredMemoryProperties.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
    startup.heapBudgets = HeapBytes{};
    startup.heapUsages = HeapBytes{};
    events.push_back(startup);

    MemoryEventRing ring(256);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < events.size(); ++i) {
            ASSERT_NE(ring.put(events[i], 100 + i), MemoryEventRing::PutResult::Full);
        }
        for (size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", event " << i);
            MemoryEvent* taken = nullptr;
            uint64_t timestamp = 0;
            ASSERT_EQ(ring.take(taken, timestamp), MemoryEventRing::TakeResult::Taken);
            EXPECT_TRUE(sameEvent(*taken, events[i]));
            EXPECT_EQ(timestamp, 100 + i);
        }
        MemoryEvent* taken = nullptr;
        uint64_t timestamp = 0;
        EXPECT_EQ(ring.take(taken, timestamp), MemoryEventRing::TakeResult::Empty);
        ring.releaseTaken();
    }
}

// A full ring refuses at once and takes events again once the taker lets slots go; a closed one
// refuses for good, while what was put before the close still comes out.
TEST(MemoryEventRingTest, FullRefusesWithoutWaitingAndClosedRefusesForGood) {
    MemoryEventRing ring(256);
    FreeEvent free;  // one slot each
    uint64_t put = 0;
    for (;; ++put) {
        free.memory = handle(put + 1);
        const auto result = ring.put(free, put);
        if (result == MemoryEventRing::PutResult::Full) break;
        ASSERT_EQ(result, put + 1 >= 128 ? MemoryEventRing::PutResult::WrittenHalfFull
                                         : MemoryEventRing::PutResult::Written);
    }
    EXPECT_EQ(put, ring.slotCount());

    MemoryEvent* taken = nullptr;
    uint64_t timestamp = 0;
    ASSERT_EQ(ring.take(taken, timestamp), MemoryEventRing::TakeResult::Taken);
    EXPECT_EQ(std::get<FreeEvent>(*taken).memory, handle(1));
    // Taken but not let go: still no room.
    EXPECT_EQ(ring.put(free, 0), MemoryEventRing::PutResult::Full);
    ring.releaseTaken();
    free.memory = handle(put + 1);
    EXPECT_EQ(ring.put(free, put), MemoryEventRing::PutResult::WrittenHalfFull);

    EXPECT_EQ(ring.close(), ring.slotCount() + 1);
    EXPECT_EQ(ring.put(free, 0), MemoryEventRing::PutResult::Closed);
    for (uint64_t i = 2; i <= put + 1; ++i) {
        ASSERT_EQ(ring.take(taken, timestamp), MemoryEventRing::TakeResult::Taken);
        ASSERT_EQ(std::get<FreeEvent>(*taken).memory, handle(i));
    }
    EXPECT_EQ(ring.take(taken, timestamp), MemoryEventRing::TakeResult::Empty);
    EXPECT_EQ(ring.readPosition(), ring.slotCount() + 1);
}

// Writers on several threads through a small ring (full most of the time, events of one to
// three slots wrapping round its end) and one taker: nothing is lost, and each thread's events
// come out in its own order.
TEST(MemoryEventRingTest, ManyWritersKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr uint64_t kPerThread = 20000;
    MemoryEventRing ring(256);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&ring, t] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                const uint64_t memory = (uint64_t(t) << 32) | i;
                MemoryEvent event;
                if (i % 2) {
                    event = allocation(AllocationTag::plain(std::string(i % 97, 'x')), memory);
                } else {
                    FreeEvent free;
                    free.memory = handle(memory);
                    event = free;
                }
                while (ring.put(event, i) == MemoryEventRing::PutResult::Full) {
                    std::this_thread::yield();
                }
            }
        });
    }
    uint64_t next[kThreads] = {};
    uint64_t taken = 0;
    bool inOrder = true;
    while (taken < kThreads * kPerThread) {
        MemoryEvent* event = nullptr;
        uint64_t timestamp = 0;
        if (ring.take(event, timestamp) != MemoryEventRing::TakeResult::Taken) {
            ring.releaseTaken();
            std::this_thread::yield();
            continue;
        }
        ++taken;
        uint64_t memory = 0;
        std::visit([&](const auto& e) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, StartupEvent>) {
                memory = reinterpret_cast<uint64_t>(e.memory);
            }
        }, *event);
        const uint64_t thread = memory >> 32;
        const uint64_t i = memory & 0xffffffffu;
        ASSERT_LT(thread, uint64_t(kThreads));
        inOrder = inOrder && i == next[thread] && timestamp == i &&
                  (i % 2 == 0 || std::get<AllocationEvent>(*event).tag.text() ==
                                     std::string(i % 97, 'x'));
        next[thread] = i + 1;
    }
    for (auto& writer : writers) writer.join();
    EXPECT_TRUE(inOrder);
    for (uint64_t n : next) EXPECT_EQ(n, kPerThread);
}

}  // namespace
}  // namespace zandle_vk
