// The test seam of the platform layer.
#include "vornPlatformSeam.h"

void vorn_platform_set_faults(unsigned mask)
{
    vorn_seam::fault_mask = mask;
}
