// The colour-buffer gate across connections: a preparation on one holds back a flush on another
// until an update (anywhere) ends it, and a connection that closes gives its holds back.

#include "stream-servers/PalloxSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using nimbrel::PalloxSync;
using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // no wait of a broken gate hangs the suite

// Starts a flush on its own thread; the future is ready once the flush holds the gate.
std::future<void> flushOnThread(PalloxSync& gate, std::atomic<bool>* released) {
    return std::async(std::launch::async, [&gate, released] {
        PalloxSync::FlushHold hold(gate);
        if (released) released->store(true);
    });
}

TEST(PalloxSync, APreparationOnAHoldsAFlushOnBUntilAnUpdateOnCEndsIt) {
    PalloxSync gate(true);
    PalloxSync::Connection a, c;
    gate.beginPreparation(a);

    std::atomic<bool> flushed{false};
    std::future<void> flush = flushOnThread(gate, &flushed);
    EXPECT_EQ(flush.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(flushed.load());

    // C has no preparation of its own: its update changes nothing and the flush still waits.
    gate.endPreparation(c);
    EXPECT_EQ(c.holds(), 0u);
    EXPECT_EQ(flush.wait_for(100ms), std::future_status::timeout);

    // An update on another thread than the one that prepared ends A's hold.
    std::thread([&] { gate.endPreparation(a); }).join();
    ASSERT_EQ(flush.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(gate.outstanding(), 0u);
    EXPECT_EQ(gate.expiredFlushWaits(), 0u);
}

TEST(PalloxSync, UpdatesWithoutPreparationsNeverDriveTheCountBelowZero) {
    PalloxSync gate(true);
    PalloxSync::Connection a;
    gate.endPreparation(a);
    gate.endPreparation(a);
    gate.beginPreparation(a);  // counts again from 0
    EXPECT_EQ(gate.outstanding(), 1u);
    std::future<void> flush = flushOnThread(gate, nullptr);
    EXPECT_EQ(flush.wait_for(100ms), std::future_status::timeout);
    gate.endPreparation(a);
    ASSERT_EQ(flush.wait_for(kGuard), std::future_status::ready);
}

TEST(PalloxSync, AClosedConnectionFreesItsHolds) {
    PalloxSync gate(true);
    std::future<void> flush;
    {
        PalloxSync::Connection a;
        gate.beginPreparation(a);
        gate.beginPreparation(a);
        flush = flushOnThread(gate, nullptr);
        EXPECT_EQ(flush.wait_for(100ms), std::future_status::timeout);
    }
    ASSERT_EQ(flush.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(gate.outstanding(), 0u);
}

TEST(PalloxSync, ARenderThreadsConnectionGivesItsHoldsBackWhenTheThreadEnds) {
    PalloxSync& gate = PalloxSync::get();
    std::thread([] {
        PalloxSync::get().beginPreparation(PalloxSync::threadConnection());
    }).join();
    EXPECT_EQ(gate.outstanding(), 0u);
}

TEST(PalloxSync, AFlushGoesOnAfterItsDeadline) {
    PalloxSync gate(true);
    gate.setFlushWaitLimitMs(50);
    PalloxSync::Connection a;
    gate.beginPreparation(a);
    const auto start = std::chrono::steady_clock::now();
    { PalloxSync::FlushHold hold(gate); }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(gate.expiredFlushWaits(), 1u);
    gate.endPreparation(a);
}

TEST(PalloxSync, AFlushInProgressHoldsBackTheFirstPreparation) {
    PalloxSync gate(true);
    std::promise<void> release;
    std::promise<void> holding;
    std::thread flusher([&] {
        PalloxSync::FlushHold hold(gate);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    PalloxSync::Connection a;
    std::future<void> prepared =
        std::async(std::launch::async, [&] { gate.beginPreparation(a); });
    EXPECT_EQ(prepared.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(prepared.wait_for(kGuard), std::future_status::ready);
    flusher.join();
    gate.endPreparation(a);
}

TEST(PalloxSync, ADisabledGateLetsFlushesPastPreparations) {
    PalloxSync gate(false);
    PalloxSync::Connection a;
    gate.beginPreparation(a);
    std::future<void> flush = flushOnThread(gate, nullptr);
    ASSERT_EQ(flush.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(gate.outstanding(), 0u);
}

}  // namespace
