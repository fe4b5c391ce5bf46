#include <gtest/gtest.h>

#include <vector>

#include "base/MemStream.h"
#include "host-common/SubAllocator.h"
#include "tests/support/ProcessMemory.h"

namespace {

using tavoro::base::MemStream;
using tavoro::base::SubAllocator;

constexpr uint64_t kRegion = 16u << 20;
constexpr uint64_t kPage = 4096;

class SubAllocatorTest : public ::testing::Test {
protected:
    std::vector<char> region = std::vector<char>(kRegion);
    SubAllocator alloc{region.data(), kRegion, kPage};
    char* start() { return region.data(); }
};

TEST_F(SubAllocatorTest, PiecesAreCutFromTheEndOfTheBestFit) {
    EXPECT_TRUE(alloc.isEmpty());
    EXPECT_EQ(alloc.alloc(0), nullptr);
    EXPECT_EQ(alloc.alloc(1), start() + kRegion - 4096);
    EXPECT_EQ(alloc.alloc(1), start() + kRegion - 8192);
    EXPECT_FALSE(alloc.isEmpty());
    EXPECT_EQ(alloc.alloc(kRegion), nullptr);  // exhausted
}

TEST_F(SubAllocatorTest, WholeRegionIsOneAllocatedRecord) {
    EXPECT_EQ(alloc.alloc(kRegion), start());
    EXPECT_EQ(alloc.recordCount(), 1u);
    EXPECT_EQ(alloc.alloc(1), nullptr);
    EXPECT_TRUE(alloc.free(start()));
    EXPECT_TRUE(alloc.isEmpty());
}

TEST_F(SubAllocatorTest, SmallestFreePieceThatFitsIsChosen) {
    // Free pieces of 8192 and 12288 bytes, kept apart by allocated pieces.
    char* a = static_cast<char*>(alloc.allocAtOffset(8192, 0));
    ASSERT_NE(alloc.allocAtOffset(4096, 8192), nullptr);
    char* b = static_cast<char*>(alloc.allocAtOffset(12288, 12288));
    ASSERT_NE(alloc.allocAtOffset(kRegion - 24576, 24576), nullptr);
    ASSERT_TRUE(alloc.free(a));
    ASSERT_TRUE(alloc.free(b));
    EXPECT_EQ(alloc.alloc(5000), start());  // the 8192-byte piece, cut from its end = its start
    EXPECT_EQ(alloc.alloc(4096), start() + 24576 - 4096);
}

TEST_F(SubAllocatorTest, FreeCoalescesNeighboursAndRefusesDoubleFree) {
    char* a = static_cast<char*>(alloc.alloc(4096));
    char* b = static_cast<char*>(alloc.alloc(4096));
    char* c = static_cast<char*>(alloc.alloc(4096));
    EXPECT_EQ(alloc.allocationCount(), 3u);
    EXPECT_TRUE(alloc.free(b));
    EXPECT_FALSE(alloc.free(b));
    EXPECT_EQ(alloc.allocationCount(), 2u);
    EXPECT_FALSE(alloc.free(b + 1));  // no record starts there
    EXPECT_TRUE(alloc.free(a));
    EXPECT_TRUE(alloc.free(c));
    EXPECT_EQ(alloc.recordCount(), 1u);
    EXPECT_TRUE(alloc.isEmpty());
    EXPECT_EQ(alloc.alloc(kRegion), start());
}

TEST_F(SubAllocatorTest, PointerOutsideTheRegionFreesNothing) {
    char outside = 0;
    EXPECT_FALSE(alloc.free(&outside));
    EXPECT_FALSE(alloc.free(nullptr));
}

TEST_F(SubAllocatorTest, SnapshotRoundTripKeepsOffsetsAcrossManyRecords) {
    std::vector<void*> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back(alloc.alloc(4096 * (i % 3 + 1)));
    for (int i = 0; i < 40; i += 4) ASSERT_TRUE(alloc.free(pieces[i]));
    EXPECT_GT(alloc.recordCapacity(), 32u);
    MemStream saved;
    alloc.save(&saved);

    std::vector<char> other(kRegion);
    SubAllocator restored(other.data(), kRegion, kPage);
    ASSERT_TRUE(restored.load(&saved));
    EXPECT_EQ(restored.recordCount(), alloc.recordCount());
    EXPECT_EQ(restored.allocationCount(), alloc.allocationCount());
    // The same free pieces come out, and the same pieces are taken, relative to the new region.
    void* again = alloc.alloc(4096);
    EXPECT_EQ(static_cast<char*>(restored.alloc(4096)) - other.data(),
              static_cast<char*>(again) - start());
    for (int i = 1; i < 40; ++i) {
        if (i % 4 == 0) continue;
        EXPECT_TRUE(restored.free(other.data() + alloc.offsetOf(pieces[i]))) << i;
    }
}

// Saved records that do not tile the region are refused; the allocator stays usable.
TEST_F(SubAllocatorTest, CorruptSnapshotRecordsAreRefused) {
    struct Record {
        uint64_t offset;
        uint64_t sizeField;
    };
    constexpr uint64_t kFree = uint64_t(1) << 63;
    struct Case {
        const char* name;
        std::vector<Record> records;
        uint32_t allocations;
        uint64_t total;
    };
    const Case cases[] = {
        {"past the end", {{0, kFree | 4096}, {4096, kRegion}}, 1, kRegion},
        {"gap", {{0, kFree | 4096}, {8192, kRegion - 8192}}, 1, kRegion},
        {"wrapping size", {{0, kFree | 4096}, {4096, (kFree - 1)}}, 1, kRegion},
        {"short of the end", {{0, kFree | 4096}}, 0, kRegion},
        {"wrong total", {{0, kFree | kRegion}}, 0, kRegion * 2},
        {"allocation count", {{0, kRegion}}, 7, kRegion},
        {"no records", {}, 0, kRegion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream stream;
        stream.writeBe32(static_cast<uint32_t>(c.records.size()));
        stream.writeBe32(32);
        stream.writeBe64(kRegion);
        for (const Record& r : c.records) {
            stream.writeBe64(r.offset);
            stream.writeBe64(r.sizeField);
        }
        stream.writeBe64(kPage);
        stream.writeBe64(c.total);
        stream.writeBe32(c.allocations);
        EXPECT_FALSE(alloc.load(&stream));
        EXPECT_TRUE(alloc.isEmpty());
        EXPECT_EQ(alloc.alloc(1), start() + kRegion - 4096);
        alloc.releaseAll();
    }
    // Counts and capacities the stream does not back: refused, or read until the stream ends,
    // without memory for what they claim.
    for (uint32_t count : {0xffffffffu, 1u << 24, 1u << 20}) {
        SCOPED_TRACE(count);
        MemStream huge;
        huge.writeBe32(count);
        huge.writeBe32(1u << 24);
        huge.writeBe64(kRegion);
        huge.writeBe64(0);
        huge.writeBe64(kFree | 4096);  // one record, then the stream ends
        const uint64_t peakBefore = nimbrel::testing::vmPeakBytes();
        EXPECT_FALSE(alloc.load(&huge));
        EXPECT_LT(nimbrel::testing::vmPeakBytes() - peakBefore, 16u << 20);
        EXPECT_EQ(alloc.alloc(1), start() + kRegion - 4096);
        alloc.releaseAll();
    }
}

// A loaded capacity is a hint: it never exceeds twice the records that arrived, and the records
// still grow past it.
TEST_F(SubAllocatorTest, LoadedCapacityIsCappedByTheRecords) {
    MemStream saved;
    saved.writeBe32(1);
    saved.writeBe32(1u << 24);
    saved.writeBe64(kRegion);
    saved.writeBe64(0);
    saved.writeBe64((uint64_t(1) << 63) | kRegion);
    saved.writeBe64(kPage);
    saved.writeBe64(kRegion);
    saved.writeBe32(0);
    ASSERT_TRUE(alloc.load(&saved));
    EXPECT_LE(alloc.recordCapacity(), 32u);
    for (int i = 0; i < 100; ++i) ASSERT_NE(alloc.alloc(4096), nullptr);
    EXPECT_EQ(alloc.recordCount(), 101u);
}

}  // namespace
