#include "base/Log.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.h"

namespace tavoro::base {
namespace {

// Captures what writeLogLine writes to a FILE*.
class MemFile {
public:
    MemFile() : mFile(open_memstream(&mBuf, &mSize)) {}
    ~MemFile() {
        std::fclose(mFile);
        std::free(mBuf);
    }
    FILE* get() { return mFile; }
    std::string text() {
        std::fflush(mFile);
        return std::string(mBuf, mSize);
    }

private:
    char* mBuf = nullptr;
    size_t mSize = 0;
    FILE* mFile;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// 2026-03-04 05:06:07.000089 UTC
constexpr int64_t kStamp = 1772600767LL * 1000000 + 89;

TEST_F(LogTest, HeaderLayout) {
    MemFile f;
    int r = writeLogLine(f.get(), 'E', "/src/base/Log_test.cpp", 12, kStamp, "value %d of %s", 7,
                         "x");
    EXPECT_EQ(r, '\n');
    std::string tid = log_detail::threadIdText(static_cast<uint64_t>(gettid()));
    char expected[256];
    std::snprintf(expected, sizeof(expected), "E0304 05:06:07.000089 %7s Log_test.cpp:12] value 7 of x\n",
                  tid.c_str());
    EXPECT_EQ(f.text(), expected);
}

// A forked child is a new thread of its own: its lines carry its own id, not the parent's
// (which the parent's earlier lines cached).
TEST_F(LogTest, ForkedChildLogsItsOwnThreadId) {
    MemFile parentLine;
    writeLogLine(parentLine.get(), 'I', "p.cpp", 1, kStamp, "parent");
    const std::string parentTid = log_detail::threadIdText(static_cast<uint64_t>(gettid()));
    ASSERT_NE(parentLine.text().find(" " + parentTid + " "), std::string::npos);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        writeLogLine(out, 'I', "c.cpp", 2, kStamp, "child %d", static_cast<int>(gettid()));
        std::fclose(out);
        _exit(0);
    }
    close(fds[1]);
    std::string line;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) line.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^I\S+ \S+ +(\d+) c\.cpp:2\] child (\d+))")))
        << line;
    EXPECT_EQ(m[1].str(), log_detail::threadIdText(std::stoull(m[2].str()))) << line;
    EXPECT_NE(m[1].str(), parentTid) << line;
}

TEST_F(LogTest, TimestampZeroMeansNow) {
    MemFile f;
    writeLogLine(f.get(), 'I', "a.cpp", 1, 0, "hello");
    std::regex re(R"(I\d{4} \d\d:\d\d:\d\d\.\d{6} [ 0-9]{7} a\.cpp:1\] hello\n)");
    EXPECT_TRUE(std::regex_match(f.text(), re)) << f.text();
}

TEST(LogFileName, Rules) {
    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"plain.cpp", "plain.cpp"},
        {"/a/b/c.cpp", "c.cpp"},
        {"C:\\src\\x.cpp", "x.cpp"},
        {"C:\\root\\dir/sub/name.h", "dir/sub/name.h"},  // the backslash search wins
        {"/a/b/", ""},
        {"C:\\a\\", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(log_detail::fileNameOf(c.path), c.shown) << c.path;
}

TEST_F(LogTest, EmptyFileNameStillPrintsLine) {
    MemFile f;
    writeLogLine(f.get(), 'W', "/dir/", 33, kStamp, "m");
    EXPECT_NE(f.text().find(" :33] m\n"), std::string::npos) << f.text();
}

TEST(LogThreadId, Text) {
    EXPECT_EQ(log_detail::threadIdText(42), "42");
    EXPECT_EQ(log_detail::threadIdText(1234567), "1234567");
    EXPECT_EQ(log_detail::threadIdText(12345678), "2345678");
    EXPECT_EQ(log_detail::threadIdText(123456789), "3456789");
    char col[16];
    std::snprintf(col, sizeof(col), "%7s", log_detail::threadIdText(42).c_str());
    EXPECT_STREQ(col, "     42");
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
    MemFile f;
    std::string big(5000, 'z');
    writeLogLine(f.get(), 'E', "f.cpp", 1, kStamp, "[%s]", big.c_str());
    std::string t = f.text();
    EXPECT_NE(t.find("[" + big + "]\n"), std::string::npos);
    EXPECT_EQ(t.back(), '\n');
}

TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
    MemFile f;
    constexpr int kLines = 2000;
    auto writer = [&](char c) {
        std::string payload(200, c);
        for (int i = 0; i < kLines; ++i) writeLogLine(f.get(), 'E', "t.cpp", i, kStamp, "%s", payload.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::string t = f.text();
    std::regex line(R"(E0304 05:06:07\.000089 [ 0-9]{7} t\.cpp:\d+\] (a{200}|b{200}))");
    size_t start = 0, count = 0;
    while (start < t.size()) {
        size_t end = t.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::regex_match(t.substr(start, end - start), line)) << t.substr(start, end - start);
        start = end + 1;
        ++count;
    }
    EXPECT_EQ(count, 2u * kLines);
}

// --- fatal path (each death test runs in a child process) ---

[[noreturn]] void failWithVulkanResult() {
    NIMBREL_FATAL(FatalErrorCode::fromVkResult(-3)) << "device says no";
}

TEST(FatalDeathTest, VulkanResultIsTheCode) {
    EXPECT_DEATH(failWithVulkanResult(),
                 "F[0-9]{4} .* Log_test.cpp:[0-9]+\\] FATAL in failWithVulkanResult, err code: -3: "
                 "device says no");
}

[[noreturn]] void failGenericWithPercent() { NIMBREL_FATAL_GENERIC() << "100% %s %d %n done"; }

TEST(FatalDeathTest, GenericCodeAndPercentSignsVerbatim) {
    EXPECT_DEATH(failGenericWithPercent(),
                 "FATAL in failGenericWithPercent, err code: 4300000000: 100% %s %d %n done");
}

TEST(FatalDeathTest, CallbacksRunInOrderThenDieFunctionThenAbort) {
    EXPECT_DEATH(
        {
            addFatalCallback([] { std::fputs("callback-1\n", stderr); });
            addFatalCallback([] { std::fputs("callback-2\n", stderr); });
            setDieFunction(std::function<void()>([] { std::fputs("die-function\n", stderr); }));
            NIMBREL_FATAL_GENERIC() << "stop";
        },
        "stop\n(.|\n)*callback-1\ncallback-2\ndie-function\n");
}

TEST(FatalDeathTest, ClearedDieFunctionIsNotCalled) {
    EXPECT_DEATH(
        {
            setDieFunction(std::function<void()>([] { std::fputs("die-function\n", stderr); }));
            setDieFunction(std::nullopt);
            addFatalCallback([] { std::fputs("only-callback\n", stderr); });
            NIMBREL_FATAL_GENERIC() << "stop";
            std::fputs("unreachable\n", stderr);
        },
        "only-callback\n$");
}

void printAnnotation(const char* key, const char* value) { std::fprintf(stderr, "ann %s=%s\n", key, value); }
void printDescriptor(int64_t code, int64_t descriptor) {
    std::fprintf(stderr, "event %lld/%lld\n", static_cast<long long>(code), static_cast<long long>(descriptor));
}

TEST(FatalDeathTest, AbortIsReportedToMetrics) {
    EXPECT_DEATH(
        {
            metricsCallbacks().setAnnotation = &printAnnotation;
            metricsCallbacks().addInstantEventWithDescriptor = &printDescriptor;
            NIMBREL_FATAL(FatalErrorCode::fromVkResult(-4)) << "lost";
        },
        "event 10011/-4\nann nimbrel_abort_file=.*Log_test.cpp\nann nimbrel_abort_function=TestBody\n"
        "ann nimbrel_abort_line=[0-9]+\nann nimbrel_abort_code=-4\n"
        "ann nimbrel_abort_msg=FATAL in TestBody, err code: -4: lost\n");
}

TEST(FatalDeathTest, WithoutMetricsCallbacksTheExitProceeds) {
    EXPECT_DEATH(NIMBREL_FATAL_GENERIC() << "quiet", "FATAL in TestBody, err code: 4300000000: quiet");
}

TEST(FatalDeathTest, CrashReporter) {
    EXPECT_DEATH(cindra_crash_reporter("out of luck"), "^cindra_crash_reporter: FATAL: \\[out of luck\\]\n");
}

TEST(FatalDeathTest, CheckMacro) {
    int x = 1;
    EXPECT_DEATH(NIMBREL_CHECK(x == 2) << "x=" << x, "Check failed: x == 2. x=1");
}

}  // namespace
}  // namespace tavoro::base
