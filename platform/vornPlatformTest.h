// Test seam of the platform layer, for tests that need a call to fail on
// demand where no real fault can be made (a valid line on a
// pseudo-terminal), and for the fuzz harness of the receive path, which
// needs a line whose bytes and time it decides (a simulated line). Only the
// tests and the fuzz harnesses link it (library vorn_platform_test); the
// program has no way to reach it.
#ifndef VORN_PLATFORM_TEST_H
#define VORN_PLATFORM_TEST_H

#include <stddef.h>

#include "vornPlatform.h"

// A faulted call fails with EIO, as if its system call had failed, before it
// changes anything; vorn_last_error_call() names that system call
// ("tcgetattr" for GetCommState, "tcsetattr" for SetCommState), or the
// layer's own call where it makes none (SetupComm, GetCommTimeouts,
// SetCommTimeouts).
enum VornPlatformFault {
    VORN_FAULT_NONE = 0,
    VORN_FAULT_SETCOMMSTATE = 1u << 0,
    VORN_FAULT_SETCOMMTIMEOUTS = 1u << 1,
    VORN_FAULT_SETUPCOMM = 1u << 2,
    VORN_FAULT_GETCOMMSTATE = 1u << 3,
    VORN_FAULT_GETCOMMTIMEOUTS = 1u << 4,
};

// Every call named in fault_mask fails from now on; VORN_FAULT_NONE ends it.
void vorn_platform_set_faults(unsigned fault_mask);

// A simulated line in place of every device: while one is set, every call
// of vornPlatform.h goes to it. CreateFileA opens it under any name (one
// handle at a time; EBUSY for a second), the line settings and time-outs are
// kept as given, PurgeComm discards nothing (the board answers only after a
// command, so nothing waits before one), WriteFile takes every byte. ReadFile
// serves data in order, then, when repeat is above 0, its last repeat bytes
// again for ever (an endless sender), else nothing more (a silent board).
// Nothing takes real time: a simulated clock advances by one byte time (10
// bits at the line rate set) per byte moved, by ms for Sleep(ms), and by the
// time-out that ends a read the line cannot fill. A read with no limit at all
// on a silent line, a transfer past max_bytes read since the last
// vorn_platform_simulate_budget, or a clock past max_ms since then, prints
// what happened on standard error and aborts: the caller would wait for ever.
struct VornSimLine {
    const unsigned char* data;
    size_t size;
    size_t repeat;  // at most size
};

// Sets the simulated line (copied; data must stay valid), its clock at 0, no
// budget; null ends it and returns to the devices. A handle of the last line
// is no longer valid after either.
void vorn_platform_simulate(const VornSimLine* line);

// From now on at most max_bytes more bytes read and max_ms more simulated
// milliseconds; 0 for no limit.
void vorn_platform_simulate_budget(unsigned long long max_bytes, unsigned long long max_ms);

// Bytes the simulated line has delivered and its clock, in nanoseconds.
unsigned long long vorn_platform_simulated_bytes(void);
unsigned long long vorn_platform_simulated_ns(void);

#endif
