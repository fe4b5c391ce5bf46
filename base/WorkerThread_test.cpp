#include "base/WorkerThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tavoro::base {
namespace {

bool isReady(const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// An item either records its value, blocks on a gate first, or stops the worker.
struct Item {
    int value = 0;
    bool stop = false;
    std::shared_future<void> gate;
};

class WorkerThreadTest : public ::testing::Test {
protected:
    WorkerThread<Item> worker{[this](Item&& item) {
        if (item.gate.valid()) item.gate.wait();
        if (item.stop) return WorkerProcessingResult::Stop;
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(item.value);
        return WorkerProcessingResult::Continue;
    }};

    std::vector<int> ranItems() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
    // Queues the stop item unless a test already did, so the destructor can join.
    void TearDown() override { worker.enqueue(Item{0, true, {}}).wait(); }

    std::mutex mutex;
    std::vector<int> ran;
};

TEST_F(WorkerThreadTest, RunsItemsInOrderAndCompletesTheirFutures) {
    worker.start();
    worker.start();  // no second thread
    std::vector<std::future<void>> futures;
    for (int i = 1; i <= 5; ++i) futures.push_back(worker.enqueue(Item{i, false, {}}));
    futures.back().wait();
    for (auto& f : futures) EXPECT_TRUE(isReady(f));
    EXPECT_EQ(ranItems(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(WorkerThreadTest, ItemsBeforeStartAreDroppedWithReadyFutures) {
    auto f = worker.enqueue(Item{1, false, {}});
    EXPECT_TRUE(isReady(f));
    worker.waitQueued();  // returns at once
    worker.start();
    worker.waitQueuedItems();
    EXPECT_TRUE(ranItems().empty());
}

TEST_F(WorkerThreadTest, StopSkipsTheRestOfTheBatchButCompletesEveryFuture) {
    worker.start();
    std::promise<void> release;
    auto first = worker.enqueue(Item{1, false, release.get_future().share()});
    // Queued while the first item blocks: they form the next batch together.
    auto stop = worker.enqueue(Item{0, true, {}});
    auto skipped1 = worker.enqueue(Item{2, false, {}});
    auto skipped2 = worker.enqueue(Item{3, false, {}});
    release.set_value();
    skipped2.wait();
    EXPECT_TRUE(isReady(first));
    EXPECT_TRUE(isReady(stop));
    EXPECT_TRUE(isReady(skipped1));
    worker.join();

    auto late = worker.enqueue(Item{4, false, {}});
    EXPECT_TRUE(isReady(late));
    worker.waitQueued();
    EXPECT_EQ(ranItems(), (std::vector<int>{1}));
}

TEST_F(WorkerThreadTest, WaitQueuedReturnsAfterEarlierItems) {
    worker.start();
    std::promise<void> release;
    worker.enqueue(Item{1, false, release.get_future().share()});
    worker.enqueue(Item{2, false, {}});
    std::atomic<bool> returned{false};
    std::vector<int> seen;
    std::thread waiter([&] {
        worker.waitQueued();
        seen = ranItems();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    release.set_value();
    waiter.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(WorkerThreadTest, ConcurrentProducersKeepTheirOwnOrder) {
    worker.start();
    constexpr int kProducers = 4, kItems = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::future<void> last;
            for (int i = 0; i < kItems; ++i) last = worker.enqueue(Item{p * 1000 + i, false, {}});
            last.wait();
        });
    }
    for (auto& t : producers) t.join();
    worker.waitQueued();
    std::vector<int> next(kProducers, 0);
    auto all = ranItems();
    ASSERT_EQ(all.size(), size_t{kProducers * kItems});
    for (int v : all) EXPECT_EQ(v % 1000, next[v / 1000]++);
}

// A failed start leaves the worker exiting: everything queued later completes unrun.
TEST_F(WorkerThreadTest, FailedStartCompletesFuturesWithoutRunning) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // No address space holds a stack this large, so creating the thread fails.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 47), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    worker.start();
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    auto f = worker.enqueue(Item{1, false, {}});
    EXPECT_TRUE(isReady(f));
    worker.waitQueued();
    EXPECT_TRUE(ranItems().empty());
}

}  // namespace
}  // namespace tavoro::base
