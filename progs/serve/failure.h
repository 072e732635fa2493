// The words and exit statuses of a failed connection to the board, the same
// as vorn_cam_grab gives for the same failure (docs/grab.md), so that a
// script can treat both programs alike.
#ifndef VORN_SERVE_FAILURE_H
#define VORN_SERVE_FAILURE_H

#include <stdint.h>

#include <string>

namespace vornserve {

enum {
    EXIT_OK = 0,
    EXIT_NO_DEVICE = 2,
    EXIT_PERMISSION = 3,
    EXIT_BUSY = 4,
    EXIT_OPEN = 5,
    EXIT_NO_ECHO = 6,
    EXIT_BAD_ECHO = 7,
    EXIT_TIMEOUT = 8,
    EXIT_READ = 9,
    EXIT_FRAME = 10,
    EXIT_WRITE = 11,
    EXIT_LISTEN = 14,  // the HTTP address could not be listened on; ours alone
    EXIT_USAGE = 64
};

struct Failure {
    int status = EXIT_OK;
    std::string message;  // without the program's name
};

// The device a port name opens ("com3" is /dev/ttyS2), and the name as
// messages show it ("/dev/ttyS2 (com3)").
std::string port_path(const std::string& name);
std::string port_label(const std::string& name);

// A port that did not open, from the open's errno.
Failure open_failure(const std::string& port, int err);
// A configuration that failed with this driver code.
Failure configure_failure(const std::string& port, uint32_t code);
// Capture number `frame` failed with this driver code.
Failure capture_failure(const std::string& port, unsigned long frame, uint32_t code);

}  // namespace vornserve

#endif
