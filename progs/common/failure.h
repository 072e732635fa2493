// What went wrong with the port and the board, in words, with the exit
// status it ends a run with: one table for vorn_cam_grab and vorn_cam_serve,
// so that a script can treat both programs alike (docs/grab.md).
#ifndef VORN_PROGS_FAILURE_H
#define VORN_PROGS_FAILURE_H

#include <string>

#include "vornCAM.h"
#include "vornPorts.h"

enum {
    VORN_EXIT_OK = 0,
    VORN_EXIT_DAMAGED_JPEG = 1,  // set by the JPEG library's fatal error, not by our code
    VORN_EXIT_NO_DEVICE = 2,
    VORN_EXIT_PERMISSION = 3,
    VORN_EXIT_BUSY = 4,
    VORN_EXIT_OPEN = 5,
    VORN_EXIT_NO_ECHO = 6,
    VORN_EXIT_BAD_ECHO = 7,
    VORN_EXIT_TIMEOUT = 8,
    VORN_EXIT_READ = 9,
    VORN_EXIT_FRAME = 10,
    VORN_EXIT_WRITE = 11,
    VORN_EXIT_FILE_EXISTS = 12,
    VORN_EXIT_FILE = 13,
    VORN_EXIT_SHORT_FRAME = 14,
    VORN_EXIT_STDOUT = 15,
    VORN_EXIT_SKIPPED = 16,   // --keep-going: some frames were skipped
    VORN_EXIT_NOT_BACK = 17,  // --reconnect: the port did not come back in time
    VORN_EXIT_LISTEN = 18,    // the server's address could not be listened on
    VORN_EXIT_NO_FRAME = 19,  // the board sends, but no frame within the JPEG read's bounds
    VORN_EXIT_EXEC = 20,      // grab's --exec command failed for some frames
    VORN_EXIT_USAGE = 64
};

struct VornFailure {
    int status = VORN_EXIT_OK;
    std::string message;  // without the program's name
};

// The device a port name opens, and how messages show it: "/dev/ttyS3
// (com4)" when the name was mapped, the name itself otherwise.
std::string vorn_port_path_of(const std::string& name);
std::string vorn_port_label(const std::string& name);

// The system's reason: "tcsetattr: Input/output error", or the error's
// text alone when no call is named (vorn_error_text: strerror on POSIX,
// FormatMessage on Windows).
std::string vorn_system_reason(const VornSysError& e);
// What a port is like, in the words of a listing ("can be opened",
// "missing", "busy, held by another program: picocom (pid 7)"...).
std::string vorn_port_state_text(const VornPortReport& r);

// The driver's last failure (get_error, get_sys_error, the JPEG report) in
// connect, configure, or capture number frame.
VornFailure vorn_connect_failure(const VornCAM& driver, const std::string& port);
VornFailure vorn_configure_failure(const VornCAM& driver, const std::string& port);
VornFailure vorn_capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame);
// True when the last capture failed on a bound of the JPEG read
// (set_jpeg_bounds): the board is sending, but not frames, so the next frame
// is no likelier to come than this one; a program that reconnects treats it
// as the board's loss, not as one damaged frame.
bool vorn_capture_out_of_bounds(const VornCAM& driver);
// A board that has not answered the configuration command on port yet:
// how long the run waits for its echo (wait_s from the command; 0: no
// limit), and what follows when none comes: another try (retry, up to
// give_up_s in all when that is above 0), or the end.
std::string vorn_slow_answer(const std::string& port, double wait_s, bool retry, double give_up_s);
// A raw frame of which fewer bytes than the packed frame arrived.
VornFailure vorn_short_frame(const std::string& port, unsigned long frame, unsigned long received,
                             unsigned long packed);

#endif
