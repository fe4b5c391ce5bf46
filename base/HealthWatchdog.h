#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/HangEventMetadata.h"
#include "base/HealthMonitor.h"

namespace cindra {

inline constexpr uint32_t kDefaultHealthWatchdogTimeoutMs = 5000;

// A health monitor of any clock, or none. Converts implicitly from a monitor pointer or nullptr.
// Two words, so it is handed over in registers.
class HealthMonitorRef {
public:
    // What a task without a parent names as its parent.
    static constexpr uint64_t kNoParent = HealthMonitor<>::kNoParent;

    HealthMonitorRef() = default;
    HealthMonitorRef(std::nullptr_t) {}  // NOLINT: implicit by design
    template <class Clock>
    HealthMonitorRef(HealthMonitor<Clock>* monitor)  // NOLINT: implicit by design
        : mMonitor(monitor), mOps(&kOps<Clock>) {}

    explicit operator bool() const { return mMonitor != nullptr; }
    // Identifies the monitor (its address).
    const void* key() const { return mMonitor; }

    // `metadata` (moved from) may be null: the task is reported without a record; the callback
    // may be empty.
    // The system's monitor (over the steady clock) is called directly.
    uint64_t beginTask(HangEventMetadata* metadata, OnHangCallback&& onHangCallback,
                       uint64_t timeoutMs, uint64_t parentId) const {
        if (mOps == &kOps<std::chrono::steady_clock>) {
            return beginOn<std::chrono::steady_clock>(mMonitor, metadata, std::move(onHangCallback),
                                                      timeoutMs, parentId);
        }
        return mOps->begin(mMonitor, metadata, std::move(onHangCallback), timeoutMs, parentId);
    }
    void endTask(uint64_t id) const {
        if (mOps == &kOps<std::chrono::steady_clock>) {
            endOn<std::chrono::steady_clock>(mMonitor, id);
        } else {
            mOps->end(mMonitor, id);
        }
    }
    // HealthMonitor::beginWatch / endWatch.
    bool beginWatch(const HealthWatchSite* site, const char* function, int32_t line,
                    const HealthWatchFacts* facts = nullptr) const {
        if (mOps == &kOps<std::chrono::steady_clock>) {
            return beginWatchOn<std::chrono::steady_clock>(mMonitor, site, function, line, facts);
        }
        return mOps->beginWatch(mMonitor, site, function, line, facts);
    }
    // HealthMonitor::renewWatch.
    bool renewWatch(const HealthWatchFacts* facts) const {
        if (mOps == &kOps<std::chrono::steady_clock>) {
            return renewWatchOn<std::chrono::steady_clock>(mMonitor, facts);
        }
        return mOps->renewWatch(mMonitor, facts);
    }
    // HealthMonitor::touchTask.
    void touchTask(uint64_t id) const { mOps->touch(mMonitor, id); }
    void endWatch() const {
        if (mOps == &kOps<std::chrono::steady_clock>) {
            endWatchOn<std::chrono::steady_clock>(mMonitor);
        } else {
            mOps->endWatch(mMonitor);
        }
    }

private:
    struct Ops {
        uint64_t (*begin)(void*, HangEventMetadata*, OnHangCallback&&, uint64_t, uint64_t);
        void (*end)(void*, uint64_t);
        bool (*beginWatch)(void*, const HealthWatchSite*, const char*, int32_t,
                           const HealthWatchFacts*);
        void (*endWatch)(void*);
        void (*touch)(void*, uint64_t);
        bool (*renewWatch)(void*, const HealthWatchFacts*);
    };

    template <class Clock>
    static uint64_t beginOn(void* monitor, HangEventMetadata* metadata,
                            OnHangCallback&& onHangCallback, uint64_t timeoutMs,
                            uint64_t parentId) {
        static_assert(HealthMonitor<Clock>::kNoParent == kNoParent);
        return static_cast<HealthMonitor<Clock>*>(monitor)->beginWith(
            metadata, std::move(onHangCallback), timeoutMs, parentId);
    }
    template <class Clock>
    static void endOn(void* monitor, uint64_t id) {
        static_cast<HealthMonitor<Clock>*>(monitor)->endTask(id);
    }
    template <class Clock>
    static bool beginWatchOn(void* monitor, const HealthWatchSite* site, const char* function,
                             int32_t line, const HealthWatchFacts* facts) {
        return static_cast<HealthMonitor<Clock>*>(monitor)->beginWatch(site, function, line,
                                                                        facts);
    }
    template <class Clock>
    static bool renewWatchOn(void* monitor, const HealthWatchFacts* facts) {
        return static_cast<HealthMonitor<Clock>*>(monitor)->renewWatch(facts);
    }
    template <class Clock>
    static void touchOn(void* monitor, uint64_t id) {
        static_cast<HealthMonitor<Clock>*>(monitor)->touchTask(id);
    }
    template <class Clock>
    static void endWatchOn(void* monitor) {
        static_cast<HealthMonitor<Clock>*>(monitor)->endWatch();
    }
    template <class Clock>
    static constexpr Ops kOps = {&beginOn<Clock>,    &endOn<Clock>,   &beginWatchOn<Clock>,
                                 &endWatchOn<Clock>, &touchOn<Clock>, &renewWatchOn<Clock>};

    void* mMonitor = nullptr;
    const Ops* mOps = nullptr;
};

// Makes the enclosing scope a monitored task. Watchdogs of one monitor created on one thread nest:
// the newest live one is the parent of the next. They must end on their own thread, innermost
// first; anything else ends the process. With no monitor the watchdog does nothing.
class HealthWatchdog {
public:
    HealthWatchdog(HealthMonitorRef monitor, std::unique_ptr<HangEventMetadata> metadata,
                   std::optional<OnHangCallback> onHangCallback = std::nullopt,
                   uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);
    // Takes the metadata over (moves from it); nothing is allocated for it.
    HealthWatchdog(HealthMonitorRef monitor, HangEventMetadata&& metadata,
                   std::optional<OnHangCallback> onHangCallback = std::nullopt,
                   uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);
    // The same with a callback (which may be empty) handed over without an optional around it.
    HealthWatchdog(HealthMonitorRef monitor, HangEventMetadata&& metadata,
                   OnHangCallback&& onHangCallback,
                   uint32_t timeoutMs = kDefaultHealthWatchdogTimeoutMs);
    ~HealthWatchdog();

    HealthWatchdog(const HealthWatchdog&) = delete;
    HealthWatchdog& operator=(const HealthWatchdog&) = delete;

    // The monitor's id of this task; absent without a monitor.
    std::optional<uint64_t> taskId() const { return mTaskId; }

private:
    void begin(HangEventMetadata* metadata, OnHangCallback&& onHangCallback, uint32_t timeoutMs);
    void checkedStackPop();

    std::optional<uint64_t> mTaskId;
    HealthMonitorRef mMonitor;
    uint32_t mOriginThreadId;
    // The creating thread's id stack for the monitor, found again at the end on that thread.
    std::vector<uint64_t>* mStack = nullptr;
};

// Makes the enclosing scope a watch of the monitor (HealthMonitor::beginWatch): for short calls
// made very often. Ends on its own thread. With no monitor, or inside another watch of the
// thread, it does nothing.
class HealthWatch {
public:
    HealthWatch() = default;
    HealthWatch(HealthMonitorRef monitor, const HealthWatchSite& site, const char* function,
                int32_t line) {
        begin(monitor, site, function, line);
    }
    ~HealthWatch() { end(); }
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    // Opens the watch, once, unless it is open.
    void begin(HealthMonitorRef monitor, const HealthWatchSite& site, const char* function,
               int32_t line, const HealthWatchFacts* facts = nullptr) {
        if (mOpen) return;
        mMonitor = monitor;
        mOpen = monitor && monitor.beginWatch(&site, function, line, facts);
    }
    // Ends the open watch and opens the next one of the same site and place with `facts`
    // (HealthMonitor::renewWatch); false, and nothing watched, when it is not open.
    bool renew(const HealthWatchFacts* facts) {
        if (mOpen) mOpen = mMonitor.renewWatch(facts);
        return mOpen;
    }
    // Ends it early (the destructor ends it otherwise).
    void end() {
        if (mOpen) mMonitor.endWatch();
        mOpen = false;
    }
    // Whether this scope is the thread's open watch.
    bool open() const { return mOpen; }

private:
    HealthMonitorRef mMonitor;
    bool mOpen = false;
};

// Touches the newest live watchdog of the monitor on the calling thread, if there is one: for
// work that reports its own progress through watches, which touch no task.
void touchInnermostWatchdog(HealthMonitorRef monitor);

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
