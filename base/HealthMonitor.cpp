#include "base/HealthMonitor.h"

namespace cindra {

template class HealthMonitor<std::chrono::steady_clock>;
template class HealthMonitor<tavoro::base::TestClock>;

std::unique_ptr<HealthMonitor<>> CreateHealthMonitor(tavoro::base::MetricsLogger& logger,
                                                     uint64_t heartbeatMs) {
    INFO("HealthMonitor enabled.");
    return std::make_unique<HealthMonitor<>>(logger, heartbeatMs, kDefaultMaxQueuedHealthEvents);
}

}  // namespace cindra
