// Races between a destroy on one connection and a use out of the decoder state's lock on
// another, round after round, on lavapipe. Each round the row makes its objects on the main
// thread; a user thread repeats the use from the moment it starts until it has made one use
// after the destroy, and the main thread destroys once the user made its first use (a little
// later in some rounds, so that the destroy lands at different points of the use).
//
// A destroy racing a use is the guest's error, so either side may win a round: what is held is
// that the host stays sound (no crash, no hang, nothing the sanitizers see) and that the use
// after the destroy answers the row's refusal.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkStateHarness.h"

namespace nimbrel::test {

// What one round's use and destroy name, made by the row's set-up (the fixture's instance,
// device and queue given).
struct LifetimeRaceObjects {
    VkInstance instance = VK_NULL_HANDLE;              // boxed
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;  // boxed
    VkDevice device = VK_NULL_HANDLE;                  // boxed
    VkQueue queue = VK_NULL_HANDLE;                    // boxed
    uint64_t object = 0;                               // the row's own object, boxed
    uint64_t host = 0;                                 // its host handle
    uint64_t other = 0;                                // what else the row keeps
};

// The user's side: handlers called with its own pool, and a decoder connection of its own. Used
// on the user thread only.
struct LifetimeRaceUser : VkStateHarness {
    nimbrel::testing::VkDecoderConnection connection;
};

struct LifetimeRaceRow {
    using Step = std::function<void(CommandHarness& h, LifetimeRaceObjects& o)>;
    using SetUp = std::function<bool(CommandHarness& h, LifetimeRaceObjects& o)>;
    using Use = std::function<VkResult(LifetimeRaceUser& u, const LifetimeRaceObjects& o)>;

    LifetimeRaceRow(std::string name, SetUp setUp, Use use, Step destroy,
                    VkResult refused = VK_ERROR_INITIALIZATION_FAILED, Step tearDown = {},
                    int rounds = 200)
        : name(std::move(name)), setUp(std::move(setUp)), use(std::move(use)),
          destroy(std::move(destroy)), refused(refused), tearDown(std::move(tearDown)),
          rounds(rounds) {}

    std::string name;
    // The round's objects; false fails the row.
    SetUp setUp;
    // One use out of the lock, on the user thread: its answer.
    Use use;
    // The destroy, on the main thread (as the decoder makes it: the box goes too).
    Step destroy;
    // What a use after the destroy answers.
    VkResult refused;
    // What the round leaves, once both are done (may be empty).
    Step tearDown;
    int rounds;
};

// Runs the row's rounds against the harness's instance, device and queue.
inline void runLifetimeRace(CommandHarness& h, const LifetimeRaceRow& row) {
    LifetimeRaceUser user;
    for (int round = 0; round < row.rounds; ++round) {
        LifetimeRaceObjects o;
        o.instance = h.instance;
        o.device = h.device;
        o.queue = h.queue;
        ASSERT_TRUE(row.setUp(h, o)) << row.name << ", round " << round;
        // 0: not started; 1: the user made a use; 2: the destroy ran.
        std::atomic<int> stage{0};
        VkResult after = VK_SUCCESS;
        std::thread usingThread([&] {
            for (;;) {
                const bool destroyed = stage.load(std::memory_order_acquire) == 2;
                const VkResult result = row.use(user, o);
                user.pool.releaseAll();
                if (destroyed) {
                    after = result;
                    return;
                }
                int started = 0;
                stage.compare_exchange_strong(started, 1, std::memory_order_acq_rel);
            }
        });
        while (stage.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        for (int i = round % 4; i > 0; --i) std::this_thread::yield();
        row.destroy(h, o);
        stage.store(2, std::memory_order_release);
        usingThread.join();
        EXPECT_EQ(row.refused, after) << row.name << ", round " << round;
        if (row.tearDown) row.tearDown(h, o);
    }
}

}  // namespace nimbrel::test
