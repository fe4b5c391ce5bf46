#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/WorkerThread.h"

namespace tavoro::base {

// A fixed set of worker threads. Items go to the workers round robin at the moment they are
// queued (not to the first idle worker), and each item is handed the id of the worker that runs
// it. Calls for one worker run one at a time in queue order; different workers run in parallel.
//
// Calling order: constructor, start (once), any number of enqueue, broadcastPerWorker and
// waitAllQueued from any thread, then stopAll, joinAll and the destructor on the owner's thread.
template <class Item>
class ThreadPool {
public:
    using Processor = std::function<void(Item&&, uint32_t workerId)>;

    struct Command {
        Item item;
        uint32_t workerId;
    };

    ThreadPool(int workerCount, Processor processor) : mProcessor(std::move(processor)) {
        mWorkers.reserve(workerCount > 0 ? workerCount : 0);
        for (int i = 0; i < workerCount; ++i) {
            mWorkers.push_back(std::make_unique<Worker>(
                [this](std::optional<Command>&& command) { return handle(std::move(command)); }));
        }
    }
    ~ThreadPool() {
        stopAll();
        joinAll();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts every worker; a worker whose thread cannot start is dropped (items queued to it
    // complete unrun) and its slot stays empty. True when at least one worker runs.
    bool start() {
        int valid = 0;
        for (size_t i = 0; i < mWorkers.size(); ++i) {
            std::unique_ptr<Worker>& worker = mWorkers[i];
            if (!worker) {
                ERR("Optional not constructed");
                abort();
            }
            if (worker->started()) {
                ++valid;
                continue;
            }
            // A worker that could not start has already completed whatever was queued to it.
            const bool failForTesting = mStartFailureForTesting && mStartFailureForTesting(i);
            if (!failForTesting && worker->start()) {
                ++valid;
            } else {
                worker.reset();
            }
        }
        mValidWorkers.store(valid);
        return valid > 0;
    }

    // Queues the item on the next worker in turn. The future completes once the item has been
    // processed, or at once (the item destroyed unrun) when that worker does not run. With no
    // worker at all the item is dropped with a log line and the future is ready.
    std::future<void> enqueue(Item&& item) {
        std::future<void> future;
        if (!dispatch(std::move(item), [&future](Worker& worker, Command&& command) {
                future = worker.enqueue(std::move(command));
            })) {
            std::promise<void> done;
            done.set_value();
            future = done.get_future();
        }
        return future;
    }

    // As enqueue, for callers that do not wait on the item: nothing tells when it has run.
    void post(Item&& item) {
        dispatch(std::move(item),
                 [](Worker& worker, Command&& command) { worker.post(std::move(command)); });
    }

    // Queues one item per worker, built by the factory with that worker's id.
    void broadcastPerWorker(const std::function<Item(uint32_t workerId)>& factory) {
        uint32_t id = 0;
        for (const auto& worker : mWorkers) {
            if (!worker) continue;
            worker->enqueue(Command{factory(id), id});
            ++id;
        }
    }

    // Returns once every worker has drained everything queued to it before the call.
    void waitAllQueued() {
        if (mValidWorkers.load() == 0) return;
        for (const auto& worker : mWorkers) {
            if (worker) worker->waitQueued();
        }
    }

    // Queues the stop signal behind everything already queued.
    void stopAll() {
        for (const auto& worker : mWorkers) {
            if (worker) worker->enqueue(std::nullopt);
        }
    }

    // Waits for every worker thread to end, then destroys the workers.
    void joinAll() {
        for (const auto& worker : mWorkers) {
            if (worker) worker->join();
        }
        mWorkers.clear();
        mValidWorkers.store(0);
    }

    int validWorkerCount() const { return mValidWorkers.load(); }
    // Makes start() treat the workers it names as failing to start.
    void setStartFailureForTesting(std::function<bool(size_t slot)> fails) {
        mStartFailureForTesting = std::move(fails);
    }

private:
    using Worker = WorkerThread<std::optional<Command>>;

    // Hands the item, wrapped with its worker id, to the next worker in turn. False, with the
    // item dropped and a log line, when no slot holds a worker.
    template <class Queue>
    bool dispatch(Item&& item, Queue&& queue) {
        const uint64_t slots = mWorkers.size();
        bool any = false;
        for (const auto& worker : mWorkers) any = any || worker != nullptr;
        if (!any) {
            ERR("ThreadPool: no worker to run the item; dropped");
            { Item dropped = std::move(item); }
            return false;
        }
        for (;;) {
            const int32_t i = mNextWorker.fetch_add(1);
            const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(i)) % slots;
            if (Worker* worker = mWorkers[index].get()) {
                queue(*worker, Command{std::move(item), static_cast<uint32_t>(index)});
                return true;
            }
        }
    }

    WorkerProcessingResult handle(std::optional<Command>&& command) {
        if (!command) return WorkerProcessingResult::Stop;
        mProcessor(std::move(command->item), command->workerId);
        return WorkerProcessingResult::Continue;
    }

    Processor mProcessor;
    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::atomic<int32_t> mNextWorker{0};
    std::atomic<int32_t> mValidWorkers{0};
    std::function<bool(size_t)> mStartFailureForTesting;
};

}  // namespace tavoro::base
