// The real windowed reader, vorn_cam_serial, as a child process against a
// sender in this process; needs DISPLAY (a private Xvfb).
#ifndef VORN_BENCH_PROGRAM_H
#define VORN_BENCH_PROGRAM_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "harness.h"
#include "testsupport.h"

namespace vornbench {

// Starts a reader as child with `video WORD` on the line's device; false
// when it could not be started. The child must be the reader's own process
// (its CPU and system calls are counted, Ctrl-C goes to it).
using Starter = std::function<bool(vorntest::Child& child, const char* type_word, const std::string& device)>;

// Runs `vorn_cam_serial video WORD` (or what start starts) and measures the
// frames after the first (the one that opens the window): frames of them,
// counted on the process's threads together. on_frame, when given, is
// called with the number of frames done so far each time one more is done.
// The run ends with Ctrl-C, after which the program must end with status 0.
Window run_program(const char* type_word, const Answers& answers, const SenderOptions& line, unsigned long frames,
                   const std::function<void(unsigned long done, pid_t pid)>& on_frame = {}, const Starter& start = {});

}  // namespace vornbench

#endif
