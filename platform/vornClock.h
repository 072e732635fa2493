// The one clock the programs, the driver, the platform layer and the tests
// measure intervals with. Code that keeps std::chrono time points takes
// them from VornClock, never from std::chrono::steady_clock: the library's
// own waits (wait_for, sleep_for) take durations and keep their clock to
// themselves; what a program reads as "now" is this clock's.
#ifndef VORN_CLOCK_H
#define VORN_CLOCK_H

#include <chrono>

// Seconds on a clock that only goes forward (CLOCK_MONOTONIC;
// QueryPerformanceCounter on Windows), from an unspecified start: only
// differences mean anything. Never fails.
double vorn_now_s();

// The same clock in nanoseconds, for deadlines kept in integers. One read
// of the clock, as vorn_now_s is.
long long vorn_now_ns();

// The same clock again as a std::chrono clock, for time points and
// durations in the library's types (a condition variable's wait_until, a
// sleep_until, a deadline compared with now).
struct VornClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<VornClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(duration(vorn_now_ns())); }
};

#endif
