// The decoder state's global lock between threads: re-entry by the holder, exclusion of the
// others, and the wake-up of a thread that slept on it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/DecoderStateLock.h"

namespace {

using zandle_vk::DecoderStateLock;

TEST(DecoderStateLock, HoldersReenterAndExcludeEachOther) {
    DecoderStateLock lock;
    uint64_t counter = 0;  // plain: only the lock orders its updates
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lock();
                lock.lock();
                ++counter;
                lock.unlock();
                ++counter;
                lock.unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(uint64_t{2} * kThreads * kRounds, counter);
}

TEST(DecoderStateLock, AWaiterEntersOnlyAfterTheHoldersLastUnlock) {
    DecoderStateLock lock;
    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    lock.lock();
    lock.lock();
    std::thread waiter([&] {
        started = true;
        lock.lock();
        entered = true;
        lock.unlock();
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    lock.unlock();
    EXPECT_FALSE(entered);  // still held once
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(entered);
    // Free again for the first thread.
    lock.lock();
    lock.unlock();
}

}  // namespace
