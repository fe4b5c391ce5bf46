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

#include "base/Metrics.h"
#include "base/WorkerThread.h"
#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryEventRing.h"
#include "stream-servers/vulkan/MemoryReportWriter.h"

namespace zandle_vk {

class MemoryAllocationEventConsumerVkImpl : public MemoryAllocationEventConsumerVk {
public:
    // Events pass to the worker through a ring and reach it in bursts: waking the worker for each
    // one would cost the allocating thread a wake-up call per event, and the worker would run
    // beside it all the time. An event item wakes the worker, which waits a moment for more and
    // then works off what the ring holds.
    struct AsyncWorkItem {
        // Report and Exit first work off the events handed over before they were asked for.
        enum class Kind : uint8_t { Event = 0, Report = 1, Exit = 2 };
        Kind kind = Kind::Exit;
        uint64_t ringEnd = 0;                   // Report and Exit: the ring's end when asked
        std::optional<std::string> reportPath;  // Report only
    };

    // 16384 slots of 64 bytes: four slots make an allocate/free pair's two events, so the ring
    // holds the pairs of several of the worker's waits at the rates a guest reaches.
    static constexpr size_t kDefaultRingSlots = 16384;

    // Keeps the `recentEventCapacity` (at least 1) most recent allocation and free events.
    // `writer` (not owned; null: a file writer of its own) writes the report; `metricsLogger`
    // (not owned, may be null) gets the heap state as crash annotations when the report is
    // written. Starts the worker.
    MemoryAllocationEventConsumerVkImpl(uint32_t recentEventCapacity, MemoryReportWriter* writer,
                                        tavoro::base::MetricsLogger* metricsLogger,
                                        size_t ringSlots = kDefaultRingSlots);
    // Works off the events handed over so far (unless a report ended the work), then stops and
    // joins the worker.
    ~MemoryAllocationEventConsumerVkImpl() override;

    void consumeEvent(std::unique_ptr<MemoryEvent> event) override;
    // Copies the event into the ring. A full ring makes the caller wait for the worker to make
    // room, at most kFullRingWait; then the event is dropped and counted, with a warning at the
    // first drop and each time the count doubles.
    void consumeEventCopy(const MemoryEvent& event) override;
    void requestReport() override;
    void setReportPath(std::string path) override;

    // The events dropped so far because the ring stayed full.
    uint64_t droppedEvents() const { return mDropped.load(std::memory_order_relaxed); }

    class MemoryEventProcessor;

    static constexpr std::chrono::milliseconds kFullRingWait{5};

private:
    // How long the worker, once woken, waits for more events before it works them off.
    static constexpr std::chrono::milliseconds kGatherTime{2};

    void wakeWorker();
    // Cuts the worker's wait short.
    void drainSoon();
    void waitForRoom(const MemoryEvent& event, uint64_t timestamp);
    // Ends the hand-over: later events are dropped; returns the ring's end.
    uint64_t stopHandOver();
    // Works off the ring up to `end`, waiting for events whose writers are still at it.
    void workOff(uint64_t end);
    tavoro::base::WorkerProcessingResult runItem(AsyncWorkItem&& item);

    MemoryEventRing mRing;
    std::atomic<bool> mEventItemQueued{false};
    std::atomic<bool> mDrainSoon{false};
    std::atomic<uint64_t> mDropped{0};
    std::mutex mLock;
    std::condition_variable mWake;  // cuts the worker's wait short
    bool mStopped = false;
    std::optional<std::string> mReportPath;
    std::unique_ptr<MemoryEventProcessor> mProcessor;  // the worker's alone
    std::atomic<bool> mStarted{false};
    tavoro::base::WorkerThread<AsyncWorkItem> mWorker;
};

// The process's consumer: 3000 recent events, a file writer.
std::unique_ptr<MemoryAllocationEventConsumerVk> createMemoryAllocationEventConsumerVk(
    tavoro::base::MetricsLogger* metricsLogger);

}  // namespace zandle_vk
