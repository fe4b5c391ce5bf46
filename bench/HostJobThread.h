#pragma once

// A thread of the host's own GL, for the side of a benchmark that calls the host driver
// directly, so that its context stays current on one thread across iterations: `start` runs
// first on the thread (it sets the context up; false when it could not), then run() hands the
// thread one job at a time and waits for it, and `stop` runs last. Benchmarks time the host's
// work inside the job, so that the hand-off to the thread is not counted.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbrel::bench {

class HostJobThread {
public:
    HostJobThread(std::function<bool()> start, std::function<void()> stop)
        : mStart(std::move(start)), mStop(std::move(stop)), mThread([this] { loop(); }) {
        std::unique_lock<std::mutex> lock(mLock);
        mWake.wait(lock, [this] { return mStarted; });
    }
    ~HostJobThread() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
        }
        mWake.notify_all();
        mThread.join();
    }
    HostJobThread(const HostJobThread&) = delete;
    HostJobThread& operator=(const HostJobThread&) = delete;

    bool ok() const { return mOk; }
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mLock);
        mJob = std::move(job);
        mWake.notify_all();
        mWake.wait(lock, [this] { return !mJob; });
    }

private:
    void loop() {
        const bool ok = mStart();
        std::unique_lock<std::mutex> lock(mLock);
        mOk = ok;
        mStarted = true;
        mWake.notify_all();
        for (;;) {
            mWake.wait(lock, [this] { return mQuit || mJob; });
            if (mQuit) break;
            mJob();
            mJob = nullptr;
            mWake.notify_all();
        }
        lock.unlock();
        mStop();
    }

    std::function<bool()> mStart;
    std::function<void()> mStop;
    std::mutex mLock;
    std::condition_variable mWake;
    std::function<void()> mJob;
    bool mOk = false;
    bool mStarted = false;
    bool mQuit = false;
    std::thread mThread;
};

}  // namespace nimbrel::bench
