// Running another program and waiting for it to end: the command grab runs
// after each saved frame. No shell: the words are the program's arguments
// as they are, split from one text the way this system's users quote.
#ifndef VORN_SPAWN_H
#define VORN_SPAWN_H

#include <string>
#include <vector>

// The words of a command written as on this system's command line, without
// running a shell. POSIX: as sh splits words: at blanks (space, tab, new
// line); a backslash keeps the next character as it is; '...' keeps all
// between as it is; "..." too, but for a backslash before $ ` " \ or a new
// line; a backslash and a new line vanish; quotes and backslashes go. No
// variables, wildcards, pipes or redirections: $, *, |, > are characters
// like any other. Windows: as the C runtime splits a program's command line:
// the first word up to a blank outside "...", its quotes gone and its
// backslashes as they are; then 2n backslashes and a quote are n
// backslashes and a quote that opens or closes, 2n+1 and a quote are n and
// a quote; "" in quotes is a quote; other backslashes stay. False, with the
// reason, for no word, a quote not closed or a backslash at the end (POSIX).
bool vorn_split_command(const std::string& text, std::vector<std::string>& words, std::string& why);

// A file's name as an argument that no program takes for an option: a name
// that starts with '-' gets the current folder in front ("./-v1.png";
// Windows ".\-v1.png"); any other name is given as it is.
std::string vorn_path_argument(const std::string& path);

// How a program ended.
struct VornRunResult {
    bool started = false;  // false: it could not be started, and why says why
    // Empty when it exited with status 0; else what went wrong, in words:
    // "exited with status 3", "was killed by signal 9 (Killed)"; for one
    // that did not start, the reason: "not found on PATH", "Permission
    // denied".
    std::string why;
};

// Runs argv[0] (looked up on PATH) with argv as its arguments, with the
// stop requests at their defaults and none held, and waits for it. An empty
// argv cannot be run.
VornRunResult vorn_run_and_wait(const std::vector<std::string>& argv);

// Ends the program vorn_run_and_wait is waiting for, if any, so that a
// stopped caller leaves nothing running: POSIX sends it signal number,
// gives it up to 2 s to end, then SIGKILL; Windows ends it at once
// (TerminateProcess, exit code 128 + number). Async-signal-safe: for the
// stop handler (vornStop.h) of a process that then ends.
void vorn_run_end_signal_safe(int number);

#endif
