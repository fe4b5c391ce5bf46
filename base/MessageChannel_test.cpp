#include "base/MessageChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/System.h"

namespace tavoro::base {
namespace {

// Long enough for another thread to block; only used where waiting longer changes nothing.
void letOthersBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

template <class F>
bool finishesWithin(std::future<F>& f, std::chrono::seconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

TEST(MessageChannelTest, CapacityAndWrapAround) {
    MessageChannel<int, 4> channel;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(channel.trySend(i));
    EXPECT_FALSE(channel.trySend(4));
    EXPECT_EQ(channel.size(), 4u);

    int msg = -1;
    ASSERT_TRUE(channel.tryReceive(&msg));
    EXPECT_EQ(msg, 0);
    EXPECT_TRUE(channel.trySend(4));  // lands in the slot just freed
    EXPECT_FALSE(channel.trySend(5));
    for (int expected = 1; expected <= 4; ++expected) {
        ASSERT_TRUE(channel.receive(&msg));
        EXPECT_EQ(msg, expected);
    }
    EXPECT_FALSE(channel.tryReceive(&msg));
    EXPECT_EQ(channel.size(), 0u);
}

TEST(MessageChannelTest, StopReleasesBlockedReceiverAndDropsQueuedMessages) {
    MessageChannel<std::string, 4> channel;
    auto receiver = std::async(std::launch::async, [&] {
        std::string msg = "untouched";
        bool ok = channel.receive(&msg);
        return std::make_pair(ok, msg);
    });
    letOthersBlock();
    channel.stop();
    ASSERT_TRUE(finishesWithin(receiver, std::chrono::seconds(10)));
    auto [ok, msg] = receiver.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "untouched");

    MessageChannel<std::string, 4> queued;
    queued.send(std::string("a"));
    queued.send(std::string("b"));
    queued.stop();
    EXPECT_TRUE(queued.isStopped());
    EXPECT_EQ(queued.size(), 0u);
    std::string out;
    EXPECT_FALSE(queued.receive(&out));
    EXPECT_FALSE(queued.tryReceive(&out));
    EXPECT_FALSE(queued.timedReceive(&out, wallClockUs() + 1000000));
    EXPECT_FALSE(queued.trySend(std::string("c")));
    queued.send(std::string("d"));  // dropped, does not block
    EXPECT_EQ(queued.size(), 0u);
    queued.waitForEmpty();
}

TEST(MessageChannelTest, StopReleasesBlockedSender) {
    MessageChannel<int, 1> channel;
    channel.send(1);
    auto sender = std::async(std::launch::async, [&] { channel.send(2); });
    letOthersBlock();
    channel.stop();
    EXPECT_TRUE(finishesWithin(sender, std::chrono::seconds(10)));
    EXPECT_EQ(channel.size(), 0u);
}

TEST(MessageChannelTest, TimedReceive) {
    MessageChannel<int, 4> channel;
    int msg = 0;
    // A deadline in the past (and one of 0) gives up without waiting.
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.timedReceive(&msg, wallClockUs() - 1000000));
    EXPECT_FALSE(channel.timedReceive(&msg, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

    // A queued message is delivered even past the deadline.
    channel.send(7);
    EXPECT_TRUE(channel.timedReceive(&msg, 0));
    EXPECT_EQ(msg, 7);

    // A near deadline times out; a far one (far beyond 32 bits of microseconds) waits for a send.
    before = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.timedReceive(&msg, wallClockUs() + 20000));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(15));
    // Far deadlines wait for the send: one whose distance is just over 32 bits of microseconds,
    // and the largest possible one.
    for (uint64_t deadline : {wallClockUs() + (uint64_t{1} << 32) + 1000, UINT64_MAX}) {
        auto sender = std::async(std::launch::async, [&] {
            letOthersBlock();
            channel.send(8);
        });
        EXPECT_TRUE(channel.timedReceive(&msg, deadline));
        EXPECT_EQ(msg, 8);
        sender.wait();
    }
}

TEST(MessageChannelTest, WaitForEmptyDoesNotStealASendersWakeUp) {
    MessageChannel<int, 2> channel;
    channel.waitForEmpty();  // empty: returns at once
    channel.send(1);
    channel.send(2);
    auto drained = std::async(std::launch::async, [&] { channel.waitForEmpty(); });
    letOthersBlock();
    auto sender = std::async(std::launch::async, [&] { channel.send(3); });
    letOthersBlock();

    int msg = 0;
    ASSERT_TRUE(channel.tryReceive(&msg));  // frees one slot: the sender must get through
    EXPECT_TRUE(finishesWithin(sender, std::chrono::seconds(10)));
    EXPECT_FALSE(finishesWithin(drained, std::chrono::seconds(0)));
    ASSERT_TRUE(channel.receive(&msg));
    ASSERT_TRUE(channel.receive(&msg));
    EXPECT_EQ(msg, 3);
    EXPECT_TRUE(finishesWithin(drained, std::chrono::seconds(10)));
}

TEST(MessageChannelTest, ManySendersAndReceivers) {
    MessageChannel<int, 8> channel;
    constexpr int kSenders = 4, kPerSender = 2000, kReceivers = 3;
    std::vector<std::future<long>> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        receivers.push_back(std::async(std::launch::async, [&] {
            long sum = 0;
            int msg = 0;
            while (channel.receive(&msg)) sum += msg;
            return sum;
        }));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&] {
            for (int i = 1; i <= kPerSender; ++i) channel.send(i);
        });
    }
    for (auto& t : senders) t.join();
    channel.waitForEmpty();
    channel.stop();
    long total = 0;
    for (auto& r : receivers) total += r.get();
    EXPECT_EQ(total, long{kSenders} * kPerSender * (kPerSender + 1) / 2);
}

}  // namespace
}  // namespace tavoro::base
