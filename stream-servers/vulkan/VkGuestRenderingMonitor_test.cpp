// The guest rendering monitor's readings: stalls of ten unchanged polls, their end, and values
// that never count.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VkGuestRenderingMonitor.h"

namespace {

using zandle_vk::GuestRenderingMonitor;

// Keeps the stall events as "stalled" and "resumed <ms>".
class EventLog : public tavoro::base::MetricsLogger {
public:
    // The vector is borrowed and must outlive the monitor that owns this log.
    explicit EventLog(std::vector<std::string>* events) : mEvents(events) {}
    void recordEvent(tavoro::base::MetricEventType event) override {
        if (std::holds_alternative<tavoro::base::RenderingStalledMetric>(event)) {
            mEvents->push_back("stalled");
        } else if (auto* resumed = std::get_if<tavoro::base::RenderingResumedMetric>(&event)) {
            mEvents->push_back("resumed " + std::to_string(resumed->timeWithoutUpdatesMs));
        }
    }
    void annotateCrash(const char*, const char*) override {}

private:
    std::vector<std::string>* mEvents;
};

// The watched value at each poll, in order.
std::vector<std::string> eventsFor(const std::vector<uint64_t>& values) {
    std::vector<std::string> events;
    // The thread is not started: the loop below calls poll itself, so each value gets exactly one
    // reading and no time passes.
    GuestRenderingMonitor monitor(std::make_unique<EventLog>(&events));
    uint64_t timestamp = 0;
    monitor.watchTimestamp(&timestamp);
    for (uint64_t v : values) {
        timestamp = v;
        monitor.poll();
    }
    monitor.unwatchTimestamp(&timestamp);
    return events;
}

std::vector<uint64_t> repeated(uint64_t value, size_t polls) {
    return std::vector<uint64_t>(polls, value);
}

// Takes the first list by value, so the joined result is a copy and the operands stay as they
// were.
std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GuestRenderingMonitor, TenUnchangedPollsAreOneStallAndTheNextChangeEndsIt) {
    using Events = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<uint64_t> values;
        Events expected;
    };
    // The monitor starts from a last value of 0, so the first non-zero reading is progress and a
    // stall needs eleven equal readings. With sixteen fives, fifteen are unchanged: the tenth of
    // them records the stall, and the 6 then reports 15 x 1000 ms. With ten fives only nine are
    // unchanged, so the 6 resets the count silently.
    const std::vector<Case> cases = {
        // The first reading of 5 is progress; then ten unchanged ones.
        {"ten unchanged", repeated(5, 11), {"stalled"}},
        {"fifteen, then a change", repeated(5, 16) + std::vector<uint64_t>{6},
         {"stalled", "resumed 15000"}},
        {"nine, then a change", repeated(5, 10) + std::vector<uint64_t>{6}, {}},
        {"zero never counts", repeated(0, 20), {}},
        // Zero neither counts nor resets: 5 more unchanged polls after it make the ten.
        {"zero in between", repeated(5, 6) + repeated(0, 10) + repeated(5, 5), {"stalled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, eventsFor(c.values));
    }
}

TEST(GuestRenderingMonitor, ReadsTheLargestWatchedValueAndWarnsOfAnUnwatchedOne) {
    std::vector<std::string> events;
    GuestRenderingMonitor monitor(std::make_unique<EventLog>(&events));
    // With nothing watched the result is 0, which poll takes as no reading.
    EXPECT_EQ(0u, monitor.getMaxTimestamp());
    uint64_t a = 7, b = 9;
    monitor.watchTimestamp(&a);
    monitor.watchTimestamp(&b);
    EXPECT_EQ(9u, monitor.getMaxTimestamp());
    monitor.unwatchTimestamp(&b);
    EXPECT_EQ(7u, monitor.getMaxTimestamp());
    testing::internal::CaptureStderr();
    // A null pointer was not added to the set, so the erase finds nothing and the error line is
    // printed; the pointer itself is not read.
    monitor.unwatchTimestamp(nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("unwatching timestamp")) << log;
}

// The thread polls after each (injected) sleep of a second until stopped.
TEST(GuestRenderingMonitor, TheThreadPollsAfterEachOneSecondSleep) {
    std::vector<std::string> events;
    std::mutex lock;
    std::condition_variable changed;
    int sleeps = 0;
    uint64_t timestamp = 3;
    // The sleep callback needs the monitor's address before the monitor exists, so it goes through
    // this pointer, which is set before the thread starts.
    GuestRenderingMonitor* self = nullptr;
    GuestRenderingMonitor monitor(
        std::make_unique<EventLog>(&events), [&](std::chrono::milliseconds ms) {
            EXPECT_EQ(std::chrono::milliseconds(1000), ms);
            std::lock_guard<std::mutex> hold(lock);
            // The twelfth sleep asks for the stop, and main checks for it right after sleeping, so
            // that sleep has no poll. The eleven polls before it give one reading of progress and
            // ten unchanged, which is exactly one stall.
            if (++sleeps == 12) {
                self->stop();
                changed.notify_all();
            }
        });
    self = &monitor;
    monitor.watchTimestamp(&timestamp);
    ASSERT_TRUE(monitor.start());
    {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate also covers the case where the twelfth sleep finished before this wait
        // began.
        changed.wait(hold, [&] { return sleeps == 12; });
    }
    // The thread adds to the events without taking this test's lock, so they can be read only
    // after it has been joined.
    monitor.wait();
    EXPECT_EQ((std::vector<std::string>{"stalled"}), events);  // 11 polls of one value
    monitor.unwatchTimestamp(&timestamp);
}

}  // namespace
