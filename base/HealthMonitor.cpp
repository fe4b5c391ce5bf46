/*
 * Instantiates the monitor template for the steady and test clocks, which the header declares
 * extern, and supplies its serial counter and factory.
 */
#include "base/HealthMonitor.h"

namespace cindra {

namespace health_detail {
uint64_t nextMonitorSerial() {
    static std::atomic<uint64_t> serial{0};
    // Serials start at 1: a thread's LastQueue holds 0 while it has no queue to return.
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace health_detail

template class HealthMonitor<std::chrono::steady_clock>;
template class HealthMonitor<tavoro::base::TestClock>;

std::unique_ptr<HealthMonitor<>> CreateHealthMonitor(tavoro::base::MetricsLogger& logger,
                                                     uint64_t heartbeatMs) {
    INFO("HealthMonitor enabled.");
    return std::make_unique<HealthMonitor<>>(logger, heartbeatMs, kDefaultMaxQueuedHealthEvents);
}

}  // namespace cindra
