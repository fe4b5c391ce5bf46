#pragma once

#include <atomic>
#include <chrono>
#include <ratio>

namespace tavoro::base {

// A clock that stands still until a test moves it. Its time is a count of seconds held as a
// double in one process-wide variable; one tick is 1e-9 s.
class TestClock {
public:
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<TestClock, duration>;
    static constexpr bool is_steady = false;

    static time_point now() { return time_point(duration(sTime.load(std::memory_order_acquire))); }
    static void setTime(double seconds) { sTime.store(seconds, std::memory_order_release); }
    static void advance(double seconds) { setTime(sTime.load(std::memory_order_acquire) + seconds); }
    static void reset() { setTime(0.0); }

private:
    static inline std::atomic<double> sTime{0.0};
};

}  // namespace tavoro::base
