#pragma once

// Windows around the decoder's direct driver calls, and the host destroys deferred past them.
//
// A command the decoder sends straight to the driver (no handler, no share of what it names)
// unboxes its handles and calls the driver inside a window: the thread's slot carries the epoch
// it read on entry while the window is open, 0 when it is closed. Opening is a load of the epoch
// and a relaxed store, closing a release store and one relaxed load; the thread that destroys
// pays for the ordering instead, with a process-wide barrier (membarrier, or a full fence on both
// sides where the kernel lacks it: the epochs are odd then, so the window knows from the value it
// read).
//
// A host destroy such a call could be inside goes through runPastDriverCalls once the boxes of
// what it frees are gone. The drain that follows bumps the epoch, issues the barrier and runs the
// step when no window opened before the bump is still open (a window opened after it cannot find
// the boxes); otherwise the step waits in the list, and the exit of the last such window, or the
// next drain, runs it. Steps run one at a time in the order they were given, with no lock held.
// Nothing ever waits for a window while it holds the decoder state's global lock: a destroy
// defers, and only waitPastDriverCalls (a reset, a snapshot's load, a teardown) waits, with no
// lock held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBREL_DRIVER_CALLS_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NIMBREL_DRIVER_CALLS_UNDER_TSAN 1
#endif

namespace zandle_vk {

// One decoding thread's slot: the epoch of its open window, or 0. Slots are never freed; a
// thread's slot goes back to the registry when the thread ends, for the next thread.
struct alignas(64) DriverCallSlot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> owned{false};
    DriverCallSlot* next = nullptr;
};

namespace driver_call_detail {
// The epoch, from 2, in steps of 2 by each drain; odd (set once, before the first window opens)
// where the kernel's barrier is missing and both sides fence.
extern std::atomic<uint64_t> gEpoch;
constexpr uint64_t kEpochStep = 2;
constexpr uint64_t kWindowsFence = 1;
// The highest epoch of a waiting step: the windows opened before it hold it back (0: no step
// waits; the highest value: a step given under the lock waits for its drain).
extern std::atomic<uint64_t> gDrainAbove;
void drainFromWindow();
// A full fence; ThreadSanitizer takes none, so there a sequentially consistent read-modify-write
// stands in.
inline void fullFence() {
#if NIMBREL_DRIVER_CALLS_UNDER_TSAN
    static std::atomic<uint32_t> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
}  // namespace driver_call_detail

// The calling thread's slot, registered on its first call.
DriverCallSlot* threadDriverCallSlot();

// An open window on `slot` (the thread's own; null looks it up) until close() or the end of the
// scope. Windows do not nest.
class DriverCallWindow {
public:
    explicit DriverCallWindow(DriverCallSlot* slot)
        : mSlot(slot ? slot : threadDriverCallSlot()) {
        using namespace driver_call_detail;
        mEpoch = gEpoch.load(std::memory_order_acquire);
        mSlot->epoch.store(mEpoch, std::memory_order_relaxed);
        if (mEpoch & kWindowsFence) [[unlikely]] fullFence();
        // No lookup moves above the store.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~DriverCallWindow() { close(); }
    DriverCallWindow(const DriverCallWindow&) = delete;
    DriverCallWindow& operator=(const DriverCallWindow&) = delete;

    void close() {
        using namespace driver_call_detail;
        if (!mSlot) return;
        mSlot->epoch.store(0, std::memory_order_release);
        mSlot = nullptr;
        // The pending check stays below the store.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (mEpoch & kWindowsFence) [[unlikely]] fullFence();
        if (gDrainAbove.load(std::memory_order_relaxed) > mEpoch) [[unlikely]] drainFromWindow();
    }

private:
    DriverCallSlot* mSlot;
    uint64_t mEpoch = 0;
};

// Runs `step` (a host destroy) once no window that could have unboxed what it frees is open.
// Called after those boxes are removed. Under the global lock the step waits for the next drain
// (the caller's, once it releases the lock, or any window's exit); with no lock held the drain
// runs here, and the step with it when no window is in the way.
void runPastDriverCalls(std::function<void()> step);

// Within its scope (on this thread) the host destroys given run at once: for a step that already
// waited past every window that could reach what it destroys (a device's, whose box and whose
// command buffers' boxes went before it was given, for everything of the device).
class RunPastDriverCallsAtOnce {
public:
    RunPastDriverCallsAtOnce();
    ~RunPastDriverCallsAtOnce();
    RunPastDriverCallsAtOnce(const RunPastDriverCallsAtOnce&) = delete;
    RunPastDriverCallsAtOnce& operator=(const RunPastDriverCallsAtOnce&) = delete;
};

// Runs the steps no open window holds back; never waits (it takes the global lock for a moment,
// so not with a lock a step takes, other than the global lock itself).
void drainPastDriverCalls();

// Drains now, or at the end of the thread's batch (below) when one is open.
void drainPastDriverCallsOrBatch();

// Drains when its scope ends: declared before a handler's hold of the global lock, it runs what
// the handler gave once the lock is released.
struct DrainPastDriverCallsOnExit {
    DrainPastDriverCallsOnExit() = default;
    DrainPastDriverCallsOnExit(const DrainPastDriverCallsOnExit&) = delete;
    DrainPastDriverCallsOnExit& operator=(const DrainPastDriverCallsOnExit&) = delete;
    ~DrainPastDriverCallsOnExit() { drainPastDriverCallsOrBatch(); }
};

// Within its scope (a decoder's run of packets) the drains this thread would make after the
// destroys it gives, and at its windows' exits, wait for the scope's end: one barrier for the
// whole run instead of one per destroy. The steps are in the list meanwhile, in order, and any
// other thread's drain may run them. Scopes nest; the outermost drains.
class DrainPastDriverCallsBatch {
public:
    DrainPastDriverCallsBatch();
    ~DrainPastDriverCallsBatch();
    DrainPastDriverCallsBatch(const DrainPastDriverCallsBatch&) = delete;
    DrainPastDriverCallsBatch& operator=(const DrainPastDriverCallsBatch&) = delete;
};

// Returns once every step given so far has run. Never called with the global lock held nor
// from inside a window.
void waitPastDriverCalls();

// The steps given and not yet run (for tests and logs).
size_t stepsPastDriverCalls();

}  // namespace zandle_vk
