// virtio-gpu fence timelines: per fence ring, the ordered queue of the host's asynchronous work
// (tasks) and of the fences created after it. A fence is reported once every task queued before it
// on its ring has completed; rings are independent of each other.
//
// Fence callbacks run in the order their fences were queued on a ring, and never with the
// timelines' lock held: whoever makes a fence reportable (the thread queuing it, or the thread
// completing the last task ahead of it) calls it after releasing the lock, unless another thread
// is already reporting that ring's fences, in which case that thread reports it next. A callback
// may therefore call back into the timelines (and the monitor's fence callback into the exports).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

struct VirtioGpuRingGlobal {
    bool operator==(const VirtioGpuRingGlobal&) const = default;
};

struct VirtioGpuRingContextSpecific {
    uint32_t mCtxId = 0;
    uint8_t mRingIdx = 0;
    bool operator==(const VirtioGpuRingContextSpecific&) const = default;
};

using VirtioGpuRing = std::variant<VirtioGpuRingGlobal, VirtioGpuRingContextSpecific>;

// "global", or "context specific {ctx = <id>, ring = <index>}".
std::string to_string(const VirtioGpuRing& ring);

struct VirtioGpuRingHash {
    size_t operator()(const VirtioGpuRing& ring) const;
};

class VirtioGpuTimelines {
public:
    using TaskId = uint64_t;
    using FenceId = uint64_t;
    using FenceCompletionCallback = std::function<void()>;

    // In asynchronous mode fences are reported as soon as nothing holds them back; otherwise only
    // by poll().
    static std::unique_ptr<VirtioGpuTimelines> create(bool withAsyncCallback);
    ~VirtioGpuTimelines();

    VirtioGpuTimelines(const VirtioGpuTimelines&) = delete;
    VirtioGpuTimelines& operator=(const VirtioGpuTimelines&) = delete;

    TaskId enqueueTask(const VirtioGpuRing& ring);
    // In asynchronous mode a fence with no incomplete task before it is reported before this
    // returns, unless another thread is reporting the ring's earlier fences at that moment.
    void enqueueFence(const VirtioGpuRing& ring, FenceId fenceId,
                      FenceCompletionCallback callback);
    // Each task is completed exactly once; anything else is a broken caller and ends the process.
    void notifyTaskCompletion(TaskId taskId);
    // Synchronous mode only: reports every fence that nothing holds back, on every ring.
    void poll();

private:
    explicit VirtioGpuTimelines(bool withAsyncCallback);

    struct Task {
        TaskId mId;
        VirtioGpuRing mRing;
        std::atomic<bool> mHasCompleted{false};
    };
    struct Fence {
        FenceId mId;
        FenceCompletionCallback mCallback;
    };
    using Timeline = std::variant<Fence, std::shared_ptr<Task>>;
    struct RingState {
        std::deque<Timeline> mQueue;
        // Fences already released by the walk, waiting for their callbacks, oldest first.
        std::deque<FenceCompletionCallback> mReady;
        // A thread is calling this ring's ready callbacks.
        bool mReporting = false;
    };

    RingState& ringLocked(const VirtioGpuRing& ring);
    // Moves every fence before the first incomplete task to the ring's ready list and drops the
    // completed tasks passed on the way.
    RingState& poll_locked(const VirtioGpuRing& ring);
    // Calls the ring's ready callbacks in order, releasing the lock around each call; returns at
    // once when another thread is already doing so.
    void reportLocked(std::unique_lock<std::mutex>& lock, RingState& ring);

    std::mutex mLock;
    std::atomic<TaskId> mNextId{0};
    std::unordered_map<TaskId, std::weak_ptr<Task>> mTaskMap;
    std::unordered_map<VirtioGpuRing, RingState, VirtioGpuRingHash> mTimelineQueues;
    const bool mUseAsyncCallback;
};

// Completes one task of a timelines object exactly once: at the first complete(), or, when that
// never runs, with an error line as the last owner lets go. A wait handed to another component
// thus completes its task even when that component drops the callback without calling it, and a
// second call is harmless. It keeps the timelines alive while the task is pending.
class VirtioGpuTaskCompletion {
public:
    // `what` names the work in the error line; it must outlive the object.
    VirtioGpuTaskCompletion(std::shared_ptr<VirtioGpuTimelines> timelines,
                            VirtioGpuTimelines::TaskId taskId, const char* what);
    ~VirtioGpuTaskCompletion();
    VirtioGpuTaskCompletion(const VirtioGpuTaskCompletion&) = delete;
    VirtioGpuTaskCompletion& operator=(const VirtioGpuTaskCompletion&) = delete;

    void complete();

    // Queues a task on the ring and returns its completion.
    static std::shared_ptr<VirtioGpuTaskCompletion> enqueue(
        const std::shared_ptr<VirtioGpuTimelines>& timelines, const VirtioGpuRing& ring,
        const char* what);

private:
    const std::shared_ptr<VirtioGpuTimelines> mTimelines;
    const VirtioGpuTimelines::TaskId mTaskId;
    const char* const mWhat;
    std::atomic<bool> mCompleted{false};
};
