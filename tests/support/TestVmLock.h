#pragma once

// A VM lock for tests that knows which thread holds it.

#include <atomic>
#include <mutex>
#include <thread>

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

// Holds the VM lock for a scope, as the monitor does around a device operation.
class VmLockScope {
public:
    explicit VmLockScope(TestVmLock& lock) : mLock(lock) { mLock.lock(); }
    ~VmLockScope() { mLock.unlock(); }
    VmLockScope(const VmLockScope&) = delete;
    VmLockScope& operator=(const VmLockScope&) = delete;

private:
    TestVmLock& mLock;
};

}  // namespace nimbrel::testing
