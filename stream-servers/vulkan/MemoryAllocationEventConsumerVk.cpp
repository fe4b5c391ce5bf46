#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <list>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/System.h"
#include "base/Tracing.h"

namespace zandle_vk {

namespace {

constexpr const char kCounterCategory[] = "vram_memory";
constexpr size_t kMaxCachedCounterNames = 1000;

std::string uuidText(const DeviceUuid& uuid) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : uuid) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

std::string heapCounterName(uint32_t heap, const char* name) {
    return "vram_heap_" + std::to_string(heap) + "_all_" + name;
}

// Counter names the tracing back end may still read after the call that published them: a
// least-recently-used set whose texts stay where they are until they are dropped.
class CounterNameCache {
public:
    const char* get(std::string name) {
        auto found = mIndex.find(name);
        if (found != mIndex.end()) {
            mNames.splice(mNames.begin(), mNames, found->second);
            return found->second->c_str();
        }
        if (mNames.size() > kMaxCachedCounterNames) {
            mIndex.erase(mNames.back());
            mNames.pop_back();
        }
        mNames.push_front(std::move(name));
        mIndex.emplace(mNames.front(), mNames.begin());
        return mNames.front().c_str();
    }

private:
    std::list<std::string> mNames;  // most recent first
    std::unordered_map<std::string_view, std::list<std::string>::iterator> mIndex;
};

// The most recent events: appended until full, then the oldest slot is replaced. The entries are
// copies, made again in place, so that working off an event allocates nothing once the ring is
// full.
class RecentEventRing {
public:
    struct Entry {
        MemoryEvent event;
        uint64_t timestamp;
    };

    // The slots are taken at once: a ring that grew by steps would free its earlier blocks, and
    // a large block freed raises the C library's threshold for mapping blocks of their own, which
    // changes what every large allocation of the process costs.
    explicit RecentEventRing(uint32_t capacity) : mCapacity(std::max<uint32_t>(capacity, 1)) {
        mEntries.reserve(mCapacity);
    }

    void add(const MemoryEvent& event, uint64_t timestamp) {
        if (mEntries.size() < mCapacity) {
            mEntries.push_back({event, timestamp});
            return;
        }
        // A slot of the same kind keeps its members' room (a tag's text).
        Entry& slot = mEntries[mNextSlot];
        slot.event = event;
        slot.timestamp = timestamp;
        mNextSlot = mNextSlot + 1 == mEntries.size() ? 0 : mNextSlot + 1;
    }
    bool empty() const { return mEntries.empty(); }
    bool full() const { return mEntries.size() == mCapacity; }
    const std::vector<Entry>& entries() const { return mEntries; }
    const Entry& mostRecent() const {
        return mNextSlot == 0 ? mEntries.back() : mEntries[mNextSlot - 1];
    }

private:
    const uint32_t mCapacity;
    uint32_t mNextSlot = 0;
    std::vector<Entry> mEntries;
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                         : a + b;
}

}  // namespace

class MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor {
public:
    MemoryEventProcessor(uint32_t recentEventCapacity, MemoryReportWriter* writer,
                         tavoro::base::MetricsLogger* metricsLogger)
        : mMetricsLogger(metricsLogger),
          mOwnedWriter(writer ? nullptr : std::make_unique<MemoryReportWriterImpl>()),
          mWriter(writer ? writer : mOwnedWriter.get()),
          mRecentEvents(recentEventCapacity) {}

    // `event` is the worker's, made again for each event: what is kept of it is copied.
    void process(MemoryEvent& event, uint64_t timestamp);
    void writeReport(const std::optional<std::string>& path);

private:
    void processAllocation(const MemoryEvent& event, uint64_t timestamp);
    void processFree(MemoryEvent& event, uint64_t timestamp);
    // False when the event is set aside (another physical device).
    bool processStartup(const MemoryEvent& event, uint64_t timestamp);
    void checkHeadroom(const MemoryEvent& event, const HeapByteList& budgets,
                       const HeapByteList& usages, uint64_t timestamp, bool startup);
    void emitTagCounter(uint32_t heap, uint32_t tagId);
    void annotateCrash();

    tavoro::base::MetricsLogger* const mMetricsLogger;
    const std::unique_ptr<MemoryReportWriterImpl> mOwnedWriter;
    MemoryReportWriter* const mWriter;
    std::shared_ptr<MemoryEvent> mStartupEvent;
    VkPhysicalDeviceMemoryProperties mMemoryProperties{};
    VkPhysicalDeviceMemoryProperties mFilteredMemoryProperties{};
    // Devices whose start-up came after the first device's: their events are not accounted.
    std::set<DeviceUuid> mSetAsideDevices;
    RecentEventRing mRecentEvents;
    std::shared_ptr<MemoryEvent> mLowestEvent;
    uint64_t mLowestHeadroom = 0;
    uint64_t mLowestTimestamp = 0;
    MemoryAllocationRecordVk mRecord;
    CounterNameCache mMetricNames;
    // The tag counter named last: its heap, tag id and cached name.
    const char* mLastCounterName = nullptr;
    uint32_t mLastCounterHeap = 0;
    uint32_t mLastCounterTag = 0;
    // Built once, at the first start-up: their texts never move.
    std::vector<std::string> mBudgetMetricNames;
    std::vector<std::string> mUsageMetricNames;
    std::vector<std::string> mRecordedMetricNames;
};

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::process(
    MemoryEvent& event, uint64_t timestamp) {
    const HeapByteList* budgets = nullptr;
    const HeapByteList* usages = nullptr;
    const DeviceUuid* uuid = nullptr;
    std::visit(
        [&](const auto& e) {
            budgets = &e.heapBudgets;
            usages = &e.heapUsages;
            uuid = &e.deviceUuid;
        },
        event);

    if (std::holds_alternative<StartupEvent>(event)) {
        if (!processStartup(event, timestamp)) return;
    } else {
        if (!mStartupEvent) {
            NIMBREL_FATAL_GENERIC() << "MemoryAllocationEventConsumerVkImpl should not receive "
                                       "other event types before StartupEvent";
        }
        if (*uuid != std::get<StartupEvent>(*mStartupEvent).deviceUuid) return;
        if (std::holds_alternative<AllocationEvent>(event)) {
            processAllocation(event, timestamp);
        } else {
            processFree(event, timestamp);
        }
    }

    if (!*budgets) return;
    for (size_t i = 0; i < (*budgets)->size() && i < mBudgetMetricNames.size(); ++i) {
        traceCounter(mBudgetMetricNames[i].c_str(), (**budgets)[i], kCounterCategory);
        if (*usages && i < (*usages)->size()) {
            traceCounter(mUsageMetricNames[i].c_str(), (**usages)[i], kCounterCategory);
        }
        traceCounter(mRecordedMetricNames[i].c_str(), mRecord.getHeapBytes(static_cast<uint32_t>(i)),
                     kCounterCategory);
    }
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::processAllocation(
    const MemoryEvent& event, uint64_t timestamp) {
    const AllocationEvent& e = std::get<AllocationEvent>(event);
    checkHeadroom(event, e.heapBudgets, e.heapUsages, timestamp, false);
    mRecord.recordAllocation(e, e.memory, e.heapIndex, e.allocationSize);
    mRecentEvents.add(event, timestamp);
    // A failed allocation made no memory: it is in the ring, not in the totals.
    if (e.result != VK_SUCCESS) return;
    const uint32_t tagId = mRecord.getTagIdOfMemory(e.memory);
    emitTagCounter(mRecord.getHeapIndex(e.memory), tagId);
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::processFree(
    MemoryEvent& event, uint64_t timestamp) {
    FreeEvent& e = std::get<FreeEvent>(event);
    const uint32_t tagId = mRecord.getTagIdOfMemory(e.memory);
    const uint32_t heap = mRecord.getHeapIndex(e.memory);
    mRecord.recordFree(e.memory);
    e.tagId = tagId;
    mRecentEvents.add(event, timestamp);
    emitTagCounter(heap, tagId);
}

bool MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::processStartup(
    const MemoryEvent& event, uint64_t timestamp) {
    const StartupEvent& e = std::get<StartupEvent>(event);
    if (mStartupEvent) {
        if (e.deviceUuid == std::get<StartupEvent>(*mStartupEvent).deviceUuid) return true;
        // Guests may make devices on any host GPU; the totals are kept for the first one.
        if (mSetAsideDevices.insert(e.deviceUuid).second) {
            WARN("Memory events of a second physical device (UUID %s) are set aside: only the "
                 "first device's memory is accounted",
                 uuidText(e.deviceUuid).c_str());
        }
        return false;
    }
    mStartupEvent = std::make_shared<MemoryEvent>(event);
    mMemoryProperties = e.memoryProperties;
    mFilteredMemoryProperties = e.filteredMemoryProperties;
    const uint32_t heaps = std::min<uint32_t>(mMemoryProperties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < heaps; ++i) {
        mBudgetMetricNames.push_back(heapCounterName(i, "budget"));
        mUsageMetricNames.push_back(heapCounterName(i, "usage_vk_reported"));
        mRecordedMetricNames.push_back(heapCounterName(i, "usage_recorded"));
    }
    checkHeadroom(event, e.heapBudgets, e.heapUsages, timestamp, true);
    return true;
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::checkHeadroom(
    const MemoryEvent& event, const HeapByteList& budgets, const HeapByteList& usages,
    uint64_t timestamp, bool startup) {
    if (!budgets || !usages) return;
    uint64_t headroom = 0;
    const size_t heaps = std::min({budgets->size(), usages->size(),
                                   static_cast<size_t>(mMemoryProperties.memoryHeapCount),
                                   static_cast<size_t>(VK_MAX_MEMORY_HEAPS)});
    for (size_t i = 0; i < heaps; ++i) {
        if (!(mMemoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        // A heap used beyond its budget has no room left, not nearly all of it.
        const uint64_t budget = (*budgets)[i];
        const uint64_t usage = (*usages)[i];
        headroom = saturatingAdd(headroom, budget > usage ? budget - usage : 0);
    }
    if (startup || !mLowestEvent || headroom < mLowestHeadroom) {
        // The start-up event is shared with mStartupEvent; a low point of its own is made again
        // in place.
        if (startup) {
            mLowestEvent = mStartupEvent;
        } else if (mLowestEvent.use_count() == 1) {
            *mLowestEvent = event;
        } else {
            mLowestEvent = std::make_shared<MemoryEvent>(event);
        }
        mLowestHeadroom = headroom;
        mLowestTimestamp = timestamp;
    }
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::emitTagCounter(uint32_t heap,
                                                                               uint32_t tagId) {
    // The name looked up last is the cache's most recent entry, which a lookup of it again
    // would leave as it is: it is used without being made again.
    if (!mLastCounterName || heap != mLastCounterHeap || tagId != mLastCounterTag) {
        mLastCounterName = mMetricNames.get("vram_heap_" + std::to_string(heap) + "_tag_" +
                                            mRecord.getTagName(tagId));
        mLastCounterHeap = heap;
        mLastCounterTag = tagId;
    }
    traceCounter(mLastCounterName, mRecord.getTagHeapBytes(tagId, heap), kCounterCategory);
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::annotateCrash() {
    if (!mMetricsLogger || !mStartupEvent) return;
    const HeapByteList* budgets = nullptr;
    const HeapByteList* usages = nullptr;
    if (!mRecentEvents.empty()) {
        std::tie(budgets, usages) = heapLists(mRecentEvents.mostRecent().event);
    }
    const uint32_t heaps = std::min<uint32_t>(mMemoryProperties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < heaps; ++i) {
        const std::string key = "nimbrel_vk_heap_" + std::to_string(i);
        const VkMemoryHeap& heap = mMemoryProperties.memoryHeaps[i];
        mMetricsLogger->annotateCrash((key + "_size").c_str(), std::to_string(heap.size).c_str());
        mMetricsLogger->annotateCrash((key + "_flags").c_str(),
                                      memoryHeapFlagText(heap.flags).c_str());
        uint64_t budget = 0;
        uint64_t usage = 0;
        if (budgets && heapBudgetAt(*budgets, *usages, i, &budget, &usage)) {
            mMetricsLogger->annotateCrash((key + "_budget").c_str(), std::to_string(budget).c_str());
            mMetricsLogger->annotateCrash((key + "_usage").c_str(), std::to_string(usage).c_str());
        }
    }
}

void MemoryAllocationEventConsumerVkImpl::MemoryEventProcessor::writeReport(
    const std::optional<std::string>& path) {
    annotateCrash();
    if (!mStartupEvent) {
        WARN("No Vulkan memory logs data to report");
        return;
    }
    if (!mWriter->open(path)) return;
    INFO("Writing out Vulkan GPU memory log");
    mWriter->writeHeader(std::get<StartupEvent>(*mStartupEvent), mMemoryProperties,
                         mFilteredMemoryProperties);
    if (mLowestEvent) {
        mWriter->writeLowVramEvent(*mLowestEvent, mLowestTimestamp, mMemoryProperties,
                                   mFilteredMemoryProperties);
    }
    mWriter->writeIndentedLine("Recent memory events:\n", 0);
    const auto& entries = mRecentEvents.entries();
    if (entries.empty()) {
        INFO("Memory allocation buffer is empty, nothing to write.");
    } else if (!mRecentEvents.full()) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            mWriter->writeEvent(it->event, it->timestamp, mMemoryProperties,
                                mFilteredMemoryProperties, &mRecord);
        }
    } else {
        for (const auto& entry : entries) {
            mWriter->writeEvent(entry.event, entry.timestamp, mMemoryProperties,
                                mFilteredMemoryProperties, &mRecord);
        }
    }
    mWriter->close();
    INFO("Finished writing out Vulkan GPU memory log");
}

MemoryAllocationEventConsumerVkImpl::MemoryAllocationEventConsumerVkImpl(
    uint32_t recentEventCapacity, MemoryReportWriter* writer,
    tavoro::base::MetricsLogger* metricsLogger, size_t ringSlots)
    : mRing(ringSlots),
      mProcessor(
          std::make_unique<MemoryEventProcessor>(recentEventCapacity, writer, metricsLogger)),
      mWorker([this](AsyncWorkItem&& item) { return runItem(std::move(item)); }) {
    if (!mStarted.exchange(true) && !mWorker.start()) {
        ERR("The memory event worker did not start: memory events are not accounted");
        stopHandOver();
    }
}

MemoryAllocationEventConsumerVkImpl::~MemoryAllocationEventConsumerVkImpl() {
    mWorker.post(AsyncWorkItem{AsyncWorkItem::Kind::Exit, stopHandOver(), std::nullopt});
    mWorker.join();
    mProcessor.reset();
}

uint64_t MemoryAllocationEventConsumerVkImpl::stopHandOver() {
    const uint64_t end = mRing.close();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopped = true;
    }
    mWake.notify_all();
    return end;
}

void MemoryAllocationEventConsumerVkImpl::workOff(uint64_t end) {
    int waits = 0;
    while (mRing.readPosition() < end) {
        MemoryEvent* event = nullptr;
        uint64_t timestamp = 0;
        switch (mRing.take(event, timestamp)) {
            case MemoryEventRing::TakeResult::Taken:
                mProcessor->process(*event, timestamp);
                waits = 0;
                break;
            case MemoryEventRing::TakeResult::Pending:
                // Its writer claimed the slots and is copying into them (or was preempted).
                if (++waits < 64) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                break;
            case MemoryEventRing::TakeResult::Empty:
                mRing.releaseTaken();
                return;
        }
    }
    mRing.releaseTaken();
}

tavoro::base::WorkerProcessingResult MemoryAllocationEventConsumerVkImpl::runItem(
    AsyncWorkItem&& item) {
    using Result = tavoro::base::WorkerProcessingResult;
    switch (item.kind) {
        case AsyncWorkItem::Kind::Event: {
            {
                std::unique_lock<std::mutex> lock(mLock);
                mWake.wait_for(lock, kGatherTime, [this] {
                    return mStopped || mDrainSoon.load(std::memory_order_relaxed);
                });
            }
            mDrainSoon.store(false, std::memory_order_relaxed);
            // Before the ring's end is read: an event claimed after that read finds the flag
            // down and queues the next item (see wakeWorker).
            mEventItemQueued.store(false, std::memory_order_seq_cst);
            workOff(mRing.claimedEnd());
            return Result::Continue;
        }
        case AsyncWorkItem::Kind::Report:
            workOff(item.ringEnd);
            mProcessor->writeReport(item.reportPath);
            return Result::Stop;
        case AsyncWorkItem::Kind::Exit:
            workOff(item.ringEnd);
            break;
    }
    return Result::Stop;
}

void MemoryAllocationEventConsumerVkImpl::wakeWorker() {
    // Read after the slots were claimed (a full barrier): the worker lowers the flag before it
    // reads how far the ring was claimed, so either it sees this event or this sees the flag down.
    if (mEventItemQueued.load(std::memory_order_seq_cst)) return;
    if (mEventItemQueued.exchange(true, std::memory_order_seq_cst)) return;
    mWorker.post(AsyncWorkItem{AsyncWorkItem::Kind::Event, 0, std::nullopt});
}

void MemoryAllocationEventConsumerVkImpl::drainSoon() {
    if (mDrainSoon.load(std::memory_order_relaxed)) return;
    if (mDrainSoon.exchange(true, std::memory_order_relaxed)) return;
    // Under the lock, so that a worker about to wait sees the flag or gets the notification.
    { std::lock_guard<std::mutex> lock(mLock); }
    mWake.notify_all();
}

void MemoryAllocationEventConsumerVkImpl::consumeEvent(std::unique_ptr<MemoryEvent> event) {
    if (event) consumeEventCopy(*event);
}

void MemoryAllocationEventConsumerVkImpl::consumeEventCopy(const MemoryEvent& event) {
    // Stamped with the kernel's last tick: a few milliseconds coarse, at a fraction of the cost
    // of a fine reading, for a report that dates events for a reader.
    const uint64_t timestamp = tavoro::base::coarseWallClockUs();
    switch (mRing.put(event, timestamp)) {
        case MemoryEventRing::PutResult::Written:
            wakeWorker();
            return;
        case MemoryEventRing::PutResult::WrittenHalfFull:
            drainSoon();
            wakeWorker();
            return;
        case MemoryEventRing::PutResult::Closed:
            return;
        case MemoryEventRing::PutResult::Full:
            waitForRoom(event, timestamp);
            return;
    }
}

void MemoryAllocationEventConsumerVkImpl::waitForRoom(const MemoryEvent& event,
                                                      uint64_t timestamp) {
    drainSoon();
    wakeWorker();
    const auto deadline = std::chrono::steady_clock::now() + kFullRingWait;
    do {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        switch (mRing.put(event, timestamp)) {
            case MemoryEventRing::PutResult::Written:
            case MemoryEventRing::PutResult::WrittenHalfFull:
                wakeWorker();
                return;
            case MemoryEventRing::PutResult::Closed:
                return;
            case MemoryEventRing::PutResult::Full:
                break;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    const uint64_t dropped = mDropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (std::has_single_bit(dropped)) {
        WARN("The memory event ring stayed full for %lld ms: %llu memory events dropped so far, "
             "which the memory totals and the report miss",
             static_cast<long long>(kFullRingWait.count()),
             static_cast<unsigned long long>(dropped));
    }
}

void MemoryAllocationEventConsumerVkImpl::requestReport() {
    std::optional<std::string> path;
    {
        std::lock_guard<std::mutex> lock(mLock);
        path = mReportPath;
    }
    mWorker.post(AsyncWorkItem{AsyncWorkItem::Kind::Report, stopHandOver(), std::move(path)});
}

void MemoryAllocationEventConsumerVkImpl::setReportPath(std::string path) {
    std::lock_guard<std::mutex> lock(mLock);
    mReportPath = std::move(path);
}

std::unique_ptr<MemoryAllocationEventConsumerVk> createMemoryAllocationEventConsumerVk(
    tavoro::base::MetricsLogger* metricsLogger) {
    return std::make_unique<MemoryAllocationEventConsumerVkImpl>(3000, nullptr, metricsLogger);
}

}  // namespace zandle_vk
