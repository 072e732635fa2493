// Test seam of the platform layer, for tests that need a call to fail on
// demand where no real fault can be made (a valid line on a
// pseudo-terminal). Only the tests link it (library vorn_platform_test); the
// program has no way to reach it.
#ifndef VORN_PLATFORM_TEST_H
#define VORN_PLATFORM_TEST_H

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

#endif
