#include "base/MessageChannel.h"

#include <algorithm>
#include <chrono>

#include "base/System.h"

namespace tavoro::base {
namespace {

// Waits longer than this are as good as unbounded, and keep the monotonic deadline far from
// overflowing.
constexpr uint64_t kMaxWaitUs = uint64_t{100} * 365 * 24 * 3600 * 1000000;

}  // namespace

MessageChannelBase::MessageChannelBase(size_t capacity) : mCapacity(capacity) {}

size_t MessageChannelBase::size() {
    AutoLock lock(mLock);
    return mCount;
}

bool MessageChannelBase::isStopped() {
    AutoLock lock(mLock);
    return mStopped;
}

void MessageChannelBase::stop() {
    {
        AutoLock lock(mLock);
        mStopped = true;
        mCount = 0;
        mCanRead.broadcast();
    }
    mCanWrite.broadcast();
}

void MessageChannelBase::waitForEmpty() {
    AutoLock lock(mLock);
    ++mEmptyWaiters;
    mCanWrite.wait(lock, [this] { return mCount == 0; });
    --mEmptyWaiters;
}

size_t MessageChannelBase::writeSlotLocked() const {
    size_t slot = mReadIndex + mCount;
    return slot >= mCapacity ? slot - mCapacity : slot;
}

size_t MessageChannelBase::lockForWrite() {
    mLock.lock();
    mCanWrite.wait(mLock, [this] { return mCount < mCapacity || mStopped; });
    return writeSlotLocked();
}

std::optional<size_t> MessageChannelBase::tryLockForWrite() {
    mLock.lock();
    if (mCount >= mCapacity || mStopped) return std::nullopt;
    return writeSlotLocked();
}

void MessageChannelBase::unlockAfterWrite(bool success) {
    if (success) ++mCount;
    mLock.unlock();
    mCanRead.signal();
}

size_t MessageChannelBase::lockForRead() {
    mLock.lock();
    mCanRead.wait(mLock, [this] { return mCount > 0 || mStopped; });
    return mReadIndex;
}

std::optional<size_t> MessageChannelBase::tryLockForRead() {
    mLock.lock();
    if (mCount == 0 || mStopped) return std::nullopt;
    return mReadIndex;
}

std::optional<size_t> MessageChannelBase::timedLockForRead(uint64_t wallDeadlineUs) {
    // The deadline is read against the wall clock once; the wait runs on the monotonic clock.
    const uint64_t now = wallClockUs();
    uint64_t waitUs = wallDeadlineUs > now ? std::min(wallDeadlineUs - now, kMaxWaitUs) : 0;
    auto deadline = ConditionVariable::Clock::now() + std::chrono::microseconds(waitUs);
    mLock.lock();
    if (!mCanRead.waitUntil(mLock, deadline, [this] { return mCount > 0 || mStopped; })) {
        return std::nullopt;
    }
    return mReadIndex;
}

void MessageChannelBase::unlockAfterRead(bool success) {
    if (success) {
        mReadIndex = mReadIndex + 1 == mCapacity ? 0 : mReadIndex + 1;
        --mCount;
    }
    // A waitForEmpty caller shares can-write with the senders: a single wake-up could reach it
    // instead of a sender, leaving that sender blocked while a slot is free. Wake them all then.
    bool wakeAll = mEmptyWaiters > 0;
    mLock.unlock();
    if (wakeAll) {
        mCanWrite.broadcast();
    } else {
        mCanWrite.signal();
    }
}

}  // namespace tavoro::base
