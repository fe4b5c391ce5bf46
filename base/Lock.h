#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace tavoro::base {

class ConditionVariable;

// Exclusive, non-recursive lock: taking it twice on one thread deadlocks. Owners that share one
// lock between several objects hold it through a std::shared_ptr<Lock>.
class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    bool tryLock() { return mMutex.try_lock(); }

private:
    friend class ConditionVariable;
    std::mutex mMutex;
};

// Holds a Lock for the scope; unlock()/lock() let the holder release it for a while.
class AutoLock {
public:
    explicit AutoLock(Lock& lock) : mLock(lock) { mLock.lock(); }
    ~AutoLock() {
        if (mLocked) mLock.unlock();
    }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

    void lock() {
        mLock.lock();
        mLocked = true;
    }
    void unlock() {
        mLocked = false;
        mLock.unlock();
    }

private:
    friend class ConditionVariable;
    Lock& mLock;
    bool mLocked = true;
};

// Reader-writer lock: any number of readers, or one writer. Like Lock, not recursive.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lockRead() { mMutex.lock_shared(); }
    void unlockRead() { mMutex.unlock_shared(); }
    void lockWrite() { mMutex.lock(); }
    void unlockWrite() { mMutex.unlock(); }

private:
    std::shared_mutex mMutex;
};

// Holds a ReadWriteLock shared for the scope.
class AutoReadLock {
public:
    explicit AutoReadLock(ReadWriteLock& lock) : mLock(lock) { mLock.lockRead(); }
    ~AutoReadLock() { mLock.unlockRead(); }
    AutoReadLock(const AutoReadLock&) = delete;
    AutoReadLock& operator=(const AutoReadLock&) = delete;

private:
    ReadWriteLock& mLock;
};

// Holds a ReadWriteLock exclusively for the scope.
class AutoWriteLock {
public:
    explicit AutoWriteLock(ReadWriteLock& lock) : mLock(lock) { mLock.lockWrite(); }
    ~AutoWriteLock() { mLock.unlockWrite(); }
    AutoWriteLock(const AutoWriteLock&) = delete;
    AutoWriteLock& operator=(const AutoWriteLock&) = delete;

private:
    ReadWriteLock& mLock;
};

// Condition variable used with a held Lock. Timed waits run on the monotonic clock, so a change
// of the wall clock neither stretches nor cuts them short.
class ConditionVariable {
public:
    using Clock = std::chrono::steady_clock;

    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Each wait releases the lock while blocked and holds it again on return.
    void wait(Lock& lock) {
        Adopted held(lock);
        mCond.wait(held.lock);
    }
    template <class Predicate>
    void wait(Lock& lock, Predicate pred) {
        Adopted held(lock);
        mCond.wait(held.lock, std::move(pred));
    }
    // False when the deadline passed before a wake-up.
    bool waitUntil(Lock& lock, Clock::time_point deadline) {
        Adopted held(lock);
        return mCond.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
    }
    // The predicate's value on return (false: timed out with the condition still unmet).
    template <class Predicate>
    bool waitUntil(Lock& lock, Clock::time_point deadline, Predicate pred) {
        Adopted held(lock);
        return mCond.wait_until(held.lock, deadline, std::move(pred));
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(Lock& lock, std::chrono::duration<Rep, Period> timeout, Predicate pred) {
        return waitUntil(lock, Clock::now() + timeout, std::move(pred));
    }

    void wait(AutoLock& held) { wait(held.mLock); }
    template <class Predicate>
    void wait(AutoLock& held, Predicate pred) {
        wait(held.mLock, std::move(pred));
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(AutoLock& held, std::chrono::duration<Rep, Period> timeout, Predicate pred) {
        return waitFor(held.mLock, timeout, std::move(pred));
    }

    void signal() { mCond.notify_one(); }
    void broadcast() { mCond.notify_all(); }

private:
    // Borrows the caller's already-held mutex for the duration of one wait.
    struct Adopted {
        explicit Adopted(Lock& l) : lock(l.mMutex, std::adopt_lock) {}
        ~Adopted() { lock.release(); }
        std::unique_lock<std::mutex> lock;
    };

    std::condition_variable mCond;
};

}  // namespace tavoro::base
