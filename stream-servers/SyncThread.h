#pragma once

// Waits on host fences away from the render threads, then signals the guest's sync timeline or
// runs a completion callback. A control thread waits for shutdown; a pool of four workers runs
// the waits, each with its own EGL context current (none in noGL mode).

#include <EGL/egl.h>
#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "base/HealthWatchdog.h"
#include "base/InlineFunction.h"
#include "base/Thread.h"
#include "stream-servers/ThreadPool.h"

class SyncThread : public tavoro::base::Thread {
public:
    using WorkerId = uint32_t;
    struct Command {
        std::packaged_task<int(WorkerId)> task;
        std::string description;
        // A job nobody waits on, run instead of the task when set; its failure is logged. It
        // spares the task's shared state and future.
        tavoro::base::InlineFunction<void(WorkerId)> unwatchedJob;
    };

    static constexpr int kNumWorkerThreads = 4;
    // How long a fence wait blocks before the guest is signalled anyway.
    static constexpr uint64_t kDefaultFenceWaitTimeoutNs = 5'000'000'000ull;

    // The process-wide sync thread. initialize aborts when one exists, get when none does.
    static void initialize(bool noGL, cindra::HealthMonitorRef healthMonitor);
    static SyncThread* get();
    static void destroy();

    SyncThread(bool noGL, cindra::HealthMonitorRef healthMonitor);
    ~SyncThread() override;

    // Guest fence syncs are named by their 64-bit handles, which only the fence store resolves;
    // a handle naming no live fence signals at once. The timeline is the guest's, advanced by
    // one through cindra::cindra_sync_timeline_inc after the wait.
    void triggerWait(uint64_t fenceSync, uint64_t timeline);
    void triggerWaitVk(VkFence fence, uint64_t timeline);
    // Blocks until a worker has finished the wait; a handle of 0 is a plain round trip.
    void triggerBlockedWaitNoTimeline(uint64_t fenceSync);
    void triggerWaitWithCompletionCallback(uint64_t fenceSync, std::function<void()> callback);
    void triggerWaitVkWithCompletionCallback(VkFence fence, std::function<void()> callback);
    // The callback runs when the image's next queue-signal-release-image completes, or at once
    // on the worker when the Vulkan decoder does not know the image.
    void triggerWaitVkQsriWithCompletionCallback(VkImage image, std::function<void()> callback);
    void triggerGeneral(std::function<void()> callback, const std::string& description);
    // Releases the workers' contexts on their own threads and ends the control thread.
    void cleanup();

    intptr_t main() override;

    // The hang annotation of a command queued by triggerWait.
    static std::string triggerWaitDescription(uint64_t fenceSync, uint64_t timeline);
    // A shorter fence wait for tests; 0 restores the default.
    static void setFenceWaitTimeoutNsForTesting(uint64_t timeoutNs);

private:
    void sendAsync(tavoro::base::InlineFunction<void(WorkerId)> job, std::string description);
    int sendAndWait(std::function<int(WorkerId)> job, std::string description);
    void doSyncThreadCmd(Command&& command, WorkerId workerId);
    void doSyncWait(uint64_t fenceSync, const std::function<void()>& onComplete);
    VkResult doSyncWaitVk(VkFence fence, const std::function<void()>& onComplete);
    // Gives each worker the job with its own id and waits until every worker has run it.
    void runOnEveryWorker(int (SyncThread::*job)(WorkerId), const char* description);
    void initSyncEGLContext();
    int initWorkerContext(WorkerId workerId);
    int releaseWorkerContext(WorkerId workerId);

    // Every worker stores the same display.
    std::atomic<EGLDisplay> mDisplay{EGL_NO_DISPLAY};
    std::array<EGLSurface, kNumWorkerThreads> mSurfaces{};
    std::array<EGLContext, kNumWorkerThreads> mContexts{};
    bool mExiting = false;
    std::mutex mLock;
    std::condition_variable mCv;
    tavoro::base::ThreadPool<Command> mWorkerThreadPool;
    const bool mNoGL;
    const cindra::HealthMonitorRef mHealthMonitor;
};
