/*
 * Tests the counter through its two views, the text and the raw counts, including kinds it must
 * ignore, wrapping below zero and changes from several threads. Most tests use their own counter,
 * so they do not depend on the process-wide one.
 */
#include "base/GLObjectCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavoro::base {
namespace {

TEST(GLObjectCounterTest, FreshCounterListsNineZeros) {
    GLObjectCounter counter;
    EXPECT_EQ(counter.usageText(),
              "VertexBuffer: 0 Texture: 0 RenderBuffer: 0 FrameBuffer: 0 ShaderOrProgram: 0 "
              "Sampler: 0 Query: 0 VertexArrayObject: 0 TransformFeedback: 0\n");
    EXPECT_EQ(counter.snapshotCounts(), std::vector<uint64_t>(10, 0));
}

TEST(GLObjectCounterTest, CountsKindsOneToNineOnly) {
    GLObjectCounter counter;
    // Index is the kind; slot 0 stays 0 because kind 0 is not counted.
    const uint64_t wanted[10] = {0, 3, 12, 0, 2, 5, 0, 0, 1, 0};
    for (int kind = 1; kind < 10; ++kind)
        for (uint64_t i = 0; i < wanted[kind]; ++i) counter.increment(kind);
    for (int ignored : {0, 10, -1, 1000}) {
        counter.increment(ignored);
        counter.decrement(ignored);
        // The three calls add up to +1, so a kind counted by mistake would not cancel itself out.
        counter.increment(ignored);
    }
    EXPECT_EQ(counter.snapshotCounts(), std::vector<uint64_t>(wanted, wanted + 10));
    EXPECT_EQ(counter.usageText(),
              "VertexBuffer: 3 Texture: 12 RenderBuffer: 0 FrameBuffer: 2 ShaderOrProgram: 5 "
              "Sampler: 0 Query: 0 VertexArrayObject: 1 TransformFeedback: 0\n");
}

TEST(GLObjectCounterTest, DecrementBelowZeroWraps) {
    GLObjectCounter counter;
    counter.increment(2);
    counter.decrement(2);
    counter.decrement(2);
    // 1 - 1 - 1 in unsigned arithmetic gives the largest value.
    EXPECT_EQ(counter.snapshotCounts()[2], UINT64_MAX);
}

TEST(GLObjectCounterTest, ConcurrentChangesAreNotLost) {
    GLObjectCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each round adds a net 1, so 4 threads with 10000 rounds must end at exactly 40000; a
            // lost update would change the sum.
            for (int i = 0; i < 10000; ++i) {
                counter.increment(5);
                counter.increment(5);
                counter.decrement(5);
            }
        });
    // All threads must finish before the count is read and before the counter they refer to is
    // destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.snapshotCounts()[5], 40000u);
}

TEST(GLObjectCounterTest, ProcessWideCounterIsOne) {
    EXPECT_NE(GLObjectCounter::get(), nullptr);
    EXPECT_EQ(GLObjectCounter::get(), GLObjectCounter::get());
}

}  // namespace
}  // namespace tavoro::base
