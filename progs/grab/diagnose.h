// vorn_cam_grab's listing and probing of the ports.
#ifndef GRAB_DIAGNOSE_H
#define GRAB_DIAGNOSE_H

#include <string>
#include <vector>

#include "vornCAM.h"

// The line settings a probe uses.
struct GrabLine {
    unsigned long baud;
    bool rtscts;
};

// Prints one line for each serial port present and each port named: the
// device (and a link's target) and whether it can be opened now. With
// probe, the USB ports (ttyUSB*, ttyACM*, /dev/serial/by-id) and the ports
// named that can be opened are sent the configuration command, and each
// line says whether a board answered within about a second; the ttyS ports
// are probed only when named.
int grab_list_ports(const std::vector<std::string>& named, bool probe, const GrabLine& line);

#endif
