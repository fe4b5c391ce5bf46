#include "base/BumpPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace tavoro::base {
namespace {

uintptr_t addressOf(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(BumpPoolTest, The513thEightByteRequestOverflows) {
    BumpPool pool(4096);
    const uintptr_t first = addressOf(pool.alloc(8));
    EXPECT_EQ(first % 8, 0u);
    for (int i = 1; i < 512; ++i) {
        ASSERT_EQ(addressOf(pool.alloc(8)), first + 8 * i) << i;
    }
    EXPECT_EQ(pool.overflowCount(), 0u);
    EXPECT_FALSE(pool.growsAtRelease());

    void* overflow = pool.alloc(8);
    ASSERT_NE(overflow, nullptr);
    std::memset(overflow, 0xAB, 8);  // usable heap memory
    EXPECT_EQ(pool.overflowCount(), 1u);
    EXPECT_TRUE(pool.growsAtRelease());

    pool.releaseAll();
    EXPECT_EQ(pool.blockBytes(), 2u * 513 * 8);
    EXPECT_EQ(pool.overflowCount(), 0u);
}

TEST(BumpPoolTest, PaddingAndEmptyRequests) {
    BumpPool pool(4096);
    const uintptr_t a = addressOf(pool.alloc(5));
    const uintptr_t zero = addressOf(pool.alloc(0));
    const uintptr_t b = addressOf(pool.alloc(1));
    EXPECT_EQ(zero, a + 8);  // 5 bytes take 8; 0 bytes take nothing
    EXPECT_EQ(b, a + 8);
    EXPECT_NE(zero, 0u);
}

TEST(BumpPoolTest, GrowsToTwiceTheDemandOfAnOverflowingCycle) {
    BumpPool pool(4096);
    ASSERT_NE(pool.alloc(4000), nullptr);
    ASSERT_NE(pool.alloc(2000), nullptr);  // does not fit: heap
    EXPECT_EQ(pool.overflowCount(), 1u);
    pool.releaseAll();
    EXPECT_EQ(pool.blockBytes(), 12000u);
    EXPECT_EQ(pool.overflowCount(), 0u);
    pool.releaseAll();
    EXPECT_EQ(pool.blockBytes(), 12000u);
    // The same demand now fits the block.
    const uintptr_t first = addressOf(pool.alloc(4000));
    EXPECT_EQ(addressOf(pool.alloc(2000)), first + 4000);
    EXPECT_EQ(pool.overflowCount(), 0u);
}

TEST(BumpPoolTest, ShrinksBackAfterQuietReleases) {
    BumpPool pool(4096);
    pool.alloc(6000);
    pool.releaseAll();
    ASSERT_EQ(pool.blockBytes(), 12000u);

    // A busy cycle (more than a quarter of the block) restarts the count.
    for (uint32_t i = 0; i + 1 < kQuietReleasesBeforeShrink; ++i) {
        pool.alloc(100);
        pool.releaseAll();
    }
    pool.alloc(5000);
    pool.releaseAll();
    EXPECT_EQ(pool.blockBytes(), 12000u);

    for (uint32_t i = 0; i + 1 < kQuietReleasesBeforeShrink; ++i) {
        pool.alloc(i == 10 ? 2400 : 100);
        pool.releaseAll();
    }
    EXPECT_EQ(pool.blockBytes(), 12000u);
    pool.releaseAll();
    // Twice the largest quiet demand, never below the first block.
    EXPECT_EQ(pool.blockBytes(), 4800u);
    for (uint32_t i = 0; i < 2 * kQuietReleasesBeforeShrink; ++i) {
        pool.alloc(8);
        pool.releaseAll();
    }
    EXPECT_EQ(pool.blockBytes(), 4096u);
}

TEST(BumpPoolTest, RefusesRequestsBeyondTheCap) {
    BumpPool pool(4096);
    // Sizes whose padding would wrap around to a tiny allocation.
    EXPECT_EQ(pool.alloc(SIZE_MAX), nullptr);
    EXPECT_EQ(pool.alloc(SIZE_MAX - 6), nullptr);
    EXPECT_EQ(pool.alloc(kMaxBumpAllocation + 1), nullptr);
    EXPECT_FALSE(pool.growsAtRelease());
    EXPECT_EQ(pool.overflowCount(), 0u);
    // The refusals cost nothing: the pool goes on from the start of its block.
    const uintptr_t a = addressOf(pool.alloc(8));
    pool.releaseAll();
    EXPECT_EQ(pool.blockBytes(), 4096u);
    EXPECT_EQ(addressOf(pool.alloc(8)), a);
}

}  // namespace
}  // namespace tavoro::base
