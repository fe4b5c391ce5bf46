/*
 * Runs a body on its own thread, under a VM lock that tracks its holder, each time that thread
 * finds the timer due.
 */
#include "tests/support/TestVmTimer.h"

namespace nimbrel::testing {

void TestVmLock::lock() {
    mMutex.lock();
    mHolder.store(std::this_thread::get_id());
}

void TestVmLock::unlock() {
    // Cleared while the mutex is still held; afterwards it could wipe out the next holder's id.
    mHolder.store(std::thread::id());
    mMutex.unlock();
}

bool TestVmLock::isLockedBySelf() const { return mHolder.load() == std::this_thread::get_id(); }

TestVmTimer::TestVmTimer(TestVmLock& vmLock) : mVmLock(vmLock), mThread([this] { timerMain(); }) {}

TestVmTimer::~TestVmTimer() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mExit = true;
    }
    mCond.notify_one();
    mThread.join();
}

void TestVmTimer::setBody(std::function<void()> body) {
    std::lock_guard<std::mutex> guard(mLock);
    mBody = std::move(body);
}

void TestVmTimer::fire() {
    ++mStarts;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // A flag, not a count: two fires before the thread wakes give one run but two starts.
        mDue = true;
    }
    mCond.notify_one();
}

void TestVmTimer::timerMain() {
    std::unique_lock<std::mutex> guard(mLock);
    for (;;) {
        mCond.wait(guard, [this] { return mDue || mExit; });
        // Exit wins over a pending fire, which is dropped.
        if (mExit) return;
        mDue = false;
        std::function<void()> body = mBody;
        // Released so the body can call fire or setBody without deadlocking.
        guard.unlock();
        if (body) {
            VmLockScope held(mVmLock);
            body();
        }
        guard.lock();
    }
}

}  // namespace nimbrel::testing
