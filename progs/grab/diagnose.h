// vorn_cam_grab's listing and probing of the ports.
#ifndef GRAB_DIAGNOSE_H
#define GRAB_DIAGNOSE_H

#include <string>
#include <vector>

#include "vorncam/vorncam.h"

// Prints one line for each serial port present and each port named: the
// device (and a link's target) and whether it can be opened now; with
// probe, whether a board answers (the library's vorn_list_ports says which
// ports are probed, and how).
int grab_list_ports(const std::vector<std::string>& named, bool probe, const VornProbeLine& line);

#endif
