#include "base/HealthWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/TestClock.h"
#include "tests/support/RecordingMetricsLogger.h"

// Counts the allocations made on the threads that ask for it. AddressSanitizer keeps its own
// operator new (and checks that each block goes back through its partner), so there the count
// is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_COUNTS_ALLOCATIONS 0
#else
#define NIMBREL_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool tCountAllocations = false;
thread_local uint64_t tAllocations = 0;
}  // namespace

#if NIMBREL_COUNTS_ALLOCATIONS
// Out of line, so the compiler does not pair the inlined malloc and free across calls.
__attribute__((noinline)) void* operator new(size_t size) {
    if (tCountAllocations) ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (tCountAllocations) ++tAllocations;
    return std::malloc(size ? size : 1);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace cindra {
namespace {

using tavoro::base::TestClock;
using TestMonitor = HealthMonitor<TestClock>;

class HealthWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override { TestClock::reset(); }

    // Handles every queued event at the current time, then runs a pass at `seconds`.
    void passAt(double seconds) {
        monitor.poll().wait();
        TestClock::setTime(seconds);
        monitor.poll().wait();
    }
    std::unique_ptr<HealthWatchdog> watchdog(HealthMonitorRef on, const char* msg,
                                             uint32_t timeoutMs) {
        return HealthWatchdogBuilder(on, __FILE__, "test", msg, __LINE__)
            .setTimeoutMs(timeoutMs)
            .build();
    }

    nimbrel::testing::RecordingMetricsLogger logger;
    TestMonitor monitor{logger, 1000};
};

TEST_F(HealthWatchdogTest, NestedWatchdogKeepsItsOuterAlive) {
    auto outer = watchdog(&monitor, "outer", 2000);  // due at 2 s
    TestClock::setTime(1.5);
    auto inner = watchdog(&monitor, "inner", 10000);  // touches the outer: due at 3.5 s
    ASSERT_TRUE(outer->taskId() && inner->taskId());
    EXPECT_EQ(*inner->taskId(), *outer->taskId() + 1);

    passAt(3);
    inner.reset();  // touches the outer again: due at 5 s
    passAt(4.5);
    outer.reset();
    passAt(100);
    EXPECT_TRUE(logger.events().empty());

    // Both ids left the stack: the next watchdog has no parent to ask for.
    ::testing::internal::CaptureStderr();
    auto next = watchdog(&monitor, "next", 1000);
    monitor.poll().wait();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Requested parent task"), std::string::npos) << log;
}

TEST_F(HealthWatchdogTest, WatchdogsOfTwoMonitorsKeepSeparateStacks) {
    TestMonitor other(logger, 1000);
    ::testing::internal::CaptureStderr();
    auto first = watchdog(&monitor, "first", 2000);
    auto second = watchdog(&other, "second", 2000);
    // Each is alone on its monitor's stack, so either may end first.
    first.reset();
    second.reset();
    monitor.poll().wait();
    other.poll().wait();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Requested parent task"), std::string::npos) << log;
}

TEST_F(HealthWatchdogTest, NullMonitorIsInertAcrossThreads) {
    std::unique_ptr<HealthWatchdog> fromBuilder;
    std::unique_ptr<HealthWatchdog> direct;
    std::thread([&] {
        fromBuilder = watchdog(nullptr, "nothing", 2000);
        direct = std::make_unique<HealthWatchdog>(
            nullptr, HangMetadata(__FILE__, "test", "nothing", __LINE__), std::nullopt, 5000);
    }).join();
    EXPECT_FALSE(fromBuilder->taskId());
    EXPECT_FALSE(direct->taskId());
    fromBuilder.reset();  // on another thread than its origin: no effect
    direct.reset();
}

TEST_F(HealthWatchdogTest, BuilderSettersNeedAMonitor) {
    HealthWatchdogBuilder none(nullptr, __FILE__, "test", "none", __LINE__);
    none.setTimeoutMs(1000)
        .setHangType(kHangTypeRenderThread)
        .setAnnotations(std::make_unique<HangAnnotations>(HangAnnotations{{"k", "v"}}));
    EXPECT_EQ(none.timeoutMs(), 5000u);
    ASSERT_NE(none.metadata(), nullptr);
    EXPECT_EQ(none.metadata()->hangType, kHangTypeOther);
    EXPECT_EQ(none.metadata()->data, nullptr);
}

TEST_F(HealthWatchdogTest, EveryConstructionFormReportsItsMetadata) {
    auto onHang = [] {
        return std::make_unique<HangAnnotations>(HangAnnotations{{"k", "late"}, {"cb", "1"}});
    };
    auto annotations = [] {
        return std::make_unique<HangAnnotations>(HangAnnotations{{"k", "v"}});
    };
    std::unique_ptr<HealthWatchdog> dogs[] = {
        HealthWatchdogBuilder(&monitor, __FILE__, "test", "builder", __LINE__)
            .setHangType(kHangTypeSyncThread)
            .setTimeoutMs(1000)
            .setAnnotations(annotations())
            .setOnHangCallback(onHang)
            .build(),
        HealthWatchdogBuilder(&monitor,
                              HangMetadata(__FILE__, "test", "metadata builder", __LINE__,
                                           kHangTypeSyncThread, annotations()),
                              1000)
            .setOnHangCallback(onHang)
            .build(),
        std::make_unique<HealthWatchdog>(
            &monitor,
            HangMetadata(__FILE__, "test", "direct", __LINE__, kHangTypeSyncThread, annotations()),
            OnHangCallback(onHang), 1000),
    };
    passAt(0.9);
    EXPECT_TRUE(logger.events().empty());
    passAt(1.5);
    auto events = logger.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        SCOPED_TRACE(e.msg);
        EXPECT_TRUE(e.hang);
        EXPECT_EQ(e.hangType, kHangTypeSyncThread);
        EXPECT_EQ(e.annotations, (HangAnnotations{{"k", "v"}, {"cb", "1"}}));
    }
    // Nested on one thread: end them innermost first.
    for (int i = 2; i >= 0; --i) dogs[i].reset();
}

// The render thread watches every decode pass: once the monitor has handed back the nodes of
// earlier passes, a pass with its record and a lazy on-hang callback allocates nothing.
TEST_F(HealthWatchdogTest, WatchedPassAllocatesNothingOnceWarm) {
    if (!NIMBREL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
    const auto name = std::make_shared<const std::string>("com.example.a.rather.long.process");
    auto pass = [&](uint32_t opcode) {
        HealthWatchdog dog(&monitor,
                           HangEventMetadata(__FILE__, "main", "decode", __LINE__,
                                             kHangTypeRenderThread),
                           OnHangCallback([name, opcode, length = size_t{4096}] {
                               auto a = std::make_unique<HangAnnotations>();
                               (*a)["process"] = *name + std::to_string(opcode + length);
                               return a;
                           }),
                           kDefaultHealthWatchdogTimeoutMs);
    };
    // The monitor drains while the passes run, so how many nodes are in flight at once varies
    // from round to round; the pool keeps what the rounds needed, and a round soon needs no
    // more.
    constexpr uint32_t kPasses = 1000;
    uint64_t fewest = UINT64_MAX;
    for (int round = 0; round < 50 && fewest != 0; ++round) {
        tAllocations = 0;
        tCountAllocations = true;
        for (uint32_t i = 0; i < kPasses; ++i) pass(i);
        tCountAllocations = false;
        fewest = std::min(fewest, tAllocations);
        monitor.poll().wait();  // the nodes come back
    }
    EXPECT_EQ(fewest, 0u);

    // A nested watchdog (its start not the newest event when the outer one ends) still ends.
    {
        auto outer = watchdog(&monitor, "outer", 2000);
        auto inner = watchdog(&monitor, "inner", 2000);
    }
    passAt(10);
    EXPECT_TRUE(logger.events().empty());
}

// Render threads watch their passes at once while the monitor drains their queues: every task
// starts and ends exactly once, whether its end folds into its start or follows it, and nested
// watchdogs keep their parents.
TEST_F(HealthWatchdogTest, ConcurrentPassesOnManyThreadsAllEnd) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5000; ++i) {
                auto outer = watchdog(&monitor, "outer", 2000);
                if ((i + t) % 3 == 0) auto inner = watchdog(&monitor, "inner", 2000);
                if (i % 500 == 0) monitor.touchTask(*outer->taskId());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    passAt(100);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("no task in progress"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("multiple start"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("does not exist"), std::string::npos) << log.substr(0, 2000);
    EXPECT_TRUE(logger.events().empty());
}

using HealthWatchdogDeathTest = HealthWatchdogTest;

TEST_F(HealthWatchdogDeathTest, EndingOutOfOrderOrOnAnotherThreadIsFatal) {
    EXPECT_DEATH(
        {
            auto outer = watchdog(&monitor, "outer", 5000);
            auto inner = watchdog(&monitor, "inner", 5000);
            outer.reset();
        },
        "FATAL in checkedStackPop, err code: 4300000000: HealthWatchdog id 0 does not match top "
        "of stack: 1");
    EXPECT_DEATH(
        {
            std::unique_ptr<HealthWatchdog> dog;
            std::thread([&] { dog = watchdog(&monitor, "moved", 5000); }).join();
            dog.reset();
        },
        "HealthWatchdog destructor thread does not match origin. Destructor must be called on the "
        "same thread.");
}

}  // namespace
}  // namespace cindra
