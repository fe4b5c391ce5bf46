#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "base/Lock.h"
#include "base/Thread.h"

namespace tavoro::base {

enum class WorkerProcessingResult { Continue = 0, Stop = 1 };

// One background thread that hands queued items, in order, to an item function. An item queued
// with enqueue carries a promise: its future becomes ready once the item has been handled, or
// dropped because the worker is not running (not started yet, failed to start, or stopped). An
// item queued with post carries none, which spares the shared state and its fulfilment (a futex
// call) for callers that would drop the future anyway.
//
// The worker ends when the item function returns Stop; the owner queues such an item before
// destroying the worker, whose destructor joins the thread.
template <class Item>
class WorkerThread {
public:
    using Result = WorkerProcessingResult;
    using ItemFunction = std::function<Result(Item&&)>;

    explicit WorkerThread(ItemFunction itemFunction)
        : mItemFunction(std::move(itemFunction)), mThread([this] { return workerLoop(); }) {
        mQueue.reserve(kReservedEntries);
    }
    ~WorkerThread() { join(); }

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread the first time; later calls do nothing. False when the thread could not
    // be started (then the worker counts as finished).
    bool start() {
        if (mStarted.exchange(true)) return mRunning.load();
        if (!mThread.start()) {
            AutoLock lock(mLock);
            mExiting = true;
            for (Entry& entry : mQueue) entry.complete();
            return false;
        }
        mRunning.store(true);
        return true;
    }
    // True once start() was called, whatever it gave.
    bool started() const { return mStarted.load(); }

    // Queues the item; when the worker is not running the item is dropped unrun and the future
    // is ready at once.
    std::future<void> enqueue(Item&& item) {
        std::promise<void> done;
        std::future<void> future = done.get_future();
        queue(Entry{std::move(done), std::move(item)});
        return future;
    }
    // As enqueue, without a future.
    void post(Item&& item) { queue(Entry{std::nullopt, std::move(item)}); }

    // Returns once every item queued before the call has been handled or dropped.
    void waitQueued() {
        std::promise<void> done;
        std::future<void> future = done.get_future();
        queue(Entry{std::move(done), std::nullopt});
        future.wait();
    }
    void waitQueuedItems() { waitQueued(); }

    void join() { mThread.wait(); }

private:
    static constexpr size_t kReservedEntries = 10;

    struct Entry {
        std::optional<std::promise<void>> done;
        std::optional<Item> item;

        void complete() {
            if (done) done->set_value();
        }
    };

    void queue(Entry&& entry) {
        AutoLock lock(mLock);
        if (mStarted.load() && !mExiting) {
            mQueue.push_back(std::move(entry));
            lock.unlock();
            mCanRun.signal();
        } else {
            lock.unlock();
            entry.complete();
        }
    }

    intptr_t workerLoop() {
        std::vector<Entry> batch;
        batch.reserve(kReservedEntries);
        bool stop = false;
        while (!stop) {
            {
                AutoLock lock(mLock);
                mCanRun.wait(lock, [this] { return !mQueue.empty(); });
                mQueue.swap(batch);
            }
            for (Entry& entry : batch) {
                if (!stop && entry.item) {
                    stop = mItemFunction(std::move(*entry.item)) == Result::Stop;
                }
                entry.complete();
            }
            batch.clear();  // keeps the storage for the next pass
        }
        AutoLock lock(mLock);
        mExiting = true;
        // Their items are not run; the entries stay queued until the destructor.
        for (Entry& entry : mQueue) entry.complete();
        return 0;
    }

    ItemFunction mItemFunction;
    FunctorThread mThread;
    std::vector<Entry> mQueue;
    Lock mLock;
    ConditionVariable mCanRun;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mRunning{false};
    bool mExiting = false;
};

}  // namespace tavoro::base
