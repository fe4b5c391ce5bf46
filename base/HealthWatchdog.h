#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/HangEventMetadata.h"
#include "base/HealthMonitor.h"

namespace cindra {

inline constexpr uint32_t kDefaultHealthWatchdogTimeoutMs = 5000;

// A health monitor of any clock, or none. Converts implicitly from a monitor pointer or nullptr.
class HealthMonitorRef {
public:
    HealthMonitorRef() = default;
    HealthMonitorRef(std::nullptr_t) {}  // NOLINT: implicit by design
    template <class Clock>
    HealthMonitorRef(HealthMonitor<Clock>* monitor)  // NOLINT: implicit by design
        : mMonitor(monitor), mBegin(&beginOn<Clock>), mEnd(&endOn<Clock>) {}

    explicit operator bool() const { return mMonitor != nullptr; }
    // Identifies the monitor (its address).
    const void* key() const { return mMonitor; }

    // `metadata` may be empty: the task is reported without a record.
    uint64_t beginTask(std::optional<HangEventMetadata>&& metadata,
                       std::optional<OnHangCallback>&& onHangCallback, uint64_t timeoutMs,
                       std::optional<uint64_t> parentId) const {
        return mBegin(mMonitor, std::move(metadata), std::move(onHangCallback), timeoutMs,
                      parentId);
    }
    void endTask(uint64_t id) const { mEnd(mMonitor, id); }

private:
    using BeginFn = uint64_t (*)(void*, std::optional<HangEventMetadata>&&,
                                 std::optional<OnHangCallback>&&, uint64_t,
                                 std::optional<uint64_t>);
    using EndFn = void (*)(void*, uint64_t);

    template <class Clock>
    static uint64_t beginOn(void* monitor, std::optional<HangEventMetadata>&& metadata,
                            std::optional<OnHangCallback>&& onHangCallback, uint64_t timeoutMs,
                            std::optional<uint64_t> parentId) {
        return static_cast<HealthMonitor<Clock>*>(monitor)->beginWith(
            std::move(metadata), std::move(onHangCallback), timeoutMs, parentId);
    }
    template <class Clock>
    static void endOn(void* monitor, uint64_t id) {
        static_cast<HealthMonitor<Clock>*>(monitor)->endTask(id);
    }

    void* mMonitor = nullptr;
    BeginFn mBegin = nullptr;
    EndFn mEnd = nullptr;
};

// Makes the enclosing scope a monitored task. Watchdogs of one monitor created on one thread nest:
// the newest live one is the parent of the next. They must end on their own thread, innermost
// first; anything else ends the process. With no monitor the watchdog does nothing.
class HealthWatchdog {
public:
    HealthWatchdog(HealthMonitorRef monitor, std::unique_ptr<HangEventMetadata> metadata,
                   std::optional<OnHangCallback> onHangCallback = std::nullopt,
                   uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);
    // Takes the metadata by value; nothing is allocated for it.
    HealthWatchdog(HealthMonitorRef monitor, HangEventMetadata metadata,
                   std::optional<OnHangCallback> onHangCallback = std::nullopt,
                   uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);
    ~HealthWatchdog();

    HealthWatchdog(const HealthWatchdog&) = delete;
    HealthWatchdog& operator=(const HealthWatchdog&) = delete;

    // The monitor's id of this task; absent without a monitor.
    std::optional<uint64_t> taskId() const { return mTaskId; }

private:
    void begin(std::optional<HangEventMetadata>&& metadata,
               std::optional<OnHangCallback>&& onHangCallback, uint32_t timeoutMs);
    void checkedStackPop();

    std::optional<uint64_t> mTaskId;
    HealthMonitorRef mMonitor;
    uint32_t mOriginThreadId;
};

// Describes a watched operation and builds its watchdog. Without a monitor the setters do nothing.
class HealthWatchdogBuilder {
public:
    HealthWatchdogBuilder(HealthMonitorRef monitor, const char* file, const char* function,
                          const char* message, int32_t line);
    // From a ready metadata record and a timeout.
    HealthWatchdogBuilder(HealthMonitorRef monitor, HangEventMetadata metadata,
                          uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);

    HealthWatchdogBuilder& setHangType(int32_t hangType);
    HealthWatchdogBuilder& setTimeoutMs(uint32_t timeoutMs);
    // Replaces any earlier annotation map.
    HealthWatchdogBuilder& setAnnotations(std::unique_ptr<HangAnnotations> annotations);
    HealthWatchdogBuilder& setOnHangCallback(OnHangCallback callback);

    // Hands the metadata and callback over; call once.
    std::unique_ptr<HealthWatchdog> build();

    uint32_t timeoutMs() const { return mTimeoutMs; }
    const HangEventMetadata* metadata() const { return mMetadata.get(); }

private:
    HealthMonitorRef mMonitor;
    std::unique_ptr<HangEventMetadata> mMetadata;
    uint32_t mTimeoutMs = kDefaultHealthWatchdogTimeoutMs;
    std::optional<OnHangCallback> mOnHangCallback;
};

}  // namespace cindra
