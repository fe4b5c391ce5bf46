#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/Lock.h"

namespace tavoro::base {

// The ring bookkeeping of a MessageChannel, shared by every message type. The lockFor* calls
// return with the lock held whatever their outcome; the matching unlockAfter* releases it.
class MessageChannelBase {
public:
    explicit MessageChannelBase(size_t capacity);
    MessageChannelBase(const MessageChannelBase&) = delete;
    MessageChannelBase& operator=(const MessageChannelBase&) = delete;

    size_t size();
    bool isStopped();
    // Drops every queued message and releases every blocked sender and receiver; for good.
    void stop();
    // Blocks until no message is queued (at once after stop).
    void waitForEmpty();

protected:
    // Waits for a free slot (or stop) and returns its index.
    size_t lockForWrite();
    // The free slot's index, or nothing when the channel is full or stopped.
    std::optional<size_t> tryLockForWrite();
    void unlockAfterWrite(bool success);

    // Waits for a message (or stop) and returns its slot.
    size_t lockForRead();
    std::optional<size_t> tryLockForRead();
    // Like lockForRead, giving up at `wallDeadlineUs` (wall-clock microseconds since 1970);
    // nothing on time-out. The wait itself is measured on the monotonic clock.
    std::optional<size_t> timedLockForRead(uint64_t wallDeadlineUs);
    void unlockAfterRead(bool success);

    // Only valid with the lock held.
    bool stoppedLocked() const { return mStopped; }

private:
    size_t writeSlotLocked() const;

    size_t mReadIndex = 0;
    const size_t mCapacity;
    size_t mCount = 0;
    bool mStopped = false;
    size_t mEmptyWaiters = 0;  // callers inside waitForEmpty, which share the can-write condition
    Lock mLock;
    ConditionVariable mCanRead;
    ConditionVariable mCanWrite;
};

// A bounded first-in first-out queue of at most `Capacity` messages between threads. Messages are
// copied into and moved out of their slots while the lock is held.
template <class T, size_t Capacity>
class MessageChannel : public MessageChannelBase {
    static_assert(Capacity > 0, "a message channel needs at least one slot");

public:
    MessageChannel() : MessageChannelBase(Capacity) {}

    // Blocks while the channel is full; a stopped channel drops the message.
    template <class U>
    void send(U&& msg) {
        size_t slot = lockForWrite();
        bool ok = !stoppedLocked();
        if (ok) mItems[slot] = std::forward<U>(msg);
        unlockAfterWrite(ok);
    }
    // False when the channel is full or stopped.
    template <class U>
    bool trySend(U&& msg) {
        std::optional<size_t> slot = tryLockForWrite();
        if (slot) mItems[*slot] = std::forward<U>(msg);
        unlockAfterWrite(slot.has_value());
        return slot.has_value();
    }

    // Blocks until a message arrives; false (no message) once the channel is stopped.
    bool receive(T* msg) { return finishRead(lockForRead(), msg); }
    // False when the channel is empty or stopped.
    bool tryReceive(T* msg) { return finishRead(tryLockForRead(), msg); }
    // Like receive, giving up at the deadline (wall-clock microseconds since 1970).
    bool timedReceive(T* msg, uint64_t wallDeadlineUs) {
        return finishRead(timedLockForRead(wallDeadlineUs), msg);
    }

private:
    bool finishRead(std::optional<size_t> slot, T* msg) {
        bool ok = slot.has_value() && !stoppedLocked();
        if (ok) *msg = std::move(mItems[*slot]);
        unlockAfterRead(ok);
        return ok;
    }

    std::array<T, Capacity> mItems{};
};

}  // namespace tavoro::base
