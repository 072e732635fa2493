// vorn_cam_grab's words for what went wrong with the port and the board,
// each with its exit status, and the listing and probing of the ports.
#ifndef GRAB_DIAGNOSE_H
#define GRAB_DIAGNOSE_H

#include <string>
#include <vector>

#include "vornCAM.h"

// The device a port name opens, and how to show it: "/dev/ttyS3 (com4)"
// when the name was mapped, the name itself otherwise.
std::string grab_port_path(const std::string& name);
std::string grab_port_label(const std::string& name);

// The diagnosis of the driver's last failure (get_error, get_sys_error and
// the JPEG report) in words, with the exit status it ends a run with.
struct GrabDiagnosis {
    int status;
    std::string message;
};
GrabDiagnosis grab_connect_diagnosis(const VornCAM& driver, const std::string& port);
GrabDiagnosis grab_configure_diagnosis(const VornCAM& driver, const std::string& port);
GrabDiagnosis grab_capture_diagnosis(const VornCAM& driver, const std::string& port, unsigned long frame);
// A raw frame of which fewer bytes than the packed frame arrived.
GrabDiagnosis grab_short_frame(const std::string& port, unsigned long frame, unsigned long received,
                               unsigned long packed);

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
