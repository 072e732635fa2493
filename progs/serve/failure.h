// The words and exit statuses of a failed connection to the board, the same
// as vorn_cam_grab gives for the same failure (docs/grab.md), so that a
// script can treat both programs alike.
#ifndef VORN_SERVE_FAILURE_H
#define VORN_SERVE_FAILURE_H

#include <string>

#include "vornCAM.h"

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

// The name as messages show it: "/dev/ttyS2 (com3)", or the path itself.
std::string port_label(const std::string& name);

// The driver's last failure (get_error, get_sys_error) in connect,
// configure, or capture number `frame`.
Failure connect_failure(const VornCAM& driver, const std::string& port);
Failure configure_failure(const VornCAM& driver, const std::string& port);
Failure capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame);

}  // namespace vornserve

#endif
