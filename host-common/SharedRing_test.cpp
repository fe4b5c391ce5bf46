/*
 * Exercises the ring through its public calls: first single-threaded on the inline buffer, then
 * through views, the state word and the waits, and last with two threads. Some tests set write_pos
 * and read_pos directly, to start near a wrap or at an implausible distance. The view tests with
 * data build on ViewRing, which keeps the buffer beside the ring. Test data follows a formula, so
 * that misplaced bytes show up in the comparison.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "host-common/SharedRing.h"

namespace {

class SharedRingTest : public ::testing::Test {
protected:
    void SetUp() override { shared_ring_init(&ring); }
    shared_ring ring{};
};

// 7 is odd, so the values repeat only after 256 bytes; a copy shifted by less than that cannot
// compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Of the 2048 bytes one stays free, so 2047 fill the ring and not even one more byte is accepted.
TEST_F(SharedRingTest, FreshRingHoldsAtMost2047Bytes) {
    EXPECT_EQ(shared_ring_available_read(&ring, nullptr), 0u);
    EXPECT_EQ(shared_ring_available_write(&ring, nullptr), 2047u);
    const auto data = pattern(2047, 1);
    EXPECT_EQ(shared_ring_write(&ring, data.data(), 2047, 1), 1);
    EXPECT_FALSE(shared_ring_can_write(&ring, 1));
    EXPECT_TRUE(shared_ring_can_read(&ring, 2047));
}

TEST_F(SharedRingTest, WriteWrapsAtTheEndOfTheAreaAndReadsBackInOrder) {
    ring.write_pos = ring.read_pos = 2000;
    const auto data = pattern(100, 3);
    ASSERT_EQ(shared_ring_write(&ring, data.data(), 100, 1), 1);
    EXPECT_EQ(std::memcmp(ring.buf + 2000, data.data(), 48), 0);
    EXPECT_EQ(std::memcmp(ring.buf, data.data() + 48, 52), 0);
    std::vector<uint8_t> out(100);
    ASSERT_EQ(shared_ring_read(&ring, out.data(), 100, 1), 1);
    EXPECT_EQ(out, data);
}

TEST_F(SharedRingTest, StepsThatDoNotFitStopWithTryAgain) {
    const auto data = pattern(3000, 5);
    // Two steps leave 2047 - 2000 = 47 bytes free, so the third is refused and errno is set.
    EXPECT_EQ(shared_ring_write(&ring, data.data(), 1000, 3), 2);
    EXPECT_EQ(errno, kSharedRingTryAgain);
    std::vector<uint8_t> out(3000);
    EXPECT_EQ(shared_ring_read(&ring, out.data(), 1000, 3), 2);
    EXPECT_EQ(errno, kSharedRingTryAgain);
    EXPECT_EQ(shared_ring_write(&ring, data.data(), 10, 2), 2);
    EXPECT_EQ(errno, 0);
}

// Empty steps move nothing and need no buffer (the sanitizer build checks the copies).
TEST_F(SharedRingTest, EmptyStepsNeedNoBuffer) {
    EXPECT_EQ(shared_ring_write(&ring, nullptr, 0, 3), 3);
    EXPECT_EQ(shared_ring_read(&ring, nullptr, 0, 3), 3);
    EXPECT_EQ(shared_ring_available_read(&ring, nullptr), 0u);
}

TEST_F(SharedRingTest, PositionsWorkAcrossTheWrapOfTheCounters) {
    // The start is 0xffffffcd, 51 short of 2^32, so 200 bytes take both counters past zero to 200
    // - 51 = 149.
    ring.write_pos = ring.read_pos = 0xffffffffu - 50;
    const auto data = pattern(200, 9);
    ASSERT_EQ(shared_ring_write(&ring, data.data(), 200, 1), 1);
    EXPECT_EQ(shared_ring_available_read(&ring, nullptr), 200u);
    std::vector<uint8_t> out(200);
    ASSERT_EQ(shared_ring_read(&ring, out.data(), 200, 1), 1);
    EXPECT_EQ(out, data);
    EXPECT_EQ(ring.read_pos, 149u);
}

TEST_F(SharedRingTest, PositionsThePeerCorruptedStayInsideTheArea) {
    // A guest may write any position; readable is masked, so copies stay in the area.
    ring.write_pos = 0x7fffffff;
    ring.read_pos = 5;
    // (0x7fffffff - 5) & 2047 is 2042, a believable count, which the read then copies from index 5
    // without leaving the buffer.
    const uint32_t avail = shared_ring_available_read(&ring, nullptr);
    EXPECT_LE(avail, 2047u);
    std::vector<uint8_t> out(avail);
    EXPECT_EQ(shared_ring_read(&ring, out.data(), avail, 1), 1);
}

// A ring whose data lives in its own external buffer.
struct ViewRing {
    // The body runs after all members are initialised, so storage has its memory by then. view.buf
    // points into storage, which must therefore not be resized; a copy of the struct would still
    // point at the first one's buffer.
    explicit ViewRing(uint32_t size) : storage(size) {
        shared_ring_init_with_view(&ring, &view, storage.data(), size);
    }
    std::vector<uint8_t> storage;
    shared_ring ring{};
    shared_ring_view view{};
};

TEST(SharedRingViewTest, ViewSizeIsTheLargestPowerOfTwoNotAbove) {
    struct Case {
        uint32_t size;
        uint32_t viewSize;
    };
    for (const Case c : {Case{3000, 2048}, Case{4096, 4096}, Case{1, 1}, Case{1048576, 1048576},
                         Case{1048576 + 12288, 1048576}}) {
        shared_ring_view view{};
        // The call returns the mask, hence viewSize - 1; it only stores the buffer pointer, so
        // null will do.
        EXPECT_EQ(shared_ring_view_init(&view, nullptr, c.size), c.viewSize - 1) << c.size;
        EXPECT_EQ(view.size, c.viewSize);
    }
    EXPECT_EQ(shared_ring_log2(4096), 12u);
    EXPECT_EQ(shared_ring_log2(4095), 11u);
}

TEST(SharedRingViewTest, CopyContentsLeavesTheBytesAndRefusesMoreThanReadable) {
    ViewRing v(64);
    shared_ring& ring = v.ring;
    const shared_ring_view& view = v.view;
    const auto data = pattern(40, 2);
    ASSERT_EQ(shared_ring_view_write(&ring, &view, data.data(), 40, 1), 1);
    std::vector<uint8_t> out(41, 0xee);
    // 41 is one more than was written; the 0xee fill shows that the refusal leaves the
    // destination's first byte untouched.
    EXPECT_EQ(shared_ring_copy_contents(&ring, &view, 41, out.data()), -1);
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(shared_ring_copy_contents(&ring, &view, 40, out.data()), 0);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), 40), 0);
    EXPECT_EQ(shared_ring_available_read(&ring, &view), 40u);
}

TEST(SharedRingViewTest, WriteFullyStopsOnceAborted) {
    ViewRing v(64);
    shared_ring& ring = v.ring;
    const shared_ring_view& view = v.view;
    const auto data = pattern(100, 4);
    uint32_t abortWord = 1;
    // Chunks are half the view: one fits, then the abort word ends the transfer.
    EXPECT_EQ(shared_ring_write_fully_with_abort(&ring, &view, data.data(), 100, 1, &abortWord),
              32u);
    EXPECT_EQ(shared_ring_write_fully(&ring, &view, data.data(), 0), 0u);
}

TEST(SharedRingSyncTest, StateTransitions) {
    shared_ring ring{};
    shared_ring_init(&ring);
    EXPECT_TRUE(shared_ring_producer_acquire(&ring));
    EXPECT_FALSE(shared_ring_producer_acquire(&ring));  // state 1
    shared_ring_producer_idle(&ring);
    EXPECT_TRUE(shared_ring_consumer_hangup(&ring));
    EXPECT_FALSE(shared_ring_producer_acquire(&ring));  // state 2
    shared_ring_consumer_hung_up(&ring);
    EXPECT_FALSE(shared_ring_producer_acquire(&ring));  // state 3
    // Returns at once because the state is already 3; with a single thread, any other value here
    // would spin forever.
    shared_ring_producer_wait_hangup(&ring);
    EXPECT_TRUE(shared_ring_producer_acquire_from_hangup(&ring));
    shared_ring_producer_idle(&ring);
    shared_ring_consumer_wait_producer_idle(&ring);
    EXPECT_EQ(ring.state, 0u);
}

TEST(SharedRingWaitTest, WaitTimesOutAndCountsLiveReads) {
    shared_ring ring{};
    shared_ring_init(&ring);
    // Giving up takes more than 3000 us, which is past the 2 ms mark, so at least one sleep has
    // been counted.
    EXPECT_FALSE(shared_ring_wait_read(&ring, nullptr, 1, 3000));
    EXPECT_GT(ring.read_sleep_us_count, 0u);
    const uint8_t byte = 1;
    shared_ring_write(&ring, &byte, 1, 1);
    // The byte is already there, so timeout 0 is enough; the failed wait before it added nothing
    // to read_live_count.
    EXPECT_TRUE(shared_ring_wait_read(&ring, nullptr, 1, 0));
    EXPECT_EQ(ring.read_live_count, 1u);
}

// Two threads through one ring: inline steps and view transfers, with odd sizes so that every
// position wraps many times. Run under ThreadSanitizer too.
TEST(SharedRingStressTest, TwoThreadsMoveEveryByteInOrder) {
    constexpr size_t kBytes = 4 << 20;
    ViewRing v(4096);
    shared_ring& ring = v.ring;
    const shared_ring_view& view = v.view;
    std::vector<uint8_t> source(kBytes);
    // i * 131 repeats every 256 bytes, but i >> 9 differs by 8 one 4096-byte lap later, so a lost
    // or repeated lap is noticed.
    for (size_t i = 0; i < kBytes; ++i) source[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    std::vector<uint8_t> sink(kBytes);

    std::thread producer([&] {
        size_t done = 0;
        uint32_t piece = 1;
        while (done < kBytes) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, kBytes - done));
            done += shared_ring_write_fully(&ring, &view, source.data() + done, n);
            // Pieces reach at most 3016 bytes and follow another sequence than the reader's, so
            // the two sides rarely move in step; a piece above the 2048-byte chunk is split.
            piece = piece % 3000 + 17;
        }
    });
    size_t done = 0;
    uint32_t piece = 5;
    while (done < kBytes) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, kBytes - done));
        done += shared_ring_read_fully(&ring, &view, sink.data() + done, n);
        piece = piece % 2500 + 29;
    }
    producer.join();
    EXPECT_TRUE(sink == source);

    // The inline ring, step-wise.
    shared_ring small{};
    shared_ring_init(&small);
    constexpr uint32_t kSteps = 200000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kSteps;) {
            // i moves on only after its four bytes went in, so a full ring just means another try.
            if (shared_ring_write(&small, &i, sizeof(i), 1) == 1) ++i;
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    while (expected < kSteps) {
        uint32_t value;
        if (shared_ring_read(&small, &value, sizeof(value), 1) == 1) {
            // A mismatch is recorded but the loop goes on, since the writer needs the ring drained
            // to finish and be joined.
            inOrder &= value == expected;
            ++expected;
        }
    }
    writer.join();
    EXPECT_TRUE(inOrder);
}

}  // namespace
