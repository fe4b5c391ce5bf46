#pragma once

#include <sys/time.h>
#include <time.h>

// The current wall-clock time (seconds and nanoseconds since 1970-01-01 00:00 UTC) into `ts`,
// and the local time zone into `tz` (tz_minuteswest: minutes to add to local time to get UTC;
// tz_dsttime: 1 while daylight time is in effect). Either pointer may be null. Returns 0.
//
// mkstemp, asprintf, vasprintf and gettimeofday come from the C library.
int getWallClockTimespec(struct timespec* ts, struct timezone* tz);
