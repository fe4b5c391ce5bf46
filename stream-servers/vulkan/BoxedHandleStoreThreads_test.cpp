// Lock-free readers against writers that add, remove and re-add: every read gives the item of
// the handle it asked for, whole, or nothing.

#include "stream-servers/vulkan/BoxedHandleStore.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zandle_vk {
namespace {

// The item names its own handle twice, so a read that mixes two items, or that returns another
// handle's item, shows.
struct Item {
    uint64_t handle;
    uint64_t inverse;
    uint64_t handleAgain;
};

TEST(BoxedHandleStoreThreads, ReadersSeeTheirOwnItemOrNothing) {
    constexpr int kReaders = 8;
    constexpr int kWriters = 4;
    constexpr int kSlotsPerWriter = 64;
    // Each index is reused at most 65534 times, so no generation comes round again.
    constexpr int kRoundsPerWriter = 8000;

    auto store = std::make_unique<BoxedHandleStore<Item>>();
    std::array<std::atomic<uint64_t>, kWriters * kSlotsPerWriter> slots{};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> bad{0}, hits{0};

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            size_t at = r;
            while (!done.load(std::memory_order_acquire)) {
                at = (at + 7) % slots.size();
                const uint64_t handle = slots[at].load(std::memory_order_acquire);
                if (handle == 0) continue;
                Item item;
                if (store->get(handle, &item)) {
                    hits.fetch_add(1, std::memory_order_relaxed);
                    if (item.handle != handle || item.inverse != ~handle ||
                        item.handleAgain != handle) {
                        bad.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                // The first word and a later one take different reads.
                uint64_t word = 0;
                if (store->getWord(handle, 0, &word) && word != handle) {
                    bad.fetch_add(1, std::memory_order_relaxed);
                }
                if (store->getWord(handle, 1, &word) && word != ~handle) {
                    bad.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRoundsPerWriter; ++round) {
                std::atomic<uint64_t>& slot = slots[w * kSlotsPerWriter + round % kSlotsPerWriter];
                const uint64_t old = slot.exchange(0, std::memory_order_acq_rel);
                if (old) {
                    // Every third round re-registers the value just removed.
                    store->remove(old);
                    if (round % 3 == 0) {
                        if (store->addFixed(old, Item{old, ~old, old}, boxedHandleTypeTag(old))) {
                            slot.store(old, std::memory_order_release);
                        }
                        continue;
                    }
                }
                const uint16_t tag = static_cast<uint16_t>(1 + (round + w) % 39);
                const uint64_t handle = store->add(Item{0, 0, 0}, tag);
                ASSERT_NE(0u, handle);
                ASSERT_TRUE(store->update(handle, Item{handle, ~handle, handle}));
                slot.store(handle, std::memory_order_release);
            }
        });
    }
    for (auto& t : writers) t.join();
    done.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    EXPECT_EQ(0u, bad.load());
    EXPECT_GT(hits.load(), 0u);
}

}  // namespace
}  // namespace zandle_vk
