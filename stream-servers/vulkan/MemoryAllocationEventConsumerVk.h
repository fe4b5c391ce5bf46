#pragma once

// The memory event consumer: takes every allocator's events off the allocating threads and works
// them off on a worker thread of its own, which keeps the totals per tag and heap, publishes them
// as trace counters, remembers the recent events and the moment the device-local headroom was
// lowest, and writes the GPU memory report when asked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Metrics.h"
#include "base/WorkerThread.h"
#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryReportWriter.h"

namespace zandle_vk {

class MemoryAllocationEventConsumerVkImpl : public MemoryAllocationEventConsumerVk {
public:
    struct TimedEvent {
        std::unique_ptr<MemoryEvent> event;
        uint64_t timestamp = 0;  // microseconds since 1970-01-01 UTC, taken at the hand-over
    };
    // Events are gathered as they are handed over and reach the worker in bursts: waking the
    // worker for each one would cost the allocating thread a wake-up call per event, and the
    // worker would run beside it all the time.
    struct AsyncWorkItem {
        // Event: the worker waits a moment for more, then works off what was gathered.
        // Report and Exit carry the events handed over before they were asked for.
        enum class Kind : uint8_t { Event = 0, Report = 1, Exit = 2 };
        Kind kind = Kind::Exit;
        std::vector<TimedEvent> events;         // Report and Exit only
        std::optional<std::string> reportPath;  // Report only
    };

    // Keeps the `recentEventCapacity` (at least 1) most recent allocation and free events.
    // `writer` (not owned; null: a file writer of its own) writes the report; `metricsLogger`
    // (not owned, may be null) gets the heap state as crash annotations when the report is
    // written. Starts the worker.
    MemoryAllocationEventConsumerVkImpl(uint32_t recentEventCapacity, MemoryReportWriter* writer,
                                        tavoro::base::MetricsLogger* metricsLogger);
    // Works off the events handed over so far (unless a report ended the work), then stops and
    // joins the worker.
    ~MemoryAllocationEventConsumerVkImpl() override;

    void consumeEvent(std::unique_ptr<MemoryEvent> event) override;
    void requestReport() override;
    void setReportPath(std::string path) override;

    class MemoryEventProcessor;

private:
    // How long the worker, once woken, waits for more events before it works them off.
    static constexpr std::chrono::milliseconds kGatherTime{2};

    // Ends the hand-over: later events are dropped; returns those not yet taken by the worker.
    std::vector<TimedEvent> stopHandOver();
    tavoro::base::WorkerProcessingResult runItem(AsyncWorkItem&& item);

    std::mutex mLock;
    std::condition_variable mStopRequested;  // cuts the worker's wait short
    std::optional<std::string> mReportPath;
    std::vector<TimedEvent> mPending;
    bool mEventItemQueued = false;
    bool mStopped = false;
    // Events the worker is done with go back to the threads that hand events over, which made
    // them, for their next events: freeing them on the worker would take the C library's heap
    // lock that those threads' own allocations need.
    std::vector<RetiredMemoryEvent> mGraveyard;
    std::vector<RetiredMemoryEvent> mRetired;  // the worker's, until it hands them to mGraveyard
    std::vector<TimedEvent> mWorking;    // the worker's: the events it works off
    std::unique_ptr<MemoryEventProcessor> mProcessor;  // the worker's alone
    std::atomic<bool> mStarted{false};
    tavoro::base::WorkerThread<AsyncWorkItem> mWorker;
};

// The process's consumer: 3000 recent events, a file writer.
std::unique_ptr<MemoryAllocationEventConsumerVk> createMemoryAllocationEventConsumerVk(
    tavoro::base::MetricsLogger* metricsLogger);

}  // namespace zandle_vk
