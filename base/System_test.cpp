#include "base/System.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tavoro::base {
namespace {

TEST(SystemTest, EnvironmentEmptyValueRemovesTheVariable) {
    const std::string name = "NIMBREL_SYSTEM_TEST_VAR";
    unsetenv(name.c_str());
    EXPECT_EQ(getEnvironmentVariable(name), "");
    EXPECT_EQ(getEnvironmentVariable(""), "");

    setEnvironmentVariable(name, "some value=1");
    EXPECT_EQ(getEnvironmentVariable(name), "some value=1");
    EXPECT_STREQ(getenv(name.c_str()), "some value=1");

    setEnvironmentVariable(name, "");
    EXPECT_EQ(getenv(name.c_str()), nullptr);
    EXPECT_EQ(getEnvironmentVariable(name), "");
    setEnvironmentVariable(name, "");  // removing an absent variable is harmless
    EXPECT_EQ(getenv(name.c_str()), nullptr);
}

TEST(SystemTest, ClocksAreConsistent) {
    uint64_t previous = monotonicUs();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = monotonicUs();
        ASSERT_GE(now, previous);
        previous = now;
    }

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const uint64_t wall = wallClockUs();
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t after = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    EXPECT_LE(before, wall);
    EXPECT_LE(wall, after);

    const uint64_t upBefore = uptimeMs();
    EXPECT_LE(upBefore * 1000, monotonicUs());
    sleepMilliseconds(5);
    EXPECT_GE(uptimeMs() - upBefore, 4u);  // whole milliseconds of at least 5 ms
}

TEST(SystemTest, ExecutableDirectoryIsTheDirectoryOfProcSelfExe) {
    const auto expected = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(executableDirectory(), expected.string());
    EXPECT_EQ(executableDirectoryCopy(), executableDirectory());
    EXPECT_TRUE(std::filesystem::is_directory(executableDirectory()));
}

TEST(SystemTest, DirectoryOfExecutablePaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/apps/host", "/opt/apps"},
        {"/host", "/"},
        {"/a/b/", "/a/b"},
        {"host", "<unknown-application-dir>"},
        {"", "<unknown-application-dir>"},
    };
    for (const auto& [path, dir] : cases) {
        EXPECT_EQ(system_detail::directoryOfExecutable(path), dir) << path;
    }
}

TEST(SystemTest, ThreadCpuTimesBelongToTheCallingThread) {
    const ThreadCpuTime start = threadCpuTimes();
    // Burn at least 50 ms of CPU on this thread.
    volatile uint64_t sink = 0;
    ThreadCpuTime spent;
    do {
        for (int i = 0; i < 100000; ++i) sink = sink + i;
        spent = threadCpuTimes() - start;
    } while (spent.cpuTimeUs() < 50000);
    EXPECT_GT(spent.wallTimeUs, 0u);
    const uint64_t sampledWall = threadCpuTimes().wallTimeUs;
    EXPECT_LE(sampledWall, monotonicUs());  // the wall part is the monotonic clock

    // A fresh thread has used far less CPU than this one.
    ThreadCpuTime fresh;
    std::thread([&] { fresh = threadCpuTimes(); }).join();
    EXPECT_LT(fresh.cpuTimeUs(), spent.cpuTimeUs());
}

TEST(SystemTest, ThreadCpuTimeArithmetic) {
    const ThreadCpuTime later{1000, 300, 200};
    const ThreadCpuTime earlier{600, 100, 50};
    const ThreadCpuTime diff = later - earlier;
    EXPECT_EQ(diff.wallTimeUs, 400u);
    EXPECT_EQ(diff.userTimeUs, 200u);
    EXPECT_EQ(diff.systemTimeUs, 150u);
    EXPECT_EQ(diff.cpuTimeUs(), 350u);
    EXPECT_FLOAT_EQ(diff.usageRatio(), 0.875f);
    EXPECT_FLOAT_EQ(diff.userRatio(), 0.5f);
    EXPECT_FLOAT_EQ(diff.systemRatio(), 0.375f);

    ThreadCpuTime inPlace = later;
    inPlace -= earlier;
    EXPECT_EQ(inPlace.wallTimeUs, diff.wallTimeUs);
    EXPECT_EQ(inPlace.userTimeUs, diff.userTimeUs);
    EXPECT_EQ(inPlace.systemTimeUs, diff.systemTimeUs);

    const ThreadCpuTime noWall{0, 10, 20};
    EXPECT_EQ(noWall.usageRatio(), 0.0f);
    EXPECT_EQ(noWall.userRatio(), 0.0f);
    EXPECT_EQ(noWall.systemRatio(), 0.0f);
    EXPECT_EQ(noWall.cpuTimeUs(), 30u);
}

TEST(SystemTest, ProcessorCountIsAtLeastOne) {
    EXPECT_GE(processorCount(), 1);
    EXPECT_EQ(processorCount(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(system_detail::atLeastOneProcessor(0), 1);
    EXPECT_EQ(system_detail::atLeastOneProcessor(-1), 1);
    EXPECT_EQ(system_detail::atLeastOneProcessor(6), 6);
}

TEST(SystemTest, FileVersionIsNotAvailable) {
    int32_t major = 7, minor = 7, build = 7, revision = 7;
    EXPECT_FALSE(fileVersionInfo("/proc/self/exe", &major, &minor, &build, &revision));
    EXPECT_EQ(major + minor + build + revision, 28);
    EXPECT_FALSE(fileVersionInfo("/proc/self/exe", nullptr, nullptr, nullptr, nullptr));
}

TEST(SystemTest, FileSizeOnlyForRegularFiles) {
    char name[] = "/tmp/nimbrel_system_test_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);

    uint64_t size = 99;
    EXPECT_TRUE(fileSizeOfDescriptor(fd, &size));
    EXPECT_EQ(size, 10u);
    struct stat st{};
    EXPECT_EQ(fileStat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 10);
    close(fd);

    size = 99;
    EXPECT_FALSE(fileSizeOfDescriptor(-1, &size));
    EXPECT_EQ(fileStat(-1, &st), -1);
    const int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_FALSE(fileSizeOfDescriptor(dir, &size));
    close(dir);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_FALSE(fileSizeOfDescriptor(pipeFds[0], &size));
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(size, 99u);
}

TEST(SystemTest, ToWidePathDropsTrailingSeparators) {
    const std::pair<const char*, std::u16string> cases[] = {
        {"/tmp/dir\\\\/", u"/tmp/dir"},
        {"C:\\dir\\\\/", u"C:\\dir"},
        {"/", u""},
        {"//\\", u""},
        {"", u""},
        {"/tmp/x", u"/tmp/x"},
        {"/t\xC3\xA9st/", u"/t\u00E9st"},
    };
    for (const auto& [path, wide] : cases) {
        const Utf16String result = toWidePath(path);
        EXPECT_EQ(std::u16string(result.c_str(), result.size()), wide) << path;
    }
}

}  // namespace
}  // namespace tavoro::base
