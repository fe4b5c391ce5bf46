/*
 * Checks MetricsLoggerImpl and RateLimiter by what reaches the host and the log. The fixture puts
 * recording functions in the process-wide callback slots; each appends a text line to gCalls, so a
 * test feeds events to a logger and compares lines, their number or their order. The slots and
 * gCalls are global, so SetUp prepares them afresh for each fixture test. Log text is read by
 * capturing stderr, and the limiter tests move time by hand instead of waiting.
 */
#include "base/Metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/HangEventMetadata.h"

namespace tavoro::base {
namespace {

// Records every host callback call as one line of text.
std::vector<std::string> gCalls;

void onInstant(int64_t code) { gCalls.push_back("instant " + std::to_string(code)); }
void onDescriptor(int64_t code, int64_t d) {
    gCalls.push_back("descriptor " + std::to_string(code) + " " + std::to_string(d));
}
void onMetric(int64_t code, int64_t v) {
    gCalls.push_back("metric " + std::to_string(code) + " " + std::to_string(v));
}
// The two flags have opposite senses: opAbsent is 1 when there is no op code, sizePresent is 1
// when there is a size.
void onOom(int64_t result, uint32_t op, const char* fn, uint32_t line, uint64_t size, bool opAbsent,
           bool sizePresent) {
    gCalls.push_back("oom " + std::to_string(result) + " " + std::to_string(op) + " " +
                     (fn ? fn : "null") + " " + std::to_string(line) + " " + std::to_string(size) +
                     " " + std::to_string(opAbsent) + " " + std::to_string(sizePresent));
}
void onAnnotation(const char* k, const char* v) { gCalls.push_back(std::string("annotate ") + k + "=" + v); }

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        gCalls.clear();
        // The cast to void* drops the type, so the compiler cannot match these functions to their
        // slots; each signature must equal the alias in Metrics.h for its key.
        installMetricsCallback(METRICS_CALLBACK_ADD_INSTANT_EVENT, reinterpret_cast<void*>(&onInstant));
        installMetricsCallback(METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR,
                               reinterpret_cast<void*>(&onDescriptor));
        installMetricsCallback(METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC, reinterpret_cast<void*>(&onMetric));
        installMetricsCallback(METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT, reinterpret_cast<void*>(&onOom));
        installMetricsCallback(METRICS_CALLBACK_SET_ANNOTATION, reinterpret_cast<void*>(&onAnnotation));
    }
    void TearDown() override {
        // Stops before 1029, which sets the die function and is not touched by SetUp.
        for (uint64_t key = 1024; key <= 1028; ++key) installMetricsCallback(key, nullptr);
    }
};

// Covers each variant alternative, with extra rows where the hang type or optional fields change
// the outcome. Only the last host call is compared; for a hang that is the reset of the thread
// annotation, which follows the metric.
TEST_F(MetricsTest, EveryEventKindReachesItsSlot) {
    cindra::HangEventMetadata sync("f.cpp", "fn", "msg", 5, cindra::kHangTypeSyncThread);
    cindra::HangEventMetadata render("f.cpp", "fn", "msg", 5, cindra::kHangTypeRenderThread);
    cindra::HangEventMetadata bogus("f.cpp", "fn", "msg", 5, 7);
    struct Case {
        MetricEventType event;
        std::string last;  // the last host call the event makes ("" when none)
    } cases[] = {
        {std::monostate{}, ""},
        {BadPacketLengthMetric{77}, "metric 10031 77"},
        {DuplicateSequenceMetric{20001}, "descriptor 10032 20001"},
        {RenderingStalledMetric{}, "instant 10009"},
        {RenderingResumedMetric{1500}, "metric 10010 1500"},
        {HangMetric{1, &render, 3}, "annotate nimbrel_hang_thread="},
        {HangMetric{1, &sync, 0}, "annotate nimbrel_hang_thread="},
        {UnhangMetric{1, &sync, 250, 0}, "metric 10027 250"},
        {UnhangMetric{1, &render, 90, 0}, "metric 10025 90"},
        {UnhangMetric{1, &bogus, 90, 0}, ""},
        {VulkanOutOfMemoryMetric{-2, 42u, nullptr, std::nullopt, std::nullopt}, "oom -2 42 null 0 0 0 0"},
        {VulkanOutOfMemoryMetric{-1, std::nullopt, "vkAllocateMemory", 12u, 4096u},
         "oom -1 0 vkAllocateMemory 12 4096 1 1"},
        {AbortMetric{"a.cpp", "f", "text", 9, -4}, "annotate nimbrel_abort_msg=text"},
    };
    for (auto& c : cases) {
        gCalls.clear();
        // A new logger per case starts with fresh limiters, so no case uses up another's
        // allowance.
        MetricsLoggerImpl logger;
        logger.recordEvent(c.event);
        if (c.last.empty()) {
            EXPECT_TRUE(gCalls.empty()) << "event " << c.event.index();
        } else {
            ASSERT_FALSE(gCalls.empty()) << "event " << c.event.index();
            EXPECT_EQ(gCalls.back(), c.last) << "event " << c.event.index();
        }
    }
}

TEST_F(MetricsTest, HangSetsFiveAnnotationsAroundTheMetricAndResetsThem) {
    cindra::HangEventMetadata m("/src/x.cpp", "decode", "RenderThread decode operation", 77,
                                cindra::kHangTypeRenderThread);
    MetricsLoggerImpl logger;
    logger.recordEvent(HangMetric{9, &m, 2});
    // 5 annotations, 1 metric, then 5 resets. This metadata was given no annotation map, so no
    // further lines appear.
    ASSERT_EQ(gCalls.size(), 11u);
    std::string tid = std::to_string(m.threadId);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", m.threadId);
    EXPECT_EQ(gCalls[0], "annotate nimbrel_hang_file=/src/x.cpp");
    EXPECT_EQ(gCalls[1], "annotate nimbrel_hang_function=decode");
    EXPECT_EQ(gCalls[2], "annotate nimbrel_hang_line=77");
    EXPECT_EQ(gCalls[3], "annotate nimbrel_hang_msg=RenderThread decode operation");
    EXPECT_EQ(gCalls[4], "annotate nimbrel_hang_thread=" + tid + " (0x" + hex + ")");
    EXPECT_EQ(gCalls[5], "metric 10024 2");
    // A reset sends the key with an empty value, so its line ends in '='.
    for (size_t i = 6; i < 11; ++i) EXPECT_EQ(gCalls[i].back(), '=') << gCalls[i];
}

TEST_F(MetricsTest, HangAnnotationsFromTheMetadataMapAreSetAndCleared) {
    auto extra = std::make_unique<cindra::HangAnnotations>();
    (*extra)["first_opcode"] = "10001";
    cindra::HangEventMetadata m("x.cpp", "f", "m", 1, cindra::kHangTypeOther, std::move(extra));
    MetricsLoggerImpl logger;
    logger.recordEvent(HangMetric{1, &m, 0});
    // 13 lines: 5 fixed annotations, the one from the map at index 5, the metric at 6, then 6
    // resets, with the map's key last at 12.
    ASSERT_EQ(gCalls.size(), 13u);
    EXPECT_EQ(gCalls[5], "annotate first_opcode=10001");
    EXPECT_EQ(gCalls[6], "metric 10034 0");
    EXPECT_EQ(gCalls[12], "annotate first_opcode=");
}

TEST_F(MetricsTest, AnnotateCrashForwardsOrDoesNothing) {
    MetricsLoggerImpl logger;
    logger.annotateCrash("k", "v");
    EXPECT_EQ(gCalls, std::vector<std::string>{"annotate k=v"});
    installMetricsCallback(METRICS_CALLBACK_SET_ANNOTATION, nullptr);
    logger.annotateCrash("k", "v");
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(MetricsTest, MissingCallbacksAreSkipped) {
    // Empties the slots by hand. The framework runs TearDown once more after the test, which only
    // stores null again.
    TearDown();
    cindra::HangEventMetadata m("x.cpp", "f", "m", 1);
    MetricsLoggerImpl logger;
    testing::internal::CaptureStderr();
    logger.recordEvent(HangMetric{1, &m, 4});
    logger.recordEvent(AbortMetric{"a", "b", "c", 1, 2});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gCalls.empty());
    EXPECT_NE(err.find("Logging hang event. Number of tasks already hung: 4"), std::string::npos);
    EXPECT_NE(err.find("\t msg: m"), std::string::npos);
}

TEST(MetricsKeys, UnknownKeyIsRefused) { EXPECT_FALSE(installMetricsCallback(1030, nullptr)); }

// A clock the test moves by hand.
struct FakeClock {
    RateLimiter::Clock::time_point now{};
    // The returned function holds a pointer to this object, so the clock must outlive the limiter
    // and stay at its address.
    RateLimiter::NowFunction fn() {
        return [this] { return now; };
    }
};

TEST(RateLimiterTest, WindowThresholdAndDroppedCount) {
    FakeClock clock;
    RateLimiter limiter("GraphicsHang", 10, std::chrono::seconds(60), clock.fn());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 9; ++i) EXPECT_TRUE(limiter.tryAcquire()) << i;
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(limiter.tryAcquire());  // the 10th passes and warns
    std::string tenth = testing::internal::GetCapturedStderr();
    EXPECT_NE(tenth.find("W"), std::string::npos);
    EXPECT_NE(tenth.find("Reached GraphicsHang events rate limiting threshold"), std::string::npos);

    for (int i = 11; i <= 15; ++i) EXPECT_FALSE(limiter.tryAcquire()) << i;

    clock.now += std::chrono::seconds(60);  // exactly the window: still inside it
    EXPECT_FALSE(limiter.tryAcquire());
    // One millisecond past the window opens a new one. The dropped count reported then is 6:
    // events 11 to 15 plus the one refused at exactly 60 seconds.
    clock.now += std::chrono::milliseconds(1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(limiter.tryAcquire());
    std::string next = testing::internal::GetCapturedStderr();
    EXPECT_NE(next.find("Previously dropped 6 GraphicsHang events"), std::string::npos) << next;
    // The acquire that opened the window was its first event, so nine more pass and the next is
    // refused.
    for (int i = 2; i <= 10; ++i) EXPECT_TRUE(limiter.tryAcquire()) << i;
    EXPECT_FALSE(limiter.tryAcquire());
}

// The clock does not move, so all 12 rounds fall in one window. A single shared limiter would pass
// 10 events in total; separate ones pass 10 of each kind.
TEST_F(MetricsTest, HangAndUnhangAreLimitedIndependently) {
    FakeClock clock;
    MetricsLoggerImpl logger(clock.fn());
    cindra::HangEventMetadata m("x.cpp", "f", "m", 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i) {
        logger.recordEvent(HangMetric{1, &m, 0});
        logger.recordEvent(UnhangMetric{1, &m, 5, 0});
    }
    testing::internal::GetCapturedStderr();
    int hangs = 0, unhangs = 0;
    for (const auto& c : gCalls) {
        // Annotation lines are recorded too, so the metrics are picked out by their exact text:
        // 10034 with 0 other hung tasks, 10035 with 5 ms hung.
        if (c == "metric 10034 0") ++hangs;
        if (c == "metric 10035 5") ++unhangs;
    }
    EXPECT_EQ(hangs, 10);
    EXPECT_EQ(unhangs, 10);
}

TEST(HangEventMetadataTest, MergeKeepsEarlierValues) {
    cindra::HangEventMetadata m("x.cpp", "f", "m", 1);
    // Merging null still leaves a map behind, an empty one.
    m.mergeAnnotations(nullptr);
    ASSERT_NE(m.data, nullptr);
    EXPECT_TRUE(m.data->empty());
    m.mergeAnnotations(std::make_unique<cindra::HangAnnotations>(cindra::HangAnnotations{{"a", "1"}}));
    m.mergeAnnotations(
        std::make_unique<cindra::HangAnnotations>(cindra::HangAnnotations{{"a", "2"}, {"b", "3"}}));
    // The second merge brings "a" again with "2"; the stored "1" wins and only the new key "b" is
    // added.
    EXPECT_EQ(m.data->at("a"), "1");
    EXPECT_EQ(m.data->at("b"), "3");
}

}  // namespace
}  // namespace tavoro::base
