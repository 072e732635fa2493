// The monotonic clock, on POSIX.
#include "vornClock.h"

#include <time.h>

double vorn_now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
