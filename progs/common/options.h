// The options that vorn_cam_grab and vorn_cam_serve take alike: the image
// type and resolution, the line rate, flow control, the time-outs,
// --reconnect, the turn of the picture and how much is said. Each parser
// gives the value, or false with the usage message for a bad one (the
// caller adds its program's name); vorn_shared_option takes the shared
// rows of getopt_long's table whole, and vorn_read_options the command line,
// each program's own options to its handler.
#ifndef VORN_PROGS_OPTIONS_H
#define VORN_PROGS_OPTIONS_H

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

#include "encode/vornEncode.h"
#include "vorncam/vorncam.h"

// A whole decimal number from lo to hi, digits only (no sign, no blanks).
bool vorn_number_arg(const char* s, unsigned long lo, unsigned long hi, unsigned long& out);

bool vorn_type_arg(const char* s, VornImageType& type, std::string& why);
bool vorn_resolution_arg(const char* s, VornResolution& resolution, std::string& why);
bool vorn_baud_arg(const char* s, unsigned long& baud, std::string& why);  // 1 to 4000000 bit/s
bool vorn_flow_arg(const char* s, bool& rtscts, std::string& why);         // rtscts or none
bool vorn_timeout_arg(const char* s, unsigned& ms, std::string& why);      // 1 to 600000 ms
bool vorn_rotate_arg(const char* s, unsigned& degrees, std::string& why);  // 0, 90, 180 or 270
bool vorn_flip_arg(const char* s, char& flip, std::string& why);           // h or v

// The port from the operands after the options: the one named, else
// vorn_default_port() (the library's); false, with the usage message, for more than one.
bool vorn_port_operand(int n, char* const* operands, std::string& port, std::string& why);

// --- The rows both programs take --------------------------------------------

// getopt_long's values of the shared long options that have no letter; a
// program numbers its own from VORN_OPTION_OWN.
enum {
    VORN_OPTION_BAUD = 256,
    VORN_OPTION_FLOW,
    VORN_OPTION_TIMEOUT,
    VORN_OPTION_RECONNECT,
    VORN_OPTION_ROTATE,
    VORN_OPTION_FLIP,
    VORN_OPTION_OWN
};

// What the shared rows set, with each program's defaults.
struct VornSharedOptions {
    // -t, -r, --baud, --flow and --timeout in the run's own terms; the port
    // is the operand's (vorn_port_operand).
    VornRunSettings run;
    bool reconnect = false;
    unsigned rotate = 0;  // --rotate
    char flip = 0;        // --flip: 'h', 'v' or 0
    // The last of -q (0) and -v (2); quiet is whether -q came at all, which
    // grab lets win over -v in any order.
    int verbosity = 1;
    bool quiet = false;

    VornTurn turn() const { return vorn_turn_of(rotate, flip); }
};

// The shared rows (-t, -r, --baud, --flow, --timeout, --reconnect, --rotate,
// --flip, -q, -v), then the program's own up to and with its all-zero row:
// the table for getopt_long.
std::vector<option> vorn_option_rows(const option* own);

enum class VornOptionTaken {
    no,   // the program's own option: the caller takes it
    yes,  // a shared option, set in the options
    bad   // a bad value, a missing one or an unknown option: why holds the usage message
};

// Takes getopt_long's answer c, with its optarg arg, where it is a shared
// option or getopt_long's own complaint (':' for a missing value, '?' for an
// unknown option); given is the argument it came from (argv[optind - 1]).
VornOptionTaken vorn_shared_option(int c, const char* arg, const char* given, VornSharedOptions& o, std::string& why);

// The usage message for an option getopt_long does not know.
std::string vorn_unknown_option(const char* given);

// What a program's handler of its own options answers to go on reading;
// any other answer is the status the program ends with.
const int VORN_OPTIONS_GO_ON = -1;

// Reads argv's options with getopt_long (letters its short options, the
// rows vorn_option_rows(own)): the shared ones into o, a bad one to
// usage_error, each other to take_own with its optarg and the argument it
// came from. VORN_OPTIONS_GO_ON once all are read, with optind at the first
// operand; else the status the program ends with, take_own's or
// usage_error's.
int vorn_read_options(int argc, char* argv[], const char* letters, const option* own, VornSharedOptions& o,
                      const std::function<int(int c, const char* arg, const char* given)>& take_own,
                      int (*usage_error)(const std::string& message));

#endif
