#pragma once

// The memory event consumer: takes every allocator's events off the allocating threads and works
// them off on a worker thread of its own, which keeps the totals per tag and heap, publishes them
// as trace counters, remembers the recent events and the moment the device-local headroom was
// lowest, and writes the GPU memory report when asked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Metrics.h"
#include "base/WorkerThread.h"
#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryReportWriter.h"

namespace zandle_vk {

class MemoryAllocationEventConsumerVkImpl : public MemoryAllocationEventConsumerVk {
public:
    struct AsyncWorkItem {
        enum class Kind : uint8_t { Event = 0, Report = 1, Exit = 2 };
        Kind kind = Kind::Exit;
        std::unique_ptr<MemoryEvent> event;     // Event only
        uint64_t timestamp = 0;                 // microseconds since 1970-01-01 UTC
        std::optional<std::string> reportPath;  // Report only
    };

    // Keeps the `recentEventCapacity` (at least 1) most recent allocation and free events.
    // `writer` (not owned; null: a file writer of its own) writes the report; `metricsLogger`
    // (not owned, may be null) gets the heap state as crash annotations when the report is
    // written. Starts the worker.
    MemoryAllocationEventConsumerVkImpl(uint32_t recentEventCapacity, MemoryReportWriter* writer,
                                        tavoro::base::MetricsLogger* metricsLogger);
    // Stops and joins the worker; what is still queued is dropped.
    ~MemoryAllocationEventConsumerVkImpl() override;

    void consumeEvent(std::unique_ptr<MemoryEvent> event) override;
    void requestReport() override;
    void setReportPath(std::string path) override;

    class MemoryEventProcessor;

private:
    std::mutex mReportPathLock;
    std::optional<std::string> mReportPath;
    std::unique_ptr<MemoryEventProcessor> mProcessor;  // the worker's alone
    std::atomic<bool> mStarted{false};
    tavoro::base::WorkerThread<AsyncWorkItem> mWorker;
};

// The process's consumer: 3000 recent events, a file writer.
std::unique_ptr<MemoryAllocationEventConsumerVk> createMemoryAllocationEventConsumerVk(
    tavoro::base::MetricsLogger* metricsLogger);

}  // namespace zandle_vk
