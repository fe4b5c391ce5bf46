#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/Thread.h"  // sleepMilliseconds, sleepMicroseconds
#include "base/Utf16String.h"

namespace tavoro::base {

// A CPU-time sample of one thread, all in microseconds: the monotonic time of the sample and
// the thread's user-mode and kernel-mode CPU time.
struct ThreadCpuTime {
    uint64_t wallTimeUs = 0;
    uint64_t userTimeUs = 0;
    uint64_t systemTimeUs = 0;

    // Field-by-field difference.
    ThreadCpuTime operator-(const ThreadCpuTime& other) const;
    ThreadCpuTime& operator-=(const ThreadCpuTime& other);

    uint64_t cpuTimeUs() const { return userTimeUs + systemTimeUs; }
    // Shares of the wall time; 0 when the wall time is 0.
    float usageRatio() const;
    float userRatio() const;
    float systemRatio() const;
};

// The variable's value; empty when it is unset (or set to the empty string).
std::string getEnvironmentVariable(const std::string& name);
// Sets NAME=VALUE; an empty value removes the variable.
void setEnvironmentVariable(const std::string& name, const std::string& value);

// Microseconds since 1970-01-01 00:00 UTC.
uint64_t wallClockUs();
// The same from the kernel's last tick (a few milliseconds coarse, never ahead of
// wallClockUs()), at a fraction of its cost: for stamps taken very often.
uint64_t coarseWallClockUs();
// Microseconds of the monotonic clock.
uint64_t monotonicUs();
// Milliseconds since the library was loaded.
uint64_t uptimeMs();

// Directory of the host executable (without a trailing '/'), or "<unknown-application-dir>".
// Computed once; both entry points return copies of the same value.
std::string executableDirectory();
std::string executableDirectoryCopy();

// The calling thread's CPU-time sample.
ThreadCpuTime threadCpuTimes();

// Version resources do not exist on this platform: always false, outputs untouched.
bool fileVersionInfo(const char* path, int32_t* major, int32_t* minor, int32_t* build,
                     int32_t* revision);

// Keeps the heap memory the process frees for its next use: the allocator hands freed memory
// back to the kernel only past the ceilings its own adaptive rule would reach (blocks under
// 32 MiB come from the heap; an arena keeps up to 64 MiB free at its top), from the start. A
// software host driver builds and drops tens of megabytes of scene memory every frame; given
// back, every frame takes its pages from the kernel again. Left alone where the environment tunes
// the allocator itself. True when the allocator took the settings.
bool keepFreedHeapForReuse();

// Logical processors, at least 1.
int32_t processorCount();

// fstat's result, unchanged.
int fileStat(int fd, struct stat* st);
// True and the size when `fd` names a regular file; otherwise false and `size` untouched.
bool fileSizeOfDescriptor(int fd, uint64_t* size);

// The path as UTF-16 with every trailing '\' and '/' removed.
Utf16String toWidePath(const char* path);

namespace system_detail {
inline constexpr const char* kUnknownApplicationDir = "<unknown-application-dir>";
// The directory part of an executable's path: everything before the last '/', "/" for a file
// in the root, kUnknownApplicationDir for an empty path or one without '/'.
std::string directoryOfExecutable(const std::string& path);
// A processor count as reported by the platform, 0 or less counting as 1.
int32_t atLeastOneProcessor(long reported);
}  // namespace system_detail

}  // namespace tavoro::base
