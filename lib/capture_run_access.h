// The library's own tests reach into a capture run: its driver, to read
// the state the run set up. Not installed.
#ifndef VORNCAM_CAPTURE_RUN_ACCESS_H
#define VORNCAM_CAPTURE_RUN_ACCESS_H

#include "vornCAM.h"
#include "vorncam/vorncam.h"

struct VornCaptureRunAccess {
    static const VornCAM& driver(const VornCaptureRun& run);
};

#endif
