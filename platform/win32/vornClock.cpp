// The monotonic clock, on Windows.
#include "vornClock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The counter's rate is fixed at boot: read once.
long long counts_per_second()
{
    static const long long f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return (long long)q.QuadPart;
    }();
    return f;
}

}  // namespace

double vorn_now_s()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)counts_per_second();
}

long long vorn_now_ns()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest apart: counts times 1e9 would overflow
    // after a few weeks of uptime.
    const long long f = counts_per_second(), q = now.QuadPart;
    return q / f * 1000000000LL + q % f * 1000000000LL / f;
}
