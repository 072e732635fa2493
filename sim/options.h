// vorn_board_sim's command line: its options and its pictures, read and
// checked before anything opens.
#ifndef VORN_SIM_OPTIONS_H
#define VORN_SIM_OPTIONS_H

#include "boardsim.h"

namespace vornsim {

// The name the program's messages start with.
extern const char kProgram[];

// Reads the command line into opt, the operands as its pictures: true when
// the simulator is to run. False when the program ends here with status:
// 0 after --help or --version (their text written on standard output), 64
// (EX_USAGE) after a usage error (its line written on standard error).
bool parse_options(int argc, char* argv[], SimOptions& opt, int& status);

}  // namespace vornsim

#endif
