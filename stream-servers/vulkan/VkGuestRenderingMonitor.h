#pragma once

// Notices when the GPU stops completing the guest's Vulkan work. Every device has a mapped 8-byte
// buffer into which the end of each primary command buffer copies the timestamp the previous one
// wrote when it finished. Once a second the monitor reads the largest of those values; ten
// readings without change log a stall and record its metric, and the next change logs and records
// how long it lasted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/Metrics.h"
#include "base/Thread.h"

namespace zandle_vk {

class GuestRenderingMonitor : public tavoro::base::Thread {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static constexpr int32_t kStallPolls = 10;
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    // The process's monitor, made and started on the first call; never destroyed.
    static GuestRenderingMonitor* get();

    // A monitor that records its events through `metrics` and sleeps through `sleep` (the
    // thread's own sleep when empty). Not started.
    explicit GuestRenderingMonitor(std::unique_ptr<tavoro::base::MetricsLogger> metrics,
                                   Sleep sleep = {});
    ~GuestRenderingMonitor() override;

    void watchTimestamp(uint64_t* location);
    // A location that is not watched gives an error line.
    void unwatchTimestamp(uint64_t* location);
    // The largest watched value, 0 with none.
    uint64_t getMaxTimestamp();

    // One reading (what the thread does after each sleep).
    void poll();
    // Ends the thread after its current sleep (tests; the process's monitor runs until exit).
    void stop();

    intptr_t main() override;

private:
    std::mutex mLock;  // guards mWatched
    std::unordered_set<uint64_t*> mWatched;
    std::unique_ptr<tavoro::base::MetricsLogger> mMetrics;
    Sleep mSleep;
    std::atomic<bool> mStop{false};
    // The thread's state (poll runs on one thread at a time).
    uint64_t mLast = 0;
    int32_t mStalledPolls = 0;
};

}  // namespace zandle_vk
