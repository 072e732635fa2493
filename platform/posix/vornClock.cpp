// The monotonic clock, on POSIX.
#include "vornClock.h"

#include <time.h>

double vorn_now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Integers throughout, so single nanoseconds survive a long uptime, which a double of seconds
// would round away.
long long vorn_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
