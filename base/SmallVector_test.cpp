/*
 * Tests SmallVector through its two storage states, inline and heap, and the ways between them.
 * Growth and zero-filling are checked with a 512-byte character buffer, whose capacity shows which
 * state it is in. Moves are checked by comparing data pointers, which stay equal only when a heap
 * block is handed over. The last test uses strings, so that constructing, moving and destroying
 * elements matters too.
 */
#include "base/SmallVector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavoro::base {
namespace {

using ChannelBuffer = SmallVector<char, 512>;

TEST(SmallVectorTest, GrowthRule) {
    struct Case {
        size_t first;
        // Zero means that no second resize is made.
        size_t second;
        size_t capacity;
        bool inlineStorage;
    };
    const Case cases[] = {
        {512, 0, 512, true},      // fits inline
        {513, 0, 768, false},     // 1.5 x the inline capacity
        {4000, 0, 4000, false},   // the need is larger than 1.5 x
        {513, 1000, 1152, false}, // 1.5 x 768
        {513, 100, 768, false},   // shrinking keeps the storage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        ChannelBuffer v;
        v.resize(c.first);
        if (c.second) {
            v.resize(c.second);
        }
        EXPECT_EQ(v.capacity(), c.capacity);
        EXPECT_EQ(v.isInline(), c.inlineStorage);
    }
    ChannelBuffer reserved;
    reserved.reserve(600);
    // Growth offers 512 + 256 = 768, which is more than the 600 asked for, so 768 wins.
    EXPECT_EQ(reserved.capacity(), 768u);
    EXPECT_TRUE(reserved.empty());
}

TEST(SmallVectorTest, ContentsSurviveGrowthAndNewBytesAreZero) {
    ChannelBuffer v;
    for (int i = 0; i < 600; ++i) {
        // The 513th push moves the contents to the heap. Values wrap in a char, 300 becoming 44,
        // so the check below applies the same cast.
        v.push_back(static_cast<char>(i));
    }
    ASSERT_EQ(v.size(), 600u);
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(v[i], static_cast<char>(i)) << i;
    }
    // Shrinking leaves the old bytes 10 to 19 in the storage; growing again must overwrite them
    // with zeros.
    v.resize(10);
    v.resize(20);
    for (int i = 10; i < 20; ++i) {
        EXPECT_EQ(v[i], 0) << i;
    }
}

TEST(SmallVectorTest, MovingHandsTheHeapBlockOver) {
    ChannelBuffer heap(4000);
    heap[3999] = 'z';
    const char* block = heap.data();
    ChannelBuffer taken(std::move(heap));
    EXPECT_EQ(taken.data(), block);
    EXPECT_EQ(taken.size(), 4000u);
    EXPECT_TRUE(heap.empty());
    EXPECT_TRUE(heap.isInline());
    EXPECT_EQ(heap.capacity(), 512u);

    ChannelBuffer small(100);
    small[99] = 'q';
    ChannelBuffer copied(std::move(small));
    EXPECT_TRUE(copied.isInline());
    EXPECT_EQ(copied.size(), 100u);
    EXPECT_EQ(copied[99], 'q');

    // Assignment over a heap-backed vector frees its block and takes the other.
    copied = std::move(taken);
    EXPECT_EQ(copied.data(), block);
    EXPECT_EQ(copied[3999], 'z');

    // The queues keep buffers in a growable array.
    std::vector<ChannelBuffer> slots(3);
    slots[1] = std::move(copied);
    // Reallocation moves the buffers because their move constructor is noexcept, so the block's
    // address survives.
    slots.resize(64);
    EXPECT_EQ(slots[1].data(), block);
}

TEST(SmallVectorTest, ElementsWithOwnership) {
    SmallVector<std::string, 2> v;
    for (int i = 0; i < 5; ++i) {
        // Forty characters exceed the usual in-object storage of std::string, so the elements own
        // heap memory.
        v.push_back(std::string(40, static_cast<char>('a' + i)));
    }
    v.push_back(v[0]);  // an element of the vector itself, while growing
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[5], v[0]);
    // The capacity is 6 by now, so the vector reallocates while the fill value refers to its own
    // element.
    v.resize(20, v[1]);  // the same while growing by many
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v[19], std::string(40, 'b'));
    EXPECT_EQ(v[6], std::string(40, 'b'));
    SmallVector<std::string, 2> copy = v;
    EXPECT_EQ(copy[4], std::string(40, 'e'));
    SmallVector<std::string, 2> inlineOne;
    inlineOne.emplace_back("x");
    copy = std::move(inlineOne);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0], "x");
    // Taking from an inline source frees the old heap block and returns to inline storage.
    EXPECT_TRUE(copy.isInline());
    copy.pop_back();
    EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace tavoro::base
