#pragma once

// The monitor's timer for a device-context runner in tests: a thread that, each time the timer
// is started, runs the runner's body while it holds the test VM lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "host-common/DeviceContextRunner.h"
#include "tests/support/TestVmLock.h"

namespace nimbrel::testing {

class TestVmTimer {
public:
    explicit TestVmTimer(TestVmLock& vmLock);
    // Stops the thread; install another timer on the runner before this one goes.
    ~TestVmTimer();
    TestVmTimer(const TestVmTimer&) = delete;
    TestVmTimer& operator=(const TestVmTimer&) = delete;

    // The timer functions to hand a runner's init.
    template <class T>
    typename tavoro::DeviceContextRunner<T>::TimerInterface interfaceFor() {
        typename tavoro::DeviceContextRunner<T>::TimerInterface timer;
        timer.create = [this](tavoro::DeviceContextRunner<T>*, std::function<void()> body) {
            setBody(std::move(body));
        };
        timer.stop = [](tavoro::DeviceContextRunner<T>*) {};
        timer.start = [this](tavoro::DeviceContextRunner<T>*, uint64_t) { fire(); };
        return timer;
    }
    // Times the timer was started.
    int starts() const { return mStarts.load(); }

private:
    void setBody(std::function<void()> body);
    void fire();
    void timerMain();

    TestVmLock& mVmLock;
    std::mutex mLock;
    std::condition_variable mCond;
    std::function<void()> mBody;
    bool mDue = false;
    bool mExit = false;
    std::atomic<int> mStarts{0};
    std::thread mThread;
};

}  // namespace nimbrel::testing
