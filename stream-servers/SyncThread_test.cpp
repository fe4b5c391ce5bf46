// The sync thread on headless Mesa through the library's EGL translator, with a recording
// timeline increment and the Vulkan decoder state's recording double.

#include "stream-servers/SyncThread.h"

#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/TestClock.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/ZandleSync.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/EmulationGlCurrent.h"
#include "tests/support/RecordingMetricsLogger.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::EmulatedEglFenceSync;
using nimbrel::EmulationGl;
using nimbrel::testing::RecordingVkDecoderState;

// Waits until `done` holds, up to 20 s.
template <class Pred>
bool waitFor(std::mutex& lock, std::condition_variable& cond, Pred done) {
    // The predicate runs with the mutex held, so whatever changes the state it reads must take the
    // same mutex before notifying. A condition that already holds returns without sleeping; after
    // a timeout the result is the predicate's final value.
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, 20s, done);
}

// The timeline increments the sync thread makes, and what held when each came.
struct Increments {
    struct Call {
        uint64_t timeline;
        uint32_t count;
        bool fenceSignaled;
    };
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Call> calls;
    // Handle looked up at each increment; 0 turns the lookup off. It is atomic because the test
    // thread sets it without the lock while a worker may be reading it in record.
    std::atomic<uint64_t> watchedFence{0};

    static Increments& get() {
        static Increments* const s = new Increments();
        return *s;
    }
    static void record(uint64_t timeline, uint32_t count) {
        Increments& r = get();
        // The fence is looked up before the lock is taken, so the fence store is not entered with
        // this mutex held. A handle that no longer resolves counts as not signalled, hence a test
        // has to keep the guest reference until the increment is in.
        bool signaled = false;
        if (r.watchedFence) {
            auto fence = EmulatedEglFenceSync::getFromHandle(r.watchedFence);
            signaled = fence && fence->isSignaled();
        }
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back({timeline, count, signaled});
        r.cond.notify_all();
    }
    bool waitCalls(size_t n) {
        // Counts the calls since the last TearDown, so a test's second wait asks for 2. It shows
        // that n calls came, not that no more follow; tests check that through snapshot.
        return waitFor(lock, cond, [&] { return calls.size() >= n; });
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

using Current = nimbrel::testing::EmulationGlCurrent;

// Fills the test thread's surface.
void draw() {
    s_gles2.glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    s_gles2.glClear(GL_COLOR_BUFFER_BIT);
}

// Which thread created and which destroyed each EGL context, through the dispatch table.
struct ContextThreads {
    // The hooks are captureless lambdas, as plain function pointers require, so what they use has
    // to be static. Only one object may exist at a time: a second would save the first one's hooks
    // as the real functions, and each hook would then call itself without end.
    static inline std::mutex lock;
    static inline std::map<EGLContext, std::thread::id> created, destroyed;
    static inline decltype(s_egl.eglCreateContext) realCreate = nullptr;
    static inline decltype(s_egl.eglDestroyContext) realDestroy = nullptr;

    ContextThreads() {
        realCreate = s_egl.eglCreateContext;
        realDestroy = s_egl.eglDestroyContext;
        s_egl.eglCreateContext = [](EGLDisplay d, EGLConfig c, EGLContext share,
                                    const EGLint* attribs) {
            EGLContext context = realCreate(d, c, share, attribs);
            std::lock_guard<std::mutex> guard(lock);
            created[context] = std::this_thread::get_id();
            return context;
        };
        s_egl.eglDestroyContext = [](EGLDisplay d, EGLContext context) {
            {
                // Noted before the real call, while the handle still names this context; once
                // destroyed, its value may be handed out again.
                std::lock_guard<std::mutex> guard(lock);
                destroyed[context] = std::this_thread::get_id();
            }
            return realDestroy(d, context);
        };
    }
    ~ContextThreads() {
        // The workers must be gone by now: the table and the maps are changed here without the
        // lock. Tests therefore declare this object before the SyncThread.
        s_egl.eglCreateContext = realCreate;
        s_egl.eglDestroyContext = realDestroy;
        created.clear();
        destroyed.clear();
    }
};

class SyncThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);  // real translator syncs
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles1DispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
    }
    void SetUp() override {
        cindra::set_cindra_sync_timeline_inc(&Increments::record);
        RecordingVkDecoderState::reset();
        emulation = EmulationGl::create(16, 16, false);
        ASSERT_NE(emulation, nullptr);
    }
    void TearDown() override {
        // A SyncThread local to the test body is already destroyed here, so no worker is left to
        // call the increment being removed. The increments, the watched fence and the timeout are
        // process-wide and would otherwise carry over into the next test.
        cindra::set_cindra_sync_timeline_inc(nullptr);
        SyncThread::setFenceWaitTimeoutNsForTesting(0);
        std::lock_guard<std::mutex> guard(incs().lock);
        incs().calls.clear();
        incs().watchedFence = 0;
    }
    static Increments& incs() { return Increments::get(); }

    // A fence after a draw in the test thread's context, flushed.
    uint64_t fenceAfterDraw() {
        draw();
        EmulatedEglFenceSync* fence = emulation->createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0);
        if (!fence) return 0;
        // The wait happens in another thread's context, which cannot flush this one's commands;
        // left unflushed, the fence might not signal before the wait times out.
        s_gles2.glFlush();
        return fence->getHandle();
    }

    std::unique_ptr<EmulationGl> emulation;
};

TEST_F(SyncThreadTest, EachWorkerKeepsItsOwnContextAndReleasesItOnItsOwnThread) {
    // Installed before the SyncThread, whose workers make their contexts as it starts, and kept
    // past sync.reset(), where they are destroyed.
    ContextThreads threads;
    auto sync = std::make_unique<SyncThread>(false, nullptr);
    std::mutex lock;
    std::condition_variable cond;
    std::map<std::thread::id, EGLContext> current;
    // Round robin puts the four jobs on four different workers. Keyed by thread, the map reaches
    // four entries only if that holds; two jobs on one thread would leave three and the wait below
    // would time out.
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) {
        sync->triggerGeneral(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                current[std::this_thread::get_id()] = s_egl.eglGetCurrentContext();
                cond.notify_all();
            },
            "look");
    }
    ASSERT_TRUE(waitFor(lock, cond, [&] { return current.size() == 4; }));
    std::set<EGLContext> contexts;
    for (auto& [thread, context] : current) {
        EXPECT_NE(context, EGL_NO_CONTEXT);
        contexts.insert(context);
        EXPECT_EQ(ContextThreads::created[context], thread) << "made on the worker that uses it";
    }
    EXPECT_EQ(contexts.size(), 4u);

    sync.reset();
    ASSERT_EQ(ContextThreads::destroyed.size(), 4u);
    for (auto& [context, thread] : ContextThreads::destroyed) {
        EXPECT_EQ(ContextThreads::created[context], thread) << "released where it was made";
    }
}

TEST_F(SyncThreadTest, TriggerWaitIncrementsOnceAfterTheFenceSignalled) {
    Current c(*emulation);
    ASSERT_TRUE(c.ok);
    const uint64_t fence = fenceAfterDraw();
    ASSERT_NE(fence, 0u);
    // Set before the wait is queued, since a worker may make the increment at once.
    incs().watchedFence = fence;
    SyncThread sync(false, nullptr);
    sync.triggerWait(fence, 7);
    ASSERT_TRUE(incs().waitCalls(1));
    // This goes to the next worker in turn, not the one that ran the wait, so it does not queue
    // behind it; the sleep gives that worker time to make a stray second call.
    sync.triggerBlockedWaitNoTimeline(0);  // lets a second call, if any, show
    std::this_thread::sleep_for(20ms);
    auto calls = incs().snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeline, 7u);
    EXPECT_EQ(calls[0].count, 1u);
    EXPECT_TRUE(calls[0].fenceSignaled);
    incs().watchedFence = 0;
    EmulatedEglFenceSync::getFromHandle(fence)->releaseGuestReference();

    // A value that names no fence signals at once, without a wait.
    sync.triggerWait(0x1a2b, 5);
    ASSERT_TRUE(incs().waitCalls(2));
    EXPECT_EQ(incs().snapshot()[1].timeline, 5u);
}

TEST_F(SyncThreadTest, EveryCompletedWaitAdvancesTheFenceTimeline) {
    Current c(*emulation);
    ASSERT_TRUE(c.ok);
    // A native-fence sync outlives its guest reference until the timeline has moved on far
    // enough; a handle that names nothing moves it not at all.
    EmulatedEglFenceSync* native =
        emulation->createEmulatedEglFenceSync(nimbrel::kEglSyncNativeFenceType, 0);
    ASSERT_NE(native, nullptr);
    const uint64_t handle = native->getHandle();
    s_gles2.glFlush();
    // From here only the timeline keeps the sync findable, and a completed wait may free it, so
    // the checks use the handle and not the pointer.
    ASSERT_TRUE(native->releaseGuestReference());
    SyncThread sync(false, nullptr);
    // With a release distance of D, D - 1 completed waits leave the sync findable and the next one
    // removes it. Had the four waits on the unknown handle counted, it would be gone by the first
    // check. Each blocked wait finishes before the next is queued, so the count is exact.
    for (int i = 0; i < 4; ++i) sync.triggerBlockedWaitNoTimeline(0x1a2b);
    for (int i = 0; i < EmulatedEglFenceSync::kTimelineReleaseDistance - 1; ++i) {
        sync.triggerBlockedWaitNoTimeline(handle);
    }
    EXPECT_NE(EmulatedEglFenceSync::getFromHandle(handle), nullptr);
    sync.triggerBlockedWaitNoTimeline(handle);
    EXPECT_EQ(EmulatedEglFenceSync::getFromHandle(handle), nullptr);
}

// The host wait's answer is scripted (a real fence cannot be made to stay unsignalled); the
// fence, its store and the sync thread are the real ones.
struct ScriptedClientWait {
    static inline std::atomic<EGLint> result{EGL_CONDITION_SATISFIED_KHR};
    static inline std::atomic<uint64_t> timeoutSeen{0};
    static inline decltype(s_egl.eglClientWaitSyncKHR) real = nullptr;

    explicit ScriptedClientWait(EGLint answer) {
        result = answer;
        // A second object alive at the same time would save the hook as the real function, and the
        // real one would be lost.
        real = s_egl.eglClientWaitSyncKHR;
        s_egl.eglClientWaitSyncKHR = [](EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR timeout) {
            timeoutSeen = timeout;
            return result.load();
        };
    }
    ~ScriptedClientWait() { s_egl.eglClientWaitSyncKHR = real; }
};

TEST_F(SyncThreadTest, ATimedOutOrFailedWaitStillIncrementsOnceAndLogs) {
    Current c(*emulation);
    ASSERT_TRUE(c.ok);
    SyncThread::setFenceWaitTimeoutNsForTesting(1000);
    SyncThread sync(false, nullptr);
    const struct {
        EGLint answer;
        // The status is logged in hexadecimal: EGL_TIMEOUT_EXPIRED_KHR is 0x30f5 and EGL_FALSE is
        // 0x0.
        const char* line;
    } cases[] = {{EGL_TIMEOUT_EXPIRED_KHR, "ended with 0x30f5 (timed out after 1000 ns)"},
                 {EGL_FALSE, "ended with 0x0 (failed after 1000 ns)"}};
    size_t calls = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        const uint64_t fence = fenceAfterDraw();
        ASSERT_NE(fence, 0u);
        ScriptedClientWait scripted(k.answer);
        ::testing::internal::CaptureStderr();
        sync.triggerWait(fence, 3);
        ASSERT_TRUE(incs().waitCalls(++calls));
        // The increment alone does not show that the log line is written. Four round trips visit
        // each worker once, so the one that ran the wait has finished its whole command before the
        // capture ends and the scripted wait is taken out again.
        for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) {
            sync.triggerBlockedWaitNoTimeline(0);
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(incs().snapshot().size(), calls);
        EXPECT_EQ(ScriptedClientWait::timeoutSeen.load(), 1000u);
        char name[64];
        std::snprintf(name, sizeof(name), "EGL fence sync 0x%llx %s",
                      static_cast<unsigned long long>(fence), k.line);
        EXPECT_NE(log.find(name), std::string::npos) << log;
        EmulatedEglFenceSync::getFromHandle(fence)->releaseGuestReference();
    }
}

TEST_F(SyncThreadTest, NoGlModeMakesNoContextAndSignalsEglWaitsAtOnce) {
    Current c(*emulation);
    ASSERT_TRUE(c.ok);
    const uint64_t fence = fenceAfterDraw();
    ASSERT_NE(fence, 0u);
    // Installed after the test's own context and fence are made, so a recorded creation could come
    // only from the SyncThread.
    ContextThreads threads;
    SyncThread sync(true, nullptr);
    EXPECT_TRUE(ContextThreads::created.empty());
    ::testing::internal::CaptureStderr();
    sync.triggerWait(fence, 11);
    ASSERT_TRUE(incs().waitCalls(1));
    // The capture ends as soon as the increment is seen, with no round trip between, so the
    // message has to be logged before the timeline is advanced.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot be waited on without GL"), std::string::npos) << log;
    EXPECT_EQ(incs().snapshot()[0].timeline, 11u);
    EmulatedEglFenceSync::getFromHandle(fence)->releaseGuestReference();
}

TEST_F(SyncThreadTest, BlockedWaitReturnsAfterItsWorkersEarlierJobs) {
    SyncThread sync(true, nullptr);
    // One slow job per worker; the blocked wait goes to the first worker again, behind job 0.
    std::array<std::atomic<bool>, SyncThread::kNumWorkerThreads> done{};
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) {
        sync.triggerGeneral(
            [&done, i] {
                // Jobs 0 to 3 take one worker each, and the fifth command, the blocked wait, comes
                // round to the worker of job 0. It returns after about 30 ms, while job 3 still
                // has some 470 ms to sleep, so the last check has a wide margin.
                const bool last = i == SyncThread::kNumWorkerThreads - 1;
                std::this_thread::sleep_for(last ? 500ms : 30ms);
                done[i] = true;
            },
            "slow");
    }
    sync.triggerBlockedWaitNoTimeline(0);
    EXPECT_TRUE(done[0].load());
    EXPECT_FALSE(done[SyncThread::kNumWorkerThreads - 1].load()) << "other workers not waited for";
}

TEST_F(SyncThreadTest, JobFailuresAreLoggedAndDroppedCommandsGiveNoException) {
    auto sync = std::make_unique<SyncThread>(true, nullptr);
    ::testing::internal::CaptureStderr();
    sync->triggerGeneral([] { throw std::runtime_error("boom"); }, "thrower");
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) sync->triggerBlockedWaitNoTimeline(0);
    sync->cleanup();  // the workers are gone from here on
    // A packaged_task destroyed unrun leaves a broken_promise error in its future. The call has to
    // turn that into the log line checked below and return, neither blocking nor throwing.
    sync->triggerBlockedWaitNoTimeline(0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("\"triggerGeneral: thrower\" failed: boom"), std::string::npos) << log;
    EXPECT_NE(log.find("triggerBlockedWaitNoTimeline fenceSyncInfo=0x0\" was dropped unrun"),
              std::string::npos)
        << log;
}

TEST_F(SyncThreadTest, VulkanWaitsGoThroughTheDecoderState) {
    SyncThread sync(true, nullptr);
    // The handle is only a number here: the recording decoder state takes the wait, so nothing has
    // to stand behind 0x55.
    const auto fence = reinterpret_cast<VkFence>(uintptr_t(0x55));
    sync.triggerWaitVk(fence, 9);
    ASSERT_TRUE(incs().waitCalls(1));
    // Changed only after the first increment, so the first wait still got its own answer.
    // VK_TIMEOUT has the value 2, which is what the log check looks for.
    RecordingVkDecoderState::setWaitResult(VK_TIMEOUT);  // still signals
    ::testing::internal::CaptureStderr();
    std::atomic<int> completions{0};
    sync.triggerWaitVkWithCompletionCallback(fence, [&] { ++completions; });
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) sync.triggerBlockedWaitNoTimeline(0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_NE(log.find("Vulkan fence 0x55 ended with 2"), std::string::npos) << log;
    const auto waits = RecordingVkDecoderState::fenceWaits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], std::make_pair(uint64_t(0x55), SyncThread::kDefaultFenceWaitTimeoutNs));
    EXPECT_EQ(incs().snapshot()[0].timeline, 9u);
    EXPECT_EQ(incs().snapshot()[0].count, 1u);
}

TEST_F(SyncThreadTest, QsriCallbacksAreLeftToTheDecoderStateUnlessTheImageIsUnknown) {
    SyncThread sync(true, nullptr);
    const auto image = reinterpret_cast<VkImage>(uintptr_t(0x66));
    // 3 is the answer for which the worker runs the callback itself; for 0 and 2 the decoder state
    // keeps it until completeQsri.
    for (int result : {0, 2, 3}) {
        SCOPED_TRACE(result);
        RecordingVkDecoderState::setQsriResult(result);
        std::atomic<int> ran{0};
        sync.triggerWaitVkQsriWithCompletionCallback(image, [&] { ++ran; });
        for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) {
            sync.triggerBlockedWaitNoTimeline(0);
        }
        EXPECT_EQ(ran.load(), result == 3 ? 1 : 0);
        // The return value counts the callbacks run here. Together with the worker's own run the
        // sum is one in each case: 1 + 0 for 3, and 0 + 1 for 0 and 2.
        EXPECT_EQ(RecordingVkDecoderState::completeQsri(), result == 3 ? 0 : 1);
        EXPECT_EQ(ran.load(), 1);
    }
    EXPECT_EQ(RecordingVkDecoderState::qsriImages(), (std::vector<uint64_t>{0x66, 0x66, 0x66}));
}

TEST_F(SyncThreadTest, AHungCommandIsReportedWithItsDescription) {
    using tavoro::base::TestClock;
    TestClock::reset();
    nimbrel::testing::RecordingMetricsLogger logger;
    cindra::HealthMonitor<TestClock> monitor(logger, 1000);
    SyncThread sync(true, &monitor);
    std::promise<void> release;
    // Shared, because the job is stored in a std::function, which needs a copyable callable; a
    // plain std::future could only be moved.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> running;
    // The job holds its own copy of the release: it may reach the wait only after the test
    // has ended.
    sync.triggerGeneral(
        [&running, released] {
            running.set_value();
            released.wait();
        },
        "Wait for post");
    running.get_future().wait();
    // The job is known to be running and stays blocked until the release. This poll completes with
    // the clock still where reset left it; only then does the time jump to 6, so the second poll
    // finds one command that has been running across the whole jump.
    monitor.poll().wait();
    TestClock::setTime(6);
    monitor.poll().wait();
    release.set_value();
    sync.triggerBlockedWaitNoTimeline(0);

    const auto events = logger.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].hang);
    EXPECT_EQ(events[0].msg, "SyncThread task execution");
    EXPECT_EQ(events[0].hangType, cindra::kHangTypeSyncThread);
    EXPECT_EQ(events[0].annotations,
              (cindra::HangAnnotations{{"syncthread_cmd_desc", "triggerGeneral: Wait for post"}}));
}

TEST(SyncThreadDescriptions, AreLowerCaseHexWithoutPadding) {
    EXPECT_EQ(SyncThread::triggerWaitDescription(0x1a2b, 5),
              "triggerWait fenceSyncInfo=0x1a2b timeline=0x5");
}

TEST(SyncThreadDeathTest, InitializingTwiceAborts) {
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which would copy only the calling thread; the code under test starts threads of its
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SyncThread::initialize(true, nullptr);
            SyncThread::initialize(true, nullptr);
        },
        "!mSyncThread is false");
    // The aborts above happened in a child process, so this one still has no instance: get dies
    // for that reason, and the initialize below is the first here.
    EXPECT_DEATH(SyncThread::get(), "res is false");
    SyncThread::initialize(true, nullptr);
    EXPECT_NE(SyncThread::get(), nullptr);
    SyncThread::destroy();
}

}  // namespace
