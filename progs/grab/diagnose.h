// vorn_cam_grab's words for what went wrong with the port and the board,
// each with its exit status, and the listing of the ports.
#ifndef GRAB_DIAGNOSE_H
#define GRAB_DIAGNOSE_H

#include <string>
#include <vector>

#include "vornCAM.h"

// The device a port name opens, and how to show it: "/dev/ttyS3 (com4)"
// when the name was mapped, the name itself otherwise.
std::string grab_port_path(const std::string& name);
std::string grab_port_label(const std::string& name);

// Each prints the diagnosis of the driver's last failure (get_error and
// get_sys_error) on standard error and returns the exit status.
int grab_connect_failure(const VornCAM& driver, const std::string& port);
int grab_configure_failure(const VornCAM& driver, const std::string& port);
int grab_capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame);

// Prints one line for each serial port present and each path given: the
// device (and a link's target) and whether it can be opened now.
int grab_list_ports(const std::vector<std::string>& extra);

#endif
