// Running another program and waiting for it to end: the command grab runs
// after each saved frame. No shell: the words are the program's arguments
// as they are.
#ifndef VORN_SPAWN_H
#define VORN_SPAWN_H

#include <string>
#include <vector>

// Runs argv[0] (looked up on PATH) with argv as its arguments, with the
// stop requests at their defaults and none held, and waits for it. Empty
// when it exited with status 0; else what went wrong, in words: "exited
// with status 3", "was killed by signal 9 (Killed)", "cannot be run: No
// such file or directory". An empty argv cannot be run.
std::string vorn_run_and_wait(const std::vector<std::string>& argv);

#endif
