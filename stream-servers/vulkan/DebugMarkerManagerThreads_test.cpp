// Markers taken and returned from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/DebugMarkerManager.h"

namespace cindra {
namespace {

TEST(DebugMarkerThreadsTest, EightThreadsNeverShareAMarker) {
    DebugMarkerManager manager;
    // One owner mark per pool entry: a marker handed to two holders at once trips it.
    std::vector<std::atomic<int>> owner(DebugMarkerManager::kMaxMarkers);
    for (auto& o : owner) o = -1;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<DebugMarkerHandle>> held;
            for (int round = 0; round < 2000; ++round) {
                // Hold up to 24 at a time (8 x 24 < 256), returning the oldest first.
                if (held.size() == 24 || (round % 3 == 2 && !held.empty())) {
                    const uint32_t index = held.front()->marker()->index;
                    int me = t;
                    if (!owner[index].compare_exchange_strong(me, -1)) ++shared;
                    held.erase(held.begin());
                    continue;
                }
                auto handle = DebugMarkerHandle::take(&manager);
                ASSERT_NE(handle, nullptr);
                DebugMarkerManager::Marker* m = handle->marker();
                int none = -1;
                if (!owner[m->index].compare_exchange_strong(none, t)) ++shared;
                m->sequence = static_cast<uint32_t>(round);  // the holder's own write
                held.push_back(std::move(handle));
            }
            for (auto& h : held) owner[h->marker()->index] = -1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 0);
    // Everything is back: the pool hands out the remaining fresh entries, then returned ones.
    std::vector<std::unique_ptr<DebugMarkerHandle>> all;
    for (int i = 0; i < DebugMarkerManager::kMaxMarkers; ++i) {
        all.push_back(DebugMarkerHandle::take(&manager));
        ASSERT_NE(all.back(), nullptr) << i;
    }
}

}  // namespace
}  // namespace cindra
