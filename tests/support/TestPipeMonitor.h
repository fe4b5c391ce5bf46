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
#include "tests/support/TestVmLock.h"
#include "tests/support/TestVmTimer.h"

namespace nimbrel::testing {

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
    int timerStarts() { return mTimer.starts(); }

    TestVmLock vmLock;

private:
    std::mutex mTableLock;
    std::vector<std::unique_ptr<TestHwPipe>> mTable;
    TestVmTimer mTimer{vmLock};
};

}  // namespace nimbrel::testing
