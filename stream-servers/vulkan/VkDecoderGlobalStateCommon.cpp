/*
 * Keeps a process-wide tally and throttled log of refused commands, which need no global lock, and
 * finds a device's limits through the shared records, which does.
 */
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"

#include <atomic>
#include <chrono>

#include "base/Log.h"
#include "base/Metrics.h"

namespace zandle_vk::decoder_state {

namespace {
std::atomic<uint64_t> gRefused{0};
}  // namespace

// One line per refusal, at most 20 a second; every refusal is counted.
void refuse(const char* function, const char* why) {
    gRefused.fetch_add(1, std::memory_order_relaxed);
    static std::mutex sLimiterLock;
    static tavoro::base::RateLimiter sLimiter("Vulkan command refusal", 20,
                                              std::chrono::seconds(1));
    bool log = false;
    {
        // Held for the limiter's answer alone, so threads refusing at once don't wait here for
        // each other's log write.
        std::lock_guard<std::mutex> hold(sLimiterLock);
        log = sLimiter.tryAcquire();
    }
    if (log) ERR("%s: command refused: %s", function, why);
}

uint64_t refusedCount() { return gRefused.load(std::memory_order_relaxed); }

const VkPhysicalDeviceLimits* deviceLimitsOf(const ResolvedDevice& d) {
    if (!d.record) return nullptr;
    auto it = records().physicalDeviceInfo.find(d.record->physicalDevice);
    // The result points into the record and is no copy, so it must not outlive the lock.
    return it == records().physicalDeviceInfo.end() ? nullptr : &it->second.properties.limits;
}

}  // namespace zandle_vk::decoder_state
