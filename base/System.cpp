#include "base/System.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavoro::base {
namespace {

uint64_t microsecondsOf(const struct timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t microsecondsOf(const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t readClockUs(clockid_t clock) {
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return microsecondsOf(ts);
}

// The time base: monotonicUs() when the library was loaded.
uint64_t startTimeUs() {
    static const uint64_t start = monotonicUs();
    return start;
}
[[maybe_unused]] const uint64_t kStartTimeAtLoad = startTimeUs();

float ratio(uint64_t part, uint64_t wall) {
    return wall == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(wall);
}

// The target of /proc/self/exe, or "" when it cannot be read.
std::string executablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // possibly truncated: try again with more room
    }
}

}  // namespace

ThreadCpuTime ThreadCpuTime::operator-(const ThreadCpuTime& other) const {
    ThreadCpuTime result = *this;
    result -= other;
    return result;
}

ThreadCpuTime& ThreadCpuTime::operator-=(const ThreadCpuTime& other) {
    wallTimeUs -= other.wallTimeUs;
    userTimeUs -= other.userTimeUs;
    systemTimeUs -= other.systemTimeUs;
    return *this;
}

float ThreadCpuTime::usageRatio() const { return ratio(cpuTimeUs(), wallTimeUs); }
float ThreadCpuTime::userRatio() const { return ratio(userTimeUs, wallTimeUs); }
float ThreadCpuTime::systemRatio() const { return ratio(systemTimeUs, wallTimeUs); }

std::string getEnvironmentVariable(const std::string& name) {
    const char* value = getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

void setEnvironmentVariable(const std::string& name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

uint64_t wallClockUs() { return readClockUs(CLOCK_REALTIME); }

uint64_t coarseWallClockUs() { return readClockUs(CLOCK_REALTIME_COARSE); }

uint64_t monotonicUs() { return readClockUs(CLOCK_MONOTONIC); }

uint64_t uptimeMs() { return (monotonicUs() - startTimeUs()) / 1000; }

std::string executableDirectory() {
    static const std::string directory = system_detail::directoryOfExecutable(executablePath());
    return directory;
}

std::string executableDirectoryCopy() { return executableDirectory(); }

ThreadCpuTime threadCpuTimes() {
    ThreadCpuTime sample;
    sample.wallTimeUs = monotonicUs();
    struct rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        sample.userTimeUs = microsecondsOf(usage.ru_utime);
        sample.systemTimeUs = microsecondsOf(usage.ru_stime);
    }
    return sample;
}

bool fileVersionInfo(const char*, int32_t*, int32_t*, int32_t*, int32_t*) { return false; }

bool keepFreedHeapForReuse() {
#ifdef __GLIBC__
    // A user's own allocator settings hold.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.")) return false;
    for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
        if (std::getenv(name)) return false;
    }
    constexpr int kMmapThreshold = 32 << 20;  // the adaptive rule's largest
    return mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 &&
           mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold) == 1;
#else
    return false;
#endif
}

int32_t processorCount() {
    return system_detail::atLeastOneProcessor(sysconf(_SC_NPROCESSORS_ONLN));
}

int fileStat(int fd, struct stat* st) { return fstat(fd, st); }

bool fileSizeOfDescriptor(int fd, uint64_t* size) {
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

Utf16String toWidePath(const char* path) {
    Utf16String wide(path);
    size_t n = wide.size();
    while (n > 0 && (wide.c_str()[n - 1] == u'\\' || wide.c_str()[n - 1] == u'/')) --n;
    if (n < wide.size()) wide.resize(n);
    return wide;
}

namespace system_detail {

std::string directoryOfExecutable(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return kUnknownApplicationDir;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int32_t atLeastOneProcessor(long reported) {
    if (reported <= 0) return 1;
    return reported > INT32_MAX ? INT32_MAX : static_cast<int32_t>(reported);
}

}  // namespace system_detail

}  // namespace tavoro::base
