// The windows of direct driver calls and the host destroys deferred past them, with threads: a
// destroy given while a window that may have unboxed the object is open runs only once that
// window closes (on its thread, at its exit), a window opened after the destroy does not hold it
// back, steps run in the order given, and readers that unbox and use heap objects round after
// round, while another thread removes and destroys them, never touch a freed one (the sanitizer
// builds watch the memory).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/DecoderStateLock.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"

namespace {

using zandle_vk::DriverCallWindow;
using zandle_vk::runPastDriverCalls;

// A thread with a window open until closeAndJoin.
struct WindowHolder {
    WindowHolder() {
        thread = std::thread([this] {
            DriverCallWindow window(nullptr);
            open.store(true);
            while (!release.load()) std::this_thread::yield();
            window.close();
            closedOn = std::this_thread::get_id();
        });
        while (!open.load()) std::this_thread::yield();
    }
    void closeAndJoin() {
        release.store(true);
        thread.join();
    }
    std::thread thread;
    std::atomic<bool> open{false};
    std::atomic<bool> release{false};
    std::thread::id closedOn;
};

TEST(DriverCallWindows, ADestroyWaitsForAnOpenWindowAndRunsAtItsExit) {
    WindowHolder holder;
    std::atomic<int> ran{0};
    std::thread::id ranOn;
    runPastDriverCalls([&] {
        ranOn = std::this_thread::get_id();
        ran.fetch_add(1);
    });
    EXPECT_EQ(0, ran.load());
    EXPECT_EQ(1u, zandle_vk::stepsPastDriverCalls());
    // Another drain leaves it waiting, and a window opened after it does not hold it back.
    zandle_vk::drainPastDriverCalls();
    { DriverCallWindow later(nullptr); }
    EXPECT_EQ(0, ran.load());
    holder.closeAndJoin();
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(holder.closedOn, ranOn);
    EXPECT_EQ(0u, zandle_vk::stepsPastDriverCalls());
}

TEST(DriverCallWindows, StepsRunInOrderAndAtOnceWithNoWindowOpen) {
    std::vector<int> order;
    runPastDriverCalls([&] { order.push_back(1); });
    EXPECT_EQ((std::vector<int>{1}), order);
    WindowHolder holder;
    runPastDriverCalls([&] { order.push_back(2); });
    // A step given by a step runs after it.
    runPastDriverCalls([&] {
        order.push_back(3);
        runPastDriverCalls([&] { order.push_back(5); });
    });
    runPastDriverCalls([&] { order.push_back(4); });
    EXPECT_EQ((std::vector<int>{1}), order);
    holder.closeAndJoin();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), order);
}

TEST(DriverCallWindows, UnderTheGlobalLockAStepWaitsForTheDrainAfterIt) {
    bool ran = false;
    {
        std::lock_guard<zandle_vk::DecoderStateLock> hold(zandle_vk::decoderStateLock());
        runPastDriverCalls([&] { ran = true; });
        EXPECT_FALSE(ran);
    }
    EXPECT_FALSE(ran);
    zandle_vk::drainPastDriverCalls();
    EXPECT_TRUE(ran);
}

TEST(DriverCallWindows, WaitReturnsOnceTheWindowInTheWayCloses) {
    WindowHolder holder;
    std::atomic<bool> ran{false};
    runPastDriverCalls([&] { ran.store(true); });
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holder.closeAndJoin();
    });
    zandle_vk::waitPastDriverCalls();
    EXPECT_TRUE(ran.load());
    closer.join();
}

// Readers unbox an object and use it inside their windows; the destroyer removes the box and
// frees the object past the windows, from its own thread or under the global lock.
TEST(DriverCallWindows, NoReaderUsesAFreedObject) {
    struct Object {
        std::atomic<uint64_t> magic{0x5afe5afe};
    };
    constexpr int kReaders = 4;
    constexpr int kRounds = 5000;
    std::atomic<Object*> box{new Object()};
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<uint64_t> uses{0};
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                DriverCallWindow window(nullptr);
                Object* o = box.load(std::memory_order_acquire);
                if (!o) continue;
                if (o->magic.load(std::memory_order_relaxed) != 0x5afe5afe) bad.fetch_add(1);
                uses.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // On a loaded machine a started reader may not have run yet: the rounds begin once each
    // reader has made a use.
    while (started.load() != kReaders || uses.load() < kReaders) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
        Object* old = box.exchange(nullptr, std::memory_order_acq_rel);
        auto destroy = [old] {
            old->magic.store(0, std::memory_order_relaxed);
            delete old;
        };
        if (round % 2) {
            runPastDriverCalls(destroy);
        } else {
            {
                std::lock_guard<zandle_vk::DecoderStateLock> hold(zandle_vk::decoderStateLock());
                runPastDriverCalls(destroy);
            }
            zandle_vk::drainPastDriverCalls();
        }
        box.store(new Object(), std::memory_order_release);
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    zandle_vk::waitPastDriverCalls();
    EXPECT_EQ(0u, bad.load());
    EXPECT_LT(0u, uses.load());
    EXPECT_EQ(0u, zandle_vk::stepsPastDriverCalls());
    delete box.load();
}

}  // namespace
