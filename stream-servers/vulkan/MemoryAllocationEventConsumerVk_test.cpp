/*
 * Feeds the consumer hand-made events and checks what comes out: trace counters, log lines, crash
 * annotations and the calls made on a report writer. Events go in on the test's threads and take
 * effect on the consumer's worker, so a test usually keeps the consumer in an inner scope and
 * reads the results after its destructor has joined the worker. Where the consumer must still be
 * alive, the test polls the counters or waits for the writer's first close. The writers, metrics
 * loggers and trace back ends are declared outside that scope because the worker uses them until
 * it is joined. A back end that blocks replaces the recording one where the hand-over ring has to
 * fill up.
 */
#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/RecordingMetricsLogger.h"
#include "tests/support/RecordingTraceBackend.h"
#include "tests/support/TempDir.h"

namespace zandle_vk {
namespace {

using nimbrel::testing::RecordingTraceBackend;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::Pair;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Budgets = std::vector<uint64_t>;

// One byte repeated makes UUIDs that are easy to tell apart and to spot in the log: uuid(2) is
// printed as 02 sixteen times.
DeviceUuid uuid(uint8_t byte) {
    DeviceUuid u;
    u.fill(byte);
    return u;
}

// The handles are plain numbers that are never passed to Vulkan; they only need to differ between
// allocations that are live together. HandleWriter casts them back to read the number.
VkDeviceMemory handle(uint64_t value) { return reinterpret_cast<VkDeviceMemory>(value); }

// Heap 0 is device-local, heap 1 is not; type i lies in heap i.
VkPhysicalDeviceMemoryProperties twoHeaps() {
    // The braces zero the structure, so the type and heap entries past the two counts hold no
    // garbage.
    VkPhysicalDeviceMemoryProperties p{};
    p.memoryTypeCount = 2;
    p.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    p.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
    p.memoryHeapCount = 2;
    // 8589934592 bytes, the size the crash annotation test expects for heap 0.
    p.memoryHeaps[0] = {1ull << 33, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // 4294967296 bytes. With no flag set, the heap is annotated as "Unhandled
    // VkMemoryHeapFlagBits" and its budget plays no part in the low point.
    p.memoryHeaps[1] = {1ull << 32, 0};
    return p;
}

// Without budgets and usages a start-up publishes no heap counters, which lets a test that leaves
// them out expect tag counters alone.
std::unique_ptr<MemoryEvent> startup(DeviceUuid id = uuid(1), HeapByteList budgets = std::nullopt,
                                     HeapByteList usages = std::nullopt) {
    // Builds the variant with its alternative already in place, so the reference below fills the
    // event itself and no copy is made.
    auto event = std::make_unique<MemoryEvent>(std::in_place_type<StartupEvent>);
    StartupEvent& e = std::get<StartupEvent>(*event);
    e.deviceUuid = id;
    e.memoryProperties = e.filteredMemoryProperties = twoHeaps();
    e.heapBudgets = std::move(budgets);
    e.heapUsages = std::move(usages);
    return event;
}

// Named arguments for allocation(): a test sets what matters to it and leaves the rest. Designated
// initializers must follow the order of the fields here, so moving a field breaks the callers. The
// default handle is 1, so a test with several live allocations has to number them itself.
struct Allocation {
    AllocationTag tag = AllocationTag::plain("a");
    uint64_t memory = 1;
    uint64_t size = 64;
    uint32_t heap = 0;
    HeapByteList budgets = std::nullopt;
    HeapByteList usages = std::nullopt;
    VkResult result = VK_SUCCESS;
    DeviceUuid device = uuid(1);
};

std::unique_ptr<MemoryEvent> allocation(Allocation a) {
    auto event = std::make_unique<MemoryEvent>(std::in_place_type<AllocationEvent>);
    AllocationEvent& e = std::get<AllocationEvent>(*event);
    e.tag = std::move(a.tag);
    e.memory = handle(a.memory);
    e.result = a.result;
    e.deviceUuid = a.device;
    e.allocationSize = e.intendedAllocationSize = a.size;
    // The heap index serves as the type index too, which holds because twoHeaps() puts type i in
    // heap i.
    e.memoryTypeIndex = e.intendedMemoryTypeIndex = a.heap;
    e.heapIndex = e.intendedHeapIndex = a.heap;
    e.heapBudgets = std::move(a.budgets);
    e.heapUsages = std::move(a.usages);
    return event;
}

// A free names just the handle and the device. Size, tag and heap have to come from what the
// consumer recorded at the allocation, so freeing a handle it never saw exercises the lookup
// failures.
std::unique_ptr<MemoryEvent> freeing(uint64_t memory, DeviceUuid device = uuid(1),
                                     HeapByteList budgets = std::nullopt,
                                     HeapByteList usages = std::nullopt) {
    auto event = std::make_unique<MemoryEvent>(std::in_place_type<FreeEvent>);
    FreeEvent& e = std::get<FreeEvent>(*event);
    e.memory = handle(memory);
    e.deviceUuid = device;
    e.heapBudgets = std::move(budgets);
    e.heapUsages = std::move(usages);
    return event;
}

// Keeps the calls the consumer makes, one text each: "alloc <size>", "free <tag id>",
// "startup", "low alloc <size>", "line <text>", ...
class RecordingWriter : public MemoryReportWriter {
public:
    // Returning true lets the report go on to its header and events.
    bool open(const std::optional<std::string>& path) override {
        calls.push_back("open " + path.value_or("-"));
        return true;
    }
    void close() override {
        calls.push_back("close");
        // A promise throws when it is set a second time, and one writer can be closed twice: the
        // annotation test hands mWriter to two consumers in turn. The exchange lets the first
        // close alone through.
        if (!closedOnce.exchange(true)) closed.set_value();
    }
    void writeEvent(const MemoryEvent& event, uint64_t, const VkPhysicalDeviceMemoryProperties&,
                    const VkPhysicalDeviceMemoryProperties&,
                    const MemoryAllocationRecordVk* record) override {
        // The suffix makes a missing allocation record show up as a text mismatch in the tests
        // that compare the calls.
        calls.push_back(describe(event) + (record ? "" : " without record"));
    }
    void writeLowVramEvent(const MemoryEvent& event, uint64_t,
                           const VkPhysicalDeviceMemoryProperties&,
                           const VkPhysicalDeviceMemoryProperties&) override {
        calls.push_back("low " + describe(event));
    }
    void writeHeader(const StartupEvent&, const VkPhysicalDeviceMemoryProperties&,
                     const VkPhysicalDeviceMemoryProperties&) override {
        calls.push_back("header");
    }
    void writeIndentedLine(const std::string& text, int32_t count) override {
        calls.push_back("line " + std::to_string(count) + " " + text);
    }

    // The texts carry the allocation size or the tag id, so tests give their allocations distinct
    // sizes to recognise them in the report.
    static std::string describe(const MemoryEvent& event) {
        if (const auto* a = std::get_if<AllocationEvent>(&event)) {
            return "alloc " + std::to_string(a->allocationSize);
        }
        if (const auto* f = std::get_if<FreeEvent>(&event)) {
            return "free " + std::to_string(f->tagId);
        }
        return "startup";
    }

    std::vector<std::string> calls;  // read once the worker is done
    std::promise<void> closed;  // the first close
    std::atomic<bool> closedOnce{false};
};

class MemoryAllocationEventConsumerVkTest : public testing::Test {
protected:
    // The consumer gets bare pointers to the fixture's writer and logger, so it must be destroyed
    // before the test body ends, while both are still there.
    std::unique_ptr<MemoryAllocationEventConsumerVkImpl> makeConsumer(uint32_t capacity = 3000) {
        return std::make_unique<MemoryAllocationEventConsumerVkImpl>(capacity, &mWriter, &mMetrics);
    }
    // {name, value} of every counter published so far.
    static std::vector<std::pair<std::string, uint64_t>> counters() {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& c : RecordingTraceBackend::counters()) {
            EXPECT_EQ(c.categoryIndex, kTraceCategoryVramMemory) << c.name;
            out.emplace_back(c.name, c.value);
        }
        return out;
    }

    RecordingTraceBackend mTrace;
    RecordingWriter mWriter;
    nimbrel::testing::RecordingMetricsLogger mMetrics;
};

TEST_F(MemoryAllocationEventConsumerVkTest, CountersFollowTheTotals) {
    // The capture spans the consumer's whole life, because the warnings are logged by the worker
    // and may come as late as the destructor's final drain.
    CaptureStderr();
    {
        auto consumer = makeConsumer();
        // A start-up with budgets publishes three counters per heap: budget, reported usage and
        // recorded usage. Recorded usage is 0 here, though the driver reports 100, since no
        // allocation has been booked yet.
        consumer->consumeEvent(startup(uuid(1), Budgets{1000, 500}, Budgets{100, 0}));
        // No budgets, so this adds one counter, the tag's total of 64.
        consumer->consumeEvent(allocation({.memory = 1, .size = 64}));
        consumer->consumeEvent(allocation({.tag = AllocationTag::guestProcess("g"),
                                           .memory = 2,
                                           .size = 32,
                                           .heap = 1,
                                           .budgets = Budgets{1000, 500},
                                           .usages = Budgets{164, 32}}));
        // A failed allocation publishes heap counters, no tag counter, and books nothing.
        consumer->consumeEvent(allocation({.memory = 3,
                                           .size = 4096,
                                           .budgets = Budgets{1000, 500},
                                           .usages = Budgets{164, 32},
                                           .result = VK_ERROR_OUT_OF_DEVICE_MEMORY}));
        // Takes the 64 bytes off tag "a" again, so its counter drops to 0.
        consumer->consumeEvent(freeing(1));
        // Handle 7 was never allocated. The heap lookup falls back to 16 and the tag to "Unknown",
        // which gives the odd last counter below.
        consumer->consumeEvent(freeing(7));
    }
    const std::string log = GetCapturedStderr();
    // The order is part of the check: an event's tag counter comes before its heap counters, whose
    // recorded usage already includes the event, as the 32 on heap 1 shows.
    EXPECT_THAT(counters(),
                ElementsAre(Pair("vram_heap_0_all_budget", 1000),
                            Pair("vram_heap_0_all_usage_vk_reported", 100),
                            Pair("vram_heap_0_all_usage_recorded", 0),
                            Pair("vram_heap_1_all_budget", 500),
                            Pair("vram_heap_1_all_usage_vk_reported", 0),
                            Pair("vram_heap_1_all_usage_recorded", 0),
                            Pair("vram_heap_0_tag_a", 64),
                            Pair("vram_heap_1_tag_(Guest Process) g", 32),
                            Pair("vram_heap_0_all_budget", 1000),
                            Pair("vram_heap_0_all_usage_vk_reported", 164),
                            Pair("vram_heap_0_all_usage_recorded", 64),
                            Pair("vram_heap_1_all_budget", 500),
                            Pair("vram_heap_1_all_usage_vk_reported", 32),
                            Pair("vram_heap_1_all_usage_recorded", 32),
                            Pair("vram_heap_0_all_budget", 1000),
                            Pair("vram_heap_0_all_usage_vk_reported", 164),
                            Pair("vram_heap_0_all_usage_recorded", 64),
                            Pair("vram_heap_1_all_budget", 500),
                            Pair("vram_heap_1_all_usage_vk_reported", 32),
                            Pair("vram_heap_1_all_usage_recorded", 32),
                            Pair("vram_heap_0_tag_a", 0),
                            // The free of memory nobody allocated.
                            Pair("vram_heap_16_tag_Unknown", 0)));
    EXPECT_THAT(log, HasSubstr("Attempted to retrieve tag id of freed or non allocated memory."));
    EXPECT_THAT(log, HasSubstr("No matching memory found. Returning VK_MAX_MEMORY_HEAPS (16)"));
    EXPECT_THAT(log, HasSubstr("Attempted to free memory not allocated"));
    // No report was requested, so the writer is not even opened; shutting down writes nothing by
    // itself.
    EXPECT_THAT(mWriter.calls, IsEmpty());
}

// The counters are polled while the consumer is alive. Checking after its destructor would prove
// nothing, as that works off the ring anyway.
TEST_F(MemoryAllocationEventConsumerVkTest, EventsAreWorkedOffUnasked) {
    auto consumer = makeConsumer();
    consumer->consumeEvent(startup());
    consumer->consumeEvent(allocation({}));
    // Nothing else is handed over, nor asked; the deadline only bounds a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The start-up has no budgets and publishes nothing, so the first counter to appear is the
    // allocation's and the loop cannot end too early.
    while (RecordingTraceBackend::counters().empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_THAT(counters(), ElementsAre(Pair("vram_heap_0_tag_a", 64)));
}

TEST_F(MemoryAllocationEventConsumerVkTest, OnlyTheFirstDeviceIsAccounted) {
    CaptureStderr();
    {
        auto consumer = makeConsumer();
        consumer->consumeEvent(startup(uuid(1)));
        // Another allocator on the same device only publishes its budgets.
        consumer->consumeEvent(startup(uuid(1), Budgets{10, 20}, Budgets{1, 2}));
        // A guest device on another GPU: logged once, its events set aside.
        consumer->consumeEvent(startup(uuid(2), Budgets{7, 7}, Budgets{0, 0}));
        // Repeated so that the log check below can tell a warning given once from one given per
        // start-up.
        consumer->consumeEvent(startup(uuid(2), Budgets{7, 7}, Budgets{0, 0}));
        // This allocation and its free must leave no trace: no counter of 8 bytes above, no line
        // in the report below.
        consumer->consumeEvent(allocation({.memory = 5, .size = 8, .device = uuid(2)}));
        consumer->consumeEvent(freeing(5, uuid(2)));
        consumer->consumeEvent(allocation({.memory = 6, .size = 16}));
        consumer->requestReport();
    }
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(counters(), ElementsAre(Pair("vram_heap_0_all_budget", 10),
                                        Pair("vram_heap_0_all_usage_vk_reported", 1),
                                        Pair("vram_heap_0_all_usage_recorded", 0),
                                        Pair("vram_heap_1_all_budget", 20),
                                        Pair("vram_heap_1_all_usage_vk_reported", 2),
                                        Pair("vram_heap_1_all_usage_recorded", 0),
                                        Pair("vram_heap_0_tag_a", 16)));
    const std::string line =
        "Memory events of a second physical device (UUID 02020202020202020202020202020202) are "
        "set aside";
    // Has to come first: if the line were missing, find and rfind would both return npos and the
    // comparison after it would pass.
    ASSERT_THAT(log, HasSubstr(line));
    EXPECT_EQ(log.find(line), log.rfind(line));
    // There is no "low" line, because the first start-up and the counted allocation carry no
    // budgets and the second start-up does not become a low point.
    EXPECT_THAT(mWriter.calls, ElementsAre("open -", "header", "line 0 Recent memory events:\n",
                                           "alloc 16", "close"));
}

TEST_F(MemoryAllocationEventConsumerVkTest, RecentEventsAreWrittenNewestFirstUntilTheRingIsFull) {
    // With 3 slots and 5 events, 1 to 3 fill the slots, 4 takes the slot of 1 and 5 that of 2.
    // Reading in slot order then gives 4, 5, 3. With 5 slots and 3 events the store is not full
    // and is read backwards from the newest.
    const struct {
        uint32_t capacity;
        uint64_t events;
        std::vector<std::string> written;  // after the header and the heading line
    } cases[] = {
        {5, 3, {"alloc 3", "alloc 2", "alloc 1"}},
        // Full: slot order, where the newest took the oldest's slot.
        {3, 4, {"alloc 4", "alloc 2", "alloc 3"}},
        {3, 5, {"alloc 4", "alloc 5", "alloc 3"}},
        {1, 2, {"alloc 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " slots, " << c.events << " events");
        // A writer per case, since the calls pile up in it over its lifetime.
        RecordingWriter writer;
        {
            MemoryAllocationEventConsumerVkImpl consumer(c.capacity, &writer, nullptr);
            consumer.setReportPath("/report");
            // The start-up is needed for a report to be written at all, but it takes no slot among
            // the recent events.
            consumer.consumeEvent(startup());
            for (uint64_t i = 1; i <= c.events; ++i) {
                consumer.consumeEvent(allocation({.memory = i, .size = i}));
            }
            consumer.requestReport();
        }
        std::vector<std::string> expected = {"open /report", "header",
                                             "line 0 Recent memory events:\n"};
        expected.insert(expected.end(), c.written.begin(), c.written.end());
        expected.push_back("close");
        EXPECT_EQ(writer.calls, expected);
    }
}

// The ring meant here is the store of recent events, not the ring that hands events to the worker.
// Event 3001 takes the slot of event 1, so the slots read 3001, 2, 3, up to 3000.
TEST_F(MemoryAllocationEventConsumerVkTest, TheRingKeepsTheLast3000Events) {
    {
        auto consumer = makeConsumer(3000);
        consumer->consumeEvent(startup());
        for (uint64_t i = 1; i <= 3001; ++i) {
            consumer->consumeEvent(allocation({.memory = i, .size = i}));
        }
        consumer->requestReport();
    }
    const std::vector<std::string>& calls = mWriter.calls;
    // Three calls come before the events (open, header, heading) and one after (close), so the
    // events sit at indexes 3 to 3002. The assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 3000u + 4);
    EXPECT_EQ(calls[3], "alloc 3001");
    EXPECT_EQ(calls[4], "alloc 2");
    EXPECT_EQ(calls[3002], "alloc 3000");
}

// The headroom on heap 0 runs 1000, 400, 500, 0, 100. The fourth value is 1000 minus 1200, which
// must be cut off at 0: wrapped round as an unsigned number it would be huge, and allocation 4
// with its 100 would be taken for the lowest.
TEST_F(MemoryAllocationEventConsumerVkTest, TheLowPointFollowsTheLeastDeviceLocalHeadroom) {
    {
        auto consumer = makeConsumer();
        // Heap 1 is not device-local: its budget never counts.
        consumer->consumeEvent(startup(uuid(1), Budgets{1000, 9}, Budgets{0, 9}));
        consumer->consumeEvent(allocation({.size = 1, .budgets = Budgets{1000, 9}, .usages = Budgets{600, 0}}));
        consumer->consumeEvent(allocation({.memory = 2, .size = 2, .budgets = Budgets{1000, 9}, .usages = Budgets{500, 9}}));
        // Used beyond its budget: no headroom at all, the lowest there can be.
        consumer->consumeEvent(allocation({.memory = 3, .size = 3, .budgets = Budgets{1000, 9}, .usages = Budgets{1200, 9}}));
        consumer->consumeEvent(allocation({.memory = 4, .size = 4, .budgets = Budgets{1000, 9}, .usages = Budgets{900, 9}}));
        // Without budgets: skipped.
        consumer->consumeEvent(allocation({.memory = 5, .size = 5}));
        consumer->requestReport();
    }
    // The low point is the third call, after open and header.
    ASSERT_GE(mWriter.calls.size(), 3u);
    EXPECT_EQ(mWriter.calls[2], "low alloc 3");

    // With a start-up only, it is the low point.
    RecordingWriter writer;
    {
        MemoryAllocationEventConsumerVkImpl consumer(3000, &writer, nullptr);
        consumer.consumeEvent(startup(uuid(1), Budgets{1000, 9}, Budgets{0, 9}));
        // Without budgets the allocation says nothing about headroom, so it cannot replace the
        // start-up as the low point.
        consumer.consumeEvent(allocation({.size = 1}));
        consumer.requestReport();
    }
    EXPECT_THAT(writer.calls, ElementsAre("open -", "header", "low startup",
                                          "line 0 Recent memory events:\n", "alloc 1", "close"));
}

TEST_F(MemoryAllocationEventConsumerVkTest, AReportEndsTheWork) {
    // Before any start-up: nothing is written; events after the request are dropped.
    CaptureStderr();
    {
        auto consumer = makeConsumer();
        consumer->requestReport();
        // Its budgets would publish six heap counters if it were still worked off, so the empty
        // counter list below shows that it was dropped.
        consumer->consumeEvent(startup(uuid(1), Budgets{1, 1}, Budgets{0, 0}));
        consumer->consumeEvent(allocation({}));
    }
    // Reading the output also ends this capture, which must happen before the second one starts:
    // gtest allows one stderr capture at a time.
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("No Vulkan memory logs data to report"));
    EXPECT_THAT(mWriter.calls, IsEmpty());
    EXPECT_THAT(counters(), IsEmpty());
    EXPECT_THAT(mMetrics.annotations(), IsEmpty());

    // No path, with the file writer: only its warning.
    CaptureStderr();
    {
        auto consumer = createMemoryAllocationEventConsumerVk(nullptr);
        consumer->consumeEvent(startup());
        consumer->requestReport();
        // The start-up publishes nothing for lack of budgets; this allocation would publish a tag
        // counter, but it comes after the request.
        consumer->consumeEvent(allocation({}));
    }
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("No file path set to write to."));
    EXPECT_THAT(log, Not(HasSubstr("Writing out Vulkan GPU memory log")));
    EXPECT_THAT(counters(), IsEmpty());
}

// Budget and usage are taken from the last recent event, not from the start-up: the annotations
// show the allocation's 8589934592 and 3221225472 (3 shifted left by 30) in place of 1000 and 0.
TEST_F(MemoryAllocationEventConsumerVkTest, AReportAnnotatesTheCrashWithTheHeaps) {
    {
        auto consumer = makeConsumer();
        consumer->consumeEvent(startup(uuid(1), Budgets{1000, 500}, Budgets{0, 0}));
        consumer->consumeEvent(allocation({.size = 3ull << 30,
                                           .budgets = Budgets{8589934592ull, 500},
                                           .usages = Budgets{3221225472ull, 1}}));
        consumer->requestReport();
    }
    EXPECT_THAT(mMetrics.annotations(),
                ElementsAre(Pair("nimbrel_vk_heap_0_size", "8589934592"),
                            Pair("nimbrel_vk_heap_0_flags", "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT"),
                            Pair("nimbrel_vk_heap_0_budget", "8589934592"),
                            Pair("nimbrel_vk_heap_0_usage", "3221225472"),
                            Pair("nimbrel_vk_heap_1_size", "4294967296"),
                            Pair("nimbrel_vk_heap_1_flags", "Unhandled VkMemoryHeapFlagBits"),
                            Pair("nimbrel_vk_heap_1_budget", "500"),
                            Pair("nimbrel_vk_heap_1_usage", "1")));

    // Without recent events: sizes and flags only.
    nimbrel::testing::RecordingMetricsLogger metrics;
    {
        MemoryAllocationEventConsumerVkImpl consumer(3000, &mWriter, &metrics);
        consumer.consumeEvent(startup(uuid(1), Budgets{1000, 500}, Budgets{0, 0}));
        consumer.requestReport();
    }
    // Two heaps with a size and a flags entry each. The start-up's budgets are not used as a
    // substitute. The separate logger keeps the first consumer's eight entries out of the count.
    EXPECT_EQ(metrics.annotations().size(), 4u);
}

// The back end is given a bare name pointer, so the consumer's cache has to keep the text alive.
// The recorder stores the pointer beside a copy of the text, and comparing the two shows whether
// the pointer still leads to the right name.
TEST_F(MemoryAllocationEventConsumerVkTest, CounterNamesStayReadableWhileCached) {
    // More tags than the cache holds; one of them comes back after each new one and stays.
    std::vector<std::string> names;
    {
        auto consumer = makeConsumer();
        consumer->consumeEvent(startup());
        uint64_t memory = 1;
        for (int i = 0; i < 1500; ++i) {
            std::string tag = "t";
            tag += std::to_string(i);
            consumer->consumeEvent(allocation({.tag = AllocationTag::plain(std::move(tag)),
                                               .memory = memory++,
                                               .size = 1}));
            consumer->consumeEvent(allocation({.tag = AllocationTag::plain("kept"),
                                               .memory = memory++,
                                               .size = 1}));
        }
        consumer->requestReport();
        // Waiting for the close, not the destructor, gives a moment when all counters are
        // published while the cached names still exist. Reading the pointers after the consumer is
        // gone would be reading freed memory.
        mWriter.closed.get_future().wait();
        // The worker is done, its cache still alive.
        const auto recorded = RecordingTraceBackend::counters();
        // Two counters per round: even indexes hold the numbered tags, odd ones "kept".
        ASSERT_EQ(recorded.size(), 3000u);
        // This pointer dates from the first round. It survives 1500 new names because "kept" is
        // used again after each of them and so never becomes the oldest entry.
        EXPECT_STREQ(recorded[1].namePointer, "vram_heap_0_tag_kept");
        // The last 900 new names are among the 1000 most recently used.
        for (size_t i = recorded.size() - 1800; i < recorded.size(); ++i) {
            EXPECT_STREQ(recorded[i].namePointer, recorded[i].name.c_str()) << i;
        }
    }
}

TEST_F(MemoryAllocationEventConsumerVkTest, ThreadsHandEventsOverAtOnce) {
    constexpr int kThreads = 8;
    constexpr uint64_t kPerThread = 500;
    {
        auto consumer = makeConsumer(64);
        consumer->setReportPath("/report");
        consumer->consumeEvent(startup(uuid(1), Budgets{1ull << 40, 1}, Budgets{0, 0}));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&consumer, t] {
                const AllocationTag tag = AllocationTag::guestProcess("p" + std::to_string(t));
                for (uint64_t i = 0; i < kPerThread; ++i) {
                    // The thread number in the upper half keeps the handles of different threads
                    // apart, and i + 1 keeps the first one from being 0.
                    const uint64_t memory = (static_cast<uint64_t>(t) << 32) | (i + 1);
                    consumer->consumeEvent(allocation({.tag = tag,
                                                       .memory = memory,
                                                       .size = 10,
                                                       .budgets = Budgets{1ull << 40, 1},
                                                       .usages = Budgets{i, 0}}));
                    if (i % 2) {
                        // The frees carry budgets as well, so that the recorded usage is published
                        // after them too. Otherwise the last value seen could predate the final
                        // frees.
                        consumer->consumeEvent(
                            freeing(memory, uuid(1), Budgets{1ull << 40, 1}, Budgets{i, 0}));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Asked for after the joins, because events handed over after a report request are
        // dropped.
        consumer->requestReport();
    }
    // Half of each thread's allocations are live at the end.
    uint64_t recorded = 0;
    // Later counters overwrite earlier ones, which leaves each tag's final value.
    std::map<std::string, uint64_t> lastOfTag;
    for (const auto& [name, value] : counters()) {
        if (name == "vram_heap_0_all_usage_recorded") recorded = value;
        if (name.find("_tag_") != std::string::npos) lastOfTag[name] = value;
    }
    // 8 threads keep 250 of their 500 allocations of 10 bytes: 20000 in all, and 2500 for each
    // tag.
    EXPECT_EQ(recorded, kThreads * kPerThread / 2 * 10);
    ASSERT_EQ(lastOfTag.size(), static_cast<size_t>(kThreads));
    for (const auto& [name, value] : lastOfTag) EXPECT_EQ(value, kPerThread / 2 * 10) << name;
    // Open, header, low point and heading, then the 64 recent events, then close: 69 calls.
    EXPECT_EQ(mWriter.calls.size(), 3u + 64 + 2);
}

// A tracing back end that holds the consumer's worker at its first counter until released.
class StallingTraceBackend {
public:
    // The table's registration function does nothing but return 1, so the constructor calls each
    // category's state callback itself. The flag is static and may still be true from an earlier
    // instance, hence the reset to false.
    StallingTraceBackend() {
        tracing_detail::resetForTesting();
        setTracingBackend(&kTable);
        registerTraceCategories();
        for (uint64_t i = 0; i < kTraceCategoryCount; ++i) {
            tracing_detail::categoryTable()[i]->stateCallback(1, i);
        }
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = false;
    }
    ~StallingTraceBackend() {
        // Lets go of a thread still held in counter() before the back end is taken away.
        release();
        tracing_detail::resetForTesting();
        setTracingBackend(nullptr);
    }
    // Setting the flag under the lock means a counter that arrives later sees it and passes
    // straight through, so no wake-up is lost and calling this twice does no harm.
    static void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mRelease.notify_all();
    }

private:
    static uint64_t registerCategories(const TraceCategory* const*, uint64_t) { return 1; }
    static void begin(uint64_t, uint32_t, const char*) {}
    static void end(uint64_t, uint32_t) {}
    // Runs on the consumer's worker, so blocking here stops the draining of the ring while other
    // threads go on filling it.
    static void counter(uint64_t, uint32_t, const char*, uint64_t) {
        std::unique_lock<std::mutex> lock(mLock);
        mRelease.wait(lock, [] { return mReleased; });
    }

    static constexpr TracingBackend kTable = {&registerCategories, &begin, &end, &counter};
    // The back end table holds plain function pointers without an object, so the state they share
    // has to be static. That allows one instance at a time.
    static inline std::mutex mLock;
    static inline std::condition_variable mRelease;
    static inline bool mReleased = false;
};

// Keeps the handle of every allocation the report lists.
class HandleWriter : public RecordingWriter {
public:
    // Does not pass the event on to the base class, so calls lacks the event lines in this writer.
    void writeEvent(const MemoryEvent& event, uint64_t, const VkPhysicalDeviceMemoryProperties&,
                    const VkPhysicalDeviceMemoryProperties&,
                    const MemoryAllocationRecordVk*) override {
        if (const auto* a = std::get_if<AllocationEvent>(&event)) {
            handles.push_back(reinterpret_cast<uint64_t>(a->memory));
        }
    }
    std::vector<uint64_t> handles;  // newest first
};

// While the worker is held, threads fill the ring: each waits a bounded time for room, then its
// event is dropped and counted, with a warning. What was not dropped is worked off once the
// worker goes on, each thread's events in its own order.
TEST(MemoryAllocationEventConsumerVkRingTest, AFullRingDropsAfterABoundedWaitAndCounts) {
    // 240 allocations against room for some 80 make drops certain while the worker is held. The
    // consumer below keeps up to 100000 recent events, so none is missing from the report for lack
    // of a slot.
    constexpr int kThreads = 4;
    constexpr uint64_t kPerThread = 60;
    StallingTraceBackend trace;
    HandleWriter writer;
    CaptureStderr();
    uint64_t dropped = 0;
    {
        // 256 slots: some 80 allocations with budgets.
        MemoryAllocationEventConsumerVkImpl consumer(100000, &writer, nullptr, 256);
        consumer.setReportPath("/report");
        // Its heap counters hold the worker.
        consumer.consumeEvent(startup(uuid(1), Budgets{1, 1}, Budgets{0, 0}));
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&consumer, t] {
                for (uint64_t i = 0; i < kPerThread; ++i) {
                    consumer.consumeEvent(allocation({.memory = (uint64_t(t) << 32) | i,
                                                      .budgets = Budgets{1, 1},
                                                      .usages = Budgets{0, 0}}));
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Final once the threads are joined, as nothing but the report request follows.
        dropped = consumer.droppedEvents();
        EXPECT_GT(dropped, 0u);
        // Each drop cost its thread one bounded wait, no more.
        const auto took = std::chrono::steady_clock::now() - start;
        // 240 waits of 5 ms allow 1200 ms. The threads wait side by side, and one that lost all of
        // its 60 events would need about 300 ms, which leaves room for a slow machine.
        EXPECT_LT(took, MemoryAllocationEventConsumerVkImpl::kFullRingWait *
                            static_cast<int64_t>(kPerThread * 4));
        // Must come before the wait for the close and before the consumer's destructor, since both
        // need the worker to move on. The back end outlives the consumer, so its own release would
        // come too late.
        StallingTraceBackend::release();
        consumer.requestReport();
        writer.closed.get_future().wait();
    }
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("memory events dropped so far"));
    // An allocation is either listed or counted as dropped; none is lost silently or listed twice.
    EXPECT_EQ(writer.handles.size() + dropped, kThreads * kPerThread);
    // For each thread, the lowest number its next event may have. Walking the handles backwards
    // visits them oldest first. Gaps are fine, as drops cause them: 0, 1, 5 passes, but 3 after 5
    // fails because 6 is then the least allowed.
    uint64_t next[kThreads] = {};
    bool inOrder = true;
    for (auto it = writer.handles.rbegin(); it != writer.handles.rend(); ++it) {
        const uint64_t thread = *it >> 32;
        const uint64_t i = *it & 0xffffffffu;
        // Guards the array access that follows.
        ASSERT_LT(thread, uint64_t(kThreads));
        inOrder = inOrder && i >= next[thread];
        next[thread] = i + 1;
    }
    EXPECT_TRUE(inOrder);
}

TEST_F(MemoryAllocationEventConsumerVkTest, TheProcessConsumerWritesItsReportFile) {
    nimbrel::testing::TempDir dir;
    const std::string path = dir.path() + "/memory.txt";
    {
        auto consumer = createMemoryAllocationEventConsumerVk(&mMetrics);
        // Without a path the file writer would only log a warning, so the path is set before the
        // request.
        consumer->setReportPath(path);
        consumer->consumeEvent(startup(uuid(1), Budgets{1000, 500}, Budgets{0, 0}));
        // Headroom falls from 1000 to 950, which makes this allocation the low point; the free
        // after it has no budgets and cannot change that.
        consumer->consumeEvent(allocation({.size = 4096, .budgets = Budgets{1000, 500}, .usages = Budgets{50, 0}}));
        consumer->consumeEvent(freeing(1));
        consumer->requestReport();
    }
    // The consumer has been destroyed by now and its worker joined, so the report is complete on
    // disk.
    std::ifstream in(path);
    std::vector<std::string> headings;  // the lines that open a section or an event
    for (std::string line; std::getline(in, line);) {
        // For an empty line, line[0] is the terminating null and not a tab, so a blank line would
        // count as a heading and fail the comparison below.
        if (line[0] != '\t' || line == "\t\tAllocation:" || line == "\t\tFree:") {
            headings.push_back(line);
        }
    }
    EXPECT_THAT(headings, ElementsAre("Memory Logs", "First recorded state of GPU memory:",
                                      "Available VRAM was lowest at:", "\t\tAllocation:",
                                      "Recent memory events:", "\t\tFree:", "\t\tAllocation:"));
}

}  // namespace
}  // namespace zandle_vk
