// What vorn_cam_grab says and how it ends: the exit statuses, the
// diagnostics on standard error, the failures of standard output, and the
// one status line of progress.
#ifndef GRAB_CONSOLE_H
#define GRAB_CONSOLE_H

#include <string>

#define GRAB_PROGRAM "vorn_cam_grab"

// Exit statuses; docs/grab.md has the same table.
enum {
    GRAB_OK = 0,
    GRAB_DAMAGED_JPEG = 1,  // set by the JPEG library's fatal error, not by this code
    GRAB_NO_DEVICE = 2,
    GRAB_PERMISSION = 3,
    GRAB_BUSY = 4,
    GRAB_OPEN = 5,
    GRAB_NO_ECHO = 6,
    GRAB_BAD_ECHO = 7,
    GRAB_TIMEOUT = 8,
    GRAB_READ = 9,
    GRAB_FRAME = 10,
    GRAB_WRITE = 11,
    GRAB_FILE_EXISTS = 12,
    GRAB_FILE = 13,
    GRAB_SHORT_FRAME = 14,
    GRAB_STDOUT = 15,
    GRAB_USAGE = 64
};

// Ends an open status line, prints "vorn_cam_grab: message" on standard
// error and returns status.
int grab_fail(int status, const std::string& message);
// The same with a pointer to --help; returns GRAB_USAGE.
int grab_usage_error(const std::string& message);

// Flushes standard output. Its first failure is reported at once; the run
// goes on (the frames are what counts) and ends with GRAB_STDOUT.
void grab_flush_stdout();
// The status to end with once everything is written: a failed standard
// output fails a run that was otherwise fine.
int grab_stdout_status(int status);

// Progress on standard output: on a terminal one line rewritten in place,
// else one line a call.
void grab_progress(const std::string& terminal_line, const std::string& plain_line);
// Ends the terminal's status line, if one is open.
void grab_end_status_line();
// The same from a signal handler: async-signal-safe.
void grab_end_status_line_signal_safe();

#endif
