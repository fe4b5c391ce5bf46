#pragma once

// A small monitor for the host pipe tests: a VM lock that knows its holder, a timer thread that
// runs the pipe waker's body under that lock, and hardware pipes that record the wakes and closes
// the waker delivers (and whether the VM lock was held for each).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host-common/TavoroPipe.h"
#include "host-common/VmLock.h"

namespace nimbrel::testing {

class TestVmLock : public tavoro::VmLock {
public:
    void lock();
    void unlock();
    bool isLockedBySelf() const override;

private:
    std::mutex mMutex;
    std::atomic<std::thread::id> mHolder{};
};

// Holds the VM lock for a scope, as the monitor does around a pipe operation.
class VmLockScope {
public:
    explicit VmLockScope(TestVmLock& lock) : mLock(lock) { mLock.lock(); }
    ~VmLockScope() { mLock.unlock(); }
    VmLockScope(const VmLockScope&) = delete;
    VmLockScope& operator=(const VmLockScope&) = delete;

private:
    TestVmLock& mLock;
};

// One slot of the monitor's pipe device. Its first word is the function table.
struct TestHwPipe : tavoro::TavoroHwPipe {
    struct Event {
        uint32_t wakeFlags;  // kPipeWakeClosed for a close from host
        bool vmLockHeld;
    };

    TestHwPipe(uint32_t pipeId, const TestVmLock* vmLock);

    std::vector<Event> events();
    std::vector<uint32_t> wakes();  // the flags of every wake, closes left out
    int closes();
    // Waits (up to 10 s) until `count` events arrived; false on time-out.
    bool waitForEvents(size_t count);

    const uint32_t id;
    const TestVmLock* const vmLock;
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Event> recorded;
};

class TestPipeMonitor {
public:
    // Installs the VM lock and the timer on the framework's waker.
    TestPipeMonitor();
    // Leaves the waker with no VM lock and an inert timer.
    ~TestPipeMonitor();

    // A new hardware pipe in the monitor's table (ids from 1).
    TestHwPipe* newHwPipe();
    TestHwPipe* hwPipeById(uint32_t id);
    // Times the waker's timer was started.
    int timerStarts() { return mTimerStarts.load(); }

    TestVmLock vmLock;

private:
    void timerMain();

    std::mutex mTableLock;
    std::vector<std::unique_ptr<TestHwPipe>> mTable;
    std::mutex mTimerLock;
    std::condition_variable mTimerCond;
    std::function<void()> mTimerBody;
    bool mTimerDue = false;
    bool mExit = false;
    std::atomic<int> mTimerStarts{0};
    std::thread mTimerThread;
};

}  // namespace nimbrel::testing
