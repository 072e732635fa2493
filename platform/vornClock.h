// The one clock the programs and tests measure intervals with.
#ifndef VORN_CLOCK_H
#define VORN_CLOCK_H

// Seconds on a clock that only goes forward (CLOCK_MONOTONIC;
// QueryPerformanceCounter on Windows), from an unspecified start: only
// differences mean anything. Never fails.
double vorn_now_s();

#endif
