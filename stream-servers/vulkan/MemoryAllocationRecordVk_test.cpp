/*
 * Checks the bookkeeping of the allocation record on its own, with made-up handles and no Vulkan
 * device. The tests cover how tags share ids, how a free undoes a booking, and how unknown,
 * repeated or failed allocations leave the totals alone. Expected warnings are read from captured
 * stderr, so they hold only while the log macros write there.
 */
#include "stream-servers/vulkan/MemoryAllocationRecordVk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zandle_vk {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The number is never dereferenced; the record uses the handle only as a map key.
VkDeviceMemory handle(uint64_t value) { return reinterpret_cast<VkDeviceMemory>(value); }

// Sets just the tag and result, the two event fields recordAllocation reads; handle, heap and size
// are passed to it separately.
AllocationEvent allocation(AllocationTag tag, VkResult result = VK_SUCCESS) {
    AllocationEvent e;
    e.tag = std::move(tag);
    e.result = result;
    return e;
}

TEST(MemoryAllocationRecordVkTest, TagIdsStartAtOneAndShareTheirText) {
    MemoryAllocationRecordVk record;
    EXPECT_EQ(record.getTagId(AllocationTag::plain("a")), 1u);
    EXPECT_EQ(record.getTagId(AllocationTag::plain("b")), 2u);
    // Asking for "b" in between replaced the remembered tag, so this answer has to come from the
    // text map.
    EXPECT_EQ(record.getTagId(AllocationTag::plain("a")), 1u);
    // A guest process and a plain tag spelling its text are one tag.
    const uint32_t guest = record.getTagId(AllocationTag::guestProcess("x"));
    EXPECT_EQ(guest, 3u);
    EXPECT_EQ(record.getTagId(AllocationTag::plain("(Guest Process) x")), guest);
    EXPECT_EQ(record.getTagName(guest), "(Guest Process) x");
    EXPECT_EQ(record.getTagName(0), "Unknown");
    // Ids 1 to 3 are taken, so 4 is the next to be given and has no name yet.
    EXPECT_EQ(record.getTagName(4), "Unknown");
}

TEST(MemoryAllocationRecordVkTest, FreeTakesBackWhatItsAllocationBooked) {
    MemoryAllocationRecordVk record;
    const AllocationTag a = AllocationTag::plain("a");
    const AllocationTag b = AllocationTag::guestProcess("b");
    const uint64_t big = 3ull << 30;  // past 32 bits
    record.recordAllocation(allocation(a), handle(1), 0, big);
    record.recordAllocation(allocation(a), handle(2), 1, 100);
    record.recordAllocation(allocation(b), handle(3), 0, 7);
    // Heap 0 sums both tags, while the per-tag checks below split it into big for a and 7 for b.
    EXPECT_EQ(record.getHeapBytes(0), big + 7);
    EXPECT_EQ(record.getHeapBytes(1), 100u);
    EXPECT_EQ(record.getHeapBytes(2), 0u);
    EXPECT_EQ(record.getTagHeapBytes(a, 0), big);
    EXPECT_EQ(record.getTagHeapBytes(a, 1), 100u);
    EXPECT_EQ(record.getTagHeapBytes(b, 0), 7u);
    EXPECT_EQ(record.getHeapIndex(handle(2)), 1u);
    EXPECT_EQ(record.getTagIdOfMemory(handle(3)), record.getTagId(b));

    record.recordFree(handle(1));
    // Only the 7 bytes of b remain in heap 0, and the 100 bytes a has in heap 1 are untouched.
    EXPECT_EQ(record.getHeapBytes(0), 7u);
    EXPECT_EQ(record.getTagHeapBytes(a, 0), 0u);
    EXPECT_EQ(record.getTagHeapBytes(a, 1), 100u);

    CaptureStderr();
    EXPECT_EQ(record.getHeapIndex(handle(1)), VK_MAX_MEMORY_HEAPS);
    EXPECT_EQ(record.getTagIdOfMemory(handle(1)), 0u);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("No matching memory found. Returning VK_MAX_MEMORY_HEAPS (16)"));
    EXPECT_THAT(log, HasSubstr("Attempted to retrieve tag id of freed or non allocated memory."));
}

TEST(MemoryAllocationRecordVkTest, UnknownFreeAndRepeatedHandleChangeNothing) {
    MemoryAllocationRecordVk record;
    const AllocationTag a = AllocationTag::plain("a");
    record.recordAllocation(allocation(a), handle(1), 0, 64);
    CaptureStderr();
    record.recordFree(handle(9));
    // The repeat differs in tag, heap and size, so a partial booking would show up as 32 bytes in
    // heap 1 or as another tag on handle 1.
    record.recordAllocation(allocation(AllocationTag::plain("other")), handle(1), 1, 32);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Attempted to free memory not allocated"));
    EXPECT_THAT(log, HasSubstr("Attempted to allocate the same memory multiple times."));
    EXPECT_EQ(record.getHeapBytes(0), 64u);
    EXPECT_EQ(record.getHeapBytes(1), 0u);
    EXPECT_EQ(record.getTagHeapBytes(a, 0), 64u);
    EXPECT_EQ(record.getTagIdOfMemory(handle(1)), record.getTagId(a));
}

TEST(MemoryAllocationRecordVkTest, FailedAllocationIsNotBooked) {
    MemoryAllocationRecordVk record;
    const AllocationTag a = AllocationTag::plain("a");
    // The driver may leave any handle behind on failure, also one a later success returns.
    record.recordAllocation(allocation(a, VK_ERROR_OUT_OF_DEVICE_MEMORY), handle(5), 0, 1024);
    EXPECT_EQ(record.getHeapBytes(0), 0u);
    EXPECT_EQ(record.getTagHeapBytes(a, 0), 0u);
    // Had the failed call stored handle 5, the next one would warn and be dropped as a repeat,
    // leaving heap 0 at 0 instead of 16.
    CaptureStderr();
    record.recordAllocation(allocation(a), handle(5), 0, 16);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(record.getHeapBytes(0), 16u);
}

}  // namespace
}  // namespace zandle_vk
