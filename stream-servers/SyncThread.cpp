/*
 * Waits for EGL and Vulkan fences on a pool of worker threads and signals the guest afterwards, so
 * that most callers do not block. The trigger methods wrap a wait in a job with a description and
 * hand it to sendAsync, or to sendAndWait when the caller needs the end of it, and doSyncThreadCmd
 * runs it on a worker under an optional hang watchdog. One instance is shared through initialize,
 * get and destroy. The object's own thread only sleeps in main() until cleanup() lets it stop and
 * join the pool.
 */
#include "stream-servers/SyncThread.h"

#include <EGL/eglext.h>

#include <exception>
#include <memory>
#include <utility>

#include "base/Log.h"
#include "stream-servers/ZandleSync.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

using nimbrel::EmulatedEglFenceSync;

namespace {

constexpr int kControlThreadStackSize = 512 * 1024;

// Atomic because workers read it at the start of each wait while a test may be changing it from
// another thread. A wait already running keeps the value it read.
std::atomic<uint64_t> sFenceWaitTimeoutNs{SyncThread::kDefaultFenceWaitTimeoutNs};

struct Holder {
    SyncThread* thread = nullptr;
    std::mutex lock;
};

// Allocated once and never deleted, so the lock is still usable by threads that run while static
// objects are being destroyed at exit.
Holder& holder() {
    static Holder* const sHolder = new Holder();
    return *sHolder;
}

std::string hex(uint64_t value) {
    // Room for "0x", the 16 digits of a full 64-bit value and the terminating zero.
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

uint64_t handleOf(VkFence fence) { return reinterpret_cast<uint64_t>(fence); }
uint64_t handleOf(VkImage image) { return reinterpret_cast<uint64_t>(image); }

void logFailure(const std::string& description, const char* what) {
    ERR("SyncThread: job \"%s\" failed: %s", description.c_str(), what);
}

}  // namespace

// The lock is held while the constructor runs, including the set-up of the workers' contexts, so
// get() returns only a finished object. Code that runs on the workers during this time must not
// call get(), which would wait for the same lock.
void SyncThread::initialize(bool noGL, cindra::HealthMonitorRef healthMonitor) {
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.thread)
        NIMBREL_FATAL_GENERIC() << "!mSyncThread"
                                << " is false";
    h.thread = new SyncThread(noGL, healthMonitor);
}

// Hands out a plain pointer that the caller does not own. It is valid until destroy(), and calling
// this before initialize() ends the process.
SyncThread* SyncThread::get() {
    Holder& h = holder();
    SyncThread* res;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        res = h.thread;
    }
    if (!res)
        NIMBREL_FATAL_GENERIC() << "res"
                                << " is false";
    return res;
}

// Does nothing when there is no instance, since deleting null is allowed, and initialize() may be
// called again afterwards. The lock is held until the destructor has joined the threads, so a job
// still running must not call get().
void SyncThread::destroy() {
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    SyncThread* thread = h.thread;
    h.thread = nullptr;
    delete thread;
}

SyncThread::SyncThread(bool noGL, cindra::HealthMonitorRef healthMonitor)
    : Thread(tavoro::base::kThreadFlagMaskSignals, kControlThreadStackSize),
      mWorkerThreadPool(kNumWorkerThreads,
                        [this](Command&& command, WorkerId workerId) {
                            doSyncThreadCmd(std::move(command), workerId);
                        }),
      mNoGL(noGL),
      mHealthMonitor(healthMonitor) {
    // The order matters: the context set-up is a job for the workers, so the pool must be running
    // before it is queued. Without GL no contexts are made, and releaseWorkerContext() skips them
    // likewise.
    start();
    mWorkerThreadPool.start();
    if (!mNoGL) initSyncEGLContext();
}

SyncThread::~SyncThread() { cleanup(); }

// For a fence of 16 and a timeline of 2 the text is "triggerWait fenceSyncInfo=0x10 timeline=0x2".
std::string SyncThread::triggerWaitDescription(uint64_t fenceSync, uint64_t timeline) {
    return "triggerWait fenceSyncInfo=" + hex(fenceSync) + " timeline=" + hex(timeline);
}

void SyncThread::setFenceWaitTimeoutNsForTesting(uint64_t timeoutNs) {
    // Zero stands for the default and not for a wait that returns at once.
    sFenceWaitTimeoutNs.store(timeoutNs ? timeoutNs : kDefaultFenceWaitTimeoutNs);
}

void SyncThread::triggerWait(uint64_t fenceSync, uint64_t timeline) {
    sendAsync(
        [this, fenceSync, timeline](WorkerId) {
            doSyncWait(fenceSync, [timeline] { cindra::cindra_sync_timeline_inc(timeline, 1); });
        },
        triggerWaitDescription(fenceSync, timeline));
}

void SyncThread::triggerWaitVk(VkFence fence, uint64_t timeline) {
    sendAsync(
        [this, fence, timeline](WorkerId) {
            doSyncWaitVk(fence, [timeline] { cindra::cindra_sync_timeline_inc(timeline, 1); });
        },
        "triggerWaitVk vkFence=" + hex(handleOf(fence)) + " timeline=" + hex(timeline));
}

// Blocks the caller until a worker has finished the wait. There is no completion to run, so null
// is passed and doSyncWait() skips the call.
void SyncThread::triggerBlockedWaitNoTimeline(uint64_t fenceSync) {
    sendAndWait(
        [this, fenceSync](WorkerId) {
            doSyncWait(fenceSync, nullptr);
            return 0;
        },
        "triggerBlockedWaitNoTimeline fenceSyncInfo=" + hex(fenceSync));
}

void SyncThread::triggerWaitWithCompletionCallback(uint64_t fenceSync,
                                                   std::function<void()> callback) {
    sendAsync([this, fenceSync,
               callback = std::move(callback)](WorkerId) { doSyncWait(fenceSync, callback); },
              "triggerWaitWithCompletionCallback fenceSyncInfo=" + hex(fenceSync));
}

void SyncThread::triggerWaitVkWithCompletionCallback(VkFence fence,
                                                     std::function<void()> callback) {
    sendAsync(
        [this, fence, callback = std::move(callback)](WorkerId) { doSyncWaitVk(fence, callback); },
        "triggerWaitVkWithCompletionCallback vkFence=" + hex(handleOf(fence)));
}

void SyncThread::triggerWaitVkQsriWithCompletionCallback(VkImage image,
                                                         std::function<void()> callback) {
    sendAsync(
        [image, callback = std::move(callback)](WorkerId) {
            // The job registers the callback and does not wait, so the worker is free again at
            // once. With any result other than 0 or 2 the callback is run here, otherwise its
            // owner would never hear of the completion.
            const int result =
                VkDecoderGlobalState::get()->registerQsriCallback(handleOf(image), callback);
            // 0 and 2: the decoder state runs the callback when the image's QSRI completes.
            if (result != 0 && result != 2 && callback) callback();
        },
        "triggerWaitVkQsriWithCompletionCallback vkImage=" + hex(handleOf(image)));
}

void SyncThread::triggerGeneral(std::function<void()> callback, const std::string& description) {
    sendAsync(
        [callback = std::move(callback)](WorkerId) {
            if (callback) callback();
        },
        "triggerGeneral: " + description);
}

void SyncThread::sendAsync(tavoro::base::InlineFunction<void(WorkerId)> job,
                           std::string description) {
    // The empty first member is the packaged task. doSyncThreadCmd() tells the two kinds of
    // command apart by whether the last member, the job without a future, is set.
    mWorkerThreadPool.post(Command{{}, std::move(description), std::move(job)});
}

// Returns the job's value and rethrows an exception the job threw. The future has to be taken
// before the command is moved into the queue, and the description is copied because the error
// message below still needs it.
int SyncThread::sendAndWait(std::function<int(WorkerId)> job, std::string description) {
    Command command{std::packaged_task<int(WorkerId)>(std::move(job)), description, {}};
    std::future<int> result = command.task.get_future();
    mWorkerThreadPool.enqueue(std::move(command));
    try {
        return result.get();
    } catch (const std::future_error& e) {
        // A broken promise means that the command was destroyed without being run. That case
        // becomes -1, while other future errors are passed on.
        if (e.code() != std::future_errc::broken_promise) throw;
        ERR("SyncThread: \"%s\" was dropped unrun (the workers have stopped)", description.c_str());
        return -1;
    }
}

void SyncThread::doSyncThreadCmd(Command&& command, WorkerId workerId) {
    // Stays empty without a health monitor. Otherwise it watches the command until it is reset or
    // goes out of scope.
    std::optional<cindra::HealthWatchdog> watchdog;
    if (mHealthMonitor) {
        // The annotation map is built only if the command hangs.
        watchdog.emplace(
            mHealthMonitor,
            cindra::HangEventMetadata(__FILE__, "doSyncThreadCmd", "SyncThread task execution",
                                      __LINE__, cindra::kHangTypeSyncThread),
            cindra::OnHangCallback([description = command.description] {
                auto annotations = std::make_unique<cindra::HangAnnotations>();
                (*annotations)["syncthread_cmd_desc"] = description;
                return annotations;
            }),
            cindra::kDefaultHealthWatchdogTimeoutMs);
    }
    // A packaged task stores an exception in its future, so this path needs no handler. The other
    // path has no future, so its exceptions are caught and logged here.
    if (!command.unwatchedJob) {
        command.task(workerId);
        return;
    }
    try {
        command.unwatchedJob(workerId);
    } catch (const std::exception& e) {
        // Ends the hang watch before the failure is logged, so the time spent on logging is not
        // counted as part of the command.
        watchdog.reset();
        logFailure(command.description, e.what());
    } catch (...) {
        watchdog.reset();
        logFailure(command.description, "an exception that is not a std::exception");
    }
}

void SyncThread::doSyncWait(uint64_t fenceSync, const std::function<void()>& onComplete) {
    // The guest's value is only a key of the fence store; nothing is read through it.
    EmulatedEglFenceSync::Ref fence = EmulatedEglFenceSync::getFromHandle(fenceSync);
    // An unknown handle counts as already signalled: the completion runs at once, because a guest
    // waiting on the timeline would otherwise stay stuck.
    if (!fence) {
        if (onComplete) onComplete();
        return;
    }
    // Without GL the workers have no current context, so the wait is skipped and reported. The
    // completion still runs.
    if (mNoGL) {
        ERR("SyncThread: EGL fence sync %s cannot be waited on without GL; signalled at once",
            hex(fenceSync).c_str());
        fence.reset();
        if (onComplete) onComplete();
        return;
    }
    const uint64_t timeoutNs = sFenceWaitTimeoutNs.load();
    const EGLint result = fence->wait(timeoutNs);
    // The reference is dropped before the completion runs, so this function no longer holds the
    // fence when the guest learns that it is done.
    fence.reset();
    if (result != EGL_CONDITION_SATISFIED_KHR) {
        ERR("SyncThread: wait on EGL fence sync %s ended with 0x%x (%s after %llu ns); the guest "
            "is signalled anyway",
            hex(fenceSync).c_str(), result,
            result == EGL_TIMEOUT_EXPIRED_KHR ? "timed out" : "failed",
            static_cast<unsigned long long>(timeoutNs));
    }
    // Reached after a timeout or a failed wait as well. The completion comes before the timeline
    // step, and the two early returns above do not take that step.
    if (onComplete) onComplete();
    EmulatedEglFenceSync::advanceTimeline();
}

// Works without GL too, since the wait goes through the Vulkan decoder state. As with EGL fences,
// a failure is logged and the completion runs regardless.
VkResult SyncThread::doSyncWaitVk(VkFence fence, const std::function<void()>& onComplete) {
    const uint64_t timeoutNs = sFenceWaitTimeoutNs.load();
    const VkResult result = VkDecoderGlobalState::get()->waitForFence(handleOf(fence), timeoutNs);
    if (result != VK_SUCCESS) {
        ERR("SyncThread: wait on Vulkan fence %s ended with %d; the guest is signalled anyway",
            hex(handleOf(fence)).c_str(), static_cast<int>(result));
    }
    if (onComplete) onComplete();
    return result;
}

// Queues one copy of the job for each worker and blocks until the queue has been worked off. The
// jobs must run on the workers themselves because an EGL context is current only for the thread
// that bound it.
void SyncThread::runOnEveryWorker(int (SyncThread::*job)(WorkerId), const char* description) {
    mWorkerThreadPool.broadcastPerWorker([this, job, description](WorkerId) {
        return Command{std::packaged_task<int(WorkerId)>(
                           [this, job](WorkerId id) { return (this->*job)(id); }),
                       description,
                       {}};
    });
    mWorkerThreadPool.waitAllQueued();
}

void SyncThread::initSyncEGLContext() {
    runOnEveryWorker(&SyncThread::initWorkerContext, "init sync EGL context");
}

int SyncThread::initWorkerContext(WorkerId workerId) {
    if (mNoGL)
        NIMBREL_FATAL_GENERIC() << "!mNoGL"
                                << " is false";
    const EGLDisplay display = s_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    // Each worker stores the same default display, so it does not matter which one writes last.
    mDisplay.store(display);
    EGLint major = 0, minor = 0;
    s_egl.eglInitialize(display, &major, &minor);
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE,
                                    EGL_PBUFFER_BIT,
                                    EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_ES2_BIT,
                                    EGL_RED_SIZE,
                                    8,
                                    EGL_GREEN_SIZE,
                                    8,
                                    EGL_BLUE_SIZE,
                                    8,
                                    EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    s_egl.eglChooseConfig(display, configAttribs, &config, 1, &configCount);
    // A single pixel is enough: the surface exists only so that the context can be made current.
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    // Each worker uses only the slot of its own id, so the arrays need no lock.
    mSurfaces[workerId] = s_egl.eglCreatePbufferSurface(display, config, pbufferAttribs);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    mContexts[workerId] = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    s_egl.eglMakeCurrent(display, mSurfaces[workerId], mSurfaces[workerId], mContexts[workerId]);
    return 0;
}

int SyncThread::releaseWorkerContext(WorkerId workerId) {
    if (mNoGL) return 0;
    const EGLDisplay display = mDisplay.load();
    // Unbinding comes first because EGL puts off destroying a context or surface while it is still
    // current on a thread.
    s_egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    s_egl.eglDestroyContext(display, mContexts[workerId]);
    s_egl.eglDestroySurface(display, mSurfaces[workerId]);
    mContexts[workerId] = EGL_NO_CONTEXT;
    mSurfaces[workerId] = EGL_NO_SURFACE;
    return 0;
}

// The contexts are released while the workers still run, since the release has to happen on their
// threads. Only then is the control thread woken to stop the pool, and it is joined before the
// members are destroyed.
void SyncThread::cleanup() {
    runOnEveryWorker(&SyncThread::releaseWorkerContext, "cleanup");
    {
        // Setting the flag under the lock keeps main() from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard<std::mutex> guard(mLock);
        mExiting = true;
    }
    mCv.notify_one();
    if (!wait()) ERR("Fail to wait the control thread of the SyncThread to exit.");
}

intptr_t SyncThread::main() {
    {
        std::unique_lock<std::mutex> guard(mLock);
        // The predicate covers spurious wake-ups and the case where mExiting was set before this
        // thread got here.
        mCv.wait(guard, [this] { return mExiting; });
    }
    // Stopping comes before joining, as the workers would otherwise keep waiting for commands and
    // the join would not return.
    mWorkerThreadPool.stopAll();
    mWorkerThreadPool.joinAll();
    return 0;
}
