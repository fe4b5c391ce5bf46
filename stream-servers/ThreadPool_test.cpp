/*
 * Runs real worker threads through a pool whose items are owned integers, and checks which worker
 * got each item and what became of the items that did not run. The processor only notes the item,
 * worker id and thread under a lock; a test queues its items, waits for the pool to drain or joins
 * it, and then compares a copy of the notes. The recorder is declared before the pool so that it
 * outlives the workers that write to it.
 */
#include "stream-servers/ThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavoro::base {
namespace {

using namespace std::chrono_literals;

// What the processor saw of one item.
struct Seen {
    int item;
    uint32_t workerId;
    std::thread::id thread;
};

class Recorder {
public:
    ThreadPool<std::unique_ptr<int>>::Processor processor(std::chrono::milliseconds delay = 0ms) {
        return [this, delay](std::unique_ptr<int>&& item, uint32_t workerId) {
            std::this_thread::sleep_for(delay);
            std::lock_guard<std::mutex> guard(mLock);
            mSeen.push_back({*item, workerId, std::this_thread::get_id()});
        };
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::vector<Seen> mSeen;
};

bool isReady(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(ThreadPool, ItemsGoRoundRobinWithTheirWorkersIds) {
    Recorder recorder;
    ThreadPool<std::unique_ptr<int>> pool(4, recorder.processor());
    ASSERT_TRUE(pool.start());
    EXPECT_EQ(pool.validWorkerCount(), 4);
    // Posted items (no future) take their turn on the same counter.
    for (int i = 0; i < 8; ++i) {
        // Items 1, 4 and 7 are posted and the rest enqueued; with one shared counter item 5 still
        // lands on worker 1.
        if (i % 3 == 1) {
            pool.post(std::make_unique<int>(i));
        } else {
            pool.enqueue(std::make_unique<int>(i));
        }
    }
    pool.waitAllQueued();

    std::map<int, Seen> byItem;
    for (const Seen& s : recorder.seen()) byItem[s.item] = s;
    ASSERT_EQ(byItem.size(), 8u);
    std::map<uint32_t, std::thread::id> threadOfWorker;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(byItem[i].workerId, uint32_t(i % 4)) << "item " << i;
        // emplace keeps the thread of the worker's first item, so its second item is compared with
        // that one.
        auto [it, fresh] = threadOfWorker.emplace(byItem[i].workerId, byItem[i].thread);
        EXPECT_EQ(it->second, byItem[i].thread) << "one worker id, one thread";
    }
    std::set<std::thread::id> threads;
    for (auto& [id, thread] : threadOfWorker) threads.insert(thread);
    EXPECT_EQ(threads.size(), 4u);
}

TEST(ThreadPool, WaitAllQueuedReturnsAfterEveryEarlierItem) {
    Recorder recorder;
    ThreadPool<std::unique_ptr<int>> pool(4, recorder.processor(20ms));
    ASSERT_TRUE(pool.start());
    for (int i = 0; i < 12; ++i) pool.enqueue(std::make_unique<int>(i));
    pool.waitAllQueued();
    EXPECT_EQ(recorder.seen().size(), 12u);

    // Broadcast items carry the ids of the workers they go to.
    pool.broadcastPerWorker([](uint32_t id) { return std::make_unique<int>(100 + int(id)); });
    pool.waitAllQueued();
    int broadcasts = 0;
    for (const Seen& s : recorder.seen()) {
        if (s.item >= 100) {
            // An item is 100 plus the id its factory was given, so 102 has to arrive with worker
            // id 2.
            EXPECT_EQ(s.workerId, uint32_t(s.item - 100));
            ++broadcasts;
        }
    }
    EXPECT_EQ(broadcasts, 4);
}

TEST(ThreadPool, ItemsAfterStopAllDoNotRunAndTheirFuturesComplete) {
    Recorder recorder;
    ThreadPool<std::unique_ptr<int>> pool(4, recorder.processor(5ms));
    ASSERT_TRUE(pool.start());
    std::vector<std::future<void>> before, after;
    for (int i = 0; i < 4; ++i) before.push_back(pool.enqueue(std::make_unique<int>(i)));
    // The stop signal queues behind the one item each worker was given. Items 4 to 11 then land
    // behind it, so they are destroyed unrun, yet the futures of 4 to 7 still become ready.
    pool.stopAll();
    for (int i = 4; i < 8; ++i) after.push_back(pool.enqueue(std::make_unique<int>(i)));
    for (int i = 8; i < 12; ++i) pool.post(std::make_unique<int>(i));
    pool.joinAll();
    for (auto& f : before) EXPECT_TRUE(isReady(f));
    for (auto& f : after) EXPECT_TRUE(isReady(f));
    for (const Seen& s : recorder.seen()) EXPECT_LT(s.item, 4);
    EXPECT_EQ(recorder.seen().size(), 4u);
    EXPECT_EQ(pool.validWorkerCount(), 0);
    pool.waitAllQueued();  // nothing left to wait for
}

TEST(ThreadPool, AWorkerThatFailsToStartIsSkipped) {
    Recorder recorder;
    ThreadPool<std::unique_ptr<int>> pool(4, recorder.processor());
    pool.setStartFailureForTesting([](size_t slot) { return slot == 1; });
    ASSERT_TRUE(pool.start());
    EXPECT_EQ(pool.validWorkerCount(), 3);
    for (int i = 0; i < 6; ++i) pool.enqueue(std::make_unique<int>(i));
    pool.waitAllQueued();
    std::map<int, uint32_t> workerOf;
    for (const Seen& s : recorder.seen()) workerOf[s.item] = s.workerId;
    // The counter also advances over the empty slot: item 0 takes count 0, item 1 finds slot 1
    // empty at count 1 and goes to slot 2, item 2 takes 3, item 3 takes 4, which is slot 0 again,
    // and item 4 skips 5 for 6, slot 2.
    const std::map<int, uint32_t> expected = {{0, 0}, {1, 2}, {2, 3}, {3, 0}, {4, 2}, {5, 3}};
    EXPECT_EQ(workerOf, expected);
}

TEST(ThreadPool, WithNoWorkerAnItemIsDroppedAtOnce) {
    Recorder recorder;
    ThreadPool<std::unique_ptr<int>> pool(4, recorder.processor());
    pool.setStartFailureForTesting([](size_t) { return true; });
    // Every slot is emptied, so start reports failure and enqueue has to hand back a ready future
    // itself.
    EXPECT_FALSE(pool.start());
    EXPECT_EQ(pool.validWorkerCount(), 0);
    ::testing::internal::CaptureStderr();
    std::future<void> done = pool.enqueue(std::make_unique<int>(1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isReady(done));
    EXPECT_NE(log.find("no worker"), std::string::npos) << log;
    pool.waitAllQueued();
    EXPECT_TRUE(recorder.seen().empty());
}

}  // namespace
}  // namespace tavoro::base
