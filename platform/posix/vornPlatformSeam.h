// The state the test seam sets and the layer reads; never set by the program.
#ifndef VORN_PLATFORM_SEAM_H
#define VORN_PLATFORM_SEAM_H

#include "vornPlatformTest.h"

namespace vorn_seam {
extern unsigned fault_mask;  // VornPlatformFault bits
}

#endif
