#pragma once

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/HangEventMetadata.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/TestClock.h"
#include "base/Thread.h"

namespace cindra {

// Called by the monitor when a task hangs; the annotations it returns are merged into the task's
// metadata (keys already present keep their values).
using OnHangCallback = std::function<std::unique_ptr<HangAnnotations>()>;

// The queue limit of the system's monitor.
inline constexpr uint64_t kDefaultMaxQueuedHealthEvents = 15'000'000;

// Detects hangs of monitored tasks. Producers append timestamped events under a short lock; the
// monitor's own thread drains them at least once per heartbeat, evaluates every task's deadline
// and reports hangs and unhangs to the metrics logger.
//
// Clock needs now(), a duration built from milliseconds, and time points that compare, subtract
// and take one tick (the smallest step of the duration; 1e-9 s for a floating-point duration).
template <class Clock = std::chrono::steady_clock>
class HealthMonitor : public tavoro::base::Thread {
public:
    using Id = uint64_t;
    using Duration = typename Clock::duration;
    using Timestamp = typename Clock::time_point;

    HealthMonitor(tavoro::base::MetricsLogger& logger, uint64_t heartbeatMs,
                  uint64_t maxQueuedEvents = kDefaultMaxQueuedHealthEvents);
    ~HealthMonitor() override;

    // Registers a task; it exists from the monitor pass that handles its start. Never blocks:
    // with the queue full the start is dropped (and counted), but the id is still fresh.
    Id beginTask(std::unique_ptr<HangEventMetadata> metadata,
                 std::optional<OnHangCallback> onHangCallback, uint64_t timeoutMs,
                 std::optional<Id> parentId = std::nullopt);
    void touchTask(Id id);
    void endTask(Id id);
    // Ready at the end of the monitor pass that handles it. Wakes the monitor thread.
    std::future<void> poll();

    void setMaxQueuedEvents(uint64_t maxQueuedEvents);

    intptr_t main() override;

private:
    struct MonitoredTask {
        Id id;
        Timestamp deadline;
        Duration timeout;
        std::optional<Timestamp> hungSince;  // the missed deadline, while hung
        std::unique_ptr<HangEventMetadata> metadata;
        std::optional<OnHangCallback> onHangCallback;
        std::optional<Id> parentId;
    };

    struct StartEvent {
        Id id;
        std::unique_ptr<HangEventMetadata> metadata;
        Timestamp timestamp;
        std::optional<OnHangCallback> onHangCallback;
        Duration timeout;
        std::optional<Id> parentId;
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

    // One owned event. Handled nodes go back to a pool that producers take from under the lock
    // they already hold, so a producer allocates only while the pool is empty, and the memory
    // it writes is not freed on the monitor's thread every time.
    struct EventNode {
        MonitoredEvent event;
        EventNode* next = nullptr;
    };
    // Owning first-in first-out chain of nodes.
    class EventList {
    public:
        EventList() = default;
        EventList(const EventList&) = delete;
        EventList& operator=(const EventList&) = delete;
        ~EventList() { clear(); }

        bool empty() const { return mHead == nullptr; }
        uint64_t size() const { return mSize; }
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

    // Handled nodes kept for reuse, at most (about 1.5 MB): enough for the events of a busy
    // heartbeat without holding on to the memory of a burst.
    static constexpr uint64_t kMaxPooledEvents = 16384;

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

    // A node for an event, from the pool when it has one. Called with mLock held.
    EventNode* takeNodeLocked() {
        return mFreeNodes.empty() ? new EventNode : mFreeNodes.popFront();
    }
    // Appends `event` under the lock unless the queue is full; a refused event is counted as
    // dropped.
    template <class Event>
    void queueCapped(Event&& event);
    // Appends without regard to the maximum, and wakes nothing.
    template <class Event>
    void queueUncapped(Event&& event);
    void runPass(LoopState& state);
    void handleEvents(EventList& events, EventList& handled, std::unordered_set<Id>& finished,
                      std::vector<std::promise<void>>& polls, LoopState& state);
    void refreshDeadline(Id id, Timestamp timestamp, EventList& events, EventList& handled);
    // Queues Touch(parent, timestamp + one tick) on `events`, reusing a handled node.
    void touchParent(Id parentId, Timestamp timestamp, EventList& events, EventList& handled);
    // Returns handled nodes to the pool, freeing those beyond its limit.
    void recycle(EventList& handled);
    void evaluateTasks(Timestamp now, const std::unordered_set<Id>& finished);

    const Duration mHeartbeat;
    int32_t mReportedHungCount = 0;
    tavoro::base::MetricsLogger& mLogger;
    std::unordered_map<Id, MonitoredTask> mTasks;  // monitor thread only
    std::condition_variable mCv;
    std::mutex mLock;  // guards the fields below
    Id mNextId = 0;
    EventList mEventQueue;
    uint64_t mDroppedEvents = 0;
    uint64_t mMaxQueuedEvents;
    EventList mFreeNodes;
};

// The system's monitor, over the steady clock, with the standard queue limit.
std::unique_ptr<HealthMonitor<>> CreateHealthMonitor(tavoro::base::MetricsLogger& logger,
                                                     uint64_t heartbeatMs);

template <class Clock>
HealthMonitor<Clock>::HealthMonitor(tavoro::base::MetricsLogger& logger, uint64_t heartbeatMs,
                                    uint64_t maxQueuedEvents)
    : tavoro::base::Thread(tavoro::base::kThreadFlagMaskSignals),
      mHeartbeat(fromMs(heartbeatMs)),
      mLogger(logger),
      mMaxQueuedEvents(maxQueuedEvents) {
    start();
}

template <class Clock>
HealthMonitor<Clock>::~HealthMonitor() {
    queueUncapped(EndMonitoringEvent{});
    poll();
    wait();
    // Members go in reverse order: the remaining queue before the tasks.
}

template <class Clock>
template <class Event>
void HealthMonitor<Clock>::queueCapped(Event&& event) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mEventQueue.size() < mMaxQueuedEvents) {
        EventNode* node = takeNodeLocked();
        node->event.template emplace<std::decay_t<Event>>(std::forward<Event>(event));
        mEventQueue.pushBack(node);
    } else {
        ++mDroppedEvents;
    }
}

template <class Clock>
template <class Event>
void HealthMonitor<Clock>::queueUncapped(Event&& event) {
    std::lock_guard<std::mutex> lock(mLock);
    EventNode* node = takeNodeLocked();
    node->event.template emplace<std::decay_t<Event>>(std::forward<Event>(event));
    mEventQueue.pushBack(node);
}

template <class Clock>
typename HealthMonitor<Clock>::Id HealthMonitor<Clock>::beginTask(
    std::unique_ptr<HangEventMetadata> metadata, std::optional<OnHangCallback> onHangCallback,
    uint64_t timeoutMs, std::optional<Id> parentId) {
    const int64_t heartbeatMs = wholeMs(mHeartbeat);
    if (heartbeatMs > 0 && timeoutMs < static_cast<uint64_t>(heartbeatMs)) {
        WARN("Timeout value %d is too low (heartbeat is every %d). Increasing to %d",
             static_cast<int>(timeoutMs), static_cast<int>(heartbeatMs),
             static_cast<int>(2 * heartbeatMs));
        timeoutMs = static_cast<uint64_t>(2 * heartbeatMs);
    }
    // Stamped before the lock: deadlines are judged by when things happened.
    const Timestamp timestamp = Clock::now();
    const Duration timeout = fromMs(timeoutMs);
    std::lock_guard<std::mutex> lock(mLock);
    const Id id = mNextId++;
    if (mEventQueue.size() < mMaxQueuedEvents) {
        EventNode* node = takeNodeLocked();
        node->event.template emplace<StartEvent>(StartEvent{
            id, std::move(metadata), timestamp, std::move(onHangCallback), timeout, parentId});
        mEventQueue.pushBack(node);
    } else {
        ++mDroppedEvents;  // the metadata and callback go with the arguments, after the lock
    }
    return id;
}

template <class Clock>
void HealthMonitor<Clock>::touchTask(Id id) {
    queueCapped(TouchEvent{id, Clock::now()});
}

template <class Clock>
void HealthMonitor<Clock>::endTask(Id id) {
    queueCapped(StopEvent{id, Clock::now()});
}

template <class Clock>
std::future<void> HealthMonitor<Clock>::poll() {
    std::promise<void> promise;
    std::future<void> result = promise.get_future();
    queueUncapped(PollEvent{std::move(promise)});
    mCv.notify_one();
    return result;
}

template <class Clock>
void HealthMonitor<Clock>::setMaxQueuedEvents(uint64_t maxQueuedEvents) {
    std::lock_guard<std::mutex> lock(mLock);
    mMaxQueuedEvents = maxQueuedEvents;
}

template <class Clock>
intptr_t HealthMonitor<Clock>::main() {
    LoopState state;
    while (state.keepRunning) runPass(state);
    return 0;
}

template <class Clock>
void HealthMonitor<Clock>::runPass(LoopState& state) {
    std::unordered_set<Id> finished;
    std::vector<std::promise<void>> polls;
    const Timestamp passStart = Clock::now();

    EventList events;
    uint64_t dropped = 0;
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (mEventQueue.empty()) {
            // A relative wait: the condition variable measures it on the monotonic clock.
            mCv.wait_for(lock, std::chrono::milliseconds(wholeMs(mHeartbeat)));
        }
        events.splice(mEventQueue);
        std::swap(dropped, mDroppedEvents);
    }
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
    if (task.parentId) touchParent(*task.parentId, timestamp, events, handled);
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
                if (start->parentId && !mTasks.count(*start->parentId)) {
                    WARN("Requested parent task %" PRIu64 " does not exist.", *start->parentId);
                    start->parentId.reset();
                }
                mTasks.emplace(start->id, MonitoredTask{start->id, start->timestamp + start->timeout,
                                                        start->timeout, std::nullopt,
                                                        std::move(start->metadata),
                                                        std::move(start->onHangCallback),
                                                        start->parentId});
                if (start->parentId) {
                    touchParent(*start->parentId, start->timestamp, events, handled);
                }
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
    if (handled.empty()) return;
    uint64_t room;
    {
        std::lock_guard<std::mutex> lock(mLock);
        room = kMaxPooledEvents - std::min(kMaxPooledEvents, mFreeNodes.size());
    }
    // Producers only take from the pool meanwhile, so it stays within its limit.
    while (handled.size() > room) delete handled.popFront();
    std::lock_guard<std::mutex> lock(mLock);
    mFreeNodes.splice(handled);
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
        if (!(task->deadline < now) || isFinished) {
            if (task->hungSince) {
                --hung;
                const int64_t hungMs = wholeMs(task->deadline - *task->hungSince - task->timeout);
                mLogger.recordEvent(
                    tavoro::base::UnhangMetric{id, task->metadata.get(), hungMs, hung});
                task->hungSince.reset();
            }
        } else if (!task->hungSince) {
            if (task->onHangCallback && *task->onHangCallback && task->metadata) {
                task->metadata->mergeAnnotations((*task->onHangCallback)());
            }
            mLogger.recordEvent(tavoro::base::HangMetric{id, task->metadata.get(), hung});
            task->hungSince = task->deadline;
            ++hung;
        }
        if (isFinished) mTasks.erase(id);  // `task` is gone from here on
    }

    if (hung != mReportedHungCount) {
        ERR("HealthMonitor: Number of unresponsive tasks %s: %d -> %d",
            hung > mReportedHungCount ? "increased" : "decreased", mReportedHungCount, hung);
        mReportedHungCount = hung;
    }
}

extern template class HealthMonitor<std::chrono::steady_clock>;
extern template class HealthMonitor<tavoro::base::TestClock>;

}  // namespace cindra
