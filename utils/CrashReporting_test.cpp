/*
 * Tests the reporter against fake libraries, a missing one and one without the functions, then
 * runs the loggers over it. The fake library keeps a text log of the calls it receives; fakeLog()
 * fetches it and range() builds the text expected in it.
 */
#include "utils/CrashReporting.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "utils/GfxApiLogger.h"

namespace cindra {
namespace {

using ::testing::HasSubstr;

// RTLD_NOLOAD gives a handle only to a library that is already loaded, so a reporter on it must be
// alive here. That reporter also keeps the library mapped after the dlclose(), and with it any
// text it holds.
const char* fakeLog() {
    void* lib = dlopen(NIMBREL_FAKE_DIAG_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    auto log = reinterpret_cast<const char* (*)()>(dlsym(lib, "fake_diag_log"));
    const char* text = log();
    dlclose(lib);
    return text;
}

std::string range(const void* start, size_t size) {
    char text[64];
    std::snprintf(text, sizeof(text), "%llx %zu", static_cast<unsigned long long>(
                                                      reinterpret_cast<uintptr_t>(start)),
                  size);
    return text;
}

TEST(CrashReportingTest, LoadedLibraryReceivesTheRanges) {
    CrashReportingImpl reporter(NIMBREL_FAKE_DIAG_LIBRARY);
    ASSERT_TRUE(reporter.loaded());
    int block[4];
    // The fake returns 1 from add and 2 from remove, which shows that each call reached its own
    // function.
    EXPECT_EQ(reporter.addMemoryRange(block, sizeof(block)), 1);
    EXPECT_EQ(reporter.removeMemoryRange(block, sizeof(block)), 2);
    std::string log = fakeLog();
    EXPECT_THAT(log, HasSubstr("add " + range(block, 16) + ";remove " + range(block, 16) + ";"));

    // A ring registers and unregisters its whole block through the library.
    {
        GfxApiLogger gfx(&reporter);
        ApiStreamLogger logger(gfx);
        const void* start = logger.ring().bytes();
        // 12336 bytes is the header and the data area together, not the data area alone.
        EXPECT_THAT(std::string(fakeLog()), HasSubstr("add " + range(start, 12336) + ";"));
    }
}

TEST(CrashReportingTest, MissingLibraryOrFunctionsMakeOperationsNoOps) {
    const struct {
        const char* library;
        const char* error;
        int addResult;
    } cases[] = {
        {"/nonexistent/CrashReporting.so", "Failed to load CrashReporting.dll", 0},
        {"libm.so.6", "Could not find function `add_memory_range` in CrashReporting.dll", 0},
        {NIMBREL_FAKE_ADD_ONLY_LIBRARY,
         "Could not find function `remove_memory_range` in CrashReporting.dll", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        // The constructor logs its error, so the capture starts before it.
        testing::internal::CaptureStderr();
        CrashReportingImpl reporter(c.library);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(c.error));
        EXPECT_EQ(err[0], 'E');
        EXPECT_FALSE(reporter.loaded());
        int block = 0;
        EXPECT_EQ(reporter.addMemoryRange(&block, 4), c.addResult);
        EXPECT_EQ(reporter.removeMemoryRange(&block, 4), 0);
    }
}

TEST(CrashReportingTest, ProcessWideReporterIsOne) {
    CrashReporting* first = CrashReporting::get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CrashReporting::get(), first);
    // Without the library the loggers still work.
    GfxApiLogger gfx(first);
    ApiStreamLogger logger(gfx);
    logger.recordMarkerPacket();
    // One marker record: 8 bytes of time, 8 of packet and 4 of trailer.
    EXPECT_EQ(logger.ring().header().committedPosition, 20u);
}

}  // namespace
}  // namespace cindra
