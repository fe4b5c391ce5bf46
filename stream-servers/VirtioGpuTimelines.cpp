/*
 * Keeps one mixed queue of tasks and fences per ring and runs a fence's callback once no
 * incomplete task is ahead of it. enqueueTask and enqueueFence append, notifyTaskCompletion marks
 * a task done, poll_locked walks a ring from the front into its ready list, and reportLocked
 * drains that list with the lock dropped. In asynchronous mode enqueueFence and
 * notifyTaskCompletion do the walk themselves, otherwise poll does. A single mutex guards queues,
 * ready lists and task map. VirtioGpuTaskCompletion ties a task to the lifetime of the work it
 * stands for.
 */
#include "VirtioGpuTimelines.h"

#include <utility>
#include <vector>

#include "base/Log.h"

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string to_string(const VirtioGpuRing& ring) {
    return std::visit(Overloaded{
                          [](const VirtioGpuRingGlobal&) { return std::string("global"); },
                          [](const VirtioGpuRingContextSpecific& r) {
                              return "context specific {ctx = " + std::to_string(r.mCtxId) +
                                     ", ring = " + std::to_string(r.mRingIdx) + "}";
                          },
                      },
                      ring);
}

size_t VirtioGpuRingHash::operator()(const VirtioGpuRing& ring) const {
    if (const auto* r = std::get_if<VirtioGpuRingContextSpecific>(&ring)) {
        // The ring index fills the low 8 bits, so distinct pairs give distinct keys: context 5,
        // ring 1 gives 5 * 256 + 1 + 1 = 1282. Adding 1 keeps context 0, ring 0 off the global
        // ring's 0.
        return std::hash<uint64_t>{}((uint64_t{r->mCtxId} << 8 | r->mRingIdx) + 1);
    }
    return 0;
}

std::unique_ptr<VirtioGpuTimelines> VirtioGpuTimelines::create(bool withAsyncCallback) {
    return std::unique_ptr<VirtioGpuTimelines>(new VirtioGpuTimelines(withAsyncCallback));
}

VirtioGpuTimelines::VirtioGpuTimelines(bool withAsyncCallback)
    : mUseAsyncCallback(withAsyncCallback) {}

VirtioGpuTimelines::~VirtioGpuTimelines() {
    // The tasks' deleters erase from the task map: empty the queues while it still exists.
    std::lock_guard<std::mutex> lock(mLock);
    mTimelineQueues.clear();
}

VirtioGpuTimelines::RingState& VirtioGpuTimelines::ringLocked(const VirtioGpuRing& ring) {
    // The first use of a ring creates its empty state. The caller holds mLock; the reference stays
    // valid when the map rehashes.
    return mTimelineQueues[ring];
}

VirtioGpuTimelines::TaskId VirtioGpuTimelines::enqueueTask(const VirtioGpuRing& ring) {
    std::lock_guard<std::mutex> lock(mLock);
    const TaskId id = mNextId.fetch_add(1);
    // The last owner is always a queue entry dropped under the lock, so the deleter may touch
    // the map directly.
    std::shared_ptr<Task> task(new Task{id, ring, {}}, [this](Task* t) {
        mTaskMap.erase(t->mId);
        delete t;
    });
    // The map holds a weak pointer, so popping the queue entry is what destroys the task and,
    // through the deleter, removes its id here.
    mTaskMap[id] = task;
    ringLocked(ring).mQueue.emplace_back(std::move(task));
    return id;
}

void VirtioGpuTimelines::enqueueFence(const VirtioGpuRing& ring, FenceId fenceId,
                                      FenceCompletionCallback callback) {
    std::unique_lock<std::mutex> lock(mLock);
    ringLocked(ring).mQueue.emplace_back(Fence{fenceId, std::move(callback)});
    if (mUseAsyncCallback) {
        reportLocked(lock, poll_locked(ring));
    }
}

void VirtioGpuTimelines::notifyTaskCompletion(TaskId taskId) {
    std::unique_lock<std::mutex> lock(mLock);
    auto it = mTaskMap.find(taskId);
    if (it == mTaskMap.end()) {
        NIMBREL_FATAL_GENERIC() << "Task(id = " << taskId << ") can't be found";
    }
    std::shared_ptr<Task> task = it->second.lock();
    if (!task) {
        NIMBREL_FATAL_GENERIC() << "Task(id = " << taskId << ") has been destroyed";
    }
    if (task->mId != taskId) {
        NIMBREL_FATAL_GENERIC() << "Task id mismatch. Expected " << taskId << " Actual "
                                << task->mId;
    }
    // Catches a repeated completion while the task still waits behind another; once the walk has
    // dropped it, the lookup above fails instead.
    if (task->mHasCompleted.exchange(true)) {
        NIMBREL_FATAL_GENERIC() << "Task(id = " << taskId << ") has been set to completed.";
    }
    if (!mUseAsyncCallback) {
        return;
    }
    const VirtioGpuRing ring = task->mRing;
    // When the walk drops the task from its queue this is the last owner: let it go under the
    // lock, before the lock is released to report.
    task.reset();
    reportLocked(lock, poll_locked(ring));
}

void VirtioGpuTimelines::poll() {
    if (mUseAsyncCallback) {
        NIMBREL_FATAL_GENERIC() << "Can't call poll with async callback enabled.";
    }
    std::unique_lock<std::mutex> lock(mLock);
    // Ring states never move or go away, but the map may grow (and rehash) while the lock is
    // released to report: keep the states, not iterators.
    std::vector<RingState*> rings;
    rings.reserve(mTimelineQueues.size());
    for (auto& entry : mTimelineQueues) {
        // Walking uses the lock without a break; callbacks start afterwards. A fence that a
        // callback queues is not walked here and waits for a later poll.
        rings.push_back(&poll_locked(entry.first));
    }
    for (RingState* state : rings) {
        reportLocked(lock, *state);
    }
}

VirtioGpuTimelines::RingState& VirtioGpuTimelines::poll_locked(const VirtioGpuRing& ring) {
    auto it = mTimelineQueues.find(ring);
    if (it == mTimelineQueues.end()) {
        NIMBREL_FATAL_GENERIC() << "Ring(" << to_string(ring) << ") doesn't exist.";
    }
    RingState& state = it->second;
    auto& queue = state.mQueue;
    // With A done and B pending, the queue A, 1, B, 2 loses A, hands over the callback of 1 and
    // stops at B, leaving B, 2.
    while (!queue.empty()) {
        if (auto* fence = std::get_if<Fence>(&queue.front())) {
            state.mReady.push_back(std::move(fence->mCallback));
        } else if (!std::get<std::shared_ptr<Task>>(queue.front())->mHasCompleted) {
            break;
        }
        queue.pop_front();
    }
    return state;
}

void VirtioGpuTimelines::reportLocked(std::unique_lock<std::mutex>& lock, RingState& ring) {
    // Also true when a callback of this ring calls back in on the same thread. Its new entries
    // stay in mReady, and the outer loop runs them after the current callback, which keeps the
    // order.
    if (ring.mReporting) {
        return;
    }
    ring.mReporting = true;
    while (!ring.mReady.empty()) {
        FenceCompletionCallback callback = std::move(ring.mReady.front());
        ring.mReady.pop_front();
        lock.unlock();
        if (callback) {
            callback();
        }
        // The callable is destroyed outside the lock too: it may own whatever it likes.
        callback = nullptr;
        lock.lock();
    }
    // Cleared under the same lock hold that saw mReady empty, so no entry can be added in between
    // and left without a reporter.
    ring.mReporting = false;
}

VirtioGpuTaskCompletion::VirtioGpuTaskCompletion(std::shared_ptr<VirtioGpuTimelines> timelines,
                                                 VirtioGpuTimelines::TaskId taskId,
                                                 const char* what)
    : mTimelines(std::move(timelines)), mTaskId(taskId), mWhat(what) {}

VirtioGpuTaskCompletion::~VirtioGpuTaskCompletion() {
    if (!mCompleted.load()) {
        ERR("%s: the work was dropped before it finished; completing task %llu", mWhat,
            static_cast<unsigned long long>(mTaskId));
        complete();
    }
}

void VirtioGpuTaskCompletion::complete() {
    // The exchange lets one of several racing callers through; a second notification would end the
    // process.
    if (!mCompleted.exchange(true)) {
        mTimelines->notifyTaskCompletion(mTaskId);
    }
}

std::shared_ptr<VirtioGpuTaskCompletion> VirtioGpuTaskCompletion::enqueue(
    const std::shared_ptr<VirtioGpuTimelines>& timelines, const VirtioGpuRing& ring,
    const char* what) {
    return std::make_shared<VirtioGpuTaskCompletion>(timelines, timelines->enqueueTask(ring),
                                                     what);
}
