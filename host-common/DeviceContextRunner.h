#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host-common/VmLock.h"

namespace tavoro {

// Delivers operations on a monitor's device model from any host thread. An operation issued by a
// thread that holds the VM lock runs at once on that thread; any other is queued, and the timer
// the monitor supplies runs the queue later, on a thread that holds the VM lock. The runner never
// takes the VM lock itself.
template <class T>
class DeviceContextRunner {
public:
    using TimerBody = std::function<void()>;
    // The monitor's timer. `create` receives the body to run when the timer fires; `start` asks
    // for it to fire after `timeoutMs` milliseconds.
    struct TimerInterface {
        std::function<void(DeviceContextRunner*, TimerBody)> create;
        std::function<void(DeviceContextRunner*)> stop;
        std::function<void(DeviceContextRunner*, uint64_t timeoutMs)> start;
    };

    // `maxPending` bounds the queue: an operation that finds it full is refused.
    explicit DeviceContextRunner(size_t maxPending = std::numeric_limits<size_t>::max())
        : mMaxPending(maxPending) {}
    DeviceContextRunner(const DeviceContextRunner&) = delete;
    DeviceContextRunner& operator=(const DeviceContextRunner&) = delete;
    virtual ~DeviceContextRunner() = default;

    // Stores the VM lock and the timer, then hands the timer its body, and starts it when
    // operations are already queued.
    void init(VmLock* vmLock, TimerInterface timer) {
        auto shared = std::make_shared<const TimerInterface>(std::move(timer));
        {
            std::lock_guard<std::mutex> guard(mLock);
            mTimer = shared;
        }
        mVmLock.store(vmLock, std::memory_order_release);
        mCanDeliver.store(vmLock && shared->create && shared->start, std::memory_order_release);
        if (shared->create) {
            shared->create(this, [this] { runPendingOperations(); });
        }
        // Operations queued while there was no timer go out with the new timer's first run.
        const bool queued = withPendingLocked([](const std::vector<T>& p) { return !p.empty(); });
        if (shared->start && queued) shared->start(this, 0);
    }

    // Whether every operation reaches the device: a VM lock and a timer that can be started are
    // installed. Without them an operation issued off the VM lock waits for a timer forever.
    bool canDeliver() const { return mCanDeliver.load(std::memory_order_acquire); }

    // False when the operation was refused because the queue is full; it then went nowhere.
    bool runOrDeferOperation(T op) {
        VmLock* vmLock = mVmLock.load(std::memory_order_acquire);
        if (mDeferredMode.load(std::memory_order_acquire) == 0 && vmLock &&
            vmLock->isLockedBySelf()) {
            performDeviceOperation(op);
            return true;
        }
        std::shared_ptr<const TimerInterface> timer;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mPending.size() >= mMaxPending) return false;
            mPending.push_back(std::move(op));
            timer = mTimer;
        }
        if (timer && timer->start) {
            timer->start(this, 0);
        }
        return true;
    }

    // The timer body: performs every queued operation in order, holding the runner's lock, then
    // empties the queue.
    void runPendingOperations() {
        std::lock_guard<std::mutex> guard(mLock);
        for (const T& op : mPending) {
            performDeviceOperation(op);
        }
        mPending.clear();
    }

    // While set, nothing runs at once.
    void setDeferredMode(bool deferred) {
        std::lock_guard<std::mutex> guard(mLock);
        mDeferredMode.store(deferred ? 1 : 0, std::memory_order_release);
    }
    bool deferredMode() const { return mDeferredMode.load(std::memory_order_acquire) != 0; }

    // Runs `fn` on the queue with the runner's lock held (to inspect, drop or save entries).
    template <class Fn>
    decltype(auto) withPendingLocked(Fn&& fn) {
        std::lock_guard<std::mutex> guard(mLock);
        return fn(mPending);
    }

protected:
    virtual void performDeviceOperation(const T& op) = 0;

private:
    const size_t mMaxPending;
    std::atomic<VmLock*> mVmLock{nullptr};
    std::atomic<bool> mCanDeliver{false};
    std::atomic<int32_t> mDeferredMode{0};
    std::mutex mLock;
    std::vector<T> mPending;
    std::shared_ptr<const TimerInterface> mTimer;
};

}  // namespace tavoro
