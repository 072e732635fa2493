// vorn_cam_grab's command line: its options and its port, read and checked
// as far as they can be before the port opens. The rows it shares with the
// server are common/options.h's.
#ifndef VORN_PROGS_GRAB_OPTIONS_H
#define VORN_PROGS_GRAB_OPTIONS_H

#include <string>
#include <vector>

#include "common/options.h"
#include "grab/exec.h"
#include "grab/output.h"

// The type, resolution, line and port (run) are in the run's own terms and
// with its defaults; what grab() forces on the run is set there.
struct GrabOptions : VornSharedOptions {
    unsigned long count = 1;
    bool video = false;
    double interval_s = 0;
    bool keep_going = false;
    double reconnect_timeout_s = 0;  // 0: no limit
    GrabOutputName output;
    GrabFormat format = GRAB_PNG;
    bool format_given = false;  // --format, which a file's extension must agree with
    int quality = 90;
    bool force = false;
    std::string title, timestamp;    // the caption; timestamp is a strftime format
    unsigned long start_number = 1;  // the number in the first file's name
    bool continue_run = false;
    GrabExec exec;
    // --list-ports: list these ports (the operands) instead of a run.
    bool list_ports = false, probe = false;
    std::vector<std::string> ports;
};

// Reads the command line into o: true when a run or a listing is to follow.
// False when the program ends here with status: after --help or --version
// (their text written), or a usage error (its message written). Checks what
// needs no file system; grab_check_output the rest.
bool grab_parse_options(int argc, char* argv[], GrabOptions& o, int& status);

// Everything about the output that can be known before the port opens:
// --continue's number taken from the files there, the format, the names,
// the folder and the files a run would meet. VORN_EXIT_OK, or the status
// of a usage error or of an output that cannot be written (its message
// written).
int grab_check_output(GrabOptions& o);

#endif
