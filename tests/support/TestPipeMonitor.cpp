/*
 * Turns the pipe waker's callbacks into recorded events and connects the framework's waker to a
 * test lock and timer. The function table routes closes and wakes to record, and tests read them
 * back through copies or block in waitForEvents.
 */
#include "tests/support/TestPipeMonitor.h"

namespace nimbrel::testing {
namespace {

TestHwPipe* asTestPipe(void* hwPipe) { return static_cast<TestHwPipe*>(hwPipe); }

void record(void* hwPipe, uint32_t flags) {
    TestHwPipe* pipe = asTestPipe(hwPipe);
    // Must be asked on the calling thread, since the lock compares its holder with the current
    // thread. A pipe without a VM lock records false.
    const bool held = pipe->vmLock && pipe->vmLock->isLockedBySelf();
    {
        std::lock_guard<std::mutex> guard(pipe->lock);
        pipe->recorded.push_back({flags, held});
    }
    pipe->cond.notify_all();
}

const tavoro::TavoroHwPipeFuncs kTestHwPipeFuncs = {
    [](void* hwPipe) { record(hwPipe, tavoro::kPipeWakeClosed); },
    [](void* hwPipe, uint32_t flags) { record(hwPipe, flags); },
    [](void* hwPipe) { return asTestPipe(hwPipe)->id; },
};

}  // namespace

TestHwPipe::TestHwPipe(uint32_t pipeId, const TestVmLock* lock)
    : tavoro::TavoroHwPipe{&kTestHwPipeFuncs}, id(pipeId), vmLock(lock) {}

std::vector<TestHwPipe::Event> TestHwPipe::events() {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

std::vector<uint32_t> TestHwPipe::wakes() {
    std::vector<uint32_t> flags;
    for (const Event& event : events()) {
        if (event.wakeFlags != tavoro::kPipeWakeClosed) flags.push_back(event.wakeFlags);
    }
    return flags;
}

int TestHwPipe::closes() {
    int count = 0;
    for (const Event& event : events()) {
        count += event.wakeFlags == tavoro::kPipeWakeClosed;
    }
    return count;
}

bool TestHwPipe::waitForEvents(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    // Counts events since the pipe was made, not since this call: with 2 recorded, a count of 3
    // waits for one more.
    return cond.wait_for(guard, std::chrono::seconds(10), [&] { return recorded.size() >= count; });
}

TestPipeMonitor::TestPipeMonitor() {
    tavoro::pipeWaker().init(&vmLock, mTimer.interfaceFor<tavoro::PipeWakeCommand>());
}

// The destructor body runs before the members go, so the waker is detached while the timer and VM
// lock still exist.
TestPipeMonitor::~TestPipeMonitor() { tavoro::TavoroPipe::initThreading(nullptr); }

TestHwPipe* TestPipeMonitor::newHwPipe() {
    std::lock_guard<std::mutex> guard(mTableLock);
    // Ids are the index plus one, so the first pipe gets 1 and 0 finds nothing. Holding pointers
    // keeps returned pipes in place when the vector grows.
    mTable.push_back(std::make_unique<TestHwPipe>(uint32_t(mTable.size() + 1), &vmLock));
    return mTable.back().get();
}

TestHwPipe* TestPipeMonitor::hwPipeById(uint32_t id) {
    std::lock_guard<std::mutex> guard(mTableLock);
    return id >= 1 && id <= mTable.size() ? mTable[id - 1].get() : nullptr;
}

}  // namespace nimbrel::testing
