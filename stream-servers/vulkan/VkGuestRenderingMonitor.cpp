/*
 * Runs a thread that compares the largest watched GPU timestamp with the one accepted by an
 * earlier poll, and reports when it stalls and when it moves again. The watched addresses sit in a
 * set behind one mutex, so they can be added and removed from other threads while the monitor
 * polls. An address must be unwatched before its memory goes away, because each poll reads through
 * every address in the set.
 */
#include "stream-servers/vulkan/VkGuestRenderingMonitor.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/Log.h"

namespace zandle_vk {

namespace {
// The GPU writes the value through a copy while this reads it: a relaxed atomic read is enough,
// as a stale value only delays the reading by one poll.
uint64_t readWatched(uint64_t* location) {
    return std::atomic_ref<uint64_t>(*location).load(std::memory_order_relaxed);
}
}  // namespace

GuestRenderingMonitor* GuestRenderingMonitor::get() {
    static GuestRenderingMonitor* const sMonitor = [] {
        auto* monitor = new GuestRenderingMonitor(tavoro::base::CreateMetricsLogger());
        monitor->start();
        return monitor;
    }();
    return sMonitor;
}

GuestRenderingMonitor::GuestRenderingMonitor(std::unique_ptr<tavoro::base::MetricsLogger> metrics,
                                             Sleep sleep)
    : tavoro::base::Thread(tavoro::base::kThreadFlagMaskSignals, 0, std::nullopt),
      mMetrics(std::move(metrics)),
      mSleep(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); })) {
}

// The thread uses the members, so it has to be joined here, before they are destroyed.
GuestRenderingMonitor::~GuestRenderingMonitor() {
    stop();
    wait();
    std::lock_guard<std::mutex> hold(mLock);
    mWatched.clear();
}

void GuestRenderingMonitor::watchTimestamp(uint64_t* location) {
    std::lock_guard<std::mutex> hold(mLock);
    mWatched.insert(location);
}

// Takes the lock that getMaxTimestamp holds while reading, so once this returns no poll is still
// using the location.
void GuestRenderingMonitor::unwatchTimestamp(uint64_t* location) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mWatched.erase(location) == 0) {
        ERR("GuestRenderingMonitor: Warning - unwatching timestamp %p which isn't being watched",
            static_cast<void*>(location));
    }
}

uint64_t GuestRenderingMonitor::getMaxTimestamp() {
    std::lock_guard<std::mutex> hold(mLock);
    uint64_t largest = 0;
    for (uint64_t* location : mWatched) largest = std::max(largest, readWatched(location));
    return largest;
}

void GuestRenderingMonitor::poll() {
    const uint64_t largest = getMaxTimestamp();
    if (largest == 0) return;  // nothing written yet, or no device
    if (largest == mLast) {
        // Testing for equality reports a stall once, at the tenth unchanged poll, while the count
        // runs on to measure its full length.
        if (++mStalledPolls == kStallPolls) {
            INFO("GuestRenderingMonitor: no GPU updates for %d seconds", mStalledPolls);
            mMetrics->recordEvent(tavoro::base::RenderingStalledMetric{});
        }
        return;
    }
    if (mStalledPolls >= kStallPolls) {
        INFO("GuestRenderingMonitor: GPU processing data again after %d seconds without updates.",
             mStalledPolls);
        mMetrics->recordEvent(
            tavoro::base::RenderingResumedMetric{static_cast<int64_t>(mStalledPolls) * 1000});
    }
    // Any different value counts as progress, even a smaller one left after the largest location
    // was unwatched.
    mLast = largest;
    mStalledPolls = 0;
}

void GuestRenderingMonitor::stop() { mStop.store(true, std::memory_order_release); }

intptr_t GuestRenderingMonitor::main() {
    while (!mStop.load(std::memory_order_acquire)) {
        mSleep(kPollInterval);
        // A stop requested during the sleep ends the thread without another poll.
        if (mStop.load(std::memory_order_acquire)) break;
        poll();
    }
    return 0;
}

}  // namespace zandle_vk
