// What vorn_cam_grab says and how it ends: the exit statuses, the
// diagnostics and the progress on standard error, the one status line that
// a terminal shows, and the failures of standard output. Safe to call from
// the progress thread: every write to standard error holds one lock.
#ifndef GRAB_CONSOLE_H
#define GRAB_CONSOLE_H

#include <string>

#include "vorncam/vorncam.h"

#define GRAB_PROGRAM "vorn_cam_grab"

// Exit statuses; docs/grab.md has the same table.

// Progress: -q silences it, -v adds the details.
void grab_set_verbosity(bool quiet, bool verbose);
bool grab_quiet();
bool grab_verbose();

// Ends an open status line, prints "vorn_cam_grab: message" on standard
// error (also under -q) and returns status.
int grab_fail(int status, const std::string& message);
// A diagnosis that does not end the run (a skipped frame, a lost port).
void grab_warn(const std::string& message);
// The same with a pointer to --help; returns VORN_EXIT_USAGE.
int grab_usage_error(const std::string& message);

// A line of progress, or of detail (-v only), ending an open status line.
void grab_say(const std::string& line);
void grab_detail(const std::string& line);
// Text without a line end (the driver's "Loading image settings ... "
// continues it); nothing under -q.
void grab_say_part(const std::string& text);
// Whether standard error is a terminal, where one status line is rewritten
// in place; grab_status does nothing elsewhere and under -q.
bool grab_status_shown();
void grab_status(const std::string& line);
void grab_end_status_line();
// The same from a signal handler: async-signal-safe.
void grab_end_status_line_signal_safe();

// Flushes standard output. Its first failure is reported at once; the run
// goes on (the frames are saved) and ends with VORN_EXIT_STDOUT.
void grab_flush_stdout();
// False (and reported) once standard output has failed.
bool grab_stdout_ok();
// The status to end with once everything is written: a failed standard
// output fails a run that was otherwise fine.
int grab_stdout_status(int status);

#endif
