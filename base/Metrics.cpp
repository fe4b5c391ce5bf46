#include "base/Metrics.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "base/HangEventMetadata.h"
#include "base/Log.h"

namespace tavoro::base {
namespace {

constexpr uint64_t kHangEventsPerWindow = 10;
constexpr auto kHangWindow = std::chrono::seconds(60);

template <typename Fn, typename... Args>
void callSlot(const std::atomic<Fn>& slot, Args... args) {
    if (Fn fn = slot.load(std::memory_order_acquire)) fn(args...);
}

// Metric codes by hang type; a type outside 0..2 sends no metric.
std::optional<int64_t> hangCode(const cindra::HangEventMetadata* m, bool unhang) {
    if (!m) return std::nullopt;
    switch (m->hangType) {
        case cindra::kHangTypeRenderThread:
            return unhang ? kMetricRenderThreadUnhang : kMetricRenderThreadHang;
        case cindra::kHangTypeSyncThread:
            return unhang ? kMetricSyncThreadUnhang : kMetricSyncThreadHang;
        case cindra::kHangTypeOther:
            return unhang ? kMetricOtherUnhang : kMetricOtherHang;
        default:
            return std::nullopt;
    }
}

std::vector<std::pair<std::string, std::string>> hangAnnotations(const cindra::HangEventMetadata& m) {
    auto s = [](const char* p) { return std::string(p ? p : ""); };
    char thread[64];
    std::snprintf(thread, sizeof(thread), "%u (0x%x)", m.threadId, m.threadId);
    std::vector<std::pair<std::string, std::string>> out = {
        {"nimbrel_hang_file", s(m.file)},
        {"nimbrel_hang_function", s(m.function)},
        {"nimbrel_hang_line", std::to_string(m.line)},
        {"nimbrel_hang_msg", s(m.msg)},
        {"nimbrel_hang_thread", thread},
    };
    if (m.data) {
        for (const auto& kv : *m.data) out.push_back(kv);
    }
    return out;
}

void reportHang(const HangMetric& e) {
    auto setAnnotation = metricsCallbacks().setAnnotation.load(std::memory_order_acquire);
    std::vector<std::pair<std::string, std::string>> annotations;
    if (setAnnotation && e.metadata) {
        annotations = hangAnnotations(*e.metadata);
        for (const auto& [k, v] : annotations) setAnnotation(k.c_str(), v.c_str());
    }
    ERR("Logging hang event. Number of tasks already hung: %d", static_cast<int>(e.otherHungTasks));
    if (e.metadata) e.metadata->log();
    if (auto code = hangCode(e.metadata, false)) {
        callSlot(metricsCallbacks().addInstantEventWithMetric, *code, e.otherHungTasks);
    }
    for (const auto& kv : annotations) setAnnotation(kv.first.c_str(), "");
}

void reportUnhang(const UnhangMetric& e) {
    ERR("Logging unhang event. Hang time: %d ms", static_cast<int>(e.hungMs));
    if (e.metadata) e.metadata->log();
    if (auto code = hangCode(e.metadata, true)) {
        callSlot(metricsCallbacks().addInstantEventWithMetric, *code, e.hungMs);
    }
}

void reportAbort(const AbortMetric& e) {
    callSlot(metricsCallbacks().addInstantEventWithDescriptor, int64_t{kMetricAbort}, e.abortCode);
    auto setAnnotation = metricsCallbacks().setAnnotation.load(std::memory_order_acquire);
    if (!setAnnotation) return;
    auto s = [](const char* p) { return p ? p : ""; };
    setAnnotation("nimbrel_abort_file", s(e.file));
    setAnnotation("nimbrel_abort_function", s(e.function));
    setAnnotation("nimbrel_abort_line", std::to_string(e.line).c_str());
    setAnnotation("nimbrel_abort_code", std::to_string(e.abortCode).c_str());
    setAnnotation("nimbrel_abort_msg", s(e.msg));
}

}  // namespace

MetricsCallbackSlots& metricsCallbacks() {
    static MetricsCallbackSlots slots;
    return slots;
}

bool installMetricsCallback(uint64_t key, void* function) {
    auto& slots = metricsCallbacks();
    switch (key) {
        case METRICS_CALLBACK_ADD_INSTANT_EVENT:
            slots.addInstantEvent.store(reinterpret_cast<add_instant_event_t>(function));
            return true;
        case METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR:
            slots.addInstantEventWithDescriptor.store(
                reinterpret_cast<add_instant_event_with_descriptor_t>(function));
            return true;
        case METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC:
            slots.addInstantEventWithMetric.store(
                reinterpret_cast<add_instant_event_with_metric_t>(function));
            return true;
        case METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT:
            slots.addVulkanOutOfMemoryEvent.store(
                reinterpret_cast<add_vulkan_out_of_memory_event_t>(function));
            return true;
        case METRICS_CALLBACK_SET_ANNOTATION:
            slots.setAnnotation.store(reinterpret_cast<set_annotation_t>(function));
            return true;
        case METRICS_CALLBACK_ABORT:
            if (function) {
                auto abortFn = reinterpret_cast<void (*)()>(function);
                setDieFunction(std::function<void()>(abortFn));
            }
            return true;
        default:
            return false;
    }
}

RateLimiter::RateLimiter(std::string name, uint64_t maxEvents, Clock::duration window,
                         NowFunction now)
    : mName(std::move(name)),
      mMaxEvents(maxEvents),
      mWindow(window),
      mNow(now ? std::move(now) : NowFunction(&Clock::now)),
      mWindowStart(mNow()) {}

bool RateLimiter::tryAcquire() {
    const auto now = mNow();
    if (now - mWindowStart > mWindow) {
        mWindowStart = now;
        if (mEvents > mMaxEvents) {
            WARN("Previously dropped %u %s events", static_cast<unsigned>(mEvents - mMaxEvents),
                 mName.c_str());
        }
        mEvents = 1;
    } else {
        ++mEvents;
    }
    if (mEvents == mMaxEvents) {
        WARN("Reached %s events rate limiting threshold", mName.c_str());
    }
    return mEvents <= mMaxEvents;
}

MetricsLoggerImpl::MetricsLoggerImpl(RateLimiter::NowFunction now)
    : mHangLimiter("GraphicsHang", kHangEventsPerWindow, kHangWindow, now),
      mUnhangLimiter("GraphicsUnHang", kHangEventsPerWindow, kHangWindow, now) {}

void MetricsLoggerImpl::recordEvent(MetricEventType event) {
    auto& slots = metricsCallbacks();
    struct Visitor {
        MetricsLoggerImpl& self;
        MetricsCallbackSlots& slots;
        void operator()(const std::monostate&) { ERR("MetricEventType not initialized"); }
        void operator()(const BadPacketLengthMetric& e) {
            callSlot(slots.addInstantEventWithMetric, int64_t{kMetricBadPacketLength}, e.len);
        }
        void operator()(const DuplicateSequenceMetric& e) {
            callSlot(slots.addInstantEventWithDescriptor, int64_t{kMetricDuplicateSequence},
                     e.opcode);
        }
        void operator()(const RenderingStalledMetric&) {
            callSlot(slots.addInstantEvent, int64_t{kMetricRenderingStalled});
        }
        void operator()(const RenderingResumedMetric& e) {
            callSlot(slots.addInstantEventWithMetric, int64_t{kMetricRenderingResumed},
                     e.timeWithoutUpdatesMs);
        }
        void operator()(const HangMetric& e) {
            if (self.mHangLimiter.tryAcquire()) reportHang(e);
        }
        void operator()(const UnhangMetric& e) {
            if (self.mUnhangLimiter.tryAcquire()) reportUnhang(e);
        }
        void operator()(const VulkanOutOfMemoryMetric& e) {
            callSlot(slots.addVulkanOutOfMemoryEvent, e.vkResultCode, e.opCode.value_or(0u),
                     e.function, e.line.value_or(0u), e.allocationSize.value_or(uint64_t{0}),
                     !e.opCode.has_value(), e.allocationSize.has_value());
        }
        void operator()(const AbortMetric& e) { reportAbort(e); }
    };
    std::visit(Visitor{*this, slots}, event);
}

void MetricsLoggerImpl::annotateCrash(const char* key, const char* value) {
    callSlot(metricsCallbacks().setAnnotation, key, value);
}

std::unique_ptr<MetricsLogger> CreateMetricsLogger() { return std::make_unique<MetricsLoggerImpl>(); }

}  // namespace tavoro::base
