// The one clock the programs, the driver, the platform layer and the tests
// measure intervals with.
#ifndef VORN_CLOCK_H
#define VORN_CLOCK_H

// Seconds on a clock that only goes forward (CLOCK_MONOTONIC;
// QueryPerformanceCounter on Windows), from an unspecified start: only
// differences mean anything. Never fails.
double vorn_now_s();

// The same clock in nanoseconds, for deadlines kept in integers. One read
// of the clock, as vorn_now_s is.
long long vorn_now_ns();

#endif
