#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace cindra {
struct HangEventMetadata;
}

namespace tavoro::base {

// Host metrics callbacks, filled by start-up from the stream_renderer_init parameters
// 1024..1028. An empty slot makes the forwarding a no-op.
using add_instant_event_t = void (*)(int64_t eventCode);
using add_instant_event_with_descriptor_t = void (*)(int64_t eventCode, int64_t descriptor);
using add_instant_event_with_metric_t = void (*)(int64_t eventCode, int64_t metricValue);
using add_vulkan_out_of_memory_event_t = void (*)(int64_t resultCode, uint32_t opCode,
                                                  const char* function, uint32_t line,
                                                  uint64_t allocationSize, bool opCodeAbsent,
                                                  bool allocationSizePresent);
using set_annotation_t = void (*)(const char* key, const char* value);

struct MetricsCallbackSlots {
    std::atomic<add_instant_event_t> addInstantEvent{nullptr};
    std::atomic<add_instant_event_with_descriptor_t> addInstantEventWithDescriptor{nullptr};
    std::atomic<add_instant_event_with_metric_t> addInstantEventWithMetric{nullptr};
    std::atomic<add_vulkan_out_of_memory_event_t> addVulkanOutOfMemoryEvent{nullptr};
    std::atomic<set_annotation_t> setAnnotation{nullptr};
};

// The process-wide slots.
MetricsCallbackSlots& metricsCallbacks();

// Start-up parameter keys of the metrics callbacks.
enum MetricsCallbackKey : uint64_t {
    METRICS_CALLBACK_ADD_INSTANT_EVENT = 1024,
    METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR = 1025,
    METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC = 1026,
    METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT = 1027,
    METRICS_CALLBACK_SET_ANNOTATION = 1028,
    METRICS_CALLBACK_ABORT = 1029,
};

// Stores the host function given for one start-up key in its slot (1029 becomes the die
// function of the fatal path; a null pointer installs nothing there). Returns false for a key
// that is not a metrics key.
bool installMetricsCallback(uint64_t key, void* function);

struct BadPacketLengthMetric {
    int64_t len;
};
struct DuplicateSequenceMetric {
    int64_t opcode;
};
struct RenderingStalledMetric {};
struct RenderingResumedMetric {
    int64_t timeWithoutUpdatesMs;
};
struct HangMetric {
    uint64_t taskId;
    cindra::HangEventMetadata* metadata;  // not owned
    int64_t otherHungTasks;
};
struct UnhangMetric {
    uint64_t taskId;
    cindra::HangEventMetadata* metadata;  // not owned
    int64_t hungMs;
    int64_t otherHungTasks;
};
struct VulkanOutOfMemoryMetric {
    int64_t vkResultCode;
    std::optional<uint32_t> opCode;
    const char* function = nullptr;
    std::optional<uint32_t> line;
    std::optional<uint64_t> allocationSize;
};
struct AbortMetric {
    const char* file;
    const char* function;
    const char* msg;
    int32_t line;
    int64_t abortCode;
};

using MetricEventType =
    std::variant<std::monostate, BadPacketLengthMetric, DuplicateSequenceMetric,
                 RenderingStalledMetric, RenderingResumedMetric, HangMetric, UnhangMetric,
                 VulkanOutOfMemoryMetric, AbortMetric>;

// Host metric codes.
enum MetricCode : int64_t {
    kMetricRenderingStalled = 10009,
    kMetricRenderingResumed = 10010,
    kMetricAbort = 10011,
    kMetricRenderThreadHang = 10024,
    kMetricRenderThreadUnhang = 10025,
    kMetricSyncThreadHang = 10026,
    kMetricSyncThreadUnhang = 10027,
    kMetricBadPacketLength = 10031,
    kMetricDuplicateSequence = 10032,
    kMetricOtherHang = 10034,
    kMetricOtherUnhang = 10035,
};

// Lets at most `maxEvents` events through per window.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;

    RateLimiter(std::string name, uint64_t maxEvents, Clock::duration window,
                NowFunction now = {});

    bool tryAcquire();

private:
    std::string mName;
    uint64_t mMaxEvents;
    uint64_t mEvents = 0;
    Clock::duration mWindow;
    NowFunction mNow;
    Clock::time_point mWindowStart;
};

class MetricsLogger {
public:
    virtual void recordEvent(MetricEventType event) = 0;
    virtual void annotateCrash(const char* key, const char* value) = 0;
    virtual ~MetricsLogger() = default;
};

class MetricsLoggerImpl : public MetricsLogger {
public:
    // `now` replaces the steady clock of the rate limiters (tests).
    explicit MetricsLoggerImpl(RateLimiter::NowFunction now = {});

    void recordEvent(MetricEventType event) override;
    void annotateCrash(const char* key, const char* value) override;

private:
    RateLimiter mHangLimiter;
    RateLimiter mUnhangLimiter;
};

std::unique_ptr<MetricsLogger> CreateMetricsLogger();

}  // namespace tavoro::base
