// What went wrong with the port and the board, in words, with the exit
// status it ends a run with (the table is the public header's): the
// library's own, from the driver's codes and the system's reasons.
#ifndef VORNCAM_FAILURE_H
#define VORNCAM_FAILURE_H

#include <string>

#include "vornCAM.h"
#include "vornPorts.h"
#include "vorncam/vorncam.h"

// The device a port name opens (vorn_port_label shows both).
std::string vorn_port_path_of(const std::string& name);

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
