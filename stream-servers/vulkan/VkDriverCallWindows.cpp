#include "stream-servers/vulkan/VkDriverCallWindows.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "stream-servers/vulkan/DecoderStateLock.h"

namespace zandle_vk {

namespace driver_call_detail {
std::atomic<uint64_t> gEpoch{kEpochStep};
std::atomic<uint64_t> gDrainAbove{0};
}  // namespace driver_call_detail

namespace {

using namespace driver_call_detail;

constexpr uint64_t kUntagged = 0;
// Whether the barrier is the kernel's (set once, before the first window opens).
std::atomic<bool> gExpedited{false};

struct Deferred {
    std::function<void()> step;
    // The epoch of the drain that first saw it: windows opened before it hold it back.
    uint64_t tag = kUntagged;
};

// Guarded by the global lock.
std::deque<Deferred>& deferred() {
    static std::deque<Deferred>* const steps = new std::deque<Deferred>();
    return *steps;
}
// Given and not yet run, those being run included.
std::atomic<size_t> gOutstanding{0};
// A drain is running steps; another drain asked it to look again.
std::atomic<bool> gRunning{false};
std::atomic<bool> gRunAgain{false};

std::mutex gRegistryLock;  // guards the slots' ownership changes and the list's growth
std::atomic<DriverCallSlot*> gSlots{nullptr};

// Registers the process for the expedited barrier, once; without it both sides fence.
void registerBarrierOnce() {
    static const bool registered = [] {
        const bool ok =
            syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        gExpedited.store(ok, std::memory_order_seq_cst);
        if (!ok) gEpoch.fetch_or(kWindowsFence, std::memory_order_seq_cst);
        return ok;
    }();
    (void)registered;
}

// Every window opened before this returns is seen open by the loads that follow, or sees every
// store made before it.
void processBarrier() {
    registerBarrierOnce();
    if (gExpedited.load(std::memory_order_relaxed) &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return;
    }
    fullFence();
}

// The epoch of the oldest open window, or the highest value when none is open.
uint64_t oldestOpenWindow() {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (DriverCallSlot* s = gSlots.load(std::memory_order_acquire); s; s = s->next) {
        const uint64_t epoch = s->epoch.load(std::memory_order_acquire);
        if (epoch != 0 && epoch < oldest) oldest = epoch;
    }
    return oldest;
}

thread_local DriverCallSlot* tSlot = nullptr;
// The depth of RunPastDriverCallsAtOnce scopes on this thread.
thread_local int tAtOnce = 0;
// The depth of DrainPastDriverCallsBatch scopes on this thread.
thread_local int tBatch = 0;

// Gives the thread's slot back when the thread ends.
struct SlotReturn {
    ~SlotReturn() {
        if (!tSlot) return;
        std::lock_guard<std::mutex> hold(gRegistryLock);
        tSlot->epoch.store(0, std::memory_order_release);
        tSlot->owned.store(false, std::memory_order_relaxed);
        tSlot = nullptr;
    }
};

DriverCallSlot* registerSlot() {
    registerBarrierOnce();
    std::lock_guard<std::mutex> hold(gRegistryLock);
    for (DriverCallSlot* s = gSlots.load(std::memory_order_relaxed); s; s = s->next) {
        if (!s->owned.load(std::memory_order_relaxed)) {
            s->owned.store(true, std::memory_order_relaxed);
            return s;
        }
    }
    auto* slot = new DriverCallSlot();
    slot->owned.store(true, std::memory_order_relaxed);
    slot->next = gSlots.load(std::memory_order_relaxed);
    gSlots.store(slot, std::memory_order_release);
    return slot;
}

// One pass under the global lock: tags what is new, and takes out, in order, what no window
// holds back. False when nothing was taken.
bool takeReady(std::vector<std::function<void()>>* ready) {
    std::lock_guard<DecoderStateLock> hold(decoderStateLock());
    std::deque<Deferred>& steps = deferred();
    if (steps.empty()) {
        gDrainAbove.store(0, std::memory_order_relaxed);
        return false;
    }
    const uint64_t tag = gEpoch.fetch_add(kEpochStep, std::memory_order_seq_cst) + kEpochStep;
    for (Deferred& d : steps) {
        if (d.tag == kUntagged) d.tag = tag;
    }
    processBarrier();
    uint64_t oldest = oldestOpenWindow();
    if (steps.back().tag > oldest) {
        // Some wait: the windows in the way learn it, and one that closed meanwhile either saw
        // that or is seen closed now.
        gDrainAbove.store(steps.back().tag, std::memory_order_seq_cst);
        processBarrier();
        oldest = oldestOpenWindow();
    }
    while (!steps.empty() && steps.front().tag <= oldest) {
        ready->push_back(std::move(steps.front().step));
        steps.pop_front();
    }
    gDrainAbove.store(steps.empty() ? 0 : steps.back().tag, std::memory_order_relaxed);
    return !ready->empty();
}

}  // namespace

namespace driver_call_detail {
void drainFromWindow() { drainPastDriverCallsOrBatch(); }
}  // namespace driver_call_detail

DriverCallSlot* threadDriverCallSlot() {
    if (tSlot) [[likely]] return tSlot;
    tSlot = registerSlot();
    static thread_local SlotReturn giveBack;
    (void)giveBack;
    return tSlot;
}

RunPastDriverCallsAtOnce::RunPastDriverCallsAtOnce() { ++tAtOnce; }
RunPastDriverCallsAtOnce::~RunPastDriverCallsAtOnce() { --tAtOnce; }

DrainPastDriverCallsBatch::DrainPastDriverCallsBatch() { ++tBatch; }
DrainPastDriverCallsBatch::~DrainPastDriverCallsBatch() {
    if (--tBatch == 0) drainPastDriverCalls();
}

void drainPastDriverCallsOrBatch() {
    if (tBatch == 0) drainPastDriverCalls();
}

void runPastDriverCalls(std::function<void()> step) {
    if (!step) return;
    if (tAtOnce > 0) return step();
    const bool locked = decoderStateLock().heldByCaller();
    {
        std::lock_guard<DecoderStateLock> hold(decoderStateLock());
        gOutstanding.fetch_add(1, std::memory_order_relaxed);
        deferred().push_back(Deferred{std::move(step), kUntagged});
        // Until its drain: any window's exit may run it.
        gDrainAbove.store(std::numeric_limits<uint64_t>::max(), std::memory_order_relaxed);
    }
    if (!locked) drainPastDriverCallsOrBatch();
}

void drainPastDriverCalls() {
    if (gOutstanding.load(std::memory_order_acquire) == 0) return;
    for (;;) {
        // One thread runs steps at a time, in the order given: a step that ran may have let a
        // later one be given (a device's after its pool's), which must not overtake it. Another
        // drain meanwhile, or one from inside a step, asks the running one to look again.
        gRunAgain.store(true, std::memory_order_seq_cst);
        bool idle = false;
        if (!gRunning.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
        while (gRunAgain.exchange(false, std::memory_order_acq_rel)) {
            std::vector<std::function<void()>> ready;
            while (takeReady(&ready)) {
                for (std::function<void()>& step : ready) {
                    step();
                    step = nullptr;
                    gOutstanding.fetch_sub(1, std::memory_order_acq_rel);
                }
                ready.clear();
            }
        }
        gRunning.store(false, std::memory_order_seq_cst);
        if (!gRunAgain.load(std::memory_order_seq_cst)) return;
    }
}

void waitPastDriverCalls() {
    for (;;) {
        drainPastDriverCalls();
        if (gOutstanding.load(std::memory_order_acquire) == 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

size_t stepsPastDriverCalls() { return gOutstanding.load(std::memory_order_acquire); }

}  // namespace zandle_vk
