#pragma once

// The decoder state's global lock: recursive, for handlers that call other functions which
// take it for themselves. The holder's own re-entry is a compare and a count; the first entry,
// uncontended, one compare-and-swap, and the last exit one exchange, both inline; waiters sleep
// on a futex. Reachable without the state object, so that a handler takes it inline.

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define NIMBREL_STATE_LOCK_THREAD_POINTER 1
#endif
#endif

namespace zandle_vk {

class DecoderStateLock {
public:
    constexpr DecoderStateLock() = default;
    DecoderStateLock(const DecoderStateLock&) = delete;
    DecoderStateLock& operator=(const DecoderStateLock&) = delete;

    void lock() {
        const uintptr_t self = currentThread();
        // Only the holder ever finds its own identity here: every other thread stored
        // another one, or 0 on its last unlock.
        if (mOwner.load(std::memory_order_relaxed) == self) {
            ++mDepth;
            return;
        }
        uint32_t expected = kFree;
        if (!mState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) [[unlikely]] {
            lockContended();
        }
        mOwner.store(self, std::memory_order_relaxed);
        mDepth = 1;
    }
    void unlock() {
        if (--mDepth != 0) return;
        mOwner.store(0, std::memory_order_relaxed);
        if (mState.exchange(kFree, std::memory_order_release) == kWaiters) [[unlikely]] {
            syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    // Whether the calling thread holds the lock.
    bool heldByCaller() const { return mOwner.load(std::memory_order_relaxed) == currentThread(); }

private:
    // The calling thread's identity, unique among live threads: its thread pointer, read
    // without a call where the compiler offers it.
    static uintptr_t currentThread() {
#if NIMBREL_STATE_LOCK_THREAD_POINTER
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
        return static_cast<uintptr_t>(pthread_self());
#endif
    }

    // The mutex's states; a thread that finds it taken marks it as waited for before it
    // sleeps, so the unlock that follows wakes one sleeper.
    static constexpr uint32_t kFree = 0, kLocked = 1, kWaiters = 2;

    [[gnu::noinline]] void lockContended() {
        while (mState.exchange(kWaiters, std::memory_order_acquire) != kFree) {
            syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, kWaiters, nullptr, nullptr, 0);
        }
    }
    uint32_t* futexWord() { return reinterpret_cast<uint32_t*>(&mState); }

    std::atomic<uint32_t> mState{kFree};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free);
    std::atomic<uintptr_t> mOwner{0};
    uint32_t mDepth = 0;  // the holder's only
};

// The one process-wide lock, made at compile time (its destruction does nothing).
extern DecoderStateLock gDecoderStateLock;
inline DecoderStateLock& decoderStateLock() { return gDecoderStateLock; }

}  // namespace zandle_vk
