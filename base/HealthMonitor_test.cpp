#include "base/HealthMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/TestClock.h"
#include "tests/support/RecordingMetricsLogger.h"

namespace cindra {
namespace {

using tavoro::base::TestClock;
using TestMonitor = HealthMonitor<TestClock>;
using Events = std::vector<nimbrel::testing::RecordingMetricsLogger::Event>;

// Passes run when the test polls, and also on the real-time heartbeat or whenever events are
// queued. The tests therefore move the clock only after every event produced so far has been
// handled (passAt), so an extra pass sees nothing that the next polled pass would not.
class HealthMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { TestClock::reset(); }

    static std::unique_ptr<HangEventMetadata> metadata(const char* msg,
                                                       std::unique_ptr<HangAnnotations> data = {}) {
        return std::make_unique<HangEventMetadata>(__FILE__, "test", msg, 1, kHangTypeOther,
                                                   std::move(data));
    }
    // Lets the monitor handle every queued event at the current time, then moves the clock to
    // `seconds` and waits for one whole monitor pass.
    static void passAt(TestMonitor& monitor, double seconds) {
        monitor.poll().wait();
        TestClock::setTime(seconds);
        monitor.poll().wait();
    }
    // Log capture starts before the events of interest are produced: a monitor pass may run as
    // soon as they are queued.
    static void startLog() { ::testing::internal::CaptureStderr(); }
    // Runs a pass at `seconds` and returns what was logged since startLog().
    static std::string loggedPassAt(TestMonitor& monitor, double seconds) {
        passAt(monitor, seconds);
        return ::testing::internal::GetCapturedStderr();
    }

    nimbrel::testing::RecordingMetricsLogger logger;
};

TEST_F(HealthMonitorTest, TimeoutBelowTheHeartbeatIsRaisedToTwoHeartbeats) {
    TestMonitor monitor(logger, 1000);
    ::testing::internal::CaptureStderr();
    monitor.beginTask(metadata("low"), std::nullopt, 500);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Timeout value 500 is too low (heartbeat is every 1000). Increasing to 2000"),
              std::string::npos)
        << log;

    passAt(monitor, 1.9);
    EXPECT_TRUE(logger.events().empty());
    passAt(monitor, 2.1);
    EXPECT_EQ(logger.events().size(), 1u);
}

TEST_F(HealthMonitorTest, OneHangPerMissedDeadlineAndOneUnhangWithItsDuration) {
    enum class Recovery { kTouch, kStop };
    for (Recovery recovery : {Recovery::kTouch, Recovery::kStop}) {
        SCOPED_TRACE(recovery == Recovery::kTouch ? "touch" : "stop");
        TestClock::reset();
        nimbrel::testing::RecordingMetricsLogger log;
        TestMonitor monitor(log, 1000);
        const auto id = monitor.beginTask(metadata("task"), std::nullopt, 2000);  // deadline 2

        startLog();
        std::string hangLog = loggedPassAt(monitor, 2.5);
        EXPECT_NE(hangLog.find("HealthMonitor: Number of unresponsive tasks increased: 0 -> 1"),
                  std::string::npos)
            << hangLog;
        passAt(monitor, 3);
        passAt(monitor, 4);
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_TRUE(log.events()[0].hang);
        EXPECT_EQ(log.events()[0].taskId, id);
        EXPECT_EQ(log.events()[0].otherHungTasks, 0);

        // Progress at 4.5 s: the hang lasted from the missed deadline (2 s) to then.
        TestClock::setTime(4.5);
        startLog();
        if (recovery == Recovery::kTouch) {
            monitor.touchTask(id);
        } else {
            monitor.endTask(id);
        }
        std::string unhangLog = loggedPassAt(monitor, 4.5);
        EXPECT_NE(unhangLog.find("HealthMonitor: Number of unresponsive tasks decreased: 1 -> 0"),
                  std::string::npos)
            << unhangLog;
        ASSERT_EQ(log.events().size(), 2u);
        EXPECT_FALSE(log.events()[1].hang);
        EXPECT_EQ(log.events()[1].taskId, id);
        EXPECT_EQ(log.events()[1].hungMs, 2500);
        EXPECT_EQ(log.events()[1].otherHungTasks, 0);

        // A touched task can hang again at its new deadline (6.5 s); a stopped one is gone.
        passAt(monitor, 7);
        EXPECT_EQ(log.events().size(), recovery == Recovery::kTouch ? 3u : 2u);
    }
}

TEST_F(HealthMonitorTest, ProducersStampEventsWhenTheyHappen) {
    TestMonitor monitor(logger, 1000);
    monitor.beginTask(metadata("early"), std::nullopt, 2000);  // stamped at 0
    // The monitor may first see the start at 5 s, but judges it by its stamp: already hung.
    TestClock::setTime(5);
    monitor.poll().wait();
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_TRUE(logger.events()[0].hang);
}

TEST_F(HealthMonitorTest, TasksHangingInOnePassCountTheOnesBefore) {
    TestMonitor monitor(logger, 1000);
    startLog();
    const auto late = monitor.beginTask(metadata("late deadline"), std::nullopt, 2000);  // 2 s
    TestClock::setTime(0.5);
    const auto early = monitor.beginTask(metadata("early deadline"), std::nullopt, 1000);  // 1.5 s

    std::string log = loggedPassAt(monitor, 3);
    Events events = logger.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].taskId, early);
    EXPECT_EQ(events[0].msg, "early deadline");
    EXPECT_EQ(events[0].otherHungTasks, 0);
    EXPECT_EQ(events[1].taskId, late);
    EXPECT_EQ(events[1].otherHungTasks, 1);
    EXPECT_NE(log.find("HealthMonitor: Number of unresponsive tasks increased: 0 -> 2"),
              std::string::npos)
        << log;

    // Ending the early one reports it with the one still hung.
    TestClock::setTime(3.5);
    monitor.endTask(early);
    passAt(monitor, 3.5);
    events = logger.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[2].hang);
    EXPECT_EQ(events[2].taskId, early);
    EXPECT_EQ(events[2].otherHungTasks, 1);
    EXPECT_EQ(events[2].hungMs, 2000);  // from 1.5 s to 3.5 s
}

TEST_F(HealthMonitorTest, BusyChildKeepsItsParentAlive) {
    TestMonitor monitor(logger, 1000);
    const auto parent = monitor.beginTask(metadata("parent"), std::nullopt, 2000);
    TestClock::setTime(1);
    const auto child = monitor.beginTask(metadata("child"), std::nullopt, 10000, parent);

    // The child's start touched the parent one tick after 1 s: its deadline is just past 3 s.
    passAt(monitor, 3 + 0.5e-9);
    EXPECT_TRUE(logger.events().empty());

    monitor.touchTask(child);  // parent due just past 5 s
    passAt(monitor, 4.5);
    monitor.endTask(child);  // parent due at 6.5 s
    passAt(monitor, 6);
    EXPECT_TRUE(logger.events().empty());

    passAt(monitor, 7);
    Events events = logger.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].taskId, parent);
}

TEST_F(HealthMonitorTest, MissingParentIsForgottenWithAWarning) {
    TestMonitor monitor(logger, 1000);
    startLog();
    monitor.beginTask(metadata("orphan"), std::nullopt, 1000, /*parentId=*/99);
    std::string log = loggedPassAt(monitor, 0);
    EXPECT_NE(log.find("Requested parent task 99 does not exist."), std::string::npos) << log;
    // The task exists all the same, and touching it touches nothing else.
    startLog();
    monitor.touchTask(0);
    log = loggedPassAt(monitor, 0.5);
    EXPECT_EQ(log.find("no task in progress"), std::string::npos) << log;
    passAt(monitor, 2);
    EXPECT_EQ(logger.events().size(), 1u);
}

TEST_F(HealthMonitorTest, OnHangCallbackAnnotationsAreMergedFirstValueWins) {
    TestMonitor monitor(logger, 1000);
    int calls = 0;
    auto data = std::make_unique<HangAnnotations>(HangAnnotations{{"key", "original"}});
    monitor.beginTask(metadata("annotated", std::move(data)),
                      OnHangCallback([&calls] {
                          ++calls;
                          return std::make_unique<HangAnnotations>(
                              HangAnnotations{{"key", "callback"}, {"extra", "1"}});
                      }),
                      1000);
    passAt(monitor, 2);
    passAt(monitor, 3);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_EQ(logger.events()[0].annotations,
              (HangAnnotations{{"key", "original"}, {"extra", "1"}}));
}

// A record without annotations reports the callback's map exactly as a map given up front would
// be reported, down to the order of its entries.
TEST_F(HealthMonitorTest, OnHangAnnotationsOfABareRecordKeepTheirOrder) {
    auto build = [] {
        auto data = std::make_unique<HangAnnotations>();
        for (const char* key : {"renderthread_guest_process", "first_opcode", "buffer_length"}) {
            (*data)[key] = std::string(key) + "-value";
        }
        return data;
    };
    TestMonitor monitor(logger, 1000);
    monitor.beginTask(metadata("up front", build()), std::nullopt, 1000);
    monitor.beginTask(metadata("lazy"), OnHangCallback(build), 1000);
    passAt(monitor, 2);
    auto events = logger.events();
    ASSERT_EQ(events.size(), 2u);
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const Entries expected = [&] {
        auto data = build();
        return Entries(data->begin(), data->end());
    }();
    for (const auto& e : events) {
        SCOPED_TRACE(e.msg);
        EXPECT_EQ(Entries(e.annotations.begin(), e.annotations.end()), expected);
    }
}

TEST_F(HealthMonitorTest, FullQueueDropsEventsButStillHandsOutIds) {
    // A limit of 0 keeps every capped event out, whenever the monitor happens to run.
    // A long heartbeat: nothing else runs a pass between the drops.
    TestMonitor monitor(logger, 600000, /*maxQueuedEvents=*/0);
    startLog();
    EXPECT_EQ(monitor.beginTask(metadata("a"), std::nullopt, 1000), 0u);
    EXPECT_EQ(monitor.beginTask(metadata("b"), std::nullopt, 1000), 1u);
    monitor.endTask(0);
    std::string log = loggedPassAt(monitor, 5);
    EXPECT_NE(log.find("3 events were dropped in the last interval. Results might be inaccurate."),
              std::string::npos)
        << log;
    EXPECT_TRUE(logger.events().empty());  // the dropped starts never made tasks

    monitor.setMaxQueuedEvents(10);
    startLog();
    monitor.endTask(1);
    log = loggedPassAt(monitor, 6);
    EXPECT_EQ(log.find("were dropped"), std::string::npos) << log;
    EXPECT_NE(log.find("HealthMonitor has no task in progress for id 1"), std::string::npos) << log;
}

// Each thread queues its events apart; the monitor still handles them in the order they were
// stamped, so a task started on one thread may be ended on another, even at the same instant
// and after the starting thread is gone.
TEST_F(HealthMonitorTest, TaskEndedOnAnotherThreadEndsInStampOrder) {
    for (double stopAt : {0.0, 1.0}) {
        SCOPED_TRACE(stopAt);
        TestClock::reset();
        nimbrel::testing::RecordingMetricsLogger log;
        TestMonitor monitor(log, 600000);  // passes run only when polled
        // This thread's queue exists before the starting thread's.
        monitor.beginTask(metadata("long"), std::nullopt, 3600000);
        startLog();
        TestMonitor::Id id = 0;
        std::thread([&] { id = monitor.beginTask(metadata("elsewhere"), std::nullopt, 2000); })
            .join();
        TestClock::setTime(stopAt);
        monitor.endTask(id);
        std::string text = loggedPassAt(monitor, 5);
        EXPECT_EQ(text.find("no task in progress"), std::string::npos) << text;
        EXPECT_TRUE(log.events().empty());  // ended before its deadline at 2 s
    }
}

// Handled events are kept for reuse up to a limit; a burst beyond it, and the passes after it,
// still handle every event.
TEST_F(HealthMonitorTest, BurstsBeyondTheReusedEventsAreHandled) {
    TestMonitor monitor(logger, 1000);
    const auto id = monitor.beginTask(metadata("busy"), std::nullopt, 1000);
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 40000; ++i) monitor.touchTask(id);
        passAt(monitor, 0.9 * (burst + 1));
    }
    passAt(monitor, 2.5);  // the last touch was at 0.9 s: due at 1.9 s
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_TRUE(logger.events()[0].hang);
}

// Touches queued back to back on one thread count as the last of them, also between touches
// of another task and with a parent to keep alive; a task left as the only touch queued is
// still judged by that touch when the monitor only wakes on its heartbeat.
TEST_F(HealthMonitorTest, RepeatedTouchesCountAsTheLastOne) {
    for (bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled" : "heartbeat");
        TestClock::reset();
        nimbrel::testing::RecordingMetricsLogger log;
        TestMonitor monitor(log, polled ? 1000 : 20);
        const auto parent = monitor.beginTask(metadata("parent"), std::nullopt, 2000);
        const auto child = monitor.beginTask(metadata("child"), std::nullopt, 2000, parent);
        const auto other = monitor.beginTask(metadata("other"), std::nullopt, 2000);
        monitor.poll().wait();
        startLog();
        for (double at : {0.5, 1.0, 1.5}) {
            TestClock::setTime(at);
            for (int i = 0; i < 3; ++i) monitor.touchTask(child);
            monitor.touchTask(other);
            monitor.touchTask(other);
        }
        monitor.touchTask(99);  // no such task, touched twice in a row
        monitor.touchTask(99);
        if (!polled) {
            // Nothing but touches is queued: the monitor takes them on its heartbeat.
            for (int i = 0; i < 500; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const std::string text = ::testing::internal::GetCapturedStderr();
                if (text.find("no task in progress for id 99") != std::string::npos) break;
                startLog();
            }
        } else {
            ::testing::internal::GetCapturedStderr();
        }
        // Every deadline now follows the touches at 1.5 s: 3.5 s (the parent one tick later).
        TestClock::setTime(3.4);
        if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        monitor.poll().wait();
        EXPECT_TRUE(log.events().empty());
        passAt(monitor, 3.6);
        Events events = log.events();
        ASSERT_EQ(events.size(), 3u);
        std::vector<TestMonitor::Id> hung;
        for (const auto& e : events) hung.push_back(e.taskId);
        std::sort(hung.begin(), hung.end());
        EXPECT_EQ(hung, (std::vector<TestMonitor::Id>{parent, child, other}));
    }
}

// A thread running short tasks back to back, then one that hangs: the short ones report
// nothing, the long one is reported once, whether the monitor is polled or only wakes on its
// heartbeat.
TEST_F(HealthMonitorTest, ShortTasksBackToBackThenOneThatHangs) {
    for (bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled" : "heartbeat");
        TestClock::reset();
        nimbrel::testing::RecordingMetricsLogger log;
        TestMonitor monitor(log, polled ? 1000 : 20);
        startLog();
        for (int i = 0; i < 5000; ++i) {
            monitor.endTask(monitor.beginTask(metadata("short"), std::nullopt, 1000));
        }
        const auto id = monitor.beginTask(metadata("long"), std::nullopt, 1000);
        std::string text;
        if (polled) {
            text = loggedPassAt(monitor, 2);
        } else {
            TestClock::setTime(2);
            for (int i = 0; i < 500 && log.events().empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            monitor.poll().wait();
            text = ::testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(text.find("no task in progress"), std::string::npos) << text;
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_TRUE(log.events()[0].hang);
        EXPECT_EQ(log.events()[0].taskId, id);
        monitor.endTask(id);
    }
}

// The same while the monitor drains over and over: a start that reuses the node of the one
// before races the monitor taking the queue. Children's starts, which keep their nodes, mix in.
TEST_F(HealthMonitorTest, ShortTasksRaceTheMonitorTakingTheirQueue) {
    TestMonitor monitor(logger, 1000);
    std::atomic<bool> done{false};
    TestMonitor::Id longId = 0;
    startLog();
    std::thread producer([&] {
        for (int i = 0; i < 100000; ++i) {
            const auto id = monitor.beginTask(metadata("short"), std::nullopt, 1000);
            if (i % 100 == 0) {
                monitor.endTask(monitor.beginTask(metadata("child"), std::nullopt, 1000, id));
            }
            monitor.endTask(id);
        }
        longId = monitor.beginTask(metadata("long"), std::nullopt, 1000);
        done = true;
    });
    while (!done) monitor.poll().wait();
    producer.join();
    const std::string text = loggedPassAt(monitor, 2);
    EXPECT_EQ(text.find("no task in progress"), std::string::npos) << text;
    EXPECT_EQ(text.find("Registered multiple start events"), std::string::npos) << text;
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_EQ(logger.events()[0].taskId, longId);
}

TEST_F(HealthMonitorTest, TaskCountWatermarkRises) {
    TestMonitor monitor(logger, 1000);
    startLog();
    for (int i = 0; i < 6; ++i) monitor.beginTask(metadata("many"), std::nullopt, 10000);
    passAt(monitor, 0);
    passAt(monitor, 0);  // the watermark is logged after the first pass fulfils its poll
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("HealthMonitor watermark for number of tasks monitored increased to 6"),
              std::string::npos)
        << log;
}

// Hang callbacks quote guest texts through lasting texts: one stored text per distinct value,
// and beyond the store's limits (guests choose the texts) a copy of its own, still readable.
TEST(LastingHangTextTest, TextsAreStoredOnceAndReadableBeyondTheStore) {
    const LastingHangText a("guest.one");
    const LastingHangText b(std::string("guest.one"));
    const LastingHangText c("guest.two");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(*c.get(), "guest.two");
    EXPECT_FALSE(LastingHangText());

    const std::string huge(1 << 20, 'x');
    const LastingHangText d(huge);
    const LastingHangText e(huge);
    EXPECT_EQ(*d.get(), huge);
    EXPECT_NE(d.get(), e.get());
    std::vector<LastingHangText> many;
    for (int i = 0; i < 1500; ++i) many.emplace_back("guest." + std::to_string(i));
    for (int i = 0; i < 1500; ++i) EXPECT_EQ(*many[i].get(), "guest." + std::to_string(i));
}

TEST(HealthMonitorSteadyTest, CreatedMonitorRunsAndShutsDown) {
    nimbrel::testing::RecordingMetricsLogger logger;
    ::testing::internal::CaptureStderr();
    auto monitor = CreateHealthMonitor(logger, 1000);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("HealthMonitor enabled."), std::string::npos) << log;
    auto id = monitor->beginTask(
        std::make_unique<HangEventMetadata>(__FILE__, "test", "quick", 1), std::nullopt, 60000);
    monitor->endTask(id);
    monitor->poll().wait();
    monitor.reset();  // joins the monitor thread
    EXPECT_TRUE(logger.events().empty());
}

constexpr HealthWatchSite kWatchSite = {__FILE__, "watched call", kHangTypeOther, 2000};

// A watch hangs once the monitor has seen it open for longer than its timeout, and unhangs once
// it has closed; watches that close between passes, and a second one the thread opens inside
// the first, are never reported.
TEST_F(HealthMonitorTest, AWatchOpenPastItsTimeoutHangsAndUnhangsOnceClosed) {
    TestMonitor monitor(logger, 1000);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(monitor.beginWatch(&kWatchSite, "short", i));
        monitor.endWatch();
    }
    passAt(monitor, 10);
    EXPECT_TRUE(logger.events().empty());

    ASSERT_TRUE(monitor.beginWatch(&kWatchSite, "hanging", 42));
    EXPECT_FALSE(monitor.beginWatch(&kWatchSite, "inner", 43));
    passAt(monitor, 11);  // first seen open at 10 s
    passAt(monitor, 12);
    EXPECT_TRUE(logger.events().empty());
    startLog();
    std::string log = loggedPassAt(monitor, 12.5);
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_TRUE(logger.events()[0].hang);
    EXPECT_EQ(logger.events()[0].msg, "watched call");
    EXPECT_EQ(logger.events()[0].otherHungTasks, 0);
    EXPECT_NE(log.find("Number of unresponsive tasks increased: 0 -> 1"), std::string::npos) << log;
    passAt(monitor, 14);
    EXPECT_EQ(logger.events().size(), 1u);

    monitor.endWatch();
    passAt(monitor, 15);
    ASSERT_EQ(logger.events().size(), 2u);
    EXPECT_FALSE(logger.events()[1].hang);
    EXPECT_EQ(logger.events()[1].taskId, logger.events()[0].taskId);
    EXPECT_GE(logger.events()[1].hungMs, 0);
    // The thread watches again as before.
    ASSERT_TRUE(monitor.beginWatch(&kWatchSite, "again", 44));
    monitor.endWatch();
    passAt(monitor, 20);
    EXPECT_EQ(logger.events().size(), 2u);
}

std::unique_ptr<HangAnnotations> annotateWatchFacts(const HealthWatchFacts& facts) {
    auto map = std::make_unique<HangAnnotations>();
    (*map)["first"] = std::to_string(facts[0]);
    (*map)["last"] = std::to_string(facts[3]);
    return map;
}
constexpr HealthWatchSite kAnnotatedSite = {__FILE__, "annotated call", kHangTypeRenderThread,
                                            2000, &annotateWatchFacts};

// A hung watch's report carries what its site makes of the facts the watch began with: those of
// the watch that hung, not of an earlier one.
TEST_F(HealthMonitorTest, AHungWatchReportsTheAnnotationsOfItsFacts) {
    TestMonitor monitor(logger, 1000);
    const HealthWatchFacts earlier = {1, 2, 3, 4};
    ASSERT_TRUE(monitor.beginWatch(&kAnnotatedSite, "earlier", 1, &earlier));
    monitor.endWatch();
    const HealthWatchFacts hanging = {7, 0, 0, 9};
    ASSERT_TRUE(monitor.beginWatch(&kAnnotatedSite, "hanging", 2, &hanging));
    passAt(monitor, 1);
    passAt(monitor, 4);
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_TRUE(logger.events()[0].hang);
    EXPECT_EQ(logger.events()[0].msg, "annotated call");
    EXPECT_EQ(logger.events()[0].hangType, kHangTypeRenderThread);
    const HangAnnotations expected{{"first", "7"}, {"last", "9"}};
    EXPECT_EQ(logger.events()[0].annotations, expected);
    monitor.endWatch();
    passAt(monitor, 5);
    ASSERT_EQ(logger.events().size(), 2u);
    EXPECT_FALSE(logger.events()[1].hang);
}

// A renewed watch is a watch of its own: renewed more often than its timeout it never hangs;
// left open past the timeout after a renewal it hangs with the facts of the renewal, and the
// next renewal unhangs it. Without an open watch there is nothing to renew.
TEST_F(HealthMonitorTest, ARenewedWatchIsJudgedAsANewOneWithItsNewFacts) {
    TestMonitor monitor(logger, 1000);
    EXPECT_FALSE(monitor.renewWatch(nullptr));
    const HealthWatchFacts first = {1, 0, 0, 1};
    ASSERT_TRUE(monitor.beginWatch(&kAnnotatedSite, "commands", 7, &first));
    for (int second = 1; second <= 6; ++second) {
        const HealthWatchFacts facts = {uint64_t(second), 0, 0, 1};
        passAt(monitor, second);
        ASSERT_TRUE(monitor.renewWatch(&facts));
    }
    EXPECT_TRUE(logger.events().empty());
    EXPECT_FALSE(monitor.beginWatch(&kAnnotatedSite, "inner", 8));  // still open

    const HealthWatchFacts hanging = {9, 0, 0, 5};
    ASSERT_TRUE(monitor.renewWatch(&hanging));
    passAt(monitor, 7);
    passAt(monitor, 10);
    ASSERT_EQ(logger.events().size(), 1u);
    EXPECT_TRUE(logger.events()[0].hang);
    EXPECT_EQ(logger.events()[0].msg, "annotated call");
    const HangAnnotations expected{{"first", "9"}, {"last", "5"}};
    EXPECT_EQ(logger.events()[0].annotations, expected);
    ASSERT_TRUE(monitor.renewWatch(nullptr));
    passAt(monitor, 11);
    ASSERT_EQ(logger.events().size(), 2u);
    EXPECT_FALSE(logger.events()[1].hang);
    monitor.endWatch();
    EXPECT_FALSE(monitor.renewWatch(nullptr));
    passAt(monitor, 20);
    EXPECT_EQ(logger.events().size(), 2u);
}

// Each thread has a watch of its own: one thread's open watch neither refuses nor hides
// another's.
TEST_F(HealthMonitorTest, WatchesOfTwoThreadsAreJudgedApart) {
    TestMonitor monitor(logger, 1000);
    std::atomic<int> step{0};
    std::thread other([&] {
        EXPECT_TRUE(monitor.beginWatch(&kWatchSite, "other", 1));
        ++step;
        while (step.load() < 2) std::this_thread::yield();
        monitor.endWatch();
        ++step;
    });
    while (step.load() < 1) std::this_thread::yield();
    ASSERT_TRUE(monitor.beginWatch(&kWatchSite, "mine", 2));
    monitor.endWatch();
    passAt(monitor, 1);
    passAt(monitor, 4);
    ASSERT_EQ(logger.events().size(), 1u);  // only the other thread's
    EXPECT_TRUE(logger.events()[0].hang);
    ++step;
    other.join();
    passAt(monitor, 5);
    ASSERT_EQ(logger.events().size(), 2u);
    EXPECT_FALSE(logger.events()[1].hang);
}

}  // namespace
}  // namespace cindra
