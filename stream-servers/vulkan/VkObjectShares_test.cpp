// Shares of an object used out of the global lock: the final step runs once, with the last
// share, and a chained life goes after the one that holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/VkObjectShares.h"

namespace {

using zandle_vk::ObjectLife;
using zandle_vk::Share;

struct Life : ObjectLife {
    explicit Life(std::vector<int>* order = nullptr, int id = 0) : order(order), id(id) {}
    ~Life() override {
        if (order) order->push_back(id);
    }
    std::vector<int>* order;
    int id;
    Share<Life> parent;
};

TEST(VkObjectShares, FinalStepRunsWithTheLastShare) {
    int steps = 0;
    // No user: the retire runs it.
    Share<Life> record = Share<Life>::make();
    record.retire([&] { ++steps; });
    EXPECT_EQ(1, steps);
    EXPECT_FALSE(record);

    // Users out: the last of them runs it, and the retired life hands out no more shares.
    record = Share<Life>::make();
    Share<Life> a = record.take();
    Share<Life> b = record.take();
    EXPECT_EQ(3u, a->shares());
    Share<Life> keep = a.take();  // a second share of one user
    record.retire([&] { ++steps; });
    EXPECT_TRUE(a->retired());
    EXPECT_FALSE(a.take());
    a.reset();
    keep.reset();
    EXPECT_EQ(1, steps);
    Share<Life> moved = std::move(b);
    EXPECT_FALSE(b);
    moved.reset();
    EXPECT_EQ(2, steps);

    // A record that goes without a retire (the registry cleared) frees the life alone.
    Share<Life> plain = Share<Life>::make();
    Share<Life> user = plain.take();
    plain.reset();
    EXPECT_FALSE(user->retired());
    user.reset();
    EXPECT_EQ(2, steps);
}

TEST(VkObjectShares, AChainedLifeGoesAfterItsHolder) {
    std::vector<int> order;
    Share<Life> device = Share<Life>::make(&order, 1);
    Share<Life> queue = Share<Life>::make(&order, 2);
    queue->parent = device.take();
    Share<Life> user = queue.take();
    queue.retire();
    device.retire([&] { order.push_back(10); });
    EXPECT_TRUE(order.empty());
    user.reset();
    // The queue's life, then the device's final step and life.
    EXPECT_EQ((std::vector<int>{2, 10, 1}), order);
}

TEST(VkObjectShares, UsersOnOtherThreadsAndOneRetire) {
    // Each round: users take shares under a lock (as under the global lock) and release them
    // out of it while the destroy retires; the final step runs exactly once, after every use.
    constexpr int kRounds = 300;
    constexpr int kUsers = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::mutex global;
        Share<Life> record = Share<Life>::make();
        std::atomic<int> steps{0};
        std::atomic<int> inUse{0};
        std::atomic<bool> usedAfterStep{false};
        std::vector<std::thread> users;
        for (int u = 0; u < kUsers; ++u) {
            users.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    Share<Life> share;
                    {
                        std::lock_guard<std::mutex> hold(global);
                        share = record.take();
                    }
                    if (!share) return;
                    inUse.fetch_add(1);
                    if (steps.load()) usedAfterStep = true;
                    inUse.fetch_sub(1);
                }
            });
        }
        {
            std::lock_guard<std::mutex> hold(global);
            record.retire([&] {
                if (inUse.load()) usedAfterStep = true;
                steps.fetch_add(1);
            });
        }
        for (std::thread& t : users) t.join();
        EXPECT_EQ(1, steps.load());
        EXPECT_FALSE(usedAfterStep.load());
    }
}

}  // namespace
