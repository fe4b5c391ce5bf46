// The boxed handle store: value layout, reuse with generations, the overflow range, clear and
// re-registration under recorded values, and the values that must not resolve.

#include "stream-servers/vulkan/BoxedHandleStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zandle_vk {
namespace {

struct Item {
    uint64_t value;
    uint64_t check;
};

constexpr uint64_t h(uint16_t tag, uint64_t generation, uint64_t index) {
    return makeBoxedHandle(tag, generation, index);
}

class BoxedHandleStoreTest : public ::testing::Test {
protected:
    uint64_t add(uint64_t value, uint16_t tag = 5) { return store->add(Item{value, ~value}, tag); }
    // The value the handle resolves to, or 0. The whole-item read and the first-word read
    // (which takes another path) must agree.
    uint64_t valueOf(uint64_t handle) {
        auto item = store->get(handle);
        uint64_t word = 0;
        const bool found = store->getWord(handle, 0, &word);
        EXPECT_EQ(item.has_value(), found) << std::hex << handle;
        if (item && found) {
            EXPECT_EQ(item->value, word) << std::hex << handle;
        }
        return item ? item->value : 0;
    }
    void fillFixedRange(std::vector<uint64_t>* handles = nullptr) {
        for (uint32_t i = 0; i < kBoxedHandleFixedCount; ++i) {
            const uint64_t v = add(100 + i);
            if (handles) handles->push_back(v);
        }
    }

    std::unique_ptr<BoxedHandleStore<Item>> store = std::make_unique<BoxedHandleStore<Item>>();
};

TEST_F(BoxedHandleStoreTest, HandsOutIndicesWithGenerationsAndReusesTheLastFreed) {
    EXPECT_EQ(h(1, 2, 0), store->add(Item{10, 0}, 1));
    EXPECT_EQ(h(1, 2, 1), store->add(Item{11, 0}, 1));
    store->clear();

    const uint64_t first = add(20);
    EXPECT_EQ(h(5, 3, 0), first);  // clear advanced every generation
    store->remove(first);
    const uint64_t second = add(21);
    EXPECT_EQ(h(5, 4, 0), second);
    EXPECT_EQ(0u, valueOf(first));
    EXPECT_EQ(21u, valueOf(second));

    // Removing twice changes nothing the second time.
    const uint64_t third = add(22);
    store->remove(third);
    const uint64_t head = store->freeHead();
    const uint64_t live = store->liveFixedCount();
    store->remove(third);
    EXPECT_EQ(head, store->freeHead());
    EXPECT_EQ(live, store->liveFixedCount());
}

TEST_F(BoxedHandleStoreTest, GenerationWrapsFrom65535ToOne) {
    ASSERT_EQ(h(5, 65535, 0), store->addFixed(h(5, 65535, 0), Item{1, 0}, 5));
    store->remove(h(5, 65535, 0));
    EXPECT_EQ(h(5, 1, 0), add(2));
}

TEST_F(BoxedHandleStoreTest, ValuesThatDoNotResolve) {
    const uint64_t live = add(7);
    const uint64_t removed = add(8);
    store->remove(removed);
    struct Case {
        const char* what;
        uint64_t value;
    };
    const Case cases[] = {
        {"zero", 0},
        {"removed", removed},
        // A free entry whose current generation the value carries: no handle has that value.
        {"free entry's generation", h(5, 3, boxedHandleIndex(removed))},
        // Tag 0 with exactly what a free entry, or a live one, carries besides its tag.
        {"free entry's value", h(0, 3, boxedHandleIndex(removed))},
        {"live entry's value without its tag",
         h(0, boxedHandleGeneration(live), boxedHandleIndex(live))},
        {"never handed out", h(5, 2, 77)},
        {"another type's tag", h(6, boxedHandleGeneration(live), boxedHandleIndex(live))},
        {"stale generation", h(5, boxedHandleGeneration(live) + 1, boxedHandleIndex(live))},
        {"index past the array", h(5, 2, kBoxedHandleFixedCount)},
    };
    for (const Case& c : cases) EXPECT_EQ(0u, valueOf(c.value)) << c.what;
    EXPECT_EQ(7u, valueOf(live));
}

TEST_F(BoxedHandleStoreTest, OverflowRangeFollowsTheFixedRange) {
    std::vector<uint64_t> fixed;
    fillFixedRange(&fixed);
    const uint64_t o1 = store->add(Item{1, 0}, 7);
    EXPECT_EQ(h(7, 1, 16000), o1);
    const uint64_t o2 = store->add(Item{2, 0}, 7);
    EXPECT_EQ(h(7, 1, 16001), o2);
    EXPECT_EQ(1u, valueOf(o1));

    // A freed fixed index is used again before the overflow range.
    store->remove(fixed[123]);
    EXPECT_EQ(123u, boxedHandleIndex(add(5)));
    EXPECT_EQ(h(7, 1, 16002), store->add(Item{3, 0}, 7));

    // Overflow values resolve only as handed out, whole.
    EXPECT_EQ(0u, valueOf(h(8, 1, 16000))) << "another tag";
    EXPECT_EQ(0u, valueOf(h(7, 2, 16000))) << "another generation";
    store->remove(h(8, 1, 16001));  // not this entry's value: nothing removed
    EXPECT_EQ(2u, valueOf(o2));
    store->remove(o2);
    EXPECT_EQ(0u, valueOf(o2));
}

TEST_F(BoxedHandleStoreTest, ClearStopsEveryEarlierValue) {
    std::vector<uint64_t> fixed;
    fillFixedRange(&fixed);
    const uint64_t overflow = store->add(Item{1, 0}, 7);
    store->clear();
    EXPECT_EQ(0u, valueOf(fixed[0]));
    EXPECT_EQ(0u, valueOf(fixed[15999]));
    EXPECT_EQ(0u, valueOf(overflow));
    EXPECT_EQ(0u, boxedHandleIndex(add(1)));
    EXPECT_EQ(16000u, store->nextOverflowIndex());

    // The same overflow index handed out again, to the same type, does not make the value from
    // before resolve: overflow values after a clear carry the next generation.
    for (uint32_t i = 1; i < kBoxedHandleFixedCount; ++i) add(i);
    const uint64_t again = store->add(Item{2, 0}, 7);
    EXPECT_EQ(h(7, 2, 16000), again);
    EXPECT_EQ(0u, valueOf(overflow));
    EXPECT_EQ(2u, valueOf(again));
}

TEST_F(BoxedHandleStoreTest, AddFixedRegistersRecordedValues) {
    // The free head: popped.
    EXPECT_EQ(h(5, 9, 0), store->addFixed(h(5, 9, 0), Item{1, 0}, 5));
    EXPECT_EQ(1u, store->freeHead());
    // An index in the middle of the free list: unlinked, the head stays.
    EXPECT_EQ(h(6, 4, 5), store->addFixed(h(6, 4, 5), Item{2, 0}, 6));
    EXPECT_EQ(1u, store->freeHead());
    EXPECT_EQ(2u, store->liveFixedCount());
    std::vector<uint32_t> indices;
    for (int i = 0; i < 6; ++i) indices.push_back(boxedHandleIndex(add(10 + i)));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 6, 7}), indices);
    EXPECT_EQ(1u, valueOf(h(5, 9, 0)));
    EXPECT_EQ(2u, valueOf(h(6, 4, 5)));

    // Removed and registered again under the same value: resolves to the new item.
    store->remove(h(6, 4, 5));
    EXPECT_EQ(h(6, 4, 5), store->addFixed(h(6, 4, 5), Item{3, 0}, 6));
    EXPECT_EQ(3u, valueOf(h(6, 4, 5)));

    // The overflow range: stored, and the next overflow index follows it.
    EXPECT_EQ(h(7, 1, 20000), store->addFixed(h(7, 1, 20000), Item{4, 0}, 7));
    EXPECT_EQ(20001u, store->nextOverflowIndex());
    EXPECT_EQ(4u, valueOf(h(7, 1, 20000)));
}

TEST_F(BoxedHandleStoreTest, AddFixedRefusesForeignAndLiveValues) {
    const uint64_t live = add(1);
    ASSERT_EQ(h(7, 1, 16005), store->addFixed(h(7, 1, 16005), Item{2, 0}, 7));
    struct Case {
        const char* what;
        uint64_t value;
        uint16_t tag;
    };
    const Case cases[] = {
        {"foreign tag", h(6, 2, 40), 5},
        {"tag 0", h(0, 2, 40), 0},
        {"tag past the last type", h(40, 2, 40), 40},
        {"generation 0", h(5, 0, 40), 5},
        {"live fixed entry", live, 5},
        {"live overflow entry", h(7, 1, 16005), 7},
    };
    const uint64_t liveCount = store->liveFixedCount();
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0u, store->addFixed(c.value, Item{99, 0}, c.tag)) << c.what;
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("addFixed"))
            << c.what;
    }
    EXPECT_EQ(liveCount, store->liveFixedCount());
    EXPECT_EQ(1u, valueOf(live));
    EXPECT_EQ(2u, valueOf(h(7, 1, 16005)));
    EXPECT_EQ(0u, valueOf(h(5, 2, 40)));
}

TEST_F(BoxedHandleStoreTest, OverflowAddNeverOverwritesALiveEntry) {
    fillFixedRange();
    const uint64_t a = store->add(Item{1, 0}, 7);  // 16000
    const uint64_t b = store->add(Item{2, 0}, 7);  // 16001
    store->remove(a);
    // Registering 16000 again moves the next index back to 16001, which is live.
    ASSERT_NE(0u, store->addFixed(a, Item{3, 0}, 7));
    const uint64_t c = store->add(Item{4, 0}, 7);
    EXPECT_EQ(16002u, boxedHandleIndex(c));
    EXPECT_EQ(2u, valueOf(b));
    EXPECT_EQ(3u, valueOf(a));
    EXPECT_EQ(4u, valueOf(c));
}

TEST_F(BoxedHandleStoreTest, NoValuePastTheLast32BitIndex) {
    fillFixedRange();
    const uint64_t last = h(7, 1, 0xFFFFFFFFu);
    ASSERT_EQ(last, store->addFixed(last, Item{1, 0}, 7));
    EXPECT_EQ(0u, store->add(Item{2, 0}, 7));
    EXPECT_EQ(0u, store->add(Item{3, 0}, 9));
    EXPECT_EQ(1u, valueOf(last));
    EXPECT_EQ(1u, store->overflowCount());  // nothing was added under a spilled value
}

TEST_F(BoxedHandleStoreTest, TakeHandsTheItemOutOnce) {
    const uint64_t v = add(42);
    auto first = store->take(v);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(42u, first->value);
    EXPECT_FALSE(store->take(v).has_value());
    EXPECT_FALSE(store->update(v, Item{1, 0}));

    const uint64_t w = add(43);
    EXPECT_TRUE(store->update(w, Item{44, 0}));
    uint64_t word = 0;
    EXPECT_TRUE(store->getWord(w, 0, &word));
    EXPECT_EQ(44u, word);
    EXPECT_FALSE(store->getWord(w, 2, &word));
}

}  // namespace
}  // namespace zandle_vk
