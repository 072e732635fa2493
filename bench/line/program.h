// The real windowed reader, vorn_cam_serial, as a child process against a
// sender in this process; needs DISPLAY (a private Xvfb).
#ifndef VORN_BENCH_PROGRAM_H
#define VORN_BENCH_PROGRAM_H

#include <sys/types.h>

#include <functional>

#include "harness.h"

namespace vornbench {

// Runs `vorn_cam_serial video WORD` and measures the frames after the first
// (the one that opens the window): frames of them, counted on the process's
// threads together. on_frame, when given, is called with the number of
// frames done so far each time one more is done. The run ends with Ctrl-C,
// after which the program must end with status 0.
Window run_program(const char* type_word, const Answers& answers, const SenderOptions& line, unsigned long frames,
                   const std::function<void(unsigned long done, pid_t pid)>& on_frame = {});

}  // namespace vornbench

#endif
