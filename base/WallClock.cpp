#include "base/WallClock.h"

int getWallClockTimespec(struct timespec* ts, struct timezone* tz) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (tz != nullptr) {
        tzset();  // follow changes of TZ, as a fresh time-zone query would
        struct tm local;
        if (localtime_r(&now.tv_sec, &local) != nullptr) {
            tz->tz_minuteswest = static_cast<int>(-local.tm_gmtoff / 60);
            tz->tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
        } else {
            tz->tz_minuteswest = 0;
            tz->tz_dsttime = 0;
        }
    }
    if (ts != nullptr) *ts = now;
    return 0;
}
