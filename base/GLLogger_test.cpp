/*
 * Tests the logger in two ways: through the free functions, which act on the process-wide logger,
 * and on local GLLogger objects that write to files in a temporary directory. Captured standard
 * output shows what was printed. Captured standard error shows whether a flush found entries,
 * because the flush announces itself there only when it has some.
 */
#include "base/GLLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/TempDir.h"

namespace cindra {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string capturedStdout() {
    // Pushes text still in the stdio buffer out to the capture before it is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The process-wide logger, back at options 0 after each test.
class GlobalGLLoggerTest : public ::testing::Test {
protected:
    // The logger outlives each test, so its options must be reset. If fine logging was on, this
    // also flushes and empties the collected lines.
    void TearDown() override { setGLLoggerOptions(0); }
};

TEST_F(GlobalGLLoggerTest, OptionsZeroPrintsAndCollectsNothing) {
    EXPECT_EQ(getGLLogger(), GLLogger::get());
    setGLLoggerOptions(0);
    testing::internal::CaptureStdout();
    glLogPrintf("plain %d", 1);
    // Returns before formatting, as the fine bit is off.
    glFineLogPrintf("fine %d", 2);
    EXPECT_EQ(capturedStdout(), "");
    // Nothing was collected: switching fine logging on and off announces no flush.
    setGLLoggerOptions(kGLLogFine);
    testing::internal::CaptureStderr();
    setGLLoggerOptions(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The buffer of 2048 holds 2047 characters and the terminator. The newline is added when printing,
// after the cut, so it survives.
TEST_F(GlobalGLLoggerTest, PrintedLinesAreCutTo2047Characters) {
    setGLLoggerOptions(kGLLogPrint);
    std::string longText(3000, 'x');
    testing::internal::CaptureStdout();
    glLogPrintf("%s", longText.c_str());
    glLogPrintf("short %s", "line");
    EXPECT_EQ(capturedStdout(), std::string(2047, 'x') + "\nshort line\n");
}

TEST_F(GlobalGLLoggerTest, FineLinesWithPrintingArePrintedAtOnceWithoutNewline) {
    setGLLoggerOptions(kGLLogFine | kGLLogPrint);
    testing::internal::CaptureStdout();
    glFineLogPrintf("first %s", "a");
    glFineLogPrintf("second");
    std::string out = capturedStdout();
    // Groups 1 to 3 are seconds, milliseconds and microseconds of the first line and 4 is its
    // delta; 5 to 8 are the same for the second. The two patterns join directly because fine lines
    // have no newline.
    std::regex line(R"(time_us=(\d+) s (\d+) ms (\d+) us deltaUs (\d+) \| first a)"
                    R"(time_us=(\d+) s (\d+) ms (\d+) us deltaUs (\d+) \| second)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    auto timeOf = [&](int i) {
        return std::stoull(m[i]) * 1000000 + std::stoull(m[i + 1]) * 1000 + std::stoull(m[i + 2]);
    };
    EXPECT_LT(std::stoull(m[2]), 1000u);
    EXPECT_LT(std::stoull(m[3]), 1000u);
    // Only the second delta is checked: the first depends on fine lines that earlier tests may
    // have logged.
    EXPECT_EQ(std::stoull(m[8]), timeOf(5) - timeOf(1));
    // Nothing was kept for a flush.
    testing::internal::CaptureStderr();
    setGLLoggerOptions(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(GlobalGLLoggerTest, FineLinesAreCollectedAndFlushedWhenSwitchedOff) {
    setGLLoggerOptions(kGLLogFine);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) glFineLogPrintf("line %d", i);
    EXPECT_EQ(capturedStdout(), "");
    testing::internal::CaptureStderr();
    setGLLoggerOptions(0);
    std::string err = testing::internal::GetCapturedStderr();
    // This logger has no fine-log path, so the dots follow "to " directly. Only the start is
    // compared, because "done" appears only while the stream has not failed, and a flush without
    // an open file leaves it failed for later tests.
    EXPECT_EQ(err.rfind("Writing fine-grained GL log to ...", 0), 0u) << err;
    // Emptied: a second switch announces nothing.
    setGLLoggerOptions(kGLLogFine);
    testing::internal::CaptureStderr();
    setGLLoggerOptions(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GLLoggerTest, FlushWritesEntriesSortedByTime) {
    const nimbrel::testing::TempDir dir("nimbrel_gllogger");
    const std::string fine = dir.path() + "/fine.log";
    GLLogger logger;
    logger.setFineLogFileForTesting(fine);
    logger.setOptions(kGLLogFine);
    // Added out of time order, with two entries at 20, to exercise the sort. The bars show the
    // borders in the file, since a flush adds no separators.
    logger.addFineLogEntry(30, "c|");
    logger.addFineLogEntry(10, "a|");
    logger.addFineLogEntry(20, "b1|");
    logger.addFineLogEntry(20, "b2|");
    testing::internal::CaptureStderr();
    logger.setOptions(kGLLogFine | kGLLogPrint);  // fine logging stays on: no flush
    logger.setOptions(kGLLogFine);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // Clears the fine bit, which flushes and closes the file, so it can be read back below.
    logger.setOptions(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writing fine-grained GL log to " + fine + "...done\n");
    std::string written = readFile(fine);
    // Accepts either order for the two entries with equal times.
    EXPECT_TRUE(written == "a|b1|b2|c|" || written == "a|b2|b1|c|") << written;
}

TEST(GLLoggerTest, StopFlushesFineLogAndClosesLogFile) {
    const nimbrel::testing::TempDir dir("nimbrel_gllogger");
    const std::string log = dir.path() + "/gl.log";
    const std::string fine = dir.path() + "/fine.log";
    {
        // The inner scope closes this stream before the logger opens the same file. The text must
        // still be there at the end, which shows that the logger appends.
        std::ofstream pre(log);
        pre << "earlier\n";
    }
    GLLogger logger(log);
    logger.setFineLogFileForTesting(fine);
    logger.writeLine("one");
    logger.setOptions(kGLLogFine);
    logger.logFineTimestamped("fine text");
    // Keeps the flush announcement out of the test output; its text is not checked here.
    testing::internal::CaptureStderr();
    logger.stop();
    testing::internal::GetCapturedStderr();
    // The file is closed by now, so this line must not show up in it.
    logger.writeLine("after stop");
    EXPECT_EQ(readFile(log), "earlier\none\n");
    std::regex fineLine(R"(time_us=\d+ s \d+ ms \d+ us deltaUs \d+ \| fine text)");
    EXPECT_TRUE(std::regex_match(readFile(fine), fineLine)) << readFile(fine);
    // Printing still works after stop.
    logger.setOptions(kGLLogPrint);
    testing::internal::CaptureStdout();
    logger.writeLine("still printed");
    EXPECT_EQ(capturedStdout(), "still printed\n");
}

TEST(GLLoggerTest, OptionsFromEnvironment) {
    // A null pointer stands for an unset variable. The last two rows show that the value must be
    // exactly "1": "true", "11" and " 1" do not count.
    const struct {
        const char* fine;
        const char* print;
        uint32_t expected;
    } cases[] = {{nullptr, nullptr, 0}, {"1", nullptr, 1}, {nullptr, "1", 2},
                 {"1", "1", 3},         {"true", "0", 0},  {"11", " 1", 0}};
    for (const auto& c : cases) {
        if (c.fine) setenv("TAVORO_CINDRA_FINE_LOG", c.fine, 1); else unsetenv("TAVORO_CINDRA_FINE_LOG");
        if (c.print) setenv("TAVORO_CINDRA_LOG_PRINT", c.print, 1); else unsetenv("TAVORO_CINDRA_LOG_PRINT");
        EXPECT_EQ(glLoggerOptionsFromEnvironment(), c.expected);
    }
    // Leaves both variables unset for whatever runs later in this process.
    unsetenv("TAVORO_CINDRA_FINE_LOG");
    unsetenv("TAVORO_CINDRA_LOG_PRINT");
}

}  // namespace
}  // namespace cindra
