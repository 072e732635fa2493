// The simulator as most tests run it: unpaced and silent.
#ifndef VORN_SIMRIG_H
#define VORN_SIMRIG_H

#include "boardsim.h"

namespace vorntest {

inline vornsim::SimOptions quick_sim()
{
    vornsim::SimOptions o;
    o.pace = false;
    o.quiet = true;
    return o;
}

}  // namespace vorntest

#endif
