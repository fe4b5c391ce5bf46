/*
 * Exercises the timelines from a step table, from single scenarios and from many threads at once.
 * The table runs in asynchronous mode and compares the whole list of reported fence ids after each
 * step; single tests cover polling, callbacks that call back in, one-shot completion and ring
 * names. Death tests confirm that misuse stops the process with the expected message. The stress
 * test keeps its own record per ring and checks it after joining its threads, while the smaller
 * fence tests collect ids through Reports.
 */
#include "VirtioGpuTimelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const VirtioGpuRing kGlobal = VirtioGpuRingGlobal{};
// These two rings share a context and differ in ring index alone, so a case using both shows that
// the index is part of the ring's identity.
const VirtioGpuRing kCtx5Ring0 = VirtioGpuRingContextSpecific{5, 0};
const VirtioGpuRing kCtx5Ring1 = VirtioGpuRingContextSpecific{5, 1};

// Fence ids in the order their callbacks ran.
struct Reports {
    std::mutex mutex;
    std::vector<uint64_t> ids;

    // The callback keeps a pointer to this object, which must therefore live until the callback
    // has run. Tests read ids without the mutex because their callbacks run on the test's own
    // thread.
    VirtioGpuTimelines::FenceCompletionCallback callbackFor(uint64_t id) {
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex);
            ids.push_back(id);
        };
    }
};

// One step of an ordering case: queue a task (named by a letter), queue a fence (by id) or
// complete a named task; then the fences reported so far, in order.
struct Step {
    enum Kind { kTask, kFence, kComplete } kind;
    // Not read for kComplete: the timelines find the ring from the task id.
    VirtioGpuRing ring;
    // A letter is stored as its character code, and letters and fence ids go to different places,
    // so they can't clash.
    uint64_t arg;  // task letter or fence id
    std::vector<uint64_t> reportedAfter;
};

struct OrderingCase {
    const char* name;
    std::vector<Step> steps;
};

class TimelineOrdering : public testing::TestWithParam<OrderingCase> {};

TEST_P(TimelineOrdering, ReportsEachFenceOnceAfterTheTasksAheadOfIt) {
    auto timelines = VirtioGpuTimelines::create(true);
    Reports reports;
    // Translates a case's letter into the id that enqueueTask returned; completing a letter that
    // was not queued makes at() throw.
    std::map<uint64_t, VirtioGpuTimelines::TaskId> tasks;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        switch (step.kind) {
            case Step::kTask:
                tasks[step.arg] = timelines->enqueueTask(step.ring);
                break;
            case Step::kFence:
                timelines->enqueueFence(step.ring, step.arg, reports.callbackFor(step.arg));
                break;
            case Step::kComplete:
                timelines->notifyTaskCompletion(tasks.at(step.arg));
                break;
        }
        // No waiting is needed, since on a single thread a released callback has run before the
        // call returns. Comparing the full list catches a fence that came early, twice or out of
        // order.
        EXPECT_EQ(reports.ids, step.reportedAfter) << "after step " << i;
    }
}

// In CompletingTheLaterTaskFirst the queue is A, 1, B, 2. Completing B reports nothing because A
// still blocks the front; completing A then lets one walk pass both tasks and report 1 and 2. The
// last argument turns each case name into the test's name, so names must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineOrdering,
    testing::Values(
        OrderingCase{"FenceOnEmptyRingAtOnce",
                     {{Step::kFence, kGlobal, 1, {1}}, {Step::kFence, kCtx5Ring0, 2, {1, 2}}}},
        OrderingCase{"CompletingInOrder",
                     {{Step::kTask, kGlobal, 'A', {}},
                      {Step::kFence, kGlobal, 1, {}},
                      {Step::kTask, kGlobal, 'B', {}},
                      {Step::kFence, kGlobal, 2, {}},
                      {Step::kComplete, kGlobal, 'A', {1}},
                      {Step::kComplete, kGlobal, 'B', {1, 2}}}},
        OrderingCase{"CompletingTheLaterTaskFirst",
                     {{Step::kTask, kGlobal, 'A', {}},
                      {Step::kFence, kGlobal, 1, {}},
                      {Step::kTask, kGlobal, 'B', {}},
                      {Step::kFence, kGlobal, 2, {}},
                      {Step::kComplete, kGlobal, 'B', {}},
                      {Step::kComplete, kGlobal, 'A', {1, 2}}}},
        OrderingCase{"RingsAreIndependent",
                     {{Step::kTask, kGlobal, 'A', {}},
                      {Step::kTask, kCtx5Ring1, 'B', {}},
                      {Step::kFence, kGlobal, 1, {}},
                      {Step::kFence, kCtx5Ring1, 2, {}},
                      {Step::kFence, kCtx5Ring0, 3, {3}},
                      {Step::kComplete, kCtx5Ring1, 'B', {3, 2}},
                      {Step::kComplete, kGlobal, 'A', {3, 2, 1}}}},
        OrderingCase{"TaskCompletedBeforeItsFenceHoldsNothing",
                     {{Step::kTask, kCtx5Ring0, 'A', {}},
                      {Step::kComplete, kCtx5Ring0, 'A', {}},
                      {Step::kFence, kCtx5Ring0, 1, {1}}}},
        OrderingCase{"SeveralFencesBehindOneTask",
                     {{Step::kTask, kGlobal, 'A', {}},
                      {Step::kFence, kGlobal, 1, {}},
                      {Step::kFence, kGlobal, 2, {}},
                      {Step::kFence, kGlobal, 3, {}},
                      {Step::kTask, kGlobal, 'B', {}},
                      {Step::kFence, kGlobal, 4, {}},
                      {Step::kComplete, kGlobal, 'A', {1, 2, 3}},
                      {Step::kComplete, kGlobal, 'B', {1, 2, 3, 4}}}}),
    [](const testing::TestParamInfo<OrderingCase>& info) { return std::string(info.param.name); });

TEST(VirtioGpuTimelinesTest, SynchronousModeReportsOnlyFromPoll) {
    auto timelines = VirtioGpuTimelines::create(false);
    Reports reports;
    const auto a = timelines->enqueueTask(kGlobal);
    timelines->enqueueFence(kGlobal, 1, reports.callbackFor(1));
    timelines->enqueueFence(kCtx5Ring0, 2, reports.callbackFor(2));
    // Completing only marks the task here, so both fences stay unreported, even fence 2, which has
    // no task ahead of it.
    timelines->notifyTaskCompletion(a);
    EXPECT_TRUE(reports.ids.empty());
    timelines->poll();
    std::sort(reports.ids.begin(), reports.ids.end());  // rings are walked in no fixed order
    EXPECT_EQ(reports.ids, (std::vector<uint64_t>{1, 2}));
    // The first poll took both fences out of their queues, so a second one has nothing left to
    // report.
    timelines->poll();
    EXPECT_EQ(reports.ids.size(), 2u);
}

// A fence callback runs without the timelines' lock: it may queue work and fences itself, and a
// fence it queues on its own ring is reported after it, by the same thread.
TEST(VirtioGpuTimelinesTest, CallbacksMayCallBackIn) {
    auto timelines = VirtioGpuTimelines::create(true);
    Reports reports;
    VirtioGpuTimelines::TaskId nestedTask = 0;
    timelines->enqueueFence(kGlobal, 1, [&] {
        reports.callbackFor(1)();
        // This task goes to another ring and holds back fence 3 until the test completes it below.
        nestedTask = timelines->enqueueTask(kCtx5Ring0);
        timelines->enqueueFence(kCtx5Ring0, 3, reports.callbackFor(3));
        timelines->enqueueFence(kGlobal, 2, reports.callbackFor(2));
        // Fence 2 is already released at this point, but its ring is still being reported by the
        // outer call, so it waits for this callback to return.
        EXPECT_EQ(reports.ids, (std::vector<uint64_t>{1}));
    });
    // Fence 2 ran in the outer enqueueFence before that call returned.
    EXPECT_EQ(reports.ids, (std::vector<uint64_t>{1, 2}));
    timelines->notifyTaskCompletion(nestedTask);
    EXPECT_EQ(reports.ids, (std::vector<uint64_t>{1, 2, 3}));
}

// Work handed elsewhere completes its task once: when its callback runs (a second run is
// harmless), or when every copy of the callback is dropped unrun.
TEST(VirtioGpuTimelinesTest, TaskCompletionRunsOnce) {
    std::shared_ptr<VirtioGpuTimelines> timelines = VirtioGpuTimelines::create(true);
    Reports reports;
    std::function<void()> callback;
    {
        auto completion = VirtioGpuTaskCompletion::enqueue(timelines, kGlobal, "test wait");
        // After this block the copy inside callback is the completion's sole owner, so the first
        // task stays pending until callback runs.
        callback = [completion] { completion->complete(); };
    }
    timelines->enqueueFence(kGlobal, 1, reports.callbackFor(1));
    {
        // Leaving this block destroys the last owner, and the destructor completes the second
        // task. Fence 2 still isn't reported, because the first task blocks the front of the same
        // ring.
        auto dropped = VirtioGpuTaskCompletion::enqueue(timelines, kGlobal, "dropped wait");
        timelines->enqueueFence(kGlobal, 2, reports.callbackFor(2));
    }
    EXPECT_TRUE(reports.ids.empty());
    // Completes the first task; the walk then passes both tasks and releases fences 1 and 2
    // together.
    callback();
    // Must stop at the completion's own flag: a second notification for the same task would end
    // the process.
    callback();
    EXPECT_EQ(reports.ids, (std::vector<uint64_t>{1, 2}));
    callback = nullptr;
}

TEST(VirtioGpuTimelinesTest, RingDescriptions) {
    EXPECT_EQ(to_string(kGlobal), "global");
    EXPECT_EQ(to_string(VirtioGpuRing{VirtioGpuRingContextSpecific{7, 2}}),
              "context specific {ctx = 7, ring = 2}");
    // The queue map relies on this equality to tell rings apart, whatever their hashes are.
    EXPECT_NE(kCtx5Ring0, kCtx5Ring1);
    EXPECT_EQ(kCtx5Ring0, VirtioGpuRing(VirtioGpuRingContextSpecific{5, 0}));
}

TEST(VirtioGpuTimelinesDeathTest, BrokenCallersEndTheProcess) {
    // The statement runs in a child process and its error output is matched as a regular
    // expression, hence the escaped parentheses in the patterns below.
    EXPECT_DEATH(VirtioGpuTimelines::create(true)->poll(),
                 "Can't call poll with async callback enabled.");
    EXPECT_DEATH(VirtioGpuTimelines::create(true)->notifyTaskCompletion(42),
                 "Task\\(id = 42\\) can't be found");
    // Ids start at 0 in a new object, so the second task is the one with id 1.
    EXPECT_DEATH(
        {
            // A completed task behind an incomplete one stays in its queue.
            auto timelines = VirtioGpuTimelines::create(true);
            timelines->enqueueTask(kGlobal);
            const auto b = timelines->enqueueTask(kGlobal);
            timelines->notifyTaskCompletion(b);
            timelines->notifyTaskCompletion(b);
        },
        "Task\\(id = 1\\) has been set to completed.");
    EXPECT_DEATH(
        {
            // A task the walk has dropped after its completion is gone from the map.
            auto timelines = VirtioGpuTimelines::create(true);
            const auto a = timelines->enqueueTask(kGlobal);
            timelines->notifyTaskCompletion(a);
            timelines->notifyTaskCompletion(a);
        },
        "can't be found");
}

// Two threads queue tasks and fences on 16 rings while eight threads complete the tasks in a
// random order: every fence comes once, in its ring's order, and only once every task queued
// before it on its ring has completed.
TEST(VirtioGpuTimelinesTest, StressManyRingsAndThreads) {
    constexpr int kRings = 16;
    constexpr int kFencingThreads = 2;
    constexpr int kCompletingThreads = 8;
    constexpr int kStepsPerFencingThread = 3000;

    auto timelines = VirtioGpuTimelines::create(true);

    struct RingRecord {
        std::mutex enqueueMutex;  // fixes the order fences are queued in
        uint64_t nextFence = 0;
        std::vector<std::shared_ptr<std::atomic<bool>>> tasksDone;  // in queue order
        std::mutex reportMutex;
        std::vector<uint64_t> reported;
        int violations = 0;
    };
    // The mutexes make a record immovable, so the vector is sized once; callbacks can hold
    // references to its elements for the whole run.
    std::vector<RingRecord> records(kRings);
    auto ringOf = [](int i) {
        // Index 0 is the global ring, 1 is context 0 ring 1, 2 is context 1 ring 0, and 15 is
        // context 7 ring 1. Context 0 ring 0 does not occur, and the 16 rings are distinct.
        return i == 0 ? VirtioGpuRing{VirtioGpuRingGlobal{}}
                      : VirtioGpuRing{VirtioGpuRingContextSpecific{uint32_t(i / 2), uint8_t(i % 2)}};
    };

    std::mutex workMutex;
    std::condition_variable workReady;
    std::vector<std::pair<VirtioGpuTimelines::TaskId, std::shared_ptr<std::atomic<bool>>>> work;
    // Guarded by workMutex, like the work list.
    int fencingLeft = kFencingThreads;

    std::vector<std::thread> threads;
    for (int t = 0; t < kFencingThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            for (int s = 0; s < kStepsPerFencingThread; ++s) {
                const int r = int(rng() % kRings);
                RingRecord& record = records[r];
                // Held across the timelines call and the bookkeeping, so fence numbers and
                // tasksDone match the ring's queue order even when both threads pick the same
                // ring.
                std::lock_guard<std::mutex> lock(record.enqueueMutex);
                if (rng() % 2) {
                    auto done = std::make_shared<std::atomic<bool>>(false);
                    const auto id = timelines->enqueueTask(ringOf(r));
                    record.tasksDone.push_back(done);
                    std::lock_guard<std::mutex> workLock(workMutex);
                    work.emplace_back(id, done);
                    workReady.notify_one();
                } else {
                    const uint64_t fence = record.nextFence++;
                    // A copy, because tasks queued later must not count against this fence.
                    auto ahead = record.tasksDone;
                    // The callback can run inside this very call, with enqueueMutex held by this
                    // thread. It therefore locks reportMutex; taking enqueueMutex would deadlock.
                    timelines->enqueueFence(ringOf(r), fence, [&record, fence, ahead] {
                        const bool held = std::any_of(ahead.begin(), ahead.end(),
                                                      [](const auto& d) { return !*d; });
                        std::lock_guard<std::mutex> reportLock(record.reportMutex);
                        record.violations += held;
                        record.reported.push_back(fence);
                    });
                }
            }
            // The count changes under the mutex the waiters test it with, so none can miss it and
            // sleep on; notify_all wakes every idle completing thread to let it finish.
            std::lock_guard<std::mutex> workLock(workMutex);
            --fencingLeft;
            workReady.notify_all();
        });
    }
    for (int t = 0; t < kCompletingThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            for (;;) {
                std::unique_lock<std::mutex> lock(workMutex);
                workReady.wait(lock, [&] { return !work.empty() || fencingLeft == 0; });
                // An empty list after the wait means both fencing threads are done, so no more
                // work can arrive.
                if (work.empty()) {
                    return;
                }
                // Take any queued task, not the oldest, so completions come out of order.
                std::swap(work[rng() % work.size()], work.back());
                auto [id, done] = work.back();
                work.pop_back();
                lock.unlock();
                *done = true;
                // The flag is set before this call. In the other order a callback could run in
                // between and count a violation that did not happen.
                timelines->notifyTaskCompletion(id);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    uint64_t total = 0;
    for (int r = 0; r < kRings; ++r) {
        // After the joins all tasks are complete and no thread touches the records, so they are
        // read without locks. A ring that queued n fences must have reported exactly 0 to n - 1 in
        // order.
        std::vector<uint64_t> expected(records[r].nextFence);
        for (uint64_t i = 0; i < expected.size(); ++i) {
            expected[i] = i;
        }
        EXPECT_EQ(records[r].reported, expected) << to_string(ringOf(r));
        EXPECT_EQ(records[r].violations, 0) << to_string(ringOf(r));
        total += expected.size();
    }
    // Guards against a run that tests almost nothing: 2 * 3000 steps with about half of them
    // fences give roughly 3000. The fixed seeds make the count the same each time.
    EXPECT_GT(total, 1000u);
}

}  // namespace
