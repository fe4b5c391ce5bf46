/*
 * Tests the aligned allocator over a table of alignments and in death tests, and the wall clock
 * against clock_gettime and fixed TZ values. The clock test changes the process environment and
 * restores it at its end.
 */
#include "base/AlignedAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "base/WallClock.h"

namespace tavoro::base {
namespace {

TEST(AlignedAllocTest, HonoursAlignmentWithAMinimumOfEight) {
    struct Case {
        size_t alignment;
        // Divisor for the address check. It is kept apart from the request because a request of 0
        // is raised to 8 and could not serve as a modulus.
        uintptr_t expected;
    };
    const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {16, 16}, {64, 64}, {4096, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alignment);
        for (int i = 0; i < 4; ++i) {
            void* block = alignedAlloc(c.alignment, 100);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.expected, 0u);
            std::memset(block, 0xAB, 100);
            alignedFree(block);
        }
    }
    alignedFree(nullptr);
}

TEST(AlignedAllocDeathTest, UnusableAlignmentOrExhaustionAborts) {
    // 24 & 23 is 16, not 0, so the power-of-two check aborts. The next call has a valid alignment
    // and gets as far as posix_memalign.
    EXPECT_DEATH(alignedAlloc(24, 64), "");
    EXPECT_DEATH(alignedAlloc(64, SIZE_MAX - 4096), "");
}

TEST(WallClockTest, TimespecFollowsTheRealtimeClockAndTimeZone) {
    struct timespec before, after, now;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(getWallClockTimespec(&now, nullptr), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    EXPECT_LE(ns(before), ns(now));
    EXPECT_LE(ns(now), ns(after));
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000);

    const char* saved = getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string savedTz = saved ? saved : "";
    struct Case {
        const char* tz;
        int minutesWest;
    };
    // Zones without daylight time: two hours east of UTC, five and a half hours west.
    const Case cases[] = {{"UTC0", 0}, {"EET-2", -120}, {"XST5:30", 330}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // Nonzero start values show that both fields are really written.
        struct timezone zone = {12345, 7};
        EXPECT_EQ(getWallClockTimespec(nullptr, &zone), 0);
        EXPECT_EQ(zone.tz_minuteswest, c.minutesWest);
        EXPECT_EQ(zone.tz_dsttime, 0);
    }
    if (saved) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Makes the C library take up the restored zone.
    tzset();
}

}  // namespace
}  // namespace tavoro::base
