/*
 * Turns hang and unhang metrics into plain records and stores them, with crash annotations, behind
 * one mutex. The metadata is reached through pointers that belong to the caller, so its text and
 * annotations are copied during the call. Readers get copies of the lists.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/HangEventMetadata.h"
#include "base/Metrics.h"

namespace nimbrel::testing {

// A metrics logger that keeps a copy of every hang and unhang event and of every crash
// annotation it is given.
class RecordingMetricsLogger : public tavoro::base::MetricsLogger {
public:
    struct Event {
        bool hang;  // false: unhang
        uint64_t taskId;
        int64_t otherHungTasks;
        int64_t hungMs;  // unhang only
        std::string msg;
        int32_t hangType;
        cindra::HangAnnotations annotations;
    };

    // The metric variant is taken apart before the lock is taken, so the mutex covers the append
    // alone.
    void recordEvent(tavoro::base::MetricEventType event) override {
        Event e{};
        const cindra::HangEventMetadata* metadata = nullptr;
        if (auto* hang = std::get_if<tavoro::base::HangMetric>(&event)) {
            e = Event{true, hang->taskId, hang->otherHungTasks, 0, {}, 0, {}};
            metadata = hang->metadata;
        } else if (auto* unhang = std::get_if<tavoro::base::UnhangMetric>(&event)) {
            e = Event{false, unhang->taskId, unhang->otherHungTasks, unhang->hungMs, {}, 0, {}};
            metadata = unhang->metadata;
        } else {
            // Metrics of other kinds leave no record.
            return;
        }
        // Without metadata the event keeps an empty msg, hangType 0 and default annotations; a
        // null msg likewise becomes an empty string.
        if (metadata) {
            e.msg = metadata->msg ? metadata->msg : "";
            e.hangType = metadata->hangType;
            if (metadata->data) e.annotations = *metadata->data;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(std::move(e));
    }
    void annotateCrash(const char* key, const char* value) override {
        std::lock_guard<std::mutex> lock(mLock);
        mAnnotations.emplace_back(key, value);
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }

    // {key, value} in the order given.
    std::vector<std::pair<std::string, std::string>> annotations() {
        std::lock_guard<std::mutex> lock(mLock);
        return mAnnotations;
    }

private:
    std::mutex mLock;
    std::vector<Event> mEvents;
    std::vector<std::pair<std::string, std::string>> mAnnotations;
};

}  // namespace nimbrel::testing
