#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <time.h>

#include "base/HangEventMetadata.h"
#include "base/InlineFunction.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/TestClock.h"
#include "base/Thread.h"

namespace cindra {

// Called by the monitor when a task hangs; the annotations it returns are merged into the task's
// metadata (keys already present keep their values). A callable of a few words is kept inline,
// so handing one over per task allocates nothing.
using OnHangCallback = tavoro::base::InlineFunction<std::unique_ptr<HangAnnotations>()>;

class HealthMonitorRef;

// The queue limit of the system's monitor.
inline constexpr uint64_t kDefaultMaxQueuedHealthEvents = 15'000'000;

// Detects hangs of monitored tasks. Producers append timestamped events under a short lock; the
// monitor's own thread drains them at least once per heartbeat, evaluates every task's deadline
// and reports hangs and unhangs to the metrics logger.
//
// Each producing thread appends to a queue of its own (its lock is contended only by the
// monitor's drain, once per pass), from nodes the monitor hands back after use, so producing an
// event neither allocates nor waits for other producers. The monitor takes every queue in one
// step (all their locks held at once, so it sees a consistent cut) and handles the events in
// the order of their stamps; each thread's events keep their own order.
//
// Clock needs now(), a duration built from milliseconds, and time points that compare, subtract
// and take one tick (the smallest step of the duration; 1e-9 s for a floating-point duration).
// When producers stamp their events. Deadlines are whole milliseconds and the monitor wakes on
// a heartbeat, so the steady clock's coarse reading (one kernel tick; it never runs ahead of the
// fine one, which shares its origin) is precise enough, at a fraction of the cost of a fine
// reading. A test clock is read as it is.
template <class Clock>
inline typename Clock::time_point healthEventStamp() {
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
        timespec ts;
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
            return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
    }
    return Clock::now();
}

// What a watch reports when it hangs (see HealthMonitor::beginWatch): kept in static storage by
// the code that watches.
// A watch may carry a few words of facts (HealthMonitor::beginWatch) that `annotate` turns into
// its hang report's annotations, on the monitor's thread; the words must stand on their own
// (anything they point to must outlive the monitor).
using HealthWatchFacts = std::array<uint64_t, 4>;
struct HealthWatchSite {
    const char* file;
    const char* msg;
    int32_t hangType;
    uint32_t timeoutMs;
    std::unique_ptr<HangAnnotations> (*annotate)(const HealthWatchFacts& facts) = nullptr;
};

template <class Clock = std::chrono::steady_clock>
class HealthMonitor : public tavoro::base::Thread {
public:
    using Id = uint64_t;
    using Duration = typename Clock::duration;
    using Timestamp = typename Clock::time_point;
    // A task without a parent names this one internally (ids count up from 0 and never reach
    // it), so no optional is handed along a producer's path.
    static constexpr Id kNoParent = ~Id{0};

    HealthMonitor(tavoro::base::MetricsLogger& logger, uint64_t heartbeatMs,
                  uint64_t maxQueuedEvents = kDefaultMaxQueuedHealthEvents);
    ~HealthMonitor() override;

    // Registers a task; it exists from the monitor pass that handles its start. Never blocks:
    // with the queue full the start is dropped (and counted), but the id is still fresh.
    Id beginTask(std::unique_ptr<HangEventMetadata> metadata,
                 std::optional<OnHangCallback> onHangCallback, uint64_t timeoutMs,
                 std::optional<Id> parentId = std::nullopt);
    // The same with the metadata by value: nothing is allocated for it.
    Id beginTask(HangEventMetadata&& metadata, std::optional<OnHangCallback> onHangCallback,
                 uint64_t timeoutMs, std::optional<Id> parentId = std::nullopt);
    void touchTask(Id id);
    void endTask(Id id);
    // A watch is the lightest monitored task, for short calls made very often: no event, no
    // clock reading, no locked instruction; a few plain stores into the calling thread's slot.
    // The monitor reads every thread's slot on each pass and reports a hang when it finds the
    // same watch open on two passes further apart than the site's timeout (so up to a heartbeat
    // later than a task would be), and its unhang once it has closed. A thread has one watch
    // at a time: false, and nothing watched, when one is open already (the open one spans the
    // new call) or the thread has lost its own queue (it is exiting). `function` is a string in
    // static storage.
    // `facts` (may be null: all zero) are copied for the site's `annotate`.
    bool beginWatch(const HealthWatchSite* site, const char* function, int32_t line,
                    const HealthWatchFacts* facts = nullptr);
    // Ends the calling thread's watch, whose beginWatch returned true.
    void endWatch();
    // Ends the calling thread's open watch and opens the next one of the same site, function
    // and line with `facts` (may be null: all zero): what endWatch() then beginWatch() do, the
    // monitor judging the next watch on its own, in fewer stores. False, and nothing watched,
    // when the thread has no open watch.
    bool renewWatch(const HealthWatchFacts* facts);
    // Ready at the end of the monitor pass that handles it. Wakes the monitor thread.
    std::future<void> poll();

    // The limit applies to each producing thread's queue.
    void setMaxQueuedEvents(uint64_t maxQueuedEvents);

    intptr_t main() override;

private:
    friend class HealthMonitorRef;

    struct MonitoredTask {
        Id id;
        Timestamp deadline;
        Duration timeout;
        std::optional<Timestamp> hungSince;  // the missed deadline, while hung
        std::optional<HangEventMetadata> metadata;
        OnHangCallback onHangCallback;  // may be empty
        Id parentId;                    // or kNoParent
    };

    struct StartEvent {
        // `metadata` (moved from) may be null.
        StartEvent(Id id, HangEventMetadata* metadata, Timestamp timestamp,
                   OnHangCallback&& onHangCallback, Duration timeout, Id parentId)
            : id(id),
              timestamp(timestamp),
              onHangCallback(std::move(onHangCallback)),
              timeout(timeout),
              parentId(parentId) {
            if (metadata) this->metadata.emplace(std::move(*metadata));
        }

        // Becomes the start of another task; the callback it had goes to `oldCallback`.
        void reuse(Id newId, HangEventMetadata* newMetadata, Timestamp newStamp,
                   OnHangCallback&& newCallback, Duration newTimeout, Id newParent,
                   OnHangCallback& oldCallback) {
            id = newId;
            if (newMetadata) {
                metadata = std::move(*newMetadata);
            } else {
                metadata.reset();
            }
            timestamp = newStamp;
            oldCallback = std::move(onHangCallback);
            onHangCallback = std::move(newCallback);
            timeout = newTimeout;
            parentId = newParent;
            stopTimestamp.reset();
        }

        Id id;
        std::optional<HangEventMetadata> metadata;
        Timestamp timestamp;
        OnHangCallback onHangCallback;  // may be empty
        Duration timeout;
        Id parentId;  // or kNoParent
        // A stop that came while this start still waited in its queue; handled right after it,
        // exactly as a separate stop event would be.
        std::optional<Timestamp> stopTimestamp;
    };
    struct TouchEvent {
        Id id;
        Timestamp timestamp;
    };
    struct StopEvent {
        Id id;
        Timestamp timestamp;
    };
    struct EndMonitoringEvent {};
    struct PollEvent {
        std::promise<void> complete;
    };
    // monostate is "no kind": never queued, fatal when handled.
    using MonitoredEvent = std::variant<std::monostate, StartEvent, TouchEvent, StopEvent,
                                        EndMonitoringEvent, PollEvent>;

    static constexpr uint32_t kTailSealed = 0;
    static constexpr uint32_t kTailOpen = 1;
    static constexpr uint32_t kTailFolded = 2;
    static constexpr uint32_t kTailReused = 3;  // the producing thread rewrites the folded start
    struct ProducerQueue;
    // One owned event. Handled nodes go back to the queue they came from, so a producer
    // allocates only while its pool is empty, and the memory it writes is not freed on the
    // monitor's thread every time.
    struct EventNode {
        MonitoredEvent event;
        EventNode* next = nullptr;
        ProducerQueue* home = nullptr;  // where the node returns after use; none: freed
    };
    // Owning first-in first-out chain of nodes.
    class EventList {
    public:
        EventList() = default;
        EventList(const EventList&) = delete;
        EventList& operator=(const EventList&) = delete;
        EventList(EventList&& other) noexcept { splice(other); }
        EventList& operator=(EventList&&) = delete;
        ~EventList() { clear(); }

        bool empty() const { return mHead == nullptr; }
        uint64_t size() const { return mSize; }
        EventNode* front() const { return mHead; }
        EventNode* back() const { return mTail; }
        void pushBack(EventNode* node) {
            node->next = nullptr;
            (mTail ? mTail->next : mHead) = node;
            mTail = node;
            ++mSize;
        }
        EventNode* popFront() {
            EventNode* node = mHead;
            mHead = node->next;
            if (!mHead) mTail = nullptr;
            --mSize;
            node->next = nullptr;
            return node;
        }
        // Moves every node of `other` to the back of this list.
        void splice(EventList& other) {
            if (other.empty()) return;
            (mTail ? mTail->next : mHead) = other.mHead;
            mTail = other.mTail;
            mSize += other.mSize;
            other.mHead = other.mTail = nullptr;
            other.mSize = 0;
        }
        void clear() {
            while (!empty()) delete popFront();
        }

    private:
        EventNode* mHead = nullptr;
        EventNode* mTail = nullptr;
        uint64_t mSize = 0;
    };

    // The events of one producing thread (or of the threads that can no longer have their own).
    struct alignas(64) ProducerQueue {
        std::mutex lock;  // guards the fields up to `idLimit`
        EventList events;
        EventList freeNodes;
        uint64_t dropped = 0;
        Id nextId = 0;
        Id idLimit = 0;
        // Whether the newest event is a start its own thread may still end without the lock:
        // open (its id is `openStartId`), folded (ended at `foldedStop`) or sealed. Stored
        // under the lock, except by the producing thread open -> folded, and folded -> reused
        // -> open while it writes a new start into the folded one's node.
        std::atomic<uint32_t> tailStart{kTailSealed};
        std::atomic<bool> tailParentless{false};  // of that start; stored under the lock
        Timestamp foldedStop{};  // written before the fold, read after it under the lock
        Id openStartId = 0;      // producing thread only
        Timestamp openStartStamp{};  // producing thread only
        std::atomic<bool> ownerGone{false};    // its thread has exited
        std::atomic<bool> monitorGone{false};  // its monitor was destroyed
        uint64_t monitorSerial = 0;
        uint32_t ownerThreadId = 0;  // set before the queue is listed
        // The thread's watch: its sequence is 0 modulo 4 while closed, 1 while the fields are
        // written, 2 while open. Written by the producing thread alone.
        std::atomic<uint64_t> watchSequence{0};
        std::atomic<const HealthWatchSite*> watchSite{nullptr};
        std::atomic<const char*> watchFunction{nullptr};
        std::atomic<int32_t> watchLine{0};
        std::atomic<uint64_t> watchFacts[std::tuple_size_v<HealthWatchFacts>] = {};
        // Monitor thread only: handled nodes on their way back, on a line of their own.
        alignas(64) EventList returned;
        // Monitor thread only: the open watch it saw last, since when, and its report.
        uint64_t watchSeen = 0;
        Timestamp watchSeenSince{};
        Duration watchTimeout{};
        Id watchId = 0;
        std::optional<HangEventMetadata> watchHung;  // while reported hung

        EventNode* takeNodeLocked() {
            EventNode* node = freeNodes.empty() ? new EventNode : freeNodes.popFront();
            node->home = this;
            return node;
        }
        // Gives a folded end to the start it belongs to, before anything follows that start.
        // The monitor's form: the producing thread may fold meanwhile.
        void sealTailLocked() {
            uint32_t state = tailStart.load(std::memory_order_acquire);
            for (int spins = 0;;) {
                if (state == kTailSealed) return;
                if (state == kTailReused) {  // a few stores to wait for
                    if (++spins > 64) std::this_thread::yield();
                    state = tailStart.load(std::memory_order_acquire);
                    continue;
                }
                if (tailStart.compare_exchange_weak(state, kTailSealed, std::memory_order_acquire,
                                                    std::memory_order_acquire)) {
                    break;
                }
            }
            if (state == kTailFolded) {
                std::get<StartEvent>(events.back()->event).stopTimestamp = foldedStop;
            }
        }
        // The producing thread's form: the node of the newest event when that is a start that
        // has ended, without a parent, before the monitor took it; else null. With the lock held
        // nobody else changes the state.
        EventNode* endedTailLocked() {
            if (tailStart.load(std::memory_order_relaxed) != kTailFolded) return nullptr;
            return tailParentless.load(std::memory_order_relaxed) ? events.back() : nullptr;
        }
        // Whether the queue holds nothing but its thread's newest start, without a parent, or
        // nothing but one touch. That need not wake the monitor: the start's deadline follows
        // its stamp and lies at least a heartbeat ahead, a touch only moves a deadline later, the
        // monitor drains every queue at least once per heartbeat and always before it judges
        // deadlines, and neither grows the queue (the next start or touch of the thread takes
        // its place). So a thread running short tasks back to back, or touching its task in a
        // loop, does not keep the monitor draining its events one by one.
        bool onlyLoneEventLocked() const {
            if (events.size() != 1) return false;
            if (tailStart.load(std::memory_order_relaxed) != kTailSealed) {
                return tailParentless.load(std::memory_order_relaxed);
            }
            return std::holds_alternative<TouchEvent>(events.back()->event);
        }
        // The producing thread's form: with the lock held nobody else changes the state.
        void sealOwnTailLocked() {
            const uint32_t state = tailStart.load(std::memory_order_relaxed);
            if (state == kTailSealed) return;
            if (state == kTailFolded) {
                std::get<StartEvent>(events.back()->event).stopTimestamp = foldedStop;
            }
            tailStart.store(kTailSealed, std::memory_order_relaxed);
        }
    };

    // Handled nodes each queue keeps for reuse, at most (under 1 MB): a busy producer keeps the
    // monitor draining back to back, so few of its events are in flight at once, and the pool
    // does not hold on to the memory of a burst. A pool never holds more nodes than its thread
    // once had queued at a time.
    static constexpr uint64_t kMaxPooledEvents = 4096;
    // Task ids are handed to each queue in blocks, so producers share no counter.
    static constexpr Id kIdBlock = 1024;

    // State of the monitor loop that lasts across passes.
    struct LoopState {
        bool keepRunning = true;
        uint64_t eventsWatermark = 10;
        size_t tasksWatermark = 5;
        Duration workWatermark = fromMs(10);
        Duration sleepWatermark = fromMs(1010);
    };

    static Duration fromMs(uint64_t ms) {
        return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms));
    }
    static int64_t wholeMs(Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    static Duration oneTick() {
        if constexpr (std::chrono::treat_as_floating_point_v<typename Duration::rep>) {
            return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(1));
        } else {
            return Duration(1);
        }
    }
    static std::optional<Timestamp> stampOf(const MonitoredEvent& event);

    // This thread's queue of this monitor, created and registered on first use. The queue used
    // last is remembered in plain thread-local words, which stay readable to the end of the
    // thread and are found in one step.
    struct LastQueue {
        uint64_t serial = 0;
        ProducerQueue* queue = nullptr;
        bool exited = false;
    };
    static LastQueue& lastQueue() {
        static thread_local LastQueue last;
        return last;
    }
    ProducerQueue& producerQueue() {
        LastQueue& last = lastQueue();
        if (last.serial == mSerial) return *last.queue;
        return findProducerQueue(last);
    }
    ProducerQueue& findProducerQueue(LastQueue& last);
    // Appends `event` to `queue`, whose lock the caller holds, unless it is full; a refused
    // event is counted as dropped.
    template <class Event>
    void appendLocked(ProducerQueue& queue, Event&& event);
    Id nextIdLocked(ProducerQueue& queue);
    // `onHangCallback` may be empty; `parentId` is kNoParent for none.
    // The record is handed over by address (null: none) and moved from only after the clock is
    // read and the queue claimed, so the caller's freshly written fields are not read back at
    // once through a wider load.
    Id beginWith(HangEventMetadata* metadata, OnHangCallback&& onHangCallback, uint64_t timeoutMs,
                 Id parentId);
    void runPass(LoopState& state);
    // Takes every queued event, in stamp order, and the dropped counts.
    void drainAll(EventList& events, uint64_t& dropped);
    void handleEvents(EventList& events, EventList& handled, std::unordered_set<Id>& finished,
                      std::vector<std::promise<void>>& polls, LoopState& state);
    void refreshDeadline(Id id, Timestamp timestamp, EventList& events, EventList& handled);
    // Queues Touch(parent, timestamp + one tick) on `events`, reusing a handled node.
    void touchParent(Id parentId, Timestamp timestamp, EventList& events, EventList& handled);
    // Returns handled nodes to their queues, freeing those beyond each pool's limit, and forgets
    // the queues of exited threads once they are empty.
    void recycle(EventList& handled);
    void evaluateTasks(Timestamp now, const std::unordered_set<Id>& finished);
    void evaluateWatches(Timestamp now);
    // Logs a change of the count of hung tasks and watches.
    void noteHungCount(int32_t hung);

    // Read by every producer: kept apart from what the monitor thread writes, so producing an
    // event does not miss the cache after each monitor pass.
    alignas(64) const Duration mHeartbeat;
    const int64_t mHeartbeatMs;
    const uint64_t mSerial;  // tells this monitor's queues apart
    std::atomic<uint64_t> mMaxQueuedEvents;
    // Used by threads whose own queue is gone (they are exiting): the first queue, never
    // forgotten.
    const std::shared_ptr<ProducerQueue> mSharedQueue;
    alignas(64) std::atomic<Id> mNextIdBlock{0};

    alignas(64) int32_t mReportedHungCount = 0;
    tavoro::base::MetricsLogger& mLogger;
    std::unordered_map<Id, MonitoredTask> mTasks;  // monitor thread only
    std::condition_variable mCv;
    std::mutex mLock;  // guards the fields below
    EventList mControlEvents;  // end of monitoring and polls
    std::vector<std::shared_ptr<ProducerQueue>> mQueues;
};

// The system's monitor, over the steady clock, with the standard queue limit.
std::unique_ptr<HealthMonitor<>> CreateHealthMonitor(tavoro::base::MetricsLogger& logger,
                                                     uint64_t heartbeatMs);

namespace health_detail {
// A process-wide serial for every monitor built, so a thread's queues are never confused with
// those of an earlier monitor at the same address.
uint64_t nextMonitorSerial();
}  // namespace health_detail

template <class Clock>
HealthMonitor<Clock>::HealthMonitor(tavoro::base::MetricsLogger& logger, uint64_t heartbeatMs,
                                    uint64_t maxQueuedEvents)
    : tavoro::base::Thread(tavoro::base::kThreadFlagMaskSignals),
      mHeartbeat(fromMs(heartbeatMs)),
      mHeartbeatMs(wholeMs(mHeartbeat)),
      mSerial(health_detail::nextMonitorSerial()),
      mMaxQueuedEvents(maxQueuedEvents),
      mSharedQueue(std::make_shared<ProducerQueue>()),
      mLogger(logger) {
    mSharedQueue->monitorSerial = mSerial;
    mQueues.push_back(mSharedQueue);
    start();
}

template <class Clock>
HealthMonitor<Clock>::~HealthMonitor() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        EventNode* node = new EventNode;
        node->event.template emplace<EndMonitoringEvent>();
        mControlEvents.pushBack(node);
    }
    poll();
    wait();
    // Threads still holding a queue drop it when they next look for one, or when they exit.
    for (auto& queue : mQueues) queue->monitorGone.store(true, std::memory_order_release);
    // Members go in reverse order: the remaining queues before the tasks.
}

template <class Clock>
typename HealthMonitor<Clock>::ProducerQueue& HealthMonitor<Clock>::findProducerQueue(
    LastQueue& last) {
    // The queues this thread produces to, one per live monitor. The holder marks them ownerless
    // when the thread exits; a watchdog still ending after that (in another thread-local's
    // destructor) goes to the monitor's shared queue.
    struct ThreadQueues {
        std::vector<std::shared_ptr<ProducerQueue>> queues;
        ~ThreadQueues() {
            for (auto& queue : queues) queue->ownerGone.store(true, std::memory_order_release);
            LastQueue& mine = lastQueue();
            mine.serial = 0;
            mine.queue = nullptr;
            mine.exited = true;
        }
    };
    if (last.exited) return *mSharedQueue;
    static thread_local ThreadQueues mine;

    std::erase_if(mine.queues, [](const std::shared_ptr<ProducerQueue>& queue) {
        return queue->monitorGone.load(std::memory_order_acquire);
    });
    ProducerQueue* found = nullptr;
    for (auto& queue : mine.queues) {
        if (queue->monitorSerial == mSerial) found = queue.get();
    }
    if (!found) {
        auto queue = std::make_shared<ProducerQueue>();
        queue->monitorSerial = mSerial;
        queue->ownerThreadId = tavoro::base::currentThreadId();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQueues.push_back(queue);
        }
        found = queue.get();
        mine.queues.push_back(std::move(queue));
    }
    last.serial = mSerial;
    last.queue = found;
    return *found;
}

template <class Clock>
inline typename HealthMonitor<Clock>::Id HealthMonitor<Clock>::nextIdLocked(ProducerQueue& queue) {
    if (queue.nextId == queue.idLimit) {
        queue.nextId = mNextIdBlock.fetch_add(kIdBlock, std::memory_order_relaxed);
        queue.idLimit = queue.nextId + kIdBlock;
    }
    return queue.nextId++;
}

template <class Clock>
template <class Event>
void HealthMonitor<Clock>::appendLocked(ProducerQueue& queue, Event&& event) {
    queue.sealOwnTailLocked();
    if (queue.events.size() < mMaxQueuedEvents.load(std::memory_order_relaxed)) {
        EventNode* node = queue.takeNodeLocked();
        node->event.template emplace<std::decay_t<Event>>(std::forward<Event>(event));
        queue.events.pushBack(node);
    } else {
        ++queue.dropped;
    }
}

template <class Clock>
typename HealthMonitor<Clock>::Id HealthMonitor<Clock>::beginTask(
    std::unique_ptr<HangEventMetadata> metadata, std::optional<OnHangCallback> onHangCallback,
    uint64_t timeoutMs, std::optional<Id> parentId) {
    return beginWith(metadata.get(),
                     onHangCallback ? std::move(*onHangCallback) : OnHangCallback(), timeoutMs,
                     parentId.value_or(kNoParent));
}

template <class Clock>
typename HealthMonitor<Clock>::Id HealthMonitor<Clock>::beginTask(
    HangEventMetadata&& metadata, std::optional<OnHangCallback> onHangCallback,
    uint64_t timeoutMs, std::optional<Id> parentId) {
    return beginWith(&metadata,
                     onHangCallback ? std::move(*onHangCallback) : OnHangCallback(), timeoutMs,
                     parentId.value_or(kNoParent));
}

// Inline (also where the steady clock's instance is only declared): a watchdog's begin and end
// are its producer's whole cost.
template <class Clock>
inline typename HealthMonitor<Clock>::Id HealthMonitor<Clock>::beginWith(
    HangEventMetadata* metadata, OnHangCallback&& onHangCallback, uint64_t timeoutMs,
    Id parentId) {
    const int64_t heartbeatMs = mHeartbeatMs;
    if (heartbeatMs > 0 && timeoutMs < static_cast<uint64_t>(heartbeatMs)) {
        WARN("Timeout value %d is too low (heartbeat is every %d). Increasing to %d",
             static_cast<int>(timeoutMs), static_cast<int>(heartbeatMs),
             static_cast<int>(2 * heartbeatMs));
        timeoutMs = static_cast<uint64_t>(2 * heartbeatMs);
    }
    // Stamped before the lock: deadlines are judged by when things happened.
    const Timestamp timestamp = healthEventStamp<Clock>();
    const Duration timeout = fromMs(timeoutMs);
    ProducerQueue& queue = producerQueue();
    // The task of the tail started and ended before the monitor took it: the monitor would
    // register it and let it go in one pass, reporting nothing. With no parent to touch, it
    // leaves no trace, so this start takes its node (the producer keeps writing one node of its
    // own while the monitor is not looking). A start without a parent does so without the
    // lock: the monitor waits for the rewrite before it takes the queue. The ended start's
    // callback goes after the rewrite and the lock, as a dropped event's does.
    OnHangCallback endedCallback;
    uint32_t folded = kTailFolded;
    if (parentId == kNoParent && queue.tailStart.load(std::memory_order_relaxed) == kTailFolded &&
        queue.tailParentless.load(std::memory_order_relaxed) &&
        queue.tailStart.compare_exchange_strong(folded, kTailReused, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        const Id id = nextIdLocked(queue);  // the thread's own queue: nobody else takes ids
        std::get<StartEvent>(queue.events.back()->event)
            .reuse(id, metadata, timestamp, std::move(onHangCallback), timeout,
                   parentId, endedCallback);
        queue.openStartId = id;
        queue.openStartStamp = timestamp;
        queue.tailStart.store(kTailOpen, std::memory_order_release);
        return id;
    }
    std::lock_guard<std::mutex> lock(queue.lock);
    const Id id = nextIdLocked(queue);
    if (EventNode* node = queue.endedTailLocked()) {
        std::get<StartEvent>(node->event)
            .reuse(id, metadata, timestamp, std::move(onHangCallback), timeout,
                   parentId, endedCallback);
        queue.openStartId = id;
        queue.openStartStamp = timestamp;
        queue.tailParentless.store(parentId == kNoParent, std::memory_order_relaxed);
        queue.tailStart.store(kTailOpen, std::memory_order_relaxed);
        return id;
    }
    queue.sealOwnTailLocked();
    if (queue.events.size() < mMaxQueuedEvents.load(std::memory_order_relaxed)) {
        EventNode* node = queue.takeNodeLocked();
        node->event.template emplace<StartEvent>(id, metadata, timestamp,
                                                 std::move(onHangCallback), timeout, parentId);
        queue.events.pushBack(node);
        if (&queue != mSharedQueue.get()) {  // the shared queue has many producers
            queue.openStartId = id;
            queue.openStartStamp = timestamp;
            queue.tailParentless.store(parentId == kNoParent, std::memory_order_relaxed);
            queue.tailStart.store(kTailOpen, std::memory_order_relaxed);
        }
    } else {
        ++queue.dropped;  // the metadata and callback go with the arguments, after the lock
    }
    return id;
}

template <class Clock>
void HealthMonitor<Clock>::touchTask(Id id) {
    const Timestamp timestamp = healthEventStamp<Clock>();
    ProducerQueue& queue = producerQueue();
    std::lock_guard<std::mutex> lock(queue.lock);
    // A touch right behind a touch of the same task, with nothing queued between them: the
    // monitor would move the deadline (and touch the parent) twice before it judged any
    // deadline, and only the later one would count. So the later one takes the earlier one's
    // place, and a thread touching its task in a loop keeps one event queued. (A start folds
    // only while it is the newest event, so the newest event here is sealed.)
    if (!queue.events.empty()) {
        auto* last = std::get_if<TouchEvent>(&queue.events.back()->event);
        if (last && last->id == id) {
            last->timestamp = timestamp;
            return;
        }
    }
    appendLocked(queue, TouchEvent{id, timestamp});
}

template <class Clock>
inline void HealthMonitor<Clock>::endTask(Id id) {
    ProducerQueue& queue = producerQueue();
    // A task that ends before the monitor took its start, with nothing queued after it (the
    // usual short task), ends in the start's own node, without the lock. Without a parent to
    // touch, when it ended is never seen (the monitor registers the task and lets it go in one
    // pass), so the clock is not read for it.
    if (queue.openStartId == id &&
        queue.tailStart.load(std::memory_order_relaxed) == kTailOpen) {
        queue.foldedStop = queue.tailParentless.load(std::memory_order_relaxed)
                               ? queue.openStartStamp
                               : healthEventStamp<Clock>();
        uint32_t open = kTailOpen;
        if (queue.tailStart.compare_exchange_strong(open, kTailFolded,
                                                    std::memory_order_release,
                                                    std::memory_order_relaxed)) {
            return;
        }
    }
    const Timestamp timestamp = healthEventStamp<Clock>();
    std::lock_guard<std::mutex> lock(queue.lock);
    appendLocked(queue, StopEvent{id, timestamp});
}

template <class Clock>
inline bool HealthMonitor<Clock>::beginWatch(const HealthWatchSite* site, const char* function,
                                             int32_t line, const HealthWatchFacts* facts) {
    ProducerQueue& queue = producerQueue();
    const uint64_t sequence = queue.watchSequence.load(std::memory_order_relaxed);
    if ((sequence & 3) != 0 || &queue == mSharedQueue.get()) return false;
    // Release stores (plain ones on x86): whoever reads a field also sees the sequence that
    // says it is being written.
    queue.watchSequence.store(sequence + 1, std::memory_order_relaxed);
    queue.watchSite.store(site, std::memory_order_release);
    queue.watchFunction.store(function, std::memory_order_release);
    queue.watchLine.store(line, std::memory_order_release);
    for (size_t i = 0; i < std::size(queue.watchFacts); ++i) {
        queue.watchFacts[i].store(facts ? (*facts)[i] : 0, std::memory_order_release);
    }
    queue.watchSequence.store(sequence + 2, std::memory_order_release);
    return true;
}

template <class Clock>
inline bool HealthMonitor<Clock>::renewWatch(const HealthWatchFacts* facts) {
    ProducerQueue& queue = producerQueue();
    const uint64_t sequence = queue.watchSequence.load(std::memory_order_relaxed);
    if ((sequence & 3) != 2) return false;
    // Closed and being written at once (1 modulo 4), then open again as a watch of its own.
    queue.watchSequence.store(sequence + 3, std::memory_order_relaxed);
    for (size_t i = 0; i < std::size(queue.watchFacts); ++i) {
        queue.watchFacts[i].store(facts ? (*facts)[i] : 0, std::memory_order_release);
    }
    queue.watchSequence.store(sequence + 4, std::memory_order_release);
    return true;
}

template <class Clock>
inline void HealthMonitor<Clock>::endWatch() {
    ProducerQueue& queue = producerQueue();
    queue.watchSequence.store(queue.watchSequence.load(std::memory_order_relaxed) + 2,
                              std::memory_order_release);
}

template <class Clock>
std::future<void> HealthMonitor<Clock>::poll() {
    std::promise<void> promise;
    std::future<void> result = promise.get_future();
    {
        std::lock_guard<std::mutex> lock(mLock);
        EventNode* node = new EventNode;
        node->event.template emplace<PollEvent>(PollEvent{std::move(promise)});
        mControlEvents.pushBack(node);
    }
    mCv.notify_one();
    return result;
}

template <class Clock>
void HealthMonitor<Clock>::setMaxQueuedEvents(uint64_t maxQueuedEvents) {
    mMaxQueuedEvents.store(maxQueuedEvents, std::memory_order_relaxed);
}

template <class Clock>
intptr_t HealthMonitor<Clock>::main() {
    LoopState state;
    while (state.keepRunning) runPass(state);
    return 0;
}

template <class Clock>
std::optional<typename HealthMonitor<Clock>::Timestamp> HealthMonitor<Clock>::stampOf(
    const MonitoredEvent& event) {
    if (auto* start = std::get_if<StartEvent>(&event)) return start->timestamp;
    if (auto* touch = std::get_if<TouchEvent>(&event)) return touch->timestamp;
    if (auto* stop = std::get_if<StopEvent>(&event)) return stop->timestamp;
    return std::nullopt;
}

template <class Clock>
void HealthMonitor<Clock>::drainAll(EventList& events, uint64_t& dropped) {
    std::vector<EventList> taken;
    EventList control;
    {
        std::unique_lock<std::mutex> lock(mLock);
        auto nothingQueued = [this] {
            if (!mControlEvents.empty()) return false;
            for (auto& queue : mQueues) {
                std::lock_guard<std::mutex> queueLock(queue->lock);
                if (!queue->events.empty() && !queue->onlyLoneEventLocked()) return false;
            }
            return true;
        };
        if (nothingQueued()) {
            // A relative wait: the condition variable measures it on the monotonic clock.
            mCv.wait_for(lock, std::chrono::milliseconds(mHeartbeatMs));
        }
        // Every queue's lock at once: an event that happened after another one elsewhere is
        // never taken without it.
        std::vector<std::unique_lock<std::mutex>> queueLocks;
        queueLocks.reserve(mQueues.size());
        for (auto& queue : mQueues) queueLocks.emplace_back(queue->lock);
        taken.reserve(mQueues.size());
        for (auto& queue : mQueues) {
            queue->sealTailLocked();
            if (!queue->events.empty()) taken.emplace_back(std::move(queue->events));
            dropped += queue->dropped;
            queue->dropped = 0;
        }
        queueLocks.clear();
        control.splice(mControlEvents);
    }

    if (taken.size() == 1) {
        events.splice(taken[0]);
    } else if (taken.size() > 1) {
        // Merged by stamp; at equal stamps a start goes first (a stop elsewhere may name it),
        // then the earlier queue.
        struct Head {
            Timestamp stamp;
            bool notStart;
            size_t list;
        };
        auto later = [](const Head& a, const Head& b) {
            if (a.stamp != b.stamp) return b.stamp < a.stamp;
            if (a.notStart != b.notStart) return a.notStart;
            return a.list > b.list;
        };
        auto headOf = [&taken](size_t list) {
            const MonitoredEvent& event = taken[list].front()->event;
            return Head{*stampOf(event), !std::holds_alternative<StartEvent>(event), list};
        };
        std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
        for (size_t i = 0; i < taken.size(); ++i) heads.push(headOf(i));
        while (!heads.empty()) {
            const size_t list = heads.top().list;
            heads.pop();
            events.pushBack(taken[list].popFront());
            if (!taken[list].empty()) heads.push(headOf(list));
        }
    }
    events.splice(control);
}

template <class Clock>
void HealthMonitor<Clock>::runPass(LoopState& state) {
    std::unordered_set<Id> finished;
    std::vector<std::promise<void>> polls;
    const Timestamp passStart = Clock::now();

    EventList events;
    uint64_t dropped = 0;
    drainAll(events, dropped);
    if (dropped != 0) {
        WARN("%" PRIu64 " events were dropped in the last interval. Results might be inaccurate.",
             dropped);
    }

    if (events.size() > state.eventsWatermark) {
        state.eventsWatermark = events.size();
        INFO("HealthMonitor watermark for number of events increased to %" PRIu64,
             state.eventsWatermark);
    }

    const Timestamp now = Clock::now();
    if (now - passStart > state.sleepWatermark) {
        state.sleepWatermark = now - passStart;
        INFO("HealthMonitor watermark for thread sleep time increased to %" PRId64 " ms",
             wholeMs(state.sleepWatermark));
    }

    {
        EventList handled;
        handleEvents(events, handled, finished, polls, state);
        recycle(handled);
    }
    evaluateTasks(now, finished);
    evaluateWatches(now);
    for (auto& promise : polls) promise.set_value();

    const Duration work = Clock::now() - now;
    if (work > state.workWatermark) {
        state.workWatermark = work;
        INFO("HealthMonitor watermark for main loop execution increased to %" PRId64 " ms",
             wholeMs(work));
    }
    if (mTasks.size() > state.tasksWatermark) {
        state.tasksWatermark = mTasks.size();
        INFO("HealthMonitor watermark for number of tasks monitored increased to %" PRIu64,
             static_cast<uint64_t>(state.tasksWatermark));
    }
}

template <class Clock>
void HealthMonitor<Clock>::touchParent(Id parentId, Timestamp timestamp, EventList& events,
                                       EventList& handled) {
    EventNode* node = handled.empty() ? new EventNode : handled.popFront();
    node->event.template emplace<TouchEvent>(TouchEvent{parentId, timestamp + oneTick()});
    events.pushBack(node);
}

template <class Clock>
void HealthMonitor<Clock>::refreshDeadline(Id id, Timestamp timestamp, EventList& events,
                                           EventList& handled) {
    auto it = mTasks.find(id);
    if (it == mTasks.end()) {
        ERR("HealthMonitor has no task in progress for id %" PRIu64, id);
        return;
    }
    MonitoredTask& task = it->second;
    task.deadline = timestamp + task.timeout;
    if (task.parentId != kNoParent) touchParent(task.parentId, timestamp, events, handled);
}

template <class Clock>
void HealthMonitor<Clock>::handleEvents(EventList& events, EventList& handled,
                                        std::unordered_set<Id>& finished,
                                        std::vector<std::promise<void>>& polls,
                                        LoopState& state) {
    // Handlers append parent touches to `events`; they are handled in this same pass.
    while (!events.empty()) {
        EventNode* node = events.popFront();
        MonitoredEvent& event = node->event;
        if (auto* start = std::get_if<StartEvent>(&event)) {
            if (mTasks.count(start->id)) {
                ERR("Registered multiple start events for task %" PRIu64, start->id);
            } else {
                if (start->parentId != kNoParent && !mTasks.count(start->parentId)) {
                    WARN("Requested parent task %" PRIu64 " does not exist.", start->parentId);
                    start->parentId = kNoParent;
                }
                mTasks.emplace(start->id, MonitoredTask{start->id, start->timestamp + start->timeout,
                                                        start->timeout, std::nullopt,
                                                        std::move(start->metadata),
                                                        std::move(start->onHangCallback),
                                                        start->parentId});
                if (start->parentId != kNoParent) {
                    touchParent(start->parentId, start->timestamp, events, handled);
                }
            }
            if (start->stopTimestamp) {
                refreshDeadline(start->id, *start->stopTimestamp, events, handled);
                finished.insert(start->id);
            }
        } else if (auto* touch = std::get_if<TouchEvent>(&event)) {
            refreshDeadline(touch->id, touch->timestamp, events, handled);
        } else if (auto* stop = std::get_if<StopEvent>(&event)) {
            refreshDeadline(stop->id, stop->timestamp, events, handled);
            finished.insert(stop->id);
        } else if (std::holds_alternative<EndMonitoringEvent>(event)) {
            state.keepRunning = false;
        } else if (auto* pollEvent = std::get_if<PollEvent>(&event)) {
            polls.push_back(std::move(pollEvent->complete));
        } else {
            ERR("MonitoredEvent type not found");
            NIMBREL_FATAL_GENERIC() << "MonitoredEvent type not found";
        }
        event.template emplace<std::monostate>();  // frees what the event still owns
        handled.pushBack(node);
    }
}

template <class Clock>
void HealthMonitor<Clock>::recycle(EventList& handled) {
    std::vector<ProducerQueue*> homes;
    while (!handled.empty()) {
        EventNode* node = handled.popFront();
        ProducerQueue* home = node->home;
        if (!home || home->ownerGone.load(std::memory_order_acquire)) {
            delete node;
            continue;
        }
        if (home->returned.empty()) homes.push_back(home);
        home->returned.pushBack(node);
    }
    for (ProducerQueue* home : homes) {
        uint64_t room;
        {
            std::lock_guard<std::mutex> lock(home->lock);
            room = kMaxPooledEvents - std::min(kMaxPooledEvents, home->freeNodes.size());
        }
        // The producer only takes from its pool meanwhile, so it stays within its limit.
        while (home->returned.size() > room) delete home->returned.popFront();
        std::lock_guard<std::mutex> lock(home->lock);
        home->freeNodes.splice(home->returned);
    }

    // Queues of exited threads, once empty, are forgotten (with their pooled nodes).
    std::vector<std::shared_ptr<ProducerQueue>> forgotten;
    std::lock_guard<std::mutex> lock(mLock);
    std::erase_if(mQueues, [&](std::shared_ptr<ProducerQueue>& queue) {
        if (!queue->ownerGone.load(std::memory_order_acquire)) return false;
        if (queue->watchHung) return false;  // its unhang is reported first
        std::lock_guard<std::mutex> queueLock(queue->lock);
        if (!queue->events.empty()) return false;
        forgotten.push_back(std::move(queue));
        return true;
    });
}

template <class Clock>
void HealthMonitor<Clock>::evaluateTasks(Timestamp now, const std::unordered_set<Id>& finished) {
    std::vector<MonitoredTask*> byDeadline;
    byDeadline.reserve(mTasks.size());
    for (auto& entry : mTasks) byDeadline.push_back(&entry.second);
    std::stable_sort(byDeadline.begin(), byDeadline.end(),
                     [](const MonitoredTask* a, const MonitoredTask* b) {
                         return a->deadline < b->deadline;
                     });

    int32_t hung = mReportedHungCount;
    for (MonitoredTask* task : byDeadline) {
        const Id id = task->id;
        const bool isFinished = finished.count(id) != 0;
        HangEventMetadata* metadata = task->metadata ? &*task->metadata : nullptr;
        if (!(task->deadline < now) || isFinished) {
            if (task->hungSince) {
                --hung;
                const int64_t hungMs = wholeMs(task->deadline - *task->hungSince - task->timeout);
                mLogger.recordEvent(tavoro::base::UnhangMetric{id, metadata, hungMs, hung});
                task->hungSince.reset();
            }
        } else if (!task->hungSince) {
            if (task->onHangCallback && metadata) {
                metadata->mergeAnnotations(task->onHangCallback());
            }
            mLogger.recordEvent(tavoro::base::HangMetric{id, metadata, hung});
            task->hungSince = task->deadline;
            ++hung;
        }
        if (isFinished) mTasks.erase(id);  // `task` is gone from here on
    }

    noteHungCount(hung);
}

template <class Clock>
void HealthMonitor<Clock>::noteHungCount(int32_t hung) {
    if (hung == mReportedHungCount) return;
    ERR("HealthMonitor: Number of unresponsive tasks %s: %d -> %d",
        hung > mReportedHungCount ? "increased" : "decreased", mReportedHungCount, hung);
    mReportedHungCount = hung;
}

template <class Clock>
void HealthMonitor<Clock>::evaluateWatches(Timestamp now) {
    std::vector<std::shared_ptr<ProducerQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mLock);
        queues = mQueues;
    }
    int32_t hung = mReportedHungCount;
    for (const auto& queue : queues) {
        ProducerQueue& q = *queue;
        const uint64_t sequence = q.watchSequence.load(std::memory_order_acquire);
        if (q.watchHung && sequence != q.watchSeen) {
            // The hung watch has closed (and another may have opened): it hung from its
            // deadline until it was last seen open, at the latest this pass.
            --hung;
            const int64_t hungMs = wholeMs(now - q.watchSeenSince - q.watchTimeout);
            mLogger.recordEvent(tavoro::base::UnhangMetric{q.watchId, &*q.watchHung,
                                                           std::max<int64_t>(hungMs, 0), hung});
            q.watchHung.reset();
        }
        if ((sequence & 3) != 2) {
            q.watchSeen = sequence;
            continue;
        }
        if (sequence != q.watchSeen) {
            q.watchSeen = sequence;
            q.watchSeenSince = now;
            continue;
        }
        if (q.watchHung) continue;
        // Acquire loads, so the sequence is read again after them: unchanged, they belong to
        // the watch seen.
        const HealthWatchSite* site = q.watchSite.load(std::memory_order_acquire);
        const char* function = q.watchFunction.load(std::memory_order_acquire);
        const int32_t line = q.watchLine.load(std::memory_order_acquire);
        HealthWatchFacts facts;
        for (size_t i = 0; i < facts.size(); ++i) {
            facts[i] = q.watchFacts[i].load(std::memory_order_acquire);
        }
        if (q.watchSequence.load(std::memory_order_acquire) != sequence || !site) continue;
        q.watchTimeout = std::max(fromMs(site->timeoutMs), mHeartbeat);
        if (!(q.watchSeenSince + q.watchTimeout < now)) continue;
        q.watchHung.emplace(site->file, function, site->msg, line, site->hangType);
        q.watchHung->threadId = q.ownerThreadId;
        if (site->annotate) q.watchHung->data = site->annotate(facts);
        q.watchId = mNextIdBlock.fetch_add(kIdBlock, std::memory_order_relaxed);
        mLogger.recordEvent(tavoro::base::HangMetric{q.watchId, &*q.watchHung, hung});
        ++hung;
    }
    noteHungCount(hung);
}

extern template class HealthMonitor<std::chrono::steady_clock>;
extern template class HealthMonitor<tavoro::base::TestClock>;

}  // namespace cindra
