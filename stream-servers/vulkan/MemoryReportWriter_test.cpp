/*
 * Checks the text of the memory report, from the helpers that format numbers and flags up to a
 * whole file compared character by character. The fixture supplies a scratch directory, a writer
 * and made-up memory properties, so the expected text is fixed. Each report test runs open, then
 * the write calls, then close, and reads the file back afterwards. The text follows the order of
 * the write calls, and a free event needs a MemoryAllocationRecordVk to turn its tag id back into
 * a name.
 */
#include "stream-servers/vulkan/MemoryReportWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

namespace zandle_vk {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file that cannot be opened reads as an empty string, so a report that was never written shows
// up as a mismatch in the caller's comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The numbers lie on both sides of a grouping boundary: three digits get no comma, 1234 gets one
// and UINT64_MAX gets six. 8589934592 is 2 to the power 33, so a helper that cut its argument to
// 32 bits would print 0.
TEST(MemoryReportTextTest, NumbersAndFlags) {
    const struct {
        uint64_t value;
        const char* text;
    } numbers[] = {{0, "0"},
                   {123, "123"},
                   {1234, "1,234"},
                   {123456, "123,456"},
                   {1234567, "1,234,567"},
                   {8589934592ull, "8,589,934,592"},
                   {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& n : numbers) EXPECT_EQ(groupedNumber(n.value), n.text) << n.value;

    EXPECT_EQ(memoryPropertyFlagText(0), "Unhandled VkMemoryPropertyFlagBits");
    EXPECT_EQ(memoryPropertyFlagText(3),
              "VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT|VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT");
    // The bit with a name is printed and the other one falls back to the Unhandled text, joined by
    // the usual separator.
    EXPECT_EQ(memoryPropertyFlagText(0x100 | 0x200),
              "VK_MEMORY_PROPERTY_RDMA_CAPABLE_BIT_NV|Unhandled VkMemoryPropertyFlagBits");
    EXPECT_EQ(memoryHeapFlagText(0), "Unhandled VkMemoryHeapFlagBits");
    EXPECT_EQ(memoryHeapFlagText(3),
              "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT|VK_MEMORY_HEAP_MULTI_INSTANCE_BIT");
    EXPECT_EQ(memoryHeapFlagText(4), "Unhandled VkMemoryHeapFlagBits");
}

class MemoryReportWriterTest : public testing::Test {
protected:
    // The report prints local time, so the expected stamps hold only with the zone pinned. tzset
    // makes the C library take up the new TZ value; both calls run once, before the first test of
    // the suite.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Two types on two heaps; the filtered view takes the second type's flags away.
    static VkPhysicalDeviceMemoryProperties properties(bool filtered) {
        // Value initialization zeroes the entries beyond the two counts. The filtered view keeps
        // type 1 on heap 1 and drops just its flags, 3 becoming 0, so a test can tell which view a
        // line was printed from.
        VkPhysicalDeviceMemoryProperties p{};
        p.memoryTypeCount = 2;
        p.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
        p.memoryTypes[1] = {filtered ? 0u
                                     : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                            1};
        p.memoryHeapCount = 2;
        p.memoryHeaps[0] = {8589934592ull, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
        p.memoryHeaps[1] = {4294967296ull, 0};
        return p;
    }

    // Members are destroyed in reverse order, so the writer goes before the directory that holds
    // its file.
    nimbrel::testing::TempDir mDir;
    MemoryReportWriterImpl mWriter;
};

TEST_F(MemoryReportWriterTest, ReportIsWrittenLineByLine) {
    const VkPhysicalDeviceMemoryProperties actual = properties(false);
    const VkPhysicalDeviceMemoryProperties filtered = properties(true);
    MemoryEvent startup{std::in_place_type<StartupEvent>};
    {
        StartupEvent& e = std::get<StartupEvent>(startup);
        e.memoryProperties = actual;
        e.filteredMemoryProperties = filtered;
        // One entry per heap, in heap order, because the report numbers these lines by position.
        e.heapBudgets = std::vector<uint64_t>{8589934592ull, 0};
        e.heapUsages = std::vector<uint64_t>{1234567, 0};
    }
    MemoryEvent lowest{std::in_place_type<AllocationEvent>};
    {
        AllocationEvent& e = std::get<AllocationEvent>(lowest);
        e.tag = AllocationTag::plain("VkCommonOperations: allocExternalMemory");
        // The ull suffix keeps the shift out of 32-bit int, where 3221225472 does not fit. With
        // equal actual and intended sizes the report has no Intended Allocation Size line.
        e.allocationSize = e.intendedAllocationSize = 3ull << 30;
        e.heapBudgets = std::vector<uint64_t>{5368709120ull, 0};
        e.heapUsages = std::vector<uint64_t>{3222460039ull, 0};
    }
    MemoryAllocationRecordVk record;
    MemoryEvent freed{std::in_place_type<FreeEvent>};
    // A free event carries a tag id and no name. The id has to come from the same record that is
    // passed to writeEvent below, or the lookup could not be relied on to find this tag.
    std::get<FreeEvent>(freed).tagId =
        record.getTagId(AllocationTag::plain("VkCommonOperations: allocExternalMemory"));
    // A guest's failed allocation of a type whose flags the guest sees differently.
    MemoryEvent guest{std::in_place_type<AllocationEvent>};
    {
        AllocationEvent& e = std::get<AllocationEvent>(guest);
        e.tag = AllocationTag::guestProcess("com.example.game");
        e.result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        e.allocationSize = 65536;
        e.intendedAllocationSize = 65000;
        // Both indices are 1, yet an intended block is expected: type 1 has flags 3 in the actual
        // view and 0 in the filtered one. The lowest event uses type 0, which is equal in both
        // views, and gets no such block.
        e.memoryTypeIndex = e.intendedMemoryTypeIndex = 1;
    }
    // A type index past the properties, and budget lists with nothing in them.
    MemoryEvent stray{std::in_place_type<AllocationEvent>};
    {
        AllocationEvent& e = std::get<AllocationEvent>(stray);
        e.tag = AllocationTag::plain("t");
        e.allocationSize = e.intendedAllocationSize = 1;
        // 40 is past the 32 entries of memoryTypes, so it must not be used as a subscript. The
        // expected fallback is flags 0 and heap index 16, which is VK_MAX_MEMORY_HEAPS and so one
        // past the last valid heap.
        e.memoryTypeIndex = e.intendedMemoryTypeIndex = 40;
        e.heapBudgets.emplace();
        e.heapUsages.emplace();
    }

    const std::string path = mDir.path() + "/report.txt";
    ASSERT_TRUE(mWriter.open(path));
    mWriter.writeHeader(std::get<StartupEvent>(startup), actual, filtered);
    mWriter.writeLowVramEvent(lowest, 1000000, actual, filtered);
    mWriter.writeIndentedLine("Recent memory events:\n", 0);
    // Times are microseconds since the epoch: 1700000000123456 gives 1700000000 seconds, which is
    // 1114 22:13:20 in UTC, and the fraction .123456. Much earlier times follow it, so the test
    // also pins that events keep call order and are not sorted.
    mWriter.writeEvent(freed, 1700000000123456ull, actual, filtered, &record);
    mWriter.writeEvent(guest, 1000001, actual, filtered, &record);
    mWriter.writeEvent(startup, 0, actual, filtered, &record);
    mWriter.writeEvent(stray, 2500000, actual, filtered, &record);
    // Closing before the read keeps the comparison independent of any buffering in the writer.
    mWriter.close();

    // Filtering changes the types alone, so the same heap text is expected under both views.
    const std::string heaps =
        "\t\tmemHeapCount 2\n"
        "\t\t\t[0] memoryHeapSize: 8,589,934,592, heapFlags: 1 (VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)\n"
        "\t\t\t[1] memoryHeapSize: 4,294,967,296, heapFlags: 0 (Unhandled VkMemoryHeapFlagBits)\n";
    const std::string expected =
        "Memory Logs\n"
        "First recorded state of GPU memory:\n"
        "\tMemoryProperties Actual:\n"
        "\t\tmemTypesCount: 2\n"
        "\t\t\t[0] memoryPropertyFlags: 1 (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), heapIndex: 0\n"
        "\t\t\t[1] memoryPropertyFlags: 3 (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT|"
        "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), heapIndex: 1\n" +
        heaps +
        "\tMemoryProperties Filtered:\n"
        "\t\tmemTypesCount: 2\n"
        "\t\t\t[0] memoryPropertyFlags: 1 (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), heapIndex: 0\n"
        "\t\t\t[1] memoryPropertyFlags: 0 (Unhandled VkMemoryPropertyFlagBits), heapIndex: 1\n" +
        heaps +
        "\tHeap Budgets at initialization:\n"
        "\t\t\t[0] Budget: 8,589,934,592 Usage: 1,234,567\n"
        "\t\t\t[1] Budget: 0 Usage: 0\n"
        "Available VRAM was lowest at:\n"
        "\t0101 00:00:01.000000\n"
        "\t\tAllocation:\n"
        "\t\t\tTag: VkCommonOperations: allocExternalMemory\n"
        "\t\t\tVkResult: 0\n"
        "\t\t\tAllocation size: 3221225472\n"
        "\t\t\tMemory index: 0\n"
        "\t\t\t\tMemory Property Flags: 1 (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)\n"
        "\t\t\t\tHeap Index: 0\n"
        "\t\t\t\tHeap Flags: 1 (VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)\n"
        "\t\t\tResulting heap budgets:\n"
        "\t\t\t\t[0] Budget: 5,368,709,120 Usage: 3,222,460,039\n"
        "\t\t\t\t[1] Budget: 0 Usage: 0\n"
        "Recent memory events:\n"
        "\t1114 22:13:20.123456\n"
        "\t\tFree:\n"
        "\t\t\tTag: VkCommonOperations: allocExternalMemory\n"
        "\t0101 00:00:01.000001\n"
        "\t\tAllocation:\n"
        "\t\t\tTag: (Guest process) com.example.game\n"
        "\t\t\tVkResult: -2\n"
        "\t\t\tAllocation size: 65536\n"
        "\t\t\t\tIntended Allocation Size: 65000\n"
        "\t\t\tMemory index: 1\n"
        "\t\t\t\tMemory Property Flags: 3 (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT|"
        "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)\n"
        "\t\t\t\tHeap Index: 1\n"
        "\t\t\t\tHeap Flags: 0 (Unhandled VkMemoryHeapFlagBits)\n"
        "\t\t\tIntended memory index: 1\n"
        "\t\t\t\tMemory Property Flags: 0 (Unhandled VkMemoryPropertyFlagBits)\n"
        "\t\t\t\tHeap Index: 1\n"
        "\t\t\t\tHeap Flags: 0 (Unhandled VkMemoryHeapFlagBits)\n"
        "\t0101 00:00:00.000000\n"
        "\t\tStartup:\n"
        "\t\t\tResulting heap budgets:\n"
        "\t\t\t\t[0] Budget: 8,589,934,592 Usage: 1,234,567\n"
        "\t\t\t\t[1] Budget: 0 Usage: 0\n"
        "\t0101 00:00:02.500000\n"
        "\t\tAllocation:\n"
        "\t\t\tTag: t\n"
        "\t\t\tVkResult: 0\n"
        "\t\t\tAllocation size: 1\n"
        "\t\t\tMemory index: 40\n"
        "\t\t\t\tMemory Property Flags: 0 (Unhandled VkMemoryPropertyFlagBits)\n"
        "\t\t\t\tHeap Index: 16\n"
        "\t\t\t\tHeap Flags: 0 (Unhandled VkMemoryHeapFlagBits)\n";
    EXPECT_EQ(readFile(path), expected);
}

// The same writer opens a real path after two refusals, so a failed open must leave it usable. The
// second refusal comes from a parent directory that does not exist.
TEST_F(MemoryReportWriterTest, RefusalsOnlyWarn) {
    CaptureStderr();
    EXPECT_FALSE(mWriter.open(std::nullopt));
    EXPECT_FALSE(mWriter.open(mDir.path() + "/missing/report.txt"));
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("No file path set to write to."));
    EXPECT_THAT(log, HasSubstr("Failed to open file at " + mDir.path() +
                               "/missing/report.txt. Proper permissions might not be set."));

    // A second report replaces the first; a free without a record has no tag name.
    const std::string path = mDir.path() + "/report.txt";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // open runs. The exact comparison at the end would show any of it that survived.
    std::ofstream(path) << "old contents\n";
    ASSERT_TRUE(mWriter.open(path));
    // gtest allows one stderr capture at a time; the first was ended by GetCapturedStderr above.
    CaptureStderr();
    mWriter.writeEvent(MemoryEvent{std::in_place_type<FreeEvent>}, 1000000, properties(false),
                       properties(true), nullptr);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Record object needed for writing FreeEvent"));
    mWriter.close();
    EXPECT_EQ(readFile(path), "\t0101 00:00:01.000000\n\t\tFree:\n\t\t\tTag: Unknown\n");
}

}  // namespace
}  // namespace zandle_vk
